// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/reference_loops.h"

#include <math.h>
#include <pthread.h>
#include <time.h>

// The unit circle's upper half; its area from 0 to 1 is pi / 4, hence the factor 4 in the sums.
static double func(double x)
{
    return sqrt(1 - pow(x, 2));
}

float reference_float_sum(int32_t count)
{
    const float n = (float)count;
    const double h = 1.0 / n;
    float sum = 0;
    for (int32_t i = 0; (float)i <= n - 1.0f; i++)
        sum = sum + func((i - 1) * h + 0.0) * h;
    return 4.0f * sum;
}

// Samples at (i - 1) * h, so x runs from -h to 1 - 2h. For a count of 4, h is 0.25, x is -0.25, 0,
// 0.25 and 0.5, and the result is about 3.80.
double reference_double_sum(int32_t count)
{
    const double iterations = count;
    const double h = 1.0 / iterations;
    double sum = 0;
    for (int32_t i = 0; i <= iterations - 1.0; i++)
        sum = sum + func((i - 1) * h + 0) * h;
    return 4.0 * sum;
}

struct sum_job {
    int32_t count;
    double sum;
};

static void* sum_thread(void* arg)
{
    struct sum_job* job = arg;
    job->sum = reference_double_sum(job->count);
    return NULL;
}

double reference_threads(int32_t count, int32_t threads)
{
    enum { max_threads = 1024 };
    pthread_t handles[max_threads];
    struct sum_job jobs[max_threads];
    if (threads < 1 || threads > max_threads)
        return -1;

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int32_t started = 0;
    for (; started < threads; started++) {
        jobs[started].count = count;
        if (pthread_create(&handles[started], NULL, sum_thread, &jobs[started]) != 0)
            break;
    }
    // Threads that did start are joined even after a failed create, as they still write to jobs on
    // this stack frame.
    for (int32_t t = 0; t < started; t++)
        pthread_join(handles[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (started < threads)
        return -1;
    return (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
}

static int32_t partition(int32_t* arr, int32_t low, int64_t high)
{
    const int32_t pivot = arr[high];
    int32_t i = low - 1;
    // Before each step arr[low..i] holds values up to the pivot and arr[i+1..j-1] larger ones. For
    // 3 1 2 the pivot 2 ends at index 1, giving 1 2 3.
    for (int32_t j = low; j < high; j++) {
        if (arr[j] <= pivot) {
            i++;
            const int32_t t = arr[i];
            arr[i] = arr[j];
            arr[j] = t;
        }
    }
    const int32_t t = arr[i + 1];
    arr[i + 1] = arr[high];
    arr[high] = t;
    return i + 1;
}

void reference_quick_sort(int32_t* arr, int32_t low, int64_t high)
{
    while (low < high) {
        const int32_t pi = partition(arr, low, high);
        // With pi at 0 the upper bound becomes -1, an empty range, so high has to be signed.
        reference_quick_sort(arr, low, (int64_t)pi - 1);
        low = pi + 1;
    }
}
