/*
 * libqxb_freelist.so - the yardstick: the barest allocator that can be
 * preloaded.  One free list per 16-byte size class up to 1 KiB and per power
 * of two above, memory carved from 1 MiB chunks (or a mapping of its own for
 * a bigger block) and never given back.  malloc is a list pop, free a list
 * push; what it costs when preloaded is mostly the two calls themselves.
 * It serves the micro-benchmarks only: it makes no attempt at saving memory,
 * and is single-threaded like the library it is compared with.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#define EXPORT __attribute__((visibility("default")))

/* 16 bytes in front of every block keep its class and, for an aligned block,
 * the distance back to the block it was carved from. */
struct hdr {
    uint64_t cls;
    uint64_t back;
};

#define NSMALL 65 /* classes 1..64: 16..1024 bytes */
#define NCLASS (NSMALL + 48)

static void *lists[NCLASS];
static char *bump, *bump_end;

static inline uint64_t class_of(size_t n) {
    if (n <= 1024) return (n + 15) >> 4 ? (n + 15) >> 4 : 1;
    return NSMALL + (63 - (uint64_t)__builtin_clzll(n - 1)) + 1 - 10;
}

static inline size_t class_size(uint64_t c) { return c < NSMALL ? c << 4 : (size_t)1 << (c - NSMALL + 10); }

/* The slow path stays out of line so that malloc's hit path is a bare pop. */
__attribute__((noinline, cold)) static void *carve(uint64_t c) {
    size_t need = class_size(c) + sizeof(struct hdr);
    char *p;
    if (need > (1u << 20)) {
        p = mmap(0, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return 0;
    } else {
        if ((size_t)(bump_end - bump) < need) {
            bump = mmap(0, 1u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (bump == MAP_FAILED) {
                bump = bump_end = 0;
                return 0;
            }
            bump_end = bump + (1u << 20);
        }
        p = bump;
        bump += need;
    }
    struct hdr *h = (struct hdr *)p;
    h->cls = c;
    h->back = 0;
    return h + 1;
}

EXPORT void *malloc(size_t n) {
    if (n > ((size_t)1 << 46)) return 0;
    uint64_t c = class_of(n);
    void *p = lists[c];
    if (__builtin_expect(p != 0, 1)) {
        lists[c] = *(void **)p;
        return p;
    }
    return carve(c);
}

EXPORT void free(void *p) {
    if (!p) return;
    struct hdr *h = (struct hdr *)p - 1;
    if (__builtin_expect(h->back != 0, 0)) {
        p = (char *)p - h->back;
        h = (struct hdr *)p - 1;
    }
    *(void **)p = lists[h->cls];
    lists[h->cls] = p;
}

EXPORT size_t malloc_usable_size(void *p) {
    if (!p) return 0;
    struct hdr *h = (struct hdr *)p - 1;
    if (h->back) {
        struct hdr *b = (struct hdr *)((char *)p - h->back) - 1;
        return class_size(b->cls) - h->back;
    }
    return class_size(h->cls);
}

EXPORT void *calloc(size_t a, size_t b) {
    size_t n;
    if (__builtin_mul_overflow(a, b, &n)) return 0;
    void *p = malloc(n);
    if (p) memset(p, 0, n);
    return p;
}

EXPORT void *realloc(void *q, size_t n) {
    if (!q) return malloc(n);
    size_t have = malloc_usable_size(q);
    if (n <= have) return q;
    void *p = malloc(n);
    if (p) {
        memcpy(p, q, have);
        free(q);
    }
    return p;
}

EXPORT void *memalign(size_t align, size_t n) {
    if (align <= 16) return malloc(n);
    if (align & (align - 1) || n + align < n) return 0;
    char *p = malloc(n + align + sizeof(struct hdr));
    if (!p) return 0;
    char *a = (char *)(((uintptr_t)p + sizeof(struct hdr) + align - 1) & ~(uintptr_t)(align - 1));
    struct hdr *h = (struct hdr *)a - 1;
    h->cls = 0;
    h->back = (uint64_t)(a - p);
    return a;
}

EXPORT int posix_memalign(void **out, size_t align, size_t n) {
    if (align < sizeof(void *) || (align & (align - 1))) return EINVAL;
    void *p = memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

EXPORT void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
EXPORT void *valloc(size_t n) { return memalign(4096, n); }
EXPORT void *pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~(size_t)4095); }
