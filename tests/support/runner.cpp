// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/runner.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "common/wait_status.h"

#include "common/argv.h"

namespace test_kit {
namespace {

// Runs a function or an executable in a forked child whose standard streams are temporary files,
// then returns its status and captured text. try_run_program() wraps prepare and exec in a body
// for try_run_in_child(), so both take one path: fill the input file, fork, redirect, wait, read
// back. As files hold the output, the parent can wait first and read afterwards without the child
// blocking on a full pipe.
struct TmpFile {
    std::FILE* f = std::tmpfile();
    TmpFile() = default;
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;
    ~TmpFile()
    {
        if (f != nullptr)
            std::fclose(f);
    }
};

Outcome not_run(const char* what)
{
    Outcome outcome;
    outcome.status = kNotRun;
    outcome.err = std::string(what) + ": " + std::strerror(errno);
    return outcome;
}

} // namespace

std::string read_file(const std::string& path, bool& found)
{
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    std::ostringstream text;
    // An empty or unopened file inserts nothing here, and the result is then an empty string.
    text << in.rdbuf();
    return text.str();
}

std::string read_file(const std::string& path)
{
    bool found = false;
    return read_file(path, found);
}

std::string read_all(std::FILE* f)
{
    std::string text;
    // The child wrote through a duplicate that shares this file offset, so it stands at the end of
    // the output.
    std::rewind(f);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

Outcome try_run_in_child(const std::string& input, const std::function<int()>& body)
{
    TmpFile in;
    TmpFile out;
    TmpFile err;
    if (in.f == nullptr || out.f == nullptr || err.f == nullptr)
        return not_run("tmpfile");
    std::fwrite(input.data(), 1, input.size(), in.f);
    std::fflush(in.f);
    // The child inherits this offset; without the rewind it would see end of file at once.
    std::rewind(in.f);

    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0)
        return not_run("fork");
    if (pid == 0) {
        if (::dup2(fileno(in.f), STDIN_FILENO) < 0 || ::dup2(fileno(out.f), STDOUT_FILENO) < 0 ||
            ::dup2(fileno(err.f), STDERR_FILENO) < 0)
            std::_Exit(kChildSetupFailed);
        // exit() flushes what body() left in stdio buffers into the captured files.
        std::exit(body());
    }
    Outcome outcome;
    outcome.status = common::wait_exit_code(pid);
    outcome.out = read_all(out.f);
    outcome.err = read_all(err.f);
    return outcome;
}

Outcome try_run_program(const std::string& path, std::vector<std::string> argv, const std::string& input,
                    const std::function<bool()>& prepare)
{
    return try_run_in_child(input, [&] {
        if (prepare && !prepare())
            return kPrepareFailed;
        ::execv(path.c_str(), common::argv_of(argv).data());
        return kExecFailed;
    });
}

} // namespace test_kit
