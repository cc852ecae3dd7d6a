/*
 * qx_lock.cpp - the process lock of the locked build (libQXmalloc.so).
 *
 * One lock serialises every entry point of the library, so a program may
 * call it from any number of threads.  The unlocked library
 * (libQXmalloc_st.so) does not contain this unit and takes no lock at all.
 *
 * The lock word is a futex word: 0 free, 1 held, 2 held with (possibly)
 * sleeping waiters.  Taking it is one compare-and-swap when it is free;
 * otherwise a short spin watches for the holder to leave (entry points are
 * short), and after that the taker marks the word 2 and sleeps in the
 * kernel until a release that saw 2 wakes one sleeper.  A thread that wakes
 * sets 2 again when it takes the lock, as it cannot know whether others
 * still sleep; the cost is at most one spare wake.
 *
 * Recursion: entry points call each other and the C library's formatted
 * output on the bad-free warning path may allocate, on the same thread,
 * while the lock is held.  The holder's identity and an entry count make
 * that a count step instead of a deadlock.
 *
 * Fork: a child has only the forking thread.  Without care it could inherit
 * the lock held by a thread that does not exist there, or a heap halfway
 * through an update.  The fork handlers take the C library's stream-list
 * lock and then ours before the fork (nobody is then inside the library),
 * release both in the parent and reset both in the child.  They are registered once, by the first thread that
 * takes the lock, before it takes it: registering may allocate, and the
 * C library holds its own fork-handler lock while it runs the handlers of a
 * concurrent fork, which may allocate too.
 *
 * _mallopt commands 8 and 200 only store the lock words of the arena
 * (qx_nlockarg, qx_nlock) as they do in the unlocked build; they neither
 * install nor replace this lock, which is the library's own.
 */
#include "qx_platform.h"
#include "qx_records.h"

/* Spin steps before sleeping: a few hundred nanoseconds, about the length
 * of a typical entry point. */
#define QX_LOCK_SPIN 128

extern "C" {

qx_lock_t qx_biglock;
uint8_t qx_lock_forkreg;

QX_INLINE void qx_lock_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* Every lock of the library: taken, let go, and reset in a child where
 * only the forking thread exists. */
static void qx_lock_takeall(void) { qx_lock_take(); }

static void qx_lock_dropall(void) { qx_lock_drop(); }

static void qx_lock_resetall(void) {
    /* The forking thread holds the lock taken by prepare: the heap is as
     * that thread left it between two calls. */
    qx_lock_t *l = &qx_biglock;
    __atomic_store_n(&l->qx_owner, 0, __ATOMIC_RELAXED);
    l->qx_depth = 0;
    __atomic_store_n(&l->qx_state, 0, __ATOMIC_RELEASE);
}

/* The stream-list lock comes first, the order the C library's own fork
 * keeps with its allocator: a thread in fflush(NULL) holds the list and
 * waits for a stream, whose holder may wait for us inside getline; taking
 * ours first and then waiting for the list would close that circle. */
static void qx_lock_prepare(void) {
    qx_os_stdiolock();
    qx_lock_takeall();
}

static void qx_lock_parent(void) {
    qx_lock_dropall();
    qx_os_stdiounlock();
}

static void qx_lock_child(void) {
    qx_lock_resetall();
    /* The C library resets the list lock itself only when the process had
     * threads; after a fork from a single thread it would stay taken. */
    qx_os_stdioreset();
}

static QX_COLD void qx_lock_register(void) {
    if (__atomic_exchange_n(&qx_lock_forkreg, 1, __ATOMIC_ACQ_REL)) return;
    qx_os_atfork(qx_lock_prepare, qx_lock_parent, qx_lock_child);
}

/* The lock is held by another thread: spin a little, then sleep. */
static QX_COLD void qx_lock_wait(qx_lock_t *l) {
    for (int i = 0; i < QX_LOCK_SPIN; i++) {
        qx_lock_pause();
        if (__atomic_load_n(&l->qx_state, __ATOMIC_RELAXED) == 0) {
            int32_t z = 0;
            if (__atomic_compare_exchange_n(&l->qx_state, &z, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
        }
    }
    while (__atomic_exchange_n(&l->qx_state, 2, __ATOMIC_ACQUIRE) != 0) qx_os_futexwait(&l->qx_state, 2);
}

/* Everything qx_lock_enter does not do inline: the first registration, a
 * lock held by this thread (a nested entry) or by another one. */
void qx_lock_takeslow(uint64_t self) {
    if (QX_UNLIKELY(!__atomic_load_n(&qx_lock_forkreg, __ATOMIC_RELAXED))) qx_lock_register();
    qx_lock_t *l = &qx_biglock;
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

void qx_lock_wake(void) { qx_os_futexwake(&qx_biglock.qx_state, 1); }

void qx_lock_take(void) { qx_lock_enter(); }

void qx_lock_drop(void) { qx_lock_leave(); }

} /* extern "C" */
