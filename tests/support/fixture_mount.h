// SPDX-License-Identifier: GPL-2.0-or-later
// A fixture machine put in front of the kernel paths a built program reads,
// in a private mount namespace: for end-to-end runs of the programs
// themselves, which always read the live paths. Needs CAP_SYS_ADMIN.
// Header-only, for any test code (link mount_ns).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/golden.h"
#include "tests/support/mount_ns.h"

namespace test_kit {

// Merges fixture layers (under tests/fixtures, or absolute) into one tree at
// `root`: earlier layers win.
inline void merge_layers(const std::vector<std::string>& layers, const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        fs::copy(fixture(*it), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Puts a FIFO in place of each file, for serve_fifos to feed.
inline ::testing::AssertionResult make_fifos(const std::vector<std::filesystem::path>& files)
{
    for (const auto& file : files) {
        std::filesystem::remove(file);
        if (::mkfifo(file.c_str(), 0644) != 0)
            return ::testing::AssertionFailure() << "mkfifo " << file << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// Counters that move: each FIFO of `script` hands out its value when the
// program opens it, in the script's order. The thread counts in `served`
// the values it handed out; join it after the run.
using FifoScript = std::vector<std::pair<std::filesystem::path, const char*>>;
inline std::thread serve_fifos(const FifoScript& script, std::size_t& served)
{
    return std::thread([&script, &served] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const auto& [fifo, value] : script) {
            int fd = -1;
            // No reader yet: ENXIO. Poll rather than block, so a failed run cannot hang the test.
            while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fd < 0)
                return;
            const auto length = std::strlen(value);
            const bool ok = ::write(fd, value, length) == static_cast<ssize_t>(length);
            ::close(fd);
            if (!ok)
                return;
            ++served;
        }
    });
}

} // namespace test_kit
