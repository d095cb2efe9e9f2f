// SPDX-License-Identifier: GPL-2.0-or-later
// The answers of a machine's perf_event_open, as wattprobe-capture records
// them beside a captured tree ("perf-counters"), turned into a script for
// the perf fake. One line per counter:
//
//     # comment
//     0 2 81604378624      cpu, config (signed, as wattprobe prints it), count
//     0 4 EINVAL           the open failed with that errno
//     1 2 short 4          the read returned 4 bytes
//     1 3 read EIO         the read failed
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "common/errno_name.h"
#include "replay/fakes/perf_fake.h"

namespace fakes {

using PerfKey = std::pair<int, std::int64_t>; // cpu, config
using PerfAnswers = std::map<PerfKey, PerfAnswer>;

// Reads the table in `in` (the file `path`) into `answers`; "" or, for the
// first line it cannot read, `path:line: cannot read "text"`.
inline std::string parse_perf_table(const std::string& path, std::istream& in, PerfAnswers& answers)
{
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        const auto bad = [&] { return path + ":" + std::to_string(line_no) + ": cannot read \"" + line + "\""; };
        std::istringstream words(line.substr(0, line.find('#')));
        long long cpu = 0;
        long long config = 0;
        std::string answer;
        if (!(words >> cpu))
            continue;
        std::string rest;
        if (!(words >> config >> answer) || cpu < -1 || cpu > 1 << 20 || config < INT32_MIN || config > INT32_MAX)
            return bad();
        std::getline(words, rest);
        PerfAnswer a;
        std::istringstream tail(rest);
        std::string argument;
        tail >> argument;
        if (answer == "short" && argument.size() == 1 && argument[0] >= '0' && argument[0] <= '7') {
            a.read_size = argument[0] - '0';
        } else if (answer == "read" && common::errno_value(argument) != 0) {
            a.read_size = -1;
        } else if (const int error = common::errno_value(answer); error != 0 && argument.empty()) {
            a.error = error;
        } else if (argument.empty() && !answer.empty() &&
                   answer.find_first_not_of("-0123456789") == std::string::npos) {
            // The whole word is the count: "5-3" is no count of 5.
            std::size_t used = 0;
            try {
                a.count = std::stoll(answer, &used);
            } catch (const std::exception&) {
                return bad();
            }
            if (used != answer.size())
                return bad();
        } else {
            return bad();
        }
        answers[{static_cast<int>(cpu), config}] = a;
    }
    return {};
}

// Reads the table at `path` into `answers`; "" or what could not be read.
inline std::string load_perf_table(const std::string& path, PerfAnswers& answers)
{
    std::ifstream in(path);
    if (!in)
        return "cannot open " + path;
    return parse_perf_table(path, in, answers);
}

// The answers of counters that count on from their open: each count read
// after the capture's second becomes the count of every second.
inline void count_from_open(PerfAnswers& answers)
{
    for (auto& [key, answer] : answers)
        if (answer.error == 0 && answer.read_size == 8 && answer.count > 0) {
            answer.per_second = answer.count;
            answer.count = 0;
        }
}

// A script answering from the table; a counter the table lacks (the tree was
// changed after the capture) is refused with ENOENT, as no PMU would open it.
inline PerfScript perf_script(PerfAnswers answers)
{
    return [answers = std::move(answers)](int cpu, std::uint64_t config) {
        const auto it = answers.find({cpu, static_cast<std::int64_t>(config)});
        if (it != answers.end())
            return it->second;
        PerfAnswer refused;
        refused.error = ENOENT;
        return refused;
    };
}

} // namespace fakes
