/*
 * qx_glibc.cpp - the C library's replacement contract on Linux.
 *
 * A program that runs with this library in front of the C library must find
 * every allocation name of the platform here, or a block made by the C
 * library's own version of one call is later freed by ours.  Besides the
 * names the library defines for itself (malloc, free, realloc, calloc,
 * memalign), that is aligned_alloc, malloc_usable_size, posix_memalign,
 * pvalloc, valloc and reallocarray, the __libc_ names that some programs and
 * libraries call directly, and cfree.  Each one maps onto the library's own
 * calls; the library's own calls keep their own rules (memalign among them),
 * while the platform's names follow the platform's rules, the invariants
 * of this unit:
 *
 *  - alignments up to the grain are plain malloc blocks (every address the
 *    library hands out is a multiple of the grain);
 *  - the memalign family rounds an alignment that is not a power of two up
 *    to the next one; aligned_alloc and posix_memalign refuse it (EINVAL);
 *  - a request that cannot be served sets ENOMEM; posix_memalign returns
 *    its error, sets errno to it only for ENOMEM (a bad alignment leaves
 *    errno as it was) and leaves *result untouched on error;
 *  - a request of 0 bytes follows qx_zeromalloc, as malloc(0) does: null
 *    with errno unchanged when it is 0, else a block as for 1 byte.
 *
 *
 * The C library's tuning and report calls are served too, so that a program
 * that tunes, prints statistics or trims acts on this heap and not on the C
 * library's unused one: mallopt (its command numbers and its 1/0 result),
 * malloc_stats and malloc_info (its text and XML layouts, with this heap's
 * figures), malloc_trim, and C23's sized frees.
 *
 * The unit-test core keeps the C library's allocator, so the whole unit is
 * left out of it.
 */
#include <errno.h>
#include <stdio.h>

#include "qx_platform.h"
#include "qx_records.h"

#ifndef QX_NO_OVERRIDE

