// SPDX-License-Identifier: GPL-2.0-or-later
// A built program started in the background on a fixture machine, as a
// shell starts it: the machine bound over the kernel paths in the child's
// own mount namespace, standard input /dev/null, standard output and error
// in files, no signal blocked. Needs CAP_SYS_ADMIN (skip without it).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace test_kit {

// Puts the machine at `root` in front of the kernel paths and hides every
// other interface of the host (no perf PMU, no register devices), whatever
// this machine has.
bool enter_machine(const std::string& root);

struct Start {
    bool own_group = false;       // in its own process group, as a shell's job
    bool sigchld_ignored = false; // `trap '' CHLD` in a shell
    std::function<bool()> prepare = {}; // runs in the child once the machine is in place
};

// The program at `program` (also its argv[0]) with `args`; a child still
// running at the end is killed and reaped. A child that could not set up
// exits with kChildSetupFailed, kPrepareFailed or kExecFailed.
class Launched {
public:
    Launched(const std::string& program, const std::string& machine_root, const std::vector<std::string>& args,
             const Start& start = {});
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
    ~Launched();

    pid_t pid() const { return pid_; }
    // The exit status, or 128 + signal.
    int wait();
    // The exit status, or -1 when it had not ended within the limit.
    int wait_for(std::chrono::milliseconds limit);
    // Sends `signal`, then waits.
    int stop(int signal);
    bool running() const;

    std::string out() const;
    std::string err() const;

private:
    TempDir dir_;
    std::string out_ = dir_ / "out";
    std::string err_ = dir_ / "err";
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace test_kit
