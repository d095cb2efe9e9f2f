// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace meter::platform {
namespace {

std::vector<std::string> g_layers;
Syscalls g_calls;

// A kernel path as it lies under a layer's root.
std::string beneath_root(const char* path)
{
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return relative;
}

// Confined layers: the handler of what is refused, and each layer's root
// directory, opened at the first use after the layers were set.
bool g_confined = false;
std::function<void(const std::string&)> g_refuse;
std::vector<common::UniqueFd> g_roots;
bool g_kernel_lacks_openat2 = false;

int open_confined(const char* path, int flags);
bool dir_exists_confined(const char* path);

bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

void set_layers(std::vector<std::string> layers)
{
    g_layers = std::move(layers);
    g_roots.clear();
}

const std::vector<std::string>& layers()
{
    return g_layers;
}

std::string resolve(const char* path)
{
    if (g_layers.empty())
        return path;
    const std::string relative = beneath_root(path);
    // With one layer the path lies there whether or not it exists: no need
    // to look first.
    if (g_layers.size() == 1)
        return g_layers.front() + "/" + relative;
    for (const auto& layer : g_layers) {
        std::string candidate = layer + "/" + relative;
        if (exists(candidate))
            return candidate;
    }
    // Absent everywhere: point into the top layer so the open fails with ENOENT.
    return g_layers.front() + "/" + relative;
}

File open_file(const char* path)
{
    if (g_confined) {
        const int fd = open_confined(path, O_RDONLY | O_CLOEXEC);
        File file(fd >= 0 ? ::fdopen(fd, "r") : nullptr);
        if (fd >= 0 && !file)
            ::close(fd);
        return file;
    }
    return File(std::fopen(resolve(path).c_str(), "r"));
}

bool dir_exists(const char* path)
{
    if (g_confined)
        return dir_exists_confined(path);
    struct stat st{};
    return ::stat(resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int open(const char* path, int flags)
{
    if (g_calls.open)
        return g_calls.open(path, flags);
    return open_layered(path, flags);
}

int open_layered(const char* path, int flags)
{
    if (g_confined)
        return open_confined(path, flags);
    return ::open(resolve(path).c_str(), flags);
}

ssize_t pread(int fd, void* buf, std::size_t count, off_t offset)
{
    if (g_calls.pread)
        return g_calls.pread(fd, buf, count, offset);
    return ::pread(fd, buf, count, offset);
}

ssize_t write(int fd, const void* buf, std::size_t count)
{
    if (g_calls.write)
        return g_calls.write(fd, buf, count);
    return ::write(fd, buf, count);
}

int make_dir(const char* path, mode_t mode)
{
    if (g_calls.mkdir)
        return g_calls.mkdir(path, mode);
    // Trees from elsewhere are read, never changed.
    if (g_confined) {
        errno = EPERM;
        return -1;
    }
    // The parent decides the layer: the new directory is in none yet.
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    if (g_layers.empty() || slash == std::string_view::npos || slash == 0)
        return ::mkdir(resolve(path).c_str(), mode);
    const std::string parent(whole.substr(0, slash));
    return ::mkdir((resolve(parent.c_str()) + std::string(whole.substr(slash))).c_str(), mode);
}

int remove_dir(const char* path)
{
    if (g_calls.rmdir)
        return g_calls.rmdir(path);
    if (g_confined) {
        errno = EPERM;
        return -1;
    }
    return ::rmdir(resolve(path).c_str());
}

ssize_t read(int fd, void* buf, std::size_t count)
{
    if (g_calls.read)
        return g_calls.read(fd, buf, count);
    return ::read(fd, buf, count);
}

int close(int fd)
{
    if (g_calls.close)
        return g_calls.close(fd);
    return ::close(fd);
}

long perf_event_open(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags)
{
    if (g_calls.perf_event_open)
        return g_calls.perf_event_open(attr, pid, cpu, group_fd, flags);
    // glibc has no wrapper; on x86-64 this is system call 298.
    return ::syscall(SYS_perf_event_open, attr, pid, cpu, group_fd, flags);
}

void sleep_seconds(unsigned seconds)
{
    if (g_calls.sleep) {
        g_calls.sleep(seconds);
        return;
    }
    ::sleep(seconds);
}

std::int64_t monotonic_ns()
{
    if (g_calls.monotonic_ns)
        return g_calls.monotonic_ns();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int wait_signal(const sigset_t* set, siginfo_t* info, const timespec* timeout)
{
    if (g_calls.wait_signal)
        return g_calls.wait_signal(set, info, timeout);
    return ::sigtimedwait(set, info, timeout);
}

pid_t wait_child(pid_t pid, int* status, int options)
{
    if (g_calls.wait_child)
        return g_calls.wait_child(pid, status, options);
    return ::waitpid(pid, status, options);
}

namespace {

ssize_t read_and_close(int fd, char* buf, std::size_t size)
{
    if (fd < 0)
        return -1;
    const Fd file(fd);
    std::size_t got = 0;
    // Stop at the first short read: a regular or sysfs file has given all it
    // holds, and a further read only to see its end would cost a call per file.
    while (got + 1 < size) {
        const std::size_t want = size - 1 - got;
        const ssize_t n = platform::read(file.get(), buf + got, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // what was read stands, as a stream's read would leave it
        }
        got += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want)
            break;
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

} // namespace

ssize_t read_file(const char* path, char* buf, std::size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    return read_and_close(platform::open(path, O_RDONLY | O_CLOEXEC), buf, size);
}

Dir open_dir(const char* path)
{
    Dir dir;
    dir.path_ = path;
    const auto open_one = [&dir](const std::string& host) {
        const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            dir.fds_.emplace_back(fd);
    };
    if (g_layers.empty()) {
        open_one(path);
        return dir;
    }
    if (g_confined) {
        for (std::size_t layer = 0; layer < g_layers.size(); ++layer) {
            const int fd = open_in_layer(layer, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0)
                dir.fds_.emplace_back(fd);
        }
        return dir;
    }
    const std::string relative = beneath_root(path);
    for (const auto& layer : g_layers)
        open_one(layer + "/" + relative);
    return dir;
}

int openat(const Dir& dir, const char* relative, int flags)
{
    if (g_calls.open)
        return g_calls.open((dir.path_ + "/" + relative).c_str(), flags | O_CLOEXEC);
    // Confined, the whole path is opened beneath each layer's root, so that
    // a link may go anywhere in the tree, not only beneath this directory.
    if (g_confined)
        return open_confined((dir.path_ + "/" + relative).c_str(), flags | O_CLOEXEC);
    // Layers are searched in order; the first that holds the path wins, as
    // resolve() decides for whole paths.
    for (const auto& fd : dir.fds_) {
        const int opened = g_calls.openat ? g_calls.openat(fd.get(), relative, flags | O_CLOEXEC)
                                          : ::openat(fd.get(), relative, flags | O_CLOEXEC);
        if (opened >= 0 || (errno != ENOENT && errno != ENOTDIR))
            return opened;
    }
    errno = ENOENT;
    return -1;
}

bool dir_exists_at(const Dir& dir, const char* relative)
{
    if (g_confined)
        return dir_exists_confined((dir.path_ + "/" + relative).c_str());
    for (const auto& fd : dir.fds_) {
        struct stat st{};
        const int result = g_calls.fstatat ? g_calls.fstatat(fd.get(), relative, &st) : ::fstatat(fd.get(), relative, &st, 0);
        if (result == 0)
            return S_ISDIR(st.st_mode);
    }
    return false;
}

ssize_t read_file_at(const Dir& dir, const char* relative, char* buf, std::size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    return read_and_close(platform::openat(dir, relative, O_RDONLY), buf, size);
}

namespace {

// Calls `each(entry)` for every entry of an opened directory but . and ..,
// then closes it; false with errno set when it could not be opened or read.
// The entries are read straight from the kernel: a directory stream would
// cost a status call, two descriptor-flag calls and a 32 KiB buffer a
// directory, which the zones of a machine of many packages add up.
template <typename Each>
bool walk_dir(int fd, Each&& each)
{
    if (fd < 0)
        return false;
    const common::UniqueFd dir(fd);
    alignas(dirent64) std::array<char, 8192> entries;
    for (;;) {
        const ssize_t got = ::getdents64(dir.get(), entries.data(), entries.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            dirent64 entry{};
            const std::size_t head = offsetof(dirent64, d_name);
            if (static_cast<std::size_t>(got) - at < head)
                break; // no kernel's record: the rest of the read is not walked
            std::memcpy(&entry, entries.data() + at, head);
            if (entry.d_reclen <= head || entry.d_reclen > static_cast<std::size_t>(got) - at)
                break;
            const std::string_view name(entries.data() + at + head);
            if (name != "." && name != "..")
                each(dir.get(), entry, name);
            at += entry.d_reclen;
        }
    }
}

// Adds the names of an opened directory and closes it, as walk_dir.
bool add_names(int fd, std::vector<std::string>& names)
{
    return walk_dir(fd, [&names](int, const dirent64&, std::string_view name) { names.emplace_back(name); });
}

// The names of every layer's directory, each once and sorted; `found`
// false (none had it) sets errno to `error`.
bool merged(std::vector<std::string>& names, bool found, int error)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (!found)
        errno = error;
    return found;
}

} // namespace

bool list_dir(const char* path, std::vector<std::string>& names)
{
    names.clear();
    if (g_calls.list_dir)
        return g_calls.list_dir(path, names);
    bool found = false;
    int error = ENOENT;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (g_layers.empty()) {
        found = add_names(::open(path, kFlags), names);
        error = errno;
    } else {
        const std::string relative = beneath_root(path);
        // The layers lie over each other: a name in any of them is in the directory.
        for (std::size_t layer = 0; layer < g_layers.size(); ++layer) {
            const int fd = g_confined ? open_in_layer(layer, path, kFlags)
                                      : ::open((g_layers[layer] + "/" + relative).c_str(), kFlags);
            if (add_names(fd, names))
                found = true;
            else if (errno != ENOENT && errno != ENOTDIR)
                error = errno;
        }
    }
    return merged(names, found, error);
}

bool list_dir_at(const Dir& dir, const char* relative, std::vector<std::string>& names)
{
    const bool itself = std::string_view(relative) == ".";
    const std::string path = itself ? dir.path_ : dir.path_ + "/" + relative;
    if (g_calls.list_dir || g_confined)
        return list_dir(path.c_str(), names);
    names.clear();
    bool found = false;
    int error = ENOENT;
    for (const auto& fd : dir.fds_) {
        if (add_names(::openat(fd.get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC), names))
            found = true;
        else if (errno != ENOENT && errno != ENOTDIR)
            error = errno;
    }
    return merged(names, found, error);
}

void set_syscalls(Syscalls calls)
{
    g_calls = std::move(calls);
    // Other calls, another kernel: whether it has openat2 is asked again.
    g_kernel_lacks_openat2 = false;
}

const Syscalls& syscalls()
{
    return g_calls;
}

void reset()
{
    g_layers.clear();
    g_calls = Syscalls{};
    g_confined = false;
    g_refuse = nullptr;
    g_roots.clear();
    g_kernel_lacks_openat2 = false;
}

// ---- Trees from elsewhere ----------------------------------------------

namespace {

constexpr int kMaxLinks = 40; // the kernel's own limit on links in one path

int openat2_beneath(int root, const char* relative, int flags)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced a `..` of the walk; try it again.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || attempt == 8)
            return static_cast<int>(fd);
    }
}

// The walk on a kernel without openat2: each component opened with
// O_NOFOLLOW beneath the last; a link's target spliced into the components
// still to walk, refused when absolute; `..` goes back up the walk and never
// above `root`.
int walk_beneath(int root, const char* relative, int flags)
{
    std::vector<std::string> todo; // the components still to walk, last first
    const auto push_path = [&todo](const std::string& path) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= path.size()) {
            const std::size_t end = std::min(path.find('/', at), path.size());
            if (end > at)
                parts.push_back(path.substr(at, end - at));
            at = end + 1;
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    push_path(relative);

    std::vector<common::UniqueFd> walked; // directories beneath root, deepest last
    const auto here = [&] { return walked.empty() ? root : walked.back().get(); };
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (walked.empty()) {
                errno = EXDEV;
                return -1;
            }
            walked.pop_back();
            continue;
        }
        common::UniqueFd entry(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid())
            return -1;
        struct stat st{};
        if (::fstat(entry.get(), &st) != 0)
            return -1;
        const bool last = todo.empty();
        if (S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW) != 0)) {
            std::array<char, 4096> target{};
            const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
            if (n < 0)
                return -1;
            if (static_cast<std::size_t>(n) == target.size()) {
                errno = ENAMETOOLONG;
                return -1;
            }
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            if (n == 0 || target[0] == '/') {
                errno = EXDEV;
                return -1;
            }
            push_path(std::string(target.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (last) // O_NOFOLLOW: a link put here since it was looked at is not followed
            return ::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        walked.push_back(std::move(entry));
    }
    return ::openat(here(), ".", flags | O_CLOEXEC);
}

bool readable_kind(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

std::string kind_refused(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO, not a regular file";
    if (S_ISCHR(mode))
        return "a character device, not a regular file";
    if (S_ISBLK(mode))
        return "a block device, not a regular file";
    if (S_ISSOCK(mode))
        return "a socket, not a regular file";
    return "not a regular file";
}

std::string link_refused(int error)
{
    if (error == EXDEV)
        return "a link that leads out of its tree";
    if (error == ELOOP)
        return "a link that cannot be followed within its tree";
    return {};
}

int layer_root(std::size_t layer)
{
    if (g_roots.size() != g_layers.size()) {
        g_roots.clear();
        for (const auto& path : g_layers)
            g_roots.emplace_back(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return g_roots[layer].get();
}

// The first layer holding `path` opens it; ENOENT when none does.
int open_confined(const char* path, int flags)
{
    for (std::size_t layer = 0; layer < g_layers.size(); ++layer) {
        const int fd = open_in_layer(layer, path, flags);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR))
            return fd;
    }
    errno = ENOENT;
    return -1;
}

bool dir_exists_confined(const char* path)
{
    const common::UniqueFd fd(open_confined(path, O_PATH | O_CLOEXEC));
    struct stat st{};
    return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int open_beneath(int root, const char* relative, int flags)
{
    if (*relative == '\0')
        relative = ".";
    if (!g_kernel_lacks_openat2) {
        const int fd = g_calls.openat2_beneath ? g_calls.openat2_beneath(root, relative, flags)
                                               : openat2_beneath(root, relative, flags);
        // ENOSYS: a kernel before 5.6; EPERM: a seccomp filter that does not
        // know the call (a genuine EPERM comes again from the walk).
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        g_kernel_lacks_openat2 = errno == ENOSYS;
    }
    return walk_beneath(root, relative, flags);
}

int open_checked_beneath(int root, const char* relative, int flags, std::string& why)
{
    why.clear();
    struct stat seen{};
    {
        const common::UniqueFd look(open_beneath(root, relative, O_PATH));
        if (!look.valid()) {
            why = link_refused(errno);
            return -1;
        }
        if (::fstat(look.get(), &seen) != 0)
            return -1;
    }
    if (!readable_kind(seen.st_mode)) {
        why = kind_refused(seen.st_mode);
        errno = EPERM;
        return -1;
    }
    // O_NONBLOCK and O_NOCTTY in case it was swapped for a FIFO or a
    // terminal since: the open must not wait, nor take a terminal. Neither
    // changes how a regular file reads. (openat2 takes no others with O_PATH.)
    const int guard = (flags & O_PATH) != 0 ? 0 : O_NONBLOCK | O_NOCTTY;
    common::UniqueFd fd(open_beneath(root, relative, flags | guard));
    if (!fd.valid()) {
        why = link_refused(errno);
        return -1;
    }
    struct stat opened{};
    if (::fstat(fd.get(), &opened) != 0)
        return -1;
    if (!readable_kind(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        why = readable_kind(opened.st_mode) ? "changed while it was opened" : kind_refused(opened.st_mode);
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

void confine_layers(std::function<void(const std::string& message)> refuse)
{
    g_confined = true;
    g_refuse = std::move(refuse);
    g_roots.clear();
}

void refuse(const std::string& message)
{
    if (g_refuse) {
        g_refuse(message);
        return;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

int open_in_layer(std::size_t layer, const char* path, int flags)
{
    if (layer >= g_layers.size()) {
        errno = ENOENT;
        return -1;
    }
    const std::string relative = beneath_root(path);
    if (!g_confined)
        return ::open((g_layers[layer] + "/" + relative).c_str(), flags);
    const int root = layer_root(layer);
    if (root < 0) {
        errno = ENOENT;
        return -1;
    }
    std::string why;
    const int fd = open_checked_beneath(root, relative.c_str(), flags, why);
    if (fd < 0 && !why.empty()) {
        refuse("refused " + g_layers[layer] + "/" + relative + ": " + why);
        errno = EPERM;
    }
    return fd;
}


bool list_subdirs(const char* path, std::vector<Subdir>& subdirs)
{
    subdirs.clear();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = -1;
    if (g_layers.empty()) {
        fd = ::open(path, kFlags);
    } else {
        for (std::size_t layer = 0; layer < g_layers.size() && fd < 0; ++layer) {
            fd = g_confined ? open_in_layer(layer, path, kFlags)
                            : ::open((g_layers[layer] + "/" + beneath_root(path)).c_str(), kFlags);
            if (fd < 0 && errno != ENOENT && errno != ENOTDIR)
                return false;
        }
    }
    const bool walked = walk_dir(fd, [&subdirs](int dir, const dirent64& entry, std::string_view name) {
        bool is_dir = entry.d_type == DT_DIR;
        if (entry.d_type == DT_UNKNOWN) {
            // Some file systems leave the type to a stat.
            struct stat st{};
            is_dir = ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir)
            subdirs.push_back({std::string(name), static_cast<std::uint64_t>(entry.d_ino)});
    });
    if (!walked)
        return false;
    std::sort(subdirs.begin(), subdirs.end(), [](const Subdir& a, const Subdir& b) { return a.name < b.name; });
    return true;
}

} // namespace meter::platform
