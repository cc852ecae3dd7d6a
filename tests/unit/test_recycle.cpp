// Recycling and unmapping: the split arithmetic, the unmap lists, recycle's
// three phases, reuse of regions, page mapping and garbage collection.
//
// Heap tests lay out their own blocks inside one general block (in-use
// guards on both sides) and first make every other free block of the heap
// in use, so that only the blocks a test frees can be merged or recycled.
// After every recycle the library's heap check must pass.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <climits>
#include <cstring>
#include <initializer_list>

#include "qx_fixture.h"

namespace {

constexpr uint64_t PG = 4096;

uint64_t addr(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
qx_freeblk_t *node(uint64_t a) { return reinterpret_cast<qx_freeblk_t *>(uintptr_t(a)); }

/* Every free block of the heap becomes an in-use block. */
void pin_free(qx_arena_t *a) {
    for (qx_blkhdr_t *b : heap_blocks(a)) {
        if (*b->qx_owner != QX_CLASS_FREE) continue;
        qx_unlink(reinterpret_cast<qx_freeblk_t *>(b));
        b->qx_owner = reinterpret_cast<uint8_t *>(a);
    }
}

/* Consecutive in-use blocks of the given sizes, the first one starting
 * `below` bytes under a page boundary, carved from one general block. */
std::vector<qx_freeblk_t *> lay_out(qx_arena_t *a, uint64_t below, std::initializer_list<uint64_t> sizes) {
    uint64_t sum = 0;
    for (uint64_t s : sizes) sum += s;
    char *app = static_cast<char *>(qxl_malloc(sum + below + 3 * PG, a));
    EXPECT_NE(app, nullptr);
    if (!app) return {};
    /* The table recycle would allocate on its first call comes first, so
     * that it cannot take one of the blocks a test frees. */
    qx_makeunmaplists(a);
    pin_free(a);
    qx_blkhdr_t *big = reinterpret_cast<qx_blkhdr_t *>(app - 16);
    uint64_t end = addr(big) + big->qx_size;
    uint64_t at = ((addr(big) + 32 + below) | (PG - 1)) + 1 - below;
    uint8_t *inuse = reinterpret_cast<uint8_t *>(a);
    big->qx_size = at - addr(big);
    std::vector<qx_freeblk_t *> v;
    for (uint64_t s : sizes) {
        qx_freeblk_t *b = node(at);
        b->qx_size = s;
        b->qx_owner = inuse;
        v.push_back(b);
        at += s;
    }
    node(at)->qx_size = end - at;
    node(at)->qx_owner = inuse;
    return v;
}

/* Free a laid-out block without merging it with anything. */
void release(qx_arena_t *a, qx_freeblk_t *b) { qx_linkfree(b->qx_size, b, a); }

bool mapped(uint64_t start, uint64_t len) {
    unsigned char vec[64];
    uint64_t s = start & ~(PG - 1);
    for (uint64_t p = s; p < start + len; p += PG)
        if (mincore(reinterpret_cast<void *>(uintptr_t(p)), PG, vec) != 0) return false;
    return true;
}
bool unmapped(uint64_t start, uint64_t len) {
    for (uint64_t p = start; p < start + len; p += PG)
        if (mapped(p, PG)) return false;
    return true;
}

/* Regions on the unmap lists, as (list, node, size). */
struct Region {
    uint64_t list;
    qx_freeblk_t *at;
    uint64_t size;
};
std::vector<Region> regions(qx_arena_t *a) {
    std::vector<Region> v;
    if (!a->qx_unmaplist) return v;
    for (uint64_t i = 0; i <= a->qx_config.qx_nunmaplists; i++)
        for (qx_freeblk_t *r = a->qx_unmaplist[i].qx_first; r; r = r->qx_next) v.push_back({i, r, r->qx_size});
    return v;
}

bool on_free_list(qx_arena_t *a, qx_freeblk_t *b) {
    for (uint64_t i = 0; i <= a->qx_config.qx_xf[2].qx_flindx; i++)
        for (qx_freeblk_t *f = a->qx_flist[i].qx_first; f; f = f->qx_next)
            if (f == b) return true;
    return false;
}

qx_flhdr_t *list_of(qx_arena_t *a, uint64_t size) { return a->qx_flist + qx_flindex(&a->qx_config, size); }

}  // namespace

// ---------------------------------------------------------------------------
// Split arithmetic and unmap lists.
// ---------------------------------------------------------------------------

TEST(RecycleSplit, CasesTileTheBlock) {
    struct Case {
        const char *what;
        uint64_t start, size;
        int64_t hdsize, hdaddr, hdslack, blksize, blkaddr, tlslack, tlsize, tladdr, midsize, midaddr;
    } cases[] = {
        {"head stands alone, tail slack", 0x10010, 20480, 4048, 0x10010, 0, 16432, 0x10FE0, 16, 0, 0, 16384, 0x11000},
        {"both remainders stand alone", 0x10FF0, 20480, 4080, 0x10FF0, 0, 12320, 0x11FE0, 0, 4080, 0x15000, 12288,
         0x12000},
        {"both remainders are slack", 0x10FD0, 4160, 0, 0, 16, 4160, 0x10FD0, 16, 0, 0, 4096, 0x11000},
        {"ends on the first boundary", 0x10FE0, 32, 0, 0, 0, 32, 0x10FE0, 0, 0, 0, 0, 0x11000},
    };
    for (const Case &c : cases) {
        qx_deltas_t d;
        qx_calcdeltas(&d, c.size, c.start, 32, 4096, 4096, 32);
        EXPECT_EQ(d.qx_hdsize, c.hdsize) << c.what;
        EXPECT_EQ(d.qx_hdaddr, c.hdaddr) << c.what;
        EXPECT_EQ(d.qx_hdslack, c.hdslack) << c.what;
        EXPECT_EQ(d.qx_blksize, c.blksize) << c.what;
        EXPECT_EQ(d.qx_blkaddr, c.blkaddr) << c.what;
        EXPECT_EQ(d.qx_tlslack, c.tlslack) << c.what;
        EXPECT_EQ(d.qx_tlsize, c.tlsize) << c.what;
        EXPECT_EQ(d.qx_tladdr, c.tladdr) << c.what;
        EXPECT_EQ(d.qx_midsize, c.midsize) << c.what;
        EXPECT_EQ(d.qx_midaddr, c.midaddr) << c.what;
        /* The pieces tile [start, start + size). */
        uint64_t at = c.start + uint64_t(d.qx_hdsize);
        EXPECT_EQ(uint64_t(d.qx_blkaddr), at) << c.what;
        at += uint64_t(d.qx_blksize);
        if (d.qx_tlsize) {
            EXPECT_EQ(uint64_t(d.qx_tladdr), at) << c.what;
        }
        EXPECT_EQ(at + uint64_t(d.qx_tlsize), c.start + c.size) << c.what;
    }
}

TEST(RecycleSplit, UnmapTableAndListIndexes) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    ASSERT_NE(a, nullptr);
    qx_makeunmaplists(a);
    qx_flhdr_t *t = a->qx_unmaplist;
    ASSERT_NE(t, nullptr);
    for (uint64_t i = 0; i <= 16; i++) {
        EXPECT_EQ(t[i].qx_class, QX_CLASS_UNMAP);
        EXPECT_EQ(t[i].qx_arenap, a);
        EXPECT_EQ(t[i].qx_minsize, i << 14);
        EXPECT_EQ(t[i].qx_marked, (i == 0 || i == 16) ? 1 : 0) << i;
        EXPECT_EQ(t[i].qx_first, nullptr);
    }
    EXPECT_EQ(a->qx_recyhold.qx_class, QX_CLASS_FREE);
    EXPECT_EQ(a->qx_recyhold.qx_marked, 1);
    EXPECT_EQ(a->qx_recyhold.qx_arenap, a);

