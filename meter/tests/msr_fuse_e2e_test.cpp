// SPDX-License-Identifier: GPL-2.0-or-later
// The built wattprobe reading its registers through the kernel. msrfs serves
// the register fixtures as /dev/cpu/N/msr over FUSE inside a private mount
// namespace that also holds the fixture machine's /proc/cpuinfo and CPU tree,
// so the program's own open() and pread() meet the kernel as they would meet
// the msr driver, and the answers can be set beside the in-process fake's.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "tests/support/fixture_mount.h"
#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "tests/support/mount_ns.h"
#include "common/unique_fd.h"
#include "common/wait_status.h"
#include "tests/support/skip.h"
#include "replay/fakes/msr_fake.h"
#include "meter/platform.h"

namespace fs = std::filesystem;

namespace {

using Layers = std::vector<std::string>;

const Layers kHaswell{"msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"};
const Layers kHaswellAfter{"msr/haswell-4810mq-after"};
const Layers kHaswellEp{"msr/haswell-ep-2697v3", "machines/pepc-xeon-e5-2697v3-2s"};
const Layers kHaswellEpAfter{"msr/haswell-ep-2697v3-after"};
const Layers kSandybridgeEp{"msr/sandybridge-ep-2680", "machines/hwloc-xeon-e5-2680-2s"};

using test_kit::above;
using test_kit::fixtures;

using common::UniqueFd;

// A test run without standard input (or output) would hand out 0, 1 or 2
// next, and a later dup2 onto the standard streams would clobber them.
UniqueFd above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return UniqueFd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec, so no program started below holds an end open by accident.
bool make_pipe(Pipe& pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipe.read = above_stdio(fds[0]);
    pipe.write = above_stdio(fds[1]);
    return pipe.read.valid() && pipe.write.valid();
}

UniqueFd temp_fd()
{
    char name[] = "/tmp/wattprobe-msrfs-XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name);
    return above_stdio(fd);
}


// A process started here dies with its starter, so that a test process that
// is killed takes the namespace's processes, and with them its mounts, along.
void die_with_parent(pid_t parent)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(125);
}

// ---- Inside the private mount namespace -------------------------------
//
// Everything from here to the end of this section runs in the forked child
// that owns the namespace; a failure is thrown as text and reported to the
// test through a pipe.

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void bind(const fs::path& from, const fs::path& to, unsigned long flags = 0)
{
    if (!test_kit::bind_mount(from.string(), to.string(), flags))
        fail("bind " + from.string() + " over " + to.string());
}

