/*
 * threads_soak_driver.cpp - a long threaded run against one shared table.
 *
 *   threads_soak_driver SECONDS [workers=N] [slots=N] [churn] [cancel] [fork] [vlimit=MIB] [recycle=S] [every=S]
 *
 * WORKERS threads (default 8) run until SECONDS have passed over one table
 * of SLOTS shared slots (default 8192): a slot's block is freed or resized
 * by whichever thread finds it, so nearly every free and realloc is a
 * cross-thread one.  Sizes: 70% up to 512 bytes, 25% up to 16 KiB, 5% up to
 * 512 KiB.  Every block carries a pattern, checked before every free and
 * realloc (and the kept prefix after it).  Options add, beside the workers:
 *   churn   a thread that starts short-lived threads one after another, each
 *           with two thread-specific keys (one made before the library's,
 *           one after) whose destructors re-arm their key and allocate in
 *           every round; one in four allocates nothing before its
 *           destructors run and allocates first in their last call;
 *   cancel  the same thread also starts threads that allocate without pause
 *           and cancels them (deferred) at a random moment;
 *   fork    a thread that forks without pause: each child frees some of the
 *           parent's blocks, allocates, starts a thread that allocates,
 *           checks the heap and exits 0 (its alarm turns a hang into a
 *           failure);
 *   vlimit  an address-space limit (RLIMIT_AS) of MIB mebibytes from the
 *           start;
 *   recycle the main thread calls recycle() every S seconds.
 * The main thread samples every 50 ms: the heap the library obtained (pages
 * given back are not taken off: "held" at the end is what it still holds)
 * and its arenas (when the library is the locked one, found through its
 * exported arena list; any allocator otherwise), resident and virtual size,
 * and the bytes live in the table.  Every EVERY seconds (default 10) one
 * line "t=... heap=... live=..." goes to descriptor 1.
 *
 * At the end every thread is joined, every block freed, the heap checked,
 * and the run fails when the arenas outnumbered the most threads alive at
 * once plus the main one.  The last line gives the peaks; "OK" follows.
 * The driver allocates nothing outside the calls it tests (its output is
 * formatted on the stack).
 */
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_say.h"

extern "C" {
/* Present when the library is preloaded or linked; weak so that the same
 * program measures any allocator. */
extern qx_arena_t *__qx_sarena __attribute__((weak));
void malloc_check(void) __attribute__((weak));
int recycle(void) __attribute__((weak));
}

#define QX_MAXSLOTS (1u << 20)
#define QX_MAXWORKERS 64

/* ---------------------------------------------------------------- blocks */

struct blk_t {
    unsigned char *p;
    uint64_t size;
    uint64_t tag;
};
struct slot_t {
    int busy;
    blk_t b;
};
static slot_t *g_slots;
static unsigned g_nslots = 8192;
static int64_t g_live; /* bytes in the table */

static void slot_lock(slot_t *s) {
    while (__atomic_exchange_n(&s->busy, 1, __ATOMIC_ACQUIRE)) sched_yield();
}
static void slot_unlock(slot_t *s) { __atomic_store_n(&s->busy, 0, __ATOMIC_RELEASE); }

/* Put b into slot i; returns what was there (p null when empty).  Used with
 * an empty b to take a slot's block out. */
static blk_t slot_swap(unsigned i, blk_t b) {
    slot_t *s = &g_slots[i];
    slot_lock(s);
    blk_t old = s->b;
    s->b = b;
    slot_unlock(s);
    __atomic_add_fetch(&g_live, (int64_t)(b.p ? b.size : 0) - (int64_t)(old.p ? old.size : 0), __ATOMIC_RELAXED);
    return old;
}

static inline unsigned char pat(uint64_t tag, uint64_t i) { return (unsigned char)((tag >> ((i & 7) * 8)) + i); }

/* The first and last 256 bytes carry the pattern (all of a smaller block). */
static void fill(const blk_t &b, uint64_t from) {
    for (uint64_t i = from; i < b.size; i++) {
        if (i == 256 && b.size > 512) i = b.size - 256;
        b.p[i] = pat(b.tag, i);
    }
}

