// The platform's allocation names on the library: every extra call hands
// out a block of the library's own that free and realloc handle, bad
// arguments give the platform's errors, and with a 16-byte grain every
// address is 16-aligned.
//
//   dropin_driver extra   blocks from each extra call, resized and freed
//   dropin_driver errors  the error results of bad arguments
//   dropin_driver zero    requests of 0 bytes (prints what they gave)
//   dropin_driver align   prints how many addresses were not 16-aligned
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "QXmalloc.h"
#include "../common/qx_expect.h"

extern "C" {
extern struct qx_arena_t *__qx_sarena;
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
void cfree(void *);
}

static uint64_t inuse() { return qmallinfo().uordblks; }

// Fill, grow, shrink and free a block that `name` handed out for n bytes at
// alignment align; the bytes in use outside holding blocks must come back
// to what they were before the block was made.
static void exercise(const char *name, void *p, size_t n, size_t align, uint64_t before, void (*release)(void *)) {
    CHECK(p != nullptr, "%s gave null", name);
    if (!p) return;
    CHECK((uintptr_t)p % align == 0, "%s: %p not %zu-aligned", name, p, align);
    CHECK(__qx_memfrom(p) == __qx_sarena, "%s: block not from the library's arena", name);
    CHECK(malloc_usable_size(p) >= n, "%s: usable %zu < %zu", name, malloc_usable_size(p), n);
    std::memset(p, 0x5a, n);
    char *q = (char *)realloc(p, 3 * n);
    CHECK(q != nullptr, "%s: realloc up failed", name);
    if (!q) return;
    size_t bad = 0;
    for (size_t i = 0; i < n; i++) bad += q[i] != 0x5a;
    CHECK(bad == 0, "%s: %zu bytes lost by realloc up", name, bad);
    std::memset(q, 0x33, 3 * n);
    char *r = (char *)realloc(q, n / 2);
    CHECK(r != nullptr, "%s: realloc down failed", name);
    if (!r) return;
    for (size_t i = 0; i < n / 2; i++) bad += r[i] != 0x33;
    CHECK(bad == 0, "%s: %zu bytes lost by realloc down", name, bad);
    release(r);
    malloc_check();
    CHECK(inuse() == before, "%s: %llu bytes still in use after free", name, (unsigned long long)(inuse() - before));
}

static void free_fn(void *p) { free(p); }
static void cfree_fn(void *p) { cfree(p); }
static void libc_free_fn(void *p) { __libc_free(p); }

static int extra() {
    const size_t pg = (size_t)sysconf(_SC_PAGESIZE);
    // Sizes above every built-in quick limit: general blocks, counted exactly.
    const size_t n = 1500;
    free(malloc(n));  // the arena exists before the baseline is taken
    uint64_t b = inuse();
    exercise("aligned_alloc", aligned_alloc(64, n), n, 64, b, free_fn);
    exercise("aligned_alloc(4096)", aligned_alloc(4096, n), n, 4096, b, cfree_fn);
    void *p = nullptr;
    CHECK(posix_memalign(&p, 256, n) == 0, "posix_memalign failed");
    exercise("posix_memalign", p, n, 256, b, free_fn);
    CHECK(posix_memalign(&p, 8, n) == 0, "posix_memalign(8) failed");
    exercise("posix_memalign(8)", p, n, 8, b, libc_free_fn);
    exercise("valloc", valloc(n), n, pg, b, free_fn);
    exercise("__libc_valloc", __libc_valloc(n), n, pg, b, free_fn);
    void *v = pvalloc(n);
    CHECK(v && malloc_usable_size(v) >= pg, "pvalloc: usable %zu, not whole pages", v ? malloc_usable_size(v) : 0);
    exercise("pvalloc", v, n, pg, b, free_fn);
    exercise("__libc_pvalloc", __libc_pvalloc(n), n, pg, b, free_fn);
    exercise("__libc_memalign", __libc_memalign(128, n), n, 128, b, free_fn);
    // Not a power of two: rounded up as the platform does (24 -> 32, 100 -> 128).
    exercise("__libc_memalign(24)", __libc_memalign(24, n), n, 32, b, free_fn);
    exercise("__libc_memalign(100)", __libc_memalign(100, n), n, 128, b, free_fn);
    exercise("__libc_malloc", __libc_malloc(n), n, 8, b, libc_free_fn);
    void *c = __libc_calloc(10, n / 10);
    size_t nz = 0;
    for (size_t i = 0; c && i < n; i++) nz += ((char *)c)[i] != 0;
    CHECK(nz == 0, "__libc_calloc: %zu non-zero bytes", nz);
    exercise("__libc_calloc", c, n, 8, b, free_fn);
    exercise("__libc_realloc", __libc_realloc(nullptr, n), n, 8, b, free_fn);
    exercise("reallocarray", reallocarray(nullptr, 10, n / 10), n, 8, b, cfree_fn);
    // reallocarray resizes an existing block like realloc.
    char *g = (char *)malloc(100);
    std::memset(g, 7, 100);
    g = (char *)reallocarray(g, 50, 40);
    CHECK(g && g[0] == 7 && g[99] == 7 && malloc_usable_size(g) >= 2000, "reallocarray did not resize");
    free(g);
    CHECK(inuse() == b, "reallocarray resize leaked");
    std::printf("%d failures\n", failures);
    return failures != 0;
}

