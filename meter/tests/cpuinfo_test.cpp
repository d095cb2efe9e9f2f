// SPDX-License-Identifier: GPL-2.0-or-later
// Identification reads cpuinfo as a line buffer of 8192 bytes takes it,
// however the file falls into the blocks it is read in.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "meter/cpuinfo.h"
#include "meter/platform.h"
#include "meter/processor.h"

namespace {

namespace fs = std::filesystem;

class Cpuinfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / "cpuinfo.XXXXXX").string();
        ASSERT_NE(::mkdtemp(root_.data()), nullptr);
        fs::create_directories(fs::path(root_) / "proc");
        meter::platform::set_layers({root_});
    }
    void TearDown() override
    {
        meter::platform::reset();
        fs::remove_all(root_);
    }
    void write(const std::string& text)
    {
        std::ofstream(fs::path(root_) / "proc/cpuinfo", std::ios::binary) << text;
    }
    meter::CpuIdentity identify(const std::string& text)
    {
        write(text);
        return meter::identify_cpu();
    }
    meter::Processor describe(const std::string& text)
    {
        write(text);
        return meter::describe_processor();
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
        EXPECT_EQ(describe(c.text).hypervisor, c.hypervisor) << c.name;
    }
}

// The other readers share the scanner, each with its own reading of the
// lines: the description takes whole lines of the first CPU only, the core
// ids take the pieces as wattprobe's identification does.
TEST_F(Cpuinfo, DescriptionReadsTheFirstCpuInWholeLines)
{
    const std::string amd = "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 17\n";
    // The rest of a line longer than the buffer is no line of its own.
    const std::string long_flags = "flags\t\t: " + std::string(8191 - 9, 'f') + "model\t\t: 45\n";
    const meter::Processor cpu = describe(kHead + "model\t\t: 63\nmodel name\t: Xeon\n" + long_flags + "\n" + amd);
    EXPECT_TRUE(cpu.read);
    EXPECT_EQ(cpu.vendor, meter::Vendor::intel);
    EXPECT_STREQ(cpu.vendor_id.data(), "GenuineIntel");
    EXPECT_EQ(cpu.family, 6);
    EXPECT_EQ(cpu.model, 63);
    ASSERT_NE(cpu.intel_row, nullptr);
    EXPECT_STREQ(cpu.intel_row->name, "Haswell-EP");
    EXPECT_STREQ(meter::processor_text(cpu).data(), "Intel family 6 model 63");

    const meter::Processor first_amd = describe(amd + "\n" + kHead);
    EXPECT_EQ(first_amd.vendor, meter::Vendor::amd);
    EXPECT_EQ(first_amd.intel_row, nullptr);
    EXPECT_STREQ(meter::processor_text(first_amd).data(), "AMD family 19h model 17");

    // The text ends at a NUL: the line holding it is read up to it.
    constexpr char kCut[] = "vendor_id\t: Odd\0x\ncpu family\t: 6\n";
    const meter::Processor cut = describe(std::string(kCut, sizeof kCut - 1));
    EXPECT_EQ(cut.vendor, meter::Vendor::other);
    EXPECT_STREQ(cut.vendor_id.data(), "Odd");
    EXPECT_FALSE(cut.family.has_value());
}

TEST_F(Cpuinfo, CoreIdsGoWithTheProcessorLineBeforeThem)
{
    write("processor\t: 0\ncore id\t\t: 4\n\nprocessor\t: 1\nflags\t: x\ncore id\t\t: 7\n\n"
          "processor\t: x\ncore id\t\t: 9\n\nprocessor\t: 3\n\n");
    EXPECT_EQ(meter::cpuinfo_core_ids(), (std::map<int, int>{{0, 4}, {1, 7}}));
    meter::platform::reset();
    meter::platform::set_layers({root_ + "/none"});
    EXPECT_TRUE(meter::cpuinfo_core_ids().empty());
    EXPECT_FALSE(meter::describe_processor().read);
}

} // namespace
