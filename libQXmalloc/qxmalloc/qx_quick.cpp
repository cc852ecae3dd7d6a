/*
 * qx_quick.cpp - the quick arenas: creation, geometry and the slow steps.
 *
 * A quick arena serves one class of small requests from holding blocks cut
 * into equal slots.  The hit paths (a free slot, a never-carved one, a
 * release that does not empty its block) are inline in qx_quick.h; this
 * unit owns what they call out of line: an arena made on promotion
 * (qxq_acreate, after qx_ntopromo misses counted in qx_nmiss), its block
 * geometry (qxq_adjust), a new holding block (qxq_alloc_slow), a release
 * the hit leaves (qxq_release_full: the cache's last room, or a block's
 * last busy slot, whose block goes back to the general heap), and the
 * caches settled on their blocks (qxq_settle).  The
 * caller works on the arena (its owner, or the one who has it whole).
 *
 * Invariants kept here: those listed in qx_quick.h, and that a holding
 * block's request never wraps (the slot count is bounded by QX_MAXREQ over
 * the slot size) and holds at least one slot.
 */
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"
#include "qx_quick.h"

extern "C" {

/* In the order the hits reach them: a new holding block (promotion and
 * geometry below it), then an emptied one given back. */
static void qxq_giveback(qx_qhold_t *h);
static void qxq_settle1(qx_qarena_t *r, int keepoff);

/* The rest of a quick allocation once the free-slot and carving steps
 * found nothing: promotion, geometry, a new holding block. */
QX_COLD void *qxq_alloc_slow(qx_qentry_t *e, uint64_t c, uint64_t n, qx_arena_t *a) {
    QX_ST_ONETHREAD();
    qx_qarena_t *r = e->qx_qarena;
    if (!r) {
        /* A class above the linear ones is served by the quick arena of its
         * representative, which counts the promotion for all of them. */
        uint64_t rc = qx_qrep(a, c);
        qx_qentry_t *re = (qx_qentry_t *)a->qx_base + rc;
        r = re->qx_qarena;
        if (r) {
            e->qx_qarena = r;
            void *p;
            if (qxq_take(r, &p)) return p;
        } else {
            if (re->qx_nmiss < a->qx_config.qx_ntopromo) {
                re->qx_nmiss++;
                return qxl_malloc(n, a);
            }
            r = qxq_acreate(rc * (uint64_t)a->qx_grain, a);
            if (!r) return nullptr; /* nmiss unchanged: the next request tries again */
            re->qx_qarena = r;
            e->qx_qarena = r;
        }
        qxq_adjust(r, a);
    } else if ((uint64_t)r->qx_nslots < a->qx_config.qx_maxslots || a->qx_qblkcap) {
        qxq_adjust(r, a);
    }

    uint64_t before = a->qx_nballoc;
    qx_qhold_t *h = (qx_qhold_t *)qxl_malloc((uint64_t)r->qx_blkreq, a);
    if (!h) return nullptr;
    /* A free slot's owner word is h + 1: an odd address, told apart from a
     * list header by that alone. */
    QX_ASSERT(((uintptr_t)h & 7) == 0);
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
    h->qx_freeclass = QX_CLASS_FREE;
    h->qx_nbusy = r->qx_nslots;
    r->qx_carvelim = (char *)h + r->qx_lastoff;

    qx_qslot_t *s = (qx_qslot_t *)((char *)h + r->qx_firstoff);
    s->qx_owner = h;
    r->qx_carve = (char *)s + r->qx_slotsize;
    QX_HEAVY_CHECK(a);
    return (char *)s + QX_OWNEROFF;
}

qx_qarena_t *qxq_acreate(uint64_t slotsize, qx_arena_t *a) {
    qx_qarena_t *r = (qx_qarena_t *)qxl_malloc(sizeof(qx_qarena_t), a);
    if (!r) return nullptr;
    memset(r, 0, sizeof(*r));
    r->qx_slotsize = (int64_t)slotsize;
    r->qx_usize = (int64_t)slotsize - QX_OWNEROFF;
    r->qx_arenap = a;
    r->qx_growbase = (uint64_t)(uint32_t)a->qx_config.qx_ntopromo;
    /* First slot: the smallest grain multiple >= 72, less the 8-byte slot
     * header, so usable addresses sit on the grain behind a 64-byte block
     * header. */
    r->qx_firstoff = (int64_t)(((uint64_t)(a->qx_grain - 1) | 71) - 7);
    /* The cache holds what fits in the arena's byte bound, but never fewer
     * than 4 slots nor more than 256.  The checking mode files every freed
     * slot on its block, where it checks free slots. */
    if (a->qx_qcache && !qx_cm_on) {
        uint64_t n = a->qx_qcache / slotsize;
        r->qx_ccap = n < 4 ? 4 : n > 256 ? 256 : n;
        r->qx_croom = r->qx_ccap;
        uint64_t c = slotsize >> a->qx_config.qx_asizshft;
        if (c < 64 * QX_QCMAPW)
            a->qx_qcmap[c >> 6] |= uint64_t(1) << (c & 63);
        else
            a->qx_qcmore = 1;
    }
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
    /* With a byte cap a block holds what fits under it (at least one slot),
     * and the slot count follows the growth base down as well as up. */
    uint64_t cap = a->qx_qblkcap;
    if (cap) {
        uint64_t fit = cap > (uint64_t)r->qx_firstoff + 16 ? (cap - (uint64_t)r->qx_firstoff - 16) / ss : 0;
        if (d > fit) d = fit ? fit : 1;
    }
    if ((uint64_t)r->qx_nslots >= d && (!cap || (uint64_t)r->qx_nslots == d)) {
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

/* The busy slot p of h released where the hit does not: it takes the last
 * room of its quick arena's cache, or it is its block's last busy one and
 * there is no cache (the block goes back).
 *
 * A cache that fills up is settled, and p alone stays cached with no room
 * left: the cache is off.  The frees that follow file their slots on their
 * blocks, which go back as they empty, so that a run of frees longer than
 * the cache does not end with blocks held by slots it cached.  A take
 * turns the cache on again: it takes p and leaves one slot of room, and
 * the next free, which takes that last room, finds fewer slots cached than
 * the cache holds and gives the cache its room back.  Neither hit tells
 * the two states apart: both cost a count of the cache here, at most
 * qx_ccap slots. */
QX_COLD void qxq_release_full(void *p, qx_qhold_t *h) {
    QX_ST_ONETHREAD();
    qx_qarena_t *r = h->qx_qarena;
    if (r->qx_croom == 0) {
        QX_ASSERT(h->qx_nbusy == 1);
        h->qx_nbusy = 0;
        return qxq_giveback(h);
    }
    QX_ASSERT(r->qx_croom == 1);
    uint64_t n = 0;
    for (void *c = r->qx_cache; c; c = *(void **)c) n++;
    if (n + 1 < r->qx_ccap) {
        r->qx_croom = r->qx_ccap - n - 1;
    } else {
        /* h does not go back: p still counts busy in it. */
        qxq_settle1(r, 0);
        r->qx_croom = 0;
    }
    *(void **)p = r->qx_cache;
    r->qx_cache = p;
    ((qx_qslot_t *)((char *)p - QX_OWNEROFF))->qx_owner = qx_freeslot_owner(h);
}

/* Give back holding block h, none of whose slots is busy or cached. */
static void qxq_giveback(qx_qhold_t *h) {
    qx_qarena_t *r = h->qx_qarena;
    qx_arena_t *a = r->qx_arenap;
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
    /* The live count fell by a whole block: so does the growth base. */
    if (a->qx_qblkcap) r->qx_growbase >>= 1;
    uint64_t before = a->qx_nbfreed;
    qx_free_arena(a, h);
    a->qx_nbqfreed += a->qx_nbfreed - before;
    QX_HEAVY_CHECK(a);
}

/* The cache of r settled: every cached slot filed on its block's list and
 * uncounted there, a block left without a busy slot given back; the cache
 * empty, with its whole room.  With keepoff, a cache that is off (no room)
 * keeps its first slot and stays off: that slot is what turns it on again
 * (qxq_release_full).  Giving a block back may run a return pass, which
 * settles the caches again: the loop takes each slot off the cache before
 * filing it, so that a nested settle sees only what is still cached. */
static void qxq_settle1(qx_qarena_t *r, int keepoff) {
    void **from = &r->qx_cache;
    if (keepoff && r->qx_croom == 0) {
        if (!r->qx_cache) return;
        from = (void **)r->qx_cache;
    }
    while (void *c = *from) {
        qx_qslot_t *s = (qx_qslot_t *)((char *)c - QX_OWNEROFF);
        qx_qhold_t *h = (qx_qhold_t *)((char *)s->qx_owner - 1);
        *from = *(void **)c;
        QX_ASSERT(h->qx_nbusy > 0);
        qxq_listslot(s, h);
        if (--h->qx_nbusy == 0) qxq_giveback(h);
    }
    if (from == &r->qx_cache) r->qx_croom = r->qx_ccap;
}

/* Every quick arena's cache of a settled: the blocks' lists show all their
 * free slots (the walk, the statistics), and no block is kept from going
 * back by cached slots alone (trim, recycle, a thread's end; with keepoff,
 * one slot per cache that is off, the return passes and the heap before
 * it grows). */
QX_COLD void qxq_settle(qx_arena_t *a, int keepoff) {
    if (!a->qx_inited) return;
    if (a->qx_qcmore) {
        for (qx_qiter_t q = qx_qfirst(a); q.r; q = qx_qnext(a, q))
            if (q.r->qx_cache) qxq_settle1(q.r, keepoff);
        return;
    }
    const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
    for (uint64_t w = 0; w < QX_QCMAPW; w++)
        for (uint64_t m = a->qx_qcmap[w]; m; m &= m - 1) {
            qx_qarena_t *r = t[(w << 6) | uint64_t(__builtin_ctzll(m))].qx_qarena;
            if (r && r->qx_cache) qxq_settle1(r, keepoff);
        }
}

} /* extern "C" */
