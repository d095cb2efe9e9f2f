// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "common/elapsed.h"
#include "sorting/sorting.h"

namespace sorting {

int top_level(std::int64_t count)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    std::unique_ptr<std::int32_t[]> arr;
    if (count > 0) {
        try {
            arr = std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc&) {
            return -1; // the caller says so: it knows the program and its status
        }
        for (std::int64_t i = 0; i < count; ++i)
            arr[static_cast<std::size_t>(i)] = std::rand();
    }

    // Only the sort lies between the two clock readings.
    common::clear_elapsed();
    common::stamp_now(common::tv1);
    quickSort(arr.get(), 0, count - 1);
    common::stamp_now(common::tv2);
    common::report_elapsed();

    if (sort_verify(arr.get(), count))
        std::puts("Array was sorted correctly.");
    return 0;
}

} // namespace sorting
