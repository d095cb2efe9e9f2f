// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/share_cgroup.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "attribution/cpu_time.h"
#include "attribution/numbers.h"
#include "meter/platform.h"

namespace run {
namespace {

namespace platform = meter::platform;

constexpr const char* kOwnCgroups = "/proc/self/cgroup";
constexpr std::size_t kCgroupLine = 4096;
// Names tried below the tool's cgroup when one is taken (a cgroup left by
// an earlier tool of the same pid that was killed).
constexpr int kNameTries = 16;
// The moves of what outlived the command: each pass moves what was listed,
// and what those forked meanwhile the next.
constexpr int kMovePasses = 8;
// A cgroup whose last process was just reaped can be busy for a moment.
constexpr int kRemoveTries = 100;
constexpr long kRemoveWaitNs = 1000000;

// Writes a process id to a cgroup's cgroup.procs, which moves it there.
bool write_pid(const std::string& dir, pid_t pid, std::string& why)
{
    const std::string path = dir + "/cgroup.procs";
    const platform::Fd fd(platform::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    std::array<char, 24> text{};
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), pid);
    const auto length = static_cast<std::size_t>(end - text.data());
    if (!fd.valid() || error != std::errc() ||
        platform::write(fd.get(), text.data(), length) != static_cast<ssize_t>(length)) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The process ids in a cgroup's cgroup.procs; false when it cannot be read.
bool read_pids(const std::string& dir, std::vector<pid_t>& pids)
{
    pids.clear();
    return attribution::read_numbers(dir + "/cgroup.procs",
                                     [&pids](std::int64_t pid) { pids.push_back(static_cast<pid_t>(pid)); });
}

} // namespace

std::optional<std::string> own_cgroup(CgroupKind kind)
{
    const platform::File file = platform::open_file(kOwnCgroups);
    if (!file)
        return std::nullopt;
    std::array<char, kCgroupLine> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), file.get()) != nullptr) {
        std::string_view text(line.data());
        if (text.empty() || text.back() != '\n')
            return std::nullopt; // a line longer than any path we would make a cgroup below
        text.remove_suffix(1);
        // hierarchy-id:controllers:path
        const std::size_t first = text.find(':');
        const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view id = text.substr(0, first);
        const std::string_view controllers = text.substr(first + 1, second - first - 1);
        std::string_view path = text.substr(second + 1);
        const bool wanted =
            kind == CgroupKind::v2 ? id == "0" && controllers.empty() : attribution::has_option(controllers, "cpuacct");
        if (!wanted || path.empty() || path.front() != '/')
            continue;
        while (!path.empty() && path.front() == '/')
            path.remove_prefix(1);
        return std::string(path);
    }
    return std::nullopt;
}

std::optional<CommandCgroup> CommandCgroup::make(CgroupKind kind, const std::string& mount, std::string& why)
{
    const std::optional<std::string> own = own_cgroup(kind);
    if (!own) {
        why = std::string(kOwnCgroups) + " names no " +
              (kind == CgroupKind::v2 ? "cgroup2" : "cpuacct") + " cgroup of the tool's";
        return std::nullopt;
    }
    const std::string parent = own->empty() ? mount : mount + "/" + *own;
    const std::string stem = parent + "/wattprobe-run-" + std::to_string(::getpid());
    for (int n = 0; n < kNameTries; ++n) {
        std::string dir = n == 0 ? stem : stem + "-" + std::to_string(n);
        if (platform::make_dir(dir.c_str(), 0755) == 0)
            return CommandCgroup(kind, parent, std::move(dir));
        if (errno != EEXIST) {
            why = "cannot make " + dir + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    why = "cannot make a cgroup below " + parent + ": every name tried is taken";
    return std::nullopt;
}

CommandCgroup::CommandCgroup(CommandCgroup&& other) noexcept
    : kind_(other.kind_), parent_(std::move(other.parent_)), dir_(std::move(other.dir_))
{
    other.dir_.clear();
}

bool CommandCgroup::place(pid_t pid, std::string& why) const
{
    return write_pid(dir_, pid, why);
}

void CommandCgroup::remove()
{
    if (dir_.empty())
        return;
    std::vector<pid_t> pids;
    std::string ignored;
    for (int pass = 0; pass < kMovePasses && read_pids(dir_, pids) && !pids.empty(); ++pass)
        for (const pid_t pid : pids)
            write_pid(parent_, pid, ignored);
    for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
        if (platform::remove_dir(dir_.c_str()) == 0 || errno != EBUSY)
            break;
        const timespec wait{0, kRemoveWaitNs};
        ::nanosleep(&wait, nullptr);
    }
    dir_.clear();
}

} // namespace run
