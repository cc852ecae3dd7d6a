// The free-list bitmap: the search of larger lists in an arena created with
// qx_flbitmap (what the host defaults use), on explicit arenas of
// configuration 1 (lists of 32 bytes up to 3840, words of 64 lists: 0-63,
// 64-127, 128-129), and the heap check of the bitmap.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <vector>

#include "qx_fixture.h"

namespace {

qx_blkhdr_t *hdr(void *app) { return reinterpret_cast<qx_blkhdr_t *>(static_cast<char *>(app) - 16); }
bool bit(qx_arena_t *a, uint64_t i) { return (a->qx_flbits[i >> 6] >> (i & 63)) & 1; }

// A bitmap arena of configuration 1 whose free blocks are exactly those
// filed by file(): the first region's block is used up, blocks are carved
// with an in-use block after each so that nothing merges.
struct BitHeap {
    TestHeap h{1};
    qx_arena_t *a = nullptr;
    BitHeap() {
        h.arena.qx_flbitmap = 1;
        a = h.create();
        a->qx_inited = 1;
        drain();
    }
    // Use up every free block (the rests of growth among them).
    void drain() {
        for (bool any = true; any;) {
            any = false;
            for (uint64_t i = 0; i <= 129; i++)
                while (qx_freeblk_t *f = a->qx_flist[i].qx_first) {
                    ASSERT_NE(qxl_malloc(f->qx_size - 16, a), nullptr);
                    any = true;
                }
        }
    }
    // An in-use block of size bytes with an in-use block after it.
    qx_freeblk_t *carve(uint64_t size) {
        auto *b = reinterpret_cast<qx_freeblk_t *>(hdr(qxl_malloc(size - 16, a)));
        EXPECT_EQ(b->qx_size, size);
        EXPECT_NE(qxl_malloc(100, a), nullptr);
        drain();
        return b;
    }
    // Free blocks of these sizes, each the only one on its list (all carved
    // before any is filed: a later carving would take from them).
    std::vector<qx_freeblk_t *> file(const std::vector<uint64_t> &sizes) {
        std::vector<qx_freeblk_t *> v;
        for (uint64_t s : sizes) v.push_back(carve(s));
        for (qx_freeblk_t *b : v) qx_pushfree(a, b->qx_size, b);
        return v;
    }
    bool from(void *p, const qx_freeblk_t *b) {
        char *q = static_cast<char *>(p);
        return q > reinterpret_cast<const char *>(b) && q < reinterpret_cast<const char *>(b) + b->qx_size;
    }
};

// List i's smallest block size (lists of configuration 1).
uint64_t size_of(uint64_t list) { return list == 129 ? 524288 : list == 128 ? 262144 : 32 * list; }

}  // namespace

TEST(FlBits, CreationMarksTheFirstBlockOnly) {
    TestHeap h(1);
    h.arena.qx_flbitmap = 1;
    qx_arena_t *a = h.create();
    uint64_t only = uint64_t(reinterpret_cast<qx_flhdr_t *>(a->qx_firstblk->qx_owner) - a->qx_flist);
    for (uint64_t i = 0; i <= 129; i++) EXPECT_EQ(bit(a, i), i == only) << i;
    EXPECT_EQ(a->qx_flsum, uint64_t(1) << (only >> 6));
    for (uint64_t w = 3; w < QX_FLBITWORDS; w++) EXPECT_EQ(a->qx_flbits[w], 0u);
}

// The nearest non-empty larger list is found across word borders up to the
// top list, and a request above every filled list grows the heap.
TEST(FlBits, SearchTakesTheNearestLargerList) {
    struct Case {
        std::vector<uint64_t> filled;
        uint64_t request_list;  // an empty list: the request's block size is its smallest
        int expect;             // index into filled, -1: growth
    } cases[] = {
        {{5, 9}, 3, 0},      // same word
        {{3, 5}, 4, 1},      // lists below are never taken
        {{70, 5}, 6, 0},     // next word
        {{64}, 63, 0},       // the word border, from its last bit
        {{63, 64}, 62, 0},   //   ... and to it
        {{129}, 1, 0},       // the top list, from the first word
        {{2, 128}, 100, 1},  // across a word to the last one
        {{5}, 128, -1},      // nothing above: growth
        {{128}, 129, -1},    // from the top list: growth
    };
    for (const Case &c : cases) {
        BitHeap b;
        std::vector<uint64_t> sizes;
        for (uint64_t l : c.filled) sizes.push_back(size_of(l));
        std::vector<qx_freeblk_t *> blocks = b.file(sizes);
        for (size_t k = 0; k < c.filled.size(); k++) ASSERT_TRUE(bit(b.a, c.filled[k]));
        int calls = b.h.calls;
        uint64_t s = size_of(c.request_list);
        ASSERT_EQ(b.a->qx_flist[c.request_list].qx_first, nullptr);
        void *p = qxl_malloc(s - 16, b.a);
        ASSERT_NE(p, nullptr);
        if (c.expect < 0) {
            EXPECT_EQ(b.h.calls, calls + 1) << c.request_list;
        } else {
            EXPECT_TRUE(b.from(p, blocks[size_t(c.expect)])) << c.request_list;
            EXPECT_EQ(b.h.calls, calls) << c.request_list;
        }
        qx_check_arena(b.a);
    }
}

