// SPDX-License-Identifier: GPL-2.0-or-later
// Opening beneath a tree from elsewhere: links are followed while they stay
// in the tree, both with openat2 and with the walk that stands in for it on
// older kernels; only regular files and directories are opened; and the
// seam, once its layers are confined, opens every file that way.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "meter/platform.h"
#include "tests/support/runner.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "common/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using common::UniqueFd;
using test_kit::TempDir;

void put(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

void link(const std::string& target, const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
}

// How the seam's openat2 answers: the kernel's, or failing as on a kernel
// without it (ENOSYS) or under a seccomp filter that does not know the call
// (EPERM, as container runtimes answer); either way the path is walked.
struct Openat2 {
    const char* name;
    int fails_with; // 0: the kernel's call
};
constexpr Openat2 kOpenat2Modes[] = {{"openat2", 0}, {"walk (ENOSYS)", ENOSYS}, {"walk (EPERM)", EPERM}};

void use_openat2(const Openat2& mode)
{
    meter::platform::Syscalls calls = meter::platform::syscalls();
    calls.openat2_beneath = nullptr;
    if (mode.fails_with != 0)
        calls.openat2_beneath = [error = mode.fails_with](int, const char*, int) {
            errno = error;
            return -1;
        };
    meter::platform::set_syscalls(calls);
}

// A tree with links that stay in it and links that lead out, and a file
// beside it that nothing may reach.
class BeneathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        put(tmp_ / "outside", "secret");
        put(root_ + "/file", "top");
        put(root_ + "/dir/file", "deep");
        link("dir/file", root_ + "/inside");
        link("dir", root_ + "/dirlink");
        link("../file", root_ + "/dir/back");
        link("../outside", root_ + "/up");
        link("dir/../../outside", root_ + "/up-through-dir");
        link(tmp_ / "outside", root_ + "/absolute");
        link(root_ + "/file", root_ + "/absolute-inside"); // absolute, though it names a file inside
        link("loop2", root_ + "/loop1");
        link("loop1", root_ + "/loop2");
        link("dirlink/back", root_ + "/chain");
        ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0) << std::strerror(errno);
        fd_ = UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd_.valid());
    }
    void TearDown() override { meter::platform::reset(); }

    TempDir tmp_;
    std::string root_ = tmp_ / "root";
    UniqueFd fd_;
};

// What open_beneath gives for `path`: the file's text, or the errno name.
std::string opened(int root, const char* path)
{
    const UniqueFd fd(meter::platform::open_beneath(root, path, O_RDONLY));
    if (!fd.valid())
        return errno == EXDEV ? "EXDEV" : errno == ELOOP ? "ELOOP" : errno == ENOENT ? "ENOENT" : errno == ENOTDIR ? "ENOTDIR" : std::strerror(errno);
    return test_kit::read_all(fd.get());
}

TEST_F(BeneathTest, LinksAreFollowedOnlyWhileTheyStayInTheTree)
{
    struct Case {
        const char* path;
        const char* gives;
    };
    const Case cases[] = {
        {"file", "top"},
        {"dir/file", "deep"},
        {"./dir/./file", "deep"},
        {"dir/../file", "top"},
        {"inside", "deep"},
        {"dirlink/file", "deep"},
        {"dirlink/../file", "top"}, // `..` after a link: the parent of where it led
        {"dir/back", "top"},
        {"chain", "top"},
        {"../outside", "EXDEV"},
        {"dir/../../outside", "EXDEV"},
        {"up", "EXDEV"},
        {"up-through-dir", "EXDEV"},
        {"absolute", "EXDEV"},
        {"absolute-inside", "EXDEV"},
        {"loop1", "ELOOP"},
        {"missing", "ENOENT"},
        {"file/more", "ENOTDIR"},
    };
    for (const Openat2& mode : kOpenat2Modes) {
        use_openat2(mode);
        for (const Case& c : cases)
            EXPECT_EQ(opened(fd_.get(), c.path), c.gives) << c.path << " (" << mode.name << ")";
    }
}

