// SPDX-License-Identifier: GPL-2.0-or-later
#include "capture/out_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace capture {
namespace {

// Prepares an output directory and writes files beneath it through descriptors, so that replacing
// its path during a run does not send the writes elsewhere. open_out_dir accepts a new or empty
// directory and wraps its descriptor in an OutDir; write then goes down from there through
// make_dirs, one path part at a time, and creates the file. OwnerOnly narrows the process umask
// while it lives.
bool is_empty_dir(int fd)
{
    // closedir also closes the descriptor it was given, so the listing works on a duplicate and
    // the caller's stays open.
    const int copy = ::dup(fd);
    // A directory that cannot be listed counts as not empty, so it is refused.
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

} // namespace

// umask returns the mask it replaces, which the destructor puts back.
OwnerOnly::OwnerOnly() : saved_(::umask(077)) {}

OwnerOnly::~OwnerOnly()
{
    ::umask(saved_);
}

bool OutDir::write(const std::string& relative, std::string_view content)
{
    // "root/proc/cpuinfo" splits into the parent "root/proc" and the name "cpuinfo"; "CAPTURE.txt"
    // has no slash and goes straight into the top directory.
    const auto slash = relative.rfind('/');
    common::UniqueFd parent;
    if (slash != std::string::npos) {
        parent = make_dirs(relative.substr(0, slash));
        if (!parent.valid())
            return false;
    }
    const int at = parent.valid() ? parent.get() : fd_.get();
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // O_EXCL refuses any name already there, a hard or symbolic link planted
    // while the capture ran included (with O_CREAT it never follows a link
    // at the last step); O_NOFOLLOW is a second guard.
    common::UniqueFd file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file.valid())
        return false;
    std::size_t done = 0;
    // write may take only part of the data, so the loop resumes at `done`. Empty content skips it
    // and leaves an empty file.
    while (done < content.size()) {
        const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The close is checked too, because some filesystems report a failed write only then.
    return file.reset() == 0;
}

common::UniqueFd OutDir::make_dirs(const std::string& relative)
{
    // Starts from a duplicate, so the caller can own the result while fd_ stays open.
    common::UniqueFd dir(::dup(fd_.get()));
    std::size_t start = 0;
    while (dir.valid() && start < relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        // ".." would climb out of the output directory; an empty part comes from a doubled or
        // leading slash, as in "a//b".
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return common::UniqueFd();
        }
        if (::mkdirat(dir.get(), part.c_str(), kDirMode) != 0 && errno != EEXIST)
            return common::UniqueFd();
        // The directory may have been there already, or be a link put in its place.
        dir = common::UniqueFd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return dir;
}

std::optional<OutDir> open_out_dir(const char* program, const char* path)
{
    // Trying to create it first tells a new directory from an existing one in one step; only an
    // existing one needs the test for emptiness below.
    const bool made = ::mkdir(path, kDirMode) == 0;
    if (!made && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program, path, std::strerror(errno));
        return std::nullopt;
    }
    // O_NOFOLLOW also stops a link put in place between the check and the open.
    struct stat st{};
    const bool link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    common::UniqueFd fd(link ? -1 : ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        std::fprintf(stderr, "%s: cannot use %s as the output directory: %s\n", program, path,
                     link || errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return std::nullopt;
    }
    if (!made && !is_empty_dir(fd.get())) {
        std::fprintf(stderr, "%s: %s exists and is not empty; give a new or empty directory\n", program, path);
        return std::nullopt;
    }
    return OutDir(std::move(fd));
}

} // namespace capture
