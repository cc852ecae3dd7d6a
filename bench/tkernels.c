/*
 * tkernels.c - threaded programs of the kind the standard allocator
 * benchmarks run, written small for this suite.
 *
 *   qxb_tkernels KERNEL THREADS [SCALE]
 *
 * Prints "KERNEL THREADS SECONDS CHECKSUM" (wall time of the work, the
 * checksum only shows the work was done).  Kernels:
 *   larson     each thread keeps 1000 blocks of 8..1024 bytes and replaces
 *              random ones; every round its blocks pass to a new thread,
 *              which frees them (the thread that made them has ended)
 *   xstress    threads swap blocks of 8..2000 bytes through one shared
 *              table: most frees are of another thread's blocks
 *   prodcons   pairs of threads: a producer allocates 64..512 bytes and
 *              passes the block through a ring, its consumer frees it
 *   scratch    cache-scratch: each thread frees a small block the main
 *              thread made next to the others', then allocates, writes and
 *              frees 8-byte blocks (passive false sharing)
 *   thrash     cache-thrash: each thread allocates, writes and frees
 *              8-byte blocks (active false sharing)
 *   sh6        sh6bench-like: each thread allocates runs of blocks of
 *              rising sizes (1..1000 bytes, and 1..10000 every fifth run),
 *              frees half of each run in the order made and the rest in
 *              reverse, keeping one block of every run until the next
 *   xmalloc    xmalloc-test-like: THREADS threads allocate batches of
 *              blocks of 8..1024 bytes and queue them; as many other
 *              threads take the batches and free them (every free is of
 *              another thread's block)
 *   gthread    the C library's own thread benchmark as it is described:
 *              each thread keeps 1000 live slots and at each iteration
 *              frees a random one and allocates in its place a size of
 *              4..32768 bytes drawn inverse-square, for a fixed time (0.5 s
 *              times SCALE); the time printed is that of one million
 *              iterations of each thread (less is better)
 *   mstress    mstress-like: each thread keeps up to 2000 blocks (mostly
 *              8..128 bytes, some up to 2 KiB, one in a hundred up to
 *              64 KiB), allocates or frees at random, and now and then
 *              swaps one of its blocks with a slot of a shared table of
 *              1000, so that blocks move between threads and are freed by
 *              another; 10 rounds of new threads, the table kept across
 *              rounds and each thread's blocks freed at its end
 * SCALE (default 1) multiplies the work.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_kernel.h"

#define MAXT 64

static unsigned g_threads;
static uint64_t g_scale;
static uint64_t g_sum[MAXT * 8]; /* one line per thread */

/* ---------------------------------------------------------------- larson */
#define L_BLOCKS 1000
static void *g_lar[MAXT][L_BLOCKS];
static uint64_t g_lops;

static void *larson_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x9e3779b97f4a7c15ull ^ (id * 7919 + (uint64_t)(uintptr_t)&s);
    void **b = g_lar[id];
    for (uint64_t i = 0; i < g_lops; i++) {
        unsigned j = (unsigned)(rnd(&s) % L_BLOCKS);
        free(b[j]);
        size_t n = 8 + rnd(&s) % 1017;
        b[j] = malloc(n);
        ((char *)b[j])[0] = (char)i;
        ((char *)b[j])[n - 1] = (char)i;
    }
    g_sum[id * 8] += g_lops;
    return NULL;
}

static void larson(void) {
    g_lops = 200000 * g_scale;
    for (unsigned t = 0; t < g_threads; t++)
        for (unsigned j = 0; j < L_BLOCKS; j++) g_lar[t][j] = malloc(8 + (j * 37) % 1017);
    for (unsigned round = 0; round < 10; round++) {
        pthread_t th[MAXT];
        for (unsigned t = 0; t < g_threads; t++) pthread_create(&th[t], NULL, larson_thread, (void *)(uintptr_t)t);
        for (unsigned t = 0; t < g_threads; t++) pthread_join(th[t], NULL);
    }
    for (unsigned t = 0; t < g_threads; t++)
        for (unsigned j = 0; j < L_BLOCKS; j++) free(g_lar[t][j]);
}

/* --------------------------------------------------------------- xstress */
#define X_SLOTS 4096
static void *g_xs[X_SLOTS];

static void *xstress_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x2545f4914f6cdd1dull * (id + 1);
    uint64_t n = 400000 * g_scale, sum = 0;
    for (uint64_t i = 0; i < n; i++) {
        size_t sz = 8 + rnd(&s) % 1993;
        char *p = malloc(sz);
        p[0] = (char)sz;
        void *old = __atomic_exchange_n(&g_xs[rnd(&s) % X_SLOTS], p, __ATOMIC_ACQ_REL);
        if (old) {
            sum += (unsigned char)((char *)old)[0];
            free(old);
        }
    }
    g_sum[id * 8] += sum;
    return NULL;
}