TEST_F(BeneathTest, OnlyRegularFilesAndDirectoriesAreOpened)
{
    // A socket and a device node beside the tree's FIFO.
    const std::string socket_path = root_ + "/socket";
    const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const bool device = ::mknod((root_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

    struct Case {
        const char* path;
        int flags;
        const char* why; // "" when it opens
    };
    const Case cases[] = {
        {"file", O_RDONLY, ""},
        {"inside", O_RDONLY, ""},
        {"dir", O_RDONLY | O_DIRECTORY, ""},
        {"dirlink", O_PATH | O_DIRECTORY, ""},
        {"fifo", O_RDONLY, "a FIFO, not a regular file"}, // would wait for a writer
        {"socket", O_RDONLY, "a socket, not a regular file"},
        {"null", O_RDONLY, "a character device, not a regular file"},
        {"up", O_RDONLY, "a link that leads out of its tree"},
        {"loop1", O_RDONLY, "a link that cannot be followed within its tree"},
        {"missing", O_RDONLY, ""},
    };
    for (const Openat2& mode : kOpenat2Modes) {
        use_openat2(mode);
        for (const Case& c : cases) {
            if (!device && std::strcmp(c.path, "null") == 0)
                continue;
            std::string why = "unchanged";
            const UniqueFd fd(meter::platform::open_checked_beneath(fd_.get(), c.path, c.flags, why));
            EXPECT_EQ(why, c.why) << c.path << " (" << mode.name << ")";
            EXPECT_EQ(fd.valid(), std::strcmp(c.path, "missing") != 0 && *c.why == '\0')
                << c.path << " (" << mode.name << ")";
        }
    }
    if (!device)
        WATTPROBE_SKIP() << "mknod of a character device: " << std::strerror(errno);
}

// The seam with its layers confined: every way the meter opens a file goes
// beneath the layer's root, the first layer holding the path still wins, and
// what is refused reaches the handler naming the file.
TEST_F(BeneathTest, ConfinedLayersOpenEveryFileBeneathTheirRoot)
{
    const std::string top = tmp_ / "top";
    put(top + "/file", "from the top");
    // A zone directory linked as sysfs links it, and a file of it reached
    // from the directory opened for the zones by a link going up out of it.
    put(root_ + "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/name", "package-0");
    link("../../devices/virtual/powercap/intel-rapl", root_ + "/sys/class/powercap/intel-rapl");
    link("../../../../../../file", root_ + "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/top");
    link("../../../../../../../outside", root_ + "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/out");
    link(top, root_ + "/sys/class/powercap/away");

    std::vector<std::string> refused;
    meter::platform::set_layers({top, root_});
    meter::platform::confine_layers([&refused](const std::string& message) { refused.push_back(message); });

    for (const Openat2& mode : kOpenat2Modes) {
        SCOPED_TRACE(mode.name);
        use_openat2(mode);
        refused.clear();
        char buf[64];
        EXPECT_EQ(meter::platform::read_file("/file", buf, sizeof buf), 12);
        EXPECT_STREQ(buf, "from the top");
        EXPECT_EQ(meter::platform::read_file("/dir/back", buf, sizeof buf), 3);
        EXPECT_STREQ(buf, "top");
        EXPECT_TRUE(meter::platform::dir_exists("/sys/class/powercap/intel-rapl/intel-rapl:0"));
        EXPECT_FALSE(meter::platform::dir_exists("/file"));
        EXPECT_TRUE(meter::platform::open_file("/inside"));

        const meter::platform::Dir zones = meter::platform::open_dir("/sys/class/powercap/intel-rapl");
        ASSERT_TRUE(zones.valid());
        EXPECT_TRUE(meter::platform::dir_exists_at(zones, "intel-rapl:0"));
        EXPECT_EQ(meter::platform::read_file_at(zones, "intel-rapl:0/name", buf, sizeof buf), 9);
        EXPECT_STREQ(buf, "package-0");
        EXPECT_EQ(meter::platform::read_file_at(zones, "intel-rapl:0/top", buf, sizeof buf), 3);
        EXPECT_STREQ(buf, "top");
        std::vector<std::string> names;
        EXPECT_TRUE(meter::platform::list_dir("/sys/class/powercap/intel-rapl", names));
        EXPECT_EQ(names, std::vector<std::string>{"intel-rapl:0"});
        EXPECT_TRUE(refused.empty()) << refused.front();

        // Refused, whichever call the meter makes; the outside file never read.
        EXPECT_EQ(meter::platform::read_file_at(zones, "intel-rapl:0/out", buf, sizeof buf), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(meter::platform::read_file("/fifo", buf, sizeof buf), -1);
        EXPECT_FALSE(meter::platform::open_file("/up"));
        EXPECT_EQ(meter::platform::open("/absolute", O_RDONLY), -1);
        EXPECT_EQ(meter::platform::open_in_layer(1, "/fifo", O_RDONLY), -1);
        EXPECT_FALSE(meter::platform::list_dir("/sys/class/powercap/away", names));
        const std::vector<std::string> expected{
            "refused " + root_ + "/sys/class/powercap/intel-rapl/intel-rapl:0/out: a link that leads out of its tree",
            "refused " + root_ + "/fifo: a FIFO, not a regular file",
            "refused " + root_ + "/up: a link that leads out of its tree",
            "refused " + root_ + "/absolute: a link that leads out of its tree",
            "refused " + root_ + "/fifo: a FIFO, not a regular file",
            "refused " + root_ + "/sys/class/powercap/away: a link that leads out of its tree",
        };
        EXPECT_EQ(refused, expected);

        // Absent from every layer is no refusal.
        errno = 0;
        EXPECT_EQ(meter::platform::read_file("/missing", buf, sizeof buf), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(refused.size(), expected.size());
    }
}

} // namespace
