/*
 * qx_lock.h - the lock machinery: the arena lock's uncontended paths, the
 * owner protocol, and the guards the entry points put around their bodies.
 * Both builds include it; without QX_THREADS the guards are empty and
 * QX_THREADED() is false, so the unlocked build carries none of it.
 *
 * The owner protocol (the words are in the arena record; the thread-local
 * qx_towned is the arena the calling thread owns).  Its invariants:
 *  - qx_busy is written by the owner alone, one step up as it enters and
 *    one down as it leaves (a plain add to the word, never a locked
 *    operation), and is not 0 exactly while the owner is inside an entry on
 *    the arena without its lock; nested entries count on top;
 *  - qx_stop is the number of lock holders asking the owner out, plus
 *    QX_STOP_FENCE once holders cannot fence the owners themselves
 *    (membarrier absent or refused).  Every change to it is an atomic
 *    read-modify-write: a holder counts itself in and out under the arena's
 *    lock, and the fence bit is set from outside that lock, in every arena
 *    at once, and never cleared.  Every arena has the bit while qx_asym is
 *    not 1, once the change is complete: it is set before the refused
 *    barrier's flush, and an arena linked meanwhile sets it itself;
 *  - the owner, counted in, reads qx_stop once: 0 lets it go on without a
 *    fence, the fence bit alone makes it fence and read again, anything
 *    else but QX_STOP_SLOW sends it to the lock unless it is nested (the
 *    holder waits for the outer entry, which left the arena consistent
 *    where it called out: a warning's output, a key's set-up);
 *  - QX_STOP_SLOW is set exactly while the arena's fast path is off
 *    (qx_setfastok, an atomic read-modify-write like every change), so the
 *    hits' one test of qx_stop against 0 covers both: nobody asks, and the
 *    fast path is on;
 *  - a thread that raised qx_stop under the arena's lock, made the owners
 *    pass a barrier and then saw qx_busy at 0 has the arena to itself
 *    until it lowers qx_stop.  With membarrier every running thread passes
 *    a full barrier after the raise: an owner that read qx_stop before it
 *    had its count stored before the barrier, so the holder sees it; one
 *    that reads after sees qx_stop and queues on the lock.  Without it, the
 *    owner's fence and the holder's atomic add order both sides.  At the
 *    change between the two, owners that read 0 before the bit reached
 *    their arena are drained by the flush (see qx_fence_owners); an arena
 *    is linked (sequentially consistent) before it reads qx_asym, and the
 *    changing holder stores qx_asym before it walks the list, so one of
 *    them sets the bit, and the arena has no owner before that anyway;
 *  - every entry that needs an arena whole takes it this way, whoever
 *    owns it: the statistics, the heap check, recycle, trim, the walk and
 *    mallopt (each arena in turn), a guest, a free to an arena without
 *    owner (its lock), the debug mode's test of a pointer and the checking
 *    mode's report of another thread's block; a take also files the
 *    remote-free list.  Fork takes every arena at once (one barrier for
 *    all); the child, where only the forking thread runs, lowers every
 *    count but keeps the fence bit (the mode is the process's), and clears
 *    the ownership of every thread but itself;
 *  - the hit paths run only with the fast path on: the debug mode, the
 *    checking mode and clearing on free turn it off in every arena (the
 *    library's first, which the free hit reads before the block's words),
 *    under each arena taken whole, so no hit is inside an arena as it
 *    changes;
 *  - qx_towned equals a exactly when the calling thread is a's owner
 *    (qx_ownerself), so the hit paths test ownership with it alone: a
 *    thread sets it as it claims its arena and clears it before it gives
 *    the arena up at its end, after which it allocates as a guest; only
 *    the thread itself changes either while it lives (the arena of an
 *    owner that ended without giving it up is taken after its end; the
 *    fork child keeps the forking thread's), and a guest never has one;
 *  - beside it, qx_town.qx_ownfast is 0 or that arena's quick limit, which
 *    no longer changes once the arena is started: 0 sends every malloc to
 *    the full path, which sets the limit once the arena is started (the
 *    library's arena may be claimed before), so a request the hit takes
 *    always has a quick class of the arena;
 *  - a lock's qx_owner is the holder's identity while qx_state is not 0
 *    and 0 while it is, and qx_depth counts the holder's nested takes.
 */
