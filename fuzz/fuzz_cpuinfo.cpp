// SPDX-License-Identifier: GPL-2.0-or-later
// /proc/cpuinfo as its one scanner serves every reader of it: wattprobe's
// identification, the description of the first CPU, and the CPUs' cores.
#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter/catalogue.h"
#include "meter/cpuinfo.h"
#include "fuzz/fuzz_support.h"
#include "meter/wattprobe/meter.h"
#include "meter/wattprobe/msr.h"
#include "meter/platform.h"
#include "meter/processor.h"

namespace {

// The family-6 models wattprobe names; anything else must come out as -1.
using fuzz::kNamedModels;

fuzz::Tree& tree()
{
    static fuzz::Tree instance("cpuinfo");
    return instance;
}

bool any_capability(const meter::ModelCaps& caps)
{
    return caps.has_pp0_plane || caps.has_pp1_plane || caps.has_dram_domain || caps.has_psys_domain ||
           caps.fixed_dram_unit || caps.has_perf_status;
}

// The lines as an 8192-byte line buffer receives them: a longer line comes
// in several pieces, and each piece is a C string, ended by any NUL in it.
std::vector<std::string_view> buffered_lines(std::string_view text)
{
    constexpr std::size_t kMostPerRead = meter::kLineLen - 1;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t length = std::min(text.size(), kMostPerRead);
        if (const std::size_t newline = text.substr(0, length).find('\n'); newline != std::string_view::npos)
            length = newline + 1;
        const std::string_view line = text.substr(0, length);
        lines.push_back(line.substr(0, line.find('\0')));
        text.remove_prefix(length);
    }
    return lines;
}

// Skips `words` white-space separated words and the white space after them.
std::string_view after_words(std::string_view line, int words)
{
    std::size_t i = 0;
    for (int w = 0; w <= words; ++w) {
        while (i < line.size() && fuzz::is_space(line[i]))
            ++i;
        if (w == words)
            break;
        if (i == line.size())
            return {};
        while (i < line.size() && !fuzz::is_space(line[i]))
            ++i;
    }
    return line.substr(i);
}

// The decimal number a text starts with, or nothing; `wide` when its value
// lies outside the int range (the magnitude then stops growing).
struct Number {
    long long value = 0;
    bool wide = false;
};

std::optional<Number> leading_number(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size() || !fuzz::is_digit(text[i]))
        return std::nullopt;
    long long magnitude = 0;
    for (; i < text.size() && fuzz::is_digit(text[i]); ++i)
        if (magnitude <= INT_MAX)
            magnitude = magnitude * 10 + (text[i] - '0');
    const long long value = negative ? -magnitude : magnitude;
    return Number{value, value < INT_MIN || value > INT_MAX};
}

bool starts_with(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// What the identification must answer: -1 once any vendor line names
// another vendor or any family line anything but 6, else the number of the
// last model line that holds one, when it is a named model. A number too
// wide for an int is either a number that matches nothing or no number at
// all, as the caller chooses; never one that wrapped into range.
int expected_model(std::string_view text, bool wide_is_a_number)
{
    std::optional<long long> model;
    for (const std::string_view line : buffered_lines(text)) {
        if (starts_with(line, "vendor_i")) {
            if (!starts_with(after_words(line, 2), "GenuineIntel"))
                return -1;
        } else if (starts_with(line, "cpu family")) {
            // A family that is no int, or no number at all, is no family 6.
            const auto family = leading_number(after_words(line, 3));
            if (!family || family->wide || family->value != 6)
                return -1;
        } else if (starts_with(line, "model")) {
            const auto number = leading_number(after_words(line, 2));
            if (number && (!number->wide || wide_is_a_number))
                model = number->value;
        }
    }
    if (!model || std::find(kNamedModels.begin(), kNamedModels.end(), *model) == kNamedModels.end())
        return -1;
    return static_cast<int>(*model);
}

// The number after a line's first `words` words, when it fits an int.
std::optional<int> int_after_words(std::string_view line, int words)
{
    const auto number = leading_number(after_words(line, words));
    if (!number || number->wide)
        return std::nullopt;
    return static_cast<int>(number->value);
}

// What the description of the first CPU must answer: its lines up to the
// first blank one, the text ending at a NUL, each line read as far as a
// line buffer takes it.
meter::Processor expected_processor(std::string_view text)
{
    meter::Processor cpu;
    cpu.read = true;
    text = text.substr(0, text.find('\0'));
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.empty())
            break;
        line = line.substr(0, meter::kLineLen - 1);
        if (starts_with(line, "vendor_id")) {
            const std::string_view rest = after_words(line, 2);
            std::size_t n = 0;
            while (n < rest.size() && n < meter::kNameLen - 1 && !fuzz::is_space(rest[n]))
                ++n;
            cpu.vendor_id.fill('\0');
            std::copy_n(rest.begin(), n, cpu.vendor_id.begin());
            cpu.vendor = meter::vendor_of(rest.substr(0, n));
        } else if (starts_with(line, "cpu family")) {
            cpu.family = int_after_words(line, 3);
        } else if (starts_with(line, "model") && !starts_with(line, "model name")) {
            cpu.model = int_after_words(line, 2);
        }
    }
    if (cpu.vendor == meter::Vendor::intel && cpu.family == meter::kIntelRaplFamily && cpu.model)
        cpu.intel_row = meter::find_model(*cpu.model);
    return cpu;
}

