// SPDX-License-Identifier: GPL-2.0-or-later
// ghostfork end to end: its child stays a zombie of ghostfork during the
// sleep. The test ends ghostfork early instead of waiting its 50 seconds; as
// the nearest subreaper it then inherits the zombie and reaps it.
#include <chrono>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/spawn.h"

namespace {

using namespace std::chrono_literals;

struct ProcState {
    int pid = 0;
    char state = '?';
    int ppid = 0;
};

// Fields 1, 3 and 4 of /proc/PID/stat; the name in parentheses may hold anything.
std::optional<ProcState> proc_state(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    ProcState s{pid};
    std::istringstream rest(text.substr(close + 1));
    if (!(rest >> s.state >> s.ppid))
        return std::nullopt;
    return s;
}

std::optional<ProcState> child_of(int parent)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto s = proc_state(std::stoi(name));
        if (s && s->ppid == parent)
            return s;
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits until ghostfork has a zombie child and is itself asleep (so its
// line has been written); the zombie's process id.
std::optional<int> zombie_of_sleeping(int ghost)
{
    std::optional<ProcState> zombie;
    const bool seen = eventually(
        [&] {
            zombie = child_of(ghost);
            const auto self = proc_state(ghost);
            return zombie && zombie->state == 'Z' && self && self->state == 'S';
        },
        10s);
    if (!seen)
        return std::nullopt;
    return zombie->pid;
}

void reap_adopted(int zombie)
{
    int status = 0;
    ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Ghostfork, ChildIsAZombieOfGhostforkDuringTheSleep)
{
    const test_kit::Subreaper subreaper;
    test_kit::Child ghost(GHOSTFORK_PATH, {}, {.out = test_kit::Stdout::terminal});
    ASSERT_EQ(ghost.start_error(), "");

    // On a terminal stdio writes the line out at once.
    ASSERT_TRUE(ghost.read_until([](const std::string& out) { return out == "parent\n"; }, 10s))
        << ghost.out();

    const auto zombie = zombie_of_sleeping(ghost.pid());
    ASSERT_TRUE(zombie) << "no zombie child of ghostfork seen";
    const auto seen = proc_state(*zombie);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->state, 'Z');
    EXPECT_EQ(seen->ppid, ghost.pid());

    EXPECT_EQ(ghost.stop(SIGKILL), 128 + SIGKILL);
    reap_adopted(*zombie);
    EXPECT_EQ(ghost.err(), "");
}

TEST(Ghostfork, RedirectedLineWaitsInTheStdioBuffer)
{
    const test_kit::Subreaper subreaper;
    test_kit::Child ghost(GHOSTFORK_PATH, {});
    ASSERT_EQ(ghost.start_error(), "");

    const auto zombie = zombie_of_sleeping(ghost.pid());
    ASSERT_TRUE(zombie) << "no zombie child of ghostfork seen";
    // Asleep, ghostfork has written its line, but only into the buffer.
    EXPECT_FALSE(ghost.read_until([](const std::string& out) { return !out.empty(); }, 200ms));

    // Killed before its exit, it never flushes.
    EXPECT_EQ(ghost.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(ghost.read_to_end(10s));
    EXPECT_EQ(ghost.out(), "");
    reap_adopted(*zombie);
}

} // namespace