#ifndef QX_LOCK_H
#define QX_LOCK_H

#include "qx_records.h"

/* ------------------------------------------------------------------------
 * The locked build (qx_thread.cpp and qx_threadentry.cpp, compiled with
 * -DQX_THREADS into
 * libQXmalloc.so; libQXmalloc_st.so is the unlocked build): an arena for
 * each thread.
 *
 * A process that has never started a second thread runs exactly the
 * default build: every entry tests the C library's one-thread flag once
 * and runs the unlocked body on the library's arena.  Once threads exist,
 * each thread allocates from an arena of its own (qx_tarena), taken on its
 * first allocation: the thread the process started with keeps the
 * library's arena, the others get one built over mapped memory.  Every
 * block leads back to its arena (qx_blockarena).
 *
 * Who works on an arena, and how:
 *  - its owner (qx_ownerself), for an allocation and for a free or a
 *    resize of one of its own blocks: no lock and no atomic
 *    read-modify-write, only the owner protocol below (qx_own_enter and
 *    qx_own_leave; the hit paths inline it as qx_own_try);
 *  - another thread freeing one of its blocks: one compare-and-swap onto
 *    the arena's remote-free list (qx_remote), which the owner files on
 *    its next allocation; an arena without an owner (its thread ended) is
 *    taken under its lock and the block filed at once;
 *  - another thread resizing one of its blocks keeps the block where it
 *    is, or moves it into its own arena and frees the old one as above;
 *  - a thread refused an arena of its own (a guest) and the entries that
 *    need an arena whole (statistics, the heap check, recycle, mallopt,
 *    the walk): the arena's lock, and the owner out of it (qx_arena_take,
 *    qx_arena_drop, the guard QX_ENTRY_LOCK_ON).
 * So the lock of an arena is taken only by those who are not its owner,
 * and the owner's own paths never take it unless a holder asked it out.
 * Two process-wide locks complete the set: the arena-list lock (qx_arlock:
 * the list and the pool of arenas) and the leaf lock (QX_LEAF_LOCK).
 *
 * Lock order.  A thread holds at most one arena lock at a time, except
 * around fork, where the forking thread takes the arena-list lock and then
 * every arena's lock in list order; nobody waits for a second arena lock
 * while holding one, so no cycle can form.  Entries that cover the whole
 * process (statistics, the heap check, recycle, mallopt, the walk) visit
 * the arenas one after the other, each taken whole.  Bodies therefore never
 * call the public allocation entries for another arena: they work on the
 * arena they hold (qx_malloc_on and friends in qx_entry.h; the threaded
 * dispatch that picks the arena is qx_threadentry.cpp).
 *
 * The locks are recursive: the bad-free warning's formatted output and the
 * debug mode's heap check run inside an entry, on the same arena.  The
 * panic and access-check reports take no lock: they end the process.
 * ------------------------------------------------------------------------ */
#ifdef QX_THREADS
#include "qx_platform.h"

