// SPDX-License-Identifier: GPL-2.0-or-later
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "measure.h"
#include "options.h"
#include "report.h"
#include "sources.h"

namespace run {
namespace {

constexpr const char* kProgram = "wattprobe-run";
// The conventions of env, nohup and timeout.
constexpr int kToolFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

void explain_no_interface(const std::vector<Attempt>& failed, const std::vector<std::string>& command)
{
    std::fprintf(stderr, "%s: cannot measure energy on this machine, so '%s' was not run:\n", kProgram,
                 shell_line(command).c_str());
    print_attempts(stderr, failed);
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

    // Opened before anything runs: an unwritable report stops the run.
    OwnedFile file;
    if (!options.output.empty()) {
        file.reset(std::fopen(options.output.c_str(), "we"));
        if (!file) {
            std::fprintf(stderr, "%s: cannot write the report to %s: %s\n", kProgram, options.output.c_str(),
                         std::strerror(errno));
            return kToolFailed;
        }
    }
    std::FILE* out = file ? file.get() : stderr;

    const Machine machine = scan_machine();
    std::vector<Attempt> failed;
    const std::unique_ptr<Source> source = open_source(options.interface, machine, failed);
    if (!source) {
        explain_no_interface(failed, options.command);
        return kToolFailed;
    }

    Reporter reporter(out, options, *source);
    RunSettings settings;
    settings.interval_ns = options.interval_ms * 1000000;
    if (settings.interval_ns > 0)
        settings.on_interval = [&reporter](const IntervalRow& row) { reporter.interval(row); };

    const SignalGuard guard;
    std::vector<RunResult> runs;
    for (long k = 0; k < options.repeat; ++k) {
        if (k > 0)
            source->start();
        settings.run = static_cast<int>(k);
        RunResult result = measure_run(*source, options.command, settings, guard);
        if (!result.launched) {
            std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgram, options.command[0].c_str(),
                         std::strerror(result.launch_error));
            return result.launch_error == ENOENT ? kNotFound : kCannotRun;
        }
        runs.push_back(std::move(result));
        // Ctrl-C or a passed-on SIGTERM ended the command: the user wants to stop.
        if (runs.back().signalled)
            break;
    }
    reporter.finish(runs);

    const int status = runs.back().status;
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
