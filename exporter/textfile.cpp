// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/textfile.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_file.h"
#include "exporter/options.h"

namespace exporter {
namespace {

// Replaces a text file as a whole: the text goes to a temporary file in the same directory, which
// is then renamed over the target, so a reader finds either the old text or the new, and a failure
// leaves the old in place. The writer checks the kind of target once, at start, and keeps the last
// failure so that it logs only changes. errno is saved before any cleanup call that may overwrite
// it.
WriteFailure failure(WriteFailure::Step step, const char* what, const std::string& path, int error)
{
    return {step, error, std::string(what) + " " + path + ": " + std::strerror(error)};
}

struct Kind {
    mode_t type;
    const char* name;
};
// Types are compared whole, not bit by bit: on Linux the value for a block device contains the
// bits of both a directory and a character device.
constexpr std::array<Kind, 6> kKinds{{
    {S_IFDIR, "a directory"},
    {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"},
    {S_IFIFO, "a named pipe"},
    {S_IFSOCK, "a socket"},
    {S_IFLNK, "a symbolic link"},
}};

} // namespace

std::optional<WriteFailure> replace_file(const std::string& path, const std::string& text)
{
    using Step = WriteFailure::Step;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // /a/b.prom gives /a/.b.prom.XXXXXX, and a bare b.prom gives a name in the current directory.
    // Staying beside the target keeps the rename within one file system.
    std::string temp = dir + "." + base + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return failure(Step::create, "cannot create a file beside", path, errno);
    // The temporary name is random: the messages name the target only.
    const auto unwritten = [&temp, &path](int error) {
        ::unlink(temp.c_str());
        return failure(Step::write, "cannot write the new metrics beside", path, error);
    };
    common::UniqueFile file(::fdopen(fd, "w"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        return unwritten(error);
    }
    // mkostemp makes it private; the collector may run as another user.
    ::fchmod(fd, 0644);
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // Buffered text may reach the file only here or at the close, so a full disk can show at any
    // of the three calls.
    const bool flushed = std::fflush(file.get()) == 0;
    int error = errno;
    // Released first, so that the owner does not close the stream a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (!closed)
        error = errno;
    if (!written || !flushed || !closed)
        return unwritten(error);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return failure(Step::rename, "cannot rename the new metrics over", path, error);
    }
    return std::nullopt;
}

// An empty result means fit. Any lstat failure gives it too, not just an absent file, which leaves
// the trouble for the write to report.
std::string unfit_target(const std::string& path)
{
    struct stat st {};
    // Not followed: a rename replaces the link itself, not what it names.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    for (const Kind& kind : kKinds)
        if ((st.st_mode & S_IFMT) == kind.type)
            return kind.name;
    return "an unknown kind of file";
}

bool TextfileWriter::start()
{
    if (const std::string unfit = unfit_target(path_); !unfit.empty()) {
        std::fprintf(log_, "%s: will not replace %s with the metrics: it is %s, not a regular file\n", kProgram,
                     path_.c_str(), unfit.c_str());
        return false;
    }
    write();
    return !failing_;
}

void TextfileWriter::write()
{
    std::optional<WriteFailure> failed = replace_file(path_, metrics_.text());
    if (failed && !(failing_ && failing_->same_cause(*failed)))
        std::fprintf(log_, "%s: %s\n", kProgram, failed->message.c_str());
    else if (!failed && failing_)
        std::fprintf(log_, "%s: the metrics are written to %s again\n", kProgram, path_.c_str());
    // Set last, because both branches above compare with the previous outcome; a success clears
    // it.
    failing_ = std::move(failed);
}

} // namespace exporter
