/*
 * threads_walk_driver.cpp - the heap walk over several arenas.
 *
 *   threads_walk_driver THREADS
 *
 * THREADS threads each allocate a few thousand blocks of mixed sizes (quick
 * slots and general blocks) from their own arenas, free every third, and
 * wait at a barrier with the rest still live.  The main thread then walks
 * the heap twice around one _mallinfo call (nothing allocates meanwhile)
 * and checks: one start record per arena, the library's first and named
 * "main", the others "thread N" with N their number; the blocks of each
 * arena in address order and contiguous from one start record to the
 * next; and the walk's totals, summed over the arenas, equal to mallinfo
 * field by field where the walk determines them (obtained, blocks, in-use
 * general bytes, holding blocks, slots).
 */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../common/qx_pattern.h"
#include "../common/qx_say.h"
#include "QXmalloc.h"

#define QX_PER_THREAD 3000

static pthread_barrier_t g_ready, g_done;
static int g_fail;

static void fail(const char *what, unsigned long long a, unsigned long long b) {
    say("FAIL %s: %llu against %llu\n", what, a, b);
    g_fail = 1;
}

static void *worker(void *arg) {
    uint64_t s = (uint64_t)(uintptr_t)arg * 0x9E3779B97F4A7C15ull + 1;
    static __thread void *blocks[QX_PER_THREAD];
    for (int i = 0; i < QX_PER_THREAD; i++) {
        qx_xorshift(&s);
        size_t n = (s & 3) ? 8 + s % 300 : 512 + s % 8000;
        blocks[i] = malloc(n);
        if (!blocks[i]) _exit(4);
        memset(blocks[i], 0x5a, n);
    }
    for (int i = 0; i < QX_PER_THREAD; i += 3) free(blocks[i]), blocks[i] = nullptr;
    pthread_barrier_wait(&g_ready);
    pthread_barrier_wait(&g_done);
    for (int i = 0; i < QX_PER_THREAD; i++) free(blocks[i]);
    return nullptr;
}

struct totals {
    uint64_t arenas, obtained, blocks, inuse, holds, slots;
    const char *end; /* where the arena's next block must start */
    int order_ok, names_ok;
};

static int visit(const struct qx_walkrec *r, void *ctx) {
    struct totals *t = (struct totals *)ctx;
    if (r->kind == QX_WALK_ARENA) {
        char want[24] = "main";
        if (r->arena) {
            char digits[12];
            int n = 0;
            for (uint32_t v = r->arena; v; v /= 10) digits[n++] = char('0' + v % 10);
            strcpy(want, "thread ");
            char *q = want + strlen(want);
            while (n) *q++ = digits[--n];
            *q = 0;
        }
        if ((t->arenas == 0 && r->arena != 0) || !r->name || strcmp(r->name, want)) t->names_ok = 0;
        t->arenas++;
        t->obtained += r->size;
        t->end = nullptr;
        return 0;
    }
    const char *a = (const char *)r->addr;
    if (t->end && a != t->end) t->order_ok = 0;
    t->end = a + r->size;
    t->blocks++;
    if (r->kind == QX_WALK_INUSE) t->inuse += r->size;
    if (r->kind == QX_WALK_HOLD) t->holds++, t->slots += r->busy + r->free;
    return 0;
}

int main(int argc, char **argv) {
    unsigned n = argc > 1 ? (unsigned)atoi(argv[1]) : 0;
    if (n < 1 || n > 64) {
        say("usage: %s THREADS\n", argv[0]);
        return 2;
    }
    void *mine = malloc(100); /* the library's arena has blocks too */
    pthread_barrier_init(&g_ready, nullptr, n + 1);
    pthread_barrier_init(&g_done, nullptr, n + 1);
    pthread_t th[64];
    for (unsigned i = 0; i < n; i++)
        if (pthread_create(&th[i], nullptr, worker, (void *)(uintptr_t)(i + 1))) return 5;
    pthread_barrier_wait(&g_ready);

    struct totals t1 = {}, t2 = {};
    t1.order_ok = t1.names_ok = t2.order_ok = t2.names_ok = 1;
    int64_t calls = malloc_walk(visit, &t1);
    struct qx_mallinfo m = _mallinfo();
    malloc_walk(visit, &t2);

    if (memcmp(&t1, &t2, sizeof t1)) fail("the heap changed between the walks", t1.blocks, t2.blocks);
    if ((uint64_t)calls != t1.arenas + t1.blocks) fail("calls", (unsigned long long)calls, t1.arenas + t1.blocks);
    if (t1.arenas < n + 1) fail("arenas", t1.arenas, n + 1);
    if (!t1.names_ok) fail("arena numbers and names", 0, 0);
    if (!t1.order_ok) fail("address order", 0, 0);
    if (t1.obtained != m.arena) fail("obtained", t1.obtained, m.arena);
    if (t1.blocks != m.ordblks) fail("blocks", t1.blocks, m.ordblks);
    if (t1.inuse != m.uordblks) fail("in-use general bytes", t1.inuse, m.uordblks);
    if (t1.holds != m.hblks) fail("holding blocks", t1.holds, m.hblks);
    if (t1.slots != m.smblks) fail("slots", t1.slots, m.smblks);

    pthread_barrier_wait(&g_done);
    for (unsigned i = 0; i < n; i++) pthread_join(th[i], nullptr);
    free(mine);
    if (g_fail) return 1;
    say("arenas=%llu blocks=%llu\nOK\n", (unsigned long long)t1.arenas, (unsigned long long)t1.blocks);
    return 0;
}
