// Giving memory back, in a process whose every allocation the library
// serves.  Each mode prints one line "MODE ok ..." on success; a failed
// check prints what it saw and exits 1.
//
//   fill ORDER      64 MiB of 1 KiB blocks with small blocks allocated after
//                   them (as stdio buffers are), freed in ORDER (up, down,
//                   odd-even); then malloc_trim(0).  Under the host
//                   defaults the frees give memory back by themselves and
//                   the trim takes the rest; in a row named by number
//                   nothing goes back by itself and the trim is recycle.
//   refuse          every madvise of the library fails: the trim reports 0,
//                   counts the bytes as refused and the memory stays usable.
//   realloc         a large buffer moved by realloc keeps its bytes and
//                   gives the old copy's pages back as it goes, each page
//                   once.
//   aligned         4000 page-aligned 64-byte blocks cost about a page each.
//   churn           12 live blocks of 64 KiB to 16 MiB turned over, then all
//                   freed: under the host defaults the heap, emptied, goes
//                   back without a call.
//   again WHAT [thread]
//                   a second free of a block whose header went back
//                   (below).
//   walk            a trim after everything went back releases nothing (0),
//                   and the heap walk reports the given-back bytes of the
//                   free blocks.
//   idle            many large free blocks whose pages went back or that
//                   are partly resident, and a program freeing a block now
//                   and then: the passes its frees run, which find nothing
//                   to give back, ask the system (mincore) about those
//                   blocks only now and then.
//   reused          blocks whose pages went back, used again whole (their
//                   first words untouched) and freed at the same places:
//                   malloc_trim gives their pages back again.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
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

extern "C" int qx_memdeallocd(void);

namespace {

bool g_refuse;
uint64_t g_refused_calls;
// Every madvise of the process: calls and bytes covered; every mincore.
uint64_t g_madv_calls, g_madv_bytes, g_mincore_calls;

#define CHECK(c, ...)                                                                                                  \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            std::fprintf(stdout, "FAILED %s:%d %s: ", __FILE__, __LINE__, #c);                                         \
            std::fprintf(stdout, __VA_ARGS__);                                                                         \
            std::fprintf(stdout, "\n");                                                                                \
            std::exit(1);                                                                                              \
        }                                                                                                              \
    } while (0)

// Resident bytes of the process.
uint64_t rss() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, res = 0;
    if (!f || std::fscanf(f, "%lu %lu", &size, &res) != 2) return 0;
    std::fclose(f);
    return uint64_t(res) * uint64_t(sysconf(_SC_PAGESIZE));
}

bool named_row() {
    const char *c = std::getenv("MALLOC_CONFIG");
    return c && *c && *c != ':';
}

constexpr size_t kBlocks = 64 * 1024;
constexpr size_t kSize = 1024;

