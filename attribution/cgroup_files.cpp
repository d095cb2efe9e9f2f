// SPDX-License-Identifier: GPL-2.0-or-later
// The two file sources: cgroup v1 cpuacct.usage_percpu (nanoseconds by CPU)
// and cgroup v2 cpu.stat usage_usec (a total). Both count a cgroup's whole
// subtree, so a cgroup's own time at a fold is its subtree's less its
// children's; the tree is read children first, so that a parent, read
// last, has at least their time.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>

#include "attribution/cgroup_tree.h"
#include "attribution/cpu_time.h"
#include "attribution/numbers.h"
#include "meter/platform.h"

namespace attribution {
namespace {

namespace platform = meter::platform;

constexpr const char* kMounts = "/proc/self/mounts";
constexpr std::size_t kMountLine = 4096;
constexpr std::size_t kCpuStatSize = 2048;

// A mounts field with the kernel's octal escapes (\040 for a space) undone.
std::string unescape(std::string_view field)
{
    std::string out;
    const auto digit = [&field](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

} // namespace

bool has_option(std::string_view options, std::string_view wanted)
{
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        if (options.substr(0, comma) == wanted)
            return true;
        if (comma == std::string_view::npos)
            break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

const char* method_name(Method method)
{
    switch (method) {
    case Method::ebpf:
        return "ebpf";
    case Method::cpuacct:
        return "cpuacct";
    case Method::cpu_stat:
        return "cpu.stat";
    }
    return "?";
}

Mounts find_mounts()
{
    Mounts mounts;
    const platform::File file = platform::open_file(kMounts);
    if (!file)
        return mounts;
    std::array<char, kMountLine> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), file.get()) != nullptr) {
        std::string_view text(line.data());
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        std::array<std::string_view, 4> fields{};
        std::size_t n = 0;
        while (n < fields.size() && !text.empty()) {
            const std::size_t space = text.find(' ');
            fields[n++] = text.substr(0, space);
            text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        }
        if (n < fields.size())
            continue;
        // The first of each kind, as the kernel lists them.
        if (fields[2] == "cgroup2" && mounts.v2.empty())
            mounts.v2 = unescape(fields[1]);
        else if (fields[2] == "cgroup" && has_option(fields[3], "cpuacct") && mounts.cpuacct.empty())
            mounts.cpuacct = unescape(fields[1]);
    }
    return mounts;
}

namespace {

// Adds cpuacct.usage_percpu's nanoseconds, one number per CPU in CPU order,
// into `value` (one a package) by the layout's package index. False when it cannot be read
// or holds something other than numbers.
bool read_usage_percpu(int fd, const CpuLayout& layout, std::int64_t* value)
{
    std::size_t cpu = 0;
    const bool read = read_numbers_from(fd, [&](std::int64_t number) {
        if (cpu < layout.package_of_cpu.size()) {
            const int package = layout.package_of_cpu[cpu];
            if (package >= 0 && static_cast<std::size_t>(package) < layout.packages)
                value[static_cast<std::size_t>(package)] += number;
        }
        ++cpu;
    });
    return read && cpu > 0;
}

// cpu.stat's usage_usec, in nanoseconds.
bool read_usage_usec(int fd, std::int64_t& value)
{
    std::array<char, kCpuStatSize> text{};
    const ssize_t got = platform::pread(fd, text.data(), text.size() - 1, 0);
    if (got <= 0)
        return false;
    std::string_view rest(text.data(), static_cast<std::size_t>(got));
    constexpr std::string_view kKey = "usage_usec ";
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        if (line.substr(0, kKey.size()) == kKey) {
            std::int64_t usec = 0;
            const char* begin = line.data() + kKey.size();
            const char* end = line.data() + line.size();
            const auto [after, error] = std::from_chars(begin, end, usec);
            if (error != std::errc() || after != end || usec < 0 || usec > INT64_MAX / 1000)
                return false;
            value = usec * 1000;
            return true;
        }
        if (newline == std::string_view::npos)
            break;
        rest.remove_prefix(newline + 1);
    }
    return false;
}

class CgroupFiles final : public CpuTimeSource {
public:
    CgroupFiles(Method method, std::string root, const CpuLayout& layout, const SourceOptions& options)
        : method_(method), layout_(layout), options_(options), tree_(std::move(root), options.depth)
    {
    }

    const char* method() const override { return method_name(method_); }

    // The first reading, against which the first interval is measured.
    bool start(std::string& why)
    {
        if (!read(why))
            return false;
        keep();
        read_busy(last_busy_);
        return true;
    }

