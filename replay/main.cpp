// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-replay: runs the kit's own programs on a captured machine
// instead of this one: wattprobe, printing exactly what wattprobe prints
// there, or wattprobe-run and wattprobe-exporter, which measure for as long
// as they run.
//
//   wattprobe-replay CAPTURE [-- [PROGRAM] [options]]
//   wattprobe-replay [-a AFTER]... [-P PERF-TABLE] ROOT... [-- [PROGRAM] [options]]
//
// CAPTURE is a directory written by wattprobe-capture (root/, after/,
// perf-counters), or the name of a machine shipped with the tool (laptop,
// two-socket, msr-only). Otherwise each ROOT is a tree laid out like a
// filesystem root, the first holding a path winning; AFTER trees hold the
// second sample. Register tables at dev/cpu/N/msr are served as the msr
// driver would; the perf_event answers come from PERF-TABLE, or from this
// machine's kernel when there is none. PROGRAM is wattprobe (the default:
// options alone after "--" are wattprobe's), wattprobe-run or
// wattprobe-exporter, run in this process with the options after it.
//
// wattprobe gets the AFTER trees put in front at its sleep, which is
// instant here; standard input goes to it (the element count). The other
// two sample on their own clock, so their counters move on from the first
// sample at the rate between the two (fakes/moving_counters.h); the command
// wattprobe-run measures runs for real.
//
// A capture may come from anyone (they arrive attached to bug reports) and
// is read as root, so each of its files is opened beneath its tree without
// following a link out of it, only regular files are read, and a file that
// is refused or a table line that cannot be read ends the replay with the
// file named and status 125.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "replay/fakes/fake_machine.h"
#include "meter/wattprobe/meter.h"
#include "replay/fakes/moving_counters.h"
#include "replay/fakes/msr_fake.h"
#include "replay/fakes/perf_fake.h"
#include "replay/fakes/perf_table.h"
#include "meter/platform.h"
#include "common/argv.h"
#include "common/shell_quote.h"
#include "common/finish_stdout.h"
#include "common/unique_fd.h"
#include "common/version.h"
#ifdef WATTPROBE_REPLAY_RUN
#include "run/run.h"
#endif
#ifdef WATTPROBE_REPLAY_EXPORTER
#include "exporter/exporter.h"
#endif

namespace {

constexpr const char* kProgram = "wattprobe-replay";
constexpr int kUsageError = 125; // beside wattprobe's own statuses 0, 2, 3, 127, 255

bool is_dir(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void refused(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::exit(common::finish_stdout(kProgram, kUsageError));
}

// The entry `name` of the capture at `dir`, opened beneath it: invalid when
// absent; refused when it leads out of the capture or is no regular file
// (nor directory).
common::UniqueFd capture_entry(const common::UniqueFd& capture, const std::string& dir, const char* name, int flags)
{
    std::string why;
    common::UniqueFd fd(meter::platform::open_checked_beneath(capture.get(), name, flags | O_CLOEXEC, why));
    if (!fd.valid() && !why.empty())
        refused("refused " + dir + "/" + name + ": " + why);
    return fd;
}

// The shipped machines lie beside the directory of this program, where the
// install puts them (bin/../share/wattprobe-kit/machines) and the build
// tree too, so that an installed and a built tool both find theirs.
std::string machines_dir()
{
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0)
        return {};
    std::string dir(self.data(), static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    return dir + WATTPROBE_MACHINES_FROM_BIN;
}

std::vector<std::string> shipped_machines()
{
    std::vector<std::string> names;
    const std::string dir = machines_dir();
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d))
            if (entry->d_name[0] != '.' && is_dir(dir + "/" + entry->d_name + "/root"))
                names.emplace_back(entry->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A path as given, or else the shipped machine of that name.
std::string tree(const std::string& given)
{
    if (is_dir(given) || given.find('/') != std::string::npos)
        return given;
    const std::string shipped = machines_dir() + "/" + given;
    return is_dir(shipped + "/root") ? shipped : given;
}

// The programs a replayed machine runs; wattprobe-run and the exporter are
// built in where their libraries were found.
using Main = int (*)(int argc, char** argv);
struct Program {
    const char* name;
    Main main;         // null: not built into this replay
    const char* needs; // what building it in needs
    bool moving;       // samples on its own clock: the counters move with it
};

constexpr std::array kPrograms{
    Program{"wattprobe", wattprobe::wattprobe_main, "", false},
#ifdef WATTPROBE_REPLAY_RUN
    Program{"wattprobe-run", run::run_main, "", true},
#else
    Program{"wattprobe-run", nullptr, "nlohmann-json (Debian: nlohmann-json3-dev)", true},
#endif
#ifdef WATTPROBE_REPLAY_EXPORTER
    Program{"wattprobe-exporter", exporter::exporter_main, "", true},
#elif defined(WATTPROBE_REPLAY_RUN)
    Program{"wattprobe-exporter", nullptr, "prometheus-cpp (Debian: prometheus-cpp-dev)", true},
#else
    Program{"wattprobe-exporter", nullptr,
            "prometheus-cpp (Debian: prometheus-cpp-dev) and nlohmann-json (Debian: nlohmann-json3-dev)", true},
#endif
};

// The program the words after "--" name, which they then lose: wattprobe
// when they begin with an option (or there are none), as before there were
// other programs to run.
const Program& program_of(std::vector<std::string>& words)
{
    if (words.empty() || (!words[0].empty() && words[0][0] == '-'))
        return kPrograms[0];
    for (const Program& program : kPrograms) {
        if (words[0] != program.name)
            continue;
        if (program.main == nullptr)
            refused(std::string(program.name) + " is not built into this " + kProgram + ": building it needs " +
                    program.needs);
        words.erase(words.begin());
        return program;
    }
    refused("cannot run " + common::shell_word(words[0]) +
            " on a replayed machine: the programs it runs are wattprobe, wattprobe-run and wattprobe-exporter");
}

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "Usage: %s [-V] CAPTURE|MACHINE [-- [PROGRAM] [options]]\n"
                 "       %s [-a AFTER]... [-P PERF-TABLE] ROOT... [-- [PROGRAM] [options]]\n"
                 "PROGRAM: wattprobe (the default), wattprobe-run or wattprobe-exporter\n",
                 kProgram, kProgram);
    std::string names;
    for (const auto& name : shipped_machines())
        names += " " + name;
    if (!names.empty())
        std::fprintf(to, "Shipped machines:%s\n", names.c_str());
}

