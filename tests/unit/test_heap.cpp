// Arena creation, the free-list table, heap growth and the general allocator,
// on explicit arenas served from a buffer.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>

#include "qx_fixture.h"

namespace {

qx_blkhdr_t *hdr(void *app) { return reinterpret_cast<qx_blkhdr_t *>(static_cast<char *>(app) - 16); }
char *at(qx_arena_t *a, uint64_t off) { return static_cast<char *>(a->qx_base) + off; }
uint64_t index_of(qx_arena_t *a, const qx_flhdr_t *h) { return uint64_t(h - a->qx_flist); }

// Headers met by following qx_skip from header 0.
std::vector<uint64_t> chain(qx_arena_t *a) {
    std::vector<uint64_t> v;
    for (qx_flhdr_t *h = a->qx_flist; h; h = h->qx_skip) v.push_back(index_of(a, h));
    return v;
}

int gap_blocks(qx_arena_t *a) {
    int n = 0;
    for (qx_blkhdr_t *b : heap_blocks(a)) n += qx_hdrclass(b) == QX_CLASS_END;
    return n;
}

}  // namespace

TEST(HeapLists, IndexOfConfigurationOne) {
    const qx_config_t &c = __qx_adfltconfig[0];
    struct {
        uint64_t size, list;
    } cases[] = {{32, 1},      {3840, 120},   {3871, 120},   {3872, 120},   {4095, 120},   {4096, 121},
                 {32768, 127}, {262143, 127}, {262144, 128}, {524287, 128}, {524288, 129}, {UINT64_MAX, 129}};
    for (auto &k : cases) EXPECT_EQ(qx_flindex(&c, k.size), k.list) << k.size;
}

// The header table laid out at creation agrees with the size mapping: each
// list's qx_minsize maps to it and the byte below the next list's minsize
// does too.  Run for every built-in configuration that verifies.
TEST(HeapLists, CreatedMinsizesMatchMapping) {
    for (int row : {1, 2, 5}) {
        TestHeap h(row);
        qx_arena_t *a = h.create();
        ASSERT_NE(a, nullptr) << row;
        uint64_t n = a->qx_config.qx_xf[2].qx_flindx;
        for (uint64_t i = 1; i <= n; i++) {
            const qx_flhdr_t &fh = a->qx_flist[i];
            EXPECT_EQ(fh.qx_class, QX_CLASS_FREE);
            EXPECT_EQ(fh.qx_arenap, a);
            EXPECT_EQ(qx_flindex(&a->qx_config, fh.qx_minsize), i) << row << " list " << i;
            if (i < n) {
                EXPECT_EQ(qx_flindex(&a->qx_config, a->qx_flist[i + 1].qx_minsize - 1), i) << row << " list " << i;
            }
        }
    }
}

TEST(HeapCreate, FirstRegionOfConfigurationOne) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    ASSERT_EQ(a, &h.arena);
    ASSERT_EQ(h.requests, std::vector<int64_t>{8192});
    EXPECT_EQ(a->qx_base, h.buf);
    EXPECT_EQ(a->qx_nbheap, 8192u);
    EXPECT_EQ(a->qx_heapend, at(a, 8192));
    EXPECT_EQ(a->qx_nballoc, 0u);
    EXPECT_EQ(a->qx_inuseclass, QX_CLASS_INUSE);
    EXPECT_EQ(a->qx_endclass, QX_CLASS_END);
    EXPECT_EQ(a->qx_alignclass, QX_CLASS_ALIGN);
    // 6 quick-slot entries of 16 bytes, then 130 headers of 48 bytes.
    EXPECT_EQ(reinterpret_cast<char *>(a->qx_flist), at(a, 96));
    for (int i = 0; i < 96; i++) EXPECT_EQ(at(a, 0)[i], 0);
    // The first block starts right after the tables (6336 is on the grain)
    // and reaches the end block, 16 bytes below the region's end.
    EXPECT_EQ(reinterpret_cast<char *>(a->qx_firstblk), at(a, 96 + 130 * 48));
    EXPECT_EQ(reinterpret_cast<char *>(a->qx_lastblk), at(a, 8176));
    EXPECT_EQ(a->qx_lastblk->qx_size, 1u);
    EXPECT_EQ(qx_hdrclass(a->qx_lastblk), QX_CLASS_END);
    ASSERT_EQ(heap_blocks(a).size(), 1u);
    auto *f = reinterpret_cast<qx_freeblk_t *>(a->qx_firstblk);
    EXPECT_EQ(f->qx_size, 8176u - 6336u);
    EXPECT_EQ(f->qx_owner, reinterpret_cast<uint8_t *>(&a->qx_flist[57]));
    EXPECT_EQ(a->qx_flist[57].qx_first, f);
    EXPECT_EQ(f->qx_next, nullptr);
    EXPECT_EQ(f->qx_prev, nullptr);
    EXPECT_EQ(chain(a), (std::vector<uint64_t>{0, 57, 129}));
    for (uint64_t i = 0; i <= 129; i++) EXPECT_EQ(a->qx_flist[i].qx_marked, i == 0 || i == 57 || i == 129) << i;
}

