/*
 * qx_platform.h - the thin layer between the allocator and the system.
 *
 * Every system call the allocator makes goes through here, so that the
 * rest of the code states what it needs (a growth step, a probe of one
 * byte, a mapping) rather than how Linux provides it.  Nothing here
 * allocates, except that the C library's thread-key and fork-handler
 * registrations may call malloc (see qx_platform.cpp).
 */
#ifndef QX_PLATFORM_H
#define QX_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct qx_arena_t;

/* Heap growth through the program break, behind the callback signature.
 * Counts that the kernel would read as negative are refused.  When the
 * break lies below the arena's heap end (memory was added above it), or
 * the break cannot move, the bytes come from an anonymous mapping above the
 * heap end (above the break for the first region) instead. */
void *qx_os_sbrk(int64_t n, struct qx_arena_t *arena) __attribute__((visibility("hidden")));

/* 1 when the byte at p can be written, 0 when the kernel reports EFAULT.
 * The probe may overwrite the byte; it never faults. */
int qx_os_writable(void *p) __attribute__((visibility("hidden")));

/* 1 when the page holding p is mapped, 0 when it is not; touches nothing.
 * (A mapped page without read access still counts as mapped.) */
int qx_os_mapped(const void *p) __attribute__((visibility("hidden")));
/* 1 when every page of [p, p + len) (page-aligned) is mapped. */
int qx_os_mappedrange(const void *p, uint64_t len) __attribute__((visibility("hidden")));

/* The calling thread's error number. */
int qx_os_geterrno(void) __attribute__((visibility("hidden")));
void qx_os_seterrno(int e) __attribute__((visibility("hidden")));

int64_t qx_os_pagesize(void) __attribute__((visibility("hidden")));

/* The stack walk's view of memory.  qx_os_stacktop: an address above sp
 * such that [sp, it) is the calling thread's stack, mapped (0 when sp lies
 * on a stack it cannot place: a signal stack, one of the program's own);
 * qx_os_objects: the C library's iteration over the loaded objects (its
 * callbacks run one at a time, under the loader's lock). */
uintptr_t qx_os_stacktop(uintptr_t sp) __attribute__((visibility("hidden")));
/* len bytes of fresh zero pages of its own (null when refused). */
void *qx_os_mapmem(uint64_t len) __attribute__((visibility("hidden")));
struct dl_phdr_info;
int qx_os_objects(int (*fn)(struct dl_phdr_info *, size_t, void *), void *ctx) __attribute__((visibility("hidden")));

/* Raw output on a descriptor: one write(2), result ignored. */
void qx_os_write(int fd, const void *buf, uint64_t len) __attribute__((visibility("hidden")));

/* No system call the library makes may end the calling thread: a thread
 * cancelled inside the library would leave its locks held and its arena
 * counted busy.  The platform layer's own calls are raw system calls or C
 * library calls that are no cancellation points (the break, mappings,
 * futex, membarrier, yield); around the standard error stream's output
 * (formatted warnings and configuration reports) cancellation is turned
 * off: qx_os_nocancel returns the state to give qx_os_cancelrestore. */
int qx_os_nocancel(void) __attribute__((visibility("hidden")));
void qx_os_cancelrestore(int old) __attribute__((visibility("hidden")));

/* The zero device and fixed mappings. */
int qx_os_openzero(void) __attribute__((visibility("hidden")));
/* Map len bytes of fd privately at exactly addr, never over an existing
 * mapping: (void *)-1 when the range is taken or memory is short. */
void *qx_os_mapfixed(void *addr, uint64_t len, int fd) __attribute__((visibility("hidden")));
int qx_os_unmap(void *addr, uint64_t len) __attribute__((visibility("hidden")));
/* Drop the pages of [addr, addr + len) (page-aligned) from memory while
 * keeping the mapping: they read as zeros when touched again.  0 when done,
 * -1 when the system refused (the memory is then as it was); the caller's
 * error number is kept. */
