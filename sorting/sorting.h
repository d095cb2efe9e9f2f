// SPDX-License-Identifier: GPL-2.0-or-later
// The sorting routines and the timed sort workload of wattprobe.
#pragma once

#include <cstdint>

namespace sorting {

// Sorts arr[low..high] (inclusive) in place, ascending.
void quickSort(std::int32_t* arr, std::int32_t low, std::int64_t high);

// Lomuto partition of arr[low..high] around arr[high]; returns the pivot's index.
std::int32_t partition(std::int32_t* arr, std::int32_t low, std::int64_t high);

void swap(std::int32_t* a, std::int32_t* b);

// True when arr[0..n-1] is in ascending order.
bool sort_verify(const std::int32_t* arr, std::int64_t n);

// Sorts arr[l..r] (inclusive), ascending and stable.
void mergeSort(std::int32_t* arr, std::int64_t l, std::int64_t r);

// Merges the sorted runs arr[l..m] and arr[m+1..r].
void merge(std::int32_t* arr, std::int64_t l, std::int64_t m, std::int64_t r);

// Sorts arr[0..n-1], ascending.
void insertionSort(std::int32_t* arr, std::int64_t n);

// Fills count random values, times their quicksort and checks the order;
// 0, or -1 when the array could not be allocated (nothing printed).
int top_level(std::int64_t count);

} // namespace sorting
