// SPDX-License-Identifier: GPL-2.0-or-later
#include "sorting/sorting.h"

namespace sorting {

// Sorts 32-bit integers in place: quickSort has partition move one pivot to its final index,
// recurses on the left and loops on the right, while sort_verify separately checks the order.
std::int32_t partition(std::int32_t* arr, std::int32_t low, std::int64_t high)
{
    const std::int32_t pivot = arr[high];
    std::int32_t i = low - 1;
    for (std::int32_t j = low; j < high; ++j) {
        if (arr[j] <= pivot) {
            ++i;
            const std::int32_t t = arr[i];
            arr[i] = arr[j];
            arr[j] = t;
        }
    }
    // Now low..i holds values up to the pivot and i + 1..high - 1 larger ones, so this exchange
    // puts the pivot between them: {3, 1, 2} became {1, 3, 2}, now {1, 2, 3}, returning 1.
    const std::int32_t t = arr[i + 1];
    arr[i + 1] = arr[high];
    arr[high] = t;
    return i + 1;
}

void quickSort(std::int32_t* arr, std::int32_t low, std::int64_t high)
{
    // Only left sides nest; the right side loops, so it adds no depth.
    while (static_cast<std::int64_t>(low) < high) {
        const std::int32_t pi = partition(arr, low, high);
        quickSort(arr, low, static_cast<std::int64_t>(pi) - 1);
        low = pi + 1;
    }
}

void swap(std::int32_t* a, std::int32_t* b)
{
    const std::int32_t t = *a;
    *a = *b;
    *b = t;
}

bool sort_verify(const std::int32_t* arr, std::int64_t n)
{
    // Equal neighbours pass, and with n of 0 or 1 nothing is read and the result is true.
    for (std::int64_t i = 0; i + 1 < n; ++i)
        if (arr[i + 1] < arr[i])
            return false;
    return true;
}

} // namespace sorting
