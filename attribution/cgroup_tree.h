// SPDX-License-Identifier: GPL-2.0-or-later
// A cgroup hierarchy's directories down to a depth, read through the
// platform layer: every cgroup below its parent, children first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace attribution {

// Deeper than any cgroup tree nests (the kernel allows no more by default).
inline constexpr int kWholeTree = 1 << 16;

class CgroupTree {
public:
    struct Node {
        std::string path;                 // below the root; "" for the root
        int depth = 0;                    // the root is 0
        std::uint64_t inode = 0;          // the directory's: on cgroup2, the cgroup's id (the root's is 1)
        std::vector<std::size_t> children; // indexes into nodes(), each before its parent
        bool readable = true;             // the source's own file could be read
    };

    CgroupTree(std::string root, int depth) : root_(std::move(root)), depth_(depth) {}

    // Reads the tree afresh; false, with `why`, when the root cannot be
    // listed. A directory that went away while it was read is left out.
    bool walk(std::string& why);
    std::vector<Node>& nodes() { return nodes_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::string& root() const { return root_; }
    // The kernel directory of a node.
    std::string dir(const Node& node) const { return node.path.empty() ? root_ : root_ + "/" + node.path; }

private:
    // Adds the node at `path` after its children; its index.
    std::size_t add(const std::string& path, int depth, std::uint64_t inode);

    std::string root_;
    int depth_;
    std::vector<Node> nodes_;
};

} // namespace attribution
