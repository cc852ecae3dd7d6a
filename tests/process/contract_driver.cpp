// The rest of the C library's allocation contract, as a program meets it:
// every name resolves to the library, mallopt answers and acts in the C
// library's convention, the reports describe this heap, the sized frees
// and the zero-byte aligned calls behave.
//
//   contract_driver names        names, mallopt, zero-byte aligned calls,
//                                posix_memalign's errno, sized frees
//                                (prints "0 failures")
//   contract_driver zero_null    the zero-byte aligned calls under
//                                qx_zeromalloc 0 (prints "0 failures")
//   contract_driver report       threads allocate, then malloc_stats (on
//                                stderr) and malloc_info (on stdout),
//                                followed by mallinfo2's figures; checked
//                                by contract_report.py
//   contract_driver sized        sized frees with right and wrong sizes
//                                under the warning mode (run with
//                                MALLOC_DEBUG: one report per wrong one)
//   contract_driver sized_abort  one wrong size under the abort mode
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include "QXmalloc.h"
#include "qx_records.h"
#include "../common/qx_expect.h"

extern "C" {
extern struct qx_arena_t *__qx_sarena;
// C23's sized frees: the C library's headers of this platform do not
// declare them yet.
void free_sized(void *p, size_t n);
void free_aligned_sized(void *p, size_t align, size_t n);
}

static int finish() {
    std::printf("%d failures\n", failures);
    return failures != 0;
}

static uint64_t inuse() { return qmallinfo().uordblks; }

// A thread that allocates and so gets an arena of its own; the blocks stay
// (the arena goes to the pool with them when the thread ends).
static void *thread_alloc(void *arg) {
    pthread_barrier_t *b = (pthread_barrier_t *)arg;
    static __thread void *keep[600];
    for (int i = 0; i < 600; i++) keep[i] = malloc(i % 3 == 0 ? 3000 : 24);
    for (int i = 0; i < 600; i += 2) free(keep[i]);
    pthread_barrier_wait(b);  // all alive at once: one arena each
    return nullptr;
}

static void run_threads(int n) {
    pthread_barrier_t b;
    pthread_barrier_init(&b, nullptr, (unsigned)n);
    pthread_t t[16];
    for (int i = 0; i < n; i++) pthread_create(&t[i], nullptr, thread_alloc, &b);
    for (int i = 0; i < n; i++) pthread_join(t[i], nullptr);
    pthread_barrier_destroy(&b);
}

/* ------------------------------------------------------------------ names */

static void check_names() {
    Dl_info lib, got;
    CHECK(dladdr(dlsym(RTLD_DEFAULT, "_malloc"), &lib), "the library's _malloc not found");
    static const char *const names[] = {"mallopt",    "malloc_stats",       "malloc_info", "malloc_trim",
                                        "free_sized", "free_aligned_sized", "memalign",    "valloc",
                                        "pvalloc",    "posix_memalign",     "mallinfo2",   "aligned_alloc"};
    for (const char *n : names) {
        void *s = dlsym(RTLD_DEFAULT, n);
        CHECK(s && dladdr(s, &got) && got.dli_fbase == lib.dli_fbase, "%s resolves to %s, not the library", n,
              s && dladdr(s, &got) ? got.dli_fname : "nothing");
    }
}

// Each arena's record, the library's first: a setting of mallopt holds in
// every one of them.
template <class F> static void every_arena(F f) {
    for (qx_arena_t *a = __qx_sarena; a; a = a->qx_anext) f(a);
}

