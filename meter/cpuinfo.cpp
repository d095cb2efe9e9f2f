// SPDX-License-Identifier: GPL-2.0-or-later
#include "cpuinfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>

#include "kernel_paths.h"
#include "platform.h"
#include "words.h"

namespace meter {
namespace {

// cpuinfo lists every CPU: on a large machine it runs to megabytes, read
// in large blocks.
constexpr std::size_t kReadBlock = std::size_t{64} << 10;

// Lines as fgets with a kLineLen buffer hands them out: up to and with a
// newline, or kLineLen-1 characters, whichever comes first. A line is seen
// where it lies in the block read; only one that spans two blocks is
// copied.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    std::optional<std::string_view> next()
    {
        if (at_ == end_ && !fill())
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

private:
    static constexpr std::size_t kPiece = kLineLen - 1;

    bool fill()
    {
        at_ = end_ = 0;
        ssize_t n = -1;
        do
            n = platform::read(fd_, block_.data(), block_.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        end_ = static_cast<std::size_t>(n);
        return true;
    }

    int fd_;
    std::array<char, kReadBlock> block_{};
    std::array<char, kLineLen> carry_{};
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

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
    const platform::Fd cpuinfo(platform::open(paths::kCpuinfo, O_RDONLY | O_CLOEXEC));
    if (!cpuinfo.valid())
        return id;
    LineReader lines(cpuinfo.get());
    std::array<char, kLineLen> line{};
    while (const auto piece = lines.next()) {
        // Only three kinds of line matter; the others are not copied.
        const char first = piece->front();
        if ((first != 'v' && first != 'c' && first != 'm') ||
            (!piece->starts_with("vendor_i") && !piece->starts_with("cpu family") && !piece->starts_with("model")))
            continue;
        std::memcpy(line.data(), piece->data(), piece->size());
        line[piece->size()] = '\0';
        if (std::strncmp(line.data(), "vendor_id", 8) == 0) {
            word_after(line.data(), 2, id.text);
            if (std::strncmp(id.text.data(), "GenuineIntel", 12) != 0) {
                id.verdict = CpuIdentity::Verdict::not_intel;
                return id;
            }
        }
        if (std::strncmp(line.data(), "cpu family", 10) == 0) {
            // A family that is no int (too wide, or no number at all) is no
            // family 6 either: it is named as it was read.
            id.family = number_after_words(line.data(), 3);
            if (!id.family || *id.family != 6) {
                word_after(line.data(), 3, id.text);
                id.verdict = CpuIdentity::Verdict::wrong_family;
                return id;
            }
        }
        if (std::strncmp(line.data(), "model", 5) == 0) {
            // On the "model name" line there is no number and the model stays.
            if (const auto number = number_after_words(line.data(), 2))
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
    const platform::Fd cpuinfo(platform::open(paths::kCpuinfo, O_RDONLY | O_CLOEXEC));
    if (!cpuinfo.valid())
        return cores;
    LineReader lines(cpuinfo.get());
    std::array<char, kLineLen> line{};
    std::optional<int> processor;
    while (const auto piece = lines.next()) {
        const char first = piece->front();
        if ((first != 'p' && first != 'c') || (!piece->starts_with("processor") && !piece->starts_with("core id")))
            continue;
        std::memcpy(line.data(), piece->data(), piece->size());
        line[piece->size()] = '\0';
        if (piece->starts_with("processor")) {
            processor = number_after_words(line.data(), 2);
        } else if (processor) {
            if (const auto core = number_after_words(line.data(), 3))
                cores[*processor] = *core;
        }
    }
    return cores;
}

} // namespace meter
