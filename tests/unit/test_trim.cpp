// Giving memory back on an explicit arena whose switch is on (as the
// process's arenas have it under the host defaults): the decay's age
// (a second after a pass saw a block free, at once while the program gives
// its memory up) and what is kept, the top's pad, malloc_trim's pass, the
// age a freed block inherits from the marked block it absorbs, refused
// drops, and an arena with the switch off, which gives nothing back by
// itself.
//
// Pages are observed with mincore: a page given back is no longer
// resident.  The heap check must pass after every pass.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "qx_fixture.h"

namespace {

constexpr uint64_t PG = 4096;
bool g_refuse;
int g_refused;

uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

/* Resident pages of [lo, hi), page-aligned inward. */
uint64_t resident(uint64_t lo, uint64_t hi) {
    lo = (lo + PG - 1) & ~(PG - 1);
    hi &= ~(PG - 1);
    uint64_t n = 0;
    for (uint64_t p = lo; p < hi; p += PG) {
        unsigned char v = 0;
        if (mincore(reinterpret_cast<void *>(p), PG, &v) == 0 && (v & 1)) n++;
    }
    return n;
}

/* What of a free block can go: its whole pages past its node and marks. */
uint64_t inner(const qx_blkhdr_t *b) { return addr(b) + QX_MARKEND; }
uint64_t end_of(const qx_blkhdr_t *b) { return addr(b) + b->qx_size; }
uint64_t inner_pages(const qx_blkhdr_t *b) {
    uint64_t lo = (inner(b) + PG - 1) & ~(PG - 1), hi = end_of(b) & ~(PG - 1);
    return hi > lo ? (hi - lo) / PG : 0;
}
uint64_t resident_inner(const qx_blkhdr_t *b) { return resident(inner(b), end_of(b)); }

/* Consecutive in-use blocks of the given sizes, their pages written, then
 * an in-use guard to the end of one general block; every other free block
 * of the heap is made in use first, so that only what a test frees is
 * merged or given back. */
std::vector<qx_blkhdr_t *> lay_out(qx_arena_t *a, std::initializer_list<uint64_t> sizes) {
    uint64_t sum = 0;
    for (uint64_t s : sizes) sum += s;
    char *app = static_cast<char *>(qxl_malloc(sum + 2048, a));
    EXPECT_NE(app, nullptr);
    if (!app) return {};
    for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk;
         b = reinterpret_cast<qx_blkhdr_t *>(reinterpret_cast<char *>(b) + b->qx_size))
        if (*b->qx_owner == QX_CLASS_FREE) {
            qx_unlink(reinterpret_cast<qx_freeblk_t *>(b));
            b->qx_owner = &a->qx_inuseclass;
            a->qx_nballoc += b->qx_size;
        }
    qx_blkhdr_t *big = reinterpret_cast<qx_blkhdr_t *>(app - QX_HDRSIZE);
    uint64_t end = end_of(big), at = addr(big) + 1024;
    big->qx_size = 1024;
    std::vector<qx_blkhdr_t *> v;
    for (uint64_t s : sizes) {
        qx_blkhdr_t *b = reinterpret_cast<qx_blkhdr_t *>(uintptr_t(at));
        b->qx_size = s;
        b->qx_owner = &a->qx_inuseclass;
        std::memset(b + 1, 0x77, s - QX_HDRSIZE);
        v.push_back(b);
        at += s;
    }
    qx_blkhdr_t *g = reinterpret_cast<qx_blkhdr_t *>(uintptr_t(at));
    g->qx_size = end - at;
    g->qx_owner = &a->qx_inuseclass;
    v.push_back(g);
    return v;
}

void release(qx_arena_t *a, qx_blkhdr_t *b) { qx_free_arena(a, b + 1); }

/* The next pass comes a second after the last one (the passes' clock is
 * their stamp, which only rises), so what that pass saw free is old. */
void a_second_later(qx_arena_t *a) { a->qx_retepoch += 1000; }

struct GiveBack : ::testing::Test {
    TestHeap h{1};
    qx_arena_t *a = nullptr;
    void SetUp() override {
        h.arena.qx_giveback = 1;
        a = h.create();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->qx_retstep, uint64_t(8) << 20);
        a->qx_inited = 1;
        qx_setfastok(a, 1); /* frees take the fast path */
    }
    void TearDown() override { qx_check_arena(a); }
};