int fill(const char *order) {
    static char *p[kBlocks];
    static char *small[64];
    for (size_t i = 0; i < kBlocks; i++) {
        p[i] = static_cast<char *>(std::malloc(kSize));
        CHECK(p[i], "malloc");
        std::memset(p[i], int(i & 0x7f) | 1, kSize);
    }
    for (auto &s : small) s = static_cast<char *>(std::malloc(200));
    uint64_t full = rss();
    if (!std::strcmp(order, "up")) {
        for (size_t i = 0; i < kBlocks; i++) std::free(p[i]);
    } else if (!std::strcmp(order, "down")) {
        for (size_t i = kBlocks; i-- > 0;) std::free(p[i]);
    } else {
        for (size_t i = 0; i < kBlocks; i += 2) std::free(p[i]);
        for (size_t i = 1; i < kBlocks; i += 2) std::free(p[i]);
    }
    uint64_t freed = rss();
    qx_retinfo r = qretinfo();
    malloc_check();
    if (named_row()) {
        // Nothing goes back by itself; the trim is recycle.
        CHECK(r.top + r.decay + r.realloc + r.trim + r.passes == 0, "a named row gave memory back by itself");
        CHECK(freed + (8u << 20) > full, "resident fell from %llu to %llu", (unsigned long long)full,
              (unsigned long long)freed);
        int t = malloc_trim(0);
        CHECK(t == 1, "malloc_trim as recycle returned %d", t);
        r = qretinfo();
        CHECK(r.trim == 0 && qx_memdeallocd() > 0, "the trim did not go through recycle");
    } else {
        // Most of the 64 MiB go back while they are freed (all but about
        // two steps of 8 MiB), the rest with the trim.
        CHECK(r.passes > 0 && r.decay + r.top > (24u << 20), "decay %llu top %llu passes %llu",
              (unsigned long long)r.decay, (unsigned long long)r.top, (unsigned long long)r.passes);
        CHECK(freed + (24u << 20) < full, "resident %llu after the frees, %llu before", (unsigned long long)freed,
              (unsigned long long)full);
        int t = malloc_trim(0);
        CHECK(t == 1, "malloc_trim returned %d", t);
        uint64_t trimmed = rss();
        CHECK(trimmed + (56u << 20) < full, "resident %llu after the trim, %llu before the frees",
              (unsigned long long)trimmed, (unsigned long long)full);
        CHECK(qretinfo().trim > 0, "trim counter");
    }
    malloc_check();
    // The memory given back is used again: it reads as zeros where the
    // library does not write, and holds what the program writes.
    for (size_t i = 0; i < kBlocks; i++) {
        p[i] = static_cast<char *>(std::calloc(1, kSize));
        CHECK(p[i] && p[i][kSize - 1] == 0, "calloc after the trim");
        std::memset(p[i], 0x5a, kSize);
    }
    for (size_t i = 0; i < kBlocks; i++) {
        CHECK(p[i][0] == 0x5a && p[i][kSize - 1] == 0x5a, "block %zu changed", i);
        std::free(p[i]);
    }
    for (auto &s : small) std::free(s);
    malloc_check();
    std::printf("fill ok\n");
    return 0;
}

int refuse() {
    constexpr size_t n = 4096;
    static char *p[n];
    for (size_t i = 0; i < n; i++) p[i] = static_cast<char *>(std::malloc(8192));
    char *pin = static_cast<char *>(std::malloc(100));
    for (size_t i = 0; i < n; i++) std::memset(p[i], 0x11, 8192);
    // Refused from the frees on: the automatic passes keep nothing back
    // either, and nothing is lost.
    g_refuse = true;
    for (size_t i = 0; i < n; i++) std::free(p[i]);
    int e = errno = 1234;
    int t = malloc_trim(0);
    CHECK(errno == e, "errno changed to %d", errno);
    g_refuse = false;
    qx_retinfo r = qretinfo();
    CHECK(t == 0 && g_refused_calls > 0 && r.refused > (16u << 20), "trim %d, %llu refused calls, %llu bytes", t,
          (unsigned long long)g_refused_calls, (unsigned long long)r.refused);
    malloc_check();
    for (size_t i = 0; i < n; i++) {
        p[i] = static_cast<char *>(std::malloc(8192));
        std::memset(p[i], 0x33, 8192);
    }
    for (size_t i = 0; i < n; i++) {
        CHECK(p[i][4095] == 0x33, "block %zu", i);
        std::free(p[i]);
    }
    std::free(pin);
    CHECK(malloc_trim(0) == 1, "trim after the refusals");
    malloc_check();
    std::printf("refuse ok\n");
    return 0;
}

int realloc_move() {
    size_t n = 1u << 20;
    unsigned char *b = static_cast<unsigned char *>(std::malloc(n));
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i * 7);
    void *pins[8];
    for (int k = 0; k < 8; k++) {
        pins[k] = std::malloc(600);  // right after the buffer: the next growth moves it
        size_t m = n * 2;
        uint64_t calls = g_madv_calls, bytes = g_madv_bytes;
        b = static_cast<unsigned char *>(std::realloc(b, m));
        CHECK(b, "realloc to %zu", m);
        // The old copy's pages go back once each, a chunk at a time.
        calls = g_madv_calls - calls;
        bytes = g_madv_bytes - bytes;
        CHECK(bytes <= n && calls <= n / (256u << 10) + 1, "the move of %zu bytes made %llu calls over %llu bytes", n,
              (unsigned long long)calls, (unsigned long long)bytes);
        for (size_t i = 0; i < n; i++) CHECK(b[i] == static_cast<unsigned char>(i * 7), "byte %zu of %zu", i, n);
        for (size_t i = n; i < m; i++) b[i] = static_cast<unsigned char>(i * 7);
        n = m;
        malloc_check();
    }
    qx_retinfo r = qretinfo();
    if (named_row())
        CHECK(r.realloc == 0, "a named row gave a moved block back");
    else
        CHECK(r.realloc >= (1u << 20), "realloc gave back %llu", (unsigned long long)r.realloc);
    std::free(b);
    for (auto *p : pins) std::free(p);
    malloc_check();
    std::printf("realloc ok\n");
    return 0;
}

