#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# wattprobe-run beside `perf stat -e task-clock` on made machines, in one
# run: each machine bound over the kernel paths in a private mount
# namespace (as root), the two tools run in interleaved pairs, medians.
#   side_by_side.py WATTPROBE_RUN [OTHER_WATTPROBE_RUN] [--pairs N] [--sleep S]
# Launch-to-exit of `true`; own CPU (user + system, its children's
# included, the same `sleep` for both) over `sleep S`; with strace, the
# tool's own system calls over `true`: in its start-up (exec to the first
# process it starts) and in all (the exec not counted). A Markdown table.
import argparse, os, resource, shutil, statistics, subprocess, sys, tempfile, time

SIZES = [(8, 1), (1024, 16), (4096, 64)]

def put(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)

def make_machine(root, cpus, packages):
    put(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 63\n\n")
    every = "0-%d\n" % (cpus - 1)
    for name in ("present", "online", "possible"):
        put(root, "sys/devices/system/cpu/" + name, every)
    per = cpus // packages
    for cpu in range(cpus):
        p = cpu // per
        lst = "%d-%d\n" % (p * per, p * per + per - 1)
        t = "sys/devices/system/cpu/cpu%d/topology/" % cpu
        put(root, t + "physical_package_id", "%d\n" % p)
        put(root, t + "core_id", "%d\n" % (cpu % per))
        put(root, t + "package_cpus_list", lst)
        put(root, t + "core_siblings_list", lst)
        put(root, t + "core_cpus_list", "%d\n" % cpu)
    for p in range(packages):
        z = "sys/class/powercap/intel-rapl/intel-rapl:%x" % p
        for d, name in ((z, "package-%d" % p), (z + "/intel-rapl:%x:0" % p, "core"), (z + "/intel-rapl:%x:1" % p, "dram")):
            put(root, d + "/name", name + "\n")
            put(root, d + "/max_energy_range_uj", "262143328850\n")
            put(root, d + "/energy_uj", "1000000\n")
            put(root, d + "/constraint_0_max_power_uw", "145000000\n")

def bind(src, dst):
    subprocess.run(["mount", "--bind", src, dst], check=True)

def enter(root):
    # Called inside `unshare -m`: the made machine in front of the kernel paths.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    bind(os.path.join(root, "proc/cpuinfo"), "/proc/cpuinfo")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/sys/class"], check=True)
    os.makedirs("/sys/class/powercap", exist_ok=True)
    bind(os.path.join(root, "sys/class/powercap"), "/sys/class/powercap")
    bind(os.path.join(root, "sys/devices/system/cpu"), "/sys/devices/system/cpu")
    if os.path.exists("/dev/cpu"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev/cpu"], check=True)

def timed(argv):
    # Wall time launch to exit, and the CPU time of the process and its children.
    null = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                                                   (os.POSIX_SPAWN_DUP2, null, 1),
                                                                   (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s exited %d" % (argv, os.waitstatus_to_exitcode(status)))
    return wall / 1e6, (ru.ru_utime + ru.ru_stime) * 1e3

def syscalls(argv):
    # The tool's own system calls (strace without -f: not the command's),
    # in all and in its start-up: from its exec to the first process it
    # starts, as the start-up tests count them.
    strace = shutil.which("strace")
    if strace is None:
        return None, None
    fd, out = tempfile.mkstemp()
    os.close(fd)
    subprocess.run([strace, "-o", out] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        calls = [line.split("(")[0] for line in f if line[:1].isalpha()]
    os.unlink(out)
    starts = [i for i, name in enumerate(calls) if name in ("clone", "clone3", "fork", "vfork")]
    return len(calls) - 1, (starts[0] - 1 if starts else None)

def inside(args):
    enter(args.root)
    perf = shutil.which("perf")
    tools = [("wattprobe-run", lambda cmd: [args.tool[0], "-o", "/dev/null"] + cmd)]
    for i, other in enumerate(args.tool[1:]):
        tools.append(("wattprobe-run (%s)" % ("other" if i else "old"), lambda cmd, o=other: [o, "-o", "/dev/null"] + cmd))
    tools.append(("perf stat", lambda cmd: [perf, "stat", "-e", "task-clock", "-o", "/dev/null"] + cmd))
    true = shutil.which("true")
    sleep = shutil.which("sleep")
    launch = {name: [] for name, _ in tools}
    own = {name: [] for name, _ in tools}
    for _ in range(2):  # warm the page cache
        for name, argv in tools:
            timed(argv([true]))
    for _ in range(args.pairs):
        for name, argv in tools:
            launch[name].append(timed(argv([true]))[0])
    for _ in range(args.sleeps):
        for name, argv in tools:
            own[name].append(timed(argv([sleep, str(args.sleep)]))[1])
    calls = {name: syscalls(argv([true])) for name, argv in tools}
    ref_l = statistics.median(launch["perf stat"])
    ref_o = statistics.median(own["perf stat"])
    for name, _ in tools:
        l = statistics.median(launch[name])
        o = statistics.median(own[name])
        total, start_up = calls[name]
        print("| %d / %d | %s | %.2f ms (%.2fx) | %.2f ms (%.2fx) | %s | %s |"
              % (args.cpus, args.packages, name, l, l / ref_l, o, o / ref_o, start_up, total))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool", nargs="+")
    ap.add_argument("--pairs", type=int, default=21)
    ap.add_argument("--sleeps", type=int, default=3)
    ap.add_argument("--sleep", default="10")
    ap.add_argument("--inside", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--cpus", type=int)
    ap.add_argument("--packages", type=int)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    print("| CPUs / packages | tool | launch-to-exit of `true` | own CPU over `sleep %s` | system calls before the first process "
          "| system calls of the run |" % args.sleep)
    print("|---|---|---|---|---|---|")
    for cpus, packages in SIZES:
        with tempfile.TemporaryDirectory() as root:
            make_machine(root, cpus, packages)
            sys.stdout.flush()
            subprocess.run(["unshare", "-m", sys.executable, os.path.abspath(__file__), "--inside", "--root", root,
                            "--cpus", str(cpus), "--packages", str(packages), "--pairs", str(args.pairs),
                            "--sleeps", str(args.sleeps), "--sleep", args.sleep] + args.tool, check=True)

if __name__ == "__main__":
    main()