    /* A second call changes nothing, not even the holding list. */
    qx_freeblk_t parked{};
    a->qx_recyhold.qx_first = &parked;
    qx_makeunmaplists(a);
    EXPECT_EQ(a->qx_unmaplist, t);
    EXPECT_EQ(a->qx_recyhold.qx_first, &parked);
    a->qx_recyhold.qx_first = nullptr;

    struct {
        uint64_t size, list;
    } cases[] = {{16448, 1}, {16447, 0}, {1u << 20, 16}, {uint64_t(3) << 30, 16}, {(uint64_t(1) << 32) + 16448, 16}};
    qx_freeblk_t nodes[5]{};
    for (int k = 0; k < 5; k++) {
        qx_linkunmap(cases[k].size, &nodes[k], a);
        EXPECT_EQ(nodes[k].qx_owner, reinterpret_cast<uint8_t *>(t + cases[k].list)) << cases[k].size;
        EXPECT_EQ(nodes[k].qx_size, cases[k].size);
        EXPECT_EQ(t[cases[k].list].qx_first, &nodes[k]);
    }
    /* Front insertion links both ways; the chain fields are not touched. */
    EXPECT_EQ(nodes[3].qx_next, &nodes[2]);
    EXPECT_EQ(nodes[2].qx_prev, &nodes[3]);
    EXPECT_EQ(t[1].qx_marked, 0);
}

