// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/exporter.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <CivetServer.h>
#include <prometheus/exposer.h>

#include "exporter/cgroup_metrics.h"
#include "exporter/metrics.h"
#include "exporter/options.h"
#include "exporter/sampler.h"
#include "run/sources.h"
#include "exporter/textfile.h"
#include "common/unique_fd.h"
#include "common/version.h"

namespace exporter {
namespace {

// The signals that end the exporter, blocked before any thread starts so
// that every thread inherits the mask and only sigwait takes them.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int wait_for_end(const sigset_t& set)
{
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

// Descriptors the exporter must be able to open beyond those it holds at
// start: the counters it keeps open (a register device or perf event per
// package and domain) or opens at each sample (a zone's directory and
// counter), the text file's replacement, the listening socket and a few
// scrapes at once.
constexpr int kSpareDescriptors = 16;

// Fewer than that under RLIMIT_NOFILE is said at start, with the fix,
// rather than as whichever open happened to fail first (a counter, a CPU
// directory, the socket). The probe opens them and closes them again.
bool enough_descriptors(long& limit)
{
    rlimit got{};
    limit = ::getrlimit(RLIMIT_NOFILE, &got) == 0 && got.rlim_cur != RLIM_INFINITY ? static_cast<long>(got.rlim_cur)
                                                                                   : -1;
    std::vector<common::UniqueFd> held;
    held.reserve(kSpareDescriptors);
    for (int i = 0; i < kSpareDescriptors; ++i) {
        const int fd = i == 0 ? ::eventfd(0, EFD_CLOEXEC) : ::fcntl(held.front().get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return errno != EMFILE && errno != ENFILE;
        held.emplace_back(fd);
    }
    return true;
}

// Writes the text file after each sample; a failure is said once, and again
// only after the file could be written in between.
class TextfileWriter {
public:
    TextfileWriter(std::string path, const EnergyMetrics& metrics) : path_(std::move(path)), metrics_(metrics) {}

    bool write()
    {
        const std::string error = replace_file(path_, metrics_.text());
        if (!error.empty() && error != last_error_)
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        last_error_ = error;
        return error.empty();
    }

private:
    const std::string path_;
    const EnergyMetrics& metrics_;
    std::string last_error_;
};

// What the HTTP server said while starting, for the line that explains why
// it could not listen. Later messages (a scraper that hung up) are dropped:
// they are the scraper's to report.
class ServerLog {
public:
    static int capture(const mg_connection*, const char* message)
    {
        const std::lock_guard lock(mutex_);
        if (starting_ && message != nullptr && first_.empty())
            first_ = message;
        return 1; // said here, not by the server
    }
    static void started()
    {
        const std::lock_guard lock(mutex_);
        starting_ = false;
    }
    static std::string first()
    {
        const std::lock_guard lock(mutex_);
        return first_;
    }

private:
    static inline std::mutex mutex_;
    static inline bool starting_ = true;
    static inline std::string first_;
};

} // namespace

int exporter_main(int argc, char** argv)
{
    Options options;
    switch (parse_options(argc, argv, options)) {
    case Parsed::help:
        print_usage(stdout);
        return 0;
    case Parsed::version:
        common::print_version(kProgram);
        return 0;
    case Parsed::error:
        return kUsage;
    case Parsed::serve:
        break;
    }

    long limit = 0;
    if (!enough_descriptors(limit)) {
        std::fprintf(stderr,
                     "%s: too few file descriptors free: fewer than %d under the limit of %ld (RLIMIT_NOFILE); "
                     "raise it (ulimit -n, or LimitNOFILE= in the unit)\n",
                     kProgram, kSpareDescriptors, limit);
        return kFailed;
    }

    const sigset_t ending = ending_signals();
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    // A scraper that hangs up mid-answer must not end the exporter.
    std::signal(SIGPIPE, SIG_IGN);

    const run::Machine machine = run::scan_machine();
    std::vector<run::Attempt> failed;
    const std::unique_ptr<run::Source> source = run::open_source(options.interface, machine, failed);
    if (!source) {
        std::fprintf(stderr, "%s: cannot measure energy on this machine:\n", kProgram);
        run::print_attempts(stderr, failed, machine.cpu.hypervisor);
        return kFailed;
    }
    for (const std::string& note : source->notes())
        std::fprintf(stderr, "%s: %s\n", kProgram, note.c_str());

    const Identity identity = identify(machine, *source);
    EnergyMetrics metrics(source->channels(), identity);
    std::unique_ptr<CgroupMetrics> cgroups;
    if (options.cgroups &&
        !(cgroups = open_cgroup_metrics(options, machine, source->channels(), *metrics.registry(), stderr)))
        return kFailed;
    SampleHook hook;
    if (cgroups)
        hook = [&cgroups](std::span<const run::Step> parts) { cgroups->record(parts); };
    // The first sample at once: the domains' state is known before anyone
    // scrapes.
    run::Step step;
    sample(*source, step, metrics, hook);

    const std::chrono::milliseconds interval(options.interval_ms);
    if (!options.textfile.empty()) {
        TextfileWriter writer(options.textfile, metrics);
        if (!writer.write())
            return kFailed;
        const Sampler sampler(*source, metrics, interval, [&writer] { writer.write(); }, hook);
        wait_for_end(ending);
        return 0;
    }

    CivetCallbacks callbacks;
    callbacks.log_message = ServerLog::capture;
    // After the metrics and before the sampler: the sampler stops first, then
    // the server's threads stop and its socket closes, and the metrics go last.
    std::optional<prometheus::Exposer> exposer;
    try {
        exposer.emplace(server_address(options.listen_address), 2, &callbacks);
    } catch (const std::exception& e) {
        const std::string said = ServerLog::first();
        std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kProgram, options.listen_address.c_str(),
                     said.empty() ? e.what() : said.c_str());
        return kFailed;
    }
    ServerLog::started();
    exposer->RegisterCollectable(metrics.registry(), options.telemetry_path);
    const Sampler sampler(*source, metrics, interval, {}, hook);
    wait_for_end(ending);
    return 0;
}

} // namespace exporter
