// SPDX-License-Identifier: GPL-2.0-or-later
// How the command is started and what the run leaves behind: the signal
// dispositions it starts with, scripts without "#!", commands that are there
// but cannot run, a later run of -r that cannot start, and a report file
// that a refused or unstarted run does not touch.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "meter/platform.h"
#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kLaptopAfter = test_kit::laptop_after_layers();
// Nothing that measures: every run on it is refused with 125.
const std::vector<std::string> kBare = test_kit::laptop_processor_layers();

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void write_script(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// The line "SigIgn:\t<hex mask>" of the command's own status: what it
// started with ignored.
const std::vector<std::string> kShowIgnored{"grep", "^SigIgn:", "/proc/self/status"};

std::string ignored_line(std::uint64_t mask)
{
    char text[64];
    std::snprintf(text, sizeof text, "SigIgn:\t%016llx\n", static_cast<unsigned long long>(mask));
    return text;
}

std::uint64_t bit(int sig)
{
    return std::uint64_t{1} << (sig - 1);
}

TEST(Signals, CommandStartsWithEverySignalDefaultButThoseTheCallerIgnored)
{
    struct Case {
        const char* name;
        std::vector<int> caller_ignores;
        std::uint64_t command_ignores;
    };
    const Case cases[] = {
        {"nothing ignored", {}, 0},
        // A shell's `cmd &` and nohup: the command keeps them ignored.
        {"SIGINT, SIGQUIT, SIGHUP and SIGPIPE", {SIGINT, SIGQUIT, SIGHUP, SIGPIPE},
         bit(SIGINT) | bit(SIGQUIT) | bit(SIGHUP) | bit(SIGPIPE)},
        {"a real-time signal", {SIGRTMIN + 2}, bit(SIGRTMIN + 2)},
        // The tool makes SIGCHLD default to reap the command; so does the command.
        {"SIGCHLD", {SIGCHLD, SIGUSR1}, bit(SIGUSR1)},
    };
    // --share starts the command its own way (held until its counters are open).
    for (const bool share : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (share ? ", --share" : ""));
            std::vector<std::string> args{share ? "--share" : "--"};
            args.insert(args.end(), kShowIgnored.begin(), kShowIgnored.end());
            run_test::Case run{kLaptop, kLaptopAfter, args, [&c, share] {
                                   // The test runner's own dispositions do not count.
                                   for (int sig = 1; sig < NSIG; ++sig)
                                       std::signal(sig, SIG_DFL);
                                   for (const int sig : c.caller_ignores)
                                       std::signal(sig, SIG_IGN);
                                   if (share)
                                       run_test::fake_task_clocks();
                               }};
            const run_test::Outcome outcome = run_test::run(run);
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(outcome.out, ignored_line(c.command_ignores));
        }
}

// As execvp runs them: a file the kernel cannot run is a script for
// /bin/sh, found through PATH as any command, its arguments after it.
TEST(Scripts, FileWithoutInterpreterLineRunsUnderTheShell)
{
    const test_kit::TempDir dir;
    const std::string script = dir / "no-interpreter";
    write_script(script, "echo \"$0|$1|$#\"\nexit 7\n");
    for (const bool share : {false, true})
    for (const std::string& name : {script, std::string("no-interpreter")}) {
        SCOPED_TRACE(name + (share ? ", --share" : ""));
        const std::string path = dir.path() + ":" + std::getenv("PATH");
        std::vector<std::string> args{"-x", "json", name, "two words"};
        if (share)
            args.insert(args.begin(), "--share");
        run_test::Case run{kLaptop, kLaptopAfter, args,
                           [path, share] {
                               ::setenv("PATH", path.c_str(), 1);
                               if (share)
                                   run_test::fake_task_clocks();
                           }};
        const run_test::Outcome outcome = run_test::run(run);
        EXPECT_EQ(outcome.status, 7) << outcome.err;
        EXPECT_EQ(outcome.out, script + "|two words|1\n");
        EXPECT_EQ(run_test::parse_report(outcome.err)["exit_status"], 7);
    }
}