// ---------------------------------------------------------------------------
// recycle.
// ---------------------------------------------------------------------------

TEST(Recycle, LoneBlockQualifiesOnlyWithAnAlignedMiddleOfMinimumSize) {
    struct {
        uint64_t below;
        int result;
    } cases[] = {{32, 8192}, {0, 0}};
    for (auto &c : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        auto b = lay_out(a, c.below, {8224});
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(qx_memdeallocd(), 0);
        release(a, b[0]);
        EXPECT_EQ(_recycle(), c.result) << c.below;
        ASSERT_NE(a->qx_unmaplist, nullptr);
        EXPECT_EQ(a->qx_recyhold.qx_first, nullptr);
        _malloc_check();
        if (c.result) {
            auto r = regions(a);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].at, b[0]);
            EXPECT_EQ(r[0].size, 8224u);
            EXPECT_EQ(qx_hdrclass(b[0]), QX_CLASS_UNMAP);
            EXPECT_FALSE(on_free_list(a, b[0]));
            EXPECT_TRUE(mapped(addr(b[0]), 32));
            EXPECT_TRUE(unmapped(addr(b[0]) + 32, 8192));
            EXPECT_EQ(a->qx_totunmap, 8192u);
            EXPECT_EQ(qx_memdeallocd(), 8224);
        } else {
            EXPECT_TRUE(regions(a).empty());
            EXPECT_TRUE(on_free_list(a, b[0]));
            EXPECT_EQ(qx_memdeallocd(), 0);
        }
    }
}

// With a large qx_minrmdr a region may be shorter than twice it (a one-page
// middle with little slack): it is filed on list 0, and the heap check's
// list test must not wrap on it, neither for the region recycle made nor
// for the rest a partial re-map leaves.
TEST(Recycle, RegionsShorterThanTwiceTheMinimumRemainderPassTheCheck) {
    StaticHeap s(1, [](qx_config_t &c) {
        c.qx_minrmdr = 4096;
        c.qx_minunmapsize = 4096;
    });
    qx_arena_t *a = s.arena();
    auto b = lay_out(a, 32, {4096 + 32 + 64});
    ASSERT_EQ(b.size(), 1u);
    release(a, b[0]);
    EXPECT_EQ(_recycle(), 4096);
    auto r = regions(a);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].list, 0u);
    EXPECT_LT(r[0].size, 2 * 4096u);
    _malloc_check();
}

TEST(Recycle, PendingRequestServedAtTheNextEntry) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    auto b = lay_out(a, 32, {8224});
    release(a, b[0]);
    a->qx_recypend = 1;
    qx_setfastok(a, 0);
    EXPECT_EQ(qx_memdeallocd(), 8224);
    EXPECT_EQ(a->qx_recypend, 0);
    EXPECT_EQ(a->qx_totunmap, 8192u);
}

