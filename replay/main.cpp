// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-replay: runs wattprobe's own code on a captured machine instead
// of this one, and prints exactly what wattprobe prints there.
//
//   wattprobe-replay CAPTURE [-- wattprobe options]
//   wattprobe-replay [-a AFTER]... [-P PERF-TABLE] ROOT... [-- wattprobe options]
//
// CAPTURE is a directory written by wattprobe-capture (root/, after/,
// perf-counters), or the name of a machine shipped with the tool (laptop,
// two-socket, msr-only). Otherwise each ROOT is a tree laid out like a
// filesystem root, the first holding a path winning; AFTER trees are put in
// front at the reader's sleep, which is instant here. Register tables at
// dev/cpu/N/msr are served as the msr driver would; the perf_event answers
// come from PERF-TABLE, or from this machine's kernel when there is none.
// Standard input goes to wattprobe (the element count).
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
#include "replay/fakes/msr_fake.h"
#include "replay/fakes/perf_fake.h"
#include "replay/fakes/perf_table.h"
#include "meter/platform.h"
#include "common/finish_stdout.h"
#include "common/unique_fd.h"
#include "common/version.h"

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

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "Usage: %s [-V] CAPTURE|MACHINE [-- wattprobe options]\n"
                 "       %s [-a AFTER]... [-P PERF-TABLE] ROOT... [-- wattprobe options]\n",
                 kProgram, kProgram);
    std::string names;
    for (const auto& name : shipped_machines())
        names += " " + name;
    if (!names.empty())
        std::fprintf(to, "Shipped machines:%s\n", names.c_str());
}

int run(int argc, char** argv)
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

    meter::platform::set_layers(roots);
    meter::platform::confine_layers(refused);
    fakes::install_msr();
    if (!perf.empty()) {
        fakes::PerfAnswers answers;
        std::istringstream text(perf_text);
        const std::string error = perf_read ? fakes::parse_perf_table(perf, text, answers) : fakes::load_perf_table(perf, answers);
        if (!error.empty())
            refused(error);
        fakes::install_perf(fakes::perf_script(std::move(answers)));
    }
    fakes::front_layers_at_sleep(after);
    return fakes::wattprobe_main(std::vector<std::string>(argv + std::min(i + 1, argc), argv + argc));
}

} // namespace

int main(int argc, char** argv)
{
    return common::finish_stdout(kProgram, run(argc, argv));
}
