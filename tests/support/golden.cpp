// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/golden.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>

#include <gtest/gtest.h>

#include "meter/platform.h"

namespace test_kit {
namespace {

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // ASSERT_TRUE returns from this function only, so check_files carries on with its remaining
    // parts after a failed write.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}


// Records the failure but still hands the outcome back, so a caller goes on to its own checks with
// status kNotRun and the reason in err.
Outcome reported(Outcome outcome)
{
    if (outcome.status == kNotRun)
        ADD_FAILURE() << outcome.err;
    return outcome;
}

// Only the exact value 1 switches updating on; unset, 0 or true leave the expected files
// untouched.
bool updating()
{
    const char* update = std::getenv("WATTPROBE_UPDATE_GOLDEN");
    return update != nullptr && std::strcmp(update, "1") == 0;
}

} // namespace

std::vector<std::string> fixtures(const std::vector<std::string>& layers)
{
    std::vector<std::string> roots;
    roots.reserve(layers.size());
    for (const auto& layer : layers)
        roots.push_back(fixture(layer));
    return roots;
}

std::vector<std::string> copies_anyone_reads(const std::vector<std::string>& layers, const std::string& dir)
{
    namespace fs = std::filesystem;
    // Replaces the mode with 0755 rather than adding bits. The directory must already exist.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> copies;
    copies.reserve(layers.size());
    for (const auto& layer : layers) {
        // Copies are named by position, 0, 1 and so on, so layers with the same last path
        // component cannot collide and the order, which decides precedence, is kept.
        copies.push_back(dir + "/" + std::to_string(copies.size()));
        fs::copy(fixture(layer), copies.back(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    return copies;
}

std::vector<std::string> above(const std::string& layer, const std::vector<std::string>& machine)
{
    // The first layer holding a path wins, so the new layer hides the machine's files of the same
    // path.
    std::vector<std::string> layers{layer};
    layers.insert(layers.end(), machine.begin(), machine.end());
    return layers;
}

// Only a leading slash is looked at; whether the tree exists is not checked here.
std::string fixture(const std::string& relative)
{
    if (!relative.empty() && relative.front() == '/')
        return relative; // a tree made by the test itself
    return std::string(WATTPROBE_FIXTURES) + "/" + relative;
}

Outcome run_in_child(const std::string& input, const std::function<int()>& body)
{
    return reported(try_run_in_child(input, body));
}

Outcome run_program(const std::string& path, std::vector<std::string> argv, const std::string& input,
                    const std::function<bool()>& prepare)
{
    return reported(try_run_program(path, std::move(argv), input, prepare));
}

Outcome run_case(const GoldenCase& c)
{
    // The body runs in the child, so the layers and fakes it installs do not carry over into the
    // next case. Old platform state is cleared first, and setup runs once the machine's layers are
    // in place. The later layers are registered before the program starts, since they take effect
    // at its sleep.
    return run_in_child(c.input, [&c] {
        meter::platform::reset();
        meter::platform::set_layers(fixtures(c.layers));
        if (c.setup)
            c.setup();
        front_layers_at_sleep(fixtures(c.after_layers));
        return wattprobe_main(c.args);
    });
}

std::string normalise(const std::string& text)
{
    // Static, so the pattern is compiled once. "Time elapsed = 0.123456 seconds" becomes the
    // placeholder, while a figure with five decimals does not match and still shows up as a
    // difference.
    static const std::regex elapsed(R"(Time elapsed = -?[0-9]+\.[0-9]{6} seconds)");
    return std::regex_replace(text, elapsed, "Time elapsed = <elapsed> seconds");
}

// Every part is examined even after another has failed, so one run reports or rewrites status,
// output and error together.
void check_files(const std::string& base, const Outcome& outcome)
{
    struct Part {
        const char* suffix;
        const char* what;
        std::string actual;
    };
    const std::array<Part, 3> parts{{
        {".status", "exit status", std::to_string(outcome.status) + "\n"},
        {".stdout", "standard output", normalise(outcome.out)},
        {".stderr", "standard error", normalise(outcome.err)},
    }};
    const bool update = updating();
    for (const auto& part : parts) {
        const std::string path = base + part.suffix;
        bool found = false;
        const std::string expected = read_file(path, found);
        if (update) {
            // A file that already matches is left alone and adds no failure. Testing found as well
            // means a missing file gets written even when the actual text is empty.
            if (found && expected == part.actual)
                continue;
            write_file(path, part.actual);
            // Counted against the run: what was written must be reviewed, then checked by a run without the switch.
            ADD_FAILURE() << "updated " << path << " (WATTPROBE_UPDATE_GOLDEN=1); review the diff and run the test again";
            continue;
        }
        // A missing file fails even if the program printed nothing, so a new case cannot pass
        // before its expected files exist.
        if (!found) {
            ADD_FAILURE() << "no expected file " << path
                          << "; run with WATTPROBE_UPDATE_GOLDEN=1 to write it, then review it";
            continue;
        }
        EXPECT_EQ(expected, part.actual) << base << ": " << part.what;
    }
}

void check_case(const GoldenCase& c, const Outcome& outcome)
{
    check_files(std::string(WATTPROBE_GOLDEN_DIR) + "/" + c.name, outcome);
}

void run_and_check(const GoldenCase& c)
{
    check_case(c, run_case(c));
}

void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace test_kit
