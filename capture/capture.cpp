// SPDX-License-Identifier: GPL-2.0-or-later
#include "capture/capture.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errno_name.h"
#include "capture/out_dir.h"
#include "meter/catalogue.h"
#include "meter/kernel_paths.h"
#include "meter/msr_device.h"
#include "meter/powercap.h"
#include "meter/topology.h"
#include "meter/platform.h"
#include "meter/perf.h"
#include "common/shell_quote.h"
#include "common/version.h"

namespace capture {
namespace {

// Takes two samples, one second apart, of the files, registers and perf counters a power meter
// reads, and stores them as a directory tree. capture_main parses the options, capture_machine
// opens the output directory, and Capture::run takes the steps in order: first sample, perf
// counters opened, sleep, second sample, description. Later steps depend on what earlier ones left
// in the object's fields. A failed read is recorded as part of the result and the run goes on; a
// failed write is remembered and turns the final result into an error.
constexpr const char* kProgram = "wattprobe-capture";
// A kernel text file larger than this is not one wattprobe reads.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

using meter::kIntelRegisters;
using meter::Register;

// Counters are read again for the second sample.
constexpr bool is_counter(const Register& reg)
{
    return reg.role == meter::RegisterRole::energy_counter;
}

// What the summary and CAPTURE.txt tell the user beyond what was read.
constexpr const char* kNotRoot = "not run as root, so the root-only counters are missing (energy_uj since Linux 5.10, "
                                 "the register values); capture again as root to include them";
constexpr const char* kPrivacy = "The capture holds the processor description, the package topology, energy counter\n"
                                 "values, the kernel release, and the user id and capabilities it ran with: look\n"
                                 "through it before you attach it to a public report.\n";

// The command that packs the capture into DIR.tar.gz beside it, its members
// named from the directory's own name; run where the capture was taken.
std::string tar_command(std::string dir)
{
    // Trailing slashes go first, so that "out/cap/" gives the name "cap" and not an empty one. The
    // size test keeps "/" itself whole.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const auto slash = dir.rfind('/');
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    // These names cannot head an archive beside the directory, so the archive goes into the
    // current directory and holds the contents as ".". The path "/" ends here too, since nothing
    // follows its slash.
    if (name.empty() || name == "." || name == "..")
        return "tar -czf capture.tar.gz -C " + common::shell_word(dir) + " .";
    // tar would take a member with a leading dash for an option; "./-x" names the same directory
    // without that.
    const std::string member = common::shell_word(name.front() == '-' ? "./" + name : name);
    const std::string archive = common::shell_word(dir + ".tar.gz");
    if (slash == std::string::npos)
        return "tar -czf " + archive + " " + member;
    // For "/tmp/cap" the parent is "/tmp" and the member "cap". For "/cap" the slash is at 0 and
    // the substring would be empty, so the root is named outright.
    const std::string parent = common::shell_word(slash == 0 ? "/" : dir.substr(0, slash));
    return "tar -czf " + archive + " -C " + parent + " " + member;
}

// Gives the symbolic name, which is what the register and perf tables hold; when errno_name has
// none, the number is kept as "errno N" so that the answer is not lost.
std::string errno_text(int error)
{
    const std::string_view name = common::errno_name(error);
    return name.empty() ? "errno " + std::to_string(error) : std::string(name);
}

// ---- Reading: through the platform seam -------------------------------

enum class Got { text, absent, failed };

// The outcome of one file read. After a failure the text may still hold the part read before it,
// so callers must look at `got` before they use the text. `error` has a meaning only when `got` is
// not Got::text.
struct Read {
    Got got = Got::absent;
    bool opened = false; // a failure came after the open
    std::string text;
    int error = 0;
};

// Reads chunk by chunk to the end instead of asking for the size first, because files under /proc
// commonly report a size of 0. ENOENT alone counts as absent; another open error counts as a
// failure.
Read read_text(const char* path)
{
    Read r;
    const auto file = meter::platform::open_file(path);
    if (!file) {
        r.error = errno;
        r.got = r.error == ENOENT ? Got::absent : Got::failed;
        return r;
    }
    r.opened = true;
    std::array<char, 8192> chunk{};
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
        r.text.append(chunk.data(), n);
        // A short count means either the end of the file or an error; ferror after the loop tells
        // them apart.
        if (n < chunk.size())
            break;
        // Tested after full chunks only. The limit is 2048 chunks of 8192 bytes, so the 2049th
        // full chunk fails with EFBIG, while a shorter tail past the limit is still accepted.
        if (r.text.size() > kMaxFileBytes) {
            r.error = EFBIG;
            r.got = Got::failed;
            return r;
        }
    }
    if (std::ferror(file.get()) != 0) {
        r.error = errno;
        r.got = Got::failed;
        return r;
    }
    r.got = Got::text;
    return r;
}

// Reads a copied file's text with the meter's own parser, so the counters
// opened here are the ones wattprobe would open on what was copied.
std::optional<std::int32_t> parse_copied(const std::string& text, std::optional<std::int32_t> (*parse)(const char*))
{
    return text.empty() ? std::nullopt : parse(text.c_str());
}

// The state of one capture. Its counts and lists are only ever added to, so an object serves a
// single run(). It owns the output directory and the perf descriptors that stay open across the
// sleep.
class Capture {
public:
    explicit Capture(OutDir out) : out_(std::move(out)) {}