static void xstress(void) {
    pthread_t th[MAXT];
    for (unsigned t = 0; t < g_threads; t++) pthread_create(&th[t], NULL, xstress_thread, (void *)(uintptr_t)t);
    for (unsigned t = 0; t < g_threads; t++) pthread_join(th[t], NULL);
    for (unsigned i = 0; i < X_SLOTS; i++) free(g_xs[i]);
}

/* -------------------------------------------------------------- prodcons */
#define P_RING 1024
struct ring {
    void *slot[P_RING];
    char pad0[64];
    uint64_t head; /* written by the producer */
    char pad1[56];
    uint64_t tail; /* written by the consumer */
    char pad2[56];
};
static struct ring g_rings[MAXT / 2];
static uint64_t g_pn;

static void *producer(void *arg) {
    struct ring *r = &g_rings[(uintptr_t)arg];
    uint64_t s = 0x51afd7ed558ccd1dull * ((uintptr_t)arg + 1);
    for (uint64_t i = 0; i < g_pn; i++) {
        size_t n = 64 + rnd(&s) % 449;
        char *p = malloc(n);
        memset(p, (int)i, 64);
        while (__atomic_load_n(&r->head, __ATOMIC_RELAXED) - __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE) >= P_RING)
            ;
        r->slot[r->head % P_RING] = p;
        __atomic_store_n(&r->head, r->head + 1, __ATOMIC_RELEASE);
    }
    return NULL;
}

static void *consumer(void *arg) {
    uintptr_t id = (uintptr_t)arg;
    struct ring *r = &g_rings[id];
    uint64_t sum = 0;
    for (uint64_t i = 0; i < g_pn; i++) {
        while (__atomic_load_n(&r->head, __ATOMIC_ACQUIRE) == r->tail)
            ;
        char *p = r->slot[r->tail % P_RING];
        sum += (unsigned char)p[63];
        free(p);
        __atomic_store_n(&r->tail, r->tail + 1, __ATOMIC_RELEASE);
    }
    g_sum[id * 8] += sum;
    return NULL;
}

static void prodcons(void) {
    unsigned pairs = g_threads / 2 ? g_threads / 2 : 1;
    g_pn = 500000 * g_scale;
    pthread_t th[MAXT];
    for (unsigned t = 0; t < pairs; t++) {
        pthread_create(&th[2 * t], NULL, producer, (void *)(uintptr_t)t);
        pthread_create(&th[2 * t + 1], NULL, consumer, (void *)(uintptr_t)t);
    }
    for (unsigned t = 0; t < 2 * pairs; t++) pthread_join(th[t], NULL);
}

/* ------------------------------------------------------ scratch / thrash */
static void *g_given[MAXT];

static void *cache_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    free(g_given[id]); /* null for thrash */
    uint64_t rounds = 2000000 * g_scale, sum = 0;
    for (uint64_t i = 0; i < rounds; i++) {
        volatile char *p = malloc(8);
        for (unsigned k = 0; k < 8; k++) p[k] = 0;
        for (unsigned k = 0; k < 50; k++) {
            p[k & 7] = (char)(p[k & 7] + k);
        }
        sum += (unsigned char)p[0];
        free((void *)p);
    }
    g_sum[id * 8] += sum;
    return NULL;
}

static void cache(int scratch) {
    for (unsigned t = 0; t < g_threads; t++) g_given[t] = scratch ? malloc(8) : NULL;
    pthread_t th[MAXT];
    for (unsigned t = 0; t < g_threads; t++) pthread_create(&th[t], NULL, cache_thread, (void *)(uintptr_t)t);
    for (unsigned t = 0; t < g_threads; t++) pthread_join(th[t], NULL);
}

/* ------------------------------------------------------------------ sh6 */
#define S_RUN 1000
static void *sh6_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x853c49e6748fea9bull ^ (uint64_t)(id + 1) * 0x9e3779b97f4a7c15ull;
    static __thread void *run[S_RUN];
    void *kept = NULL;
    uint64_t sum = 0, runs = 300 * g_scale;
    for (uint64_t r = 0; r < runs; r++) {
        size_t top = r % 5 == 4 ? 10000 : 1000;
        size_t step = 1 + rnd(&s) % 7, sz = 1;
        for (unsigned i = 0; i < S_RUN; i++) {
            run[i] = malloc(sz);
            ((char *)run[i])[0] = (char)sz;
            sz += step;
            if (sz > top) sz = 1 + sz % top;
        }
        for (unsigned i = 0; i < S_RUN / 2; i++) {
            sum += (unsigned char)((char *)run[i])[0];
            free(run[i]);
        }
        free(kept);
        kept = run[S_RUN - 1];
        for (unsigned i = S_RUN - 2; i >= S_RUN / 2; i--) {
            sum += (unsigned char)((char *)run[i])[0];
            free(run[i]);
        }
    }
    free(kept);
    g_sum[id * 8] += sum;
    return NULL;
}

