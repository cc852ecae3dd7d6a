/*
 * qx_prof.cpp - the sampled heap profiler (QXMALLOC_PROF=1).
 *
 * On average one allocation per QXMALLOC_PROF's mean bytes (512 KiB) is
 * sampled: its call stack, its block, its arena.  The profile says which
 * code holds the live bytes and which code allocated how much since the
 * start, as estimates without bias, in the text heap-profile format pprof
 * reads; the heap map joins the same samples to the blocks it draws.
 *
 * The sampling law.  Allocated bytes form one stream per thread; sampling
 * points fall on it at exponentially distributed distances of the mean
 * (each thread's countdown, qx_ptls.left), and a block holding at least one
 * point is sampled.  A block of n bytes is so sampled with probability
 * p = 1 - exp(-n/mean), independently of every other block, and a sample
 * stands for 1/p blocks and n/p bytes: summed over the samples of a site,
 * the bytes of its live blocks (and of all it allocated) are estimated
 * without bias.  Each sample carries its own weight, so a site mixing block
 * sizes is weighted exactly; the profile is written with the weights
 * applied (type "heapprofile": pprof scales nothing).
 *
 * The hooks.  With the profiler on every arena's fast-path flag is off, so
 * each call takes its slow entry, where these hooks run: the allocations
 * (qx_prof_malloc, qx_prof_realloc, qx_prof_malignoff) wrap the call and
 * count its bytes down (a resize in place only what it grew by); a free
 * forgets a sampled block (qx_prof_forget).  On an arena with nothing else
 * to do (qx_pplain: no debug mode, checking mode, clearing or recycle
 * pending) malloc and free run the fast path's bodies here themselves; a
 * thread's calls take such a route from the threaded hit paths as well
 * (qx_prof_counted: the owner's quick allocation, counted out of its arena
 * before the countdown, so that a sample unwinds outside the arena).
 * Off, nothing here runs and the hit paths are the plain ones.  A call
 * inside a wrapped call (realloc's own malloc and free, the unwinder's first
 * load) is not counted again (qx_prof_inside).
 *
 * Invariants:
 *  - nothing here calls malloc: the tables are mapped directly, outside
 *    every arena and its statistics, and grow by a new mapping;
 *  - the only state shared by every call is read-only until a sample is
 *    taken or forgotten: each thread counts down alone, and a free looks at
 *    one byte of the filter (qx_pfilt), non-zero only where a sampled block
 *    may lie, before it takes the profiler's lock;
 *  - the profiler's lock (qx_plk) is the last taken: its holder waits for no
 *    arena, and stacks are captured before it is taken;
 *  - stacks come from the library's own walk of the unwind tables
 *    (qx_unwind), which allocates nothing and loads nothing; a stack ends
 *    where a frame cannot be followed.  A frame-pointer walk would need
 *    every program built with frame pointers;
 *  - samples go to the shared table when taken: a thread that ends or a
 *    fork loses none; the lock is held across a fork (taken after every
 *    arena, by their own handler) and released in both processes;
 *  - a profile is written once per process at exit (the pid is claimed
 *    first), and on the user's signal: from the handler when the lock is
 *    free, else by the next allocation; the peak's, while the program runs,
 *    each time the peak rises an eighth above the one last written, from
 *    inside the allocation that raised it (under the lock, with nothing
 *    but system calls).
 */
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qx_entry.h"
#include "qx_platform.h"

extern "C" {

uint8_t qx_prof_on;

#define QX_PROF_MEAN 524288u /* default bytes between two samples, on average */
#define QX_PROF_DEPTH 40     /* frames captured                               */
#define QX_PROF_KEEP 32      /* frames kept of a stack, below the library's   */
#define QX_PROF_FILTBITS 11  /* the free filter's first size: 2^11 counters   */
#define QX_PROF_FILTMAX 22   /* and its largest                               */
#define QX_PROF_WSCALE 1024  /* count weights are kept in 1/1024ths           */
#define QX_PROF_PEAKSTEP 50  /* a new peak is kept 1/50 above the last one    */

/* Blocks from a count weight, at least 1 for any sample. */
QX_INLINE uint64_t qx_pcount_of(uint64_t wn) {
    uint64_t c = (wn + QX_PROF_WSCALE / 2) / QX_PROF_WSCALE;
    return c ? c : wn != 0;
}

/* ------------------------------------------------------------------------
 * Per thread.
 * ------------------------------------------------------------------------ */

typedef struct qx_ptls_t {
    int64_t left; /* bytes until the next sampling point */
    uint64_t rng; /* xorshift state                      */
    uint8_t seeded;
} qx_ptls_t;

static __thread qx_ptls_t qx_ptls __attribute__((tls_model("initial-exec")));
/* 1 inside a counted call: its parts (realloc's malloc and free, the
 * unwinder's first load) are not counted again. */
__thread uint8_t qx_prof_inside __attribute__((tls_model("initial-exec")));

/* ------------------------------------------------------------------------
 * Arithmetic without the maths library.
 * ------------------------------------------------------------------------ */

static const double qx_ln2 = 0.69314718055994530942;

/* ln u for u in (0, 1]. */
static double qx_pln(double u) {
    uint64_t b;
    memcpy(&b, &u, 8);
    int e = int((b >> 52) & 0x7ff) - 1023;
    b = (b & ((uint64_t(1) << 52) - 1)) | (uint64_t(1023) << 52);
    double m;
    memcpy(&m, &b, 8);
    if (m > 1.4142135623730951) m *= 0.5, e++;
    double t = (m - 1) / (m + 1), t2 = t * t;
    double s = 2 * t * (1 + t2 * (1.0 / 3 + t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9 + t2 * (1.0 / 11))))));
    return s + e * qx_ln2;
}

