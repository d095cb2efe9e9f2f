// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {
namespace {

// Keeps fixture trees on disk in step with what each run asks for, and turns a failed check into
// an abort. split cuts an input into views, and place hands one of them to Tree::put or has
// Tree::drop remove the file. A Tree records what it made in files_ and dirs_, which lets repeated
// runs skip disk work and tells remove_all what to delete. Live trees are also listed in
// live_trees, which finding walks because abort runs no destructors.
struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// A broken harness is not a finding in the code under test, but it must stop
// the run just as loudly.
[[noreturn]] void harness_failure(const char* what, const std::string& path)
{
    finding("harness: %s %s: %s", what, path.c_str(), std::strerror(errno));
}

// The trees alive now, so a finding can clear them before it aborts.
std::vector<Tree*>& live_trees()
{
    // First used inside a Tree constructor, so the list is complete before a static Tree is and is
    // destroyed after it.
    static std::vector<Tree*> trees;
    return trees;
}

} // namespace

void finding(const char* format, ...)
{
    char message[1024];
    std::va_list args;
    va_start(args, format);
    // A message longer than 1023 characters is cut.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    __sanitizer_report_error_summary(message);
    for (Tree* tree : live_trees())
        tree->remove_all();
    std::abort();
}

Tree::Tree(const char* tag)
{
    // Memory-backed by default: every run rewrites files, and a disk's
    // journal would make that the bulk of the work.
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0')
        base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the X's in place, so afterwards pattern is the real directory name.
    std::string pattern = std::string(base) + "/wattprobe-fuzz-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        harness_failure("cannot make", pattern);
    root_ = pattern;
    live_trees().push_back(this);
}

Tree::~Tree()
{
    remove_all();
    auto& trees = live_trees();
    trees.erase(std::remove(trees.begin(), trees.end(), this), trees.end());
}

// Failures are ignored, and rmdir takes only empty directories, so anything the tree did not
// record stays, along with its parents.
void Tree::remove_all() noexcept
{
    for (const auto& [path, file] : files_)
        if (file.present)
            ::unlink(host(path).c_str());
    // Deepest first: a directory is longer than its parent.
    std::vector<std::string> dirs;
    for (const auto& [path, made] : dirs_)
        if (made)
            dirs.push_back(path);
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& dir : dirs)
        ::rmdir(host(dir).c_str());
    ::rmdir(root_.c_str());
    files_.clear();
    dirs_.clear();
}

void Tree::put(const std::string& path, std::string_view content)
{
    File& file = files_[path];
    // An absent file is written even if its remembered content matches, since drop keeps the
    // content.
    if (file.present && file.content == content)
        return;
    make_dir(path.substr(0, path.rfind('/')));
    const std::string target = host(path);
    const std::unique_ptr<std::FILE, Closer> stream(std::fopen(target.c_str(), "wb"));
    if (!stream)
        harness_failure("cannot write", target);
    // Empty content still leaves an empty file, which is not the same as an absent one.
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), stream.get()) != content.size())
        harness_failure("short write to", target);
    file.present = true;
    file.content.assign(content);
}

void Tree::drop(const std::string& path)
{
    const auto known = files_.find(path);
    if (known == files_.end() || !known->second.present)
        return;
    if (::unlink(host(path).c_str()) != 0)
        harness_failure("cannot remove", host(path));
    known->second.present = false;
}

void Tree::make_dir(const std::string& path)
{
    if (path.empty())
        return;
    // The reference survives the recursive call, as inserting into a std::map moves no entries.
    bool& made = dirs_[path];
    if (made)
        return;
    // "/sys/class" leads to "/sys" and then to the empty path, which ends the recursion; a path
    // must therefore start with '/'.
    make_dir(path.substr(0, path.rfind('/')));
    if (::mkdir(host(path).c_str(), 0700) != 0 && errno != EEXIST)
        harness_failure("cannot make", host(path));
    made = true;
}

void Tree::remove_dir(const std::string& path)
{
    const auto known = dirs_.find(path);
    if (known == dirs_.end() || !known->second)
        return;
    if (::rmdir(host(path).c_str()) != 0)
        harness_failure("cannot remove", host(path));
    known->second = false;
}

std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, char separator,
                                    std::size_t pieces)
{
    // The pieces are views into data and are valid only as long as the input is.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> result;
    std::size_t start = 0;
    // Leaves room for the rest: "a|b|c" in 2 pieces gives "a" and "b|c".
    while (result.size() + 1 < pieces) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            break;
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A separator at the very end yields a last, empty piece: "a|" gives "a" and "".
    if (start <= text.size() && result.size() < pieces)
        result.push_back(text.substr(start));
    return result;
}

void place(Tree& tree, const std::string& path, const std::vector<std::string_view>& pieces, std::size_t index)
{
    if (index >= pieces.size() || pieces[index] == kAbsent)
        tree.drop(path);
    else
        tree.put(path, pieces[index]);
}

} // namespace fuzz
