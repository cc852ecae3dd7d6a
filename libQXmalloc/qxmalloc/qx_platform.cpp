/*
 * qx_platform.cpp - Linux implementations of the platform layer.
 *
 * Invariants kept here: nothing allocates but the C library's thread-key
 * and fork-handler registrations, which may call malloc (their callers are
 * ready for that nested call); no call made here is a cancellation point
 * (the zero device is opened and reports are written with the raw system
 * calls, and cancellation is off around standard-error stream output); the
 * futex calls and the report write keep the caller's error number.
 *
 * The writability probe: the C library's gethostname copies the name out of
 * a uname record in user space, so an unwritable buffer faults instead of
 * failing.  getrandom(2) writes its bytes from the kernel and reports an
 * unwritable buffer as EFAULT, which is the one-byte test we need.
 */
#include "qx_platform.h"
#include "qx_records.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <pthread.h>
#include <link.h>
#include <sys/auxv.h>
#ifdef QX_THREADS
#include <linux/futex.h>
#include <sched.h>
#endif

extern "C" {

qx_nlock_fn qx_os_nlock = nullptr;

/* n bytes of fresh zero pages at the lowest free address tried at or above
 * end: end itself first (the heap stays one piece), then end plus 2, 4, 8,
 * ... pages up to the top of the user address space, since the range just
 * above a mapped buffer is usually taken by the mappings made before it. */
static void *qx_os_mapabove(char *end, uint64_t n) {
    const uintptr_t top = uintptr_t(1) << 47, page = uintptr_t(getpagesize());
    uintptr_t base = ((uintptr_t)end + page - 1) & ~(page - 1);
    for (int k = 0; k < 47; k++) {
        uintptr_t at = base + (k ? page << k : 0);
        if (at < base || at >= top || n > top - at) break;
        void *m = mmap((void *)at, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m == (void *)at) return m;
        /* A kernel that does not know the flag takes the address as a hint. */
        if (m != MAP_FAILED) munmap(m, n);
    }
    return nullptr;
}

void *qx_os_sbrk(int64_t n, struct qx_arena_t *a) {
    if (n < 0) {
        errno = ENOMEM;
        return (void *)-1;
    }
    /* The heap only grows upward, and memory added above the program break
     * (addmem of a mapped buffer) puts its end there: the break's bytes are
     * then of no use to it.  The same amount is mapped at or above the heap
     * end instead, right at it when that range is free, so the heap stays
     * one piece.  (sbrk(0) only reads the C library's cached break.) */
    char *end = a ? a->qx_heapend : nullptr;
    int e = errno;
    if (!end || n == 0 || (char *)sbrk(0) >= end) {
        void *r = sbrk((intptr_t)n);
        if (r != (void *)-1 || n == 0) return r;
        /* The break cannot move (a mapping right above it, a data limit),
         * while the system may well have memory: map it above the heap end,
         * or above the break for the first region.  The heap joins a piece
         * that does not follow it with a gap block, as for any other. */
        if (!end) end = (char *)sbrk(0);
        errno = e;
    }
    void *m = qx_os_mapabove(end, (uint64_t)n);
    if (!m) {
        errno = ENOMEM;
        return (void *)-1;
    }
    errno = e;
    return m;
}

int qx_os_writable(void *p) {
    /* GRND_NONBLOCK: a pool not yet initialised reports EAGAIN without
     * touching the byte; only EFAULT means "not writable". */
    long r = syscall(SYS_getrandom, p, 1, 0x0001 /* GRND_NONBLOCK */);
    return !(r == -1 && errno == EFAULT);
}

int qx_os_mappedrange(const void *p, uint64_t len) {
    const uint64_t pg = uint64_t(getpagesize());
    unsigned char vec[256];
    const char *c = static_cast<const char *>(p);
    int e = errno, r = 0;
    while (len && r == 0) {
        uint64_t k = len < sizeof vec * pg ? len : sizeof vec * pg;
        r = mincore(const_cast<char *>(c), k, vec);
        c += k;
        len -= k;
    }
    errno = e;
    return r == 0;
}

int qx_os_mapped(const void *p) {
    uintptr_t pg = uintptr_t(getpagesize());
    return qx_os_mappedrange(reinterpret_cast<const void *>(uintptr_t(p) & ~(pg - 1)), pg);
}

int qx_os_geterrno(void) { return errno; }
void qx_os_seterrno(int e) { errno = e; }

int64_t qx_os_pagesize(void) { return getpagesize(); }

/* A thread the C library started keeps its control block (where the
 * thread pointer, %fs:0, points) at the top of its stack's mapping, above
 * its static TLS and its stack: [sp, tp) is that mapping.  The process's
 * first thread runs on the stack the kernel made, at whose top lies the
 * program's file name (AT_EXECFN); the kernel keeps other mappings at least
 * 128 MiB below it, so an sp within that distance is on that stack. */
uintptr_t qx_os_stacktop(uintptr_t sp) {
    uintptr_t tp;
    __asm__("mov %%fs:0, %0" : "=r"(tp));
    if (sp < tp && tp - sp <= (uintptr_t(1) << 30)) return tp;
    static uintptr_t top;
    uintptr_t t = __atomic_load_n(&top, __ATOMIC_RELAXED);
    if (!t) {
        t = uintptr_t(getauxval(AT_EXECFN)) & ~uintptr_t(7);
        __atomic_store_n(&top, t, __ATOMIC_RELAXED);
    }
    if (sp < t && t - sp <= (uintptr_t(128) << 20)) return t;
    return 0;
}

void *qx_os_mapmem(uint64_t len) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int qx_os_objects(int (*fn)(struct dl_phdr_info *, size_t, void *), void *ctx) { return dl_iterate_phdr(fn, ctx); }

/* The C library's write and open are cancellation points: a thread with a
 * cancellation pending would end inside them, with the library's locks
 * held and its arena counted busy for good.  The raw system calls are
 * not. */
void qx_os_write(int fd, const void *buf, uint64_t len) {
    int e = errno;
    syscall(SYS_write, fd, buf, len);
    errno = e;
}

int qx_os_openzero(void) { return (int)syscall(SYS_openat, AT_FDCWD, "/dev/zero", O_RDWR | O_CLOEXEC); }

int qx_os_nocancel(void) {
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}

void qx_os_cancelrestore(int old) { pthread_setcancelstate(old, nullptr); }

void *qx_os_mapfixed(void *addr, uint64_t len, int fd) {
    /* The hole left by recycle is not reserved: the process may have mapped
     * something else there since.  NOREPLACE refuses (EEXIST) instead of
     * silently replacing that mapping with zero pages. */
    int e = errno;
    void *p = mmap(addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
    errno = e;
    return p;
}

int qx_os_unmap(void *addr, uint64_t len) { return munmap(addr, len); }

uint64_t qx_os_resident(void *addr, uint64_t len) {
    const uint64_t pg = uint64_t(getpagesize());
    /* 8 MiB of 4 KiB pages a call: the return passes ask about free blocks
     * of several MiB at every step. */
    unsigned char vec[2048];
    uint64_t n = 0;
    char *p = static_cast<char *>(addr);
    int e = errno;
    while (len) {
        uint64_t k = len < sizeof vec * pg ? len : sizeof vec * pg;
        if (mincore(p, k, vec) != 0) {
            n += len;
            break;
        }
        for (uint64_t i = 0; i < k / pg; i++) n += (vec[i] & 1) ? pg : 0;
        p += k;
        len -= k;
    }
    errno = e;
    return n;
}

uint64_t qx_os_msnow(void) {
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return 1;
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000 + 1;
}

int qx_os_release(void *addr, uint64_t len) {
    int e = errno;
    int r = madvise(addr, len, MADV_DONTNEED);
    errno = e;
    return r == 0 ? 0 : -1;
}

void *qx_os_reserve(uint64_t len) {
    int e = errno;
    void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    errno = e;
    return p == MAP_FAILED ? nullptr : p;
}

uint64_t qx_os_aslimit(void) {
    struct rlimit rl;
    int e = errno;
    int r = getrlimit(RLIMIT_AS, &rl);
    errno = e;
    return r != 0 || rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(rl.rlim_cur);
}

int qx_os_commit(void *addr, uint64_t len) {
    int e = errno;
    int r = mprotect(addr, len, PROT_READ | PROT_WRITE);
    errno = e;
    return r;
}

void *qx_os_mapgrow(int64_t n, struct qx_arena_t *a) {
    if (n < 0) {
        errno = ENOMEM;
        return (void *)-1;
    }
    /* The reserved range serves while the heap still ends where its used
     * part ends: growth then stays one piece. */
    char *cur = a->qx_rsvcur;
    if ((!a->qx_heapend || a->qx_heapend == cur) && a->qx_rsvend - cur >= n && qx_os_commit(cur, uint64_t(n)) == 0) {
        a->qx_rsvcur = cur + n;
        return cur;
    }
    int e = errno;
    void *m = qx_os_mapabove(a->qx_heapend ? a->qx_heapend : a->qx_rsvend, (uint64_t)n);
    if (!m) {
        errno = ENOMEM;
        return (void *)-1;
    }
    errno = e;
    return m;
}

void qx_os_abort(void) {
    /* The application may catch or block SIGABRT; the report must still end
     * the process with a core image. */
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGABRT);
    _exit(134);
}

void qx_os_exit(int status) {
    /* exit flushes the streams, through cancellation points. */
    qx_os_nocancel();
    exit(status);
}

#if !defined(QX_THREADS) && !defined(QX_NO_OVERRIDE)
void qx_os_st_threaded(void) {
    static const char msg[] = "QXmalloc: this program starts threads, and libQXmalloc_st.so serves only programs "
                              "that never do: use libQXmalloc.so\n";
    qx_os_write(2, msg, sizeof msg - 1);
    qx_os_abort();
}

/* The program's thread creation, exported so that it takes the C
 * library's place: the process stops before a second thread exists. */
__attribute__((visibility("default"))) int pthread_create(pthread_t *__restrict, const pthread_attr_t *__restrict,
                                                          void *(*)(void *), void *__restrict) __THROWNL {
    qx_os_st_threaded();
}
#endif

#ifdef QX_THREADS
void qx_os_futexwait(int32_t *word, int32_t val) {
    /* EAGAIN (the word changed) and EINTR are normal: the caller looks at
     * the word again.  Neither may leak into the application's errno. */
    int e = errno;
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
    errno = e;
}

void qx_os_futexwake(int32_t *word, int32_t n) {
    int e = errno;
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
    errno = e;
}

#if !defined(__x86_64__)
uint64_t qx_os_threadself(void) { return (uint64_t)pthread_self(); }
#endif

/* The commands of membarrier(2) (linux/membarrier.h). */
#define QX_MEMBARRIER_PRIVATE_EXPEDITED (1 << 3)
#define QX_MEMBARRIER_REGISTER_PRIVATE_EXPEDITED (1 << 4)

int qx_os_membarrier_register(void) {
    int e = errno;
    long r = syscall(SYS_membarrier, QX_MEMBARRIER_REGISTER_PRIVATE_EXPEDITED, 0, 0);
    errno = e;
    return r == 0 ? 0 : -1;
}

int qx_os_membarrier(void) {
    int e = errno;
    long r = syscall(SYS_membarrier, QX_MEMBARRIER_PRIVATE_EXPEDITED, 0, 0);
    errno = e;
    return r == 0 ? 0 : -1;
}

static volatile char *qx_flushpage;

int qx_os_flushinit(void) {
    int e = errno;
    void *p = mmap(nullptr, size_t(getpagesize()), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = e;
    if (p == MAP_FAILED) return -1;
    qx_flushpage = (volatile char *)p;
    return 0;
}

void qx_os_flushall(void) {
    /* The write makes the page present and writable in this thread's page
     * table; taking the write permission away then has to flush it from
     * every processor that may cache it, by interrupting each one that
     * runs a thread of the process.  (A processor that runs none has gone
     * through a context switch since, a full barrier too.) */
    int e = errno;
    qx_flushpage[0] = 1;
    mprotect((void *)qx_flushpage, size_t(getpagesize()), PROT_READ);
    mprotect((void *)qx_flushpage, size_t(getpagesize()), PROT_READ | PROT_WRITE);
    errno = e;
}

void qx_os_yield(void) {
    int e = errno;
    sched_yield();
    errno = e;
}

int qx_os_ismainthread(void) { return syscall(SYS_gettid) == getpid(); }

int qx_os_threadkey(unsigned *key, void (*dtor)(void *)) {
    pthread_key_t k;
    int r = pthread_key_create(&k, dtor);
    if (r == 0) *key = unsigned(k);
    return r;
}

void qx_os_setthreadkey(unsigned key, void *value) { pthread_setspecific(pthread_key_t(key), value); }

/* The mark is a robust mutex: the kernel walks an ending thread's list of
 * held robust mutexes and sets the owner-died bit in each lock word before
 * the thread's joiners wake. */
static_assert(sizeof(pthread_mutex_t) <= QX_MARKSIZE && alignof(pthread_mutex_t) <= 8, "owner mark size");
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "the lock word leads the mark");

void qx_os_markinit(void *m) {
    pthread_mutexattr_t at;
    pthread_mutexattr_init(&at);
    pthread_mutexattr_setrobust(&at, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init((pthread_mutex_t *)m, &at);
    pthread_mutexattr_destroy(&at);
}

void qx_os_markhold(void *m) {
    int e = errno;
    if (pthread_mutex_lock((pthread_mutex_t *)m) == EOWNERDEAD) pthread_mutex_consistent((pthread_mutex_t *)m);
    errno = e;
}

void qx_os_markdrop(void *m) {
    int e = errno;
    pthread_mutex_unlock((pthread_mutex_t *)m);
    errno = e;
}

int qx_os_markended(void *m) {
    int e = errno, r = pthread_mutex_trylock((pthread_mutex_t *)m);
    if (r == EOWNERDEAD) pthread_mutex_consistent((pthread_mutex_t *)m);
    if (r == 0 || r == EOWNERDEAD) pthread_mutex_unlock((pthread_mutex_t *)m);
    errno = e;
    return r == EOWNERDEAD;
}

int qx_os_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void)) {
    return pthread_atfork(prepare, parent, child);
}

/* The C library's fork runs the prepare handlers before it takes the
 * stream-list lock itself, and takes its own allocator's lock after it;
 * in the child it resets the list lock only when the process had threads.
 * Weak: a C library without these leaves the calls out. */
extern "C" void _IO_list_lock(void) __attribute__((weak));
extern "C" void _IO_list_unlock(void) __attribute__((weak));
extern "C" void _IO_list_resetlock(void) __attribute__((weak));

void qx_os_stdiolock(void) {
    if (_IO_list_lock) _IO_list_lock();
}

void qx_os_stdiounlock(void) {
    if (_IO_list_unlock) _IO_list_unlock();
}

void qx_os_stdioreset(void) {
    if (_IO_list_resetlock) _IO_list_resetlock();
}
#endif /* QX_THREADS */

} /* extern "C" */