/* 1 - exp(-x) for x >= 0, accurate for small x too. */
static double qx_poneminus(double x) {
    if (x > 40) return 1;
    if (x < 0.5) {
        double term = x, sum = x;
        for (int k = 2; k <= 16; k++) term *= -x / k, sum += term;
        return sum;
    }
    int k = int(x / qx_ln2);
    double r = -(x - k * qx_ln2); /* in (-ln 2, 0] */
    double term = 1, e = 1;
    for (int i = 1; i <= 18; i++) term *= r / i, e += term;
    while (k-- > 0) e *= 0.5;
    return 1 - e;
}

static uint64_t qx_prng(qx_ptls_t *t) {
    uint64_t x = t->rng;
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    t->rng = x;
    return x * 0x2545f4914f6cdd1dull;
}

static uint64_t qx_pmean = QX_PROF_MEAN;

/* The distance to the next sampling point: exponential of the mean. */
static int64_t qx_pdraw(qx_ptls_t *t) {
    double u = double((qx_prng(t) >> 11) + 1) * (1.0 / 9007199254740992.0); /* (0, 1] */
    double d = -qx_pln(u) * double(qx_pmean);
    if (d > 4e18) d = 4e18;
    return int64_t(d) + 1;
}

static void qx_pseed(qx_ptls_t *t) {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    uint64_t s = (uint64_t(hi) << 32 | lo) ^ (uint64_t)(uintptr_t)t * 0x9e3779b97f4a7c15ull ^ uint64_t(getpid()) << 17;
    t->rng = s ? s : 0x853c49e6748fea9bull;
    for (int i = 0; i < 4; i++) qx_prng(t);
    t->left = qx_pdraw(t);
    t->seeded = 1;
}

/* ------------------------------------------------------------------------
 * The lock: a flag, spun on with a yield.  The signal handler only tries it.
 * ------------------------------------------------------------------------ */

static int32_t qx_plk;

static int qx_ptry(void) { return __atomic_exchange_n(&qx_plk, 1, __ATOMIC_ACQUIRE) == 0; }
static void qx_plock(void) {
    for (int spins = 0; !qx_ptry(); spins++) {
        while (__atomic_load_n(&qx_plk, __ATOMIC_RELAXED)) {
            if (++spins > 64)
                sched_yield();
            else
                __builtin_ia32_pause();
        }
    }
}
static void qx_punlock(void) { __atomic_store_n(&qx_plk, 0, __ATOMIC_RELEASE); }

/* ------------------------------------------------------------------------
 * Tables, mapped directly.
 * ------------------------------------------------------------------------ */

static void *qx_pmap(uint64_t len) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

/* A site: one call stack in one arena, with the weighted totals of its
 * samples (counts in 1/QX_PROF_WSCALE, bytes) live now, allocated since the
 * start, and both at the peak kept. */
typedef struct qx_psite_t {
    uint64_t hash;
    uint32_t depth, arena;
    uint32_t pc0;  /* first frame in qx_ppcs */
    uint32_t next; /* hash chain (index + 1; 0 ends it) */
    uint64_t inuse_n, inuse_b, alloc_n, alloc_b;
    uint64_t peak_n, peak_b, peakalloc_n, peakalloc_b;
} qx_psite_t;

/* A live sampled block. */
typedef struct qx_psample_t {
    uintptr_t addr; /* 0: empty slot */
    uint64_t size;  /* bytes asked for */
    uint64_t wb;    /* bytes it stands for */
    uint32_t wn;    /* blocks it stands for, in 1/QX_PROF_WSCALE */
    uint32_t site;
} qx_psample_t;

static struct {
    qx_psite_t *sites;
    uint32_t nsites, capsites;
    uint32_t *heads; /* site hash heads, capsites * 2 of them */
    uint64_t *pcs;
    uint64_t npcs, cappcs;
    qx_psample_t *smp; /* open addressing on the address, linear probing */
    uint64_t nsmp, capsmp;
    uint64_t live_b, peak_b;  /* estimated bytes live now, and at the kept peak */
    uint64_t taken;           /* samples taken */
    uintptr_t selflo, selfhi; /* the library's own code */
} qx_pt;

/* One byte per address bucket: the live samples hashed there (sticking at
 * 255).  Read without the lock by every free.  It grows with the live
 * samples (a new one filled from the table, then published); an old one is
 * never unmapped, as a free may still be reading it. */
typedef struct qx_pfilt_t {
    uint32_t shift; /* 64 - log2 of the buckets */
    uint8_t c[];
} qx_pfilt_t;
static qx_pfilt_t *qx_pfilt;

QX_INLINE uint64_t qx_paddrhash(uintptr_t p) { return (uint64_t)p * 0x9e3779b97f4a7c15ull; }
QX_INLINE uint8_t *qx_pfiltof(qx_pfilt_t *f, const void *p) { return &f->c[qx_paddrhash((uintptr_t)p) >> f->shift]; }

static qx_pfilt_t *qx_pfiltmake(uint32_t bits) {
    qx_pfilt_t *f = (qx_pfilt_t *)qx_pmap(sizeof(qx_pfilt_t) + (uint64_t(1) << bits));
    if (f) f->shift = 64 - bits;
    return f;
}

QX_INLINE void qx_pfiltadd(qx_pfilt_t *f, const void *p, int d) {
    uint8_t *c = qx_pfiltof(f, p);
    uint8_t v = __atomic_load_n(c, __ATOMIC_RELAXED);
    if (v != 255) __atomic_store_n(c, uint8_t(v + d), __ATOMIC_RELAXED);
}

/* Grows a table to cap elements of size sz (the old contents copied):
 * 0 when no memory is left, and the table stays as it was. */
static int qx_pgrow(void **tab, uint64_t oldcap, uint64_t cap, uint64_t sz, int copy) {
    void *n = qx_pmap(cap * sz);
    if (!n) return 0;
    if (*tab) {
        if (copy) memcpy(n, *tab, oldcap * sz);
        munmap(*tab, oldcap * sz);
    }
    *tab = n;
    return 1;
}

