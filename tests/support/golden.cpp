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
    std::string contents() const
    {
        std::string text;
        std::rewind(f);
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        return text;
    }
};

std::string read_file(const std::string& path, bool& found)
{
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

[[noreturn]] void child(const Case& c, std::FILE* in, std::FILE* out, std::FILE* err)
{
    if (::dup2(fileno(in), STDIN_FILENO) < 0 || ::dup2(fileno(out), STDOUT_FILENO) < 0 ||
        ::dup2(fileno(err), STDERR_FILENO) < 0)
        std::_Exit(120);

    platform::reset();
    platform::set_layers(absolute(c.layers));
    if (c.setup)
        c.setup();

    // The sleep between the samples is where the counters move: from then on
    // the case's "after" layers shadow the machine.
    auto calls = platform::syscalls();
    auto inner_sleep = calls.sleep;
    auto after = absolute(c.after_layers);
    calls.sleep = [inner_sleep, after](unsigned seconds) {
        if (inner_sleep)
            inner_sleep(seconds);
        std::vector<std::string> roots = after;
        for (const auto& layer : platform::layers())
            roots.push_back(layer);
        platform::set_layers(std::move(roots));
    };
    platform::set_syscalls(std::move(calls));

    std::vector<std::string> args{"wattprobe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int rc = meter::wattprobe_main(static_cast<int>(args.size()), argv.data());
    std::exit(rc);
}

} // namespace

std::string fixture(const std::string& relative)
{
    return std::string(WATTPROBE_FIXTURES) + "/" + relative;
}

Outcome run(const Case& c)
{
    TmpFile in;
    TmpFile out;
    TmpFile err;
    Outcome outcome;
    if (in.f == nullptr || out.f == nullptr || err.f == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return outcome;
    }
    std::fwrite(c.input.data(), 1, c.input.size(), in.f);
    std::fflush(in.f);
    std::rewind(in.f);

    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return outcome;
    }
    if (pid == 0)
        child(c, in.f, out.f, err.f);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.out = out.contents();
    outcome.err = err.contents();
    return outcome;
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
