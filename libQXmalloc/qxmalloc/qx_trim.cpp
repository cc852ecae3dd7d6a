/*
 * qx_trim.cpp - giving memory back to the system while the process runs.
 *
 * Owns malloc_trim, the automatic return passes of the process's arenas
 * under the host defaults and of every thread arena, the copy of realloc
 * that gives the source's pages back as it goes, and the statistics of what
 * was given back (qretinfo).  The library's arena under a row named by
 * number and an explicit arena never run any of it by themselves
 * (qx_giveback and qx_retbound 0): there only recycle gives memory back,
 * and malloc_trim runs recycle.
 *
 * How pages go back.  A free block stays a free block: the whole pages
 * inside it, past its node and its three mark words, are dropped with the
 * mapping kept (the system's "don't need"), so they cost no memory until
 * the block is used again, when they read as zeros.  Nothing of the heap's
 * structure lives in a dropped page: a free block's node, the only part the
 * lists, the merges, the heap check and the walk read, lies in its first 32
 * bytes, and the marks after it in the next 24, which are never dropped.
 * A refused drop changes nothing: the memory stays a free block, resident,
 * and its bytes are counted as refused.
 *
 * When.  Every qx_retstep bytes freed in an arena (8 MiB, or an eighth of
 * the heap when that is more) a pass runs inside the free that crossed the
 * mark, unless the free bytes are within what the arena keeps resident
 * (as much as it has in use, 8 MiB at least).  It merges every free run,
 * stamps the free blocks of QX_DECAYMIN bytes and more that it sees for the
 * first time with its own stamp (milliseconds, rising), and while the
 * resident part of their free pages (mincore) exceeds what is kept, gives
 * back, largest lists first, the parts that a pass saw free a second
 * before (decay) -- at once while the program frees far more than it
 * allocates, since it is then giving its memory up.  The top of the heap
 * (the free block that ends at the end block) keeps a pad of 1 MiB at its
 * end, where the next blocks are cut.  A pass costs one visit per free
 * block, and the step makes that a bounded share of the bytes freed.  No
 * thread of its own does this: a program that stops freeing keeps what it
 * freed last (about two steps) until it calls malloc_trim.
 *
 * The thread arenas' bound.  A threaded program's live data moves between
 * arenas (allocated by one thread, freed by another), and each arena would
 * keep what its own peak needed, where no other arena can use it.  So a
 * thread arena runs the passes whatever the configuration (qx_retbound),
 * looked at after each free entry of its threads (qx_return_after) on the
 * same step, and before each pass looks at a bound: holding more free
 * memory than twice its bytes in use plus QX_BOUNDSLACK, it recycles
 * itself, unmapping its free stretches of QX_BOUNDMIN and more.  Unmapped,
 * not dropped: an unmapped region is used again only when the free lists
 * have nothing, while a dropped block is found by the lists like any
 * other, so with unmapping the arena turns over what it still holds
 * resident first.  With the bound as a drop inside the pass instead (every
 * large free block, keeping nothing) the 8-thread churn peaked 4-6% higher
 * at the same time, or as low at 3-6% more time with a tighter bound.  The
 * library's arena has no bound: under the host defaults a single-threaded
 * program turning its memory over keeps what it needs resident (faulting
 * it in again is what the keep budget avoids).
 *
 * Marks.  The three words after a large free block's node tell which part
 * of it a pass saw free, or that its pages went back; a check word binds
 * them to the block.  Any other content there (the program's old data, a
 * block that moved or changed size) fails the check and reads as "not seen
 * yet", so a mark can only delay a return, never cause a wrong one.  When a
 * freed block absorbs a marked one, the marks move to the new node with the
 * offset of the part they cover, so a block that grows downwards by frees
 * keeps the age of its older part.
 */
#include <limits.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

