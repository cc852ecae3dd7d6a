/*
 * threads_arena_driver.cpp - how many arenas threads leave behind, and how
 * much address space they take.
 *
 *   threads_arena_driver tsd THREADS
 *   threads_arena_driver vlimit MIB [THREADS [MIB_EACH]]
 *   threads_arena_driver moves THREADS
 *   threads_arena_driver reallocfree
 *   threads_arena_driver mainexit
 *
 * tsd: THREADS threads one after another (each joined before the next
 * starts), each with two thread-specific keys, one made before the library
 * made its own and one after, whose destructors re-arm their key and
 * allocate in every round, so they run in every round the C library makes
 * and the last ones run after the library's own.  One thread in four
 * allocates nothing before its destructors and first allocates in their
 * last round.  Blocks pass from thread to thread through a table, so each
 * thread frees blocks of the arenas of threads that have ended.  After every
 * join the arenas are counted: at most one thread is alive at a time, so
 * there may be at most two (the library's and one).  At the end the table
 * is freed by the main thread, and then no arena may have an owner that has
 * ended or blocks waiting on its remote-free list; the heap obtained and the
 * address space must stay within a few arenas' worth.
 *
 * vlimit: under an address-space limit of MIB mebibytes (RLIMIT_AS),
 * THREADS threads (8) started together each allocate MIB_EACH mebibytes
 * (100) in blocks of 64 KiB, and write them.  Every thread must get all of
 * its blocks.  The same program runs under any allocator: the arena checks
 * are made only when the locked library is there.
 *
 * moves: THREADS threads (all alive to the end) take turns: one allocates
 * 64 MiB in blocks of 16 to 256 KiB, the main thread frees them, and the
 * next one does the same.  At the end nothing is in use, and the process
 * must not stay resident at anything like THREADS x 64 MiB: each arena the
 * data left gives the pages back.
 *
 * reallocfree: a thread allocates 64 MiB and frees it with realloc(p, 0)
 * only; the process must not stay resident at those 64 MiB.
 *
 * mainexit: the main thread allocates, starts a thread and calls
 * pthread_exit; the thread frees the main thread's blocks once it has
 * ended: the library's arena must then have no owner and no frees waiting
 * on its remote-free list.
 *
 * Output: a line of figures and "OK", or "FAIL ..." and exit 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_say.h"

extern "C" {
extern qx_arena_t *__qx_sarena __attribute__((weak));
}

static unsigned count_arenas(uint64_t *heap) {
    unsigned n = 0;
    *heap = 0;
    if (&__qx_sarena)
        for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
            n++;
            *heap += a->qx_nbheap;
        }
    return n;
}

static uint64_t vmsize(void) {
    uint64_t vm, rss;
    qx_statm(&vm, &rss);
    return vm;
}

/* ------------------------------------------------------------------ tsd */

#define QX_HAND 64
static void *g_hand[QX_HAND]; /* blocks passed on to later threads */
static unsigned g_handnext;
static pthread_key_t g_key1, g_key2;
static __thread unsigned t_calls;
static __thread int t_late;

/* Into the table; the block it displaces (an ended thread's) is freed. */
static void hand(uint64_t n) {
    void *p = malloc(n);
    if (!p) qx_fail("malloc(%llu) failed", (unsigned long long)n);
    memset(p, 0x5a, n);
    unsigned i = __atomic_fetch_add(&g_handnext, 1, __ATOMIC_RELAXED) % QX_HAND;
    free(__atomic_exchange_n(&g_hand[i], p, __ATOMIC_ACQ_REL));
}

static void tsd_dtor(void *v) {
    /* Both keys together make two calls a round, the first key's first:
     * call 8 is the second key's in the last of the C library's four
     * rounds, after the library's own key had its turn in that round. */
    unsigned c = ++t_calls;
    if (!t_late || c == 8) hand(c & 1 ? 40 : 3000);
    pthread_setspecific(v == (void *)1 ? g_key1 : g_key2, v);
}

static void *tsd_thread(void *arg) {
    t_late = ((uintptr_t)arg & 3) == 3;
    if (!t_late)
        for (unsigned j = 0; j < 8; j++) hand(j & 1 ? 24 : 1000 + j * 700);
    pthread_setspecific(g_key1, (void *)1);
    pthread_setspecific(g_key2, (void *)2);
    return nullptr;
}

