/*
 * qx_recycle.cpp - recycling and unmapping: the unmap lists and the split
 * arithmetic around aligned middles, page mapping of the zero device,
 * recycle, reuse of unmapped regions, free-list garbage collection.
 *
 * An unmapped region is a block of the heap whose page-aligned middle has
 * been given back to the system.  In memory it is: a 32-byte node (mapped),
 * head slack below qx_minrmdr bytes, the middle (starting at the first
 * qx_unmapalign boundary at or after node + 32, a whole number of alignment
 * units long), tail slack below qx_minrmdr bytes.  Its qx_size covers all
 * four, so a walk of the heap steps over the middle without touching it.
 *
 * Invariants kept here:
 * - between two recycles the holding list is empty and every unmapped page
 *   belongs to exactly one region on the unmap lists;
 * - a region never carries a head or tail remainder that could stand alone
 *   as a block: such remainders always go back to the free lists;
 * - nothing here merges a region into anything but a region: free-block
 *   merges elsewhere absorb only class-2 blocks;
 * - sizes are full 64-bit values everywhere (blocks and regions of 2 GiB and
 *   more are ordinary); the int results saturate at INT_MAX.
 *
 * Recycling runs only when the region arithmetic can place its nodes on
 * block boundaries: qx_unmapalign a power of two of at least one page, and a
 * grain of at most 16 bytes (a node sits 32 bytes below an aligned boundary
 * and a tail block starts on one).  Otherwise recycle gives nothing back.
 */
#include <limits.h>
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

/* Panic identifier: a fixed mapping of the zero device landed elsewhere. */
#define QX_PANIC_MAPFIXED 0xbad0u

extern "C" {

/* The zero device: -1 not opened yet, -2 after a failed open, any other
 * negative value set from outside disables mapping. */
QX_VISIBLE int qx_zerofd = -1;

} /* extern "C" */

namespace {

constexpr uint64_t QX_NODE = sizeof(qx_freeblk_t); /* a region's node, also the split header */

const char qx_zeromsg[] = "recycle: Cannot open /dev/zero\n";
static_assert(sizeof(qx_zeromsg) - 1 == 31, "the zero-device message is 31 bytes");

inline bool qx_pow2(uint64_t x) { return x && !(x & (x - 1)); }

inline qx_freeblk_t *qx_at(uint64_t addr) { return reinterpret_cast<qx_freeblk_t *>(static_cast<uintptr_t>(addr)); }

inline uint64_t qx_addr(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

inline qx_freeblk_t *qx_after(qx_freeblk_t *b, uint64_t s) {
    return reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(b) + s);
}

/* The highest unmap-list index. */
inline uint64_t qx_unmaptop(const qx_arena_t *a) { return a->qx_config.qx_nunmaplists; }

/* The alignment unit of regions when recycling can work, else 0. */
uint64_t qx_unmapunit(const qx_arena_t *a) {
    uint64_t al = a->qx_config.qx_unmapalign;
    if (!qx_pow2(al) || a->qx_pagesz <= 0 || al < uint64_t(a->qx_pagesz)) return 0;
    if (a->qx_grain <= 0 || a->qx_grain > 16) return 0;
    return al;
}

/* The smallest stretch recycled at once.  0 would let a block too short to
 * reach its first aligned boundary qualify; it is read as one unit. */
inline uint64_t qx_minunmap(const qx_arena_t *a, uint64_t unit) {
    uint64_t m = a->qx_config.qx_minunmapsize;
    return m ? m : unit;
}

/* The first aligned boundary at or after b + 32, as qx_calcdeltas finds it;
 * a split of (b, s) is defined only when b + s reaches it. */
inline bool qx_reaches(uint64_t b, uint64_t s, uint64_t unit) {
    uint64_t u = qx_roundup(b + QX_NODE, unit);
    return u > b && b + s >= u;
}

/* Give back len bytes at addr; true when they are gone, and only then are
 * they counted.  A refusal (at the map-count limit, say) unmaps nothing:
 * the caller must then leave the memory a free block, for it is still
 * there and a region over it could never be mapped again. */
inline bool qx_giveback(qx_arena_t *a, uint64_t addr, uint64_t len, uint64_t *total) {
    if (!len) return true;
    /* Only whole alignment units of a middle go back. */
    QX_ASSERT(((addr | len) & (a->qx_config.qx_unmapalign - 1)) == 0);
    if (__qx_munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), len, a->qx_mapuser, a) != 0) return false;
    *total += len;
    return true;
}