// A growth callback that fails leaves the arena uncreated; the next attempt
// on the same memory succeeds and builds the same layout.
TEST(HeapCreate, FailedFirstRegionIsRetried) {
    TestHeap h(1);
    h.fail_at = 0;
    EXPECT_EQ(h.create(), nullptr);
    EXPECT_EQ(h.arena.qx_base, nullptr);
    EXPECT_EQ(h.arena.qx_nbheap, 0u);
    h.fail_at = -1;
    ASSERT_EQ(h.create(), &h.arena);
    EXPECT_EQ(h.arena.qx_base, h.buf);
    EXPECT_EQ(h.arena.qx_nbheap, 8192u);
    EXPECT_EQ(h.requests, (std::vector<int64_t>{8192, 8192}));
}

// Records that verification passes but that the heap cannot be built on are
// replaced by configuration 1 with the fallback messages.
TEST(HeapCreate, UnbuildableConfigurationFallsBack) {
    unsetenv("MALLOC_DEBUG");
    struct Case {
        const char *what;
        void (*adjust)(qx_config_t &);
    } cases[] = {
        {"grain 4", [](qx_config_t &c) { c.qx_asizshft = 2; }},
        {"grain 2048", [](qx_config_t &c) { c.qx_asizshft = 11; }},
        {"block multiple below the grain", [](qx_config_t &c) { c.qx_asizshft = 4; }},
        {"list count beyond 32 bits", [](qx_config_t &c) { c.qx_xf[2].qx_flindx += uint64_t(1) << 32; }},
        // 4096 = 32 x 128 passes verification, but lists 128 and 129 would
        // both start at 4096: sizes 4096..4127 map to 128 while list 129's
        // qx_minsize claims them, so a tail hand-out could leave a block in
        // a list whose later takers assume it is larger than they need.
        {"tier step only equal to the span below",
         [](qx_config_t &c) {
             c.qx_xf[0].qx_flindx = 128;
             c.qx_xf[1].qx_flindx = 135;
             c.qx_xf[2].qx_flindx = 137;
         }},
        {"top tier step only equal to the span below",
         [](qx_config_t &c) {
             c.qx_xf[1].qx_flindx = 128;  // 8 lists of 4096: lists 128 and 129 both start at 32768
             c.qx_xf[2].qx_flindx = 130;
             c.qx_xf[2].qx_szshft = 15;
         }},
        {"quick table overflows", [](qx_config_t &c) { c.qx_nqalist = UINT64_MAX; }},
        {"first region overflows", [](qx_config_t &c) { c.qx_minrmdr = uint64_t(1) << 63; }},
        {"first region above INT64_MAX", [](qx_config_t &c) { c.qx_brkmult = uint64_t(1) << 63; }},
    };
    const char *expect = "ERROR: QXmalloc/libmalloc configuration is seriously bad\n"
                         "    You may have a bug or a bad MALLOC_CONFIG environment variable\n"
                         "       Using standard QXmalloc configuration 1\n"
                         "\tAny mallopt() calls have been nullified\n\n";
    for (const Case &k : cases) {
        TestHeap h(1);
        k.adjust(h.config());
        h.derive();
        testing::internal::CaptureStderr();
        qx_arena_t *a = h.create();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(a, &h.arena) << k.what;
        // Verification may report the field first; the fallback lines end it.
        ASSERT_GE(err.size(), std::strlen(expect)) << k.what;
        EXPECT_EQ(err.substr(err.size() - std::strlen(expect)), expect) << k.what;
        EXPECT_EQ(std::memcmp(&a->qx_config, &__qx_adfltconfig[0], sizeof(qx_config_t)), 0) << k.what;
        EXPECT_EQ(a->qx_grain, 8) << k.what;
        EXPECT_EQ(a->qx_maxfast, 32) << k.what;
        EXPECT_EQ(h.requests, std::vector<int64_t>{8192}) << k.what;
    }
}

// A call that reaches the action routine while the library's arena is being
// created (here from inside the growth callback, as the C library's stdio
// could) fails with null and does not start a second creation.
TEST(HeapCreate, NestedEntryDuringCreationFails) {
    TestHeap h(1);  // serves the buffer to the callback below
    static void *nested;
    static int nested_calls;
    nested = reinterpret_cast<void *>(1);
    nested_calls = 0;
    auto cb = [](int64_t n, qx_arena_t *a) -> void * {
        nested_calls++;
        nested = _malloc(100);
        return TestHeap::grow(n, a);
    };
    std::memset(&qx_arena, 0, sizeof(qx_arena));
    ASSERT_EQ(qx_acreate(&qx_arena, sizeof(qx_arena), 0, 0, cb), &qx_arena);
    EXPECT_EQ(nested, nullptr);
    EXPECT_EQ(nested_calls, 1);
    EXPECT_EQ(qx_arena.qx_inited, 0);
    EXPECT_EQ(qx_creating, 0);
    std::memset(&qx_arena, 0, sizeof(qx_arena));
}