TEST_F(GiveBack, DecayTakesAFreeBlockASecondAfterAPassSawItAndOnlyItsInnerPages) {
    qx_blkhdr_t *b = lay_out(a, {256 << 10})[0];
    release(a, b);
    uint64_t pages = inner_pages(b);
    ASSERT_GE(pages, 60u);
    qx_return_pass(a, 0, false); /* first seen */
    qx_return_pass(a, 0, false); /* seen, but not long ago */
    EXPECT_EQ(a->qx_ret.decay, 0u);
    EXPECT_EQ(resident_inner(b), pages);
    a_second_later(a);
    qx_return_pass(a, pages * PG, false); /* within what is kept */
    EXPECT_EQ(a->qx_ret.decay, 0u);
    qx_return_pass(a, 0, false); /* free for a second */
    EXPECT_EQ(a->qx_ret.decay, pages * PG);
    EXPECT_EQ(resident_inner(b), 0u);
    uint64_t at = 0;
    EXPECT_EQ(qx_block_released(a, reinterpret_cast<qx_freeblk_t *>(b), &at), pages * PG);
    EXPECT_EQ(addr(b) + at, (inner(b) + PG - 1) & ~(PG - 1)); /* where the dropped pages start */
    /* The node and its marks stay; a third pass gives nothing twice. */
    EXPECT_EQ(*b->qx_owner, QX_CLASS_FREE);
    a_second_later(a);
    qx_return_pass(a, 0, false);
    EXPECT_EQ(a->qx_ret.decay, pages * PG);
    EXPECT_EQ(a->qx_ret.passes, 5u);
    qx_check_arena(a);
    /* Used again, the block reads as zeros past what the library wrote. */
    char *again = static_cast<char *>(qxl_malloc(200 << 10, a));
    ASSERT_EQ(again, reinterpret_cast<char *>(b + 1));
    uint64_t nz = 0;
    for (uint64_t i = PG; i < (200 << 10); i++) nz += again[i] != 0;
    EXPECT_EQ(nz, 0u);
}

TEST_F(GiveBack, AProgramGivingUpItsMemoryDoesNotWait) {
    qx_blkhdr_t *b = lay_out(a, {256 << 10})[0];
    release(a, b);
    qx_return_pass(a, 0, true); /* freeing, not allocating: at once */
    EXPECT_EQ(a->qx_ret.decay, inner_pages(b) * PG);
    EXPECT_EQ(resident_inner(b), 0u);
}

TEST_F(GiveBack, BlocksBelowTheSizeOfAPassWaitForMallocTrim) {
    qx_blkhdr_t *b = lay_out(a, {QX_DECAYMIN - 2 * PG})[0];
    release(a, b);
    qx_return_pass(a, 0, true);
    qx_return_pass(a, 0, true);
    EXPECT_EQ(a->qx_ret.decay, 0u);
    EXPECT_EQ(resident_inner(b), inner_pages(b));
    EXPECT_EQ(qx_trim_arena(a, 0), 1);
    EXPECT_EQ(resident_inner(b), 0u);
    EXPECT_EQ(a->qx_ret.trim, inner_pages(b) * PG);
}

TEST_F(GiveBack, AFreedBlockInheritsTheAgeOfTheMarkedBlockItAbsorbs) {
    /* x (64 KiB) | y (256 KiB): y ages one pass, then x is freed and
     * absorbs it; the next pass gives back y's part only, the one after
     * the rest. */
    std::vector<qx_blkhdr_t *> v = lay_out(a, {64 << 10, 256 << 10});
    qx_blkhdr_t *x = v[0], *y = v[1];
    uint64_t ylo = (inner(y) + PG - 1) & ~(PG - 1), yhi = end_of(y) & ~(PG - 1);
    release(a, y);
    qx_return_pass(a, 0, false); /* y seen */
    a_second_later(a);
    release(a, x);
    ASSERT_EQ(x->qx_size, (64u << 10) + (256u << 10));
    qx_return_pass(a, 0, false);
    EXPECT_EQ(a->qx_ret.decay, yhi - ylo);
    EXPECT_EQ(resident(ylo, yhi), 0u);
    EXPECT_EQ(resident(inner(x), ylo), (ylo - ((inner(x) + PG - 1) & ~(PG - 1))) / PG);
    a_second_later(a);
    qx_return_pass(a, 0, false);
    EXPECT_EQ(resident_inner(x), 0u);
}

