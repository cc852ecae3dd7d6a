/*
 * qx_threadentry.cpp - the threaded dispatch of the locked build
 * (libQXmalloc.so; libQXmalloc_st.so has none of it).
 *
 * Once the process has started a second thread, every allocation entry of
 * qx_alloc.cpp hands its call to the *_mt entry here, which decides which
 * arena the call works on and how it holds it, then runs the entry's body
 * on that arena (qx_malloc_on and friends, inline from qx_entry.h):
 *  - an allocation works on the caller's own arena (qx_mine), as its
 *    owner, inside the owner protocol (qx_lock.h); a thread refused an
 *    arena of its own is a guest of the library's arena, taken whole;
 *  - a free or a resize works on the block's arena (qx_blockarena): as its
 *    owner when the caller owns it; otherwise a free goes on that arena's
 *    remote-free list, filed by the owner on its next allocation (or at
 *    once under the arena's lock when it has no owner), and a resize keeps
 *    the block where it is or moves it into the caller's arena;
 *  - in debug mode a pointer is tested against the arenas, each taken
 *    whole, before any owner word is read (qx_debug_take); in the checking
 *    mode only a pointer that fails the mode's test without a lock
 *    (qx_cm_known).
 * The hit paths (qx_malloc_mt's and qx_free_mt's quick slot) test
 * ownership with the owned-arena pointer (qx_towned) alone, inline the
 * owner's entry as qx_own_try (qx_lock.h has the protocol and its
 * invariants) and make no call and need no frame; the rest
 * of each call is the full path, out of line.  The arenas themselves (the
 * pool, ownership, whole-arena takes, the locks) are in qx_thread.cpp.
 *
 * Invariants kept here:
 *  - a thread works on an arena only as its owner inside the owner
 *    protocol, or holding it whole (qx_arena_take, QX_ARENA_WHOLE);
 *  - the remote-free list holds only blocks of its arena freed by other
 *    threads, linked through their first word; it is filed only by the
 *    owner or by a thread that has the arena whole, and a block found
 *    there twice in a row, or not in use, is reported, never filed.
 */
#include <string.h>

#include "qx_entry.h"

