// SPDX-License-Identifier: GPL-2.0-or-later
// msrfs: the msr driver's register devices, served from fixture tables
// through FUSE, so that a program mounted under it reads /dev/cpu/N/msr with
// its own open() and pread() through the kernel.
//
//     msrfs [--after LAYER]... [--ready-fd FD] [--debug] MOUNTPOINT [LAYER]...
//
// Each LAYER is a fixture root that may hold dev/cpu/N/msr as a register
// table (see replay/fakes/msr_table.h); the tables of a CPU merge across the
// layers, the first naming a register winning. Mounted over /dev/cpu, the
// tree has N/msr for every CPU that has a table in any layer, and answers as
// the driver does: the open fails with the table's `open` errno or succeeds;
// an 8-byte read at offset R returns register R little-endian, a register the
// table lacks answers EIO, a `short K` entry K bytes, and a read that is not
// whole registers EINVAL. Files are opened direct_io, so every pread reaches
// the daemon with its own offset and size: no page cache joins 0x610 and
// 0x611, which lie one byte apart.
//
// The second sample: wattprobe opens each package's device afresh for each
// of its three passes (listing, first sample, second sample), so the third
// open of a CPU's device is its second sample. From that open on, the
// --after layers go in front of the others for that CPU. Counting opens ties
// the switch to what the program does rather than to when it sleeps.
//
// With --ready-fd the daemon writes one byte to FD once the filesystem is
// mounted and closes it; a reader that sees end of file instead knows the
// mount failed. It serves requests in the foreground until it is unmounted
// or gets SIGTERM, SIGINT or SIGHUP, and unmounts on the way out.
#define FUSE_USE_VERSION 34

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/argv.h"
#include "replay/fakes/msr_table.h"

namespace {

namespace fs = std::filesystem;

// Opens numbered from 1; this one and later see the after-layers.
constexpr unsigned kFirstAfterOpen = 3;

// The tree is fixed for the life of the mount, so the kernel may keep what it learns.
constexpr double kTimeout = 3600.0;

struct Cpu {
    int number = 0;
    fakes::MsrDevice before; // the layers alone
    fakes::MsrDevice after;  // the after-layers in front of them
    bool has_before = false;
    bool has_after = false;
    unsigned opens = 0;
};

struct Tree {
    std::vector<Cpu> cpus; // by CPU number
};

// Inodes: the root, then a directory and its msr file per CPU.
constexpr fuse_ino_t dir_ino(std::size_t index) { return 2 + 2 * static_cast<fuse_ino_t>(index); }
constexpr fuse_ino_t file_ino(std::size_t index) { return 3 + 2 * static_cast<fuse_ino_t>(index); }
constexpr std::size_t index_of(fuse_ino_t ino) { return static_cast<std::size_t>((ino - 2) / 2); }

Tree& tree_of(fuse_req_t req) { return *static_cast<Tree*>(fuse_req_userdata(req)); }

// The CPU whose directory (or, with `file`, msr file) `ino` is.
Cpu* cpu_of(Tree& tree, fuse_ino_t ino, bool file)
{
    if (ino < 2)
        return nullptr;
    const std::size_t index = index_of(ino);
    if (index >= tree.cpus.size() || (ino == file_ino(index)) != file)
        return nullptr;
    return &tree.cpus[index];
}

struct stat attributes(fuse_ino_t ino, bool dir)
{
    struct stat st {};
    st.st_ino = ino;
    // The driver's nodes are root's alone; so are these.
    st.st_mode = dir ? S_IFDIR | 0755 : S_IFREG | 0600;
    st.st_nlink = dir ? 2 : 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    return st;
}

bool cpu_number(const std::string& name, int& number)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || name.size() > 6 || !std::all_of(name.begin(), name.end(), digit))
        return false;
    number = std::stoi(name);
    return std::to_string(number) == name; // no leading zeros: "01" is not CPU 1
}

