/*
 * qx_checkmode.cpp - the checking mode (QXMALLOC_CHECK=1): damage found at
 * the call that meets it, at a cost a real program can bear.
 *
 * The mode rides on the slow entry: while it is on, no arena ever sets its
 * fast-path flag, so every call reaches the entry protocol, and the slow
 * paths hand it here (qx_cm_malloc, qx_cm_free, ...).  Each hook checks what
 * its call is about to touch, then runs the plain call on the same arena
 * with qx_cminner set, so that the plain call's own nested entries (a
 * holding block taken or given back, a quick block moved by realloc) go
 * their plain way.  The plain fast paths carry nothing of the mode.
 *
 * Guard.  A block handed out for n bytes is asked of the plain call with
 * qx_cm_need(n) bytes: at least one guard byte right after the n bytes, and
 * the last word of the usable area holding n, scrambled with the address
 * (the size word).  The guard bytes, up to QX_CM_CANARY of them, and the
 * size word are checked whenever a call touches the block: an overrun of
 * even one byte shows at free, realloc or mallocblksize.  mallocblksize and
 * malloc_usable_size report n, so a program that uses the usable size it is
 * told of never writes into the guard.
 *
 * Invariants kept here (with the mode on):
 *  - every block handed to the program carries a guard for the size it was
 *    asked for; the library's own blocks (quick arenas, holding blocks, the
 *    unmap-list table) carry none and never reach the hooks;
 *  - a free slot on a free-slot list holds one fill byte after its link, up
 *    to QX_CM_FILL bytes: QX_CM_FREEBYTE, or the byte clearing on free
 *    wrote over it (every such byte is one of qx_cm_fills): a write into a
 *    freed slot shows when the slot is handed out again;
 *  - a block on an arena's remote-free list has the top bit of its size
 *    word set (another free of it is a second free), and only there.
 *
 * Whole-arena check.  Every qx_cmperiod checked calls of an arena, the heap
 * check runs over that arena, under the hold the call already has: arenas
 * of different threads check themselves in turn, never under one lock for
 * every call.  The period grows with the heap (a check costs in proportion
 * to it), so that its share per call stays bounded; QXMALLOC_CHECK=1:N sets
 * it to N calls, 1:0 switches it off.
 *
 * Pointers the library never made.  A pointer is tested before its words
 * are read (qx_debug_class; with threads first qx_cm_known, which takes no
 * lock).  In a heap with unmapped holes (after recycle, or a gap between
 * its pieces) each page read is asked of the system first, unless the
 * calling thread remembers it mapped (qx_cm_mapped): the pages found
 * mapped in a few spans of the heap per thread (a span's pages asked at
 * once, else a page alone), valid while qx_unmapgen is the count they were
 * found under.
 *
 * Invariant of the remembered pages: every unmapping of heap memory
 * (__qx_munmap) counts qx_unmapgen up before it starts and again after it
 * ends; a lookup reads the count before it asks the system, stamps its
 * answer with it, and uses remembered answers only while the count is
 * their stamp.  So an answer is never used after an unmapping that began
 * before the lookup, nor kept from a lookup that overlapped one.  What is
 * left is the window between a test and the read that follows it, the
 * same as for the system's own answer: it can only matter for a pointer
 * that is no block, since the pages of a live block are never unmapped.
 * Memory in a gap that the program maps and unmaps itself is not counted:
 * a page there once found mapped is taken as mapped until the next
 * unmapping of heap memory.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

/* The bad-free identifiers of the free and realloc reports. */
#define QX_BADFREE_FREED 0x1000ff00u
#define QX_BADFREE_FOREIGN 0x1000ff01u
#define QX_BADREALLOC_FREED 0x1000ff02u
#define QX_BADREALLOC_FOREIGN 0x1000ff03u

/* The mode's own report sites. */
#define QX_CM_GUARD 0x10000c01u     /* a guard byte changed                   */
#define QX_CM_GUARDSIZE 0x10000c02u /* the guard's size word changed          */
#define QX_CM_FREESLOT 0x10000c03u  /* a free slot written, or its link       */
#define QX_CM_SLOTPOS 0x10000c05u   /* a slot that is none of its block's     */
#define QX_CM_REMOTE 0x10000c06u    /* the remote-free list                   */
#define QX_CM_NODEPOS 0x10000c08u   /* a list link leading outside the heap   */
#define QX_CM_NODEPREV 0x10000c09u  /* a node its predecessor does not lead to */
#define QX_CM_HOLD 0x10000c0au      /* a holding block outside the heap       */
#define QX_CM_ALIGN 0x10000c0bu     /* an aligned header without its block    */

#define QX_CM_CANARY 64      /* guard bytes written and checked, at most */
#define QX_CM_FILL 128       /* bytes of a freed slot filled, at most    */
#define QX_CM_GUARDBYTE 0xa5 /* what the guard bytes hold                */
#define QX_CM_FREEBYTE 0xdb  /* what a freed slot holds after its link   */
#define QX_CM_REMOTEBIT (uint64_t(1) << 63)
#define QX_CM_MINPERIOD 1024 /* fewest calls between two whole-arena checks */
#define QX_CM_NOPERIOD UINT64_MAX
#define QX_CM_NSEEN 32     /* spans a thread remembers */
#define QX_CM_SPANPAGES 16 /* pages of a span, asked at once */