static uint64_t qx_psitehash(void *const *pc, uint32_t depth, uint32_t arena) {
    uint64_t h = 0xcbf29ce484222325ull ^ arena;
    for (uint32_t i = 0; i < depth; i++) h = (h ^ (uint64_t)(uintptr_t)pc[i]) * 0x100000001b3ull, h ^= h >> 29;
    return h ? h : 1;
}

static void qx_prehead(void) {
    memset(qx_pt.heads, 0, uint64_t(qx_pt.capsites) * 2 * sizeof(uint32_t));
    uint32_t mask = qx_pt.capsites * 2 - 1;
    for (uint32_t i = 0; i < qx_pt.nsites; i++) {
        qx_psite_t *s = &qx_pt.sites[i];
        s->next = qx_pt.heads[s->hash & mask];
        qx_pt.heads[s->hash & mask] = i + 1;
    }
}

/* The site of a stack in an arena, made when new; UINT32_MAX when the
 * tables cannot grow.  Under the lock. */
static uint32_t qx_psiteof(void *const *pc, uint32_t depth, uint32_t arena) {
    uint64_t h = qx_psitehash(pc, depth, arena);
    if (qx_pt.capsites) {
        for (uint32_t i = qx_pt.heads[h & (qx_pt.capsites * 2 - 1)]; i; i = qx_pt.sites[i - 1].next) {
            qx_psite_t *s = &qx_pt.sites[i - 1];
            if (s->hash == h && s->depth == depth && s->arena == arena &&
                memcmp(&qx_pt.pcs[s->pc0], pc, depth * sizeof(uint64_t)) == 0)
                return i - 1;
        }
    }
    if (qx_pt.nsites == qx_pt.capsites) {
        uint32_t cap = qx_pt.capsites ? qx_pt.capsites * 2 : 16;
        void *heads = qx_pmap(uint64_t(cap) * 2 * sizeof(uint32_t));
        if (!heads) return UINT32_MAX;
        if (!qx_pgrow((void **)&qx_pt.sites, qx_pt.capsites, cap, sizeof(qx_psite_t), 1)) {
            munmap(heads, uint64_t(cap) * 2 * sizeof(uint32_t));
            return UINT32_MAX;
        }
        if (qx_pt.heads) munmap(qx_pt.heads, uint64_t(qx_pt.capsites) * 2 * sizeof(uint32_t));
        qx_pt.heads = (uint32_t *)heads;
        qx_pt.capsites = cap;
        qx_prehead();
    }
    if (qx_pt.npcs + depth > qx_pt.cappcs) {
        uint64_t cap = qx_pt.cappcs ? qx_pt.cappcs * 2 : 256;
        while (cap < qx_pt.npcs + depth) cap *= 2;
        if (cap > UINT32_MAX || !qx_pgrow((void **)&qx_pt.pcs, qx_pt.cappcs, cap, sizeof(uint64_t), 1))
            return UINT32_MAX;
        qx_pt.cappcs = cap;
    }
    uint32_t i = qx_pt.nsites++;
    qx_psite_t *s = &qx_pt.sites[i];
    memset(s, 0, sizeof *s);
    s->hash = h;
    s->depth = depth;
    s->arena = arena;
    s->pc0 = uint32_t(qx_pt.npcs);
    memcpy(&qx_pt.pcs[qx_pt.npcs], pc, depth * sizeof(uint64_t));
    qx_pt.npcs += depth;
    uint32_t mask = qx_pt.capsites * 2 - 1;
    s->next = qx_pt.heads[h & mask];
    qx_pt.heads[h & mask] = i + 1;
    return i;
}

/* The live-sample table: open addressing on the address. */
static uint64_t qx_pslot(uintptr_t addr) { return qx_paddrhash(addr) >> 20 & (qx_pt.capsmp - 1); }

static int64_t qx_pfind(uintptr_t addr) {
    if (!qx_pt.capsmp) return -1;
    for (uint64_t i = qx_pslot(addr);; i = (i + 1) & (qx_pt.capsmp - 1)) {
        if (qx_pt.smp[i].addr == addr) return int64_t(i);
        if (!qx_pt.smp[i].addr) return -1;
    }
}

static void qx_pput(const qx_psample_t *s) {
    uint64_t i = qx_pslot(s->addr);
    while (qx_pt.smp[i].addr) i = (i + 1) & (qx_pt.capsmp - 1);
    qx_pt.smp[i] = *s;
}

static int qx_pmakeroom(void) {
    if ((qx_pt.nsmp + 1) * 2 <= qx_pt.capsmp) return 1;
    uint64_t cap = qx_pt.capsmp ? qx_pt.capsmp * 2 : 64;
    qx_psample_t *old = qx_pt.smp, *n = (qx_psample_t *)qx_pmap(cap * sizeof(qx_psample_t));
    if (!n) return 0;
    uint64_t oldcap = qx_pt.capsmp;
    qx_pt.smp = n;
    qx_pt.capsmp = cap;
    for (uint64_t i = 0; i < oldcap; i++)
        if (old[i].addr) qx_pput(&old[i]);
    if (old) munmap(old, oldcap * sizeof(qx_psample_t));
    return 1;
}

/* Removes slot i, shifting back the entries of its probe run. */
static void qx_perase(uint64_t i) {
    uint64_t mask = qx_pt.capsmp - 1;
    for (uint64_t j = (i + 1) & mask; qx_pt.smp[j].addr; j = (j + 1) & mask) {
        uint64_t home = qx_pslot(qx_pt.smp[j].addr);
        /* j's entry may move to i when its home does not lie in (i, j]. */
        if (((j - home) & mask) >= ((j - i) & mask)) {
            qx_pt.smp[i] = qx_pt.smp[j];
            i = j;
        }
    }
    qx_pt.smp[i].addr = 0;
    qx_pt.nsmp--;
}

/* ------------------------------------------------------------------------
 * Samples.
 * ------------------------------------------------------------------------ */

