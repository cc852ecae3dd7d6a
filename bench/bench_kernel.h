/*
 * bench_kernel.h - what the C kernels of the threaded benchmarks share: a
 * monotonic clock in seconds and a per-thread xorshift sequence (each
 * thread seeds its own word, so threads never share a counter and every
 * allocator sees the same requests).
 */
#ifndef QXB_BENCH_KERNEL_H
#define QXB_BENCH_KERNEL_H

#include <stdint.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static uint64_t rnd(uint64_t *s) {
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return *s;
}

#endif