// /dev/cpu exists only where the msr (or cpuid) driver is loaded, and making
// it in /dev would change the host's /dev: a mount namespace keeps mounts
// apart, not directory contents. So a tmpfs takes /dev's place in this
// namespace, with every host entry bound back and an empty cpu directory.
void shadow_dev(const fs::path& scratch)
{
    const fs::path host = scratch / "host-dev";
    fs::create_directories(host);
    bind("/dev", host, MS_REC);
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        fail("tmpfs over /dev");
    for (const auto& entry : fs::directory_iterator(host)) {
        const fs::path to = fs::path("/dev") / entry.path().filename();
        if (entry.is_symlink()) {
            fs::create_symlink(fs::read_symlink(entry.path()), to);
        } else if (entry.is_directory()) {
            fs::create_directory(to);
            bind(entry.path(), to, MS_REC);
        } else {
            if (!UniqueFd(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid())
                fail("create " + to.string());
            bind(entry.path(), to);
        }
    }
    fs::create_directory("/dev/cpu");
    if (::umount2(host.c_str(), MNT_DETACH) != 0)
        fail("unmount " + host.string());
}

void enter_machine(const fs::path& machine, const fs::path& scratch)
{
    if (!test_kit::enter_private_mounts())
        fail("a private mount namespace");
    bind(fs::exists(machine / "proc/cpuinfo") ? machine / "proc/cpuinfo" : fs::path("/dev/null"), "/proc/cpuinfo");
    bind(machine / "sys/devices/system/cpu", "/sys/devices/system/cpu");
    if (!fs::is_directory("/dev/cpu"))
        shadow_dev(scratch);
}

// msrfs mounted over /dev/cpu; unmounted and reaped however the run ends.
class Daemon {
public:
    Daemon(const Layers& layers, const Layers& after_layers)
    {
        Pipe ready;
        if (!make_pipe(ready))
            fail("pipe");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0)
            fail("fork");
        if (pid_ == 0) {
            die_with_parent(parent);
            try {
                // The copy the daemon is told about is the one without close-on-exec.
                const std::string ready_fd = std::to_string(::fcntl(ready.write.get(), F_DUPFD, 3));
                std::vector<std::string> args{MSRFS_BIN, "--ready-fd", ready_fd};
                for (const auto& layer : after_layers) {
                    args.emplace_back("--after");
                    args.push_back(layer);
                }
                args.emplace_back(kMountpoint);
                args.insert(args.end(), layers.begin(), layers.end());
                const std::vector<char*> argv = common::argv_of(args);
                ::execv(argv[0], argv.data());
            } catch (...) {
            }
            ::_exit(124); // never back into the caller's code: this is not its process
        }
        // The daemon writes its byte once mounted; end of file means it gave up.
        ready.write.reset();
        char byte = 0;
        ssize_t got = 0;
        while ((got = ::read(ready.read.get(), &byte, 1)) < 0 && errno == EINTR) {
        }
        mounted_ = got == 1;
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { stop(); }

    bool mounted() const noexcept { return mounted_; }

    // Unmounting ends the daemon's loop (the kernel hangs up its FUSE
    // connection); a signal would race with libfuse's own handlers.
    // Returns the daemon's exit status.
    int stop() noexcept
    {
        if (mounted_ && ::umount2(kMountpoint, 0) != 0 && ::umount2(kMountpoint, MNT_DETACH) != 0)
            ::kill(pid_, SIGKILL);
        mounted_ = false;
        if (pid_ > 0)
            status_ = common::wait_exit_code(pid_);
        pid_ = -1;
        return status_;
    }

    static constexpr const char* kMountpoint = "/dev/cpu";

private:
    pid_t pid_ = -1;
    bool mounted_ = false;
    int status_ = -1;
};

// What the child reports, one tagged line each: E error, D daemon status,
// P a line of the body's result.
struct Inside {
    std::vector<std::string> errors;
    std::vector<std::string> lines;
    int daemon_status = -1;
};

using Body = std::function<std::vector<std::string>()>;

[[noreturn]] void namespace_child(pid_t parent, int report, const fs::path& scratch, const Layers& layers,
                                  const Layers& after_layers, const Body& body)
{
    die_with_parent(parent);
    std::string text;
    try {
        enter_machine(scratch / "machine", scratch);
        Daemon daemon(fixtures(layers), fixtures(after_layers));
        if (!daemon.mounted())
            text += "E msrfs did not mount " + std::string(Daemon::kMountpoint) + " (its messages are above)\n";
        else
            for (const auto& line : body())
                text += "P " + line + "\n";
        text += "D " + std::to_string(daemon.stop()) + "\n";
    } catch (const std::exception& e) {
        text += "E " + std::string(e.what()) + "\n";
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(report, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

// ---- Probing a device, through the kernel or the fake ------------------

struct Calls {
    std::function<int(const char*)> open;
    std::function<ssize_t(int, void*, std::size_t, off_t)> pread;
    std::function<int(int)> close;
};

std::string errno_text(int error)
{
    return std::string("error ") + std::to_string(error) + " (" + std::strerror(error) + ")";
}

// Three rounds, as wattprobe's three passes open each device: sizes that are
// and are not whole registers, registers present, absent, failing and short.
std::vector<std::string> probe_devices(const Calls& calls, const std::function<void(int)>& before_round)
{
    struct Probe {
        std::size_t size;
        off_t reg;
    };
    const Probe probes[] = {{8, 0x606}, {8, 0x610}, {8, 0x611}, {8, 0x614}, {4, 0x611},
                            {16, 0x610}, {8, 0x612}, {8, 0x619}, {8, 0x63b}, {12, 0x606}};
    std::vector<std::string> lines;
    for (int round = 1; round <= 3; ++round) {
        before_round(round);
        for (const int cpu : {0, 1, 5, 8}) {
            const std::string path = "/dev/cpu/" + std::to_string(cpu) + "/msr";
            const std::string where = "round " + std::to_string(round) + " " + path;
            const int fd = calls.open(path.c_str());
            if (fd < 0) {
                const int error = errno;
                lines.push_back(where + " open: " + errno_text(error));
                continue;
            }
            for (const auto& probe : probes) {
                unsigned char buf[16]{};
                const ssize_t got = calls.pread(fd, buf, probe.size, probe.reg);
                const int error = errno;
                std::ostringstream line;
                line << where << " pread " << probe.size << " at 0x" << std::hex << probe.reg << std::dec << ": ";
                if (got < 0) {
                    line << errno_text(error);
                } else {
                    line << got << " bytes";
                    for (ssize_t i = 0; i < got; ++i)
                        line << ' ' << std::hex << static_cast<unsigned>(buf[i]) << std::dec;
                }
                lines.push_back(line.str());
            }
            calls.close(fd);
        }
    }
    return lines;
}

// ---- The test side -----------------------------------------------------

class MsrfsMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        WATTPROBE_REQUIRE_MOUNT_NAMESPACE(); // to mount a private /dev/cpu
        // Opening the device loads the fuse module where it is one.
        if (!UniqueFd(::open("/dev/fuse", O_RDWR | O_CLOEXEC)).valid())
            WATTPROBE_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
        if (!test_kit::fuse_listed())
            WATTPROBE_SKIP() << "the kernel has no FUSE filesystem (no \"fuse\" in /proc/filesystems)";
        char dir[] = "/tmp/wattprobe-msrfs-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
        scratch_ = dir;
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!scratch_.empty())
            fs::remove_all(scratch_, ec);
    }

    // Runs `body` in a child that has entered the fixture machine with msrfs
    // serving `layers` (and `after_layers`) over /dev/cpu.
    Inside inside(const Layers& layers, const Layers& after_layers, const Body& body)
    {
        Inside result;
        const fs::path machine = scratch_ / "machine";
        fs::create_directories(machine);
        test_kit::merge_layers(layers, machine);

        Pipe report;
        if (!make_pipe(report)) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
        const pid_t parent = ::getpid();
        std::fflush(nullptr); // nothing buffered may be written twice
        const pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return result;
        }
        if (pid == 0) {
            report.read.reset();
            namespace_child(parent, report.write.get(), scratch_, layers, after_layers, body);
        }
        report.write.reset();
        const std::string text = slurp_pipe(report.read.get());
        EXPECT_EQ(common::wait_exit_code(pid), 0) << "the namespace's child did not end cleanly";

        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const std::string rest = line.size() > 2 ? line.substr(2) : "";
            if (line.rfind("E ", 0) == 0)
                result.errors.push_back(rest);
            else if (line.rfind("P ", 0) == 0)
                result.lines.push_back(rest);
            else if (line.rfind("D ", 0) == 0)
                result.daemon_status = std::stoi(rest);
        }
        return result;
    }

    static std::string slurp_pipe(int fd)
    {
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    fs::path scratch_;
};