// The PATH search for a script finds files only: a directory of the same
// name earlier on PATH (one that the shell could be handed) is passed over,
// as execvp passes it over.
TEST(Scripts, DirectoryOfTheSameNameEarlierOnPathIsPassedOver)
{
    const test_kit::TempDir dir;
    const std::string script = dir / "bin/no-interpreter";
    std::filesystem::create_directories(dir / "shadow/no-interpreter");
    std::filesystem::create_directories(dir / "bin");
    write_script(script, "echo \"$0|$1|$#\"\nexit 7\n");
    const std::string path = dir / "shadow" + ":" + dir / "bin" + ":" + std::getenv("PATH");
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "--share" : "plain");
        std::vector<std::string> args{"-x", "json", "no-interpreter", "two words"};
        if (share)
            args.insert(args.begin(), "--share");
        run_test::Case run{kLaptop, kLaptopAfter, args, [path, share] {
                               ::setenv("PATH", path.c_str(), 1);
                               if (share)
                                   run_test::fake_task_clocks();
                           }};
        const run_test::Outcome outcome = run_test::run(run);
        EXPECT_EQ(outcome.status, 7) << outcome.err;
        EXPECT_EQ(outcome.out, script + "|two words|1\n");
    }
}

// The errno of an execve of `path` in a child, 0 when it ran.
int execve_error(const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execve(path.c_str(), argv, environ);
        ::_exit(errno);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A command that is there but cannot be run is 126 with the system's
// reason, whatever the reason; only a command not found is 127.
TEST(Launch, CommandThatExistsButCannotRunIs126WithTheReason)
{
    const test_kit::TempDir dir;
    std::filesystem::create_symlink("loop2", dir / "loop1");
    std::filesystem::create_symlink("loop1", dir / "loop2");
    // A program open for writing cannot be run (ETXTBSY): the file is held
    // open, by this process and so by the child, for the whole case.
    const std::string busy = dir / "busy";
    std::filesystem::copy_file("/bin/true", busy);
    ::chmod(busy.c_str(), 0755);
    const common::UniqueFd writer(::open(busy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid()) << std::strerror(errno);
    // A kernel that lets such a program run has no ETXTBSY to give.
    const bool busy_refused = execve_error(busy) == ETXTBSY;
    // One argument longer than the kernel takes (E2BIG at 128 KiB).
    const std::string huge(200 * 1024, 'x');
    struct Case {
        std::vector<std::string> command;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {{dir / "loop1"}, 126, "Too many levels of symbolic links"},
        {{"/bin/true", huge}, 126, "Argument list too long"},
        {{busy}, 126, "Text file busy"},
        {{dir / "none"}, 127, "No such file or directory"},
    };
    for (const bool share : {false, true})
        for (const Case& c : cases) {
            if (c.command.front() == busy && !busy_refused)
                continue;
            SCOPED_TRACE(std::string(c.reason) + (share ? ", --share" : ""));
            std::vector<std::string> args{"-x", "json", "--"};
            if (share)
                args.insert(args.begin(), "--share");
            args.insert(args.end(), c.command.begin(), c.command.end());
            const run_test::Outcome outcome =
                run_test::run({kLaptop, kLaptopAfter, args, share ? run_test::fake_task_clocks : nullptr});
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.err, "wattprobe-run: cannot run " + c.command.front() + ": " + c.reason + "\n");
        }
    if (!busy_refused)
        WATTPROBE_SKIP() << "this kernel runs a program open for writing: no ETXTBSY to report";
}

// -r 3 with a command that is gone (or no longer executable) after its
// first run: the report covers that run and says which could not start;
// the status is the failed launch's.
TEST(Repeat, ALaterRunThatCannotStartKeepsTheRunsDone)
{
    struct Case {
        const char* script;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"#!/bin/sh\nrm -f \"$0\"\n", 127, "No such file or directory"},
        {"#!/bin/sh\nchmod -x \"$0\"\n", 126, "Permission denied"},
    };
    for (const bool share : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reason) + (share ? ", --share" : ""));
        const test_kit::TempDir dir;
        const std::string command = dir / "once";
        const std::string report = dir / "report.json";
        write_script(command, c.script);
        std::vector<std::string> args{"-r", "3", "-x", "json", "-o", report, command};
        if (share)
            args.insert(args.begin(), "--share");
        const run_test::Outcome outcome =
            run_test::run({kLaptop, kLaptopAfter, args, share ? run_test::fake_task_clocks : nullptr});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, "wattprobe-run: cannot run " + command + ": " + c.reason + "\n");
        const run_test::Json parsed = run_test::parse_report(test_kit::read_file(report));
        EXPECT_EQ(parsed["runs"], 1);
        // The report ends with the status the tool ends with.
        EXPECT_EQ(parsed["exit_status"], c.status);
        EXPECT_NE(run_test::find_domain(parsed, 0, "package"), nullptr) << parsed.dump(2);
        ASSERT_TRUE(parsed.contains("notes")) << parsed.dump(2);
        auto notes = run_test::Json::array({std::string("run 2 of 3 could not start: ") + c.reason});
        if (share)
            notes.push_back("gpu, dram and psys are not shared: CPU time does not drive them, so they are reported whole");
        EXPECT_EQ(parsed["notes"], notes);
    }
}

