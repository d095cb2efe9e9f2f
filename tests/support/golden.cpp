#include "golden.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argv.h"
#include "meter.h"
#include "platform.h"

namespace golden {
namespace {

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

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<std::string> absolute(const std::vector<std::string>& layers)
{
    std::vector<std::string> roots;
    roots.reserve(layers.size());
    for (const auto& layer : layers)
        roots.push_back(fixture(layer));
    return roots;
}

int wait_status(pid_t pid)
{
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

} // namespace

std::string fixture(const std::string& relative)
{
    if (!relative.empty() && relative.front() == '/')
        return relative; // a tree made by the test itself
    return std::string(WATTPROBE_FIXTURES) + "/" + relative;
}

std::string read_file(const std::string& path, bool& found)
{
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_all(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

Outcome run_in_child(const std::string& input, const std::function<int()>& body)
{
    TmpFile in;
    TmpFile out;
    TmpFile err;
    Outcome outcome;
    if (in.f == nullptr || out.f == nullptr || err.f == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return outcome;
    }
    std::fwrite(input.data(), 1, input.size(), in.f);
    std::fflush(in.f);
    std::rewind(in.f);

    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return outcome;
    }
    if (pid == 0) {
        if (::dup2(fileno(in.f), STDIN_FILENO) < 0 || ::dup2(fileno(out.f), STDOUT_FILENO) < 0 ||
            ::dup2(fileno(err.f), STDERR_FILENO) < 0)
            std::_Exit(kChildSetupFailed);
        std::exit(body());
    }
    outcome.status = wait_status(pid);
    outcome.out = read_all(out.f);
    outcome.err = read_all(err.f);
    return outcome;
}

void front_layers_at_sleep(std::vector<std::string> after_roots)
{
    auto calls = platform::syscalls();
    calls.sleep = [inner = calls.sleep, after = std::move(after_roots)](unsigned seconds) {
        if (inner)
            inner(seconds);
        std::vector<std::string> roots = after;
        for (const auto& layer : platform::layers())
            roots.push_back(layer);
        platform::set_layers(std::move(roots));
    };
    platform::set_syscalls(std::move(calls));
}

Outcome run(const Case& c)
{
    return run_in_child(c.input, [&c] {
        platform::reset();
        platform::set_layers(absolute(c.layers));
        if (c.setup)
            c.setup();
        front_layers_at_sleep(absolute(c.after_layers));

        std::vector<std::string> args{"wattprobe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        return meter::wattprobe_main(static_cast<int>(args.size()), test_support::argv_of(args).data());
    });
}

Outcome run_program(const std::string& path, std::vector<std::string> argv, const std::string& input,
                    const std::function<bool()>& prepare)
{
    return run_in_child(input, [&] {
        if (prepare && !prepare())
            return kPrepareFailed;
        ::execv(path.c_str(), test_support::argv_of(argv).data());
        return kExecFailed;
    });
}

std::string normalise(const std::string& text)
{
    static const std::regex elapsed(R"(Time elapsed = -?[0-9]+\.[0-9]{6} seconds)");
    return std::regex_replace(text, elapsed, "Time elapsed = <elapsed> seconds");
}

void check(const Case& c, const Outcome& outcome)
{
    const std::string base = std::string(WATTPROBE_GOLDEN_DIR) + "/" + c.name;
    const std::string actual_out = normalise(outcome.out);
    const std::string actual_err = normalise(outcome.err);
    const std::string actual_status = std::to_string(outcome.status) + "\n";

    const char* update = std::getenv("WATTPROBE_UPDATE_GOLDEN");
    if (update != nullptr && std::strcmp(update, "1") == 0) {
        write_file(base + ".stdout", actual_out);
        write_file(base + ".stderr", actual_err);
        write_file(base + ".status", actual_status);
        return;
    }

    bool found_out = false;
    bool found_err = false;
    bool found_status = false;
    const std::string expected_out = read_file(base + ".stdout", found_out);
    const std::string expected_err = read_file(base + ".stderr", found_err);
    const std::string expected_status = read_file(base + ".status", found_status);
    ASSERT_TRUE(found_out && found_err && found_status)
        << "no expected files for " << c.name << " under " << WATTPROBE_GOLDEN_DIR
        << "; run with WATTPROBE_UPDATE_GOLDEN=1 to write them, then review them";
    EXPECT_EQ(expected_status, actual_status) << c.name << ": exit status";
    EXPECT_EQ(expected_out, actual_out) << c.name << ": standard output";
    EXPECT_EQ(expected_err, actual_err) << c.name << ": standard error";
}

void run_and_check(const Case& c)
{
    check(c, run(c));
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace golden