    int run(const char* dir)
    {
        read_tree();
        // Must follow read_tree, which supplies the PMU type, the event codes and the package map
        // used here. Opening just before the sleep makes the counts cover that second.
        open_perf_counters();
        // The counters move during this second; replaying both samples shows
        // the energy the machine used in it.
        meter::platform::sleep_seconds(1);
        read_after();
        write_perf_counters();
        // Written after the other files because it lists the totals, notes and problems they left
        // behind.
        write_description(dir);
        // Checked once, after the last write, so that a failure to write CAPTURE.txt also counts.
        // Failed reads do not make the result -1; they are listed in the capture instead.
        if (write_failed_) {
            std::fprintf(stderr, "%s: the capture in %s is incomplete: %s\n", kProgram, dir,
                         std::strerror(write_errno_));
            return -1;
        }
        // files_ includes CAPTURE.txt by now, but not directories.
        std::printf("Captured %d files into %s (%zu could not be read; see %s/CAPTURE.txt)\n", files_, dir,
                    problems_.size(), dir);
        if (::geteuid() != 0)
            std::printf("Note: %s.\n", kNotRoot);
        std::printf("To report a problem, attach the archive that\n  %s\nmakes, with the wattprobe command you ran "
                    "and all that it printed.\n%s",
                    tar_command(dir).c_str(), kPrivacy);
        return 0;
    }

private:
    // One system-wide counter from its open to its answer. A failed open leaves `fd` invalid and
    // its errno in `error`; read_after fills `result` in either case.
    struct PerfCounter {
        int cpu = 0;
        std::int32_t config = 0;
        int error = 0;
        meter::platform::Fd fd;
        std::string result;
    };

    // Writes one file beneath the output directory. After a failure later files are still tried,
    // so the capture keeps what it can, but only the first failure is printed and remembered for
    // run().
    void put(const std::string& relative, std::string_view content)
    {
        if (out_.write(relative, content)) {
            ++files_;
        } else if (!write_failed_) {
            write_failed_ = true;
            write_errno_ = errno;
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, relative.c_str(), std::strerror(errno));
        }
    }