TEST(Recycle, UnsoundParametersNeverCorruptTheHeap) {
    /* An alignment that is no power of two or below the page size gives
     * nothing back; a zero minunmapsize counts as one alignment unit, so a
     * block that does not reach its first boundary never qualifies. */
    struct {
        const char *what;
        uint64_t align, minsize, below, size;
        int result;
    } cases[] = {
        {"align not a power of two", 3000, 8192, 32, 8224, 0},
        {"align below the page size", 2048, 8192, 32, 8224, 0},
        {"minunmapsize 0, short block", 4096, 0, 16, 48, 0},
        {"minunmapsize 0, one unit", 4096, 0, 32, 4128, 4096},
    };
    for (auto &c : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        auto b = lay_out(a, c.below, {c.size});
        a->qx_config.qx_unmapalign = c.align;
        a->qx_config.qx_minunmapsize = c.minsize;
        release(a, b[0]);
        EXPECT_EQ(_recycle(), c.result) << c.what;
        EXPECT_EQ(qx_hdrclass(b[0]), c.result ? QX_CLASS_UNMAP : QX_CLASS_FREE) << c.what;
        EXPECT_EQ(b[0]->qx_size, c.size) << c.what;
        _malloc_check();
    }
}

TEST(Recycle, TableAllocationFailureReturnsMinusOne) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    pin_free(a);
    s.heap->fail_at = s.heap->calls;
    EXPECT_EQ(_recycle(), -1);
    EXPECT_EQ(a->qx_unmaplist, nullptr);
    EXPECT_EQ(a->qx_recyhold.qx_class, QX_CLASS_FREE);
    EXPECT_EQ(a->qx_recyhold.qx_marked, 1);
    /* With memory again, the first recycle creates the table; nothing
     * qualifies. */
    s.heap->fail_at = -1;
    EXPECT_EQ(_recycle(), 0);
    EXPECT_NE(a->qx_unmaplist, nullptr);
}

TEST(Recycle, AdjacentFreeBlocksMergeEvenWhenTooSmall) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    auto b = lay_out(a, 0, {1000, 2000});
    release(a, b[0]);
    release(a, b[1]);
    EXPECT_EQ(_recycle(), 0);
    EXPECT_EQ(b[0]->qx_size, 3000u);
    EXPECT_EQ(b[0]->qx_owner, reinterpret_cast<uint8_t *>(list_of(a, 3000)));
    EXPECT_FALSE(on_free_list(a, b[1]));
    _malloc_check();
}

TEST(Recycle, RegionsSeparatedByFreeBlocksJoin) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    /* Both outer blocks start 32 bytes below a boundary; the run between
     * them is two blocks. */
    auto b = lay_out(a, 32, {8224, 2032, 2032, 8224});
    release(a, b[0]);
    release(a, b[3]);
    EXPECT_EQ(_recycle(), 16384);
    ASSERT_EQ(regions(a).size(), 2u);
    release(a, b[1]);
    release(a, b[2]);
    EXPECT_EQ(_recycle(), 4096);
    auto r = regions(a);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at, b[0]);
    EXPECT_EQ(r[0].size, 8224u + 4064 + 8224);
    EXPECT_EQ(r[0].list, (r[0].size - 64) >> 14);
    EXPECT_TRUE(unmapped(addr(b[0]) + 32, 20480));
    EXPECT_EQ(qx_memdeallocd(), 20512);
    _malloc_check();
}

TEST(Recycle, RegionGrowsOverFollowingRunWhenLongEnough) {
    struct {
        uint64_t run;
        int result;
        uint64_t region, tail;
    } cases[] = {
        {8256, 8192, 16416, 64},   /* middle grows one unit, 64-byte tail goes back */
        {8224, 8192, 16416, 32},   /* tail of exactly qx_minrmdr still stands alone */
        {8208, 0, 8224, 0},        /* run + tail slack below minunmapsize + 32     */
        {16448, 16384, 24608, 64}, /* chosen on its own, absorbed by the region   */
    };
    for (auto &c : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        auto b = lay_out(a, 32, {8224, c.run});
        release(a, b[0]);
        ASSERT_EQ(_recycle(), 8192);
        release(a, b[1]);
        EXPECT_EQ(_recycle(), c.result) << c.run;
        EXPECT_EQ(b[0]->qx_size, c.region) << c.run;
        EXPECT_EQ(regions(a).size(), 1u);
        EXPECT_EQ(qx_hdrclass(b[0]), QX_CLASS_UNMAP);
        qx_freeblk_t *after = node(addr(b[0]) + c.region);
        if (c.tail) {
            EXPECT_EQ(after->qx_size, c.tail);
            EXPECT_EQ(after->qx_owner, reinterpret_cast<uint8_t *>(list_of(a, c.tail)));
        } else {
            EXPECT_EQ(after, b[1]);
            EXPECT_EQ(b[1]->qx_size, c.run);
            EXPECT_EQ(qx_hdrclass(b[1]), QX_CLASS_FREE);
        }
        EXPECT_TRUE(unmapped(addr(b[0]) + 32, c.region - 32));
        EXPECT_EQ(a->qx_totunmap, 8192u + uint64_t(c.result));
        _malloc_check();
    }
}

