// SPDX-License-Identifier: GPL-2.0-or-later
// The powercap zone files of one package as the powercap reader reads them,
// before and after its workload. The input is cut at '|' into, in order:
//   0 intel-rapl:0/name              4 intel-rapl:0:0/name
//   1 intel-rapl:0/energy_uj before  5 intel-rapl:0:0/energy_uj before
//   2 intel-rapl:0/energy_uj after   6 intel-rapl:0:0/energy_uj after
//   3 intel-rapl:0/max_energy_range_uj  7 intel-rapl:0:0/max_energy_range_uj
// A piece "!" (or a missing piece) is a file that does not exist.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meter/wattprobe/meter.h"
#include "meter/platform.h"

namespace {

constexpr const char* kZone = "/sys/class/powercap/intel-rapl/intel-rapl:0";
constexpr const char* kSubZone = "/sys/class/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0";
constexpr std::size_t kPieces = 8;

// What the prompt is answered with: a count the reader accepts, small
// enough that the sort stays cheap.
constexpr std::string_view kElementCount = "3\n";

fuzz::Tree& before()
{
    static fuzz::Tree instance("powercap-before");
    return instance;
}

fuzz::Tree& after()
{
    static fuzz::Tree instance("powercap-after");
    return instance;
}

// A counter the reader can take: one word of decimal digits alone, with
// nothing but white space around it, whose value fits in 63 bits, in a file
// shorter than a line buffer (a counter file is short; a longer one is none).
bool holds_counter(const std::vector<std::string_view>& pieces, std::size_t index)
{
    if (index >= pieces.size() || pieces[index] == fuzz::kAbsent)
        return false;
    const std::string_view text = pieces[index];
    if (text.size() + 1 >= meter::kLineLen)
        return false;
    std::size_t i = 0;
    while (i < text.size() && fuzz::is_space(text[i]))
        ++i;
    const std::size_t start = i;
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t value = 0;
    bool wide = false;
    for (; i < text.size() && fuzz::is_digit(text[i]); ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        wide = wide || value > (kLimit - 1 - digit) / 10;
        if (!wide)
            value = value * 10 + digit;
    }
    const std::size_t digits = i - start;
    while (i < text.size() && fuzz::is_space(text[i]))
        ++i;
    return digits > 0 && i == text.size() && !wide;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Standard input is a file in the private tree, rewound before every run.
    before().put("/stdin", kElementCount);
    if (std::freopen((before().root() + "/stdin").c_str(), "r", stdin) == nullptr)
        fuzz::finding("harness: cannot read the element count from the fixture tree");

    wattprobe::package_map.fill(-1);
    wattprobe::package_map[0] = 0;
    wattprobe::total_packages = 1;
    wattprobe::total_cores = 1;

    meter::platform::Syscalls calls;
    // The second sample sees the counters as they stand after the workload.
    calls.sleep = [](unsigned) { meter::platform::set_layers({after().root()}); };
    meter::platform::set_syscalls(std::move(calls));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = fuzz::split(data, size, '|', kPieces);
    const std::string zone = kZone;
    const std::string sub = kSubZone;
    fuzz::place(before(), zone + "/name", pieces, 0);
    fuzz::place(before(), zone + "/energy_uj", pieces, 1);
    fuzz::place(after(), zone + "/energy_uj", pieces, 2);
    fuzz::place(before(), zone + "/max_energy_range_uj", pieces, 3);
    fuzz::place(before(), sub + "/name", pieces, 4);
    fuzz::place(before(), sub + "/energy_uj", pieces, 5);
    fuzz::place(after(), sub + "/energy_uj", pieces, 6);
    fuzz::place(before(), sub + "/max_energy_range_uj", pieces, 7);

    meter::platform::set_layers({before().root()});
    std::rewind(stdin);
    std::clearerr(stdin);

    const int result = wattprobe::rapl_sysfs();

    // The reader gives up only without the package zone or its first counter.
    const bool zone_found = pieces.size() > 0 && pieces[0] != fuzz::kAbsent;
    const int expected = zone_found && holds_counter(pieces, 1) ? 0 : -1;
    FUZZ_CHECK(result == expected, "rapl_sysfs returned %d, expected %d", result, expected);
    return 0;
}
