// SPDX-License-Identifier: GPL-2.0-or-later
#include <array>
#include <cstddef>
#include <memory>

#include "sorting/sorting.h"

namespace sorting {
namespace {

// Ranges up to this many elements keep their widened copies on the stack
// (4 KiB); larger ones would risk overflowing it, so they go to the heap.
constexpr std::int64_t kStackElements = 512;

} // namespace

void mergeSort(std::int32_t* arr, std::int64_t l, std::int64_t r)
{
    if (l < r) {
        const std::int64_t m = l + (r - l) / 2;
        mergeSort(arr, l, m);
        mergeSort(arr, m + 1, r);
        merge(arr, l, m, r);
    }
}

void merge(std::int32_t* arr, std::int64_t l, std::int64_t m, std::int64_t r)
{
    const std::int64_t n_left = m - l + 1;
    const std::int64_t n_right = r - m;
    const std::int64_t total = n_left + n_right;

    std::array<std::int64_t, kStackElements> on_stack;
    std::unique_ptr<std::int64_t[]> on_heap;
    std::int64_t* L = on_stack.data();
    if (total > kStackElements) {
        on_heap = std::make_unique_for_overwrite<std::int64_t[]>(static_cast<std::size_t>(total));
        L = on_heap.get();
    }
    std::int64_t* R = L + n_left;

    for (std::int64_t i = 0; i < n_left; ++i)
        L[i] = arr[l + i];
    for (std::int64_t j = 0; j < n_right; ++j)
        R[j] = arr[m + 1 + j];

    // On equal values the left run goes first: the merge is stable.
    std::int64_t i = 0;
    std::int64_t j = 0;
    std::int64_t k = l;
    while (i < n_left && j < n_right) {
        if (L[i] <= R[j])
            arr[k] = static_cast<std::int32_t>(L[i++]);
        else
            arr[k] = static_cast<std::int32_t>(R[j++]);
        ++k;
    }
    while (i < n_left)
        arr[k++] = static_cast<std::int32_t>(L[i++]);
    while (j < n_right)
        arr[k++] = static_cast<std::int32_t>(R[j++]);
}

void insertionSort(std::int32_t* arr, std::int64_t n)
{
    for (std::int64_t i = 1; i < n; ++i) {
        const std::int32_t key = arr[i];
        std::int64_t j = i - 1;
        // The bound test comes first: nothing before arr[0] is read.
        while (j >= 0 && arr[j] > key) {
            arr[j + 1] = arr[j];
            --j;
        }
        arr[j + 1] = key;
    }
}

} // namespace sorting
