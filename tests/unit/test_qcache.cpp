// The quick arenas' cache of freed slots (the host defaults): a freed slot
// is kept in its quick arena's cache, whatever its holding block, and the
// next request of the class takes the slot freed last; a cached slot counts
// as busy in its block until the cache is settled, the cache is bounded and
// goes off when it fills up, and a cached slot is still a free slot to every
// entry, the heap check, the statistics and the walk.  The library's arena over a buffer, grain 16, the
// host geometry.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <vector>

#include "qx_fixture.h"

namespace {

qx_qhold_t *holder(void *p) { return *reinterpret_cast<qx_qhold_t **>(static_cast<char *>(p) - 8); }
qx_blkhdr_t *hdr(void *p) { return reinterpret_cast<qx_blkhdr_t *>(static_cast<char *>(p) - 16); }

void grain16_now(qx_config_t &c) {
    c.qx_asizshft = 4;
    c.qx_nszmult = 16;
    c.qx_nqalist = 288;
    c.qx_ntopromo = 0;
}
void cached(qx_arena_t &a) {
    a.qx_flbitmap = 1;
    a.qx_qlinear = 33;
    a.qx_qblkcap = 16384;
    a.qx_qcache = 16384;
}

std::vector<void *> cache_of(qx_qarena_t *r) {
    std::vector<void *> v;
    for (void *c = r->qx_cache; c; c = *static_cast<void **>(c)) v.push_back(c);
    return v;
}

uint64_t listed(qx_qhold_t *h) {
    uint64_t n = 0;
    for (qx_qslot_t *s = h->qx_freeslot; s; s = s->qx_snext) n++;
    return n;
}

struct HoldFree {
    const void *hold;
    uint64_t busy, free;
};
int hold_records(const struct qx_walkrec *r, void *ctx) {
    if (r->kind == QX_WALK_HOLD)
        static_cast<std::vector<HoldFree> *>(ctx)->push_back(
            {static_cast<const char *>(r->addr) + 16, r->busy, r->free});
    return 0;
}

/* The arena record's totals beside the sums of the blocks the walk reports
 * after it. */
struct ArenaSums {
    uint64_t inuse = 0, held = 0, blocks_inuse = 0, blocks_held = 0;
};
int arena_sums(const struct qx_walkrec *r, void *ctx) {
    ArenaSums *t = static_cast<ArenaSums *>(ctx);
    if (r->kind == QX_WALK_ARENA) t->inuse = r->inuse, t->held = r->held;
    if (r->kind == QX_WALK_INUSE || r->kind == QX_WALK_HOLD) t->blocks_inuse += r->size;
    if (r->kind == QX_WALK_HOLD) t->blocks_held += r->size;
    return 0;
}

}  // namespace

// Freed slots go to the cache, not to their blocks' lists, and come back
// last freed first; the blocks are not touched either way (their busy
// counts include the cached slots).  An arena without the
// cache (a row named by number, an explicit arena) files them on the block.
TEST(QCache, SlotsComeBackLastFreedFirst) {
    StaticHeap s(1, grain16_now, 256u << 20, cached);
    void *a = _malloc(40), *b = _malloc(40), *c = _malloc(40);
    qx_qarena_t *r = holder(a)->qx_qarena;
    qx_qhold_t *h = holder(a);
    ASSERT_EQ(r->qx_ccap, 256u);  // 16384 / 48 slots, at most 256
    int64_t busy = h->qx_nbusy;
    _free(b);
    _free(a);
    EXPECT_EQ(cache_of(r), (std::vector<void *>{a, b}));
    EXPECT_EQ(r->qx_croom, 254u);
    EXPECT_EQ(h->qx_nbusy, busy);
    EXPECT_EQ(h->qx_freeslot, nullptr);
    EXPECT_EQ(r->qx_freeblks, nullptr);
    _malloc_check();
    EXPECT_EQ(_malloc(33), a);  // same class
    EXPECT_EQ(_malloc(40), b);
    EXPECT_EQ(h->qx_nbusy, busy);
    EXPECT_EQ(r->qx_croom, 256u);
    (void)c;
    _malloc_check();
}

