// The quick classes of the host geometry: classes above the linear ones
// share the quick arena of a representative (slot sizes 8 to a power of
// two), and holding blocks are capped in bytes with a slot count that
// follows the live count down.  The library's arena over a buffer, grain 16,
// quick classes to 4600 bytes as the host defaults set them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <vector>

#include "qx_fixture.h"

namespace {

qx_qentry_t *entry(uint64_t c) { return static_cast<qx_qentry_t *>(qx_arena.qx_base) + c; }
qx_blkhdr_t *hdr(void *p) { return reinterpret_cast<qx_blkhdr_t *>(static_cast<char *>(p) - 16); }
qx_qhold_t *holder(void *p) { return *reinterpret_cast<qx_qhold_t **>(static_cast<char *>(p) - 8); }

void grain16(qx_config_t &c) {
    c.qx_asizshft = 4;
    c.qx_nszmult = 16;
    c.qx_nqalist = 288;
}
void grain16_now(qx_config_t &c) {
    grain16(c);
    c.qx_ntopromo = 0;
}
void geometry(qx_arena_t &a) {
    a.qx_flbitmap = 1;
    a.qx_qlinear = 33;
    a.qx_qblkcap = 16384;
}

int hold_count(const struct qx_walkrec *r, void *ctx) {
    auto *v = static_cast<std::vector<uint32_t> *>(ctx);
    if (r->kind == QX_WALK_HOLD) v->push_back(r->list);
    return 0;
}

}  // namespace

// Class c (slot size c grains) is served by the class of its slot size
// rounded up to an eighth of its power of two, at least a grain, at most the
// top class; up to the linear limit by itself.
TEST(QGeom, RepresentativeOfEachClass) {
    struct Case {
        uint32_t lin;
        int32_t shift;
        uint64_t nqalist, c, rep;
    } cases[] = {
        {33, 4, 288, 1, 1},     {33, 4, 288, 33, 33},    // linear: itself
        {33, 4, 288, 34, 36},   {33, 4, 288, 36, 36},    // 544 -> 576, steps of 64
        {33, 4, 288, 37, 40},   {33, 4, 288, 64, 64},    // ... up to 1024
        {33, 4, 288, 65, 72},   {33, 4, 288, 128, 128},  // 1040 -> 1152, steps of 128
        {33, 4, 288, 129, 144}, {33, 4, 288, 256, 256},  // 2064 -> 2304, steps of 256
        {33, 4, 288, 257, 288}, {33, 4, 288, 288, 288},  // 4112 -> 4608, the top class
        {33, 4, 65, 65, 65},                             // never above the top class
        {0, 4, 288, 100, 100},                           // no linear limit: every class its own
        {33, 3, 288, 34, 36},                            // grain 8: 272 -> 288, steps of 32
        {3, 3, 288, 4, 4},                               // steps never below the grain
        {3, 3, 288, 5, 5},
    };
    for (const Case &k : cases) {
        qx_arena_t a{};
        a.qx_qlinear = k.lin;
        a.qx_config.qx_asizshft = k.shift;
        a.qx_config.qx_nqalist = k.nqalist;
        a.qx_grain = int64_t(1) << k.shift;
        EXPECT_EQ(qx_qrep(&a, k.c), k.rep) << "class " << k.c << " linear " << k.lin << " shift " << k.shift;
    }
}

// The classes between two representatives take slots of the same quick
// arena; the largest quick request is quick, one byte more is general.
TEST(QGeom, MembersShareTheRepresentativesArena) {
    StaticHeap s(1, grain16_now, 256u << 20, geometry);
    ASSERT_EQ(qx_arena.qx_maxfast, 4600);
    void *p = _malloc(530);  // class 34
    void *q = _malloc(560);  // class 36
    ASSERT_TRUE(p && q);
    EXPECT_EQ(qx_classof(p), QX_CLASS_QUICK);
    EXPECT_EQ(holder(p), holder(q));
    EXPECT_EQ(entry(34)->qx_qarena, entry(36)->qx_qarena);
    EXPECT_EQ(entry(35)->qx_qarena, nullptr);  // shared when first asked
    EXPECT_EQ(_mallocblksize(p), 568u);
    _free(p);
    EXPECT_EQ(_malloc(550), p);  // class 35 takes the slot class 34 gave back

    void *top = _malloc(4600), *over = _malloc(4601);
    EXPECT_EQ(qx_classof(top), QX_CLASS_QUICK);
    EXPECT_EQ(_mallocblksize(top), 4600u);
    EXPECT_EQ(qx_classof(over), QX_CLASS_INUSE);
    void *mid = _malloc(4096);  // class 257, served by the top class
    EXPECT_EQ(holder(mid)->qx_qarena, entry(288)->qx_qarena);
    _malloc_check();
}