namespace {

/* The three mark words after a free block's node.  Not given back: the
 * pages from offset qx_from on have been free since pass qx_seen (its low
 * QX_MEMOSHIFT bits; above them, when not 0, one more than the block's
 * resident pages a pass counted at its present size).  Given back
 * (qx_from 1): the pages up to offset qx_seen went back at the block's
 * present size.  The check word binds them to the block's address and,
 * once given back or counted, to its size. */
struct qx_mark_t {
    uint64_t qx_seen;
    uint64_t qx_from;
    uint64_t qx_check;
};
constexpr uint64_t QX_MARKKEY = 0x5158676976656e21ull;
/* A pass's stamp (milliseconds) fits below this bit; the count of
 * resident pages above it. */
constexpr unsigned QX_MEMOSHIFT = 42;
constexpr uint64_t QX_STAMPMASK = (uint64_t(1) << QX_MEMOSHIFT) - 1;
static_assert(QX_MARKEND == sizeof(qx_freeblk_t) + sizeof(qx_mark_t), "node and marks are never dropped");

/* Bytes freed between two passes: at least this, or an eighth of the heap. */
constexpr uint64_t QX_TRIMSTEP = uint64_t(8) << 20;
/* The pad kept at the top of the heap. */
constexpr uint64_t QX_TOPPAD = uint64_t(1) << 20;
/* Free memory an arena keeps resident: as much as it has in use, and at
 * least this. */
constexpr uint64_t QX_KEEPMIN = uint64_t(8) << 20;
/* A thread arena holding more free memory than twice its bytes in use and
 * this gives its free stretches of QX_BOUNDMIN and more back, however
 * young: an unmapped region never merges with the free blocks beside it, so
 * regions of a few pages would cut the free memory into pieces too small
 * for the large requests, and the heap would grow instead. */
constexpr uint64_t QX_BOUNDSLACK = uint64_t(16) << 20;
constexpr uint64_t QX_BOUNDMIN = uint64_t(1) << 20;
/* A block free for this long goes back beyond what is kept; sooner (at
 * the next pass) while the program frees far more than it allocates (less
 * than a quarter of the step allocated since the last pass): it is giving
 * up what it had, not turning its memory over. */
constexpr uint64_t QX_DECAYMS = 1000;
/* The library's arena is emptied when its bytes in use fall below this
 * fraction of a heap with more than QX_EMPTYFREE bytes free; the step never
 * falls below QX_STEPMIN.  Measured on 12 live blocks of 64 KiB to 16 MiB
 * turned over 2000 times: a 16th of the heap gave pages back in the dips
 * of the turnover (in use falls to a few MiB now and then) and faulted
 * them in again (three times the time), a 32nd moved the placement enough
 * to raise the peak by a seventh; a 48th catches the end only. */
constexpr uint64_t QX_EMPTYDIV = 48;
constexpr uint64_t QX_EMPTYFREE = uint64_t(32) << 20;
constexpr uint64_t QX_STEPMIN = uint64_t(1) << 20;
/* A pass in this many asks the system about every block, those marked
 * given back or counted as well (the others trust the marks). */
constexpr uint64_t QX_RECHECK = 64;
/* A block realloc moves gives back its pages as it is copied from this
 * size on, in chunks of this many bytes. */
constexpr uint64_t QX_MOVERELEASE = uint64_t(1) << 20;
constexpr uint64_t QX_MOVECHUNK = uint64_t(256) << 10;

/* The passes and their marks run in a: under the host defaults, and in
 * every thread arena. */
inline bool qx_returns(const qx_arena_t *a) { return a->qx_giveback || a->qx_retbound; }

inline qx_mark_t *qx_markof(qx_freeblk_t *b) { return reinterpret_cast<qx_mark_t *>(b + 1); }
inline uint64_t qx_addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
inline qx_freeblk_t *qx_after(qx_freeblk_t *b, uint64_t s) {
    return reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(b) + s);
}

inline uint64_t qx_markcheck(qx_freeblk_t *b, uint64_t seen, uint64_t from, uint64_t s) {
    return qx_addr(b) ^ QX_MARKKEY ^ seen ^ (from << 20) ^ (from == 1 || (seen >> QX_MEMOSHIFT) ? s : 0);
}

inline void qx_setmark(qx_freeblk_t *b, uint64_t seen, uint64_t from, uint64_t s) {
    qx_mark_t *m = qx_markof(b);
    m->qx_seen = seen;
    m->qx_from = from;
    m->qx_check = qx_markcheck(b, seen, from, s);
}

enum { QX_UNSEEN = 0, QX_SEEN = 1, QX_GONE = 2 };