    bool advance(CpuInterval& interval, std::string& why) override
    {
        interval = CpuInterval{};
        if (!read(why)) {
            rebase_ = true;
            return false;
        }
        std::vector<std::int64_t> busy;
        read_busy(busy);
        if (rebase_) {
            // What happened while unreadable is unknown: a fresh start.
            rebase_ = false;
            keep();
            last_busy_ = std::move(busy);
            why = "the sample after an unreadable one starts afresh";
            return false;
        }
        interval.unreadable = unreadable_;
        const std::vector<CgroupTree::Node>& nodes = tree_.nodes();
        const std::size_t w = width();
        // The subtree's time of each node since the sample before, `w` a node.
        subtree_.assign(nodes.size() * w, 0);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const CgroupTree::Node& node = nodes[i];
            const Known& known = *known_of_[i];
            const bool was_seen = known.seen == generation_;
            const bool was_readable = was_seen && known.was_readable;
            std::int64_t* d = &subtree_[i * w];
            if (node.readable && (was_readable || !was_seen)) {
                // A cgroup not seen before was made since: its whole time is new.
                const std::int64_t* now = &value_[i * w];
                for (std::size_t p = 0; p < w; ++p)
                    d[p] = std::max<std::int64_t>(now[p] - (was_readable ? known.last[p] : 0), 0);
            } else {
                for (const std::size_t child : node.children)
                    for (std::size_t p = 0; p < w; ++p)
                        d[p] += subtree_[child * w + p];
            }
        }
        const std::vector<double> spread = package_spread(busy);
        interval.cgroups.reserve(nodes.size() - unreadable_);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const CgroupTree::Node& node = nodes[i];
            if (!node.readable)
                continue;
            // Its own time: its subtree's, less its children's where they
            // have rows of their own.
            std::vector<std::int64_t> own(subtree_.begin() + static_cast<std::ptrdiff_t>(i * w),
                                          subtree_.begin() + static_cast<std::ptrdiff_t>((i + 1) * w));
            if (node.depth < options_.depth)
                for (const std::size_t child : node.children)
                    for (std::size_t p = 0; p < w; ++p)
                        own[p] -= subtree_[child * w + p];
            CgroupTime& row = interval.cgroups.emplace_back();
            row.path = node.path;
            if (method_ == Method::cpu_stat) {
                const double total = static_cast<double>(std::max<std::int64_t>(own[0], 0));
                row.ns.resize(layout_.packages);
                for (std::size_t p = 0; p < layout_.packages; ++p)
                    row.ns[p] = std::llround(total * spread[p]);
            } else {
                row.ns = std::move(own);
                for (std::int64_t& ns : row.ns)
                    ns = std::max<std::int64_t>(ns, 0);
            }
        }
        keep();
        last_busy_ = std::move(busy);
        return true;
    }

