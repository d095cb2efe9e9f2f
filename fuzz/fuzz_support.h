// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the fuzz targets: findings, a private fixture tree and
// the splitting of one input into several files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "meter/catalogue.h"

namespace fuzz {

// Ends the run as a finding. The message goes to the sanitizer's report
// stream, which libFuzzer keeps open under -close_fd_mask, then the process
// aborts so libFuzzer saves the input.
[[noreturn]] void finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A directory laid out like a filesystem root, made once under $TMPDIR (else
// /dev/shm, else /tmp) and removed at exit or at a finding (a sanitizer's
// report ends the process without it, and leaves the tree behind). Files are rewritten only when
// their content changes, so a run that differs from the last in one file
// costs one write.
class Tree {
public:
    explicit Tree(const char* tag);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& root() const { return root_; }

    // `path` is a kernel path ("/sys/..."); its directories are made as needed.
    void put(const std::string& path, std::string_view content);
    void drop(const std::string& path);       // removes the file if there is one
    void make_dir(const std::string& path);   // with its parents
    void remove_dir(const std::string& path); // must hold nothing

    // Removes everything made so far; the destructor and a finding call it.
    void remove_all() noexcept;

private:
    std::string host(const std::string& path) const { return root_ + path; }

    // What is on disk, by kernel path. Entries stay once made and are only
    // marked absent: a run that frees what it did not allocate makes
    // libFuzzer stop for a full leak check.
    struct File {
        bool present = false;
        std::string content;
    };
    std::string root_;
    std::map<std::string, File> files_;
    std::map<std::string, bool> dirs_; // made and not removed since
};

// One input cut at `separator` into at most `pieces` pieces: the last piece
// keeps the rest, separators included, so it may hold raw bytes.
std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, char separator,
                                    std::size_t pieces);

// In a split input, this piece stands for a file that does not exist; a
// missing piece (fewer separators) means the same.
inline constexpr std::string_view kAbsent = "!";

// Puts the piece at `path`, or removes the file when the piece says absent.
void place(Tree& tree, const std::string& path, const std::vector<std::string_view>& pieces, std::size_t index);

// The C locale's white space, as the stdio conversions skip it.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The model numbers the meter names, from its catalogue.
constexpr std::array<int, meter::kModels.size()> named_models()
{
    std::array<int, meter::kModels.size()> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i)
        numbers[i] = meter::kModels[i].number;
    return numbers;
}
inline constexpr auto kNamedModels = named_models();

} // namespace fuzz

#define FUZZ_CHECK(condition, ...)                                                                            \
    do {                                                                                                      \
        if (!(condition))                                                                                     \
            ::fuzz::finding(__VA_ARGS__);                                                                     \
    } while (false)