extern "C" {
extern uint8_t qx_lock_forkreg QX_HIDDEN; /* 1 once the fork handlers are claimed */
extern qx_lock_t qx_arlock QX_HIDDEN;     /* the arena list and the pool           */
extern qx_lock_t qx_leaflock QX_HIDDEN;   /* process words outside the arenas      */
/* 1: lock holders fence the owners (membarrier); otherwise the owners fence
 * themselves: 0 from the start, or after a refused barrier (2 while that
 * change is under way, see qx_fence_owners). */
extern uint8_t qx_asym QX_HIDDEN;
/* The calling thread's arena; null until its first allocation.  Initial
 * exec: the variable lives in the static TLS block, so reading it never
 * allocates and costs one load. */
extern __thread qx_arena_t *qx_tarena __attribute__((tls_model("initial-exec"))) QX_HIDDEN;
/* The arena the calling thread owns (null when it owns none: before its
 * first allocation, a guest, after its end) and that arena's quick limit
 * (0 when none), side by side: the malloc hit tests the request against
 * the limit first, which fails for a thread without an arena, and reaches
 * both through one offset from the thread pointer.  Set only through
 * qx_setowned. */
typedef struct qx_town_t {
    qx_arena_t *qx_owned;
    uint64_t qx_ownfast;
    /* Which of an arena's qx_inbox lists the calling thread's free hit
     * pushes another arena's quick slot onto, as a byte offset into the
     * array: given in turn (qx_inbox_pick) as the thread claims its arena,
     * or at its first free that takes the full path, so that threads
     * freeing to the same arena spread over the lists; 0, the first list,
     * for a thread not given one yet, which no thread is given. */
    uint64_t qx_boxoff;
} qx_town_t;
uint64_t qx_inbox_pick(void) QX_HIDDEN;
extern __thread qx_town_t qx_town __attribute__((tls_model("initial-exec"))) QX_HIDDEN;
#define qx_towned (qx_town.qx_owned)
void qx_lock_takeslow(qx_lock_t *l, uint64_t self) QX_HIDDEN;
void qx_lock_wake(qx_lock_t *l) QX_HIDDEN;
qx_arena_t *qx_mine_slow(void) QX_HIDDEN;
/* The whole arena for the caller, whoever owns it: its lock, and the owner
 * out of it (the owner's later entries wait for the lock).  Nested takes by
 * the holder, and takes by the owner from inside one of its own entries,
 * are no-ops.  Blocks other threads freed to the arena are filed on the
 * way in.  Returns 1 when the release must be made. */
int qx_arena_take(qx_arena_t *a) QX_HIDDEN;
void qx_arena_drop(qx_arena_t *a) QX_HIDDEN;
/* a's owner has ended without giving it up (its mark is abandoned): take
 * the ownership away, file what was freed to it, pool it. */
void qx_arena_abandoned(qx_arena_t *a) QX_HIDDEN;
/* File the blocks other threads freed to a (owner, or whole-arena holder). */
void qx_drain_remote(qx_arena_t *a) QX_HIDDEN;
/* Around fork (the process's handlers call these in this order): take the
 * list lock and every arena whole; let them go in the parent; reset them in
 * the child, where only the forking thread exists. */
void qx_lock_every(void) QX_HIDDEN;
void qx_unlock_every(void) QX_HIDDEN;
void qx_reset_every(void) QX_HIDDEN;
} /* extern "C" */

/* 1 when blocks other threads freed to a wait to be filed: on its
 * remote-free list or on one of the free hit's lists. */
QX_INLINE int qx_remote_waiting(const qx_arena_t *a) {
    if (__atomic_load_n(&a->qx_remote, __ATOMIC_RELAXED)) return 1;
    for (unsigned i = 0; i < QX_NINBOX; i++)
        if (__atomic_load_n(&a->qx_inbox[i].qx_ihead, __ATOMIC_RELAXED)) return 1;
    return 0;
}

/* The uncontended paths, inline: one compare-and-swap to take a lock, one
 * exchange to let it go.  Everything else is in qx_thread.cpp. */
QX_INLINE void qx_lock_enter(qx_lock_t *l) {
    uint64_t self = qx_os_threadself();
    int32_t z = 0;
    if (QX_LIKELY(__atomic_load_n(&qx_lock_forkreg, __ATOMIC_RELAXED)) &&
        QX_LIKELY(__atomic_compare_exchange_n(&l->qx_state, &z, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))) {
        __atomic_store_n(&l->qx_owner, self, __ATOMIC_RELAXED);
        l->qx_depth = 1;
        return;
    }
    qx_lock_takeslow(l, self);
}

QX_INLINE void qx_lock_leave(qx_lock_t *l) {
    /* Only its holder lets a lock go. */
    QX_ASSERT(l->qx_depth >= 1 && __atomic_load_n(&l->qx_owner, __ATOMIC_RELAXED) == qx_os_threadself());
    if (QX_UNLIKELY(l->qx_depth != 1)) {
        l->qx_depth--;
        return;
    }
    l->qx_depth = 0;
    __atomic_store_n(&l->qx_owner, 0, __ATOMIC_RELAXED);
    if (QX_UNLIKELY(__atomic_exchange_n(&l->qx_state, 0, __ATOMIC_RELEASE) == 2)) qx_lock_wake(l);
}

