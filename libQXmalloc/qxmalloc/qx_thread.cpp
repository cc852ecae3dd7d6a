/*
 * qx_thread.cpp - the locks and the per-thread arenas of the locked build
 * (libQXmalloc.so; libQXmalloc_st.so has none of it).
 *
 * Every arena has a lock (qx_lock in its record), taken by those who need
 * the arena without being its owner (the owner protocol is described with
 * qx_own_enter in qx_lock.h).  Its word is a futex word:
 * 0 free, 1 held, 2 held with (possibly) sleeping waiters.  Taking it is one
 * compare-and-swap when it is free; otherwise a short spin watches for the
 * holder to leave (entry points are short), and after that the taker marks
 * the word 2 and sleeps in the kernel until a release that saw 2 wakes one
 * sleeper.  A thread that wakes sets 2 again when it takes the lock, as it
 * cannot know whether others still sleep; the cost is at most one spare
 * wake.  The holder's identity and an entry count make a nested entry on the
 * same thread a count step instead of a deadlock.
 *
 * Arenas.  The thread the process started with allocates from the library's
 * arena (qx_arena, the program break).  Every other thread takes an arena on
 * its first allocation: one left by a thread that ended (the pool), else a
 * new one, built by the library's creation path over a range of address
 * space reserved for it, committed as the heap grows.  A new arena copies
 * the library's arena's configuration, so MALLOC_CONFIG, MALLOC_DEBUG and
 * mallopt calls made before it existed hold for it too.  When a thread
 * ends, a thread-key destructor puts its arena on the pool with everything
 * still in it: blocks the thread left behind stay valid and may be freed by
 * any thread, and the next new thread allocates from the free blocks the
 * arena already has.  So the number of arenas never exceeds the peak
 * number of threads alive at once (plus the library's).  Should the system
 * refuse the memory for a new arena, the thread shares the library's arena
 * instead: slower, never wrong.
 *
 * Ownership changes only under the arena's lock: a thread claims an arena
 * (qx_claim) when it takes it, and gives it up in its key destructor, filing
 * what other threads had pushed on its remote-free list.  A thread freeing
 * to an arena without owner files its block under that lock.
 *
 * The arena list and the pool are guarded by the list lock (qx_arlock).  It
 * is taken before an arena's lock, never after one; the leaf lock
 * (qx_leaflock) after everything, and its holder waits for nothing.
 *
 * Fork: a child has only the forking thread.  Without care it could inherit
 * a lock held by a thread that does not exist there, or a heap halfway
 * through an update.  Before the fork the C library's stream-list lock is
 * taken first (the order the C library's own fork keeps with its
 * allocator: a thread in fflush(NULL) holds the list and waits for a
 * stream, whose holder may wait for an arena inside getline), then the
 * arena-list lock and every arena whole in list order, every owner asked
 * out at once, then the leaf lock (nobody is then inside the library); the
 * parent lets them go, the child resets them all, the stream-list lock
 * included, takes ownership from the threads that do not exist in it and
 * puts their arenas on the pool.
 * The handlers are registered once, by the first thread that takes a lock,
 * before it takes it: registering may allocate, and the C library holds its
 * own fork-handler lock while it runs the handlers of a concurrent fork,
 * which may allocate too.
 *
 * Invariants kept here:
 *  - an arena has at most one owner, and its owner word (qx_ownerself)
 *    changes only under the arena's lock, set by the thread that claims it
 *    and cleared by that thread's end (or the fork child's reset, or the
 *    thread that finds the owner mark of an owner that ended without
 *    giving it up); an owner holds its arena's owner mark;
 *  - a thread claims an arena at most once: after its key's destructor it
 *    allocates as a guest of the library's arena;
 *  - an arena on the pool has no owner.  Its owner filed the remote-free
 *    list as it gave the arena up, and frees that see no owner are filed
 *    at once under the lock; a free that saw the owner (or its mark,
 *    which it drops only after it filed the list) just before it left may
 *    still push a block after that, and it is filed by whoever
 *    has the arena next (its new owner's first allocation, a thread that
 *    takes it whole, or the next free to it under the lock);
 *  - the remote-free list holds only blocks of its arena freed by other
 *    threads, linked through their first word, and is filed only by the
 *    owner or by a thread that has the arena whole;
 *  - arenas are never destroyed; the list only grows, and an arena is
 *    complete before it is linked, so walks of the list need no lock;
 *  - lock order: the list lock, then at most one arena lock (every arena,
 *    in list order, only around fork), then the leaf lock, whose holder
 *    waits for nothing.
 *
 * _mallopt commands 8 and 200 only store the lock words of the arenas
 * (qx_nlockarg, qx_nlock) as they do in the unlocked build; they neither
 * install nor replace these locks, which are the library's own.
 */
