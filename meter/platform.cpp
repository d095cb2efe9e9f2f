// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

std::vector<std::string> g_layers;
Syscalls g_calls;

// A kernel path as it lies under a layer's root.
std::string beneath_root(const char* path)
{
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return relative;
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

void set_layers(std::vector<std::string> layers)
{
    g_layers = std::move(layers);
}

const std::vector<std::string>& layers()
{
    return g_layers;
}

std::string resolve(const char* path)
{
    if (g_layers.empty())
        return path;
    const std::string relative = beneath_root(path);
    // With one layer the path lies there whether or not it exists: no need
    // to look first.
    if (g_layers.size() == 1)
        return g_layers.front() + "/" + relative;
    for (const auto& layer : g_layers) {
        std::string candidate = layer + "/" + relative;
        if (exists(candidate))
            return candidate;
    }
    // Absent everywhere: point into the top layer so the open fails with ENOENT.
    return g_layers.front() + "/" + relative;
}

File open_file(const char* path)
{
    return File(std::fopen(resolve(path).c_str(), "r"));
}

bool dir_exists(const char* path)
{
    struct stat st{};
    return ::stat(resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int open(const char* path, int flags)
{
    if (g_calls.open)
        return g_calls.open(path, flags);
    return ::open(resolve(path).c_str(), flags);
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t offset)
{
    if (g_calls.pread)
        return g_calls.pread(fd, buf, count, offset);
    return ::pread(fd, buf, count, offset);
}

ssize_t read(int fd, void* buf, std::size_t count)
{
    if (g_calls.read)
        return g_calls.read(fd, buf, count);
    return ::read(fd, buf, count);
}

int close(int fd)
{
    if (g_calls.close)
        return g_calls.close(fd);
    return ::close(fd);
}

long perf_event_open(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags)
{
    if (g_calls.perf_event_open)
        return g_calls.perf_event_open(attr, pid, cpu, group_fd, flags);
    // glibc has no wrapper; on x86-64 this is system call 298.
    return ::syscall(SYS_perf_event_open, attr, pid, cpu, group_fd, flags);
}

void sleep_seconds(unsigned seconds)
{
    if (g_calls.sleep) {
        g_calls.sleep(seconds);
        return;
    }
    ::sleep(seconds);
}

std::int64_t monotonic_ns()
{
    if (g_calls.monotonic_ns)
        return g_calls.monotonic_ns();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int wait_signal(const sigset_t* set, siginfo_t* info, const timespec* timeout)
{
    if (g_calls.wait_signal)
        return g_calls.wait_signal(set, info, timeout);
    return ::sigtimedwait(set, info, timeout);
}

pid_t wait_child(pid_t pid, int* status, int options)
{
    if (g_calls.wait_child)
        return g_calls.wait_child(pid, status, options);
    return ::waitpid(pid, status, options);
}

namespace {

ssize_t read_and_close(int fd, char* buf, std::size_t size)
{
    if (fd < 0)
        return -1;
    const Fd file(fd);
    std::size_t got = 0;
    // Stop at the first short read: a regular or sysfs file has given all it
    // holds, and a further read only to see its end would cost a call per file.
    while (got + 1 < size) {
        const std::size_t want = size - 1 - got;
        const ssize_t n = platform::read(file.get(), buf + got, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // what was read stands, as a stream's read would leave it
        }
        got += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want)
            break;
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

} // namespace

ssize_t read_file(const char* path, char* buf, std::size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    return read_and_close(platform::open(path, O_RDONLY | O_CLOEXEC), buf, size);
}

Dir open_dir(const char* path)
{
    Dir dir;
    dir.path_ = path;
    const auto open_one = [&dir](const std::string& host) {
        const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            dir.fds_.emplace_back(fd);
    };
    if (g_layers.empty()) {
        open_one(path);
        return dir;
    }
    const std::string relative = beneath_root(path);
    for (const auto& layer : g_layers)
        open_one(layer + "/" + relative);
    return dir;
}

int openat(const Dir& dir, const char* relative, int flags)
{
    if (g_calls.open)
        return g_calls.open((dir.path_ + "/" + relative).c_str(), flags | O_CLOEXEC);
    // Layers are searched in order; the first that holds the path wins, as
    // resolve() decides for whole paths.
    for (const auto& fd : dir.fds_) {
        const int opened = g_calls.openat ? g_calls.openat(fd.get(), relative, flags | O_CLOEXEC)
                                          : ::openat(fd.get(), relative, flags | O_CLOEXEC);
        if (opened >= 0 || (errno != ENOENT && errno != ENOTDIR))
            return opened;
    }
    errno = ENOENT;
    return -1;
}

bool dir_exists_at(const Dir& dir, const char* relative)
{
    for (const auto& fd : dir.fds_) {
        struct stat st{};
        const int result = g_calls.fstatat ? g_calls.fstatat(fd.get(), relative, &st) : ::fstatat(fd.get(), relative, &st, 0);
        if (result == 0)
            return S_ISDIR(st.st_mode);
    }
    return false;
}

ssize_t read_file_at(const Dir& dir, const char* relative, char* buf, std::size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    return read_and_close(platform::openat(dir, relative, O_RDONLY), buf, size);
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Adds the names of one host directory; false with errno set when it cannot be opened.
bool add_names(const std::string& host, std::vector<std::string>& names)
{
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(host.c_str()));
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return true;
}

} // namespace

bool list_dir(const char* path, std::vector<std::string>& names)
{
    names.clear();
    if (g_calls.list_dir)
        return g_calls.list_dir(path, names);
    bool found = false;
    int error = ENOENT;
    if (g_layers.empty()) {
        found = add_names(path, names);
        error = errno;
    } else {
        const std::string relative = beneath_root(path);
        // The layers lie over each other: a name in any of them is in the directory.
        for (const auto& layer : g_layers) {
            if (add_names(layer + "/" + relative, names))
                found = true;
            else if (errno != ENOENT && errno != ENOTDIR)
                error = errno;
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (!found)
        errno = error;
    return found;
}

void set_syscalls(Syscalls calls)
{
    g_calls = std::move(calls);
}

const Syscalls& syscalls()
{
    return g_calls;
}

void reset()
{
    g_layers.clear();
    g_calls = Syscalls{};
}

} // namespace platform
