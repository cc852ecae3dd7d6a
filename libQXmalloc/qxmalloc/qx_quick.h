/*
 * qx_quick.h - the quick arenas' hit paths, inline for the entries.
 *
 * The allocation entries (qx_alloc.cpp, with their bodies in qx_entry.h)
 * and the threaded dispatch (qx_threadentry.cpp) take a slot from, or give
 * one back to, a quick arena without a call or a frame: the helpers here
 * are always inlined.  What they do not do inline (a new
 * holding block, promotion, an emptied block given back) is in
 * qx_quick.cpp, out of line and cold.
 *
 * Invariants (kept with qx_quick.cpp):
 *  - a holding block is on its quick arena's free-blocks list exactly when
 *    its free-slot list is not empty;
 *  - slots are carved only from the newest holding block, in increasing
 *    address order, and uncarved slots count as busy, so a block whose busy
 *    count reaches 0 is fully carved and can be given back at once;
 *  - a slot in use has its owner word 8 bytes in front of it, its holding
 *    block; a free slot's owner word is the block's address plus 1;
 *  - a free slot is on its block's free-slot list or in its quick arena's
 *    cache (qx_cache, at most qx_ccap slots), never both; a block's busy
 *    count is its slots not on its list, cached and uncarved ones included,
 *    so that neither hit touches the block of a cached slot, and a block
 *    whose count falls to 0 has no slot cached;
 *  - a cache's room (qx_croom) and its slots make at most its capacity:
 *    exactly, except while it is off (no room, one slot kept, after it
 *    filled up) and from the take that turns it on again to the next free.
 */
#pragma once

#include "qx_records.h"

