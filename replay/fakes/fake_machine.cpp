// SPDX-License-Identifier: GPL-2.0-or-later
#include "replay/fakes/fake_machine.h"

#include <utility>

#include <unistd.h>

#include "common/argv.h"
#include "meter/wattprobe/meter.h"
#include "meter/platform.h"

namespace fakes {

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n = 0;
    // pread takes its own offset, so the descriptor's position neither matters nor moves. A failed
    // read ends the loop just as end of file does, and the text read so far is returned.
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

void front_layers_at_sleep(std::vector<std::string> after_roots)
{
    auto calls = meter::platform::syscalls();
    calls.sleep = [inner = calls.sleep, after = std::move(after_roots)](unsigned seconds) {
        if (inner)
            inner(seconds);
        // The copy keeps `after` whole for the next sleep. With after {a} and layers {m}, the new
        // order is {a, m}.
        std::vector<std::string> roots = after;
        for (const auto& layer : meter::platform::layers())
            roots.push_back(layer);
        meter::platform::set_layers(std::move(roots));
    };
    meter::platform::set_syscalls(std::move(calls));
}

int wattprobe_main(std::vector<std::string> args)
{
    args.insert(args.begin(), "wattprobe");
    return wattprobe::wattprobe_main(static_cast<int>(args.size()), common::argv_of(args).data());
}

} // namespace fakes