static uint64_t qx_pwritten; /* the peak last written to its file, 0: none */
static void qx_pwritepeak(uint64_t seq);

/* The live bytes rose: a peak more than QX_PROF_PEAKSTEP above the kept
 * one is kept; one an eighth above the last written (from eight means up)
 * is written at once, so that a process that never exits normally leaves
 * its peak.  Under the lock. */
static void qx_ppeak(void) {
    if (qx_pt.live_b <= qx_pt.peak_b + qx_pt.peak_b / QX_PROF_PEAKSTEP) return;
    qx_pt.peak_b = qx_pt.live_b;
    for (uint32_t i = 0; i < qx_pt.nsites; i++) {
        qx_psite_t *s = &qx_pt.sites[i];
        s->peak_n = s->inuse_n, s->peak_b = s->inuse_b;
        s->peakalloc_n = s->alloc_n, s->peakalloc_b = s->alloc_b;
    }
    if (qx_pt.peak_b >= 8 * qx_pmean && qx_pt.peak_b > qx_pwritten + qx_pwritten / 8) qx_pwritepeak(0);
}

/* Forgets the sample of block p, under the lock. */
static void qx_pdrop(uintptr_t p) {
    int64_t i = qx_pfind(p);
    if (i < 0) return;
    qx_psample_t *s = &qx_pt.smp[i];
    qx_psite_t *st = &qx_pt.sites[s->site];
    st->inuse_n -= s->wn;
    st->inuse_b -= s->wb;
    qx_pt.live_b -= s->wb;
    qx_pfiltadd(qx_pfilt, (void *)p, -1);
    qx_perase(uint64_t(i));
}

/* A filter four times as large once the live samples reach a quarter of
 * its buckets; under the lock. */
static void qx_pfiltgrow(void) {
    uint32_t bits = 64 - qx_pfilt->shift;
    if (bits >= QX_PROF_FILTMAX || qx_pt.nsmp < (uint64_t(1) << bits) / 4) return;
    qx_pfilt_t *f = qx_pfiltmake(bits + 2 < QX_PROF_FILTMAX ? bits + 2 : QX_PROF_FILTMAX);
    if (!f) return;
    for (uint64_t i = 0; i < qx_pt.capsmp; i++)
        if (qx_pt.smp[i].addr) qx_pfiltadd(f, (void *)qx_pt.smp[i].addr, 1);
    __atomic_store_n(&qx_pfilt, f, __ATOMIC_RELEASE);
}

static uint8_t qx_pwarm;

static void qx_pselfrange(void);

/* The block p of n bytes, from arena arena, holds a sampling point. */
static QX_COLD __attribute__((noinline)) void qx_psample(void *p, uint64_t n, uint32_t arena) {
    int e = errno;
    void *pc[QX_PROF_DEPTH];
    uint8_t inside = qx_prof_inside;
    qx_prof_inside = 1;
    if (QX_UNLIKELY(!__atomic_load_n(&qx_pwarm, __ATOMIC_ACQUIRE))) {
        qx_pselfrange();
        __atomic_store_n(&qx_pwarm, 1, __ATOMIC_RELEASE);
    }
    int d = qx_unwind(pc, QX_PROF_DEPTH, nullptr);
    qx_prof_inside = inside;
    int skip = 0;
    while (skip < d && (uintptr_t)pc[skip] >= qx_pt.selflo && (uintptr_t)pc[skip] < qx_pt.selfhi) skip++;
    uint32_t depth = uint32_t(d - skip);
    if (depth > QX_PROF_KEEP) depth = QX_PROF_KEEP;

    double pr = qx_poneminus(double(n) / double(qx_pmean));
    qx_psample_t s;
    s.addr = (uintptr_t)p;
    s.size = n;
    s.wb = uint64_t(double(n) / pr + 0.5);
    double wn = double(QX_PROF_WSCALE) / pr + 0.5;
    s.wn = wn > 4e9 ? 4000000000u : uint32_t(wn);

    qx_plock();
    int64_t old = qx_pfind(s.addr);
    if (old >= 0) qx_pdrop(s.addr); /* a block the profiler missed the free of */
    s.site = qx_psiteof(pc + skip, depth, arena);
    if (s.site != UINT32_MAX && qx_pmakeroom()) {
        qx_psite_t *st = &qx_pt.sites[s.site];
        st->inuse_n += s.wn, st->inuse_b += s.wb;
        st->alloc_n += s.wn, st->alloc_b += s.wb;
        qx_pt.live_b += s.wb;
        qx_pt.taken++;
        qx_pput(&s);
        qx_pt.nsmp++;
        qx_pfiltadd(qx_pfilt, p, 1);
        qx_pfiltgrow();
        qx_ppeak();
    }
    qx_punlock();
    errno = e;
}

/* The countdown of block p of n bytes reached zero.  A thread's first
 * countdown (left 0, nothing drawn yet: a new thread, or a child after a
 * fork) only seeds it and counts n down from the first point drawn. */
static QX_COLD __attribute__((noinline)) void qx_ppoint(void *p, uint64_t n, qx_arena_t *a) {
    qx_ptls_t *t = &qx_ptls;
    if (QX_UNLIKELY(!t->seeded)) {
        qx_pseed(t);
        t->left -= int64_t(n);
        if (t->left > 0) return;
    }
    t->left = qx_pdraw(t);
    qx_psample(p, n, uint32_t(a->qx_aindex));
}

/* n bytes handed out at p: the thread's countdown. */
QX_INLINE void qx_pcount(void *p, uint64_t n, qx_arena_t *a) {
    qx_ptls_t *t = &qx_ptls;
    t->left -= int64_t(n);
    if (QX_LIKELY(t->left > 0)) return;
    qx_ppoint(p, n, a);
}

/* Block p, resized in place to n bytes, keeps its sample (its size
 * brought up to date); the bytes it grew by are counted down, and a point
 * among them samples it anew at its new size. */
