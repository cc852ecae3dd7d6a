// Arenas over a reserved address range (the growth of threads' arenas):
// growth commits the range in order, goes on above it once it is used up,
// and never comes back below the heap end.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "qx_fixture.h"
#include "qx_platform.h"

namespace {

struct ReservedArena {
    char *mem = nullptr;
    uint64_t len;
    qx_arena_t *a = nullptr;
    explicit ReservedArena(uint64_t reserve) : len(reserve) {
        mem = static_cast<char *>(qx_os_reserve(len));
        if (!mem) return;
        uint64_t page = uint64_t(qx_os_pagesize());
        uint64_t rec = qx_roundup(sizeof(qx_arena_t), page);
        if (qx_os_commit(mem, rec) != 0) return;
        qx_arena_t *r = reinterpret_cast<qx_arena_t *>(mem);
        std::memcpy(&r->qx_config, &__qx_adfltconfig[0], sizeof(qx_config_t));
        r->qx_cfgloaded = 1;
        qx_derive(r);
        r->qx_rsvcur = mem + rec;
        r->qx_rsvend = mem + len;
        a = qx_acreate(r, sizeof(qx_arena_t), 0, 0, &qx_os_mapgrow);
    }
    ~ReservedArena() {
        if (mem) munmap(mem, len);
    }
    bool inside(const void *p) const { return p >= mem && p < mem + len; }
};

// The heap as a chain of blocks from the first to the end block, moving
// forward only; in-use bytes as counted.
uint64_t walk_inuse(qx_arena_t *a) {
    uint64_t n = 0;
    for (qx_blkhdr_t *b : heap_blocks(a)) {
        EXPECT_GT(reinterpret_cast<char *>(b) + b->qx_size, reinterpret_cast<char *>(b));
        if (*b->qx_owner == QX_CLASS_INUSE) n += b->qx_size;
    }
    return n;
}

TEST(ReservedArena, GrowthCommitsTheRangeThenGoesAboveIt) {
    ReservedArena r(4u << 20);
    ASSERT_NE(r.a, nullptr);
    qx_arena_t *a = r.a;
    EXPECT_TRUE(r.inside(a->qx_base));
    // 96 blocks of 64 KiB: the first fill the range, the rest lie above it.
    std::vector<char *> v;
    for (int i = 0; i < 96; i++) {
        char *p = static_cast<char *>(qxl_malloc(64 << 10, a));
        ASSERT_NE(p, nullptr) << i;
        std::memset(p, i, 64 << 10);
        v.push_back(p);
    }
    EXPECT_TRUE(r.inside(v[0]));
    EXPECT_FALSE(r.inside(v.back()));
    EXPECT_GT(static_cast<void *>(v.back()), static_cast<void *>(r.mem + r.len));
    EXPECT_EQ(a->qx_nballoc - a->qx_nbfreed, walk_inuse(a));
    for (int i = 0; i < 96; i++) EXPECT_EQ(v[i][(64 << 10) - 1], char(i));
    qx_check_arena(a);
}

TEST(ReservedArena, RangeLeftBehindAfterALargeBlockIsNotUsedAgain) {
    // An 8 MiB block does not fit a 4 MiB range: it is mapped above, and the
    // heap end moves there.  Later small growth must not come from the rest
    // of the range, which lies below the heap end.
    ReservedArena r(4u << 20);
    ASSERT_NE(r.a, nullptr);
    qx_arena_t *a = r.a;
    char *big = static_cast<char *>(qxl_malloc(8u << 20, a));
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(r.inside(big));
    std::memset(big, 7, 8u << 20);
    char *rest = a->qx_rsvcur;
    EXPECT_TRUE(rest < r.mem + r.len);
    std::vector<char *> v;
    for (int i = 0; i < 200; i++) {
        char *p = static_cast<char *>(qxl_malloc(32 << 10, a));
        ASSERT_NE(p, nullptr) << i;
        std::memset(p, 1, 32 << 10);
        v.push_back(p);
    }
    EXPECT_EQ(a->qx_rsvcur, rest);
    EXPECT_EQ(a->qx_nballoc - a->qx_nbfreed, walk_inuse(a));
    qx_check_arena(a);
}

}  // namespace

namespace {

// A general block of another arena given to the entry points: freed and
// resized in the arena its owner word names, never in the library's.
TEST(OtherArena, GeneralBlockFreedAndResizedInItsOwnArena) {
    StaticHeap main_heap;
    ReservedArena r(64u << 20);
    ASSERT_NE(r.a, nullptr);
    qx_arena_t *b = r.a;
    uint64_t main_alloc = qx_arena.qx_nballoc, main_freed = qx_arena.qx_nbfreed;

    char *p = static_cast<char *>(qxl_malloc(1000, b));
    char *q = static_cast<char *>(qxl_malloc(5000, b));
    ASSERT_TRUE(p && q);
    EXPECT_EQ(__qx_memfrom(p), b);
    std::memset(p, 0x11, 1000);

    // Grown past its neighbour: moved within b, the old block filed in b.
    char *p2 = static_cast<char *>(_realloc(p, 20000));
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(__qx_memfrom(p2), b);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(p2[i], 0x11);
    _free(q);
    _free(p2);
    EXPECT_EQ(b->qx_nballoc - b->qx_nbfreed, walk_inuse(b));
    // The library's arena saw none of it.
    EXPECT_EQ(qx_arena.qx_nballoc, main_alloc);
    EXPECT_EQ(qx_arena.qx_nbfreed, main_freed);
    qx_check_arena(b);
    qx_check_arena(&qx_arena);
}

}  // namespace
