// SPDX-License-Identifier: GPL-2.0-or-later
// strayfork end to end: the parent leaves at once, the child is adopted by
// this test (made the nearest subreaper) and says so after its sleep.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/spawn.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start)); // an unterminated tail shows as its own line
    return lines;
}

// The process id after an exact prefix; empty unless the rest is all digits.
std::optional<int> id_after(const std::string& line, const std::string& prefix)
{
    if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string digits = line.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
        return std::nullopt;
    return std::stoi(digits);
}

auto has_lines(std::size_t n)
{
    return [n](const std::string& out) { return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= n; };
}

TEST(Strayfork, OrphanedChildIsAdoptedByTheNearestSubreaper)
{
    const test_kit::Subreaper subreaper;
    const int self = static_cast<int>(::getpid());
    test_kit::Child run(STRAYFORK_PATH, {});
    ASSERT_EQ(run.start_error(), "");
    const int parent = static_cast<int>(run.pid());

    // The parent's lines reach the pipe when it exits, at once.
    ASSERT_TRUE(run.read_until(has_lines(2), 10s)) << run.out();
    EXPECT_EQ(run.reap(), 0);
    EXPECT_EQ(run.out(), "I am the parent, my process id is " + std::to_string(parent) +
                             "\nthe parents parent process id is " + std::to_string(self) + "\n");

    // The child's lines wait in its stdio buffer until it exits, 20 s on.
    EXPECT_FALSE(run.read_until(has_lines(3), 1s)) << run.out();
    ASSERT_TRUE(run.read_to_end(60s));
    EXPECT_EQ(run.err(), "");

    const auto lines = split_lines(run.out());
    ASSERT_EQ(lines.size(), 6U) << run.out();
    const auto child = id_after(lines[2], "I am the child, my process id is ");
    const auto first_parent = id_after(lines[3], "the child\xE2\x80\x99s parent process id is ");
    const auto child_again = id_after(lines[4], "I am the child, my process id is ");
    const auto last_parent = id_after(lines[5], "I am the child, parent's  process id is ");
    ASSERT_TRUE(child && first_parent && child_again && last_parent) << run.out();
    EXPECT_NE(*child, parent);
    EXPECT_EQ(*child_again, *child);
    // Before the sleep the parent may or may not have left already; once it
    // has, the child belongs to this process.
    EXPECT_TRUE(*first_parent == parent || *first_parent == self) << *first_parent;
    EXPECT_EQ(*last_parent, self);

    // Adopted, the child is this process's to reap.
    int status = 0;
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