/* Absorb every class-2 block directly after b into the running size s.
 * Returns the block after the run; *grew tells whether anything was
 * absorbed and *lasthold whether the last absorbed block was on the
 * holding list. */
qx_freeblk_t *qx_absorb(qx_freeblk_t *b, uint64_t *s, bool *grew, bool *lasthold, const qx_arena_t *a) {
    /* A region is never the front of a merge: only free blocks absorb. */
    QX_ASSERT(qx_hdrclass(b) == QX_CLASS_FREE);
    const uint8_t *hold = reinterpret_cast<const uint8_t *>(&a->qx_recyhold);
    for (;;) {
        qx_freeblk_t *n = qx_after(b, *s);
        if (qx_hdrclass(n) != QX_CLASS_FREE) return n;
        if (lasthold) *lasthold = n->qx_owner == hold;
        qx_unlink(n);
        *s += n->qx_size;
        *grew = true;
    }
}

/* File the region of size bytes at n on its unmap list.  Every region
 * recycling makes or refiles has a middle, and neither slack could stand
 * alone as a block. */
inline void qx_fileregion(uint64_t size, qx_freeblk_t *n, qx_arena_t *a) {
#if defined(QX_ASSERTS) && !defined(NDEBUG)
    qx_deltas_t d;
    qx_calc(&d, size, qx_addr(n), a);
    QX_ASSERT(d.qx_midsize > 0 && d.qx_hdsize == 0 && d.qx_tlsize == 0);
#endif
    qx_linkunmap(size, n, a);
}

void qx_pushhold(qx_arena_t *a, qx_freeblk_t *b, uint64_t s) { qx_pushfront(&a->qx_recyhold, s, b); }

/* Phase A: choose the free blocks to unmap and park them on the holding
 * list; merge every free run met on the way. */
void qx_recy_choose(qx_arena_t *a, uint64_t unit, uint64_t minu) {
    const qx_config_t *c = &a->qx_config;
    uint64_t top = c->qx_xf[2].qx_flindx;
    for (uint64_t idx = top;; idx--) {
        qx_flhdr_t *h = a->qx_flist + idx;
        if (idx != top && h->qx_minsize < c->qx_minunmapsrch) break;
        qx_freeblk_t *next;
        for (qx_freeblk_t *b = h->qx_first; b; b = next) {
            uint64_t s = b->qx_size;
            bool grew = false, lasthold = false, ok;
            qx_freeblk_t *g = qx_absorb(b, &s, &grew, &lasthold, a);
            if (grew && lasthold) {
                ok = true;
            } else if (qx_hdrclass(g) == QX_CLASS_UNMAP) {
                /* Move the region's node up to just below its middle, so
                 * its head slack passes to b and the join in phase C finds a
                 * region without head slack. */
                qx_deltas_t d;
                qx_calc(&d, g->qx_size, qx_addr(g), a);
                if (d.qx_hdslack) {
                    uint64_t hs = uint64_t(d.qx_hdslack);
                    qx_deltas_t d2;
                    qx_calc(&d2, g->qx_size - hs, qx_addr(g) + hs, a);
                    qx_unlink(g);
                    qx_fileregion(uint64_t(d2.qx_blksize), qx_at(uint64_t(d2.qx_blkaddr)), a);
                    s = uint64_t(d2.qx_blkaddr) - qx_addr(b);
                    grew = true;
                }
                ok = s >= minu;
            } else if (s >= QX_NODE && s - QX_NODE >= minu && qx_reaches(qx_addr(b), s, unit)) {
                qx_deltas_t d;
                qx_calc(&d, s, qx_addr(b), a);
                ok = uint64_t(d.qx_midsize) >= minu;
            } else {
                ok = false;
            }
            next = b->qx_next;
            if (ok) {
                qx_unlink(b);
                qx_pushhold(a, b, s);
            } else if (grew) {
                qx_unlink(b);
                qx_linkfree(s, b, a);
            }
        }
        if (idx == 0) break;
    }
}

/* Phase B: grow regions over the free runs that follow them and join two
 * regions separated only by free blocks. */
