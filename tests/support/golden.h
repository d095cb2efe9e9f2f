// Golden cases: a fixture machine, arguments and standard input, with the
// expected standard output, standard error and exit status kept as files.
//
// Set WATTPROBE_UPDATE_GOLDEN=1 to rewrite the expected files from the
// actual run when a change of output is intended.
#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace golden {

struct Case {
    std::string name;                      // expected files: tests/golden/<name>.{stdout,stderr,status}
    std::vector<std::string> layers;       // fixture roots under tests/fixtures (or absolute), first wins
    std::vector<std::string> after_layers; // put in front of `layers` when the reader sleeps
    std::vector<std::string> args;         // argv[1..]; argv[0] is "wattprobe"
    std::string input;                     // standard input
    std::function<void()> setup = {};      // runs in the child before the program (fake calls)
};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal number
};

// Absolute path of a fixture root given relative to tests/fixtures; an
// absolute path stays as it is.
std::string fixture(const std::string& relative);

// A file's whole text; `found` tells whether it could be opened.
std::string read_file(const std::string& path, bool& found);

// Everything a file or descriptor holds, read from its start.
std::string read_all(std::FILE* f);
std::string read_all(int fd);

// Runs `body` in a forked child with `input` as standard input and its
// standard output and error captured; the child exits with body's result.
Outcome run_in_child(const std::string& input, const std::function<int()>& body);

// Makes the reader's sleep put `after_roots` (absolute) in front of the
// current layers: the sleep between the samples is where counters move.
void front_layers_at_sleep(std::vector<std::string> after_roots);

// Statuses with which a child reports that it never got to run the program.
inline constexpr int kChildSetupFailed = 120; // redirecting stdio failed
inline constexpr int kPrepareFailed = 121;    // `prepare` returned false
inline constexpr int kExecFailed = 122;

// Runs the program at `path` with `argv` (argv[0] included) in a forked
// child; `prepare` runs in the child first (a mount namespace, say).
Outcome run_program(const std::string& path, std::vector<std::string> argv, const std::string& input,
                    const std::function<bool()>& prepare = {});

// Runs wattprobe's main in a forked child with the case's fixture and input.
Outcome run(const Case& c);

// Time stamps vary from run to run; they are matched by pattern.
std::string normalise(const std::string& text);

// Compares (or, with WATTPROBE_UPDATE_GOLDEN=1, rewrites) the expected files.
void check(const Case& c, const Outcome& outcome);

// Runs the case and checks it: the body of a table-driven golden test.
void run_and_check(const Case& c);

// gtest prints parameters through this.
void PrintTo(const Case& c, std::ostream* os);

} // namespace golden