TEST(Recycle, FreeBlockBeforeRegionJoinsIt) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    /* The region has 16 bytes of head slack (node 48 below its middle);
     * the block in front reaches a boundary early enough that a 1040-byte
     * head goes back to the free lists. */
    auto b = lay_out(a, 48 + 9216, {9216, 8240});
    release(a, b[1]);
    ASSERT_EQ(_recycle(), 8192);
    uint64_t mid = addr(b[1]) + 48;
    release(a, b[0]);
    EXPECT_EQ(_recycle(), 8192);
    auto r = regions(a);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(addr(r[0].at), mid - 8192 - 32);
    EXPECT_EQ(r[0].size, 32u + 16384);
    EXPECT_EQ(b[0]->qx_size, 1040u);
    EXPECT_EQ(b[0]->qx_owner, reinterpret_cast<uint8_t *>(list_of(a, 1040)));
    EXPECT_TRUE(unmapped(mid - 8192, 16384));
    _malloc_check();
}

// ---------------------------------------------------------------------------
// Reuse of regions and page mapping.
// ---------------------------------------------------------------------------

namespace {
/* One recycled region of `size` bytes whose node lies 32 bytes below its
 * middle; the pages held `fill` before they went. */
qx_freeblk_t *one_region(qx_arena_t *a, uint64_t size, int fill = 0xab) {
    auto b = lay_out(a, 32, {size});
    if (b.empty()) return nullptr;
    memset(reinterpret_cast<char *>(b[0]) + 32, fill, size - 32);
    release(a, b[0]);
    EXPECT_EQ(uint64_t(_recycle()), (size - 32) & ~(PG - 1));
    return b[0];
}
}  // namespace

TEST(Reuse, PartialMappingLeavesSmallerRegion) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    qx_freeblk_t *r = one_region(a, 65568);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->qx_owner, reinterpret_cast<uint8_t *>(a->qx_unmaplist + 3));
    uint64_t totmap = a->qx_totmap;

    qx_blkhdr_t *got = qxl_allocunmap(10000, a);
    ASSERT_EQ(got, reinterpret_cast<qx_blkhdr_t *>(r));
    EXPECT_EQ(got->qx_size, 16384u);
    EXPECT_EQ(a->qx_unmaplist[0].qx_skip, a->qx_unmaplist + 3);
    EXPECT_EQ(a->qx_totmap, totmap + 16384);
    EXPECT_GE(qx_zerofd, 0);
    int fd = qx_zerofd;
    /* The freshly mapped pages read zero, whatever they held. */
    const unsigned char *p = reinterpret_cast<const unsigned char *>(r) + 32;
    bool zero = true;
    for (uint64_t i = 0; i < 16384 - 64; i++) zero &= p[i] == 0;
    EXPECT_TRUE(zero);
    auto rest = regions(a);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(addr(rest[0].at), addr(r) + 16384);
    EXPECT_EQ(rest[0].size, 49184u);
    EXPECT_EQ(rest[0].list, 2u);
    EXPECT_TRUE(unmapped(addr(r) + 16384 + 32, 49152));

    /* The next search finds list 3 empty, runs off the chain, rebuilds it
     * and takes the region on list 2; the descriptor is reused. */
    got->qx_owner = reinterpret_cast<uint8_t *>(a);
    qx_blkhdr_t *second = qxl_allocunmap(10000, a);
    ASSERT_EQ(second, reinterpret_cast<qx_blkhdr_t *>(rest[0].at));
    EXPECT_EQ(second->qx_size, 16384u);
    EXPECT_EQ(qx_zerofd, fd);
    second->qx_owner = reinterpret_cast<uint8_t *>(a);
    _malloc_check();
}