TEST(Repeat, TextReportSaysWhichRunCouldNotStart)
{
    const test_kit::TempDir dir;
    const std::string command = dir / "once";
    const std::string report = dir / "report.txt";
    write_script(command, "#!/bin/sh\nrm -f \"$0\"\n");
    const run_test::Outcome outcome =
        run_test::run({kLaptop, kLaptopAfter, {"-r", "2", "-o", report, command}});
    EXPECT_EQ(outcome.status, 127);
    const std::string text = test_kit::read_file(report);
    EXPECT_NE(text.find("(powercap, 1 run):"), std::string::npos) << text;
    EXPECT_NE(text.find("\n note: run 2 of 2 could not start: No such file or directory\n"), std::string::npos) << text;
}

// The report's file is only emptied, or made, once there is something to
// measure with: a refused run leaves it as it was.
TEST(OutputFile, RefusedRunLeavesItAsItWasAndAMeasuredOneReplacesItWhole)
{
    const test_kit::TempDir dir;
    const std::string existing = dir / "existing";
    const std::string absent = dir / "absent";
    const std::string before(10000, 'x'); // longer than any report here
    std::ofstream(existing) << before;

    for (const std::string& path : {existing, absent}) {
        SCOPED_TRACE(path);
        const run_test::Outcome refused = run_test::run({kBare, {}, {"-o", path, "true"}});
        EXPECT_EQ(refused.status, 125);
        EXPECT_NE(refused.err.find("cannot measure energy on this machine"), std::string::npos) << refused.err;
    }
    EXPECT_TRUE(test_kit::read_file(existing) == before) << "the existing report file changed";
    EXPECT_FALSE(exists(absent)) << "a refused run made the report file";

    for (const std::string& path : {existing, absent}) {
        SCOPED_TRACE(path);
        const run_test::Outcome measured =
            run_test::run({kLaptop, kLaptopAfter, {"-o", path, "-x", "json", "true"}});
        EXPECT_EQ(measured.status, 0) << measured.err;
        EXPECT_EQ(run_test::parse_report(test_kit::read_file(path))["interface"], "powercap");
    }
}