extern "C" {

#define QX_GLIBC QX_EXPORT

/* Largest alignment the platform names accept before rounding: rounding
 * anything above it up to a power of two would wrap. */
#define QX_GLIBC_MAXALIGN (((uint64_t)1) << 63)

/* Next power of two at or above v (v at most 2^63, not 0). */
static uint64_t qx_pow2up(uint64_t v) {
    if (!(v & (v - 1))) return v;
    return ((uint64_t)1) << (64 - __builtin_clzll(v));
}

/* An aligned block of n bytes; align is a power of two.  Alignments the
 * grain already gives are ordinary malloc blocks; the grain is known once
 * the configuration is loaded, and before that the aligned path is taken,
 * which is right for any grain. */
static void *qx_galign(uint64_t align, uint64_t n) {
    if (n == 0) {
        /* malloc(0) decides: null under qx_zeromalloc 0, else a block. */
        void *z = _malloc(0);
        if (!z) return nullptr;
        _free(z);
        n = 1;
    }
    int64_t g = qx_arena.qx_grain;
    void *p = (g > 0 && align <= (uint64_t)g) ? _malloc(n) : _memalign(align, n);
    return p ? p : qx_enomem();
}

/* The memalign rules of the platform: small alignments are malloc, others
 * are rounded up to a power of two. */
static void *qx_gmemalign(uint64_t align, uint64_t n) {
    if (align > QX_GLIBC_MAXALIGN) {
        qx_os_seterrno(EINVAL);
        return nullptr;
    }
    if (align < 8) align = 8;
    return qx_galign(qx_pow2up(align), n);
}

QX_GLIBC void *__libc_memalign(uint64_t align, uint64_t n) { return qx_gmemalign(align, n); }

QX_GLIBC void *aligned_alloc(uint64_t align, uint64_t n) {
    if (align == 0 || (align & (align - 1))) {
        qx_os_seterrno(EINVAL);
        return nullptr;
    }
    return qx_gmemalign(align, n);
}

QX_GLIBC int posix_memalign(void **result, uint64_t align, uint64_t n) {
    /* A power of two and a multiple of the size of a pointer. */
    if (align < sizeof(void *) || (align & (align - 1))) return EINVAL;
    int e = qx_os_geterrno();
    void *p = qx_galign(align, n);
    if (!p && n) {
        /* errno as well as the result: some programs read errno. */
        qx_os_seterrno(ENOMEM);
        return ENOMEM;
    }
    qx_os_seterrno(e);
    *result = p;
    return 0;
}

QX_GLIBC void *valloc(uint64_t n) { return qx_galign((uint64_t)qx_os_pagesize(), n); }
QX_GLIBC void *__libc_valloc(uint64_t n) { return valloc(n); }

QX_GLIBC void *pvalloc(uint64_t n) {
    uint64_t pg = (uint64_t)qx_os_pagesize();
    uint64_t r;
    if (__builtin_add_overflow(n, pg - 1, &r)) return qx_enomem();
    return qx_galign(pg, r & ~(pg - 1));
}
QX_GLIBC void *__libc_pvalloc(uint64_t n) { return pvalloc(n); }

QX_GLIBC void *reallocarray(void *p, uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_enomem(); /* p stays valid */
    return _realloc(p, t);
}

QX_GLIBC uint64_t malloc_usable_size(void *p) { return _mallocblksize(p); }

/* The C library's internal names: programs that call them directly stay on
 * one allocator. */
QX_GLIBC void *__libc_malloc(uint64_t n) { return _malloc(n); }
QX_GLIBC void __libc_free(void *p) { _free(p); }
QX_GLIBC void *__libc_calloc(uint64_t n, uint64_t m) { return _calloc(n, m); }
QX_GLIBC void *__libc_realloc(void *p, uint64_t n) { return _realloc(p, n); }
QX_GLIBC void cfree(void *p) { _free(p); }

/* C23's sized frees.  The size (and the alignment) are the caller's
 * promise: in debug mode one that does not describe the block is reported
 * like a bad free, and the block is freed all the same. */
QX_GLIBC void free_sized(void *p, uint64_t n) { qx_free_sized(p, n, 0, 0); }
QX_GLIBC void free_aligned_sized(void *p, uint64_t align, uint64_t n) { qx_free_sized(p, n, align, 1); }

/* ------------------------------------------------------------------------
 * mallopt.
 *
 * The C library's convention: 1 on success, 0 on failure.  Positive
 * numbers are the library's own commands (_mallopt's, the System V ones
 * 1 to 4 among them: M_MXFAST, M_NLBLKS, M_GRAIN, M_KEEP) with the result
 * converted.  The C library's negative commands take the meaning the
 * library has for them, or are accepted without effect where it has none.
 * ------------------------------------------------------------------------ */

#define QX_M_TRIM_THRESHOLD (-1)
#define QX_M_TOP_PAD (-2)
#define QX_M_MMAP_THRESHOLD (-3)
#define QX_M_MMAP_MAX (-4)
#define QX_M_CHECK_ACTION (-5)
#define QX_M_PERTURB (-6)
#define QX_M_ARENA_TEST (-7)
#define QX_M_ARENA_MAX (-8)

/* The check action's bits: 1 report, 2 abort (4, a shorter report, only
 * with 1).  Abort is the bad-free panic, a report alone the warning,
 * neither ignores bad frees. */
static void qx_opt_checkaction(qx_arena_t *a, int64_t v) {
    a->qx_config.qx_abort_badfree = (v & 2) ? 1 : (v & 1) ? 2 : 0;
    a->qx_hostbadfree = 0; /* the program's own choice from now on */
}

/* The perturb byte fills freed memory (clearing on free); 0 switches the
 * clearing off.  The next entry recomputes the fast path. */
static void qx_opt_perturb(qx_arena_t *a, int64_t v) {
    a->qx_config.qx_clronfree = v != 0;
    a->qx_config.qx_valclronfree = uint8_t(uint64_t(v));
    qx_setfastok(a, 0);
}

QX_GLIBC int mallopt(int cmd, int value) {
    if (cmd > 0) return _mallopt(cmd, value) == 0 ? 1 : 0;
    switch (cmd) {
    case QX_M_CHECK_ACTION:
        qx_tune_every(qx_opt_checkaction, value);
        return 1;
    case QX_M_PERTURB:
        qx_tune_every(qx_opt_perturb, value);
        return 1;
    case QX_M_TRIM_THRESHOLD: /* what goes back by itself follows the library's own rules */
    case QX_M_TOP_PAD:        /* the heap grows by multiples of qx_brkmult */
    case QX_M_MMAP_THRESHOLD: /* no block is mapped on its own: every block is in a heap */
    case QX_M_MMAP_MAX:
    case QX_M_ARENA_TEST: /* every thread that allocates has an arena of its own */
    case QX_M_ARENA_MAX:
        return 1;
    default:
        return 0;
    }
}

/* malloc_trim is the library's own (qx_trim.cpp): under the host
 * defaults it gives back every whole free page of every arena, the top of
 * each heap but pad bytes; in a row named by number it is recycle. */

/* ------------------------------------------------------------------------
 * malloc_stats and malloc_info.  Each arena's figures are read under its
 * lock (qx_arenastat) and printed after it is let go: the stream may
 * allocate, and writing may wait.  The output runs with cancellation off,
 * as every stream output of the library: the call completes, and a
 * cancelled thread ends at its next cancellation point outside.  The
 * totals are mallinfo2's: system bytes its arena, free bytes its fordblks
 * and fsmblks, in use the rest.
 * ------------------------------------------------------------------------ */

typedef unsigned long long qx_ull;

QX_GLIBC void malloc_stats(void) {
    uint64_t system = 0, inuse = 0;
    int e = qx_os_geterrno();
    int c = qx_os_nocancel();
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        struct qx_arenastat_t s;
        qx_arenastat(a, &s);
        system += s.qx_system;
        inuse += s.qx_inuse;
        fprintf(stderr, "Arena %u:\nsystem bytes     = %10llu\nin use bytes     = %10llu\n", s.qx_id,
                (qx_ull)s.qx_system, (qx_ull)s.qx_inuse);
    }
    /* No block is mapped on its own: no mapped regions to report. */
    fprintf(stderr,
            "Total (incl. mmap):\nsystem bytes     = %10llu\nin use bytes     = %10llu\n"
            "max mmap regions = %10u\nmax mmap bytes   = %10lu\n",
            (qx_ull)system, (qx_ull)inuse, 0u, 0ul);
    qx_os_cancelrestore(c);
    qx_os_seterrno(e);
}