static int errors() {
    const size_t huge = (size_t)1 << 62;
    struct Case {
        const char *name;
        void *(*call)(size_t, size_t);
        size_t a, n;
        int err;
    };
    static const Case cases[] = {
        {"aligned_alloc(0)", aligned_alloc, 0, 16, EINVAL},
        {"aligned_alloc(24)", aligned_alloc, 24, 16, EINVAL},
        {"aligned_alloc(2^63+1)", aligned_alloc, ((size_t)1 << 63) + 1, 16, EINVAL},
        {"aligned_alloc huge", aligned_alloc, 64, huge, ENOMEM},
        {"aligned_alloc(2^62)", aligned_alloc, huge, 16, ENOMEM},
        {"__libc_memalign(2^63+1)", __libc_memalign, ((size_t)1 << 63) + 1, 16, EINVAL},
        {"__libc_memalign huge", __libc_memalign, 4096, huge, ENOMEM},
        {"__libc_memalign small, huge", __libc_memalign, 8, huge, ENOMEM},
        {"reallocarray(null) overflow", [](size_t a, size_t n) { return reallocarray(nullptr, a, n); }, SIZE_MAX / 2, 3,
         ENOMEM},
        {"valloc huge", [](size_t, size_t n) { return valloc(n); }, 0, huge, ENOMEM},
        {"pvalloc wraps", [](size_t, size_t n) { return pvalloc(n); }, 0, SIZE_MAX - 10, ENOMEM},
        {"__libc_pvalloc huge", [](size_t, size_t n) { return __libc_pvalloc(n); }, 0, huge, ENOMEM},
    };
    for (const Case &c : cases) {
        errno = 0;
        void *p = c.call(c.a, c.n);
        CHECK(p == nullptr && errno == c.err, "%s: %p errno %d, want null errno %d", c.name, p, errno, c.err);
    }

    // posix_memalign: the error is the result and *result stays; errno is
    // set for ENOMEM only.
    struct PCase {
        size_t a, n;
        int ret;
    };
    static const PCase pcases[] = {
        {0, 16, EINVAL},   {4, 16, EINVAL}, {24, 16, EINVAL}, {12, 16, EINVAL}, {((size_t)1 << 63) + 8, 16, EINVAL},
        {64, huge, ENOMEM}};
    for (const PCase &c : pcases) {
        void *sentinel = (void *)&failures;
        void *p = sentinel;
        errno = 1234;
        int r = posix_memalign(&p, c.a, c.n);
        int err = c.ret == ENOMEM ? ENOMEM : 1234;
        CHECK(r == c.ret && p == sentinel && errno == err, "posix_memalign(%zu, %zu): %d, result %s, errno %d", c.a,
              c.n, r, p == sentinel ? "kept" : "changed", errno);
    }

    // A failed reallocarray leaves the block as it was (called through a
    // pointer: the compiler would reason about the known call).
    void *(*volatile rarr)(void *, size_t, size_t) = reallocarray;
    char *b = (char *)malloc(64);
    std::memset(b, 9, 64);
    errno = 0;
    CHECK(rarr(b, (size_t)1 << 40, (size_t)1 << 40) == nullptr && errno == ENOMEM, "reallocarray overflow");
    CHECK(b[0] == 9 && b[63] == 9 && malloc_usable_size(b) >= 64, "reallocarray overflow changed the block");
    free(b);
    CHECK(malloc_usable_size(nullptr) == 0, "malloc_usable_size(null)");
    malloc_check();
    std::printf("%d failures\n", failures);
    return failures != 0;
}

// What requests of 0 bytes give: "null" or "block", with the errno seen.
static int zero() {
    errno = 77;
    void *a = aligned_alloc(64, 0);
    void *m = __libc_memalign(256, 0);
    void *v = valloc(0);
    void *p = &failures;
    int r = posix_memalign(&p, 64, 0);
    std::printf("aligned_alloc %s memalign %s valloc %s posix_memalign %d %s errno %d\n", a ? "block" : "null",
                m ? "block" : "null", v ? "block" : "null", r, p ? "block" : "null", errno);
    CHECK(!a || (uintptr_t)a % 64 == 0, "aligned_alloc(64, 0) misaligned");
    CHECK(!m || (uintptr_t)m % 256 == 0, "memalign(256, 0) misaligned");
    CHECK(!p || (uintptr_t)p % 64 == 0, "posix_memalign(64, 0) misaligned");
    free(a);
    free(m);
    free(v);
    free(p);
    malloc_check();
    return failures != 0;
}

// Allocation patterns that reach every path handing out addresses: quick
// slots before and after promotion, reused slots, general blocks, realloc
// moves and the platform's names at small alignments.
static int align() {
    enum { N = 4000 };
    static void *live[N];
    unsigned long bad = 0, total = 0;
    auto see = [&](void *p) {
        total++;
        if ((uintptr_t)p & 15) bad++;
    };
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < N; i++) {
            size_t n = (size_t)(i % 300) + (round == 2 ? 0 : 1);
            live[i] = (i % 7 == 3) ? calloc(1, n + 1) : malloc(n + 1);
            if (live[i]) see(live[i]);
        }
        for (int i = 0; i < N; i += 2) free(live[i]);
        for (int i = 0; i < N; i += 2) {
            live[i] = malloc((size_t)(i % 40) + 1);
            see(live[i]);
        }
        for (int i = 1; i < N; i += 3) {
            live[i] = realloc(live[i], (size_t)(i % 500) + 1);
            see(live[i]);
        }
        for (int i = 0; i < N; i++) free(live[i]);
    }
    void *q = aligned_alloc(16, 40);
    see(q);
    free(q);
    q = __libc_memalign(16, 8);
    see(q);
    free(q);
    std::printf("misaligned %lu of %lu\n", bad, total);
    return 0;
}

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (!std::strcmp(what, "extra")) return extra();
    if (!std::strcmp(what, "errors")) return errors();
    if (!std::strcmp(what, "zero")) return zero();
    if (!std::strcmp(what, "align")) return align();
    return 2;
}
