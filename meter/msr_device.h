// SPDX-License-Identifier: GPL-2.0-or-later
// A CPU's register device, /dev/cpu/N/msr: the driver answers an 8-byte
// read at the register's address with that register.
#pragma once

#include <cstdint>
#include <optional>

#include "meter/kernel_paths.h"
#include "meter/platform.h"

namespace meter {

// Why a register could not be read: a value for the caller to report.
struct MsrError {
    enum class Step { open, read };
    Step step = Step::open;
    int cpu = -1;
    int error = 0;              // errno; EIO for a short read
    std::uint32_t reg = 0;      // the register, for a failed read
    long short_bytes = -1;      // what a short read returned; -1 when the read failed
    paths::Path path{};         // the device
};

class MsrDevice {
public:
    // Opens the CPU's device read-only; `flags` are added to O_RDONLY
    // (O_CLOEXEC for a program that runs another).
    static MsrDevice open(int cpu, int flags = 0);

    bool ok() const { return !error_.has_value(); }
    const std::optional<MsrError>& error() const { return error_; }
    int cpu() const { return cpu_; }
    int fd() const { return fd_.get(); }
    // The descriptor, now the caller's to close.
    int release() { return fd_.release(); }

    // The register's 64 bits as a signed value; empty (and error() set) when
    // anything but exactly 8 bytes came back.
    std::optional<std::int64_t> read(std::uint32_t reg);

private:
    int cpu_ = -1;
    platform::Fd fd_;
    std::optional<MsrError> error_;
};

// One read on a descriptor opened for `cpu`; a value or the error.
struct MsrRead {
    std::int64_t value = 0;
    std::optional<MsrError> error;
};
MsrRead read_register(int fd, int cpu, std::uint32_t reg);

} // namespace meter
