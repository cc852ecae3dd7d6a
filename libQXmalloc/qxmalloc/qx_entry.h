/*
 * qx_entry.h - the bodies of the allocation entries on one arena, inline
 * for the plain entries and the threaded dispatch.
 *
 * qx_malloc_on, qx_free_on, qx_realloc_on and qx_malignoff_on do a call's
 * work on an arena the caller has to itself: the library's arena in a
 * process without threads (qx_alloc.cpp), or once threads exist the arena
 * its owner is inside an entry on, or one taken whole (qx_threadentry.cpp).
 * They are always inlined, so that a hit runs without a call or a frame in
 * either unit.  What they do not do inline (start-up, bad frees, moves of
 * a resized block) is out of line in qx_entry.cpp, the general free's
 * merge in qx_heap.cpp.
 *
 * The unlocked build's entries all work on the library's arena, and the
 * compiler drops that constant argument from their static helpers: the
 * out-of-line steps that take the entry's arena serve it only and say so
 * (QX_ST_ARENA, which asserts it), a hit path
 * reaches a shared helper through a static stub whose constant argument
 * the compiler drops (qx_malloc_miss, as qxq_alloc_miss), and the aligned
 * split (qx_aligned_tight) is static here, a copy per unit.  Without that
 * the hits would set up an argument they do not need.
 *
 * Invariants kept with qx_alloc.cpp and qx_entry.cpp:
 *  - every address handed out has its owner word 8 bytes in front of it,
 *    designating the class byte free() dispatches on;
 *  - no request whose size arithmetic would wrap reaches the general
 *    allocator: anything above QX_MAXREQ is refused outright;
 *  - a general block is always freed and resized in its own arena (its
 *    owner word), whatever arena the call holds.
 */
#pragma once

#include "qx_lock.h"
#include "qx_platform.h"
#include "qx_quick.h"
#include "qx_records.h"

/* Largest alignment malignoff accepts; three units of it plus the largest
 * request still fit in 64 bits. */
#define QX_MAXALIGN ((uint64_t)1 << 52)

/* Bad-free identifiers: bit 0 the kind (0 already free, 1 not ours), bit 1
 * the caller (0 free, 1 realloc).  Bit 2 is a third kind, a live block
 * given to a sized free with a size or alignment that is not its own; bit
 * 1 then tells the caller (0 free_sized, 1 free_aligned_sized). */
#define QX_BADFREE_FREED 0x1000ff00u
#define QX_BADFREE_FOREIGN 0x1000ff01u
#define QX_BADREALLOC_FREED 0x1000ff02u
#define QX_BADREALLOC_FOREIGN 0x1000ff03u
#define QX_BADSIZED 0x1000ff04u
#define QX_BADSIZED_ALIGNED 0x1000ff06u