// Runs the built wattprobe with `args`; its streams go to the given files.
Body wattprobe_run(std::vector<std::string> args, int in, int out, int err)
{
    return [args = std::move(args), in, out, err]() -> std::vector<std::string> {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            die_with_parent(parent);
            try {
                std::vector<std::string> words{WATTPROBE_BIN};
                words.insert(words.end(), args.begin(), args.end());
                const std::vector<char*> argv = common::argv_of(words);
                if (::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0)
                    ::execv(argv[0], argv.data());
            } catch (...) {
            }
            ::_exit(122);
        }
        return {"status " + std::to_string(common::wait_exit_code(pid))};
    };
}

struct Case {
    const char* name;  // expected files tests/golden/<name>.*
    const char* twin;  // the in-process golden case of the same machine
    Layers layers;
    Layers after_layers;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case kCases[] = {
    {"msrfs_haswell_one_package", "msr_haswell_one_package", kHaswell, kHaswellAfter},
    {"msrfs_haswell_ep_two_packages", "msr_haswell_ep_two_packages", kHaswellEp, kHaswellEpAfter},
    // The exits, each through the errno the kernel hands back from FUSE.
    {"msrfs_open_eio_status_3", "msr_open_eio_status_3", above("msr/open-eio", kHaswell), {}},
    {"msrfs_open_enxio_status_2", "msr_open_enxio_status_2", above("msr/enxio-cpu1", kHaswellEp), {}},
    {"msrfs_open_enoent_status_127", "msr_open_enoent_status_127",
     test_kit::laptop_layers(), {}},
    {"msrfs_short_read_status_127", "msr_short_read_status_127", above("msr/short-pkg-energy", kHaswell), {}},
    {"msrfs_missing_register_status_127", "msr_missing_register_status_127",
     above("msr/snbep-cpu8-lacks-pp0-perf", kSandybridgeEp), {}},
};

class MsrfsGolden : public MsrfsMachine, public ::testing::WithParamInterface<Case> {};

TEST_P(MsrfsGolden, MatchesItsExpectedFilesAndTheInProcessRun)
{
    const Case& c = GetParam();
    const UniqueFd in = temp_fd();
    const UniqueFd out = temp_fd();
    const UniqueFd err = temp_fd();
    ASSERT_TRUE(in.valid() && out.valid() && err.valid()) << "temporary files: " << std::strerror(errno);

    const Inside run = inside(c.layers, c.after_layers, wattprobe_run({"-m"}, in.get(), out.get(), err.get()));
    ASSERT_TRUE(run.errors.empty()) << run.errors.front();
    ASSERT_EQ(run.lines.size(), 1u);
    ASSERT_EQ(run.lines[0].rfind("status ", 0), 0u) << run.lines[0];
    EXPECT_EQ(run.daemon_status, 0) << "msrfs did not exit cleanly";

    const test_kit::Outcome outcome{test_kit::read_all(out.get()), test_kit::read_all(err.get()), std::stoi(run.lines[0].substr(7))};
    test_kit::check_case({c.name, {}, {}, {}, ""}, outcome);

    // The same machine through the platform seam's fake: the two must agree
    // to the byte, or the fake and the driver path have parted.
    const std::string twin = std::string(WATTPROBE_GOLDEN_DIR) + "/" + c.twin;
    bool found_out = false;
    bool found_err = false;
    bool found_status = false;
    const std::string twin_out = test_kit::read_file(twin + ".stdout", found_out);
    const std::string twin_err = test_kit::read_file(twin + ".stderr", found_err);
    const std::string twin_status = test_kit::read_file(twin + ".status", found_status);
    ASSERT_TRUE(found_out && found_err && found_status) << "no in-process expected files " << twin << ".*";
    EXPECT_EQ(twin_status, std::to_string(outcome.status) + "\n") << c.twin << ": exit status";
    EXPECT_EQ(twin_out, test_kit::normalise(outcome.out)) << c.twin << ": standard output";
    EXPECT_EQ(twin_err, test_kit::normalise(outcome.err)) << c.twin << ": standard error";
}

INSTANTIATE_TEST_SUITE_P(Cases, MsrfsGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer on the line that starts with `call`; "" when there is none.
std::string answer(const std::vector<std::string>& lines, const std::string& call)
{
    for (const auto& line : lines)
        if (line.rfind(call, 0) == 0)
            return line.substr(call.size());
    return {};
}

// Below wattprobe: open and pread answers, call by call, from the kernel's
// FUSE path and from the in-process fake over the same layers. The fake
// takes the after-layers at the third round, where msrfs takes them by its
// count of opens.
TEST_F(MsrfsMachine, DeviceAnswersMatchTheFakeCallByCall)
{
    const Layers layers{"msr/enxio-cpu1", "msr/snbep-cpu8-lacks-pp0-perf", "msr/short-pkg-energy",
                        "msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"};
    const Layers after{"msr/haswell-4810mq-after"};

    const Calls kernel{[](const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); },
                       [](int fd, void* buf, std::size_t count, off_t at) { return ::pread(fd, buf, count, at); },
                       [](int fd) { return ::close(fd); }};
    const Inside run = inside(layers, after, [&kernel] { return probe_devices(kernel, [](int) {}); });
    ASSERT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_EQ(run.daemon_status, 0) << "msrfs did not exit cleanly";

    struct PlatformReset {
        ~PlatformReset() { meter::platform::reset(); }
    } reset_after;
    meter::platform::reset();
    meter::platform::set_layers(fixtures(layers));
    fakes::install_msr();
    const Calls fake{[](const char* path) { return meter::platform::open(path, O_RDONLY); },
                     [](int fd, void* buf, std::size_t count, off_t at) { return meter::platform::pread(fd, buf, count, at); },
                     [](int fd) { return meter::platform::close(fd); }};
    const std::vector<std::string> expected = probe_devices(fake, [&](int round) {
        if (round == 3) {
            Layers roots = fixtures(after);
            for (const auto& layer : meter::platform::layers())
                roots.push_back(layer);
            meter::platform::set_layers(std::move(roots));
        }
    });

    ASSERT_EQ(run.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(run.lines[i], expected[i]);
    // The package counter has to differ between the rounds, or the switch went untested.
    EXPECT_NE(answer(expected, "round 1 /dev/cpu/0/msr pread 8 at 0x611: "),
              answer(expected, "round 3 /dev/cpu/0/msr pread 8 at 0x611: "));
}

} // namespace
