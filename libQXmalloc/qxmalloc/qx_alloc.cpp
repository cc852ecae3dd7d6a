/*
 * qx_alloc.cpp - the allocation interface and the quick arenas.
 *
 * Owns every public allocation call (malloc, free, realloc, calloc,
 * recalloc, mallocblksize, __qx_memfrom, malignoff, memalign) with its weak
 * plain alias, the quick arenas that serve small requests in constant time,
 * the bad-free report and the library's word copy.
 *
 * Hot paths.  With the fast-path flag set, a small malloc is one flag test,
 * one unsigned compare, one shift and a few loads and stores when the class
 * has a free slot or an uncarved one; a free of a slot that does not empty
 * its holding block is the same.  Everything else (start-up, promotion, new
 * holding blocks, emptied blocks, aligned blocks, bad frees) sits in cold
 * out-of-line helpers so the hit paths stay free of calls and spills.
 *
 * Invariants kept here:
 *  - a holding block is on its quick arena's free-blocks list exactly when
 *    its free-slot list is not empty;
 *  - slots are carved only from the newest holding block, in increasing
 *    address order, and uncarved slots count as busy, so a block whose busy
 *    count reaches 0 is fully carved and can be given back at once;
 *  - every address handed out has its owner word 8 bytes in front of it,
 *    designating the class byte free() dispatches on;
 *  - no request whose size arithmetic would wrap reaches the general
 *    allocator: anything above QX_MAXREQ is refused outright.
 */
#include <errno.h>
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"

/* No request above this can be served on any 64-bit address space, and
 * sums of a few such values cannot wrap: sizes beyond it fail with null
 * before any rounding is done. */
#define QX_MAXREQ ((uint64_t)1 << 56)
/* Largest alignment malignoff accepts; three units of it plus the largest
 * request still fit in 64 bits. */
#define QX_MAXALIGN ((uint64_t)1 << 52)

/* Bad-free identifiers: bit 0 the kind (0 already free, 1 not ours), bit 1
 * the caller (0 free, 1 realloc). */
#define QX_BADFREE_FREED 0x1000ff00u
#define QX_BADFREE_FOREIGN 0x1000ff01u
#define QX_BADREALLOC_FREED 0x1000ff02u
#define QX_BADREALLOC_FOREIGN 0x1000ff03u

/* User memory is copied as 8-byte words whatever the caller stored there. */
typedef uint64_t qx_word_t __attribute__((may_alias));

