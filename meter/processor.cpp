// SPDX-License-Identifier: GPL-2.0-or-later
#include "processor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cpuinfo.h"
#include "kernel_paths.h"
#include "platform.h"

namespace meter {
namespace {

// The first CPU's block is a few kilobytes even with a long flags line.
constexpr std::size_t kFirstBlock = std::size_t{32} << 10;

bool starts_with(const char* line, const char* key)
{
    return std::strncmp(line, key, std::strlen(key)) == 0;
}

// `word` stands alone in the line, between white space or the line's ends.
bool has_word(const char* line, std::string_view word)
{
    const std::string_view text(line);
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1])) != 0;
        const std::size_t end = at + word.size();
        const bool ends = end == text.size() || std::isspace(static_cast<unsigned char>(text[end])) != 0;
        if (starts && ends)
            return true;
    }
    return false;
}

} // namespace

Processor describe_processor()
{
    Processor cpu;
    std::array<char, kFirstBlock> text{};
    if (platform::read_file(paths::kCpuinfo, text.data(), text.size()) < 0)
        return cpu;
    cpu.read = true;
    char* save = nullptr;
    // strtok_r would merge the blank line that ends the block with its neighbours.
    for (char* line = text.data(); line != nullptr && *line != '\n' && *line != '\0'; line = save) {
        char* newline = std::strchr(line, '\n');
        save = newline != nullptr ? newline + 1 : nullptr;
        if (newline != nullptr)
            *newline = '\0';
        if (starts_with(line, "vendor_id")) {
            if (std::sscanf(line, "%*s%*s%255s", cpu.vendor_id.data()) != 1)
                cpu.vendor_id[0] = '\0';
            if (std::strcmp(cpu.vendor_id.data(), "GenuineIntel") == 0)
                cpu.vendor = Processor::Vendor::intel;
            else if (std::strcmp(cpu.vendor_id.data(), "AuthenticAMD") == 0)
                cpu.vendor = Processor::Vendor::amd;
            else
                cpu.vendor = Processor::Vendor::other;
        } else if (starts_with(line, "cpu family")) {
            cpu.family = number_after_words(line, 3);
        } else if (starts_with(line, "model") && !starts_with(line, "model name")) {
            cpu.model = number_after_words(line, 2);
        } else if (starts_with(line, "flags")) {
            cpu.hypervisor = has_word(line, "hypervisor");
        }
    }
    if (cpu.vendor == Processor::Vendor::intel && cpu.family == 6 && cpu.model)
        cpu.intel_row = find_model(*cpu.model);
    return cpu;
}

std::array<char, kNameLen> processor_text(const Processor& cpu)
{
    std::array<char, kNameLen> text{};
    const char* vendor = cpu.vendor == Processor::Vendor::intel ? "Intel"
                         : cpu.vendor == Processor::Vendor::amd ? "AMD"
                         : cpu.vendor_id[0] != '\0'             ? cpu.vendor_id.data()
                                                                : "unknown vendor";
    const int model = cpu.model.value_or(-1);
    if (!cpu.family)
        std::snprintf(text.data(), text.size(), "%.64s, family unknown", vendor);
    else if (cpu.vendor == Processor::Vendor::amd && *cpu.family >= 0)
        std::snprintf(text.data(), text.size(), "%.64s family %Xh model %d", vendor, static_cast<unsigned>(*cpu.family),
                      model);
    else
        std::snprintf(text.data(), text.size(), "%.64s family %d model %d", vendor, *cpu.family, model);
    return text;
}

} // namespace meter
