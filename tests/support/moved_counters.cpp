// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/moved_counters.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "meter/platform.h"

namespace test_kit {
namespace {

namespace fs = std::filesystem;

// Changes a fixture machine's counters while a program may hold their files open. The constructor
// does the directory walking: it copies the files that will change into `root` and keeps their new
// texts in memory. move() then writes those texts over the copies and puts the after layers in
// front of the platform's list.
std::string text_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

bool write_in_place(const std::string& path, const std::string& text)
{
    // Opened without O_TRUNC, so the old text stands until the single write below and no reader
    // finds the file empty in between.
    const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return false;
    std::string padded = text;
    // Over "1000000\n" (8 bytes), "42\n" gains five spaces, so no old digits remain behind it. A
    // longer text simply extends the file.
    if (static_cast<std::size_t>(st.st_size) > padded.size())
        padded.append(static_cast<std::size_t>(st.st_size) - padded.size(), ' ');
    return ::pwrite(fd.get(), padded.data(), padded.size(), 0) == static_cast<ssize_t>(padded.size());
}

bool empty_in_place(const std::string& path)
{
    // The file itself stays, so a descriptor already open on it reads end of file; a missing file
    // is not made and gives false.
    return ::truncate(path.c_str(), 0) == 0;
}

MovedLayers::MovedLayers(const std::string& root, std::vector<std::string> layers, std::vector<std::string> after)
{
    std::set<std::string> seen; // an earlier after layer wins
    for (const std::string& top : after) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (!it->is_regular_file())
                continue;
            const std::string relative = fs::relative(it->path(), top).string();
            if (!seen.insert(relative).second)
                continue;
            const fs::path copy = fs::path(root) / relative;
            fs::create_directories(copy.parent_path());
            // The machine's own file, where a layer has it, stands until the move.
            const auto holder = std::find_if(layers.begin(), layers.end(),
                                             [&relative](const std::string& layer) { return fs::exists(fs::path(layer) / relative); });
            // copy_file throws when its target exists, hence the need for an empty `root`. Without
            // a holder the file stays absent until move() creates it.
            if (holder != layers.end())
                fs::copy_file(fs::path(*holder) / relative, copy);
            moved_.push_back({copy.string(), text_of(it->path())});
        }
    }
    // Handed over only now, since the search above needs the machine's layers without `root` among
    // them.
    layers_ = std::move(layers);
    layers_.insert(layers_.begin(), root);
    after_ = std::move(after);
}

bool MovedLayers::move() const
{
    bool ok = true;
    // The write stands before `&& ok`, so one failure does not keep the remaining files from being
    // written.
    for (const Moved& m : moved_)
        ok = write_in_place(m.copy, m.text) && ok;
    std::vector<std::string> roots = after_;
    for (const auto& layer : meter::platform::layers())
        roots.push_back(layer);
    meter::platform::set_layers(std::move(roots));
    return ok;
}

} // namespace test_kit