/* What the marks of free block b (of its present size) say. */
inline int qx_getmark(qx_freeblk_t *b, uint64_t *seen, uint64_t *from) {
    uint64_t s = b->qx_size;
    if (s < QX_DECAYMIN) return QX_UNSEEN;
    qx_mark_t *m = qx_markof(b);
    if (m->qx_check != qx_markcheck(b, m->qx_seen, m->qx_from, s)) return QX_UNSEEN;
    *from = m->qx_from;
    if (m->qx_from == 1) {
        *seen = m->qx_seen;
        return QX_GONE;
    }
    *seen = m->qx_seen & QX_STAMPMASK;
    return *seen && m->qx_from < s ? QX_SEEN : QX_UNSEEN;
}

/* The resident pages a pass counted in b, marked seen at its present size,
 * plus one; 0 when not counted since. */
inline uint64_t qx_counted(qx_freeblk_t *b) { return qx_markof(b)->qx_seen >> QX_MEMOSHIFT; }

/* The marks of b as a pass that counts the pages given back as long free:
 * 0 when none. */
inline uint64_t qx_seenfrom(qx_freeblk_t *b, uint64_t *from) {
    uint64_t seen = 0, f = 0;
    int k = qx_getmark(b, &seen, &f);
    if (k == QX_GONE) {
        *from = 0;
        return 1;
    }
    if (k == QX_SEEN) {
        *from = f;
        return seen;
    }
    return 0;
}

/* The whole pages inside [lo, hi), in *l and *h; false when there are none. */
inline bool qx_pages(const qx_arena_t *a, uint64_t lo, uint64_t hi, uint64_t *l, uint64_t *h) {
    uint64_t pg = uint64_t(a->qx_pagesz);
    if (pg == 0 || (pg & (pg - 1))) return false;
    *l = qx_roundup(lo, pg);
    *h = hi & ~(pg - 1);
    return *l != 0 && *h > *l;
}

/* Resident bytes of the whole pages inside [lo, hi). */
inline uint64_t qx_resident(const qx_arena_t *a, uint64_t lo, uint64_t hi) {
    uint64_t l, h;
    return qx_pages(a, lo, hi, &l, &h) ? qx_os_resident(reinterpret_cast<void *>(uintptr_t(l)), h - l) : 0;
}

/* Drop the whole pages inside [lo, hi): true when there were none or they
 * are gone, false when the system refused.  The resident bytes among them
 * are what went back, counted in *ctr (and in *got when given). */
bool qx_drop(qx_arena_t *a, uint64_t lo, uint64_t hi, uint64_t *ctr, uint64_t *got = nullptr) {
    /* Only the heap's own pages go, never its first block's header or
     * anything from its end block on. */
    QX_ASSERT(lo >= qx_addr(a->qx_firstblk) + QX_HDRSIZE && hi <= qx_addr(a->qx_lastblk));
    uint64_t l, h;
    if (!qx_pages(a, lo, hi, &l, &h)) return true;
    void *p = reinterpret_cast<void *>(uintptr_t(l));
    uint64_t r = qx_os_resident(p, h - l);
    if (r == 0) return true;
    if (qx_os_release(p, h - l) != 0) {
        a->qx_ret.refused += r;
        return false;
    }
    *ctr += r;
    if (got) *got += r;
    return true;
}

/* Marks of b, now s bytes, after it absorbed a run whose first marked
 * block is n: (bseen, bfrom) were b's, (nseen, nfrom) n's, 0 for none.  A marked b
 * keeps its start and the older pass: the run it absorbed is free since
 * the last pass at least, and one mark cannot tell two ages apart (this
 * errs towards giving back).  An unmarked b takes n's marks, over n's
 * part. */
void qx_combine(qx_freeblk_t *b, uint64_t bseen, uint64_t bfrom, qx_freeblk_t *n, uint64_t nseen, uint64_t nfrom,
                uint64_t s) {
    if (bseen)
        qx_setmark(b, nseen && nseen < bseen ? nseen : bseen, bfrom, s);
    else if (nseen)
        qx_setmark(b, nseen, qx_addr(n) - qx_addr(b) + nfrom, s);
}

/* Merge every free run of a, carrying the marks; the skip chain is rebuilt
 * whole at the end, as the full collection does. */
