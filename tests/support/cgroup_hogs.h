// SPDX-License-Identifier: GPL-2.0-or-later
// Cgroups made for a test on this machine's kernel, and CPU hogs in them:
// each pinned to one CPU, busy a known fraction of the time. Root only.
// Header-only, for any test code.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_kit {

// A cgroup directory of the test's own, removed (after its tasks) at the end.
class TestCgroup {
public:
    TestCgroup(std::string path) : path_(std::move(path)) { made_ = std::filesystem::create_directory(path_); }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;
    ~TestCgroup() { remove(); }
    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    // Moves a task in.
    bool add(pid_t pid) const
    {
        std::ofstream procs(path_ + "/cgroup.procs");
        procs << pid << std::endl;
        return static_cast<bool>(procs);
    }
    // A cgroup empties a little after its last task is reaped.
    void remove()
    {
        if (!made_)
            return;
        for (int attempt = 0; attempt < 200 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        made_ = false;
    }

private:
    std::string path_;
    bool made_ = false;
};

// A child process in `cgroups`, pinned to `cpu`, busy `fraction` of every
// 10 ms; killed and reaped at the end.
class Hog {
public:
    Hog(const std::vector<const TestCgroup*>& cgroups, int cpu, double fraction)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            bool ok = ::sched_setaffinity(0, sizeof set, &set) == 0;
            for (const TestCgroup* cgroup : cgroups)
                ok = ok && cgroup->add(::getpid());
            const char byte = ok ? 'y' : 'n';
            if (::write(ready[1], &byte, 1) != 1 || !ok)
                ::_exit(1);
            ::close(ready[1]);
            constexpr std::int64_t kPeriodNs = 10000000;
            const auto busy_ns = static_cast<std::int64_t>(fraction * kPeriodNs);
            for (;;) {
                const std::int64_t start = now_ns();
                while (now_ns() - start < busy_ns) {
                }
                const std::int64_t rest = kPeriodNs - (now_ns() - start);
                if (rest > 0) {
                    const timespec pause{0, static_cast<long>(rest)};
                    ::nanosleep(&pause, nullptr);
                }
            }
        }
        ::close(ready[1]);
        char byte = 'n';
        started_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;
    ~Hog() { stop(); }
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Its time on a CPU so far, in nanoseconds (the scheduler's own count).
    std::int64_t cpu_ns() const
    {
        std::ifstream schedstat("/proc/" + std::to_string(pid_) + "/schedstat");
        std::int64_t ns = -1;
        schedstat >> ns;
        return ns;
    }

private:
    static std::int64_t now_ns()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    pid_t pid_ = -1;
    bool started_ = false;
};

} // namespace test_kit