TEST(QCache, NoCacheWithoutTheSwitch) {
    StaticHeap s(1, grain16_now);
    void *a = _malloc(40);
    _malloc(40);
    qx_qhold_t *h = holder(a);
    qx_qarena_t *r = h->qx_qarena;
    EXPECT_EQ(r->qx_ccap, 0u);
    _free(a);
    EXPECT_EQ(r->qx_cache, nullptr);
    EXPECT_EQ(h->qx_freeslot, reinterpret_cast<qx_qslot_t *>(static_cast<char *>(a) - 8));
    EXPECT_EQ(r->qx_freeblks, h);
}

// A cached slot is a free slot: a second free, a realloc or a size query of
// it are bad frees that change nothing, and it is handed out once.
TEST(QCache, CachedSlotIsStillFree) {
    StaticHeap s(1, grain16_now, 256u << 20, cached);
    void *keep = _malloc(40), *p = _malloc(40);
    _free(p);
    qx_qarena_t *r = holder(keep)->qx_qarena;
    ASSERT_EQ(cache_of(r), std::vector<void *>{p});
    EXPECT_EQ(qx_classof(p), QX_CLASS_FREE);
    uint64_t freed = qx_arena.qx_nbfreed, alloc = qx_arena.qx_nballoc;
    _free(p);
    EXPECT_EQ(_realloc(p, 16), nullptr);
    EXPECT_EQ(_realloc(p, 5000), nullptr);
    EXPECT_EQ(_mallocblksize(p), 0u);
    EXPECT_EQ(__qx_memfrom(p), nullptr);
    EXPECT_EQ(cache_of(r), std::vector<void *>{p});  // once, not twice
    EXPECT_EQ(qx_arena.qx_nbfreed, freed);
    EXPECT_EQ(qx_arena.qx_nballoc, alloc);
    void *x = _malloc(40), *y = _malloc(40);
    EXPECT_EQ(x, p);
    EXPECT_NE(y, p);
    _malloc_check();

    void *q = _malloc(40);
    _free(q);
    EXPECT_EXIT(
        {
            qx_arena.qx_config.qx_abort_badfree = 1;
            _free(q);
        },
        testing::KilledBySignal(SIGABRT), "already free\\(\\)'d pointer");
}

// The cache holds 16 KiB of slots, at least 4 and at most 256.  The free
// that fills it settles it (its slots filed on their blocks) and stays in
// it alone, with no room: the cache is off, and the frees after it go to
// their blocks' lists.  A take of that slot turns it on again: the next
// free finds the room back.
TEST(QCache, BoundedAndOffOnceFull) {
    struct Case {
        uint64_t n, cap;
    } cases[] = {{8, 256}, {1000, 16}, {4600, 4}};
    for (const Case &k : cases) {
        StaticHeap s(1, grain16_now, 256u << 20, cached);
        std::vector<void *> v;
        for (uint64_t i = 0; i < 2 * k.cap + 4; i++) v.push_back(_malloc(k.n));
        qx_qarena_t *r = holder(v[0])->qx_qarena;
        ASSERT_EQ(r->qx_ccap, k.cap) << k.n;
        for (uint64_t i = 0; i + 1 < k.cap; i++) _free(v[2 * i]);  // every other one: no block empties
        EXPECT_EQ(cache_of(r).size(), k.cap - 1) << k.n;
        EXPECT_EQ(r->qx_croom, 1u) << k.n;
        void *fill = v[2 * k.cap - 2], *after = v[2 * k.cap];
        _free(fill);
        EXPECT_EQ(cache_of(r), std::vector<void *>{fill}) << k.n;
        EXPECT_EQ(r->qx_croom, 0u) << k.n;
        for (uint64_t i = 0; i + 1 < k.cap; i++) EXPECT_EQ(qx_classof(v[2 * i]), QX_CLASS_FREE) << k.n;
        _malloc_check();
        _free(after);
        qx_qhold_t *h = reinterpret_cast<qx_qhold_t *>(reinterpret_cast<char *>(holder(after)) - 1);
        EXPECT_EQ(h->qx_freeslot, reinterpret_cast<qx_qslot_t *>(static_cast<char *>(after) - 8)) << k.n;
        EXPECT_EQ(cache_of(r), std::vector<void *>{fill}) << k.n;
        _malloc_check();
        EXPECT_EQ(_malloc(k.n), fill) << k.n;
        EXPECT_EQ(r->qx_croom, 1u) << k.n;
        _free(v[1]);
        EXPECT_EQ(cache_of(r), std::vector<void *>{v[1]}) << k.n;
        EXPECT_EQ(r->qx_croom, k.cap - 1) << k.n;
        _malloc_check();
    }
}