int qx_os_release(void *addr, uint64_t len) __attribute__((visibility("hidden")));
/* Bytes of [addr, addr + len) (page-aligned) whose pages are resident;
 * len when the system cannot tell. */
uint64_t qx_os_resident(void *addr, uint64_t len) __attribute__((visibility("hidden")));
/* Milliseconds of a coarse monotonic clock (never 0). */
uint64_t qx_os_msnow(void) __attribute__((visibility("hidden")));

/* End the process with a core image (SIGABRT with the default action). */
[[noreturn]] void qx_os_abort(void) __attribute__((visibility("hidden")));
[[noreturn]] void qx_os_exit(int status) __attribute__((visibility("hidden")));

/* The lock hook called by mallopt command 8: a routine taking the lock
 * argument and returning the lock word.  Null in both builds (the locked
 * build's arena locks are its own, not this hook's), so command 8 returns
 * -1; the unit tests install one to drive the command. */
typedef int64_t (*qx_nlock_fn)(int64_t arg);
extern qx_nlock_fn qx_os_nlock __attribute__((visibility("hidden")));

/* Arenas built for threads: a range of address space reserved without
 * memory behind it (null when refused), and growth that commits the next
 * part of it, sbrk-like, then maps at or above the heap end once the range
 * is used up. */
void *qx_os_reserve(uint64_t len) __attribute__((visibility("hidden")));
/* The process's address-space limit in bytes (UINT64_MAX when there is
 * none). */
uint64_t qx_os_aslimit(void) __attribute__((visibility("hidden")));
int qx_os_commit(void *addr, uint64_t len) __attribute__((visibility("hidden")));
void *qx_os_mapgrow(int64_t n, struct qx_arena_t *arena) __attribute__((visibility("hidden")));

#ifdef QX_THREADS
/* The locked build only: what the arena locks, the leaf lock and the owner
 * protocol need from the system. */

/* Sleep while *word holds val; may return early (a wake, a signal, a value
 * already changed).  The caller's error number is kept. */
void qx_os_futexwait(int32_t *word, int32_t val) __attribute__((visibility("hidden")));
/* Wake up to n threads sleeping on word. */
void qx_os_futexwake(int32_t *word, int32_t n) __attribute__((visibility("hidden")));

/* The calling thread's identity: never 0 for a running thread, unique
 * among the running threads.  On x86_64 the thread pointer (%fs:0, which
 * holds its own address) is the thread's control block, the very value
 * pthread_self() returns, read without a call.  Read afresh at each use
 * (volatile): one load is cheaper than a register kept across a body. */
#if defined(__x86_64__)
static inline __attribute__((always_inline)) uint64_t qx_os_threadself(void) {
    uint64_t self;
    __asm__ volatile("mov %%fs:0, %0" : "=r"(self));
    return self;
}
#else
uint64_t qx_os_threadself(void) __attribute__((visibility("hidden")));
#endif

/* Process-wide barrier: registration (0 on success), then a call that makes
 * every running thread of the process pass a full memory barrier. */
int qx_os_membarrier_register(void) __attribute__((visibility("hidden")));
/* 0 when the barrier was issued, -1 when the system refused it. */
int qx_os_membarrier(void) __attribute__((visibility("hidden")));
/* The same barrier by other means, for when membarrier is refused: every
 * processor running a thread of the process is interrupted (a TLB flush
 * of the flush page, mapped once by qx_os_flushinit, 0 on success).  The
 * caller lets one thread at a time flush. */
int qx_os_flushinit(void) __attribute__((visibility("hidden")));
void qx_os_flushall(void) __attribute__((visibility("hidden")));
/* Give the processor to another thread. */
void qx_os_yield(void) __attribute__((visibility("hidden")));

/* Routines run around fork: prepare in the forking thread before the fork,
 * parent after it in the parent, child in the child. */
int qx_os_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void))
    __attribute__((visibility("hidden")));