TEST(Reuse, WholeMappingKeepsRegionSize) {
    /* A region exactly the size needed, and one no larger than maplen +
     * minunmapsize + 32 although much larger than the request. */
    struct {
        uint64_t region, need;
    } cases[] = {{8224, 8224}, {16416, 100}};
    for (auto &c : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        qx_freeblk_t *r = one_region(a, c.region);
        ASSERT_NE(r, nullptr);
        qx_blkhdr_t *got = qxl_allocunmap(c.need, a);
        ASSERT_EQ(got, reinterpret_cast<qx_blkhdr_t *>(r)) << c.region;
        EXPECT_EQ(got->qx_size, c.region);
        EXPECT_TRUE(regions(a).empty());
        EXPECT_TRUE(mapped(addr(r), c.region));
        EXPECT_EQ(reinterpret_cast<unsigned char *>(r)[c.region - 1], 0);
    }
}

TEST(Reuse, SearchBudgetLimitsTheStartList) {
    struct {
        uint64_t maxsrch;
        bool found;
    } cases[] = {{1, false}, {2, true}};
    for (auto &c : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        auto b = lay_out(a, 32, {8224, 4064, 12320});
        release(a, b[0]);
        release(a, b[2]);
        ASSERT_EQ(_recycle(), 8192 + 12288);
        /* Both on list 0; put the small one in front. */
        qx_unlink(b[0]);
        qx_linkunmap(b[0]->qx_size, b[0], a);
        ASSERT_EQ(a->qx_unmaplist[0].qx_first, b[0]);
        a->qx_config.qx_maxsrch = c.maxsrch;
        qx_blkhdr_t *got = qxl_allocunmap(10000, a);
        EXPECT_EQ(got != nullptr, c.found) << c.maxsrch;
        if (got) {
            EXPECT_EQ(got, reinterpret_cast<qx_blkhdr_t *>(b[2]));
        }
        EXPECT_EQ(regions(a).size(), got ? 1u : 2u);
    }
}

TEST(Reuse, NoTableMeansNoRegion) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    EXPECT_EQ(qxl_allocunmap(100, a), nullptr);
}

TEST(Reuse, MappingDisabledKeepsRegionFiled) {
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    qx_freeblk_t *r = one_region(a, 65568);
    ASSERT_NE(r, nullptr);
    int saved = qx_zerofd;
    qx_zerofd = -2;
    uint64_t totmap = a->qx_totmap;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qxl_allocunmap(10000, a), nullptr);
    /* The general allocator falls back to heap growth. */
    char *p = static_cast<char *>(qxl_malloc(10000, a));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(addr(p) >= addr(r) && addr(p) < addr(r) + 65568);
    EXPECT_EQ(err, "");
    EXPECT_EQ(qx_zerofd, -2);
    EXPECT_EQ(a->qx_totmap, totmap + 2 * 16384);
    auto rest = regions(a);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].at, r);
    EXPECT_EQ(rest[0].size, 65568u);
    EXPECT_EQ(rest[0].list, 3u);
    EXPECT_EQ(qx_memdeallocd(), 65568);
    _malloc_check();
    qx_zerofd = saved;
}

TEST(Mapping, MunmapCountsEvenWhenItFails) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    EXPECT_EQ(__qx_munmap(reinterpret_cast<void *>(uintptr_t(PG + 1)), PG, 0, a), -1);
    EXPECT_EQ(a->qx_totunmap, PG);
    /* The weak names are aliases: the same address.  Compared as numbers
     * the compiler cannot see through, since it may take two declared
     * functions for distinct ones and fold the comparison. */
    auto addr = [](auto *f) {
        uintptr_t v = reinterpret_cast<uintptr_t>(f);
        asm volatile("" : "+r"(v));
        return v;
    };
    EXPECT_EQ(addr(_qx_munmap), addr(__qx_munmap));
    EXPECT_EQ(addr(_qx_mmapmem), addr(__qx_mmapmem));
}

