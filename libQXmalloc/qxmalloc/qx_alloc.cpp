/*
 * qx_alloc.cpp - the allocation interface.
 *
 * Owns every public allocation call (malloc, free, realloc, calloc,
 * recalloc, mallocblksize, __qx_memfrom, malignoff, memalign) with its weak
 * plain alias, the threaded dispatch of the locked build (qx_malloc_mt,
 * qx_free_mt and the other *_mt entries, remote frees, guests), the
 * bad-free report and the library's word copy.  The quick arenas are in
 * qx_quick.cpp; their hit paths, inline here, in qx_quick.h.
 *
 * Hot paths.  With the fast-path flag set, a small malloc is one flag test,
 * one unsigned compare, one shift and a few loads and stores when the class
 * has a free slot or an uncarved one; a free of a slot that does not empty
 * its holding block is the same.  Everything else (start-up, promotion, new
 * holding blocks, emptied blocks, aligned blocks, bad frees) sits in cold
 * out-of-line helpers so the hit paths stay free of calls and spills.
 *
 * Invariants kept here:
 *  - every address handed out has its owner word 8 bytes in front of it,
 *    designating the class byte free() dispatches on;
 *  - no request whose size arithmetic would wrap reaches the general
 *    allocator: anything above QX_MAXREQ is refused outright.
 */
#include <errno.h>
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"
#include "qx_quick.h"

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

/* User memory is copied as 8-byte words whatever the caller stored there. */
typedef uint64_t qx_word_t __attribute__((may_alias));