/* The C library's lock on its list of streams (recursive), taken before
 * the allocator's lock around fork: fflush(NULL) holds it while it waits
 * for each stream's lock, and a thread holding a stream's lock may be
 * waiting for the allocator's inside getline.  Without the C library's
 * routines these do nothing. */
void qx_os_stdiolock(void) __attribute__((visibility("hidden")));
void qx_os_stdiounlock(void) __attribute__((visibility("hidden")));
/* In the child of a fork: the list lock free again. */
void qx_os_stdioreset(void) __attribute__((visibility("hidden")));

/* 1 in the thread the process started with (its thread id is the process
 * id). */
int qx_os_ismainthread(void) __attribute__((visibility("hidden")));

/* A per-thread key whose destructor runs when a thread that set it ends
 * (0 on success), and setting the calling thread's value. */
int qx_os_threadkey(unsigned *key, void (*dtor)(void *)) __attribute__((visibility("hidden")));
void qx_os_setthreadkey(unsigned key, void *value) __attribute__((visibility("hidden")));

/* An owner mark: a robust lock that an arena's owning thread holds while
 * it owns the arena.  When a thread ends holding one, the kernel marks it
 * abandoned: that is how an arena whose thread ended without giving it up
 * (an allocation after the thread's last key destructor) is found.  The
 * record is QX_MARKSIZE bytes at m, 8-aligned.  init sets it up free
 * (also over one a thread of the parent held, in a fork child); hold and
 * drop are the calling thread's; ended is 1 when its holder ended without
 * dropping it, and leaves it free again. */
void qx_os_markinit(void *m) __attribute__((visibility("hidden")));
void qx_os_markhold(void *m) __attribute__((visibility("hidden")));
void qx_os_markdrop(void *m) __attribute__((visibility("hidden")));
int qx_os_markended(void *m) __attribute__((visibility("hidden")));
/* One load: the kernel's abandoned bit in the lock word (a hint; ended
 * decides). */
static inline __attribute__((always_inline)) int qx_os_markabandoned(const void *m) {
    return (__atomic_load_n((const int32_t *)m, __ATOMIC_RELAXED) & 0x40000000) != 0;
}
/* One load: 1 while a thread that has not ended holds the mark (the lock
 * word holds its identity, without the abandoned bit); 0 for a free mark,
 * one never set up (zero memory) and an abandoned one. */
static inline __attribute__((always_inline)) int qx_os_markheld(const void *m) {
    int32_t w = __atomic_load_n((const int32_t *)m, __ATOMIC_RELAXED);
    return w != 0 && !(w & 0x40000000);
}

#endif /* QX_THREADS */

/* The C library's own note that the process has never started a second
 * thread.  It turns false in pthread_create before the new thread exists,
 * so a thread that reads true is alone in the process. */
extern char __libc_single_threaded __attribute__((visibility("default")));
static inline __attribute__((always_inline)) int qx_os_onethread(void) {
    return __atomic_load_n(&__libc_single_threaded, __ATOMIC_RELAXED) != 0;
}

/* The unlocked library (libQXmalloc_st.so) keeps no lock: a second thread
 * that allocates would damage the heap silently, far from the cause.  It
 * stops the process instead, with one line on descriptor 2 naming the
 * library to use: in thread creation (which it takes over), before the
 * thread exists, and, for threads the C library starts on its own, at the
 * allocator's slow paths once the one-thread flag has turned false. */
#if !defined(QX_THREADS) && !defined(QX_NO_OVERRIDE)
[[noreturn]] void qx_os_st_threaded(void) __attribute__((visibility("hidden"), cold));
#define QX_ST_ONETHREAD()                                                                                              \
    do {                                                                                                               \
        if (__builtin_expect(!qx_os_onethread(), 0)) qx_os_st_threaded();                                              \
    } while (0)
#else
#define QX_ST_ONETHREAD()                                                                                              \
    do {                                                                                                               \
    } while (0)
#endif

} /* extern "C" */

#endif /* QX_PLATFORM_H */