int aligned() {
    void *one = aligned_alloc(4096, 1);
    CHECK(one && (uintptr_t(one) & 4095) == 0, "aligned_alloc(4096, 1)");
    size_t u = malloc_usable_size(one);
    if (!named_row()) CHECK(u >= 1 && u <= 64, "usable size %zu", u);
    constexpr int n = 4000;
    static void *p[n];
    uint64_t before = qmallinfo().arena;
    for (int i = 0; i < n; i++) {
        p[i] = aligned_alloc(4096, 64);
        CHECK(p[i] && (uintptr_t(p[i]) & 4095) == 0, "block %d", i);
        std::memset(p[i], i & 0xff, 64);
    }
    uint64_t grew = qmallinfo().arena - before;
    // About a page each (the remainders between them stay free blocks).
    if (!named_row())
        CHECK(grew <= uint64_t(n) * 4096 * 3 / 2, "4000 aligned blocks took %llu", (unsigned long long)grew);
    malloc_check();
    for (int i = 0; i < n; i++) {
        CHECK(static_cast<unsigned char *>(p[i])[63] == (i & 0xff), "block %d", i);
        std::free(p[i]);
    }
    std::free(one);
    malloc_check();
    std::printf("aligned ok\n");
    return 0;
}

int walk_fn(const qx_walkrec *w, void *ctx) {
    if (w->kind == QX_WALK_FREE) *static_cast<uint64_t *>(ctx) += w->free;
    return 0;
}

int walk() {
    constexpr size_t n = 2048;
    static char *p[n];
    for (size_t i = 0; i < n; i++) p[i] = static_cast<char *>(std::malloc(16384));
    char *pin = static_cast<char *>(std::malloc(100));
    for (size_t i = 0; i < n; i++) std::free(p[i]);
    // What the frees did not give back the first trim does; nothing is
    // left for a second one.
    malloc_trim(0);
    CHECK(malloc_trim(0) == 0, "a second trim released memory");
    uint64_t gone = 0;
    malloc_walk(walk_fn, &gone);
    qx_retinfo r = qretinfo();
    CHECK(gone >= (24u << 20) && gone <= qmallinfo().fordblks, "the walk reports %llu given back",
          (unsigned long long)gone);
    CHECK(qmallinfo().keepcost == r.trim + r.decay + r.top + r.realloc, "keepcost");
    std::free(pin);
    std::printf("walk ok\n");
    return 0;
}

// A second free over pages that went back: the freed memory is given back
// (malloc_trim) while nothing is handed out again, so the stale header in
// front of the block reads as zeros; the second free is reported like any
// other (or ignored), the heap is left as it was, and no block is handed
// out twice afterwards.  With thread set a second thread is alive.
//   again slots    512 quick slots of 1000 bytes, one of them freed again
//   again merged   a 1 MiB block merged into its freed lower neighbour
int g_idle[2];
void *idle(void *) {
    char c;
    return read(g_idle[0], &c, 1) == 1 ? nullptr : nullptr;
}

uint64_t owner_word(const void *p) { return static_cast<const uint64_t *>(p)[-1]; }

