/*
 * qx_alloc.cpp - the allocation interface.
 *
 * Owns every public allocation call (malloc, free, realloc, calloc,
 * recalloc, mallocblksize, __qx_memfrom, malignoff, memalign) with its weak
 * plain alias, the out-of-line steps of their bodies (start-up, the general
 * free's merge, bad frees and their report, moves of a resized block,
 * aligned splits, the debug mode's pointer test), and the library's word
 * copy.  The bodies themselves, inline in these entries and in the
 * threaded dispatch, are in qx_entry.h; once threads exist each entry
 * hands its call to that dispatch (qx_threadentry.cpp).  The quick arenas
 * are in qx_quick.cpp; their hit paths, inline in the bodies, in
 * qx_quick.h.
 *
 * Hot paths.  With the fast-path flag set, a small malloc is one flag test,
 * one unsigned compare, one shift and a few loads and stores when the class
 * has a free slot or an uncarved one; a free of a slot that does not empty
 * its holding block is the same.  Everything else (start-up, promotion, new
 * holding blocks, emptied blocks, aligned blocks, bad frees) sits in cold
 * out-of-line helpers so the hit paths stay free of calls and spills.
 *
 * Invariants kept here (with qx_entry.h):
 *  - every address handed out has its owner word 8 bytes in front of it,
 *    designating the class byte free() dispatches on;
 *  - no request whose size arithmetic would wrap reaches the general
 *    allocator: anything above QX_MAXREQ is refused outright;
 *  - a pointer is followed through its owner word only with the fast path
 *    on; with it off, after the entry protocol, and in debug mode only once
 *    the pointer test has found it is a block of the arena.
 */
#include <errno.h>
#include <string.h>

#include "qx_entry.h"

/* User memory is copied as 8-byte words whatever the caller stored there. */
typedef uint64_t qx_word_t __attribute__((may_alias));

extern "C" {

void *qx_lastbadaddr;

/* The class byte a freed aligned allocation designates: its header lies
 * beyond the free node written over the carrying block, so once the block
 * is freed its owner word is pointed here and a second free or a realloc
 * of the address is reported as already free instead of following a list
 * link that now overlays the qx_ablock word. */
alignas(8) uint8_t qx_freedalign = QX_CLASS_FREE;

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

/* The entry-point protocol: 1 when the arena is ready. */
QX_INLINE int qx_ready(qx_arena_t *a) { return QX_LIKELY(a->qx_fastok) || qx_doaction(a, QX_ACTION_ENTRY); }

/* Usable bytes of the block at p of class k, without the entry protocol. */
uint64_t qx_usable(void *p, uint8_t k) {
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
 * unmapped region) and debug mode is off: every address between its first
 * and its end block is then readable.  Debug mode makes the test for every
 * pointer, solid heap or not. */
static int qx_heapsolid_nodebug(const qx_arena_t *a) { return !a->qx_config.qx_debug_on && qx_heaponepiece(a); }

QX_COLD int qx_debug_class(qx_arena_t *a, void *p) {
    char *c = (char *)p;
    if (c < (char *)a->qx_firstblk + QX_HDRSIZE || c > (char *)a->qx_lastblk || ((uintptr_t)c & 7))
        return QX_CLASS_NOTOURS;
    int solid = qx_heapsolid_nodebug(a);
    if (!solid && !qx_cm_mapped(a, c - QX_OWNEROFF)) return QX_CLASS_NOTOURS;
    const uint8_t *o = qx_ownerof(p);
    /* A zero owner word in the heap: a freed block whose header's page went
     * back (as qx_zeroclass). */
    if (!o) return QX_CLASS_FREE;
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
        if (i <= cf->qx_nqalist && t[i].qx_qarena == rq && c - (char *)h >= rq->qx_firstoff + QX_OWNEROFF &&
            uint64_t(c - (char *)h) < ((const qx_blkhdr_t *)h - 1)->qx_size - QX_HDRSIZE)
            return *o;
    }
    for (uint64_t i = 0; a->qx_maxfast && i <= cf->qx_nqalist; i++) {
        const qx_qarena_t *r = t[i].qx_qarena;
        /* The block's own size: blocks made before the geometry last
         * changed may be larger than the request made now. */
        if (r && r == h->qx_qarena && c - (char *)h >= r->qx_firstoff + QX_OWNEROFF &&
            uint64_t(c - (char *)h) < ((const qx_blkhdr_t *)h - 1)->qx_size - QX_HDRSIZE)
            return *o;
    }
    return QX_CLASS_NOTOURS;
}

/* The class of p when the fast path is off (after the entry protocol). */
QX_COLD int qx_slowclass(qx_arena_t *a, void *p) {
    return a->qx_config.qx_debug_on || qx_cm_on ? qx_debug_class(a, p) : qx_ptrclass(p);
}