TEST(Mapping, ZeroDeviceOpenedOnceAndFailureReportedOnce) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    void *page = h.buf + (64u << 20);
    int saved = qx_zerofd;

    /* Unavailable: no descriptor can be opened. */
    qx_zerofd = -1;
    testing::internal::CaptureStderr();
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit none = {3, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    void *first = __qx_mmapmem(page, PG, 0, a);
    void *second = __qx_mmapmem(page, 2 * PG, 0, a);
    setrlimit(RLIMIT_NOFILE, &old);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err, "recycle: Cannot open /dev/zero\n");
    EXPECT_EQ(qx_zerofd, -2);
    EXPECT_EQ(a->qx_totmap, 3 * PG);

    /* Available: opened on the first mapping, reused by the next; the
     * pages read zero whatever they held. */
    qx_zerofd = -1;
    memset(page, 0x5a, 2 * PG);
    ASSERT_EQ(munmap(page, 2 * PG), 0); /* as recycle leaves a middle */
    EXPECT_EQ(__qx_mmapmem(page, PG, 0, a), page);
    int fd = qx_zerofd;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(__qx_mmapmem(static_cast<char *>(page) + PG, PG, 0, a), static_cast<char *>(page) + PG);
    EXPECT_EQ(qx_zerofd, fd);
    EXPECT_EQ(static_cast<unsigned char *>(page)[0], 0);
    EXPECT_EQ(static_cast<unsigned char *>(page)[2 * PG - 1], 0);
    qx_zerofd = saved;
}

TEST(Mapping, NeverReplacesAnotherMappingInTheHole) {
    /* The process mapped something where a region's middle was: mapping the
     * region back must fail (null, no panic) and leave that memory alone. */
    TestHeap h(1);
    qx_arena_t *a = h.create();
    char *page = h.buf + (64u << 20);
    memset(page, 0xab, PG);
    int saved = qx_zerofd;
    qx_zerofd = -1;
    EXPECT_EQ(__qx_mmapmem(page, PG, 0, a), nullptr);
    EXPECT_EQ(static_cast<unsigned char>(page[0]), 0xab);
    EXPECT_EQ(static_cast<unsigned char>(page[PG - 1]), 0xab);
    qx_zerofd = saved;
}

TEST(MappingDeathTest, PanicsUnlessMappedInPlace) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    EXPECT_DEATH(__qx_mmapmem(nullptr, PG, 0, a),
                 "Failed to map memory into address requested\n\\*\\*\\*\\* QXmalloc panic identifier "
                 "0x000000000000bad0");
}

// ---------------------------------------------------------------------------
// Garbage collection.
// ---------------------------------------------------------------------------

TEST(GarbageCollection, FullPassJoinsBlocksFreedUpward) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    auto b = lay_out(a, 0, {200, 304, 400, 64, 504});
    for (int i : {0, 1, 2, 4}) release(a, b[i]);
    __qx_collect_garbage(a);
    EXPECT_EQ(b[0]->qx_size, 904u);
    EXPECT_EQ(b[0]->qx_owner, reinterpret_cast<uint8_t *>(list_of(a, 904)));
    EXPECT_FALSE(on_free_list(a, b[1]));
    EXPECT_FALSE(on_free_list(a, b[2]));
    /* A free block followed by an in-use block is left as it was. */
    EXPECT_EQ(b[4]->qx_size, 504u);
    EXPECT_EQ(b[4]->qx_owner, reinterpret_cast<uint8_t *>(list_of(a, 504)));
    /* The chain was rebuilt: the merged list is a stop. */
    EXPECT_EQ(list_of(a, 904)->qx_marked, 1);

    TestHeap fresh(1);
    __qx_collect_garbage(&fresh.arena); /* not created: nothing to do */
}