// Promotion is counted at the representative, for every member together.
TEST(QGeom, PromotionCountedAtTheRepresentative) {
    StaticHeap s(1, grain16, 256u << 20, geometry);
    for (int i = 0; i < 20; i++) ASSERT_EQ(qx_classof(_malloc(i % 2 ? 530 : 560)), QX_CLASS_INUSE) << i;
    EXPECT_EQ(entry(36)->qx_nmiss, 20u);
    EXPECT_EQ(entry(34)->qx_nmiss, 0u);
    EXPECT_EQ(qx_classof(_malloc(530)), QX_CLASS_QUICK);
    EXPECT_EQ(entry(34)->qx_qarena, entry(36)->qx_qarena);
}

// A holding block's request stays under the byte cap (at least one slot);
// small classes are bounded by their slot counts as before.
TEST(QGeom, HoldingBlocksStayUnderTheCap) {
    StaticHeap s(1, grain16_now, 256u << 20, geometry);
    struct Case {
        uint64_t n, cls, slots;
    } cases[] = {
        {8, 1, 0},       // bounded by the slot counts, not the cap
        {560, 36, 28},   // (16384 - 72 - 16) / 576
        {4600, 288, 3},  // (16384 - 72 - 16) / 4608
    };
    for (const Case &c : cases) {
        void *p = _malloc(c.n);
        qx_qarena_t *r = entry(c.cls)->qx_qarena;
        ASSERT_NE(r, nullptr) << c.n;
        for (int i = 0; i < 100; i++) _malloc(c.n);  // the slot count grows to its bound
        EXPECT_LE(uint64_t(r->qx_blkreq), 16384u) << c.n;
        if (c.slots) {
            EXPECT_EQ(uint64_t(r->qx_nslots), c.slots) << c.n;
        }
        EXPECT_LE(hdr(holder(p))->qx_size, 16384u + 64) << c.n;
    }
    qx_arena.qx_qblkcap = 100;  // below one slot: still one
    uint64_t before = qx_arena.qx_nbqalloc;
    for (int i = 0; i < 4; i++) _malloc(2000);
    EXPECT_EQ(entry(128)->qx_qarena->qx_nslots, 1);
    EXPECT_GT(qx_arena.qx_nbqalloc, before);
    _malloc_check();
}

// A holding block given back halves the growth base, and the next block's
// slot count follows it down.
TEST(QGeom, SlotCountFollowsTheLiveCountDown) {
    StaticHeap s(1, grain16_now, 256u << 20, geometry);
    std::vector<void *> v;
    for (int i = 0; i < 89; i++) v.push_back(_malloc(560));
    qx_qarena_t *r = entry(36)->qx_qarena;
    ASSERT_EQ(r->qx_nslots, 28);
    std::vector<qx_qhold_t *> blocks;
    for (qx_qhold_t *h = r->qx_allblks; h; h = h->qx_anext) blocks.insert(blocks.begin(), h);
    ASSERT_GE(blocks.size(), 4u);
    uint64_t base = r->qx_growbase;
    for (void *p : v)
        if (holder(p) == blocks[0] || holder(p) == blocks[1] || holder(p) == blocks[2]) _free(p);
    EXPECT_EQ(r->qx_growbase, base >> 3);
    while (r->qx_allblks == blocks.back()) _malloc(560);  // the next block
    uint64_t d = ((base >> 3) * qx_arena.qx_config.qx_adjfactor) >> 4;
    if (d < qx_arena.qx_config.qx_minslots) d = qx_arena.qx_config.qx_minslots;
    EXPECT_EQ(uint64_t(r->qx_nslots), d);
    EXPECT_LT(r->qx_nslots, 28);
    _malloc_check();
}

// Statistics and the walk count a shared quick arena once, as its
// representative's; the heap check finds a member entry that leads elsewhere
// and a representative whose slots are not its class's.
TEST(QGeom, StatisticsWalkAndCheck) {
    StaticHeap s(1, grain16_now, 256u << 20, geometry);
    for (uint64_t n : {530, 540, 550, 560}) _malloc(n);  // classes 34..36, one quick arena
    std::vector<uint32_t> holds;
    _malloc_walk(hold_count, &holds);
    EXPECT_EQ(holds, std::vector<uint32_t>{36});
    struct qx_mallinfo m = _mallinfo();
    EXPECT_EQ(m.hblks, 1u);
    EXPECT_EQ(m.smblks, uint64_t(entry(36)->qx_qarena->qx_nslots));  // once, not once per member

    EXPECT_EXIT(
        {
            entry(35)->qx_qarena = entry(1)->qx_qarena ? entry(1)->qx_qarena : qxq_acreate(16, &qx_arena);
            _malloc_check();
        },
        testing::KilledBySignal(SIGABRT), "identifier 0x0000000010000c11");
    EXPECT_EXIT(
        {
            entry(36)->qx_qarena->qx_slotsize = 560;
            _malloc_check();
        },
        testing::KilledBySignal(SIGABRT), "identifier 0x0000000010000c12");
}