int again(const char *what, bool thread) {
    pthread_t t;
    if (thread) CHECK(pipe(g_idle) == 0 && pthread_create(&t, nullptr, idle, nullptr) == 0, "thread");
    constexpr int n = 512;
    static void *p[n];
    void *victim = nullptr;
    if (!std::strcmp(what, "slots")) {
        for (auto &b : p) b = std::malloc(1000);
        for (auto *b : p) std::free(b);
        malloc_trim(0);
        for (auto *b : p)
            if (owner_word(b) == 0) {
                victim = b;
                break;
            }
    } else {
        char *lo = static_cast<char *>(std::malloc(1u << 20));
        char *hi = static_cast<char *>(std::malloc(1u << 20));
        void *pin = std::malloc(100);
        CHECK(lo && hi && pin, "blocks");
        std::free(lo);
        std::free(hi);
        malloc_trim(0);
        victim = hi;
        (void)pin;
    }
    CHECK(victim && owner_word(victim) == 0, "no freed block whose header went back (%s)", what);
    std::fprintf(stderr, "again\n");
    std::free(victim);
    // The same address again: realloc refuses it (reported once already),
    // and it has no usable size.
    CHECK(std::realloc(victim, 10) == nullptr, "realloc of the freed block");
    CHECK(malloc_usable_size(victim) == 0, "usable size of the freed block");
    malloc_check();
    // Nothing was filed twice: every block handed out now is distinct.
    for (auto &b : p) {
        b = std::malloc(1000);
        CHECK(b, "malloc");
        std::memset(b, 0x5a, 1000);
    }
    void *big = std::malloc(2u << 20);
    CHECK(big, "malloc 2 MiB");
    std::memset(big, 0x33, 2u << 20);
    for (auto *b : p) CHECK(static_cast<unsigned char *>(b)[999] == 0x5a, "a block handed out twice");
    malloc_check();
    if (thread) {
        CHECK(write(g_idle[1], "x", 1) == 1, "stop");
        pthread_join(t, nullptr);
    }
    std::printf("again ok\n");
    return 0;
}

}  // namespace

// Fault injection: the library's madvise calls fail while g_refuse is set.
extern "C" int madvise(void *addr, size_t len, int advice) {
    if (g_refuse) {
        g_refused_calls++;
        errno = EAGAIN;
        return -1;
    }
    g_madv_calls++;
    g_madv_bytes += len;
    return int(syscall(SYS_madvise, addr, len, advice));
}

extern "C" int mincore(void *addr, size_t len, unsigned char *vec) {
    g_mincore_calls++;
    return int(syscall(SYS_mincore, addr, len, vec));
}

// 40 free blocks of 1 MiB kept apart by live ones of 8 KiB, their pages
// given back by a trim; 6 of 1.5 MiB written half and freed after the
// trim; one of 256 KiB freed after the trim and seen by a pass a second
// before, so that it may go; then a 2 MiB block allocated and freed 400
// times (each free crosses the step of the passes).  What could go is
// within what is kept resident: a pass looks at each block, but needs no
// system call for one whose marks say its pages are gone, nor for one an
// earlier pass counted at its present size, except one pass in 64 that
// checks the marks.
int idle() {
    constexpr int n = 40;
    static char *big[n], *pin[n];
    for (int i = 0; i < n; i++) {
        big[i] = static_cast<char *>(std::malloc(1u << 20));
        pin[i] = static_cast<char *>(std::malloc(8192));
        CHECK(big[i] && pin[i], "malloc");
        std::memset(big[i], 1, 1u << 20);
    }
    constexpr int nhalf = 6;
    constexpr size_t halfsz = 1536u << 10;
    static char *half[nhalf], *halfpin[nhalf];
    for (int i = 0; i < nhalf; i++) {
        half[i] = static_cast<char *>(std::malloc(halfsz));
        halfpin[i] = static_cast<char *>(std::malloc(8192));
        CHECK(half[i] && halfpin[i], "malloc");
    }
    char *aged = static_cast<char *>(std::malloc(256u << 10)), *agedpin = static_cast<char *>(std::malloc(8192));
    CHECK(aged && agedpin, "malloc");
    std::memset(aged, 1, 256u << 10);
    for (auto *b : big) std::free(b);
    malloc_trim(0);
    for (auto *h : half) {
        std::memset(h, 1, halfsz / 2);
        std::free(h);
    }
    std::free(aged);
    auto turn = [](int k) {
        char *b = static_cast<char *>(std::malloc(2u << 20));
        CHECK(b, "malloc 2 MiB");
        b[0] = char(k);
        std::free(b);
    };
    turn(0);
    usleep(1100 * 1000);
    uint64_t calls = g_mincore_calls, passes = qretinfo().passes;
    for (int k = 0; k < 400; k++) turn(k);
    calls = g_mincore_calls - calls;
    passes = qretinfo().passes - passes;
    malloc_check();
    if (named_row()) {
        CHECK(passes == 0, "a named row ran %llu passes", (unsigned long long)passes);
    } else {
        CHECK(passes >= 100, "only %llu passes", (unsigned long long)passes);
        // Only a pass in 64 asks about each of them (a check of the marks).
        CHECK(calls <= (passes / 64 + 1) * (n + nhalf + 8), "%llu passes made %llu mincore calls",
              (unsigned long long)passes, (unsigned long long)calls);
    }
    for (auto *p : pin) std::free(p);
    for (auto *p : halfpin) std::free(p);
    std::free(agedpin);
    std::printf("idle ok\n");
    return 0;
}