TEST(GarbageCollection, BoundedPassLooksAtMostFourTimesBudgetPlusOne) {
    TestHeap h(1);
    h.config().qx_maxsrch = 2;
    qx_arena_t *a = h.create();
    /* Twenty pairs: a block on its own list with a 64-byte free block right
     * after it, then an in-use separator.  Walking down from the top list
     * meets the larger blocks first and each one it looks at merges. */
    std::initializer_list<uint64_t> sizes = {2048, 64, 64, 2112, 64, 64, 2176, 64, 64, 2240, 64, 64, 2304, 64, 64,
                                             2368, 64, 64, 2432, 64, 64, 2496, 64, 64, 2560, 64, 64, 2624, 64, 64,
                                             2688, 64, 64, 2752, 64, 64, 2816, 64, 64, 2880, 64, 64, 2944, 64, 64,
                                             3008, 64, 64, 3072, 64, 64, 3136, 64, 64, 3200, 64, 64, 3264, 64, 64};
    auto b = lay_out(a, 0, sizes);
    for (size_t i = 0; i < b.size(); i += 3) {
        release(a, b[i]);
        release(a, b[i + 1]);
    }
    qx_fcollect_garbage(a->qx_flist + a->qx_config.qx_xf[2].qx_flindx, a);
    int merged = 0;
    for (size_t i = 0; i < b.size(); i += 3) merged += b[i]->qx_size == 2048 + 64 * (i / 3) + 64;
    EXPECT_EQ(merged, 9);
    /* The highest nine went; the rest were not looked at. */
    EXPECT_EQ(b[b.size() - 3]->qx_size, 3264u + 64);
    EXPECT_EQ(b[0]->qx_size, 2048u);
}

// ---------------------------------------------------------------------------
// Blocks and regions of 2 GiB and more.
// ---------------------------------------------------------------------------

TEST(Recycle, BigRegionsUseFullSizes) {
    StaticHeap s(1, nullptr, uint64_t(8) << 30);
    qx_arena_t *a = s.arena();
    const uint64_t big = (uint64_t(2) << 30) + 8224;
    auto b = lay_out(a, 32, {big});
    ASSERT_EQ(b.size(), 1u);
    release(a, b[0]);
    EXPECT_EQ(_recycle(), INT_MAX); /* 2 GiB + 8192 unmapped: saturated */
    EXPECT_EQ(a->qx_totunmap, big - 32);
    auto r = regions(a);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size, big);
    EXPECT_EQ(r[0].list, 16u);
    EXPECT_EQ(qx_memdeallocd(), INT_MAX);

    qx_blkhdr_t *got = qxl_allocunmap(uint64_t(1) << 30, a);
    ASSERT_EQ(got, reinterpret_cast<qx_blkhdr_t *>(b[0]));
    EXPECT_EQ(got->qx_size, uint64_t(1) << 30);
    r = regions(a);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size, (uint64_t(1) << 30) + 8224);
    EXPECT_EQ(addr(r[0].at), addr(b[0]) + (uint64_t(1) << 30));
    EXPECT_EQ(qx_memdeallocd(), int((uint64_t(1) << 30) + 8224));
}

// ---------------------------------------------------------------------------
// Through the entry points: live data survives recycling and reuse.
// ---------------------------------------------------------------------------

TEST(Recycle, LiveBlocksSurviveRecyclingAndReuse) {
    StaticHeap s(1);
    struct Live {
        unsigned char *p;
        uint64_t n;
        unsigned char v;
    };
    std::vector<Live> live;
    std::vector<void *> dead;
    for (int i = 0; i < 120; i++) {
        uint64_t n = 100 + uint64_t(i * 7919) % 40000;
        unsigned char *p = static_cast<unsigned char *>(_malloc(n));
        ASSERT_NE(p, nullptr);
        memset(p, i & 0xff, n);
        if (i % 3)
            dead.push_back(p);
        else
            live.push_back({p, n, static_cast<unsigned char>(i & 0xff)});
    }
    for (void *p : dead) _free(p);
    int got = _recycle();
    EXPECT_GT(got, 0);
    EXPECT_GT(qx_memdeallocd(), got);
    _malloc_check();
    auto intact = [&] {
        for (const Live &l : live)
            for (uint64_t k = 0; k < l.n; k++)
                if (l.p[k] != l.v) return false;
        return true;
    };
    EXPECT_TRUE(intact());

    /* Requests that only regions can serve before the heap grows. */
    uint64_t heap = s.arena()->qx_nbheap;
    for (int i = 0; i < 6; i++) {
        unsigned char *p = static_cast<unsigned char *>(_malloc(30000));
        ASSERT_NE(p, nullptr);
        _malloc_check();
        memset(p, 0xee, 30000);
    }
    EXPECT_GT(s.arena()->qx_totmap, 0u);
    EXPECT_EQ(s.arena()->qx_nbheap, heap);
    EXPECT_TRUE(intact());
    _recycle();
    _malloc_check();
    EXPECT_TRUE(intact());
}
