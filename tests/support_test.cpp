// SPDX-License-Identifier: GPL-2.0-or-later
// The test support's own promises: a skip names its reason and fails under
// WATTPROBE_REQUIRE_ALL_TESTS=1; the mount namespace probe asks the kernel,
// not the uid; an update of expected files never counts as a pass.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/golden.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

// The results that `body` reports, kept from the running test.
std::vector<::testing::TestPartResult> results_of(const std::function<void()>& body)
{
    ::testing::TestPartResultArray array;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &array);
        body();
    }
    std::vector<::testing::TestPartResult> results;
    for (int i = 0; i < array.size(); ++i)
        results.push_back(array.GetTestPartResult(i));
    return results;
}

// Sets an environment variable for one scope, restoring what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

void skip_for_a_missing_tool()
{
    WATTPROBE_SKIP() << "needs frobnicate, which is not installed";
}

TEST(Skip, NamesItsReasonAndFailsUnderTheSwitch)
{
    struct Case {
        const char* value;
        ::testing::TestPartResult::Type type;
    };
    const Case cases[] = {
        {nullptr, ::testing::TestPartResult::kSkip},
        {"0", ::testing::TestPartResult::kSkip},
        {"1", ::testing::TestPartResult::kFatalFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const ScopedEnv env("WATTPROBE_REQUIRE_ALL_TESTS", c.value);
        const auto results = results_of(skip_for_a_missing_tool);
        ASSERT_EQ(results.size(), 1U);
        EXPECT_EQ(results[0].type(), c.type);
        EXPECT_NE(std::string(results[0].message()).find("needs frobnicate, which is not installed"),
                  std::string::npos)
            << results[0].message();
    }
}

// Root that has lost CAP_SYS_ADMIN (a default container, say) is still uid 0:
// the probe must find that the kernel refuses, and say so.
TEST(MountNamespaceProbe, RefusesAProcessWithoutCapSysAdminWhateverItsUid)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            ::_exit(10);
        data[CAP_SYS_ADMIN / 32].effective &= ~(1U << (CAP_SYS_ADMIN % 32));
        data[CAP_SYS_ADMIN / 32].permitted &= ~(1U << (CAP_SYS_ADMIN % 32));
        if (::syscall(SYS_capset, &header, data) != 0)
            ::_exit(11);
        const std::string refusal = test_kit::probe_mount_namespace();
        ::_exit(refusal == "unshare(CLONE_NEWNS): Operation not permitted" ? 0 : 12);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: capget failed, 11: capset failed, 12: the probe did not refuse";
}

TEST(MountNamespaceProbe, AgreesWithTheCachedAnswer)
{
    EXPECT_EQ(test_kit::probe_mount_namespace(), test_kit::mount_namespace_refusal());
}

std::string text_of(const fs::path& path)
{
    bool found = false;
    return test_kit::read_file(path, found);
}

void write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A deliberately wrong expected file: without the switch it fails; with it,
// the file is rewritten and the check still does not pass; once rewritten, it
// passes with or without the switch.
TEST(GoldenUpdate, RewritingAWrongExpectedFileIsNotAPass)
{
    char dir[] = "/tmp/wattprobe-golden-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const fs::path base = fs::path(dir) / "case";
    write(base.string() + ".stdout", "wrong\n");
    write(base.string() + ".stderr", "");
    write(base.string() + ".status", "0\n");
    const test_kit::Outcome outcome{"right\n", "", 0};
    const auto check = [&] { test_kit::check_files(base, outcome); };

    {
        const ScopedEnv env("WATTPROBE_UPDATE_GOLDEN", nullptr);
        const auto results = results_of(check);
        ASSERT_EQ(results.size(), 1U);
        EXPECT_TRUE(results[0].failed());
        EXPECT_NE(std::string(results[0].message()).find("standard output"), std::string::npos);
        EXPECT_EQ(text_of(base.string() + ".stdout"), "wrong\n");
    }
    {
        const ScopedEnv env("WATTPROBE_UPDATE_GOLDEN", "1");
        const auto results = results_of(check);
        ASSERT_EQ(results.size(), 1U) << "only the file that differed is rewritten";
        EXPECT_TRUE(results[0].failed());
        EXPECT_NE(std::string(results[0].message()).find("updated " + base.string() + ".stdout"), std::string::npos)
            << results[0].message();
        EXPECT_EQ(text_of(base.string() + ".stdout"), "right\n");
        EXPECT_TRUE(results_of(check).empty()) << "nothing left to rewrite";
    }
    {
        const ScopedEnv env("WATTPROBE_UPDATE_GOLDEN", nullptr);
        EXPECT_TRUE(results_of(check).empty());
    }
    fs::remove_all(dir);
}

} // namespace
