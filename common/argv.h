// SPDX-License-Identifier: GPL-2.0-or-later
// An argument vector for exec or main: pointers into `words`, which must
// outlive it, ended by a null pointer. Header-only, for the replay tool and
// any test code.
#pragma once

#include <string>
#include <vector>

namespace common {

inline std::vector<char*> argv_of(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace common
