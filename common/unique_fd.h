// SPDX-License-Identifier: GPL-2.0-or-later
// The one move-only owner of a file descriptor: closed exactly once, by the
// close it was opened for (the system's, or the meter's seam, whose fakes
// must see the close of a descriptor they handed out).
#pragma once

#include <utility>

#include <unistd.h>

namespace common {

template <int (*Close)(int)>
class BasicFd {
public:
    BasicFd() = default;
    explicit BasicFd(int fd) noexcept : fd_(fd) {}
    BasicFd(const BasicFd&) = delete;
    BasicFd& operator=(const BasicFd&) = delete;
    BasicFd(BasicFd&& other) noexcept : fd_(other.release()) {}
    BasicFd& operator=(BasicFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~BasicFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now; the close's own result, 0 when there was nothing to close.
    int reset() noexcept
    {
        const int fd = release();
        return fd >= 0 ? Close(fd) : 0;
    }

private:
    int fd_ = -1;
};

inline int system_close(int fd)
{
    return ::close(fd);
}

// A descriptor of the program's own (an output file, a pipe).
using UniqueFd = BasicFd<system_close>;

} // namespace common
