/*
 * The heap walk for tools: what it reports for every block, and that the
 * totals a tool derives from one walk are exactly the statistics records of
 * the same moment, over a table of heap states.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx_fixture.h"

namespace {

struct Walked {
    std::vector<qx_walkrec> recs;
    std::vector<std::string> names; /* a record's name is valid during its call only */
};

int keep(const qx_walkrec *r, void *ctx) {
    Walked *w = static_cast<Walked *>(ctx);
    w->recs.push_back(*r);
    w->names.push_back(r->name ? r->name : "");
    return 0;
}

Walked walk() {
    Walked w;
    int64_t calls = _malloc_walk(keep, &w);
    EXPECT_EQ(calls, int64_t(w.recs.size()));
    return w;
}

/* The statistics as a tool computes them from the walk alone. */
qx_mallinfo from_walk(const Walked &w) {
    qx_mallinfo m{};
    uint64_t hold = 0, inuse = 0;
    for (const qx_walkrec &r : w.recs) {
        if (r.kind == QX_WALK_ARENA) {
            m.arena += r.size;
            continue;
        }
        m.ordblks++;
        if (r.kind == QX_WALK_HOLD) {
            m.hblks++;
            m.smblks += r.busy + r.free;
            m.usmblks += r.busy * r.slotsize;
            m.fsmblks += r.free * r.slotsize;
            hold += r.size;
        } else if (r.kind == QX_WALK_INUSE) {
            inuse += r.size;
        }
    }
    m.hblkhd = hold - m.usmblks - m.fsmblks;
    m.uordblks = inuse;
    m.fordblks = m.arena - inuse - hold;
    return m;
}

/* Address order, contiguity (a gap's size reaches the next piece) and the
 * kind matching the class byte the owner designates. */
void check_shape(const Walked &w, qx_arena_t *a, const char *what) {
    ASSERT_FALSE(w.recs.empty()) << what;
    EXPECT_EQ(w.recs[0].kind, unsigned(QX_WALK_ARENA)) << what;
    EXPECT_EQ(w.recs[0].addr, a) << what;
    EXPECT_EQ(w.names[0], "main") << what;
    const char *next = reinterpret_cast<const char *>(a->qx_firstblk);
    for (size_t i = 1; i < w.recs.size(); i++) {
        const qx_walkrec &r = w.recs[i];
        ASSERT_EQ(r.addr, next) << what << " block " << i;
        EXPECT_EQ(r.arena, 0u);
        const qx_blkhdr_t *h = static_cast<const qx_blkhdr_t *>(r.addr);
        EXPECT_EQ(r.size, h->qx_size);
        uint8_t cls = *h->qx_owner;
        switch (r.kind) {
        case QX_WALK_INUSE:
        case QX_WALK_HOLD:
            EXPECT_EQ(cls, QX_CLASS_INUSE) << what;
            break;
        case QX_WALK_FREE:
            EXPECT_EQ(cls, QX_CLASS_FREE) << what;
            EXPECT_EQ(h->qx_owner, reinterpret_cast<uint8_t *>(&a->qx_flist[r.list])) << what;
            break;
        case QX_WALK_UNMAP:
            EXPECT_EQ(cls, QX_CLASS_UNMAP) << what;
            EXPECT_EQ(h->qx_owner, reinterpret_cast<uint8_t *>(&a->qx_unmaplist[r.list])) << what;
            break;
        case QX_WALK_GAP:
            EXPECT_EQ(cls, QX_CLASS_END) << what;
            break;
        default:
            ADD_FAILURE() << what << " kind " << r.kind;
        }
        next += r.size;
    }
    EXPECT_EQ(next, reinterpret_cast<const char *>(a->qx_lastblk)) << what;
}

int count(const Walked &w, unsigned kind) {
    int n = 0;
    for (const qx_walkrec &r : w.recs) n += r.kind == kind;
    return n;
}

void no_quick(qx_config_t &c) { c.qx_nqalist = 0; }
void quick_at_once(qx_config_t &c) { c.qx_ntopromo = 0; }

}  // namespace

TEST(Walk, BeforeCreationOnlyTheArenaRecord) {
    std::memset(&qx_arena, 0, sizeof qx_arena);
    Walked w = walk();
    ASSERT_EQ(w.recs.size(), 1u);
    EXPECT_EQ(w.recs[0].kind, unsigned(QX_WALK_ARENA));
    EXPECT_EQ(w.recs[0].size + w.recs[0].inuse + w.recs[0].held, 0u);
    EXPECT_EQ(w.recs[0].flags, 0u) << "the unit build takes no lock";
    EXPECT_EQ(qx_arena.qx_inited, 0) << "the walk never creates the arena";
    EXPECT_EQ(_malloc_walk(nullptr, nullptr), -1);
}

/* The walk's totals equal mallinfo field by field, and the arena record
 * carries qmallinfo's counters, for every state of the table. */
