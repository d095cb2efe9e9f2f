// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/shell_quote.h"

#include <array>
#include <cstdio>

namespace common {
namespace {

constexpr std::string_view kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.,/+:@%=";

// The length of the well-formed UTF-8 sequence at `text[at]`, or 0. C1
// controls (U+0080 to U+009F) count as malformed: terminals obey them too.
std::size_t utf8_length(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        if (lead == 0xC2)
            low = 0xA0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F; // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = at + 2; i < at + length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

// The escape of one byte that must not be printed as it is.
std::string escape_of(unsigned char c)
{
    switch (c) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    case 0x1B:
        return "\\e";
    default:
        break;
    }
    // Always two digits: a hex digit after the escape stays itself.
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "\\x%02x", static_cast<unsigned>(c));
    return text.data();
}

// Walks `text`, handing each printable piece to `plain` and each byte to
// escape to `escaped`; true when any byte was escaped.
template <typename Plain, typename Escaped>
bool walk(std::string_view text, Plain plain, Escaped escaped)
{
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            plain(text.substr(i, 1));
            ++i;
            continue;
        }
        const std::size_t length = c >= 0x80 ? utf8_length(text, i) : 0;
        if (length > 0) {
            plain(text.substr(i, length));
            i += length;
            continue;
        }
        escaped(c);
        any = true;
        ++i;
    }
    return any;
}

} // namespace

std::string shell_word(std::string_view word)
{
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos)
        return std::string(word);
    std::string escaped = "$'";
    const bool any = walk(
        word,
        [&escaped](std::string_view piece) {
            if (piece == "\\" || piece == "'")
                escaped += '\\';
            escaped += piece;
        },
        [&escaped](unsigned char c) { escaped += escape_of(c); });
    if (any)
        return escaped + "'";
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string shell_line(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& word : words) {
        if (!line.empty())
            line += ' ';
        line += shell_word(word);
    }
    return line;
}

std::string visible(std::string_view text)
{
    std::string shown;
    walk(
        text, [&shown](std::string_view piece) { shown += piece; },
        [&shown](unsigned char c) { shown += escape_of(c); });
    return shown;
}

} // namespace common