extern "C" {

uint8_t qx_cm_on;
/* 0: the period follows the heap; else a fixed period (QX_CM_NOPERIOD: no
 * whole-arena check). */
static uint64_t qx_cm_fixed;
static uint8_t qx_cm_guardpat[QX_CM_CANARY];
/* The bytes a freed slot may hold: QX_CM_FREEBYTE, and each byte that
 * clearing on free has written over a slot the mode freed (mallopt may
 * change it while slots freed before still hold the old one). */
static uint64_t qx_cm_fills[4];

QX_INLINE void qx_cm_addfill(uint8_t v) {
    uint64_t bit = uint64_t(1) << (v & 63);
    if (!(__atomic_load_n(&qx_cm_fills[v >> 6], __ATOMIC_RELAXED) & bit))
        __atomic_fetch_or(&qx_cm_fills[v >> 6], bit, __ATOMIC_RELAXED);
}
QX_INLINE int qx_cm_isfill(uint8_t v) {
    return (__atomic_load_n(&qx_cm_fills[v >> 6], __ATOMIC_RELAXED) >> (v & 63)) & 1;
}

static const char qx_cm_guardmsg[] = "Bad block guard: write beyond the size asked for\n";
/* Texts the heap check uses for the same damage. */
static const char qx_cm_qconf[] = "Quick arena block confusion\n";
static const char qx_cm_qcorr[] = "Quick arena corruption\n";
static const char qx_cm_qflist[] = "Quick arena free list corruption\n";
static const char qx_cm_qblk[] = "Quick block corrupted : possible dandling pointer\n";
static const char qx_cm_qslotfree[] = "Bad quick quick slot : write over free'd mem\n";
static const char qx_cm_qfreeslot[] = "Bad free quick slot : overwrite before alloc\n";

void qx_cm_start(qx_arena_t *a) {
    const char *s = getenv("QXMALLOC_CHECK");
    if (!s || s[0] != '1' || (s[1] != '\0' && s[1] != ':')) return;
    if (s[1] == ':') {
        int e = qx_os_geterrno();
        char *end = nullptr;
        unsigned long long v = strtoull(s + 2, &end, 10);
        qx_os_seterrno(e);
        if (end != s + 2) qx_cm_fixed = v ? uint64_t(v) : QX_CM_NOPERIOD;
    }
    memset(qx_cm_guardpat, QX_CM_GUARDBYTE, sizeof qx_cm_guardpat);
    qx_cm_addfill(QX_CM_FREEBYTE);
    /* A bad free is worth a report here: unless the configuration names
     * the mode, it ends the process like the damage reports. */
    if (!qx_envnames("qx_abort_badfree=")) a->qx_config.qx_abort_badfree = 1;
    qx_cm_on = 1;
}

/* ------------------------------------------------------------------------
 * Small helpers.
 * ------------------------------------------------------------------------ */

QX_INLINE qx_blkhdr_t *qx_cm_hdr(const void *p) { return (qx_blkhdr_t *)((char *)p - QX_HDRSIZE); }
QX_INLINE qx_blkhdr_t *qx_cm_next(qx_blkhdr_t *b, uint64_t s) { return (qx_blkhdr_t *)((char *)b + s); }

/* Bytes asked of the plain call for n: n, at least one guard byte, the
 * size word on a word boundary.  n is at most QX_MAXREQ. */
QX_INLINE uint64_t qx_cm_need(uint64_t n) { return ((n + 8) & ~uint64_t(7)) + 8; }

/* The scrambling of a block's size word: a stray write that leaves a
 * plausible size is unlikely. */
QX_INLINE uint64_t qx_cm_key(const void *p) {
    return ((uint64_t)(uintptr_t)p >> 3) * 0x9e3779b97f4a7c15ull ^ 0x51584d414c4c4f43ull;
}

/* A report of the mode: its context line (the call and the block), then
 * the panic. */
[[noreturn]] static QX_COLD void qx_cm_fail(const char *call, const char *what, const void *blk, const char *msg,
                                            const void *a1, const void *a2, uint64_t id) {
    qx_ck_ctxcall = call;
    qx_ck_ctxwhat = what;
    qx_ck_ctxblk = blk;
    qx_panic(msg, a1, a2, id);
}

/* ------------------------------------------------------------------------
 * Pages found mapped, per thread.
 * ------------------------------------------------------------------------ */

/* Spans of QX_CM_SPANPAGES pages, aligned, that a thread found pages of
 * mapped while qx_unmapgen was qx_stamp.  Entry i holds a span whose
 * number is i modulo QX_CM_NSEEN: the span's number plus one, shifted
 * past a mask of its pages found mapped.  Zero (nothing remembered) in a
 * new thread; each entry is one store, so a signal handler's call in
 * between sees an entry whole. */
struct qx_cmseen_t {
    uint64_t qx_stamp;
    uint64_t qx_span[QX_CM_NSEEN];
};
static_assert(QX_CM_SPANPAGES <= 16 && !(QX_CM_NSEEN & (QX_CM_NSEEN - 1)), "a span's mask fits 16 bits");
static __thread qx_cmseen_t qx_cm_seen __attribute__((tls_model("initial-exec")));

int qx_cm_mapped(const qx_arena_t *a, const void *p) {
    if (!qx_cm_on) return qx_os_mapped(p);
    qx_cmseen_t *s = &qx_cm_seen;
    uint64_t g = __atomic_load_n(&qx_unmapgen, __ATOMIC_ACQUIRE);
    if (s->qx_stamp != g) {
        for (unsigned i = 0; i < QX_CM_NSEEN; i++) s->qx_span[i] = 0;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        s->qx_stamp = g;
    }
    uintptr_t pg = uintptr_t(qx_os_pagesize()), span = pg * QX_CM_SPANPAGES, x = (uintptr_t)p;
    uint64_t tag = uint64_t(x / span + 1) << 16, bit = uint64_t(1) << (x / pg % QX_CM_SPANPAGES);
    uint64_t *e = &s->qx_span[(x / span) & (QX_CM_NSEEN - 1)];
    uint64_t v = *e;
    if ((v & ~uint64_t(0xffff)) == tag) {
        if (v & bit) return 1;
    } else {
        /* A span not asked yet: all of it within the heap's pages. */
        uintptr_t lo = x & ~(span - 1), hi = lo + span;
        uintptr_t hlo = (uintptr_t)__atomic_load_n(&a->qx_firstblk, __ATOMIC_RELAXED) & ~(pg - 1);
        uintptr_t hhi =
            ((uintptr_t)__atomic_load_n(&a->qx_lastblk, __ATOMIC_RELAXED) + QX_HDRSIZE + pg - 1) & ~(pg - 1);
        if (lo < hlo) lo = hlo;
        if (hi > hhi) hi = hhi;
        v = tag;
        if (x >= lo && x < hi && qx_os_mappedrange((const void *)lo, hi - lo)) {
            for (uintptr_t q = lo; q < hi; q += pg) v |= uint64_t(1) << (q / pg % QX_CM_SPANPAGES);
            if (s->qx_stamp == g) *e = v;
            return 1;
        }
    }
    /* p's page alone: a span with a hole, or one that reaches past the heap. */
    if (!qx_os_mapped(p)) return 0;
    if (s->qx_stamp == g) *e = v | bit;
    return 1;
}

/* x may be a header of arena a: on a word, between its first block and its
 * end block. */
static int qx_cm_inheap(const qx_arena_t *a, const void *x) {
    return (const char *)x >= (const char *)a->qx_firstblk && (const char *)x < (const char *)a->qx_lastblk &&
           !((uintptr_t)x & 7);
}

/* A class byte the library keeps for a heap block: the arena's own, a
 * free-list or unmap-list header, the holding list. */
static int qx_cm_knownowner(const qx_arena_t *a, const uint8_t *o) {
    const qx_config_t *c = &a->qx_config;
    if (qx_within(o, a, 8) || o == &a->qx_recyhold.qx_class) return 1;
    if (qx_within(o, a->qx_flist, (c->qx_xf[2].qx_flindx + 1) * sizeof(qx_flhdr_t))) return 1;
    return a->qx_unmaplist && qx_within(o, a->qx_unmaplist, (c->qx_nunmaplists + 1) * sizeof(qx_flhdr_t));
}

/* The size word of heap block b: a multiple of the grain, at least a
 * minimal block, leading no further than the end block. */
static void qx_cm_size(const qx_arena_t *a, qx_blkhdr_t *b, const char *call, const char *what, const void *blk) {
    uint64_t s = b->qx_size;
    if (s & uint64_t(a->qx_grain - 1)) qx_cm_fail(call, what, blk, qx_ck_babhwb, b, nullptr, 0x10000017);
    uintptr_t at = (uintptr_t)b, last = (uintptr_t)a->qx_lastblk;
    if (s < QX_MINBLOCK || at > last || s > last - at)
        qx_cm_fail(call, what, blk, qx_ck_babhwb, b, nullptr, 0x10000417);
}

/* A free node n that list h holds: its owner, its size against the list's
 * bounds, and both links agreeing with their nodes. */
static void qx_cm_node(qx_arena_t *a, qx_freeblk_t *n, qx_flhdr_t *h, const char *call, const char *what,
                       const void *blk) {
    if ((qx_flhdr_t *)n->qx_owner != h) qx_cm_fail(call, what, blk, qx_ck_flbc2, &n->qx_owner, nullptr, 0x10000006);
    if (h->qx_arenap != a) qx_cm_fail(call, what, blk, qx_ck_hhc1, &a->qx_flist, &h->qx_arenap, 0x10000002);
    qx_cm_size(a, (qx_blkhdr_t *)n, call, what, blk);
    if (n->qx_size < h->qx_minsize)
        qx_cm_fail(call, what, blk, qx_ck_flbc3, &h->qx_minsize, &h->qx_minsize, 0x10000007);
    qx_flhdr_t *top = a->qx_flist + a->qx_config.qx_xf[2].qx_flindx;
    if (h >= a->qx_flist && h < top && !(n->qx_size < h[1].qx_minsize))
        qx_cm_fail(call, what, blk, qx_ck_flhc1, &h[1].qx_minsize, n, 0x10000008);
    qx_freeblk_t *x = n->qx_next;
    if (x) {
        if (!qx_cm_inheap(a, x)) qx_cm_fail(call, what, blk, qx_ck_flbc4, &n->qx_next, x, QX_CM_NODEPOS);
        if (x->qx_prev != n) {
            if (x->qx_owner != (uint8_t *)h)
                qx_cm_fail(call, what, blk, qx_ck_flbc1, &n->qx_next, &x->qx_prev, 0x10000009);
            qx_cm_fail(call, what, blk, qx_ck_flbc4, &x->qx_prev, nullptr, 0x1000000a);
        }
    }
    qx_freeblk_t *v = n->qx_prev;
    if (!v) {
        if (h->qx_first != n) qx_cm_fail(call, what, blk, qx_ck_flbc1, &h->qx_first, n, QX_CM_NODEPREV);
    } else {
        if (!qx_cm_inheap(a, v)) qx_cm_fail(call, what, blk, qx_ck_flbc4, &n->qx_prev, v, QX_CM_NODEPOS);
        if (v->qx_next != n) qx_cm_fail(call, what, blk, qx_ck_flbc1, &n->qx_prev, &v->qx_next, QX_CM_NODEPREV);
    }
}

/* The blocks a general free of the block at header g merges with: each
 * free one above it, up to the first that is not free. */
static void qx_cm_neighbours(qx_arena_t *a, qx_blkhdr_t *g, const char *call, const char *what, const void *blk) {
    qx_blkhdr_t *n = qx_cm_next(g, g->qx_size);
    for (;;) {
        uint8_t *o = n->qx_owner;
        if (!qx_cm_knownowner(a, o)) qx_cm_fail(call, what, blk, qx_ck_flbc2, &n->qx_owner, g, 0x10000b17);
        uint8_t cls = *o;
        if (cls != QX_CLASS_FREE) {
            if (cls != QX_CLASS_INUSE && cls != QX_CLASS_END && cls != QX_CLASS_UNMAP)
                qx_cm_fail(call, what, blk, qx_ck_babhwc, &n->qx_owner, o, 0x10000001);
            return;
        }
        qx_cm_node(a, (qx_freeblk_t *)n, (qx_flhdr_t *)o, call, what, blk);
        n = qx_cm_next(n, n->qx_size);
    }
}

/* The end of the general block that carries holding block h. */
static char *qx_cm_holdend(qx_qhold_t *h) {
    qx_blkhdr_t *g = qx_cm_hdr(h);
    return (char *)g + g->qx_size;
}

/* s lies on a slot boundary of holding block h of quick arena r. */
static int qx_cm_slotpos(qx_qarena_t *r, qx_qhold_t *h, const void *s) {
    const char *first = (const char *)h + r->qx_firstoff;
    if ((const char *)s < first) return 0;
    uint64_t off = uint64_t((const char *)s - first);
    return off % uint64_t(r->qx_slotsize) == 0 && (const char *)s + r->qx_slotsize <= qx_cm_holdend(h);
}

/* A free slot s of holding block h, designated by the word at R: where it
 * lies, its owner word, its fill (when fill is set), and its link. */
static void qx_cm_freeslot(qx_qarena_t *r, qx_qhold_t *h, qx_qslot_t *s, const void *R, int fill, const char *call) {
    static const char what[] = "free quick slot";
    if (!qx_cm_slotpos(r, h, s)) qx_cm_fail(call, what, s, qx_cm_qslotfree, R, s, QX_CM_FREESLOT);
    if (s->qx_owner != qx_freeslot_owner(h)) qx_cm_fail(call, what, s, qx_cm_qfreeslot, s, R, 0x10000a16);
    if (fill) {
        uint64_t len = uint64_t(r->qx_usize) < QX_CM_FILL ? uint64_t(r->qx_usize) : QX_CM_FILL;
        const uint8_t *u = (const uint8_t *)s + 16, *end = u + (len > 8 ? len - 8 : 0);
        /* One fill byte throughout: the last one's, unless it is none. */
        uint8_t f = u < end ? end[-1] : QX_CM_FREEBYTE;
        if (u < end && (!qx_cm_isfill(f) || memcmp(u, u + 1, size_t(end - u - 1)) != 0)) {
            if (!qx_cm_isfill(f)) f = QX_CM_FREEBYTE;
            while (u < end - 1 && *u == f) u++;
            qx_cm_fail(call, what, (char *)s + QX_OWNEROFF, qx_cm_qslotfree, u, s, QX_CM_FREESLOT);
        }
    }
    qx_qslot_t *x = s->qx_snext;
    if (x) {
        if (!qx_cm_slotpos(r, h, x))
            qx_cm_fail(call, what, (char *)s + QX_OWNEROFF, qx_cm_qslotfree, &s->qx_snext, x, QX_CM_FREESLOT);
        if (x->qx_owner != qx_freeslot_owner(h))
            qx_cm_fail(call, what, x, qx_cm_qfreeslot, x, &s->qx_snext, 0x10000a16);
    }
}

/* A holding block h that quick arena r's free-blocks list holds, found in
 * the word at L. */
static void qx_cm_holding(qx_arena_t *a, qx_qarena_t *r, qx_qhold_t *h, const void *L, const char *call) {
    static const char what[] = "holding block";
    if (!qx_cm_inheap(a, qx_cm_hdr(h))) qx_cm_fail(call, what, h, qx_cm_qblk, L, h, QX_CM_HOLD);
    if (h->qx_qarena != r) qx_cm_fail(call, what, h, qx_cm_qconf, &h->qx_qarena, L, 0x10000011);
    if (!h->qx_freeslot) qx_cm_fail(call, what, h, qx_cm_qcorr, &h->qx_freeslot, L, 0x1000001d);
}

/* ------------------------------------------------------------------------
 * The block a call is given.
 * ------------------------------------------------------------------------ */
struct qx_cmblk_t {
    void *qx_p;          /* the application address                       */
    int qx_k;            /* its class, QX_CLASS_NOTOURS when none          */
    uint64_t qx_u;       /* usable bytes the plain call gave (guard included) */
    qx_blkhdr_t *qx_g;   /* the general block (carrying block of an aligned one) */
    const char *qx_what; /* what it is, for the reports                   */
    int qx_remote;       /* its size word says: on the remote-free list   */
};

/* The class of p and, for a block, its form: a slot on a slot boundary of
 * a holding block of the arena, a general block's size word, an aligned
 * header leading to its carrying block. */
static int qx_cm_block(qx_arena_t *a, void *p, const char *call, qx_cmblk_t *b) {
    b->qx_p = p;
    b->qx_u = 0;
    b->qx_g = nullptr;
    b->qx_remote = 0;
    b->qx_what = "pointer";
    int k = qx_debug_class(a, p);
    b->qx_k = k;
    if (k == QX_CLASS_QUICK) {
        b->qx_what = "quick slot";
        qx_qhold_t *h = (qx_qhold_t *)qx_ownerof(p);
        qx_qarena_t *r = h->qx_qarena;
        char *s = (char *)p - QX_OWNEROFF;
        /* Past the carving point of the newest block nothing was handed
         * out, while that block is still being carved (the point may be
         * left over from a newer block given back: then it lies past its
         * limit).  A thread that does not own the arena reads these words
         * while the owner may be moving on to a new block: only a carving
         * point inside h is h's own, and each of h's lies past every slot
         * handed out before it. */
        char *carve = __atomic_load_n(&r->qx_carve, __ATOMIC_RELAXED);
        int uncarved = h == __atomic_load_n(&r->qx_allblks, __ATOMIC_RELAXED) && carve > (char *)h &&
                       carve <= qx_cm_holdend(h) && carve <= __atomic_load_n(&r->qx_carvelim, __ATOMIC_RELAXED) &&
                       s >= carve;
        if (!qx_cm_slotpos(r, h, s) || uncarved || h->qx_nbusy < 1)
            qx_cm_fail(call, b->qx_what, p, qx_cm_qconf, s, h, QX_CM_SLOTPOS);
        b->qx_u = uint64_t(r->qx_usize);
    } else if (k == QX_CLASS_INUSE) {
        b->qx_what = "general block";
        b->qx_g = qx_cm_hdr(p);
        qx_cm_size(a, b->qx_g, call, b->qx_what, p);
        b->qx_u = b->qx_g->qx_size - QX_HDRSIZE;
    } else if (k == QX_CLASS_ALIGN) {
        b->qx_what = "aligned block";
        qx_alignhdr_t *ah = (qx_alignhdr_t *)((char *)p - sizeof(qx_alignhdr_t));
        char *blk = (char *)ah->qx_ablock;
        if (!blk || blk >= (char *)p || qx_debug_class(a, blk) != QX_CLASS_INUSE)
            qx_cm_fail(call, b->qx_what, p, qx_ck_babhwc, &ah->qx_ablock, blk, QX_CM_ALIGN);
        b->qx_g = qx_cm_hdr(blk);
        qx_cm_size(a, b->qx_g, call, b->qx_what, p);
        char *end = (char *)b->qx_g + b->qx_g->qx_size;
        if (end < (char *)p + 16) qx_cm_fail(call, b->qx_what, p, qx_ck_babhwc, &ah->qx_ablock, blk, QX_CM_ALIGN);
        b->qx_u = uint64_t(end - (char *)p);
    }
    return k;
}

/* The guard of block b: its size word and its guard bytes.  Returns the
 * size asked for. */
static uint64_t qx_cm_guardok(qx_cmblk_t *b, const char *call) {
    char *p = (char *)b->qx_p;
    uint64_t u = b->qx_u;
    uint64_t *sw = (uint64_t *)(p + u - 8);
    uint64_t v = *sw ^ qx_cm_key(p);
    b->qx_remote = (v & QX_CM_REMOTEBIT) != 0;
    uint64_t n = v & ~QX_CM_REMOTEBIT;
    if (u < 16 || n > u - 9) qx_cm_fail(call, b->qx_what, p, qx_cm_guardmsg, sw, p, QX_CM_GUARDSIZE);
    uint64_t len = u - 8 - n;
    if (len > QX_CM_CANARY) len = QX_CM_CANARY;
    const uint8_t *g = (const uint8_t *)p + n;
    if (memcmp(g, qx_cm_guardpat, len) != 0) {
        while (*g == QX_CM_GUARDBYTE) g++;
        qx_cm_fail(call, b->qx_what, p, qx_cm_guardmsg, g, p, QX_CM_GUARD);
    }
    return n;
}

/* Usable bytes of a block the plain call just handed out. */
static uint64_t qx_cm_usable(void *q) {
    uint8_t *o = qx_ownerof(q);
    switch (*o) {
    case QX_CLASS_QUICK:
        return uint64_t(((qx_qhold_t *)o)->qx_qarena->qx_usize);
    case QX_CLASS_INUSE:
        return qx_cm_hdr(q)->qx_size - QX_HDRSIZE;
    case QX_CLASS_ALIGN: {
        qx_blkhdr_t *g = qx_cm_hdr(((qx_alignhdr_t *)((char *)q - sizeof(qx_alignhdr_t)))->qx_ablock);
        return uint64_t((char *)g + g->qx_size - (char *)q);
    }
    default:
        return 0;
    }
}

/* Guard bytes and size word for n bytes at q. */
static void qx_cm_guard(void *q, uint64_t n) {
    uint64_t u = qx_cm_usable(q);
    QX_ASSERT(u >= n + 9);
    char *p = (char *)q;
    uint64_t len = u - 8 - n;
    memset(p + n, QX_CM_GUARDBYTE, len < QX_CM_CANARY ? len : QX_CM_CANARY);
    *(uint64_t *)(p + u - 8) = n ^ qx_cm_key(p);
}

/* The fill of the slot at p, about to be freed (or just freed, its link
 * written). */
static void qx_cm_fillslot(void *p, uint64_t usize) {
    uint64_t len = usize < QX_CM_FILL ? usize : QX_CM_FILL;
    if (len > 8) memset((char *)p + 8, QX_CM_FREEBYTE, len - 8);
}

/* ------------------------------------------------------------------------
 * The whole-arena check and the bad-free reports.
 * ------------------------------------------------------------------------ */

static void qx_cm_fullcheck(qx_arena_t *a, const char *call, const char *what, const void *blk) {
    QX_LEAF_LOCK();
    qx_ck_ctxcall = call;
    qx_ck_ctxwhat = what;
    qx_ck_ctxblk = blk;
    qx_check_arena(a);
    qx_ck_ctxcall = nullptr;
}

static void qx_cm_tick(qx_arena_t *a, const char *call) {
    if (++a->qx_cmcalls < a->qx_cmperiod) return;
    a->qx_cmcalls = 0;
    if (qx_cm_fixed != QX_CM_NOPERIOD) qx_cm_fullcheck(a, call, "whole-arena check of the arena", a);
    uint64_t per = a->qx_nbheap / 64;
    a->qx_cmperiod = qx_cm_fixed ? qx_cm_fixed : per > QX_CM_MINPERIOD ? per : QX_CM_MINPERIOD;
}

/* A pointer the call cannot serve, of class k.  One that lies in the heap
 * but is no block may be a block whose owner word was overwritten: the
 * whole arena is checked first, which names such damage.  Then the plain
 * call reports it in the configured bad-free mode. */
static void *qx_cm_bad(qx_arena_t *a, void *p, int k, const char *call, int isrealloc, uint64_t n) {
    if (k == QX_CLASS_NOTOURS && (char *)p > (char *)a->qx_firstblk && (char *)p <= (char *)a->qx_lastblk)
        qx_cm_fullcheck(a, call, "whole-arena check for the pointer that is no block", p);
    qx_ck_ctxcall = call;
    qx_ck_ctxwhat = k == QX_CLASS_FREE ? "block already free" : "pointer that is no block of the library";
    qx_ck_ctxblk = p;
    void *r = nullptr;
    if (isrealloc)
        r = qx_realloc_entry(a, p, n); /* qx_cminner is set */
    else
        qx_free_arena(a, p);
    qx_ck_ctxcall = nullptr;
    return r;
}

/* A block already on the remote-free list freed or resized again. */
static void qx_cm_second(qx_arena_t *a, void *p, const char *call, uint64_t id) {
    qx_ck_ctxcall = call;
    qx_ck_ctxwhat = "block waiting on the remote-free list";
    qx_ck_ctxblk = p;
    qx_freereco(p, id, a);
    qx_ck_ctxcall = nullptr;
}

/* ------------------------------------------------------------------------
 * The hooks.
 * ------------------------------------------------------------------------ */

/* What a malloc of n bytes (asked of the plain call) is about to take:
 * the free slot its class hands out with the holding block and the next
 * free slot, or the nodes of the list its first-fit search visits. */
static void qx_cm_takecheck(qx_arena_t *a, uint64_t n, const char *call) {
    if (n <= uint64_t(a->qx_maxfast)) {
        uint64_t c = (uint64_t(a->qx_grain) + n + 7) >> a->qx_config.qx_asizshft;
        qx_qarena_t *r = ((qx_qentry_t *)a->qx_base + c)->qx_qarena;
        if (r) {
            qx_qhold_t *h = r->qx_freeblks;
            if (h) {
                qx_cm_holding(a, r, h, &r->qx_freeblks, call);
                if (h->qx_fprev)
                    qx_cm_fail(call, "holding block", h, qx_cm_qflist, &h->qx_fprev, &r->qx_freeblks, 0x10000012);
                qx_cm_freeslot(r, h, h->qx_freeslot, &h->qx_freeslot, 1, call);
            }
            return;
        }
    }
    if (n > QX_MAXREQ) return;
    const qx_config_t *cf = &a->qx_config;
    qx_flhdr_t *h = a->qx_flist + qx_flindex(cf, qx_gensize(cf, n));
    uint64_t s = qx_gensize(cf, n);
    uint64_t budget = cf->qx_maxsrch < 64 ? cf->qx_maxsrch : 64;
    qx_freeblk_t *x = h->qx_first;
    if (x && !qx_cm_inheap(a, x)) qx_cm_fail(call, "free list", h, qx_ck_flhc1, &h->qx_first, x, QX_CM_NODEPOS);
    /* First fit: the nodes up to the first that is large enough. */
    for (uint64_t i = 0; x && i <= budget; i++, x = x->qx_next) {
        qx_cm_node(a, x, h, call, "free block", x);
        if (x->qx_size >= s) return;
    }
    /* A miss goes on along the skip chain and takes the first node of the
     * first list there that has one. */
    uint64_t stops = cf->qx_flsearh < 64 ? cf->qx_flsearh : 64;
    qx_flhdr_t *top = a->qx_flist + cf->qx_xf[2].qx_flindx;
    for (qx_flhdr_t *v = h->qx_skip; v && stops; v = v->qx_skip, stops--) {
        if (v <= h || v > top) qx_cm_fail(call, "free list", h, qx_ck_flhc1, &h->qx_skip, v, QX_CM_NODEPOS);
        h = v;
        x = v->qx_first;
        if (!x) continue;
        if (!qx_cm_inheap(a, x)) qx_cm_fail(call, "free list", v, qx_ck_flhc1, &v->qx_first, x, QX_CM_NODEPOS);
        qx_cm_node(a, x, v, call, "free block", x);
        break;
    }
}

void *qx_cm_malloc(qx_arena_t *a, uint64_t n) {
    static const char call[] = "malloc";
    qx_cm_tick(a, call);
    if (n == 0 && a->qx_config.qx_zeromalloc == 0) return nullptr;
    if (n > QX_MAXREQ) return qx_enomem();
    uint64_t need = qx_cm_need(n);
    qx_cm_takecheck(a, need, call);
    a->qx_cminner = 1;
    void *q = qx_malloc_entry(a, need);
    a->qx_cminner = 0;
    if (q) qx_cm_guard(q, n);
    return q;
}

void *qx_cm_malignoff(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    qx_cm_tick(a, "memalign");
    if (n > QX_MAXREQ) return qx_enomem();
    a->qx_cminner = 1;
    void *q = qx_malignoff_entry(a, align, off, qx_cm_need(n));
    a->qx_cminner = 0;
    if (q) qx_cm_guard(q, n);
    return q;
}

/* The neighbours of a block a free or realloc works on: the free blocks a
 * general block merges with; for a slot, the holding block's free-slot
 * list it joins and the free-blocks list the holding block may join. */
static void qx_cm_around(qx_arena_t *a, qx_cmblk_t *b, const char *call) {
    if (b->qx_g) {
        qx_cm_neighbours(a, b->qx_g, call, b->qx_what, b->qx_p);
        return;
    }
    qx_qhold_t *h = (qx_qhold_t *)qx_ownerof(b->qx_p);
    qx_qarena_t *r = h->qx_qarena;
    if (h->qx_freeslot) {
        qx_cm_freeslot(r, h, h->qx_freeslot, &h->qx_freeslot, 0, call);
    } else if (r->qx_freeblks) {
        qx_qhold_t *f = r->qx_freeblks;
        qx_cm_holding(a, r, f, &r->qx_freeblks, call);
    }
}

static void qx_cm_free_as(qx_arena_t *a, void *p, const char *call) {
    qx_cm_tick(a, call);
    qx_cmblk_t b;
    int k = qx_cm_block(a, p, call, &b);
    if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) {
        qx_cm_bad(a, p, k, call, 0, 0);
        return;
    }
    qx_cm_guardok(&b, call);
    if (b.qx_remote) return qx_cm_second(a, p, call, QX_BADFREE_FREED);
    qx_cm_around(a, &b, call);
    if (k == QX_CLASS_QUICK) {
        qx_cm_fillslot(p, b.qx_u);
        /* The plain free clears the slot with its own byte. */
        if (a->qx_config.qx_clronfree) qx_cm_addfill(a->qx_config.qx_valclronfree);
    }
    qx_free_arena(a, p); /* the plain free, the hooks out of it */
}