void qx_recy_grow(qx_arena_t *a, uint64_t minu, uint64_t *total) {
    qx_flhdr_t *t = a->qx_unmaplist;
    for (uint64_t idx = qx_unmaptop(a);; idx--) {
        qx_freeblk_t *next;
        for (qx_freeblk_t *r = t[idx].qx_first; r; r = next) {
            bool refile = false;
            for (;;) {
                qx_freeblk_t *f = qx_after(r, r->qx_size);
                if (qx_hdrclass(f) != QX_CLASS_FREE) break;
                uint64_t s = f->qx_size;
                bool grew = false;
                qx_freeblk_t *g = qx_absorb(f, &s, &grew, nullptr, a);
                qx_deltas_t d1;
                qx_calc(&d1, r->qx_size, qx_addr(r), a);
                uint64_t end1 = uint64_t(d1.qx_midaddr) + uint64_t(d1.qx_midsize);
                if (qx_hdrclass(g) == QX_CLASS_UNMAP) {
                    /* Everything from the end of r's middle to the start of
                     * g's middle goes: r's tail slack, the run, g's node and
                     * head slack.  Read g before its node is unmapped. */
                    qx_deltas_t d2;
                    qx_calc(&d2, g->qx_size, qx_addr(g), a);
                    uint64_t gsize = g->qx_size;
                    qx_unlink(g);
                    qx_unlink(f);
                    if (!qx_giveback(a, end1, uint64_t(d2.qx_midaddr) - end1, total)) {
                        /* Nothing was unmapped: the run and g stay as they
                         * were, the run merged. */
                        qx_fileregion(gsize, g, a);
                        qx_linkfree(s, f, a);
                        break;
                    }
                    r->qx_size += s + gsize;
                    refile = true;
                    continue;
                }
                uint64_t run = s + uint64_t(d1.qx_tlslack);
                if (run < QX_NODE || run - QX_NODE < minu) {
                    if (grew) {
                        qx_unlink(f);
                        qx_linkfree(s, f, a);
                    }
                    break;
                }
                qx_deltas_t d3;
                qx_calc(&d3, r->qx_size + s, qx_addr(r), a);
                /* The range given back covers f's node. */
                qx_unlink(f);
                if (!qx_giveback(a, end1, uint64_t(d3.qx_midsize) - uint64_t(d1.qx_midsize), total)) {
                    qx_linkfree(s, f, a);
                    break;
                }
                r->qx_size = uint64_t(d3.qx_blksize);
                if (d3.qx_tlsize) qx_linkfree(uint64_t(d3.qx_tlsize), qx_at(uint64_t(d3.qx_tladdr)), a);
                refile = true;
                break;
            }
            next = r->qx_next;
            if (refile) {
                qx_unlink(r);
                qx_fileregion(r->qx_size, r, a);
            }
        }
        if (idx == 0) break;
    }
}

/* Phase C: unmap the middles of the chosen blocks and file what is left. */
void qx_recy_unmap(qx_arena_t *a, uint64_t unit, uint64_t *total) {
    qx_freeblk_t *next;
    for (qx_freeblk_t *h = a->qx_recyhold.qx_first; h; h = next) {
        next = h->qx_next;
        qx_freeblk_t *g = qx_after(h, h->qx_size);
        qx_deltas_t d1;
        if (qx_hdrclass(g) == QX_CLASS_UNMAP) {
            /* Join with the region that follows: its middle now starts at
             * h's first boundary. */
            qx_deltas_t d2;
            qx_calc(&d2, g->qx_size, qx_addr(g), a);
            uint64_t gsize = g->qx_size;
            qx_calc(&d1, h->qx_size + gsize, qx_addr(h), a);
            /* The range given back covers g's node: g is off its list first. */
            qx_unlink(g);
            if (!qx_giveback(a, uint64_t(d1.qx_midaddr), uint64_t(d1.qx_midsize) - uint64_t(d2.qx_midsize), total)) {
                /* h stays a free block in front of the region. */
                qx_fileregion(gsize, g, a);
                qx_linkfree(h->qx_size, h, a);
                continue;
            }
            h->qx_size += gsize;
            if (d1.qx_hdsize) qx_linkfree(uint64_t(d1.qx_hdsize), qx_at(uint64_t(d1.qx_hdaddr)), a);
            qx_fileregion(uint64_t(d1.qx_blksize), qx_at(uint64_t(d1.qx_blkaddr)), a);
            continue;
        }
        if (!qx_reaches(qx_addr(h), h->qx_size, unit) ||
            (qx_calc(&d1, h->qx_size, qx_addr(h), a), d1.qx_midsize == 0)) {
            /* Cannot happen for a block chosen in phase A; never make a
             * region without a middle. */
            qx_linkfree(h->qx_size, h, a);
            continue;
        }
        if (!qx_giveback(a, uint64_t(d1.qx_midaddr), uint64_t(d1.qx_midsize), total)) {
            qx_linkfree(h->qx_size, h, a);
            continue;
        }
        if (d1.qx_tlsize) qx_linkfree(uint64_t(d1.qx_tlsize), qx_at(uint64_t(d1.qx_tladdr)), a);
        if (d1.qx_hdsize) qx_linkfree(uint64_t(d1.qx_hdsize), qx_at(uint64_t(d1.qx_hdaddr)), a);
        qx_fileregion(uint64_t(d1.qx_blksize), qx_at(uint64_t(d1.qx_blkaddr)), a);
    }
}

