/*
 * threads_fork_driver.cpp - fork and fatal reports while other threads are
 * inside the library (the locked build).
 *
 *   threads_fork_driver fork ROUNDS   4 threads allocate without pause; the
 *                                     main thread forks ROUNDS times; every
 *                                     child allocates, checks the heap,
 *                                     starts a thread that allocates (it
 *                                     takes an arena left by the parent's
 *                                     threads: no new one) and exits 0 (a
 *                                     child stuck on a lock is ended by an
 *                                     alarm and reported)
 *   threads_fork_driver panic         a bad free under qx_abort_badfree=1
 *                                     while 4 threads allocate: the report
 *                                     and SIGABRT, never a hang
 *   threads_fork_driver panicexit     the same with __qx_dumpcore set: the
 *                                     report, then exit(1) with the other
 *                                     threads still waiting for the lock
 *   threads_fork_driver stdio ROUNDS FILE
 *                                     fork in a loop while one thread runs
 *                                     fflush(NULL) and four read FILE with
 *                                     getline (which reallocates its line
 *                                     under the stream's lock): fork must
 *                                     not deadlock against the C library's
 *                                     stream-list lock (alarm when a round
 *                                     stalls)
 *   threads_fork_driver remotedouble  a block freed twice by a thread that
 *                                     does not own it, at once and after
 *                                     another free: one warning each
 *                                     (qx_abort_badfree=2)
 *   threads_fork_driver warnstdio     a bad-free warning (qx_abort_badfree=2)
 *                                     while another thread holds the lock of
 *                                     stderr and then allocates: the warning
 *                                     must not wait for that stream lock
 *                                     while it holds the library's (a hang
 *                                     is ended by an alarm)
 */
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_pattern.h"
#include "../common/qx_say.h"

extern "C" {
extern qx_arena_t *__qx_sarena;
}

#define QX_NWORKERS 4
/* Seconds a step (one child, one fork round) may go without finishing
 * before it counts as hung.  A step takes milliseconds alone; the limit is
 * generous so that a machine loaded by other builds never trips it, and it
 * is re-armed at every step, so a long run is never cut short. */
#define QX_STALL 120

static int g_stop;
static uint64_t g_workops[QX_NWORKERS];

/* Allocate, touch, resize and free without pause, over a small live set. */
static void *worker(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x2545f4914f6cdd1dull * (id + 1);
    void *live[64] = {};
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) {
        qx_xorshift(&s);
        unsigned i = (unsigned)(s % 64);
        size_t n = (s >> 8) % 100 < 70 ? 1 + (s >> 16) % 40 : 1 + (s >> 16) % 9000;
        if (live[i] && (s >> 32) % 3 == 0) {
            live[i] = realloc(live[i], n);
        } else {
            free(live[i]);
            live[i] = (s >> 32) % 7 == 0 ? memalign(64, n) : malloc(n);
        }
        if (live[i]) memset(live[i], (int)id, n);
        g_workops[id]++;
    }
    for (unsigned i = 0; i < 64; i++) free(live[i]);
    return nullptr;
}

static void start_workers(pthread_t *th) {
    for (unsigned t = 0; t < QX_NWORKERS; t++)
        if (pthread_create(&th[t], nullptr, worker, (void *)(uintptr_t)t)) {
            say("FAIL pthread_create\n");
            exit(1);
        }
    /* Let every worker get going before the interesting part. */
    for (unsigned t = 0; t < QX_NWORKERS; t++)
        while (__atomic_load_n(&g_workops[t], __ATOMIC_RELAXED) < 1000) usleep(100);
}

static unsigned count_arenas(void) {
    unsigned n = 0;
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) n++;
    return n;
}

/* A thread of the child: the arenas of the parent's threads, which do not
 * exist here, wait for it. */
static void *child_thread(void *) {
    static void *q[1000];
    for (unsigned i = 0; i < 1000; i++) {
        q[i] = malloc(1 + i * 13 % 3000);
        if (!q[i]) _exit(6);
        memset(q[i], 0x33, 1 + i * 13 % 3000);
    }
    for (unsigned i = 0; i < 1000; i++) free(q[i]);
    return nullptr;
}

