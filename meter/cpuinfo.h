// SPDX-License-Identifier: GPL-2.0-or-later
// Processor identification from /proc/cpuinfo.
#pragma once

#include <array>
#include <map>
#include <optional>

#include "catalogue.h"
#include "fixed_limits.h"

namespace meter {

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