TEST(Walk, TotalsEqualStatisticsOverHeapStates) {
    struct State {
        const char *what;
        void (*adjust)(qx_config_t &);
        bool frees, recycle, addmem;
    } states[] = {
        {"fresh", nullptr, false, false, false},
        {"quick arenas off, after frees", no_quick, true, false, false},
        {"quick arenas on, after frees", quick_at_once, true, false, false},
        {"after recycle", quick_at_once, true, true, false},
        {"after addmem (a gap)", quick_at_once, true, false, true},
        {"after addmem and recycle", nullptr, true, true, true},
    };
    for (const State &st : states) {
        StaticHeap s(1, st.adjust);
        qx_arena_t *a = s.arena();
        if (st.addmem) _addmem(s.heap->buf + s.heap->used + 65536, 1 << 20);
        std::vector<void *> keep_;
        if (strcmp(st.what, "fresh") != 0) {
            uint32_t x = 7;
            for (int i = 0; i < 3000; i++) {
                x = x * 1103515245 + 12345;
                keep_.push_back(_malloc(x % 7 == 0 ? 20000 + (x >> 8) % 40000 : (x >> 10) % 200 + 1));
            }
        }
        if (st.frees)
            for (size_t i = 0; i < keep_.size(); i += 2) _free(keep_[i]);
        if (st.recycle) {
            ASSERT_GT(_recycle(), 0) << st.what;
        }
        Walked w = walk();
        check_shape(w, a, st.what);
        qx_mallinfo m = _mallinfo(), q = _qmallinfo(), t = from_walk(w);
        EXPECT_EQ(std::memcmp(&m, &t, sizeof m), 0)
            << st.what << ": walk arena " << t.arena << "/" << m.arena << " ordblks " << t.ordblks << "/" << m.ordblks
            << " uordblks " << t.uordblks << "/" << m.uordblks << " hblkhd " << t.hblkhd << "/" << m.hblkhd
            << " usmblks " << t.usmblks << "/" << m.usmblks << " fsmblks " << t.fsmblks << "/" << m.fsmblks;
        EXPECT_EQ(w.recs[0].size, q.arena) << st.what;
        EXPECT_EQ(w.recs[0].held, q.usmblks) << st.what;
        EXPECT_EQ(w.recs[0].inuse - w.recs[0].held, q.uordblks) << st.what;
        /* Growth after addmem lands below the added memory: a second gap. */
        EXPECT_EQ(count(w, QX_WALK_GAP) > 0, st.addmem) << st.what;
        EXPECT_EQ(count(w, QX_WALK_UNMAP) > 0, st.recycle) << st.what;
        EXPECT_EQ(count(w, QX_WALK_HOLD) > 0, !keep_.empty() && st.adjust != no_quick) << st.what;
        for (size_t i = st.frees ? 1 : 0; i < keep_.size(); i += st.frees ? 2 : 1) _free(keep_[i]);
    }
}

/* A holding block is told from an application block that copies the
 * first words of one: only a block whose first slot it owns counts. */
TEST(Walk, HoldingBlocksAndLookalikes) {
    StaticHeap s(1, quick_at_once);
    void *slot = _malloc(8);
    const qx_qhold_t *hb = *reinterpret_cast<qx_qhold_t *const *>(static_cast<char *>(slot) - 8);
    char *fake = static_cast<char *>(_malloc(512));
    std::memcpy(fake, hb, 64); /* class byte 0, the same quick arena record */
    Walked w = walk();
    int holds = 0;
    for (const qx_walkrec &r : w.recs) {
        if (r.addr == reinterpret_cast<const char *>(hb) - 16) {
            EXPECT_EQ(r.kind, unsigned(QX_WALK_HOLD));
            EXPECT_EQ(r.list, 2u) << "quick class of an 8-byte request";
            EXPECT_EQ(r.slotsize, 16u);
            EXPECT_EQ(r.busy, uint64_t(hb->qx_nbusy));
            EXPECT_EQ(r.free, 0u);
        }
        if (r.addr == fake - 16) {
            EXPECT_EQ(r.kind, unsigned(QX_WALK_INUSE)) << "a copied header is not a holding block";
        }
        holds += r.kind == QX_WALK_HOLD;
    }
    EXPECT_EQ(holds, 1);
    /* Freeing a slot shows on the block's free-slot count. */
    void *two = _malloc(8);
    _free(slot);
    for (const qx_walkrec &r : walk().recs)
        if (r.kind == QX_WALK_HOLD) {
            EXPECT_EQ(r.free, 1u);
        }
    _free(two);
    _free(fake);
}

/* The callback stops the walk; the count says how far it went. */
TEST(Walk, CallbackStops) {
    StaticHeap s(1);
    void *p = _malloc(100), *q = _malloc(200);
    struct Stop {
        int left;
    } st{2};
    auto fn = [](const qx_walkrec *, void *c) { return --static_cast<Stop *>(c)->left == 0 ? 1 : 0; };
    EXPECT_EQ(_malloc_walk(fn, &st), 2);
    _free(p);
    _free(q);
}
