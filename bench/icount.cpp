/*
 * qxb_icount - one micro kernel for a fixed number of steps, for counting
 * instructions under callgrind:
 *
 *     valgrind --tool=callgrind --collect-atstart=no --toggle-collect=qxb_measured ...
 *     qxb_icount NAME STEPS
 *
 * The kernel is set up and run for STEPS steps first (warm: arenas made,
 * classes promoted, caches filled), then qxb_measured runs STEPS more; only
 * that call is counted, so instructions / STEPS is the cost of one step.
 * Prints the kernel's check value; "qxb_icount list" prints the names.
 * Under the library's counting build (libQXmalloc_count.so) it also prints
 * the general path's counts per measured step ("counts" line).
 */
#include <dlfcn.h>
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

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
#define QXB_NAME(name, ...) puts(#name);
        QXB_MICRO_LIST(QXB_NAME)
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: qxb_icount NAME STEPS | list\n");
        return 2;
    }
    long n = atol(argv[2]);
#define QXB_RUN(name, type, ...)                                                                                       \
    if (strcmp(argv[1], #name) == 0) return run<qxb::type>(n, __VA_ARGS__);
    QXB_MICRO_LIST(QXB_RUN)
    fprintf(stderr, "qxb_icount: no kernel %s\n", argv[1]);
    return 2;
}
