// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/measure.h"
#include "run/options.h"
#include "run/report.h"
#include "run/sources.h"
#include "common/unique_fd.h"
#include "common/unique_file.h"

namespace run {
namespace {

constexpr const char* kProgram = "wattprobe-run";
// The conventions of env, nohup and timeout; kToolFailed is measure.h's.
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// The report's file: checked before anything runs, emptied (or made) only
// once there is a report to write, so a run refused or never started
// leaves it as it was.
class ReportFile {
public:
    // False, with errno, when the report could not be written there.
    bool check(const std::string& path)
    {
        path_ = path;
        fd_ = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (fd_.valid() || errno != ENOENT)
            return fd_.valid();
        // Not there yet: its folder must take a new file.
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    // The file, empty; null with errno.
    common::UniqueFile open()
    {
        if (!fd_.valid()) {
            fd_ = common::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        } else {
            // A terminal, a pipe or /dev/null has nothing to empty.
            struct stat st{};
            if (::fstat(fd_.get(), &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd_.get(), 0) != 0))
                return nullptr;
        }
        if (!fd_.valid())
            return nullptr;
        common::UniqueFile file(::fdopen(fd_.get(), "w"));
        if (file)
            fd_.release();
        return file;
    }

private:
    std::string path_;
    common::UniqueFd fd_;
};

int cannot_write(const std::string& path)
{
    std::fprintf(stderr, "%s: cannot write the report to %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    return kToolFailed;
}

int launch_status(int error)
{
    return error == ENOENT ? kNotFound : kCannotRun;
}

void explain_no_interface(const std::vector<Attempt>& failed, const std::vector<std::string>& command,
                          bool virtual_machine)
{
    std::fprintf(stderr, "%s: cannot measure energy on this machine, so %s was not run:\n", kProgram,
                 shell_line(command).c_str());
    // The same run on a shipped machine, which shows what it would report.
    print_attempts(stderr, failed, virtual_machine,
                   "wattprobe-replay laptop -- wattprobe-run -- " + shell_line(command));
}

void explain_no_share(const ShareRefusal& refusal, const std::vector<std::string>& command)
{
    std::fprintf(stderr, "%s: cannot measure the command's share (--share), so %s was not run:\n", kProgram,
                 shell_line(command).c_str());
    std::fprintf(stderr, "  %s\n", refusal.why.c_str());
    if (!refusal.fix.empty())
        std::fprintf(stderr, "    to fix: %s\n", refusal.fix.c_str());
}

} // namespace

int run_main(int argc, char** argv)
{
    Options options;
    switch (parse_options(argc, argv, options)) {
    case Parsed::help:
        print_usage(stdout);
        return 0;
    case Parsed::version:
        print_version();
        return 0;
    case Parsed::error:
        return kToolFailed;
    case Parsed::run:
        break;
    }

    // Checked before anything runs: an unwritable report stops the run.
    ReportFile report_file;
    if (!options.output.empty() && !report_file.check(options.output))
        return cannot_write(options.output);

    const Machine machine = scan_machine();
    std::vector<Attempt> failed;
    const std::unique_ptr<Source> source = open_source(options.interface, machine, failed);
    if (!source) {
        explain_no_interface(failed, options.command, machine.cpu.hypervisor);
        return kToolFailed;
    }
    if (options.share)
        if (const auto refused = check_share_counters(machine)) {
            explain_no_share(*refused, options.command);
            return kToolFailed;
        }
    // The report, from its first row or its summary on: both come only
    // once a run has started, so the file is not touched before.
    common::UniqueFile file;
    std::optional<Reporter> reporter;
    int open_error = 0; // the report's file could not be opened
    const auto report = [&]() -> Reporter* {
        if (!reporter && open_error == 0) {
            if (!options.output.empty()) {
                file = report_file.open();
                if (!file) {
                    open_error = errno;
                    return nullptr;
                }
                // Unbuffered as standard error is: each row set is one
                // write, which `tail -f` shows whole at once.
                std::setvbuf(file.get(), nullptr, _IONBF, 0);
            }
            reporter.emplace(file ? file.get() : stderr, options, *source);
        }
        return reporter ? &*reporter : nullptr;
    };
    // A JSON report on standard error is the whole of it: a message of a
    // later run's failure would break the document wherever it went, and
    // the report's notes say it already.
    const bool quiet_later_failures = options.format == Format::json && options.output.empty();

    RunSettings settings;
    settings.interval_ns = options.interval_ms * 1000000;
    if (settings.interval_ns > 0)
        settings.on_interval = [&report](const IntervalRow& row) {
            if (Reporter* r = report())
                r->interval(row);
        };
    if (options.share)
        settings.share_machine = &machine;

    const SignalGuard guard;
    std::vector<RunResult> runs;
    int launch_error = 0;
    bool share_refused = false;
    long skipped = 0;
    // Which later run did not happen, and why: the report keeps the runs done.
    const auto note_run = [&](long k, const std::string& what) {
        source->add_note("run " + std::to_string(k + 1) + " of " + std::to_string(options.repeat) + " " + what);
    };
    for (long k = 0; k < options.repeat; ++k) {
        if (k > 0)
            source->start();
        settings.run = static_cast<int>(k);
        RunResult result = measure_run(*source, options.command, settings, guard);
        if (result.share_refused) {
            // Refused by the command's own counters, after the check let it by.
            if (runs.empty() || !quiet_later_failures)
                explain_no_share(*result.share_refused, options.command);
            if (runs.empty())
                return kToolFailed;
            share_refused = true;
            note_run(k, "was not run: " + result.share_refused->why);
            break;
        }
        if (!result.launched) {
            launch_error = result.launch_error;
            if (runs.empty() || !quiet_later_failures)
                std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgram, options.command[0].c_str(),
                             std::strerror(launch_error));
            // Nothing was measured; after the first run the report keeps those done.
            if (runs.empty())
                return launch_status(launch_error);
            note_run(k, std::string("could not start: ") + std::strerror(launch_error));
            break;
        }
        skipped += result.skipped_intervals;
        if (runs.empty() && !result.share_note.empty())
            source->add_note(result.share_note);
        runs.push_back(std::move(result));
        // Ctrl-C or a passed-on SIGTERM ended the command: the user wants to stop.
        if (runs.back().signalled)
            break;
    }
    if (skipped > 0)
        source->add_note(std::to_string(skipped) + " interval" + (skipped == 1 ? "" : "s") +
                         " skipped: a sample took longer than the interval");
    // The status the tool ends with, which the report gives too.
    const int status = share_refused     ? kToolFailed
                       : launch_error != 0 ? launch_status(launch_error)
                                           : runs.back().status;
    Reporter* const done = report();
    if (done == nullptr) {
        errno = open_error;
        return cannot_write(options.output);
    }
    done->finish(runs, status);

    std::FILE* const out = file ? file.get() : stderr;
    const bool lost = std::fflush(out) != 0 || std::ferror(out) != 0;
    const int error = errno;
    const bool close_failed = file && std::fclose(file.release()) != 0;
    if (lost || close_failed) {
        std::fprintf(stderr, "%s: write error: %s\n", kProgram, std::strerror(close_failed ? errno : error));
        return kToolFailed;
    }
    return status;
}

} // namespace run