extern "C" {

/* Each operation below reads downward: its entry, then its full path and
 * its rarer steps; the helpers that find the arena come last. */
QX_INLINE int qx_isowner(const qx_arena_t *a);
QX_INLINE qx_arena_t *qx_arenaof(void *p);
QX_INLINE int qx_mtslow(void);
static QX_COLD __attribute__((noinline)) int qx_mtdebug(void *p);
static QX_COLD qx_arena_t *qx_debug_take(void *p, int *took);
QX_INLINE int qx_own_try(qx_arena_t *a);
QX_INLINE int32_t qx_own_in(qx_arena_t *a);
QX_INLINE void qx_own_done(qx_arena_t *a);
static QX_COLD __attribute__((noinline)) void *qx_malloc_mtprof(uint64_t n);
static __attribute__((noinline)) void *qx_malloc_mtfull(uint64_t n);
QX_INLINE void qx_own_drain(qx_arena_t *a);
static QX_COLD void *qx_malloc_guest(qx_arena_t *a, uint64_t n);
QX_INLINE int qx_remote_trypush(qx_arena_t *a, void *p);
static __attribute__((noinline)) void qx_free_mtfull(void *p);
static __attribute__((noinline)) void qx_free_remote(qx_arena_t *a, void *p);
static QX_COLD void qx_free_bad(qx_arena_t *a, void *p);
static QX_COLD __attribute__((noinline)) void qx_free_mtslow(void *p);
static QX_COLD int qx_free_mtprof(void *p);
static QX_COLD void qx_free_debugmt(void *p);
static void qx_drain_list(qx_arena_t *a, void **head);
static __attribute__((noinline)) void *qx_realloc_foreign(qx_arena_t *a, void *p, uint64_t n);
static QX_COLD __attribute__((noinline)) void *qx_realloc_debugmt(void *p, uint64_t n);
static QX_COLD __attribute__((noinline)) uint64_t qx_blksize_mtslow(void *p);

/* ------------------------------------------------------------------------
 * malloc: the hit, the full path, the guest.
 * ------------------------------------------------------------------------ */

/* A threaded malloc: the owner's quick hit (a free slot, or an uncarved
 * one) inline and without a frame; anything else, the full path.  The hit
 * does not look at what other threads freed to the arena: the full path
 * files it before it takes memory anywhere else (a miss of the hit, a
 * general block), so the arena grows only once those blocks are back. */
void *qx_malloc_mt(uint64_t n) {
    /* The owned arena's quick limit, 0 without one (qx_town); whether the
     * fast path is on (mallopt may turn it off) is read inside the entry. */
    if (QX_LIKELY(n - 1 < qx_town.qx_ownfast)) {
        qx_arena_t *a = qx_town.qx_owned;
        /* Counted in; a stop word of 0 says both that nobody asks for the
         * arena and that its fast path is on. */
        int32_t s = qx_own_in(a);
        if (QX_LIKELY(s == 0)) {
            uint64_t c = qx_quickclass(a, n);
            qx_qarena_t *r = ((qx_qentry_t *)a->qx_base + c)->qx_qarena;
            void *p;
            if (QX_LIKELY(r != nullptr) && QX_LIKELY(qxq_take(r, &p))) {
                qx_own_done(a);
                return p;
            }
        } else if (s == QX_STOP_SLOW && qx_prof_on) {
            return qx_malloc_mtprof(n);
        }
        qx_own_done(a);
    }
    return qx_malloc_mtfull(n);
}

/* The owner's entry counted in and out around the body, in the form the
 * hit paths need: 1 when the owner may go on alone (nobody asking for the
 * arena), counted in.  The caller has made sure it owns a (qx_towned). */
QX_INLINE int qx_own_try(qx_arena_t *a) {
    QX_ASSERT(a == qx_towned && qx_isowner(a));
    qx_busy_up(a);
    if (QX_LIKELY((qx_own_asked(a) & ~QX_STOP_SLOW) == 0)) return 1;
    qx_busy_down(a);
    return 0;
}

/* The hits' form: counted in whatever the stop word says, which it
 * returns (the fence bit left out): 0 when the owner may go on alone with
 * its fast path on.  The caller counts itself out (qx_own_done). */
QX_INLINE int32_t qx_own_in(qx_arena_t *a) {
    QX_ASSERT(a == qx_towned && qx_isowner(a));
    qx_busy_up(a);
    return qx_own_asked(a);
}

QX_INLINE void qx_own_done(qx_arena_t *a) {
    QX_ASSERT(a->qx_busy >= 1); /* counted in by qx_own_try */
    qx_busy_down(a);
}

/* The profiler's route of a threaded malloc, from the hit path with the
 * owner counted in on a (its fast path is off for the profiler): on an
 * arena with nothing else to do, the quick allocation the full path would
 * make, counted out before the profiler's countdown, so that a sample
 * (which unwinds the stack) runs outside the arena; anything else, the
 * full path.  The arena is the owned one, read again here (so that the
 * hit path keeps n where the full path wants it). */
static QX_COLD __attribute__((noinline)) void *qx_malloc_mtprof(uint64_t n) {
    qx_arena_t *a = qx_town.qx_owned;
    if (QX_UNLIKELY(!qx_prof_plain(a)) || QX_UNLIKELY(qx_prof_inside) ||
        QX_UNLIKELY(n - 1 >= (uint64_t)a->qx_maxfast)) {
        qx_own_done(a);
        return qx_malloc_mtfull(n);
    }
    void *p = qxq_alloc(a, qx_quickclass(a, n), n);
    qx_own_done(a);
    return qx_prof_counted(a, p, n);
}

static __attribute__((noinline)) void *qx_malloc_mtfull(uint64_t n) {
    qx_arena_t *a = qx_mine();
    if (QX_UNLIKELY(!qx_isowner(a))) return qx_malloc_guest(a, n);
    QX_OWNER_ENTRY(a);
    qx_own_drain(a);
    void *p = qx_malloc_on(a, n);
    /* The hit's quick limit, once the arena is started (see qx_setowned). */
    if (QX_UNLIKELY(qx_town.qx_ownfast == 0) && a->qx_inited) qx_town.qx_ownfast = (uint64_t)a->qx_maxfast;
    return p;
}

/* The owner files what other threads freed to its arena before it
 * allocates. */
QX_INLINE void qx_own_drain(qx_arena_t *a) {
    if (QX_UNLIKELY(__atomic_load_n(&a->qx_rwait, __ATOMIC_ACQUIRE) != 0)) qx_drain_remote(a);
}

/* A thread without an arena of its own (the system refused one) works on
 * the library's arena as a guest, taking it whole for the call. */
static QX_COLD void *qx_malloc_guest(qx_arena_t *a, uint64_t n) {
    QX_ARENA_WHOLE(a);
    return qx_malloc_on(a, n);
}

/* ------------------------------------------------------------------------
 * free: the hit, the owner's own blocks, the remote-free list.
 * ------------------------------------------------------------------------ */

/* A threaded free, inline and without a frame for a quick slot: the
 * owner's release of one that does not empty its holding block, and
 * another thread's push onto the owner's remote-free list; anything else,
 * the full path. */
void qx_free_mt(void *p) {
    if (qx_mtslow()) return qx_free_mtslow(p);
    uint8_t *own = qx_ownerof(p);
    if (QX_LIKELY(own != nullptr) && QX_LIKELY(*own == QX_CLASS_QUICK)) {
        qx_qhold_t *h = (qx_qhold_t *)own;
        qx_qarena_t *r = h->qx_qarena; /* a busy slot's block keeps it */
        qx_arena_t *a = r->qx_arenap;
        if (QX_LIKELY(a == qx_towned)) {
            /* As the malloc hit: nobody asks, and the fast path is on. */
            if (QX_LIKELY(qx_own_in(a) == 0)) {
                /* Into the cache, or onto the block's list; a slot that
                 * takes the cache's last room, or the last busy slot of a
                 * block (which goes back), is left to the full path.  Only
                 * the owner inside its entry touches the count. */
                if (QX_LIKELY(qxq_put(p, h, r))) {
                    qx_own_done(a);
                    return;
                }
            }
            qx_own_done(a);
        } else if (QX_LIKELY(qx_remote_trypush(a, p))) {
            return;
        }
    }
    qx_free_mtfull(p);
}

/* A quick slot of an arena the caller does not own, pushed from the free
 * hit onto the calling thread's list of that arena (qx_inbox, the one
 * qx_town.qx_boxoff names) with one compare-and-swap, as qx_free_remote
 * pushes it onto qx_remote: 1 when it is on the list.  Anything
 * qx_free_remote would look at again (no owner, an owner that ended, the
 * slot already at the head, a lost race) is left to it.  The list is the
 * thread's and a few others', not every freeing thread's: a thread that
 * frees many of the arena's slots keeps that line until the owner files
 * them (which it does when its calls leave the hit), where one list for
 * all moved its line from thread to thread at every free (xstress, 4
 * threads: 201 -> 112 ms, bench/THREADS.md).
 * Whether the arena has a living owner is read from its owner mark, on the
 * remote-free line, which nobody writes at every free, and not from
 * qx_ownerself, which shares a line with the
 * owner's busy count: reading that line from every freeing thread took it
 * away from the owner at every free (a third more processor time in a
 * kernel where most frees are remote).  The mark is held a little longer
 * than qx_ownerself is set, on both sides (the claim, the thread's end), so
 * a block may still be pushed just after the owner gave the arena up, as a
 * free that saw the owner before it left can push one anyway: it is filed
 * by whoever has the arena next. */
QX_INLINE int qx_remote_trypush(qx_arena_t *a, void *p) {
    if (QX_UNLIKELY(!qx_os_markheld(a->qx_ownmark))) return 0;
    void **box = &((qx_inbox_t *)((char *)a->qx_inbox + qx_town.qx_boxoff))->qx_ihead;
    void *h = __atomic_load_n(box, __ATOMIC_RELAXED);
    if (QX_UNLIKELY(h == p)) return 0;
    *(void **)p = h;
    if (QX_UNLIKELY(!__atomic_compare_exchange_n(box, &h, p, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))) return 0;
    /* The first on an empty list tells the owner (after the push: a
     * release, so the push is seen first). */
    if (QX_UNLIKELY(h == nullptr)) __atomic_store_n(&a->qx_rwait, 1, __ATOMIC_RELEASE);
    return 1;
}

static __attribute__((noinline)) void qx_free_mtfull(void *p) {
    qx_arena_t *a = qx_blockarena(p);
    if (QX_UNLIKELY(!a || !qx_isowner(a))) return qx_free_remote(a, p);
    QX_OWNER_ENTRY(a);
    qx_free_on(a, p);
    /* What others freed to the arena is filed here too, so that an owner
     * whose allocations all stay on the hit still files it. */
    qx_own_drain(a);
    qx_return_after(a);
}

/* free of another arena's block.  An arena with an owner gets the block on
 * its remote-free list (one compare-and-swap; the owner files it on its
 * next allocation); an arena without one (its thread ended) is taken under
 * its lock and the block filed at once.  A living owner is seen by its
 * mark (see qx_remote_trypush); without it the ownership is looked at
 * again under the lock, where it changes, and an owner found there (its
 * mark not held yet, or no longer) gets the block on its list too. */
static __attribute__((noinline)) void qx_free_remote(qx_arena_t *a, void *p) {
    uint8_t k = qx_ptrclass(p);
    if (QX_UNLIKELY(!a || (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN)))
        return qx_free_bad(a, p);
    while (QX_UNLIKELY(!qx_os_markheld(a->qx_ownmark))) {
        /* An owner that ended without giving the arena up would never
         * file the list: the arena is taken from it first. */
        if (QX_UNLIKELY(qx_os_markabandoned(a->qx_ownmark)) && __atomic_load_n(&a->qx_ownerself, __ATOMIC_ACQUIRE)) {
            qx_arena_abandoned(a);
            continue;
        }
        qx_lock_enter(&a->qx_lock);
        if (a->qx_ownerself == 0) {
            if (qx_remote_waiting(a)) qx_drain_remote(a);
            qx_free_on(a, p);
            qx_return_after(a);
            qx_lock_leave(&a->qx_lock);
            return;
        }
        qx_lock_leave(&a->qx_lock);
        break;
    }
    if (QX_UNLIKELY(qx_cm_on) && !qx_cm_remote(a, p)) return;
    /* A thread that had not been given a list of its own (a thread that
     * only frees) has one from now on. */
    if (QX_UNLIKELY(qx_town.qx_boxoff == 0)) qx_town.qx_boxoff = qx_inbox_pick();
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
    if (h == nullptr) __atomic_store_n(&a->qx_rwait, 1, __ATOMIC_RELEASE);
}

/* What is not a block of an arena is reported by the arena its owner word
 * names, else the library's, taken whole. */
static QX_COLD void qx_free_bad(qx_arena_t *a, void *p) {
    if (!a) a = &qx_arena;
    QX_ARENA_WHOLE(a);
    qx_free_on(a, p);
}

/* Blocks other threads freed, filed by the owner (or whoever has the
 * arena to itself).  Each block's link is read before the block is filed;
 * a block found already free (freed twice while waiting here) is reported
 * and ends the walk, as its link is gone. */
void qx_drain_remote(qx_arena_t *a) {
    /* Filed only by the owner or by the holder of the arena's lock. */
    QX_ASSERT(qx_isowner(a) || __atomic_load_n(&a->qx_lock.qx_owner, __ATOMIC_RELAXED) == qx_os_threadself());
    /* Cleared before the lists are taken, and ordered before them: a push
     * that finds a list emptied after this sets it again. */
    if (__atomic_load_n(&a->qx_rwait, __ATOMIC_RELAXED)) __atomic_exchange_n(&a->qx_rwait, 0, __ATOMIC_SEQ_CST);
    if (QX_UNLIKELY(qx_cm_on)) return qx_cm_drain(a);
    qx_drain_list(a, &a->qx_remote);
    for (unsigned i = 0; i < QX_NINBOX; i++)
        if (__atomic_load_n(&a->qx_inbox[i].qx_ihead, __ATOMIC_RELAXED)) qx_drain_list(a, &a->qx_inbox[i].qx_ihead);
    qx_return_after(a);
}

/* One of a's lists, taken whole and filed block by block. */
static void qx_drain_list(qx_arena_t *a, void **head) {
    void *l = __atomic_exchange_n(head, nullptr, __ATOMIC_ACQUIRE);
    while (l) {
        void *next = *(void **)l;
        uint8_t k = qx_classof(l);
        if (k != QX_CLASS_QUICK && k != QX_CLASS_INUSE && k != QX_CLASS_ALIGN) {
            qx_freereco(l, QX_BADFREE_FREED, a);
            break;
        }
        /* Only blocks of this arena are pushed on its lists. */
        QX_ASSERT(qx_blockarena(l) == a);
        qx_free_on(a, l);
        l = next;
    }
}

/* A threaded free with the fast path off: the modes' test of the pointer
 * comes before its owner word is read. */
static QX_COLD __attribute__((noinline)) void qx_free_mtslow(void *p) {
    if (qx_prof_on && qx_free_mtprof(p)) return;
    if (qx_mtdebug(p)) return qx_free_debugmt(p);
    qx_free_mtfull(p);
}

/* The profiler's route of a threaded free (the fast path off for the
 * profiler, neither the debug mode nor the checking mode on): the block's
 * sample forgotten, then what the free hit does, the owner's release of a
 * quick slot on an arena with nothing else to do, or another thread's push
 * onto the owner's remote-free list; 0 leaves the call to the full path. */
static QX_COLD int qx_free_mtprof(void *p) {
    if (__atomic_load_n(&qx_arena.qx_config.qx_debug_on, __ATOMIC_RELAXED) != 0 || qx_cm_on) return 0;
    qx_prof_forget(p);
    uint8_t *own = qx_ownerof(p);
    if (QX_UNLIKELY(own == nullptr) || QX_UNLIKELY(*own != QX_CLASS_QUICK)) return 0;
    qx_qhold_t *h = (qx_qhold_t *)own;
    qx_qarena_t *r = h->qx_qarena;
    qx_arena_t *a = r->qx_arenap;
    if (a != qx_towned) return qx_remote_trypush(a, p);
    if (QX_UNLIKELY(!qx_own_try(a))) return 0;
    if (QX_LIKELY(qx_prof_plain(a))) {
        /* The last busy slot (its block goes back) is left to the full path. */
        if (QX_LIKELY(qxq_put(p, h, r))) {
            qx_own_done(a);
            return 1;
        }
    }
    qx_own_done(a);
    return 0;
}

/* free in debug mode once threads exist: the pointer is tested first. */
static QX_COLD void qx_free_debugmt(void *p) {
    int took;
    qx_arena_t *a = qx_debug_take(p, &took);
    qx_free_on(a, p);
    if (took) qx_arena_drop(a);
}

/* ------------------------------------------------------------------------
 * realloc, aligned allocation, block queries.
 * ------------------------------------------------------------------------ */

void *qx_realloc_mt(void *p, uint64_t n) {
    if (qx_mtslow() && qx_mtdebug(p)) return qx_realloc_debugmt(p, n);
    qx_arena_t *a = qx_blockarena(p);
    if (QX_UNLIKELY(!a || !qx_isowner(a))) return qx_realloc_foreign(a, p, n);
    QX_OWNER_ENTRY(a);
    /* What a resize freed (the old copy of a move, realloc(p, 0)) counts
     * for giving memory back, as a free does. */
    void *r = qx_realloc_on(a, p, n);
    qx_return_after(a);
    return r;
}

/* realloc of another arena's block: kept where it is when it still fits
 * without wasting half of it, else moved into the caller's arena and freed
 * to its own.  An aligned block always moves (keeping its alignment): an
 * in-place resize from here would leave its header's recorded size stale. */
static __attribute__((noinline)) void *qx_realloc_foreign(qx_arena_t *a, void *p, uint64_t n) {
    uint8_t k = qx_ptrclass(p);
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

/* Aligned allocation in the caller's arena, as malloc: its owner, else a
 * guest taking it whole. */
void *qx_malignoff_mt(uint64_t align, uint64_t off, uint64_t n) {
    qx_arena_t *a = qx_mine();
    if (QX_UNLIKELY(!qx_isowner(a))) {
        QX_ARENA_WHOLE(a);
        return qx_malignoff_on(a, align, off, n);
    }
    QX_OWNER_ENTRY(a);
    qx_own_drain(a);
    return qx_malignoff_on(a, align, off, n);
}

/* The block's own words do not change while it is in use: with the fast
 * path on they are read as they are; otherwise qx_blksize_mtslow. */
uint64_t qx_blksize_mt(void *p) {
    if (!qx_mtslow()) {
        qx_arena_t *a = qx_arenaof(p);
        if (QX_LIKELY(a->qx_fastok)) return qx_usable(p, qx_ptrclass(p));
    }
    return qx_blksize_mtslow(p);
}

/* mallocblksize with the fast path off.  The debug mode tests the pointer
 * on the arena that made it, taken whole, which runs its heap check.
 * Otherwise the owner enters its own arena as its owner, and another
 * arena's block is read by its own words, which do not change while it is
 * in use (the checking mode checks them as it reads): a take would fence
 * the owners, a system call at every call. */
static QX_COLD __attribute__((noinline)) uint64_t qx_blksize_mtslow(void *p) {
    if (qx_mtdebug(p)) {
        int took;
        qx_arena_t *a = qx_debug_take(p, &took);
        uint64_t r = qx_blksize_slow(a, p);
        if (took) qx_arena_drop(a);
        return r;
    }
    qx_arena_t *a = qx_arenaof(p);
    if (qx_isowner(a)) {
        QX_OWNER_ENTRY(a);
        return qx_blksize_slow(a, p);
    }
    return qx_cm_on ? qx_cm_peeksize(a, p) : qx_usable(p, qx_ptrclass(p));
}

/* The debug mode's test of a sized free once threads exist: the pointer is
 * tested before its owner word is read, on the arena that made it. */
void qx_sized_mt(void *p, uint64_t n, uint64_t align, int aligned) {
    int took;
    qx_arena_t *a = qx_debug_take(p, &took);
    qx_sized_test(a, p, n, align, aligned);
    if (took) qx_arena_drop(a);
}

/* ------------------------------------------------------------------------
 * Which arena: the owner test, the block's arena, and the debug mode's test
 * of a pointer.
 * ------------------------------------------------------------------------ */

/* Only the owner itself ever makes the word equal to its own identity:
 * a relaxed look suffices. */
QX_INLINE int qx_isowner(const qx_arena_t *a) {
    return __atomic_load_n(&a->qx_ownerself, __ATOMIC_RELAXED) == qx_os_threadself();
}

/* The arena an entry on block p works on: its owner, else the library's
 * (which reports what is not a block). */
QX_INLINE qx_arena_t *qx_arenaof(void *p) {
    qx_arena_t *a = qx_blockarena(p);
    return a ? a : &qx_arena;
}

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
            qx_doaction(a, QX_ACTION_ENTRY);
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

} /* extern "C" */
