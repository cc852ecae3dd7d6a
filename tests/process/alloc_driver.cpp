// The allocation calls in a process whose every allocation the library
// serves: bad-free reports in each mode, and a long random sequence of
// malloc/free/realloc/calloc/recalloc/memalign whose contents are checked.
//
// Bad frees use fake blocks placed at a fixed address, so the low 32 bits
// the warning prints are known in advance and stderr can be compared byte
// for byte.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <malloc.h>
#pragma GCC diagnostic pop

#include "QXmalloc.h"
#include "qx_records.h"
#include "../common/qx_pattern.h"

extern "C" qx_arena_t *__qx_sarena;
extern "C" const char **__qx_dumpcore;

namespace {

// Fake blocks: the owner word in front of each address designates a byte
// of the wanted class.  The page sits at a fixed address above the heap.
constexpr uintptr_t kFakePage = 0x6000abcd0000;
char *g_fake_freed;    // class 2: looks already freed   (low 32 bits abcd0010)
char *g_fake_foreign;  // class 3: not a block of ours    (low 32 bits abcd0040)

bool make_fakes() {
    void *m = mmap(reinterpret_cast<void *>(kFakePage), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m != reinterpret_cast<void *>(kFakePage)) return false;
    char *page = static_cast<char *>(m);
    page[0x800] = QX_CLASS_FREE;
    page[0x801] = QX_CLASS_END;
    g_fake_freed = page + 0x10;
    g_fake_foreign = page + 0x40;
    char *own_freed = page + 0x800, *own_foreign = page + 0x801;
    std::memcpy(page + 0x08, &own_freed, sizeof own_freed);      // owner word of page + 0x10
    std::memcpy(page + 0x38, &own_foreign, sizeof own_foreign);  // owner word of page + 0x40
    return true;
}

uint8_t class_of(void *p) {
    uint8_t *owner;
    std::memcpy(&owner, static_cast<char *>(p) - 8, sizeof owner);
    return *owner;
}

// A run of bad calls on two addresses: every report that is made, and the
// ones a repeat on the same address suppresses.
int badfree_sequence() {
    void *keep = malloc(100);                   // start-up first
    free(g_fake_freed);                         // report ff00
    free(g_fake_freed);                         // same address: silent
    if (realloc(g_fake_freed, 10)) return 3;    // shared with free: silent
    free(g_fake_foreign);                       // report ff01
    if (realloc(g_fake_foreign, 10)) return 3;  // silent
    if (realloc(g_fake_freed, 10)) return 3;    // report ff02
    free(g_fake_freed);                         // silent
    if (realloc(g_fake_foreign, 10)) return 3;  // report ff03
    free(keep);
    return 0;
}

// A real double free and a realloc of the freed block.
int double_free() {
    void *p = malloc(100);
    void *q = malloc(200);
    free(p);
    errno = 77;
    free(p);
    if (errno != 77) return 4;
    free(p);
    if (realloc(p, 50)) return 3;
    free(q);
    free(q);
    std::printf("%08x %08x\n", unsigned(uintptr_t(p)), unsigned(uintptr_t(q)));
    return 0;
}

// A double free with the host defaults' report: the driver names the block
// first ("p=" and the whole address, as the warning prints it), then frees
// it three times; with thread set a second thread is alive meanwhile.
int g_stop[2];
void *idle(void *) {
    char c;
    return read(g_stop[0], &c, 1) == 1 ? nullptr : nullptr;
}
int host_double(bool thread) {
    pthread_t t;
    if (thread && (pipe(g_stop) != 0 || pthread_create(&t, nullptr, idle, nullptr) != 0)) return 5;
    void *p = malloc(100);
    std::fprintf(stderr, "p=0x%08lx\n", (unsigned long)uintptr_t(p));
    free(p);
    free(p);
    free(p);
    if (thread) {
        if (write(g_stop[1], "x", 1) != 1) return 6;
        pthread_join(t, nullptr);
    }
    std::printf("survived\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Random sequence.
// ---------------------------------------------------------------------------

uint64_t g_rng;
uint64_t rnd() { return qx_xorshift(&g_rng); }

struct Slot {
    unsigned char *p;
    uint64_t n;
    uint8_t seed;
    uint64_t align;  // 0 unless from memalign
};

void paint(unsigned char *p, uint64_t from, uint64_t to, uint8_t seed) { qx_fill(p, from, to, seed); }
bool intact(const unsigned char *p, uint64_t n, uint8_t seed) {
    uint64_t bad;
    return qx_same(p, 0, n, seed, &bad);
}

uint64_t pick_size() {
    uint64_t r = rnd() % 100;
    if (r < 45) return rnd() % 33;  // quick classes, zero included
    if (r < 80) return 33 + rnd() % 480;
    if (r < 96) return 512 + rnd() % 8192;
    if (r < 99) return 8192 + rnd() % 65536;
    return 65536 + rnd() % (1 << 20);
}

int fail(const char *what, uint64_t step, uint64_t n) {
    std::fprintf(stderr, "random: %s at step %llu (size %llu)\n", what, (unsigned long long)step,
                 (unsigned long long)n);
    return 1;
}

// Checks the block at s: contents, usable size, owner, grain alignment.
int verify(const Slot &s, uint64_t step) {
    if (!intact(s.p, s.n, s.seed)) return fail("contents changed", step, s.n);
    if (mallocblksize(s.p) < s.n) return fail("usable size below the request", step, s.n);
    if (__qx_memfrom(s.p) != __qx_sarena) return fail("owner is not the arena", step, s.n);
    if (uintptr_t(s.p) % uint64_t(__qx_sarena->qx_grain)) return fail("address off the grain", step, s.n);
    if (s.align && uintptr_t(s.p) % s.align) return fail("lost its alignment", step, s.n);
    return 0;
}

int random_run(uint64_t seed, uint64_t steps, bool with_recycle) {
    g_rng = seed * 0x9e3779b97f4a7c15ull + 1;
    const int kSlots = 1500;
    static Slot slot[kSlots];
    int live = 0;
    for (uint64_t step = 0; step < steps; step++) {
        Slot &s = slot[rnd() % kSlots];
        uint64_t op = rnd() % 100;
        if (s.p && op < 40) {
            if (int e = verify(s, step)) return e;
            free(s.p);
            s = Slot{};
            live--;
        } else if (s.p && op < 70) {
            if (int e = verify(s, step)) return e;
            uint64_t n = op < 55 ? pick_size() : s.n + rnd() % (s.n + 64);  // shrink or grow
            if (n == 0) n = 1;
            unsigned char *q;
            if (op % 5 == 0) {
                // Zero beyond the old usable size; the old block's slack
                // below it is carried over, not cleared.
                uint64_t u = mallocblksize(s.p);
                q = static_cast<unsigned char *>(recalloc(s.p, 1, n));
                if (!q) return fail("recalloc failed", step, n);
                uint64_t keep = s.n < n ? s.n : n;
                if (!intact(q, keep, s.seed)) return fail("recalloc lost contents", step, n);
                for (uint64_t i = u; i < n; i++)
                    if (q[i]) return fail("recalloc left a non-zero byte", step, n);
            } else {
                q = static_cast<unsigned char *>(realloc(s.p, n));
                if (!q) return fail("realloc failed", step, n);
                uint64_t keep = s.n < n ? s.n : n;
                if (!intact(q, keep, s.seed)) return fail("realloc lost contents", step, n);
            }
            if (s.align && class_of(q) == QX_CLASS_ALIGN && uintptr_t(q) % s.align)
                return fail("realloc lost the alignment", step, n);
            if (class_of(q) != QX_CLASS_ALIGN) s.align = 0;
            paint(q, 0, n, s.seed);
            s.p = q;
            s.n = n;
        } else if (!s.p) {
            uint64_t n = pick_size();
            unsigned char *q;
            uint64_t align = 0;
            if (op < 15) {
                uint64_t k = 1 + rnd() % 4, m = (n + 3) / 4;
                n = k * m;
                q = static_cast<unsigned char *>(calloc(k, m));
                for (uint64_t i = 0; q && i < n; i++)
                    if (q[i]) return fail("calloc left a non-zero byte", step, n);
            } else if (op < 20) {
                align = uint64_t(8) << (rnd() % 10);
                if (n == 0) n = 1;
                q = static_cast<unsigned char *>(memalign(align, n));
            } else {
                q = static_cast<unsigned char *>(malloc(n));
            }
            if (!q) {
                if (n == 0) continue;  // malloc(0) may give null
                return fail("allocation failed", step, n);
            }
            s.p = q;
            s.n = n;
            s.seed = uint8_t(uintptr_t(q) >> 3);
            s.align = align;
            paint(q, 0, n, s.seed);
            live++;
        }
        if (with_recycle && step % 997 == 0) recycle();
    }
    for (int i = 0; i < kSlots; i++) {
        if (!slot[i].p) continue;
        if (int e = verify(slot[i], steps)) return e;
        free(slot[i].p);
    }
    malloc_check();
    std::printf("random ok %d\n", live);
    return 0;
}

// The program break blocked by a mapping placed just above it, before the
// first allocation or after some: small and 10 MiB requests still succeed
// from mapped memory, contents survive, the heap check passes, and (after)
// the pieces are joined by gap blocks.
int brk_blocked(bool after) {
    static char *early[64];
    if (after) {
        for (int i = 0; i < 64; i++) {
            early[i] = static_cast<char *>(malloc(100 + i * 37));
            if (!early[i]) return 3;
            std::memset(early[i], i, 100 + i * 37);
        }
    } else if (__qx_sarena->qx_inited) {
        return 8;
    }
    const uintptr_t page = uintptr_t(getpagesize());
    uintptr_t at = (uintptr_t(sbrk(0)) + page - 1) & ~(page - 1);
    if (mmap(reinterpret_cast<void *>(at), page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) !=
        reinterpret_cast<void *>(at))
        return 9;
    if (sbrk(intptr_t(page)) != reinterpret_cast<void *>(-1)) return 10;  // the break really is stuck
    static char *small[2000];
    char *big[2];
    for (int i = 0; i < 2000; i++) {
        small[i] = static_cast<char *>(malloc(16 + i % 200));
        if (!small[i]) return std::printf("small %d failed\n"), 11;
        std::memset(small[i], i & 0xff, 16 + i % 200);
    }
    for (char *&b : big) {
        b = static_cast<char *>(malloc(10u << 20));
        if (!b) return std::printf("10 MiB failed\n"), 12;
        std::memset(b, 0xa5, 10u << 20);
    }
    malloc_check();
    for (int i = 0; i < 2000; i++)
        for (int k = 0; k < 16 + i % 200; k++)
            if (small[i][k] != char(i & 0xff)) return 13;
    for (int i = 0; after && i < 64; i++)
        for (int k = 0; k < 100 + i * 37; k++)
            if (early[i][k] != char(i)) return 14;
    int gaps = 0;
    const qx_arena_t *a = __qx_sarena;
    const char *last = reinterpret_cast<const char *>(a->qx_lastblk);
    for (const char *b = reinterpret_cast<const char *>(a->qx_firstblk); b < last;) {
        const qx_blkhdr_t *h = reinterpret_cast<const qx_blkhdr_t *>(b);
        if (*h->qx_owner == QX_CLASS_END) gaps++;
        b += h->qx_size;
    }
    for (char *b : big) free(b);
    for (char *p : small) free(p);
    malloc_check();
    std::printf("%s ok\n", after && gaps == 0 ? "no gap" : "brk");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (!std::strcmp(what, "brk_before")) return brk_blocked(false);
    if (!std::strcmp(what, "brk_after")) return brk_blocked(true);
    if (!std::strcmp(what, "badfree")) {
        if (!make_fakes()) return 2;
        return badfree_sequence();
    }
    if (!std::strcmp(what, "badfree_buffered")) {
        // A fully buffered stderr: the warnings keep their place in it.
        if (!make_fakes()) return 2;
        static char buf[4096];
        setvbuf(stderr, buf, _IOFBF, sizeof buf);
        std::fputs("before\n", stderr);
        int r = badfree_sequence();
        std::fputs("after\n", stderr);
        return r;
    }
    if (!std::strcmp(what, "abort_freed") || !std::strcmp(what, "abort_foreign_realloc")) {
        if (!make_fakes()) return 2;
        static const char *stored;
        if (argc > 2) __qx_dumpcore = &stored;
        void *keep = malloc(10);
        if (what[6] == 'f' && what[7] == 'r')
            free(g_fake_freed);
        else
            keep = realloc(g_fake_foreign, 10);
        return keep ? 5 : 6;  // not reached
    }
    if (!std::strcmp(what, "double_free")) return double_free();
    if (!std::strcmp(what, "host_double")) return host_double(argc > 2);
    if (!std::strcmp(what, "free_null_first")) {
        free(nullptr);
        if (__qx_sarena->qx_inited) return 6;  // free(null) must not create the arena
        void *p = memalign(4096, 100);         // the very first real call creates it
        if (!p || uintptr_t(p) % 4096 || !__qx_sarena->qx_inited) return 7;
        free(p);
        std::printf("first ok\n");
        return 0;
    }
    if (!std::strcmp(what, "random")) {
        uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
        uint64_t steps = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 200000;
        bool rec = argc > 4 && !std::strcmp(argv[4], "recycle");
        return random_run(seed, steps, rec);
    }
    return 2;
}
