// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-exporter: the energy of every processor package and domain as
// Prometheus metrics, over HTTP or in a text file.
#pragma once

namespace exporter {

// The whole program, from the options to the exit status. It serves until
// SIGTERM or SIGINT, which it blocks in every thread and waits for here.
int exporter_main(int argc, char** argv);

} // namespace exporter