void qx_merge_all(qx_arena_t *a) {
    uint64_t top = a->qx_config.qx_xf[2].qx_flindx;
    for (uint64_t idx = top;; idx--) {
        qx_freeblk_t *next;
        for (qx_freeblk_t *b = a->qx_flist[idx].qx_first; b; b = next) {
            uint64_t s = b->qx_size;
            qx_freeblk_t *n = qx_after(b, s);
            if (qx_hdrclass(n) != QX_CLASS_FREE) {
                next = b->qx_next;
                continue;
            }
            /* The first marked block of the run speaks for it. */
            uint64_t bfrom = 0, nfrom = 0, nseen = 0;
            uint64_t bseen = qx_seenfrom(b, &bfrom);
            uint64_t t = s;
            for (qx_freeblk_t *r = n; qx_hdrclass(r) == QX_CLASS_FREE; r = qx_after(b, t)) {
                if (!nseen && (nseen = qx_seenfrom(r, &nfrom)) != 0) n = r;
                qx_unlink(r);
                t += r->qx_size;
            }
            /* Read after the run is off its lists: a neighbour that was b's
             * successor must not be visited. */
            next = b->qx_next;
            qx_unlink(b);
            qx_linkfree(t, b, a);
            if (t >= QX_DECAYMIN) qx_combine(b, bseen, bfrom, n, nseen, nfrom, t);
        }
        if (idx == 0) break;
    }
    qx_force_rehash_flist(a->qx_flist, int(top));
}

/* The pad a block keeps: the top keeps pad bytes at its end. */
inline uint64_t qx_droptop(qx_arena_t *a, qx_freeblk_t *b, uint64_t pad, bool *top) {
    /* Pages go back only from inside a free block. */
    QX_ASSERT(qx_hdrclass(b) == QX_CLASS_FREE);
    uint64_t lo = qx_addr(b) + QX_MARKEND, hi = qx_addr(b) + b->qx_size;
    *top = reinterpret_cast<qx_blkhdr_t *>(hi) == a->qx_lastblk;
    if (*top) hi = hi - lo > pad ? hi - pad : lo;
    return hi;
}

/* The part of free block b that a pass may find resident: [*lo, result),
 * the top's pad left out.  When gone (b's marks say its pages up to offset
 * seen went back at its present size) those pages are left out too:
 * nothing writes into a free block, so they stay out of memory until the
 * block is used, which nearly always rewrites or moves its marks. */
inline uint64_t qx_heldspan(qx_arena_t *a, qx_freeblk_t *b, bool gone, uint64_t seen, uint64_t *lo) {
    bool top;
    uint64_t hi = qx_droptop(a, b, QX_TOPPAD, &top);
    *lo = qx_addr(b) + QX_MARKEND;
    if (gone) {
        /* From the page the drop stopped short of. */
        uint64_t g = (qx_addr(b) + seen) & ~(uint64_t(a->qx_pagesz) - 1);
        if (g > *lo) *lo = g;
    }
    return hi;
}

/* Visit every free block of a that a pass looks at (least bytes and
 * more), largest lists first; fn returns false to stop. */
template <typename F> void qx_eachlarge(qx_arena_t *a, uint64_t least, F fn) {
    const qx_config_t *c = &a->qx_config;
    for (uint64_t idx = c->qx_xf[2].qx_flindx;; idx--) {
        qx_flhdr_t *h = a->qx_flist + idx;
        for (qx_freeblk_t *b = h->qx_first; b; b = b->qx_next)
            if (b->qx_size >= least && !fn(b)) return;
        /* Lower lists hold only blocks below this one's smallest size. */
        if (idx == 0 || h->qx_minsize <= least) return;
    }
}

/* malloc_trim's pass: every block with a whole page inside gives it back,
 * the top keeping pad bytes.  The system is asked about every block, marked
 * given back or not (a block taken whole and freed again at its old place
 * may still carry those marks); what is not resident costs no drop. */
void qx_trimpass(qx_arena_t *a, uint64_t pad) {
    qx_merge_all(a);
    uint64_t pg = uint64_t(a->qx_pagesz);
    qx_eachlarge(a, QX_MARKEND + pg, [&](qx_freeblk_t *b) {
        uint64_t s = b->qx_size, lo = qx_addr(b) + QX_MARKEND;
        bool top;
        uint64_t hi = qx_droptop(a, b, pad, &top);
        if (qx_drop(a, lo, hi, &a->qx_ret.trim)) qx_setmark(b, hi - qx_addr(b), 1, s);
        return true;
    });
}

} /* namespace */

