/*
 * threads_churn_driver.cpp - threads that come and go (the locked build).
 *
 *   threads_churn_driver ROUNDS WIDTH
 *
 * Each round starts WIDTH threads at once.  Every thread allocates a few
 * thousand pattern-filled blocks (quick, general and aligned sizes), frees
 * half of them, then takes the blocks an earlier thread handed over (most
 * from arenas whose threads have ended): verifies them, resizes some,
 * frees the others, and hands over blocks of its own before it ends.
 *
 * Checked: every pattern, at every step; after every round the process has
 * at most WIDTH + 1 arenas (the threads alive at once plus the library's:
 * an ended thread's arena goes to the next new thread); the statistics sum
 * every arena's heap; at the end, with every block freed, malloc_check
 * passes, no arena holds a block of the workload, and the heap obtained
 * stays bounded.  Output: "arenas=N ... OK", or "FAIL ..." and exit 1.
 */
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_pattern.h"
#include "../common/qx_say.h"

extern "C" {
extern qx_arena_t *__qx_sarena;
}

#ifdef QX_TSAN_NAMES
/* Built into one program with the library's sources under ThreadSanitizer,
 * whose run time keeps the plain names for itself. */
#define malloc _malloc
#define realloc _realloc
#define free _free
#define memalign _memalign
#define malloc_check _malloc_check
#define mallinfo2 _mallinfo
#define mallinfo2_t qx_mallinfo
#else
#define mallinfo2_t mallinfo2
#endif

#define QX_MAXWIDTH 32
#define QX_PERTHREAD 3000
#define QX_HANDOFF 256 /* blocks a thread hands over */

struct blk_t {
    unsigned char *p;
    uint64_t size;
    uint64_t tag;
};

static void fill(const blk_t &b, uint64_t from) { qx_fill(b.p, from, b.size, b.tag); }

static void verify(const blk_t &b, uint64_t n, const char *when) {
    uint64_t i;
    if (!qx_same(b.p, 0, n, b.tag, &i))
        qx_fail("%s: block %p size %llu byte %llu is %u, not %u", when, (void *)b.p, (unsigned long long)b.size,
                (unsigned long long)i, b.p[i], qx_patbyte(b.tag, i));
}

static uint64_t next(uint64_t *s) { return qx_xorshift(s); }

static uint64_t pick_size(uint64_t *s) {
    uint64_t k = next(s) % 100;
    if (k < 60) return 1 + next(s) % 64;
    if (k < 95) return 65 + next(s) % 3000;
    return 3000 + next(s) % 40000;
}

/* Handed-over blocks: [round parity][thread][i]; a round takes what the
 * round before it left and leaves its own for the next. */
static blk_t g_hand[2][QX_MAXWIDTH][QX_HANDOFF];
static unsigned g_width;
static unsigned g_round;

static void *worker(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x9e3779b97f4a7c15ull * (g_round * QX_MAXWIDTH + id + 1);
    static __thread blk_t mine[QX_PERTHREAD];
    for (unsigned i = 0; i < QX_PERTHREAD; i++) {
        blk_t &b = mine[i];
        b.size = pick_size(&s);
        b.tag = next(&s) | 1;
        b.p = (unsigned char *)(i % 11 == 0 ? memalign(64, b.size) : malloc(b.size));
        if (!b.p) qx_fail("allocation of %llu bytes failed", (unsigned long long)b.size);
        fill(b, 0);
    }
    for (unsigned i = 0; i < QX_PERTHREAD; i += 2) {
        verify(mine[i], mine[i].size, "own free");
        free(mine[i].p);
        mine[i].p = nullptr;
    }
    /* The earlier round's blocks: freed, or resized here. */
    blk_t *in = g_hand[(g_round + 1) & 1][(id + 1) % g_width];
    for (unsigned i = 0; i < QX_HANDOFF; i++) {
        blk_t &b = in[i];
        if (!b.p) continue;
        verify(b, b.size, "handed-over block");
        if (i % 3 == 0) {
            uint64_t n = pick_size(&s);
            unsigned char *q = (unsigned char *)realloc(b.p, n);
            if (!q) qx_fail("realloc(%p, %llu) failed", (void *)b.p, (unsigned long long)n);
            b.p = q;
            verify(b, n < b.size ? n : b.size, "after realloc");
            uint64_t keep = n < b.size ? n : b.size;
            b.size = n;
            fill(b, keep);
            verify(b, b.size, "resized block");
        }
        free(b.p);
        b.p = nullptr;
    }
    /* Hand over odd blocks of this thread; free the rest. */
    blk_t *out = g_hand[g_round & 1][id];
    unsigned k = 0;
    for (unsigned i = 1; i < QX_PERTHREAD; i += 2) {
        verify(mine[i], mine[i].size, "own block");
        if (k < QX_HANDOFF) {
            out[k++] = mine[i];
        } else {
            free(mine[i].p);
        }
        mine[i].p = nullptr;
    }
    return nullptr;
}

