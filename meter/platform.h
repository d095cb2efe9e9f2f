// The one door through which the meter reaches the kernel.
//
// Every file, device and system call the meter uses goes through here, so
// tests can put a fixture tree in front of the kernel paths and script the
// calls a tree cannot fake (perf_event_open, register devices, sleeps).
// Programs never touch the test hooks: they always read the live system.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

struct perf_event_attr;

namespace platform {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a kernel text file for reading; null (with errno set) when absent.
File open_file(const char* path);

// True when the path names an existing directory.
bool dir_exists(const char* path);

// Thin wrappers over the system calls; same results and errno as the calls.
int open(const char* path, int flags);
ssize_t pread(int fd, void* buf, std::size_t count, off_t offset);
ssize_t read(int fd, void* buf, std::size_t count);
int close(int fd);
long perf_event_open(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags);
void sleep_seconds(unsigned seconds);

// Owns a descriptor obtained through this layer and closes it exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept
    {
        if (fd_ >= 0)
            platform::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// ---- Test hooks -------------------------------------------------------

// Where a kernel path is looked up: each layer is a directory laid out like
// a filesystem root, searched in order; the first layer holding the path
// wins. No layers (the default) means the live system.
void set_layers(std::vector<std::string> layers);
const std::vector<std::string>& layers();

// The host path that a kernel path maps to under the current layers.
std::string resolve(const char* path);

// Replacements for the calls; an empty function keeps the real call.
// The path handed to `open` is the kernel path, not yet resolved.
struct Syscalls {
    std::function<int(const char* path, int flags)> open;
    std::function<ssize_t(int fd, void* buf, std::size_t count, off_t offset)> pread;
    std::function<ssize_t(int fd, void* buf, std::size_t count)> read;
    std::function<int(int fd)> close;
    std::function<long(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags)>
        perf_event_open;
    std::function<void(unsigned seconds)> sleep;
};
void set_syscalls(Syscalls calls);
const Syscalls& syscalls();

// Back to the live system and the real calls.
void reset();

} // namespace platform