static void check_mallopt() {
    struct Case {
        int cmd, value, want;
    };
    // After the arena exists (M_MXFAST and M_GRAIN only before).
    static const Case cases[] = {
        {M_MXFAST, 64, 0},
        {M_NLBLKS, 50, 1},
        {M_NLBLKS, 0, 0},
        {M_GRAIN, 16, 0},
        {M_KEEP, 1, 0},
        {5, 4096, 1},
        {5, 3, 0},
        {6, 20, 1},
        {7, 0, 0},
        {8, 0, 0},
        {100, 0, 1},
        {200, 0, 1},
        {201, 0, 1},
        {9, 0, 0},
        {0, 0, 0},
        {202, 0, 0},
        {-9, 0, 0},
        {INT_MIN, 0, 0},
        {INT_MAX, 0, 0},
        // Accepted without effect.
        {M_TRIM_THRESHOLD, 1 << 20, 1},
        {M_TOP_PAD, 0, 1},
        {M_MMAP_THRESHOLD, 1 << 20, 1},
        {M_MMAP_MAX, 0, 1},
        {M_ARENA_TEST, 1, 1},
        {M_ARENA_MAX, 2, 1},
    };
    for (const Case &c : cases) {
        int r = mallopt(c.cmd, c.value);
        CHECK(r == c.want, "mallopt(%d, %d) = %d, want %d", c.cmd, c.value, r, c.want);
    }
    every_arena([](qx_arena_t *a) {
        CHECK(a->qx_config.qx_maxslots == 50 && a->qx_config.qx_brkmult == 4096 && a->qx_config.qx_maxsrch == 20,
              "arena %d: maxslots %llu brkmult %llu maxsrch %llu", a->qx_aindex,
              (unsigned long long)a->qx_config.qx_maxslots, (unsigned long long)a->qx_config.qx_brkmult,
              (unsigned long long)a->qx_config.qx_maxsrch);
    });

    // M_CHECK_ACTION: bit 1 aborts (the panic), bit 0 alone reports (the
    // warning), neither ignores.
    static const int actions[][2] = {{0, 0}, {1, 2}, {2, 1}, {3, 1}, {5, 2}, {4, 0}, {7, 1}};
    for (const auto &m : actions) {
        CHECK(mallopt(M_CHECK_ACTION, m[0]) == 1, "mallopt(M_CHECK_ACTION, %d) refused", m[0]);
        int want = m[1];
        every_arena([&](qx_arena_t *a) {
            CHECK(a->qx_config.qx_abort_badfree == (uint64_t)want, "M_CHECK_ACTION %d: arena %d mode %llu, want %d",
                  m[0], a->qx_aindex, (unsigned long long)a->qx_config.qx_abort_badfree, want);
        });
    }
    mallopt(M_CHECK_ACTION, 0);

    // M_PERTURB: freed memory is filled with the byte; 0 stops it.
    CHECK(mallopt(M_PERTURB, 0x1a5) == 1, "M_PERTURB refused");
    unsigned char *p = (unsigned char *)malloc(2000);
    std::memset(p, 0x11, 2000);
    free(p);
    size_t off = 0;
    for (size_t i = 64; i < 2000; i++) off += p[i] != 0xa5;
    CHECK(off == 0, "M_PERTURB 0x1a5: %zu freed bytes not 0xa5", off);
    CHECK(mallopt(M_PERTURB, 0) == 1, "M_PERTURB 0 refused");
    every_arena([](qx_arena_t *a) { CHECK(a->qx_config.qx_clronfree == 0, "arena %d still clears", a->qx_aindex); });
    p = (unsigned char *)malloc(2000);
    std::memset(p, 0x22, 2000);
    free(p);
    off = 0;
    for (size_t i = 64; i < 2000; i++) off += p[i] != 0x22;
    CHECK(off == 0, "M_PERTURB 0: %zu freed bytes changed", off);
}

// posix_memalign's failure sets errno too; a bad alignment does not.
static void check_posix_memalign() {
    void *sentinel = &failures, *p = sentinel;
    errno = 0;
    int r = posix_memalign(&p, 64, (size_t)1 << 62);
    CHECK(r == ENOMEM && errno == ENOMEM && p == sentinel, "huge: %d errno %d", r, errno);
    errno = 1234;
    r = posix_memalign(&p, 24, 100);
    CHECK(r == EINVAL && errno == 1234 && p == sentinel, "alignment 24: %d errno %d", r, errno);
    errno = 1234;
    r = posix_memalign(&p, 64, 100);
    CHECK(r == 0 && errno == 1234 && p != sentinel && (uintptr_t)p % 64 == 0, "good: %d errno %d", r, errno);
    free(p);
}

// The zero-byte aligned calls: blocks while qx_zeromalloc is set, aligned,
// each one of its own; under qx_zeromalloc 0, memalign refuses (EINVAL)
// and the others give null.
static void check_zero(bool blocks) {
    const size_t pg = (size_t)sysconf(_SC_PAGESIZE);
    struct Case {
        const char *name;
        void *(*call)(size_t);
        size_t align;
        int err;  // errno after a null result
    };
    static const Case cases[] = {
        {"memalign(8, 0)", [](size_t) { return memalign(8, 0); }, 8, EINVAL},
        {"memalign(64, 0)", [](size_t) { return memalign(64, 0); }, 64, EINVAL},
        {"memalign(4096, 0)", [](size_t) { return memalign(4096, 0); }, 4096, EINVAL},
        {"valloc(0)", [](size_t) { return valloc(0); }, 0, 77},
        {"pvalloc(0)", [](size_t) { return pvalloc(0); }, 0, 77},
        {"aligned_alloc(64, 0)", [](size_t) { return aligned_alloc(64, 0); }, 64, 77},
    };
    void *got[6] = {};
    int i = 0;
    for (const Case &c : cases) {
        size_t align = c.align ? c.align : pg;
        errno = 77;
        void *p = c.call(0);
        got[i++] = p;
        if (blocks) {
            CHECK(p && (uintptr_t)p % align == 0 && errno == 77, "%s: %p errno %d", c.name, p, errno);
            if (p) std::memset(p, 0x5a, malloc_usable_size(p));  // usable, however small
        } else {
            CHECK(!p && errno == c.err, "%s: %p errno %d, want null errno %d", c.name, p, errno, c.err);
        }
    }
    for (int a = 0; a < i; a++)
        for (int b = a + 1; b < i; b++) CHECK(!got[a] || got[a] != got[b], "blocks %d and %d alike", a, b);
    for (void *p : got) free(p);
    malloc_check();
}