// Lazy start-up of the library's own arena (real program break) and the
// MALLOC_DEBUG values.
TEST(HeapStartup, DoactionAndMallocDebug) {
    unsetenv("MALLOC_CONFIG");
    struct Case {
        const char *debug;  // null: unset
        uint64_t debug_on;
        uint8_t reportrecy, fastok;
    } cases[] = {{nullptr, 0, 0, 1}, {"", 1, 0, 0},   {"1", 1, 0, 0},  {"0", 0, 0, 1},
                 {"2", 0, 0, 1},     {"10", 1, 0, 0}, {"1x", 1, 1, 0}, {"01", 0, 1, 1}};
    for (const Case &k : cases) {
        std::memset(&qx_arena, 0, sizeof(qx_arena));
        if (k.debug)
            setenv("MALLOC_DEBUG", k.debug, 1);
        else
            unsetenv("MALLOC_DEBUG");
        ASSERT_EQ(qx_doaction(&qx_arena, QX_ACTION_ENTRY), 1) << (k.debug ? k.debug : "unset");
        EXPECT_EQ(qx_arena.qx_inited, 1);
        ASSERT_NE(qx_arena.qx_resvp, nullptr);
        EXPECT_EQ(*qx_arena.qx_resvp, -1);
        EXPECT_EQ(qx_arena.qx_config.qx_debug_on, k.debug_on) << (k.debug ? k.debug : "unset");
        EXPECT_EQ(qx_arena.qx_config.qx_reportrecy, k.reportrecy) << (k.debug ? k.debug : "unset");
        EXPECT_EQ(qx_arena.qx_fastok, k.fastok) << (k.debug ? k.debug : "unset");
        // A second run finds the arena created and only recomputes the flag.
        void *base = qx_arena.qx_base;
        EXPECT_EQ(qx_doaction(&qx_arena, QX_ACTION_ENTRY), 1);
        EXPECT_EQ(qx_arena.qx_base, base);
    }
    unsetenv("MALLOC_DEBUG");
    std::memset(&qx_arena, 0, sizeof(qx_arena));
}

TEST(HeapGrowth, RegionPath) {
    // Two pages, the second one unwritable: probes must report it, not fault.
    long ps = sysconf(_SC_PAGESIZE);
    char *m = static_cast<char *>(mmap(nullptr, 2 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m + ps, ps, PROT_NONE), 0);
    void *fail = reinterpret_cast<void *>(-1);
    struct Case {
        const char *what;
        int64_t cur, end, n;
        void *expect;
    } cases[] = {
        {"exactly the region, within the first page: no probe", 64, ps, ps - 64, m + 64},
        {"page-aligned start probes its own page", 0, ps, ps, m},
        {"one byte short: callback path, none installed", 64, ps - 1, ps - 64, nullptr},
        {"crosses into the unwritable page", 64, 2 * ps, ps, fail},
    };
    for (const Case &k : cases) {
        qx_arena_t a{};
        a.qx_pagesz = ps;
        a.qx_grain = 8;
        a.qx_rgncur = m + k.cur;
        a.qx_rgnend = m + k.end;
        EXPECT_EQ(qx_sbrk(k.n, &a), k.expect) << k.what;
        EXPECT_EQ(a.qx_rgncur, m + k.cur + (k.expect == m + k.cur ? k.n : 0)) << k.what;
    }
    munmap(m, 2 * ps);
}

namespace {
// Scripted growth callback: returns the next address of the script.
struct Script {
    std::vector<void *> results;
    std::vector<int64_t> asked;
    static Script *cur;
    static void *cb(int64_t n, qx_arena_t *) {
        cur->asked.push_back(n);
        size_t i = cur->asked.size() - 1;
        return i < cur->results.size() ? cur->results[i] : reinterpret_cast<void *>(-1);
    }
};
Script *Script::cur;
}  // namespace

TEST(HeapGrowth, CallbackPathAndGrainFixUp) {
    alignas(64) static char mem[4096];
    char *b = mem;
    void *fail = reinterpret_cast<void *>(-1);
    struct Case {
        const char *what;
        std::vector<void *> results;
        int64_t n;
        void *expect;
        std::vector<int64_t> asked;
    } cases[] = {
        {"aligned", {b + 32}, 100, b + 32, {100}},
        {"8 past the grain, fix-up adjacent", {b + 8, b + 8 + 100}, 100, b + 16, {100, 8}},
        {"fix-up not adjacent", {b + 8, b + 512}, 100, fail, {100, 8}},
        {"callback fails", {fail}, 100, fail, {100}},
        {"callback result 0 is passed on", {nullptr}, 100, nullptr, {100}},
        {"count above INT64_MAX never reaches the callback", {b}, -5, fail, {}},
    };
    for (Case &k : cases) {
        Script s{k.results, {}};
        Script::cur = &s;
        qx_arena_t a{};
        a.qx_grain = 16;
        a.qx_sbrkfn = &Script::cb;
        EXPECT_EQ(qx_sbrk(k.n, &a), k.expect) << k.what;
        EXPECT_EQ(s.asked, k.asked) << k.what;
    }
    qx_arena_t none{};
    none.qx_grain = 16;
    EXPECT_EQ(qx_sbrk(100, &none), nullptr);
}

