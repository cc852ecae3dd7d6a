/*
 * threads_hammer_driver.cpp - whole-arena calls and fork while other
 * threads stay on the quick hit paths (the locked build).
 *
 *   threads_hammer_driver OPS THREADS [nomembarrier=start|midway]
 *
 * THREADS threads each run OPS steps on their own arena's quick paths: a
 * ring of 256 pattern-filled blocks of 1..1024 bytes in which each step
 * frees the oldest block (its pattern checked first) and allocates one in
 * its place, plus a malloc+free pair; one step in 64 hands a block to the
 * next thread, which frees it (a remote free).  Meanwhile the main thread
 * takes the arenas whole without pause: malloc_trim, mallinfo2,
 * malloc_check and recycle in turn, a fork now and then (the child checks
 * the heap it inherited, allocates, starts a thread that allocates, and
 * exits 0; a child that inherits an arena mid-update or a lock nobody will
 * let go fails its check or is ended by its alarm), and bursts of short
 * threads whose arenas are made, pooled and taken again.  An owner that
 * went on while a holder had its arena would hand a slot out twice or
 * damage a list: a pattern, a check or the audit reports it.
 *
 * With nomembarrier, a seccomp rule refuses membarrier (EPERM through a
 * SIGSYS handler): from the start, or installed by the main thread a
 * quarter of the way in, just before a burst of new threads, so that
 * arenas are made while the holders change to fencing the owners.  A
 * refused barrier must be followed by the fenced path for good: a refused
 * call at most for each thread that may have been fencing at the time.
 *
 * At the end every thread has freed its blocks and waits; mallinfo2 files
 * what the remote-free lists hold.  Then (and in every fork child): no
 * arena's stop word asks its owner out, and every arena carries the fence
 * bit exactly when membarrier was refused.  malloc_check passes, no thread
 * arena holds a block in use beyond the library's own records, there are
 * at most as many arenas as threads were alive at once plus the library's,
 * and what the arenas obtained is bounded by a small multiple of the most
 * that was live.  Output: "hammer ... OK", or "FAIL ..." and exit 1.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_pattern.h"
#include "../common/qx_say.h"

extern "C" {
extern qx_arena_t *__qx_sarena;
}

#define QX_MAXTHREADS 32
#define QX_RING 256
#define QX_MAXSIZE 1024
#define QX_BURST 8

struct blk_t {
    unsigned char *p;
    uint64_t size, tag;
};

static void verify(const blk_t &b, const char *when) {
    uint64_t i;
    if (!qx_same(b.p, 0, b.size, b.tag, &i))
        qx_fail("%s: block %p size %llu byte %llu is %u, not %u", when, (void *)b.p, (unsigned long long)b.size,
                (unsigned long long)i, b.p[i], qx_patbyte(b.tag, i));
}

static blk_t make(qx_rng_t &r) {
    blk_t b;
    b.size = 1 + r.below(QX_MAXSIZE);
    b.tag = r.next() | 1;
    b.p = (unsigned char *)malloc(b.size);
    if (!b.p) qx_fail("malloc(%llu) failed", (unsigned long long)b.size);
    qx_fill(b.p, 0, b.size, b.tag);
    return b;
}

static void drop(const blk_t &b, const char *when) {
    verify(b, when);
    free(b.p);
}

/* ---------------------------------------------------------------- membarrier refused */

static uint64_t g_refused;

static void on_sigsys(int, siginfo_t *, void *ctx) {
    __atomic_add_fetch(&g_refused, 1, __ATOMIC_RELAXED);
    ((ucontext_t *)ctx)->uc_mcontext.gregs[REG_RAX] = -EPERM;
}

/* Every thread of the process from here on (TSYNC). */
static void refuse_membarrier(void) {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof *f), f};
    int e = errno;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) qx_fail("PR_SET_NO_NEW_PRIVS: errno %d", errno);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0)
        qx_fail("seccomp: errno %d", errno);
    errno = e;
}

/* ---------------------------------------------------------------- the hammering threads */

static uint64_t g_ops;
static unsigned g_nthreads;
static pthread_barrier_t g_ready, g_done, g_leave;
static uint64_t g_progress; /* steps done, all threads */
static int g_stop;          /* the main thread's loop ends */

/* Blocks handed to thread t, one slot each: its owner frees what it finds. */
static blk_t g_hand[QX_MAXTHREADS];
static int g_handlock[QX_MAXTHREADS];