// Sized frees outside debug mode: free, whatever the size says.
static void check_sized_plain() {
    mallopt(M_CHECK_ACTION, 1);  // would warn, if sizes were checked
    uint64_t before = inuse();
    free_sized(malloc(1000), 1000);
    free_sized(malloc(1000), 5);
    free_aligned_sized(aligned_alloc(4096, 3000), 4096, 3000);
    free_aligned_sized(aligned_alloc(4096, 3000), 64, 1);
    free_sized(nullptr, 10);
    free_aligned_sized(nullptr, 64, 10);
    CHECK(inuse() == before, "sized frees left %lld bytes in use", (long long)(inuse() - before));
    mallopt(M_CHECK_ACTION, 0);
}

static int names() {
    check_names();
    free(malloc(1));  // the arena exists
    run_threads(2);   // and thread arenas beside it
    int arenas = 0;
    every_arena([&](qx_arena_t *) { arenas++; });
    CHECK(arenas >= 3, "%d arenas", arenas);
    check_mallopt();
    check_posix_memalign();
    check_zero(true);
    check_sized_plain();
    CHECK(malloc_info(1, stdout) == EINVAL, "malloc_info(1) accepted");
    errno = 55;
    CHECK(malloc_info(-1, stdout) == EINVAL && errno == 55, "malloc_info(-1): errno %d", errno);
    return finish();
}

static int zero_null() {
    check_zero(false);
    return finish();
}

/* ----------------------------------------------------------------- report */

static int report() {
    static char buf[1 << 16];
    setvbuf(stdout, buf, _IOFBF, sizeof buf);  // printing allocates nothing
    free(malloc(1));
    run_threads(3);
    // The library's arena: promoted quick classes with free slots, free
    // general blocks between live ones.
    static void *keep[3000];
    for (int i = 0; i < 3000; i++) keep[i] = malloc(i % 4 == 0 ? 5000 : 8 + i % 200);
    for (int i = 0; i < 3000; i += 3) free(keep[i]);
    struct mallinfo2 before = mallinfo2();
    malloc_stats();
    int r = malloc_info(0, stdout);
    struct mallinfo2 m = mallinfo2();
    CHECK(r == 0, "malloc_info gave %d", r);
    CHECK(!std::memcmp(&before, &m, sizeof m), "the reports changed the heap");
    std::printf("mallinfo2 arena=%zu fordblks=%zu fsmblks=%zu uordblks=%zu usmblks=%zu hblkhd=%zu\n", m.arena,
                m.fordblks, m.fsmblks, m.uordblks, m.usmblks, m.hblkhd);
    return finish();
}

/* ------------------------------------------------------------------ sized */

// Right sizes pass silently; each wrong one is one warning, and the block
// is freed all the same.
static int sized() {
    CHECK(mallopt(M_CHECK_ACTION, 1) == 1, "M_CHECK_ACTION refused");
    free(malloc(1));
    // Right: a general block, a quick request, a calloc, a block realloc
    // shrank in place, aligned blocks (one small enough to be a plain
    // block), zero bytes.
    void *g = malloc(1000), *q = malloc(20), *c = calloc(10, 30), *z = malloc(0);
    void *s = realloc(malloc(1000), 990);
    void *a = aligned_alloc(4096, 5000), *b = aligned_alloc(64, 100), *small = aligned_alloc(16, 40);
    void *az = aligned_alloc(4096, 0);
    free_sized(g, 1000);
    free_sized(q, 20);
    free_sized(c, 300);
    free_sized(z, 0);
    free_sized(s, 990);
    free_aligned_sized(a, 4096, 5000);
    free_aligned_sized(b, 64, 100);
    free_aligned_sized(small, 16, 40);
    free_aligned_sized(az, 4096, 0);
    free_sized(nullptr, 7);
    // Wrong, in this order: too small, too large, an aligned block's size,
    // an alignment that is no power of two, one the address does not keep.
    // All live at once, so each report has an address of its own.
    void *w[5] = {malloc(1000), malloc(600), aligned_alloc(4096, 100), aligned_alloc(64, 100), aligned_alloc(64, 100)};
    size_t notkept = ((uintptr_t)w[4] & -(uintptr_t)w[4]) * 2;
    uint64_t usable = 0;
    for (void *p : w) usable += malloc_usable_size(p);
    uint64_t before = inuse();
    free_sized(w[0], 10);
    free_sized(w[1], 2000);
    free_aligned_sized(w[2], 4096, 99);
    free_aligned_sized(w[3], 96, 100);
    free_aligned_sized(w[4], notkept, 100);
    uint64_t after = inuse();
    CHECK(before - after >= usable, "the mismatched blocks were not freed: %llu of %llu bytes back",
          (unsigned long long)(before - after), (unsigned long long)usable);
    malloc_check();
    return finish();
}

static int sized_abort() {
    mallopt(M_CHECK_ACTION, 3);
    free_sized(malloc(1000), 10);
    std::printf("not ended\n");
    return 1;
}

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (!std::strcmp(what, "names")) return names();
    if (!std::strcmp(what, "zero_null")) return zero_null();
    if (!std::strcmp(what, "report")) return report();
    if (!std::strcmp(what, "sized")) return sized();
    if (!std::strcmp(what, "sized_abort")) return sized_abort();
    return 2;
}