TEST(HeapMalloc, BlockSizes) {
    struct {
        uint64_t req, block;
    } cases[] = {{100, 120}, {104, 120}, {105, 128}, {0, 32}, {8, 32}, {16, 32}, {17, 40}};
    for (auto &k : cases) {
        TestHeap h(1);
        qx_arena_t *a = h.create();
        void *p = qxl_malloc(k.req, a);
        ASSERT_NE(p, nullptr) << k.req;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(hdr(p)->qx_size, k.block) << k.req;
        EXPECT_EQ(qx_hdrclass(hdr(p)), QX_CLASS_INUSE);
        EXPECT_EQ(a->qx_nballoc, k.block) << k.req;
    }
}

// The first block (1840 bytes, list 57): a remainder of exactly qx_minrmdr
// stays with the block; 8 bytes more and it is split off and filed.
TEST(HeapMalloc, WholeTakeVersusSplit) {
    {
        TestHeap h(1);
        qx_arena_t *a = h.create();
        void *p = qxl_malloc(1840 - 32 - 16, a);
        ASSERT_EQ(p, a->qx_firstblk + 1);
        EXPECT_EQ(hdr(p)->qx_size, 1840u);
        EXPECT_EQ(a->qx_nballoc, 1840u);
        EXPECT_EQ(a->qx_flist[57].qx_first, nullptr);
        EXPECT_EQ(a->qx_flist[57].qx_marked, 1);  // taking a node leaves the mark
    }
    {
        TestHeap h(1);
        qx_arena_t *a = h.create();
        void *p = qxl_malloc(1840 - 40 - 16, a);
        ASSERT_EQ(p, a->qx_firstblk + 1);
        EXPECT_EQ(hdr(p)->qx_size, 1800u);
        EXPECT_EQ(a->qx_nballoc, 1800u);
        auto *r = reinterpret_cast<qx_freeblk_t *>(static_cast<char *>(p) - 16 + 1800);
        EXPECT_EQ(r->qx_size, 40u);
        EXPECT_EQ(a->qx_flist[1].qx_first, r);
        EXPECT_EQ(r->qx_owner, reinterpret_cast<uint8_t *>(&a->qx_flist[1]));
        // Filled while unmarked: reported at the stop above.
        EXPECT_EQ(a->qx_flist[1].qx_counted, 1);
        EXPECT_EQ(a->qx_flist[1].qx_up, &a->qx_flist[57]);
        EXPECT_EQ(a->qx_flist[57].qx_pending, 1);
        EXPECT_EQ(heap_blocks(a).size(), 2u);
    }
}

// A 4 MiB node alone in the top list and a 600 KiB request: the tail is
// handed out and the node stays first with its size reduced.
TEST(HeapMalloc, TailOfTopListNode) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    void *big = qxl_malloc((4u << 20) - 16, a);
    ASSERT_NE(big, nullptr);
    auto *n = reinterpret_cast<qx_freeblk_t *>(hdr(big));
    ASSERT_EQ(n->qx_size, 4u << 20);
    ASSERT_EQ(qx_pushfree(a, n->qx_size, n), &a->qx_flist[129]);
    ASSERT_EQ(list_length(a, 129), 1);
    uint64_t before = a->qx_nballoc;
    int calls = h.calls;

    void *p = qxl_malloc(600 << 10, a);
    uint64_t s = (600 << 10) + 16;
    ASSERT_EQ(static_cast<char *>(p), reinterpret_cast<char *>(n) + (4u << 20) - s + 16);
    EXPECT_EQ(hdr(p)->qx_size, s);
    EXPECT_EQ(qx_hdrclass(hdr(p)), QX_CLASS_INUSE);
    EXPECT_EQ(a->qx_flist[129].qx_first, n);
    EXPECT_EQ(n->qx_size, (4u << 20) - s);
    EXPECT_EQ(list_length(a, 129), 1);
    EXPECT_EQ(a->qx_nballoc, before + s);
    EXPECT_EQ(h.calls, calls);
}

// The first node of a list whose rest would fall below the list's qx_minsize:
// the front is handed out, the rest is filed in its own list, and the
// emptied list takes back its report (it stays counted).  Here list 121
// (4096..8191) holds one 8000-byte node, reported at list 129; a 4096-byte
// block leaves 3904 bytes, which belong to list 120 and are reported too.
TEST(HeapMalloc, FrontSplitTakesBackTheReport) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    void *blk = qxl_malloc(8000 - 16, a);
    ASSERT_NE(blk, nullptr);
    auto *n = reinterpret_cast<qx_freeblk_t *>(hdr(blk));
    ASSERT_EQ(n->qx_size, 8000u);
    qx_flhdr_t *l121 = &a->qx_flist[121], *l120 = &a->qx_flist[120], *top = &a->qx_flist[129];
    ASSERT_EQ(qx_pushfree(a, n->qx_size, n), l121);
    ASSERT_EQ(l121->qx_marked, 0);
    ASSERT_EQ(l121->qx_counted, 1);
    ASSERT_EQ(l121->qx_up, top);
    ASSERT_EQ(l120->qx_up, top);
    int16_t pending = top->qx_pending;
    uint64_t before = a->qx_nballoc;

    void *p = qxl_malloc(4096 - 16, a);
    EXPECT_EQ(p, blk);
    EXPECT_EQ(hdr(p)->qx_size, 4096u);
    EXPECT_EQ(qx_hdrclass(hdr(p)), QX_CLASS_INUSE);
    EXPECT_EQ(a->qx_nballoc, before + 4096);
    EXPECT_EQ(l121->qx_first, nullptr);
    EXPECT_EQ(l121->qx_counted, 1);
    auto *rest = reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(n) + 4096);
    EXPECT_EQ(l120->qx_first, rest);
    EXPECT_EQ(rest->qx_size, 3904u);
    EXPECT_EQ(l120->qx_counted, 1);
    EXPECT_EQ(top->qx_pending, pending);  // one report taken back, one made
}

