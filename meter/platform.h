// SPDX-License-Identifier: GPL-2.0-or-later
// The one door through which the meter reaches the kernel.
//
// Every file, device and system call the meter uses goes through here, so
// tests can put a fixture tree in front of the kernel paths and script the
// calls a tree cannot fake (perf_event_open, register devices, sleeps).
// Programs never touch the test hooks: they always read the live system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <ctime>

#include <sys/types.h>

#include "common/unique_fd.h"
#include "common/unique_file.h"

struct perf_event_attr;
struct stat;

namespace meter::platform {

using File = common::UniqueFile;

// Opens a kernel text file for reading; null (with errno set) when absent.
File open_file(const char* path);

bool dir_exists(const char* path);

// Thin wrappers over the system calls; same results and errno as the calls.
int open(const char* path, int flags);
ssize_t pread(int fd, void* buf, std::size_t count, off_t offset);
ssize_t read(int fd, void* buf, std::size_t count);
ssize_t write(int fd, const void* buf, std::size_t count);
int close(int fd);
// mkdir and rmdir of a kernel directory (a cgroup), under the layers.
int make_dir(const char* path, mode_t mode);
int remove_dir(const char* path);
long perf_event_open(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags);
void sleep_seconds(unsigned seconds);
// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();
// sigtimedwait: waits for one of `set` (blocked by the caller) until the
// timeout; the signal, or -1 with errno (EAGAIN when the time ran out).
int wait_signal(const sigset_t* set, siginfo_t* info, const timespec* timeout);
// waitpid.
pid_t wait_child(pid_t pid, int* status, int options);

// A descriptor obtained through this layer, closed through it exactly once.
using Fd = common::BasicFd<platform::close>;

// Opens, reads and closes a small kernel file: one read, which for regular
// and sysfs files gives the whole text when it fits. At most size-1 bytes
// are kept and the text is terminated; the byte count, or -1 with errno set
// when the file could not be opened. A failed read ends the text there.
ssize_t read_file(const char* path, char* buf, std::size_t size);

// A kernel directory opened once, for files under it to be opened relative
// to it (no walk of the whole path, no stat, for each).
class Dir {
public:
    Dir() = default;
    bool valid() const noexcept { return !fds_.empty(); }

private:
    friend Dir open_dir(const char* path);
    friend int openat(const Dir& dir, const char* relative, int flags);
    friend bool dir_exists_at(const Dir& dir, const char* relative);
    friend bool list_dir_at(const Dir& dir, const char* relative, std::vector<std::string>& names);
    std::vector<common::UniqueFd> fds_; // one per layer that has the directory
    std::string path_;                   // the kernel path, for a fake open
};
Dir open_dir(const char* path);
// Opens `relative` beneath `dir`; -1 with errno set (ENOENT when no layer has it).
// With a fake open installed, the fake is asked for the whole kernel path.
int openat(const Dir& dir, const char* relative, int flags);
// True when `relative` names a directory beneath `dir` (the first layer
// holding it decides).
bool dir_exists_at(const Dir& dir, const char* relative);
// read_file, for a file beneath `dir`.
ssize_t read_file_at(const Dir& dir, const char* relative, char* buf, std::size_t size);

// The names in a kernel directory (neither . nor ..), sorted, across every
// layer that has it; false with errno set when none has it.
bool list_dir(const char* path, std::vector<std::string>& names);
// list_dir, for the directory `relative` beneath `dir` ("." for `dir`
// itself), opened relative to it. With a fake list_dir installed, the fake
// is asked for the whole kernel path.
bool list_dir_at(const Dir& dir, const char* relative, std::vector<std::string>& names);

// A subdirectory as a directory listing gives it: its name and inode
// number (a cgroup's id is its directory's inode number).
struct Subdir {
    std::string name;
    std::uint64_t inode = 0;
};
// The subdirectories of a kernel directory, sorted by name, in the first
// layer that has it (a tree is one layer's, not a merge: a cgroup's inode
// belongs to one tree); false with errno set when none has it.
bool list_subdirs(const char* path, std::vector<Subdir>& subdirs);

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
    std::function<ssize_t(int fd, const void* buf, std::size_t count)> write;
    // The kernel path, not yet resolved.
    std::function<int(const char* path, mode_t mode)> mkdir;
    std::function<int(const char* path)> rmdir;
    std::function<int(int fd)> close;
    // Opens and stats relative to a directory the layer opened.
    std::function<int(int dirfd, const char* relative, int flags)> openat;
    std::function<int(int dirfd, const char* relative, struct stat* st)> fstatat;
    // Lists a kernel directory (the path not yet resolved), as list_dir does.
    std::function<bool(const char* path, std::vector<std::string>& names)> list_dir;
    std::function<long(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags)>
        perf_event_open;
    std::function<void(unsigned seconds)> sleep;
    // Time and timed waits, so that a test runs a long measurement at once.
    std::function<std::int64_t()> monotonic_ns;
    std::function<int(const sigset_t* set, siginfo_t* info, const timespec* timeout)> wait_signal;
    std::function<pid_t(pid_t pid, int* status, int options)> wait_child;
    // openat2 with RESOLVE_BENEATH (a fake that fails with ENOSYS stands
    // for a kernel without the call).
    std::function<int(int root, const char* relative, int flags)> openat2_beneath;
};
void set_syscalls(Syscalls calls);
const Syscalls& syscalls();

// Back to the live system and the real calls.
void reset();

// ---- Trees from elsewhere ----------------------------------------------

// Opens `relative` beneath the directory `root` as openat2 does with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: a link is followed while it stays
// beneath `root`; an absolute link or a `..` above `root` fails with EXDEV,
// a /proc magic link with ELOOP. Where the kernel lacks openat2 the path is
// walked a component at a time from `root`, each opened with O_NOFOLLOW and
// each link read and resolved by the same rules. For reading only (no O_CREAT).
int open_beneath(int root, const char* relative, int flags);

// open_beneath for a file someone else made: only a regular file or a
// directory is opened, seen as such before the open (a FIFO would hang its
// reader, a device may act on being opened) and again after it. -1 with
// errno set; ENOENT or ENOTDIR when the path is not there, otherwise `why`
// says what was refused ("a FIFO", a link that leads out), or stays empty
// when the open itself failed.
int open_checked_beneath(int root, const char* relative, int flags, std::string& why);

// From now on the layers are trees from elsewhere (a capture attached to a
// bug report, read as root): every file and directory the seam opens in
// them goes through open_checked_beneath from its layer's root, and what is
// refused goes to `refuse` with a message naming the file. When `refuse`
// returns, the open fails with EPERM. reset() ends it.
void confine_layers(std::function<void(const std::string& message)> refuse);
// Reports a file of the layers that cannot be used: to the handler that
// confine_layers was given, else (a test's own fixture is wrong) on standard
// error, and the process aborts.
void refuse(const std::string& message);

// The open the seam makes when no fake open is installed, for fakes that
// pass on the paths they do not serve.
int open_layered(const char* path, int flags);
// Opens the kernel path `path` in layer `layer` alone (confined as above);
// -1 with errno set (ENOENT when that layer does not hold it).
int open_in_layer(std::size_t layer, const char* path, int flags);

} // namespace meter::platform