/* The free space of one kind by size: one <size> element per non-empty
 * power-of-two band. */
static void qx_info_sizes(FILE *fp, const uint64_t *count, const uint64_t *bytes) {
    for (int k = 0; k < QX_STATBUCKETS; k++) {
        if (!count[k]) continue;
        uint64_t lo = uint64_t(1) << k, hi = k == 63 ? UINT64_MAX : (uint64_t(1) << (k + 1)) - 1;
        fprintf(fp, "  <size from=\"%llu\" to=\"%llu\" total=\"%llu\" count=\"%llu\"/>\n", (qx_ull)lo, (qx_ull)hi,
                (qx_ull)bytes[k], (qx_ull)count[k]);
    }
}

/* The totals of a heap, or of the process: fast are the free quick slots,
 * rest every other byte not in use. */
static void qx_info_totals(FILE *fp, uint64_t nfast, uint64_t fast, uint64_t nrest, uint64_t rest, uint64_t system,
                           int process) {
    fprintf(fp, "<total type=\"fast\" count=\"%llu\" size=\"%llu\"/>\n", (qx_ull)nfast, (qx_ull)fast);
    fprintf(fp, "<total type=\"rest\" count=\"%llu\" size=\"%llu\"/>\n", (qx_ull)nrest, (qx_ull)rest);
    if (process) fprintf(fp, "<total type=\"mmap\" count=\"0\" size=\"0\"/>\n");
    /* A heap gives nothing back but recycled pages, which stay counted:
     * what it obtained is also the most it ever held. */
    fprintf(fp, "<system type=\"current\" size=\"%llu\"/>\n", (qx_ull)system);
    fprintf(fp, "<system type=\"max\" size=\"%llu\"/>\n", (qx_ull)system);
    fprintf(fp, "<aspace type=\"total\" size=\"%llu\"/>\n", (qx_ull)system);
    fprintf(fp, "<aspace type=\"mprotect\" size=\"%llu\"/>\n", (qx_ull)system);
}

QX_GLIBC int malloc_info(int options, FILE *fp) {
    if (options != 0) return EINVAL;
    int e = qx_os_geterrno();
    int c = qx_os_nocancel();
    uint64_t nfast = 0, fast = 0, nrest = 0, rest = 0, system = 0;
    fprintf(fp, "<malloc version=\"1\">\n");
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        struct qx_arenastat_t s;
        qx_arenastat(a, &s);
        fprintf(fp, "<heap nr=\"%u\">\n<sizes>\n", s.qx_id);
        qx_info_sizes(fp, s.qx_count[0], s.qx_bytes[0]);
        qx_info_sizes(fp, s.qx_count[1], s.qx_bytes[1]);
        fprintf(fp, "</sizes>\n");
        qx_info_totals(fp, s.qx_freeslots, s.qx_fsmblks, s.qx_freeblocks, s.qx_fordblks, s.qx_system, 0);
        fprintf(fp, "</heap>\n");
        nfast += s.qx_freeslots;
        fast += s.qx_fsmblks;
        nrest += s.qx_freeblocks;
        rest += s.qx_fordblks;
        system += s.qx_system;
    }
    qx_info_totals(fp, nfast, fast, nrest, rest, system, 1);
    fprintf(fp, "</malloc>\n");
    qx_os_cancelrestore(c);
    qx_os_seterrno(e);
    return 0;
}

} /* extern "C" */

#endif /* QX_NO_OVERRIDE */