// A list filled while unmarked is found by a later search for a smaller
// block, through its report at a stop that has since become empty: once by
// the last try after the chain walk, once by the miss-count rebuild.
TEST(HeapMalloc, SearchFindsReportedList) {
    for (uint64_t thrash : {6u, 0u}) {
        TestHeap h(1);
        h.config().qx_missthrash = thrash;
        qx_arena_t *a = h.create();
        // 1840 - 1520 = 320 bytes are filed in list 10, reported at list 57,
        // which the take has just emptied.
        void *p = qxl_malloc(1520 - 16, a);
        ASSERT_NE(p, nullptr);
        auto *rest = reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(hdr(p)) + hdr(p)->qx_size);
        ASSERT_EQ(a->qx_flist[10].qx_first, rest);
        ASSERT_EQ(a->qx_flist[10].qx_marked, 0);
        ASSERT_EQ(a->qx_flist[57].qx_first, nullptr);

        void *q = qxl_malloc(100, a);  // s 120, list 3
        EXPECT_EQ(q, reinterpret_cast<char *>(rest) + 16) << thrash;
        EXPECT_EQ(h.calls, 1) << "no growth, missthrash " << thrash;
        // The rest of list 10's block went to list 6; list 10 is empty again.
        EXPECT_EQ(a->qx_flist[10].qx_first, nullptr);
        EXPECT_EQ(a->qx_flist[6].qx_first, reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(rest) + 120));
        EXPECT_EQ(a->qx_flist[3].qx_skip, &a->qx_flist[10]) << thrash;
    }
}

// The bounded garbage collection starts when the (qx_maxsrch + 1)-th node
// examined is too small, not before.
TEST(HeapMalloc, GarbageCollectionBound) {
    for (int nodes : {2, 3}) {
        TestHeap h(1);
        h.config().qx_maxsrch = 2;
        h.config().qx_gcthresh = 0;
        qx_arena_t *a = h.create();
        // Blocks of 320 bytes (list 10) separated by in-use blocks.
        std::vector<qx_freeblk_t *> small;
        for (int i = 0; i < nodes; i++) {
            small.push_back(reinterpret_cast<qx_freeblk_t *>(hdr(qxl_malloc(320 - 16, a))));
            ASSERT_NE(qxl_malloc(100, a), nullptr);
        }
        for (qx_freeblk_t *b : small) qx_pushfree(a, b->qx_size, b);
        ASSERT_EQ(list_length(a, 10), nodes);
        a->qx_nbfreed = 777;
        ASSERT_NE(qxl_malloc(344 - 16, a), nullptr);  // s 344, list 10, all too small
        EXPECT_EQ(a->qx_gcmark, nodes > 2 ? 777u : 0u) << nodes;
    }
}

TEST(HeapMalloc, GrowthContiguousAndForeign) {
    struct {
        uint64_t hole;
        int gaps;
    } cases[] = {{0, 0}, {4096, 1}};
    for (auto &k : cases) {
        TestHeap h(1);
        qx_arena_t *a = h.create();
        qx_blkhdr_t *oldend = a->qx_lastblk;
        h.hole = k.hole;
        void *p = qxl_malloc(10000, a);
        ASSERT_NE(p, nullptr);
        // s + 2 grains + 32 rounded to qx_brkmult.
        ASSERT_EQ(h.requests, (std::vector<int64_t>{8192, 16384}));
        char *chunk = h.buf + 8192 + k.hole;
        EXPECT_EQ(a->qx_nbheap, 8192u + 16384u);
        EXPECT_EQ(a->qx_heapend, chunk + 16384);
        EXPECT_EQ(reinterpret_cast<char *>(a->qx_lastblk), chunk + 16384 - 16);
        EXPECT_EQ(qx_hdrclass(a->qx_lastblk), QX_CLASS_END);
        EXPECT_EQ(gap_blocks(a), k.gaps) << k.hole;
        if (k.gaps) {
            EXPECT_EQ(hdr(p), reinterpret_cast<qx_blkhdr_t *>(chunk));
            EXPECT_EQ(oldend->qx_size, 16u + k.hole);
        } else {
            EXPECT_EQ(hdr(p), oldend);  // takes over the old end block's header
        }
        EXPECT_EQ(hdr(p)->qx_size, 10016u);
        // A second, contiguous growth adds no further gap block.
        ASSERT_NE(qxl_malloc(20000, a), nullptr);
        EXPECT_EQ(gap_blocks(a), k.gaps) << k.hole;
        EXPECT_EQ(a->qx_nballoc, 10016u + 20016u);
    }
}

