/*
 * Answers open, pread and close on /dev/cpu/N/msr from text tables of registers found under the
 * platform layers. install() saves the current calls in g_inner and puts the fakes in their place.
 * An open merges the tables into a Device stored in g_devices under an invented descriptor; pread
 * and close look it up there and pass descriptors they don't know to the saved or real calls.
 * Registers are fixed at open, so a change of layers shows up in later opens only. run_reader()
 * uses all this in a forked child that runs meter::rapl_msr and captures its output.
 */
#include "msr_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "meter.h"
#include "platform.h"

namespace msr_fake {
namespace {

struct Entry {
    enum class Kind { value, error, short_read };
    Kind kind = Kind::value;
    std::uint64_t value = 0;
    int error = 0;
    std::size_t bytes = 0;
};

struct Device {
    int open_errno = 0; // 0: the open succeeds
    // Set by the first `open` line, so that a lower layer cannot replace its errno.
    bool open_named = false;
    std::map<std::uint32_t, Entry> regs;
};

// The kernel hands out the lowest free descriptor, so fakes stay apart from real ones while the
// process has fewer than 1000 in use.
constexpr int kFirstFakeFd = 1000;

platform::Syscalls g_inner; // the calls that were installed before ours
std::map<int, Device> g_devices;
int g_next_fd = kFirstFakeFd;

// Aborts so that a mistyped table stops the run instead of passing for a missing register.
[[noreturn]] void bad_table(const std::string& file, int line_no, const std::string& line)
{
    std::fprintf(stderr, "msr_fake: %s:%d: cannot read \"%s\"\n", file.c_str(), line_no, line.c_str());
    std::abort();
}

// Returns 0 for an unknown name, which callers take as "not an errno".
int errno_named(const std::string& name)
{
    static const std::pair<const char*, int> kNames[] = {
        {"ENXIO", ENXIO}, {"EIO", EIO},       {"EACCES", EACCES}, {"ENOENT", ENOENT},
        {"EPERM", EPERM}, {"EINVAL", EINVAL}, {"EBUSY", EBUSY},
    };
    for (const auto& [text, value] : kNames)
        if (name == text)
            return value;
    return 0;
}

// strtoull would accept a minus sign and wrap the value, hence the check up front. Base 0 reads
// 0x610 and 1552 alike, and takes a leading zero as octal: 010 is 8.
bool parse_number(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// Adds the table's lines to `dev`, keeping what an upper layer already named.
void merge_table(const std::string& file, std::istream& in, Device& dev)
{
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        const std::string text = line.substr(0, line.find('#'));
        std::istringstream words(text);
        std::string first;
        std::string second;
        std::string third;
        std::string extra;
        if (!(words >> first))
            continue;
        words >> second >> third >> extra;
        if (second.empty() || !extra.empty())
            bad_table(file, line_no, line);

        if (first == "open") {
            const int error = errno_named(second);
            if (error == 0 || !third.empty())
                bad_table(file, line_no, line);
            if (!dev.open_named) {
                dev.open_named = true;
                dev.open_errno = error;
            }
            continue;
        }

        std::uint64_t reg = 0;
        if (!parse_number(first, reg) || reg > 0xFFFFFFFFu)
            bad_table(file, line_no, line);
        Entry entry;
        std::uint64_t number = 0;
        if (second == "short") {
            // A full register is 8 bytes, so a short read has 0 to 7.
            if (!parse_number(third, number) || number >= 8)
                bad_table(file, line_no, line);
            entry.kind = Entry::Kind::short_read;
            entry.bytes = static_cast<std::size_t>(number);
        } else if (const int error = errno_named(second); error != 0 && third.empty()) {
            entry.kind = Entry::Kind::error;
            entry.error = error;
        } else if (parse_number(second, number) && third.empty()) {
            entry.value = number;
        } else {
            bad_table(file, line_no, line);
        }
        // emplace leaves an existing key alone: with `0x611 5` in the upper layer and `0x611 9`
        // below, a read gives 5. The same holds for a register repeated within one table.
        dev.regs.emplace(static_cast<std::uint32_t>(reg), entry); // first layer wins
    }
}

// The device's table merged over all layers; false when no layer has one.
bool load_device(const char* path, Device& dev)
{
    std::string relative = path;
    relative.erase(0, relative.find_first_not_of('/'));
    bool found = false;
    for (const auto& layer : platform::layers()) {
        const std::string file = layer + "/" + relative;
        std::ifstream in(file);
        if (!in)
            continue;
        found = true;
        merge_table(file, in, dev);
    }
    return found;
}

bool is_msr_device(const char* path)
{
    int cpu = 0;
    int end = 0;
    // sscanf returns 1 once the number is read, even if "/msr" does not follow; `end` then stays
    // 0. The last test rejects a longer name such as /dev/cpu/0/msrs.
    return std::sscanf(path, "/dev/cpu/%d/msr%n", &cpu, &end) == 1 && end > 0 && path[end] == '\0';
}

int fake_open(const char* path, int flags)
{
    if (!is_msr_device(path) || platform::layers().empty()) {
        if (g_inner.open)
            return g_inner.open(path, flags);
        return ::open(platform::resolve(path).c_str(), flags);
    }
    Device dev;
    if (!load_device(path, dev)) {
        errno = ENOENT; // no device node: msr driver not loaded, or no such CPU directory
        return -1;
    }
    if (dev.open_errno != 0) {
        errno = dev.open_errno;
        return -1;
    }
    // Numbers are not reused before the next install(), so a closed fake descriptor cannot reach a
    // later device.
    const int fd = g_next_fd++;
    g_devices.emplace(fd, std::move(dev));
    return fd;
}

ssize_t fake_pread(int fd, void* buf, std::size_t count, off_t offset)
{
    const auto dev = g_devices.find(fd);
    if (dev == g_devices.end()) {
        if (g_inner.pread)
            return g_inner.pread(fd, buf, count, offset);
        return ::pread(fd, buf, count, offset);
    }
    // The driver reads whole registers only.
    if (count % 8 != 0) {
        errno = EINVAL;
        return -1;
    }
    // The range check precedes the cast, which would otherwise turn offset 0x100000611 into
    // register 0x611.
    const auto reg = offset >= 0 && offset <= 0xFFFFFFFF
                         ? dev->second.regs.find(static_cast<std::uint32_t>(offset))
                         : dev->second.regs.end();
    if (reg == dev->second.regs.end()) {
        errno = EIO;
        return -1;
    }
    const Entry& entry = reg->second;
    auto* bytes = static_cast<unsigned char*>(buf);
    switch (entry.kind) {
    case Entry::Kind::error:
        errno = entry.error;
        return -1;
    case Entry::Kind::short_read:
        std::memset(bytes, 0, std::min(entry.bytes, count));
        return static_cast<ssize_t>(std::min(entry.bytes, count));
    case Entry::Kind::value:
        break;
    }
    // The offset selects a register, not a byte position, so a 16-byte read returns the same
    // register twice.
    for (std::size_t at = 0; at < count; at += 8)
        std::memcpy(bytes + at, &entry.value, 8);
    return static_cast<ssize_t>(count);
}

int fake_close(int fd)
{
    if (g_devices.erase(fd) > 0)
        return 0;
    if (g_inner.close)
        return g_inner.close(fd);
    return ::close(fd);
}

struct TmpFile {
    std::FILE* f = std::tmpfile();
    TmpFile() = default;
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;
    ~TmpFile()
    {
        if (f != nullptr)
            std::fclose(f);
    }
    std::string contents() const
    {
        std::string text;
        // The child wrote through a duplicate of this descriptor and so moved the shared file
        // offset; reading has to go back to the start.
        std::rewind(f);
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        return text;
    }
};

[[noreturn]] void reader_child(const ReaderRun& run, std::FILE* out, std::FILE* err)
{
    if (::dup2(fileno(out), STDOUT_FILENO) < 0 || ::dup2(fileno(err), STDERR_FILENO) < 0)
        std::_Exit(120);
    platform::reset();
    platform::set_layers(run.layers);
    // Has to precede the syscalls() copy below, which then keeps the fake calls and changes sleep
    // alone.
    install();
    auto calls = platform::syscalls();
    // Returns without waiting and puts the after-layers in front, so devices opened after the
    // sleep read the second sample's tables.
    calls.sleep = [after = run.after_layers](unsigned) {
        std::vector<std::string> roots = after;
        for (const auto& layer : platform::layers())
            roots.push_back(layer);
        platform::set_layers(std::move(roots));
    };
    platform::set_syscalls(std::move(calls));

    // With package_cpus {0, 8}, slots 0 and 1 hold 0 and 8, the other slots -1, and both totals
    // are 2.
    meter::package_map.fill(-1);
    meter::total_packages = 0;
    for (const int cpu : run.package_cpus)
        meter::package_map[static_cast<std::size_t>(meter::total_packages++)] = cpu;
    meter::total_cores = meter::total_packages;

    // std::exit flushes stdio into the temporary files, which _Exit need not do. The parent sees
    // the low 8 bits of the result.
    std::exit(meter::rapl_msr(run.core, run.model));
}

} // namespace

void install()
{
    g_inner = platform::syscalls();
    g_devices.clear();
    g_next_fd = kFirstFakeFd;
    // Starting from a copy keeps the calls that are not replaced here.
    platform::Syscalls calls = g_inner;
    calls.open = fake_open;
    calls.pread = fake_pread;
    calls.close = fake_close;
    platform::set_syscalls(std::move(calls));
}

golden::Outcome run_reader(const ReaderRun& run)
{
    TmpFile out;
    TmpFile err;
    golden::Outcome outcome;
    if (out.f == nullptr || err.f == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return outcome;
    }
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return outcome;
    }
    if (pid == 0)
        reader_child(run, out.f, err.f);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives 128 plus its number: the abort in bad_table, SIGABRT (6),
    // shows as 134.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.out = out.contents();
    outcome.err = err.contents();
    return outcome;
}

} // namespace msr_fake
