/*
 * bad_driver.cpp - bad input for every entry point, one scenario per
 * process.  Each scenario feeds the library input it must refuse, report or
 * survive, checks the result, then runs a small workload and malloc_check to
 * prove the heap is whole.  "OK" on stdout and exit 0 mean every check held;
 * reports the library is meant to write go to stderr and are checked by the
 * case (bad.cmake).
 *
 *   bad_driver huge CALL          sizes near 2^64 for one allocating call
 *   bad_driver overflow           calloc/recalloc/reallocarray products that wrap
 *   bad_driver align              bad alignments and offsets
 *   bad_driver dfree|drealloc     a general block freed, then freed/realloc'd again
 *   bad_driver dfree_quick|drealloc_quick|dfree_align|drealloc_align
 *                                 the same with quick slots and aligned blocks
 *                                 (each of these six with a second word: owner,
 *                                 a thread is alive; remote, the bad calls come
 *                                 from a thread that does not own the blocks)
 *   bad_driver munmapfail         recycle while every munmap fails
 *   bad_driver wild               static, mapped, mid-block, unaligned pointers (MALLOC_DEBUG)
 *   bad_driver ownerbyte[_quick]  a block's owner word damaged, then freed (MALLOC_DEBUG)
 *   bad_driver unmapped           a mid-block pointer asked about again after recycle
 *                                 gave its pages back (QXMALLOC_CHECK)
 *   bad_driver carve              a slot freed by another thread, seen with a stale
 *                                 newest holding block (QXMALLOC_CHECK)
 *   bad_driver foreign            pointers the library never made, recognisable ones
 *                                 (these three also with owner or remote as above)
 *   bad_driver addmem             memory below the heap, misaligned, too short, wrapping
 *   bad_driver work               the workload alone (for MALLOC_CONFIG cases)
 *   bad_driver mallopt before|after VALUE   every command -1..300 with VALUE
 */
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_say.h"

/* The old block is read after a realloc that must have failed: that is the
 * point of the checks, not a use after free. */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

extern "C" {
extern qx_arena_t *__qx_sarena;
void *reallocarray(void *, size_t, size_t) __attribute__((weak));
void free_sized(void *, size_t);
void *aligned_alloc(size_t, size_t) __attribute__((weak));
int posix_memalign(void **, size_t, size_t) __attribute__((weak));
void *valloc(size_t) __attribute__((weak));
void *pvalloc(size_t) __attribute__((weak));
}

static int g_failures;
static unsigned g_inputs; /* bad inputs fed to the library */

#define EXPECT(cond, ...)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            g_failures++;                                                                                              \
            say("line %d: %s: ", __LINE__, #cond);                                                                     \
            say(__VA_ARGS__);                                                                                          \
            say("\n");                                                                                                 \
        }                                                                                                              \
    } while (0)

