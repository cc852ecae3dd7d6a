/*
 * qx_entry.cpp - the out-of-line steps of the entries' bodies (qx_entry.h),
 * in the order the bodies reach them.
 *
 * malloc's slow path (start-up, zero bytes, the profiler's and the checking
 * mode's hooks), free's (the fast path off, the classes other than a slot
 * or a general block, bad frees and their report) and the library's own
 * free, a slot or an aligned block resized, the word copy, the plain calls
 * on the entry's arena for the modes' hooks, the class of a pointer with
 * the fast path off (the debug mode's pointer test), the debug mode's test
 * of a sized free.  Without threads every step that takes the entry's arena
 * serves the library's arena only (QX_ST_ARENA).  The general free's merge
 * (qx_genfree) is the general heap's, in qx_heap.cpp; the aligned body's
 * plain call (qx_malignoff_entry) stays beside _malignoff in qx_alloc.cpp,
 * so that the unit keeps two callers of its copy of qx_aligned_tight.
 *
 * Invariants: those of qx_entry.h, and that a pointer is followed through
 * its owner word with the fast path off only after the entry protocol, and
 * in debug mode only once the pointer test has found it is a block of the
 * arena.
 */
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

void *qx_malloc_entry(qx_arena_t *a, uint64_t n) { return qx_malloc_on(QX_ST_ARENA(a), n); }

/* ------------------------------------------------------------------------
 * free.
 * ------------------------------------------------------------------------ */

/* free when the fast path is off (k < 0: the class is not read yet), or
 * the class is neither a slot nor a general block.  With the fast path off
 * the class is read after the entry protocol, so that in debug mode the
 * heap check and the pointer test come before the owner word is followed.
 * errno is the caller's: start-up and the report may touch it, so it is
 * put back. */
static QX_COLD void qx_free_checked(qx_arena_t *a, void *p, int k);

QX_COLD void qx_free_slow(qx_arena_t *a, void *p, int k) {
    if (qx_prof_on && k < 0) return qx_prof_free(a, p);
    qx_free_checked(a, p, k);
}

/* The slow free of a block the profiler's hook did not serve. */
QX_COLD void qx_free_unprofiled(qx_arena_t *a, void *p) { qx_free_checked(a, p, -1); }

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

/* ------------------------------------------------------------------------
 * realloc and the word copy.
 * ------------------------------------------------------------------------ */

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

/* ------------------------------------------------------------------------
 * Block queries.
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

/* ------------------------------------------------------------------------
 * The class of a pointer with the fast path off.
 * ------------------------------------------------------------------------ */

/* The class of p when the fast path is off (after the entry protocol). */
QX_COLD int qx_slowclass(qx_arena_t *a, void *p) {
    return a->qx_config.qx_debug_on || qx_cm_on ? qx_debug_class(a, p) : qx_ptrclass(p);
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
 * The debug mode's test of a sized free.
 * ------------------------------------------------------------------------ */

/* The entry-point protocol: 1 when the arena is ready. */
QX_INLINE int qx_ready(qx_arena_t *a) { return QX_LIKELY(a->qx_fastok) || qx_doaction(a, QX_ACTION_ENTRY); }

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

} /* extern "C" */