// A holding block whose free slots are cached is held by them, its slots
// still handed out, until the cache is settled: by trim, recycle, the
// statistics, the walk, or the heap about to grow.  Then it goes back,
// unless one of its slots was
// taken again meanwhile; and nothing of it stays in the cache.  A block
// emptied with none of its slots cached goes back at once.
TEST(QCache, BlockHeldByCachedSlotsUntilSettled) {
    enum How { TRIM, RECYCLE, STATS, WALK, GROWTH, REVIVED, UNCACHED };
    for (How how : {TRIM, RECYCLE, STATS, WALK, GROWTH, REVIVED, UNCACHED}) {
        StaticHeap s(1, grain16_now, 256u << 20, cached);
        std::vector<void *> v;
        for (int i = 0; i < 600; i++) v.push_back(_malloc(560));
        qx_qarena_t *r = holder(v[0])->qx_qarena;
        ASSERT_EQ(r->qx_ccap, 28u);        // 16384 / 576
        std::vector<qx_qhold_t *> blocks;  // oldest first, the newest left out
        for (qx_qhold_t *h = r->qx_allblks->qx_anext; h; h = h->qx_anext) blocks.insert(blocks.begin(), h);
        ASSERT_GE(blocks.size(), 2u);
        auto slots_of = [&](qx_qhold_t *h) {
            std::vector<void *> m;
            for (void *p : v)
                if (holder(p) == h) m.push_back(p);
            return m;
        };
        uint64_t gave = qx_arena.qx_nbqfreed, size = hdr(blocks[0])->qx_size;
        std::vector<void *> mine = slots_of(blocks[0]);
        if (how == UNCACHED) {
            /* The cache filled with other blocks' slots (every other one,
             * so that none empties), and off. */
            uint64_t n = 0;
            for (size_t i = 0; i < v.size() && n < r->qx_ccap; i += 2)
                if (holder(v[i]) != blocks[0]) _free(v[i]), n++;
            ASSERT_EQ(r->qx_croom, 0u);
        }
        for (void *p : mine) _free(p);
        if (how == UNCACHED) {
            EXPECT_EQ(qx_arena.qx_nbqfreed - gave, size);
            _malloc_check();
            continue;
        }
        EXPECT_EQ(qx_arena.qx_nbqfreed, gave) << how;  // held
        EXPECT_GT(blocks[0]->qx_nbusy, 0) << how;
        _malloc_check();
        if (how == REVIVED) {
            void *again = _malloc(560);  // the slot freed last: the block's own
            EXPECT_EQ(holder(again), blocks[0]) << how;
        }
        switch (how) {
        case TRIM:
            _malloc_trim(0);
            break;
        case RECYCLE:
            _recycle();
            break;
        case STATS:
        case REVIVED:
            (void)_mallinfo();
            break;
        case GROWTH: {
            uint64_t heap = qx_arena.qx_nbheap;
            EXPECT_NE(_malloc(4u << 20), nullptr);
            EXPECT_GT(qx_arena.qx_nbheap, heap) << how;  // it did grow
            break;
        }
        default: {
            /* The held block goes back before the arena's record: its
             * totals are those of the blocks reported after it. */
            ArenaSums t;
            _malloc_walk(arena_sums, &t);
            EXPECT_EQ(t.inuse, t.blocks_inuse);
            EXPECT_EQ(t.held, t.blocks_held);
            break;
        }
        }
        EXPECT_EQ(qx_arena.qx_nbqfreed - gave, how == REVIVED ? 0 : size) << how;
        bool there = false;
        for (qx_qhold_t *h = r->qx_allblks; h; h = h->qx_anext) there |= h == blocks[0];
        EXPECT_EQ(there, how == REVIVED) << how;
        for (void *p : cache_of(r)) EXPECT_NE(holder(p), qx_freeslot_owner(blocks[0])) << how;
        _malloc_check();
    }
}

