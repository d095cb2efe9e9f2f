// SPDX-License-Identifier: GPL-2.0-or-later
// A cgroup of the command's own for --share: made below the tool's own
// cgroup, the held command placed in it from here before its exec, and
// removed when the run ends. The command's CPU time by CPU is then read
// through the cgroup, and no counter is copied at each of its forks.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace run {

// The hierarchies a cgroup can be made in, in the order they are tried.
enum class CgroupKind { cpuacct, v2 };

// The tool's own cgroup in the hierarchy of `kind`, from /proc/self/cgroup:
// its path below the hierarchy's root ("" for the root itself). Empty when
// the file does not list that hierarchy.
std::optional<std::string> own_cgroup(CgroupKind kind);

class CommandCgroup {
public:
    // A fresh cgroup below the tool's own in the hierarchy of `kind`
    // mounted at `mount`; empty, with `why`, when none can be made there.
    static std::optional<CommandCgroup> make(CgroupKind kind, const std::string& mount, std::string& why);

    CommandCgroup(CommandCgroup&& other) noexcept;
    CommandCgroup& operator=(CommandCgroup&&) = delete;
    CommandCgroup(const CommandCgroup&) = delete;
    CommandCgroup& operator=(const CommandCgroup&) = delete;
    ~CommandCgroup() { remove(); }

    // Moves `pid` (a child held before its exec) into the cgroup; false, with `why`.
    bool place(pid_t pid, std::string& why) const;
    // Moves what still runs in it (the command's descendants that outlived
    // it) back to the tool's cgroup and removes it; nothing once done.
    void remove();

    CgroupKind kind() const { return kind_; }
    // The cgroup's directory, as a kernel path.
    const std::string& dir() const { return dir_; }

private:
    CommandCgroup(CgroupKind kind, std::string parent, std::string dir)
        : kind_(kind), parent_(std::move(parent)), dir_(std::move(dir))
    {
    }

    CgroupKind kind_;
    std::string parent_; // the tool's own cgroup's directory
    std::string dir_;    // empty once removed
};

} // namespace run
