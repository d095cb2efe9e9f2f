// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-run's JSON report over long runs: the peak memory of a report
// of N interval rows (-I 10 over N/100 seconds) on a 16-package machine
// with three domains a package. The report is written as the run goes, so
// 60000 rows (600 s) should take no more memory than 6000 (60 s).
//
// Each size runs in a child of its own, as peak memory only grows: the
// child reads its peak resident size (VmHWM) before the reporter starts and
// after it has finished, driving the reporter directly, as the sampler
// would, with the rows a 10 ms interval gives.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/report.h"

namespace {

constexpr int kPackages = 16;

class BenchSource final : public run::Source {
public:
    BenchSource()
    {
        for (int p = 0; p < kPackages; ++p)
            for (const char* domain : {"package", "cores", "dram"})
                channels_.push_back({p, domain});
    }
    const char* name() const override { return "powercap"; }
    void start() override {}
    void advance(run::Step&) override {}
};

// The peak resident size of this process so far, in KiB.
long peak_rss_kb()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return -1;
    std::array<char, 256> line{};
    long kb = -1;
    while (std::fgets(line.data(), line.size(), status) != nullptr)
        if (std::strncmp(line.data(), "VmHWM:", 6) == 0)
            kb = std::strtol(line.data() + 6, nullptr, 10);
    std::fclose(status);
    return kb;
}

// In the child: a whole -I 10 -x json report of `rows` rows to /dev/null;
// the peak before and after.
std::array<long, 2> report_of(long rows)
{
    const std::array<long, 2> none{-1, -1};
    std::FILE* out = std::fopen("/dev/null", "we");
    if (out == nullptr)
        return none;
    const BenchSource source;
    run::Options options;
    options.command = {"sleep", std::to_string(rows / 100)};
    options.format = run::Format::json;
    options.interval_ms = 10;
    const std::size_t channels = source.channels().size();
    std::array<long, 2> peak{peak_rss_kb(), 0};
    {
        run::Reporter reporter(out, options, source);
        run::IntervalRow row;
        row.length_s = 0.01;
        row.totals.reset(channels);
        run::RunResult result;
        result.launched = true;
        result.totals.reset(channels);
        for (long i = 1; i <= rows; ++i) {
            row.time_s = static_cast<double>(i) * 0.01;
            for (std::size_t c = 0; c < channels; ++c) {
                row.totals.joules[c] = 0.1 + 0.001 * static_cast<double>((i + static_cast<long>(c)) % 97);
                result.totals.joules[c] += row.totals.joules[c];
            }
            reporter.interval(row);
        }
        result.elapsed_s = static_cast<double>(rows) * 0.01;
        reporter.finish({result});
    }
    std::fclose(out);
    peak[1] = peak_rss_kb();
    return peak;
}

void BM_JsonReportPeakMemory(benchmark::State& state)
{
    const long rows = state.range(0);
    std::array<long, 2> peak{-1, -1};
    for (auto _ : state) {
        std::array<int, 2> result{};
        if (::pipe(result.data()) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(result[0]);
            const std::array<long, 2> got = report_of(rows);
            const bool sent = ::write(result[1], got.data(), sizeof got) == static_cast<ssize_t>(sizeof got);
            std::_Exit(sent ? 0 : 1);
        }
        ::close(result[1]);
        const bool read = ::read(result[0], peak.data(), sizeof peak) == static_cast<ssize_t>(sizeof peak);
        ::close(result[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak[0] < 0 || peak[1] < 0) {
            state.SkipWithError("the report's child failed");
            return;
        }
    }
    state.counters["peak_rss_kb"] = static_cast<double>(peak[1]);
    state.counters["report_rss_kb"] = static_cast<double>(peak[1] - peak[0]);
}

// 60 s and 600 s of -I 10.
BENCHMARK(BM_JsonReportPeakMemory)->Arg(6000)->Arg(60000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