extern "C" {

void *qx_lastbadaddr;

/* The class byte a freed aligned allocation designates: its header lies
 * beyond the free node written over the carrying block, so once the block
 * is freed its owner word is pointed here and a second free or a realloc
 * of the address is reported as already free instead of following a list
 * link that now overlays the qx_ablock word. */
alignas(8) static uint8_t qx_freedalign = QX_CLASS_FREE;

/* ------------------------------------------------------------------------
 * Small helpers shared by the entry points.
 * ------------------------------------------------------------------------ */

/* A request that cannot be served (a size no address space holds, or
 * memory exhausted): null with ENOMEM, as callers of the C library's
 * allocator expect. */
void *qx_enomem(void) {
    qx_os_seterrno(ENOMEM);
    return nullptr;
}

QX_INLINE uint8_t *qx_ownerof(const void *app) { return *(uint8_t *const *)((const char *)app - 8); }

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

#ifdef QX_THREADS /* the unlocked build has the one arena */
/* The arena an entry on block p works on: its owner, else the library's
 * (which reports what is not a block). */
QX_INLINE qx_arena_t *qx_arenaof(void *p) {
    qx_arena_t *a = qx_blockarena(p);
    return a ? a : &qx_arena;
}
#endif

/* The entry-point protocol: 1 when the arena is ready. */
QX_INLINE int qx_ready(qx_arena_t *a) { return QX_LIKELY(a->qx_fastok) || qx_doaction(a, 1); }

/* Usable bytes of the block at p of class k, without the entry protocol. */
static uint64_t qx_usable(void *p, uint8_t k) {
    switch (k) {
    case QX_CLASS_QUICK:
        return (uint64_t)((qx_qhold_t *)qx_ownerof(p))->qx_qarena->qx_usize;
    case QX_CLASS_INUSE:
        return ((qx_blkhdr_t *)((char *)p - QX_HDRSIZE))->qx_size - QX_HDRSIZE;
    case QX_CLASS_ALIGN: {
        /* The bytes from p to the end of the carrying block's usable area;
         * a carrying block is always a general block. */
        char *b = (char *)qx_alignhdr(p)->qx_ablock;
        if (qx_classof(b) != QX_CLASS_INUSE) return 0;
        uint64_t u = ((qx_blkhdr_t *)(b - QX_HDRSIZE))->qx_size - QX_HDRSIZE;
        uint64_t lead = (uint64_t)((char *)p - b);
        return u > lead ? u - lead : 0;
    }
    default:
        return 0;
    }
}

/* Debug mode tests a pointer before its owner word is followed, so that a
 * pointer the library never made (static or mapped memory, the middle of a
 * block) is reported as a bad free instead of faulting.  It must lie in the
 * heap, on a word, with a readable owner word (the heap has unmapped holes),
 * and the owner must designate a class byte the library keeps: the arena's
 * own, a free-list, unmap-list or holding-list header, the freed-aligned
 * byte, or a holding block of one of the quick arenas (free slots: the byte
 * after it) whose slots span the pointer.  Damage to the owner word of a
 * real block is the heap check's to report, and it has run by now. */
/* The checking mode skips the system call of the readability test while
 * the arena's heap is one piece without unmapped holes (no gap block, no
 * unmapped region): every address between its first and its end block is
 * then readable. */
static int qx_heapsolid(const qx_arena_t *a) {
    return !a->qx_config.qx_debug_on && !a->qx_unmaplist &&
           (uint64_t)(a->qx_heapend - (char *)a->qx_base) == a->qx_nbheap;
}

QX_COLD int qx_debug_class(qx_arena_t *a, void *p) {
    char *c = (char *)p;
    if (c < (char *)a->qx_firstblk + QX_HDRSIZE || c > (char *)a->qx_lastblk || ((uintptr_t)c & 7))
        return QX_CLASS_NOTOURS;
    int solid = qx_heapsolid(a);
    if (!solid && !qx_cm_mapped(a, c - 8)) return QX_CLASS_NOTOURS;
    const uint8_t *o = qx_ownerof(p);
    const qx_config_t *cf = &a->qx_config;
    if (qx_within(o, a, 8) || o == &a->qx_alignclass || o == &qx_freedalign || o == &a->qx_recyhold.qx_class ||
        qx_within(o, a->qx_flist, (cf->qx_xf[2].qx_flindx + 1) * sizeof(qx_flhdr_t)) ||
        (a->qx_unmaplist && qx_within(o, a->qx_unmaplist, (cf->qx_nunmaplists + 1) * sizeof(qx_flhdr_t))))
        return *o;
    const qx_qhold_t *h = (const qx_qhold_t *)((uintptr_t)o & ~(uintptr_t)7);
    if ((const uint8_t *)h + 1 < o || (char *)h < (char *)a->qx_firstblk + QX_HDRSIZE || (char *)h >= c ||
        (!solid && !qx_cm_mapped(a, h)))
        return QX_CLASS_NOTOURS;
    const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
    /* In a solid heap the quick arena named can be read first (it is a
     * block of the heap): its slot size leads to the one entry that may
     * hold it. */
    const qx_qarena_t *rq = h->qx_qarena;
    if (solid && a->qx_maxfast && (char *)rq >= (char *)a->qx_firstblk + QX_HDRSIZE &&
        (char *)rq < (char *)a->qx_lastblk && !((uintptr_t)rq & 7)) {
        uint64_t i = (uint64_t)rq->qx_slotsize >> cf->qx_asizshft;
        if (i <= cf->qx_nqalist && t[i].qx_qarena == rq && c - (char *)h >= rq->qx_firstoff + 8 &&
            uint64_t(c - (char *)h) < ((const qx_blkhdr_t *)h - 1)->qx_size - QX_HDRSIZE)
            return *o;
    }
    for (uint64_t i = 0; a->qx_maxfast && i <= cf->qx_nqalist; i++) {
        const qx_qarena_t *r = t[i].qx_qarena;
        /* The block's own size: blocks made before the geometry last
         * changed may be larger than the request made now. */
        if (r && r == h->qx_qarena && c - (char *)h >= r->qx_firstoff + 8 &&
            uint64_t(c - (char *)h) < ((const qx_blkhdr_t *)h - 1)->qx_size - QX_HDRSIZE)
            return *o;
    }
    return QX_CLASS_NOTOURS;
}

/* The class of p when the fast path is off (after the entry protocol). */
static QX_COLD int qx_slowclass(qx_arena_t *a, void *p) {
    return a->qx_config.qx_debug_on || qx_cm_on ? qx_debug_class(a, p) : qx_classof(p);
}

#ifdef QX_THREADS
/* 1 while some call's fast path is off (debug mode, the checking mode,
 * clearing on free), read first at the threaded entries that take a
 * pointer.  The library's arena holds the process's settings (mallopt
 * changes it first, new arenas copy it). */
QX_INLINE int qx_mtslow(void) { return QX_UNLIKELY(!__atomic_load_n(&qx_arena.qx_fastok, __ATOMIC_RELAXED)); }

/* With the fast path off: 1 when the pointer must be tested before its
 * owner word is read (qx_debug_take): always in debug mode, and in the
 * checking mode when the pointer fails that mode's own test. */
static QX_COLD __attribute__((noinline)) int qx_mtdebug(void *p) {
    return __atomic_load_n(&qx_arena.qx_config.qx_debug_on, __ATOMIC_RELAXED) != 0 || (qx_cm_on && !qx_cm_known(p));
}

/* The arena a debug-mode entry on pointer p works on, taken whole (*took:
 * whether it must be let go): the one that made p, found by testing p
 * against each arena in turn as the single-threaded debug mode tests it
 * against its one arena, before any owner word is read.  An arena whose
 * heap spans p is taken and tested; its bounds are read first without its
 * lock, which is sound because they only move outward while a block lives,
 * so no arena holding a live block is passed over.  An arena that spans p
 * but does not recognise it runs its heap check before it is let go, so
 * damage in it (a block's overwritten owner word) is reported as the
 * single-threaded mode reports it.  In the checking mode alone (no heap
 * check at every call), when no arena recognises p, the first whose heap
 * spans it works on it: the mode's test of the call there runs the
 * whole-arena check before it reports p, as one thread's does.  When no
 * arena spans p, the library's arena reports it.  At most one arena is
 * held at a time.  errno is the caller's. */
static QX_COLD qx_arena_t *qx_debug_take(void *p, int *took) {
    int e = qx_os_geterrno();
    const char *c = (const char *)p;
    qx_arena_t *a, *span = nullptr;
    for (a = qx_firstarena(); a; a = qx_nextarena(a)) {
        const char *lo = (const char *)__atomic_load_n(&a->qx_firstblk, __ATOMIC_RELAXED);
        const char *hi = (const char *)__atomic_load_n(&a->qx_lastblk, __ATOMIC_RELAXED);
        if (!lo || c < lo + QX_HDRSIZE || c > hi) continue;
        int t = qx_arena_take(a);
        if (qx_debug_class(a, p) != QX_CLASS_NOTOURS) {
            *took = t;
            break;
        }
        if (a->qx_config.qx_debug_on)
            qx_doaction(a, 1);
        else if (!span)
            span = a;
        if (t) qx_arena_drop(a);
    }
    if (!a) {
        a = span ? span : &qx_arena;
        *took = qx_arena_take(a);
    }
    qx_os_seterrno(e);
    return a;
}
#endif

/* ------------------------------------------------------------------------
 * malloc.
 * ------------------------------------------------------------------------ */

/* Everything malloc does not do inline: start-up, zero bytes, requests
 * above the quick limit. */
static QX_COLD void *qx_malloc_slow(qx_arena_t *a, uint64_t n) {
    QX_ST_ONETHREAD();
    if (!a->qx_fastok && !qx_doaction(a, 1)) return nullptr;
    if (qx_cm_on && !a->qx_cminner) return qx_cm_malloc(a, n);
    uint64_t maxfast = (uint64_t)a->qx_maxfast;
    if (n > maxfast) return n > QX_MAXREQ ? qx_enomem() : qxl_malloc(n, a);
    if (n == 0) {
        if (a->qx_config.qx_zeromalloc == 0) return nullptr;
        if (maxfast == 0) return qxl_malloc(1, a);
        n = 1;
    }
    uint64_t c = qx_quickclass(a, n);
    return qxq_alloc(a, c, n);
}

/* malloc on arena a, which the caller has to itself once threads exist:
 * as its owner inside an entry, or having taken it whole. */
QX_INLINE void *qx_malloc_on(qx_arena_t *a, uint64_t n) {
    /* n - 1 < maxfast is 1 <= n <= maxfast in one unsigned compare; zero
     * bytes and large requests both take the slow path. */
    if (QX_LIKELY(a->qx_fastok)) {
        if (QX_LIKELY(n - 1 < (uint64_t)a->qx_maxfast)) {
            uint64_t c = qx_quickclass(a, n);
            return qxq_alloc(a, c, n);
        }
        /* Here n is 0 or above the quick limit: a general request goes
         * straight to the general allocator (a tail call); zero bytes and
         * sizes no address space holds stay in the slow path. */
        if (n - 1 < QX_MAXREQ) return qxl_malloc(n, a);
    }
    return qx_malloc_slow(a, n);
}

#ifdef QX_THREADS
/* Only the owner itself ever makes the word equal to its own identity:
 * a relaxed look suffices. */
QX_INLINE int qx_isowner(const qx_arena_t *a) {
    return __atomic_load_n(&a->qx_ownerself, __ATOMIC_RELAXED) == qx_os_threadself();
}

/* A thread without an arena of its own (the system refused one) works on
 * the library's arena as a guest, taking it whole for the call. */
static QX_COLD void *qx_malloc_guest(qx_arena_t *a, uint64_t n) {
    QX_ARENA_WHOLE(a);
    return qx_malloc_on(a, n);
}

/* The owner files what other threads freed to its arena before it
 * allocates. */
QX_INLINE void qx_own_drain(qx_arena_t *a) {
    if (QX_UNLIKELY(__atomic_load_n(&a->qx_remote, __ATOMIC_RELAXED) != nullptr)) qx_drain_remote(a);
}

static __attribute__((noinline)) void *qx_malloc_mtfull(uint64_t n) {
    qx_arena_t *a = qx_mine();
    if (QX_UNLIKELY(!qx_isowner(a))) return qx_malloc_guest(a, n);
    QX_OWNER_ENTRY(a);
    qx_own_drain(a);
    return qx_malloc_on(a, n);
}

/* The owner's entry counted in and out around the body, in the form the
 * hit paths need: 1 when the owner may go on alone (not nested, nobody
 * asking for the arena), after counting itself in. */
QX_INLINE int qx_own_try(qx_arena_t *a) {
    if (QX_UNLIKELY(!qx_isowner(a) || a->qx_busy != 0)) return 0;
    __atomic_store_n(&a->qx_busy, 1, __ATOMIC_RELAXED);
    if (QX_UNLIKELY(__atomic_load_n(&qx_asym, __ATOMIC_RELAXED) != 1))
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    else
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (QX_LIKELY(__atomic_load_n(&a->qx_stop, __ATOMIC_ACQUIRE) == 0)) return 1;
    __atomic_store_n(&a->qx_busy, 0, __ATOMIC_RELEASE);
    return 0;
}

QX_INLINE void qx_own_done(qx_arena_t *a) {
    QX_ASSERT(a->qx_busy == 1); /* counted in by qx_own_try, not nested */
    __atomic_store_n(&a->qx_busy, 0, __ATOMIC_RELEASE);
}

/* A threaded malloc: the owner's quick hit (a free slot, or an uncarved
 * one) inline and without a frame; anything else, the full path. */
static __attribute__((noinline)) void *qx_malloc_mt(uint64_t n) {
    qx_arena_t *a = qx_tarena;
    /* The quick limit no longer changes once the arena exists; the fast-path
     * flag (mallopt may clear it) is read inside the entry. */
    if (QX_LIKELY(a != nullptr) && QX_LIKELY(n - 1 < (uint64_t)a->qx_maxfast) &&
        QX_LIKELY(__atomic_load_n(&a->qx_remote, __ATOMIC_RELAXED) == nullptr) && QX_LIKELY(qx_own_try(a))) {
        qx_qarena_t *r = nullptr;
        if (QX_LIKELY(a->qx_fastok)) {
            uint64_t c = qx_quickclass(a, n);
            r = ((qx_qentry_t *)a->qx_base + c)->qx_qarena;
        }
        void *p;
        if (QX_LIKELY(r != nullptr) && QX_LIKELY(qxq_take(r, &p))) {
            qx_own_done(a);
            return p;
        }
        qx_own_done(a);
    }
    return qx_malloc_mtfull(n);
}
#endif

void *_malloc(uint64_t n) {
#ifdef QX_THREADS
    if (QX_THREADED()) return qx_malloc_mt(n);
#endif
    return qx_malloc_on(&qx_arena, n);
}
void *malloc(uint64_t n) QX_PLAIN_ALIAS(_malloc);

/* ------------------------------------------------------------------------
 * free.
 * ------------------------------------------------------------------------ */

/* General free of the class-1 block at application address p: merge the
 * free blocks above it and file the result.  Out of line so that the slot
 * release in free needs no stack frame. */
static __attribute__((noinline)) void qx_genfree(qx_arena_t *a, void *p) {
    qx_blkhdr_t *b = (qx_blkhdr_t *)((char *)p - QX_HDRSIZE);
    uint64_t s = b->qx_size;
    a->qx_nbfreed += s;
    QX_COUNT_ADD(qx_gfrees, 1);
    qx_blkhdr_t *n = (qx_blkhdr_t *)((char *)b + s);
    qx_blkhdr_t *big = nullptr;
    while (QX_UNLIKELY(qx_hdrclass(n) == QX_CLASS_FREE)) {
        QX_COUNT_ADD(qx_merges, 1);
        if (QX_UNLIKELY(n->qx_size >= QX_DECAYMIN) && !big) big = n;
        /* qx_unlink, inline: the merge is on every general free. */
        qx_freeblk_t *u = (qx_freeblk_t *)n;
        QX_ASSERT(qx_linked(u));
        qx_freeblk_t *nx = u->qx_next, *pv = u->qx_prev;
        if (nx) nx->qx_prev = pv;
        if (pv)
            pv->qx_next = nx;
        else
            ((qx_flhdr_t *)u->qx_owner)->qx_first = nx;
        n = (qx_blkhdr_t *)((char *)n + n->qx_size);
    }
    qx_pushfree(a, (uint64_t)((char *)n - (char *)b), (qx_freeblk_t *)b);
    /* A large free block absorbed passes its age on (its size and marks
     * are still in place). */
    if (QX_UNLIKELY(big != nullptr))
        qx_return_carry(a, (qx_freeblk_t *)b, (qx_freeblk_t *)big, (uint64_t)((char *)n - (char *)b));
    qx_return_check(a);
}

void qx_freereco(void *addr, uint64_t id, qx_arena_t *a) {
    uint64_t mode = a->qx_config.qx_abort_badfree;
    if (mode == 0) return;
    if (mode == 1)
        qx_panic((id & 4)   ? "ABORT: QXmalloc/libmalloc: free/realloc a block whose size or alignment is not the one "
                              "given\n"
                 : (id & 1) ? "ABORT: QXmalloc/libmalloc: free/realloc a block not allocated by malloc\n"
                            : "ABORT: QXmalloc/libmalloc: free/realloc an already free()'d pointer\n",
                 addr, a, id);
    if (addr == qx_lastbadaddr) return;
    qx_lastbadaddr = addr;
    int e = qx_os_geterrno();
    static const char fmt[] = "WARNING: QXmalloc : application attempting to free/realloc a%s \n"
                              "Bad address is - 0x%08x - QXmalloc id 0x%08x\n";
    const char *what = (id & 4)   ? " block whose size or alignment is not the one given"
                       : (id & 1) ? " block not allocated by malloc"
                                  : "an already free()'d pointer";
    if (qx_os_onethread()) {
        /* Alone in the process: through the standard error stream, so the
         * warning keeps its place after what the program wrote there; its
         * output is a cancellation point, turned off for it. */
        int c = qx_os_nocancel();
        fprintf(stderr, fmt, what, (unsigned)(uintptr_t)addr, (unsigned)id);
        qx_os_cancelrestore(c);
    } else {
        /* With threads, formatted into a buffer and written in one call:
         * in the locked build this runs with the block's arena held (by its
         * owner inside an entry, or taken whole), and a thread holding the
         * stream's own lock may be waiting for that arena inside an
         * allocation. */
        char msg[192];
        int len = snprintf(msg, sizeof msg, fmt, what, (unsigned)(uintptr_t)addr, (unsigned)id);
        if (len > 0) qx_os_write(2, msg, (uint64_t)len < sizeof msg ? (uint64_t)len : sizeof msg - 1);
    }
    qx_os_seterrno(e);
}

/* free when the fast path is off (k < 0: the class is not read yet), or
 * the class is neither a slot nor a general block.  With the fast path off
 * the class is read after the entry protocol, so that in debug mode the
 * heap check and the pointer test come before the owner word is followed.
 * errno is the caller's: start-up and the report may touch it, so it is
 * put back. */
static QX_COLD void qx_free_slow(qx_arena_t *a, void *p, int k) {
    int e = qx_os_geterrno();
    qx_alignhdr_t *ah = nullptr;
    for (;;) {
        if (!a->qx_fastok) {
            if (!qx_doaction(a, 1)) break;
            if (k < 0 && qx_cm_on && !a->qx_cminner) {
                qx_cm_free(a, p);
                break;
            }
            if (k < 0) k = qx_slowclass(a, p);
            if (a->qx_config.qx_clronfree) memset(p, a->qx_config.qx_valclronfree, qx_usable(p, uint8_t(k)));
        } else if (k < 0) {
            k = qx_classof(p);
        }
        if (k == QX_CLASS_QUICK) {
            qxq_release(p, (qx_qhold_t *)qx_ownerof(p));
        } else if (k == QX_CLASS_INUSE) {
            qx_genfree((qx_arena_t *)qx_ownerof(p), p);
            /* After the fill, which covers the aligned header too. */
            if (ah) ah->qx_owner = &qx_freedalign;
        } else if (k == QX_CLASS_ALIGN) {
            /* Free the carrying block, start-up test and fill included. */
            ah = qx_alignhdr(p);
            p = ah->qx_ablock;
            if (!p) break;
            k = -1;
            continue;
        } else {
            qx_freereco(p, k == QX_CLASS_FREE ? QX_BADFREE_FREED : QX_BADFREE_FOREIGN, a);
        }
        break;
    }
    qx_os_seterrno(e);
}

/* free of p (not null) on arena a: the block's arena once threads exist,
 * which the caller has to itself (as its owner, or taken whole); before,
 * the library's arena, whose settings decide the fast path.  A general
 * block is always filed in its own arena. */
QX_INLINE void qx_free_on(qx_arena_t *a, void *p) {
    if (QX_LIKELY(a->qx_fastok)) {
        uint8_t *own = qx_ownerof(p);
        uint8_t k = *own;
        if (QX_LIKELY(k == QX_CLASS_QUICK)) {
            qxq_release(p, (qx_qhold_t *)own);
            return;
        }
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

/* The library's own frees (emptied holding blocks, added memory): blocks
 * the checking mode never guarded, so its hooks stay out of them. */
void qx_free_arena(qx_arena_t *a, void *p) {
    uint8_t inner = a->qx_cminner;
    a->qx_cminner = 1;
    qx_free_on(a, p);
    a->qx_cminner = inner;
}

#ifdef QX_THREADS
#define QX_ENTRY_ARENA(a) (a)
#else
/* Without threads every entry works on the library's arena: said so, the
 * compiler keeps it a constant along the plain paths. */
#define QX_ENTRY_ARENA(a) ((void)(a), &qx_arena)
#endif

void *qx_malloc_arena(qx_arena_t *a, uint64_t n) { return qx_malloc_on(QX_ENTRY_ARENA(a), n); }

#ifdef QX_THREADS
/* Blocks other threads freed, filed by the owner (or whoever has the
 * arena to itself).  Each block's link is read before the block is filed;
 * a block found already free (freed twice while waiting here) is reported
 * and ends the walk, as its link is gone. */
void qx_drain_remote(qx_arena_t *a) {
    /* Filed only by the owner or by the holder of the arena's lock. */
    QX_ASSERT(qx_isowner(a) || __atomic_load_n(&a->qx_lock.qx_owner, __ATOMIC_RELAXED) == qx_os_threadself());
    if (QX_UNLIKELY(qx_cm_on)) return qx_cm_drain(a);
    void *l = __atomic_exchange_n(&a->qx_remote, nullptr, __ATOMIC_ACQUIRE);
    while (l) {
        void *next = *(void **)l;
        uint8_t k = qx_classof(l);
        if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) {
            qx_freereco(l, QX_BADFREE_FREED, a);
            break;
        }
        /* Only blocks of this arena are pushed on its list. */
        QX_ASSERT(qx_blockarena(l) == a);
        qx_free_on(a, l);
        l = next;
    }
    qx_trim_check(a);
}

/* What is not a block of an arena is reported by the arena its owner word
 * names, else the library's, taken whole. */
static QX_COLD void qx_free_bad(qx_arena_t *a, void *p) {
    if (!a) a = &qx_arena;
    QX_ARENA_WHOLE(a);
    qx_free_on(a, p);
}

/* free of another arena's block.  An arena with an owner gets the block on
 * its remote-free list (one compare-and-swap; the owner files it on its
 * next allocation); an arena without one (its thread ended) is taken under
 * its lock and the block filed at once.  The owner's ownership changes only
 * under that lock, so it is looked at again there. */
static __attribute__((noinline)) void qx_free_remote(qx_arena_t *a, void *p) {
    uint8_t k = qx_classof(p);
    if (QX_UNLIKELY(!a || (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN)))
        return qx_free_bad(a, p);
    for (;;) {
        if (__atomic_load_n(&a->qx_ownerself, __ATOMIC_ACQUIRE) != 0) {
            /* An owner that ended without giving the arena up would never
             * file the list: the arena is taken from it first. */
            if (QX_UNLIKELY(qx_os_markabandoned(a->qx_ownmark))) {
                qx_arena_abandoned(a);
                continue;
            }
            if (QX_UNLIKELY(qx_cm_on) && !qx_cm_remote(a, p)) return;
            void *h = __atomic_load_n(&a->qx_remote, __ATOMIC_RELAXED);
            do {
                /* The same block twice in a row: a second free. */
                if (QX_UNLIKELY(h == p)) {
                    QX_ARENA_WHOLE(a);
                    qx_freereco(p, QX_BADFREE_FREED, a);
                    return;
                }
                *(void **)p = h;
            } while (!__atomic_compare_exchange_n(&a->qx_remote, &h, p, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
            return;
        }
        qx_lock_enter(&a->qx_lock);
        if (a->qx_ownerself == 0) {
            if (a->qx_remote) qx_drain_remote(a);
            qx_free_on(a, p);
            qx_trim_check(a);
            qx_lock_leave(&a->qx_lock);
            return;
        }
        qx_lock_leave(&a->qx_lock);
    }
}

/* free in debug mode once threads exist: the pointer is tested first. */
static QX_COLD void qx_free_debugmt(void *p) {
    int took;
    qx_arena_t *a = qx_debug_take(p, &took);
    qx_free_on(a, p);
    if (took) qx_arena_drop(a);
}

static __attribute__((noinline)) void qx_free_mtfull(void *p) {
    qx_arena_t *a = qx_blockarena(p);
    if (QX_UNLIKELY(!a || !qx_isowner(a))) return qx_free_remote(a, p);
    QX_OWNER_ENTRY(a);
    qx_free_on(a, p);
    qx_trim_check(a);
}

/* A threaded free with the fast path off: the modes' test of the pointer
 * comes before its owner word is read. */
static QX_COLD __attribute__((noinline)) void qx_free_mtslow(void *p) {
    if (qx_mtdebug(p)) return qx_free_debugmt(p);
    qx_free_mtfull(p);
}

/* A threaded free: the owner's release of a slot that does not empty its
 * holding block inline and without a frame; anything else, the full
 * path. */
static __attribute__((noinline)) void qx_free_mt(void *p) {
    if (qx_mtslow()) return qx_free_mtslow(p);
    uint8_t *own = qx_ownerof(p);
    if (QX_LIKELY(*own == QX_CLASS_QUICK)) {
        qx_qhold_t *h = (qx_qhold_t *)own;
        qx_arena_t *a = h->qx_qarena->qx_arenap;
        if (QX_LIKELY(qx_own_try(a))) {
            if (QX_LIKELY(a->qx_fastok) && QX_LIKELY(h->qx_nbusy > 1)) {
                h->qx_nbusy--;
                qxq_putslot(p, h);
                qx_own_done(a);
                return;
            }
            qx_own_done(a);
        }
    }
    qx_free_mtfull(p);
}
#endif

/* 1 when n bytes, and with aligned the alignment align, describe the live
 * block p of class k: what the block was asked for, as far as the block
 * tells.  An aligned block keeps the size it was asked for (a request of 0
 * bytes is served as 1) and its alignment; for any other block the size
 * must fit its usable bytes and leave no more than rounding, a remainder
 * too small to split off and a shrink that realloc kept in place can
 * leave.  The alignment must be a power of two the address keeps. */
static int qx_sizefits(const qx_arena_t *a, void *p, int k, uint64_t n, uint64_t align, int aligned) {
    if (aligned && (align == 0 || (align & (align - 1)) || ((uintptr_t)p & (align - 1)))) return 0;
    if (k == QX_CLASS_ALIGN) {
        uint64_t asked = qx_alignhdr(p)->qx_asize;
        return n == asked || (n == 0 && asked == 1);
    }
    const qx_config_t *c = &a->qx_config;
    uint64_t u = qx_usable(p, uint8_t(k));
    uint64_t slack = QX_MINBLOCK + uint64_t(a->qx_grain), t;
    if (__builtin_add_overflow(slack, c->qx_minrmdr, &t) || __builtin_add_overflow(t, c->qx_nszmult, &slack))
        slack = UINT64_MAX;
    return n <= u && u - n <= slack;
}

/* The debug mode's test of a sized free, on the block's arena held whole:
 * the heap check and the pointer test first, as for free; a pointer that
 * is no live block is left to free to report. */
static void qx_sized_test(qx_arena_t *a, void *p, uint64_t n, uint64_t align, int aligned) {
    if (!qx_ready(a)) return;
    int k = qx_slowclass(a, p);
    if ((k == QX_CLASS_QUICK || k == QX_CLASS_INUSE || k == QX_CLASS_ALIGN) && !qx_sizefits(a, p, k, n, align, aligned))
        qx_freereco(p, aligned ? QX_BADSIZED_ALIGNED : QX_BADSIZED, a);
}

static QX_COLD void qx_sized_check(void *p, uint64_t n, uint64_t align, int aligned) {
    int e = qx_os_geterrno();
#ifdef QX_THREADS
    if (QX_THREADED()) {
        /* The pointer is tested before its owner word is read. */
        int took;
        qx_arena_t *a = qx_debug_take(p, &took);
        qx_sized_test(a, p, n, align, aligned);
        if (took) qx_arena_drop(a);
        qx_os_seterrno(e);
        return;
    }
#endif
    qx_sized_test(&qx_arena, p, n, align, aligned);
    qx_os_seterrno(e);
}

/* The size is the caller's promise and the block knows its own, so outside
 * debug mode a sized free is free.  A block reported as mismatched is
 * still freed: it is a live block of the library's, and its own header
 * says how large it is. */
void qx_free_sized(void *p, uint64_t n, uint64_t align, int aligned) {
    if (QX_UNLIKELY(p == nullptr)) return;
    if (QX_UNLIKELY(qx_arena.qx_config.qx_debug_on)) qx_sized_check(p, n, align, aligned);
    _free(p);
}

void _free(void *p) {
    if (QX_UNLIKELY(p == nullptr)) return;
#ifdef QX_THREADS
    if (QX_THREADED()) return qx_free_mt(p);
#endif
    qx_free_on(&qx_arena, p);
}
void free(void *p) QX_PLAIN_ALIAS(_free);

/* ------------------------------------------------------------------------
 * realloc and the word copy.
 * ------------------------------------------------------------------------ */

void qx_memcpy(void *d, const void *s, int64_t n) {
    qx_word_t *dw = (qx_word_t *)d;
    const qx_word_t *sw = (const qx_word_t *)s;
    /* Each run reads all its words before it writes any, so a destination
     * below an overlapping source is copied correctly. */
    while (n >= 57) {
        qx_word_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
        qx_word_t w4 = sw[4], w5 = sw[5], w6 = sw[6], w7 = sw[7];
        dw[0] = w0, dw[1] = w1, dw[2] = w2, dw[3] = w3;
        dw[4] = w4, dw[5] = w5, dw[6] = w6, dw[7] = w7;
        dw += 8, sw += 8, n -= 64;
    }
    if (n > 24) {
        qx_word_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
        dw[0] = w0, dw[1] = w1, dw[2] = w2, dw[3] = w3;
        dw += 4, sw += 4, n -= 32;
    }
    if (n > 16) {
        qx_word_t w0 = sw[0], w1 = sw[1], w2 = sw[2];
        dw[0] = w0, dw[1] = w1, dw[2] = w2;
    } else if (n > 8) {
        qx_word_t w0 = sw[0], w1 = sw[1];
        dw[0] = w0, dw[1] = w1;
    } else if (n > 0) {
        dw[0] = sw[0];
    }
}

static void *qx_realloc_quick(qx_arena_t *a, void *p, uint64_t n) {
    qx_qhold_t *h = (qx_qhold_t *)qx_ownerof(p);
    uint64_t c = (uint64_t)h->qx_qarena->qx_usize;
    uint64_t len;
    if (n > c) {
        if (n > QX_MAXREQ) return qx_enomem();
        len = c;
    } else if (c > a->qx_config.qx_minrmdr && n < c - a->qx_config.qx_minrmdr) {
        len = n;
    } else {
        return p;
    }
    void *q = n > a->qx_config.qx_reallthrsh ? qxl_malloc(n, a) : qx_malloc_on(a, n);
    if (!q) return nullptr;
    qx_memcpy(q, p, (int64_t)len);
    qxq_release(p, h);
    return q;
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

/* Every usable byte the caller was told of (mallocblksize) is kept, up to
 * the usable size of the result, not only the bytes first asked for: the
 * caller may have used them, and recalloc zeroes only beyond them. */
static QX_COLD void *qx_realloc_aligned(qx_arena_t *a, void *p, uint64_t n) {
    qx_alignhdr_t *ah = qx_alignhdr(p);
    void *blk = ah->qx_ablock;
    uint64_t keep = qx_usable(p, QX_CLASS_ALIGN);
    if (n < ah->qx_aoffset) {
        /* Below the offset the alignment is given up: the data slides down
         * to the start of the carrying block, which is then resized in
         * place to at most its new block size plus qx_minrmdr. */
        uint64_t room = qx_gensize(&a->qx_config, n) - QX_HDRSIZE, minr = a->qx_config.qx_minrmdr;
        room = room > UINT64_MAX - minr ? UINT64_MAX : room + minr;
        qx_memcpy(blk, p, (int64_t)(keep < room ? keep : room));
        return qx_realloc_arena(a, blk, n);
    }
    void *q = qx_malignoff_arena(a, ah->qx_aalign, ah->qx_aoffset, n);
    if (!q) return nullptr;
    uint64_t room = qx_usable(q, QX_CLASS_ALIGN);
    qx_memcpy(q, p, (int64_t)(keep < room ? keep : room));
    qx_free_on(a, blk);
    /* After the free, whose fill may cover the header: p is freed too. */
    ah->qx_owner = &qx_freedalign;
    return q;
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
        k = qx_classof(p);
    } else {
        if (!qx_doaction(a, 1)) return nullptr;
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

static void *qx_realloc_self(qx_arena_t *a, void *p, uint64_t n) { return qx_realloc_on(a, p, n); }
void *qx_realloc_arena(qx_arena_t *a, void *p, uint64_t n) { return qx_realloc_self(QX_ENTRY_ARENA(a), p, n); }

#ifdef QX_THREADS
/* realloc of another arena's block: kept where it is when it still fits
 * without wasting half of it, else moved into the caller's arena and freed
 * to its own.  An aligned block always moves (keeping its alignment): an
 * in-place resize from here would leave its header's recorded size stale. */
static __attribute__((noinline)) void *qx_realloc_foreign(qx_arena_t *a, void *p, uint64_t n) {
    uint8_t k = qx_classof(p);
    if (!a || (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN)) {
        if (!a) a = &qx_arena;
        QX_ARENA_WHOLE(a);
        return qx_realloc_on(a, p, n); /* reports it */
    }
    if (n == 0) {
        qx_free_remote(a, p);
        return nullptr;
    }
    if (n > QX_MAXREQ) return qx_enomem();
    uint64_t u = qx_usable(p, k);
    if (QX_UNLIKELY(qx_cm_on)) {
        /* The checking mode: the block is checked, and always moves, so
         * that its guard follows the size asked for. */
        u = qx_cm_peek(a, p);
        if (u == UINT64_MAX) return nullptr;
    } else if (k != QX_CLASS_ALIGN && n <= u && n >= u / 2) {
        return p;
    }
    void *q = k == QX_CLASS_ALIGN ? _malignoff(qx_alignhdr(p)->qx_aalign, qx_alignhdr(p)->qx_aoffset, n) : _malloc(n);
    if (!q) return nullptr;
    /* Every usable byte of the old block that the new one can hold, as a
     * resize in the owner's arena keeps (recalloc zeroes only beyond). */
    uint64_t room = QX_UNLIKELY(qx_cm_on) ? n : qx_usable(q, qx_classof(q));
    if (QX_UNLIKELY(qx_cm_on))
        memcpy(q, p, u < room ? u : room); /* bytes: the guard lies right behind */
    else
        qx_memcpy(q, p, (int64_t)(u < room ? u : room));
    qx_free_remote(a, p);
    return q;
}

/* realloc when the pointer is tested first: the block resized in its own
 * arena, held whole. */
static QX_COLD __attribute__((noinline)) void *qx_realloc_debugmt(void *p, uint64_t n) {
    int took;
    qx_arena_t *a = qx_debug_take(p, &took);
    void *r = qx_realloc_on(a, p, n);
    if (took) qx_arena_drop(a);
    return r;
}

static __attribute__((noinline)) void *qx_realloc_mt(void *p, uint64_t n) {
    if (qx_mtslow() && qx_mtdebug(p)) return qx_realloc_debugmt(p, n);
    qx_arena_t *a = qx_blockarena(p);
    if (QX_UNLIKELY(!a || !qx_isowner(a))) return qx_realloc_foreign(a, p, n);
    QX_OWNER_ENTRY(a);
    return qx_realloc_on(a, p, n);
}
#endif

void *_realloc(void *p, uint64_t n) {
    if (!p) return _malloc(n);
#ifdef QX_THREADS
    if (QX_THREADED()) return qx_realloc_mt(p, n);
#endif
    return qx_realloc_on(&qx_arena, p, n);
}
void *realloc(void *p, uint64_t n) QX_PLAIN_ALIAS(_realloc);

/* ------------------------------------------------------------------------
 * Aligned allocation.
 * ------------------------------------------------------------------------ */

static void *qx_einval(void) {
    qx_os_seterrno(EINVAL);
    return nullptr;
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

/* The host defaults' split of block bh (just taken, of at least hsz +
 * align + the data rounded to the grain bytes): the carrying block runs
 * from the aligned position less the headers to the end of the data, and
 * the head and tail remainders that can stand alone are filed free. */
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
        if (!qx_doaction(a, 1)) return nullptr;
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

static void *qx_malignoff_self(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    return qx_malignoff_on(a, align, off, n);
}
void *qx_malignoff_arena(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    return qx_malignoff_self(QX_ENTRY_ARENA(a), align, off, n);
}

#ifdef QX_THREADS
static __attribute__((noinline)) void *qx_malignoff_mt(uint64_t align, uint64_t off, uint64_t n) {
    qx_arena_t *a = qx_mine();
    if (QX_UNLIKELY(!qx_isowner(a))) {
        QX_ARENA_WHOLE(a);
        return qx_malignoff_on(a, align, off, n);
    }
    QX_OWNER_ENTRY(a);
    qx_own_drain(a);
    return qx_malignoff_on(a, align, off, n);
}
#endif

void *_malignoff(uint64_t align, uint64_t off, uint64_t n) {
#ifdef QX_THREADS
    if (QX_THREADED()) return qx_malignoff_mt(align, off, n);
#endif
    return qx_malignoff_on(&qx_arena, align, off, n);
}
void *malignoff(uint64_t align, uint64_t off, uint64_t n) QX_PLAIN_ALIAS(_malignoff);

/* Forwarders (memalign, calloc) touch an arena only through the entry
 * points they call, each of which finds and holds its arena itself. */
void *_memalign(uint64_t align, uint64_t n) { return _malignoff(align, 0, n); }
void *memalign(uint64_t align, uint64_t n) QX_PLAIN_ALIAS(_memalign);

/* ------------------------------------------------------------------------
 * Block queries and zeroed allocation.
 * ------------------------------------------------------------------------ */

/* mallocblksize with the fast path off: the entry protocol (the debug
 * mode's heap check) and the pointer test before the owner word is
 * followed. */
static QX_COLD uint64_t qx_blksize_slow(qx_arena_t *a, void *p) {
    if (!qx_doaction(a, 1)) return 0;
    if (qx_cm_on && !a->qx_cminner) return qx_cm_blksize(a, p);
    int k = qx_slowclass(a, p);
    return k == QX_CLASS_NOTOURS ? 0 : qx_usable(p, uint8_t(k));
}

#ifdef QX_THREADS
/* mallocblksize once threads exist with the fast path off: the owning
 * arena is taken whole, the pointer tested first where the mode asks. */
static QX_COLD __attribute__((noinline)) uint64_t qx_blksize_mt(void *p) {
    int took;
    qx_arena_t *a;
    if (qx_mtdebug(p)) {
        a = qx_debug_take(p, &took);
    } else {
        a = qx_arenaof(p);
        took = qx_arena_take(a);
    }
    uint64_t r = qx_blksize_slow(a, p);
    if (took) qx_arena_drop(a);
    return r;
}
#endif

uint64_t _mallocblksize(void *p) {
    if (!p) return 0;
#ifdef QX_THREADS
    if (QX_THREADED()) {
        /* The block's own words do not change while it is in use: with the
         * fast path on they are read as they are; otherwise the owning
         * arena is taken whole for the modes' checks, the pointer tested
         * before they are read where the mode asks (qx_mtdebug). */
        if (!qx_mtslow()) {
            qx_arena_t *a = qx_arenaof(p);
            if (QX_LIKELY(a->qx_fastok)) return qx_usable(p, qx_classof(p));
        }
        return qx_blksize_mt(p);
    }
#endif
    qx_arena_t *a = &qx_arena;
    if (QX_LIKELY(a->qx_fastok)) return qx_usable(p, qx_classof(p));
    return qx_blksize_slow(a, p);
}
uint64_t mallocblksize(void *p) QX_PLAIN_ALIAS(_mallocblksize);

/* Reads only the block's own words, which do not change while it is in
 * use: no lock. */
qx_arena_t *__qx_memfrom(void *p) { return p ? qx_blockarena(p) : nullptr; }

void *_calloc(uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_enomem();
    void *q = _malloc(t);
    if (q) memset(q, 0, t);
    return q;
}
void *calloc(uint64_t n, uint64_t m) QX_PLAIN_ALIAS(_calloc);

/* A forwarder: each entry it calls finds and holds its arena itself. */
void *_recalloc(void *p, uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_enomem(); /* p stays as it was */
    uint64_t u = _mallocblksize(p);
    void *q = _realloc(p, t);
    if (q) {
        uint64_t v = _mallocblksize(q);
        if (v > u) memset((char *)q + u, 0, v - u);
    }
    return q;
}
void *recalloc(void *p, uint64_t n, uint64_t m) QX_PLAIN_ALIAS(_recalloc);

/* ------------------------------------------------------------------------
 * The library's own entry points, reachable even where the plain names are
 * interposed.
 * ------------------------------------------------------------------------ */
#ifdef QX_THREADS
/* Outside code may run start-up through the table: it takes the arena
 * whole, as the rarely called entries do. */
static int qx_doaction_entry(qx_arena_t *a, int action) {
    QX_ENTRY_LOCK_ON(a);
    return qx_doaction(a, action);
}
#define QX_DOACTION qx_doaction_entry
#else
#define QX_DOACTION qx_doaction
#endif
#define QX_FN(f) reinterpret_cast<void (*)(void)>(&f)
void (*const __qx_hidden[15])(void) = {
    QX_FN(_malloc),   QX_FN(_free),     QX_FN(_realloc),   QX_FN(_mallocblksize), QX_FN(_calloc),
    QX_FN(_recalloc), QX_FN(_recycle),  QX_FN(_addmem),    QX_FN(_malignoff),     QX_FN(_memalign),
    QX_FN(_mallopt),  QX_FN(_mallinfo), QX_FN(_qmallinfo), QX_FN(QX_DOACTION),    QX_FN(_malloc_check),
};
#undef QX_FN
#undef QX_DOACTION

} /* extern "C" */