int replay(int argc, char** argv)
{
    std::vector<std::string> roots;
    std::vector<std::string> after;
    std::string perf;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "-a" && i + 1 < argc) {
            after.push_back(tree(argv[++i]));
        } else if (arg == "-P" && i + 1 < argc) {
            perf = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "-V" || arg == "--version") {
            common::print_version(kProgram);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage(stderr);
            return kUsageError;
        } else {
            roots.push_back(tree(arg));
        }
    }
    if (roots.empty()) {
        usage(stderr);
        return kUsageError;
    }
    for (const auto& root : roots) {
        if (!is_dir(root)) {
            std::fprintf(stderr, "%s: %s is not a directory nor a shipped machine\n", kProgram, root.c_str());
            usage(stderr);
            return kUsageError;
        }
    }
    std::string perf_text; // the capture's table, read beneath it
    bool perf_read = false;
    if (roots.size() == 1 && after.empty() && perf.empty()) {
        const std::string capture = roots[0];
        const common::UniqueFd dir(::open(capture.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid() && capture_entry(dir, capture, "root", O_PATH | O_DIRECTORY).valid()) {
            roots = {capture + "/root"};
            if (capture_entry(dir, capture, "after", O_PATH | O_DIRECTORY).valid())
                after.push_back(capture + "/after");
            if (const common::UniqueFd table = capture_entry(dir, capture, "perf-counters", O_RDONLY); table.valid()) {
                perf = capture + "/perf-counters";
                perf_text = fakes::read_all(table.get());
                perf_read = true;
            }
        }
    }

    std::vector<std::string> args(argv + std::min(i + 1, argc), argv + argc);
    const Program& program = program_of(args);

    meter::platform::set_layers(roots);
    meter::platform::confine_layers(refused);
    if (program.moving) {
        std::vector<std::string> second = after;
        second.insert(second.end(), roots.begin(), roots.end());
        fakes::install_moving_counters(fakes::read_capture_counters(roots, second));
    } else {
        fakes::install_msr();
    }
    if (!perf.empty()) {
        fakes::PerfAnswers answers;
        std::istringstream text(perf_text);
        const std::string error = perf_read ? fakes::parse_perf_table(perf, text, answers) : fakes::load_perf_table(perf, answers);
        if (!error.empty())
            refused(error);
        if (program.moving)
            fakes::count_from_open(answers);
        fakes::install_perf(fakes::perf_script(std::move(answers)));
    }
    if (!program.moving)
        fakes::front_layers_at_sleep(after);
    args.insert(args.begin(), program.name);
    return program.main(static_cast<int>(args.size()), common::argv_of(args).data());
}

} // namespace

int main(int argc, char** argv)
{
    return common::finish_stdout(kProgram, replay(argc, argv));
}
