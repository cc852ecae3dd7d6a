// Configuration, mallopt and statistics seen from a program whose every
// allocation the library serves.  The arena is read through __qx_sarena.
#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <malloc.h>
#pragma GCC diagnostic pop

#include "QXmalloc.h"
#include "qx_records.h"

extern "C" qx_arena_t *__qx_sarena;

typedef unsigned long long ull;

/* The fields the cases look at, after the first allocation. */
static void print_config() {
    const qx_arena_t *a = __qx_sarena;
    const qx_config_t *c = &a->qx_config;
    std::printf("nqalist=%llu maxsrch=%llu minrmdr=%llu brkmult=%llu clronfree=%u grain=%lld maxfast=%lld "
                "nszmult=%llu\n",
                ull(c->qx_nqalist), ull(c->qx_maxsrch), ull(c->qx_minrmdr), ull(c->qx_brkmult),
                unsigned(c->qx_clronfree), (long long)a->qx_grain, (long long)a->qx_maxfast, ull(c->qx_nszmult));
}

/* The plain mallinfo of a program built against the C library's header
 * must fill a 40-byte int record, not the 80-byte one. */
static int check_mallinfo() {
    void *keep[50];
    for (int i = 0; i < 50; i++) keep[i] = malloc(i % 2 ? 24 : 300 + i);
    for (int i = 0; i < 50; i += 3) free(keep[i]);
    struct {
        struct mallinfo mi;
        long canary[6];
    } s;
    for (long &c : s.canary) c = 0x5a5a5a5a;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    s.mi = mallinfo();
#pragma GCC diagnostic pop
    struct mallinfo2 m2 = mallinfo2();
    struct qx_mallinfo w = _mallinfo(), q = qmallinfo();
    for (long c : s.canary)
        if (c != 0x5a5a5a5a) return std::printf("canary overwritten\n"), 1;
    const size_t wide[10] = {m2.arena,   m2.ordblks, m2.smblks,   m2.hblks,    m2.hblkhd,
                             m2.usmblks, m2.fsmblks, m2.uordblks, m2.fordblks, m2.keepcost};
    const int narrow[10] = {s.mi.arena,   s.mi.ordblks, s.mi.smblks,   s.mi.hblks,    s.mi.hblkhd,
                            s.mi.usmblks, s.mi.fsmblks, s.mi.uordblks, s.mi.fordblks, s.mi.keepcost};
    if (std::memcmp(&w, &m2, sizeof w) != 0) return std::printf("mallinfo2 differs from _mallinfo\n"), 1;
    for (int i = 0; i < 10; i++)
        if (size_t(narrow[i]) != (wide[i] > size_t(INT_MAX) ? size_t(INT_MAX) : wide[i]))
            return std::printf("field %d: %d vs %zu\n", i, narrow[i], wide[i]), 1;
    if (w.arena == 0 || w.ordblks == 0 || w.hblks == 0 || q.arena != w.arena || q.uordblks != w.uordblks)
        return std::printf("implausible record\n"), 1;
    std::printf("mallinfo ok\n");
    return 0;
}

/* The class byte of an address; through an integer so the compiler does not
 * take the word in front of a block for an out-of-bounds read. */
__attribute__((noinline)) static unsigned class_of(uintptr_t app) {
    return unsigned(qx_classof(reinterpret_cast<const void *>(app)));
}

/* How each arena finds a larger free list, from the walk's arena records:
 * "bitmap" or "chain", the library's arena first, then a thread's. */
static int walk_search(const struct qx_walkrec *r, void *ctx) {
    if (r->kind == QX_WALK_ARENA) {
        char *out = static_cast<char *>(ctx);
        size_t n = std::strlen(out);
        std::snprintf(out + n, 256 - n, "%s%s",
                      r->arena ? " thread=" : "main=", (r->flags & QX_WALK_FLBITMAP) ? "bitmap" : "chain");
    }
    return 0;
}

static void *thread_alloc(void *) {
    void *p = malloc(3000), *q = malloc(5000);
    free(p);
    void *r = malloc(1000); /* served from the bigger free block above its own list */
    free(q);
    free(r);
    return nullptr;
}

/* The quick limit with the host defaults, on the library's arena and on
 * a thread's: class bytes of the largest quick request and one more byte,
 * and of a request between two coarse classes. */
static void quick_classes(char *out) {
    void *top = malloc(4600), *over = malloc(4601), *mid = malloc(3000);
    std::snprintf(out, 64, "q4600=%u q4601=%u q3000=%u", class_of(uintptr_t(top)), class_of(uintptr_t(over)),
                  class_of(uintptr_t(mid)));
    free(top);
    free(over);
    free(mid);
}

static void *thread_quick(void *out) {
    /* Past the promotion count of every class used. */
    for (int i = 0; i < 25; i++) free(malloc(4600)), free(malloc(3000));
    quick_classes(static_cast<char *>(out));
    return nullptr;
}

static int print_quick() {
    char mine[64], theirs[64];
    for (int i = 0; i < 25; i++) free(malloc(4600)), free(malloc(3000));
    quick_classes(mine);
    pthread_t t;
    if (pthread_create(&t, nullptr, thread_quick, theirs) != 0 || pthread_join(t, nullptr) != 0) return 1;
    malloc_check();
    std::printf("main %s\nthread %s\n", mine, theirs);
    return 0;
}

static int print_search() {
    void *p = malloc(3000);
    pthread_t t;
    if (pthread_create(&t, nullptr, thread_alloc, nullptr) != 0 || pthread_join(t, nullptr) != 0) return 1;
    free(p);
    malloc_check();
    char out[256] = "";
    malloc_walk(walk_search, out);
    std::printf("%s\n", out);
    return 0;
}

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "config";
    if (!std::strcmp(what, "config")) {
        void *p = malloc(40);
        if (!p) std::printf("malloc(40) failed\n");
        print_config();
        free(p);
        return 0;
    }
    if (!std::strcmp(what, "search")) return print_search();
    if (!std::strcmp(what, "quick")) return print_quick();
    if (!std::strcmp(what, "brkmult3")) {
        /* stored before creation, judged by the creation's verification */
        int r = _mallopt(5, 3);
        void *p = malloc(40);
        std::printf("r=%d brkmult=%llu\n", r, ull(__qx_sarena->qx_config.qx_brkmult));
        free(p);
        return 0;
    }
    if (!std::strcmp(what, "mxfast64")) {
        /* kept through the creation: quick classes up to 56 bytes */
        int r = _mallopt(1, 64);
        void *q = nullptr;
        for (int i = 0; i < 21; i++) q = malloc(56); /* the 21st is past the promotion count */
        void *g = malloc(57);
        std::printf("r=%d nqalist=%llu maxfast=%lld q56=%u q57=%u\n", r, ull(__qx_sarena->qx_config.qx_nqalist),
                    (long long)__qx_sarena->qx_maxfast, class_of(uintptr_t(q)), class_of(uintptr_t(g)));
        return 0;
    }
    if (!std::strcmp(what, "debug")) {
        void *p = malloc(40);
        const qx_arena_t *a = __qx_sarena;
        std::printf("debug_on=%llu reportrecy=%u fastok=%u\n", ull(a->qx_config.qx_debug_on),
                    unsigned(a->qx_config.qx_reportrecy), unsigned(a->qx_fastok));
        free(p);
        return 0;
    }
    if (!std::strcmp(what, "mallinfo")) return check_mallinfo();
    return 2;
}