static void sh6(void) {
    pthread_t th[MAXT];
    for (unsigned t = 0; t < g_threads; t++) pthread_create(&th[t], NULL, sh6_thread, (void *)(uintptr_t)t);
    for (unsigned t = 0; t < g_threads; t++) pthread_join(th[t], NULL);
}

/* -------------------------------------------------------------- xmalloc */
#define XM_BATCH 256
#define XM_QUEUE 64
struct xm_batch {
    void *p[XM_BATCH];
};
static struct xm_batch *g_xmq[XM_QUEUE];
static unsigned g_xmhead, g_xmtail, g_xmdone;
static pthread_mutex_t g_xmlock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_xmcond = PTHREAD_COND_INITIALIZER;

static void *xm_alloc_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0xda942042e4dd58b5ull * (id + 1);
    uint64_t n = 600 * g_scale;
    for (uint64_t k = 0; k < n; k++) {
        struct xm_batch *b = malloc(sizeof *b);
        for (unsigned i = 0; i < XM_BATCH; i++) {
            size_t sz = 8 + rnd(&s) % 1017;
            b->p[i] = malloc(sz);
            ((char *)b->p[i])[0] = (char)sz;
        }
        pthread_mutex_lock(&g_xmlock);
        while (g_xmtail - g_xmhead == XM_QUEUE) pthread_cond_wait(&g_xmcond, &g_xmlock);
        g_xmq[g_xmtail++ % XM_QUEUE] = b;
        pthread_cond_broadcast(&g_xmcond);
        pthread_mutex_unlock(&g_xmlock);
    }
    return NULL;
}

static void *xm_free_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t sum = 0;
    for (;;) {
        pthread_mutex_lock(&g_xmlock);
        while (g_xmtail == g_xmhead && !g_xmdone) pthread_cond_wait(&g_xmcond, &g_xmlock);
        if (g_xmtail == g_xmhead) {
            pthread_mutex_unlock(&g_xmlock);
            break;
        }
        struct xm_batch *b = g_xmq[g_xmhead++ % XM_QUEUE];
        pthread_cond_broadcast(&g_xmcond);
        pthread_mutex_unlock(&g_xmlock);
        for (unsigned i = 0; i < XM_BATCH; i++) {
            sum += (unsigned char)((char *)b->p[i])[0];
            free(b->p[i]);
        }
        free(b);
    }
    g_sum[id * 8] += sum;
    return NULL;
}

static void xmalloc_test(void) {
    pthread_t pa[MAXT], pf[MAXT];
    unsigned nf = g_threads > MAXT / 2 ? MAXT / 2 : g_threads;
    for (unsigned t = 0; t < nf; t++) pthread_create(&pf[t], NULL, xm_free_thread, (void *)(uintptr_t)(MAXT / 2 + t));
    for (unsigned t = 0; t < nf; t++) pthread_create(&pa[t], NULL, xm_alloc_thread, (void *)(uintptr_t)t);
    for (unsigned t = 0; t < nf; t++) pthread_join(pa[t], NULL);
    pthread_mutex_lock(&g_xmlock);
    g_xmdone = 1;
    pthread_cond_broadcast(&g_xmcond);
    pthread_mutex_unlock(&g_xmlock);
    for (unsigned t = 0; t < nf; t++) pthread_join(pf[t], NULL);
}

/* -------------------------------------------------------------- gthread */
#define G_SLOTS 1000
#define G_SIZES 65536
static uint32_t g_gsizes[G_SIZES];
static double g_gsecs;
static uint64_t g_giters[MAXT * 8];

static void *gthread_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x6a09e667f3bcc909ull * (id + 1);
    void *slot[G_SLOTS] = {0};
    uint64_t it = 0;
    double end = now() + g_gsecs;
    do {
        for (unsigned k = 0; k < 1024; k++, it++) {
            uint64_t r = rnd(&s);
            unsigned j = (unsigned)(r % G_SLOTS);
            free(slot[j]);
            slot[j] = malloc(g_gsizes[(r >> 32) % G_SIZES]);
        }
    } while (now() < end);
    for (unsigned j = 0; j < G_SLOTS; j++) free(slot[j]);
    g_giters[id * 8] = it;
    g_sum[id * 8] += it;
    return NULL;
}

