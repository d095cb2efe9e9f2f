// SPDX-License-Identifier: GPL-2.0-or-later
// /proc/cpuinfo: the one scanner of its lines, and what is read with it
// (wattprobe's processor identification, the cores of the CPUs; processor.h
// describes the processor for the other programs).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>

#include "meter/catalogue.h"
#include "meter/fixed_limits.h"
#include "meter/platform.h"

namespace meter {

// The lines of /proc/cpuinfo as fgets with a kLineLen buffer hands them
// out: up to and with a newline, or kLineLen-1 characters, whichever comes
// first. cpuinfo lists every CPU and runs to megabytes on a large machine:
// it is read in large blocks, and only the lines asked for are copied.
class CpuinfoLines {
public:
    struct Line {
        const char* text; // NUL-terminated copy; a NUL in the line ends it early
        std::size_t size; // the line's bytes, NULs included
        bool continued;   // the rest of a line longer than the buffer
    };

    CpuinfoLines();
    bool opened() const { return file_.valid(); }
    // The next line that starts with one of `keys` (every line when there
    // are none), or nothing at the end of the file.
    std::optional<Line> next(std::initializer_list<std::string_view> keys = {});

private:
    static constexpr std::size_t kPiece = kLineLen - 1;
    static constexpr std::size_t kReadBlock = std::size_t{64} << 10;

    std::optional<std::string_view> piece();
    bool fill();

    platform::Fd file_;
    std::array<char, kReadBlock> block_{};
    std::array<char, kLineLen> carry_{};
    std::array<char, kLineLen> line_{};
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool line_open_ = false; // the last piece ended without its newline
};

struct CpuIdentity {
    enum class Verdict {
        no_file,      // /proc/cpuinfo could not be opened
        not_intel,    // a vendor line named another vendor: `text`
        wrong_family, // a family line held another family: `family`, or `text` when no int
        identified,   // read to the end: `model` and its `row`, null when not named
    };
    Verdict verdict = Verdict::no_file;
    std::array<char, kNameLen> text{};
    std::optional<int> family;
    int model = -1;               // the last model line's number, -1 when none held one
    const Model* row = nullptr;
};

// Reads /proc/cpuinfo line by line as an 8192-byte line buffer takes it;
// stops at the first line naming another vendor or family.
CpuIdentity identify_cpu();

// Each CPU's "core id" by its "processor" number, for the CPUs whose block
// has one; empty when /proc/cpuinfo cannot be opened.
std::map<int, int> cpuinfo_core_ids();

// The number after the line's first `words` words, read as "%d" reads it
// (white space, a sign, decimal digits), or nothing when there is none or it
// does not fit an int, where "%d" would be undefined.
std::optional<int> number_after_words(const char* line, int words);

} // namespace meter