/* Merge b with the free run directly after it and refile it; returns the
 * header it went to, or null when nothing followed.  *next is b's list
 * successor as it stands after the run was taken off its lists. */
qx_flhdr_t *qx_gc_merge(qx_freeblk_t *b, qx_freeblk_t **next, qx_arena_t *a) {
    uint64_t s = b->qx_size;
    bool grew = false;
    qx_absorb(b, &s, &grew, nullptr, a);
    *next = b->qx_next;
    if (!grew) return nullptr;
    qx_unlink(b);
    return qx_linkfree(s, b, a);
}

} /* namespace */

extern "C" {

/* ------------------------------------------------------------------------
 * Unmap lists and region arithmetic.
 * ------------------------------------------------------------------------ */

void qx_makeunmaplists(qx_arena_t *a) {
    if (a->qx_unmaplist) return;
    const qx_config_t *c = &a->qx_config;
    uint64_t n = qx_unmaptop(a);
    uint64_t shift = c->qx_szunmapshift;
    /* The chain rebuild takes the highest index as an int. */
    if (n < uint64_t(INT_MAX)) {
        qx_flhdr_t *t = static_cast<qx_flhdr_t *>(qxl_malloc((n + 1) * sizeof(qx_flhdr_t), a));
        if (t) {
            memset(t, 0, (n + 1) * sizeof(qx_flhdr_t));
            for (uint64_t i = n;; i--) {
                qx_flhdr_t *h = t + i;
                h->qx_class = QX_CLASS_UNMAP;
                h->qx_arenap = a;
                if (shift >= 64 || i > (UINT64_MAX >> shift))
                    h->qx_minsize = i ? UINT64_MAX : 0;
                else
                    h->qx_minsize = i << shift;
                if (i == 0) break;
            }
            t[n].qx_marked = 1;
            t[0].qx_marked = 1;
            a->qx_unmaplist = t;
        }
    }
    memset(&a->qx_recyhold, 0, sizeof(a->qx_recyhold));
    a->qx_recyhold.qx_marked = 1;
    a->qx_recyhold.qx_arenap = a;
    a->qx_recyhold.qx_class = QX_CLASS_FREE;
}

void qx_linkunmap(uint64_t size, qx_freeblk_t *n, qx_arena_t *a) {
    const qx_config_t *c = &a->qx_config;

    uint64_t top = qx_unmaptop(a);
    uint64_t two = c->qx_minrmdr > UINT64_MAX / 2 ? UINT64_MAX : 2 * c->qx_minrmdr;
    uint64_t i = size > two ? size - two : 0;
    i = c->qx_szunmapshift < 64 ? i >> c->qx_szunmapshift : 0;
    if (i > top) i = top;
    qx_pushfront(a->qx_unmaplist + i, size, n);
}

void qx_calcdeltas(qx_deltas_t *out, uint64_t size, uint64_t start, uint64_t hdr, uint64_t align, uint64_t grain,
                   uint64_t minsz) {
    uint64_t u = qx_roundup(start + hdr, align);
    uint64_t end = start + size;
    uint64_t mid = (end - u) & ~(grain - 1);
    uint64_t tail = end - u - mid;
    uint64_t head = u - hdr - start;
    if (tail >= minsz) {
        out->qx_tlsize = int64_t(tail);
        out->qx_tladdr = int64_t(u + mid);
        out->qx_tlslack = 0;
    } else {
        out->qx_tlslack = int64_t(tail);
        out->qx_tlsize = 0;
        out->qx_tladdr = 0;
    }
    if (head >= minsz) {
        out->qx_hdsize = int64_t(head);
        out->qx_hdaddr = int64_t(start);
        out->qx_hdslack = 0;
        out->qx_blkaddr = int64_t(u - hdr);
        out->qx_blksize = int64_t(hdr + mid + uint64_t(out->qx_tlslack));
    } else {
        out->qx_hdsize = 0;
        out->qx_hdaddr = 0;
        out->qx_hdslack = int64_t(head);
        out->qx_blkaddr = int64_t(start);
        out->qx_blksize = int64_t(head + hdr + mid + uint64_t(out->qx_tlslack));
    }
    out->qx_midsize = int64_t(mid);
    out->qx_midaddr = int64_t(u);
}

void qx_calc(qx_deltas_t *out, uint64_t size, uint64_t start, const qx_arena_t *a) {
    uint64_t al = a->qx_config.qx_unmapalign;
    qx_calcdeltas(out, size, start, QX_NODE, al, al, a->qx_config.qx_minrmdr);
}

/* ------------------------------------------------------------------------
 * Page mapping.
 * ------------------------------------------------------------------------ */

/* Counted twice around every unmapping of heap memory: before, so that a
 * page a lookup of the checking mode starts on afterwards is asked again,
 * and after, so that an answer found while the unmapping was under way is
 * not kept. */
uint64_t qx_unmapgen;

int __qx_munmap(void *addr, uint64_t len, int64_t user, qx_arena_t *a) {
    QX_ENTRY_LOCK_ON(a);
    (void)user;
    a->qx_totunmap += len;
    __atomic_fetch_add(&qx_unmapgen, 1, __ATOMIC_SEQ_CST);
    int r = qx_os_unmap(addr, len);
    __atomic_fetch_add(&qx_unmapgen, 1, __ATOMIC_SEQ_CST);
    return r;
}

void *__qx_mmapmem(void *addr, uint64_t len, int64_t user, qx_arena_t *a) {
    QX_ENTRY_LOCK_ON(a);
    (void)user;
    a->qx_totmap += len;
    /* The descriptor is the process's: arenas of several threads may get
     * here at once, and only one of them opens it. */
    int zfd = __atomic_load_n(&qx_zerofd, __ATOMIC_ACQUIRE);
    if (zfd == -1) {
        QX_LEAF_LOCK();
        zfd = __atomic_load_n(&qx_zerofd, __ATOMIC_RELAXED);
        if (zfd == -1) {
            int e = qx_os_geterrno();
            zfd = qx_os_openzero();
            if (zfd < 0) {
                __atomic_store_n(&qx_zerofd, -2, __ATOMIC_RELEASE);
                qx_os_write(2, qx_zeromsg, sizeof(qx_zeromsg) - 1);
                qx_os_seterrno(e);
                return nullptr;
            }
            __atomic_store_n(&qx_zerofd, zfd, __ATOMIC_RELEASE);
        }
    }
    if (zfd < 0) return nullptr;
    /* Never ask for a fixed mapping at page 0. */
    if (!addr)
        qx_panic("Failed to map memory into address requested\n", reinterpret_cast<void *>(-1), addr,
                 QX_PANIC_MAPFIXED);
    void *p = qx_os_mapfixed(addr, len, zfd);
    /* A refusal (no memory, or another mapping of the process now lies in
     * the hole) fails this reuse only: the caller files the region again
     * and grows the heap instead.  Memory mapped anywhere else is a state
     * the heap cannot describe. */
    if (p == reinterpret_cast<void *>(-1)) return nullptr;
    if (p != addr) qx_panic("Failed to map memory into address requested\n", p, addr, QX_PANIC_MAPFIXED);
    return p;
}

int _qx_munmap(void *addr, uint64_t len, int64_t user, qx_arena_t *a) QX_ALIAS(__qx_munmap);
void *_qx_mmapmem(void *addr, uint64_t len, int64_t user, qx_arena_t *a) QX_ALIAS(__qx_mmapmem);

/* ------------------------------------------------------------------------
 * recycle.
 * ------------------------------------------------------------------------ */

int qx_recycle_arena(qx_arena_t *a) {
    /* Holding blocks held only by cached slots are free memory too. */
    qxq_unpin(a);
    if (!a->qx_unmaplist) {
        qx_makeunmaplists(a);
        if (!a->qx_unmaplist) return -1;
    }
    uint64_t unit = qx_unmapunit(a);
    if (!unit) return 0;
    uint64_t minu = qx_minunmap(a, unit);
    uint64_t total = 0;
    /* Between two recycles the holding list is empty. */
    QX_ASSERT(a->qx_recyhold.qx_first == nullptr);
    /* A refused munmap is not the caller's error. */
    int e = qx_os_geterrno();
    qx_recy_choose(a, unit, minu);
    qx_recy_grow(a, minu, &total);
    qx_recy_unmap(a, unit, &total);
    qx_force_rehash_flist(a->qx_flist, int(a->qx_config.qx_xf[2].qx_flindx));
    qx_force_rehash_flist(a->qx_unmaplist, int(qx_unmaptop(a)));
    a->qx_recyhold.qx_first = nullptr;
    QX_HEAVY_CHECK(a);
    qx_os_seterrno(e);
    return qx_clampint(total);
}

uint64_t qx_unmapped_bytes(const qx_arena_t *a) {
    uint64_t n = 0;
    if (a->qx_unmaplist)
        for (uint64_t i = 0; i <= qx_unmaptop(a); i++)
            for (const qx_freeblk_t *r = a->qx_unmaplist[i].qx_first; r; r = r->qx_next) n += r->qx_size;
    return n;
}

/* Every arena of the process, each under its own lock in turn: the bytes
 * given back are summed (held to INT_MAX).  The library's arena decides
 * the failures, with or without threads: 0 when it cannot start, -1 when it
 * cannot make its tables; a thread's arena that fails either is skipped. */
int _recycle(void) {
    int64_t sum = 0;
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        if (!a->qx_fastok && !qx_doaction(a, QX_ACTION_ENTRY)) {
            if (a == &qx_arena) return 0;
            continue;
        }
        int r = qx_recycle_arena(a);
        if (r < 0) {
            if (a == &qx_arena) return r;
            continue;
        }
        sum += r;
    }
    return sum > INT_MAX ? INT_MAX : int(sum);
}

