// SPDX-License-Identifier: GPL-2.0-or-later
// The capture's output directory: everything is created beneath it, by
// name, relative to a directory opened without following links, so nothing
// read from the machine names a path and no planted link is followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/unique_fd.h"

namespace capture {

// What a capture holds is root-only on the machine (energy_uj since Linux
// 5.10, against a power side channel; the registers always), so everything
// it creates is its owner's alone, whatever the umask.
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// Holds the umask at 077 while the capture writes: each directory and file
// is then created with exactly the mode asked for, never wider and never
// narrower (a umask of 0777 would lock its owner out of the directories).
class OwnerOnly {
public:
    OwnerOnly();
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    ~OwnerOnly();

private:
    mode_t saved_;
};

class OutDir {
public:
    explicit OutDir(common::UniqueFd fd) : fd_(std::move(fd)) {}

    // Writes `content` to `relative` ("root/proc/cpuinfo"), making its
    // directories; false with errno set when it cannot. A name already there
    // (a file, or a link planted while the capture ran) is refused.
    bool write(const std::string& relative, std::string_view content);

    // Makes `relative` and its parents; an invalid descriptor when it cannot.
    common::UniqueFd make_dirs(const std::string& relative);

private:
    common::UniqueFd fd_;
};

// The output directory: made here, or an existing empty one that is no
// link; empty (with a message on standard error naming `program`) when not.
std::optional<OutDir> open_out_dir(const char* program, const char* path);

} // namespace capture
