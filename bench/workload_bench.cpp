// SPDX-License-Identifier: GPL-2.0-or-later
// Times what users measure the energy of: monostrip and multistrip as built
// (the programs themselves, run once per iteration), the timed quicksort of
// the sorting library, and the same loops in plain C built at -O2.
//
// A program's iteration time is the figure it prints itself, which spans its
// summation only; the whole run, start and exit included, is "process_s".
// Every multistrip thread computes the whole sum, so up to the number of
// cores the ideal time is the same for every thread count; the C threads
// show what the machine itself gives. On a shared machine run with
// --benchmark_repetitions=N: the "min" row is the least disturbed run.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "bench/reference_loops.h"
#include "sorting/sorting.h"

extern char** environ;

namespace {

// Goes to the programs as text and to the C loops as a number, so their sums and times are for the
// same work.
constexpr std::int32_t kRectangles = 100'000'000;
constexpr std::int64_t kSortValues = 10'000'000;
constexpr int kIterations = 3;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ProgramRun {
    std::string error; // empty when the run went as expected
    std::string sum;   // the printed sum, as printed
    double reported_s = 0;
    double process_s = 0;
};

// Spawns the program with its standard output on a pipe, reads that to the end, reaps the child
// and then parses the text. A failure on the way comes back in error, with the times not to be
// used.
ProgramRun run_program(const char* path, const std::vector<std::string>& args)
{
    ProgramRun run;
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    const std::vector<char*> argv = common::argv_of(words);

    std::array<int, 2> out{};
    // Close-on-exec keeps both pipe ends out of the program; the copy that adddup2 puts on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        run.error = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        std::array<char, 512> buf{};
        ssize_t n = 0;
        // Ends at end of file, which can come because the parent has closed its own write end
        // above. Reading comes before waitpid, as a child that filled the pipe would block and
        // never exit. An interrupted read is tried again.
        while ((n = ::read(out[0], buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno. No child exists here, so there is nothing to reap.
    if (rc != 0) {
        run.error = std::string("cannot start ") + path + ": " + std::strerror(rc);
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.process_s = seconds_since(start);

    std::array<char, 64> sum{};
    // Both conversions have to succeed, so a run that exits with 0 but prints something else is an
    // error too. The width 63 leaves room for the terminator in the 64 bytes. The sum stays text,
    // to be compared digit for digit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "Computed Sum for Rectangular Decomposition: %63s\nTime elapsed = %lf seconds",
                    sum.data(), &run.reported_s) != 2)
        run.error = std::string(path) + " failed: " + text;
    run.sum = sum.data();
    return run;
}

// Six decimals, to match the sum as the programs print it: 1.5 becomes 1.500000. A difference
// beyond the sixth decimal shows up only if it changes the rounding.
std::string printed(double value)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%f", value);
    return text.data();
}

// Runs the program and checks its sum against the C reference's.
void program(benchmark::State& state, const char* path, std::vector<std::string> args, std::string expected)
{
    double process_s = 0;
    for (auto _ : state) {
        const auto run = run_program(path, args);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        if (run.sum != expected) {
            state.SkipWithError(("sum " + run.sum + " differs from the C reference's " + expected).c_str());
            return;
        }
        // The row's time is the figure the program printed, while process_s adds up the whole runs
        // and is divided by the iterations at the end.
        state.SetIterationTime(run.reported_s);
        process_s += run.process_s;
    }
    state.counters["process_s"] = benchmark::Counter(process_s, benchmark::Counter::kAvgIterations);
}

template <typename Loop>
void reference(benchmark::State& state, Loop loop)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = loop(kRectangles);
        state.SetIterationTime(seconds_since(start));
        // Uses the result after the clock has been read, so the compiler cannot drop the loop as
        // dead code and the time does not include this step.
        benchmark::DoNotOptimize(result);
    }
}