int recycle(void) QX_PLAIN_ALIAS(_recycle);

/* ------------------------------------------------------------------------
 * Reuse of unmapped regions.
 * ------------------------------------------------------------------------ */

qx_blkhdr_t *qxl_allocunmap(uint64_t size, qx_arena_t *a) {
    qx_flhdr_t *t = a->qx_unmaplist;
    if (!t) return nullptr;
    uint64_t unit = qx_unmapunit(a);
    if (!unit) return nullptr;
    const qx_config_t *c = &a->qx_config;
    uint64_t top = qx_unmaptop(a);
    uint64_t i = c->qx_szunmapshift < 64 ? size >> c->qx_szunmapshift : 0;
    if (i > top) i = top;

    /* The start list, first fit within the search budget. */
    qx_freeblk_t *r = nullptr;
    uint64_t budget = c->qx_maxsrch ? c->qx_maxsrch : 1;
    for (qx_freeblk_t *f = t[i].qx_first; f && budget; f = f->qx_next, budget--) {
        if (f->qx_size >= size) {
            r = f;
            break;
        }
    }
    /* Then the first region of the nearest non-empty list above, moving
     * header i's skip along so the next search starts where this one
     * stopped; rebuild the chain once when it runs out. */
    if (!r) {
        for (qx_flhdr_t *v = t[i].qx_skip; v; v = v->qx_skip) {
            t[i].qx_skip = v;
            if (v->qx_first) {
                r = v->qx_first;
                break;
            }
            v->qx_marked = 0;
        }
        if (!r) {
            qx_force_rehash_flist(t, int(top));
            qx_flhdr_t *v = t[i].qx_skip;
            if (!v || !v->qx_first) return nullptr;
            r = v->qx_first;
        }
        /* Every region above the start list is larger than size; a region
         * that is not (the filing parameters changed) is left alone. */
        if (r->qx_size < size) return nullptr;
    }

    /* Map back what is needed: whole multiples of the growth step (and of
     * the alignment unit, so the rest stays a region). */
    uint64_t step = qx_pow2(c->qx_brkmult) && c->qx_brkmult > unit ? c->qx_brkmult : unit;
    uint64_t maplen = qx_roundup(size, step);
    if (maplen < size) return nullptr;
    qx_unlink(r);
    qx_deltas_t d;
    qx_calc(&d, r->qx_size, qx_addr(r), a);
    uint64_t mid = uint64_t(d.qx_midaddr), midsize = uint64_t(d.qx_midsize);
    uint64_t minu = qx_minunmap(a, unit);
    uint64_t rsize = r->qx_size;
    bool partial =
        rsize > maplen && rsize - maplen > QX_NODE && rsize - maplen - QX_NODE > minu && midsize >= maplen + unit;
    if (partial) {
        if (!__qx_mmapmem(reinterpret_cast<void *>(static_cast<uintptr_t>(mid)), maplen, a->qx_mapuser, a)) {
            qx_fileregion(rsize, r, a); /* mapping disabled: the region stays filed */
            return nullptr;
        }
        uint64_t k = mid + maplen - QX_NODE;
        qx_fileregion(qx_addr(r) + rsize - k, qx_at(k), a);
        r->qx_size = k - qx_addr(r);
        return reinterpret_cast<qx_blkhdr_t *>(r);
    }
    if (midsize && !__qx_mmapmem(reinterpret_cast<void *>(static_cast<uintptr_t>(mid)), midsize, a->qx_mapuser, a)) {
        qx_fileregion(rsize, r, a);
        return nullptr;
    }
    return reinterpret_cast<qx_blkhdr_t *>(r);
}

