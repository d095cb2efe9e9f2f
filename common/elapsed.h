// SPDX-License-Identifier: GPL-2.0-or-later
// The elapsed-time pair shared by wattprobe, monostrip and multistrip.
#pragma once

#include <sys/time.h>

namespace common {

// Process-wide wall-clock stamps: tv1 just before, tv2 just after the timed work.
extern timeval tv1;
extern timeval tv2;

void clear_elapsed();

// Wall clock (time of day, no time zone) into a stamp.
void stamp_now(timeval& tv);

// (tv2 - tv1) in seconds: each difference taken in signed 64-bit integers.
double elapsed_seconds(const timeval& start, const timeval& end);

// Prints "Time elapsed = %f seconds\n" for the pair tv1..tv2.
void report_elapsed();

} // namespace common