void qx_cm_free(qx_arena_t *a, void *p) { qx_cm_free_as(a, p, "free"); }

void *qx_cm_realloc(qx_arena_t *a, void *p, uint64_t n) {
    static const char call[] = "realloc";
    qx_cm_tick(a, call);
    qx_cmblk_t b;
    int k = qx_cm_block(a, p, call, &b);
    if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) {
        a->qx_cminner = 1;
        void *r = qx_cm_bad(a, p, k, call, 1, n);
        a->qx_cminner = 0;
        return r;
    }
    uint64_t old = qx_cm_guardok(&b, call);
    if (b.qx_remote) {
        qx_cm_second(a, p, call, QX_BADREALLOC_FREED);
        return nullptr;
    }
    qx_cm_around(a, &b, call);
    if (n > QX_MAXREQ) return qx_enomem();
    /* A slot that moves is filled once it is free, unless it was the last
     * busy one of its holding block, which goes back whole. */
    qx_qhold_t *h = k == QX_CLASS_QUICK ? (qx_qhold_t *)qx_ownerof(p) : nullptr;
    int stays = h && h->qx_nbusy > 1;
    a->qx_cminner = 1;
    void *q = qx_realloc_entry(a, p, qx_cm_need(n));
    a->qx_cminner = 0;
    if (!q) {
        /* The block may have absorbed free neighbours on the way. */
        qx_cm_guard(p, old);
        return nullptr;
    }
    if (q != p && stays) qx_cm_fillslot(p, b.qx_u);
    qx_cm_guard(q, n);
    return q;
}