#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

/* Spin steps before sleeping: a few hundred nanoseconds, about the length
 * of a typical entry point. */
#define QX_LOCK_SPIN 128

/* Address space reserved for a thread's arena: its heap grows in one piece
 * inside it.  Only what the heap uses is committed.  A heap that outgrows
 * it goes on above it (a gap block steps over whatever lies between), with
 * mappings of just what each growth needs.  Under an address-space limit a
 * reservation counts in full although the heap may never use it: 1 GiB
 * for the first thread left seven others of eight without room under a
 * limit of 1.2 GiB.  There an arena reserves a 256th of the limit (at
 * least the small size), and grows by what it uses beyond it; a system
 * that refuses the reservation gets the small one. */
#define QX_ARENA_RESERVE ((uint64_t)1 << 30)
#define QX_ARENA_RESERVE_MIN ((uint64_t)1 << 20)

extern "C" {

uint8_t qx_lock_forkreg;
qx_lock_t qx_arlock;
qx_lock_t qx_leaflock;
uint8_t qx_asym;
static uint8_t qx_asymtried;
__thread qx_arena_t *qx_tarena __attribute__((tls_model("initial-exec")));
__thread qx_town_t qx_town __attribute__((tls_model("initial-exec")));

static qx_arena_t *qx_lastarena; /* tail of the arena list; null: only the library's */
static qx_arena_t *qx_poolfirst; /* arenas of threads that ended                      */
static int32_t qx_narenas;       /* arenas built for threads                          */
static unsigned qx_threadkey;
static uint8_t qx_keymade; /* 0 not tried, 1 made, 2 refused                   */

/* The calling thread's owned arena (see qx_town).  A thread's arena is
 * complete before it is claimed, and its quick limit no longer changes;
 * the library's arena may be claimed before its start-up settles the
 * limit, so the hit gets it from the owner's first full malloc after that
 * (qx_malloc_mtfull), read inside the owner's entry. */
static void qx_setowned(qx_arena_t *a) {
    qx_town.qx_owned = a;
    qx_town.qx_ownfast = a && a != &qx_arena ? (uint64_t)a->qx_maxfast : 0;
    if (a && qx_town.qx_boxoff == 0) qx_town.qx_boxoff = qx_inbox_pick();
}

/* The next of the lists 1 .. QX_NINBOX - 1 of qx_inbox, in turn. */
uint64_t qx_inbox_pick(void) {
    static uint32_t next;
    uint32_t i = 1 + __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) % (QX_NINBOX - 1);
    return i * sizeof(qx_inbox_t);
}

QX_INLINE void qx_lock_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* ------------------------------------------------------------------------
 * Locks.
 * ------------------------------------------------------------------------ */

