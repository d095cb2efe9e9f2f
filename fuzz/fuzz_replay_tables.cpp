// SPDX-License-Identifier: GPL-2.0-or-later
// The tables of a capture as wattprobe-replay reads them: a register table
// (dev/cpu/N/msr) and the perf-counters table. A capture comes from anyone,
// so any bytes must give a table or an error naming the line, never a
// crash. Input layout: the register table, `|`, the perf table (the rest,
// raw).
//
// Checks: an error names the file and a line the text has; what was read
// means the same when written out in the table's own format and read again;
// a second layer with the same table changes nothing (the first wins); the
// register device answers a read of each register as the table says, EIO
// for one it lacks and EINVAL for a read of part of a register; the perf
// script answers each counter as the table says and refuses the others.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "common/errno_name.h"
#include "fuzz/fuzz_support.h"
#include "replay/fakes/msr_table.h"
#include "replay/fakes/perf_table.h"

namespace {

// Each input drives two separate round trips: text is parsed into a table, written() turns the
// table back into text, and that text is parsed again and compared through same(). A parse error
// ends its half early, once check_error has looked at the message. A table that parsed then
// answers lookups, through read_register or the script built by perf_script, and the answers are
// compared with the entries behind them. Tables and streams are locals, so no run sees what an
// earlier one read.
const std::string kMsrFile = "capture/root/dev/cpu/0/msr";
const std::string kPerfFile = "capture/perf-counters";

// The error names the file and a line from 1 to the text's line count.
void check_error(const std::string& error, const std::string& file, std::string_view text)
{
    // The colon is compared too, so past this check the message holds at least file.size() + 1
    // characters and the pointer below stays inside it.
    FUZZ_CHECK(error.compare(0, file.size() + 1, file + ":") == 0, "error does not name %s: %s", file.c_str(),
               error.c_str());
    const char* at = error.c_str() + file.size() + 1;
    char* end = nullptr;
    const unsigned long line = std::strtoul(at, &end, 10);
    std::size_t lines = 0;
    // A newline or the last character closes a line: "a\nb" counts 2, "a\n" counts 1 and empty
    // text 0, so an error reported for empty text cannot pass the range check.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' || i + 1 == text.size())
            ++lines;
    // end == at means strtoul found no number. The 15 characters compared run up to and including
    // the opening quote.
    FUZZ_CHECK(end != at && std::strncmp(end, ": cannot read \"", 15) == 0 && line >= 1 && line <= lines,
               "error names no line of the %zu: %s", lines, error.c_str());
}

std::string name_of(int error)
{
    // written() needs the name to put the error into a table, so an errno without one could not
    // make the round trip.
    const std::string_view name = common::errno_name(error);
    FUZZ_CHECK(!name.empty(), "errno %d read from a table has no name", error);
    return std::string(name);
}

// All fields count whatever the kind is, so the parser must also leave the fields a kind does not
// use the same on both readings.
bool same(const fakes::MsrEntry& a, const fakes::MsrEntry& b)
{
    return a.kind == b.kind && a.value == b.value && a.error == b.error && a.bytes == b.bytes;
}

bool same(const fakes::MsrDevice& a, const fakes::MsrDevice& b)
{
    // Equal sizes let the loop below look only for a's registers in b: if each is found, b cannot
    // hold an extra one.
    if (a.open_errno != b.open_errno || a.open_named != b.open_named || a.regs.size() != b.regs.size())
        return false;
    for (const auto& [reg, entry] : a.regs) {
        const auto other = b.regs.find(reg);
        if (other == b.regs.end() || !same(entry, other->second))
            return false;
    }
    return true;
}

// The device as a table in its own format.
std::string written(const fakes::MsrDevice& dev)
{
    std::string text = "# written back\n";
    if (dev.open_named)
        text += "open " + name_of(dev.open_errno) + "\n";
    // The longest value row, a 32-bit register and a 64-bit value in hex with prefixes, takes 30
    // characters.
    char line[64];
    for (const auto& [reg, entry] : dev.regs) {
        switch (entry.kind) {
        case fakes::MsrEntry::Kind::value:
            std::snprintf(line, sizeof line, "%#" PRIx32 " %#" PRIx64 "\n", reg, entry.value);
            break;
        case fakes::MsrEntry::Kind::error:
            // The register is decimal here and hexadecimal in the other rows, so the second
            // reading meets both bases.
            std::snprintf(line, sizeof line, "%" PRIu32 " %s\n", reg, name_of(entry.error).c_str());
            break;
        case fakes::MsrEntry::Kind::short_read:
            // Eight bytes would be a whole register, which is no short read.
            FUZZ_CHECK(entry.bytes < 8, "register %#x: a short read of %zu bytes", reg, entry.bytes);
            std::snprintf(line, sizeof line, "%#" PRIx32 " short %zu\n", reg, entry.bytes);
            break;
        }
        text += line;
    }
    return text;
}

void check_registers(std::string_view text)
{
    fakes::MsrDevice dev;
    std::istringstream in{std::string(text)};
    const std::string error = fakes::merge_msr_table(kMsrFile, in, dev);
    if (!error.empty()) {
        check_error(error, kMsrFile, text);
        return;
    }
    // An open line has to carry a real error: a named open with errno 0, or an errno without the
    // name, breaks the pairing that written() relies on.
    FUZZ_CHECK(dev.open_named == (dev.open_errno != 0), "open named %d with errno %d", dev.open_named,
               dev.open_errno);

    const std::string back = written(dev);
    fakes::MsrDevice again;
    std::istringstream back_in(back);
    const std::string back_error = fakes::merge_msr_table(kMsrFile, back_in, again);
    FUZZ_CHECK(back_error.empty(), "the table written back does not read: %s", back_error.c_str());
    FUZZ_CHECK(same(dev, again), "the table written back reads differently:\n%s", back.c_str());

    // A lower layer holding the same table adds nothing.
    fakes::MsrDevice layered = dev;
    // The first merge has consumed its stream, so the same text needs a new one.
    std::istringstream lower{std::string(text)};
    FUZZ_CHECK(fakes::merge_msr_table(kMsrFile, lower, layered).empty(), "the table read once fails the second time");
    FUZZ_CHECK(same(dev, layered), "a lower layer changed what the upper one named");

    for (const auto& [reg, entry] : dev.regs) {
        unsigned char buf[8] = {};
        int err = 0;
        const ssize_t got = fakes::read_register(dev, buf, sizeof buf, reg, err);
        switch (entry.kind) {
        case fakes::MsrEntry::Kind::value: {
            std::uint64_t value = 0;
            // The buffer holds the register lowest byte first, so the loop runs from the top byte
            // down: 34 12 followed by zeros gives 0x1234.
            for (int i = 7; i >= 0; --i)
                value = value << 8 | buf[i];
            FUZZ_CHECK(got == 8 && value == entry.value, "register %#x read %zd bytes, %#" PRIx64 " for %#" PRIx64,
                       reg, got, value, entry.value);
            break;
        }
        case fakes::MsrEntry::Kind::error:
            FUZZ_CHECK(got == -1 && err == entry.error, "register %#x read %zd, errno %d for %d", reg, got, err,
                       entry.error);
            break;
        case fakes::MsrEntry::Kind::short_read:
            // Only the length is compared; the bytes delivered by a short read are not looked at.
            FUZZ_CHECK(got == static_cast<ssize_t>(entry.bytes), "register %#x read %zd bytes, not %zu", reg, got,
                       entry.bytes);
            break;
        }
        // Cleared so that an errno left by the read above cannot satisfy the check. The half read
        // must give EINVAL for error and short entries too, so the size has to be judged before
        // the entry.
        err = 0;
        FUZZ_CHECK(fakes::read_register(dev, buf, 4, reg, err) == -1 && err == EINVAL,
                   "a read of half register %#x was not refused with EINVAL", reg);
        // Probes the neighbour only if the table lacks it: with 0x10 and 0x11 listed, only 0x12 is
        // tried. The highest register is left out because reg + 1 would wrap to 0.
        if (reg < 0xFFFFFFFFu && dev.regs.count(reg + 1) == 0) {
            err = 0;
            FUZZ_CHECK(fakes::read_register(dev, buf, sizeof buf, std::int64_t{reg} + 1, err) == -1 && err == EIO,
                       "register %#x, absent from the table, did not answer EIO", reg + 1);
        }
    }
    int err = 0;
    unsigned char buf[8];
    // Outside the loop, so it also runs for a table with no registers.
    FUZZ_CHECK(fakes::read_register(dev, buf, sizeof buf, -8, err) == -1 && err == EIO, "a negative offset read");
}

bool same(const fakes::PerfAnswer& a, const fakes::PerfAnswer& b)
{
    return a.error == b.error && a.count == b.count && a.read_size == b.read_size;
}

std::string written(const fakes::PerfAnswers& answers)
{
    std::string text;
    for (const auto& [key, a] : answers) {
        text += std::to_string(key.first) + " " + std::to_string(key.second) + " ";
        // The error must be tested first: a refused counter has read_size 8 and count 0, and would
        // otherwise be written as a plain count of 0.
        if (a.error != 0)
            text += name_of(a.error);
        else if (a.read_size < 0)
            text += "read EIO";
        else if (a.read_size < 8)
            text += "short " + std::to_string(a.read_size);
        else
            text += std::to_string(a.count);
        // The trailing comment makes the second reading cope with text after the answer on each
        // row.
        text += "   # written back\n";
    }
    return text;
}

void check_perf(std::string_view text)
{
    fakes::PerfAnswers answers;
    std::istringstream in{std::string(text)};
    const std::string error = fakes::parse_perf_table(kPerfFile, in, answers);
    if (!error.empty()) {
        check_error(error, kPerfFile, text);
        return;
    }
    for (const auto& [key, a] : answers) {
        FUZZ_CHECK(key.first >= -1 && key.second >= INT32_MIN && key.second <= INT32_MAX,
                   "counter of cpu %d config %" PRId64 " read", key.first, key.second);
        // -1 stands for a failed read, 0 to 7 for a short one and 8 for a whole count, the same
        // cases written() tells apart.
        FUZZ_CHECK(a.read_size >= -1 && a.read_size <= 8, "a read of %zd bytes", a.read_size);
        FUZZ_CHECK(a.error == 0 || (a.read_size == 8 && a.count == 0), "a refused counter that also reads");
    }
    const std::string back = written(answers);
    fakes::PerfAnswers again;
    std::istringstream back_in(back);
    const std::string back_error = fakes::parse_perf_table(kPerfFile, back_in, again);
    FUZZ_CHECK(back_error.empty(), "the table written back does not read: %s", back_error.c_str());
    // With the sizes equal, finding each key in the loop below proves that both tables hold the
    // same counters.
    FUZZ_CHECK(again.size() == answers.size(), "%zu counters written back read as %zu", answers.size(), again.size());
    for (const auto& [key, a] : answers)
        FUZZ_CHECK(again.count(key) != 0 && same(a, again.at(key)), "counter %d %" PRId64 " reads differently:\n%s",
                   key.first, key.second, back.c_str());

    const fakes::PerfScript script = fakes::perf_script(answers);
    for (const auto& [key, a] : answers) {
        // The script takes the config unsigned, so a negative one arrives wrapped, -1 as
        // 0xFFFFFFFFFFFFFFFF, and must still find its entry.
        FUZZ_CHECK(same(script(key.first, static_cast<std::uint64_t>(key.second)), a),
                   "the script answers counter %d %" PRId64 " otherwise", key.first, key.second);
        // The config was checked to be at most INT32_MAX and is held in 64 bits, so adding 1
        // cannot overflow.
        const fakes::PerfKey next{key.first, key.second + 1};
        if (answers.count(next) == 0)
            FUZZ_CHECK(script(next.first, static_cast<std::uint64_t>(next.second)).error == ENOENT,
                       "counter %d %" PRId64 ", absent from the table, was not refused", next.first, next.second);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = fuzz::split(data, size, '|', 2);
    check_registers(pieces.empty() ? std::string_view{} : pieces[0]);
    // Without a separator the whole input is the register table, and the perf parser still runs,
    // on empty text.
    check_perf(pieces.size() < 2 ? std::string_view{} : pieces[1]);
    return 0;
}
