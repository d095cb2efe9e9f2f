// SPDX-License-Identifier: GPL-2.0-or-later
// The text file in process: what is never a target, the file's mode, and
// each cause of failure said once, and its end once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "exporter/metrics.h"
#include "exporter/textfile.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks replacing a metrics file on disk, each test in a temporary directory of its own. One test
// puts several kinds of file in place and asks how each is judged as a target. Another drives a
// single writer through a chain of failures and recoveries, comparing what each step adds to an
// in-memory log; its steps depend on their order, since each starts from the files and the writer
// state the one before left. The last replaces the file under several umasks and reads back its
// mode.
exporter::EnergyMetrics made_metrics()
{
    return exporter::EnergyMetrics({{0, "package"}}, {"powercap", "intel", "6", "142", "0.1.0"}, 1s);
}

// What the writer says, as the lines written so far.
class Log {
public:
    Log() : file_(::open_memstream(&buffer_, &size_)) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log()
    {
        // Closing may still write to the buffer, so it comes before the free; the buffer is the
        // caller's to release.
        std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* file() const { return file_; }
    std::string text() const
    {
        // buffer_ and size_ are current only after a flush, and a later write may move the buffer,
        // so the text is copied out.
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    // The stream stores through the addresses of these two members, so they are declared, and thus
    // initialised, before it; a later initialiser could reset them.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Textfile, OnlyAnAbsentOrRegularFileIsATarget)
{
    test_kit::TempDir dir;
    std::ofstream(dir / "plain") << "old\n";
    fs::create_directory(dir / "dir");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link names a regular file, so it is told apart only if it is not followed.
    fs::create_symlink(dir / "plain", dir / "link");
    const common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = dir / "sock";
    // Strictly less leaves room for the ending zero, which copy does not add but the zeroed
    // address supplies.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    sock_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const std::pair<std::string, const char*> cases[] = {
        {dir / "absent", ""},
        {dir / "plain", ""},
        {dir / "dir", "a directory"},
        {dir / "fifo", "a named pipe"},
        {dir / "link", "a symbolic link"},
        {sock_path, "a socket"},
        {"/dev/null", "a character device"}, // only looked at
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(exporter::unfit_target(path), kind);
    }
}

// Each failure's message names the target, not the random name beside it,
// so only a change of cause (the step, the errno) is said again.
TEST(Textfile, EachCauseOfFailureIsSaidOnceAndItsEndOnce)
{
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    const std::string moved = dir.path() + ".away";
    const exporter::EnergyMetrics metrics = made_metrics();
    Log log;
    exporter::TextfileWriter writer(file, metrics, log.file());
    ASSERT_TRUE(writer.start()) << log.text();

    const std::string prefix = "wattprobe-exporter: ";
    const std::string rename_failed = prefix + "cannot rename the new metrics over " + file + ": Is a directory\n";
    const std::string create_failed = prefix + "cannot create a file beside " + file + ": No such file or directory\n";
    const std::string again = prefix + "the metrics are written to " + file + " again\n";
    struct Step {
        const char* what;
        std::function<void()> change;
        int writes;
        std::string said; // by those writes
    };
    // Only the latest cause is remembered: the rename failure is said again once the create
    // failure has come between, while three writes failing alike add one line.
    const Step steps[] = {
        {"written", [] {}, 2, ""},
        {"a directory in the file's place",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         3, rename_failed},
        {"its directory gone too", [&] { fs::rename(dir.path(), moved); }, 3, create_failed},
        {"the directory back, the file still a directory", [&] { fs::rename(moved, dir.path()); }, 2, rename_failed},
        {"the file's place free", [&] { fs::remove(file); }, 3, again},
        {"a directory in its place once more", [&] { fs::remove(file); fs::create_directory(file); }, 1,
         rename_failed},
        {"free once more", [&] { fs::remove(file); }, 1, again},
    };
    std::size_t seen = log.text().size();
    ASSERT_EQ(seen, 0U) << log.text();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (int i = 0; i < step.writes; ++i)
            writer.write();
        const std::string text = log.text();
        EXPECT_EQ(text.substr(seen), step.said);
        seen = text.size();
        // A failed write takes its temporary file with it.
        if (fs::exists(dir.path())) {
            // The one name is either the file or the directory put in its place; hidden names are
            // listed too, so a leftover temporary file would be a second entry.
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"wattprobe.prom"});
        }
    }
    EXPECT_TRUE(fs::is_regular_file(file));
    std::error_code ignored;
    fs::remove_all(moved, ignored);
}

// node exporter reads the file as its own user: readable by all, whatever
// the umask (the unit's is 0077).
TEST(Textfile, TheFileIsReadableByEveryUserWhateverTheUmask)
{
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    const exporter::EnergyMetrics metrics = made_metrics();
    // 0777 strips every permission from a newly created file, so 0644 can come only from a mode
    // set after creation, which the umask does not touch.
    for (const mode_t mask : {0022, 0077, 0777}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back before the first assertion
        // that can leave the test.
        const mode_t old = ::umask(mask);
        const std::optional<exporter::WriteFailure> failed = exporter::replace_file(file, metrics.text());
        ::umask(old);
        ASSERT_FALSE(failed) << failed->message;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so those must be
        // clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0644U);
    }
}

} // namespace