/* The lock is held by another thread: spin a little, then sleep. */
static QX_COLD void qx_lock_wait(qx_lock_t *l) {
    for (int i = 0; i < QX_LOCK_SPIN; i++) {
        qx_lock_pause();
        if (__atomic_load_n(&l->qx_state, __ATOMIC_RELAXED) == 0) {
            int32_t z = 0;
            if (__atomic_compare_exchange_n(&l->qx_state, &z, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        }
    }
    while (__atomic_exchange_n(&l->qx_state, 2, __ATOMIC_ACQUIRE) != 0) qx_os_futexwait(&l->qx_state, 2);
}

static void qx_lock_reset(qx_lock_t *l) {
    __atomic_store_n(&l->qx_owner, 0, __ATOMIC_RELAXED);
    l->qx_depth = 0;
    __atomic_store_n(&l->qx_state, 0, __ATOMIC_RELEASE);
}

/* The profiler's stack walks are let out of the loader's object iteration
 * before anything is taken (they wait for no lock, and a thread inside the
 * iteration may wait for the stream list or an arena).  Then the stream-list
 * lock, the order the C library's own fork
 * keeps with its allocator: a thread in fflush(NULL) holds the list and
 * waits for a stream, whose holder may wait for an arena inside getline;
 * taking the arenas first and then waiting for the list would close that
 * circle. */
static void qx_lock_prepare(void) {
    qx_unwind_forkhold();
    qx_os_stdiolock();
    qx_lock_every();
    qx_prof_forklock();
}

static void qx_lock_parent(void) {
    qx_prof_forkunlock();
    qx_unlock_every();
    qx_os_stdiounlock();
    qx_unwind_forkparent();
}

static void qx_lock_child(void) {
    qx_reset_every();
    qx_unwind_forkchild();
    /* The C library resets the list lock itself only when the process had
     * threads; after a fork from a single thread it would stay taken. */
    qx_os_stdioreset();
}

static QX_COLD void qx_lock_register(void) {
    if (__atomic_exchange_n(&qx_lock_forkreg, 1, __ATOMIC_ACQ_REL)) return;
    qx_os_atfork(qx_lock_prepare, qx_lock_parent, qx_lock_child);
}

/* Everything qx_lock_enter does not do inline: the first registration, a
 * lock held by this thread (a nested entry) or by another one. */
void qx_lock_takeslow(qx_lock_t *l, uint64_t self) {
    if (QX_UNLIKELY(!__atomic_load_n(&qx_lock_forkreg, __ATOMIC_RELAXED))) qx_lock_register();
    int32_t z = 0;
    if (!__atomic_compare_exchange_n(&l->qx_state, &z, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        /* Only this thread ever stores its own identity, and it clears it
         * before it lets go: equal means this thread holds the lock. */
        if (__atomic_load_n(&l->qx_owner, __ATOMIC_RELAXED) == self) {
            l->qx_depth++;
            return;
        }
        qx_lock_wait(l);
    }
    __atomic_store_n(&l->qx_owner, self, __ATOMIC_RELAXED);
    l->qx_depth = 1;
}

void qx_lock_wake(qx_lock_t *l) { qx_os_futexwake(&l->qx_state, 1); }

/* ------------------------------------------------------------------------
 * Whole arenas.
 * ------------------------------------------------------------------------ */

/* The fence bit in every arena's stop word: from here on each owner
 * fences its own entry.  Atomic: holders change the count beside it under
 * each arena's lock, which this does not take. */
static void qx_fence_every(void) {
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a))
        __atomic_fetch_or(&a->qx_stop, QX_STOP_FENCE, __ATOMIC_SEQ_CST);
}

/* Lock holders of a have raised qx_stop: make the owner's count visible,
 * or make it see qx_stop (see qx_own_enter).
 *
 * A refused barrier (a seccomp rule installed after registration, a kernel
 * that withdrew it) is never taken as issued.  The owners fence themselves
 * from then on: the fence bit goes into every arena's stop word (qx_asym
 * leaves 1 first, so an arena linked meanwhile sets the bit itself), and
 * an owner inside an entry it began without a fence, or that read its stop
 * word before the bit, is made to pass a barrier all the same: lowering
 * the protection of a page every thread may have in its TLB makes the
 * kernel interrupt every processor running the process, and the interrupt
 * drains its stores (the flush page, x86_64).  Every holder that finds the
 * change under way (2) sets the bits and flushes too, so none goes on
 * before one flush has followed them; the last stores 0. */
static void qx_fence_owners(void) {
    uint8_t m = __atomic_load_n(&qx_asym, __ATOMIC_ACQUIRE);
    if (m == 1) {
        if (qx_os_membarrier() == 0) return;
        __atomic_store_n(&qx_asym, 2, __ATOMIC_SEQ_CST);
        m = 2;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (m == 2) {
        qx_fence_every();
        /* One flusher at a time: the page is written before each flush. */
        qx_lock_enter(&qx_leaflock);
        qx_os_flushall();
        qx_lock_leave(&qx_leaflock);
        __atomic_store_n(&qx_asym, 0, __ATOMIC_RELEASE);
    }
}

static void qx_wait_owner(qx_arena_t *a) {
    for (unsigned i = 0; __atomic_load_n(&a->qx_busy, __ATOMIC_ACQUIRE) != 0; i++) {
        if (i < 256)
            qx_lock_pause();
        else
            qx_os_yield();
    }
}

int qx_arena_take(qx_arena_t *a) {
    /* The owner inside one of its own entries has the arena already. */
    if (__atomic_load_n(&a->qx_ownerself, __ATOMIC_RELAXED) == qx_os_threadself() && a->qx_busy > 0) return 0;
    qx_lock_enter(&a->qx_lock);
    if (a->qx_lock.qx_depth > 1) return 1;
    __atomic_fetch_add(&a->qx_stop, 1, __ATOMIC_SEQ_CST);
    qx_fence_owners();
    qx_wait_owner(a);
    if (qx_remote_waiting(a)) qx_drain_remote(a);
    return 1;
}

void qx_arena_drop(qx_arena_t *a) {
    /* Dropped by the thread that took it: its lock held, and qx_stop raised
     * by its outermost take (a nested take, for one inside the owner's own
     * entry that queued on the lock, raises nothing). */
    QX_ASSERT(a->qx_lock.qx_depth >= 1 && (a->qx_lock.qx_depth > 1 || (a->qx_stop & ~QX_STOP_FENCE) > 0));
    if (a->qx_lock.qx_depth == 1) __atomic_fetch_sub(&a->qx_stop, 1, __ATOMIC_RELEASE);
    qx_lock_leave(&a->qx_lock);
}

/* Fork.  The order is fixed: the list lock, then the arenas in list order.
 * No arena joins the list while the list lock is held.  Every owner is
 * asked out at once, so one barrier serves them all. */
void qx_lock_every(void) {
    qx_lock_enter(&qx_arlock);
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        qx_lock_enter(&a->qx_lock);
        __atomic_fetch_add(&a->qx_stop, 1, __ATOMIC_SEQ_CST);
    }
    qx_fence_owners();
    uint64_t self = qx_os_threadself();
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a))
        if (!(__atomic_load_n(&a->qx_ownerself, __ATOMIC_RELAXED) == self && a->qx_busy > 0)) qx_wait_owner(a);
    /* Last: an owner on its way out may still need it. */
    qx_lock_enter(&qx_leaflock);
}