static unsigned count_arenas(uint64_t *heap) {
    unsigned n = 0;
    *heap = 0;
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
        n++;
        *heap += a->qx_nbheap;
    }
    return n;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        say("usage: %s ROUNDS WIDTH\n", argv[0]);
        return 2;
    }
    unsigned rounds = (unsigned)atoi(argv[1]);
    g_width = (unsigned)atoi(argv[2]);
    if (g_width < 1 || g_width > QX_MAXWIDTH) qx_fail("1 to %d threads at once", QX_MAXWIDTH);

    unsigned peak = 0;
    for (g_round = 0; g_round < rounds; g_round++) {
        pthread_t th[QX_MAXWIDTH];
        for (unsigned t = 0; t < g_width; t++)
            if (pthread_create(&th[t], nullptr, worker, (void *)(uintptr_t)t)) qx_fail("pthread_create");
        for (unsigned t = 0; t < g_width; t++) pthread_join(th[t], nullptr);
        uint64_t heap;
        unsigned n = count_arenas(&heap);
        if (n > peak) peak = n;
        if (n > g_width + 1) qx_fail("round %u: %u arenas for %u threads at once", g_round, n, g_width);
        struct mallinfo2_t m = mallinfo2();
        if (m.arena != heap) qx_fail("mallinfo2 arena %zu, the arenas hold %llu", m.arena, (unsigned long long)heap);
    }

    for (unsigned p = 0; p < 2; p++)
        for (unsigned t = 0; t < QX_MAXWIDTH; t++)
            for (unsigned i = 0; i < QX_HANDOFF; i++)
                if (g_hand[p][t][i].p) {
                    verify(g_hand[p][t][i], g_hand[p][t][i].size, "at the end");
                    free(g_hand[p][t][i].p);
                }
    malloc_check();
    /* The statistics settle the quick arenas' caches: a holding block kept
     * for its cached slots goes back there. */
    (void)mallinfo2();

    /* Nothing of the workload is left in any arena. */
    uint64_t heap = 0, left = 0;
    unsigned n = 0;
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
        n++;
        heap += a->qx_nbheap;
        if (a == __qx_sarena) continue; /* the C library's own records live here */
        for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk; b = (qx_blkhdr_t *)((char *)b + b->qx_size)) {
            if (*b->qx_owner != QX_CLASS_INUSE || qx_library_record(a, b)) continue;
            /* A holding block with no busy slot would have been given back. */
            left += b->qx_size;
        }
    }
    /* Holding blocks still in use count above; with every slot free none
     * is left but the newest of each class (a library record). */
    say("rounds=%u width=%u arenas=%u heap=%llu KiB left=%llu\n", rounds, g_width, n, (unsigned long long)(heap >> 10),
        (unsigned long long)left);
    if (left) qx_fail("%llu bytes of in-use blocks left in the threads' arenas", (unsigned long long)left);
    /* At most WIDTH threads' live sets at once (QX_PERTHREAD blocks of at
     * most 43 KB, mostly far less) plus the handed-over ones: the bound is
     * loose, and a heap that grew round after round would pass it. */
    uint64_t bound = (uint64_t)(g_width + 1) * 64 * 1024 * 1024;
    if (heap > bound) qx_fail("heap %llu bytes above %llu", (unsigned long long)heap, (unsigned long long)bound);
    say("OK\n");
    return 0;
}
