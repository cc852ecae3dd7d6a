/*
 * threads_stress_driver.cpp - many threads on one heap (the locked build).
 *
 *   threads_stress_driver SEED OPS [THREADS [nomembarrier=start|midway]]
 *
 * THREADS threads (default 8) each run OPS random operations over one shared
 * table of slots: malloc, calloc, memalign, realloc, free, block-size
 * queries, and now and then malloc_check, mallinfo and recycle while the
 * others keep allocating.  A block lands in a random slot, so it is
 * usually verified, resized and freed by another thread than the one that
 * allocated it.  Every block carries a pattern derived from a tag; the
 * pattern (and the kept prefix across realloc, and zeroes from calloc, and
 * the alignment) is verified before every free and realloc, and errno
 * must come back from every call as it went in.
 *
 * At the end the main thread frees every block left and compares the heap
 * with the one it saw before the threads began (all threads alive and
 * waiting at both moments, so the C library's thread records are the same):
 *   - malloc_check passes (no corruption);
 *   - the in-use general blocks outside holding blocks add up to the same
 *     bytes, and every quick class has the same number of live slots
 *     (nothing lost, nothing handed out twice and never returned).
 * With nomembarrier, a seccomp rule refuses membarrier (with EPERM, through
 * a SIGSYS handler that counts the calls): from the start (the library's
 * registration is refused), or installed by the first thread a fraction of
 * the way in, once the library relies on it.  A refused barrier must be
 * followed by the fenced path for good: at most one refused call per
 * thread that may be fencing at that moment (the count is printed as
 * "membarrier refused=N"), and the checks above hold.
 * Output: one "threads ... lost=0" line and "OK", or "FAIL ..." and exit 1.
 * The driver allocates nothing outside the calls it tests.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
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
 * whose run time keeps the plain names for itself: the driver calls the
 * library's own names. */
#define malloc _malloc
#define calloc _calloc
#define realloc _realloc
#define free _free
#define memalign _memalign
#define malloc_usable_size _mallocblksize
#define malloc_check _malloc_check
#define recycle _recycle
#define mallinfo2 _mallinfo
#define mallinfo2_t qx_mallinfo
#else
#define mallinfo2_t mallinfo2
#endif

#define QX_MAXTHREADS 64
#define QX_NSLOTS 2048
#define QX_MAXCLASS 1024

/* ---------------------------------------------------------------- blocks */

/* One live block.  align 0: from malloc/calloc/realloc. */
struct blk_t {
    unsigned char *p;
    uint64_t size;
    uint64_t tag;
    uint64_t align;
};

/* The shared table: each slot under its own spin flag, held only while an
 * entry is moved in or out (never across a library call). */
struct slot_t {
    int busy;
    blk_t b;
};
static slot_t g_slots[QX_NSLOTS];

static void slot_lock(slot_t *s) {
    while (__atomic_exchange_n(&s->busy, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
}
static void slot_unlock(slot_t *s) { __atomic_store_n(&s->busy, 0, __ATOMIC_RELEASE); }

/* Take the block out of slot i (p null when empty). */
static blk_t slot_take(unsigned i) {
    slot_t *s = &g_slots[i];
    slot_lock(s);
    blk_t b = s->b;
    s->b.p = nullptr;
    slot_unlock(s);
    return b;
}

/* Put b into slot i; returns what was there (p null when empty). */
static blk_t slot_swap(unsigned i, blk_t b) {
    slot_t *s = &g_slots[i];
    slot_lock(s);
    blk_t old = s->b;
    s->b = b;
    slot_unlock(s);
    return old;
}

static void fill(const blk_t &b, uint64_t from) { qx_fill(b.p, from, b.size, b.tag); }

static void verify(const blk_t &b, uint64_t n, const char *when) {
    uint64_t i;
    if (!qx_same(b.p, 0, n, b.tag, &i))
        qx_fail("%s: block %p size %llu byte %llu is %u, not %u", when, (void *)b.p, (unsigned long long)b.size,
                (unsigned long long)i, b.p[i], qx_patbyte(b.tag, i));
    if (b.align && ((uintptr_t)b.p & (b.align - 1)))
        qx_fail("%s: block %p lost its alignment %llu", when, (void *)b.p, (unsigned long long)b.align);
}

/* ---------------------------------------------------------------- random */

typedef qx_rng_t rng_t; /* qx_pattern.h */

/* Mostly quick-arena sizes, then general blocks, now and then a large one. */
static uint64_t pick_size(rng_t &r) {
    uint64_t k = r.below(100);
    if (k < 60) return 1 + r.below(48);
    if (k < 95) return 49 + r.below(2000);
    return 2048 + r.below(70000);
}

/* ---------------------------------------------------------------- membarrier refused */

static uint64_t g_refused;
static int g_nomb; /* 0 no rule, 1 from the start, 2 midway */

/* The call is skipped and returns -EPERM; errno is the library's to keep. */
static void on_sigsys(int, siginfo_t *, void *ctx) {
    __atomic_add_fetch(&g_refused, 1, __ATOMIC_RELAXED);
    ((ucontext_t *)ctx)->uc_mcontext.gregs[REG_RAX] = -EPERM;
}

/* Every thread of the process from here on (TSYNC). */
static void refuse_membarrier(void) {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof *f), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) qx_fail("PR_SET_NO_NEW_PRIVS: errno %d", errno);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0)
        qx_fail("seccomp: errno %d", errno);
}

