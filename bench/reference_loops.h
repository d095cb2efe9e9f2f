// SPDX-License-Identifier: GPL-2.0-or-later
/* Plain C versions of the timed workloads, built as a C compiler builds
 * them at -O2: the yardstick for the programs' own loops. */
#ifndef WATTPROBE_REFERENCE_LOOPS_H
#define WATTPROBE_REFERENCE_LOOPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* monostrip's loop: single-precision count, index test and running sum; returns 4 * sum. */
float reference_float_sum(int32_t count);

/* One multistrip thread's loop: double-precision index test and sum, in locals; returns 4 * sum. */
double reference_double_sum(int32_t count);

/* multistrip's work in plain C: `threads` threads (1 to 1024) that each run
 * reference_double_sum. Returns the wall time from before the first thread
 * is created to after the last is joined, in seconds; -1 on failure. */
double reference_threads(int32_t count, int32_t threads);

/* Lomuto quicksort of arr[low..high], left sides nested, right sides looped. */
void reference_quick_sort(int32_t* arr, int32_t low, int64_t high);

#ifdef __cplusplus
}
#endif

#endif