    // Makes a directory that may stay without files. It shares the first-failure record with
    // put(), so one message covers both kinds of write error, and it does not raise files_.
    void make_dir(const std::string& relative)
    {
        if (!out_.make_dirs(relative).valid() && !write_failed_) {
            write_failed_ = true;
            write_errno_ = errno;
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, relative.c_str(), std::strerror(errno));
        }
    }

    // Reports an unreadable item at once and keeps the line for CAPTURE.txt, where the symbolic
    // name follows the message, as in "Permission denied (EACCES)".
    void problem(const std::string& what, int error)
    {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, what.c_str(), std::strerror(error));
        problems_.push_back(what + ": " + std::strerror(error) + " (" + errno_text(error) + ")");
    }

    // Copies one kernel file into `tree`; absent files are a normal state.
    Read copy(const std::string& tree, const std::string& path, bool report = true)
    {
        // The result is handed back to the caller, so that a value parsed from it comes from the
        // very text that was copied and not from a second read.
        Read r = read_text(path.c_str());
        if (r.got == Got::text) {
            // The path brings its own leading slash: "root" and "/proc/cpuinfo" join to
            // "root/proc/cpuinfo".
            put(tree + path, r.text);
        } else if (r.got == Got::failed) {
            if (report)
                problem(path, r.error);
            // Left out, the file fails to open as it did here; one that opened
            // but could not be read is kept empty: it holds no number.
            if (r.opened && r.error != EFBIG)
                put(tree + path, "");
        }
        return r;
    }

    void read_tree()
    {
        cpuinfo_ = copy("root", meter::paths::kCpuinfo).got == Got::text;
        // Has to come before read_registers, whose loop is bounded by the cpus_ counted here. It
        // also fills package_map_, from which the perf counters take their CPUs.
        read_cpus();
        read_powercap();
        read_pmu();
        paranoid_ = copy("root", meter::paths::kParanoid).got == Got::text;
        read_registers();
    }

    // The CPUs as wattprobe's scan finds them, each directory kept (offline
    // CPUs too) with the topology file's text as the scan read it.
    class CpuCopy final : public meter::TopologyVisitor {
    public:
        explicit CpuCopy(Capture& capture) : capture_(capture) {}
        // A null text means that the topology file did not open, and open_errno says why. ENOENT
        // is passed over in silence, as an offline CPU has no such file.
        void visited(int cpu, const char* text, int open_errno) override
        {
            ++capture_.cpus_;
            const std::string dir = std::string(meter::paths::kCpuDir) + "/" + meter::paths::cpu_dir(cpu).data();
            // Made on its own and not left to put(), so that a CPU without a topology file still
            // has its directory in the copy.
            capture_.make_dir("root" + dir);
            const std::string file = std::string(meter::paths::kCpuDir) + "/" + meter::paths::topology_file(cpu).data();
            if (text != nullptr)
                capture_.put("root" + file, text);
            else if (open_errno != ENOENT)
                capture_.problem(file, open_errno);
        }

    private:
        Capture& capture_;
    };

    void read_cpus()
    {
        CpuCopy copy(*this);
        package_map_ = meter::scan_topology(&copy);
    }

    void read_zone(const char* zone)
    {
        // A zone that does not exist is no problem to report: read_powercap tries candidate names
        // up to the package maximum, and zones_ counts just those found here.
        if (!meter::platform::dir_exists(zone))
            return;
        ++zones_;
        for (const char* file : meter::kZoneFiles)
            copy("root", meter::paths::zone_file(zone, file).data());
        // Read again after the second even when absent now: a counter may
        // come and go between wattprobe's samples too.
        energy_files_.emplace_back(meter::paths::zone_file(zone, "energy_uj").data());
    }

    // Every package's zones, whatever the package count: the kernel numbers
    // zones by its own index.
    void read_powercap()
    {
        for (int j = 0; j < meter::kMaxPackages; ++j)
            for (const auto& dir : meter::zone_dirs(j))
                read_zone(dir.data());
    }

    void read_pmu()
    {
        // A missing or unparsable type leaves pmu_type_ empty. No perf counter is then opened and
        // no perf table written.
        if (const Read type = copy("root", meter::paths::pmu_type().data()); type.got == Got::text)
            pmu_type_ = parse_copied(type.text, meter::parse_int32);
        for (std::size_t i = 0; i < meter::rapl_domain_names.size(); ++i) {
            const char* event = meter::rapl_domain_names[i].data();
            for (const char* suffix : meter::kEventFileSuffixes) {
                const Read file = copy("root", meter::paths::pmu_event(event, suffix).data());
                // The empty suffix stands for the event file itself, which holds the code; files
                // with other suffixes are copied without being parsed. A code that does not parse
                // becomes 0, which open_perf_counters skips.
                if (suffix[0] == '\0' && file.got == Got::text)
                    configs_[i] = parse_copied(file.text, meter::parse_event_code).value_or(0);
            }
        }
    }

    // One pass over the registers of every CPU's device, as a register table.
    void read_registers_into(const std::string& tree, bool counters_only)
    {
        // counters_only marks the second pass. It repeats the energy counters alone and reports
        // nothing, so that devices and failures are counted once, in the first pass.
        for (int cpu = 0; cpu < cpus_; ++cpu) {
            meter::MsrDevice device = meter::MsrDevice::open(cpu);
            const std::string path = meter::paths::msr_device(cpu).data();
            if (const auto& error = device.error()) {
                if (error->error == ENOENT) {
                    // Counted once, in the first pass: the second visits them again.
                    if (!counters_only)
                        ++devices_absent_;
                    continue;
                }
                if (!counters_only) {
                    problem(path, error->error);
                    // A device that is there but does not open still gets a table, with a single
                    // line such as "open EACCES". This sets it apart from an absent device, which
                    // gets no file.
                    put(tree + path, "open " + errno_text(error->error) + "\n");
                }
                continue;
            }
            // Counts first-pass opens only. read_registers uses it as the total in "on N of M
            // CPUs", and read_after to decide whether a second pass is worthwhile.
            if (!counters_only)
                ++devices_;
            std::string table;
            for (const Register& reg : kIntelRegisters) {
                if (counters_only && !is_counter(reg))
                    continue;
                // A failure here costs one line, not the table: the loop goes on to the next
                // register.
                const meter::MsrRead got = meter::read_register(device.fd(), cpu, reg.address);
                // A value line needs at most 30 characters: 10 for the address, a space, 18 for
                // the value and the newline.
                std::array<char, 96> line{};
                if (!got.error) {
                    // The value is padded to all 16 digits: address 0x611 holding 0x1234 gives
                    // "0x611 0x0000000000001234".
                    std::snprintf(line.data(), line.size(), "0x%03" PRIx32 " 0x%016" PRIx64 "\n", reg.address,
                                  static_cast<std::uint64_t>(got.value));
                } else if (got.error->short_bytes >= 0) {
                    // A byte count of zero or more marks a short read; a negative one means that
                    // the error field holds an errno instead.
                    std::snprintf(line.data(), line.size(), "0x%03" PRIx32 " short %ld\n", reg.address,
                                  got.error->short_bytes);
                    if (!counters_only)
                        note_register(reg, "a short read of " + std::to_string(got.error->short_bytes) + " bytes");
                } else {
                    const int error = got.error->error;
                    std::snprintf(line.data(), line.size(), "0x%03" PRIx32 " %s\n", reg.address,
                                  errno_text(error).c_str());
                    if (!counters_only)
                        note_register(reg, std::string(std::strerror(error)) + " (" + errno_text(error) + ")");
                }
                table += line.data();
            }
            put(tree + path, table);
        }
    }

    // Counts equal failures together. The key holds the register and the reason but no CPU, so a
    // register that answers EIO on 8 CPUs is one entry with the count 8, and a second reason for
    // it is an entry of its own. A name too long for the buffer is cut.
    void note_register(const Register& reg, const std::string& why)
    {
        std::array<char, 64> key{};
        std::snprintf(key.data(), key.size(), "0x%03" PRIx32 " %s", reg.address, reg.name);
        ++register_failures_[std::string(key.data()) + ": " + why];
    }

    void read_registers()
    {
        read_registers_into("root", false);
        // A register a model lacks answers EIO on every CPU: one line each.
        for (const auto& [what, count] : register_failures_) {
            std::fprintf(stderr, "%s: register %s on %d of %d CPUs\n", kProgram, what.c_str(), count, devices_);
            problems_.push_back("register " + what + " on " + std::to_string(count) + " of " +
                                std::to_string(devices_) + " CPUs");
        }
        // Says once what would otherwise be a line for each CPU. When some device did open, the
        // absent ones appear only as a number in CAPTURE.txt.
        if (devices_ == 0 && devices_absent_ > 0)
            notes_.push_back("no register devices (/dev/cpu/N/msr: No such file or directory; "
                             "is the msr module loaded?)");
    }

    // The counters wattprobe -p would open: the first CPU of each package,
    // every domain with an event code.
    void open_perf_counters()
    {
        if (!pmu_type_)
            return;
        const meter::PackageIds packages = meter::package_ids(package_map_.cpu_of);
        for (const int j : packages.ids()) {
            // cpu_of is indexed by package id, and the ids come from that same table, so the index
            // is one it holds.
            const int cpu = package_map_.cpu_of[static_cast<std::size_t>(j)];
            for (const std::int32_t config : configs_) {
                if (config == 0)
                    continue;
                PerfCounter counter;
                counter.cpu = cpu;
                counter.config = config;
                // errno is taken right after a failed open, before another call can change it. The
                // failure is kept as this counter's answer and not added to problems_, so the
                // replay can give it back.
                const long fd = meter::open_system_counter(*pmu_type_, config, cpu);
                if (fd < 0)
                    counter.error = errno;
                else
                    counter.fd = meter::platform::Fd(static_cast<int>(fd));
                // Moved, because the entry owns its descriptor, which has to stay open until
                // read_after.
                perf_.push_back(std::move(counter));
            }
        }
    }

    void read_after()
    {
        // Failures here were named in the first pass, or are a counter that
        // went away; the replay shows either as wattprobe would.
        for (const auto& path : energy_files_)
            copy("after", path, false);
        // With no device opened in the first pass there is nothing to repeat.
        if (devices_ > 0)
            read_registers_into("after", true);
        for (auto& counter : perf_) {
            if (!counter.fd.valid()) {
                counter.result = errno_text(counter.error);
                continue;
            }
            std::int64_t count = 0;
            const ssize_t got = meter::platform::read(counter.fd.get(), &count, sizeof count);
            // Saved before reset(), because closing the descriptor may change errno.
            const int error = errno;
            counter.fd.reset();
            // A full answer is one 8-byte count, written in decimal. Other outcomes read "short 0"
            // or "read EIO", for example.
            if (got == static_cast<ssize_t>(sizeof count))
                counter.result = std::to_string(count);
            else if (got >= 0)
                counter.result = "short " + std::to_string(got);
            else
                counter.result = "read " + errno_text(error);
        }
    }

    void write_perf_counters()
    {
        if (!pmu_type_)
            return;
        std::string table = "# cpu config answer: the count read after one second, the errno of the open,\n"
                            "# \"short N\" for a read of N bytes, or \"read ERRNO\" for a failed read\n";
        // A line such as "0 2 81234" is CPU 0, config 2 and the count. With a PMU but no usable
        // event code the table is still written, with its heading alone.
        for (const auto& counter : perf_)
            table += std::to_string(counter.cpu) + " " + std::to_string(counter.config) + " " + counter.result + "\n";
        put(kPerfCounters, table);
    }

    static std::string capabilities()
    {
        const Read status = read_text("/proc/self/status");
        const auto at = status.text.find("CapEff:");
        if (status.got != Got::text || at == std::string::npos)
            return "unknown";
        // The 7 skips "CapEff:" itself; strtoull passes over the blank after it and stops at the
        // end of the line.
        const std::uint64_t caps = std::strtoull(status.text.c_str() + at + 7, nullptr, 16);
        constexpr std::array<std::pair<int, const char*>, 3> kCaps{
            {{17, "CAP_SYS_RAWIO"}, {21, "CAP_SYS_ADMIN"}, {38, "CAP_PERFMON"}}};
        std::string text;
        for (const auto& [bit, name] : kCaps) {
            text += text.empty() ? "" : ", ";
            // Each capability is one bit of the mask: 0x20000 has only bit 17 set, which gives
            // CAP_SYS_RAWIO yes and the other two no.
            text += std::string(name) + ((caps >> bit) & 1U ? " yes" : " no");
        }
        return text;
    }

    void write_description(const char* dir)
    {
        std::string d = "wattprobe-capture of this machine, for replaying wattprobe on it.\n\n";
        std::array<char, 64> when{};
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        // If the conversion fails, the zeroed buffer leaves the time empty and the rest of the
        // description is still written.
        if (::gmtime_r(&now, &utc) != nullptr)
            std::strftime(when.data(), when.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
        d += std::string("taken: ") + when.data() + "\n";
        d += std::string("by: wattprobe-capture ") + common::version() + ", source " + common::source_commit() + "\n";
        const Read release = read_text("/proc/sys/kernel/osrelease");
        // Only the first line is kept, since the kernel ends the release with a newline and one is
        // added here.
        d += "kernel: " + (release.got == Got::text ? release.text.substr(0, release.text.find('\n')) : "unknown") +
             "\n";
        d += "user: uid " + std::to_string(::getuid()) + ", euid " + std::to_string(::geteuid()) + "; " +
             capabilities() + "\n";
        d += std::string("cpuinfo: ") + (cpuinfo_ ? "copied" : "not copied") + "\n";
        d += "CPUs: " + std::to_string(cpus_) + " directories\n";
        d += "packages: " + std::to_string(package_map_.packages) + "\n";
        d += "powercap zones: " + std::to_string(zones_) + "\n";
        d += std::string("power PMU: ") + (pmu_type_ ? "type " + std::to_string(*pmu_type_) : "not present") +
             "; " + std::to_string(perf_.size()) + " counters tried\n";
        d += std::string("perf_event_paranoid: ") + (paranoid_ ? "copied" : "not copied") + "\n";
        d += "register devices: " + std::to_string(devices_) + " opened, " + std::to_string(devices_absent_) +
             " absent\n";
        // Added before the loop below, which prints the notes.
        if (::geteuid() != 0)
            notes_.push_back(kNotRoot);
        for (const auto& note : notes_)
            d += "note: " + note + "\n";
        d += "\nnot read (" + std::to_string(problems_.size()) + "):\n";
        for (const auto& p : problems_)
            d += "  " + p + "\n";
        d += "\nlayout:\n"
             "  root/           the files and register tables wattprobe reads, as a filesystem root\n"
             "  after/          the energy counters one second later (put in front of root/ at the sleep;\n"
             "                  absent when no counter could be read)\n";
        if (pmu_type_)
            d += "  perf-counters   the answers of the system-wide energy counters opened for that second\n";
        d += "\nwho may read it: its owner only (directories 0700, files 0600, whatever the umask), as on the\n"
             "machine: energy_uj is root-only since Linux 5.10 (a power side channel), register values need root\n";
        d += "\nTo report a problem, attach the archive that this command makes, with the wattprobe command\n"
             "you ran and all that it printed (standard output and standard error):\n  " +
             tar_command(dir) + "\n";
        // A relative directory makes the tar command relative as well, so it works only from the
        // same starting point.
        if (dir[0] != '/')
            d += "(run it in the directory where the capture was taken)\n";
        d += std::string("\n") + kPrivacy;
        d += std::string("\nThe kit's maintainers replay it with the tool built beside its tests:\n"
                         "  wattprobe-replay ") +
             common::shell_word(dir) + " -- [wattprobe options]\n";
        put("CAPTURE.txt", d);
    }

    OutDir out_;
    // Files written in full, under root/ and after/ and beside them.
    int files_ = 0;
    bool write_failed_ = false;
    // Has a meaning only when write_failed_ is set; it belongs to the first failure.
    int write_errno_ = 0;
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
    bool cpuinfo_ = false;
    bool paranoid_ = false;
    int cpus_ = 0;
    int zones_ = 0;
    int devices_ = 0;
    int devices_absent_ = 0;
    meter::PackageMap package_map_;
    // Kernel paths, not paths in the capture; read_after puts the "after" tree in front of them.
    std::vector<std::string> energy_files_;
    std::optional<std::int32_t> pmu_type_;
    // One event code per RAPL domain, in the order of rapl_domain_names; 0 means that the domain
    // has none.
    std::array<std::int32_t, meter::kPerfDomains> configs_{};
    std::vector<PerfCounter> perf_;
    // Filled in the first register pass by note_register; being a sorted map, it lists the
    // failures in a steady order.
    std::map<std::string, int> register_failures_;
};