/* ---------------------------------------------------------------- threads */

static uint64_t g_seed, g_ops;
static unsigned g_nthreads;
static pthread_barrier_t g_start, g_done, g_leave;
static uint64_t g_count[8][QX_MAXTHREADS]; /* [kind][thread] operation counts */

enum { K_MALLOC, K_CALLOC, K_MEMALIGN, K_REALLOC, K_FREE, K_CHECK, K_RECYCLE, K_NULL };

static void drop(blk_t &b, const char *when) {
    verify(b, b.size, when);
    if (malloc_usable_size(b.p) < b.size)
        qx_fail("usable size %llu of %p below %llu", (unsigned long long)malloc_usable_size(b.p), (void *)b.p,
                (unsigned long long)b.size);
    free(b.p);
}

static void *worker(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    rng_t r{g_seed * 0x9e3779b97f4a7c15ull + id + 1};
    pthread_barrier_wait(&g_start);
    for (uint64_t op = 0; op < g_ops; op++) {
        if (g_nomb == 2 && id == 0 && op == g_ops / 8) {
            int e = errno;
            refuse_membarrier();
            errno = e;
        }
        /* Calls that succeed leave errno alone, however long they waited
         * for the lock (a futex wait ends in EAGAIN or EINTR). */
#ifndef QX_TSAN_NAMES /* the sanitizer's own reports change errno */
        if (op && errno != 0x7a7a) qx_fail("errno %d after a successful operation %llu", errno, (unsigned long long)op);
#endif
        errno = 0x7a7a;
        unsigned i = (unsigned)r.below(QX_NSLOTS);
        uint64_t k = r.below(100);
        if (op % 4096 == 4095) {
            /* A full heap walk while the others allocate. */
            malloc_check();
            struct mallinfo2_t m = mallinfo2();
            if (m.arena == 0) qx_fail("mallinfo2 reports no heap");
            g_count[K_CHECK][id]++;
            if (id == 0 && op % 16384 == 16383) {
                recycle();
                g_count[K_RECYCLE][id]++;
            }
            continue;
        }
        blk_t b = slot_take(i);
        if (b.p) {
            if (k < 45) {
                drop(b, "free");
                g_count[K_FREE][id]++;
                continue;
            }
            /* realloc: the kept prefix must survive the move. */
            verify(b, b.size, "before realloc");
            uint64_t n = pick_size(r);
            unsigned char *q = (unsigned char *)realloc(b.p, n);
            if (!q) qx_fail("realloc(%p, %llu) failed", (void *)b.p, (unsigned long long)n);
            b.p = q;
            uint64_t keep = n < b.size ? n : b.size;
            b.align = 0;
            verify(b, keep, "after realloc");
            b.size = n;
            fill(b, keep);
            g_count[K_REALLOC][id]++;
        } else {
            b.size = pick_size(r);
            b.tag = r.next() | 1;
            b.align = 0;
            if (k < 15) {
                b.p = (unsigned char *)calloc(1, b.size);
                if (b.p)
                    for (uint64_t j = 0; j < b.size; j++)
                        if (b.p[j])
                            qx_fail("calloc(%llu) block %p byte %llu not zero", (unsigned long long)b.size, (void *)b.p,
                                    (unsigned long long)j);
                g_count[K_CALLOC][id]++;
            } else if (k < 30) {
                b.align = (uint64_t)16 << r.below(9);
                b.p = (unsigned char *)memalign(b.align, b.size);
                g_count[K_MEMALIGN][id]++;
            } else if (k < 40) {
                b.p = (unsigned char *)realloc(nullptr, b.size);
                g_count[K_REALLOC][id]++;
            } else {
                b.p = (unsigned char *)malloc(b.size);
                g_count[K_MALLOC][id]++;
            }
            if (!b.p) qx_fail("allocation of %llu bytes failed", (unsigned long long)b.size);
            fill(b, 0);
        }
        blk_t old = slot_swap(i, b);
        if (old.p) {
            drop(old, "free of a displaced block");
            g_count[K_FREE][id]++;
        }
    }
    pthread_barrier_wait(&g_done);
    pthread_barrier_wait(&g_leave);
    return nullptr;
}

