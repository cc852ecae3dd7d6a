/*
 * bench_common.h - what every benchmark program shares: a fixed pseudo-random
 * sequence (so every allocator sees exactly the same requests) and a checksum
 * that mixes only values the program computed, never addresses, so that the
 * same run on two allocators prints the same number unless one of them lost
 * or corrupted data.
 */
#ifndef QXB_BENCH_COMMON_H
#define QXB_BENCH_COMMON_H

#include <stddef.h>
#include <stdint.h>

/* xorshift64*: cheap, full period, identical on every allocator. */
struct qxb_rng {
    uint64_t s;
};

static inline uint64_t qxb_next(struct qxb_rng *r) {
    uint64_t x = r->s;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    r->s = x;
    return x * 0x2545F4914F6CDD1DULL;
}

/* Uniform in [lo, hi]; the modulo bias is irrelevant here. */
static inline uint64_t qxb_range(struct qxb_rng *r, uint64_t lo, uint64_t hi) {
    return lo + qxb_next(r) % (hi - lo + 1);
}

static inline uint64_t qxb_mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return h;
}

/* Fill n bytes with a pattern derived from tag, and fold them back. */
static inline void qxb_fill(void *p, size_t n, uint64_t tag) {
    unsigned char *c = (unsigned char *)p;
    for (size_t i = 0; i < n; i++) c[i] = (unsigned char)(tag + i * 131);
}

static inline uint64_t qxb_fold(const void *p, size_t n, uint64_t h) {
    const unsigned char *c = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++) h = h * 1099511628211ULL ^ c[i];
    return h;
}

#endif
