// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/exporter.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include "exporter/cgroup_metrics.h"
#include "exporter/http.h"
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

// With --cgroups, the cgroup files kept open from one sample to the next
// (each read again from its start instead of looked up, opened and closed
// at every sample): enough for the default --cgroup.max, and only where
// the limit has room for them beside every connection the server may hold.
constexpr rlim_t kKeptCgroupFiles = 1024;

// The limit that holds every connection the server may hold, the spare
// descriptors, and the `kept` cgroup files.
constexpr rlim_t descriptors_wanted(rlim_t kept)
{
    return kHttpConnectionLimit + 4 * kSpareDescriptors + kept;
}

// The server holds a descriptor for each connection, up to its limit: the
// soft limit is raised towards the hard one so that connections held open
// by someone else do not take the counters' descriptors, nor the `kept`
// cgroup files. Never lowered.
void raise_descriptor_limit(rlim_t kept)
{
    rlimit got{};
    if (::getrlimit(RLIMIT_NOFILE, &got) != 0)
        return;
    const rlim_t wanted = descriptors_wanted(kept);
    if (got.rlim_cur != RLIM_INFINITY && got.rlim_cur < wanted) {
        got.rlim_cur = got.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, got.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &got);
    }
}

// How many cgroup files may be kept open: all that were asked for where
// the limit holds them beside the server's whole connection limit, else
// none (each is opened at each sample, as the limit allows).
std::size_t kept_cgroup_files(rlim_t wanted)
{
    rlimit got{};
    if (wanted == 0 || ::getrlimit(RLIMIT_NOFILE, &got) != 0)
        return 0;
    return got.rlim_cur == RLIM_INFINITY || got.rlim_cur >= descriptors_wanted(wanted)
               ? static_cast<std::size_t>(wanted)
               : 0;
}

// Connections the server may hold under whatever limit was had: the
// descriptors held now (those below the lowest free one), the `kept`
// cgroup files and the spare ones the sampler and the text file need stay
// out of its reach, however many connections someone holds open.
unsigned connection_limit(std::size_t kept)
{
    rlimit got{};
    if (::getrlimit(RLIMIT_NOFILE, &got) != 0 || got.rlim_cur == RLIM_INFINITY)
        return kHttpConnectionLimit;
    const common::UniqueFd lowest_free(::eventfd(0, EFD_CLOEXEC));
    if (!lowest_free.valid())
        return 1;
    const rlim_t held = static_cast<rlim_t>(lowest_free.get()) + 2 * kSpareDescriptors + kept;
    return got.rlim_cur <= held ? 1u
                                : static_cast<unsigned>(std::min<rlim_t>(got.rlim_cur - held, kHttpConnectionLimit));
}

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

    const rlim_t wanted_files = options.cgroups ? kKeptCgroupFiles : 0;
    raise_descriptor_limit(wanted_files);
    const std::size_t kept_files = kept_cgroup_files(wanted_files);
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
        run::print_attempts(stderr, failed, machine.cpu.hypervisor, "wattprobe-replay two-socket -- wattprobe-exporter");
        return kFailed;
    }
    for (const std::string& note : source->notes())
        std::fprintf(stderr, "%s: %s\n", kProgram, note.c_str());

    const Identity identity = identify(machine, *source);
    EnergyMetrics metrics(source->channels(), identity, std::chrono::milliseconds(options.interval_ms));
    std::unique_ptr<CgroupMetrics> cgroups;
    if (options.cgroups &&
        !(cgroups = open_cgroup_metrics(options, kept_files, machine, source->channels(), *metrics.registry(), stderr)))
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
        if (!writer.start())
            return kFailed;
        const Sampler sampler(*source, metrics, interval, [&writer] { writer.write(); }, hook);
        wait_for_end(ending);
        return 0;
    }

    // After the metrics and before the sampler: the sampler stops first, then
    // the server's thread stops and its socket closes, and the metrics go last.
    std::string error;
    common::UniqueFd listening = listen_on(*parse_listen_address(options.listen_address), error);
    std::unique_ptr<HttpServer> server;
    if (listening.valid())
        server = HttpServer::start(std::move(listening), connection_limit(kept_files), options.telemetry_path,
                                   [&metrics] { return metrics.text(); }, error);
    if (!server) {
        std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kProgram, options.listen_address.c_str(),
                     error.c_str());
        return kFailed;
    }
    const Sampler sampler(*source, metrics, interval, {}, hook);
    wait_for_end(ending);
    return 0;
}

} // namespace exporter