/* ---------------------------------------------------------------- audit */

struct audit_t {
    uint64_t genbytes;              /* in-use general blocks outside holding blocks */
    int64_t slots[QX_MAXCLASS + 1]; /* live slots per quick class                   */
    uint64_t heap;                  /* heap bytes obtained, every arena             */
    unsigned arenas;                /* arenas of the process                        */
};

static int is_hold(qx_arena_t *a, qx_blkhdr_t *b) {
    const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
    for (uint64_t c = 0; c <= a->qx_config.qx_nqalist; c++) {
        qx_qarena_t *r = t[c].qx_qarena;
        if (!r) continue;
        for (qx_qhold_t *h = r->qx_allblks; h; h = h->qx_anext)
            if ((char *)h == (char *)b + QX_HDRSIZE) return 1;
    }
    return 0;
}

/* Every arena of the process: the library's first, then the threads' in
 * the order they were made.  The library's own records (quick arena
 * records, the unmap-list table) are not the workload's. */
static void audit(audit_t *out) {
    memset(out, 0, sizeof *out);
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
        out->arenas++;
        out->heap += a->qx_nbheap;
        for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk; b = (qx_blkhdr_t *)((char *)b + b->qx_size))
            if (*b->qx_owner == QX_CLASS_INUSE && !is_hold(a, b) && !qx_library_record(a, b))
                out->genbytes += b->qx_size;
        const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
        for (uint64_t c = 0; c <= a->qx_config.qx_nqalist && c <= QX_MAXCLASS; c++) {
            qx_qarena_t *r = t[c].qx_qarena;
            if (!r) continue;
            int64_t live = 0;
            for (qx_qhold_t *h = r->qx_allblks; h; h = h->qx_anext) live += h->qx_nbusy;
            /* The newest block counts its never-carved slots as busy. */
            if (r->qx_allblks && r->qx_carve <= r->qx_carvelim)
                live -= (r->qx_carvelim - r->qx_carve) / r->qx_slotsize + 1;
            out->slots[c] += live;
        }
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        say("usage: %s SEED OPS [THREADS]\n", argv[0]);
        return 2;
    }
    g_seed = strtoull(argv[1], nullptr, 0);
    g_ops = strtoull(argv[2], nullptr, 0);
    g_nthreads = argc > 3 ? (unsigned)atoi(argv[3]) : 8;
    if (g_nthreads < 1 || g_nthreads > QX_MAXTHREADS) qx_fail("1 to %d threads", QX_MAXTHREADS);
    if (argc > 4) {
        if (!strcmp(argv[4], "nomembarrier=start"))
            g_nomb = 1;
        else if (!strcmp(argv[4], "nomembarrier=midway"))
            g_nomb = 2;
        else
            qx_fail("unknown mode %s", argv[4]);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sigsys;
        sa.sa_flags = SA_SIGINFO;
        if (sigaction(SIGSYS, &sa, nullptr) != 0) qx_fail("sigaction");
        if (g_nomb == 1) refuse_membarrier();
    }

    /* Warm up: every quick class promoted and the unmap-list table made, so
     * the records the library keeps for good exist before the baseline. */
    {
        static void *warm[64];
        for (uint64_t n = 1; n <= 1024; n++) {
            for (unsigned j = 0; j < 64; j++) warm[j] = malloc(n);
            for (unsigned j = 0; j < 64; j++) free(warm[j]);
        }
        recycle();
    }

    pthread_t th[QX_MAXTHREADS];
    pthread_barrier_init(&g_start, nullptr, g_nthreads + 1);
    pthread_barrier_init(&g_done, nullptr, g_nthreads + 1);
    pthread_barrier_init(&g_leave, nullptr, g_nthreads + 1);
    for (unsigned t = 0; t < g_nthreads; t++)
        if (pthread_create(&th[t], nullptr, worker, (void *)(uintptr_t)t)) qx_fail("pthread_create");

    static audit_t before, after;
    malloc_check();
    /* The statistics settle the quick arenas' caches: a holding block kept
     * for its cached slots goes back there. */
    (void)mallinfo2();
    audit(&before);
    pthread_barrier_wait(&g_start);
    pthread_barrier_wait(&g_done);

    /* Every thread waits: the heap is the main thread's alone. */
    malloc_check();
    uint64_t left = 0;
    for (unsigned i = 0; i < QX_NSLOTS; i++) {
        blk_t b = slot_take(i);
        if (!b.p) continue;
        drop(b, "at the end");
        left++;
    }
    malloc_check();
    (void)mallinfo2();
    audit(&after);
    int64_t lost = (int64_t)(after.genbytes - before.genbytes);
    for (unsigned c = 0; c <= QX_MAXCLASS; c++)
        if (after.slots[c] != before.slots[c]) {
            say("quick class %u: %lld live slots, %lld before\n", c, (long long)after.slots[c],
                (long long)before.slots[c]);
            if (!lost) lost = 1;
        }
    pthread_barrier_wait(&g_leave);
    for (unsigned t = 0; t < g_nthreads; t++) pthread_join(th[t], nullptr);

    if (g_nomb) {
        uint64_t n = __atomic_load_n(&g_refused, __ATOMIC_RELAXED);
        say("membarrier refused=%llu\n", (unsigned long long)n);
        if (n == 0) qx_fail("membarrier was never called under the rule");
        if (n > g_nthreads + 1) qx_fail("membarrier called %llu times after it was refused", (unsigned long long)n);
    }
    uint64_t tot[8] = {};
    for (unsigned k = 0; k < 8; k++)
        for (unsigned t = 0; t < g_nthreads; t++) tot[k] += g_count[k][t];
    say("threads=%u seed=%llu ops=%llu malloc=%llu calloc=%llu memalign=%llu realloc=%llu free=%llu checks=%llu "
        "recycles=%llu left=%llu lost=%lld\n",
        g_nthreads, (unsigned long long)g_seed, (unsigned long long)g_ops, (unsigned long long)tot[K_MALLOC],
        (unsigned long long)tot[K_CALLOC], (unsigned long long)tot[K_MEMALIGN], (unsigned long long)tot[K_REALLOC],
        (unsigned long long)tot[K_FREE], (unsigned long long)tot[K_CHECK], (unsigned long long)tot[K_RECYCLE],
        (unsigned long long)left, (long long)lost);
    if (lost)
        qx_fail("general bytes in use %llu, %llu before", (unsigned long long)after.genbytes,
                (unsigned long long)before.genbytes);
    /* One arena per thread at most, and a heap that stayed within a small
     * multiple of the most the table can hold at once (2048 blocks of at
     * most 72 KiB): a heap that kept growing would leak without a block
     * left behind. */
    say("arenas=%u heap=%llu KiB\n", after.arenas, (unsigned long long)(after.heap >> 10));
    if (after.arenas > g_nthreads + 1) qx_fail("%u arenas for %u threads", after.arenas, g_nthreads);
    if (after.heap - before.heap > ((uint64_t)QX_NSLOTS * 72 * 1024) * 2)
        qx_fail("heap grew by %llu bytes", (unsigned long long)(after.heap - before.heap));
    say("OK\n");
    return 0;
}