/* A block the scenario keeps across the bad calls: its contents must stay. */
static unsigned char *keep_alloc(uint64_t n, unsigned char v) {
    unsigned char *p = (unsigned char *)malloc(n);
    if (p) memset(p, v, n);
    return p;
}
static bool kept(const unsigned char *p, uint64_t n, unsigned char v) {
    for (uint64_t i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

/* Allocation of every kind still works and the heap passes the check. */
static void workload() {
    void *p[64];
    unsigned n = 0;
    for (uint64_t sz = 1; sz < (1u << 22); sz = sz * 3 + 5) {
        p[n] = malloc(sz);
        if (p[n]) memset(p[n], 0x5a, sz);
        n++;
    }
    for (unsigned i = 0; i < n; i += 2) p[i] = realloc(p[i], 100 + i * 1000);
    void *a = memalign(4096, 5000);
    EXPECT(!a || ((uintptr_t)a & 4095) == 0, "memalign misaligned");
    malloc_check();
    for (unsigned i = 0; i < n; i++) free(p[i]);
    free(a);
    recycle();
    if (__qx_sarena->qx_inited) __qx_collect_garbage(__qx_sarena);
    malloc_check();
}

/* With QX_FIGURES naming a file, the count of bad inputs is appended to it
 * (the report generator collects these lines). */
static void log_figures(const char *scen) {
    const char *f = getenv("QX_FIGURES");
    if (!f) return;
    char line[256];
    int n = snprintf(line, sizeof line, "bad scenario=%s inputs=%u failures=%d\n", scen, g_inputs, g_failures);
    int fd = open(f, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        if (write(fd, line, size_t(n)) < 0) g_failures++;
        close(fd);
    }
}
static const char *g_scen = "";

static int finish() {
    workload();
    log_figures(g_scen);
    if (g_failures) {
        say("%d failures\n", g_failures);
        return 1;
    }
    say("OK\n");
    return 0;
}

/* ---------------------------------------------------------------- huge sizes */

static const uint64_t huge[] = {
    UINT64_MAX, UINT64_MAX - 7,      UINT64_MAX - 15,  UINT64_MAX - 16, UINT64_MAX - 4095, UINT64_MAX - 65536,
    1ull << 63, (1ull << 63) - 8,    (1ull << 63) + 8, 1ull << 62,      1ull << 56,        (1ull << 56) + 1,
    1ull << 48, (1ull << 47) - 4096, 1ull << 40,       INT64_MAX,
};
enum { NHUGE = sizeof huge / sizeof huge[0] };

static int scen_huge(const char *call) {
    unsigned char *k = keep_alloc(3000, 0x11);
    unsigned char *small = keep_alloc(20, 0x22);
    for (unsigned i = 0; i < NHUGE; i++) {
        uint64_t n = huge[i];
        void *r = (void *)1;
        g_inputs++;
        if (!strcmp(call, "malloc"))
            r = malloc(n);
        else if (!strcmp(call, "realloc")) {
            r = realloc(k, n);
            EXPECT(kept(k, 3000, 0x11), "realloc(k, %#llx) damaged the block", (unsigned long long)n);
            if (r) k = (unsigned char *)r;
        } else if (!strcmp(call, "realloc_small")) {
            r = realloc(small, n);
            EXPECT(kept(small, 20, 0x22), "realloc(small, %#llx) damaged the slot", (unsigned long long)n);
            if (r) small = (unsigned char *)r;
        } else if (!strcmp(call, "calloc"))
            r = calloc(1, n);
        else if (!strcmp(call, "recalloc")) {
            r = recalloc(k, n, 1);
            EXPECT(kept(k, 3000, 0x11), "recalloc damaged the block");
            if (r) k = (unsigned char *)r;
        } else if (!strcmp(call, "memalign"))
            r = memalign(64, n);
        else if (!strcmp(call, "memalign_page"))
            r = memalign(4096, n);
        else if (!strcmp(call, "malignoff"))
            r = malignoff(64, 16, n);
        else if (!strcmp(call, "reallocarray")) {
            if (!reallocarray) break;
            r = reallocarray(k, 1, n);
            EXPECT(kept(k, 3000, 0x11), "reallocarray damaged the block");
            if (r) k = (unsigned char *)r;
        } else if (!strcmp(call, "aligned_alloc")) {
            if (!aligned_alloc) break;
            r = aligned_alloc(64, n);
        } else if (!strcmp(call, "posix_memalign")) {
            if (!posix_memalign) break;
            void *q = (void *)7;
            int e = posix_memalign(&q, 64, n);
            EXPECT(e != 0 && q == (void *)7, "posix_memalign(%#llx) gave %d, %p", (unsigned long long)n, e, q);
            r = nullptr;
        } else if (!strcmp(call, "valloc")) {
            if (!valloc) break;
            r = valloc(n);
        } else if (!strcmp(call, "pvalloc")) {
            if (!pvalloc) break;
            r = pvalloc(n);
        } else {
            say("unknown call %s\n", call);
            return 2;
        }
        EXPECT(r == nullptr, "%s(%#llx) gave %p", call, (unsigned long long)n, r);
        malloc_check();
    }
    EXPECT(kept(k, 3000, 0x11), "kept block damaged");
    EXPECT(kept(small, 20, 0x22), "kept slot damaged");
    free(k);
    free(small);
    return finish();
}

/* ---------------------------------------------------------------- overflow */

static int scen_overflow() {
    static const uint64_t pairs[][2] = {
        {1ull << 32, 1ull << 32}, {UINT64_MAX, UINT64_MAX},   {1ull << 63, 2},
        {2, 1ull << 63},          {3, 0x5555555555555556ull}, /* wraps to 2 */ {0x100000001ull, 0xffffffffull + 2},
        {UINT64_MAX, 2},          {65537, 0xffff0000ffffull}, {1ull << 60, 17},
    };
    unsigned char *k = keep_alloc(500, 0x33);
    for (auto &pr : pairs) {
        g_inputs += reallocarray ? 4 : 3;
        void *r = calloc(pr[0], pr[1]);
        EXPECT(!r, "calloc(%#llx, %#llx) gave %p", (unsigned long long)pr[0], (unsigned long long)pr[1], r);
        r = recalloc(k, pr[0], pr[1]);
        EXPECT(!r, "recalloc(k, %#llx, %#llx) gave %p", (unsigned long long)pr[0], (unsigned long long)pr[1], r);
        EXPECT(kept(k, 500, 0x33), "recalloc damaged the block");
        if (reallocarray) {
            r = reallocarray(k, pr[0], pr[1]);
            EXPECT(!r, "reallocarray(k, %#llx, %#llx) gave %p", (unsigned long long)pr[0], (unsigned long long)pr[1],
                   r);
            EXPECT(kept(k, 500, 0x33), "reallocarray damaged the block");
        }
        r = recalloc(nullptr, pr[0], pr[1]);
        EXPECT(!r, "recalloc(null, ...) gave %p", r);
    }
    malloc_check();
    free(k);
    return finish();
}

/* ---------------------------------------------------------------- alignment */

static int scen_align() {
    struct {
        uint64_t align, off, n;
        int want; /* 0: null with EINVAL; 1: a good block; 2: a good block or a clean refusal */
    } rows[] = {
        {0, 0, 100, 0},
        {3, 0, 100, 0},
        {24, 0, 100, 0},
        {5, 0, 100, 0},
        {48, 0, 100, 0},
        {1ull << 63, 0, 100, 2},
        {(1ull << 63) + 8, 0, 100, 0},
        {UINT64_MAX, 0, 100, 0},
        {64, 4, 100, 0},
        {64, 1, 100, 0},
        {64, 12, 100, 0},
        {64, 0, 0, 1}, /* zero bytes: a block, as malloc(0) gives one here */
        {64, 200, 100, 2},
        {4096, 8192, 16, 2},
        {64, UINT64_MAX - 7, 100, 2},
        {64, 1ull << 62, 8, 2},
        {1ull << 40, 0, 100, 2},
        {1ull << 52, 0, 100, 2},
        {1ull << 53, 0, 100, 2},
        {1ull << 62, 8, 100, 2},
        {1, 0, 100, 1},
        {2, 0, 100, 1},
        {4, 0, 10, 1},
        {1ull << 20, 0, 100, 1},
        {64, 16, 100, 1},
        {8, 104, 100, 2},
        /* Not multiples of 8 whose eightfold wraps to a power of two. */
        {(1ull << 61) + 1, 0, 100, 0},
        {(1ull << 62) + 2, 0, 100, 0},
        {(1ull << 61) + 4, 0, 100, 0},
        {(1ull << 63) + 1, 16, 100, 0},
    };
    unsigned char *k = keep_alloc(777, 0x44);
    for (auto &r : rows) {
        g_inputs += r.off == 0 ? 2 : 1;
        errno = 0;
        unsigned char *p = (unsigned char *)malignoff(r.align, r.off, r.n);
        int e = errno;
        uint64_t eff = (r.align & 7) ? r.align * 8 : r.align;
        const char *what = "malignoff";
        if (r.want == 0) {
            EXPECT(!p && e == EINVAL, "%s(%#llx, %#llx, %llu) gave %p errno %d", what, (unsigned long long)r.align,
                   (unsigned long long)r.off, (unsigned long long)r.n, (void *)p, e);
        } else if (p) {
            EXPECT((((uintptr_t)p + r.off) & (eff - 1)) == 0, "%s(%#llx, %#llx, %llu) = %p misaligned", what,
                   (unsigned long long)r.align, (unsigned long long)r.off, (unsigned long long)r.n, (void *)p);
            EXPECT(mallocblksize(p) >= r.n, "%s block too small", what);
            memset(p, 0x66, r.n);
            malloc_check();
            unsigned char *q = (unsigned char *)realloc(p, r.n + 300);
            EXPECT(q && kept(q, r.n, 0x66), "realloc of the aligned block lost its contents");
            free(q ? q : p);
        } else {
            EXPECT(r.want == 2, "%s(%#llx, %#llx, %llu) refused (errno %d)", what, (unsigned long long)r.align,
                   (unsigned long long)r.off, (unsigned long long)r.n, e);
        }
        if (r.off == 0) {
            errno = 0;
            void *m = memalign(r.align, r.n);
            EXPECT((m != nullptr) == (p != nullptr), "memalign and malignoff disagree for %#llx",
                   (unsigned long long)r.align);
            if (r.want == 0) EXPECT(errno == EINVAL, "memalign errno %d", errno);
            free(m);
        }
        malloc_check();
    }
    EXPECT(kept(k, 777, 0x44), "kept block damaged");
    free(k);
    return finish();
}

/* ---------------------------------------------------------------- bad frees */

/* Two blocks of one kind, each with an in-use neighbour above so that a
 * freed general block stays a block of its own (class 2): general blocks,
 * quick slots (their class promoted first, the holding block kept busy) or
 * aligned blocks (a page alignment, so the head remainder is split off and
 * the carrying block starts right below the aligned header). */
enum Kind { GENERAL, QUICK, ALIGNED };
/* The owner word in front of a block (out of line: the compiler would see
 * the read as one before the start of the allocation). */
static __attribute__((noinline)) void *owner_of(const void *p) { return *(void *const *)((const char *)p - 8); }
static unsigned char *kind_alloc(Kind k, uint64_t n) {
    if (k == ALIGNED) return (unsigned char *)memalign(4096, n);
    return (unsigned char *)malloc(n);
}

/* How the bad calls of scen_again run: in a process that never started a
 * thread, with a thread alive (the caller owns the blocks' arena), or from
 * a thread that does not own them. */
enum Threading { ALONE, OWNER, REMOTE };
static Threading g_threading = ALONE;
static int g_idle_stop;
static void *idle_thread(void *) {
    while (!__atomic_load_n(&g_idle_stop, __ATOMIC_ACQUIRE)) usleep(1000);
    return nullptr;
}

struct BadCalls {
    unsigned char *p, *q;
    bool with_realloc;
};
static void *bad_calls(void *arg) {
    BadCalls *b = (BadCalls *)arg;
    unsigned char *p = b->p, *q = b->q;
    EXPECT(mallocblksize(p) == 0 && mallocblksize(q) == 0, "freed blocks have usable sizes %llu %llu",
           (unsigned long long)mallocblksize(p), (unsigned long long)mallocblksize(q));
    if (b->with_realloc) {
        EXPECT(realloc(p, 50) == nullptr, "realloc of a freed block gave a block");
        EXPECT(realloc(p, 5000) == nullptr, "realloc of a freed block gave a block");
        malloc_check();
        EXPECT(realloc(q, 10) == nullptr, "realloc of a freed block gave a block");
    } else {
        free(p); /* reported */
        free(p); /* same address: silent */
        malloc_check();
        free(q); /* another address: reported */
    }
    return nullptr;
}

static int scen_again(bool with_realloc, Kind kind) {
    pthread_t idle, remote;
    if (g_threading != ALONE && pthread_create(&idle, nullptr, idle_thread, nullptr)) {
        say("FAIL pthread_create\n");
        return 1;
    }
    uint64_t n1 = 1000, n2 = 2000;
    unsigned char *slots[64];
    if (kind == QUICK) {
        n1 = n2 = 24;
        for (auto &s : slots) s = keep_alloc(24, 0x57);
    }
    unsigned char *p = kind_alloc(kind, n1);
    unsigned char *guard = keep_alloc(1000, 0x55);
    /* Quick slots: q from a later holding block than p's, so that once
     * both are freed p's block has another in front of it on the list of
     * blocks with free slots. */
    static unsigned char *fill[1 << 14];
    unsigned nfill = 0;
    unsigned char *q = nullptr;
    if (kind == QUICK) {
        while (nfill < sizeof fill / sizeof *fill && (q = keep_alloc(24, 0x58)) && owner_of(q) == owner_of(p))
            fill[nfill++] = q;
    } else {
        q = kind_alloc(kind, n2);
    }
    unsigned char *guard2 = keep_alloc(1000, 0x56);
    uint8_t want = kind == QUICK ? QX_CLASS_QUICK : kind == ALIGNED ? QX_CLASS_ALIGN : QX_CLASS_INUSE;
    EXPECT(qx_classof(p) == want && qx_classof(q) == want, "classes %d %d, want %d", qx_classof(p), qx_classof(q),
           want);
    EXPECT(kind != QUICK || owner_of(p) != owner_of(q), "both slots in one holding block");
    free(p);
    free(q);
    g_inputs += 3;
    BadCalls b = {p, q, with_realloc};
    if (g_threading == REMOTE) {
        if (pthread_create(&remote, nullptr, bad_calls, &b)) {
            say("FAIL pthread_create\n");
            return 1;
        }
        pthread_join(remote, nullptr);
    } else {
        bad_calls(&b);
    }
    malloc_check();
    /* Nothing was released twice: the next blocks of the kind are distinct
     * and hold what is written to them. */
    unsigned char *x = kind_alloc(kind, n1), *y = kind_alloc(kind, n1);
    EXPECT(x && y && x != y, "one block handed out twice: %p %p", (void *)x, (void *)y);
    if (x && y) {
        memset(x, 0x31, n1);
        memset(y, 0x32, n1);
        EXPECT(kept(x, n1, 0x31), "block overwritten by another");
    }
    free(x);
    free(y);
    EXPECT(kept(guard, 1000, 0x55) && kept(guard2, 1000, 0x56), "neighbours damaged");
    free(guard);
    free(guard2);
    if (kind == QUICK) {
        for (auto s : slots) {
            EXPECT(kept(s, 24, 0x57), "slot damaged");
            free(s);
        }
        for (unsigned i = 0; i < nfill; i++) {
            EXPECT(kept(fill[i], 24, 0x58), "slot damaged");
            free(fill[i]);
        }
    }
    if (g_threading != ALONE) {
        __atomic_store_n(&g_idle_stop, 1, __ATOMIC_RELEASE);
        pthread_join(idle, nullptr);
    }
    return finish();
}

/* ---------------------------------------------------------------- munmap */

/* The library's munmap calls land here (the driver exports its symbols):
 * while g_failmunmap is set each one fails as at the map-count limit. */
static bool g_failmunmap;
extern "C" int munmap(void *addr, size_t len) {
    if (g_failmunmap) {
        errno = ENOMEM;
        return -1;
    }
    return (int)syscall(SYS_munmap, addr, len);
}

/* A large block freed and recycled while munmap fails, then asked for
 * again, round after round: nothing is counted as given back, errno stays
 * the caller's, and the block comes back from the memory that could not be
 * unmapped rather than from new growth. */
static int scen_munmapfail() {
    const uint64_t big = 8u << 20;
    unsigned char *keep = keep_alloc(100, 0x61);
    unsigned char *p = (unsigned char *)malloc(big);
    unsigned char *guard = keep_alloc(1000, 0x62);
    EXPECT(p && keep && guard, "no memory to start with");
    uint64_t heap0 = __qx_sarena->qx_nbheap;
    g_failmunmap = true;
    for (int round = 0; p && round < 16; round++) {
        memset(p, 0x63, big);
        free(p);
        errno = 4321;
        int r = recycle();
        g_inputs++;
        EXPECT(r == 0, "round %d: recycle reports %d bytes given back while munmap fails", round, r);
        EXPECT(errno == 4321, "round %d: recycle left errno %d", round, errno);
        malloc_check();
        p = (unsigned char *)malloc(big);
        EXPECT(p, "round %d: no block after a failed recycle", round);
    }
    uint64_t heap1 = __qx_sarena->qx_nbheap;
    EXPECT(heap1 <= heap0 + big, "heap grew from %llu to %llu bytes with one large block live",
           (unsigned long long)heap0, (unsigned long long)heap1);
    g_failmunmap = false;
    free(p);
    EXPECT(recycle() > 0, "recycle gave nothing back once munmap works");
    malloc_check();
    EXPECT(kept(keep, 100, 0x61) && kept(guard, 1000, 0x62), "live blocks damaged");
    free(keep);
    free(guard);
    return finish();
}

/* Scenarios of pointers the library did not hand out run their two halves
 * (making the blocks, then the bad calls) as g_threading says: both in this
 * process's only thread (alone); both on a second thread, which owns the
 * blocks' arena, while the first one lives (owner); the blocks made here and
 * the bad calls on a second thread (remote). */
static void *run_on_thread(void *(*fn)(void *), void *arg) {
    pthread_t t;
    void *r = nullptr;
    if (pthread_create(&t, nullptr, fn, arg) || pthread_join(t, &r)) {
        say("FAIL pthread_create\n");
        exit(1);
    }
    return r;
}
struct Halves {
    void *(*make)(void *);
    void *(*calls)(void *);
    void *arg;
};
static void *both_halves(void *h) {
    Halves *x = (Halves *)h;
    x->make(x->arg);
    return x->calls(x->arg);
}
static void run_halves(void *(*make)(void *), void *(*calls)(void *), void *arg) {
    Halves h = {make, calls, arg};
    if (g_threading == OWNER) {
        run_on_thread(both_halves, &h);
    } else if (g_threading == REMOTE) {
        make(arg);
        run_on_thread(calls, arg);
    } else {
        both_halves(&h);
    }
}

/* Pointers whose owner word cannot be followed safely: static memory,
 * a fresh mapping, the first word after an unmapped page, the middle of a
 * block, an address off the word, a word inside a holding block.  Only
 * debug mode tests them before following the owner word (elsewhere they
 * are undefined use); there each is a foreign-pointer report, and their
 * usable size is 0. */
static uint64_t g_wild[64];

struct Wild {
    unsigned char *blk, *slots[64], *map, *hole;
};
static void *wild_make(void *arg) {
    Wild *w = (Wild *)arg;
    w->blk = keep_alloc(1000, 0x41); /* mid-block owner words read 0x4141... */
    for (auto &x : w->slots) x = keep_alloc(24, 0x43);
    w->map = (unsigned char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT(w->map != MAP_FAILED, "mmap");
    unsigned char *two =
        (unsigned char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT(two != MAP_FAILED && munmap(two, 4096) == 0, "mmap");
    w->hole = two + 4096;
    for (uint64_t i = 0; i < 64; i++) g_wild[i] = 0x5151515151515151ull;
    return nullptr;
}
static void *wild_calls(void *arg) {
    Wild *w = (Wild *)arg;
    unsigned char *blk = w->blk, *map = w->map;
    g_inputs += 15;
    free(&g_wild[8]);
    free(map + 64);
    free(blk + 24);
    free(w->slots[5] + 8); /* inside a slot: its owner word is the slot's data */
    free(blk + 3);
    free(w->hole);
    free_sized(&g_wild[40], 8); /* the size test leaves the report to free */
    EXPECT(realloc(&g_wild[16], 10) == nullptr, "realloc of static memory gave a block");
    EXPECT(realloc(map + 128, 10) == nullptr, "realloc of mapped memory gave a block");
    EXPECT(realloc(blk + 48, 10) == nullptr, "realloc of a mid-block pointer gave a block");
    EXPECT(realloc(blk + 5, 10) == nullptr, "realloc of an address off the word gave a block");
    EXPECT(mallocblksize(blk + 72) == 0, "mallocblksize of a mid-block pointer");
    EXPECT(mallocblksize(blk + 1) == 0, "mallocblksize of an address off the word");
    EXPECT(malloc_usable_size(&g_wild[30]) == 0, "malloc_usable_size of static memory");
    EXPECT(malloc_usable_size(w->hole) == 0, "malloc_usable_size after an unmapped page");
    malloc_check();
    return nullptr;
}

static int scen_wild() {
    Wild w;
    run_halves(wild_make, wild_calls, &w);
    EXPECT(kept(w.blk, 1000, 0x41), "block damaged");
    free(w.blk);
    for (auto x : w.slots) {
        EXPECT(kept(x, 24, 0x43), "slot damaged");
        free(x);
    }
    munmap(w.map, 8192);
    munmap(w.hole, 4096);
    return finish();
}

/* A pointer into a block's pages asked about while they are in the heap
 * (the middle of a live block: its usable size is 0), then again once the
 * block is freed and recycle has given those pages back: still 0, and no
 * fault.  The checking mode remembers pages it found mapped; recycle's
 * unmapping must make it ask again.  The first recycle leaves a hole, so
 * the heap is no longer one piece and the pages are asked at all. */
static void *unmapped_calls(void *) {
    const uint64_t big = 4u << 20;
    unsigned char *keep = keep_alloc(100, 0x61), *first = (unsigned char *)malloc(big);
    unsigned char *sep = keep_alloc(1000, 0x62);
    EXPECT(keep && first && sep, "no memory to start with");
    free(first);
    EXPECT(recycle() > 0, "the first recycle gave nothing back");
    unsigned char *p = (unsigned char *)malloc(big), *guard = keep_alloc(1000, 0x63);
    EXPECT(p && guard, "no memory for the block");
    memset(p, 0x41, big);
    g_inputs += 4;
    EXPECT(mallocblksize(p + big / 2) == 0, "mallocblksize of a mid-block pointer");
    EXPECT(malloc_usable_size(p + big / 4) == 0, "malloc_usable_size of a mid-block pointer");
    free(p);
    EXPECT(recycle() > 0, "recycle gave nothing back");
    EXPECT(mallocblksize(p + big / 2) == 0, "mallocblksize of a pointer into unmapped pages");
    EXPECT(malloc_usable_size(p + big / 4) == 0, "malloc_usable_size of a pointer into unmapped pages");
    malloc_check();
    EXPECT(kept(keep, 100, 0x61) && kept(sep, 1000, 0x62) && kept(guard, 1000, 0x63), "live blocks damaged");
    free(keep);
    free(sep);
    free(guard);
    return nullptr;
}

static int scen_unmapped() {
    if (g_threading == ALONE)
        unmapped_calls(nullptr);
    else
        run_on_thread(unmapped_calls, nullptr);
    return finish();
}

/* A slot freed by a thread that does not own its arena, under the checking
 * mode, while the owner moves on to a new holding block that lies below
 * the slot's: the freeing thread reads the quick arena's newest block and
 * its carving point without the arena, so it may see the slot's block as
 * the newest with the new block's carving point.  That view is set up here
 * (the newest-block word pointed back at the slot's block while the owner
 * waits), and the free must go through: the slot was carved long before. */
struct Carve {
    pthread_barrier_t made, freed;
    unsigned char *hole, *slots[4096];
    unsigned n;
    qx_qhold_t *older, *newer;
};
static qx_qhold_t *holder(const void *p) {
    __asm__("" : "+r"(p)); /* the word in front of a block is no part of it */
    return ((qx_qhold_t *const *)p)[-1];
}
static void *carve_owner(void *arg) {
    Carve *c = (Carve *)arg;
    c->hole = (unsigned char *)malloc(256 << 10);
    unsigned char *sep = keep_alloc(10000, 0x47);
    /* Slots until a holding block has slots to spare, then the hole below
     * it freed: the next holding block is cut from the hole. */
    while (c->n < 64) c->slots[c->n++] = keep_alloc(24, 0x48);
    c->older = holder(c->slots[c->n - 1]);
    free(c->hole);
    while (c->n < 4096 && !c->newer) {
        unsigned char *q = keep_alloc(24, 0x48);
        c->slots[c->n++] = q;
        if (holder(q) != c->older && (void *)holder(q) < (void *)c->older) c->newer = holder(q);
    }
    pthread_barrier_wait(&c->made);
    pthread_barrier_wait(&c->freed);
    for (unsigned i = 0; i < c->n; i++)
        if (c->slots[i]) free(c->slots[i]);
    free(sep);
    return nullptr;
}
static int scen_carve() {
    Carve c = {};
    pthread_barrier_init(&c.made, nullptr, 2);
    pthread_barrier_init(&c.freed, nullptr, 2);
    pthread_t t;
    if (pthread_create(&t, nullptr, carve_owner, &c)) return 1;
    pthread_barrier_wait(&c.made);
    qx_qarena_t *r = c.older->qx_qarena;
    EXPECT(c.newer && r->qx_allblks == c.newer && r->qx_carve > (char *)c.newer && r->qx_carve < (char *)c.older,
           "no newer holding block below the older one (the fixture does not hold)");
    if (c.newer) {
        unsigned i = 0;
        while (holder(c.slots[i]) != c.older) i++;
        r->qx_allblks = c.older; /* the stale view */
        free(c.slots[i]);
        r->qx_allblks = c.newer;
        c.slots[i] = nullptr;
    }
    pthread_barrier_wait(&c.freed);
    pthread_join(t, nullptr);
    return finish();
}

/* The top byte of a live block's owner word overwritten (a write one byte
 * in front of the block): debug mode's heap check reports it before free
 * follows the word. */
struct Damaged {
    bool quick;
    unsigned char *slots[64], *p, *guard;
};
static void *damage_make(void *arg) {
    Damaged *d = (Damaged *)arg;
    if (d->quick)
        for (auto &x : d->slots) x = keep_alloc(24, 0x44);
    d->p = d->quick ? d->slots[10] : keep_alloc(1000, 0x45);
    d->guard = keep_alloc(1000, 0x46);
    d->p[-1] ^= 0x80;
    return nullptr;
}
static void *damage_free(void *arg) {
    Damaged *d = (Damaged *)arg;
    free(d->p);
    say("free of a damaged block returned\n");
    free(d->guard);
    return nullptr;
}

static int scen_ownerbyte(bool quick) {
    Damaged d;
    d.quick = quick;
    run_halves(damage_make, damage_free, &d);
    return 1;
}

/* Pointers whose owner word the library can follow and that designate a
 * byte outside its classes 0, 1, 2 and 5: the foreign-pointer report.  Then
 * owner words that designate a byte 2, the class of a free block, in
 * memory that is neither a free list's header nor a holding block: the
 * class byte alone decides, so they are reported as already freed (the
 * words around that byte, which a header would have, are garbage). */
static unsigned char g_classbyte[16] = {3, 4, 9, 0xff};
static uint64_t g_static[8];
static uint64_t g_freebyte[16]; /* a byte 2 at [0] (on the word) and one byte into [8] */
static uint64_t g_freeowner[8];

struct Foreign {
    unsigned char *k;
    uint64_t *mid;
};
static void *foreign_make(void *arg) {
    Foreign *f = (Foreign *)arg;
    f->k = keep_alloc(600, 0x77);
    /* The middle of a live block whose contents look like an owner word of
     * class 4 (an unmapped region). */
    f->mid = (uint64_t *)malloc(256);
    f->mid[10] = (uint64_t)(uintptr_t)&g_classbyte[1];
    for (auto &x : g_freebyte) x = 0x5151515151515151ull;
    ((unsigned char *)&g_freebyte[0])[0] = QX_CLASS_FREE;
    ((unsigned char *)&g_freebyte[8])[1] = QX_CLASS_FREE;
    g_freeowner[1] = (uint64_t)(uintptr_t)&g_freebyte[0];
    g_freeowner[5] = (uint64_t)(uintptr_t)&g_freebyte[8] + 1;
    return nullptr;
}
static void *foreign_calls(void *arg) {
    Foreign *f = (Foreign *)arg;
    g_inputs += 13;
    /* Static memory dressed with an owner word designating class 3. */
    g_static[3] = (uint64_t)(uintptr_t)&g_classbyte[0];
    free(&g_static[4]);
    /* Stack memory: class 9. */
    uint64_t stack[8];
    stack[1] = (uint64_t)(uintptr_t)&g_classbyte[2];
    free(&stack[2]);
    free(&f->mid[11]);
    /* The end block: its owner is the arena's end class. */
    free((char *)__qx_sarena->qx_lastblk + QX_HDRSIZE);
    EXPECT(realloc(&g_static[4], 100) == nullptr, "realloc of static memory gave a block");
    EXPECT(realloc(&stack[2], 100) == nullptr, "realloc of stack memory gave a block");
    g_static[3] = (uint64_t)(uintptr_t)&g_classbyte[3];
    EXPECT(realloc(&g_static[4], 100) == nullptr, "realloc of static memory gave a block");
    EXPECT(mallocblksize(&g_static[4]) == 0, "mallocblksize of static memory");
    EXPECT(__qx_memfrom(&g_static[4]) == nullptr, "__qx_memfrom of static memory");
    free(&g_freeowner[2]);
    free(&g_freeowner[6]);
    EXPECT(realloc(&g_freeowner[2], 100) == nullptr, "realloc of a pointer designating a free byte gave a block");
    EXPECT(mallocblksize(&g_freeowner[6]) == 0, "mallocblksize of a pointer designating a free byte");
    malloc_check();
    return nullptr;
}

static int scen_foreign() {
    Foreign f;
    run_halves(foreign_make, foreign_calls, &f);
    free(f.mid);
    EXPECT(kept(f.k, 600, 0x77), "kept block damaged");
    free(f.k);
    return finish();
}
/* ---------------------------------------------------------------- addmem */

static unsigned char g_low[1 << 16] __attribute__((aligned(4096)));

static int scen_addmem() {
    free(malloc(1)); /* the heap exists */
    qx_arena_t *a = __qx_sarena;
    unsigned char *k = keep_alloc(900, 0x12);
    unsigned char *m =
        (unsigned char *)mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT(m != MAP_FAILED, "mmap");
    uint64_t g = uint64_t(a->qx_grain);
    struct {
        void *start;
        uint64_t len;
        const char *what;
    } rows[] = {
        {g_low, sizeof g_low, "static memory below the heap"},
        {(char *)a->qx_firstblk, 65536, "the heap itself"},
        {(char *)a->qx_heapend - 4096, 65536, "memory overlapping the heap end"},
        {m + g / 2, 65536, "misaligned start"},
        {m + 4, 65536, "start off by 4"},
        {m, 65536 + g / 2, "misaligned length"},
        {m, 65537, "odd length"},
        {m, 32, "too short for a block after a gap"},
        {m, 40, "too short for a block after a gap"},
        {(void *)(uintptr_t)0xfffffffffffff000ull, 0x2000, "wrapping the address space"},
        {(void *)(uintptr_t)(UINT64_MAX & ~(g - 1)), UINT64_MAX & ~(g - 1), "wrapping the address space"},
        {nullptr, 65536, "null start"},
        {m, 0, "zero length"},
    };
    for (auto &r : rows) {
        g_inputs++;
        char *end = a->qx_heapend;
        uint64_t heap = a->qx_nbheap;
        qx_blkhdr_t *last = a->qx_lastblk;
        addmem(r.start, r.len);
        EXPECT(a->qx_heapend == end && a->qx_nbheap == heap && a->qx_lastblk == last, "%s was added (%p, %llu)", r.what,
               r.start, (unsigned long long)r.len);
        malloc_check();
    }
    /* The heap takes what it should, and serves from it. */
    addmem(m, 1 << 20);
    EXPECT(a->qx_heapend == (char *)m + (1 << 20), "good memory refused");
    malloc_check();
    void *p = malloc(500000);
    EXPECT(p >= (void *)m && p < (void *)(m + (1 << 20)), "block not served from the added memory");
    free(p);
    /* Growth after that: the program break lies below the heap end now, so
     * its bytes cannot extend the heap.  The requests must still be served
     * (from pages mapped above the heap end) and the break must not keep
     * what the heap could not use. */
    void *brk0 = sbrk(0);
    enum { NBIG = 40, BIG = 256 << 10 };
    unsigned char *big[NBIG];
    for (int i = 0; i < NBIG; i++) {
        big[i] = keep_alloc(BIG, (unsigned char)(0x40 + i));
        EXPECT(big[i] && (char *)big[i] > (char *)m, "growth beyond the added memory failed (block %d)", i);
        if (!big[i]) return finish();
    }
    EXPECT(sbrk(0) == brk0, "the program break kept %lld bytes the heap could not use",
           (long long)((char *)sbrk(0) - (char *)brk0));
    malloc_check();
    for (int i = 0; i < NBIG; i++) {
        EXPECT(kept(big[i], BIG, (unsigned char)(0x40 + i)), "block %d damaged", i);
        free(big[i]);
    }
    malloc_check();
    EXPECT(kept(k, 900, 0x12), "kept block damaged");
    free(k);
    return finish();
}

/* ---------------------------------------------------------------- no memory at start */

/* RLIMIT_DATA below what the process already holds: the first region cannot
 * be obtained, every call fails cleanly and the arena stays uncreated; once
 * the limit is lifted the next call creates it. */
static int scen_nomem_start() {
    struct rlimit old, tiny = {4096, RLIM_INFINITY};
    getrlimit(RLIMIT_DATA, &old);
    EXPECT(setrlimit(RLIMIT_DATA, &tiny) == 0, "setrlimit");
    void *p[6] = {malloc(10), malloc(100000), calloc(3, 30), realloc(nullptr, 50), memalign(64, 64), nullptr};
    addmem(nullptr, 0);
    g_inputs += 6;
    for (void *q : p) EXPECT(q == nullptr, "allocation without memory gave %p", q);
    EXPECT(recycle() == 0, "recycle without an arena");
    EXPECT(!__qx_sarena->qx_inited, "arena created without memory");
    malloc_check();
    EXPECT(setrlimit(RLIMIT_DATA, &old) == 0, "setrlimit back");
    unsigned char *k = keep_alloc(5000, 0x3c);
    EXPECT(k && __qx_sarena->qx_inited, "no arena once memory is there");
    if (k) {
        EXPECT(kept(k, 5000, 0x3c), "block damaged");
        free(k);
    }
    return finish();
}

/* ---------------------------------------------------------------- mallopt */

static int scen_mallopt(const char *phase, const char *value) {
    int64_t v = (int64_t)strtoull(value, nullptr, 0);
    bool before = !strcmp(phase, "before");
    if (before) {
        EXPECT(!__qx_sarena->qx_inited, "arena created before main");
    } else {
        free(malloc(10));
    }
    unsigned char *k = before ? nullptr : keep_alloc(4000, 0x21);
    int cmds[] = {INT32_MIN, -1000, INT32_MAX};
    for (int c : cmds) EXPECT(_mallopt(c, v) == -1, "command %d accepted", c);
    g_inputs += 3;
    for (int c = -1; c <= 300; c++) {
        g_inputs++;
        int r = _mallopt(c, v);
        bool supported = c == 2 || c == 5 || c == 6 || c == 100 || c == 104 || c == 200 || c == 201;
        int32_t lo = (int32_t)v;
        bool grain =
            lo == 4 || lo == 8 || lo == 16 || lo == 32 || lo == 64 || lo == 128 || lo == 256 || lo == 512 || lo == 1024;
        if (before && (c == 1 || (c == 3 && grain))) supported = true;
        if (c == 3 && !grain) supported = false;
        /* Values whose effect is the implementation's choice: refusing them
         * is as good as storing them, as long as the heap stays whole. */
        uint64_t m = uint64_t(int64_t(lo));
        bool open =
            (c == 2 && lo <= 0) || (c == 5 && (m == 0 || (m & (m - 1)) != 0)) || (c == 1 && before && (v >> 3) > 4096);
        if (open)
            EXPECT(r == 0 || r == -1, "_mallopt(%d, %#llx) = %d", c, (unsigned long long)v, r);
        else
            EXPECT(r == (supported ? 0 : -1), "_mallopt(%d, %#llx) = %d", c, (unsigned long long)v, r);
        if (!before && c % 20 == 0) {
            void *p = malloc(size_t(c) * 16 + 1);
            free(p);
        }
    }
    if (k) {
        EXPECT(kept(k, 4000, 0x21), "kept block damaged");
        free(k);
    }
    return finish();
}

int main(int argc, char **argv) {
    const char *s = argc > 1 ? argv[1] : "";
    if (argc > 2 && !strcmp(argv[2], "owner")) g_threading = OWNER;
    if (argc > 2 && !strcmp(argv[2], "remote")) g_threading = REMOTE;
    g_scen = s;
    if (!strcmp(s, "huge") && argc > 2) return scen_huge(argv[2]);
    if (!strcmp(s, "overflow")) return scen_overflow();
    if (!strcmp(s, "align")) return scen_align();
    if (!strcmp(s, "dfree")) return scen_again(false, GENERAL);
    if (!strcmp(s, "drealloc")) return scen_again(true, GENERAL);
    if (!strcmp(s, "dfree_quick")) return scen_again(false, QUICK);
    if (!strcmp(s, "drealloc_quick")) return scen_again(true, QUICK);
    if (!strcmp(s, "dfree_align")) return scen_again(false, ALIGNED);
    if (!strcmp(s, "drealloc_align")) return scen_again(true, ALIGNED);
    if (!strcmp(s, "munmapfail")) return scen_munmapfail();
    if (!strcmp(s, "wild")) return scen_wild();
    if (!strcmp(s, "unmapped")) return scen_unmapped();
    if (!strcmp(s, "carve")) return scen_carve();
    if (!strcmp(s, "ownerbyte")) return scen_ownerbyte(false);
    if (!strcmp(s, "ownerbyte_quick")) return scen_ownerbyte(true);
    if (!strcmp(s, "foreign")) return scen_foreign();
    if (!strcmp(s, "addmem")) return scen_addmem();
    if (!strcmp(s, "nomem_start")) return scen_nomem_start();
    if (!strcmp(s, "work")) {
        g_inputs = getenv("MALLOC_CONFIG") ? 1 : 0; /* the configuration string */
        return finish();
    }
    if (!strcmp(s, "mallopt") && argc > 3) return scen_mallopt(argv[2], argv[3]);
    say("usage: bad_driver huge CALL | overflow | align | dfree[_quick|_align] | drealloc[_quick|_align] | "
        "munmapfail | wild | ownerbyte[_quick] | foreign | addmem | work | "
        "mallopt before|after VALUE\n");
    return 2;
}