static void qx_pgrown(void *p, uint64_t n, uint64_t grew, qx_arena_t *a) {
    qx_ptls_t *t = &qx_ptls;
    if (QX_UNLIKELY(!t->seeded)) qx_pseed(t);
    t->left -= int64_t(grew);
    if (t->left <= 0) {
        qx_ppoint(p, n, a);
        return;
    }
    if (QX_LIKELY(__atomic_load_n(qx_pfiltof(__atomic_load_n(&qx_pfilt, __ATOMIC_ACQUIRE), p), __ATOMIC_RELAXED) == 0))
        return;
    qx_plock();
    int64_t i = qx_pfind((uintptr_t)p);
    if (i >= 0) qx_pt.smp[i].size = n;
    qx_punlock();
}

static volatile sig_atomic_t qx_ppending;
static void qx_pdump_pending(void);

/* 1 when a sampled block may lie at p (the filter's byte is not 0). */
QX_INLINE int qx_pmaybe(const void *p) {
    return __atomic_load_n(qx_pfiltof(__atomic_load_n(&qx_pfilt, __ATOMIC_ACQUIRE), p), __ATOMIC_RELAXED) != 0;
}

/* Forgets p's sample where the filter says it may have one. */
static QX_COLD __attribute__((noinline)) void qx_pforget_maybe(void *p) {
    if (qx_prof_inside || !p) return;
    qx_plock();
    qx_pdrop((uintptr_t)p);
    qx_punlock();
}

void qx_prof_forget(void *p) {
    if (QX_UNLIKELY(qx_pmaybe(p))) qx_pforget_maybe(p);
}

/* The profiler's calls run the fast path's bodies themselves on an arena
 * with nothing else to do. */
QX_INLINE int qx_pplain(const qx_arena_t *a) { return qx_prof_plain(a); }

void *qx_prof_counted(qx_arena_t *a, void *p, uint64_t n) {
    if (QX_LIKELY(p != nullptr)) qx_pcount(p, n, a);
    if (QX_UNLIKELY(qx_ppending)) qx_pdump_pending();
    return p;
}

/* A slot p of n bytes taken by the hit below, whose countdown reached
 * zero or which finds a profile asked for. */
static QX_COLD __attribute__((noinline)) void *qx_pafter(void *p, uint64_t n, qx_arena_t *a) {
    if (qx_ptls.left <= 0) qx_ppoint(p, n, a);
    if (QX_UNLIKELY(qx_ppending)) qx_pdump_pending();
    return p;
}

static __attribute__((noinline)) void *qx_prof_malloc_full(qx_arena_t *a, uint64_t n);

/* The hit: a quick slot at hand, counted down, without a call or a frame;
 * anything else, the full hook. */
void *qx_prof_malloc(qx_arena_t *a, uint64_t n) {
    if (QX_LIKELY(!qx_prof_inside) && QX_LIKELY(qx_pplain(a)) && QX_LIKELY(n - 1 < (uint64_t)a->qx_maxfast)) {
        qx_qarena_t *r = ((qx_qentry_t *)a->qx_base + qx_quickclass(a, n))->qx_qarena;
        void *p;
        if (QX_LIKELY(r != nullptr) && QX_LIKELY(qxq_take(r, &p))) {
            qx_ptls_t *t = &qx_ptls;
            t->left -= int64_t(n);
            if (QX_LIKELY(t->left > 0) && QX_LIKELY(!qx_ppending)) return p;
            return qx_pafter(p, n, a);
        }
    }
    return qx_prof_malloc_full(a, n);
}

static __attribute__((noinline)) void *qx_prof_malloc_full(qx_arena_t *a, uint64_t n) {
    if (QX_UNLIKELY(qx_prof_inside)) return qx_malloc_plain(a, n);
    void *p;
    /* The fast path's bodies call no entry: nothing inside them is
     * counted, so the call is not marked as inside. */
    if (QX_LIKELY(qx_pplain(a)) && QX_LIKELY(n - 1 < (uint64_t)a->qx_maxfast)) {
        p = qxq_alloc(a, qx_quickclass(a, n), n);
    } else if (qx_pplain(a) && n - 1 < QX_MAXREQ) {
        p = qxl_malloc(n, a);
    } else {
        qx_prof_inside = 1;
        p = qx_malloc_plain(a, n);
        qx_prof_inside = 0;
    }
    if (p) qx_pcount(p, n, a);
    if (QX_UNLIKELY(qx_ppending)) qx_pdump_pending();
    return p;
}

/* A block of a plain arena given back as the fast path would.  A zero
 * owner word (a freed block whose header's page went back) is not
 * followed: the slow path reports it. */
QX_INLINE void qx_pfree_plain(qx_arena_t *a, void *p) {
    uint8_t *own = qx_ownerof(p);
    if (QX_LIKELY(own != nullptr) && QX_LIKELY(*own == QX_CLASS_QUICK)) return qxq_release(p, (qx_qhold_t *)own);
    if (own && *own == QX_CLASS_INUSE) return qx_genfree((qx_arena_t *)own, p);
    qx_free_unprofiled(a, p);
}

/* A block the filter says may be sampled, or an arena that is not plain. */
static QX_COLD __attribute__((noinline)) void qx_prof_free_other(qx_arena_t *a, void *p) {
    if (!qx_pplain(a)) return qx_free_unprofiled(a, p);
    qx_pforget_maybe(p);
    qx_pfree_plain(a, p);
}

/* The hit: a block the filter clears on a plain arena, without a frame. */
void qx_prof_free(qx_arena_t *a, void *p) {
    if (QX_LIKELY(qx_pplain(a)) && QX_LIKELY(!qx_pmaybe(p))) return qx_pfree_plain(a, p);
    qx_prof_free_other(a, p);
}

