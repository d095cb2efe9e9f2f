// SPDX-License-Identifier: GPL-2.0-or-later
#include "replay/fakes/perf_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "meter/platform.h"
#include "replay/fakes/moving_counters.h"

namespace fakes {

// Plays the kernel's side of perf events from a script and records the calls, failed ones
// included. install_perf hooks a PerfKernel into the platform's calls and returns it for
// inspection. perf_event_open stores the script's answer under a new descriptor, read serves the
// count from that answer, and close takes the descriptor off the open list.
long PerfKernel::perf_event_open(perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags)
{
    const PerfAnswer answer = script(cpu, attr->config);
    PerfOpenCall call{*attr, pid, cpu, group_fd, flags, -1};
    const std::string what = std::to_string(cpu) + " " + std::to_string(attr->config);
    if (answer.error != 0) {
        opens.push_back(call);
        log.push_back("refuse " + what);
        errno = answer.error;
        return -1;
    }
    // close leaves the entry in counters, so the size keeps growing and a closed descriptor's
    // number is not handed out again.
    const int fd = kFirstPerfFd + static_cast<int>(counters.size());
    counters[fd] = answer;
    if (answer.per_second != 0)
        opened_ns[fd] = meter::platform::monotonic_ns();
    open_fds.push_back(fd);
    call.result = fd;
    opens.push_back(call);
    log.push_back("open " + what + " -> " + std::to_string(fd));
    return fd;
}

ssize_t PerfKernel::read(int fd, void* buf, std::size_t count)
{
    reads.push_back(fd);
    log.push_back("read " + std::to_string(fd));
    if (std::find(open_fds.begin(), open_fds.end(), fd) == open_fds.end()) {
        errno = EBADF;
        return -1;
    }
    const PerfAnswer& answer = counters.at(fd);
    // Caught before the cast below, which would turn a negative read_size into a huge one.
    if (answer.read_size < 0) {
        errno = EIO;
        return -1;
    }
    std::int64_t value = answer.count;
    // The count moves from the time its event was opened: 100 at 50 a second reads 200 after 2 s.
    // A negative start is raised to 0, and modulus 0 wraps at 2^63, so the result fits an int64.
    if (answer.per_second != 0)
        value = static_cast<std::int64_t>(
            MovingCounter{static_cast<std::uint64_t>(std::max<std::int64_t>(answer.count, 0)),
                          static_cast<std::uint64_t>(answer.per_second), 0}
                .at(meter::platform::monotonic_ns() - opened_ns.at(fd)));
    // The smallest size wins: a read_size of 4 gives a short read, and neither buf nor value is
    // overrun.
    const auto n = std::min({static_cast<std::size_t>(answer.read_size), count, sizeof value});
    std::memcpy(buf, &value, n);
    return static_cast<ssize_t>(n);
}

int PerfKernel::close(int fd)
{
    closes.push_back(fd);
    log.push_back("close " + std::to_string(fd));
    const auto it = std::find(open_fds.begin(), open_fds.end(), fd);
    if (it == open_fds.end()) {
        errno = EBADF;
        return -1;
    }
    open_fds.erase(it);
    return 0;
}

std::shared_ptr<PerfKernel> install_perf(PerfScript script)
{
    auto kernel = std::make_shared<PerfKernel>();
    kernel->script = std::move(script);

    auto calls = meter::platform::syscalls();
    calls.perf_event_open = [kernel](perf_event_attr* attr, pid_t pid, int cpu, int group_fd, unsigned long flags) {
        return kernel->perf_event_open(attr, pid, cpu, group_fd, flags);
    };
    // The capture copies the earlier read before the assignment replaces it.
    calls.read = [kernel, inner = calls.read](int fd, void* buf, std::size_t count) -> ssize_t {
        if (kernel->owns(fd))
            return kernel->read(fd, buf, count);
        return inner ? inner(fd, buf, count) : ::read(fd, buf, count);
    };
    calls.close = [kernel, inner = calls.close](int fd) {
        if (kernel->owns(fd))
            return kernel->close(fd);
        return inner ? inner(fd) : ::close(fd);
    };
    meter::platform::set_syscalls(std::move(calls));
    return kernel;
}

} // namespace fakes
