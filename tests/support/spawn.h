// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a built program in a child process, as a shell would, and collects
// what it writes. Its stdout can be a terminal or a sink that fails every
// write instead of a pipe, its process or thread creation can be made to
// fail, and its sleeps can be made to end at once.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_kit {

using std::chrono::milliseconds;

// Which of the program's clone calls fail with EAGAIN.
enum class Refuse { nothing, forks, threads };

// Where the program's stdout goes.
enum class Stdout {
    pipe,        // a pipe that this process reads
    terminal,    // a pseudo-terminal (line-buffered stdio)
    full,        // /dev/full: every write fails with ENOSPC
    closed_pipe, // a pipe whose reader has gone, SIGPIPE ignored: writes fail with EPIPE
};

struct SpawnOptions {
    Refuse refuse = Refuse::nothing;
    Stdout out = Stdout::pipe;
    bool instant_sleeps = false; // sleep() returns at once, as if its time had passed
};

class Child {
public:
    // Starts path with argv[0] = path and then args; stdin is /dev/null.
    Child(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options = {});
    ~Child(); // a child not yet reaped is killed and reaped
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Why the program did not start; empty when it did.
    const std::string& start_error() const { return start_error_; }
    // A seccomp filter (a refusal, instant sleeps) could not be installed
    // here (a reason to skip).
    bool refusal_unavailable() const { return refusal_unavailable_; }

    // Reads stdout and stderr until done(stdout so far) holds, both streams
    // end, or the limit passes; returns done(stdout so far).
    bool read_until(const std::function<bool(const std::string&)>& done, milliseconds limit);
    // Reads both streams to their ends; false when the limit passed first.
    bool read_to_end(milliseconds limit);
    // Waits for the child to end; its exit status, or 128 + signal number.
    int reap();
    // Sends the signal, then reaps.
    int stop(int signal = SIGKILL);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::string start_error_;
    bool refusal_unavailable_ = false;
};

struct SpawnOutcome {
    std::string out;
    std::string err;
    int status = -1;
    std::string start_error;
};

// Runs the program to its end; a run over the limit is killed (status 137).
SpawnOutcome run_to_end(const std::string& path, const std::vector<std::string>& args, milliseconds limit);

// While it lives, this process adopts the orphans among its descendants.
class Subreaper {
public:
    Subreaper();
    ~Subreaper(); // reaps adopted children that have ended
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

} // namespace test_kit
