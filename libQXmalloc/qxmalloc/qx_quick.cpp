/*
 * qx_quick.cpp - the quick arenas: creation, geometry and the slow steps.
 *
 * A quick arena serves one class of small requests from holding blocks cut
 * into equal slots.  The hit paths (a free slot, a never-carved one, a
 * release that does not empty its block) are inline in qx_quick.h; this
 * unit owns what they call out of line: an arena made on promotion
 * (qxq_acreate, after qx_ntopromo misses counted in qx_nmiss), its block
 * geometry (qxq_adjust), a new holding block (qxq_alloc_slow) and an
 * emptied one given back to the general heap (qxq_release_block).  The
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
 * geometry below it), then an emptied one given back or kept. */
static void qxq_giveback(qx_qhold_t *h);
static void qxq_settle1(qx_qarena_t *r);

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

/* A holding block whose last busy slot, at application address p, was just
 * released; the caller works on the block's arena.  It goes back at once
 * unless its quick arena has slots cached (some may be its own): then it is
 * kept, its free slots still handed out, until that cache is settled, at
 * the latest when one more than QX_QKEEP blocks of the arena wait.  A kept
 * block's last slot is filed as any freed slot is: left with its owner word
 * in use, it would read as a live block to a second free, which would count
 * the block below 0 and give it back later under a slot still in use. */
QX_COLD void qxq_release_block(void *p, qx_qhold_t *h) {
    QX_ST_ONETHREAD();
    qx_qarena_t *r = h->qx_qarena;
    if (!r->qx_cache) return qxq_giveback(h);
    qx_arena_t *a = r->qx_arenap;
    for (uint32_t i = 0; i < a->qx_nqkept; i++)
        if (a->qx_qkept[i] == h) return qxq_putslot(p, h, r);
    if (a->qx_nqkept < QX_QKEEP) {
        a->qx_qkept[a->qx_nqkept++] = h;
        return qxq_putslot(p, h, r);
    }
    qxq_unkeep(a);
    qxq_settle1(r);
    qxq_giveback(h);
}

/* Give back holding block h, none of whose slots is busy or cached. */
static void qxq_giveback(qx_qhold_t *h) {
    qx_qarena_t *r = h->qx_qarena;
    qx_arena_t *a = r->qx_arenap;
    /* Kept once, used again and emptied again with the cache empty. */
    for (uint32_t i = 0; i < a->qx_nqkept; i++)
        if (a->qx_qkept[i] == h) a->qx_qkept[i--] = a->qx_qkept[--a->qx_nqkept];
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

/* The blocks kept for the caches: their quick arenas' caches settled, then
 * those still empty given back.  Giving a block back may run a return
 * pass, which looks at the kept blocks again: by then there are none. */
QX_COLD void qxq_unkeep(qx_arena_t *a) {
    qx_qhold_t *kept[QX_QKEEP];
    uint32_t n = a->qx_nqkept;
    for (uint32_t i = 0; i < n; i++) kept[i] = a->qx_qkept[i];
    a->qx_nqkept = 0;
    for (uint32_t i = 0; i < n; i++) qxq_settle1(kept[i]->qx_qarena);
    for (uint32_t i = 0; i < n; i++)
        if (kept[i]->qx_nbusy == 0) qxq_giveback(kept[i]);
}

/* The cache of r settled: every cached slot filed on its block's list.  No
 * busy count changes. */
static void qxq_settle1(qx_qarena_t *r) {
    while (void *c = r->qx_cache) {
        qx_qslot_t *s = (qx_qslot_t *)((char *)c - QX_OWNEROFF);
        r->qx_cache = *(void **)c;
        qxq_listslot(s, (qx_qhold_t *)((char *)s->qx_owner - 1));
    }
    r->qx_croom = r->qx_ccap;
}

/* Every quick arena's cache of a filed on its blocks' lists and the kept
 * blocks given back, so that the blocks' lists show all their free slots
 * (the walk). */
QX_COLD void qxq_settle(qx_arena_t *a) {
    if (!a->qx_inited) return;
    for (qx_qiter_t q = qx_qfirst(a); q.r; q = qx_qnext(a, q))
        if (q.r->qx_cache) qxq_settle1(q.r);
    if (a->qx_nqkept) qxq_unkeep(a);
}

} /* extern "C" */