uint64_t qx_cm_blksize(qx_arena_t *a, void *p) {
    static const char call[] = "mallocblksize";
    qx_cm_tick(a, call);
    qx_cmblk_t b;
    int k = qx_cm_block(a, p, call, &b);
    if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) return 0;
    uint64_t n = qx_cm_guardok(&b, call);
    return b.qx_remote ? 0 : n;
}

#ifdef QX_THREADS
/* 1 when the n bytes at x lie in arena a's heap, from its first block's
 * header up to its end block's, and on a word.  The bounds are read
 * without a's lock: those of a heap holding a live block only move
 * outward. */
QX_INLINE int qx_cm_spans(const qx_arena_t *a, const void *x, uint64_t n) {
    const char *lo = (const char *)__atomic_load_n(&a->qx_firstblk, __ATOMIC_RELAXED);
    const char *hi = (const char *)__atomic_load_n(&a->qx_lastblk, __ATOMIC_RELAXED);
    const char *c = (const char *)x;
    return lo && c >= lo && c <= hi && uint64_t(hi - c) + QX_HDRSIZE >= n && !((uintptr_t)c & 7);
}

/* The word at w of a's heap can be read: always in a heap that is one
 * piece (no gap block, no unmapped region), else when its page is mapped. */
QX_INLINE int qx_cm_canread(const qx_arena_t *a, int solid, const void *w) { return solid || qx_cm_mapped(a, w); }