void *qx_prof_realloc(qx_arena_t *a, void *p, uint64_t n) {
    /* The usable size before: what the block already had (read only where
     * the entries trust the pointer as they are). */
    uint64_t had = UINT64_MAX;
    if (QX_LIKELY(qx_pplain(a))) {
        uint8_t k = qx_ptrclass(p);
        if (k == QX_CLASS_QUICK || k == QX_CLASS_INUSE || k == QX_CLASS_ALIGN) had = qx_usable(p, k);
    }
    qx_prof_inside = 1;
    void *q = qx_realloc_entry(a, p, n);
    qx_prof_inside = 0;
    /* A block that moved: the old one is gone, its sample with it, and the
     * new one is an allocation of n bytes.  One resized in place is still
     * the caller's: only what it grew by is allocated.  A refused resize
     * changes nothing. */
    if (q == p && had != UINT64_MAX) {
        qx_pgrown(q, n, n > had ? n - had : 0, a);
    } else if (q) {
        qx_prof_forget(p);
        qx_pcount(q, n, a);
    }
    if (QX_UNLIKELY(qx_ppending)) qx_pdump_pending();
    return q;
}

void *qx_prof_malignoff(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    qx_prof_inside = 1;
    void *p = qx_malignoff_entry(a, align, off, n);
    qx_prof_inside = 0;
    if (p) qx_pcount(p, n, a);
    if (QX_UNLIKELY(qx_ppending)) qx_pdump_pending();
    return p;
}

/* The samples for tools (the heap map): every site, then every live
 * sample, under the lock. */
int64_t _malloc_prof_walk(qx_profwalkfn_t fn, void *ctx) {
    if (!qx_prof_on || !fn) return -1;
    int64_t calls = 0;
    qx_plock();
    for (uint32_t i = 0; i < qx_pt.nsites; i++) {
        const qx_psite_t *s = &qx_pt.sites[i];
        struct qx_profrec r;
        memset(&r, 0, sizeof r);
        r.kind = QX_PROF_SITE;
        r.site = i;
        r.arena = s->arena;
        r.depth = s->depth;
        r.stack = (const void *const *)&qx_pt.pcs[s->pc0];
        r.bytes = s->inuse_b;
        r.blocks = s->inuse_b ? qx_pcount_of(s->inuse_n) : 0;
        r.allocbytes = s->alloc_b;
        r.allocblocks = qx_pcount_of(s->alloc_n);
        calls++;
        if (fn(&r, ctx)) goto done;
    }
    for (uint64_t i = 0; i < qx_pt.capsmp; i++) {
        const qx_psample_t *m = &qx_pt.smp[i];
        if (!m->addr) continue;
        struct qx_profrec r;
        memset(&r, 0, sizeof r);
        r.kind = QX_PROF_SAMPLE;
        r.site = m->site;
        r.addr = (const void *)m->addr;
        r.size = m->size;
        r.bytes = m->wb;
        calls++;
        if (fn(&r, ctx)) goto done;
    }
done:
    qx_punlock();
    return calls;
}

int64_t malloc_prof_walk(qx_profwalkfn_t fn, void *ctx) QX_PLAIN_ALIAS(_malloc_prof_walk);

/* ------------------------------------------------------------------------
 * /proc/self/maps, copied into a profile, and the library's own range.
 * ------------------------------------------------------------------------ */

/* Calls fn on each line of the maps (lines longer than the buffer are cut). */
static void qx_pmaplines(void (*fn)(const char *line, void *ctx), void *ctx) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1024], line[1024];
    size_t ln = 0;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i++) {
            if (buf[i] == '\n') {
                line[ln] = 0;
                fn(line, ctx);
                ln = 0;
            } else if (ln + 1 < sizeof line) {
                line[ln++] = buf[i];
            }
        }
    }
    if (ln) line[ln] = 0, fn(line, ctx);
    close(fd);
}

/* The library's own code: the loaded segments of the object holding the
 * sampling routine (the loader's list is read under its lock, which is
 * taken after no lock of the allocator). */
static int qx_pselfobj(struct dl_phdr_info *info, size_t, void *) {
    uintptr_t at = (uintptr_t)&qx_psample, lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        uintptr_t s = info->dlpi_addr + ph->p_vaddr, e = s + ph->p_memsz;
        if (s < lo) lo = s;
        if (e > hi) hi = e;
    }
    if (at < lo || at >= hi) return 0;
    qx_pt.selflo = lo;
    qx_pt.selfhi = hi;
    return 1;
}

static void qx_pselfrange(void) {
    if (!qx_os_objects(qx_pselfobj, nullptr)) {
        qx_pt.selflo = (uintptr_t)&qx_psample; /* the sampling routine itself, at least */
        qx_pt.selfhi = qx_pt.selflo + 1;
    }
}

/* ------------------------------------------------------------------------
 * Writing a profile: a static buffer (under the lock) and the bare system
 * calls.
 * ------------------------------------------------------------------------ */

static struct {
    int fd, failed;
    size_t n;
    char buf[4096];
} qx_pout;

static void qx_pflush(void) {
    const char *s = qx_pout.buf;
    size_t n = qx_pout.n;
    while (n > 0 && !qx_pout.failed) {
        ssize_t w = write(qx_pout.fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            qx_pout.failed = 1;
            break;
        }
        s += w, n -= size_t(w);
    }
    qx_pout.n = 0;
}

static void qx_pputs(const char *s) {
    while (*s) {
        if (qx_pout.n == sizeof qx_pout.buf) qx_pflush();
        qx_pout.buf[qx_pout.n++] = *s++;
    }
}

static void qx_pputu(uint64_t v, int width) {
    char d[24];
    int i = sizeof d;
    d[--i] = 0;
    do d[--i] = char('0' + v % 10), v /= 10;
    while (v);
    for (int pad = int(sizeof d) - 1 - i; pad < width; pad++) qx_pputs(" ");
    qx_pputs(d + i);
}

static void qx_pputx(uint64_t v) {
    char d[19];
    d[0] = '0', d[1] = 'x', d[18] = 0;
    for (int i = 17; i >= 2; i--, v >>= 4) d[i] = "0123456789abcdef"[v & 15];
    qx_pputs(d);
}

