#include "platform.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

std::vector<std::string> g_layers;
Syscalls g_calls;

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
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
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
