/*
 * Copies the kernel files, model-specific registers and perf energy counts that describe a
 * machine's power metering into a new or empty directory, for a later replay. capture_main parses
 * the options, open_out_dir vets the target, and one Capture object does the rest in a fixed
 * order: a full pass into root/, the perf counters opened, a second of sleep, a pass over the
 * energy counters into after/, then the perf table and the description. Reads go through the
 * platform layer and writes through OutDir. A failed read is noted and the capture goes on; a
 * failed write lets the run finish but turns its result into an error.
 */
#include "capture.h"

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

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_name.h"
#include "meter.h"
#include "msr.h"
#include "platform.h"
#include "rapl_perf.h"
#include "version.h"

namespace capture {
namespace {

constexpr const char* kProgram = "wattprobe-capture";
// A kernel text file larger than this is not one wattprobe reads.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// One register to read. The tables identify it by address; the name serves the messages about
// failed reads.
struct Register {
    std::uint32_t address;
    const char* name;
    bool counter; // read again for the second sample
};

// The registers the MSR reader reads, in address order.
constexpr std::array<Register, 12> kRegisters{{
    {meter::MSR_RAPL_POWER_UNIT, "MSR_RAPL_POWER_UNIT", false},
    {meter::MSR_PKG_POWER_LIMIT, "MSR_PKG_POWER_LIMIT", false},
    {meter::MSR_PKG_ENERGY_STATUS, "MSR_PKG_ENERGY_STATUS", true},
    {meter::MSR_PKG_PERF_STATUS, "MSR_PKG_PERF_STATUS", false},
    {meter::MSR_PKG_POWER_INFO, "MSR_PKG_POWER_INFO", false},
    {meter::MSR_DRAM_ENERGY_STATUS, "MSR_DRAM_ENERGY_STATUS", true},
    {meter::MSR_PP0_ENERGY_STATUS, "MSR_PP0_ENERGY_STATUS", true},
    {meter::MSR_PP0_POLICY, "MSR_PP0_POLICY", false},
    {meter::MSR_PP0_PERF_STATUS, "MSR_PP0_PERF_STATUS", false},
    {meter::MSR_PP1_ENERGY_STATUS, "MSR_PP1_ENERGY_STATUS", true},
    {meter::MSR_PP1_POLICY, "MSR_PP1_POLICY", false},
    {meter::MSR_PLATFORM_ENERGY_COUNTER, "MSR_PLATFORM_ENERGY_COUNTER", true},
}};

// Gives the symbolic name where one is known, such as "EACCES", else "errno 9999" for a number
// without a name. The tables in the capture use this form because strerror's wording varies with
// the system.
std::string errno_text(int error)
{
    const std::string_view name = errno_names::name_of(error);
    return name.empty() ? "errno " + std::to_string(error) : std::string(name);
}

// ---- Writing: beneath the output directory only -------------------------
// Not through the platform layer: these are no kernel paths, and in tests
// that layer belongs to the fakes of the machine being captured.

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The old descriptor moves into `other` and is closed when that object dies. make_dirs relies
    // on this: assigning the child directory closes the parent, but not before openat has used it.
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~OwnedFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it, for a caller that wants to see the result of
    // close itself.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Every entry is created here, by name, relative to a directory opened
// without following links: nothing read from the machine names a path.
class OutDir {
public:
    explicit OutDir(OwnedFd fd) : fd_(std::move(fd)) {}

    // Writes `content` to `relative` ("root/proc/cpuinfo"), making its
    // directories; false with errno set when it cannot.
    bool write(const std::string& relative, std::string_view content)
    {
        // "root/proc/cpuinfo" splits into the directory "root/proc" and the name "cpuinfo";
        // "CAPTURE.txt" has no slash and goes straight into the output directory.
        const auto slash = relative.rfind('/');
        OwnedFd parent;
        if (slash != std::string::npos) {
            parent = make_dirs(relative.substr(0, slash));
            if (!parent.valid())
                return false;
        }
        const int at = parent.valid() ? parent.get() : fd_.get();
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        // O_EXCL makes an existing entry an error, so a path can be written once per capture and
        // nothing is overwritten.
        OwnedFd file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.valid())
            return false;
        std::size_t done = 0;
        // A write may take fewer bytes than offered, so the loop resumes at `done`; an interrupted
        // call is simply repeated.
        while (done < content.size()) {
            const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write as late as close, so its result counts.
        // release() keeps the destructor from closing the same number a second time.
        return ::close(file.release()) == 0;
    }