extern "C" {

/* A block a pass stamped at seen may go at the pass of stamp epoch: it was
 * free QX_DECAYMS before, or at any earlier pass when shrunk, or at this
 * very pass when shrunk (the program gives up what it has). */
static inline bool qx_eligible(uint64_t seen, uint64_t epoch, bool shrunk) {
    return shrunk || (seen < epoch && epoch - seen >= QX_DECAYMS);
}

/* A return pass: stamp the blocks seen for the first time, and while the
 * free memory still resident exceeds keep, give back the blocks an earlier
 * pass saw free QX_DECAYMS ago (any earlier pass when shrunk), the largest
 * first. */
void qx_return_pass(qx_arena_t *a, uint64_t keep, bool shrunk) {
    /* The pass's stamp: the clock in milliseconds, and later than the last
     * pass's, so that a block stamped then counts as seen before. */
    uint64_t now = qx_os_msnow();
    uint64_t epoch = a->qx_retepoch = now > a->qx_retepoch ? now : a->qx_retepoch + 1;
    qx_merge_all(a);
    a->qx_ret.passes++;
    /* Every QX_RECHECK-th pass asks about the given-back and counted
     * blocks too: a block taken whole and freed again at its old place and
     * size still carries its marks, in words the program need not have
     * written. */
    bool full = a->qx_ret.passes % QX_RECHECK == 0;
    /* Stamp what is new; note whether any block may go at all, and what
     * could at most be resident. */
    bool any = false;
    uint64_t most = 0;
    const uint64_t pg = uint64_t(a->qx_pagesz);
    qx_eachlarge(a, QX_DECAYMIN, [&](qx_freeblk_t *b) {
        uint64_t seen = 0, from = 0;
        int k = qx_getmark(b, &seen, &from);
        if (k == QX_UNSEEN) qx_setmark(b, epoch, 0, b->qx_size);
        any = any || (k == QX_SEEN && qx_eligible(seen, epoch, shrunk)) || (k == QX_UNSEEN && shrunk);
        uint64_t lo, hi = qx_heldspan(a, b, k == QX_GONE && !full, seen, &lo);
        uint64_t c = k == QX_SEEN && !full ? qx_counted(b) : 0;
        most += c ? (c - 1) * pg : hi > lo ? hi - lo : 0;
        return true;
    });
    /* Within what is kept even if all of it were resident: nothing to ask
     * the system. */
    if (!any || most <= keep) return;
    /* The free memory of the large blocks that is still resident. */
    uint64_t res = 0;
    qx_eachlarge(a, QX_DECAYMIN, [&](qx_freeblk_t *b) {
        uint64_t s = b->qx_size, seen = 0, from = 0, lo;
        int k = qx_getmark(b, &seen, &from);
        uint64_t hi = qx_heldspan(a, b, k == QX_GONE && !full, seen, &lo);
        /* A block counted by an earlier pass at its present size, and not
         * used since (it would have other marks), has what it had. */
        uint64_t c = k == QX_SEEN && !full ? qx_counted(b) : 0;
        uint64_t r = c ? (c - 1) * pg : qx_resident(a, lo, hi);
        if (r == 0 && k != QX_GONE) {
            /* None of it resident (given back before a merge, or never
             * touched): marked as given back, so that the next passes need
             * not ask again while it keeps its place and size. */
            qx_setmark(b, hi - qx_addr(b), 1, s);
        } else if (r != 0 && k == QX_GONE && full) {
            /* Marked given back, found resident: it was used since. */
            qx_setmark(b, epoch, 0, s);
        } else if (k == QX_SEEN && !c && pg && r / pg + 1 < (uint64_t(1) << (64 - QX_MEMOSHIFT))) {
            qx_setmark(b, seen | (r / pg + 1) << QX_MEMOSHIFT, from, s);
        }
        res += r;
        return true;
    });
    if (res <= keep) return;
    uint64_t excess = res - keep;
    qx_eachlarge(a, QX_DECAYMIN, [&](qx_freeblk_t *b) {
        uint64_t s = b->qx_size, lo = qx_addr(b) + QX_MARKEND, seen = 0, from = 0;
        if (qx_getmark(b, &seen, &from) != QX_SEEN || !qx_eligible(seen, epoch, shrunk)) return true;
        bool top;
        uint64_t hi = qx_droptop(a, b, QX_TOPPAD, &top);
        uint64_t dl = qx_addr(b) + from > lo ? qx_addr(b) + from : lo;
        uint64_t d = 0;
        if (!qx_drop(a, dl, hi, top ? &a->qx_ret.top : &a->qx_ret.decay, &d)) return true;
        /* A part below the one that went back is seen now. */
        if (dl == lo)
            qx_setmark(b, hi - qx_addr(b), 1, s);
        else
            qx_setmark(b, epoch, 0, s);
        excess = excess > d ? excess - d : 0;
        return excess != 0;
    });
}

/* The thread arenas' bound: more held free than twice the bytes in use
 * and QX_BOUNDSLACK, and the arena recycles itself in stretches of
 * QX_BOUNDMIN and more.  Held is what is mapped: what the unmap lists hold
 * is what is gone (the running totals of unmapping count a middle again
 * each time a recycle joins it to a neighbour).  Pages the passes dropped
 * count as held: they are still found by the free lists before any
 * unmapped region, and unmapping them too keeps the lists to what is
 * resident. */
static void qx_return_bound(qx_arena_t *a, uint64_t inuse) {
    uint64_t gone = qx_unmapped_bytes(a);
    uint64_t held = a->qx_nbheap > gone ? a->qx_nbheap - gone : 0;
    if (inuse > held || held - inuse <= 2 * inuse + QX_BOUNDSLACK) return;
    qx_config_t *c = &a->qx_config;
    uint64_t size = c->qx_minunmapsize, srch = c->qx_minunmapsrch;
    if (c->qx_minunmapsize < QX_BOUNDMIN) c->qx_minunmapsize = QX_BOUNDMIN;
    if (c->qx_minunmapsrch < QX_BOUNDMIN) c->qx_minunmapsrch = QX_BOUNDMIN;
    qx_recycle_arena(a);
    c->qx_minunmapsize = size;
    c->qx_minunmapsrch = srch;
}

void qx_return_init(qx_arena_t *a) {
    a->qx_retmark = a->qx_nbfreed;
    a->qx_retallocmark = a->qx_nballoc;
    a->qx_retstep = qx_returns(a) ? QX_TRIMSTEP : UINT64_MAX;
}

void qx_return_auto(qx_arena_t *a) {
    if (!qx_returns(a)) {
        a->qx_retstep = UINT64_MAX;
        return;
    }
    uint64_t freed = a->qx_nbfreed - a->qx_retmark, allocd = a->qx_nballoc - a->qx_retallocmark;
    a->qx_retmark = a->qx_nbfreed;
    a->qx_retallocmark = a->qx_nballoc;
    /* Nothing can go while the free bytes, resident or not, are within
     * what is kept: then a pass costs one comparison. */
    uint64_t inuse = a->qx_nballoc - a->qx_nbfreed;
    uint64_t keep = inuse > QX_KEEPMIN ? inuse : QX_KEEPMIN;
    if (a->qx_retbound) qx_return_bound(a, inuse);
    uint64_t heap = a->qx_nbheap, step = heap / 8 > QX_TRIMSTEP ? heap / 8 : QX_TRIMSTEP;
    bool shrunk = allocd < freed / 64;
    if (!a->qx_retbound) {
        /* The library's arena.  A single free of a large block can cross
         * the step with little allocated since the last pass: that is a
         * program turning its large blocks over, not giving its memory
         * up, so the no-age rule waits for the bytes in use to fall below
         * an eighth of the heap; when they fall below QX_EMPTYDIV-th of a
         * heap with QX_EMPTYFREE free, the program has emptied it, and
         * what is free goes at once whatever it allocated just before.
         * The step then ends before the bytes in use can reach that mark,
         * so that the frees that empty the heap meet a pass. */
        uint64_t empty = heap / QX_EMPTYDIV;
        bool big = heap > inuse && heap - inuse > QX_EMPTYFREE;
        shrunk = (shrunk && inuse < heap / 8) || (big && inuse < empty);
        if (heap > QX_EMPTYFREE) {
            uint64_t to = inuse > empty ? inuse - empty : 0;
            to = to > QX_STEPMIN ? to : QX_STEPMIN;
            step = to < step ? to : step;
        }
    }
    if (heap > inuse && heap - inuse > keep) {
        /* Holding blocks held only by cached slots go back first (their
         * frees run no pass of their own: the marks are set).  A cache
         * that is off stays off: a run of frees meets passes. */
        if (a->qx_qcache) qxq_settle(a, 1);
        qx_return_pass(a, keep, shrunk);
    }
    a->qx_retstep = step;
}

void qx_return_carry(qx_arena_t *a, qx_freeblk_t *b, qx_freeblk_t *n, uint64_t s) {
    if (!qx_returns(a)) return;
    /* b was in use until now: its marks are the program's data. */
    uint64_t from = 0, seen = qx_seenfrom(n, &from);
    if (seen) qx_setmark(b, seen, qx_addr(n) - qx_addr(b) + from, s);
}

int qx_trim_arena(qx_arena_t *a, uint64_t pad) {
    if (!a->qx_giveback) return qx_recycle_arena(a) > 0;
    qxq_unpin(a);
    uint64_t before = a->qx_ret.trim;
    qx_trimpass(a, pad);
    return a->qx_ret.trim != before;
}

uint64_t qx_block_released(const qx_arena_t *a, const qx_freeblk_t *b, uint64_t *at) {
    qx_freeblk_t *f = const_cast<qx_freeblk_t *>(b);
    uint64_t pg = uint64_t(a->qx_pagesz), seen = 0, from = 0;
    if (at) *at = 0;
    if (!qx_returns(a) || pg == 0 || (pg & (pg - 1)) || qx_getmark(f, &seen, &from) != QX_GONE) return 0;
    uint64_t lo = qx_roundup(qx_addr(b) + QX_MARKEND, pg), hi = (qx_addr(b) + seen) & ~(pg - 1);
    if (hi <= lo) return 0;
    if (at) *at = lo - qx_addr(b);
    return hi - lo;
}

void qx_move_release(qx_arena_t *a, void *dst, void *src, uint64_t n) {
    /* The source block's node and marks stay: it is filed as a free block
     * right after the copy. */
    uint64_t from = qx_addr(src) - QX_HDRSIZE + QX_MARKEND;
    uint64_t pg = uint64_t(a->qx_pagesz);
    uint64_t done = 0;
    while (done < n) {
        uint64_t k = n - done < QX_MOVECHUNK ? n - done : QX_MOVECHUNK;
        qx_memcpy(static_cast<char *>(dst) + done, static_cast<char *>(src) + done, int64_t(k));
        done += k;
        /* Each page goes back once: a chunk gives back the whole pages
         * from the end of the last one given back to the end of what is
         * copied; the page the copy stopped in goes with the next chunk. */
        uint64_t hi = qx_addr(src) + done;
        qx_drop(a, from, hi, &a->qx_ret.realloc);
        uint64_t end = hi & ~(pg - 1);
        if (end > from) from = end;
    }
}

uint64_t qx_move_threshold(const qx_arena_t *a) { return a->qx_giveback ? QX_MOVERELEASE : UINT64_MAX; }

int _malloc_trim(size_t pad) {
    int released = 0;
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        /* An arena not started has nothing to give back. */
        if (!a->qx_inited) continue;
        if (!a->qx_fastok && !qx_doaction(a, QX_ACTION_ENTRY)) continue;
        if (qx_trim_arena(a, pad)) released = 1;
    }
    return released;
}
int malloc_trim(size_t pad) QX_PLAIN_ALIAS(_malloc_trim);

struct qx_retinfo _qretinfo(void) {
    struct qx_retinfo r = {};
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        r.top += a->qx_ret.top;
        r.decay += a->qx_ret.decay;
        r.realloc += a->qx_ret.realloc;
        r.trim += a->qx_ret.trim;
        r.refused += a->qx_ret.refused;
        r.passes += a->qx_ret.passes;
    }
    return r;
}
struct qx_retinfo qretinfo(void) QX_PLAIN_ALIAS(_qretinfo);

} /* extern "C" */