extern "C" {

void *qx_lastbadaddr;

/* ------------------------------------------------------------------------
 * Small helpers shared by the entry points.
 * ------------------------------------------------------------------------ */

/* A size no address space can hold: refused like exhausted memory, with
 * ENOMEM as callers of the C library's allocator expect. */
QX_COLD static void *qx_toobig(void) {
    qx_os_seterrno(ENOMEM);
    return nullptr;
}

QX_INLINE uint8_t *qx_ownerof(const void *app) { return *(uint8_t *const *)((const char *)app - 8); }

QX_INLINE qx_alignhdr_t *qx_alignhdr(void *app) { return (qx_alignhdr_t *)((char *)app - sizeof(qx_alignhdr_t)); }

/* Class byte of the block whose header is at h. */
QX_INLINE uint8_t qx_hdrclass(const qx_blkhdr_t *h) { return *h->qx_owner; }

/* The entry-point protocol: 1 when the arena is ready. */
QX_INLINE int qx_ready(qx_arena_t *a) { return QX_LIKELY(a->qx_fastok) || qx_doaction(a, 1); }

/* Block size the general allocator gives for a request of n bytes, never
 * below the free node that freeing writes over a block's start.  n must
 * not exceed QX_MAXREQ. */
QX_INLINE uint64_t qx_gensize(const qx_arena_t *a, uint64_t n) {
    uint64_t s = ((a->qx_config.qx_nszmult - 1) | (n + 15)) + 1;
    return s < QX_MINBLOCK ? QX_MINBLOCK : s;
}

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

/* ------------------------------------------------------------------------
 * Quick arenas.
 * ------------------------------------------------------------------------ */

qx_qarena_t *qxq_acreate(uint64_t slotsize, qx_arena_t *a) {
    qx_qarena_t *r = (qx_qarena_t *)qxl_malloc(sizeof(qx_qarena_t), a);
    if (!r) return nullptr;
    memset(r, 0, sizeof(*r));
    r->qx_slotsize = (int64_t)slotsize;
    r->qx_usize = (int64_t)slotsize - 8;
    r->qx_arenap = a;
    r->qx_growbase = (uint64_t)(uint32_t)a->qx_config.qx_ntopromo;
    /* First slot: the smallest grain multiple >= 72, less the 8-byte slot
     * header, so usable addresses sit on the grain behind a 64-byte block
     * header. */
    r->qx_firstoff = (int64_t)(((uint64_t)(a->qx_grain - 1) | 71) - 7);
    return r;
}

void qxq_adjust(qx_qarena_t *r, qx_arena_t *a) {
    const qx_config_t *c = &a->qx_config;
    uint64_t d = (r->qx_growbase * c->qx_adjfactor) >> 4;
    if (d < c->qx_minslots)
        d = c->qx_minslots;
    else if (d > c->qx_maxslots)
        d = c->qx_maxslots;
    /* A holding block must hold at least one slot, or its request would not
     * even cover its own header; and the geometry must not wrap. */
    if (d < 1) d = 1;
    uint64_t ss = (uint64_t)r->qx_slotsize;
    if (d > QX_MAXREQ / ss) d = QX_MAXREQ / ss;
    if ((uint64_t)r->qx_nslots >= d) {
        r->qx_growbase += (uint64_t)r->qx_nslots;
        return;
    }
    uint64_t fo = (uint64_t)r->qx_firstoff;
    uint64_t b = ((fo + ss * d + 15) | (c->qx_qblkmult - 1)) - 15;
    r->qx_blkreq = (int64_t)b;
    r->qx_lastoff = (int64_t)(b - ss + 1);
    r->qx_nslots = (int64_t)((b - fo) / ss);
    r->qx_growbase += (uint64_t)r->qx_nslots;
}

/* The rest of a quick allocation once the free-slot and carving steps
 * found nothing: promotion, geometry, a new holding block. */
static QX_COLD void *qxq_alloc_slow(qx_arena_t *a, qx_qentry_t *e, uint64_t c, uint64_t n) {
    qx_qarena_t *r = e->qx_qarena;
    if (!r) {
        if (e->qx_nmiss < a->qx_config.qx_ntopromo) {
            e->qx_nmiss++;
            return qxl_malloc(n, a);
        }
        r = qxq_acreate(c * (uint64_t)a->qx_grain, a);
        if (!r) return nullptr; /* nmiss unchanged: the next request tries again */
        e->qx_qarena = r;
        qxq_adjust(r, a);
    } else if ((uint64_t)r->qx_nslots < a->qx_config.qx_maxslots) {
        qxq_adjust(r, a);
    }

    uint64_t before = a->qx_nballoc;
    qx_qhold_t *h = (qx_qhold_t *)qxl_malloc((uint64_t)r->qx_blkreq, a);
    if (!h) return nullptr;
    a->qx_nbqalloc += a->qx_nballoc - before;

    h->qx_anext = r->qx_allblks;
    if (r->qx_allblks) r->qx_allblks->qx_aprev = h;
    h->qx_aprev = nullptr;
    r->qx_allblks = h;

    h->qx_qarena = r;
    h->qx_freeslot = nullptr;
    h->qx_fnext = nullptr;
    h->qx_fprev = nullptr;
    h->qx_class = QX_CLASS_QUICK;
    h->qx_nbusy = r->qx_nslots;
    r->qx_carvelim = (char *)h + r->qx_lastoff;

    qx_qslot_t *s = (qx_qslot_t *)((char *)h + r->qx_firstoff);
    s->qx_owner = h;
    r->qx_carve = (char *)s + r->qx_slotsize;
    return (char *)s + 8;
}

/* Quick allocation in class c: a free slot, else a carved one, else the
 * slow path.  No call on the first two. */
QX_INLINE void *qxq_alloc(qx_arena_t *a, uint64_t c, uint64_t n) {
    qx_qentry_t *e = (qx_qentry_t *)a->qx_base + c;
    qx_qarena_t *r = e->qx_qarena;
    if (QX_LIKELY(r != nullptr)) {
        qx_qhold_t *h = r->qx_freeblks;
        if (QX_LIKELY(h != nullptr)) {
            qx_qslot_t *s = h->qx_freeslot;
            qx_qslot_t *next = s->qx_snext;
            h->qx_freeslot = next;
            h->qx_nbusy++;
            if (!next) {
                qx_qhold_t *f = h->qx_fnext;
                r->qx_freeblks = f;
                if (f) f->qx_fprev = nullptr;
            }
            return (char *)s + 8;
        }
        char *s = r->qx_carve;
        qx_qhold_t *nb = r->qx_allblks;
        if (QX_LIKELY(nb != nullptr && s <= r->qx_carvelim)) {
            ((qx_qslot_t *)s)->qx_owner = nb;
            r->qx_carve = s + r->qx_slotsize;
            return s + 8;
        }
    }
    return qxq_alloc_slow(a, e, c, n);
}

/* Give back a holding block whose last busy slot was just released. */
static QX_COLD void qxq_release_block(qx_qhold_t *h) {
    qx_qarena_t *r = h->qx_qarena;
    if (h->qx_aprev)
        h->qx_aprev->qx_anext = h->qx_anext;
    else
        r->qx_allblks = h->qx_anext;
    if (h->qx_anext) h->qx_anext->qx_aprev = h->qx_aprev;
    if (h->qx_freeslot) {
        if (h->qx_fprev)
            h->qx_fprev->qx_fnext = h->qx_fnext;
        else
            r->qx_freeblks = h->qx_fnext;
        if (h->qx_fnext) h->qx_fnext->qx_fprev = h->qx_fprev;
    }
    qx_arena_t *a = &qx_arena;
    uint64_t before = a->qx_nbfreed;
    _free(h);
    a->qx_nbqfreed += a->qx_nbfreed - before;
}

/* Quick release of the slot at application address p, owned by h. */
QX_INLINE void qxq_release(void *p, qx_qhold_t *h) {
    if (QX_LIKELY(--h->qx_nbusy > 0)) {
        qx_qslot_t *s = (qx_qslot_t *)((char *)p - 8);
        qx_qslot_t *f = h->qx_freeslot;
        s->qx_snext = f;
        h->qx_freeslot = s;
        if (!f) {
            qx_qarena_t *r = h->qx_qarena;
            qx_qhold_t *first = r->qx_freeblks;
            h->qx_fprev = nullptr;
            h->qx_fnext = first;
            if (first) first->qx_fprev = h;
            r->qx_freeblks = h;
        }
        return;
    }
    qxq_release_block(h);
}

/* ------------------------------------------------------------------------
 * malloc.
 * ------------------------------------------------------------------------ */

/* Everything malloc does not do inline: start-up, zero bytes, requests
 * above the quick limit. */
static QX_COLD void *qx_malloc_slow(uint64_t n) {
    qx_arena_t *a = &qx_arena;
    if (!a->qx_fastok && !qx_doaction(a, 1)) return nullptr;
    uint64_t maxfast = (uint64_t)a->qx_maxfast;
    if (n > maxfast) return n > QX_MAXREQ ? qx_toobig() : qxl_malloc(n, a);
    if (n == 0) {
        if (a->qx_config.qx_zeromalloc == 0) return nullptr;
        if (maxfast == 0) return qxl_malloc(1, a);
        n = 1;
    }
    uint64_t c = ((uint64_t)a->qx_grain + n + 7) >> a->qx_config.qx_asizshft;
    return qxq_alloc(a, c, n);
}

QX_ENTRY(void *, _malloc, (uint64_t n), (n)) {
    qx_arena_t *a = &qx_arena;
    /* n - 1 < maxfast is 1 <= n <= maxfast in one unsigned compare; zero
     * bytes and large requests both take the slow path. */
    if (QX_LIKELY(a->qx_fastok)) {
        if (QX_LIKELY(n - 1 < (uint64_t)a->qx_maxfast)) {
            uint64_t c = ((uint64_t)a->qx_grain + n + 7) >> a->qx_config.qx_asizshft;
            return qxq_alloc(a, c, n);
        }
        /* Here n is 0 or above the quick limit: a general request goes
         * straight to the general allocator (a tail call); zero bytes and
         * sizes no address space holds stay in the slow path. */
        if (n - 1 < QX_MAXREQ) return qxl_malloc(n, a);
    }
    return qx_malloc_slow(n);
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
    while (QX_UNLIKELY(qx_hdrclass(n) == QX_CLASS_FREE)) {
        QX_COUNT_ADD(qx_merges, 1);
        /* qx_unlink, inline: the merge is on every general free. */
        qx_freeblk_t *u = (qx_freeblk_t *)n;
        qx_freeblk_t *nx = u->qx_next, *pv = u->qx_prev;
        if (nx) nx->qx_prev = pv;
        if (pv)
            pv->qx_next = nx;
        else
            ((qx_flhdr_t *)u->qx_owner)->qx_first = nx;
        n = (qx_blkhdr_t *)((char *)n + n->qx_size);
    }
    qx_pushfree(a, (uint64_t)((char *)n - (char *)b), (qx_freeblk_t *)b);
}

void qx_freereco(void *addr, uint64_t id, qx_arena_t *a) {
    uint64_t mode = a->qx_config.qx_abort_badfree;
    if (mode == 0) return;
    if (mode == 1)
        qx_panic((id & 1) ? "ABORT: QXmalloc/libmalloc: free/realloc a block not allocated by malloc\n"
                          : "ABORT: QXmalloc/libmalloc: free/realloc an already free()'d pointer\n",
                 addr, a, id);
    if (addr == qx_lastbadaddr) return;
    qx_lastbadaddr = addr;
    int e = qx_os_geterrno();
    /* Formatted into a buffer and written in one call rather than through
     * the standard error stream: in the locked build this runs under the
     * library's lock, and a thread holding the stream's own lock may be
     * waiting for ours inside an allocation. */
    char msg[192];
    int len = snprintf(msg, sizeof msg,
                       "WARNING: QXmalloc : application attempting to free/realloc a%s \n"
                       "Bad address is - 0x%08x - QXmalloc id 0x%08x\n",
                       (id & 1) ? " block not allocated by malloc" : "an already free()'d pointer",
                       (unsigned)(uintptr_t)addr, (unsigned)id);
    if (len > 0) qx_os_write(2, msg, (uint64_t)len < sizeof msg ? (uint64_t)len : sizeof msg - 1);
    qx_os_seterrno(e);
}

/* free when the fast path is off, or the class is neither a slot nor a
 * general block.  errno is the caller's: start-up and the report may touch
 * it, so it is put back. */
static QX_COLD void qx_free_slow(void *p, uint8_t k) {
    qx_arena_t *a = &qx_arena;
    int e = qx_os_geterrno();
    for (;;) {
        if (!a->qx_fastok) {
            if (!qx_doaction(a, 1)) break;
            if (a->qx_config.qx_clronfree) memset(p, a->qx_config.qx_valclronfree, qx_usable(p, k));
        }
        if (k == QX_CLASS_QUICK) {
            qxq_release(p, (qx_qhold_t *)qx_ownerof(p));
        } else if (k == QX_CLASS_INUSE) {
            qx_genfree(a, p);
        } else if (k == QX_CLASS_ALIGN) {
            /* Free the carrying block, start-up test and fill included. */
            p = qx_alignhdr(p)->qx_ablock;
            if (!p) break;
            k = qx_classof(p);
            continue;
        } else {
            qx_freereco(p, k == QX_CLASS_FREE ? QX_BADFREE_FREED : QX_BADFREE_FOREIGN, a);
        }
        break;
    }
    qx_os_seterrno(e);
}

QX_ENTRY_VOID(_free, (void *p), (p)) {
    if (QX_UNLIKELY(p == nullptr)) return;
    uint8_t *own = qx_ownerof(p);
    uint8_t k = *own;
    qx_arena_t *a = &qx_arena;
    if (QX_LIKELY(a->qx_fastok)) {
        if (QX_LIKELY(k == QX_CLASS_QUICK)) {
            qxq_release(p, (qx_qhold_t *)own);
            return;
        }
        if (QX_LIKELY(k == QX_CLASS_INUSE)) {
            qx_genfree(a, p);
            return;
        }
        if (k == QX_CLASS_ALIGN) {
            /* The carrying block of an aligned allocation (always a general
             * block), without the errno bracket of the slow path: a general
             * free touches no errno.  Anything else goes on to the slow
             * path as before. */
            p = qx_alignhdr(p)->qx_ablock;
            if (!p) return;
            own = qx_ownerof(p);
            k = *own;
            if (QX_LIKELY(k == QX_CLASS_INUSE)) {
                qx_genfree(a, p);
                return;
            }
        }
    }
    qx_free_slow(p, k);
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
        if (n > QX_MAXREQ) return qx_toobig();
        len = c;
    } else if (c > a->qx_config.qx_minrmdr && n < c - a->qx_config.qx_minrmdr) {
        len = n;
    } else {
        return p;
    }
    void *q = n > a->qx_config.qx_reallthrsh ? qxl_malloc(n, a) : _malloc(n);
    if (!q) return nullptr;
    qx_memcpy(q, p, (int64_t)len);
    qxq_release(p, h);
    return q;
}