void reference_in_threads(benchmark::State& state, std::int32_t threads)
{
    for (auto _ : state) {
        // The time is taken inside reference_threads and so includes creating and joining the
        // threads; a negative value means failure.
        const double seconds = reference_threads(kRectangles, threads);
        if (seconds < 0) {
            state.SkipWithError("cannot start the threads");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

// The values that top_level sorts: rand() after a seed (fixed here).
const std::vector<std::int32_t>& sort_input()
{
    // Filled on the first call and then shared, so the library's sort and the C one get the same
    // values in the same order.
    static const std::vector<std::int32_t> values = [] {
        std::vector<std::int32_t> v(static_cast<std::size_t>(kSortValues));
        std::srand(1);
        for (auto& x : v)
            x = std::rand();
        return v;
    }();
    return values;
}

template <typename Sort>
void sort(benchmark::State& state, Sort sorter)
{
    std::vector<std::int32_t> work;
    for (auto _ : state) {
        // A fresh copy for each iteration, made before the clock starts; without it the second
        // iteration would sort values already in order.
        work = sort_input();
        const auto start = Clock::now();
        sorter(work.data(), 0, kSortValues - 1);
        state.SetIterationTime(seconds_since(start));
    }
    // Checks what the last iteration left, outside the timed part.
    if (!sorting::sort_verify(work.data(), kSortValues))
        state.SkipWithError("not sorted");
}

int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, which can be fewer than the machine has. If the
    // mask cannot be read, one core is assumed.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

void configure(benchmark::internal::Benchmark* b)
{
    // Manual time makes the library take what SetIterationTime was given, so a benchmark
    // registered through here has to call it in each iteration.
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const std::string rectangles = std::to_string(kRectangles);
    // The expected sums are computed once, before the benchmarks start, so this wait is in none of
    // their times.
    const std::string float_sum = printed(static_cast<double>(reference_float_sum(kRectangles)));
    const std::string double_sum = printed(reference_double_sum(kRectangles));

    configure(benchmark::RegisterBenchmark(("monostrip/rectangles:" + rectangles).c_str(), program,
                                           MONOSTRIP_PATH, std::vector<std::string>{rectangles}, float_sum));
    configure(benchmark::RegisterBenchmark(("c_float_loop/rectangles:" + rectangles).c_str(), reference<float (*)(std::int32_t)>,
                                           reference_float_sum));

    // The set drops a repeated count, which would register the same benchmark name twice: 4 usable
    // cores give 1, 2, 4 and 8 give 1, 2, 4, 8.
    const std::set<int> threads{1, 2, 4, usable_cores()};
    // The expected sum is the same for each thread count, as a thread computes the whole sum and
    // not a share of it.
    for (const int t : threads)
        configure(benchmark::RegisterBenchmark(
            ("multistrip/rectangles:" + rectangles + "/threads:" + std::to_string(t)).c_str(), program,
            MULTISTRIP_PATH, std::vector<std::string>{rectangles, std::to_string(t)}, double_sum));
    configure(benchmark::RegisterBenchmark(("c_double_loop/rectangles:" + rectangles).c_str(),
                                           reference<double (*)(std::int32_t)>, reference_double_sum));
    for (const int t : threads)
        configure(benchmark::RegisterBenchmark(
            ("c_double_threads/rectangles:" + rectangles + "/threads:" + std::to_string(t)).c_str(),
            reference_in_threads, t));

    const std::string values = std::to_string(kSortValues);
    // Both sorts go through the same instantiation with the same pointer type, so the harness
    // around them is identical.
    configure(benchmark::RegisterBenchmark(("quickSort/values:" + values).c_str(),
                                           sort<void (*)(std::int32_t*, std::int32_t, std::int64_t)>, sorting::quickSort));
    configure(benchmark::RegisterBenchmark(("c_quick_sort/values:" + values).c_str(),
                                           sort<void (*)(std::int32_t*, std::int32_t, std::int64_t)>,
                                           reference_quick_sort));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