/* Seconds for one million iterations of each thread. */
static double gthread(void) {
    /* Inverse-square on [4, 32768]: F(x) = (1/4 - 1/x) / (1/4 - 1/32768). */
    uint64_t s = 0xbb67ae8584caa73bull;
    for (unsigned i = 0; i < G_SIZES; i++) {
        double u = (double)(rnd(&s) >> 11) * (1.0 / 9007199254740992.0);
        double x = 1.0 / (0.25 - u * (0.25 - 1.0 / 32768.0));
        g_gsizes[i] = (uint32_t)(x < 4 ? 4 : x > 32768 ? 32768 : x);
    }
    g_gsecs = 0.5 * (double)g_scale;
    pthread_t th[MAXT];
    double t0 = now();
    for (unsigned t = 0; t < g_threads; t++) pthread_create(&th[t], NULL, gthread_thread, (void *)(uintptr_t)t);
    for (unsigned t = 0; t < g_threads; t++) pthread_join(th[t], NULL);
    double t = now() - t0;
    uint64_t all = 0;
    for (unsigned i = 0; i < g_threads; i++) all += g_giters[i * 8];
    return t * 1e6 * (double)g_threads / (double)all;
}

/* -------------------------------------------------------------- mstress */
#define M_LOCAL 2000
#define M_TABLE 1000
static void *g_mtable[M_TABLE];

static size_t mstress_size(uint64_t *s) {
    uint64_t r = rnd(s);
    unsigned c = (unsigned)(r % 100);
    r >>= 8;
    if (c == 0) return 2048 + r % (65536 - 2048);
    if (c < 10) return 128 + r % (2048 - 128);
    return 8 + r % 121;
}

static void *mstress_thread(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    uint64_t s = 0x3c6ef372fe94f82bull ^ (uint64_t)(id + 1) * 0x9e3779b97f4a7c15ull;
    void **mine = calloc(M_LOCAL, sizeof(void *));
    unsigned n = 0;
    uint64_t steps = 100000 * g_scale, sum = 0;
    for (uint64_t i = 0; i < steps; i++) {
        uint64_t r = rnd(&s);
        if ((r & 1) && n < M_LOCAL) {
            size_t sz = mstress_size(&s);
            char *p = malloc(sz);
            p[0] = (char)sz;
            p[sz - 1] = (char)i;
            mine[n++] = p;
        } else if (n) {
            unsigned j = (unsigned)((r >> 8) % n);
            sum += (unsigned char)((char *)mine[j])[0];
            free(mine[j]);
            mine[j] = mine[--n];
        }
        if ((r >> 40) % 10 == 0 && n) {
            /* One of this thread's blocks for one the table holds (made by
             * any thread, freed here later). */
            unsigned j = (unsigned)((r >> 16) % n);
            void *got = __atomic_exchange_n(&g_mtable[(r >> 24) % M_TABLE], mine[j], __ATOMIC_ACQ_REL);
            if (got)
                mine[j] = got;
            else
                mine[j] = mine[--n];
        }
    }
    for (unsigned j = 0; j < n; j++) free(mine[j]);
    free(mine);
    g_sum[id * 8] += sum;
    return NULL;
}

static void mstress(void) {
    for (unsigned round = 0; round < 10; round++) {
        pthread_t th[MAXT];
        for (unsigned t = 0; t < g_threads; t++) pthread_create(&th[t], NULL, mstress_thread, (void *)(uintptr_t)t);
        for (unsigned t = 0; t < g_threads; t++) pthread_join(th[t], NULL);
    }
    for (unsigned i = 0; i < M_TABLE; i++) free(g_mtable[i]);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s larson|xstress|prodcons|scratch|thrash|sh6|xmalloc|gthread|mstress THREADS [SCALE]\n",
                argv[0]);
        return 2;
    }
    const char *k = argv[1];
    g_threads = (unsigned)atoi(argv[2]);
    g_scale = argc > 3 ? (uint64_t)atoll(argv[3]) : 1;
    if (g_threads < 1 || g_threads > MAXT) return 2;
    double t0 = now(), t = -1;
    if (!strcmp(k, "gthread"))
        t = gthread();
    else if (!strcmp(k, "mstress"))
        mstress();
    else if (!strcmp(k, "larson"))
        larson();
    else if (!strcmp(k, "xstress"))
        xstress();
    else if (!strcmp(k, "prodcons"))
        prodcons();
    else if (!strcmp(k, "scratch"))
        cache(1);
    else if (!strcmp(k, "thrash"))
        cache(0);
    else if (!strcmp(k, "sh6"))
        sh6();
    else if (!strcmp(k, "xmalloc"))
        xmalloc_test();
    else
        return 2;
    if (t < 0) t = now() - t0;
    uint64_t sum = 0;
    for (unsigned i = 0; i < MAXT; i++) sum += g_sum[i * 8];
    printf("%s %u %.4f %llu\n", k, g_threads, t, (unsigned long long)sum);
    return 0;
}
