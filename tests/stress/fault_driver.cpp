/*
 * fault_driver.cpp - fault injection on the library's own arena, run over a
 * buffer this program controls (linked with the static core, so the C
 * library keeps serving the program itself).
 *
 *   fault_driver ROW [nozero] [noopen] [munmapfail] [noquick]
 *
 * A fixed workload is first run without faults to count the calls of the
 * growth callback.  Then, for every n up to that count, it runs again from a
 * fresh arena with the callback failing at call n alone ("once") and from
 * call n on ("from").  After every operation: an operation that failed must
 * have met a refused growth, every live block keeps its contents, and
 * _malloc_check passes.  At the end of each run everything is freed and no
 * in-use byte may be left that the library does not account for.
 *   nozero     qx_zerofd = -2: unmapped regions can never be mapped again
 *   noopen     opening "/dev/zero" fails (its message is written once per run)
 *   munmapfail every munmap of the library fails
 *   noquick    no quick arenas (qx_nqalist 0)
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_testheap.h"
#include "../common/qx_pattern.h"

/* ------------------------------------------------------------- the system */

static bool g_munmapfail, g_noopen;
static uint64_t g_munmaps_failed, g_opens_failed;

extern "C" int munmap(void *addr, size_t len) {
    if (g_munmapfail) {
        g_munmaps_failed++;
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_munmap, addr, len);
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (g_noopen && !strcmp(path, "/dev/zero")) {
        g_opens_failed++;
        errno = ENOENT;
        return -1;
    }
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

/* ------------------------------------------------------------- the heap */

static const uint64_t CAP = 1ull << 30;
static char *g_buf;
/* A run fails call fail_at alone ("once") or from it on ("from"). */
static qx_tgrow_t g_grow;

static void *grow(int64_t n, qx_arena_t *) { return qx_tgrow_serve(&g_grow, n); }

static int g_row = 1;
static bool g_noquick;

/* The library's arena, not yet created: the first entry point creates it
 * through the callback (so creation itself meets the faults). */
static void fresh_arena() {
    if (g_buf) syscall(SYS_munmap, g_buf, CAP);
    g_buf = (char *)mmap(nullptr, CAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (g_buf == MAP_FAILED) abort();
    qx_tgrow_init(&g_grow, g_buf, CAP);
    qx_tarena_reset(&qx_arena, g_row);
    if (g_noquick) qx_arena.qx_config.qx_nqalist = 0;
    qx_tarena_prime(grow);
}

/* ------------------------------------------------------------- checking */

static int g_run_from, g_run_at;
static int g_opno;
static uint64_t g_ops, g_checks, g_injected, g_failedops;

[[noreturn]] static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] static void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("FAIL row=%d fail_at=%d mode=%s op=%d: ", g_row, g_run_at, g_run_from ? "from" : "once", g_opno);
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    exit(1);
}

struct blk {
    unsigned char *p;
    uint64_t n, tag;
};
static blk g_live[4096];
static int g_nlive;

static void fill(blk &b, uint64_t from) { qx_fill(b.p, from, b.n, b.tag); }
static void verify(const blk &b, const char *when) {
    uint64_t i;
    if (!qx_same(b.p, 0, b.n, b.tag, &i))
        fail("%s: block %p (%llu bytes) damaged at %llu", when, (void *)b.p, (unsigned long long)b.n,
             (unsigned long long)i);
}
static void verify_all(const char *when) {
    for (int i = 0; i < g_nlive; i++) verify(g_live[i], when);
}
static void add(void *p, uint64_t n) {
    blk &b = g_live[g_nlive++];
    b.p = (unsigned char *)p;
    b.n = n;
    b.tag = 0x9E3779B97F4A7C15ull * uint64_t(g_nlive + 7 * g_opno) + 1;
    fill(b, 0);
}

/* Blocks in use that the library does not account for. */
static uint64_t lost_bytes() {
    qx_arena_t *a = &qx_arena;
    if (!a->qx_inited) return 0;
    uint64_t lost = 0;
    for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk; b = (qx_blkhdr_t *)((char *)b + b->qx_size)) {
        if (*b->qx_owner != QX_CLASS_INUSE) continue;
        if (!qx_library_record(a, b)) lost += b->qx_size;
    }
    return lost;
}

/* ------------------------------------------------------------- the workload */

static uint64_t g_rng;
static uint64_t rnd() { return qx_xorshift(&g_rng); }
static uint64_t size_pick() {
    switch (rnd() % 6) {
    case 0:
        return 1 + rnd() % 32;
    case 1:
        return 1 + rnd() % 300;
    case 2:
        return 100 + rnd() % 3000;
    case 3:
        return 4000 + rnd() % 30000;
    case 4:
        return 1 + rnd() % 8;
    default:
        return 20000 + rnd() % 300000;
    }
}

static const int NOPS = 400;