// With a grain above 16 the block after a gap starts 16 bytes below a grain
// boundary, so its application address stays on the grain; the heap check
// accepts the result.
TEST(HeapMalloc, ForeignGrowthKeepsWideGrain) {
    StaticHeap s(1, [](qx_config_t &c) {
        c.qx_asizshft = 5;
        c.qx_nszmult = 32;
    });
    qx_arena_t *a = s.arena();
    ASSERT_EQ(a->qx_grain, 32);
    s.heap->hole = 4096;
    void *p = qxl_malloc(10000, a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    ASSERT_EQ(gap_blocks(a), 1);
    for (qx_blkhdr_t *b : heap_blocks(a)) EXPECT_EQ(b->qx_size % 32, 0u);
    _malloc_check();
    void *q = qxl_malloc(20000, a);  // contiguous this time
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 32, 0u);
    EXPECT_EQ(gap_blocks(a), 1);
    _malloc_check();
}

// A program that moves the break itself by a few bytes: the gap block over
// them is a whole block the walk and the heap check accept, for grain 8
// (where 1 to 8 foreign bytes leave only 24 bytes before the first grain
// position) and grain 16.
TEST(HeapMalloc, ForeignBreakMovesOfAFewBytesLeaveSoundGaps) {
    for (uint64_t shift : {3, 4}) {
        for (uint64_t hole : {1, 4, 7, 8, 9, 15, 16, 17}) {
            void (*wide)(qx_config_t &) = [](qx_config_t &c) {
                c.qx_asizshft = 4;
                c.qx_nszmult = 16;
            };
            StaticHeap s(1, shift == 4 ? wide : nullptr);
            qx_arena_t *a = s.arena();
            ASSERT_EQ(uint64_t(a->qx_grain), uint64_t(1) << shift);
            s.heap->hole = hole;
            void *p = qxl_malloc(10000, a);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(gap_blocks(a), 1) << hole;
            for (qx_blkhdr_t *b : heap_blocks(a))
                EXPECT_GE(b->qx_size, 32u) << "grain " << a->qx_grain << " hole " << hole;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % uint64_t(a->qx_grain), 0u);
            _malloc_check();
            _free(p);
            _malloc_check();
        }
    }
}

TEST(HeapMalloc, GrowthFailureAndOverflow) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    h.fail_at = 1;
    qx_blkhdr_t *end = a->qx_lastblk;
    EXPECT_EQ(qxl_malloc(10000, a), nullptr);
    EXPECT_EQ(a->qx_lastblk, end);
    EXPECT_EQ(a->qx_nbheap, 8192u);
    h.fail_at = -1;
    // Requests whose rounding or growth request would wrap: ENOMEM, and the
    // callback is never asked for a negative count.
    for (uint64_t req : {UINT64_MAX, UINT64_MAX - 15, uint64_t(INT64_MAX), uint64_t(INT64_MAX) - 40}) {
        errno = 0;
        EXPECT_EQ(qxl_malloc(req, a), nullptr) << req;
        EXPECT_EQ(errno, ENOMEM) << req;
    }
    for (int64_t n : h.requests) EXPECT_GE(n, 0);
    EXPECT_EQ(a->qx_nbheap, 8192u);
    EXPECT_EQ(heap_blocks(a).size(), 1u);
}

TEST(HeapChain, ForceRehash) {
    qx_flhdr_t t[11] = {};
    qx_freeblk_t node{};
    t[10].qx_marked = 1;  // the top header is always a stop
    for (int i : {3, 4, 8}) t[i].qx_first = &node;
    t[5].qx_marked = 1;  // stale mark on an empty list
    t[6].qx_counted = 1;
    t[4].qx_pending = 7;
    qx_force_rehash_flist(t, 10);
    std::vector<int> stops;
    for (qx_flhdr_t *h = t; h; h = h->qx_skip) stops.push_back(int(h - t));
    EXPECT_EQ(stops, (std::vector<int>{0, 3, 4, 8, 10}));
    for (int i = 0; i <= 10; i++) {
        EXPECT_EQ(t[i].qx_marked, i == 0 || i == 3 || i == 4 || i == 8 || i == 10) << i;
        EXPECT_EQ(t[i].qx_counted, 0) << i;
        if (i < 10) {
            EXPECT_EQ(t[i].qx_up, t[i].qx_skip) << i;
        }
    }
    EXPECT_EQ(t[4].qx_pending, 0);
    EXPECT_EQ(t[10].qx_skip, nullptr);

    qx_flhdr_t one[1] = {};
    qx_force_rehash_flist(one, 0);
    EXPECT_EQ(one[0].qx_marked, 1);
    EXPECT_EQ(one[0].qx_skip, nullptr);
}