/* ------------------------------------------------------------------------
 * Free-list garbage collection.
 * ------------------------------------------------------------------------ */

void __qx_collect_garbage(qx_arena_t *a) {
    if (!a) return;
    QX_ENTRY_LOCK_ON(a);
    qx_collect_arena(a);
}

void qx_collect_arena(qx_arena_t *a) {
    /* An arena not created yet has no free lists and nothing to merge. */
    if (!a->qx_flist) return;
    uint64_t top = a->qx_config.qx_xf[2].qx_flindx;
    for (uint64_t idx = top;; idx--) {
        qx_freeblk_t *next;
        for (qx_freeblk_t *b = a->qx_flist[idx].qx_first; b; b = next) qx_gc_merge(b, &next, a);
        if (idx == 0) break;
    }
    qx_force_rehash_flist(a->qx_flist, int(top));
}

void qx_fcollect_garbage(qx_flhdr_t *start, qx_arena_t *a) {
    if (!start || !a->qx_flist) return;
    int64_t ms = int64_t(a->qx_config.qx_maxsrch);
    int64_t budget = ms > INT64_MAX / 4 ? INT64_MAX : ms < INT64_MIN / 4 ? INT64_MIN : 4 * ms;
    uint64_t idx = uint64_t(start - a->qx_flist);
    for (;;) {
        qx_freeblk_t *next;
        for (qx_freeblk_t *b = a->qx_flist[idx].qx_first; b; b = next) {
            if (budget < 0) goto done;
            budget--;
            QX_COUNT_ADD(qx_gclooked, 1);
            qx_flhdr_t *h = qx_gc_merge(b, &next, a);
            /* A list filled behind the chain's back is reported to the stop
             * above it, so the next search rebuilds the chain there. */
            if (h && !h->qx_marked && !a->qx_flbitmap) {
                qx_flhdr_t *m = qx_firstmarked(h->qx_up);
                if (m) m->qx_pending++;
            }
        }
        if (idx == 0) break;
        idx--;
    }
done:
    /* The merges filed their blocks with qx_linkfree, which keeps the
     * bitmap; only the chain needs the rebuild. */
    if (!a->qx_flbitmap) qx_rehash_flist(a, start);
    QX_HEAVY_CHECK(a);
}

/* Unmapped bytes of every arena, each read under its own lock. */
int qx_memdeallocd(void) {
    uint64_t sum = 0;
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        if (!a->qx_fastok && !qx_doaction(a, QX_ACTION_ENTRY)) {
            if (a == &qx_arena) return 0;
            continue;
        }
        qx_flhdr_t *t = a->qx_unmaplist;
        if (!t) continue;
        for (uint64_t idx = qx_unmaptop(a);; idx--) {
            for (qx_freeblk_t *r = t[idx].qx_first; r; r = r->qx_next) {
                sum += r->qx_size;
                if (sum < r->qx_size) return INT_MAX;
            }
            if (idx == 0) break;
        }
    }
    return qx_clampint(sum);
}

} /* extern "C" */