static blk_t hand_swap(unsigned t, blk_t b) {
    while (__atomic_exchange_n(&g_handlock[t], 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
    blk_t old = g_hand[t];
    g_hand[t] = b;
    __atomic_store_n(&g_handlock[t], 0, __ATOMIC_RELEASE);
    return old;
}

static void *hammer(void *arg) {
    unsigned id = (unsigned)(uintptr_t)arg;
    qx_rng_t r{0x9e3779b97f4a7c15ull * (id + 1)};
    static __thread blk_t ring[QX_RING];
    for (unsigned i = 0; i < QX_RING; i++) ring[i] = make(r);
    pthread_barrier_wait(&g_ready);
    for (uint64_t op = 0; op < g_ops; op++) {
        unsigned i = (unsigned)(op % QX_RING);
        drop(ring[i], "ring");
        ring[i] = make(r);
        blk_t pair = make(r);
        drop(pair, "pair");
        if (op % 64 == 63) {
            /* What the thread before handed over is freed here (a remote
             * free); the freshest block goes to the next thread (or back to
             * this one, should the next not have taken the last). */
            blk_t theirs = hand_swap(id, blk_t{nullptr, 0, 0});
            if (theirs.p) drop(theirs, "handed over");
            blk_t old = hand_swap((id + 1) % g_nthreads, ring[i]);
            ring[i] = make(r);
            if (old.p) drop(old, "not taken");
        }
        if (op % 1024 == 1023) __atomic_add_fetch(&g_progress, 1024, __ATOMIC_RELAXED);
    }
    for (unsigned i = 0; i < QX_RING; i++) drop(ring[i], "at the end");
    pthread_barrier_wait(&g_done);
    /* The main thread frees what is still handed over, and audits. */
    pthread_barrier_wait(&g_leave);
    return nullptr;
}

/* A short thread: an arena made, or taken from the pool, and given back. */
static void *brief(void *arg) {
    qx_rng_t r{(uint64_t)(uintptr_t)arg * 0x2545f4914f6cdd1dull + 7};
    blk_t b[64];
    for (unsigned i = 0; i < 64; i++) b[i] = make(r);
    for (unsigned i = 0; i < 64; i++) drop(b[i], "short thread");
    return nullptr;
}

static void burst(unsigned n, uint64_t seed) {
    pthread_t th[QX_BURST];
    for (unsigned i = 0; i < n; i++)
        if (pthread_create(&th[i], nullptr, brief, (void *)(uintptr_t)(seed + i))) qx_fail("pthread_create");
    for (unsigned i = 0; i < n; i++) pthread_join(th[i], nullptr);
}

/* ---------------------------------------------------------------- fork */

/* The child has only this thread: the heap it inherited must be whole,
 * and every lock free (an alarm ends a child that waits). */
/* Nobody asks an owner out between calls, the fence bit is in every
 * arena exactly when holders cannot fence the owners, and the slow bit
 * exactly when the arena's fast path is off (the debug and the checking
 * mode turn it off in every arena). */
static void stopwords(int fenced, const char *where) {
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
        int32_t s = __atomic_load_n(&a->qx_stop, __ATOMIC_RELAXED);
        if (s & ~(QX_STOP_FENCE | QX_STOP_SLOW))
            qx_fail("%s: arena %d stop word %#x", where, a->qx_aindex, (unsigned)s);
        if (!(s & QX_STOP_SLOW) != !!__atomic_load_n(&a->qx_fastok, __ATOMIC_RELAXED))
            qx_fail("%s: arena %d stop word %#x, fast path %s", where, a->qx_aindex, (unsigned)s,
                    a->qx_fastok ? "on" : "off");
        if (!(s & QX_STOP_FENCE) != !fenced)
            qx_fail("%s: arena %d stop word %#x, the fence bit %s", where, a->qx_aindex, (unsigned)s,
                    fenced ? "missing" : "set");
    }
}

static int g_fenced; /* membarrier refused: the holders have changed mode */

static void child(void) {
    alarm(30);
    stopwords(g_fenced, "in the child");
    malloc_check();
    qx_rng_t r{12345};
    for (unsigned i = 0; i < 1000; i++) drop(make(r), "in the child");
    burst(1, 99);
    malloc_check();
    _exit(0);
}

static void forked(void) {
    pid_t pid = fork();
    if (pid < 0) qx_fail("fork: errno %d", errno);
    if (pid == 0) child();
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) qx_fail("waitpid: errno %d", errno);
    if (WIFSIGNALED(st)) qx_fail("child ended by signal %d", WTERMSIG(st));
    if (WEXITSTATUS(st) != 0) qx_fail("child exited %d", WEXITSTATUS(st));
}