TEST(HeapChain, RehashBelowOneStop) {
    qx_flhdr_t t[11] = {};
    qx_freeblk_t node{};
    t[10].qx_marked = 1;
    qx_force_rehash_flist(t, 10);  // chain 0 -> 10
    qx_flhdr_t before[11];
    std::memcpy(before, t, sizeof t);
    // Nothing pending anywhere: no change.
    qx_rehash_flist(nullptr, &t[5]);
    EXPECT_EQ(std::memcmp(before, t, sizeof t), 0);

    // Lists 2 and 6 filled while unmarked and reported at 10.
    t[2].qx_first = t[6].qx_first = &node;
    t[2].qx_counted = t[6].qx_counted = 1;
    t[10].qx_pending = 2;
    qx_rehash_flist(nullptr, &t[6]);
    std::vector<int> stops;
    for (qx_flhdr_t *h = t; h; h = h->qx_skip) stops.push_back(int(h - t));
    EXPECT_EQ(stops, (std::vector<int>{0, 2, 6, 10}));
    EXPECT_EQ(t[10].qx_pending, 0);
    EXPECT_EQ(t[2].qx_counted, 0);
    EXPECT_EQ(t[6].qx_counted, 0);
    EXPECT_EQ(t[1].qx_up, &t[2]);
    EXPECT_EQ(t[0].qx_skip, &t[2]);
}

TEST(HeapChain, LinkAndUnlink) {
    TestHeap h(1);
    qx_arena_t *a = h.create();
    auto *f = reinterpret_cast<qx_freeblk_t *>(a->qx_firstblk);
    qx_unlink(f);
    EXPECT_EQ(a->qx_flist[57].qx_first, nullptr);
    EXPECT_EQ(a->qx_flist[57].qx_marked, 1);
    // Two nodes in one list; linkfree files at the front without reporting.
    auto *x = f, *y = reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(f) + 64);
    EXPECT_EQ(qx_linkfree(64, x, a), &a->qx_flist[2]);
    EXPECT_EQ(qx_linkfree(72, y, a), &a->qx_flist[2]);
    EXPECT_EQ(a->qx_flist[2].qx_first, y);
    EXPECT_EQ(y->qx_next, x);
    EXPECT_EQ(x->qx_prev, y);
    EXPECT_EQ(a->qx_flist[2].qx_counted, 0);
    qx_unlink(x);  // tail
    EXPECT_EQ(y->qx_next, nullptr);
    qx_unlink(y);  // only node
    EXPECT_EQ(a->qx_flist[2].qx_first, nullptr);
}

// Caller memory at the heap end continues the last block's header; memory
// elsewhere leaves exactly one gap block.  Either way it is filed free and
// serves a later request without growth.
TEST(HeapAddmem, ContiguousAndElsewhere) {
    struct {
        uint64_t gap;
        uint64_t block;
        int gaps;
    } cases[] = {{0, 65536, 0}, {4096, 65520, 1}};
    for (auto &k : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        char *start = s.heap->buf + s.heap->used + k.gap;
        qx_blkhdr_t *oldend = a->qx_lastblk;
        uint64_t heap0 = a->qx_nbheap, inuse0 = a->qx_nballoc - a->qx_nbfreed;
        _addmem(start, 65536);
        auto blocks = heap_blocks(a);
        ASSERT_EQ(blocks.size(), 2u + k.gaps) << k.gap;
        qx_blkhdr_t *b = blocks.back();
        EXPECT_EQ(b, k.gaps ? reinterpret_cast<qx_blkhdr_t *>(start) : oldend);
        EXPECT_EQ(b->qx_size, k.block);
        EXPECT_EQ(b->qx_owner, reinterpret_cast<uint8_t *>(&a->qx_flist[127]));
        EXPECT_EQ(gap_blocks(a), k.gaps);
        if (k.gaps) {
            EXPECT_EQ(oldend->qx_size, 16u + k.gap);
        }
        EXPECT_EQ(a->qx_heapend, start + 65536);
        EXPECT_EQ(reinterpret_cast<char *>(a->qx_lastblk), start + 65536 - 16);
        EXPECT_EQ(a->qx_nbheap, heap0 + k.block);
        EXPECT_EQ(a->qx_nballoc - a->qx_nbfreed, inuse0);

        int calls = s.heap->calls;
        void *p = qxl_malloc(60000, a);
        EXPECT_EQ(p, reinterpret_cast<char *>(b) + 16);
        EXPECT_EQ(hdr(p)->qx_size, 60016u);
        EXPECT_EQ(s.heap->calls, calls);
        auto *rest = reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(b) + 60016);
        EXPECT_EQ(rest->qx_size, k.block - 60016);
        EXPECT_EQ(a->qx_flist[121].qx_first, rest);
    }
}

