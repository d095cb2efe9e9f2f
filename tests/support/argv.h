// An argument vector for exec or main: pointers into `words`, which must
// outlive it, ended by a null pointer. Header-only so that test code which
// links nothing of the golden runner can use it too.
#pragma once

#include <string>
#include <vector>

namespace test_support {

inline std::vector<char*> argv_of(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace test_support