// Where the report cannot go, the run stops before the machine is even
// probed, and the command does not run.
TEST(OutputFile, UnwritablePlaceStopsTheRunBeforeAnything)
{
    const test_kit::TempDir dir;
    const std::string marker = dir / "ran";
    const std::string file = dir / "file";
    std::ofstream(file) << "a file\n";
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "no/such/dir/report", "No such file or directory"},
        {dir.path(), "Is a directory"},
        {file + "/report", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (const auto& layers : {kLaptop, kBare}) {
            const run_test::Outcome outcome = run_test::run({layers, {}, {"-o", c.path, "touch", marker}});
            EXPECT_EQ(outcome.status, 125);
            EXPECT_EQ(outcome.err, "wattprobe-run: cannot write the report to " + c.path + ": " + c.reason + "\n");
            EXPECT_FALSE(exists(marker)) << "the command ran";
        }
    }
}

// Task-clock counters as fake_task_clocks gives them, but the command's
// own refused with `error` from its `refused_from`th run on (1-based: every
// run), as a descriptor limit too low for them refuses them.
void refuse_command_counters(int error, int refused_from)
{
    run_test::fake_task_clocks();
    auto calls = meter::platform::syscalls();
    calls.perf_event_open = [error, refused_from, pids = std::vector<pid_t>{}](perf_event_attr*, pid_t pid, int, int,
                                                                             unsigned long) mutable -> long {
        if (pid != 0 && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
        if (pid != 0 && static_cast<int>(pids.size()) >= refused_from) {
            errno = error;
            return -1;
        }
        return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    };
    meter::platform::set_syscalls(std::move(calls));
}

// A run that never started (no such command, one that cannot run, the
// command's counters refused) leaves the report's file as it was: neither
// emptied nor made.
TEST(OutputFile, RunThatNeverStartedLeavesItAsItWas)
{
    const test_kit::TempDir dir;
    struct Case {
        std::vector<std::string> args; // before -o FILE
        std::vector<std::string> command;
        int status;
        std::string err_start;
    };
    const Case cases[] = {
        {{}, {"/nonexistent"}, 127, "wattprobe-run: cannot run /nonexistent: No such file or directory\n"},
        {{}, {dir.path()}, 126, "wattprobe-run: cannot run " + dir.path() + ": Permission denied\n"},
        {{"--share"}, {"true"}, 125,
         "wattprobe-run: cannot measure the command's share (--share), so true was not run:\n"
         "  perf_event_open of task-clock on any CPU: Too many open files\n"},
    };
    const std::string before = "the report of an earlier run\n";
    for (const Case& c : cases) {
        for (const bool present : {true, false}) {
            SCOPED_TRACE(c.command.front() + (present ? ", a file there" : ", no file"));
            const std::string report = dir / "report";
            std::filesystem::remove(report);
            if (present)
                std::ofstream(report) << before;
            std::vector<std::string> args = c.args;
            for (const std::string& word : {std::string("-o"), report})
                args.push_back(word);
            args.insert(args.end(), c.command.begin(), c.command.end());
            const bool share = !c.args.empty();
            const run_test::Outcome outcome =
                run_test::run({kLaptop, kLaptopAfter, args, [share] {
                                   if (share)
                                       refuse_command_counters(EMFILE, 1);
                               }});
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.err.rfind(c.err_start, 0), 0u) << outcome.err;
            if (present) {
                EXPECT_EQ(test_kit::read_file(report), before) << "the report file was emptied";
            } else {
                EXPECT_FALSE(exists(report)) << "the report file was made";
            }
        }
    }
}