private:
    // What is known of a cgroup from one reading to the next, by its path:
    // one lookup a cgroup and sample, and nothing made anew for it.
    struct Known {
        platform::Fd fd;                // its file, kept open where room allows
        std::vector<std::int64_t> last; // its numbers at the reading `seen`, where `was_readable`
        std::uint64_t seen = 0;         // the last kept reading that found it in the tree; 0: none
        bool was_readable = false;
    };

    std::size_t width() const { return method_ == Method::cpu_stat ? 1 : layout_.packages; }

    bool read(std::string& why)
    {
        if (!tree_.walk(why))
            return false;
        std::vector<CgroupTree::Node>& nodes = tree_.nodes();
        const std::size_t w = width();
        value_.assign(nodes.size() * w, 0);
        known_of_.resize(nodes.size());
        unreadable_ = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            CgroupTree::Node& node = nodes[i];
            Known& known = known_.try_emplace(node.path).first->second;
            known_of_[i] = &known;
            node.readable = read_file(node, known, &value_[i * w]);
            if (!node.readable)
                ++unreadable_;
        }
        // Nothing read at all, the root's file included: the tree has no such file.
        if (unreadable_ == nodes.size()) {
            why = tree_.root() + file_name() + ": cannot be read";
            return false;
        }
        return true;
    }

    const char* file_name() const { return method_ == Method::cpu_stat ? "/cpu.stat" : "/cpuacct.usage_percpu"; }

    // Into `value`, width() numbers, zero on entry.
    bool parse(int fd, std::int64_t* value) const
    {
        return method_ == Method::cpu_stat ? read_usage_usec(fd, value[0]) : read_usage_percpu(fd, layout_, value);
    }

    // A cgroup's file, through the descriptor kept from the sample before
    // where there is one. A kept one that fails (the cgroup was removed,
    // perhaps made again under its name) is opened afresh.
    bool read_file(const CgroupTree::Node& node, Known& known, std::int64_t* value)
    {
        if (known.fd.valid()) {
            if (parse(known.fd.get(), value))
                return true;
            std::fill_n(value, width(), 0);
            known.fd.reset();
            --kept_;
        }
        platform::Fd fd(platform::open((tree_.dir(node) + file_name()).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid() || !parse(fd.get(), value))
            return false;
        if (kept_ < options_.kept_files) {
            known.fd = std::move(fd);
            ++kept_;
        }
        return true;
    }

    // This reading becomes the one the next interval is measured from.
    void keep()
    {
        ++generation_;
        const std::vector<CgroupTree::Node>& nodes = tree_.nodes();
        const std::size_t w = width();
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Known& known = *known_of_[i];
            known.seen = generation_;
            known.was_readable = nodes[i].readable;
            if (known.was_readable)
                known.last.assign(value_.begin() + static_cast<std::ptrdiff_t>(i * w),
                                  value_.begin() + static_cast<std::ptrdiff_t>((i + 1) * w));
        }
        // The cgroups that are gone are let go, their files with them, making room.
        for (auto it = known_.begin(); it != known_.end();) {
            if (it->second.seen == generation_) {
                ++it;
                continue;
            }
            if (it->second.fd.valid())
                --kept_;
            it = known_.erase(it);
        }
    }

    void read_busy(std::vector<std::int64_t>& busy) const
    {
        busy.clear();
        if (method_ == Method::cpu_stat && layout_.packages > 1 && options_.busy)
            options_.busy(busy);
    }

    // Each package's part of the machine's busy time since the sample
    // before; by its CPUs where no busy time is known.
    std::vector<double> package_spread(const std::vector<std::int64_t>& busy) const
    {
        std::vector<double> by_package(layout_.packages, 0.0);
        if (layout_.packages == 1) {
            by_package[0] = 1.0;
            return by_package;
        }
        double sum = 0.0;
        for (std::size_t cpu = 0; cpu < layout_.package_of_cpu.size(); ++cpu) {
            const int package = layout_.package_of_cpu[cpu];
            if (package < 0 || cpu >= busy.size() || cpu >= last_busy_.size() || busy[cpu] < 0 || last_busy_[cpu] < 0)
                continue;
            const double d = static_cast<double>(std::max<std::int64_t>(busy[cpu] - last_busy_[cpu], 0));
            by_package[static_cast<std::size_t>(package)] += d;
            sum += d;
        }
        if (sum <= 0.0) {
            for (const int package : layout_.package_of_cpu)
                if (package >= 0) {
                    by_package[static_cast<std::size_t>(package)] += 1.0;
                    sum += 1.0;
                }
        }
        if (sum > 0.0)
            for (double& part : by_package)
                part /= sum;
        return by_package;
    }

    const Method method_;
    const CpuLayout layout_;
    const SourceOptions options_;
    CgroupTree tree_;
    std::vector<std::int64_t> value_;   // by node, width() each: as read now
    std::vector<std::int64_t> subtree_; // by node, width() each: the subtree's time since the sample before
    std::vector<Known*> known_of_;      // by node
    std::size_t unreadable_ = 0;
    std::unordered_map<std::string, Known> known_;
    std::uint64_t generation_ = 0; // of the last kept reading
    std::size_t kept_ = 0;         // files kept open
    std::vector<std::int64_t> last_busy_;
    bool rebase_ = false;
};

std::unique_ptr<CpuTimeSource> open_files(Method method, const std::string& mount, const CpuLayout& layout,
                                          const SourceOptions& options, std::string& why)
{
    const std::string& root = options.root.empty() ? mount : options.root;
    if (mount.empty()) {
        why = method == Method::cpu_stat ? "no cgroup2 file system mounted"
                                         : "no cgroup v1 hierarchy with the cpuacct controller mounted";
        return nullptr;
    }
    auto source = std::make_unique<CgroupFiles>(method, root, layout, options);
    if (!source->start(why))
        return nullptr;
    return source;
}

} // namespace

std::unique_ptr<CpuTimeSource> open_cpuacct(const CpuLayout& layout, const SourceOptions& options, const Mounts& mounts,
                                            std::string& why)
{
    return open_files(Method::cpuacct, mounts.cpuacct, layout, options, why);
}

std::unique_ptr<CpuTimeSource> open_cpu_stat(const CpuLayout& layout, const SourceOptions& options,
                                             const Mounts& mounts, std::string& why)
{
    return open_files(Method::cpu_stat, mounts.v2, layout, options, why);
}

} // namespace attribution