TEST(HeapAddmem, RefusedOrAcceptedByShape) {
    struct Case {
        const char *what;
        int64_t off;  // from the heap end; INT64_MIN: the buffer's start (below the heap)
        uint64_t len;
        bool accepted;
    } cases[] = {
        {"below the heap", INT64_MIN, 65536, false},  {"start off the grain", 4096 + 4, 65536, false},
        {"length off the grain", 4096, 65532, false}, {"elsewhere, 40 bytes", 4096, 40, false},
        {"elsewhere, 48 bytes", 4096, 48, true},      {"contiguous, 24 bytes", 0, 24, false},
        {"contiguous, 32 bytes", 0, 32, true},        {"zero length", 4096, 0, false},
    };
    for (const Case &k : cases) {
        StaticHeap s(1);
        qx_arena_t *a = s.arena();
        char *start = k.off == INT64_MIN ? s.heap->buf : a->qx_heapend + k.off;
        qx_blkhdr_t *end = a->qx_lastblk;
        uint64_t heap0 = a->qx_nbheap;
        _addmem(start, k.len);
        if (k.accepted) {
            EXPECT_EQ(a->qx_heapend, start + k.len) << k.what;
            EXPECT_EQ(heap_blocks(a).back()->qx_size, 32u) << k.what;
        } else {
            EXPECT_EQ(a->qx_lastblk, end) << k.what;
            EXPECT_EQ(a->qx_lastblk->qx_size, 1u) << k.what;
            EXPECT_EQ(a->qx_nbheap, heap0) << k.what;
            EXPECT_EQ(heap_blocks(a).size(), 1u) << k.what;
        }
    }
    // Null start, and a range that wraps the address space.
    StaticHeap s(1);
    qx_arena_t *a = s.arena();
    char *end = a->qx_heapend;
    _addmem(nullptr, 65536);
    _addmem(reinterpret_cast<void *>(UINTPTR_MAX - 8191), 16384);
    EXPECT_EQ(a->qx_heapend, end);
    EXPECT_EQ(heap_blocks(a).size(), 1u);
}

// addmem as the first call of the process creates the library's arena
// (on the real program break) and then adds the memory.
TEST(HeapAddmem, FirstCallCreatesArena) {
    unsetenv("MALLOC_CONFIG");
    unsetenv("MALLOC_DEBUG");
    std::memset(&qx_arena, 0, sizeof(qx_arena));
    char *m = static_cast<char *>(mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    _addmem(m, 65536);
    EXPECT_EQ(qx_arena.qx_inited, 1);
    EXPECT_EQ(qx_arena.qx_fastok, 1);
    /* The whole range is one free block, filed in the list its size maps to
     * under the process's configuration. */
    uint64_t li = qx_flindex(&qx_arena.qx_config, reinterpret_cast<qx_blkhdr_t *>(m)->qx_size);
    EXPECT_EQ(qx_arena.qx_flist[li].qx_first, reinterpret_cast<qx_freeblk_t *>(m));
    EXPECT_EQ(gap_blocks(&qx_arena), 1);
    std::memset(&qx_arena, 0, sizeof(qx_arena));
    munmap(m, 65536);
}

// ---------------------------------------------------------------------------
// The chain rebuild below one stop walks the table several headers a round:
// wherever the walk ends and wherever the non-empty lists lie, the headers it
// passes and the stop that ends it must come out as a header-by-header walk
// leaves them, and nothing below that stop may change.
// ---------------------------------------------------------------------------

namespace {

TEST(HeapChainWalk, EveryEndAndFilledPosition) {
    constexpr int n = 24, top = 20;
    qx_freeblk_t node{};
    // low: the marked header that ends the walk; filled: lists filled while
    // unmarked between it and the stop (none, one, or two next to each other).
    for (int low = 0; low < top; low++) {
        for (int filled = -1; filled < top; filled++) {
            if (filled != -1 && filled <= low) continue;
            qx_flhdr_t t[n + 1] = {};
            t[n].qx_marked = 1;
            t[top].qx_first = &node;
            t[low].qx_first = &node;
            qx_force_rehash_flist(t, n);  // stops 0, low, top, n
            if (filled != -1) {
                for (int i : {filled, filled + 1}) {
                    if (i >= top) continue;
                    t[i].qx_first = &node;
                    t[i].qx_counted = 1;
                    t[top].qx_pending++;
                }
            }
            t[low].qx_pending = 3;  // a stop's count below the walk stays
            for (int i = 0; i < low; i++) t[i].qx_pending = int16_t(100 + i);
            qx_flhdr_t below[n + 1];
            std::memcpy(below, t, sizeof t);

            qx_rehash_flist(nullptr, &t[top]);

            SCOPED_TRACE(testing::Message() << "low " << low << " filled " << filled);
            EXPECT_EQ(t[top].qx_pending, 0);
            qx_flhdr_t *c = &t[top];
            for (int i = top - 1; i > low; i--) {
                bool full = filled != -1 && (i == filled || i == filled + 1);
                EXPECT_EQ(t[i].qx_skip, c) << i;
                EXPECT_EQ(t[i].qx_up, c) << i;
                EXPECT_EQ(t[i].qx_counted, 0) << i;
                EXPECT_EQ(t[i].qx_marked, full ? 1 : 0) << i;
                if (full) {
                    EXPECT_EQ(t[i].qx_pending, 0) << i;
                    c = &t[i];
                }
            }
            EXPECT_EQ(t[low].qx_skip, c);
            EXPECT_EQ(t[low].qx_up, c);
            EXPECT_EQ(t[low].qx_marked, 1);
            EXPECT_EQ(t[low].qx_pending, 3);
            EXPECT_EQ(std::memcmp(t, below, low * sizeof(qx_flhdr_t)), 0);
        }
    }
}

}  // namespace
