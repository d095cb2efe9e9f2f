// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/textfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_file.h"

namespace exporter {
namespace {

// Takes the error number as an argument, so that a caller can save errno before cleanup calls that
// may change it.
std::string failure(const char* what, const std::string& path, int error)
{
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

} // namespace

// The temporary file shares the directory of `path` because rename() cannot cross file systems.
// Until the rename succeeds `path` keeps its old content, and each failure after creation unlinks
// the temporary file.
std::string replace_file(const std::string& path, const std::string& text)
{
    const std::size_t slash = path.rfind('/');
    // The slash stays with the directory: "/a/x.prom" gives "/a/" and "x.prom", hence
    // "/a/.x.prom.XXXXXX"; a bare name gives an empty directory, so the working one.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    // Overwrites the X's in place, so `temp` then holds the real name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return failure("cannot create a file beside", path, errno);
    common::UniqueFile file(::fdopen(fd, "w"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failure("cannot write", temp, error);
    }
    // mkostemp makes it private; the collector may run as another user.
    ::fchmod(fd, 0644);
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    const bool flushed = std::fflush(file.get()) == 0;
    int error = errno;
    // release() gives up ownership, so the stream is closed just once, here, where its result can
    // be checked.
    const bool closed = std::fclose(file.release()) == 0;
    if (!closed)
        error = errno;
    if (!written || !flushed || !closed) {
        ::unlink(temp.c_str());
        return failure("cannot write", temp, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return failure("cannot rename the new metrics over", path, error);
    }
    return {};
}

} // namespace exporter