extern "C" {

/* Out of line, in qx_quick.cpp. */
void *qxq_alloc_slow(qx_qentry_t *e, uint64_t c, uint64_t n, qx_arena_t *a) QX_HIDDEN QX_COLD;
void qxq_release_full(void *p, qx_qhold_t *h) QX_HIDDEN QX_COLD;

/* The hits read downward: a slot taken, then a slot given back, each
 * followed by the steps it inlines. */
QX_INLINE bool qxq_take(qx_qarena_t *r, void **out);
static QX_COLD __attribute__((unused)) void *qxq_alloc_miss(uint64_t n, uint64_t c, qx_arena_t *a);
QX_INLINE bool qxq_put(void *p, qx_qhold_t *h, qx_qarena_t *q);
QX_INLINE void qxq_listslot(qx_qslot_t *s, qx_qhold_t *h);

/* The quick class of a request of n bytes (1 <= n <= qx_maxfast): n bytes
 * behind the slot's 8-byte owner word, in grains rounded up, so class c
 * has slots of c grains and serves requests up to c grains less 8. */
QX_INLINE uint64_t qx_quickclass(const qx_arena_t *a, uint64_t n) {
    return ((uint64_t)a->qx_grain + n + 7) >> a->qx_config.qx_asizshft;
}

/* Quick allocation in class c: a free slot, else a carved one, else the
 * slow path.  No call on the first two. */
QX_INLINE void *qxq_alloc(qx_arena_t *a, uint64_t c, uint64_t n) {
    qx_qentry_t *e = (qx_qentry_t *)a->qx_base + c;
    qx_qarena_t *r = e->qx_qarena;
    void *p;
    if (QX_LIKELY(r != nullptr) && QX_LIKELY(qxq_take(r, &p))) return p;
    return qxq_alloc_miss(n, c, a);
}

/* A slot of quick arena r: a free one, else a never-carved one, in *out;
 * false when neither is at hand.  No call: the threaded entry's hit runs
 * this inline too, without a frame. */
QX_INLINE bool qxq_take(qx_qarena_t *r, void **out) {
    /* The slot freed last, from the cache: its block is not touched (a
     * cached slot counts as busy), only the slot's own line. */
    void *c = r->qx_cache;
    if (QX_LIKELY(c != nullptr)) {
        qx_qslot_t *cs = (qx_qslot_t *)((char *)c - QX_OWNEROFF);
        qx_qhold_t *o = (qx_qhold_t *)((char *)cs->qx_owner - 1);
        r->qx_cache = *(void **)c;
        r->qx_croom++;
        cs->qx_owner = o;
        *out = c;
        return true;
    }
    qx_qhold_t *h = r->qx_freeblks;
    if (QX_LIKELY(h != nullptr)) {
        QX_ASSERT(h->qx_freeslot != nullptr && h->qx_fprev == nullptr);
        qx_qslot_t *s = h->qx_freeslot;
        qx_qslot_t *next = s->qx_snext;
        s->qx_owner = h;
        h->qx_freeslot = next;
        h->qx_nbusy++;
        /* A holding block is on the free-blocks list exactly while its
         * free-slot list is not empty. */
        if (!next) {
            qx_qhold_t *f = h->qx_fnext;
            r->qx_freeblks = f;
            if (f) f->qx_fprev = nullptr;
        }
        *out = (char *)s + QX_OWNEROFF;
        return true;
    }
    char *s = r->qx_carve;
    qx_qhold_t *nb = r->qx_allblks;
    if (QX_LIKELY(nb != nullptr && s <= r->qx_carvelim)) {
        /* Carving stays inside the newest holding block's request. */
        QX_ASSERT(s >= (char *)nb + r->qx_firstoff && s + r->qx_slotsize <= (char *)nb + r->qx_blkreq);
        ((qx_qslot_t *)s)->qx_owner = nb;
        r->qx_carve = s + r->qx_slotsize;
        *out = s + QX_OWNEROFF;
        return true;
    }
    return false;
}

/* The miss, a cold tail call to qxq_alloc_slow.  It is static in each unit
 * that inlines the hit so that the compiler may drop the arena argument
 * where every caller passes the same one (the unlocked build's one arena):
 * then the hit does not set that argument up, and costs what it cost when
 * the slow path was in the same unit. */
static QX_COLD __attribute__((unused)) void *qxq_alloc_miss(uint64_t n, uint64_t c, qx_arena_t *a) {
    return qxq_alloc_slow((qx_qentry_t *)a->qx_base + c, c, n, a);
}

/* Quick release of the slot at application address p, owned by h. */
QX_INLINE void qxq_release(void *p, qx_qhold_t *h) {
    QX_ASSERT(h->qx_nbusy > 0);
    if (QX_LIKELY(qxq_put(p, h, h->qx_qarena))) return;
    qxq_release_full(p, h);
}

/* The busy slot at application address p of h (of quick arena q) made
 * free: into the cache while it has room, where it still counts as busy
 * and its block is not touched beyond the read of q; without a cache, on
 * the block's free-slot list, its busy count lowered.  False, with nothing
 * changed, when p would take the cache's last room (the cache is then
 * settled, qxq_release_full) or is its block's last busy slot without a
 * cache (the block goes back).  A caller that read q already passes it:
 * after a fence it would be read again.
 *
 * The room is counted down in one step with its two tests, which the
 * compilers do not make of the plain code in the entries: it borrows when
 * there is no room, and reaches 0 when the slot would take the last; the
 * test for no room comes first, so that a quick arena without a cache runs
 * one branch, as it did with one test. */
QX_INLINE bool qxq_put(void *p, qx_qhold_t *h, qx_qarena_t *q) {
    qx_qslot_t *s = (qx_qslot_t *)((char *)p - QX_OWNEROFF);
#if defined(__x86_64__)
    __asm__ goto("subq $1, %0\n\tjc %l[none]\n\tjz %l[last]" : "+m"(q->qx_croom) : : "cc" : none, last);
#else
    if (q->qx_croom == 0) goto none;
    if (q->qx_croom == 1) goto last;
    q->qx_croom--;
#endif
    *(void **)p = q->qx_cache;
    q->qx_cache = p;
    /* Apart from the link, as in qxq_listslot. */
    s->qx_owner = qx_freeslot_owner(h);
    return true;
none:
#if defined(__x86_64__)
    q->qx_croom = 0;
#endif
    if (QX_UNLIKELY(--h->qx_nbusy == 0)) {
        h->qx_nbusy = 1;
        return false;
    }
    qxq_listslot(s, h);
    return true;
last:
#if defined(__x86_64__)
    q->qx_croom = 1;
#endif
    return false;
}

/* File the free slot s on the free-slot list of its block h; a block whose
 * list was empty goes back on the free-blocks list. */
QX_INLINE void qxq_listslot(qx_qslot_t *s, qx_qhold_t *h) {
    qx_qslot_t *f = h->qx_freeslot;
    s->qx_snext = f;
    h->qx_freeslot = s;
    /* Stored apart from the link: two neighbouring stores are merged
     * into a vector move that costs more than they do. */
    s->qx_owner = qx_freeslot_owner(h);
    if (!f) {
        qx_qarena_t *r = h->qx_qarena;
        qx_qhold_t *first = r->qx_freeblks;
        QX_ASSERT(first != h);
        h->qx_fprev = nullptr;
        h->qx_fnext = first;
        if (first) first->qx_fprev = h;
        r->qx_freeblks = h;
    }
}

} /* extern "C" */