extern "C" {

/* The class byte a freed aligned allocation's owner word designates. */
extern uint8_t qx_freedalign QX_HIDDEN;

/* Out of line, in qx_entry.cpp (qx_einval and qx_usable in qx_alloc.cpp,
 * the general free qx_genfree in qx_heap.cpp).  qx_malloc_slow and
 * qx_realloc_quick take the entry's arena: without threads the library's
 * arena only. */
void *qx_malloc_slow(qx_arena_t *a, uint64_t n) QX_HIDDEN QX_COLD;
void qx_free_slow(qx_arena_t *a, void *p, int k) QX_HIDDEN QX_COLD;
void *qx_realloc_quick(qx_arena_t *a, void *p, uint64_t n) QX_HIDDEN;
void *qx_realloc_aligned(qx_arena_t *a, void *p, uint64_t n) QX_HIDDEN QX_COLD;
void *qx_einval(void) QX_HIDDEN;
/* Usable bytes of the block at p of class k, without the entry protocol. */
uint64_t qx_usable(void *p, uint8_t k) QX_HIDDEN;
/* The class of p when the fast path is off (after the entry protocol). */
int qx_slowclass(qx_arena_t *a, void *p) QX_HIDDEN QX_COLD;
/* mallocblksize with the fast path off, on arena a held. */
uint64_t qx_blksize_slow(qx_arena_t *a, void *p) QX_HIDDEN QX_COLD;
/* The debug mode's test of a sized free on arena a held. */
void qx_sized_test(qx_arena_t *a, void *p, uint64_t n, uint64_t align, int aligned) QX_HIDDEN;

/* The threaded dispatch (qx_threadentry.cpp, the locked build only).  The
 * entries call these behind QX_THREADED(), which is the constant false in
 * the unlocked build: the compilers fold it, so there the names are never
 * referenced and need no definition. */
void *qx_malloc_mt(uint64_t n) QX_HIDDEN;
void qx_free_mt(void *p) QX_HIDDEN;
void *qx_realloc_mt(void *p, uint64_t n) QX_HIDDEN;
void *qx_malignoff_mt(uint64_t align, uint64_t off, uint64_t n) QX_HIDDEN;
uint64_t qx_blksize_mt(void *p) QX_HIDDEN;
void qx_sized_mt(void *p, uint64_t n, uint64_t align, int aligned) QX_HIDDEN QX_COLD;

/* The bodies read downward: each entry's body, then the steps it inlines;
 * the block lookups come last. */
static QX_COLD __attribute__((unused)) void *qx_malloc_miss(qx_arena_t *a, uint64_t n);
QX_INLINE void *qx_realloc_general(qx_arena_t *a, void *p, uint64_t n);
static void *qx_aligned_tight(qx_arena_t *a, qx_blkhdr_t *bh, uint64_t hsz, uint64_t align, uint64_t data, uint64_t off,
                              uint64_t n);
QX_INLINE void *qx_aligned_finish(qx_arena_t *a, qx_blkhdr_t *k, char *p, uint64_t align, uint64_t off, uint64_t n);
QX_INLINE qx_alignhdr_t *qx_alignhdr(void *app);
QX_INLINE qx_arena_t *qx_blockarena(void *p);

/* malloc on arena a, which the caller has to itself once threads exist:
 * as its owner inside an entry, or having taken it whole. */
QX_INLINE void *qx_malloc_on(qx_arena_t *a, uint64_t n) {
    /* n - 1 < maxfast is 1 <= n <= maxfast in one unsigned compare; zero
     * bytes and large requests both take the slow path. */
    /* The limit is 0 with the fast path off. */
    if (QX_LIKELY(n - 1 < a->qx_fastmax)) {
        uint64_t c = qx_quickclass(a, n);
        return qxq_alloc(a, c, n);
    }
    /* Here the fast path is off, or n is 0 or above the quick limit: a
     * general request goes straight to the general allocator (a tail
     * call); zero bytes and sizes no address space holds stay in the slow
     * path. */
    if (QX_LIKELY(a->qx_fastok) && n - 1 < QX_MAXREQ) return qxl_malloc(n, a);
    return qx_malloc_miss(a, n);
}

/* The slow path, a cold tail call to qx_malloc_slow: static in each unit,
 * so that where every caller passes the one arena (the unlocked build) the
 * compiler drops the argument and the hit does not set it up, as with
 * qxq_alloc_miss. */
static QX_COLD __attribute__((unused)) void *qx_malloc_miss(qx_arena_t *a, uint64_t n) { return qx_malloc_slow(a, n); }

/* free of p (not null) on arena a: the block's arena once threads exist,
 * which the caller has to itself (as its owner, or taken whole); before,
 * the library's arena, whose settings decide the fast path.  A general
 * block is always filed in its own arena. */
QX_INLINE void qx_free_on(qx_arena_t *a, void *p) {
    if (QX_LIKELY(a->qx_fastok)) {
        uint8_t *own = qx_ownerof(p);
        /* A zero owner word (the header's page went back) is no block: the
         * slow path reports it.  The slot test compares the class byte in
         * memory, and the other classes read it again, so that the test
         * costs the slot's hit no instruction. */
        if (QX_UNLIKELY(!own)) return qx_free_slow(a, p, -1);
        if (QX_LIKELY(*own == QX_CLASS_QUICK)) {
            qxq_release(p, (qx_qhold_t *)own);
            return;
        }
        uint8_t k = __atomic_load_n(own, __ATOMIC_RELAXED);
        if (QX_LIKELY(k == QX_CLASS_INUSE)) {
            qx_genfree((qx_arena_t *)own, p);
            return;
        }
        if (k == QX_CLASS_ALIGN) {
            /* The carrying block of an aligned allocation (always a general
             * block), without the errno bracket of the slow path: a general
             * free touches no errno.  Anything else goes on to the slow
             * path as before. */
            qx_alignhdr_t *ah = qx_alignhdr(p);
            p = ah->qx_ablock;
            if (!p) return;
            own = qx_ownerof(p);
            k = *own;
            if (QX_LIKELY(k == QX_CLASS_INUSE)) {
                ah->qx_owner = &qx_freedalign;
                qx_genfree((qx_arena_t *)own, p);
                return;
            }
        }
        return qx_free_slow(a, p, k);
    }
    qx_free_slow(a, p, -1);
}

/* realloc of p (not null) on arena a: the block's owner once threads
 * exist; before, the library's arena.  A general block is always resized
 * in its own arena (its owner word); a slot or an aligned block that moves
 * goes to a. */
QX_INLINE void *qx_realloc_on(qx_arena_t *a, void *p, uint64_t n) {
    if (n == 0) {
        qx_free_on(a, p);
        return nullptr;
    }
    int k;
    if (QX_LIKELY(a->qx_fastok)) {
        k = qx_ptrclass(p);
    } else {
        if (!qx_doaction(a, QX_ACTION_ENTRY)) return nullptr;
        if (qx_prof_on && !qx_prof_inside) return qx_prof_realloc(a, p, n);
        if (qx_cm_on && !a->qx_cminner) return qx_cm_realloc(a, p, n);
        k = qx_slowclass(a, p);
    }
    switch (k) {
    case QX_CLASS_QUICK:
        return qx_realloc_quick(a, p, n);
    case QX_CLASS_INUSE:
        return qx_realloc_general((qx_arena_t *)qx_ownerof(p), p, n);
    case QX_CLASS_ALIGN:
        return qx_realloc_aligned(a, p, n);
    case QX_CLASS_FREE:
        qx_freereco(p, QX_BADREALLOC_FREED, a);
        return nullptr;
    default:
        qx_freereco(p, QX_BADREALLOC_FOREIGN, a);
        return nullptr;
    }
}

/* Inlined into every entry that resizes, as the single-threaded realloc
 * always had it. */
QX_INLINE void *qx_realloc_general(qx_arena_t *a, void *p, uint64_t n) {
    if (n > QX_MAXREQ) return qx_enomem(); /* its block size would wrap */
    qx_blkhdr_t *b = (qx_blkhdr_t *)((char *)p - QX_HDRSIZE);
    uint64_t s = b->qx_size;
    uint64_t need = qx_gensize(&a->qx_config, n);
    uint64_t minr = a->qx_config.qx_minrmdr;
    /* Comparisons are kept free of sums: qx_minrmdr is whatever mallopt
     * stored. */
    if (s >= need && s - need <= minr) return p;

    a->qx_nbfreed += s;
    uint64_t m = s;
    for (;;) {
        qx_blkhdr_t *nx = (qx_blkhdr_t *)((char *)b + m);
        if (qx_hdrclass(nx) != QX_CLASS_FREE) break;
        qx_unlink((qx_freeblk_t *)nx);
        m += nx->qx_size;
    }
    /* The block owns what it absorbed from here on, so the heap stays a
     * clean chain of blocks while the general allocator runs. */
    b->qx_size = m;

    /* A block that reaches the end block grows with the heap instead of
     * being copied: a buffer grown step by step then stays where it is
     * rather than leaving every older copy behind as a free block.  It
     * keeps the whole growth (less than one qx_brkmult beyond the need):
     * a rest split off there would be the first place the next small
     * request lands, right below the end block, and the buffer's next
     * growth would have to move, leaving a hole pinned by that request. */
    if (m < need && (qx_blkhdr_t *)((char *)b + m) == a->qx_lastblk && qxl_growend(a, b, need)) {
        a->qx_nballoc += b->qx_size;
        return p;
    }

    if (m < need) {
        void *q = qxl_malloc(n, a);
        if (!q) {
            a->qx_nballoc += m;
            return nullptr;
        }
        /* A large block gives back its old pages as they are copied, so
         * the old and the new copy are not both resident at the end. */
        if (QX_UNLIKELY(s >= qx_move_threshold(a)))
            qx_move_release(a, q, p, s - QX_HDRSIZE);
        else
            qx_memcpy(q, p, (int64_t)(s - QX_HDRSIZE));
        qx_pushfree(a, m, (qx_freeblk_t *)b);
        qx_return_check(a);
        return q;
    }
    if (m - need > minr) {
        b->qx_size = need;
        a->qx_nballoc += need;
        qx_pushfree(a, m - need, (qx_freeblk_t *)((char *)b + need));
        return p;
    }
    a->qx_nballoc += m;
    return p;
}

/* Aligned allocation on arena a. */
QX_INLINE void *qx_malignoff_on(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    if (off & 7) return qx_einval();
    if (align == 0) return qx_einval();
    /* An eightfold beyond 64 bits is no power of two either. */
    if (align & 7) {
        if (align > UINT64_MAX / 8) return qx_einval();
        align *= 8;
    }
    /* The split rounds with masks: only a power of two gives an aligned
     * position, so anything else is refused rather than misaligned. */
    if (align & (align - 1)) return qx_einval();
    if (n == 0) {
        /* Zero bytes follow qx_zeromalloc, as malloc(0) does: with it set,
         * a block as for 1 byte; with it 0, refused.  The configuration is
         * loaded without creating the arena, so a refusal touches no heap. */
        qx_setdfltconfig(a);
        if (a->qx_config.qx_zeromalloc == 0) return qx_einval();
        n = 1;
    }
    if (QX_UNLIKELY(!a->qx_fastok)) {
        if (!qx_doaction(a, QX_ACTION_ENTRY)) return nullptr;
        if (qx_prof_on && !qx_prof_inside) return qx_prof_malignoff(a, align, off, n);
        if (qx_cm_on && !a->qx_cminner) return qx_cm_malignoff(a, align, off, n);
    }
    if (n > QX_MAXREQ || off > QX_MAXREQ || align > QX_MAXALIGN) return qx_enomem();
    /* An aligned position below the grain would put the carrying block's
     * pieces off the grain. */
    uint64_t grain = (uint64_t)a->qx_grain;
    if (align < grain) align = grain;

    uint64_t hsz = qx_roundup(off + 56, (uint64_t)a->qx_grain);
    /* Under the host defaults an aligned block costs its data and one
     * alignment unit at most: the carrying block ends where the data ends
     * (on the grain) and both remainders go back to the free lists when
     * they can stand alone.  A row named by number keeps three units and
     * a carrying block that reaches the last unit boundary.  The headers
     * then take 8 bytes more, so that the owner word of a freed aligned
     * block lies beyond the marks a large free block carries. */
    bool tight = a->qx_giveback && grain <= 16;
    if (tight) hsz = qx_roundup(off + QX_MARKEND + 8, (uint64_t)a->qx_grain);
    /* With an offset beyond the size the data ends below the aligned
     * position: only the headers and the alignment units are needed. */
    uint64_t data = n > off ? n - off : 0;
    uint64_t req = tight ? hsz + qx_roundup(data, grain) + align : hsz + qx_roundup(data, align) + 3 * align;
    if (req > QX_MAXREQ) return qx_enomem();
    char *b = (char *)qxl_malloc(req, a);
    if (!b) return nullptr;

    qx_blkhdr_t *bh = (qx_blkhdr_t *)(b - QX_HDRSIZE);
    qx_deltas_t d;
    if (tight) return qx_aligned_tight(a, bh, hsz, align, data, off, n);
    qx_calcdeltas(&d, bh->qx_size, (uint64_t)(uintptr_t)bh, hsz, align, align, a->qx_config.qx_minrmdr);
    if (grain > 16) {
        /* The split cuts pieces 16 bytes below alignment boundaries, which
         * are block positions only for grains of 8 and 16: with a coarser
         * grain the whole block carries the allocation (the request has
         * room for the aligned position in any case). */
        d.qx_hdsize = d.qx_tlsize = 0;
        d.qx_blkaddr = (int64_t)(uintptr_t)bh;
        d.qx_blksize = (int64_t)bh->qx_size;
    }
    if (d.qx_hdsize) qx_linkfree((uint64_t)d.qx_hdsize, (qx_freeblk_t *)(uintptr_t)d.qx_hdaddr, a);
    if (d.qx_tlsize) qx_linkfree((uint64_t)d.qx_tlsize, (qx_freeblk_t *)(uintptr_t)d.qx_tladdr, a);
    a->qx_nbfreed += (uint64_t)d.qx_hdsize + (uint64_t)d.qx_tlsize;

    qx_blkhdr_t *k = (qx_blkhdr_t *)(uintptr_t)d.qx_blkaddr;
    k->qx_owner = &a->qx_inuseclass;
    k->qx_size = (uint64_t)d.qx_blksize;

    return qx_aligned_finish(a, k, (char *)(uintptr_t)d.qx_midaddr - off, align, off, n);
}

/* The host defaults' split of block bh (just taken, of at least hsz +
 * align + the data rounded to the grain bytes): the carrying block runs
 * from the aligned position less the headers to the end of the data, and
 * the head and tail remainders that can stand alone are filed free.
 * Static, a copy in each unit: so the compiler specialises it for its
 * callers (the unlocked build's one arena dropped), where a shared copy
 * would take its seventh argument on the stack, and a frame around every
 * aligned allocation under the host defaults. */
static void *qx_aligned_tight(qx_arena_t *a, qx_blkhdr_t *bh, uint64_t hsz, uint64_t align, uint64_t data, uint64_t off,
                              uint64_t n) {
    uint64_t minr = a->qx_config.qx_minrmdr;
    uint64_t start = (uint64_t)(uintptr_t)bh, end = start + bh->qx_size;
    uint64_t u = qx_roundup(start + hsz, align);
    uint64_t cstart = u - hsz - start >= minr ? u - hsz : start;
    uint64_t cend = u + qx_roundup(data, (uint64_t)a->qx_grain);
    QX_ASSERT(cend <= end);
    if (end - cend < minr) cend = end;
    if (cstart != start) qx_pushfree(a, cstart - start, (qx_freeblk_t *)(uintptr_t)start);
    if (cend != end) qx_pushfree(a, end - cend, (qx_freeblk_t *)(uintptr_t)cend);
    a->qx_nbfreed += (cstart - start) + (end - cend);
    qx_blkhdr_t *k = (qx_blkhdr_t *)(uintptr_t)cstart;
    k->qx_owner = &a->qx_inuseclass;
    k->qx_size = cend - cstart;
    return qx_aligned_finish(a, k, (char *)(uintptr_t)u - off, align, off, n);
}

/* Fill in the aligned header in front of p, which carrying block k holds. */
QX_INLINE void *qx_aligned_finish(qx_arena_t *a, qx_blkhdr_t *k, char *p, uint64_t align, uint64_t off, uint64_t n) {
    qx_alignhdr_t *ah = qx_alignhdr(p);
    ah->qx_owner = &a->qx_alignclass;
    ah->qx_aoffset = off;
    ah->qx_aalign = align;
    ah->qx_asize = n;
    ah->qx_ablock = (char *)k + QX_HDRSIZE;
    QX_HEAVY_CHECK(a);
    return p;
}

QX_INLINE qx_alignhdr_t *qx_alignhdr(void *app) { return (qx_alignhdr_t *)((char *)app - sizeof(qx_alignhdr_t)); }

/* The arena that owns the in-use block at application address p, found
 * from the block itself: an in-use general block's owner word is its
 * arena, a quick slot's owner is its holding block, whose quick arena names
 * the arena, an aligned block leads to its carrying block.  Null for
 * anything else, which the library's arena reports.  A free block is not
 * followed further than its class byte, as the single-threaded entries do
 * not follow it: its owner may be a list header or a holding block, or a
 * byte 2 in memory that is neither (a foreign pointer), and the words
 * around it cannot tell which.  The debug mode's report needs the arena
 * that made the block; it finds it by testing the pointer
 * (qx_debug_take).  __qx_memfrom is this lookup. */
QX_INLINE qx_arena_t *qx_blockarena(void *p) {
    uint8_t *own = qx_ownerof(p);
    if (QX_UNLIKELY(!own)) return nullptr;
    switch (*own) {
    case QX_CLASS_QUICK:
        return ((qx_qhold_t *)own)->qx_qarena->qx_arenap;
    case QX_CLASS_INUSE:
        return (qx_arena_t *)own;
    case QX_CLASS_ALIGN: {
        void *b = qx_alignhdr(p)->qx_ablock;
        if (!b || qx_classof(b) != QX_CLASS_INUSE) return nullptr;
        return (qx_arena_t *)qx_ownerof(b);
    }
    default:
        return nullptr;
    }
}

} /* extern "C" */