/* In the child: only this thread exists.  A lock inherited as held, or a
 * heap caught halfway through an update, shows up here. */
[[noreturn]] static void child(unsigned round) {
    alarm(QX_STALL);
    static void *p[500];
    for (unsigned i = 0; i < 500; i++) {
        p[i] = malloc(1 + (i * 37 + round) % 5000);
        if (!p[i]) _exit(4);
        memset(p[i], 0x5a, 1 + (i * 37 + round) % 5000);
    }
    malloc_check();
    for (unsigned i = 0; i < 500; i += 2) free(p[i]);
    void *big = malloc(1 << 20);
    if (!big) _exit(5);
    memset(big, 1, 1 << 20);
    free(big);
    for (unsigned i = 1; i < 500; i += 2) p[i] = realloc(p[i], 7000);
    malloc_check();
    unsigned before = count_arenas();
    pthread_t t;
    if (pthread_create(&t, nullptr, child_thread, nullptr)) _exit(7);
    pthread_join(t, nullptr);
    if (count_arenas() != before) _exit(8);
    malloc_check();
    exit(0);
}

static int run_fork(unsigned rounds) {
    pthread_t th[QX_NWORKERS];
    start_workers(th);
    unsigned ok = 0;
    for (unsigned r = 0; r < rounds; r++) {
        pid_t pid = fork();
        if (pid < 0) {
            say("FAIL fork\n");
            return 1;
        }
        if (pid == 0) child(r);
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) {
            say("FAIL waitpid\n");
            return 1;
        }
        if (WIFSIGNALED(st)) {
            say("FAIL round %u: child ended by signal %d%s\n", r, WTERMSIG(st),
                WTERMSIG(st) == SIGALRM ? " (stuck: lock or heap inherited mid-update)" : "");
            return 1;
        }
        if (WEXITSTATUS(st) != 0) {
            say("FAIL round %u: child exit %d\n", r, WEXITSTATUS(st));
            return 1;
        }
        ok++;
    }
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    for (unsigned t = 0; t < QX_NWORKERS; t++) pthread_join(th[t], nullptr);
    malloc_check();
    uint64_t ops = 0;
    for (unsigned t = 0; t < QX_NWORKERS; t++) ops += g_workops[t];
    say("forks=%u children_ok=%u worker_ops=%llu\nOK\n", rounds, ok, (unsigned long long)ops);
    return 0;
}

/* A block the library never made: its owner word designates a byte that
 * is no class. */
static int run_panic(int withexit) {
    static const char *dumped;
    if (withexit) __qx_dumpcore = &dumped;
    pthread_t th[QX_NWORKERS];
    start_workers(th);
    static uint8_t badclass = 7;
    static uint64_t fake[4];
    fake[1] = (uint64_t)(uintptr_t)&badclass;
    free(&fake[2]);
    say("FAIL the bad free returned\n");
    return 1;
}

static const char *g_linefile;

/* getline with a fresh line each time: every read allocates and grows the
 * line under the stream's lock. */
static void *line_reader(void *) {
    FILE *f = fopen(g_linefile, "r");
    if (!f) {
        say("FAIL fopen %s\n", g_linefile);
        _exit(1);
    }
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) {
        char *line = nullptr;
        size_t cap = 0;
        if (getline(&line, &cap, f) < 0) rewind(f);
        free(line);
    }
    fclose(f);
    return nullptr;
}

/* fflush(NULL) holds the stream-list lock while it takes each stream's. */
static void *flusher(void *) {
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) fflush(nullptr);
    return nullptr;
}

