// SPDX-License-Identifier: GPL-2.0-or-later
// What the capture tests share: a capture taken in a child over fixture
// layers, with the machine's fakes in place, and the files it leaves read back.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "common/argv.h"
#include "meter/platform.h"
#include "replay/fakes/msr_fake.h"
#include "replay/fakes/perf_fake.h"
#include "tests/support/golden.h"
#include "tests/support/perf_counting.h"

namespace capture_test {

using Layers = std::vector<std::string>;

inline std::string text_of(const std::string& path)
{
    bool found = false;
    std::string text = test_kit::read_file(path, found);
    EXPECT_TRUE(found) << path;
    return text;
}

enum class Perf { none, counting, refusing_eacces, short_reads };

inline void install_perf(Perf perf)
{
    switch (perf) {
    case Perf::none:
        return;
    case Perf::counting:
        fakes::install_perf(test_kit::counting);
        return;
    case Perf::refusing_eacces:
        fakes::install_perf([](int, std::uint64_t) { return fakes::PerfAnswer{EACCES}; });
        return;
    case Perf::short_reads:
        fakes::install_perf([](int cpu, std::uint64_t config) {
            fakes::PerfAnswer a = test_kit::counting(cpu, config);
            a.read_size = config == 2 ? 4 : (config == 3 ? -1 : 8);
            return a;
        });
        return;
    }
}

// Takes the capture inside a child, with the machine's fakes in place: the
// reader's sleep is where the after-layers come to the front. `prepare` runs
// in the child with the fakes in place; a sleep it installs runs before the
// after-layers come.
inline test_kit::Outcome take_capture(const Layers& layers, const Layers& after, Perf perf, const std::string& dir,
                                      const std::function<void()>& prepare = {})
{
    return test_kit::run_in_child("", [&] {
        meter::platform::reset();
        meter::platform::set_layers(test_kit::fixtures(layers));
        fakes::install_msr();
        install_perf(perf);
        if (prepare)
            prepare();
        test_kit::front_layers_at_sleep(test_kit::fixtures(after));
        std::vector<std::string> words{"wattprobe-capture", dir};
        return capture::capture_main(2, common::argv_of(words).data());
    });
}

} // namespace capture_test