/* The owner protocol.  The thread that owns an arena works on it without
 * any locked operation: it counts itself in (qx_busy, a plain step up),
 * looks whether a lock holder asks for the arena (qx_stop), and counts
 * itself out.  A thread that needs the whole arena takes its lock, raises
 * qx_stop, then makes every running thread pass a full barrier
 * (membarrier; without it the fence bit in qx_stop makes the owner fence
 * its own count) and waits for qx_busy to fall to 0.  Either the owner's
 * count is then seen, or the owner sees qx_stop and queues on the lock
 * instead.  A nested entry of the owner goes on whatever qx_stop says: the
 * holder waits for it. */

/* The owner's count, one step up or down.  Only the owner writes it, so a
 * plain add to the word suffices (x86_64: one instruction, not locked);
 * other threads read it with atomic loads.  The step down is a release:
 * on x86_64 every store is, and the compiler may move nothing past it.
 * Under ThreadSanitizer the same steps as atomics, which it models. */
#if defined(__SANITIZE_THREAD__)
#define QX_BUSY_ATOMIC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_BUSY_ATOMIC 1
#endif
#endif
QX_INLINE void qx_busy_up(qx_arena_t *a) {
#if defined(__x86_64__) && !defined(QX_BUSY_ATOMIC)
    __asm__ volatile("addl $1, %0" : "+m"(a->qx_busy) : : "cc");
#else
    __atomic_store_n(&a->qx_busy, __atomic_load_n(&a->qx_busy, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
#endif
}

QX_INLINE void qx_busy_down(qx_arena_t *a) {
#if defined(__x86_64__) && !defined(QX_BUSY_ATOMIC)
    __asm__ volatile("subl $1, %0" : "+m"(a->qx_busy) : : "cc", "memory");
#else
    __atomic_store_n(&a->qx_busy, __atomic_load_n(&a->qx_busy, __ATOMIC_RELAXED) - 1, __ATOMIC_RELEASE);
#endif
}

/* The owner, counted in: 0 when no holder asks it out, which it then
 * cannot miss (see qx_fence_owners); with the fence bit, after a fence of
 * its own. */
QX_INLINE int32_t qx_own_asked(qx_arena_t *a) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    int32_t s = __atomic_load_n(&a->qx_stop, __ATOMIC_ACQUIRE);
    if (QX_LIKELY(s == 0)) return 0;
    if (s & QX_STOP_FENCE) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        s = __atomic_load_n(&a->qx_stop, __ATOMIC_ACQUIRE) & ~QX_STOP_FENCE;
    }
    return s;
}

QX_INLINE int qx_own_enter(qx_arena_t *a) {
    QX_ASSERT(__atomic_load_n(&a->qx_ownerself, __ATOMIC_RELAXED) == qx_os_threadself() && a == qx_towned);
    int32_t d = __atomic_load_n(&a->qx_busy, __ATOMIC_RELAXED);
    qx_busy_up(a);
    if (QX_LIKELY((qx_own_asked(a) & ~QX_STOP_SLOW) == 0) || d) return 0;
    qx_busy_down(a);
    qx_lock_enter(&a->qx_lock);
    return 1;
}

QX_INLINE void qx_own_leave(qx_arena_t *a, int locked) {
    if (QX_UNLIKELY(locked)) {
        qx_lock_leave(&a->qx_lock);
        return;
    }
    /* The owner counted itself in at qx_own_enter. */
    QX_ASSERT(a->qx_busy > 0);
    qx_busy_down(a);
}

/* The owner's entry on its arena for the rest of the scope: counted in (or
 * queued on the lock when a holder asked it out) and out again. */
struct qx_ownguard_t {
    qx_arena_t *qx_a;
    int qx_locked;
    __attribute__((always_inline)) explicit qx_ownguard_t(qx_arena_t *a) : qx_a(a), qx_locked(qx_own_enter(a)) {}
    __attribute__((always_inline)) ~qx_ownguard_t() { qx_own_leave(qx_a, qx_locked); }
    qx_ownguard_t(const qx_ownguard_t &) = delete;
    qx_ownguard_t &operator=(const qx_ownguard_t &) = delete;
};
#define QX_OWNER_ENTRY(a) qx_ownguard_t qx_own_guard(a)

