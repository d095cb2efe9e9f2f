// SPDX-License-Identifier: GPL-2.0-or-later
// share_spinner THREADS SECONDS: keeps THREADS threads busy for SECONDS of
// wall time, then exits. Its CPU and priority are the test's to set.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const int threads = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    if (threads < 1 || seconds <= 0.0)
        return 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto spin = [until] {
        std::atomic<unsigned long> turns{0};
        while (std::chrono::steady_clock::now() < until)
            turns.fetch_add(1, std::memory_order_relaxed);
    };
    // The main thread only waits: without inherited counters its threads'
    // time would go uncounted.
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back(spin);
    for (auto& t : running)
        t.join();
    return 0;
}