static void *qx_realloc_general(qx_arena_t *a, void *p, uint64_t n) {
    if (n > QX_MAXREQ) return qx_toobig(); /* its block size would wrap */
    qx_blkhdr_t *b = (qx_blkhdr_t *)((char *)p - QX_HDRSIZE);
    uint64_t s = b->qx_size;
    uint64_t need = qx_gensize(a, n);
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
        qx_memcpy(q, p, (int64_t)(s - QX_HDRSIZE));
        qx_pushfree(a, m, (qx_freeblk_t *)b);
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

static QX_COLD void *qx_realloc_aligned(void *p, uint64_t n) {
    qx_alignhdr_t *ah = qx_alignhdr(p);
    void *blk = ah->qx_ablock;
    if (n < ah->qx_aoffset) {
        /* Below the offset the alignment is given up: the data slides down
         * to the start of the carrying block, which is then resized. */
        qx_memcpy(blk, p, (int64_t)n);
        return _realloc(blk, n);
    }
    uint64_t asize = ah->qx_asize;
    void *q = _malignoff(ah->qx_aalign, ah->qx_aoffset, n);
    if (!q) return nullptr;
    qx_memcpy(q, p, (int64_t)(asize < n ? asize : n));
    _free(blk);
    return q;
}

QX_ENTRY(void *, _realloc, (void *p, uint64_t n), (p, n)) {
    if (!p) return _malloc(n);
    if (n == 0) {
        _free(p);
        return nullptr;
    }
    uint8_t k = qx_classof(p);
    qx_arena_t *a = &qx_arena;
    if (!qx_ready(a)) return nullptr;
    switch (k) {
    case QX_CLASS_QUICK:
        return qx_realloc_quick(a, p, n);
    case QX_CLASS_INUSE:
        return qx_realloc_general(a, p, n);
    case QX_CLASS_ALIGN:
        return qx_realloc_aligned(p, n);
    case QX_CLASS_FREE:
        qx_freereco(p, QX_BADREALLOC_FREED, a);
        return nullptr;
    default:
        qx_freereco(p, QX_BADREALLOC_FOREIGN, a);
        return nullptr;
    }
}
void *realloc(void *p, uint64_t n) QX_PLAIN_ALIAS(_realloc);

/* ------------------------------------------------------------------------
 * Aligned allocation.
 * ------------------------------------------------------------------------ */

static void *qx_einval(void) {
    qx_os_seterrno(EINVAL);
    return nullptr;
}

QX_ENTRY(void *, _malignoff, (uint64_t align, uint64_t off, uint64_t n), (align, off, n)) {
    if (off & 7) return qx_einval();
    if (align == 0) return qx_einval();
    if (align & 7) align *= 8;
    /* The split rounds with masks: only a power of two gives an aligned
     * position, so anything else is refused rather than misaligned. */
    if (align & (align - 1)) return qx_einval();
    if (n == 0) return qx_einval();
    qx_arena_t *a = &qx_arena;
    if (!qx_ready(a)) return nullptr;
    if (n > QX_MAXREQ || off > QX_MAXREQ || align > QX_MAXALIGN) return qx_toobig();
    /* An aligned position below the grain would put the carrying block's
     * pieces off the grain. */
    uint64_t grain = (uint64_t)a->qx_grain;
    if (align < grain) align = grain;

    uint64_t hsz = ((off + 55) | (uint64_t)(a->qx_grain - 1)) + 1;
    /* With an offset beyond the size the data ends below the aligned
     * position: only the headers and the alignment units are needed. */
    uint64_t data = n > off ? n - off : 0;
    uint64_t req = hsz + qx_roundup(data, align) + 3 * align;
    if (req > QX_MAXREQ) return qx_toobig();
    char *b = (char *)qxl_malloc(req, a);
    if (!b) return nullptr;

    qx_blkhdr_t *bh = (qx_blkhdr_t *)(b - QX_HDRSIZE);
    qx_deltas_t d;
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

    char *p = (char *)(uintptr_t)d.qx_midaddr - off;
    qx_alignhdr_t *ah = qx_alignhdr(p);
    ah->qx_owner = &a->qx_alignclass;
    ah->qx_aoffset = off;
    ah->qx_aalign = align;
    ah->qx_asize = n;
    ah->qx_ablock = (char *)k + QX_HDRSIZE;
    return p;
}
void *malignoff(uint64_t align, uint64_t off, uint64_t n) QX_PLAIN_ALIAS(_malignoff);

/* Forwarders (memalign, calloc) touch the arena only through the entry
 * points they call, which lock for themselves. */
void *_memalign(uint64_t align, uint64_t n) { return _malignoff(align, 0, n); }
void *memalign(uint64_t align, uint64_t n) QX_PLAIN_ALIAS(_memalign);

/* ------------------------------------------------------------------------
 * Block queries and zeroed allocation.
 * ------------------------------------------------------------------------ */

QX_ENTRY(uint64_t, _mallocblksize, (void *p), (p)) {
    if (!p) return 0;
    uint8_t k = qx_classof(p);
    if (!qx_ready(&qx_arena)) return 0;
    return qx_usable(p, k);
}
uint64_t mallocblksize(void *p) QX_PLAIN_ALIAS(_mallocblksize);

QX_ENTRY(qx_arena_t *, __qx_memfrom, (void *p), (p)) {
    while (p) {
        uint8_t *own = qx_ownerof(p);
        switch (*own) {
        case QX_CLASS_QUICK:
            return ((qx_qhold_t *)own)->qx_qarena->qx_arenap;
        case QX_CLASS_INUSE:
            return (qx_arena_t *)own;
        case QX_CLASS_ALIGN: {
            void *b = qx_alignhdr(p)->qx_ablock;
            if (b && qx_classof(b) == QX_CLASS_ALIGN) return nullptr;
            p = b;
            break;
        }
        default:
            return nullptr;
        }
    }
    return nullptr;
}

void *_calloc(uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_toobig();
    void *q = _malloc(t);
    if (q) memset(q, 0, t);
    return q;
}
void *calloc(uint64_t n, uint64_t m) QX_PLAIN_ALIAS(_calloc);

QX_ENTRY(void *, _recalloc, (void *p, uint64_t n, uint64_t m), (p, n, m)) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_toobig(); /* p stays as it was */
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
/* Outside code may run start-up through the table: it locks like an entry. */
static int qx_doaction_entry(qx_arena_t *a, int action) {
    QX_ENTRY_LOCK();
    return qx_doaction(a, action);
}
#define QX_DOACTION qx_doaction_entry
#else
#define QX_DOACTION qx_doaction
#endif
#define QX_FN(f) reinterpret_cast<void (*)(void)>(&f)
void (*const __qx_hidden[15])(void) = {
    QX_FN(_malloc),    QX_FN(_free),     QX_FN(_realloc),   QX_FN(_mallocblksize), QX_FN(_calloc),
    QX_FN(_recalloc),  QX_FN(_recycle),  QX_FN(_addmem),    QX_FN(_malignoff),     QX_FN(_memalign),
    QX_FN(_mallopt),   QX_FN(_mallinfo), QX_FN(_qmallinfo), QX_FN(QX_DOACTION),    QX_FN(_malloc_check),
};
#undef QX_FN
#undef QX_DOACTION

} /* extern "C" */
