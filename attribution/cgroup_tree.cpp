// SPDX-License-Identifier: GPL-2.0-or-later
#include "attribution/cgroup_tree.h"

#include <cerrno>
#include <cstring>

#include "meter/platform.h"

namespace attribution {
namespace {

// cgroup2's root cgroup always has id 1; its directory's inode cannot be
// listed from its parent, which shows the mount point's own.
constexpr std::uint64_t kRootId = 1;

} // namespace

bool CgroupTree::walk(std::string& why)
{
    nodes_.clear();
    std::vector<meter::platform::Subdir> top;
    if (!meter::platform::list_subdirs(root_.c_str(), top)) {
        why = root_ + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::size_t> children;
    if (depth_ > 0)
        for (const meter::platform::Subdir& sub : top)
            children.push_back(add(sub.name, 1, sub.inode));
    nodes_.push_back({"", 0, kRootId, std::move(children), true});
    return true;
}

std::size_t CgroupTree::add(const std::string& path, int depth, std::uint64_t inode)
{
    std::vector<std::size_t> children;
    if (depth < depth_) {
        std::vector<meter::platform::Subdir> subs;
        // Gone since its parent was listed (or unreadable): a leaf.
        if (meter::platform::list_subdirs((root_ + "/" + path).c_str(), subs))
            for (const meter::platform::Subdir& sub : subs)
                children.push_back(add(path + "/" + sub.name, depth + 1, sub.inode));
    }
    nodes_.push_back({path, depth, inode, std::move(children), true});
    return nodes_.size() - 1;
}

} // namespace attribution
