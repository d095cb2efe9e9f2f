// SPDX-License-Identifier: GPL-2.0-or-later
// A scripted stand-in for the kernel's perf_event_open and the counters it
// hands out, installed on the platform seam.
//
// Each open is answered by the script from its CPU and config: refused with
// an errno, or a descriptor numbered from 2000 up whose read gives a chosen
// count (or a short or failing read). Reads and closes of any other
// descriptor go to the real calls, so stdio and the golden runner work on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <linux/perf_event.h>
#include <sys/types.h>

namespace fakes {

inline constexpr int kFirstPerfFd = 2000;

// How one perf_event_open call is answered.
struct PerfAnswer {
    int error = 0;            // errno to refuse with; 0 opens a counter
    std::int64_t count = 0;   // what the counter's read gives
    ssize_t read_size = 8;    // bytes the read returns: below 8 is short, -1 fails with EIO
    // The count grows by this much a second from the open, as a counter of
    // the power PMU counts the energy since it was opened; 0 keeps it still.
    std::int64_t per_second = 0;
};

using PerfScript = std::function<PerfAnswer(int cpu, std::uint64_t config)>;

struct PerfOpenCall {
    perf_event_attr attr;
    pid_t pid;
    int cpu;
    int group_fd;
    unsigned long flags;
    long result;
};

struct PerfKernel {
    PerfScript script;
    std::vector<PerfOpenCall> opens;
    std::map<int, PerfAnswer> counters; // every descriptor handed out
    std::map<int, std::int64_t> opened_ns; // when each counter that moves was opened
    std::vector<int> open_fds;      // handed out and not yet closed
    std::vector<int> reads;
    std::vector<int> closes;
    std::vector<std::string> log;   // "open 0 2 -> 2000", "read 2000", "close 2000", "refuse 0 2"

    long perf_event_open(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags);
    bool owns(int fd) const { return counters.count(fd) != 0; }
    ssize_t read(int fd, void* buf, std::size_t count);
    int close(int fd);
};

// Puts the fake on the seam, keeping any other fakes already there.
std::shared_ptr<PerfKernel> install_perf(PerfScript script);

} // namespace fakes