void qx_unlock_every(void) {
    qx_lock_leave(&qx_leaflock);
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        __atomic_fetch_sub(&a->qx_stop, 1, __ATOMIC_RELEASE);
        qx_lock_leave(&a->qx_lock);
    }
    qx_lock_leave(&qx_arlock);
}

void qx_reset_every(void) {
    /* Only the forking thread exists here, and it holds every lock: each
     * heap is as some thread left it between two calls.  The arenas of the
     * threads that are gone have no owner and wait for the child's new
     * threads; blocks freed to them are filed by whoever takes them. */
    qx_arena_t *mine = qx_tarena;
    uint64_t self = qx_os_threadself();
    qx_poolfirst = nullptr;
    /* Still the forking thread's if it owned one. */
    QX_ASSERT(!qx_towned || (qx_towned == mine && mine->qx_ownerself == self));
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        qx_lock_reset(&a->qx_lock);
        /* Nobody asks any more; the fence bit stays with the mode, the
         * slow bit with the fast path. */
        a->qx_stop &= QX_STOP_FENCE | QX_STOP_SLOW;
        a->qx_apooled = 0;
        a->qx_apool = nullptr;
        /* The marks the parent's threads held are nobody's here (the C
         * library gave the child an empty list of held robust locks). */
        if (a->qx_markmade) qx_os_markinit(a->qx_ownmark);
        if (a == mine && a->qx_ownerself == self) {
            if (a->qx_markmade) qx_os_markhold(a->qx_ownmark);
            continue;
        }
        a->qx_busy = 0;
        a->qx_ownerself = 0;
        if (a == &qx_arena) continue;
        a->qx_apooled = 1;
        a->qx_apool = qx_poolfirst;
        qx_poolfirst = a;
    }
    qx_setowned(mine && mine->qx_ownerself == self ? mine : nullptr);
    qx_lock_reset(&qx_leaflock);
    qx_lock_reset(&qx_arlock);
}