static int run_tsd(unsigned nthreads) {
    if (pthread_key_create(&g_key1, tsd_dtor)) qx_fail("pthread_key_create");
    g_key2 = g_key1;
    uint64_t heap0, heap;
    unsigned most = count_arenas(&heap0);
    uint64_t vm0 = vmsize();
    for (unsigned i = 0; i < nthreads; i++) {
        pthread_t t;
        if (pthread_create(&t, nullptr, tsd_thread, (void *)(uintptr_t)i) || pthread_join(t, nullptr))
            qx_fail("thread %u", i);
        /* The library's key exists once the first thread allocated. */
        if (i == 0 && pthread_key_create(&g_key2, tsd_dtor)) qx_fail("pthread_key_create");
        unsigned n = count_arenas(&heap);
        if (n > most) most = n;
    }
    for (unsigned i = 0; i < QX_HAND; i++) free(g_hand[i]);
    uint64_t vm = vmsize();
    unsigned n = count_arenas(&heap);
    say("threads=%u arenas=%u most=%u heap=+%llu KiB vm=+%llu MiB\n", nthreads, n, most,
        (unsigned long long)((heap - heap0) >> 10), (unsigned long long)((vm - vm0) >> 20));
    if (&__qx_sarena) {
        if (most > 2) qx_fail("%u arenas with one thread alive at a time", most);
        for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
            if (qx_remote_left(a)) qx_fail("arena %d: blocks left on its remote-free lists", a->qx_aindex);
            if (a != __qx_sarena && a->qx_ownerself) qx_fail("arena %d: still owned by an ended thread", a->qx_aindex);
        }
        if (heap - heap0 > (16u << 20)) qx_fail("the heap grew by %llu bytes", (unsigned long long)(heap - heap0));
    }
    /* A couple of arenas' reservations and a thread's stack, not one
     * reservation per thread. */
    if (vm - vm0 > ((uint64_t)4 << 30)) qx_fail("address space grew by %llu bytes", (unsigned long long)(vm - vm0));
    say("OK\n");
    return 0;
}

/* --------------------------------------------------------------- vlimit */

static pthread_barrier_t g_go;
static uint64_t g_each;
static int g_failed;

static void *vl_thread(void *) {
    const uint64_t blk = 64 * 1024;
    uint64_t n = g_each / blk;
    void **p = (void **)malloc(n * sizeof(void *));
    pthread_barrier_wait(&g_go);
    uint64_t got = 0;
    if (p)
        for (; got < n; got++) {
            if (!(p[got] = malloc(blk))) break;
            memset(p[got], 0xa5, blk);
        }
    if (got < n) __atomic_add_fetch(&g_failed, 1, __ATOMIC_RELAXED);
    pthread_barrier_wait(&g_go);
    for (uint64_t i = 0; i < got; i++) free(p[i]);
    free(p);
    return nullptr;
}

static int run_vlimit(uint64_t mib, unsigned nthreads, uint64_t each) {
    struct rlimit rl = {mib << 20, mib << 20};
    if (setrlimit(RLIMIT_AS, &rl)) qx_fail("setrlimit: error %d", errno);
    g_each = each << 20;
    pthread_barrier_init(&g_go, nullptr, nthreads + 1);
    pthread_t t[64];
    for (unsigned i = 0; i < nthreads; i++)
        if (pthread_create(&t[i], nullptr, vl_thread, nullptr)) qx_fail("pthread_create %u", i);
    pthread_barrier_wait(&g_go);
    pthread_barrier_wait(&g_go);
    uint64_t vm = vmsize(), heap;
    for (unsigned i = 0; i < nthreads; i++) pthread_join(t[i], nullptr);
    unsigned n = count_arenas(&heap);
    say("limit=%llu MiB threads=%u each=%llu MiB failed=%d vm=%llu MiB arenas=%u heap=%llu MiB\n",
        (unsigned long long)mib, nthreads, (unsigned long long)each, g_failed, (unsigned long long)(vm >> 20), n,
        (unsigned long long)(heap >> 20));
    if (g_failed)
        qx_fail("%d of %u threads could not allocate their %llu MiB", g_failed, nthreads, (unsigned long long)each);
    say("OK\n");
    return 0;
}

/* ---------------------------------------------------------------- moves */

static pthread_barrier_t g_phase;
static unsigned g_nmove, g_turn;
static void *g_blocks[4096];

static uint64_t resident(void) {
    uint64_t vm, rss;
    qx_statm(&vm, &rss);
    return rss;
}

/* In its turn a thread allocates 64 MiB of 16..256 KiB blocks, which the
 * main thread then frees; the thread allocates once more (filing those
 * frees) and waits while the next one does the same. */
static void *mv_thread(void *arg) {
    unsigned me = (unsigned)(uintptr_t)arg;
    for (unsigned t = 0; t < g_nmove; t++) {
        pthread_barrier_wait(&g_phase);
        if (t == me) {
            uint64_t got = 0;
            for (unsigned i = 0; got < ((uint64_t)64 << 20); i++) {
                uint64_t n = (uint64_t)16384 << (i % 5);
                if (!(g_blocks[i] = malloc(n))) qx_fail("malloc(%llu) failed", (unsigned long long)n);
                memset(g_blocks[i], 1, n);
                got += n;
            }
        }
        pthread_barrier_wait(&g_phase);
        pthread_barrier_wait(&g_phase);
        if (t == me) free(malloc(5000));
    }
    pthread_barrier_wait(&g_phase);
    return nullptr;
}

