// SPDX-License-Identifier: GPL-2.0-or-later
// The kit's version and the source commit it was built from, recorded at
// build time, for the maintainers' tools' --version and the capture's
// description.
#pragma once

namespace common {

// The project version, e.g. "0.1.0".
const char* version();

// `git describe` of the source tree at build time (a commit, "-dirty" when
// it had changes), or "unknown" outside a git checkout.
const char* source_commit();

// "NAME (wattprobe kit) VERSION" and "source: COMMIT", for --version.
void print_version(const char* program);

} // namespace common
