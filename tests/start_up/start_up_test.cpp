// SPDX-License-Identifier: GPL-2.0-or-later
// The start-up of the built wattprobe-run and wattprobe-exporter on made
// machines of up to 4096 CPUs, in private mount namespaces: every system
// call from the program's exec to the first process or thread it starts
// (the command, the sampler) is counted by tracing it, and the count stays
// within 300 and 40 a package whatever the CPUs.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <csignal>

#include "tests/support/launched.h"
#include "tests/support/made_machine.h"
#include "tests/support/skip.h"
#include "tests/support/system_calls.h"
#include "tests/support/temp_dir.h"

namespace {

// The bound is the programs' as users run them. Built with a sanitizer,
// each also runs the sanitizer's own start-up first (its shadow memory, a
// read of the process's maps), once whatever the machine: some 250 calls
// here, allowed for so that the per-package part is still what is held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerCalls = 300;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kSanitizerCalls = 300;
#else
constexpr long kSanitizerCalls = 0;
#endif
#else
constexpr long kSanitizerCalls = 0;
#endif

struct Size {
    int cpus;
    int packages;
};

struct Program {
    const char* name;
    const char* path;
    // Its arguments, writing what it reports beneath `out`.
    std::vector<std::string> (*args)(const std::string& out);
    int stop_signal; // 0: it ends by itself, with status 0
};

struct Case {
    Program program;
    Size size;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.program.name << " at " << c.size.cpus << " CPUs, " << c.size.packages << " packages";
}

std::vector<std::string> run_args(const std::string& out)
{
    return {"-o", out + "/report", "true"};
}

std::vector<std::string> exporter_args(const std::string& out)
{
    return {"--textfile", out + "/energy.prom"};
}

const Program kRun{"wattprobe_run", WATTPROBE_RUN_BIN, run_args, 0};
const Program kExporter{"wattprobe_exporter", WATTPROBE_EXPORTER_BIN, exporter_args, SIGTERM};

class StartUp : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { WATTPROBE_REQUIRE_MOUNT_NAMESPACE(); }
};

TEST_P(StartUp, SystemCallsStayWithinTheBoundOfItsPackages)
{
    const Case& c = GetParam();
    std::string why;
    if (!test_kit::count_system_calls([] {}, why))
        WATTPROBE_SKIP() << "cannot trace a child here: " << why;
    test_kit::TempDir machine;
    test_kit::TempDir out;
    test_kit::make_machine(machine.path(), c.size.cpus, c.size.packages);
    test_kit::Start start;
    start.prepare = test_kit::stop_to_be_traced;
    test_kit::Launched program(c.program.path, machine.path(), c.program.args(out.path()), start);
    const std::optional<long> calls = test_kit::count_start_up(program.pid(), why);
    ASSERT_TRUE(calls) << c.program.name << ": " << why << "\n" << program.err();
    const int status = c.program.stop_signal != 0 ? program.stop(c.program.stop_signal) : program.wait();
    EXPECT_EQ(status, 0) << program.err();
    // Measured every package, said nothing of a zone it could not read.
    EXPECT_EQ(program.err(), "");
    std::printf("%s start-up at %d CPUs, %d packages: %ld system calls\n", c.program.name, c.size.cpus,
                c.size.packages, *calls);
    EXPECT_LE(*calls, kSanitizerCalls + 300 + 40 * c.size.packages);
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Program& program : {kRun, kExporter})
        for (const Size size : {Size{8, 1}, Size{1024, 16}, Size{4096, 64}})
            all.push_back({program, size});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Programs, StartUp, ::testing::ValuesIn(cases()), [](const auto& info) {
    return std::string(info.param.program.name) + "_" + std::to_string(info.param.size.cpus) + "_cpus_" +
           std::to_string(info.param.size.packages) + "_packages";
});

} // namespace