// The slot whose free leaves a block with cached slots only is a free slot
// like the others: a size query, a second free or a realloc of it is a bad
// free that changes nothing, and it is handed out once.  Both when the block
// is emptied for the first time and once more after a slot of it was taken
// back.
TEST(QCache, SlotThatEmptiesABlockIsFree) {
    for (bool again : {false, true}) {
        StaticHeap s(1, grain16_now, 256u << 20, cached);
        std::vector<void *> v;
        for (int i = 0; i < 30; i++) v.push_back(_malloc(4600));
        qx_qarena_t *r = holder(v[0])->qx_qarena;
        qx_qhold_t *h = r->qx_allblks->qx_anext;  // not the newest
        std::vector<void *> mine;
        for (void *p : v)
            if (holder(p) == h) mine.push_back(p);
        ASSERT_GE(mine.size(), 2u);
        ASSERT_LT(mine.size(), r->qx_ccap);  // all of them fit in the cache
        int64_t busy = h->qx_nbusy;
        for (void *p : mine) _free(p);
        if (again) {
            void *p = _malloc(4600);
            ASSERT_EQ(holder(p), h);
            _free(p);
        }
        ASSERT_EQ(h->qx_nbusy, busy);  // held by its cached slots
        void *last = mine.back();
        EXPECT_EQ(qx_classof(last), QX_CLASS_FREE) << again;
        EXPECT_EQ(_mallocblksize(last), 0u) << again;
        _free(last);
        EXPECT_EQ(_realloc(last, 16), nullptr) << again;
        EXPECT_EQ(h->qx_nbusy, busy) << again;
        _malloc_check();
        std::vector<void *> got;
        for (size_t i = 0; i < mine.size() + 1; i++) got.push_back(_malloc(4600));
        EXPECT_EQ(std::count(got.begin(), got.end(), last), 1) << again;
        for (void *p : got) _free(p);
        (void)_mallinfo();
        EXPECT_EQ(r->qx_cache, nullptr) << again;
        _malloc_check();
    }
}

// The statistics and the walk settle the caches first: the statistics count
// cached slots as free, and each holding block's record counts them all.
TEST(QCache, StatisticsAndWalkSeeCachedSlots) {
    for (bool walk : {false, true}) {
        StaticHeap s(1, grain16_now, 256u << 20, cached);
        std::vector<void *> v;
        for (int i = 0; i < 10; i++) v.push_back(_malloc(40));
        qx_qhold_t *h = holder(v[0]);
        qx_qarena_t *r = h->qx_qarena;
        struct qx_mallinfo before = _mallinfo();
        for (int i = 0; i < 10; i += 2) _free(v[i]);
        ASSERT_EQ(cache_of(r).size(), 5u);
        if (walk) {
            std::vector<HoldFree> holds;
            _malloc_walk(hold_records, &holds);
            ASSERT_EQ(holds.size(), 1u);
            EXPECT_EQ(holds[0].hold, h);
            EXPECT_EQ(holds[0].free, 5u);
            EXPECT_EQ(holds[0].busy, uint64_t(h->qx_nbusy));
            EXPECT_EQ(r->qx_cache, nullptr);
            EXPECT_EQ(r->qx_croom, r->qx_ccap);
            EXPECT_EQ(listed(h), 5u);
        } else {
            struct qx_mallinfo m = _mallinfo();
            EXPECT_EQ(m.fsmblks, before.fsmblks + 5 * 48);
            EXPECT_EQ(m.usmblks, before.usmblks - 5 * 48);
            EXPECT_EQ(m.smblks, before.smblks);
            EXPECT_EQ(m.hblkhd, before.hblkhd);
            EXPECT_EQ(r->qx_cache, nullptr);
            EXPECT_EQ(listed(h), 5u);
        }
        _malloc_check();
    }
}

// The heap check follows the cache: a cached slot whose owner word or link
// was overwritten, or a count that does not match the list, is reported.
TEST(QCache, CheckFindsADamagedCache) {
    StaticHeap s(1, grain16_now, 256u << 20, cached);
    void *a = _malloc(40), *b = _malloc(40), *c = _malloc(40);
    (void)c;
    _free(a);
    _free(b);
    qx_qarena_t *r = holder(c)->qx_qarena;
    _malloc_check();
    EXPECT_EXIT(
        {
            reinterpret_cast<qx_qslot_t *>(static_cast<char *>(a) - 8)->qx_owner = holder(c);  // looks busy
            _malloc_check();
        },
        testing::KilledBySignal(SIGABRT), "identifier 0x0000000010000a17");
    EXPECT_EXIT(
        {
            *static_cast<void **>(b) = static_cast<char *>(c) + 16;  // between two slots
            _malloc_check();
        },
        testing::KilledBySignal(SIGABRT), "identifier 0x0000000010000a17");
    EXPECT_EXIT(
        {
            r->qx_croom++;
            _malloc_check();
        },
        testing::KilledBySignal(SIGABRT), "identifier 0x0000000010000a17");
}
