// SPDX-License-Identifier: GPL-2.0-or-later
// multistrip: the rectangle-rule sum of monostrip, in double precision, run
// whole by every one of a chosen number of POSIX threads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <pthread.h>

#include "integration/count_arg.h"
#include "common/elapsed.h"
#include "common/finish_stdout.h"
#include "integration/integrand.h"

// A count of 0 gives an infinite width, which no rectangle ever uses.
static_assert(std::numeric_limits<double>::is_iec559);

namespace {

// The handles of all threads exist at once; beyond this many the run is refused.
constexpr std::int32_t MAX_THREADS = 1024;

std::int32_t a = 0;
std::int32_t b = 1;
double iterations = 0;
std::int32_t NUM_THREADS = 0;
double h = 0;
double sumOfRectangles = 0;
pthread_mutex_t myMutex;

thread_local double areaThread = 0;
thread_local double areaThreadTotal = 0;

// Holds myMutex for one scope.
class MutexLock {
public:
    MutexLock() { pthread_mutex_lock(&myMutex); }
    ~MutexLock() { pthread_mutex_unlock(&myMutex); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
};

// The clock call writes its stamp from uninstrumented code; copying it into
// tv1 and tv2 here keeps those stores visible to ThreadSanitizer.
timeval clock_now()
{
    timeval now{};
    common::stamp_now(now);
    return now;
}

void* protectedThreadFunc(void* /*arg*/)
{
    {
        // Every thread stamps the start; the lock keeps the stamps apart.
        const MutexLock lock;
        common::tv1 = clock_now();
    }

    for (std::int32_t i = 0; static_cast<double>(i) <= iterations - 1.0; ++i) {
        areaThread = integration::func(static_cast<double>(i - 1) * h + static_cast<double>(a)) * h;
        areaThreadTotal = areaThreadTotal + areaThread;
    }

    const MutexLock lock;
    sumOfRectangles = 4.0 * areaThreadTotal;
    common::tv2 = clock_now();
    return nullptr;
}

int run(int argc, char** argv)
{
    common::clear_elapsed();
    if (argc < 3) {
        std::puts("Please specify the iterations or threads");
        return -1;
    }

    const auto count = integration::readCount(argv[1]);
    if (!count) {
        std::fputs("multistrip: the rectangle count must lie between -2147483648 and 2147483647"
                   " (below 2^31)\n",
                   stderr);
        return -1;
    }
    const auto threads = integration::readCount(argv[2]);
    if (!threads || *threads > MAX_THREADS) {
        std::fprintf(stderr, "multistrip: the thread count must lie between -2147483648 and %d"
                             " (at most %d threads)\n",
                     MAX_THREADS, MAX_THREADS);
        return -1;
    }
    iterations = *count;
    NUM_THREADS = *threads;
    h = static_cast<double>(b - a) / iterations;

    pthread_mutex_init(&myMutex, nullptr);

    std::unique_ptr<pthread_t[]> handles;
    if (NUM_THREADS > 0)
        handles = std::make_unique<pthread_t[]>(static_cast<std::size_t>(NUM_THREADS));
    for (std::int32_t t = 0; t < NUM_THREADS; ++t) {
        if (pthread_create(&handles[static_cast<std::size_t>(t)], nullptr, protectedThreadFunc,
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(t))) != 0) {
            // The threads already started end with the process.
            std::printf("Error in creating the threads: %d\n", t);
            std::exit(-1);
        }
    }
    for (std::int32_t t = 0; t < NUM_THREADS; ++t) {
        const int rc = pthread_join(handles[static_cast<std::size_t>(t)], nullptr);
        if (rc != 0)
            std::printf("Well..... some problem at thread id %d, error no: %d\n", t, rc);
    }

    pthread_mutex_destroy(&myMutex);

    std::printf("Computed Sum for Rectangular Decomposition: %f\n", sumOfRectangles);
    common::report_elapsed();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return common::finish_stdout("multistrip", run(argc, argv));
}