QX_COLD uint8_t qx_zeroclass(const void *p) {
    const char *c = (const char *)p;
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        const char *lo = (const char *)__atomic_load_n(&a->qx_firstblk, __ATOMIC_RELAXED);
        const char *hi = (const char *)__atomic_load_n(&a->qx_lastblk, __ATOMIC_RELAXED);
        if (lo && c >= lo + QX_HDRSIZE && c <= hi) return QX_CLASS_FREE;
    }
    return QX_CLASS_NOTOURS;
}

/* ------------------------------------------------------------------------
 * malloc.
 * ------------------------------------------------------------------------ */

/* Everything malloc does not do inline: start-up, zero bytes, requests
 * above the quick limit.  a is the entry's arena (QX_ST_ARENA: see
 * qx_realloc_quick). */
QX_COLD void *qx_malloc_slow(qx_arena_t *a, uint64_t n) {
    a = QX_ST_ARENA(a);
    QX_ST_ONETHREAD();
    if (qx_prof_on) return qx_prof_malloc(a, n);
    return qx_malloc_plain(a, n);
}

/* The slow malloc under the profiler's hook: the entry protocol, the
 * checking mode's hook, the plain call. */
QX_COLD void *qx_malloc_plain(qx_arena_t *a, uint64_t n) {
    a = QX_ST_ARENA(a);
    if (!a->qx_fastok && !qx_doaction(a, QX_ACTION_ENTRY)) return nullptr;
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

void *_malloc(uint64_t n) {
    if (QX_THREADED()) return qx_malloc_mt(n);
    return qx_malloc_on(&qx_arena, n);
}
void *malloc(uint64_t n) QX_PLAIN_ALIAS(_malloc);

/* ------------------------------------------------------------------------
 * free.
 * ------------------------------------------------------------------------ */

/* General free of the class-1 block at application address p: merge the
 * free blocks above it and file the result.  Out of line so that the slot
 * release in free needs no stack frame. */
__attribute__((noinline)) void qx_genfree(qx_arena_t *a, void *p) {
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
    /* The rows print the low 32 bits of the address; the host defaults
     * the whole address, which names the block on a 64-bit system. */
    static const char fmt[] = "WARNING: QXmalloc : application attempting to free/realloc a%s \n"
                              "Bad address is - 0x%08x - QXmalloc id 0x%08x\n";
    static const char fmtfull[] = "WARNING: QXmalloc : application attempting to free/realloc a%s \n"
                                  "Bad address is - 0x%08lx - QXmalloc id 0x%08x\n";
    const char *what = (id & 4)   ? " block whose size or alignment is not the one given"
                       : (id & 1) ? " block not allocated by malloc"
                                  : "an already free()'d pointer";
    unsigned long full = (unsigned long)(uintptr_t)addr;
    unsigned low = (unsigned)full;
    if (qx_os_onethread()) {
        /* Alone in the process: through the standard error stream, so the
         * warning keeps its place after what the program wrote there; its
         * output is a cancellation point, turned off for it. */
        int c = qx_os_nocancel();
        if (a->qx_hostdflt)
            fprintf(stderr, fmtfull, what, full, (unsigned)id);
        else
            fprintf(stderr, fmt, what, low, (unsigned)id);
        qx_os_cancelrestore(c);
    } else {
        /* With threads, formatted into a buffer and written in one call:
         * in the locked build this runs with the block's arena held (by its
         * owner inside an entry, or taken whole), and a thread holding the
         * stream's own lock may be waiting for that arena inside an
         * allocation. */
        char msg[192];
        int len = a->qx_hostdflt ? snprintf(msg, sizeof msg, fmtfull, what, full, (unsigned)id)
                                 : snprintf(msg, sizeof msg, fmt, what, low, (unsigned)id);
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
static QX_COLD void qx_free_checked(qx_arena_t *a, void *p, int k);

QX_COLD void qx_free_slow(qx_arena_t *a, void *p, int k) {
    if (qx_prof_on && k < 0 && qx_prof_free(a, p)) return;
    qx_free_checked(a, p, k);
}

/* The slow free under the profiler's hook. */
static QX_COLD void qx_free_checked(qx_arena_t *a, void *p, int k) {
    int e = qx_os_geterrno();
    qx_alignhdr_t *ah = nullptr;
    for (;;) {
        if (!a->qx_fastok) {
            if (!qx_doaction(a, QX_ACTION_ENTRY)) break;
            if (k < 0 && qx_prof_on) qx_prof_forget(p);
            if (k < 0 && qx_cm_on && !a->qx_cminner) {
                qx_cm_free(a, p);
                break;
            }
            if (k < 0) k = qx_slowclass(a, p);
            if (a->qx_config.qx_clronfree) memset(p, a->qx_config.qx_valclronfree, qx_usable(p, uint8_t(k)));
        } else if (k < 0) {
            k = qx_ptrclass(p);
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

/* The library's own frees (emptied holding blocks, added memory): blocks
 * the checking mode never guarded, so its hooks stay out of them. */
void qx_free_arena(qx_arena_t *a, void *p) {
    uint8_t inner = a->qx_cminner;
    a->qx_cminner = 1;
    qx_free_on(a, p);
    a->qx_cminner = inner;
}

void *qx_malloc_entry(qx_arena_t *a, uint64_t n) { return qx_malloc_on(QX_ST_ARENA(a), n); }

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
void qx_sized_test(qx_arena_t *a, void *p, uint64_t n, uint64_t align, int aligned) {
    if (!qx_ready(a)) return;
    int k = qx_slowclass(a, p);
    if ((k == QX_CLASS_QUICK || k == QX_CLASS_INUSE || k == QX_CLASS_ALIGN) && !qx_sizefits(a, p, k, n, align, aligned))
        qx_freereco(p, aligned ? QX_BADSIZED_ALIGNED : QX_BADSIZED, a);
}

static QX_COLD void qx_sized_check(void *p, uint64_t n, uint64_t align, int aligned) {
    int e = qx_os_geterrno();
    if (QX_THREADED())
        qx_sized_mt(p, n, align, aligned);
    else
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
    if (QX_THREADED()) return qx_free_mt(p);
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

/* A slot resized on the entry's arena a.  Without threads that is always the
 * library's arena (QX_ST_ARENA asserts it), said as the constant: then every malloc body this unit inlines is
 * given the one arena, and the compiler drops that argument from their
 * static slow-path stubs (qx_malloc_miss, qxq_alloc_miss). */
void *qx_realloc_quick(qx_arena_t *a, void *p, uint64_t n) {
    a = QX_ST_ARENA(a);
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

/* Every usable byte the caller was told of (mallocblksize) is kept, up to
 * the usable size of the result, not only the bytes first asked for: the
 * caller may have used them, and recalloc zeroes only beyond them. */
QX_COLD void *qx_realloc_aligned(qx_arena_t *a, void *p, uint64_t n) {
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
        return qx_realloc_entry(a, blk, n);
    }
    void *q = qx_malignoff_entry(a, ah->qx_aalign, ah->qx_aoffset, n);
    if (!q) return nullptr;
    uint64_t room = qx_usable(q, QX_CLASS_ALIGN);
    qx_memcpy(q, p, (int64_t)(keep < room ? keep : room));
    qx_free_on(a, blk);
    /* After the free, whose fill may cover the header: p is freed too. */
    ah->qx_owner = &qx_freedalign;
    return q;
}

static void *qx_realloc_self(qx_arena_t *a, void *p, uint64_t n) { return qx_realloc_on(a, p, n); }
void *qx_realloc_entry(qx_arena_t *a, void *p, uint64_t n) { return qx_realloc_self(QX_ST_ARENA(a), p, n); }

void *_realloc(void *p, uint64_t n) {
    if (!p) return _malloc(n);
    if (QX_THREADED()) return qx_realloc_mt(p, n);
    return qx_realloc_on(&qx_arena, p, n);
}
void *realloc(void *p, uint64_t n) QX_PLAIN_ALIAS(_realloc);

/* ------------------------------------------------------------------------
 * Aligned allocation.
 * ------------------------------------------------------------------------ */

void *qx_einval(void) {
    qx_os_seterrno(EINVAL);
    return nullptr;
}

static void *qx_malignoff_self(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    return qx_malignoff_on(a, align, off, n);
}
void *qx_malignoff_entry(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    return qx_malignoff_self(QX_ST_ARENA(a), align, off, n);
}

void *_malignoff(uint64_t align, uint64_t off, uint64_t n) {
    if (QX_THREADED()) return qx_malignoff_mt(align, off, n);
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
QX_COLD uint64_t qx_blksize_slow(qx_arena_t *a, void *p) {
    if (!qx_doaction(a, QX_ACTION_ENTRY)) return 0;
    if (qx_cm_on && !a->qx_cminner) return qx_cm_blksize(a, p);
    int k = qx_slowclass(a, p);
    return k == QX_CLASS_NOTOURS ? 0 : qx_usable(p, uint8_t(k));
}

uint64_t _mallocblksize(void *p) {
    if (!p) return 0;
    if (QX_THREADED()) return qx_blksize_mt(p);
    qx_arena_t *a = &qx_arena;
    if (QX_LIKELY(a->qx_fastok)) return qx_usable(p, qx_ptrclass(p));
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
/* Outside code may run start-up through the table: once threads exist it
 * takes the arena whole, as the rarely called entries do. */
static int qx_doaction_entry(qx_arena_t *a, int action) {
    QX_ENTRY_LOCK_ON(a);
    return qx_doaction(a, action);
}
#define QX_FN(f) reinterpret_cast<void (*)(void)>(&f)
void (*const __qx_hidden[15])(void) = {
    QX_FN(_malloc),   QX_FN(_free),     QX_FN(_realloc),   QX_FN(_mallocblksize),    QX_FN(_calloc),
    QX_FN(_recalloc), QX_FN(_recycle),  QX_FN(_addmem),    QX_FN(_malignoff),        QX_FN(_memalign),
    QX_FN(_mallopt),  QX_FN(_mallinfo), QX_FN(_qmallinfo), QX_FN(qx_doaction_entry), QX_FN(_malloc_check),
};
#undef QX_FN

} /* extern "C" */
