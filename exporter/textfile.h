// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics as a file for node exporter's textfile collector, replaced
// whole at every sample so that a reader never sees half of one.
#pragma once

#include <string>

namespace exporter {

// Writes `text` to a new file beside `path` (a dot name without the .prom
// ending the collector reads), then renames it over `path`. Empty on
// success, else what failed, with the reason.
std::string replace_file(const std::string& path, const std::string& text);

} // namespace exporter
