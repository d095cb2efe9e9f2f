#include "cpuinfo.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_paths.h"
#include "platform.h"

namespace meter {
namespace {

// cpuinfo lists every CPU: on a large machine it runs to megabytes, read
// in large blocks rather than stdio's default page.
constexpr std::size_t kReadBlock = std::size_t{64} << 10;

// The third word of the line, bounded by its field.
void third_word(const char* line, std::array<char, kNameLen>& word)
{
    if (std::sscanf(line, "%*s%*s%255s", word.data()) != 1)
        word[0] = '\0';
}

void fourth_word(const char* line, std::array<char, kNameLen>& word)
{
    if (std::sscanf(line, "%*s%*s%*s%255s", word.data()) != 1)
        word[0] = '\0';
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
    // Declared first: the stream's buffer must outlive the stream.
    std::array<char, kReadBlock> block{};
    const auto cpuinfo = platform::open_file(paths::kCpuinfo);
    if (!cpuinfo)
        return id;
    std::setvbuf(cpuinfo.get(), block.data(), _IOFBF, block.size());

    std::array<char, kLineLen> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), cpuinfo.get()) != nullptr) {
        if (std::strncmp(line.data(), "vendor_id", 8) == 0) {
            third_word(line.data(), id.text);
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
                fourth_word(line.data(), id.text);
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

} // namespace meter