/* One operation; returns false when it failed (null or -1). */
static bool one_op() {
    uint64_t r = rnd() % 100;
    if (g_nlive >= 200 || (g_nlive && r < 30)) {
        int i = int(rnd() % uint64_t(g_nlive));
        verify(g_live[i], "before free");
        _free(g_live[i].p);
        g_live[i] = g_live[--g_nlive];
        return true;
    }
    if (r < 55) {
        uint64_t n = size_pick();
        void *p = _malloc(n);
        if (!p) return false;
        add(p, n);
    } else if (r < 70 && g_nlive) {
        int i = int(rnd() % uint64_t(g_nlive));
        blk &b = g_live[i];
        verify(b, "before realloc");
        uint64_t n = rnd() % 2 ? b.n * 2 + 100 : size_pick();
        void *q = _realloc(b.p, n);
        if (!q) {
            verify(b, "after failed realloc");
            return false;
        }
        uint64_t keep = b.n < n ? b.n : n;
        for (uint64_t k = 0; k < keep; k++)
            if (((unsigned char *)q)[k] != qx_patbyte(b.tag, k)) fail("realloc lost byte %llu", (unsigned long long)k);
        b.p = (unsigned char *)q;
        uint64_t old = b.n;
        b.n = n;
        if (n > old) fill(b, old);
    } else if (r < 78) {
        uint64_t n = size_pick();
        void *p = _calloc(1, n);
        if (!p) return false;
        for (uint64_t k = 0; k < n; k++)
            if (((unsigned char *)p)[k]) fail("calloc byte %llu not zero", (unsigned long long)k);
        add(p, n);
    } else if (r < 84 && g_nlive) {
        int i = int(rnd() % uint64_t(g_nlive));
        blk &b = g_live[i];
        uint64_t n = b.n + 1 + rnd() % 5000;
        void *q = _recalloc(b.p, 1, n);
        if (!q) {
            verify(b, "after failed recalloc");
            return false;
        }
        b.p = (unsigned char *)q;
        uint64_t old = b.n;
        b.n = n;
        fill(b, old);
    } else if (r < 92) {
        uint64_t n = size_pick(), a = 8ull << (rnd() % 10), off = rnd() % 2 ? 0 : 8 * (rnd() % 4);
        int e = errno = 1234;
        void *p = _malignoff(a, off, n);
        if (!p) {
            if (errno != e && errno != ENOMEM) fail("malignoff failure set errno %d", errno);
            return false;
        }
        if (((uintptr_t)p + off) % a) fail("malignoff misaligned");
        add(p, n);
    } else if (r < 96) {
        if (_recycle() < 0) return false;
    } else if (r < 98) {
        if (qx_arena.qx_inited) __qx_collect_garbage(&qx_arena);
    } else {
        /* Addresses the heap end cannot reach: a fault of another kind. */
        static char low[4096] __attribute__((aligned(64)));
        _addmem(low, sizeof low);
    }
    return true;
}

/* Run the workload; returns the number of growth calls. */
static int run(int fail_at, bool from) {
    fresh_arena();
    g_grow.fail_at = fail_at;
    g_grow.fail_on = from;
    g_run_at = fail_at;
    g_run_from = from;
    g_rng = 88172645463325252ull;
    g_nlive = 0;
    if (g_noopen) qx_zerofd = -1;
    for (g_opno = 0; g_opno < NOPS; g_opno++) {
        int refused = g_grow.refused;
        bool created = qx_arena.qx_inited;
        bool ok = one_op();
        g_ops++;
        if (!ok) {
            g_failedops++;
            if (g_grow.refused == refused) fail("an operation failed without a refused growth");
            /* The first growth call is the creation's: when it was refused
             * the arena stays uncreated, to be created by a later call. */
            if (!created && g_grow.fail_at == 0 && qx_arena.qx_inited) fail("arena counts as created without a heap");
        }
        verify_all("after the operation");
        _malloc_check();
        g_checks++;
    }
    g_opno = NOPS;
    while (g_nlive) {
        verify(g_live[g_nlive - 1], "at the end");
        _free(g_live[--g_nlive].p);
    }
    _malloc_check();
    /* The statistics settle the quick arenas' caches: a holding block kept
     * for its cached slots goes back there. */
    (void)_qmallinfo();
    uint64_t lost = lost_bytes();
    if (lost) fail("%llu bytes lost", (unsigned long long)lost);
    uint64_t gone, kept;
    qx_region_pages(&qx_arena, &gone, &kept);
    if (kept) fail("%llu bytes of unmapped regions are still mapped", (unsigned long long)kept);
    g_injected += uint64_t(g_grow.refused);
    return g_grow.calls;
}

int main(int argc, char **argv) {
    g_row = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "nozero"))
            qx_zerofd = -2;
        else if (!strcmp(argv[i], "noopen"))
            g_noopen = true;
        else if (!strcmp(argv[i], "munmapfail"))
            g_munmapfail = true;
        else if (!strcmp(argv[i], "noquick"))
            g_noquick = true;
        else {
            printf("unknown option %s\n", argv[i]);
            return 2;
        }
    }
    int calls = run(-1, false);
    int runs = 1;
    for (int n = 0; n <= calls; n++) {
        run(n, false);
        run(n, true);
        runs += 2;
    }
    char line[512];
    snprintf(line, sizeof line,
             "faults row=%d mode=%s growth_calls=%d runs=%d ops=%llu checks=%llu injected=%llu failed_ops=%llu "
             "munmap_failures=%llu open_failures=%llu lost=0\n",
             g_row, argc > 2 ? argv[2] : "plain", calls, runs, (unsigned long long)g_ops, (unsigned long long)g_checks,
             (unsigned long long)g_injected, (unsigned long long)g_failedops, (unsigned long long)g_munmaps_failed,
             (unsigned long long)g_opens_failed);
    printf("%sOK\n", line);
    /* With QX_FIGURES naming a file, the figures line is appended to it. */
    if (const char *f = getenv("QX_FIGURES")) {
        g_noopen = false;
        if (FILE *o = fopen(f, "a")) {
            fputs(line, o);
            fclose(o);
        }
    }
    return 0;
}