static void qx_pcopyline(const char *l, void *) {
    qx_pputs(l);
    qx_pputs("\n");
}

static char qx_pprefix[1024];
static uint64_t qx_pseq;

/* What one line shows: the live pair and the allocated pair of a site, now
 * or at the kept peak. */
static void qx_pcols(const qx_psite_t *s, int peak, uint64_t v[4]) {
    v[0] = peak ? s->peak_n : s->inuse_n;
    v[1] = peak ? s->peak_b : s->inuse_b;
    v[2] = peak ? s->peakalloc_n : s->alloc_n;
    v[3] = peak ? s->peakalloc_b : s->alloc_b;
    v[0] = v[1] ? qx_pcount_of(v[0]) : 0;
    v[2] = v[3] ? qx_pcount_of(v[2]) : 0;
}

static void qx_ppair(uint64_t n, uint64_t b) {
    qx_pputu(n, 8);
    qx_pputs(": ");
    qx_pputu(b, 12);
}

/* The profile into path (through path.tmp, renamed when complete), under
 * the lock. */
/* One line on standard error, the first time a profile cannot be written. */
static void qx_pcannot(const char *path) {
    static uint8_t said;
    if (said) return;
    said = 1;
    static const char msg[] = "QXMALLOC_PROF: cannot write the heap profile ";
    ssize_t r = write(2, msg, sizeof msg - 1);
    r = write(2, path, strlen(path));
    r = write(2, "\n", 1);
    (void)r;
}

static void qx_pwrite(const char *path, int peak) {
    char tmp[1100];
    size_t n = strlen(path);
    if (n + 5 > sizeof tmp) return;
    memcpy(tmp, path, n);
    memcpy(tmp + n, ".tmp", 5);
    qx_pout.fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (qx_pout.fd < 0) return qx_pcannot(path);
    qx_pout.failed = 0;
    qx_pout.n = 0;
    uint64_t tot[4] = {0, 0, 0, 0};
    uint32_t maxarena = 0;
    for (uint32_t i = 0; i < qx_pt.nsites; i++) {
        uint64_t v[4];
        qx_pcols(&qx_pt.sites[i], peak, v);
        for (int k = 0; k < 4; k++) tot[k] += v[k];
        if (qx_pt.sites[i].arena > maxarena) maxarena = qx_pt.sites[i].arena;
    }
    qx_pputs("heap profile: ");
    qx_ppair(tot[0], tot[1]);
    qx_pputs(" [");
    qx_ppair(tot[2], tot[3]);
    qx_pputs("] @ heapprofile\n");
    qx_pputs("# QXmalloc sampled heap profile, pid ");
    qx_pputu(uint64_t(getpid()), 0);
    qx_pputs(peak ? ", at the peak of the bytes in use" : "");
    qx_pputs(": one sample per ");
    qx_pputu(qx_pmean, 0);
    qx_pputs(" bytes allocated on average, ");
    qx_pputu(qx_pt.taken, 0);
    qx_pputs(" samples taken, ");
    qx_pputu(qx_pt.nsmp, 0);
    qx_pputs(" live\n");
    uint64_t why[QX_UW_NWHY];
    qx_unwind_counts(why);
    qx_pputs("# stacks ended: ");
    static const char *const whyname[QX_UW_NWHY] = {" at the outermost frame", " at the depth taken",
                                                    " at a frame without unwind entry", " at a rule not followed",
                                                    " outside the stack"};
    for (int k = 0; k < QX_UW_NWHY; k++) {
        qx_pputs(k ? ", " : "");
        qx_pputu(why[k], 0);
        qx_pputs(whyname[k]);
    }
    qx_pputs("\n# weights applied: blocks: bytes in use [blocks: bytes allocated since the start] @ stack\n");
    for (uint32_t ar = 0; ar <= maxarena; ar++) {
        int said = 0;
        for (uint32_t i = 0; i < qx_pt.nsites; i++) {
            const qx_psite_t *s = &qx_pt.sites[i];
            if (s->arena != ar) continue;
            uint64_t v[4];
            qx_pcols(s, peak, v);
            if (!v[1] && !v[3]) continue;
            if (!said) {
                qx_pputs("# arena ");
                qx_pputu(ar, 0);
                qx_pputs("\n");
                said = 1;
            }
            qx_ppair(v[0], v[1]);
            qx_pputs(" [");
            qx_ppair(v[2], v[3]);
            qx_pputs("] @");
            for (uint32_t k = 0; k < s->depth; k++) {
                qx_pputs(" ");
                qx_pputx(qx_pt.pcs[s->pc0 + k]);
            }
            if (!s->depth) qx_pputs(" 0x0000000000000000");
            qx_pputs("\n");
        }
    }
    qx_pputs("\nMAPPED_LIBRARIES:\n");
    qx_pmaplines(qx_pcopyline, nullptr);
    qx_pflush();
    close(qx_pout.fd);
    if (qx_pout.failed || rename(tmp, path) != 0) {
        unlink(tmp);
        qx_pcannot(path);
    }
}

/* PREFIX.<pid>[.<what>].heap */
static void qx_ppath(char *out, size_t cap, const char *what, uint64_t seq) {
    size_t o = 0;
    char num[24];
    size_t n = strlen(qx_pprefix);
    if (n + 64 > cap) n = cap - 64;
    memcpy(out, qx_pprefix, n);
    o = n;
    for (int part = 0; part < 2; part++) {
        uint64_t v = part ? seq : uint64_t(getpid());
        if (part && !seq) break;
        int i = sizeof num;
        num[--i] = 0;
        do num[--i] = char('0' + v % 10), v /= 10;
        while (v);
        out[o++] = '.';
        size_t l = strlen(num + i);
        memcpy(out + o, num + i, l);
        o += l;
    }
    if (what) {
        out[o++] = '.';
        size_t l = strlen(what);
        memcpy(out + o, what, l);
        o += l;
    }
    memcpy(out + o, ".heap", 6);
}

