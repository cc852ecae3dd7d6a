/*
 * micro_kernels.h - the micro-benchmark patterns, written once and driven
 * both by Google Benchmark (qxb_micro, time per step) and by a fixed loop
 * under callgrind (qxb_icount, instructions per step).
 *
 * A kernel is set up (which may allocate), stepped many times, and torn
 * down.  One step is the unit every figure is given for: one malloc+free
 * pair, one replacement in the churn window, one realloc growth step.
 * The random choices come from tables made at set-up, so a step costs the
 * allocator's work plus a couple of loads.
 */
#ifndef QXB_MICRO_KERNELS_H
#define QXB_MICRO_KERNELS_H

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_common.h"

#if defined(__GNUC__)
#define QXB_KEEP(p) __asm__ volatile("" : : "r"(p) : "memory")
#else
#define QXB_KEEP(p) ((void)(p))
#endif

namespace qxb {

constexpr unsigned kTable = 1u << 16; /* random-table length, a power of two */

/* malloc(n) + free. */
struct Pair {
    size_t n;
    explicit Pair(size_t size) : n(size) {}
    void setup() {}
    inline void step() {
        void *p = malloc(n);
        QXB_KEEP(p);
        free(p);
    }
    void teardown() {}
    uint64_t check() const { return n; }
};

/* calloc(1, n) + free. */
struct Calloc {
    size_t n;
    explicit Calloc(size_t size) : n(size) {}
    void setup() {}
    inline void step() {
        void *p = calloc(1, n);
        QXB_KEEP(p);
        free(p);
    }
    void teardown() {}
    uint64_t check() const { return n; }
};

/* memalign(64, n) + free. */
struct Memalign {
    size_t n;
    uint64_t misaligned = 0;
    explicit Memalign(size_t size) : n(size) {}
    void setup() {}
    inline void step() {
        void *p = memalign(64, n);
        QXB_KEEP(p);
        misaligned |= (uintptr_t)p & 63;
        free(p);
    }
    void teardown() {}
    uint64_t check() const { return misaligned ? 0 : n; }
};

/*
 * A window of `live` blocks; each step frees the block at a random slot and
 * puts a new one of a random size in [lo, hi] there.  With live 1000 and
 * 8..512 this is the churn window; with a small window and sizes on both
 * sides of the quick-arena limit it is the free-then-reuse pattern: a block
 * freed on one side is followed by a request on the other.
 */
struct Window {
    unsigned live, lo, hi;
    void **slot = nullptr;
    uint16_t *size = nullptr;
    uint16_t *pick = nullptr;
    unsigned k = 0;
    uint64_t sum = 0;
    Window(unsigned l, unsigned a, unsigned b) : live(l), lo(a), hi(b) {}
    void setup() {
        qxb_rng r{0x1234567u + live + lo * 7u + hi * 131u};
        slot = (void **)malloc(live * sizeof(void *));
        size = (uint16_t *)malloc(kTable * sizeof(uint16_t));
        pick = (uint16_t *)malloc(kTable * sizeof(uint16_t));
        for (unsigned i = 0; i < kTable; i++) {
            size[i] = (uint16_t)qxb_range(&r, lo, hi);
            pick[i] = (uint16_t)(qxb_next(&r) % live);
        }
        for (unsigned i = 0; i < live; i++) slot[i] = malloc(size[(i * 7) & (kTable - 1)]);
    }
    inline void step() {
        unsigned i = pick[k & (kTable - 1)];
        free(slot[i]);
        char *p = (char *)malloc(size[k & (kTable - 1)]);
        *p = (char)k; /* touch it, as a program would */
        slot[i] = p;
        k++;
    }
    void teardown() {
        for (unsigned i = 0; i < live; i++) {
            sum += ((unsigned char *)slot[i])[0];
            free(slot[i]);
        }
        free(slot);
        free(size);
        free(pick);
    }
    uint64_t check() const { return sum; }
};

/*
 * Batches: `count` blocks of random sizes in [lo, hi] are allocated, then
 * all freed in a shuffled order, and again.  One step is one malloc, with
 * the frees of a full batch falling on its last step, so the figure is one
 * malloc+free.  Blocks come back in an order unrelated to their addresses,
 * which is what a forward-only merge meets in real programs.
 */
struct Batch {
    unsigned count, lo, hi;
    void **held = nullptr;
    uint16_t *size = nullptr;
    uint16_t *order = nullptr;
    unsigned k = 0, n = 0, perm = 0;
    uint64_t sum = 0;
    Batch(unsigned c, unsigned a, unsigned b) : count(c), lo(a), hi(b) {}
    void setup() {
        qxb_rng r{0x5eedu + count * 3u + hi};
        held = (void **)malloc(count * sizeof(void *));
        size = (uint16_t *)malloc(kTable * sizeof(uint16_t));
        order = (uint16_t *)malloc(16 * count * sizeof(uint16_t));
        for (unsigned i = 0; i < kTable; i++) size[i] = (uint16_t)qxb_range(&r, lo, hi);
        /* 16 shuffled orders, used in turn */
        for (unsigned o = 0; o < 16; o++) {
            uint16_t *v = order + o * count;
            for (unsigned i = 0; i < count; i++) v[i] = (uint16_t)i;
            for (unsigned i = count - 1; i > 0; i--) {
                unsigned j = (unsigned)(qxb_next(&r) % (i + 1));
                uint16_t t = v[i];
                v[i] = v[j];
                v[j] = t;
            }
        }
    }
    inline void step() {
        char *p = (char *)malloc(size[k++ & (kTable - 1)]);
        *p = (char)k;
        held[n++] = p;
        if (n == count) {
            const uint16_t *v = order + (perm++ & 15) * count;
            for (unsigned i = 0; i < count; i++) {
                sum += *(unsigned char *)held[v[i]];
                free(held[v[i]]);
            }
            n = 0;
        }
    }
    void teardown() {
        for (unsigned i = 0; i < n; i++) free(held[i]);
        n = 0;
        free(held);
        free(size);
        free(order);
    }
    uint64_t check() const { return sum; }
};

/*
 * A string grown by `inc` bytes per realloc until it reaches `limit`, then
 * freed and started again: one step is one realloc (plus writing the new
 * tail byte), so the figure is the cost of a realloc step, copies included.
 */
struct ReallocGrow {
    size_t inc, limit;
    char *s = nullptr;
    size_t len = 0;
    uint64_t sum = 0;
    ReallocGrow(size_t step_bytes, size_t max) : inc(step_bytes), limit(max) {}
    void setup() {}
    inline void step() {
        if (len >= limit) {
            sum += (unsigned char)s[len / 2];
            free(s);
            s = nullptr;
            len = 0;
        }
        len += inc;
        char *t = (char *)realloc(s, len);
        if (__builtin_expect(!t, 0)) {
            /* Out of memory (valgrind's small brk limit can do it): say so
             * rather than fault on the null. */
            static const char msg[] = "qxb: realloc growth step failed: out of memory\n";
            if (write(2, msg, sizeof msg - 1) < 0) {
            }
            _exit(3);
        }
        s = t;
        s[len - 1] = (char)len;
    }
    void teardown() {
        free(s);
        s = nullptr;
        len = 0;
    }
    uint64_t check() const { return sum; }
};

}  // namespace qxb

