// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/msr_device.h"

#include <cerrno>

#include <fcntl.h>

namespace meter {

MsrDevice MsrDevice::open(int cpu, int flags)
{
    MsrDevice device;
    device.cpu_ = cpu;
    const paths::Path path = paths::msr_device(cpu);
    const int fd = platform::open(path.data(), O_RDONLY | flags);
    // The path is built before the open, so nothing runs between a failed open and the use of
    // errno.
    if (fd < 0)
        device.error_ = MsrError{MsrError::Step::open, cpu, errno, 0, -1, path};
    else
        device.fd_ = platform::Fd(fd);
    return device;
}

std::optional<std::int64_t> MsrDevice::read(std::uint32_t reg)
{
    // The first error sticks: after a failed open or read the descriptor is not touched again, and
    // error() keeps naming the first cause.
    if (error_)
        return std::nullopt;
    MsrRead got = read_register(fd_.get(), cpu_, reg);
    if (got.error) {
        error_ = got.error;
        return std::nullopt;
    }
    return got.value;
}

MsrRead read_register(int fd, int cpu, std::uint32_t reg)
{
    MsrRead result;
    std::uint64_t data = 0;
    const ssize_t got = platform::pread(fd, &data, sizeof data, static_cast<off_t>(reg));
    if (got != static_cast<ssize_t>(sizeof data)) {
        // A short read sets no errno of its own: it is the I/O failure it is.
        const int error = got >= 0 ? EIO : errno;
        // `got` is passed on as it is, -1 for a failed read and less than 8 for a short one, so a
        // caller can tell a short read from a real EIO.
        result.error = MsrError{MsrError::Step::read, cpu, error, reg, got, paths::msr_device(cpu)};
        return result;
    }
    result.value = static_cast<std::int64_t>(data);
    return result;
}

} // namespace meter
