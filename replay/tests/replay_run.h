// SPDX-License-Identifier: GPL-2.0-or-later
// The built wattprobe-replay, run as a user runs it, under timeout(1): one
// that hangs ends as 124 instead of holding the suite.
#pragma once

#include <string>
#include <vector>

#include "tests/support/golden.h"

namespace replay_test {

inline test_kit::Outcome replay(const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv{"timeout", "-k", "5", "20", WATTPROBE_REPLAY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_kit::run_program("/usr/bin/timeout", argv, input);
}

} // namespace replay_test