int reused() {
    constexpr int n = 16;
    constexpr size_t sz = 1u << 20;
    static char *big[n], *pin[n];
    for (int i = 0; i < n; i++) {
        big[i] = static_cast<char *>(std::malloc(sz));
        pin[i] = static_cast<char *>(std::malloc(8192));
        CHECK(big[i] && pin[i], "malloc");
        std::memset(big[i], 1, sz);
    }
    for (auto *b : big) std::free(b);
    malloc_trim(0);
    // The same sizes again, each at the start of a free block the trim
    // marked and freed into it again, written from 64 bytes on only, as a
    // program may leave a header unwritten.
    static char *again[n];
    for (auto &p : again) {
        p = static_cast<char *>(std::malloc(sz));
        CHECK(p, "malloc");
        std::memset(p + 64, 2, sz - 64);
    }
    for (auto *p : again) std::free(p);
    uint64_t before = rss();
    malloc_trim(0);
    uint64_t after = rss();
    malloc_check();
    if (!named_row())
        CHECK(after + (n - 2) * sz < before, "resident %llu after the trim, %llu before", (unsigned long long)after,
              (unsigned long long)before);
    for (auto *p : pin) std::free(p);
    std::printf("reused ok\n");
    return 0;
}

// A few large blocks turned over, as a program with large buffers does,
// then replaced by blocks of 1 MiB and all freed.  The frees that empty the heap must meet a return pass:
// after them little of the heap stays resident.
int churn() {
    constexpr unsigned kLive = 12;
    char *p[kLive] = {};
    uint64_t x = 11, before = rss(), peak = 0;
    for (unsigned step = 0; step < 1500; step++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        unsigned i = unsigned(x >> 33) % kLive, sh = 16 + unsigned(x >> 40) % 8;
        size_t n = (size_t(1) << sh) + size_t(x >> 20) % (size_t(1) << sh);
        std::free(p[i]);
        p[i] = static_cast<char *>(std::malloc(n));
        CHECK(p[i], "malloc %zu", n);
        for (size_t o = 0; o < n; o += 4096) p[i][o] = char(o >> 12);
        uint64_t r = rss();
        peak = r > peak ? r : peak;
    }
    // The last blocks, of 1 MiB, are freed together: fewer bytes than a
    // step of the passes, after a pass that saw allocations.
    for (char *&b : p) {
        std::free(b);
        b = static_cast<char *>(std::malloc(1u << 20));
        CHECK(b, "malloc 1 MiB");
        std::memset(b, 1, 1u << 20);
    }
    for (char *b : p) std::free(b);
    uint64_t after = rss();
    malloc_check();
    CHECK(peak > before + (48u << 20), "the churn peaked at %llu only", (unsigned long long)peak);
    if (named_row()) {
        CHECK(after + (8u << 20) > peak - (16u << 20), "a named row gave memory back: %llu of %llu",
              (unsigned long long)after, (unsigned long long)peak);
    } else {
        CHECK(after < before + (24u << 20), "resident %llu after the frees, %llu before the churn, peak %llu",
              (unsigned long long)after, (unsigned long long)before, (unsigned long long)peak);
    }
    std::printf("churn ok\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *m = argv[1];
    if (!std::strcmp(m, "fill") && argc > 2) return fill(argv[2]);
    if (!std::strcmp(m, "refuse")) return refuse();
    if (!std::strcmp(m, "realloc")) return realloc_move();
    if (!std::strcmp(m, "aligned")) return aligned();
    if (!std::strcmp(m, "walk")) return walk();
    if (!std::strcmp(m, "churn")) return churn();
    if (!std::strcmp(m, "idle")) return idle();
    if (!std::strcmp(m, "reused")) return reused();
    if (!std::strcmp(m, "again") && argc > 2) return again(argv[2], argc > 3);
    return 2;
}
