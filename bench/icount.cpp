/*
 * qxb_icount - one micro kernel for a fixed number of steps, for counting
 * instructions under callgrind:
 *
 *     valgrind --tool=callgrind --collect-atstart=no --toggle-collect=qxb_measured ...
 *     qxb_icount NAME STEPS [idle|thread]
 *
 * The kernel is set up and run for STEPS steps first (warm: arenas made,
 * classes promoted, caches filled), then qxb_measured runs STEPS more; only
 * that call is counted, so instructions / STEPS is the cost of one step.
 * Prints the kernel's check value; "qxb_icount list" prints the names.
 * Under the library's counting build (libQXmalloc_count.so) it also prints
 * the general path's counts per measured step ("counts" line).
 *
 * With "idle" a second thread sleeps through the run, so that an allocator
 * with per-thread paths takes them in the thread the process started with;
 * with "thread" the kernel runs in a thread of its own (a thread's arena,
 * cache or heap).
 *
 *     qxb_icount handoff STEPS
 *
 * Blocks made by one thread and freed by another: a producer thread
 * allocates a batch of 256 blocks of 8..512 bytes, a consumer thread frees
 * them, and again (the two take turns at a barrier, outside the counted
 * calls).  One step is one block: its malloc, its free by the thread that
 * did not make it, and whatever the allocator does later to take it back.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "micro_kernels.h"

template <class K> __attribute__((noinline)) void qxb_steps(K &k, long n) {
    for (long i = 0; i < n; i++) k.step();
}

extern "C" __attribute__((noinline)) void qxb_measured(void (*fn)(void *, long), void *k, long n) {
    fn(k, n);
    __asm__ volatile("" ::: "memory");
}

template <class K> static void qxb_thunk(void *k, long n) { qxb_steps(*(K *)k, n); }

/* Field names of the counting build's record, in order. */
static const char *const kCounts[] = {"gmallocs", "nodes",    "stops", "upsteps", "rebuilds", "rebuildhdrs",
                                      "collects", "gclooked", "grows", "gfrees",  "merges",   "reported"};
constexpr unsigned kNCounts = sizeof kCounts / sizeof kCounts[0];

template <class K, class... A> static int run(long n, A... args) {
    K k(args...);
    k.setup();
    qxb_steps(k, n);
    const uint64_t *counts = (const uint64_t *)dlsym(RTLD_DEFAULT, "__qx_counts");
    uint64_t before[kNCounts] = {};
    if (counts) memcpy(before, counts, sizeof before);
    qxb_measured(&qxb_thunk<K>, &k, n);
    if (counts) {
        printf("counts");
        for (unsigned i = 0; i < kNCounts; i++)
            printf(" %s=%.3f", kCounts[i], (double)(counts[i] - before[i]) / (double)n);
        printf("\n");
    }
    k.teardown();
    printf("check %llu\n", (unsigned long long)k.check());
    return 0;
}

/* The handoff kernel: one producer, one consumer, one batch in flight. */
namespace qxb_handoff {
constexpr unsigned kBatch = 256;
static void *held[kBatch];
static uint16_t size[qxb::kTable];
static pthread_barrier_t turn;
static long rounds;
static uint64_t sum;

__attribute__((noinline)) void make(void *, long) {
    static unsigned k;
    for (unsigned i = 0; i < kBatch; i++) {
        char *p = (char *)malloc(size[k++ & (qxb::kTable - 1)]);
        *p = (char)i;
        held[i] = p;
    }
}

__attribute__((noinline)) void drop(void *, long) {
    for (unsigned i = 0; i < kBatch; i++) {
        sum += *(unsigned char *)held[i];
        free(held[i]);
    }
}

/* Warm rounds first, then as many counted. */
static void *side(void *v) {
    bool producer = v != nullptr;
    for (long r = 0; r < 2 * rounds; r++) {
        if (producer) r < rounds ? make(nullptr, 0) : qxb_measured(&make, nullptr, 0);
        pthread_barrier_wait(&turn);
        if (!producer) r < rounds ? drop(nullptr, 0) : qxb_measured(&drop, nullptr, 0);
        pthread_barrier_wait(&turn);
    }
    return nullptr;
}

static int run(long n) {
    qxb_rng r{0x4a4du};
    for (unsigned i = 0; i < qxb::kTable; i++) size[i] = (uint16_t)qxb_range(&r, 8, 512);
    rounds = (n + kBatch - 1) / kBatch;
    pthread_barrier_init(&turn, nullptr, 2);
    pthread_t p, c;
    pthread_create(&c, nullptr, side, nullptr);
    pthread_create(&p, nullptr, side, (void *)1);
    pthread_join(p, nullptr);
    pthread_join(c, nullptr);
    printf("steps %ld\ncheck %llu\n", rounds * kBatch, (unsigned long long)sum);
    return 0;
}
}  // namespace qxb_handoff

static int dispatch(const char *name, long n) {
    if (strcmp(name, "handoff") == 0) return qxb_handoff::run(n);
#define QXB_RUN(kname, type, ...)                                                                                      \
    if (strcmp(name, #kname) == 0) return run<qxb::type>(n, __VA_ARGS__);
    QXB_MICRO_LIST(QXB_RUN)
    fprintf(stderr, "qxb_icount: no kernel %s\n", name);
    return 2;
}

/* A kernel run in a thread of its own, or beside one that sleeps. */
static const char *g_name;
static long g_steps;
static int g_rc;

static void *qxb_jobmain(void *) {
    g_rc = dispatch(g_name, g_steps);
    return nullptr;
}

static void *qxb_sleeper(void *) {
    for (;;) pause();
    return nullptr;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
#define QXB_NAME(name, ...) puts(#name);
        QXB_MICRO_LIST(QXB_NAME)
        return 0;
    }
    if (argc != 3 && !(argc == 4 && (strcmp(argv[3], "idle") == 0 || strcmp(argv[3], "thread") == 0))) {
        fprintf(stderr, "usage: qxb_icount NAME STEPS [idle|thread] | handoff STEPS | list\n");
        return 2;
    }
    long n = atol(argv[2]);
    if (argc == 3) return dispatch(argv[1], n);
    pthread_t t;
    g_name = argv[1];
    g_steps = n;
    if (strcmp(argv[3], "idle") == 0) {
        pthread_create(&t, nullptr, qxb_sleeper, nullptr);
        return dispatch(argv[1], n);
    }
    pthread_create(&t, nullptr, qxb_jobmain, nullptr);
    pthread_join(t, nullptr);
    return g_rc;
}