static int run_moves(unsigned nthreads) {
    g_nmove = nthreads;
    pthread_barrier_init(&g_phase, nullptr, nthreads + 1);
    pthread_t th[64];
    uint64_t rss0 = resident();
    for (unsigned i = 0; i < nthreads; i++)
        if (pthread_create(&th[i], nullptr, mv_thread, (void *)(uintptr_t)i)) qx_fail("pthread_create");
    for (g_turn = 0; g_turn < nthreads; g_turn++) {
        pthread_barrier_wait(&g_phase);
        pthread_barrier_wait(&g_phase);
        for (unsigned i = 0; i < 4096 && g_blocks[i]; i++) {
            free(g_blocks[i]);
            g_blocks[i] = nullptr;
        }
        pthread_barrier_wait(&g_phase);
    }
    /* Every thread alive, every block freed and filed. */
    pthread_barrier_wait(&g_phase);
    uint64_t rss = resident(), heap;
    unsigned n = count_arenas(&heap);
    say("threads=%u moved=%u x 64 MiB resident=+%llu MiB arenas=%u heap=%llu MiB\n", nthreads, nthreads,
        (unsigned long long)((rss - rss0) >> 20), n, (unsigned long long)(heap >> 20));
    for (unsigned i = 0; i < nthreads; i++) pthread_join(th[i], nullptr);
    /* The arenas the data left keep what they took: without giving it back
     * the process stays resident at the sum of the moves. */
    if (rss - rss0 > ((uint64_t)96 << 20))
        qx_fail("resident +%llu MiB with nothing in use", (unsigned long long)((rss - rss0) >> 20));
    say("OK\n");
    return 0;
}

/* ----------------------------------------------------------- reallocfree */

/* A thread allocates 64 MiB of 256 KiB blocks and gives every one back
 * with realloc(p, 0), never calling free: its arena must give the memory
 * back all the same. */
static void *rf_thread(void *) {
    static void *blk[256];
    for (unsigned i = 0; i < 256; i++) {
        if (!(blk[i] = malloc(256 << 10))) qx_fail("malloc failed");
        memset(blk[i], 1, 256 << 10);
    }
    for (unsigned i = 0; i < 256; i++)
        if (realloc(blk[i], 0)) qx_fail("realloc(p, 0) returned a block");
    return nullptr;
}

static int run_reallocfree(void) {
    uint64_t rss0 = resident();
    pthread_t t;
    if (pthread_create(&t, nullptr, rf_thread, nullptr)) qx_fail("pthread_create");
    pthread_join(t, nullptr);
    uint64_t rss = resident();
    say("reallocfree 64 MiB resident=+%llu MiB\n", (unsigned long long)((rss - rss0) >> 20));
    if (rss - rss0 > ((uint64_t)32 << 20))
        qx_fail("resident +%llu MiB with nothing in use", (unsigned long long)((rss - rss0) >> 20));
    say("OK\n");
    return 0;
}

/* -------------------------------------------------------------- mainexit */

static void *g_mainblocks[256];

/* The main thread has ended once its entry in the task list is a zombie. */
static int main_ended(void) {
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)getpid());
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 1;
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    return p && (p[2] == 'Z' || p[2] == 'X');
}

/* Frees what the ended main thread allocated: the library's arena must not
 * keep the ended thread as its owner, with the frees waiting for it on the
 * remote-free list. */
static void *mx_thread(void *) {
    while (!main_ended()) usleep(1000);
    for (unsigned i = 0; i < 256; i++) free(g_mainblocks[i]);
    if (&__qx_sarena) {
        qx_arena_t *a = __qx_sarena;
        say("owner=%s remote=%s\n", a->qx_ownerself ? "ended" : "none", qx_remote_left(a) ? "waiting" : "empty");
        if (a->qx_ownerself || qx_remote_left(a)) qx_fail("the library's arena still belongs to the ended main thread");
    }
    say("OK\n");
    exit(0);
}

static int run_mainexit(void) {
    pthread_t t;
    if (pthread_create(&t, nullptr, mx_thread, nullptr)) qx_fail("pthread_create");
    for (unsigned i = 0; i < 256; i++)
        if (!(g_mainblocks[i] = malloc(i < 128 ? 24 : 3000))) qx_fail("malloc failed");
    pthread_exit(nullptr);
}

int main(int argc, char **argv) {
    if (argc >= 2 && !strcmp(argv[1], "mainexit")) return run_mainexit();
    if (argc >= 2 && !strcmp(argv[1], "reallocfree")) return run_reallocfree();
    if (argc >= 3 && !strcmp(argv[1], "moves")) {
        unsigned n = (unsigned)atoi(argv[2]);
        if (n < 1 || n > 64) qx_fail("1 to 64 threads");
        return run_moves(n);
    }
    if (argc >= 3 && !strcmp(argv[1], "tsd")) return run_tsd((unsigned)atoi(argv[2]));
    if (argc >= 3 && !strcmp(argv[1], "vlimit")) {
        unsigned n = argc > 3 ? (unsigned)atoi(argv[3]) : 8;
        if (n < 1 || n > 64) qx_fail("1 to 64 threads");
        return run_vlimit(strtoull(argv[2], nullptr, 0), n, argc > 4 ? strtoull(argv[4], nullptr, 0) : 100);
    }
    say("usage: %s tsd THREADS | vlimit MIB [THREADS [MIB_EACH]] | moves THREADS | reallocfree | mainexit\n", argv[0]);
    return 2;
}
