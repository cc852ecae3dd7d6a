/*
 * stress_driver.cpp - long random sequences over every entry point of the
 * library, which serves the whole process.
 *
 *   stress_driver SEED OPS [option ...]
 *
 * Every live block carries a pattern derived from a tag (its identity mixed
 * with its first address); the pattern is verified before every free and
 * realloc and for every block at the end.  The same SEED and options replay
 * the same sequence, so a failure report ("FAIL seed=... op=...") is a
 * reproducer.  Options:
 *   check        malloc_check after every operation
 *   mallopt      _mallopt commands 2, 5, 6 (and 100/104 with check) at run time
 *   noquick      _mallopt(1, 0) before the first allocation
 *   grain=N      _mallopt(3, N) before the first allocation
 *   addmem       hand mmap'd memory above the heap to the library
 *   rlimit=N     RLIMIT_DATA of N bytes: allocations may fail cleanly
 *   nozero       qx_zerofd = -2: unmapped regions can never be mapped again
 *   munmapfail=P P percent of the library's munmap calls fail
 *   madvisefail=P P percent of the library's madvise calls fail (pages it
 *                gives back stay resident and usable)
 *   maxlive=N    at most N live blocks (default 3000)
 *   big          blocks of 2 GiB and more instead of the random sequence
 *
 * The driver itself allocates nothing outside the library calls it tests
 * (its tables are static) and writes with snprintf + write only.
 */
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_pattern.h"
#include "../common/qx_say.h"

extern "C" {
extern qx_arena_t *__qx_sarena;
void *reallocarray(void *, size_t, size_t) __attribute__((weak));
}

/* ---------------------------------------------------------------- output */

static uint64_t g_seed;
static uint64_t g_opno;
static bool g_trace;

/* With QX_FIGURES naming a file, the closing figures line is appended to it. */
static void log_figures(const char *line, int n) {
    const char *f = getenv("QX_FIGURES");
    if (!f) return;
    int fd = open(f, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    if (write(fd, line, size_t(n)) < 0) _exit(3);
    close(fd);
}

[[noreturn]] static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] static void fail(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    say("FAIL seed=%llu op=%llu: %s\n", (unsigned long long)g_seed, (unsigned long long)g_opno, buf);
    _exit(1);
}

/* ---------------------------------------------------------------- random */