static void verify(const blk_t &b, uint64_t n, const char *when) {
    for (uint64_t i = 0; i < n; i++) {
        if (i == 256 && b.size > 512) {
            if (n < b.size) break;
            i = b.size - 256;
        }
        if (b.p[i] != pat(b.tag, i))
            qx_fail("%s: block %p size %llu byte %llu is %u, not %u", when, (void *)b.p, (unsigned long long)b.size,
                    (unsigned long long)i, b.p[i], pat(b.tag, i));
    }
}

static void drop(blk_t &b, const char *when) {
    verify(b, b.size, when);
    free(b.p);
}

struct rng_t {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

static uint64_t pick_size(rng_t &r) {
    uint64_t k = r.below(100);
    if (k < 70) return 1 + r.below(512);
    if (k < 95) return 513 + r.below(16384 - 512);
    return 16385 + r.below(512 * 1024 - 16384);
}

/* A new block of n bytes into slot i (what it displaces is freed). */
static void put_new(rng_t &r, unsigned i, uint64_t n) {
    blk_t b{(unsigned char *)malloc(n), n, r.next() | 1};
    if (!b.p) qx_fail("allocation of %llu bytes failed", (unsigned long long)n);
    fill(b, 0);
    blk_t old = slot_swap(i, b);
    if (old.p) drop(old, "free of a displaced block");
}

/* ---------------------------------------------------------------- threads */

static int g_stop;
static int64_t g_alive, g_peakalive; /* threads started and not yet joined */
static uint64_t g_nops, g_nthreads, g_ncancel, g_nforks;

static void alive_add(int64_t d) {
    int64_t v = __atomic_add_fetch(&g_alive, d, __ATOMIC_SEQ_CST);
    int64_t p = __atomic_load_n(&g_peakalive, __ATOMIC_RELAXED);
    while (v > p && !__atomic_compare_exchange_n(&g_peakalive, &p, v, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

/* Started (and counted) with a small stack, so that an address-space limit
 * is left to the heap. */
static void start(pthread_t *t, void *(*fn)(void *), void *arg) {
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, 256 * 1024);
    alive_add(1);
    int e = pthread_create(t, &at, fn, arg);
    if (e) qx_fail("pthread_create: error %d", e);
    pthread_attr_destroy(&at);
}

static void finish(pthread_t t, void **res) {
    int e = pthread_join(t, res);
    if (e) qx_fail("pthread_join: error %d", e);
    alive_add(-1);
}

static void *worker(void *arg) {
    rng_t r{0x9e3779b97f4a7c15ull * ((uintptr_t)arg + 1)};
    uint64_t ops = 0;
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) {
        unsigned i = (unsigned)r.below(g_nslots);
        blk_t b = slot_swap(i, blk_t{});
        if (!b.p) {
            put_new(r, i, pick_size(r));
        } else if (r.below(2)) {
            drop(b, "free");
        } else {
            verify(b, b.size, "before realloc");
            uint64_t n = pick_size(r);
            unsigned char *q = (unsigned char *)realloc(b.p, n);
            if (!q) qx_fail("realloc(%p, %llu) failed", (void *)b.p, (unsigned long long)n);
            b.p = q;
            uint64_t keep = n < b.size ? n : b.size;
            verify(b, keep, "after realloc");
            /* Only the head of a large block carries the pattern. */
            if (b.size > 512 && keep > 256) keep = 256;
            b.size = n;
            fill(b, keep);
            blk_t old = slot_swap(i, b);
            if (old.p) drop(old, "free of a displaced block");
        }
        ops++;
    }
    __atomic_add_fetch(&g_nops, ops, __ATOMIC_RELAXED);
    return nullptr;
}

/* Short-lived threads with allocating, re-arming destructors. */
static pthread_key_t g_key1, g_key2;
static __thread unsigned t_round;
static __thread int t_late;
static __thread uint64_t t_seed;

static void tsd_dtor(void *v) {
    rng_t r{t_seed + (uintptr_t)v};
    t_seed = r.next();
    unsigned round = ++t_round; /* both keys count: 8 calls in 4 rounds */
    if (!t_late || round == 8) put_new(r, (unsigned)r.below(g_nslots), 1 + r.below(2000));
    /* Re-armed every round: the C library gives up after its last. */
    pthread_setspecific(v == (void *)1 ? g_key1 : g_key2, v);
}

static void *shortlived(void *arg) {
    t_seed = (uintptr_t)arg * 0x2545f4914f6cdd1dull + 7;
    t_late = ((uintptr_t)arg & 3) == 0;
    rng_t r{t_seed};
    if (!t_late)
        for (unsigned j = 0; j < 64; j++) put_new(r, (unsigned)r.below(g_nslots), pick_size(r));
    pthread_setspecific(g_key1, (void *)1);
    pthread_setspecific(g_key2, (void *)2);
    return nullptr;
}

/* Allocates without pause until cancelled (deferred: at a cancellation
 * point, possibly one inside the allocator). */
static void *cancellee(void *arg) {
    rng_t r{(uintptr_t)arg * 0x9e3779b97f4a7c15ull + 3};
    for (uint64_t k = 0;; k++) {
        unsigned i = (unsigned)r.below(g_nslots);
        if (k & 1) {
            blk_t b = slot_swap(i, blk_t{});
            if (b.p) drop(b, "free by a cancelled thread");
        } else {
            put_new(r, i, pick_size(r));
        }
        if ((k & 63) == 63) pthread_testcancel();
    }
    return nullptr;
}

static int g_churn, g_cancel, g_fork;

static void *churner(void *) {
    rng_t r{12345};
    for (uint64_t n = 1; !__atomic_load_n(&g_stop, __ATOMIC_RELAXED); n++) {
        pthread_t t;
        void *res;
        if (g_churn) {
            start(&t, shortlived, (void *)(uintptr_t)n);
            finish(t, &res);
            __atomic_add_fetch(&g_nthreads, 1, __ATOMIC_RELAXED);
            if (n == 1) {
                /* The second key is made after the library made its own. */
                if (pthread_key_create(&g_key2, tsd_dtor)) qx_fail("pthread_key_create");
            }
        }
        if (g_cancel && (n & 3) == 0) {
            start(&t, cancellee, (void *)(uintptr_t)n);
            for (uint64_t k = r.below(200000); k; k--) __asm__ volatile("");
            pthread_cancel(t);
            finish(t, &res);
            if (res != PTHREAD_CANCELED) qx_fail("a cancelled thread ended without being cancelled");
            __atomic_add_fetch(&g_ncancel, 1, __ATOMIC_RELAXED);
        }
    }
    return nullptr;
}

static void *child_thread(void *) {
    void *p[64];
    for (unsigned j = 0; j < 64; j++) p[j] = malloc(16 + j * 100);
    for (unsigned j = 0; j < 64; j++) free(p[j]);
    return nullptr;
}

static void *forker(void *) {
    rng_t r{777};
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) {
        pid_t pid = fork();
        if (pid < 0) qx_fail("fork: error %d", errno);
        if (pid == 0) {
            alarm(120);
            /* The parent's blocks, freed here; a slot another thread held at
             * the fork stays as it is. */
            for (unsigned j = 0; j < 32; j++) {
                slot_t *s = &g_slots[r.below(g_nslots)];
                if (__atomic_exchange_n(&s->busy, 1, __ATOMIC_ACQUIRE)) continue;
                blk_t b = s->b;
                s->b.p = nullptr;
                if (b.p) drop(b, "free in a child");
            }
            void *p[100];
            for (unsigned j = 0; j < 100; j++)
                if (!(p[j] = malloc(1 + r.below(20000)))) _exit(5);
            pthread_t t;
            if (pthread_create(&t, nullptr, child_thread, nullptr) || pthread_join(t, nullptr)) _exit(6);
            for (unsigned j = 0; j < 100; j++) free(p[j]);
            if (malloc_check) malloc_check();
            _exit(0);
        }
        int st;
        while (waitpid(pid, &st, 0) < 0)
            if (errno != EINTR) qx_fail("waitpid: error %d", errno);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            qx_fail("child %d ended with status 0x%x (signal %d)", (int)pid, st, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        __atomic_add_fetch(&g_nforks, 1, __ATOMIC_RELAXED);
    }
    return nullptr;
}

/* ---------------------------------------------------------------- samples */

struct sample_t {
    uint64_t heap, rss, vm, live;
    unsigned arenas;
};

/* The most each arena ever had in use (general blocks, holding blocks of
 * quick slots included), by arena index: the heap of an arena follows its
 * own peak, not the process's. */
#define QX_MAXARENAS 4096
static uint64_t g_apeak[QX_MAXARENAS];

static void sample(sample_t *s) {
    s->heap = 0;
    s->arenas = 0;
    if (&__qx_sarena)
        for (qx_arena_t *a = __qx_sarena; a; a = __atomic_load_n(&a->qx_anext, __ATOMIC_ACQUIRE)) {
            s->arenas++;
            s->heap += __atomic_load_n(&a->qx_nbheap, __ATOMIC_RELAXED);
            uint64_t use =
                __atomic_load_n(&a->qx_nballoc, __ATOMIC_RELAXED) - __atomic_load_n(&a->qx_nbfreed, __ATOMIC_RELAXED);
            int i = a->qx_aindex;
            if (i >= 0 && i < QX_MAXARENAS && use < ((uint64_t)1 << 40) && use > g_apeak[i]) g_apeak[i] = use;
        }
    qx_statm(&s->vm, &s->rss);
    int64_t l = __atomic_load_n(&g_live, __ATOMIC_RELAXED);
    s->live = l > 0 ? (uint64_t)l : 0;
}

static uint64_t sumpeaks(void) {
    uint64_t n = 0;
    for (unsigned i = 0; i < QX_MAXARENAS; i++) n += g_apeak[i];
    return n;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

#define MIB(x) ((unsigned long long)((x) >> 20))

int main(int argc, char **argv) {
    if (argc < 2) {
        say("usage: %s SECONDS [workers=N] [slots=N] [churn] [cancel] [fork] [vlimit=MIB] [every=S]\n", argv[0]);
        return 2;
    }
    double secs = strtod(argv[1], nullptr), every = 10;
    unsigned nworkers = 8;
    uint64_t vlimit = 0;
    double recy = 0, nextrecy = 0;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (!strncmp(a, "workers=", 8))
            nworkers = (unsigned)atoi(a + 8);
        else if (!strncmp(a, "slots=", 6))
            g_nslots = (unsigned)atoi(a + 6);
        else if (!strcmp(a, "churn"))
            g_churn = 1;
        else if (!strcmp(a, "cancel"))
            g_cancel = 1;
        else if (!strcmp(a, "fork"))
            g_fork = 1;
        else if (!strncmp(a, "vlimit=", 7))
            vlimit = strtoull(a + 7, nullptr, 0) << 20;
        else if (!strncmp(a, "every=", 6))
            every = strtod(a + 6, nullptr);
        else if (!strncmp(a, "recycle=", 8))
            nextrecy = recy = strtod(a + 8, nullptr);
        else
            qx_fail("unknown option %s", a);
    }
    if (nworkers < 1 || nworkers > QX_MAXWORKERS || g_nslots < 1 || g_nslots > QX_MAXSLOTS) qx_fail("bad option");
    if (vlimit) {
        struct rlimit rl = {vlimit, vlimit};
        if (setrlimit(RLIMIT_AS, &rl)) qx_fail("setrlimit: error %d", errno);
    }
    g_slots = (slot_t *)calloc(g_nslots, sizeof(slot_t));
    if (!g_slots) qx_fail("no table");
    if (pthread_key_create(&g_key1, tsd_dtor)) qx_fail("pthread_key_create");
    g_key2 = g_key1;

    pthread_t w[QX_MAXWORKERS], ch = 0, fk = 0;
    for (unsigned t = 0; t < nworkers; t++) start(&w[t], worker, (void *)(uintptr_t)t);
    if (g_churn || g_cancel) start(&ch, churner, nullptr);
    if (g_fork) start(&fk, forker, nullptr);

    sample_t s, peak = {};
    double t0 = now(), next = every;
    for (;;) {
        struct timespec ts = {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        double t = now() - t0;
        if (recy > 0 && t >= nextrecy && recycle) {
            recycle();
            nextrecy += recy;
        }
        sample(&s);
        if (s.heap > peak.heap) peak.heap = s.heap;
        if (s.rss > peak.rss) peak.rss = s.rss;
        if (s.vm > peak.vm) peak.vm = s.vm;
        if (s.live > peak.live) peak.live = s.live;
        if (s.arenas > peak.arenas) peak.arenas = s.arenas;
        if (t >= next || t >= secs) {
            say("t=%.0f heap=%llu MiB peakheap=%llu MiB rss=%llu MiB peakrss=%llu MiB vm=%llu MiB "
                "live=%llu MiB "
                "peaklive=%llu MiB arenas=%u alive=%lld arenapeaks=%llu MiB\n",
                t, MIB(s.heap), MIB(peak.heap), MIB(s.rss), MIB(peak.rss), MIB(s.vm), MIB(s.live), MIB(peak.live),
                s.arenas, (long long)__atomic_load_n(&g_alive, __ATOMIC_RELAXED), MIB(sumpeaks()));
            next += every;
        }
        if (t >= secs) break;
    }
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    for (unsigned t = 0; t < nworkers; t++) finish(w[t], nullptr);
    if (ch) finish(ch, nullptr);
    if (fk) finish(fk, nullptr);

    /* Where the heap went: per arena, the bytes in use (holding blocks of
     * quick slots included), free, and in gaps over foreign memory. */
    if (getenv("QX_SOAK_ARENAS") && &__qx_sarena)
        for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
            uint64_t use = 0, fr = 0, gap = 0, nfree = 0, big = 0, run = 0, bigrun = 0, nrun = 0;
            for (qx_blkhdr_t *b = a->qx_firstblk; b && b != a->qx_lastblk;
                 b = (qx_blkhdr_t *)((char *)b + b->qx_size)) {
                uint8_t k = *b->qx_owner;
                if (k == QX_CLASS_FREE) {
                    fr += b->qx_size;
                    nfree++;
                    if (b->qx_size > big) big = b->qx_size;
                    if (!run) nrun++;
                    run += b->qx_size;
                    if (run > bigrun) bigrun = run;
                    continue;
                }
                run = 0;
                if (k == QX_CLASS_INUSE)
                    use += b->qx_size;
                else
                    gap += b->qx_size;
            }
            say("arena %d heap=%llu KiB inuse=%llu KiB free=%llu KiB in %llu blocks, %llu runs (largest %llu KiB, run "
                "%llu KiB) other=%llu KiB\n",
                a->qx_aindex, (unsigned long long)(a->qx_nbheap >> 10), (unsigned long long)(use >> 10),
                (unsigned long long)(fr >> 10), (unsigned long long)nfree, (unsigned long long)nrun,
                (unsigned long long)(big >> 10), (unsigned long long)(bigrun >> 10), (unsigned long long)(gap >> 10));
        }
    for (unsigned i = 0; i < g_nslots; i++) {
        blk_t b = slot_swap(i, blk_t{});
        if (b.p) drop(b, "at the end");
    }
    if (malloc_check) malloc_check();
    sample(&s);
    if (s.arenas > peak.arenas) peak.arenas = s.arenas;
    long long peakalive = (long long)g_peakalive;
    uint64_t sumpeak = sumpeaks(), held = 0;
    /* What the heap holds at the end, every thread joined: all it obtained
     * less the pages it really gave back. */
    if (&__qx_sarena)
        for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) held += qx_heap_held(a);
    say("ops=%llu threads=%llu cancelled=%llu forks=%llu peakalive=%lld arenas=%u peakheap=%llu MiB held=%llu MiB "
        "peakrss=%llu MiB peakvm=%llu MiB peaklive=%llu MiB arenapeaks=%llu MiB\n",
        (unsigned long long)g_nops, (unsigned long long)g_nthreads, (unsigned long long)g_ncancel,
        (unsigned long long)g_nforks, peakalive, peak.arenas, MIB(peak.heap), MIB(held), MIB(peak.rss), MIB(peak.vm),
        MIB(peak.live), MIB(sumpeak));
    if (&__qx_sarena && (long long)peak.arenas > peakalive + 1)
        qx_fail("%u arenas for at most %lld threads alive at once", peak.arenas, peakalive);
    say("OK\n");
    return 0;
}