/* The profile now, and the one of the kept peak when the bytes in use were
 * an eighth higher then than now; under the lock.  At exit (seq 0) a process that
 * took no sample writes nothing. */
static void qx_pwritepeak(uint64_t seq) {
    char path[1200];
    qx_ppath(path, sizeof path, "peak", seq);
    qx_pwrite(path, 1);
    if (!seq) qx_pwritten = qx_pt.peak_b;
}

/* At exit the peak file written during the run is brought up to the kept
 * peak. */
static void qx_pdump(uint64_t seq) {
    if (!seq && !qx_pt.taken) return;
    char path[1200];
    qx_ppath(path, sizeof path, nullptr, seq);
    qx_pwrite(path, 0);
    if ((!seq && qx_pwritten && qx_pwritten != qx_pt.peak_b) || qx_pt.peak_b > qx_pt.live_b + qx_pt.live_b / 8)
        qx_pwritepeak(seq);
}

static int qx_psignum;

static void qx_pdump_pending(void) {
    int e = errno;
    qx_plock();
    if (qx_ppending) {
        qx_ppending = 0;
        qx_pdump(++qx_pseq);
    }
    qx_punlock();
    errno = e;
}

/* The user's signal: a profile at once when nobody holds the profiler's
 * lock (this thread might, interrupted), else at the next allocation. */
static void qx_psighandler(int) {
    int e = errno;
    if (qx_ptry()) {
        qx_ppending = 0;
        qx_pdump(++qx_pseq);
        qx_punlock();
    } else {
        qx_ppending = 1;
    }
    errno = e;
}

/* The C library's lock on its list of streams: a thread that leaves exit
 * flushes the streams under it before the process ends. */
extern "C" void _IO_list_lock(void) __attribute__((weak));
extern "C" void _IO_list_unlock(void) __attribute__((weak));

static pid_t qx_pexitpid, qx_pexitdone;

/* At exit, once per process.  Several threads may call exit together: the
 * first to run this writes, holding the streams' list lock so that another
 * one, with no exit handler left to run, does not end the process from its
 * flush of the streams until the file is complete; one that finds the
 * handler below waits there. */
static void qx_pexit(void) {
    pid_t me = getpid();
    if (__atomic_exchange_n(&qx_pexitpid, me, __ATOMIC_ACQ_REL) == me) return;
    int e = errno;
    if (_IO_list_lock) _IO_list_lock();
    qx_plock();
    qx_pdump(0);
    qx_punlock();
    __atomic_store_n(&qx_pexitdone, me, __ATOMIC_RELEASE);
    if (_IO_list_unlock) _IO_list_unlock();
    errno = e;
}

/* Registered before qx_pexit, so run after it: a thread exiting beside the
 * writer waits here for the file (at most ten seconds). */
static void qx_pexitwait(void) {
    pid_t me = getpid();
    for (int i = 0; i < 100000 && __atomic_load_n(&qx_pexitdone, __ATOMIC_ACQUIRE) != me; i++) usleep(100);
}

/* Fork: the profiler's lock is taken by the arenas' own handler once every
 * arena is held (it is the last taken: a thread sampling inside an arena's
 * entry waits for it, and the fork waits for that arena), and let go in the
 * parent before them; the child's handler below resets it. */
void qx_prof_forklock(void) {
    if (qx_prof_on) qx_plock();
}
void qx_prof_forkunlock(void) {
    if (qx_prof_on) qx_punlock();
}
static void qx_pfork_child(void) {
    qx_pseq = 0;
    qx_pwritten = 0;
    qx_ppending = 0;
    qx_ptls.seeded = 0; /* the child draws its own points */
    qx_ptls.left = 0;
    qx_punlock();
}

static int qx_psigof(const char *s) {
    if (strncmp(s, "SIG", 3) == 0) s += 3;
    if (strcmp(s, "USR1") == 0) return SIGUSR1;
    if (strcmp(s, "USR2") == 0) return SIGUSR2;
    int v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (*s - '0');
    return (*s || v < 1 || v >= NSIG || v == SIGKILL || v == SIGSTOP) ? 0 : v;
}

/* At the library's start, before any arena's fast path is decided. */
void qx_prof_start(void) {
    const char *s = getenv("QXMALLOC_PROF");
    if (!s || s[0] != '1' || (s[1] && s[1] != ':')) return;
    if (s[1] == ':') {
        uint64_t v = 0;
        const char *c = s + 2;
        for (; *c >= '0' && *c <= '9' && v < (uint64_t(1) << 40); c++) v = v * 10 + uint64_t(*c - '0');
        if (!*c && v) qx_pmean = v;
    }
    qx_pfilt = qx_pfiltmake(QX_PROF_FILTBITS);
    if (!qx_pfilt) return;
    const char *f = getenv("QXMALLOC_PROF_FILE");
    if (!f || !*f) f = "qxprof";
    size_t o = 0;
    if (f[0] != '/' && getcwd(qx_pprefix, sizeof qx_pprefix - 2)) {
        o = strlen(qx_pprefix);
        qx_pprefix[o++] = '/';
    }
    size_t n = strlen(f);
    if (o + n + 1 > sizeof qx_pprefix) n = sizeof qx_pprefix - o - 1;
    memcpy(qx_pprefix + o, f, n);
    qx_pprefix[o + n] = 0;
    const char *sig = getenv("QXMALLOC_PROF_SIGNAL");
    if (sig && *sig) {
        qx_psignum = qx_psigof(sig);
        if (qx_psignum) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = qx_psighandler;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(qx_psignum, &sa, nullptr);
        }
    }
    atexit(qx_pexitwait);
    atexit(qx_pexit);
    pthread_atfork(nullptr, nullptr, qx_pfork_child);
    qx_prof_on = 1;
}

} /* extern "C" */