/* The threaded entries follow a pointer's owner word before any arena is
 * held (they read the class byte it designates, then a holding block's
 * quick arena and its arena, or an aligned header's carrying block and
 * that block's owner word).  For arena a: 1 when each of those words lies
 * in a's heap, can be read, and leads back to a; -1 when a's heap holds
 * the owner word but it cannot be read; else 0. */
QX_INLINE int qx_cm_knownin(const qx_arena_t *a, const char *c) {
    if (!qx_cm_spans(a, c - QX_HDRSIZE, QX_HDRSIZE)) return 0;
    int solid = qx_heaponepiece(a);
    if (!qx_cm_canread(a, solid, c - QX_OWNEROFF)) return -1;
    const char *o = (const char *)qx_ownerof(c);
    if (o == (const char *)a) return 1; /* a general block */
    if (o == (const char *)&a->qx_alignclass) {
        /* The header lies in the carrying block, below p. */
        const qx_alignhdr_t *h = (const qx_alignhdr_t *)(c - sizeof(qx_alignhdr_t));
        if (!qx_cm_spans(a, h, sizeof(qx_alignhdr_t)) || !qx_cm_canread(a, solid, &h->qx_ablock)) return 0;
        const char *b = (const char *)h->qx_ablock;
        return b <= (const char *)h && qx_cm_spans(a, b - QX_HDRSIZE, QX_HDRSIZE) &&
               qx_cm_canread(a, solid, b - QX_OWNEROFF) && (const char *)qx_ownerof(b) == (const char *)a;
    }
    /* A slot: its holding block lies below it, and its quick arena is a
     * block of the same heap that names the arena. */
    const qx_qhold_t *hb = (const qx_qhold_t *)o;
    if (o + sizeof(qx_qhold_t) > c || !qx_cm_spans(a, o - QX_HDRSIZE, QX_HDRSIZE + sizeof(qx_qhold_t)) ||
        !qx_cm_canread(a, solid, o) || !qx_cm_canread(a, solid, &hb->qx_qarena) ||
        *(const uint8_t *)o != QX_CLASS_QUICK)
        return 0;
    const qx_qarena_t *r = hb->qx_qarena;
    return qx_cm_spans(a, (const char *)r - QX_HDRSIZE, QX_HDRSIZE + sizeof(qx_qarena_t)) &&
           qx_cm_canread(a, solid, &r->qx_arenap) && r->qx_arenap == a;
}