static int run_stdio(unsigned rounds, const char *file) {
    g_linefile = file;
    pthread_t th[QX_NWORKERS + 1];
    for (unsigned t = 0; t < QX_NWORKERS; t++)
        if (pthread_create(&th[t], nullptr, line_reader, nullptr)) return 3;
    if (pthread_create(&th[QX_NWORKERS], nullptr, flusher, nullptr)) return 3;
    for (unsigned r = 0; r < rounds; r++) {
        alarm(QX_STALL);
        pid_t pid = fork();
        if (pid < 0) {
            say("FAIL fork\n");
            return 1;
        }
        if (pid == 0) {
            /* The child allocates and frees at once, and can use stdio. */
            alarm(QX_STALL);
            void *p = malloc(3000);
            if (!p) _exit(4);
            free(p);
            malloc_check();
            fflush(nullptr);
            _exit(0);
        }
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            say("FAIL round %u: child status 0x%x\n", r, st);
            return 1;
        }
    }
    alarm(QX_STALL);
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    for (unsigned t = 0; t <= QX_NWORKERS; t++) pthread_join(th[t], nullptr);
    malloc_check();
    say("forks=%u\nOK\n", rounds);
    return 0;
}

static int g_stdiolocked;

static void *stdio_holder(void *) {
    flockfile(stderr);
    __atomic_store_n(&g_stdiolocked, 1, __ATOMIC_RELEASE);
    /* Long enough for the main thread to be inside its bad free. */
    usleep(200 * 1000);
    void *p = malloc(100);
    free(p);
    funlockfile(stderr);
    return nullptr;
}

static int run_warnstdio(void) {
    alarm(QX_STALL);
    pthread_t th;
    if (pthread_create(&th, nullptr, stdio_holder, nullptr)) return 3;
    while (!__atomic_load_n(&g_stdiolocked, __ATOMIC_ACQUIRE)) usleep(1000);
    static uint8_t badclass = 7;
    static uint64_t fake[4];
    fake[1] = (uint64_t)(uintptr_t)&badclass;
    free(&fake[2]);
    pthread_join(th, nullptr);
    malloc_check();
    say("OK\n");
    return 0;
}

/* Second frees by a thread that does not own the blocks: right after the
 * first (seen at once), and after another block (seen when the owner files
 * what other threads freed).  Each is reported once; the heap stays sound. */
static void *g_twice[3];
static void *idle_thread(void *) {
    while (!__atomic_load_n(&g_stop, __ATOMIC_RELAXED)) usleep(1000);
    return nullptr;
}
static void *free_twice(void *) {
    free(g_twice[0]);
    free(g_twice[0]);
    free(g_twice[1]);
    free(g_twice[2]);
    free(g_twice[1]);
    return nullptr;
}

static int run_remotedouble(void) {
    pthread_t t;
    /* A thread exists first, so the blocks come from the main thread's own
     * arena under the threaded entries. */
    if (pthread_create(&t, nullptr, idle_thread, nullptr)) return 1;
    g_twice[0] = malloc(200);
    g_twice[1] = malloc(5000);
    g_twice[2] = malloc(40);
    pthread_t f;
    if (pthread_create(&f, nullptr, free_twice, nullptr)) return 1;
    pthread_join(f, nullptr);
    /* The owner files the other thread's frees on its next allocation. */
    static void *keep[100];
    for (unsigned i = 0; i < 100; i++) keep[i] = malloc(300);
    malloc_check();
    for (unsigned i = 0; i < 100; i++) free(keep[i]);
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    pthread_join(t, nullptr);
    malloc_check();
    say("OK\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && !strcmp(argv[1], "fork")) return run_fork((unsigned)atoi(argv[2]));
    if (argc >= 2 && !strcmp(argv[1], "panic")) return run_panic(0);
    if (argc >= 2 && !strcmp(argv[1], "panicexit")) return run_panic(1);
    if (argc >= 2 && !strcmp(argv[1], "warnstdio")) return run_warnstdio();
    if (argc >= 4 && !strcmp(argv[1], "stdio")) return run_stdio((unsigned)atoi(argv[2]), argv[3]);
    if (argc >= 2 && !strcmp(argv[1], "remotedouble")) return run_remotedouble();
    say("usage: %s fork ROUNDS | stdio ROUNDS FILE | panic | panicexit | warnstdio | remotedouble\n", argv[0]);
    return 2;
}
