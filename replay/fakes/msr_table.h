// SPDX-License-Identifier: GPL-2.0-or-later
// Register tables: a CPU's /dev/cpu/N/msr written as text in a fixture layer,
// and the answer the msr driver gives to a read of it.
//
// The in-process fake and the FUSE device both serve the fixtures through
// this one parser and this one read, so a fixture means the same thing to
// both. The table format is described in msr_fake.h and in the fixtures'
// README. Header-only: the FUSE daemon links nothing else of the replay.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/errno_name.h"

namespace fakes {

struct MsrEntry {
    enum class Kind { value, error, short_read };
    Kind kind = Kind::value;
    std::uint64_t value = 0;
    int error = 0;
    std::size_t bytes = 0;
};

struct MsrDevice {
    int open_errno = 0; // 0: the open succeeds
    bool open_named = false;
    std::map<std::uint32_t, MsrEntry> regs;
};

inline bool parse_number(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// Adds the table's lines to `dev`, keeping what an upper layer already named.
// Returns "" or, for the first line it cannot read, `file:line: cannot read "text"`.
inline std::string merge_msr_table(const std::string& file, std::istream& in, MsrDevice& dev)
{
    std::string line;
    int line_no = 0;
    const auto bad = [&] { return file + ":" + std::to_string(line_no) + ": cannot read \"" + line + "\""; };
    while (std::getline(in, line)) {
        ++line_no;
        const std::string text = line.substr(0, line.find('#'));
        std::istringstream words(text);
        std::string first;
        std::string second;
        std::string third;
        std::string extra;
        if (!(words >> first))
            continue;
        words >> second >> third >> extra;
        if (second.empty() || !extra.empty())
            return bad();

        if (first == "open") {
            const int error = common::errno_value(second);
            if (error == 0 || !third.empty())
                return bad();
            if (!dev.open_named) {
                dev.open_named = true;
                dev.open_errno = error;
            }
            continue;
        }

        std::uint64_t reg = 0;
        if (!parse_number(first, reg) || reg > 0xFFFFFFFFu)
            return bad();
        MsrEntry entry;
        std::uint64_t number = 0;
        if (second == "short") {
            if (!parse_number(third, number) || number >= 8)
                return bad();
            entry.kind = MsrEntry::Kind::short_read;
            entry.bytes = static_cast<std::size_t>(number);
        } else if (const int error = common::errno_value(second); error != 0 && third.empty()) {
            entry.kind = MsrEntry::Kind::error;
            entry.error = error;
        } else if (parse_number(second, number) && third.empty()) {
            entry.value = number;
        } else {
            return bad();
        }
        dev.regs.emplace(static_cast<std::uint32_t>(reg), entry); // first layer wins
    }
    return {};
}

struct TableLoad {
    bool found = false; // some layer holds the table
    std::string error;  // from merge_msr_table(), when a table could not be read
};

// The table at `relative` (e.g. "dev/cpu/0/msr") in every layer, merged into
// `dev` with the first layer winning. `read_layer(i, text)` puts layer i's
// table in `text`, false when that layer has none: the replay opens it
// beneath the layer's root, the FUSE device as a plain file.
template <typename ReadLayer>
TableLoad load_msr_table_with(const std::vector<std::string>& layers, const std::string& relative, MsrDevice& dev,
                 ReadLayer read_layer)
{
    TableLoad loaded;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        std::string text;
        if (!read_layer(i, text))
            continue;
        loaded.found = true;
        std::istringstream in(text);
        loaded.error = merge_msr_table(layers[i] + "/" + relative, in, dev);
        if (!loaded.error.empty())
            break;
    }
    return loaded;
}

inline TableLoad load_msr_table(const std::vector<std::string>& layers, const std::string& relative, MsrDevice& dev)
{
    return load_msr_table_with(layers, relative, dev, [&](std::size_t i, std::string& text) {
        std::ifstream in(layers[i] + "/" + relative);
        if (!in)
            return false;
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
        return true;
    });
}

// The driver's answer to a read of `count` bytes at `offset`: the number of
// bytes put in `buf`, or -1 with `error` set. It reads whole registers only
// (EINVAL otherwise), each 8 bytes holding the register little-endian; a
// register the table lacks answers EIO.
inline ssize_t read_register(const MsrDevice& dev, void* buf, std::size_t count, std::int64_t offset, int& error)
{
    if (count % 8 != 0) {
        error = EINVAL;
        return -1;
    }
    const auto reg = offset >= 0 && offset <= 0xFFFFFFFF ? dev.regs.find(static_cast<std::uint32_t>(offset))
                                                         : dev.regs.end();
    if (reg == dev.regs.end()) {
        error = EIO;
        return -1;
    }
    const MsrEntry& entry = reg->second;
    auto* bytes = static_cast<unsigned char*>(buf);
    switch (entry.kind) {
    case MsrEntry::Kind::error:
        error = entry.error;
        return -1;
    case MsrEntry::Kind::short_read:
        std::memset(bytes, 0, std::min(entry.bytes, count));
        return static_cast<ssize_t>(std::min(entry.bytes, count));
    case MsrEntry::Kind::value:
        break;
    }
    for (std::size_t at = 0; at < count; ++at)
        bytes[at] = static_cast<unsigned char>(entry.value >> (8 * (at % 8)));
    return static_cast<ssize_t>(count);
}

} // namespace fakes