/* 1 when the threaded entries may follow p's words as they do: an arena
 * leads p back to itself.  0 for anything else (a free block, a pointer
 * off the word, mid-block or outside every heap), which the debug mode's
 * route tests against each arena held whole.  The calling thread's own
 * arena is tried first: most frees are of its own blocks, and its record
 * is in this processor's cache, where the other arenas' are not. */
int qx_cm_known(void *p) {
    const char *c = (const char *)p;
    qx_arena_t *own = qx_tarena;
    int r = own ? qx_cm_knownin(own, c) : 0;
    for (qx_arena_t *a = qx_firstarena(); a && !r; a = qx_nextarena(a))
        if (a != own) r = qx_cm_knownin(a, c);
    return r > 0;
}

/* Only the locked build has remote-free lists. */
static const char qx_cm_remotemsg[] = "Remote free list corruption : write over free'd mem\n";

/* A block of arena a that a thread not owning a frees (remote) or resizes
 * (peek): the block's own words do not change while it is in use, so they
 * are checked without the arena; a bad pointer is reported with the arena
 * taken, as the plain call would. */
static uint64_t qx_cm_foreign(qx_arena_t *a, void *p, const char *call, int isrealloc) {
    qx_cmblk_t b;
    int k = qx_cm_block(a, p, call, &b);
    if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) {
        int took = qx_arena_take(a);
        qx_ck_ctxcall = call;
        qx_ck_ctxwhat = k == QX_CLASS_FREE ? "block already free" : "pointer that is no block of the library";
        qx_ck_ctxblk = p;
        uint64_t id = k == QX_CLASS_FREE ? QX_BADFREE_FREED : QX_BADFREE_FOREIGN;
        qx_freereco(p, isrealloc ? id | 2 : id, a);
        qx_ck_ctxcall = nullptr;
        if (took) qx_arena_drop(a);
        return UINT64_MAX;
    }
    uint64_t n = qx_cm_guardok(&b, call);
    if (b.qx_remote) {
        int took = qx_arena_take(a);
        qx_cm_second(a, p, call, isrealloc ? QX_BADREALLOC_FREED : QX_BADFREE_FREED);
        if (took) qx_arena_drop(a);
        return UINT64_MAX;
    }
    if (!isrealloc) *(uint64_t *)((char *)p + b.qx_u - 8) = (n | QX_CM_REMOTEBIT) ^ qx_cm_key(p);
    return n;
}

