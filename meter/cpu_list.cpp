// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/cpu_list.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace meter {
namespace {

bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A CPU number at `p`, advancing it past the digits; false when there are
// none or the number lies beyond kMaxListedCpu.
bool cpu_number(const char*& p, int& value)
{
    if (!is_digit(*p))
        return false;
    int number = 0;
    for (; is_digit(*p); ++p) {
        number = number * 10 + (*p - '0');
        if (number > kMaxListedCpu)
            return false;
    }
    value = number;
    return true;
}

// White space, then the end of the text.
bool only_space_left(const char* p)
{
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    return *p == '\0';
}

// The items of a list, each a CPU or a range of them, into `cpus`.
bool parse_items(const char* p, std::vector<int>& cpus)
{
    if (only_space_left(p))
        return true;
    for (;;) {
        int first = 0;
        if (!cpu_number(p, first))
            return false;
        int last = first;
        if (*p == '-') {
            ++p;
            if (!cpu_number(p, last) || last < first)
                return false;
        }
        // The kernel lists in ascending order, each CPU once: a list that
        // goes back is no kernel's, and refusing it bounds the work by
        // kMaxListedCpu whatever the text.
        if (!cpus.empty() && first <= cpus.back())
            return false;
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.push_back(cpu);
        if (*p != ',')
            return only_space_left(p);
        ++p;
    }
}

} // namespace

bool parse_cpu_list(const char* text, std::vector<int>& cpus)
{
    cpus.clear();
    if (parse_items(text, cpus))
        return true;
    cpus.clear();
    return false;
}

bool read_cpu_list_at(const platform::Dir& dir, const char* relative, std::vector<int>& cpus, int& open_errno)
{
    cpus.clear();
    // Not cleared first: the read terminates what it read, and no more is looked at.
    const auto text = std::make_unique_for_overwrite<char[]>(kCpuListBytes);
    const ssize_t got = platform::read_file_at(dir, relative, text.get(), kCpuListBytes);
    open_errno = got < 0 ? errno : 0;
    // A list that fills the buffer may have been cut; one with a NUL in it is no list.
    if (got < 0 || static_cast<std::size_t>(got) + 1 >= kCpuListBytes ||
        std::strlen(text.get()) != static_cast<std::size_t>(got))
        return false;
    return parse_cpu_list(text.get(), cpus);
}

} // namespace meter