// The callbacks are called from libfuse's C code, which no exception may
// cross: one that escapes (only bad_alloc can) ends the daemon here.
void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept
{
    Tree& tree = tree_of(req);
    fuse_entry_param entry{};
    entry.attr_timeout = kTimeout;
    entry.entry_timeout = kTimeout;
    if (parent == FUSE_ROOT_ID) {
        int number = 0;
        const auto cpu = cpu_number(name, number)
                             ? std::find_if(tree.cpus.begin(), tree.cpus.end(),
                                            [number](const Cpu& c) { return c.number == number; })
                             : tree.cpus.end();
        if (cpu == tree.cpus.end()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        entry.ino = dir_ino(static_cast<std::size_t>(cpu - tree.cpus.begin()));
        entry.attr = attributes(entry.ino, true);
    } else if (cpu_of(tree, parent, false) != nullptr && std::string_view(name) == "msr") {
        entry.ino = file_ino(index_of(parent));
        entry.attr = attributes(entry.ino, false);
    } else {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_entry(req, &entry);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) noexcept
{
    Tree& tree = tree_of(req);
    const bool dir = ino == FUSE_ROOT_ID || cpu_of(tree, ino, false) != nullptr;
    if (!dir && cpu_of(tree, ino, true) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attributes(ino, dir);
    fuse_reply_attr(req, &st, kTimeout);
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) noexcept
{
    Tree& tree = tree_of(req);
    struct Name {
        std::string text;
        fuse_ino_t ino;
        bool dir;
    };
    std::vector<Name> names{{".", ino, true}};
    if (ino == FUSE_ROOT_ID) {
        names.push_back({"..", ino, true});
        for (std::size_t i = 0; i < tree.cpus.size(); ++i)
            names.push_back({std::to_string(tree.cpus[i].number), dir_ino(i), true});
    } else if (cpu_of(tree, ino, false) != nullptr) {
        names.push_back({"..", FUSE_ROOT_ID, true});
        names.push_back({"msr", file_ino(index_of(ino)), false});
    } else {
        fuse_reply_err(req, ENOTDIR);
        return;
    }

    // The whole listing, then the slice the kernel asked for.
    std::vector<char> buf;
    for (const auto& name : names) {
        const std::size_t need = fuse_add_direntry(req, nullptr, 0, name.text.c_str(), nullptr, 0);
        const std::size_t at = buf.size();
        buf.resize(at + need);
        const struct stat st = attributes(name.ino, name.dir);
        fuse_add_direntry(req, buf.data() + at, need, name.text.c_str(), &st, static_cast<off_t>(at + need));
    }
    const auto from = static_cast<std::size_t>(std::max<off_t>(off, 0));
    if (from >= buf.size())
        fuse_reply_buf(req, nullptr, 0);
    else
        fuse_reply_buf(req, buf.data() + from, std::min(size, buf.size() - from));
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) noexcept
{
    Tree& tree = tree_of(req);
    Cpu* cpu = cpu_of(tree, ino, true);
    if (cpu == nullptr) {
        fuse_reply_err(req, cpu_of(tree, ino, false) != nullptr || ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    const bool after = ++cpu->opens >= kFirstAfterOpen;
    const bool found = after ? cpu->has_after : cpu->has_before;
    const fakes::MsrDevice& dev = after ? cpu->after : cpu->before;
    if (!found || dev.open_errno != 0) {
        fuse_reply_err(req, found ? dev.open_errno : ENOENT);
        return;
    }
    fi->fh = 2 * static_cast<std::uint64_t>(cpu - tree.cpus.data()) + (after ? 1 : 0);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void on_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) noexcept
{
    Tree& tree = tree_of(req);
    const Cpu& cpu = tree.cpus[fi->fh / 2];
    const fakes::MsrDevice& dev = (fi->fh & 1) != 0 ? cpu.after : cpu.before;
    std::vector<unsigned char> buf(size);
    int error = 0;
    const ssize_t got = fakes::read_register(dev, buf.data(), size, off, error);
    if (got < 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) noexcept
{
    fuse_reply_err(req, 0);
}

// The CPUs that have a table in some layer, in number order.
std::vector<int> cpus_in(const std::vector<std::string>& layers)
{
    std::vector<int> numbers;
    for (const auto& layer : layers) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(layer) / "dev/cpu", ec)) {
            int number = 0;
            if (cpu_number(entry.path().filename().string(), number) &&
                fs::is_regular_file(entry.path() / "msr", ec))
                numbers.push_back(number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Every table is read before the mount, so a fixture that cannot be read
// stops the daemon at once rather than in the middle of a run.
bool load_tree(const std::vector<std::string>& layers, const std::vector<std::string>& after_layers, Tree& tree)
{
    std::vector<std::string> in_front = after_layers;
    in_front.insert(in_front.end(), layers.begin(), layers.end());
    for (const int number : cpus_in(in_front)) {
        Cpu cpu;
        cpu.number = number;
        const std::string relative = "dev/cpu/" + std::to_string(number) + "/msr";
        const fakes::TableLoad before = fakes::load_msr_table(layers, relative, cpu.before);
        const fakes::TableLoad after = fakes::load_msr_table(in_front, relative, cpu.after);
        for (const auto* loaded : {&before, &after}) {
            if (!loaded->error.empty()) {
                std::fprintf(stderr, "msrfs: %s\n", loaded->error.c_str());
                return false;
            }
        }
        cpu.has_before = before.found;
        cpu.has_after = after.found;
        tree.cpus.push_back(std::move(cpu));
    }
    return true;
}

struct Options {
    std::string mountpoint;
    std::vector<std::string> layers;
    std::vector<std::string> after_layers;
    int ready_fd = -1;
    bool debug = false;
};

[[noreturn]] void usage(const char* argv0)
{
    std::fprintf(stderr, "usage: %s [--after LAYER]... [--ready-fd FD] [--debug] MOUNTPOINT [LAYER]...\n", argv0);
    std::exit(2);
}

Options parse_options(int argc, char** argv)
{
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--after" && i + 1 < argc) {
            options.after_layers.emplace_back(argv[++i]);
        } else if (arg == "--ready-fd" && i + 1 < argc) {
            char* end = nullptr;
            const long fd = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || fd < 0 || fd > 1 << 20)
                usage(argv[0]);
            options.ready_fd = static_cast<int>(fd);
        } else if (arg == "--debug") {
            options.debug = true;
        } else if (arg.starts_with("-")) {
            usage(argv[0]);
        } else {
            break;
        }
    }
    if (i == argc)
        usage(argv[0]);
    options.mountpoint = argv[i++];
    options.layers.assign(argv + i, argv + argc);
    return options;
}

// libfuse's argument vector, freed however the daemon leaves.
class FuseArgs {
public:
    explicit FuseArgs(std::vector<std::string> words) : words_(std::move(words)), pointers_(common::argv_of(words_))
    {
        args_.argc = static_cast<int>(words_.size());
        args_.argv = pointers_.data();
        args_.allocated = 0;
    }
    FuseArgs(const FuseArgs&) = delete;
    FuseArgs& operator=(const FuseArgs&) = delete;
    ~FuseArgs() { fuse_opt_free_args(&args_); }
    fuse_args* get() { return &args_; }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
    fuse_args args_{};
};

struct SessionDestroyer {
    void operator()(fuse_session* se) const noexcept { fuse_session_destroy(se); }
};
using Session = std::unique_ptr<fuse_session, SessionDestroyer>;

// Signal handlers and mount, undone in reverse order before the session goes.
class SignalHandlers {
public:
    explicit SignalHandlers(fuse_session* se) : se_(fuse_set_signal_handlers(se) == 0 ? se : nullptr) {}
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;
    ~SignalHandlers()
    {
        if (se_ != nullptr)
            fuse_remove_signal_handlers(se_);
    }
    bool installed() const { return se_ != nullptr; }

private:
    fuse_session* se_;
};

class Mount {
public:
    Mount(fuse_session* se, const std::string& mountpoint)
        : se_(fuse_session_mount(se, mountpoint.c_str()) == 0 ? se : nullptr)
    {
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount()
    {
        if (se_ != nullptr)
            fuse_session_unmount(se_);
    }
    bool mounted() const { return se_ != nullptr; }

private:
    fuse_session* se_;
};

void tell_ready(int fd)
{
    if (fd < 0)
        return;
    const char byte = '1';
    if (::write(fd, &byte, 1) != 1)
        std::perror("msrfs: --ready-fd");
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    Tree tree;
    if (!load_tree(options.layers, options.after_layers, tree))
        return 1;

    fuse_lowlevel_ops ops{};
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.open = on_open;
    ops.read = on_read;
    ops.release = on_release;
    ops.readdir = on_readdir;

    // Read-only like the fixtures; default_permissions lets the kernel keep
    // the devices to root, as the driver's mode does.
    std::vector<std::string> words{argv[0], "-o", "ro,default_permissions,fsname=msrfs,subtype=msrfs"};
    if (options.debug)
        words.emplace_back("-d");
    FuseArgs args(std::move(words));

    const Session session(fuse_session_new(args.get(), &ops, sizeof ops, &tree));
    if (!session)
        return 1;
    const SignalHandlers handlers(session.get());
    if (!handlers.installed())
        return 1;
    const Mount mount(session.get(), options.mountpoint);
    if (!mount.mounted())
        return 1;
    tell_ready(options.ready_fd);

    // Single-threaded: the open counts need no lock. A positive result is
    // the signal that asked the loop to end, a normal way out.
    return fuse_session_loop(session.get()) < 0 ? 1 : 0;
}
