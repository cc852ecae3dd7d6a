/*
 * rrep.c - random replacement: the allocation pattern of servers and of the
 * standard threaded allocator benchmarks, where a program frees a random
 * live block and allocates another size in its place.
 *
 *   qxb_rrep KERNEL THREADS [MSTEPS]
 *
 * Prints "KERNEL THREADS MSTEPS_PER_S CHECKSUM".  THREADS 0 runs
 * the kernel on the main thread with no thread ever started; 1 or more run
 * it in that many threads started for it (each with blocks of its own).
 * MSTEPS (default 20) is the million steps each thread does.  Kernels:
 *   isq        1024 live blocks per thread; each step frees a random one and
 *              allocates a size of 4..32768 bytes drawn inverse-square
 *              (density 1/x^2, most requests small) in its place
 *   uni        the same with sizes uniform in 8..1024 bytes
 *   isq-touch  isq, and each block's first and last byte written when it is
 *   uni-touch  allocated and its first byte read before it is freed
 *   larson     larson-style server: each thread keeps 1000 blocks of
 *              8..1024 bytes (touched) and replaces random ones; every
 *              round its blocks pass to a new thread, which frees them
 *              once the thread that made them has ended (20 rounds)
 * The sizes come from a table drawn once, so the kernel's own work per step
 * is a few instructions.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_kernel.h"

#define MAXT 64
#define LIVE 1024
#define NSIZES 65536

static uint32_t g_sizes[NSIZES];
static int g_touch;
static uint64_t g_steps;
static uint64_t g_sum[MAXT * 8]; /* one line per thread */
static void *g_blocks[MAXT][LIVE];

/* Inverse-square sizes on [lo, hi]: F(x) = (1/lo - 1/x) / (1/lo - 1/hi). */
static void draw_isq(uint64_t lo, uint64_t hi) {
    uint64_t s = 0x243f6a8885a308d3ull;
    for (unsigned i = 0; i < NSIZES; i++) {
        double u = (double)(rnd(&s) >> 11) * (1.0 / 9007199254740992.0);
        double x = 1.0 / (1.0 / (double)lo - u * (1.0 / (double)lo - 1.0 / (double)hi));
        uint64_t n = (uint64_t)x;
        g_sizes[i] = (uint32_t)(n < lo ? lo : n > hi ? hi : n);
    }
}

static void draw_uni(uint64_t lo, uint64_t hi) {
    uint64_t s = 0x13198a2e03707344ull;
    for (unsigned i = 0; i < NSIZES; i++) g_sizes[i] = (uint32_t)(lo + rnd(&s) % (hi - lo + 1));
}

static void fill(void **b, uint64_t *s) {
    for (unsigned j = 0; j < LIVE; j++) {
        size_t n = g_sizes[rnd(s) % NSIZES];
        b[j] = malloc(n);
        if (g_touch) {
            ((char *)b[j])[0] = (char)j;
            ((char *)b[j])[n - 1] = (char)j;
        }
    }
}

static void *rrep_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x9e3779b97f4a7c15ull ^ (id * 7919 + 1);
    void **b = g_blocks[id];
    uint64_t sum = 0, n = g_steps;
    fill(b, &s);
    if (g_touch) {
        for (uint64_t i = 0; i < n; i++) {
            uint64_t r = rnd(&s);
            unsigned j = (unsigned)(r % LIVE);
            sum += (unsigned char)((char *)b[j])[0];
            free(b[j]);
            size_t sz = g_sizes[(r >> 20) % NSIZES];
            char *p = malloc(sz);
            p[0] = (char)i;
            p[sz - 1] = (char)i;
            b[j] = p;
        }
    } else {
        for (uint64_t i = 0; i < n; i++) {
            uint64_t r = rnd(&s);
            unsigned j = (unsigned)(r % LIVE);
            free(b[j]);
            b[j] = malloc(g_sizes[(r >> 20) % NSIZES]);
            sum += (uintptr_t)b[j] & 1;
        }
    }
    for (unsigned j = 0; j < LIVE; j++) free(b[j]);
    g_sum[id * 8] += sum + n;
    return NULL;
}

/* larson-style: blocks outlive the thread that made them. */
#define L_BLOCKS 1000
#define L_ROUNDS 20
static uint64_t g_lops;

static void *larson_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x9e3779b97f4a7c15ull ^ (id * 7919 + (uint64_t)(uintptr_t)&s);
    void **b = g_blocks[id];
    uint64_t sum = 0;
    for (uint64_t i = 0; i < g_lops; i++) {
        uint64_t r = rnd(&s);
        unsigned j = (unsigned)(r % L_BLOCKS);
        sum += (unsigned char)((char *)b[j])[0];
        free(b[j]);
        size_t n = 8 + (r >> 20) % 1017;
        char *p = malloc(n);
        p[0] = (char)i;
        p[n - 1] = (char)i;
        b[j] = p;
    }
    g_sum[id * 8] += sum + g_lops;
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s isq|uni|isq-touch|uni-touch|larson THREADS [MSTEPS]\n", argv[0]);
        return 2;
    }
    const char *k = argv[1];
    int nt = atoi(argv[2]);
    double msteps = argc > 3 ? atof(argv[3]) : 20;
    if (nt < 0 || nt > MAXT || msteps <= 0) return 2;
    g_steps = (uint64_t)(msteps * 1e6);
    unsigned workers = nt ? (unsigned)nt : 1;
    double t0, t;
    if (!strcmp(k, "larson")) {
        if (!nt) return 2;
        g_lops = g_steps / L_ROUNDS;
        for (unsigned w = 0; w < workers; w++)
            for (unsigned j = 0; j < L_BLOCKS; j++) {
                g_blocks[w][j] = malloc(8 + (j * 37) % 1017);
                ((char *)g_blocks[w][j])[0] = 0;
            }
        t0 = now();
        for (unsigned round = 0; round < L_ROUNDS; round++) {
            pthread_t th[MAXT];
            for (unsigned w = 0; w < workers; w++) pthread_create(&th[w], NULL, larson_thread, (void *)(uintptr_t)w);
            for (unsigned w = 0; w < workers; w++) pthread_join(th[w], NULL);
        }
        t = now() - t0;
        for (unsigned w = 0; w < workers; w++)
            for (unsigned j = 0; j < L_BLOCKS; j++) free(g_blocks[w][j]);
        g_steps = g_lops * L_ROUNDS;
    } else {
        if (!strncmp(k, "isq", 3))
            draw_isq(4, 32768);
        else if (!strncmp(k, "uni", 3))
            draw_uni(8, 1024);
        else
            return 2;
        g_touch = strstr(k, "-touch") != NULL;
        t0 = now();
        if (!nt) {
            rrep_thread(0);
        } else {
            pthread_t th[MAXT];
            for (unsigned w = 0; w < workers; w++) pthread_create(&th[w], NULL, rrep_thread, (void *)(uintptr_t)w);
            for (unsigned w = 0; w < workers; w++) pthread_join(th[w], NULL);
        }
        t = now() - t0;
    }
    uint64_t sum = 0;
    for (unsigned i = 0; i < MAXT; i++) sum += g_sum[i * 8];
    printf("%s %d %.2f %llu\n", k, nt, (double)g_steps * workers / t / 1e6, (unsigned long long)sum);
    return 0;
}