// Each CPU's core as the core ids are read: the lines as a line buffer
// receives them, a "core id" line going with the last "processor" line.
std::map<int, int> expected_cores(std::string_view text)
{
    std::map<int, int> cores;
    std::optional<int> processor;
    for (const std::string_view line : buffered_lines(text)) {
        if (starts_with(line, "processor")) {
            processor = int_after_words(line, 2);
        } else if (starts_with(line, "core id") && processor) {
            if (const auto core = int_after_words(line, 3))
                cores[*processor] = *core;
        }
    }
    return cores;
}

void check_description(std::string_view text)
{
    const meter::Processor got = meter::describe_processor();
    const meter::Processor expected = expected_processor(text);
    FUZZ_CHECK(got.read, "the description did not read the file");
    FUZZ_CHECK(got.vendor == expected.vendor, "vendor %d, expected %d", static_cast<int>(got.vendor),
               static_cast<int>(expected.vendor));
    FUZZ_CHECK(std::strcmp(got.vendor_id.data(), expected.vendor_id.data()) == 0, "vendor_id '%s', expected '%s'",
               got.vendor_id.data(), expected.vendor_id.data());
    FUZZ_CHECK(got.family == expected.family, "family %d, expected %d", got.family.value_or(INT_MIN),
               expected.family.value_or(INT_MIN));
    FUZZ_CHECK(got.model == expected.model, "model %d, expected %d", got.model.value_or(INT_MIN),
               expected.model.value_or(INT_MIN));
    FUZZ_CHECK(got.intel_row == expected.intel_row, "the model's row differs");
    const auto name = meter::processor_text(got);
    FUZZ_CHECK(std::memchr(name.data(), '\0', name.size()) != nullptr, "the processor's text is not terminated");
}

void check_cores(std::string_view text)
{
    const std::map<int, int> got = meter::cpuinfo_core_ids();
    const std::map<int, int> expected = expected_cores(text);
    FUZZ_CHECK(got == expected, "%zu core ids, expected %zu", got.size(), expected.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    meter::platform::set_layers({tree().root()});
    // Every named model is one the register reader knows how to read.
    for (const int model : kNamedModels)
        FUZZ_CHECK(any_capability(wattprobe::model_caps(model)), "model %d is named but has no capabilities", model);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tree().put("/proc/cpuinfo", text);

    const int model = wattprobe::detect_cpu();

    FUZZ_CHECK(model == -1 || std::find(kNamedModels.begin(), kNamedModels.end(), model) != kNamedModels.end(),
               "detect_cpu returned %d, a model without a name", model);
    const int expected = expected_model(text, true);
    const int expected_if_no_number = expected_model(text, false);
    FUZZ_CHECK(model == expected || model == expected_if_no_number, "detect_cpu returned %d, expected %d", model,
               expected);

    check_description(text);
    check_cores(text);
    return 0;
}
