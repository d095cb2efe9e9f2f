// SPDX-License-Identifier: GPL-2.0-or-later
// Identification reads cpuinfo as a line buffer of 8192 bytes takes it,
// however the file falls into the blocks it is read in.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cpuinfo.h"
#include "platform.h"
#include "processor.h"

namespace {

namespace fs = std::filesystem;

class Cpuinfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / "cpuinfo.XXXXXX").string();
        ASSERT_NE(::mkdtemp(root_.data()), nullptr);
        fs::create_directories(fs::path(root_) / "proc");
        platform::set_layers({root_});
    }
    void TearDown() override
    {
        platform::reset();
        fs::remove_all(root_);
    }
    meter::CpuIdentity identify(const std::string& text)
    {
        std::ofstream(fs::path(root_) / "proc/cpuinfo", std::ios::binary) << text;
        return meter::identify_cpu();
    }

    std::string root_;
};

const std::string kHead = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n";

// Filler lines of 100 bytes up to `offset`.
std::string filler(std::size_t offset)
{
    std::string text;
    while (text.size() + 100 <= offset)
        text += "flags\t\t: " + std::string(90, 'f') + "\n";
    return text + std::string(offset - text.size(), ' ');
}

TEST_F(Cpuinfo, ModelLineAcrossTheReadBlocksIsReadWhole)
{
    // The read blocks are 64 KiB: the line "model : 63" starts before that
    // offset and ends after it, for every cut.
    for (const std::size_t before_end : {1, 4, 9, 13}) {
        const std::string start = kHead + "flags\t\t: x\n";
        const std::string text = start + filler(65536 - before_end - start.size()) + "\nmodel\t\t: 63\n";
        const auto id = identify(text);
        ASSERT_EQ(id.verdict, meter::CpuIdentity::Verdict::identified) << before_end;
        EXPECT_EQ(id.model, 63) << before_end;
        ASSERT_NE(id.row, nullptr);
        EXPECT_STREQ(id.row->name, "Haswell-EP");
    }
}

TEST_F(Cpuinfo, LineLongerThanTheBufferIsReadInPieces)
{
    // 8191 characters fill the buffer; the rest of the line is read as a
    // line of its own, so a model number there counts, as it does for fgets.
    const std::string piece(8191, 'x');
    EXPECT_EQ(identify(kHead + piece + "model\t\t: 45\n").model, 45);
    // One character less and the model text is part of the first piece.
    EXPECT_EQ(identify(kHead + piece.substr(1) + "model\t\t: 45\n").model, -1);
    // The same across a block boundary.
    const std::string lead = kHead + filler(65536 - 100 - kHead.size()) + "\n";
    EXPECT_EQ(identify(lead + piece + "model\t\t: 62\n").model, 62);
}

TEST_F(Cpuinfo, WrongFamilyIsNamedAsRead)
{
    const auto wide = identify("vendor_id\t: GenuineIntel\ncpu family\t: 4294967302\nmodel\t\t: 60\n");
    EXPECT_EQ(wide.verdict, meter::CpuIdentity::Verdict::wrong_family);
    EXPECT_FALSE(wide.family.has_value());
    EXPECT_STREQ(wide.text.data(), "4294967302");
    const auto other = identify("vendor_id\t: GenuineIntel\ncpu family\t: 15\n");
    EXPECT_EQ(other.family, 15);
}

// The hypervisor flag is a word of the first CPU's flags line, nothing else.
TEST_F(Cpuinfo, HypervisorIsAFlagOfTheFirstCpu)
{
    const std::string amd = "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n";
    const struct {
        const char* name;
        std::string text;
        bool hypervisor;
    } cases[] = {
        {"among the flags", amd + "flags\t\t: fpu vme hypervisor lahf_lm\n", true},
        {"the last flag, no newline", amd + "flags\t\t: fpu hypervisor", true},
        {"the first flag", amd + "flags\t\t: hypervisor fpu\n", true},
        {"on bare metal", amd + "flags\t\t: fpu vme rapl\n", false},
        {"part of another word", amd + "flags\t\t: fpu hypervisors xhypervisor\n", false},
        {"another line's word", amd + "model name\t: hypervisor\nvmx flags\t: hypervisor\nflags\t\t: fpu\n", false},
        {"a later CPU's flags only", amd + "flags\t\t: fpu\n\nprocessor\t: 1\nflags\t\t: hypervisor\n", false},
    };
    for (const auto& c : cases) {
        std::ofstream(fs::path(root_) / "proc/cpuinfo", std::ios::binary) << c.text;
        EXPECT_EQ(meter::describe_processor().hypervisor, c.hypervisor) << c.name;
    }
}

} // namespace