int main(int argc, char **argv) {
    if (argc < 3) {
        say("usage: %s OPS THREADS [nomembarrier=start|midway]\n", argv[0]);
        return 2;
    }
    g_ops = strtoull(argv[1], nullptr, 0);
    g_nthreads = (unsigned)atoi(argv[2]);
    if (g_nthreads < 1 || g_nthreads > QX_MAXTHREADS) qx_fail("1 to %d threads", QX_MAXTHREADS);
    int nomb = 0;
    if (argc > 3) {
        if (!strcmp(argv[3], "nomembarrier=start"))
            nomb = 1;
        else if (!strcmp(argv[3], "nomembarrier=midway"))
            nomb = 2;
        else
            qx_fail("unknown mode %s", argv[3]);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sigsys;
        sa.sa_flags = SA_SIGINFO;
        if (sigaction(SIGSYS, &sa, nullptr) != 0) qx_fail("sigaction");
        if (nomb == 1) refuse_membarrier();
    }

    pthread_t th[QX_MAXTHREADS];
    pthread_barrier_init(&g_ready, nullptr, g_nthreads + 1);
    pthread_barrier_init(&g_done, nullptr, g_nthreads + 1);
    pthread_barrier_init(&g_leave, nullptr, g_nthreads + 1);
    for (unsigned t = 0; t < g_nthreads; t++)
        if (pthread_create(&th[t], nullptr, hammer, (void *)(uintptr_t)t)) qx_fail("pthread_create");
    pthread_barrier_wait(&g_ready);

    /* Whole-arena calls until the hammering threads are done. */
    uint64_t takes = 0, forks = 0, bursts = 0, total = g_ops * g_nthreads;
    int refused = nomb == 1;
    pthread_t waiter;
    if (pthread_create(
            &waiter, nullptr,
            [](void *) -> void * {
                pthread_barrier_wait(&g_done);
                __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
                return nullptr;
            },
            nullptr))
        qx_fail("pthread_create");
    while (!__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE)) {
        if (!refused && nomb == 2 && __atomic_load_n(&g_progress, __ATOMIC_RELAXED) >= total / 4) {
            refuse_membarrier();
            refused = 1;
            burst(QX_BURST, 1000 + bursts++);
        }
        switch (takes++ % 4) {
        case 0:
            malloc_trim(0);
            break;
        case 1:
            if (mallinfo2().arena == 0) qx_fail("mallinfo2 reports no heap");
            break;
        case 2:
            malloc_check();
            break;
        default:
            recycle();
        }
        if (takes % 64 == 0) {
            g_fenced = __atomic_load_n(&g_refused, __ATOMIC_RELAXED) != 0;
            forked();
            forks++;
        }
        if (takes % 256 == 0) burst(QX_BURST, 1000 + bursts++);
    }
    pthread_join(waiter, nullptr);

    /* Everyone waits: the blocks still handed over are freed here (remote
     * frees), and mallinfo2 takes every arena, filing its remote list. */
    for (unsigned t = 0; t < g_nthreads; t++) {
        blk_t b = hand_swap(t, blk_t{nullptr, 0, 0});
        if (b.p) drop(b, "handed over, at the end");
    }
    struct mallinfo2 m = mallinfo2();
    malloc_check();
    uint64_t heap = 0, left = 0;
    unsigned arenas = 0;
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) {
        arenas++;
        heap += a->qx_nbheap;
        if (a == __qx_sarena) continue; /* the C library's own records live here */
        for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk; b = (qx_blkhdr_t *)((char *)b + b->qx_size))
            if (*b->qx_owner == QX_CLASS_INUSE && !qx_library_record(a, b)) left += b->qx_size;
    }
    say("hammer threads=%u ops=%llu takes=%llu forks=%llu bursts=%llu arenas=%u heap=%llu KiB left=%llu\n", g_nthreads,
        (unsigned long long)g_ops, (unsigned long long)takes, (unsigned long long)forks, (unsigned long long)bursts,
        arenas, (unsigned long long)(heap >> 10), (unsigned long long)left);
    if (nomb) {
        uint64_t n = __atomic_load_n(&g_refused, __ATOMIC_RELAXED);
        say("membarrier refused=%llu\n", (unsigned long long)n);
        if (n == 0) qx_fail("membarrier was never called under the rule");
        /* A refused barrier is followed by the fenced path for good. */
        if (n > g_nthreads + QX_BURST + 1)
            qx_fail("membarrier called %llu times after it was refused", (unsigned long long)n);
    }
    stopwords(nomb && __atomic_load_n(&g_refused, __ATOMIC_RELAXED) != 0, "at the end");
    if (m.arena != heap) qx_fail("mallinfo2 arena %zu, the arenas hold %llu", m.arena, (unsigned long long)heap);
    if (left) qx_fail("%llu bytes of in-use blocks left in the threads' arenas", (unsigned long long)left);
    /* The hammering threads, a burst and a fork child's thread alive at once
     * at most, plus the library's arena. */
    if (arenas > g_nthreads + QX_BURST + 1) qx_fail("%u arenas for %u threads", arenas, g_nthreads + QX_BURST);
    /* Live at once: every ring full, a pair and a handed-over block each,
     * and a burst. */
    uint64_t live = (uint64_t)(g_nthreads * (QX_RING + 2) + QX_BURST * 64) * QX_MAXSIZE;
    uint64_t bound = 4 * live + (uint64_t)arenas * (1u << 20);
    if (heap > bound) qx_fail("heap %llu bytes above %llu", (unsigned long long)heap, (unsigned long long)bound);
    say("OK\n");
    pthread_barrier_wait(&g_leave);
    for (unsigned t = 0; t < g_nthreads; t++) pthread_join(th[t], nullptr);
    return 0;
}
