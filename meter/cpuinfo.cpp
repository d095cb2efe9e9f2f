// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/cpuinfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>

#include "meter/kernel_paths.h"
#include "meter/platform.h"
#include "meter/words.h"

namespace meter {

CpuinfoLines::CpuinfoLines() : file_(platform::open(paths::kCpuinfo, O_RDONLY | O_CLOEXEC)) {}

std::optional<CpuinfoLines::Line> CpuinfoLines::next(std::initializer_list<std::string_view> keys)
{
    while (const auto got = piece()) {
        const bool continued = line_open_;
        line_open_ = got->back() != '\n';
        const bool wanted =
            keys.size() == 0 || std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return got->starts_with(k); });
        if (!wanted)
            continue;
        std::memcpy(line_.data(), got->data(), got->size());
        line_[got->size()] = '\0';
        return Line{line_.data(), got->size(), continued};
    }
    return std::nullopt;
}

// A line is seen where it lies in the block read; only one that spans two
// blocks is copied.
std::optional<std::string_view> CpuinfoLines::piece()
{
    if (!file_.valid() || (at_ == end_ && !fill()))
        return std::nullopt;
    const char* start = block_.data() + at_;
    const std::size_t room = std::min(kPiece, end_ - at_);
    if (const void* newline = std::memchr(start, '\n', room)) {
        const auto take = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        at_ += take;
        return std::string_view(start, take);
    }
    if (room == kPiece) {
        at_ += room;
        return std::string_view(start, room);
    }
    // The line runs on into the next block.
    std::size_t len = 0;
    while (len < kPiece && (at_ < end_ || fill())) {
        const char* from = block_.data() + at_;
        const std::size_t part = std::min(kPiece - len, end_ - at_);
        const void* newline = std::memchr(from, '\n', part);
        const std::size_t take =
            newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : part;
        std::memcpy(carry_.data() + len, from, take);
        len += take;
        at_ += take;
        if (newline != nullptr)
            break;
    }
    return std::string_view(carry_.data(), len);
}

bool CpuinfoLines::fill()
{
    at_ = end_ = 0;
    ssize_t n = -1;
    do
        n = platform::read(file_.get(), block_.data(), block_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    end_ = static_cast<std::size_t>(n);
    return true;
}

namespace {

// The word after the line's first `skip` words, bounded by its field as
// "%255s" bounds it (white space as the C locale's isspace has it).
void word_after(const char* line, int skip, std::array<char, kNameLen>& word)
{
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const char* p = line;
    for (int w = 0; w < skip; ++w) {
        while (*p != '\0' && space(*p))
            ++p;
        while (*p != '\0' && !space(*p))
            ++p;
    }
    first_word(p, word);
}

} // namespace

std::optional<int> number_after_words(const char* line, int words)
{
    const char* p = line;
    for (int w = 0; w < words; ++w) {
        while (std::isspace(static_cast<unsigned char>(*p)) != 0)
            ++p;
        if (*p == '\0')
            return std::nullopt;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) == 0)
            ++p;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

CpuIdentity identify_cpu()
{
    CpuIdentity id;
    CpuinfoLines lines;
    if (!lines.opened())
        return id;
    // Only three kinds of line matter; the others are not copied.
    while (const auto line = lines.next({"vendor_i", "cpu family", "model"})) {
        if (std::strncmp(line->text, "vendor_id", 8) == 0) {
            word_after(line->text, 2, id.text);
            if (!names_vendor(id.text.data(), Vendor::intel)) {
                id.verdict = CpuIdentity::Verdict::not_intel;
                return id;
            }
        }
        if (std::strncmp(line->text, "cpu family", 10) == 0) {
            // A family that is no int (too wide, or no number at all) is no
            // family 6 either: it is named as it was read.
            id.family = number_after_words(line->text, 3);
            if (!id.family || *id.family != kIntelRaplFamily) {
                word_after(line->text, 3, id.text);
                id.verdict = CpuIdentity::Verdict::wrong_family;
                return id;
            }
        }
        if (std::strncmp(line->text, "model", 5) == 0) {
            // On the "model name" line there is no number and the model stays.
            if (const auto number = number_after_words(line->text, 2))
                id.model = *number;
        }
    }
    id.verdict = CpuIdentity::Verdict::identified;
    id.row = find_model(id.model);
    return id;
}

std::map<int, int> cpuinfo_core_ids()
{
    std::map<int, int> cores;
    CpuinfoLines lines;
    std::optional<int> processor;
    while (const auto line = lines.next({"processor", "core id"})) {
        if (std::strncmp(line->text, "processor", 9) == 0) {
            processor = number_after_words(line->text, 2);
        } else if (processor) {
            if (const auto core = number_after_words(line->text, 3))
                cores[*processor] = *core;
        }
    }
    return cores;
}

} // namespace meter