TEST_F(GiveBack, TheTopKeepsItsPadAndTrimReportsWhetherAnythingWent) {
    /* The guard ends at the end block: freed with the block before it,
     * they are the top. */
    std::vector<qx_blkhdr_t *> v = lay_out(a, {4 << 20});
    qx_blkhdr_t *t = v[0];
    /* What follows the guard (the rest of the growth, made in use) too. */
    for (qx_blkhdr_t *r = reinterpret_cast<qx_blkhdr_t *>(end_of(v[1])); r != a->qx_lastblk;) {
        qx_blkhdr_t *nx = reinterpret_cast<qx_blkhdr_t *>(end_of(r));
        release(a, r);
        r = nx;
    }
    release(a, v[1]);
    release(a, t);
    ASSERT_EQ(end_of(t), addr(a->qx_lastblk));
    qx_return_pass(a, 0, true);
    qx_return_pass(a, 0, true);
    uint64_t end = addr(a->qx_lastblk);
    EXPECT_GT(a->qx_ret.top, uint64_t(2) << 20);
    EXPECT_EQ(a->qx_ret.decay, 0u);
    EXPECT_EQ(resident(inner(t), end - (1 << 20)), 0u);
    EXPECT_EQ(resident(end - (1 << 20), end), ((end & ~(PG - 1)) - qx_roundup(end - (1 << 20), PG)) / PG)
        << "the pad stays";
    EXPECT_EQ(qx_trim_arena(a, 0), 1) << "malloc_trim(0) takes the pad";
    EXPECT_EQ(resident_inner(t), 0u);
    EXPECT_EQ(qx_trim_arena(a, 0), 0) << "nothing left";
}

TEST_F(GiveBack, ARefusedDropKeepsTheBlockWholeAndIsTriedAgain) {
    qx_blkhdr_t *b = lay_out(a, {256 << 10})[0];
    release(a, b);
    g_refuse = true;
    errno = 77;
    qx_return_pass(a, 0, true);
    EXPECT_EQ(errno, 77);
    g_refuse = false;
    EXPECT_GT(g_refused, 0);
    EXPECT_EQ(a->qx_ret.decay, 0u);
    EXPECT_EQ(a->qx_ret.refused, inner_pages(b) * PG);
    EXPECT_EQ(resident_inner(b), inner_pages(b));
    EXPECT_EQ(qx_block_released(a, reinterpret_cast<qx_freeblk_t *>(b)), 0u);
    qx_check_arena(a);
    qx_return_pass(a, 0, true);
    EXPECT_EQ(a->qx_ret.decay, inner_pages(b) * PG);
}

/* A thread arena's bound: holding more free memory than twice its bytes in
 * use plus 16 MiB, it unmaps its free stretches of 1 MiB and more at the
 * next look, however young; within the bound nothing goes before its time.
 * Thread arenas give back whatever the configuration, so the arenas here
 * have the switch off, as under a row named by number. */
TEST(GiveBackBound, AThreadArenaBeyondItsBoundRecyclesItselfAtOnce) {
    struct Case {
        uint8_t bound;  /* a thread arena's switch */
        uint64_t freed; /* bytes freed in one block, nothing else free */
        bool recycled;
    };
    for (Case c : {Case{1, 32u << 20, true}, Case{1, 12u << 20, false}, Case{0, 32u << 20, false}}) {
        TestHeap h{1};
        h.arena.qx_retbound = c.bound;
        qx_arena_t *a = h.create();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->qx_retstep, c.bound ? uint64_t(8) << 20 : UINT64_MAX) << "the passes run with the switch off";
        a->qx_inited = 1;
        qx_setfastok(a, 1);
        qx_blkhdr_t *b = lay_out(a, {c.freed})[0];
        uint64_t lo = qx_roundup(inner(b), 1 << 20), hi = end_of(b) & ~uint64_t((1 << 20) - 1);
        release(a, b);
        qx_return_after(a);
        EXPECT_EQ(qx_unmapped_bytes(a) != 0, c.recycled) << "bound " << int(c.bound) << " freed " << c.freed;
        if (c.recycled) {
            EXPECT_EQ(resident(lo, hi), 0u);
        }
        EXPECT_EQ(a->qx_ret.decay, 0u) << "nothing old enough for a pass";
        qx_check_arena(a);
    }
}

TEST(GiveBackOff, AnArenaWithTheSwitchOffGivesNothingBackByItself) {
    TestHeap h{1};
    qx_arena_t *a = h.create();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->qx_retstep, UINT64_MAX);
    a->qx_inited = 1;
    qx_setfastok(a, 1);
    char *p = static_cast<char *>(qxl_malloc(1 << 20, a));
    void *pin = qxl_malloc(1000, a);
    std::memset(p, 5, 1 << 20);
    qx_free_arena(a, p);
    qx_return_check(a);
    EXPECT_EQ(a->qx_ret.decay + a->qx_ret.top + a->qx_ret.passes, 0u);
    /* malloc_trim of such an arena is recycle. */
    EXPECT_EQ(qx_trim_arena(a, 0), 1);
    EXPECT_NE(a->qx_unmaplist, nullptr);
    EXPECT_EQ(a->qx_ret.trim, 0u);
    qx_check_arena(a);
    (void)pin;
}

}  // namespace

/* The library's drops fail while g_refuse is set. */
extern "C" int madvise(void *addr, size_t len, int advice) {
    if (g_refuse) {
        g_refused++;
        errno = ENOMEM;
        return -1;
    }
    return int(syscall(SYS_madvise, addr, len, advice));
}
