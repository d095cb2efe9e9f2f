// wattprobe-replay: runs wattprobe's own code on a fixture machine instead of
// this one, and prints exactly what wattprobe prints there.
//
//   wattprobe-replay CAPTURE [-- wattprobe options]
//   wattprobe-replay [-a AFTER]... [-P PERF-TABLE] ROOT... [-- wattprobe options]
//
// CAPTURE is a directory written by wattprobe-capture (root/, after/,
// perf-counters). Otherwise each ROOT is a tree laid out like a filesystem
// root, the first holding a path winning; AFTER trees are put in front at the
// reader's sleep, which is instant here. A root that is not a path is looked
// up among the shipped fixtures (machines/..., made/..., msr/..., perf/...).
// Register tables at dev/cpu/N/msr are served as the msr driver would; the
// perf_event answers come from PERF-TABLE, or from this machine's kernel
// when there is none. Standard input goes to wattprobe (the element count).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "finish_stdout.h"
#include "golden.h"
#include "meter.h"
#include "msr_fake.h"
#include "perf_fake.h"
#include "perf_table.h"
#include "platform.h"

namespace {

constexpr int kUsageError = 125; // beside wattprobe's own statuses 0, 2, 3, 127, 255

bool is_dir(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path as given, or else the shipped fixture of that name.
std::string tree(const std::string& given)
{
    if (is_dir(given))
        return given;
    const std::string shipped = golden::fixture(given);
    return is_dir(shipped) ? shipped : given;
}

std::string table(const std::string& given)
{
    if (is_file(given))
        return given;
    const std::string shipped = golden::fixture(given);
    return is_file(shipped) ? shipped : given;
}

int usage()
{
    std::fputs("Usage: wattprobe-replay CAPTURE [-- wattprobe options]\n"
               "       wattprobe-replay [-a AFTER]... [-P PERF-TABLE] ROOT... [-- wattprobe options]\n",
               stderr);
    return kUsageError;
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
            perf = table(argv[++i]);
        } else if (arg == "-h") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            roots.push_back(tree(arg));
        }
    }
    if (roots.empty())
        return usage();
    for (const auto& root : roots) {
        if (!is_dir(root)) {
            std::fprintf(stderr, "wattprobe-replay: %s is not a directory\n", root.c_str());
            return kUsageError;
        }
    }
    if (roots.size() == 1 && after.empty() && perf.empty() && is_dir(roots[0] + "/root")) {
        const std::string capture = roots[0];
        roots = {capture + "/root"};
        if (is_dir(capture + "/after"))
            after.push_back(capture + "/after");
        if (is_file(capture + "/perf-counters"))
            perf = capture + "/perf-counters";
    }

    platform::set_layers(roots);
    msr_fake::install();
    if (!perf.empty()) {
        perf_table::Answers answers;
        const std::string error = perf_table::load(perf, answers);
        if (!error.empty()) {
            std::fprintf(stderr, "wattprobe-replay: %s\n", error.c_str());
            return kUsageError;
        }
        perf_fake::install(perf_table::script(std::move(answers)));
    }
    golden::front_layers_at_sleep(after);

    std::string program = "wattprobe";
    std::vector<char*> args{program.data()};
    for (int j = i + 1; j < argc; ++j)
        args.push_back(argv[j]);
    args.push_back(nullptr);
    return meter::wattprobe_main(static_cast<int>(args.size()) - 1, args.data());
}

} // namespace

int main(int argc, char** argv)
{
    return finish_stdout("wattprobe-replay", run(argc, argv));
}
