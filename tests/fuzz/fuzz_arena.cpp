/*
 * fuzz_arena.cpp - coverage-guided fuzzing of the library's arena.
 *
 * Each input is a program: its first bytes choose the configuration and a
 * few tuning fields, the rest is a sequence of operations on the library's
 * own arena, created for every input over a buffer served by a growth
 * callback that the input can make fail.  After every step each live block
 * is checked against its pattern and the whole heap with _malloc_check; a
 * damaged heap panics (abort), a damaged block traps.  A freed address whose
 * block is still where it was is asked its size, freed again and resized:
 * all three must see that it is no block.
 *
 * Built with clang++ -fsanitize=fuzzer,address over the library's sources
 * with QX_NO_OVERRIDE (see run_fuzz.py), so the fuzzer keeps the C
 * library's allocator for itself.
 */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_audit.h"
#include "../common/qx_testheap.h"

namespace {

const uint64_t CAP = 256ull << 20;
char *g_buf;
qx_tgrow_t g_grow; /* the input sets fail_next (the next n calls fail) and fail_all */

void *grow(int64_t n, qx_arena_t *) { return qx_tgrow_serve(&g_grow, n); }

}  // namespace

/* Pages the library gives back from the buffer are replaced by fresh zero
 * pages instead of leaving a hole: a hole could be taken by another mapping
 * of this process (the sanitizer's or the fuzzer's), which the library's
 * fixed re-mapping, or the next input's reset of the buffer, would then
 * overwrite.  Outside the buffer munmap is the system's. */
extern "C" int munmap(void *addr, size_t len) {
    char *p = (char *)addr;
    if (g_buf && p >= g_buf && p + len <= g_buf + CAP)
        return mmap(addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
                    0) == addr
                   ? 0
                   : -1;
    return (int)syscall(SYS_munmap, addr, len);
}