/*
 * The list of patterns, by name, with the values they run with.  X(name,
 * type, constructor arguments).  Both drivers expand it.
 */
#define QXB_MICRO_LIST(X)                                                                                              \
    X(pair_8, Pair, 8)                                                                                                 \
    X(pair_16, Pair, 16)                                                                                               \
    X(pair_32, Pair, 32)                                                                                               \
    X(pair_64, Pair, 64)                                                                                               \
    X(pair_256, Pair, 256)                                                                                             \
    X(pair_4096, Pair, 4096)                                                                                           \
    X(pair_65536, Pair, 65536)                                                                                         \
    X(churn_1000_8_512, Window, 1000, 8, 512)                                                                          \
    X(reuse_64_8_128, Window, 64, 8, 128)                                                                              \
    X(general_16_64_4096, Window, 16, 64, 4096)                                                                        \
    X(batch_256_1_512, Batch, 256, 1, 512)                                                                             \
    X(batch_64_16_1040, Batch, 64, 16, 1040)                                                                           \
    X(realloc_32_to_1MiB, ReallocGrow, 32, 1u << 20)                                                                   \
    X(calloc_32, Calloc, 32)                                                                                           \
    X(calloc_4096, Calloc, 4096)                                                                                       \
    X(memalign_64_100, Memalign, 100)                                                                                  \
    X(memalign_64_1000, Memalign, 1000)

#endif
