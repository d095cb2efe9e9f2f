// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/processor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "meter/cpuinfo.h"

namespace meter {
namespace {

// `word` stands alone in the line, between white space or the line's ends.
bool has_word(const char* line, std::string_view word)
{
    const std::string_view text(line);
    // The search resumes one character after a rejected match, so a longer word that contains this
    // one does not hide a later match that stands alone.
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
    CpuinfoLines lines;
    if (!lines.opened())
        return cpu;
    cpu.read = true;
    while (const auto line = lines.next()) {
        // The text of a file ends at a NUL.
        const bool nul = std::strlen(line->text) != line->size;
        // The rest of an overlong line is skipped, so text in the middle of it is never taken for
        // a field name. A NUL in it still ends the reading.
        if (line->continued) {
            if (nul)
                break;
            continue;
        }
        if (line->text[0] == '\n' || line->text[0] == '\0')
            break;
        if (std::strncmp(line->text, "vendor_id", 9) == 0) {
            // The two skipped words are the field name and the colon. The width of 255 plus the
            // terminator requires vendor_id to hold at least 256 bytes.
            if (std::sscanf(line->text, "%*s%*s%255s", cpu.vendor_id.data()) != 1)
                cpu.vendor_id[0] = '\0';
            cpu.vendor = vendor_of(cpu.vendor_id.data());
        } else if (std::strncmp(line->text, "cpu family", 10) == 0) {
            // Three words come before the number here ("cpu", "family", ":"), but only two for
            // "model".
            cpu.family = number_after_words(line->text, 3);
        } else if (std::strncmp(line->text, "model", 5) == 0 && std::strncmp(line->text, "model name", 10) != 0) {
            cpu.model = number_after_words(line->text, 2);
        } else if (std::strncmp(line->text, "flags", 5) == 0) {
            cpu.hypervisor = has_word(line->text, "hypervisor");
        }
        // A line with a NUL is parsed up to that NUL before the loop stops.
        if (nul)
            break;
    }
    // The lookup waits until the loop ends because it needs vendor, family and model together. An
    // absent family compares unequal.
    if (cpu.vendor == Vendor::intel && cpu.family == kIntelRaplFamily && cpu.model)
        cpu.intel_row = find_model(*cpu.model);
    return cpu;
}

std::string virtual_machine_hint(std::string_view replay)
{
    std::string hint = kVirtualMachineHint;
    // Keeps everything up to and including the last "(", so the hint's final parenthesis must be
    // the one holding the command. With no "(" at all, npos + 1 is 0 and the whole text would be
    // erased.
    hint.erase(hint.rfind('(') + 1);
    hint.append(replay);
    hint += ')';
    return hint;
}

std::array<char, kNameLen> processor_text(const Processor& cpu)
{
    std::array<char, kNameLen> text{};
    const bool named = cpu.vendor == Vendor::intel || cpu.vendor == Vendor::amd;
    const char* vendor = named                     ? vendor_row(cpu.vendor).name
                         : cpu.vendor_id[0] != '\0' ? cpu.vendor_id.data()
                                                    : "unknown vendor";
    // A missing model is printed as -1.
    const int model = cpu.model.value_or(-1);
    // AMD families print in hexadecimal, so 25 becomes "19h"; a negative one takes the decimal
    // branch. The vendor is cut at 64 characters to leave room for the numbers.
    if (!cpu.family)
        std::snprintf(text.data(), text.size(), "%.64s, family unknown", vendor);
    else if (cpu.vendor == Vendor::amd && *cpu.family >= 0)
        std::snprintf(text.data(), text.size(), "%.64s family %Xh model %d", vendor, static_cast<unsigned>(*cpu.family),
                      model);
    else
        std::snprintf(text.data(), text.size(), "%.64s family %d model %d", vendor, *cpu.family, model);
    return text;
}

} // namespace meter