void usage(std::FILE* to)
{
    std::fprintf(to, "Usage: %s [-h] [-V] DIR\n"
                     "Copies what wattprobe reads on this machine into DIR (new or empty):\n"
                     "DIR/root, DIR/after, DIR/perf-counters and DIR/CAPTURE.txt.\n",
                 kProgram);
}

} // namespace

int capture_machine(const char* dir)
{
    // Must come before open_out_dir, so that the output directory itself is made under the
    // narrowed umask, and must live until the return to cover the files written by run().
    const OwnerOnly modes;
    auto out = open_out_dir(kProgram, dir);
    if (!out)
        return -1;
    Capture capture(std::move(*out));
    return capture.run(dir);
}

int capture_main(int argc, char** argv)
{
    // getopt_long finds the end of the list by the all-zero entry.
    static constexpr std::array<option, 3> kLong{{{"help", no_argument, nullptr, 'h'},
                                                  {"version", no_argument, nullptr, 'V'},
                                                  {nullptr, 0, nullptr, 0}}};
    int opt = 0;
    while ((opt = ::getopt_long(argc, argv, "hV", kLong.data(), nullptr)) != -1) {
        if (opt == 'h') {
            usage(stdout);
            return 0;
        }
        if (opt == 'V') {
            common::print_version(kProgram);
            return 0;
        }
        usage(stderr);
        return 1;
    }
    // getopt_long leaves optind at the first argument that is not an option; exactly one, the
    // directory, has to remain.
    if (argc - optind != 1) {
        usage(stderr);
        return 1;
    }
    // Turns the -1 of a failed capture into the exit status 1.
    return capture_machine(argv[optind]) == 0 ? 0 : 1;
}

} // namespace capture