/* The calling thread's arena (taking one on its first call). */
QX_INLINE qx_arena_t *qx_mine(void) {
    qx_arena_t *a = qx_tarena;
    if (QX_LIKELY(a != nullptr)) return a;
    return qx_mine_slow();
}

/* True once the process has started a second thread.  No thread can start
 * while this thread is inside the library, so a test at entry holds for the
 * whole call. */
#define QX_THREADED() QX_UNLIKELY(!qx_os_onethread())

/* The entry's arena a slow-path step is given: with threads, whichever
 * arena the entry works on, used as given. */
#define QX_ST_ARENA(a) (a)

/* Takes arena a whole for the rest of the scope, whoever the caller is, and
 * lets it go at the end only if it took it (qx_arena_take: nested takes
 * and the owner inside its own entry take nothing). */
struct qx_wholeguard_t {
    qx_arena_t *qx_a;
    int qx_took;
    __attribute__((always_inline)) explicit qx_wholeguard_t(qx_arena_t *a) : qx_a(a), qx_took(qx_arena_take(a)) {}
    __attribute__((always_inline)) ~qx_wholeguard_t() {
        if (qx_took) qx_arena_drop(qx_a);
    }
    qx_wholeguard_t(const qx_wholeguard_t &) = delete;
    qx_wholeguard_t &operator=(const qx_wholeguard_t &) = delete;
};
#define QX_ARENA_WHOLE(a) qx_wholeguard_t qx_whole_guard(a)

/* Takes an arena whole for the life of a rarely called entry point's body,
 * and lets it go at the end only if it took it.  A process that has never
 * started a second thread skips all of it. */
struct qx_entryguard_t {
    qx_arena_t *qx_held;
    __attribute__((always_inline)) explicit qx_entryguard_t(qx_arena_t *a) : qx_held(nullptr) {
        if (QX_UNLIKELY(!qx_os_onethread()) && qx_arena_take(a)) qx_held = a;
    }
    __attribute__((always_inline)) ~qx_entryguard_t() {
        if (QX_UNLIKELY(qx_held != nullptr)) qx_arena_drop(qx_held);
    }
    qx_entryguard_t(const qx_entryguard_t &) = delete;
    qx_entryguard_t &operator=(const qx_entryguard_t &) = delete;
};
#define QX_ENTRY_LOCK_ON(a) qx_entryguard_t qx_entry_guard(a)
#define QX_ENTRY_LOCK() QX_ENTRY_LOCK_ON(&qx_arena)

/* The leaf lock guards the few words the whole process shares outside the
 * arenas (the heap check's report words, the zero device's descriptor).
 * Its holder never waits for anything else, so it may be taken anywhere,
 * with an arena held or from inside an owner's entry. */
struct qx_leafguard_t {
    bool qx_took;
    __attribute__((always_inline)) qx_leafguard_t() : qx_took(!qx_os_onethread()) {
        if (QX_UNLIKELY(qx_took)) qx_lock_enter(&qx_leaflock);
    }
    __attribute__((always_inline)) ~qx_leafguard_t() {
        if (QX_UNLIKELY(qx_took)) qx_lock_leave(&qx_leaflock);
    }
    qx_leafguard_t(const qx_leafguard_t &) = delete;
    qx_leafguard_t &operator=(const qx_leafguard_t &) = delete;
};
#define QX_LEAF_LOCK() qx_leafguard_t qx_leaf_guard
#else
/* A constant the compilers fold even unoptimised: the threaded calls behind
 * it are never referenced in the unlocked build. */
#define QX_THREADED() false
/* Without threads every entry works on the library's arena, and the
 * slow-path steps that take the entry's arena (qx_malloc_slow,
 * qx_malloc_entry, ...) serve that arena only: said as the constant, the
 * compiler keeps it one along the plain paths.  A caller that passes any
 * other arena (a unit test's own) is a fault the assert reports. */
#define QX_ST_ARENA(a) (QX_ASSERT((a) == &qx_arena), (void)(a), &qx_arena)
#define QX_ENTRY_LOCK_ON(a)
#define QX_ENTRY_LOCK()
#define QX_LEAF_LOCK()
#endif /* QX_THREADS */

#endif /* QX_LOCK_H */
