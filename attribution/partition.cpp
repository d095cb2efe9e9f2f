// SPDX-License-Identifier: GPL-2.0-or-later
#include "attribution/partition.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace attribution {

double interval_share(double joules, std::int64_t part_ns, std::int64_t whole_ns)
{
    if (part_ns <= 0)
        return 0.0;
    if (whole_ns <= part_ns)
        return joules;
    return joules * static_cast<double>(part_ns) / static_cast<double>(whole_ns);
}

bool split(double joules, std::span<const std::int64_t> ns, std::span<double> out)
{
    std::fill(out.begin(), out.end(), 0.0);
    std::int64_t whole = 0;
    // A negative time counts as 0 here, just as interval_share gives it nothing, so the shares
    // still add up: {300, -50, 100} has a whole of 400 and splits 8 J into 6, 0 and 2.
    for (const std::int64_t part : ns)
        whole += std::max<std::int64_t>(part, 0);
    if (whole <= 0)
        return false;
    for (std::size_t i = 0; i < ns.size() && i < out.size(); ++i)
        out[i] = interval_share(joules, ns[i], whole);
    return true;
}

std::string_view fold_path(std::string_view path, int depth)
{
    if (depth <= 0)
        return {};
    std::size_t at = 0;
    for (int level = 0; level < depth; ++level) {
        const std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos)
            return path;
        // `at` stands just past the last slash taken: for "a/b/c" at depth 2 it goes 0, 2, 4, and
        // the cut below keeps the 3 characters "a/b".
        at = slash + 1;
    }
    return path.substr(0, at - 1);
}

namespace {

// The length of the valid UTF-8 sequence at `p`, or 0 where none starts.
std::size_t utf8_length(const unsigned char* p, std::size_t left)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // No overlong forms, no surrogates.
        low = c == 0xe0 ? 0xa0 : 0x80;
        high = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        low = c == 0xf0 ? 0x90 : 0x80;
        high = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        // Continuation bytes (80 to bf) end up here, as do c0 and c1, which could only begin
        // overlong forms, and f5 upward, past the last code point.
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the path is refused without
    // reading past it.
    if (left < n || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

} // namespace

std::string label_path(std::string_view path)
{
    if (path.empty())
        return "/";
    std::string label;
    label.reserve(path.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(path.data());
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t n = utf8_length(bytes + i, path.size() - i);
        if (n == 0) {
            std::array<char, 5> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", bytes[i]);
            label += escaped.data();
            // One byte is given up, not the length its lead promised: in e2 41 the e2 is escaped
            // and the 41 is kept as the letter A.
            ++i;
        } else {
            label.append(path.substr(i, n));
            i += n;
        }
    }
    return label;
}

bool RowLimit::admit(const std::string& row)
{
    // Asked before the limit, so a row that has its place keeps it when the set is full.
    if (admitted_.count(row) != 0)
        return true;
    if (admitted_.size() >= max_)
        return false;
    admitted_.insert(row);
    return true;
}

} // namespace attribution