/* ------------------------------------------------------------------------
 * Arenas for threads.
 * ------------------------------------------------------------------------ */

/* Make the calling thread a's owner.  Taken under a's lock: a thread that
 * frees to an arena without owner files its block under that lock, and
 * must be done before the owner starts without it.  The owner mark is
 * held first, so an arena with an owner always has its mark held (or
 * abandoned, once that owner ended). */
static void qx_claim(qx_arena_t *a) {
    if (!a->qx_markmade) {
        qx_os_markinit(a->qx_ownmark);
        a->qx_markmade = 1;
    }
    qx_os_markhold(a->qx_ownmark);
    qx_lock_enter(&a->qx_lock);
    /* At most one owner: a claimed arena comes from the pool or is new. */
    QX_ASSERT(__atomic_load_n(&a->qx_ownerself, __ATOMIC_RELAXED) == 0);
    __atomic_store_n(&a->qx_ownerself, qx_os_threadself(), __ATOMIC_RELEASE);
    qx_lock_leave(&a->qx_lock);
}

/* On the pool, for the next thread that needs an arena (list lock held). */
static void qx_pool(qx_arena_t *a) {
    if (a == &qx_arena || a->qx_apooled) return;
    a->qx_apooled = 1;
    a->qx_apool = qx_poolfirst;
    qx_poolfirst = a;
}

/* A thread that had an arena ends (its key's destructor): the arena goes on
 * the pool.  The thread never takes an arena again: the C library may run
 * other keys' destructors after this one, and in a later round, or none
 * after its last, so an arena taken then might never be given back.  What
 * the thread allocates from here on it allocates as a guest of the
 * library's arena. */
static void qx_thread_end(void *v) {
    qx_arena_t *a = (qx_arena_t *)v;
    if (!a || a == &qx_arena) return;
    /* No hit path of this thread works on it from here on. */
    qx_setowned(nullptr);
    /* Give up the ownership under the arena's lock: from here on frees by
     * other threads take the lock and file their blocks at once, and what
     * they pushed before is filed now. */
    qx_lock_enter(&a->qx_lock);
    __atomic_store_n(&a->qx_ownerself, 0, __ATOMIC_RELEASE);
    qx_drain_remote(a);
    /* The caches settled: blocks held only by cached slots go back now. */
    qxq_unpin(a);
    qx_lock_leave(&a->qx_lock);
    qx_os_markdrop(a->qx_ownmark);
    qx_tarena = &qx_arena;
    qx_lock_enter(&qx_arlock);
    qx_pool(a);
    qx_lock_leave(&qx_arlock);
}

