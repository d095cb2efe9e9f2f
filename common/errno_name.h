// SPDX-License-Identifier: GPL-2.0-or-later
// errno values by their symbolic names, both ways. A machine capture records
// the errors it met by name, and the tools that replay it read them back, so
// a capture taken on one machine means the same on another.
#pragma once

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace common {

inline constexpr std::array<std::pair<std::string_view, int>, 38> kErrnoNames{{
    {"EPERM", EPERM},         {"ENOENT", ENOENT},   {"ESRCH", ESRCH},         {"EINTR", EINTR},
    {"EIO", EIO},             {"ENXIO", ENXIO},     {"E2BIG", E2BIG},         {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},   {"EACCES", EACCES},       {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},         {"EEXIST", EEXIST},   {"ENODEV", ENODEV},       {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},       {"EINVAL", EINVAL},   {"ENFILE", ENFILE},       {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},       {"EFBIG", EFBIG},     {"ENOSPC", ENOSPC},       {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},         {"ERANGE", ERANGE},   {"ENAMETOOLONG", ENAMETOOLONG}, {"ENOSYS", ENOSYS},
    {"ELOOP", ELOOP},         {"ENODATA", ENODATA}, {"EOVERFLOW", EOVERFLOW}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"ETIMEDOUT", ETIMEDOUT}, {"ESTALE", ESTALE},   {"ECANCELED", ECANCELED}, {"EHWPOISON", EHWPOISON},
    {"ENOMSG", ENOMSG},       {"EDOM", EDOM},
}};

// The name of `error`, or an empty view for an errno the table lacks.
constexpr std::string_view errno_name(int error)
{
    for (const auto& [name, value] : kErrnoNames)
        if (value == error)
            return name;
    return {};
}

// The errno a name stands for, or 0 for a word that names none.
constexpr int errno_value(std::string_view name)
{
    for (const auto& [text, value] : kErrnoNames)
        if (text == name)
            return value;
    return 0;
}

} // namespace common