int qx_cm_remote(qx_arena_t *a, void *p) {
    return qx_cm_foreign(a, p, "free (another thread's block)", 0) != UINT64_MAX;
}

uint64_t qx_cm_peek(qx_arena_t *a, void *p) { return qx_cm_foreign(a, p, "realloc (another thread's block)", 1); }

uint64_t qx_cm_peeksize(qx_arena_t *a, void *p) {
    static const char call[] = "mallocblksize (another thread's block)";
    qx_cmblk_t b;
    int k = qx_cm_block(a, p, call, &b);
    if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) return 0;
    uint64_t n = qx_cm_guardok(&b, call);
    return b.qx_remote ? 0 : n;
}

void qx_cm_drain(qx_arena_t *a) {
    static const char call[] = "free (filed from the remote-free list)";
    void *l = __atomic_exchange_n(&a->qx_remote, nullptr, __ATOMIC_ACQUIRE);
    const void *R = &a->qx_remote;
    while (l) {
        qx_cmblk_t b;
        int k = qx_cm_block(a, l, call, &b);
        if (k == QX_CLASS_FREE) {
            /* Freed by its owner while it waited here: its link is gone. */
            qx_cm_second(a, l, call, QX_BADFREE_FREED);
            return;
        }
        if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN)
            qx_cm_fail(call, "remote-free list entry", l, qx_cm_remotemsg, R, l, QX_CM_REMOTE);
        uint64_t *sw = (uint64_t *)((char *)l + b.qx_u - 8);
        uint64_t v = *sw ^ qx_cm_key(l);
        uint64_t n = v & ~QX_CM_REMOTEBIT;
        if (!(v & QX_CM_REMOTEBIT) || n > b.qx_u - 9)
            qx_cm_fail(call, b.qx_what, l, qx_cm_remotemsg, sw, R, QX_CM_REMOTE);
        void *next = *(void **)l;
        /* The link lay over the first word: guard bytes there come back,
         * and the size word loses its mark, before the checked free. */
        uint64_t top = b.qx_u - 8 < 8 ? b.qx_u - 8 : 8;
        if (n < top) memset((char *)l + n, QX_CM_GUARDBYTE, top - n);
        *sw = n ^ qx_cm_key(l);
        qx_cm_free_as(a, l, call);
        R = l;
        l = next;
    }
}
#else
int qx_cm_remote(qx_arena_t *, void *) { return 1; }
uint64_t qx_cm_peek(qx_arena_t *, void *) { return 0; }
uint64_t qx_cm_peeksize(qx_arena_t *, void *) { return 0; }
void qx_cm_drain(qx_arena_t *) {}
#endif

} /* extern "C" */