static uint64_t g_rng;
static uint64_t rnd() {
    uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
static uint64_t below(uint64_t n) { return n ? rnd() % n : 0; }
static bool chance(unsigned per1000) { return below(1000) < per1000; }
/* Log-uniform in [lo, hi]. */
static uint64_t logsize(uint64_t lo, uint64_t hi) {
    int a = 63 - __builtin_clzll(lo), b = 63 - __builtin_clzll(hi);
    int e = a + int(below(uint64_t(b - a + 1)));
    uint64_t base = 1ull << e;
    uint64_t v = base + below(base);
    return v < lo ? lo : v > hi ? hi : v;
}

/* ------------------------------------- patterns (qx_pattern.h), and zeroes */

static bool zero(const void *p, uint64_t from, uint64_t to, uint64_t *bad) {
    const unsigned char *c = (const unsigned char *)p;
    for (uint64_t i = from; i < to; i++)
        if (c[i]) {
            *bad = i;
            return false;
        }
    return true;
}

/* ---------------------------------------------------------------- live table */

struct live_t {
    unsigned char *p;
    uint64_t n; /* bytes the caller may use and that carry the pattern */
    uint64_t tag;
    uint64_t align; /* alignment in effect, 0 for ordinary blocks */
    uint64_t off;
};
enum { MAXLIVE = 1 << 16 };
static live_t g_live[MAXLIVE];
static uint64_t g_nlive, g_maxlive = 3000, g_livebytes, g_idseq;
static uint64_t g_peaklive; /* most bytes live at once, for the heap bound */
static const uint64_t LIVEBYTES_MAX = 768ull << 20;

/* Figures. */
static uint64_t f_ops, f_checks, f_nulls, f_bytes, f_recycled, f_added, f_mallopts, f_gcs;

static struct {
    bool check, mallopt, noquick, addmem, nozero, big;
    uint64_t rlimit, grain;
    unsigned munmapfail, madvisefail;
} opt;

static void verify(const live_t &l, const char *when) {
    uint64_t bad = 0;
    if (!qx_same(l.p, 0, l.n, l.tag, &bad))
        fail("%s: block %p (%llu bytes) damaged at offset %llu", when, (void *)l.p, (unsigned long long)l.n,
             (unsigned long long)bad);
}

static void track(unsigned char *p, uint64_t n, uint64_t align, uint64_t off, bool zeroed) {
    if (!p) fail("track of null");
    uint64_t bs = mallocblksize(p);
    if (bs < n)
        fail("mallocblksize(%p) = %llu below the %llu asked for", (void *)p, (unsigned long long)bs,
             (unsigned long long)n);
    if (__qx_memfrom(p) != __qx_sarena) fail("__qx_memfrom(%p) is not the arena", (void *)p);
    /* Every address is on the grain, except where an offset asks otherwise. */
    uint64_t g = uint64_t(__qx_sarena->qx_grain);
    if ((off & (g - 1)) == 0 && ((uintptr_t)p & (g - 1)) != 0)
        fail("%p off the grain (align %llu, offset %llu)", (void *)p, (unsigned long long)align,
             (unsigned long long)off);
    if (align && (((uintptr_t)p + off) & (align - 1)))
        fail("%p + %llu not aligned to %llu", (void *)p, (unsigned long long)off, (unsigned long long)align);
    uint64_t bad;
    if (zeroed && !zero(p, 0, n, &bad)) fail("zeroed block %p has a byte at %llu", (void *)p, (unsigned long long)bad);
    if (g_trace)
        say("  block %p n=%llu align=%llu off=%llu\n", (void *)p, (unsigned long long)n, (unsigned long long)align,
            (unsigned long long)off);
    live_t &l = g_live[g_nlive++];
    l.p = p;
    l.n = n;
    l.tag = (++g_idseq * 0xD1B54A32D192ED03ull) ^ (uint64_t)(uintptr_t)p;
    l.align = align;
    l.off = off;
    qx_fill(p, 0, n, l.tag);
    g_livebytes += n;
    if (g_livebytes > g_peaklive) g_peaklive = g_livebytes;
    f_bytes += n;
}

static void untrack(uint64_t i) {
    g_livebytes -= g_live[i].n;
    g_live[i] = g_live[--g_nlive];
}

/* ---------------------------------------------------------------- addmem */

static unsigned char *g_resv; /* reservation above the heap         */
static uint64_t g_resvlen, g_resvcur;
static bool g_added; /* the heap now ends inside g_resv    */

/* Give the library len more bytes above its heap: continuing the heap when
 * it already ends in the reservation (sometimes after a gap), else far above
 * it.  Returns false when the reservation is used up or the heap has grown
 * past it. */
static bool add_memory(uint64_t len) {
    uint64_t g = uint64_t(__qx_sarena->qx_grain);
    len = (len + 65535) & ~uint64_t(65535);
    uint64_t at = g_resvcur;
    char *heapend = __qx_sarena->qx_heapend;
    if (g_added && heapend >= (char *)g_resv && heapend <= (char *)g_resv + g_resvlen)
        at = uint64_t((unsigned char *)heapend - g_resv);
    if (chance(300)) at += 4096 * (1 + below(4)); /* a gap block */
    at = (at + g - 1) & ~(g - 1);
    if (at + len > g_resvlen) return false;
    /* Growth maps pages above the heap end when the program break cannot
     * extend it, so the heap may have passed the reservation: addmem takes
     * no memory below the heap end. */
    if ((char *)g_resv + at < heapend) return false;
    struct qx_mallinfo before = qmallinfo();
    addmem(g_resv + at, len);
    struct qx_mallinfo after = qmallinfo();
    if (after.arena <= before.arena)
        fail("addmem(%p, %llu) added nothing", (void *)(g_resv + at), (unsigned long long)len);
    if (__qx_sarena->qx_heapend != (char *)g_resv + at + len) fail("addmem: heap end not at the added memory's end");
    g_resvcur = at + len;
    g_added = true;
    f_added += len;
    return true;
}

/* An allocation came back null: decide whether that is acceptable.  With
 * added memory the program break lies below the heap and can no longer grow
 * it; growth maps pages above the heap instead, and a null is acceptable
 * only when the driver can still add memory (then the caller retries). */
static bool null_ok(uint64_t n, bool *retry) {
    *retry = false;
    if (opt.rlimit || opt.munmapfail) {
        f_nulls++;
        return true;
    }
    if (g_added && add_memory(n + (4u << 20))) {
        *retry = true;
        return true;
    }
    fail("allocation of %llu bytes returned null", (unsigned long long)n);
}

/* ---------------------------------------------------------------- munmap */

static unsigned g_munmap_calls;
extern "C" int munmap(void *addr, size_t len) {
    if (opt.munmapfail && below(100) < opt.munmapfail) {
        g_munmap_calls++;
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_munmap, addr, len);
}

static unsigned g_madvise_calls;
extern "C" int madvise(void *addr, size_t len, int advice) {
    if (opt.madvisefail && below(100) < opt.madvisefail) {
        g_madvise_calls++;
        errno = EAGAIN;
        return -1;
    }
    return (int)syscall(SYS_madvise, addr, len, advice);
}

/* ---------------------------------------------------------------- sizes */

static uint64_t g_maxfast;
static uint64_t pick_size() {
    uint64_t r = below(1000);
    if (r < 280) return below(33);
    if (r < 480) {
        uint64_t m = g_maxfast + 16;
        uint64_t v = below(33) + (m > 32 ? m - 32 : 0);
        return v;
    }
    if (r < 730) return 33 + below(2016);
    if (r < 850) return 4096 * (1 + below(4)) - 64 + below(129);
    if (r < 996) return logsize(2048, 1 << 20);
    return logsize(1 << 20, 64u << 20);
}

/* ---------------------------------------------------------------- heap audit */

/* In-use blocks found before the first operation (the C library's own
 * allocations at start-up): they are not the driver's to account for. */
static qx_blkhdr_t *g_base[4096];
static unsigned g_nbase;

static bool internal(qx_arena_t *a, qx_blkhdr_t *b) {
    char *app = (char *)b + QX_HDRSIZE;
    if (a->qx_unmaplist && app == (char *)a->qx_unmaplist) return true;
    qx_qentry_t *t = (qx_qentry_t *)a->qx_base;
    for (uint64_t i = 0; t && a->qx_maxfast && i <= a->qx_config.qx_nqalist; i++) {
        qx_qarena_t *r = t[i].qx_qarena;
        if (!r) continue;
        if (app == (char *)r) return true;
        /* The newest holding block stays while it has slots never carved:
         * those count as busy, and no other slot may. */
        if (app == (char *)r->qx_allblks && r->qx_carve < r->qx_carvelim) {
            int64_t uncarved = (r->qx_carvelim - r->qx_carve + r->qx_slotsize - 1) / r->qx_slotsize;
            if (r->qx_allblks->qx_nbusy == uncarved) return true;
        }
    }
    for (unsigned i = 0; i < g_nbase; i++)
        if (g_base[i] == b) return true;
    return false;
}

/* Walk the heap: in-use bytes not accounted for by live blocks, internal
 * records or start-up allocations are lost. */
static uint64_t lost_bytes(bool record_base) {
    qx_arena_t *a = __qx_sarena;
    if (!a->qx_inited) return 0;
    uint64_t lost = 0, inuse = 0;
    for (qx_blkhdr_t *b = a->qx_firstblk; b && b != a->qx_lastblk; b = (qx_blkhdr_t *)((char *)b + b->qx_size)) {
        if (*b->qx_owner != QX_CLASS_INUSE) continue;
        inuse += b->qx_size;
        if (record_base) {
            if (g_nbase < 4096) g_base[g_nbase++] = b;
            continue;
        }
        if (!internal(a, b)) {
            lost += b->qx_size;
            qx_qhold_t *h = (qx_qhold_t *)((char *)b + QX_HDRSIZE);
            say("lost block %p size %llu (first byte %u, as a holding block: nbusy %lld, quick arena %p)\n", (void *)b,
                (unsigned long long)b->qx_size, h->qx_class, (long long)h->qx_nbusy, (void *)h->qx_qarena);
        }
    }
    /* The running counters must agree with the heap itself. */
    if (!record_base && inuse != a->qx_nballoc - a->qx_nbfreed)
        fail("counters say %llu bytes in use, the heap walk finds %llu",
             (unsigned long long)(a->qx_nballoc - a->qx_nbfreed), (unsigned long long)inuse);
    return lost;
}

static void checkpoint() {
    if (opt.check) {
        malloc_check();
        f_checks++;
    }
}

/* ---------------------------------------------------------------- operations */

static void op_malloc() {
    uint64_t n = pick_size();
    for (;;) {
        unsigned char *p = (unsigned char *)malloc(n);
        if (p) return track(p, n, 0, 0, false);
        if (n == 0 && __qx_sarena->qx_config.qx_zeromalloc == 0) return;
        bool retry;
        null_ok(n, &retry);
        if (!retry) return;
    }
}

static void op_calloc() {
    uint64_t n = pick_size(), k = 1 + below(8), m = n / k + 1;
    for (;;) {
        unsigned char *p = (unsigned char *)calloc(k, m);
        if (p) return track(p, k * m, 0, 0, true);
        bool retry;
        null_ok(k * m, &retry);
        if (!retry) return;
    }
}

static void op_free(uint64_t i) {
    verify(g_live[i], "before free");
    free(g_live[i].p);
    untrack(i);
}

static void op_realloc(uint64_t i, bool zeroing) {
    live_t l = g_live[i];
    verify(l, "before realloc");
    uint64_t n = chance(500) ? pick_size() : (l.n + below(2 * l.n + 64)) / 2 + 1;
    if (l.align && chance(200)) n = l.off ? l.off / 2 : 8; /* below the offset: becomes ordinary */
    for (;;) {
        /* Read at every try: a failed try may have grown the block in place. */
        uint64_t before = mallocblksize(l.p);
        unsigned char *q;
        uint64_t k = 1, m = n;
        if (zeroing) {
            k = 1 + below(4);
            m = n / k + 1;
            q = (unsigned char *)recalloc(l.p, k, m);
        } else {
            q = (unsigned char *)realloc(l.p, n);
        }
        uint64_t nn = k * m;
        if (!q) {
            if (nn == 0) {
                untrack(i);
                return;
            } /* realloc(p, 0) frees */
            verify(l, "after failed realloc");
            bool retry;
            null_ok(nn, &retry);
            if (retry) continue;
            return;
        }
        uint64_t keep = l.n < nn ? l.n : nn, bad = 0;
        if (!qx_same(q, 0, keep, l.tag, &bad))
            fail("realloc %p -> %p (%llu -> %llu): contents lost at %llu", (void *)l.p, (void *)q,
                 (unsigned long long)l.n, (unsigned long long)nn, (unsigned long long)bad);
        if (zeroing && nn > before && !zero(q, before, nn, &bad))
            fail("recalloc %p -> %p: gained byte %llu not zero", (void *)l.p, (void *)q, (unsigned long long)bad);
        if (mallocblksize(q) < nn) fail("realloc gave a block below its size");
        live_t &t = g_live[i];
        g_livebytes += nn - t.n;
        if (g_livebytes > g_peaklive) g_peaklive = g_livebytes;
        if (nn > t.n) f_bytes += nn - t.n;
        t.p = q;
        /* An aligned block keeps its alignment when it moves to a size above
         * its offset; below it becomes an ordinary block. */
        if (t.align && nn >= t.off && ((((uintptr_t)q + t.off) & (t.align - 1)) != 0))
            fail("realloc of aligned %p lost the alignment (%p)", (void *)l.p, (void *)q);
        if (nn < t.off) t.align = t.off = 0;
        qx_fill(q, keep, nn, t.tag);
        t.n = nn;
        return;
    }
}

static void op_aligned(bool withoff) {
    static const uint64_t odd[] = {1, 2, 4};
    uint64_t a = chance(100) ? odd[below(3)] : 1ull << (3 + below(14));
    uint64_t eff = (a & 7) ? a * 8 : a;
    uint64_t n = pick_size();
    if (n == 0) n = 1;
    uint64_t off = withoff ? 8 * below((n < 512 ? n : 512) / 8 + 1) : 0;
    for (;;) {
        unsigned char *p = (unsigned char *)(withoff ? malignoff(a, off, n) : memalign(a, n));
        if (p) return track(p, n, eff, off, false);
        bool retry;
        null_ok(n + 3 * eff, &retry);
        if (!retry) return;
    }
}

static void op_mallopt() {
    f_mallopts++;
    switch (below(opt.check ? 5 : 3)) {
    case 0:
        if (_mallopt(2, int64_t(1 + below(200))) != 0) fail("mallopt 2 refused");
        break;
    case 1:
        if (_mallopt(5, int64_t(4096) << below(8)) != 0) fail("mallopt 5 refused");
        break;
    case 2:
        if (_mallopt(6, int64_t(below(64))) != 0) fail("mallopt 6 refused");
        break;
    case 3:
        if (_mallopt(100, int64_t(below(2))) != 0) fail("mallopt 100 refused");
        break;
    default:
        if (_mallopt(104, int64_t(below(256))) != 0) fail("mallopt 104 refused");
        break;
    }
}

static void op_recycle() {
    int r = recycle();
    if (r == -1) {
        /* The unmap-list table could not be allocated: only acceptable when
         * the heap could not grow. */
        bool retry;
        null_ok(4096, &retry);
        if (retry) r = recycle();
        if (r == -1) return;
    }
    if (r < 0) fail("recycle returned %d", r);
    f_recycled += uint64_t(r);
}

static void random_run(uint64_t ops) {
    for (g_opno = 0; g_opno < ops; g_opno++) {
        uint64_t r = below(1000);
        if (g_trace)
            say("op %llu r=%llu live=%llu\n", (unsigned long long)g_opno, (unsigned long long)r,
                (unsigned long long)g_nlive);
        bool full = g_nlive >= g_maxlive || g_livebytes > LIVEBYTES_MAX;
        if (g_nlive && (full || r < 280)) {
            op_free(below(g_nlive));
        } else if (r < 560) {
            op_malloc();
        } else if (r < 700) {
            if (g_nlive)
                op_realloc(below(g_nlive), false);
            else
                op_malloc();
        } else if (r < 760) {
            op_calloc();
        } else if (r < 820) {
            if (g_nlive)
                op_realloc(below(g_nlive), true);
            else
                op_calloc();
        } else if (r < 880) {
            op_aligned(false);
        } else if (r < 930) {
            op_aligned(true);
        } else if (r < 940) {
            free(nullptr);
            void *z = realloc(nullptr, 0); /* malloc(0): a block only with qx_zeromalloc */
            if (z && __qx_sarena->qx_config.qx_zeromalloc == 0) fail("realloc(null, 0) gave a block");
            free(z);
        } else if (r < 950) {
            op_recycle();
        } else if (r < 960) {
            __qx_collect_garbage(__qx_sarena);
            f_gcs++;
        } else if (r < 965 && opt.addmem) {
            add_memory(logsize(65536, 8u << 20));
        } else if (r < 975 && opt.mallopt) {
            op_mallopt();
        } else if (r < 985) {
            struct qx_mallinfo m = qmallinfo();
            if (m.arena != __qx_sarena->qx_nbheap)
                fail("qmallinfo arena %llu, heap %llu", (unsigned long long)m.arena,
                     (unsigned long long)__qx_sarena->qx_nbheap);
        } else if (r < 990) {
            int t = malloc_trim(below(2) ? 0 : below(4u << 20));
            if (t != 0 && t != 1) fail("malloc_trim returned %d", t);
        } else if (g_nlive) {
            verify(g_live[below(g_nlive)], "spot check");
        }
        f_ops++;
        checkpoint();
    }
}

/* ---------------------------------------------------------------- 2 GiB blocks */

/* Blocks this large are touched one word per 64 KiB: enough to prove that
 * no part moved or was lost, without committing gigabytes of pages while
 * other tests run beside this one. */
static const uint64_t SPARSE = 65536;
static void sparse_fill(unsigned char *p, uint64_t n, uint64_t tag) {
    for (uint64_t i = 0; i + 8 <= n; i += SPARSE) {
        *(qx_patunit_t *)(p + i) = qx_patword(tag, i);
    }
    memset(p + n - 1, (int)(tag & 0xff), 1);
}
static void sparse_verify(unsigned char *p, uint64_t n, uint64_t tag, const char *when) {
    for (uint64_t i = 0; i + 8 <= n; i += SPARSE) {
        if (*(qx_patunit_t *)(p + i) != qx_patword(tag, i))
            fail("%s: %llu-byte block %p damaged at %llu", when, (unsigned long long)n, (void *)p,
                 (unsigned long long)i);
    }
    if (p[n - 1] != (unsigned char)(tag & 0xff)) fail("%s: last byte of %p damaged", when, (void *)p);
}

static void big_run() {
    const uint64_t G = 1ull << 30;
    const uint64_t sizes[] = {2 * G, 2 * G + 4096 + 8, 3 * G - 24, 4 * G + 40};
    unsigned char *p[4];
    for (int i = 0; i < 4; i++) {
        g_opno++;
        p[i] = (unsigned char *)malloc(sizes[i]);
        if (!p[i]) fail("malloc(%llu) failed", (unsigned long long)sizes[i]);
        if (mallocblksize(p[i]) < sizes[i]) fail("mallocblksize below the request");
        sparse_fill(p[i], sizes[i], 100 + i);
        malloc_check();
        f_checks++;
    }
    /* A small block between the big ones keeps them apart. */
    unsigned char *small = (unsigned char *)malloc(100);
    qx_fill(small, 0, 100, 7);
    g_opno++;
    free(p[1]);
    free(p[2]);
    malloc_check();
    __qx_collect_garbage(__qx_sarena);
    malloc_check();
    int r = recycle();
    say("big: recycle returned %d\n", r);
    malloc_check();
    f_checks += 3;
    if (r < 0) fail("recycle of 5 GiB of free blocks returned %d", r);
    sparse_verify(p[0], sizes[0], 100, "after recycle");
    sparse_verify(p[3], sizes[3], 103, "after recycle");
    /* Reuse: the freed memory is mapped again rather than the heap grown. */
    g_opno++;
    uint64_t heap = __qx_sarena->qx_nbheap;
    unsigned char *q = (unsigned char *)calloc(1, 2 * G + 64);
    if (!q) fail("calloc of 2 GiB after recycle failed");
    for (uint64_t i = 0; i < 2 * G + 64; i += 4096)
        if (q[i]) fail("calloc'd 2 GiB block not zero at %llu", (unsigned long long)i);
    if (__qx_sarena->qx_nbheap != heap && !opt.nozero)
        fail("2 GiB served by growing the heap by %llu bytes, not from the 5 GiB recycled",
             (unsigned long long)(__qx_sarena->qx_nbheap - heap));
    sparse_fill(q, 2 * G + 64, 200);
    malloc_check();
    /* Grow a big block in place or by moving; contents stay. */
    g_opno++;
    unsigned char *z = (unsigned char *)realloc(p[0], 2 * G + (G / 2));
    if (!z) fail("realloc of 2 GiB to 2.5 GiB failed");
    sparse_verify(z, sizes[0], 100, "after realloc");
    p[0] = z;
    malloc_check();
    f_checks += 2;
    sparse_verify(p[3], sizes[3], 103, "before free");
    free(p[3]);
    free(p[0]);
    sparse_verify(q, 2 * G + 64, 200, "before free");
    free(q);
    if (!qx_same(small, 0, 100, 7, &heap)) fail("small block damaged");
    free(small);
    r = recycle();
    say("big: final recycle returned %d\n", r);
    malloc_check();
    f_checks++;
    f_ops += 14;
    f_bytes += sizes[0] + sizes[1] + sizes[2] + sizes[3] + 2 * G + 64;
    /* All four big blocks were live at once. */
    g_peaklive = sizes[0] + sizes[1] + sizes[2] + sizes[3] + 100;
}

/* ---------------------------------------------------------------- main */

int main(int argc, char **argv) {
    if (argc < 3) {
        say("usage: stress_driver SEED OPS [check] [mallopt] [noquick] [addmem] [rlimit=N] [nozero] "
            "[munmapfail=P] [madvisefail=P] [maxlive=N] [grain=N] [big]\n");
        return 2;
    }
    g_seed = strtoull(argv[1], nullptr, 0);
    uint64_t ops = strtoull(argv[2], nullptr, 0);
    /* Long runs: QX_STRESS_SCALE multiplies the operation count. */
    if (const char *sc = getenv("QX_STRESS_SCALE")) ops *= strtoull(sc, nullptr, 0) ?: 1;
    for (int i = 3; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "check"))
            opt.check = true;
        else if (!strcmp(a, "mallopt"))
            opt.mallopt = true;
        else if (!strcmp(a, "noquick"))
            opt.noquick = true;
        else if (!strcmp(a, "addmem"))
            opt.addmem = true;
        else if (!strcmp(a, "nozero"))
            opt.nozero = true;
        else if (!strcmp(a, "big"))
            opt.big = true;
        else if (!strncmp(a, "rlimit=", 7))
            opt.rlimit = strtoull(a + 7, nullptr, 0);
        else if (!strncmp(a, "grain=", 6))
            opt.grain = strtoull(a + 6, nullptr, 0);
        else if (!strncmp(a, "munmapfail=", 11))
            opt.munmapfail = unsigned(atoi(a + 11));
        else if (!strncmp(a, "madvisefail=", 12))
            opt.madvisefail = unsigned(atoi(a + 12));
        else if (!strncmp(a, "maxlive=", 8))
            g_maxlive = strtoull(a + 8, nullptr, 0);
        else {
            say("unknown option %s\n", a);
            return 2;
        }
    }
    if (g_maxlive > MAXLIVE) g_maxlive = MAXLIVE;
    g_rng = g_seed * 0x2545F4914F6CDD1Dull + 1;
    g_trace = getenv("QX_TRACE") != nullptr; /* one line per operation, for reproducers */

    if (opt.noquick) {
        if (__qx_sarena->qx_inited) fail("the arena exists before main: quick arenas cannot be switched off");
        if (_mallopt(1, 0) != 0) fail("_mallopt(1, 0) before the first allocation refused");
    }
    if (opt.grain) {
        if (__qx_sarena->qx_inited) fail("the arena exists before main: the grain cannot be changed");
        if (_mallopt(3, int64_t(opt.grain)) != 0) fail("_mallopt(3, %llu) refused", (unsigned long long)opt.grain);
    }
    if (opt.nozero) qx_zerofd = -2;
    if (opt.rlimit) {
        struct rlimit rl = {opt.rlimit, opt.rlimit};
        if (setrlimit(RLIMIT_DATA, &rl)) fail("setrlimit");
    }
    if (opt.addmem) {
        g_resvlen = 16ull << 30;
        void *m = mmap(nullptr, g_resvlen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) fail("cannot reserve memory for addmem");
        g_resv = (unsigned char *)m;
    }
    /* Create the arena and note what start-up left in use. */
    free(malloc(1));
    lost_bytes(true);
    g_maxfast = uint64_t(__qx_sarena->qx_maxfast);
    if (opt.noquick && g_maxfast != 0) fail("quick arenas still on after _mallopt(1, 0)");
    if (opt.grain && uint64_t(__qx_sarena->qx_grain) != opt.grain)
        fail("grain %lld after _mallopt(3)", (long long)__qx_sarena->qx_grain);

    if (opt.big)
        big_run();
    else
        random_run(ops);

    /* The end: every live block intact, all of them freed, nothing lost. */
    g_opno = ~0ull;
    for (uint64_t i = 0; i < g_nlive; i++) verify(g_live[i], "at the end");
    while (g_nlive) op_free(g_nlive - 1);
    malloc_check();
    __qx_collect_garbage(__qx_sarena);
    malloc_check();
    f_checks += 2;
    /* The statistics settle the quick arenas' caches: a holding block kept
     * for its cached slots goes back there. */
    (void)qmallinfo();
    uint64_t lost = lost_bytes(false);
    qx_arena_t *a = __qx_sarena;
    /* Blocks in use are not all: memory kept but neither usable nor given
     * back fails the run too. */
    uint64_t gone, kept;
    qx_region_pages(a, &gone, &kept);
    if (kept) fail("%llu bytes of unmapped regions are still mapped", (unsigned long long)kept);
    uint64_t held = qx_heap_held(a), limit = qx_heap_limit(g_peaklive, f_added);
    if (held > limit)
        fail("the heap holds %llu bytes, above %llu for at most %llu bytes live", (unsigned long long)held,
             (unsigned long long)limit, (unsigned long long)g_peaklive);
    /* What stays resident once everything is freed and trimmed: where the
     * heap gives memory back, the pages of the library's own records and
     * of the small free blocks between them only. */
    int trimmed = malloc_trim(0);
    if (trimmed != 0 && trimmed != 1) fail("malloc_trim returned %d", trimmed);
    malloc_check();
    uint64_t resident = qx_heap_resident(a), reslimit = qx_resident_limit(a);
    if (a->qx_giveback && !opt.madvisefail && resident > reslimit)
        fail("%llu bytes of the heap stay resident after everything was freed and trimmed, above %llu",
             (unsigned long long)resident, (unsigned long long)reslimit);
    char line[512];
    int len = snprintf(
        line, sizeof line,
        "stress seed=%llu ops=%llu checks=%llu bytes=%llu nulls=%llu recycled=%llu added=%llu mallopts=%llu "
        "gcs=%llu munmapfails=%u madvisefails=%u heap=%llu held=%llu resident=%llu peaklive=%llu "
        "maxfast=%lld lost=%llu\n",
        (unsigned long long)g_seed, (unsigned long long)f_ops, (unsigned long long)f_checks,
        (unsigned long long)f_bytes, (unsigned long long)f_nulls, (unsigned long long)f_recycled,
        (unsigned long long)f_added, (unsigned long long)f_mallopts, (unsigned long long)f_gcs, g_munmap_calls,
        g_madvise_calls, (unsigned long long)a->qx_nbheap, (unsigned long long)held, (unsigned long long)resident,
        (unsigned long long)g_peaklive, (long long)a->qx_maxfast, (unsigned long long)lost);
    say("%s", line);
    if (!lost) log_figures(line, len);
    if (lost) fail("%llu bytes lost", (unsigned long long)lost);
    say("OK\n");
    return 0;
}