/* a's owner ended without giving it up (its first allocation came after
 * its key's last destructor round, or its key could not be set; or the
 * thread the process started with called pthread_exit): the arena loses
 * its owner, what was freed to it is filed, and it can serve another
 * thread.  List lock held.  1 when a was such an arena. */
static int qx_take_abandoned(qx_arena_t *a) {
    if (!a->qx_markmade || !__atomic_load_n(&a->qx_ownerself, __ATOMIC_ACQUIRE) || !qx_os_markabandoned(a->qx_ownmark))
        return 0;
    qx_lock_enter(&a->qx_lock);
    int ended = a->qx_ownerself != 0 && qx_os_markended(a->qx_ownmark);
    if (ended) {
        __atomic_store_n(&a->qx_ownerself, 0, __ATOMIC_RELEASE);
        a->qx_busy = 0;
        if (qx_remote_waiting(a)) qx_drain_remote(a);
    }
    qx_lock_leave(&a->qx_lock);
    return ended;
}

void qx_arena_abandoned(qx_arena_t *a) {
    qx_lock_enter(&qx_arlock);
    if (qx_take_abandoned(a)) qx_pool(a);
    qx_lock_leave(&qx_arlock);
}

/* The settings an arena for a thread takes from the library's arena: the
 * configuration record, the values derived from it, and the words mallopt
 * stores, copied before creation, which keeps them. */
static void qx_copysettings(qx_arena_t *to, const qx_arena_t *from) {
    __builtin_memcpy(&to->qx_config, &from->qx_config, sizeof(qx_config_t));
    to->qx_grain = from->qx_grain;
    to->qx_flbitmap = from->qx_flbitmap;
    to->qx_qlinear = from->qx_qlinear;
    to->qx_qblkcap = from->qx_qblkcap;
    to->qx_qcache = from->qx_qcache;
    to->qx_maxfast = from->qx_maxfast;
    qx_setfastok(to, to->qx_fastok);
    to->qx_mapuser = from->qx_mapuser;
    to->qx_nlockarg = from->qx_nlockarg;
    to->qx_nlock = from->qx_nlock;
    to->qx_giveback = from->qx_giveback;
    to->qx_hostdflt = from->qx_hostdflt;
    to->qx_hostbadfree = from->qx_hostbadfree;
    /* Whatever the configuration: the live data of a threaded program moves
     * between arenas, and each would keep what its own peak needed. */
    to->qx_retbound = 1;
    to->qx_resvp = from->qx_resvp;
}

/* A new arena over reserved address space, with configuration *from (the
 * library's arena's, copied while its lock was held).  Runs under the list
 * lock.  Null when the system refuses the memory. */
static qx_arena_t *qx_newarena(const qx_arena_t *from) {
    uint64_t page = uint64_t(qx_os_pagesize());
    uint64_t rec = qx_roundup(sizeof(qx_arena_t), page);
    /* A refused reservation (an address-space limit) is retried once,
     * small: halving until one fits would hand each new arena half of what
     * is left, and the rest of the program would find none. */
    uint64_t len = QX_ARENA_RESERVE, lim = qx_os_aslimit() / 256;
    if (lim < len) len = lim < QX_ARENA_RESERVE_MIN ? QX_ARENA_RESERVE_MIN : qx_roundup(lim, page);
    char *mem = (char *)qx_os_reserve(len);
    if (!mem) mem = (char *)qx_os_reserve(len = QX_ARENA_RESERVE_MIN);
    if (!mem) return nullptr;
    if (qx_os_commit(mem, rec) != 0) {
        qx_os_unmap(mem, len);
        return nullptr;
    }
    qx_arena_t *a = (qx_arena_t *)mem; /* zero pages, as creation requires */
    qx_copysettings(a, from);
    a->qx_cfgloaded = 1;
    a->qx_rsvcur = mem + rec;
    a->qx_rsvend = mem + len;
    if (!qx_acreate(a, sizeof(qx_arena_t), 0, 0, &qx_os_mapgrow)) {
        qx_os_unmap(mem, len);
        return nullptr;
    }
    a->qx_inited = 1;
    /* Its fast path is off until its first entry has run the start-up
     * steps: the hits see that in its stop word. */
    qx_setfastok(a, a->qx_fastok);
    a->qx_aindex = ++qx_narenas;
    /* Complete before it is linked: walks of the list take no lock. */
    qx_arena_t *tail = qx_lastarena ? qx_lastarena : &qx_arena;
    __atomic_store_n(&tail->qx_anext, a, __ATOMIC_SEQ_CST);
    qx_lastarena = a;
    /* Holders that can no longer fence the owners set the fence bit in the
     * arenas they find on the list, after they let qx_asym leave 1: either
     * they find this one, or it sees qx_asym changed. */
    if (__atomic_load_n(&qx_asym, __ATOMIC_SEQ_CST) != 1)
        __atomic_fetch_or(&a->qx_stop, QX_STOP_FENCE, __ATOMIC_SEQ_CST);
    return a;
}