// A list emptied behind the bitmap's back (a whole take, a merge) keeps its
// bit until a search meets it; the search clears it and goes on, and the
// summary bit of a word found empty goes with it.
TEST(FlBits, StaleBitsAreClearedByTheSearch) {
    BitHeap b;
    std::vector<qx_freeblk_t *> v = b.file({size_of(8), size_of(70), size_of(129)});
    qx_freeblk_t *f8 = v[0], *f70 = v[1], *f129 = v[2];
    ASSERT_EQ(hdr(qxl_malloc(size_of(8) - 16, b.a)), reinterpret_cast<qx_blkhdr_t *>(f8));    // whole, own list
    ASSERT_EQ(hdr(qxl_malloc(size_of(70) - 16, b.a)), reinterpret_cast<qx_blkhdr_t *>(f70));  // whole, own list
    EXPECT_TRUE(bit(b.a, 8) && bit(b.a, 70));
    void *p = qxl_malloc(size_of(3) - 16, b.a);
    EXPECT_TRUE(b.from(p, f129));
    EXPECT_FALSE(bit(b.a, 8) || bit(b.a, 70));
    EXPECT_EQ(b.a->qx_flbits[0] | b.a->qx_flbits[1], 0u);
    EXPECT_EQ(b.a->qx_flsum, uint64_t(1) << 2);  // the rest went to list 128, list 129's bit stays
    qx_check_arena(b.a);
}

// Filing without the report (qx_linkfree, used by the collections and the
// aligned remainders) keeps the bitmap too.
TEST(FlBits, EveryFilingSetsTheBit) {
    BitHeap b;
    qx_freeblk_t *x = b.carve(size_of(90));
    qx_linkfree(x->qx_size, x, b.a);
    EXPECT_TRUE(bit(b.a, 90));
    EXPECT_TRUE(b.from(qxl_malloc(size_of(20) - 16, b.a), x));
    // A general free of an in-use block (merge and report) as well.
    void *p = reinterpret_cast<char *>(b.carve(size_of(40))) + 16;
    qx_free_arena(b.a, p);
    EXPECT_TRUE(bit(b.a, 40));
    qx_check_arena(b.a);
}

// A table larger than the bitmap keeps the skip chain.
TEST(FlBits, TableBeyondTheBitmapKeepsTheChain) {
    for (uint64_t top : {uint64_t(QX_FLBITMAX - 1), uint64_t(QX_FLBITMAX)}) {
        TestHeap h(1);
        h.arena.qx_flbitmap = 1;
        h.config().qx_xf[2].qx_flindx = top;
        qx_arena_t *a = h.create();
        ASSERT_NE(a, nullptr);
        a->qx_inited = 1;
        EXPECT_EQ(a->qx_flbitmap, top < QX_FLBITMAX ? 1 : 0) << top;
        void *p = qxl_malloc(100000, a), *q = qxl_malloc(200, a);
        ASSERT_TRUE(p && q);
        qx_free_arena(a, p);
        EXPECT_NE(qxl_malloc(3000, a), nullptr);
        qx_check_arena(a);
    }
}

// The heap check finds a bitmap that would hide a non-empty list, a word
// without its summary bit, and a bit above the top list.
TEST(FlBits, HeapCheckFindsDamage) {
    struct Damage {
        const char *name;
        uint64_t id;
        void (*apply)(qx_arena_t *a);
    } damages[] = {
        {"bit of a non-empty list", 0x10000c04, [](qx_arena_t *a) { a->qx_flbits[1] &= ~(uint64_t(1) << (70 - 64)); }},
        {"summary bit", 0x10000c03, [](qx_arena_t *a) { a->qx_flsum &= ~uint64_t(2); }},
        {"bit above the top", 0x10000c02, [](qx_arena_t *a) { a->qx_flbits[2] |= uint64_t(1) << 2; }},
        {"far word", 0x10000c02, [](qx_arena_t *a) { a->qx_flbits[QX_FLBITWORDS - 1] = 1; }},
    };
    for (const Damage &d : damages) {
        BitHeap b;
        b.file({size_of(70)});
        qx_check_arena(b.a);  // sound before the damage
        d.apply(b.a);
        char want[64];
        std::snprintf(want, sizeof want, "identifier 0x%016llx", static_cast<unsigned long long>(d.id));
        EXPECT_EXIT(qx_check_arena(b.a), testing::KilledBySignal(SIGABRT), want) << d.name;
    }
}
