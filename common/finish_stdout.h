// SPDX-License-Identifier: GPL-2.0-or-later
// The end of every program's standard output. A report that could not be
// written (a full disk, a closed pipe) must not pass for a run that worked.
#pragma once

namespace common {

// Writes out what stdio still holds for standard output and closes it. When
// any write to it failed, now or earlier, puts "<program>: write error:
// <reason>" on standard error and returns 1 in place of a 0 status; any
// other status is returned as it is. Call it once, as the program ends.
int finish_stdout(const char* program, int status);

} // namespace common