namespace {

struct reader {
    const uint8_t *p, *e;
    uint8_t u8() { return p < e ? *p++ : 0; }
    uint32_t u16() { return uint32_t(u8()) | uint32_t(u8()) << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
    bool more() const { return p < e; }
};

struct blk {
    unsigned char *p;
    uint64_t n;
    uint8_t tag;
};
const int MAXLIVE = 256;
blk g_live[MAXLIVE];
int g_nlive;
uint64_t g_livebytes;

/* The pattern loops are the harness's, not the library's: no coverage
 * feedback (it would only slow every step down). */
#define QX_NOCOV __attribute__((no_sanitize("coverage"), noinline))

/* Word i of a block's pattern; byte j of the block is byte j % 8 of word j / 8. */
inline uint64_t pword(uint8_t tag, uint64_t i) {
    return (uint64_t(tag) + 1) * 0x9E3779B97F4A7C15ull ^ (i * 0xD6E8FEB86659FD93ull);
}
inline unsigned char pat(uint8_t tag, uint64_t j) { return (unsigned char)(pword(tag, j >> 3) >> ((j & 7) * 8)); }
typedef uint64_t uword __attribute__((may_alias, aligned(1)));
QX_NOCOV void fill(blk &b, uint64_t from) {
    uint64_t j = from;
    for (; j < b.n && (j & 7); j++) b.p[j] = pat(b.tag, j);
    for (; j + 8 <= b.n; j += 8) *(uword *)(b.p + j) = pword(b.tag, j >> 3);
    for (; j < b.n; j++) b.p[j] = pat(b.tag, j);
}
QX_NOCOV void range(const unsigned char *p, uint8_t tag, uint64_t from, uint64_t to) {
    uint64_t j = from;
    for (; j < to && (j & 7); j++)
        if (p[j] != pat(tag, j)) __builtin_trap();
    for (; j + 8 <= to; j += 8)
        if (*(const uword *)(p + j) != pword(tag, j >> 3)) __builtin_trap();
    for (; j < to; j++)
        if (p[j] != pat(tag, j)) __builtin_trap();
}
QX_NOCOV void verify(const blk &b) { range(b.p, b.tag, 0, b.n); }
/* After every step: both ends of every block (where neighbours' headers
 * lie) and one whole block in turn; every block is checked whole before it
 * is freed or moved and at the end. */
unsigned g_turn;
QX_NOCOV void verify_all() {
    for (int i = 0; i < g_nlive; i++) {
        const blk &b = g_live[i];
        range(b.p, b.tag, 0, b.n < 64 ? b.n : 64);
        if (b.n > 64) range(b.p, b.tag, b.n - 64 > 64 ? b.n - 64 : 64, b.n);
    }
    if (g_nlive) verify(g_live[g_turn++ % unsigned(g_nlive)]);
}

QX_NOCOV void zeros(const unsigned char *p, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; i++)
        if (p[i]) __builtin_trap();
}
QX_NOCOV void kept(const unsigned char *q, const blk &b, uint64_t keep) { range(q, b.tag, 0, keep); }

/* Sizes: the class byte picks the range, the next two bytes the value. */
uint64_t size_of(reader &r) {
    uint8_t k = r.u8();
    uint32_t v = r.u16();
    switch (k & 7) {
    case 0:
        return v % 33;
    case 1:
        return v % 300;
    case 2:
        return v % 4200;
    case 3:
        return 4096 * (1 + (v & 7)) - 64 + (v >> 3) % 129;
    case 4:
        return v * 4ull; /* up to 256 KiB */
    case 5:
        return 1 + (v & 15);
    case 6:
        return (uint64_t(v) << 40) | 1; /* absurd: must fail cleanly */
    default:
        return v % 64 + 16;
    }
}

void track(void *p, uint64_t n, uint8_t tag, bool zeroed, bool ongrain = true) {
    if (!p) return;
    if (_mallocblksize(p) < n) __builtin_trap();
    if (__qx_memfrom(p) != &qx_arena) __builtin_trap();
    if (ongrain && ((uintptr_t)p & uintptr_t(qx_arena.qx_grain - 1)) != 0) __builtin_trap();
    if (zeroed) zeros((unsigned char *)p, 0, n);
    if (g_nlive == MAXLIVE || g_livebytes + n > (4u << 20)) {
        _free(p);
        return;
    }
    blk &b = g_live[g_nlive++];
    b.p = (unsigned char *)p;
    b.n = n;
    b.tag = tag;
    g_livebytes += n;
    fill(b, 0);
}

void setup(reader &r) {
    static const int rows[] = {1, 2, 5, 1};
    uint8_t c = r.u8(), t = r.u8();
    if (!g_buf) {
        g_buf = (char *)mmap(nullptr, CAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (g_buf == MAP_FAILED) __builtin_trap();
    } else {
        /* Fresh zero pages over everything the last input used or unmapped. */
        if (mmap(g_buf, CAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) !=
            g_buf)
            __builtin_trap();
    }
    qx_tgrow_init(&g_grow, g_buf, CAP);
    g_nlive = 0;
    g_livebytes = 0;
    qx_tarena_reset(&qx_arena, rows[c & 3]);
    qx_config_t &cf = qx_arena.qx_config;
    if (c & 0x04) cf.qx_maxsrch = 1;
    if (c & 0x08) cf.qx_gcthresh = 0;
    if (c & 0x10) cf.qx_missthrash = 0;
    if (c & 0x20) cf.qx_flsearh = 1;
    if (c & 0x40) cf.qx_ntopromo = 0;
    if (c & 0x80) cf.qx_brkmult = 4096;
    if (t & 0x01) cf.qx_nqalist = 0;
    if (t & 0x02) {
        cf.qx_asizshft = 4; /* block sizes stay multiples of the grain */
        if (cf.qx_nszmult < 16) cf.qx_nszmult = 16;
    }
    if (t & 0x04) cf.qx_zeromalloc = 1;
    if (t & 0x08) cf.qx_minunmapsize = 4096;
    cf.qx_abort_badfree = 0;
    qx_zerofd = (t & 0x10) ? -2 : (qx_zerofd == -2 ? -1 : qx_zerofd);
    /* Creation meets the input's first faults too: the first entry point
     * creates the arena through the callback. */
    g_grow.fail_next = (t >> 5) & 3;
    qx_tarena_prime(grow);
    if (t & 0x80) {
        /* The host geometry: grain 16, the free-list bitmap, shared quick
         * arenas above the linear classes, capped holding blocks, and the
         * slot cache (16 KiB, or 1 KiB: a few slots). */
        cf.qx_asizshft = 4;
        if (cf.qx_nszmult < 16) cf.qx_nszmult = 16;
        cf.qx_nqalist = 288;
        qx_derive(&qx_arena);
        qx_arena.qx_flbitmap = 1;
        qx_arena.qx_qlinear = 33;
        qx_arena.qx_qblkcap = 16384;
        qx_arena.qx_qcache = (c & 0x04) ? 1024 : 16384;
    }
}

/* A block moved or resized to q with n bytes: the kept prefix must be
 * intact; the record follows it and any new bytes get the pattern. */
static void resized(blk &b, void *q, uint64_t n) {
    kept((unsigned char *)q, b, b.n < n ? b.n : n);
    g_livebytes = g_livebytes - b.n + n;
    uint64_t old = b.n;
    b.p = (unsigned char *)q;
    b.n = n;
    if (n > old) fill(b, old);
}

void step(reader &r) {
    uint8_t op = r.u8();
    uint8_t tag = r.u8();
    switch (op % 18) {
    case 0:
    case 1:
    case 2: {
        uint64_t n = size_of(r);
        track(_malloc(n), n, tag, false);
        break;
    }
    case 3:
    case 4:
    case 5:
        if (g_nlive) {
            int i = int(r.u8() % g_nlive);
            verify(g_live[i]);
            void *p = g_live[i].p;
            const qx_qhold_t *h = qx_classof(p) == QX_CLASS_QUICK ? (const qx_qhold_t *)qx_ownerof(p) : nullptr;
            const qx_qarena_t *q = h ? h->qx_qarena : nullptr;
            _free(p);
            /* While the block stays where it was (a slot's holding block
             * not given back), the freed address is no block: no size, and
             * a second free or a resize changes nothing. */
            bool there = !h;
            for (const qx_qhold_t *b = q ? q->qx_allblks : nullptr; b && !there; b = b->qx_anext) there = b == h;
            if ((tag & 1) && there) {
                if (_mallocblksize(p) != 0) __builtin_trap();
                _free(p);
                if (_realloc(p, 8) != nullptr) __builtin_trap();
            }
            g_livebytes -= g_live[i].n;
            g_live[i] = g_live[--g_nlive];
        }
        break;
    case 6:
    case 7:
        if (g_nlive) {
            int i = int(r.u8() % g_nlive);
            blk &b = g_live[i];
            verify(b);
            uint64_t n = size_of(r);
            void *q = _realloc(b.p, n);
            if (!q) {
                if (n == 0) {
                    g_livebytes -= b.n;
                    g_live[i] = g_live[--g_nlive];
                } else {
                    verify(b);
                }
                break;
            }
            resized(b, q, n);
        }
        break;
    case 8: {
        uint64_t n = size_of(r), k = 1 + r.u8() % 8;
        track(_calloc(k, n / k + 1), k * (n / k + 1), tag, true);
        break;
    }
    case 9:
        if (g_nlive) {
            int i = int(r.u8() % g_nlive);
            blk &b = g_live[i];
            verify(b);
            uint64_t n = size_of(r), u = _mallocblksize(b.p);
            void *q = _recalloc(b.p, 1, n);
            if (!q) {
                if (n)
                    verify(b);
                else {
                    g_livebytes -= b.n;
                    g_live[i] = g_live[--g_nlive];
                }
                break;
            }
            zeros((unsigned char *)q, u, n);
            resized(b, q, n);
        }
        break;
    case 10:
    case 11: {
        uint8_t a = r.u8();
        uint64_t align = 1ull << (a % 17), off = 8ull * (r.u8() % 40);
        if (a & 0x80) off |= 4; /* must be refused */
        uint64_t n = size_of(r);
        errno = 0;
        void *p = _malignoff(align, off, n);
        if (p) {
            uint64_t eff = (align & 7) ? align * 8 : align;
            if (((uintptr_t)p + off) & (eff - 1)) __builtin_trap();
            /* With an offset only p + off keeps to the grain. */
            track(p, n, tag, false, off == 0);
        } else if ((off & 7) || (n == 0 && !qx_arena.qx_config.qx_zeromalloc)) {
            /* Zero bytes are refused only when malloc(0) gives null too. */
            if (errno != EINVAL) __builtin_trap();
        }
        break;
    }
    case 12:
        if (_recycle() < -1) __builtin_trap();
        break;
    case 13:
        if (qx_arena.qx_inited) __qx_collect_garbage(&qx_arena);
        break;
    case 14:
        g_grow.fail_next = r.u8() % 4;
        break;
    case 15:
        g_grow.fail_all = !g_grow.fail_all;
        break;
    case 16: {
        uint8_t c = r.u8();
        uint32_t v = r.u16();
        switch (c % 3) {
        case 0:
            _mallopt(2, int64_t(v % 300));
            break;
        case 1:
            _mallopt(5, int64_t(4096) << (v % 6));
            break;
        default:
            _mallopt(6, int64_t(v % 50));
            break;
        }
        break;
    }
    default:
        if (g_nlive) verify(g_live[r.u8() % g_nlive]);
        break;
    }
}

/* After everything is freed no in-use block may remain but the library's
 * own records, and the counters must agree with the heap. */
QX_NOCOV void audit() {
    qx_arena_t *a = &qx_arena;
    if (!a->qx_inited) return;
    uint64_t inuse = 0;
    for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk; b = (qx_blkhdr_t *)((char *)b + b->qx_size)) {
        if (*b->qx_owner != QX_CLASS_INUSE) continue;
        inuse += b->qx_size;
        if (!qx_library_record(a, b)) __builtin_trap(); /* a lost block */
    }
    if (inuse != a->qx_nballoc - a->qx_nbfreed) __builtin_trap(); /* counters disagree with the heap */
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader r{data, data + size};
    setup(r);
    int steps = 0;
    while (r.more() && steps++ < 2000) {
        step(r);
        verify_all();
        _malloc_check();
    }
    for (int i = 0; i < g_nlive; i++) {
        verify(g_live[i]);
        _free(g_live[i].p);
    }
    g_nlive = 0;
    _malloc_check();
    (void)_mallinfo(); /* the emptied blocks kept for the caches go back */
    audit();
    return 0;
}
