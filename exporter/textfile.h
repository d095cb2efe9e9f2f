// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics as a file for node exporter's textfile collector, replaced
// whole at every sample so that a reader never sees half of one.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "exporter/metrics.h"

namespace exporter {

// Why a replacement failed. Two failures with the same step and errno are
// one fault, whatever their messages hold.
struct WriteFailure {
    enum class Step { create, write, rename };
    Step step;
    int error;
    std::string message; // what failed, on which path, and the reason

    bool same_cause(const WriteFailure& other) const { return step == other.step && error == other.error; }
};

// Writes `text` to a new file beside `path` (a dot name without the .prom
// ending the collector reads), readable by every user, then renames it over
// `path`. Nothing on success.
std::optional<WriteFailure> replace_file(const std::string& path, const std::string& text);

// Empty when `path` is absent or a regular file; else what it is ("a
// character device"): renaming over it would replace it, so a device node,
// a named pipe or a symbolic link is never a target.
std::string unfit_target(const std::string& path);

// Writes the metrics after each sample, saying on `log` each new cause of
// failure once, and once more when the file is written again.
class TextfileWriter {
public:
    TextfileWriter(std::string path, const EnergyMetrics& metrics, std::FILE* log = stderr)
        : path_(std::move(path)), metrics_(metrics), log_(log)
    {
    }

    // The first file, at start: false, with the reason said, when the
    // target is unfit or cannot be written.
    bool start();
    void write();

private:
    const std::string path_;
    const EnergyMetrics& metrics_;
    std::FILE* const log_;
    std::optional<WriteFailure> failing_;
};

} // namespace exporter