// A later run that cannot start (the command gone, or its counters
// refused) with a JSON report on standard error: standard error is the
// document alone, and its notes say why. In text, and with -o, the message
// is said as well.
TEST(Repeat, ALaterRunsFailureLeavesAJsonReportOnStandardErrorWhole)
{
    struct Case {
        std::vector<std::string> format;
        bool to_file;
        bool share;
        const char* note;
        const char* message; // on standard error, beside the report
    };
    const Case cases[] = {
        {{"-j"}, false, false, "run 2 of 3 could not start: No such file or directory", nullptr},
        {{"-j"}, false, true, "run 2 of 3 was not run: perf_event_open of task-clock on any CPU: Too many open files",
         nullptr},
        {{"-j"}, true, false, "run 2 of 3 could not start: No such file or directory", "cannot run "},
        {{"-x", "text"}, false, false, "run 2 of 3 could not start: No such file or directory", "cannot run "},
        {{"-x", "text"}, false, true, "run 2 of 3 was not run: perf_event_open of task-clock on any CPU: Too many open files",
         "cannot measure the command's share (--share)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.back() + (c.to_file ? ", -o" : "") + (c.share ? ", --share" : ""));
        const test_kit::TempDir dir;
        const std::string command = dir / "once";
        const std::string file = dir / "report";
        // Gone after its first run; with --share its second run's counters are refused first.
        write_script(command, c.share ? "#!/bin/sh\n" : "#!/bin/sh\nrm -f \"$0\"\n");
        std::vector<std::string> args = c.format;
        for (const char* word : {"-I", "100", "-r", "3"})
            args.emplace_back(word);
        if (c.to_file) {
            args.emplace_back("-o");
            args.push_back(file);
        }
        if (c.share)
            args.insert(args.begin(), "--share");
        args.push_back(command);
        const bool share = c.share;
        const run_test::Outcome outcome = run_test::run({kLaptop, kLaptopAfter, args, [share] {
                                                             if (share)
                                                                 refuse_command_counters(EMFILE, 2);
                                                         }});
        EXPECT_EQ(outcome.status, c.share ? 125 : 127);
        const std::string report = c.to_file ? test_kit::read_file(file) : outcome.err;
        if (c.message != nullptr) {
            EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        }
        if (c.format.front() == "-j") {
            const run_test::Json parsed = run_test::parse_report(report);
            ASSERT_TRUE(parsed.is_object()) << report;
            EXPECT_EQ(parsed["runs"], 1);
            ASSERT_TRUE(parsed.contains("notes")) << report;
            EXPECT_EQ(parsed["notes"][0], c.note);
            if (!c.to_file) {
                EXPECT_EQ(outcome.err.find("wattprobe-run: "), std::string::npos) << "a message in the document";
            }
        } else {
            EXPECT_NE(report.find(std::string(" note: ") + c.note + "\n"), std::string::npos) << report;
        }
    }
}

// A Ctrl-C (or Ctrl-\\) while --share opens the command's counters is the
// command's: it ends before it runs, with 128 + the signal, unless the
// caller ignored the signal, which the command then ignores too.
TEST(Signals, TerminalSignalDuringTheShareSetUpEndsTheCommand)
{
    struct Case {
        int sig;
        bool caller_ignores;
        int status;
    };
    const Case cases[] = {
        {SIGINT, false, 130},
        {SIGQUIT, false, 131},
        {SIGINT, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.caller_ignores ? ", ignored by the caller" : ""));
        const test_kit::TempDir dir;
        const std::string marker = dir / "ran";
        const run_test::Outcome outcome =
            run_test::run({kLaptop, kLaptopAfter, {"--share", "-x", "json", "touch", marker}, [c] {
                               const struct rlimit no_core{0, 0};
                               ::setrlimit(RLIMIT_CORE, &no_core);
                               if (c.caller_ignores)
                                   std::signal(c.sig, SIG_IGN);
                               run_test::fake_task_clocks();
                               auto calls = meter::platform::syscalls();
                               // The terminal's signal comes as the command's first counter opens.
                               calls.perf_event_open = [sig = c.sig, sent = false](perf_event_attr*, pid_t pid, int,
                                                                                    int, unsigned long) mutable -> long {
                                   if (pid != 0 && !sent) {
                                       ::kill(pid, sig);
                                       sent = true;
                                   }
                                   return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                               };
                               meter::platform::set_syscalls(std::move(calls));
                           }});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(run_test::parse_report(outcome.err)["exit_status"], c.status);
        EXPECT_EQ(exists(marker), c.status == 0) << "whether the command ran";
    }
}

} // namespace