    // Makes `relative` and its parents; an invalid descriptor when it cannot.
    OwnedFd make_dirs(const std::string& relative)
    {
        // Starts from a duplicate, so the walk can close each directory it leaves while fd_ stays
        // open for the next call.
        OwnedFd dir(::dup(fd_.get()));
        std::size_t start = 0;
        while (dir.valid() && start < relative.size()) {
            auto end = relative.find('/', start);
            if (end == std::string::npos)
                end = relative.size();
            const std::string part = relative.substr(start, end - start);
            start = end + 1;
            // Refusing these parts keeps the walk going downwards: ".." would leave the output
            // directory, and "a//b" fails on its empty middle part.
            if (part.empty() || part == "." || part == "..") {
                errno = EINVAL;
                return OwnedFd();
            }
            // An existing entry is fine, since many files share their parents. If it is a link or
            // not a directory, the openat below fails instead.
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return OwnedFd();
            dir = OwnedFd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        return dir;
    }

private:
    OwnedFd fd_;
};

// Any failure to list the directory counts as not empty, so the caller refuses a directory it
// could not check.
bool is_empty_dir(int fd)
{
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // the caller's own descriptor open.
    const int copy = ::dup(fd);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// The output directory: made here, or an existing empty one that is no link.
std::optional<OutDir> open_out_dir(const char* path)
{
    // Whether mkdir succeeded is remembered, because a directory that already existed must still
    // prove to be empty.
    const bool made = ::mkdir(path, 0755) == 0;
    if (!made && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, path, std::strerror(errno));
        return std::nullopt;
    }
    // O_NOFOLLOW also stops a link put in place between the check and the open.
    struct stat st{};
    // This check serves the message: a known link skips the open, which leaves errno meaningless,
    // so the text below tests `link` before errno.
    const bool link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    OwnedFd fd(link ? -1 : ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        std::fprintf(stderr, "%s: cannot use %s as the output directory: %s\n", kProgram, path,
                     link || errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return std::nullopt;
    }
    if (!made && !is_empty_dir(fd.get())) {
        std::fprintf(stderr, "%s: %s exists and is not empty; give a new or empty directory\n", kProgram, path);
        return std::nullopt;
    }
    return OutDir(std::move(fd));
}

// ---- Reading: through the platform seam -------------------------------

enum class Got { text, absent, failed };

// The outcome of one read. `error` is also set for an absent file, and `text` may hold a partial
// content after a failure, so callers must look at `got` before they use the text.
struct Read {
    Got got = Got::absent;
    bool opened = false; // a failure came after the open
    std::string text;
    int error = 0;
};

Read read_text(const char* path)
{
    Read r;
    const auto file = platform::open_file(path);
    if (!file) {
        r.error = errno;
        // Just a missing file counts as absent. A refused open, such as EACCES, is a failure and
        // gets reported.
        r.got = r.error == ENOENT ? Got::absent : Got::failed;
        return r;
    }
    r.opened = true;
    std::array<char, 8192> chunk{};
    for (;;) {
        // A count below the chunk size means either the end of the file or an error; ferror tells
        // them apart after the loop. The kernel's size for such files is often 0 or nominal, so
        // reading on to the end is what finds their length.
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
        r.text.append(chunk.data(), n);
        if (n < chunk.size())
            break;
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

// Reads a copied file's text with the meter's own reader, so the counters
// opened here are the ones wattprobe would open on what was copied.
std::optional<std::int32_t> parse_copied(std::string text, std::optional<std::int32_t> (*reader)(std::FILE*))
{
    // Some implementations of fmemopen refuse a size of zero, and an empty text holds no number
    // anyway.
    if (text.empty())
        return std::nullopt;
    // The stream reads straight from `text`, which is a parameter and so outlives `file`.
    const platform::File file(::fmemopen(text.data(), text.size(), "r"));
    return file ? reader(file.get()) : std::nullopt;
}

// Holds what the first pass learns for the steps after it. The counts and lists are not reset and
// files cannot be written twice, so one object serves one run.
class Capture {
public:
    explicit Capture(OutDir out) : out_(std::move(out)) {}

    int run(const char* dir)
    {
        // Must come first: it finds the PMU type, event codes and package CPUs that
        // open_perf_counters needs, and the energy files and devices that read_after reads again.
        read_tree();
        // Opened right before the sleep, so that the counts cover little more than that second.
        open_perf_counters();
        // The counters move during this second; replaying both samples shows
        // the energy the machine used in it.
        platform::sleep_seconds(1);
        read_after();
        write_perf_counters();
        // Comes after the other steps because it reports their totals, and before the check below
        // so that its own failed write is noticed too.
        write_description(dir);
        if (write_failed_) {
            std::fprintf(stderr, "%s: the capture in %s is incomplete: %s\n", kProgram, dir,
                         std::strerror(write_errno_));
            return -1;
        }
        // The file count includes CAPTURE.txt, which has been written by now. Unreadable files are
        // mentioned but do not make the capture fail.
        std::printf("Captured %d files into %s (%zu could not be read; see %s/CAPTURE.txt)\n", files_, dir,
                    problems_.size(), dir);
        return 0;
    }

private:
    // One attempted counter. Either `fd` is valid or `error` holds the errno of the failed open;
    // read_after turns both into the text of `result`.
    struct PerfCounter {
        int cpu = 0;
        std::int32_t config = 0;
        int error = 0;
        platform::Fd fd;
        std::string result;
    };

    // After a failure the later files are still tried, but the first error alone is printed and
    // kept, since a full disk would otherwise repeat it for file after file.
    void put(const std::string& relative, std::string_view content)
    {
        if (out_.write(relative, content)) {
            ++files_;
        } else if (!write_failed_) {
            write_failed_ = true;
            // Saved at once, because the fprintf that follows may change errno.
            write_errno_ = errno;
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, relative.c_str(), std::strerror(errno));
        }
    }

    // Used for directories that matter even when no file inside them can be copied. It shares the
    // first-failure rule of put.
    void make_dir(const std::string& relative)
    {
        if (!out_.make_dirs(relative).valid() && !write_failed_) {
            write_failed_ = true;
            write_errno_ = errno;
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, relative.c_str(), std::strerror(errno));
        }
    }

    // Reports an unreadable source twice: at once on stderr, and later in the "not read" list of
    // CAPTURE.txt.
    void problem(const std::string& what, int error)
    {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, what.c_str(), std::strerror(error));
        problems_.push_back(what + ": " + std::strerror(error) + " (" + errno_text(error) + ")");
    }

    // Copies one kernel file into `tree`; absent files are a normal state.
    Read copy(const std::string& tree, const std::string& path, bool report = true)
    {
        Read r = read_text(path.c_str());
        if (r.got == Got::text) {
            // The path starts with a slash, so "root" and "/proc/cpuinfo" join to
            // "root/proc/cpuinfo" without a separator.
            put(tree + path, r.text);
        } else if (r.got == Got::failed) {
            if (report)
                problem(path, r.error);
            // Left out, the file fails to open as it did here; one that opened
            // but could not be read is kept empty: it holds no number.
            if (r.opened && r.error != EFBIG)
                put(tree + path, "");
        }
        // Handed back so that callers parse the very text that was copied, not a second reading
        // that may differ.
        return r;
    }

    void read_tree()
    {
        cpuinfo_ = copy("root", "/proc/cpuinfo").got == Got::text;
        read_cpus();
        read_powercap();
        read_pmu();
        paranoid_ = copy("root", "/proc/sys/kernel/perf_event_paranoid").got == Got::text;
        // Runs after read_cpus, whose cpus_ bounds the loop over the devices.
        read_registers();
    }

    void read_cpus()
    {
        // -1 marks a package without a known CPU; 0 would not do, as it is a real CPU number.
        package_cpu_.fill(-1);
        for (int cpu = 0; cpu < meter::kMaxCpus; ++cpu) {
            const std::string dir_path = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
            // The scan ends at the first gap: with cpu0, cpu1 and cpu3 present, cpus_ becomes 2.
            // It is therefore both a count and the upper bound for later loops.
            if (!platform::dir_exists(dir_path.c_str()))
                break;
            ++cpus_;
            // The directory is made even if the topology file turns out to be missing, so that a
            // replay finds the same number of CPUs.
            make_dir("root" + dir_path);
            const Read id = copy("root", dir_path + "/topology/physical_package_id");
            if (id.got != Got::text)
                continue;
            std::array<char, meter::kNameLen> word{};
            int package = 0;
            // The first CPU of a package wins: package ids 0, 0, 1, 1 on CPUs 0 to 3 leave CPU 0
            // for package 0 and CPU 2 for package 1. The id is used as an index unchecked, so `ok`
            // must imply that it is below kMaxPackages. The width 255 must stay below kNameLen.
            if (std::sscanf(id.text.c_str(), "%255s", word.data()) == 1 &&
                meter::parse_package_id(word.data(), package) == meter::PackageIdParse::ok &&
                package_cpu_[static_cast<std::size_t>(package)] == -1)
                package_cpu_[static_cast<std::size_t>(package)] = cpu;
        }
    }

    // Copies one powercap zone, and queues its energy counter for the second pass. A zone without
    // a directory is skipped and not counted.
    void read_zone(const std::string& zone)
    {
        if (!platform::dir_exists(zone.c_str()))
            return;
        ++zones_;
        copy("root", zone + "/name");
        copy("root", zone + "/max_energy_range_uj");
        copy("root", zone + "/energy_uj");
        // Read again after the second even when absent now: a counter may
        // come and go between wattprobe's samples too.
        energy_files_.push_back(zone + "/energy_uj");
    }

    void read_powercap()
    {
        for (unsigned j = 0; j < meter::kMaxPackages; ++j) {
            std::array<char, meter::kNameLen> zone{};
            // The index is written in hexadecimal, so j = 10 gives "intel-rapl:a".
            std::snprintf(zone.data(), zone.size(), "/sys/class/powercap/intel-rapl/intel-rapl:%x", j);
            read_zone(zone.data());
            // Subzones are probed even when their parent is missing; each then fails its own
            // directory test in read_zone.
            for (unsigned i = 0; i < meter::kSysfsSlots - 1; ++i) {
                std::array<char, meter::kNameLen> sub{};
                std::snprintf(sub.data(), sub.size(), "%s/intel-rapl:%x:%x", zone.data(), j, i);
                read_zone(sub.data());
            }
        }
    }

    // Leaves pmu_type_ empty when the type is missing or unreadable, which later turns off both
    // the perf counters and their table.
    void read_pmu()
    {
        const std::string pmu = "/sys/bus/event_source/devices/power";
        if (const Read type = copy("root", pmu + "/type"); type.got == Got::text)
            pmu_type_ = parse_copied(type.text, meter::read_int32);
        for (std::size_t i = 0; i < meter::rapl_domain_names.size(); ++i) {
            const std::string event = pmu + "/events/" + meter::rapl_domain_names[i].data();
            // configs_ runs parallel to rapl_domain_names. A code that cannot be parsed becomes 0,
            // the same mark as a domain without an event.
            if (const Read code = copy("root", event); code.got == Got::text)
                configs_[i] = parse_copied(code.text, meter::read_event_code).value_or(0);
            copy("root", event + ".scale");
            copy("root", event + ".unit");
        }
    }

    static std::string device(int cpu) { return "/dev/cpu/" + std::to_string(cpu) + "/msr"; }

    // One pass over the registers of every CPU's device, as a register table.
    void read_registers_into(const std::string& tree, bool counters_only)
    {
        // In the first pass a device that exists but refuses to open still leaves a table, for
        // example "open EACCES", which keeps it distinct from a device that is absent.
        for (int cpu = 0; cpu < cpus_; ++cpu) {
            const std::string path = device(cpu);
            platform::Fd fd(platform::open(path.c_str(), O_RDONLY));
            if (!fd.valid()) {
                const int error = errno;
                if (error == ENOENT) {
                    ++devices_absent_;
                    continue;
                }
                if (!counters_only) {
                    problem(path, error);
                    put(tree + path, "open " + errno_text(error) + "\n");
                }
                continue;
            }
            if (!counters_only)
                ++devices_;
            std::string table;
            for (const Register& reg : kRegisters) {
                if (counters_only && !reg.counter)
                    continue;
                std::uint64_t value = 0;
                // On an msr device the file offset selects the register, so the address is passed
                // as the offset and 8 bytes make one value.
                const ssize_t got = platform::pread(fd.get(), &value, sizeof value, reg.address);
                std::array<char, 96> line{};
                if (got == static_cast<ssize_t>(sizeof value)) {
                    // Address 0x606 with value 0xa0e03 becomes the row "0x606 0x00000000000a0e03".
                    std::snprintf(line.data(), line.size(), "0x%03" PRIx32 " 0x%016" PRIx64 "\n", reg.address, value);
                } else if (got >= 0) {
                    std::snprintf(line.data(), line.size(), "0x%03" PRIx32 " short %zd\n", reg.address, got);
                    if (!counters_only)
                        note_register(reg, "a short read of " + std::to_string(got) + " bytes");
                } else {
                    // Kept in a variable because the formatting calls below could change errno
                    // before its second use.
                    const int error = errno;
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

    // Tallies a failure by register and reason, so the same error on 64 CPUs ends up as one entry
    // with the count 64. The address leads the key, which makes the map list the entries in
    // address order.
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
        // The note is for a machine where no device could be opened and some were missing. Devices
        // that exist but are refused are listed as problems instead.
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
        for (const int cpu : package_cpu_) {
            if (cpu < 0)
                continue;
            for (const std::int32_t config : configs_) {
                if (config == 0)
                    continue;
                // The structure is zeroed, so `disabled` is 0 and the counter runs from the moment
                // it is opened; its later value is the energy since then.
                perf_event_attr attr{};
                attr.type = static_cast<std::uint32_t>(*pmu_type_);
                // Widening through a signed type extends the sign: a config of -1 would become 64
                // one bits, not 0xffffffff.
                attr.config = static_cast<std::uint64_t>(static_cast<std::int64_t>(config));
                PerfCounter counter;
                counter.cpu = cpu;
                counter.config = config;
                // Process -1 with a given CPU counts whatever runs there, -1 as the group makes
                // the counter stand alone, and 0 means no flags. Such a system-wide counter may
                // need privileges, so a refusal is an expected answer.
                const long fd = platform::perf_event_open(&attr, -1, cpu, -1, 0);
                if (fd < 0)
                    counter.error = errno;
                else
                    counter.fd = platform::Fd(static_cast<int>(fd));
                // A failed open is kept as well, since the replay has to give the same answer for
                // that CPU and config.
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
        // Without a device opened in the first pass there is nothing to compare with, so no second
        // tables are written.
        if (devices_ > 0)
            read_registers_into("after", true);
        for (auto& counter : perf_) {
            if (!counter.fd.valid()) {
                counter.result = errno_text(counter.error);
                continue;
            }
            std::int64_t count = 0;
            const ssize_t got = platform::read(counter.fd.get(), &count, sizeof count);
            // Taken before reset(), because closing the descriptor may overwrite errno. It has a
            // meaning just when `got` is negative.
            const int error = errno;
            counter.fd.reset();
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
        // Without a PMU type no table is written. With a type but no usable event code, the table
        // holds its heading alone.
        if (!pmu_type_)
            return;
        std::string table = "# cpu config answer: the count read after one second, the errno of the open,\n"
                            "# \"short N\" for a read of N bytes, or \"read ERRNO\" for a failed read\n";
        // A count of 12345 for config 2 on CPU 0 gives the row "0 2 12345"; a refused open gives
        // "0 2 EACCES".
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
        // The 7 skips "CapEff:", and strtoull itself skips the white space before the hexadecimal
        // mask.
        const std::uint64_t caps = std::strtoull(status.text.c_str() + at + 7, nullptr, 16);
        constexpr std::array<std::pair<int, const char*>, 3> kCaps{
            {{17, "CAP_SYS_RAWIO"}, {21, "CAP_SYS_ADMIN"}, {38, "CAP_PERFMON"}}};
        std::string text;
        // A mask of 0x20000 has bit 17 alone set and yields "CAP_SYS_RAWIO yes, CAP_SYS_ADMIN no,
        // CAP_PERFMON no".
        for (const auto& [bit, name] : kCaps) {
            text += text.empty() ? "" : ", ";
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
        // If the conversion fails, `when` stays an empty string and the line simply lacks its
        // time.
        if (::gmtime_r(&now, &utc) != nullptr)
            std::strftime(when.data(), when.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
        d += std::string("taken: ") + when.data() + "\n";
        d += std::string("by: wattprobe-capture ") + build_info::version() + ", source " + build_info::source() + "\n";
        const Read release = read_text("/proc/sys/kernel/osrelease");
        // Cuts the text at its line end. Without a newline, find returns npos and substr keeps the
        // whole text.
        d += "kernel: " + (release.got == Got::text ? release.text.substr(0, release.text.find('\n')) : "unknown") +
             "\n";
        d += "user: uid " + std::to_string(::getuid()) + ", euid " + std::to_string(::geteuid()) + "; " +
             capabilities() + "\n";
        d += std::string("cpuinfo: ") + (cpuinfo_ ? "copied" : "not copied") + "\n";
        d += "CPUs: " + std::to_string(cpus_) + " directories\n";
        int packages = 0;
        for (const int cpu : package_cpu_)
            packages += cpu >= 0 ? 1 : 0;
        d += "packages: " + std::to_string(packages) + "\n";
        d += "powercap zones: " + std::to_string(zones_) + "\n";
        // The number of counters tried includes those whose open failed.
        d += std::string("power PMU: ") + (pmu_type_ ? "type " + std::to_string(*pmu_type_) : "not present") +
             "; " + std::to_string(perf_.size()) + " counters tried\n";
        d += std::string("perf_event_paranoid: ") + (paranoid_ ? "copied" : "not copied") + "\n";
        d += "register devices: " + std::to_string(devices_) + " opened, " + std::to_string(devices_absent_) +
             " absent\n";
        for (const auto& note : notes_)
            d += "note: " + note + "\n";
        d += "\nnot read (" + std::to_string(problems_.size()) + "):\n";
        for (const auto& p : problems_)
            d += "  " + p + "\n";
        d += "\nlayout:\n"
             "  root/           the files and register tables wattprobe reads, as a filesystem root\n"
             "  after/          the energy counters one second later (put in front of root/ at the sleep;\n"
             "                  absent when no counter could be read)\n"
             "  perf-counters   the answers of the system-wide energy counters opened for that second\n";
        d += std::string("\nThe kit's maintainers replay it with the tool built beside its tests:\n"
                         "  wattprobe-replay ") +
             dir + " -- [wattprobe options]\n";
        put("CAPTURE.txt", d);
    }

    OutDir out_;
    int files_ = 0;
    bool write_failed_ = false;
    // The errno of the first failed write; meaningful once write_failed_ is set.
    int write_errno_ = 0;
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
    bool cpuinfo_ = false;
    bool paranoid_ = false;
    int cpus_ = 0;
    int zones_ = 0;
    int devices_ = 0;
    int devices_absent_ = 0;
    // Indexed by package id: the first CPU found in that package, or -1 once read_cpus has reset
    // the array.
    std::array<int, meter::kMaxPackages> package_cpu_{};
    std::vector<std::string> energy_files_;
    std::optional<std::int32_t> pmu_type_;
    // Event codes in the order of rapl_domain_names; 0 means that there is nothing to open.
    std::array<std::int32_t, meter::kPerfDomains> configs_{};
    std::vector<PerfCounter> perf_;
    std::map<std::string, int> register_failures_;
};

// The caller picks the stream: stdout when help was asked for, stderr after a mistake.
void usage(std::FILE* to)
{
    std::fprintf(to, "Usage: %s [-h] [-V] DIR\n"
                     "Copies what wattprobe reads on this machine into DIR (new or empty):\n"
                     "DIR/root, DIR/after, DIR/perf-counters and DIR/CAPTURE.txt.\n",
                 kProgram);
}

} // namespace

// Returns 0 for a complete capture and -1 when the directory is unusable or a write failed.
int capture_machine(const char* dir)
{
    auto out = open_out_dir(dir);
    if (!out)
        return -1;
    Capture capture(std::move(*out));
    return capture.run(dir);
}

int capture_main(int argc, char** argv)
{
    // getopt_long finds the end of the table by its zero-filled last entry, so that entry must
    // stay last.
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
            build_info::print_version(kProgram);
            return 0;
        }
        // Reached for an unknown option, which getopt_long has already named on stderr.
        usage(stderr);
        return 1;
    }
    // optind now points at the first operand. Exactly one must be left, so both a missing and a
    // second directory are refused.
    if (argc - optind != 1) {
        usage(stderr);
        return 1;
    }
    return capture_machine(argv[optind]) == 0 ? 0 : 1;
}

} // namespace capture
