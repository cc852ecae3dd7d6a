/*
 * bench_threads.cpp - malloc/free cost of the default and the locked build.
 *
 *   LD_PRELOAD=.../libQXmalloc.so    MALLOC_CONFIG=1:qx_asizshft=4 threads_bench 5 1,1+idle
 *   LD_PRELOAD=.../libQXmalloc.so threads_bench 5
 *   threads_bench [ROUNDS [MODES|all [KERNELS]]]    (comma-separated lists)
 *
 * The program links neither library; the preloaded one serves it (without
 * a preload it measures the C library's allocator).  Kernels:
 *   pair     malloc(24) + free, the quick-arena hit path
 *   batch    256 blocks of 1..512 bytes, freed in a shuffled order
 *   general  malloc(64..4096) + free, the general allocator
 * Modes: "1" one thread in a process that never started another; "1+idle"
 * one working thread while a second thread sleeps (the locked build then
 * takes its lock on every call, uncontended); "2" and "4" threads all
 * working (ns per operation of each thread, and the total rate).  Every
 * figure is the best of ROUNDS runs (default 5).  The default library must
 * not be entered by two threads at once: run it with modes 1,1+idle only.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Each thread's own: one word written by every thread would move its cache
 * line between the cores on every call and measure that instead. */
static __thread void *volatile g_sink;

/* Each kernel returns the number of allocation calls it made. */
static uint64_t k_pair(uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        void *p = malloc(24);
        g_sink = p;
        free(p);
    }
    return n;
}

static uint64_t k_batch(uint64_t n) {
    void *p[256];
    unsigned order[256];
    uint64_t s = 88172645463325252ull;
    for (unsigned i = 0; i < 256; i++) order[i] = i;
    uint64_t calls = 0;
    for (uint64_t r = 0; r < n / 256; r++) {
        for (unsigned i = 0; i < 256; i++) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            p[i] = malloc(1 + s % 512);
        }
        for (unsigned i = 255; i > 0; i--) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            unsigned j = (unsigned)(s % (i + 1)), t = order[i];
            order[i] = order[j], order[j] = t;
        }
        for (unsigned i = 0; i < 256; i++) free(p[order[i]]);
        calls += 256;
    }
    return calls;
}

static uint64_t k_general(uint64_t n) {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    void *keep[16] = {};
    for (uint64_t i = 0; i < n; i++) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        unsigned j = (unsigned)(s & 15);
        free(keep[j]);
        keep[j] = malloc(64 + (s >> 8) % 4033);
    }
    for (unsigned j = 0; j < 16; j++) free(keep[j]);
    return n;
}

struct kernel_t {
    const char *name;
    uint64_t (*fn)(uint64_t);
    uint64_t n;
};
static const kernel_t g_kernels[] = {
    {"pair", k_pair, 4000000},
    {"batch", k_batch, 2000000},
    {"general", k_general, 2000000},
};

struct job_t {
    const kernel_t *k;
    pthread_barrier_t *bar;
    double secs;
    uint64_t calls;
};

static void *run_job(void *arg) {
    job_t *j = (job_t *)arg;
    pthread_barrier_wait(j->bar);
    double t0 = now();
    j->calls = j->k->fn(j->k->n);
    j->secs = now() - t0;
    return nullptr;
}

static int g_idle_stop;
static void *idle(void *) {
    while (!__atomic_load_n(&g_idle_stop, __ATOMIC_RELAXED)) usleep(1000);
    return nullptr;
}

/* ns per call in one thread (threads == 1) or per call of each thread. */
static double measure(const kernel_t *k, unsigned threads, int rounds, double *rate) {
    double best = 1e30, bestrate = 0;
    for (int r = 0; r < rounds; r++) {
        if (threads == 1) {
            double t0 = now();
            uint64_t c = k->fn(k->n);
            double ns = (now() - t0) * 1e9 / (double)c;
            if (ns < best) best = ns, bestrate = 1e3 / ns;
            continue;
        }
        pthread_barrier_t bar;
        pthread_barrier_init(&bar, nullptr, threads);
        job_t jobs[8];
        pthread_t th[8];
        for (unsigned t = 0; t < threads; t++) {
            jobs[t] = job_t{k, &bar, 0, 0};
            pthread_create(&th[t], nullptr, run_job, &jobs[t]);
        }
        double worst = 0, calls = 0;
        for (unsigned t = 0; t < threads; t++) {
            pthread_join(th[t], nullptr);
            if (jobs[t].secs > worst) worst = jobs[t].secs;
            calls += (double)jobs[t].calls;
        }
        pthread_barrier_destroy(&bar);
        double ns = worst * 1e9 / (calls / threads);
        if (ns < best) best = ns, bestrate = calls / worst / 1e6;
    }
    *rate = bestrate;
    return best;
}

static int want(const char *list, const char *item) {
    /* Is item one of the comma-separated words of list (null: all)? */
    if (!list) return 1;
    size_t n = strlen(item);
    for (const char *p = list; *p;) {
        const char *e = strchr(p, ',');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len == n && !strncmp(p, item, n)) return 1;
        if (!e) break;
        p = e + 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    const char *modes = argc > 2 && strcmp(argv[2], "all") ? argv[2] : nullptr;
    const char *kernels = argc > 3 ? argv[3] : nullptr;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *pre = getenv("LD_PRELOAD");
    printf("allocator: %s\n", pre && *pre ? pre : "(the C library's)");
    printf("%-8s %-7s %10s %14s\n", "kernel", "mode", "ns/call", "Mcalls/s total");
    double rate;
    /* Warm up (page faults, promotion of the quick classes, clock speed),
     * then mode "1" first: no thread may exist yet. */
    for (const kernel_t &k : g_kernels) k.fn(k.n);
    if (want(modes, "1"))
        for (const kernel_t &k : g_kernels) {
            if (!want(kernels, k.name)) continue;
            double ns = measure(&k, 1, rounds, &rate);
            printf("%-8s %-7s %10.2f %14.1f\n", k.name, "1", ns, rate);
        }
    /* Mode 1 alone starts no thread: the unlocked library runs it, and
     * stops a program that starts one. */
    if (modes && strcmp(modes, "1") == 0) return 0;
    pthread_t idler;
    pthread_create(&idler, nullptr, idle, nullptr);
    if (want(modes, "1+idle"))
        for (const kernel_t &k : g_kernels) {
            if (!want(kernels, k.name)) continue;
            double ns = measure(&k, 1, rounds, &rate);
            printf("%-8s %-7s %10.2f %14.1f\n", k.name, "1+idle", ns, rate);
        }
    __atomic_store_n(&g_idle_stop, 1, __ATOMIC_RELAXED);
    pthread_join(idler, nullptr);
    static const unsigned counts[] = {2, 4, 8};
    for (unsigned threads : counts) {
        char name[8];
        snprintf(name, sizeof name, "%u", threads);
        if (!want(modes, name)) continue;
        for (const kernel_t &k : g_kernels) {
            if (!want(kernels, k.name)) continue;
            double ns = measure(&k, threads, rounds, &rate);
            printf("%-8s %-7u %10.2f %14.1f\n", k.name, threads, ns, rate);
        }
    }
    return 0;
}
