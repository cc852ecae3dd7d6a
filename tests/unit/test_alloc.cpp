// The allocation interface on the library's own arena, served from a
// buffer: quick arenas, malloc routing, free, realloc, the word copy,
// aligned allocation, block queries and zeroed allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qx_fixture.h"

namespace {

qx_qentry_t *entry(uint64_t c) { return static_cast<qx_qentry_t *>(qx_arena.qx_base) + c; }
qx_blkhdr_t *hdr(void *p) { return reinterpret_cast<qx_blkhdr_t *>(static_cast<char *>(p) - 16); }
qx_blkhdr_t *next_blk(qx_blkhdr_t *b) {
    return reinterpret_cast<qx_blkhdr_t *>(reinterpret_cast<char *>(b) + b->qx_size);
}
qx_qhold_t *holder(void *p) { return *reinterpret_cast<qx_qhold_t **>(static_cast<char *>(p) - 8); }
qx_alignhdr_t *ahdr(void *p) { return reinterpret_cast<qx_alignhdr_t *>(static_cast<char *>(p) - 40); }
uint64_t inuse() { return qx_arena.qx_nballoc - qx_arena.qx_nbfreed; }

void fill(void *p, uint64_t n, uint8_t seed) {
    auto *b = static_cast<uint8_t *>(p);
    for (uint64_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
}
bool check(const void *p, uint64_t n, uint8_t seed) {
    auto *b = static_cast<const uint8_t *>(p);
    for (uint64_t i = 0; i < n; i++)
        if (b[i] != uint8_t(seed + i * 7)) return false;
    return true;
}
bool all_bytes(const void *p, uint64_t n, uint8_t v) {
    auto *b = static_cast<const uint8_t *>(p);
    for (uint64_t i = 0; i < n; i++)
        if (b[i] != v) return false;
    return true;
}

// The walk from the first block reaches the end block through sizes alone,
// and meets only classes 1 to 4.
void expect_walk_intact() {
    qx_blkhdr_t *b = qx_arena.qx_firstblk;
    int steps = 0;
    while (b != qx_arena.qx_lastblk && steps < 1000000) {
        uint8_t k = qx_hdrclass(b);
        ASSERT_TRUE(k >= 1 && k <= 4) << "class " << int(k) << " at step " << steps;
        ASSERT_GE(b->qx_size, 16u);
        b = next_blk(b);
        steps++;
    }
    EXPECT_EQ(b, qx_arena.qx_lastblk);
}

// k general blocks of n bytes whose blocks are neighbours, in address order.
std::vector<char *> adjacent_run(uint64_t n, int k) {
    std::vector<char *> v;
    for (int i = 0; i < k; i++) v.push_back(static_cast<char *>(_malloc(n)));
    std::sort(v.begin(), v.end());
    for (int i = 0; i + 1 < k; i++) {
        EXPECT_EQ(reinterpret_cast<char *>(next_blk(hdr(v[i]))), reinterpret_cast<char *>(hdr(v[i + 1])));
    }
    return v;
}

// Two neighbours, lo below hi, with a block in use above hi so that nothing
// beyond hi can be merged.
void adjacent_pair(uint64_t n, void **lo, void **hi) {
    std::vector<char *> v = adjacent_run(n, 3);
    *lo = v[0];
    *hi = v[1];
}

// Configuration 1 promotes a class after 20 general requests.
void promote_class2() {
    for (int i = 0; i < 20; i++) ASSERT_EQ(qx_classof(_malloc(8)), QX_CLASS_INUSE);
    ASSERT_EQ(entry(2)->qx_qarena, nullptr);
}

void promote_now(qx_config_t &c) { c.qx_ntopromo = 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Quick classes and promotion.
// ---------------------------------------------------------------------------

TEST(AllocQuick, ClassOfEachRequestSize) {
    struct Case {
        uint64_t n, cls, usable;
    };
    {
        StaticHeap s(1, promote_now);  // grain 8
        for (Case c :
             {Case{1, 2, 8}, {8, 2, 8}, {9, 3, 16}, {16, 3, 16}, {17, 4, 24}, {24, 4, 24}, {25, 5, 32}, {32, 5, 32}}) {
            void *p = _malloc(c.n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(qx_classof(p), QX_CLASS_QUICK) << c.n;
            EXPECT_EQ(holder(p)->qx_qarena, entry(c.cls)->qx_qarena) << c.n;
            EXPECT_EQ(_mallocblksize(p), c.usable) << c.n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        }
    }
    {
        StaticHeap s(1, [](qx_config_t &c) {
            c.qx_ntopromo = 0;
            c.qx_asizshft = 4;  // grain 16
            c.qx_nszmult = 16;
        });
        for (Case c : {Case{1, 1, 8}, {8, 1, 8}, {9, 2, 24}, {24, 2, 24}, {25, 3, 40}, {72, 5, 72}}) {
            void *p = _malloc(c.n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(holder(p)->qx_qarena, entry(c.cls)->qx_qarena) << c.n;
            EXPECT_EQ(_mallocblksize(p), c.usable) << c.n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.n;
        }
    }
}

TEST(AllocQuick, PromotionAfterTwentyGeneralRequests) {
    StaticHeap s(1);
    for (int i = 0; i < 20; i++) {
        void *p = _malloc(1 + i % 8);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(qx_classof(p), QX_CLASS_INUSE) << i;
        EXPECT_GE(_mallocblksize(p), 8u);
        EXPECT_EQ(entry(2)->qx_nmiss, uint32_t(i + 1));
    }
    EXPECT_EQ(entry(2)->qx_qarena, nullptr);
    uint64_t alloc0 = qx_arena.qx_nballoc;
    void *p = _malloc(8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qx_classof(p), QX_CLASS_QUICK);
    qx_qarena_t *r = entry(2)->qx_qarena;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(entry(2)->qx_nmiss, 20u);  // frozen from now on
    qx_qhold_t *h = holder(p);
    EXPECT_EQ(reinterpret_cast<char *>(p), reinterpret_cast<char *>(h) + 64 + 8);
    EXPECT_EQ(r->qx_blkreq, 304);
    EXPECT_EQ(h->qx_qarena, r);
    EXPECT_EQ(r->qx_arenap, &qx_arena);
    // nbqalloc counts the holding block's general block, not the record.
    EXPECT_EQ(qx_arena.qx_nbqalloc, hdr(h)->qx_size);
    EXPECT_GE(hdr(h)->qx_size, 320u);
    EXPECT_EQ(qx_arena.qx_nballoc - alloc0, hdr(h)->qx_size + hdr(r)->qx_size);
}

TEST(AllocQuick, ThirtyTwoIsQuickThirtyThreeIsGeneralAndNeverCounts) {
    StaticHeap s(1);
    void *q = _malloc(32);
    EXPECT_EQ(entry(5)->qx_nmiss, 1u);
    for (int i = 0; i < 30; i++) {
        void *p = _malloc(33);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(qx_classof(p), QX_CLASS_INUSE);
    }
    for (int c = 0; c <= 5; c++) EXPECT_EQ(entry(c)->qx_nmiss, c == 5 ? 1u : 0u) << c;
    EXPECT_EQ(entry(5)->qx_qarena, nullptr);
    _free(q);
}

TEST(AllocQuick, HoldingBlockGrowthTable) {
    StaticHeap s(1);
    promote_class2();
    struct Row {
        int64_t blkreq, nslots;
        uint64_t growbase;
    };
    const Row rows[] = {{304, 15, 35},   {496, 27, 62},    {816, 47, 109},
                        {1392, 83, 192}, {2032, 123, 315}, {2032, 123, 315}};
    std::vector<qx_qhold_t *> blocks;
    for (const Row &row : rows) {
        void *first = _malloc(8);
        ASSERT_NE(first, nullptr);
        qx_qarena_t *r = entry(2)->qx_qarena;
        qx_qhold_t *h = holder(first);
        ASSERT_TRUE(blocks.empty() || h != blocks.back());
        blocks.push_back(h);
        EXPECT_EQ(r->qx_blkreq, row.blkreq);
        EXPECT_EQ(r->qx_nslots, row.nslots);
        EXPECT_EQ(r->qx_growbase, row.growbase);
        EXPECT_EQ(r->qx_allblks, h);
        EXPECT_EQ(h->qx_nbusy, row.nslots);
        // The rest of the block is carved in address order, 16 bytes apart.
        char *prev = static_cast<char *>(first);
        for (int64_t i = 1; i < row.nslots; i++) {
            char *p = static_cast<char *>(_malloc(1 + i % 8));
            ASSERT_EQ(p, prev + 16) << "slot " << i;
            ASSERT_EQ(holder(p), h);
            prev = p;
        }
        EXPECT_LE(prev + 8, reinterpret_cast<char *>(h) + row.blkreq);
    }
    // Newest first, linked both ways.
    qx_qhold_t *h = entry(2)->qx_qarena->qx_allblks;
    EXPECT_EQ(h->qx_aprev, nullptr);
    for (size_t i = blocks.size(); i-- > 0; h = h->qx_anext) {
        ASSERT_EQ(h, blocks[i]);
        if (h->qx_anext) {
            EXPECT_EQ(h->qx_anext->qx_aprev, h);
        }
    }
    expect_walk_intact();
}

TEST(AllocQuick, AtLeastOneSlotWhenBoundsGiveNone) {
    StaticHeap s(1, [](qx_config_t &c) {
        c.qx_ntopromo = 0;
        c.qx_minslots = 0;
        c.qx_maxslots = 0;
    });
    qx_qarena_t *r = nullptr;
    std::vector<char *> slots;
    for (int i = 0; i < 12; i++) {
        char *p = static_cast<char *>(_malloc(24));
        ASSERT_NE(p, nullptr);
        r = entry(4)->qx_qarena;
        std::memset(p, 0x77, 24);
        slots.push_back(p);
    }
    EXPECT_GE(r->qx_nslots, 1);
    EXPECT_GE(r->qx_blkreq, r->qx_firstoff + r->qx_slotsize);
    std::sort(slots.begin(), slots.end());
    for (size_t i = 1; i < slots.size(); i++) EXPECT_GE(slots[i] - slots[i - 1], 32);
    for (char *p : slots) _free(p);
    expect_walk_intact();
}

// ---------------------------------------------------------------------------
// Slot release: reuse order and the return of empty holding blocks.
// ---------------------------------------------------------------------------

TEST(AllocQuick, ReleasedSlotsAreReusedLastInFirstOut) {
    StaticHeap s(1);
    promote_class2();
    std::vector<void *> a;
    for (int i = 0; i < 15; i++) a.push_back(_malloc(8));
    void *b0 = _malloc(8);  // second block
    qx_qarena_t *r = entry(2)->qx_qarena;
    qx_qhold_t *h1 = holder(a[0]), *h2 = holder(b0);
    ASSERT_NE(h1, h2);
    EXPECT_EQ(r->qx_freeblks, nullptr);

    _free(a[3]);
    EXPECT_EQ(r->qx_freeblks, h1);
    EXPECT_EQ(h1->qx_nbusy, 14);
    _free(a[7]);
    void *b1 = _malloc(8);  // carving the newest block is not preferred
    EXPECT_EQ(b1, a[7]);
    EXPECT_EQ(_malloc(8), a[3]);
    EXPECT_EQ(r->qx_freeblks, nullptr);
    EXPECT_EQ(h1->qx_nbusy, 15);

    // Blocks that gain a free slot go to the head of the list.
    _free(a[1]);
    _free(b0);
    EXPECT_EQ(r->qx_freeblks, h2);
    EXPECT_EQ(h2->qx_fnext, h1);
    EXPECT_EQ(h1->qx_fprev, h2);
    EXPECT_EQ(_malloc(8), b0);
    EXPECT_EQ(r->qx_freeblks, h1);
    EXPECT_EQ(h1->qx_fprev, nullptr);
    EXPECT_EQ(_malloc(8), a[1]);
    // Then carving resumes in the newest block.
    EXPECT_EQ(_malloc(8), static_cast<char *>(b0) + 16);
}

TEST(AllocQuick, EmptiedHoldingBlockIsGivenBack) {
    StaticHeap s(1);
    promote_class2();
    std::vector<void *> a;
    for (int i = 0; i < 15; i++) a.push_back(_malloc(8));
    void *b0 = _malloc(8);
    qx_qarena_t *r = entry(2)->qx_qarena;
    qx_qhold_t *h1 = holder(a[0]), *h2 = holder(b0);
    uint64_t h1size = hdr(h1)->qx_size;
    uint64_t qfreed = qx_arena.qx_nbqfreed, freed = qx_arena.qx_nbfreed;

    for (int i = 0; i < 14; i++) _free(a[i]);
    EXPECT_EQ(r->qx_freeblks, h1);
    _free(a[14]);
    EXPECT_EQ(qx_arena.qx_nbqfreed - qfreed, h1size);
    EXPECT_EQ(qx_arena.qx_nbfreed - freed, h1size);
    EXPECT_EQ(qx_hdrclass(hdr(h1)), QX_CLASS_FREE);
    EXPECT_EQ(r->qx_freeblks, nullptr);
    EXPECT_EQ(r->qx_allblks, h2);
    EXPECT_EQ(h2->qx_anext, nullptr);
    EXPECT_EQ(entry(2)->qx_qarena, r);  // the record stays

    // The newest block keeps its uncarved slots busy: releasing its only
    // carved slot does not give it back.
    _free(b0);
    EXPECT_EQ(r->qx_allblks, h2);
    EXPECT_EQ(h2->qx_nbusy, 26);
    EXPECT_EQ(_malloc(8), b0);
    expect_walk_intact();
}

#ifdef QX_ASSERTS
// Checking builds: a holding block on the free-blocks list with an empty
// free-slot list (the list invariant broken by hand) stops the next quick
// allocation with the failed condition on fd 2, instead of handing out a
// slot read through a null link.
TEST(AllocQuickDeathTest, FreeBlocksListInvariantIsChecked) {
    StaticHeap s(1, promote_now);
    void *p = _malloc(32);
    void *q = _malloc(32);
    _free(p);
    qx_qhold_t *h = holder(q);
    ASSERT_EQ(entry((32 + 8 + 7) >> 3)->qx_qarena->qx_freeblks, h);
    h->qx_freeslot = nullptr;
    EXPECT_DEATH(_malloc(32), "QXmalloc assertion failed: h->qx_freeslot != nullptr");
}
#endif

TEST(AllocQuick, NewestBlockGivenBackWhenFullyCarvedAndFreed) {
    StaticHeap s(1);
    promote_class2();
    std::vector<void *> a;
    for (int i = 0; i < 15; i++) a.push_back(_malloc(8));
    qx_qarena_t *r = entry(2)->qx_qarena;
    for (void *p : a) _free(p);
    EXPECT_EQ(r->qx_allblks, nullptr);
    EXPECT_EQ(r->qx_freeblks, nullptr);
    // The next request obtains a fresh block with the grown geometry.
    void *p = _malloc(8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r->qx_blkreq, 496);
    EXPECT_EQ(holder(p)->qx_nbusy, 27);
    expect_walk_intact();
}

TEST(AllocQuick, NoMemoryForRecordOrHoldingBlockIsRetried) {
    StaticHeap s(1, promote_now);
    s.heap->fail_at = s.heap->calls;  // the first region is all there is
    std::vector<void *> big;
    while (void *p = _malloc(100)) big.push_back(p);
    while (_malloc(33)) {
    }
    ASSERT_FALSE(big.empty());
    EXPECT_EQ(_malloc(8), nullptr);  // no room for the quick arena record
    EXPECT_EQ(entry(2)->qx_qarena, nullptr);
    EXPECT_EQ(entry(2)->qx_nmiss, 0u);

    _free(big.back());  // room for the record, not for a holding block
    EXPECT_EQ(_malloc(8), nullptr);
    qx_qarena_t *r = entry(2)->qx_qarena;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->qx_allblks, nullptr);
    uint64_t qalloc = qx_arena.qx_nbqalloc;
    EXPECT_EQ(_malloc(8), nullptr);  // still nothing to carve from
    EXPECT_EQ(qx_arena.qx_nbqalloc, qalloc);

    s.heap->fail_at = -1;
    void *p = _malloc(8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(entry(2)->qx_qarena, r);
    EXPECT_EQ(holder(p), r->qx_allblks);
    EXPECT_EQ(reinterpret_cast<char *>(p), reinterpret_cast<char *>(r->qx_allblks) + 72);
    expect_walk_intact();
}

// ---------------------------------------------------------------------------
// malloc routing and zero bytes.
// ---------------------------------------------------------------------------

TEST(AllocMalloc, ZeroBytes) {
    {
        StaticHeap s(1);  // qx_zeromalloc 0
        errno = 1234;
        EXPECT_EQ(_malloc(0), nullptr);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(entry(2)->qx_nmiss, 0u);
    }
    {
        StaticHeap s(1, [](qx_config_t &c) { c.qx_zeromalloc = 1; });
        void *p = _malloc(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(entry(2)->qx_nmiss, 1u);  // a 1-byte request of class 2
        EXPECT_GE(_mallocblksize(p), 8u);
        _free(p);
    }
    {
        StaticHeap s(1, [](qx_config_t &c) { c.qx_zeromalloc = 1; });
        qx_arena.qx_maxfast = 0;  // quick arenas off
        qx_setfastok(&qx_arena, qx_arena.qx_fastok);
        void *p = _malloc(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(qx_classof(p), QX_CLASS_INUSE);
        EXPECT_GE(hdr(p)->qx_size, uint64_t(QX_MINBLOCK));
        for (int c = 0; c <= 5; c++) EXPECT_EQ(entry(c)->qx_nmiss, 0u);
        void *q = _malloc(5);  // also general with quick arenas off
        EXPECT_EQ(qx_classof(q), QX_CLASS_INUSE);
        _free(p);
        _free(q);
        expect_walk_intact();
    }
}

TEST(AllocMalloc, SizesNearTheTopFail) {
    StaticHeap s(1);
    uint64_t alloc0 = qx_arena.qx_nballoc;
    for (uint64_t n : {~uint64_t(0), ~uint64_t(0) - 7, ~uint64_t(0) - 16, uint64_t(1) << 63, uint64_t(1) << 57})
        EXPECT_EQ(_malloc(n), nullptr) << n;
    EXPECT_EQ(qx_arena.qx_nballoc, alloc0);
    EXPECT_NE(_malloc(100), nullptr);
    expect_walk_intact();
}

// ---------------------------------------------------------------------------
// free.
// ---------------------------------------------------------------------------

TEST(AllocFree, MergesUpwardOnly) {
    StaticHeap s(1);
    std::vector<void *> v;
    for (int i = 0; i < 4; i++) v.push_back(_malloc(100));
    std::sort(v.begin(), v.end());
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(reinterpret_cast<char *>(next_blk(hdr(v[i]))), reinterpret_cast<char *>(hdr(v[i + 1])));
    _free(v[0]);  // the free block below stays apart
    _free(v[3]);
    _free(v[2]);
    uint64_t upper = hdr(v[2])->qx_size;
    EXPECT_GE(upper, 240u);
    _free(v[1]);
    EXPECT_EQ(qx_hdrclass(hdr(v[1])), QX_CLASS_FREE);
    EXPECT_EQ(hdr(v[1])->qx_size, 120 + upper);
    EXPECT_EQ(hdr(v[0])->qx_size, 120u);
    EXPECT_EQ(qx_hdrclass(hdr(v[0])), QX_CLASS_FREE);
    expect_walk_intact();
}

TEST(AllocFree, NullAndBadFreesChangeNothing) {
    StaticHeap s(1);  // qx_abort_badfree 0: silent
    _free(nullptr);
    void *p = _malloc(100);
    _free(p);
    uint64_t freed = qx_arena.qx_nbfreed;
    qx_blkhdr_t before = *hdr(p);
    _free(p);                                                   // already free
    _free(reinterpret_cast<char *>(qx_arena.qx_lastblk) + 16);  // the end block: class 3
    EXPECT_EQ(qx_arena.qx_nbfreed, freed);
    EXPECT_EQ(hdr(p)->qx_size, before.qx_size);
    EXPECT_EQ(hdr(p)->qx_owner, before.qx_owner);
    EXPECT_EQ(qx_lastbadaddr, nullptr);
    EXPECT_EQ(_realloc(p, 10), nullptr);
    expect_walk_intact();
}

// A slot or an aligned block freed twice, or reallocated once freed, is a
// bad free: the heap is not touched and nothing is handed out twice.
TEST(AllocFree, SecondFreeOfASlotOrAlignedBlockChangesNothing) {
    for (bool aligned : {false, true}) {
        StaticHeap s(1);  // qx_abort_badfree 0: silent
        promote_class2();
        auto get = [&] { return aligned ? _memalign(4096, 100) : _malloc(8); };
        void *keep = get();
        void *p = get();
        void *guard = _malloc(100);
        void *keep2 = get();
        (void)keep, (void)guard, (void)keep2;
        _free(p);
        uint64_t freed = qx_arena.qx_nbfreed, alloc = qx_arena.qx_nballoc;
        _free(p);
        EXPECT_EQ(_realloc(p, 16), nullptr) << aligned;
        EXPECT_EQ(_realloc(p, 5000), nullptr) << aligned;
        EXPECT_EQ(_recalloc(p, 1, 50), nullptr) << aligned;
        EXPECT_EQ(_mallocblksize(p), 0u) << aligned;
        EXPECT_EQ(__qx_memfrom(p), nullptr) << aligned;
        EXPECT_EQ(qx_arena.qx_nbfreed, freed) << aligned;
        EXPECT_EQ(qx_arena.qx_nballoc, alloc) << aligned;
        void *x = get(), *y = get();
        EXPECT_NE(x, y) << aligned;
        expect_walk_intact();
        _malloc_check();
    }
}

TEST(AllocFree, PreservesErrno) {
    StaticHeap s(1, [](qx_config_t &c) { c.qx_abort_badfree = 2; });
    void *p = _malloc(100);
    errno = 4321;
    _free(p);
    EXPECT_EQ(errno, 4321);
    testing::internal::CaptureStderr();
    _free(p);  // warning through stdio
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, 4321);
}

TEST(AllocFree, ClearingOnFreeFillsUsableBytes) {
    StaticHeap s(1, [](qx_config_t &c) {
        c.qx_clronfree = 1;
        c.qx_valclronfree = 0x5a;
        c.qx_ntopromo = 0;
    });
    EXPECT_EQ(qx_arena.qx_fastok, 0);
    char *g = static_cast<char *>(_malloc(100));
    char *q = static_cast<char *>(_malloc(24));
    char *keep = static_cast<char *>(_malloc(24));  // keeps the holding block alive
    std::memset(g, 1, 104);
    std::memset(q, 2, 24);
    _free(g);
    _free(q);
    EXPECT_TRUE(all_bytes(g + 16, 104 - 16, 0x5a));  // the node links cover the first 16
    EXPECT_TRUE(all_bytes(q + 8, 24 - 8, 0x5a));     // the slot link covers the first 8
    EXPECT_EQ(qx_arena.qx_fastok, 0);
    _free(keep);
}

// ---------------------------------------------------------------------------
// realloc.
// ---------------------------------------------------------------------------

TEST(AllocRealloc, NullAndZero) {
    StaticHeap s(1);
    void *p = _realloc(nullptr, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hdr(p)->qx_size, 120u);
    uint64_t u = inuse();
    EXPECT_EQ(_realloc(p, 0), nullptr);
    EXPECT_EQ(inuse(), u - 120);
    EXPECT_EQ(qx_hdrclass(hdr(p)), QX_CLASS_FREE);
}

TEST(AllocRealloc, GeneralShrinkStaysOrSplits) {
    StaticHeap s(1);
    void *guard = nullptr, *p = nullptr;
    adjacent_pair(100, &p, &guard);
    fill(p, 100, 3);
    uint64_t alloc0 = qx_arena.qx_nballoc, freed0 = qx_arena.qx_nbfreed;
    EXPECT_EQ(_realloc(p, 90), p);  // 112 + 32 >= 120: untouched
    EXPECT_EQ(hdr(p)->qx_size, 120u);
    EXPECT_EQ(qx_arena.qx_nballoc, alloc0);
    EXPECT_EQ(qx_arena.qx_nbfreed, freed0);

    EXPECT_EQ(_realloc(p, 60), p);
    EXPECT_EQ(hdr(p)->qx_size, 80u);
    qx_blkhdr_t *rest = next_blk(hdr(p));
    EXPECT_EQ(qx_hdrclass(rest), QX_CLASS_FREE);
    EXPECT_EQ(rest->qx_size, 40u);
    EXPECT_EQ(reinterpret_cast<char *>(next_blk(rest)), reinterpret_cast<char *>(hdr(guard)));
    EXPECT_EQ(inuse(), 120u + 120 - 40 + (alloc0 - freed0 - 240));
    EXPECT_TRUE(check(p, 60, 3));

    // Shrinking to a few bytes never leaves a block shorter than a free node.
    EXPECT_EQ(_realloc(p, 1), p);
    EXPECT_GE(hdr(p)->qx_size, uint64_t(QX_MINBLOCK));
    _free(p);
    _free(guard);
    expect_walk_intact();
}

TEST(AllocRealloc, GeneralGrowsInPlaceOverFreeNeighbours) {
    StaticHeap s(1);
    void *lo, *hi;
    adjacent_pair(100, &lo, &hi);
    fill(lo, 104, 9);
    _free(hi);
    EXPECT_EQ(_realloc(lo, 150), lo);  // 168 taken of 240, 72 split off
    EXPECT_EQ(hdr(lo)->qx_size, 168u);
    qx_blkhdr_t *rest = next_blk(hdr(lo));
    EXPECT_EQ(qx_hdrclass(rest), QX_CLASS_FREE);
    EXPECT_EQ(rest->qx_size, 72u);
    EXPECT_TRUE(check(lo, 104, 9));
    // The rest exceeds nothing more than qx_minrmdr: taken whole.
    EXPECT_EQ(_realloc(lo, 190), lo);
    EXPECT_EQ(hdr(lo)->qx_size, 240u);
    EXPECT_TRUE(check(lo, 104, 9));
    _free(lo);
    expect_walk_intact();
}

TEST(AllocRealloc, FailedGrowthKeepsDataAndAbsorbedNeighbours) {
    StaticHeap s(1);
    void *lo, *hi;
    adjacent_pair(100, &lo, &hi);
    fill(lo, 104, 5);
    _free(hi);
    s.heap->fail_at = s.heap->calls;  // no more memory
    uint64_t u = inuse();
    EXPECT_EQ(_realloc(lo, 1 << 20), nullptr);
    EXPECT_EQ(qx_classof(lo), QX_CLASS_INUSE);
    EXPECT_EQ(hdr(lo)->qx_size, 240u);
    EXPECT_EQ(inuse(), u + 120);
    EXPECT_TRUE(check(lo, 104, 5));
    expect_walk_intact();
    // Sizes whose rounding would wrap fail before touching anything.
    EXPECT_EQ(_realloc(lo, ~uint64_t(0) - 8), nullptr);
    EXPECT_EQ(_realloc(lo, ~uint64_t(0)), nullptr);
    EXPECT_EQ(hdr(lo)->qx_size, 240u);
    EXPECT_EQ(inuse(), u + 120);
    _free(lo);
    expect_walk_intact();
}

TEST(AllocRealloc, GeneralMovesWhenNeighbourInUse) {
    StaticHeap s(1);
    void *lo, *hi;
    adjacent_pair(100, &lo, &hi);
    fill(lo, 104, 11);
    void *q = _realloc(lo, 1000);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, lo);
    EXPECT_TRUE(check(q, 104, 11));
    EXPECT_EQ(qx_hdrclass(hdr(lo)), QX_CLASS_FREE);
    EXPECT_GE(_mallocblksize(q), 1000u);
    expect_walk_intact();
}

namespace {
// A general block of n bytes whose neighbour above is the end block.
char *block_at_heap_end(uint64_t n) {
    char *p;
    do p = static_cast<char *>(_malloc(n));
    while (p && reinterpret_cast<char *>(next_blk(hdr(p))) != reinterpret_cast<char *>(qx_arena.qx_lastblk));
    return p;
}
}  // namespace

// A block whose only neighbour above is the end block grows with the heap:
// the callback is asked for the missing bytes (plus the end block's slack,
// rounded to qx_brkmult), the block keeps its address and the whole growth,
// and no free rest is left between it and the end block.
TEST(AllocRealloc, GeneralAtHeapEndGrowsWithTheHeap) {
    StaticHeap s(1);
    char *p = block_at_heap_end(1000);
    ASSERT_NE(p, nullptr);
    fill(p, 1000, 7);
    uint64_t heap0 = qx_arena.qx_nbheap, u0 = inuse();
    uint64_t calls0 = s.heap->calls, old = hdr(p)->qx_size;
    const uint64_t n = 1 << 20, need = n + 16;  // block size with qx_nszmult 8
    EXPECT_EQ(_realloc(p, n), p);
    ASSERT_EQ(uint64_t(s.heap->calls), calls0 + 1);
    uint64_t ask = ((need - old + 2 * 8 + 31) | 8191) + 1;
    EXPECT_EQ(uint64_t(s.heap->requests.back()), ask);
    EXPECT_EQ(qx_arena.qx_nbheap, heap0 + ask);
    EXPECT_EQ(hdr(p)->qx_size, old + ask);
    EXPECT_GE(hdr(p)->qx_size, need);
    EXPECT_EQ(reinterpret_cast<char *>(next_blk(hdr(p))), reinterpret_cast<char *>(qx_arena.qx_lastblk));
    EXPECT_EQ(inuse(), u0 + ask);
    EXPECT_TRUE(check(p, 1000, 7));
    p[n - 1] = 1;
    // The next growth past what it holds grows the heap again, in place.
    uint64_t size1 = hdr(p)->qx_size, need2 = 3 * n + 16;
    EXPECT_EQ(_realloc(p, 3 * n), p);
    uint64_t ask2 = ((need2 - size1 + 2 * 8 + 31) | 8191) + 1;
    EXPECT_EQ(hdr(p)->qx_size, size1 + ask2);
    EXPECT_EQ(qx_arena.qx_nbheap, heap0 + ask + ask2);
    EXPECT_EQ(p[n - 1], 1);
    EXPECT_TRUE(check(p, 1000, 7));
    expect_walk_intact();
    _free(p);
    expect_walk_intact();
}

TEST(AllocRealloc, GeneralAtHeapEndMovesWhenGrowthIsElsewhereOrRefused) {
    StaticHeap s(1);
    char *p = block_at_heap_end(1000);
    ASSERT_NE(p, nullptr);
    fill(p, 1000, 8);
    // New memory that does not follow the heap end: the block moves, the
    // memory obtained for the in-place attempt is a free block of its own.
    s.heap->hole = 4096;
    char *q = static_cast<char *>(_realloc(p, 1 << 20));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_TRUE(check(q, 1000, 8));
    EXPECT_EQ(qx_hdrclass(hdr(p)), QX_CLASS_FREE);
    expect_walk_intact();
    // No memory at all: null, the block and its contents stay.
    char *r = block_at_heap_end(1000);
    ASSERT_NE(r, nullptr);
    fill(r, 1000, 9);
    uint64_t size = hdr(r)->qx_size, u = inuse();
    s.heap->fail_at = s.heap->calls;
    EXPECT_EQ(_realloc(r, 8 << 20), nullptr);
    EXPECT_EQ(qx_classof(r), QX_CLASS_INUSE);
    EXPECT_EQ(hdr(r)->qx_size, size);
    EXPECT_EQ(inuse(), u);
    EXPECT_TRUE(check(r, 1000, 9));
    expect_walk_intact();
}

TEST(AllocRealloc, QuickSlotStaysOrMoves) {
    StaticHeap s(1, promote_now);
    char *p = static_cast<char *>(_malloc(8));
    fill(p, 8, 1);
    EXPECT_EQ(_realloc(p, 3), p);  // shrinking by less than qx_minrmdr never moves
    EXPECT_EQ(_realloc(p, 8), p);
    char *q = static_cast<char *>(_realloc(p, 9));  // through malloc: a class-3 slot
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qx_classof(q), QX_CLASS_QUICK);
    EXPECT_EQ(holder(q)->qx_qarena, entry(3)->qx_qarena);
    EXPECT_TRUE(check(q, 8, 1));
    char *g = static_cast<char *>(_realloc(q, 200));  // above qx_reallthrsh: a general block
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(qx_classof(g), QX_CLASS_INUSE);
    EXPECT_TRUE(check(g, 8, 1));
    g = static_cast<char *>(_realloc(g, 2000));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(check(g, 8, 1));
    EXPECT_EQ(_realloc(_malloc(8), ~uint64_t(0)), nullptr);
}

TEST(AllocRealloc, QuickSlotShrinkMovesWhenItFreesMoreThanMinRemainder) {
    StaticHeap s(1, [](qx_config_t &c) {
        c.qx_ntopromo = 0;
        c.qx_nqalist = 20;
    });  // slots up to 152 bytes
    char *p = static_cast<char *>(_malloc(150));
    fill(p, 150, 4);
    EXPECT_EQ(_realloc(p, 120), p);  // 120 + 32 >= 152
    char *q = static_cast<char *>(_realloc(p, 100));
    ASSERT_NE(q, p);
    EXPECT_EQ(_mallocblksize(q), 104u);
    EXPECT_TRUE(check(q, 100, 4));
}

// ---------------------------------------------------------------------------
// The word copy.
// ---------------------------------------------------------------------------

TEST(AllocCopy, CopiesWholeWordsOfTheRoundedLength) {
    struct Case {
        int64_t n, copied;
    };
    for (Case c : {Case{121, 128},
                   {120, 120},
                   {1, 8},
                   {0, 0},
                   {-8, 0},
                   {8, 8},
                   {9, 16},
                   {16, 16},
                   {17, 24},
                   {24, 24},
                   {25, 32},
                   {56, 56},
                   {57, 64},
                   {64, 64},
                   {65, 72},
                   {200, 200}}) {
        alignas(8) uint8_t src[256], dst[256];
        fill(src, sizeof src, 1);
        std::memset(dst, 0xee, sizeof dst);
        qx_memcpy(dst, src, c.n);
        EXPECT_TRUE(check(dst, uint64_t(c.copied), 1)) << c.n;
        EXPECT_TRUE(all_bytes(dst + c.copied, sizeof dst - uint64_t(c.copied), 0xee)) << c.n;
    }
}

TEST(AllocCopy, SlidesDownOverAnOverlappingSource) {
    for (int64_t shift : {8, 40, 64, 200}) {
        alignas(8) uint8_t buf[512];
        fill(buf, sizeof buf, 2);
        alignas(8) uint8_t want[512];
        std::memcpy(want, buf + shift, 300);
        qx_memcpy(buf, buf + shift, 300);
        EXPECT_EQ(std::memcmp(buf, want, 300), 0) << shift;
    }
}

// ---------------------------------------------------------------------------
// Aligned allocation.
// ---------------------------------------------------------------------------

TEST(AllocAligned, MemalignPageRequestsItsReserveAndFreesWhole) {
    StaticHeap s(1);
    uint64_t alloc0 = qx_arena.qx_nballoc, u = inuse();
    char *p = static_cast<char *>(_memalign(4096, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(qx_arena.qx_nballoc - alloc0, 16440u + 16);  // 56 + 4096 + 3 * 4096, plus the header
    EXPECT_EQ(qx_classof(p), QX_CLASS_ALIGN);
    qx_alignhdr_t *ah = ahdr(p);
    EXPECT_EQ(ah->qx_owner, &qx_arena.qx_alignclass);
    EXPECT_EQ(ah->qx_asize, 100u);
    EXPECT_EQ(ah->qx_aalign, 4096u);
    EXPECT_EQ(ah->qx_aoffset, 0u);
    char *blk = static_cast<char *>(ah->qx_ablock);
    EXPECT_EQ(qx_hdrclass(hdr(blk)), QX_CLASS_INUSE);
    EXPECT_LE(blk, p - 40);
    EXPECT_EQ(inuse() - u, hdr(blk)->qx_size);
    uint64_t bs = _mallocblksize(p);
    EXPECT_GE(bs, 100u);
    EXPECT_EQ(p + bs, blk + hdr(blk)->qx_size - 16);
    EXPECT_EQ(__qx_memfrom(p), &qx_arena);
    fill(p, 100, 8);
    expect_walk_intact();
    _free(p);
    EXPECT_EQ(inuse(), u);
    EXPECT_EQ(qx_hdrclass(hdr(blk)), QX_CLASS_FREE);
    expect_walk_intact();
}

TEST(AllocAligned, HeadRemainderGivenBackLeavesHeaderJustBelow) {
    StaticHeap s(1);
    // Many placements: whenever the head is split off, the carrying block
    // starts exactly H below the aligned position.
    int split = 0;
    for (int i = 0; i < 16; i++) {
        ASSERT_NE(_malloc(40 + 40 * uint64_t(i)), nullptr);  // shifts the next placement
        char *p = static_cast<char *>(_memalign(4096, 100));
        ASSERT_NE(p, nullptr);
        char *k = reinterpret_cast<char *>(hdr(static_cast<char *>(ahdr(p)->qx_ablock)));
        if (k == p - 56)
            split++;
        else
            EXPECT_LT(p - 56 - k, 32);  // a head below qx_minrmdr stays with the block
        EXPECT_LE(k, p - 56);
    }
    EXPECT_GT(split, 0);
    expect_walk_intact();
}

TEST(AllocAligned, MalignoffHeaderFields) {
    StaticHeap s(1);
    struct Case {
        uint64_t align, off, n, eff;
    };
    for (Case c : {Case{64, 16, 100, 64},
                   {4, 0, 10, 32},
                   {1, 0, 10, 8},
                   {2, 8, 10, 16},
                   {256, 128, 1000, 256},
                   {64, 128, 16, 64} /* offset beyond the size */,
                   {8, 0, 1, 8}}) {
        char *p = static_cast<char *>(_malignoff(c.align, c.off, c.n));
        ASSERT_NE(p, nullptr) << c.align << "," << c.off << "," << c.n;
        EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + c.off) % c.eff, 0u) << c.align;
        qx_alignhdr_t *ah = ahdr(p);
        EXPECT_EQ(ah->qx_asize, c.n);
        EXPECT_EQ(ah->qx_aalign, c.eff);
        EXPECT_EQ(ah->qx_aoffset, c.off);
        // The carrying block starts the reserve H below the aligned position
        // P + off, or lower by a head slack under qx_minrmdr (H is 72 for an
        // offset of 16).
        int64_t reserve = int64_t(((c.off + 55) | 7) + 1);
        int64_t slack = (p + c.off - reserve) - reinterpret_cast<char *>(hdr(static_cast<char *>(ah->qx_ablock)));
        EXPECT_GE(slack, 0) << c.align << "," << c.off;
        EXPECT_LT(slack, 32) << c.align << "," << c.off;
        EXPECT_GE(_mallocblksize(p), c.n);
        fill(p, c.n, 6);
        expect_walk_intact();
    }
}

TEST(AllocAligned, InvalidArgumentsSetEinvalAndAllocateNothing) {
    StaticHeap s(1);
    uint64_t alloc0 = qx_arena.qx_nballoc;
    struct Case {
        uint64_t align, off, n;
    };
    // The eightfold of an alignment that is no multiple of 8 may wrap to a
    // power of two: refused all the same.
    for (Case c : {Case{64, 4, 100},
                   {0, 0, 100},
                   {64, 0, 0},
                   {24, 0, 100},
                   {3, 0, 10},
                   {96, 8, 10},
                   {(uint64_t(1) << 61) + 1, 0, 100},
                   {(uint64_t(1) << 62) + 2, 0, 100},
                   {(uint64_t(1) << 61) + 4, 8, 100}}) {
        errno = 0;
        EXPECT_EQ(_malignoff(c.align, c.off, c.n), nullptr) << c.align << "," << c.off << "," << c.n;
        EXPECT_EQ(errno, EINVAL) << c.align;
    }
    errno = 0;
    EXPECT_EQ(_memalign(64, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qx_arena.qx_nballoc, alloc0);
    // Out of reach: null with ENOMEM, as for exhausted memory.
    for (Case c : {Case{64, 0, ~uint64_t(0)},
                   {uint64_t(1) << 60, 0, 10},
                   {64, ~uint64_t(7), 10},
                   {uint64_t(1) << 40, 0, uint64_t(1) << 62}}) {
        errno = 0;
        EXPECT_EQ(_malignoff(c.align, c.off, c.n), nullptr);
        EXPECT_EQ(errno, ENOMEM);
    }
    EXPECT_EQ(qx_arena.qx_nballoc, alloc0);
}

TEST(AllocAligned, ReallocBothWays) {
    StaticHeap s(1);
    char *p = static_cast<char *>(_memalign(64, 100));
    fill(p, 100, 12);
    uint64_t u = inuse();
    char *blk = static_cast<char *>(ahdr(p)->qx_ablock);
    uint64_t blksize = hdr(blk)->qx_size;
    char *q = static_cast<char *>(_realloc(p, 200));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 64, 0u);
    EXPECT_EQ(qx_classof(q), QX_CLASS_ALIGN);
    EXPECT_EQ(ahdr(q)->qx_asize, 200u);
    EXPECT_TRUE(check(q, 100, 12));
    EXPECT_EQ(qx_hdrclass(hdr(blk)), QX_CLASS_FREE);
    EXPECT_EQ(inuse(), u - blksize + hdr(static_cast<char *>(ahdr(q)->qx_ablock))->qx_size);

    // Below the offset: an ordinary block holding the first bytes.
    char *r = static_cast<char *>(_malignoff(64, 16, 100));
    fill(r, 100, 13);
    char *g = static_cast<char *>(_realloc(r, 8));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(qx_classof(g), QX_CLASS_INUSE);
    EXPECT_TRUE(check(g, 8, 13));
    EXPECT_EQ(_realloc(q, ~uint64_t(0)), nullptr);
    EXPECT_EQ(qx_classof(q), QX_CLASS_ALIGN);
    _free(g);
    _free(q);
    expect_walk_intact();
}

// Resizing an aligned block keeps every byte mallocblksize reported, not
// only the bytes asked for; recalloc zeroes everything beyond them.
TEST(AllocAligned, ResizeKeepsEveryUsableByteAndRecallocZeroesBeyond) {
    StaticHeap s(1);
    // Leave stale bytes where the new blocks will come from.
    void *d = _malloc(1 << 20);
    memset(d, 0xEE, 1 << 20);
    _free(d);
    struct Case {
        uint64_t align, off, n, to;
    };
    for (Case c : {Case{4096, 0, 100, 8000},
                   {64, 16, 100, 300},
                   {64, 0, 100, 150},
                   {256, 0, 24, 40},
                   {64, 64, 100, 40},
                   {4096, 512, 600, 300}}) {
        char *p = static_cast<char *>(_malignoff(c.align, c.off, c.n));
        uint64_t u = _mallocblksize(p);
        ASSERT_GT(u, c.n);
        fill(p, u, 21);
        char *q = static_cast<char *>(_realloc(p, c.to));
        ASSERT_NE(q, nullptr);
        uint64_t v = _mallocblksize(q);
        EXPECT_TRUE(check(q, std::min(u, v), 21)) << c.align << "," << c.n << " -> " << c.to;
        _free(q);

        char *r = static_cast<char *>(_malignoff(c.align, c.off, c.n));
        uint64_t ur = _mallocblksize(r);
        memset(r, 0, ur);
        char *z = static_cast<char *>(_recalloc(r, 1, c.to));
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(all_bytes(z, _mallocblksize(z), 0)) << c.align << "," << c.n << " -> " << c.to;
        _free(z);
    }
    expect_walk_intact();
}

// ---------------------------------------------------------------------------
// Block queries.
// ---------------------------------------------------------------------------

TEST(AllocQuery, BlockSizeAndOwnerByClass) {
    StaticHeap s(1);
    void *early = _malloc(8);  // before promotion: a general block
    for (int i = 0; i < 20; i++) _malloc(8);
    void *slot = _malloc(8);
    void *gen = _malloc(100);
    void *al = _memalign(64, 100);
    ASSERT_EQ(qx_classof(early), QX_CLASS_INUSE);
    ASSERT_EQ(qx_classof(slot), QX_CLASS_QUICK);
    EXPECT_EQ(_mallocblksize(early), hdr(early)->qx_size - 16);
    EXPECT_GE(_mallocblksize(early), 8u);
    EXPECT_EQ(_mallocblksize(slot), 8u);
    EXPECT_EQ(_mallocblksize(gen), 104u);
    EXPECT_GE(_mallocblksize(al), 100u);
    for (void *p : {early, slot, gen, al}) EXPECT_EQ(__qx_memfrom(p), &qx_arena);
    _free(gen);
    EXPECT_EQ(_mallocblksize(gen), 0u);
    EXPECT_EQ(__qx_memfrom(gen), nullptr);
    EXPECT_EQ(_mallocblksize(nullptr), 0u);
    EXPECT_EQ(__qx_memfrom(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// calloc and recalloc.
// ---------------------------------------------------------------------------

TEST(AllocCalloc, ZeroesAReusedSlot) {
    StaticHeap s(1, promote_now);
    char *p = static_cast<char *>(_malloc(20));
    std::memset(p, 0xaa, 24);
    _free(p);
    char *q = static_cast<char *>(_calloc(2, 10));
    ASSERT_EQ(q, p);
    EXPECT_TRUE(all_bytes(q, 20, 0));
    char *g = static_cast<char *>(_calloc(10, 10));
    EXPECT_TRUE(all_bytes(g, 100, 0));
}

TEST(AllocCalloc, OverflowingProductsAllocateNothing) {
    StaticHeap s(1);
    uint64_t alloc0 = qx_arena.qx_nballoc;
    EXPECT_EQ(_calloc(uint64_t(1) << 33, uint64_t(1) << 32), nullptr);
    EXPECT_EQ(_calloc(~uint64_t(0), 2), nullptr);
    EXPECT_EQ(_calloc(3, ~uint64_t(0) / 2), nullptr);
    EXPECT_EQ(_recalloc(nullptr, uint64_t(1) << 40, uint64_t(1) << 40), nullptr);
    EXPECT_EQ(qx_arena.qx_nballoc, alloc0);
    char *p = static_cast<char *>(_malloc(100));
    fill(p, 100, 7);
    EXPECT_EQ(_recalloc(p, uint64_t(1) << 40, uint64_t(1) << 40), nullptr);
    EXPECT_EQ(qx_classof(p), QX_CLASS_INUSE);  // not freed by the refused call
    EXPECT_TRUE(check(p, 100, 7));
}

TEST(AllocCalloc, RecallocZeroesUpToTheNewUsableSize) {
    StaticHeap s(1);
    void *lo, *hi;
    adjacent_pair(100, &lo, &hi);
    fill(lo, 104, 3);
    std::memset(hi, 0xcc, 104);
    _free(hi);  // stale bytes in the neighbour that growth takes in
    char *q = static_cast<char *>(_recalloc(lo, 1, 150));
    ASSERT_EQ(q, lo);
    uint64_t v = _mallocblksize(q);
    EXPECT_GE(v, 150u);
    EXPECT_TRUE(check(q, 104, 3));
    EXPECT_TRUE(all_bytes(q + 104, v - 104, 0));

    // Shrinking zeroes nothing and keeps the contents below the new size.
    fill(q, v, 4);
    EXPECT_EQ(_recalloc(q, 2, 40), q);
    EXPECT_TRUE(check(q, 80, 4));
    EXPECT_TRUE(check(q, _mallocblksize(q), 4));
}

TEST(AllocCalloc, RecallocOfNullZeroesEveryUsableByte) {
    StaticHeap s(1, promote_now);
    char *p = static_cast<char *>(_malloc(32));
    std::memset(p, 0xbb, 32);
    _free(p);
    char *q = static_cast<char *>(_recalloc(nullptr, 4, 8));
    ASSERT_EQ(q, p);
    EXPECT_TRUE(all_bytes(q, _mallocblksize(q), 0));
}

// Every grain the configuration allows: the aligned position honours both the
// alignment and the grain, the carrying block and any remainders stay valid
// blocks (the heap check walks them), and freeing gives everything back.
TEST(AllocAligned, EveryGrainKeepsBlocksOnTheGrain) {
    for (int shift : {3, 4, 5, 6}) {
        static int s_shift;
        s_shift = shift;
        StaticHeap s(1, [](qx_config_t &c) {
            c.qx_asizshft = s_shift;
            if (c.qx_nszmult < (1u << s_shift)) c.qx_nszmult = 1u << s_shift;
        });
        uint64_t grain = uint64_t(1) << shift;
        uint64_t inuse0 = qx_arena.qx_nballoc - qx_arena.qx_nbfreed;
        std::vector<void *> live;
        for (uint64_t align : {8u, 16u, 64u, 4096u})
            for (uint64_t off : {0u, 16u})
                for (uint64_t n : {8u, 100u, 5000u}) {
                    char *p = static_cast<char *>(_malignoff(align, off, n));
                    ASSERT_NE(p, nullptr) << shift << " " << align << " " << off << " " << n;
                    uint64_t want = std::max(align, grain);
                    EXPECT_EQ((uintptr_t(p) + off) % want, 0u) << shift << " " << align << " " << off;
                    EXPECT_GE(_mallocblksize(p), n);
                    memset(p, 0x5c, n);
                    live.push_back(p);
                    _malloc_check();
                }
        for (void *p : live) _free(p);
        _malloc_check();
        EXPECT_EQ(qx_arena.qx_nballoc - qx_arena.qx_nbfreed, inuse0) << shift;
    }
}