qx_arena_t *qx_mine_slow(void) {
    /* The very first lock of the process registers the fork handlers,
     * which may allocate: that nested call may already have given this
     * thread its arena. */
    qx_lock_enter(&qx_arlock);
    qx_arena_t *a = qx_tarena;
    if (a) {
        qx_lock_leave(&qx_arlock);
        return a;
    }
    /* Before any thread owns an arena: whether lock holders can fence the
     * owners, or the owners fence themselves. */
    if (!qx_asymtried) {
        /* The fallback's flush page is mapped now: a refused barrier must
         * not have to find memory. */
        qx_asym = qx_os_membarrier_register() == 0 && qx_os_flushinit() == 0 ? 1 : 0;
        qx_asymtried = 1;
        if (!qx_asym) qx_fence_every();
    }
    qx_arena_t *m = &qx_arena;
    int ready = 1;
    if (qx_os_ismainthread()) {
        a = m;
    } else {
        if (!qx_keymade) qx_keymade = qx_os_threadkey(&qx_threadkey, qx_thread_end) == 0 ? 1 : 2;
        if (qx_keymade == 1 && !qx_poolfirst) {
            /* Before a new arena: one whose thread ended without giving it
             * up.  So every arena has a live owner, is on the pool or is
             * the library's: arenas never outnumber the threads alive at
             * once plus the first. */
            for (qx_arena_t *b = qx_nextarena(m); b; b = qx_nextarena(b))
                if (qx_take_abandoned(b)) {
                    qx_pool(b);
                    break;
                }
        }
        if (qx_keymade == 1 && qx_poolfirst) {
            a = qx_poolfirst;
            qx_poolfirst = a->qx_apool;
            a->qx_apool = nullptr;
            a->qx_apooled = 0;
        } else if (qx_keymade == 1) {
            /* The library's arena first: its configuration is every arena's. */
            static qx_arena_t cfg; /* only ever used under the list lock */
            {
                QX_ARENA_WHOLE(m);
                ready = m->qx_inited || qx_doaction(m, QX_ACTION_READY);
                if (ready) qx_copysettings(&cfg, m);
            }
            if (ready) a = qx_newarena(&cfg);
        }
    }
    if (a) {
        qx_claim(a);
        qx_setowned(a);
    }
    qx_lock_leave(&qx_arlock);
    /* Without a key the arena could not be handed back at the thread's end,
     * and without memory there is none: such a thread works on the
     * library's arena as a guest, taking it whole for every call.  A
     * library arena not started yet (a nested call during its start-up) is
     * no answer for good: the next call tries again. */
    if (!a) return ready ? (qx_tarena = m) : m;
    qx_tarena = a;
    /* Setting the key may allocate (keys beyond the first few): this thread
     * already has its arena then. */
    if (a != m) qx_os_setthreadkey(qx_threadkey, a);
    return a;
}

} /* extern "C" */
