// The checking levels of the QX_ASSERTS builds, each shown catching an
// invariant broken by hand: level 1 (QX_ASSERT) at the place the invariant
// is relied on, level 2 (QX_HEAVY_CHECK) at the next slow-path operation,
// however far from the damage, with the heap check's own report.  These
// tests exist only in those builds.
#include <gtest/gtest.h>

#include "qx_fixture.h"

#if defined(QX_ASSERTS) && !defined(NDEBUG)
namespace {

void promote_now(qx_config_t &c) { c.qx_ntopromo = 0; }
qx_qhold_t *holder(void *p) { return *reinterpret_cast<qx_qhold_t **>(static_cast<char *>(p) - 8); }
qx_freeblk_t *node(void *p) { return reinterpret_cast<qx_freeblk_t *>(static_cast<char *>(p) - QX_HDRSIZE); }

struct LevelCase {
    const char *name;
    int level;           // the lowest level that catches it
    void (*run)();       // breaks the invariant, then makes the call that relies on it
    const char *report;  // what fd 2 shows
};

// A free block whose list neighbour does not link back to it, met by the
// forward merge of a general free.
void merge_broken_link() {
    StaticHeap s(1);
    void *p = _malloc(200), *q = _malloc(200), *r = _malloc(200);
    _free(q);
    node(q)->qx_prev = node(r);  // alone on its list, yet not its first node
    _free(p);                    // merges q
}

// A general block taken off its list while its successor's back link
// names another node (qx_unlink, as a search or a collection does it).
void unlink_broken_link() {
    StaticHeap s(1);
    void *p = _malloc(200), *q = _malloc(200), *r = _malloc(200);
    (void)r;
    _free(p);
    _free(q);  // in front of p on the same list
    node(p)->qx_prev = nullptr;
    qx_unlink(node(q));
}

// Carving beyond the newest holding block's request.
void carve_past_block() {
    StaticHeap s(1, promote_now);
    void *p = _malloc(32);
    qx_qhold_t *h = holder(p);
    qx_qarena_t *r = h->qx_qarena;
    r->qx_carve = reinterpret_cast<char *>(h) + r->qx_blkreq;
    r->qx_carvelim = r->qx_carve;
    _malloc(32);
}

// A slot released from a holding block that counts no busy slot.
void release_idle_block() {
    StaticHeap s(1, promote_now);
    void *p = _malloc(32);
    holder(p)->qx_nbusy = 0;
    _free(p);
}

// A free node's owner word overwritten (a write just in front of a freed
// block), with no debug mode: nothing looks at that node again, but the
// next heap growth checks the whole heap.
void damage_then_grow() {
    StaticHeap s(1);
    void *p = _malloc(200), *q = _malloc(200);
    (void)q;
    _free(p);
    node(p)->qx_owner = reinterpret_cast<uint8_t *>(&s);
    _malloc(1 << 20);
}

// A block left on recycle's holding list by a recycle that did not finish:
// the next recycle would unmap it a second time.
void recycle_with_parked_block() {
    StaticHeap s(1);
    void *p = _malloc(200), *q = _malloc(200);
    (void)q;
    _recycle();
    _free(p);
    qx_arena.qx_recyhold.qx_first = node(p);
    _recycle();
}

// A free block's owner word overwritten with an in-use class (a write just
// in front of it), then malloc_trim under the host defaults' give-back:
// pages go back only from inside a free block.
void trim_damaged_free_block() {
    StaticHeap s(1, nullptr, 256u << 20, [](qx_arena_t &a) { a.qx_giveback = 1; });
    void *p = _malloc(256 << 10), *q = _malloc(200);
    (void)q;
    _free(p);
    node(p)->qx_owner = &qx_arena.qx_inuseclass;
    _malloc_trim(0);
}

// A unit test's own arena handed to a slow-path step of the entries, which
// in the unlocked build serves the library's arena only: without the
// check the request would silently land there.
void own_arena_to_entry_step() {
    TestHeap h(1);
    qx_malloc_entry(h.create(), 64);
}

const LevelCase kCases[] = {
    {"merge_broken_link", 1, merge_broken_link, "QXmalloc assertion failed: qx_linked\\(u\\)"},
    {"unlink_broken_link", 1, unlink_broken_link, "QXmalloc assertion failed: qx_linked\\(n\\)"},
    {"carve_past_block", 1, carve_past_block, "QXmalloc assertion failed: s >= \\(char \\*\\)nb"},
    {"release_idle_block", 1, release_idle_block, "QXmalloc assertion failed: h->qx_nbusy > 0"},
    {"recycle_with_parked_block", 1, recycle_with_parked_block,
     "QXmalloc assertion failed: a->qx_recyhold.qx_first == nullptr"},
    {"trim_damaged_free_block", 1, trim_damaged_free_block,
     "QXmalloc assertion failed: qx_hdrclass\\(b\\) == QX_CLASS_FREE \\(.*qx_trim.cpp"},
    {"own_arena_to_entry_step", 1, own_arena_to_entry_step,
     "QXmalloc assertion failed: \\(a\\) == &qx_arena \\(.*qx_entry.cpp"},
    {"damage_then_grow", 2, damage_then_grow,
     "Bad free list block: write likely before allocated memory\n\\*\\*\\*\\* QXmalloc panic identifier"},
};

TEST(CheckLevelsDeathTest, EachLevelCatchesItsBrokenInvariant) {
    for (const LevelCase &c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.level > QX_ASSERTS) continue;
        EXPECT_DEATH(c.run(), c.report);
    }
}

}  // namespace
#endif
