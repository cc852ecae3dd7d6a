// Panic and access-check reports, and the heap consistency check.
//
// The reports end the process, so they are death tests.  The heap check
// works on the library's static arena: most cases build that arena by hand
// (HandHeap below: blocks, lists, quick arenas and unmap lists laid out
// exactly), so each damage is placed at a known address and the report can
// be compared byte for byte; the remaining cases run the real allocator
// through StaticHeap.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qx_fixture.h"

namespace {

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
    return b;
}
std::string hex(const void *p) { return hex(reinterpret_cast<uintptr_t>(p)); }

std::string panic_text(const char *msg, uint64_t id, const void *a1, const void *a2) {
    return std::string(msg) + "**** QXmalloc panic identifier " + hex(id) +
           "\n**** Possible problem/corrupted addresses " + hex(a1) + " or " + hex(a2) + "\nDumping core\n";
}

std::string access_text(const char *msg, uint64_t id, const void *addr, const void *ref) {
    return std::string(msg) + "**** QXmalloc access check identifier " + hex(id) +
           "\n**** Possible corrupted address " + hex(ref) + " referencing address " + hex(addr) + "\nDumping core\n";
}

// The death-test matcher takes a POSIX extended expression: quote the text.
std::string rx(const std::string &s) {
    std::string r = "^";
    for (char c : s) {
        if (std::strchr(".[]{}()\\*+?^$|", c)) r += '\\';
        r += c;
    }
    return r + "$";
}

// What fd 2 receives while f runs (f must return).
template <class F> std::string fd2_of(F f) {
    char path[] = "/tmp/qx_check_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    int saved = dup(2);
    dup2(fd, 2);
    f();
    dup2(saved, 2);
    close(saved);
    std::string out;
    char b[256];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
    close(fd);
    return out;
}

// ---------------------------------------------------------------------------
// HandHeap: the static arena laid out by hand over a reserved buffer, the
// way creation lays it out (quick-slot table, free-list headers, blocks, end
// block), with helpers that add blocks in address order.
// ---------------------------------------------------------------------------
struct HandHeap {
    qx_arena_t *a = &qx_arena;
    char *buf = nullptr;
    uint64_t cap;
    char *cur = nullptr;  // where the next block goes

    explicit HandHeap(int row = 1, uint64_t capacity = 4u << 20) : cap(capacity) {
        void *m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        buf = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
        std::memset(a, 0, sizeof *a);
        if (!buf) return;
        std::memcpy(&a->qx_config, &__qx_adfltconfig[row - 1], sizeof(qx_config_t));
        qx_config_t &c = a->qx_config;
        a->qx_cfgloaded = 1;
        a->qx_inited = 1;
        qx_derive(a);
        a->qx_inuseclass = QX_CLASS_INUSE;
        a->qx_endclass = QX_CLASS_END;
        a->qx_alignclass = QX_CLASS_ALIGN;
        a->qx_base = buf;
        a->qx_nbheap = cap;
        a->qx_flist = reinterpret_cast<qx_flhdr_t *>(buf + (c.qx_nqalist + 1) * 16);
        uint64_t nl = c.qx_xf[2].qx_flindx + 1;
        for (uint64_t i = 0; i < nl; i++) header(&a->qx_flist[i], QX_CLASS_FREE, 0);
        for (int k = 0; k < 3; k++) {
            uint64_t lo = k ? c.qx_xf[k - 1].qx_flindx : 0;
            for (uint64_t j = 1; lo + j <= c.qx_xf[k].qx_flindx; j++)
                a->qx_flist[lo + j].qx_minsize = j << c.qx_xf[k].qx_szshft;
        }
        a->qx_flist[0].qx_marked = a->qx_flist[nl - 1].qx_marked = 1;
        char *tables_end = reinterpret_cast<char *>(a->qx_flist + nl);
        uintptr_t app =
            (reinterpret_cast<uintptr_t>(tables_end) + 16 + uint64_t(a->qx_grain) - 1) & ~uintptr_t(a->qx_grain - 1);
        cur = reinterpret_cast<char *>(app - 16);
        a->qx_firstblk = reinterpret_cast<qx_blkhdr_t *>(cur);
    }
    ~HandHeap() {
        std::memset(a, 0, sizeof *a);
        if (buf) munmap(buf, cap);
    }

    void header(qx_flhdr_t *h, uint8_t cls, uint64_t minsize) {
        std::memset(h, 0, sizeof *h);
        h->qx_class = cls;
        h->qx_minsize = minsize;
        h->qx_arenap = a;
    }
    uint64_t round(uint64_t n) { return (n + uint64_t(a->qx_grain) - 1) & ~uint64_t(a->qx_grain - 1); }

    qx_blkhdr_t *inuse(uint64_t size) {
        auto *b = reinterpret_cast<qx_blkhdr_t *>(cur);
        b->qx_size = size;
        b->qx_owner = &a->qx_inuseclass;
        cur += size;
        return b;
    }
    // An in-use block with n user bytes; returns the user address.
    void *user(uint64_t n) { return inuse(round(n + 16)) + 1; }
    qx_freeblk_t *freeblk(uint64_t size) {
        auto *n = reinterpret_cast<qx_freeblk_t *>(cur);
        cur += size;
        qx_pushfree(a, size, n);
        return n;
    }
    qx_blkhdr_t *end() {
        auto *e = reinterpret_cast<qx_blkhdr_t *>(cur);
        e->qx_size = 1;
        e->qx_owner = &a->qx_endclass;
        a->qx_lastblk = e;
        a->qx_heapend = cur + 16;
        return e;
    }

    // Unmap-list table and holding list, as the first recycle makes them.
    qx_flhdr_t *unmaplists() {
        const qx_config_t &c = a->qx_config;
        uint64_t n = c.qx_nunmaplists;
        auto *t = static_cast<qx_flhdr_t *>(user((n + 1) * sizeof(qx_flhdr_t)));
        for (uint64_t i = 0; i <= n; i++) header(&t[i], QX_CLASS_UNMAP, i << c.qx_szunmapshift);
        t[0].qx_marked = t[n].qx_marked = 1;
        header(&a->qx_recyhold, QX_CLASS_FREE, 0);
        a->qx_recyhold.qx_marked = 1;
        a->qx_unmaplist = t;
        return t;
    }
    // An unmapped region (only its node is written; its middle stays).
    qx_freeblk_t *region(uint64_t size) {
        const qx_config_t &c = a->qx_config;
        uint64_t i = (size - 2 * c.qx_minrmdr) >> c.qx_szunmapshift;
        if (i > c.qx_nunmaplists) i = c.qx_nunmaplists;
        qx_flhdr_t *h = &a->qx_unmaplist[i];
        auto *n = reinterpret_cast<qx_freeblk_t *>(cur);
        cur += size;
        n->qx_size = size;
        n->qx_owner = reinterpret_cast<uint8_t *>(h);
        n->qx_prev = nullptr;
        n->qx_next = h->qx_first;
        if (h->qx_first) h->qx_first->qx_prev = n;
        h->qx_first = n;
        return n;
    }

    // A quick arena for class cls (a record inside an in-use block).
    qx_qarena_t *qarena(uint64_t cls) {
        auto *r = static_cast<qx_qarena_t *>(user(sizeof(qx_qarena_t)));
        std::memset(r, 0, sizeof *r);
        r->qx_slotsize = int64_t(cls) * a->qx_grain;
        r->qx_usize = r->qx_slotsize - 8;
        r->qx_arenap = a;
        r->qx_firstoff = ((a->qx_grain - 1) | 71) - 7;
        static_cast<qx_qentry_t *>(a->qx_base)[cls].qx_qarena = r;
        return r;
    }
    // A new newest holding block of nslots slots, carved slots carved.
    qx_qhold_t *hold(qx_qarena_t *r, int64_t nslots, int64_t carved) {
        int64_t B = r->qx_firstoff + nslots * r->qx_slotsize;
        auto *H = static_cast<qx_qhold_t *>(user(uint64_t(B)));
        std::memset(H, 0xee, uint64_t(B));  // stale bytes where nothing was carved
        std::memset(H, 0, sizeof *H);
        H->qx_qarena = r;
        H->qx_nbusy = nslots;
        H->qx_anext = r->qx_allblks;
        if (r->qx_allblks) r->qx_allblks->qx_aprev = H;
        r->qx_allblks = H;
        r->qx_nslots = nslots;
        r->qx_blkreq = B;
        r->qx_lastoff = B - r->qx_slotsize + 1;
        r->qx_carvelim = reinterpret_cast<char *>(H) + r->qx_lastoff;
        r->qx_carve = reinterpret_cast<char *>(H) + r->qx_firstoff;
        for (int64_t k = 0; k < carved; k++) {
            reinterpret_cast<qx_qslot_t *>(r->qx_carve)->qx_owner = H;
            r->qx_carve += r->qx_slotsize;
        }
        return H;
    }
    qx_qslot_t *slot(qx_qarena_t *r, qx_qhold_t *H, int64_t k) {
        return reinterpret_cast<qx_qslot_t *>(reinterpret_cast<char *>(H) + r->qx_firstoff + k * r->qx_slotsize);
    }
    // The quick release of a slot that does not empty its block.
    void release(qx_qarena_t *r, qx_qslot_t *S) {
        qx_qhold_t *H = S->qx_owner;
        H->qx_nbusy--;
        S->qx_owner = qx_freeslot_owner(H);
        S->qx_snext = H->qx_freeslot;
        if (!H->qx_freeslot) {
            H->qx_fprev = nullptr;
            H->qx_fnext = r->qx_freeblks;
            if (r->qx_freeblks) r->qx_freeblks->qx_fprev = H;
            r->qx_freeblks = H;
        }
        H->qx_freeslot = S;
    }

    std::vector<char> snapshot() {
        // Sized once and copied into, as heap_bytes below; the length is
        // bounded so that gcc sees no wrapped size either.
        ptrdiff_t used = cur + 16 - buf;
        size_t n = used > 0 ? size_t(used) : 0;
        std::vector<char> v(sizeof *a + n);
        std::memcpy(v.data(), a, sizeof *a);
        std::memcpy(v.data() + sizeof *a, buf, n);
        return v;
    }
};

// A heap with something of every kind: in-use and free blocks, two nodes on
// one list, quick arenas with a full, a partly free and a partly carved
// holding block, one with none left, unmap lists with a region.
struct Mixed {
    HandHeap h;
    qx_qarena_t *r2, *r3;
    qx_qhold_t *old2, *new2, *h3;
    qx_freeblk_t *f1, *f2, *f3;
    qx_blkhdr_t *u1, *u24;
    qx_freeblk_t *reg, *reg2;
    Mixed() {
        h.unmaplists();
        r2 = h.qarena(2);
        old2 = h.hold(r2, 15, 15);
        new2 = h.hold(r2, 27, 10);
        h.release(r2, h.slot(r2, old2, 3));
        h.release(r2, h.slot(r2, old2, 7));
        h.release(r2, h.slot(r2, new2, 0));
        r3 = h.qarena(3);
        h3 = h.hold(r3, 10, 10);
        h.qarena(4);  // promoted, its holding block already given back
        u1 = h.inuse(120);
        f1 = h.freeblk(128);
        h.user(40);
        f2 = h.freeblk(128);  // same list as f1, now first
        h.user(1000);
        reg = h.region(16384 + 56);  // list 0 only because twice qx_minrmdr is allowed as slack
        h.user(24);
        reg2 = h.region(16384 + 64 + 4096);  // list 1
        u24 = h.inuse(40);
        f3 = h.freeblk(4096);
        h.end();
    }
};

// ---------------------------------------------------------------------------
// Reports.
// ---------------------------------------------------------------------------
TEST(PanicReport, HexadecimalOutput) {
    struct Case {
        uint64_t v;
        const char *text;
    } cases[] = {
        {0, "0x0000000000000000"},
        {0x10000aab, "0x0000000010000aab"},
        {0xfedcba9876543210ull, "0xfedcba9876543210"},
    };
    for (const Case &c : cases) EXPECT_EQ(fd2_of([&] { qx_panic_dumpaddr(c.v); }), c.text);
}

TEST(PanicReport, CoreDumpByDefault) {
    void *p1 = reinterpret_cast<void *>(0x1234560), *p2 = reinterpret_cast<void *>(0xabcdef8);
    EXPECT_EXIT(qx_panic("Failed to map memory into address requested\n", p1, p2, 0xbad0),
                testing::KilledBySignal(SIGABRT),
                rx(panic_text("Failed to map memory into address requested\n", 0xbad0, p1, p2)));
}

// With __qx_dumpcore set the message address is stored there and the process
// exits with status 1; the exit handler checks the variables and the stored
// word from inside the dying process.
const char *g_stored;
const char g_msg[] = "**** QXmalloc/libmalloc * panic *\n";
void verify_at_exit() {
    bool ok = g_stored == g_msg && __qx_message == g_msg && __qx_ck_type == 1 && __qx_xtra == 0x10000aab &&
              __qx_chkaddr1 == reinterpret_cast<void *>(0x48) && __qx_chkaddr2 == nullptr;
    if (!ok) _exit(3);
}

TEST(PanicReport, StoresMessageAndExitsWhenAsked) {
    EXPECT_EXIT(
        {
            __qx_dumpcore = &g_stored;
            atexit(verify_at_exit);
            qx_panic(g_msg, reinterpret_cast<void *>(0x48), nullptr, 0x10000aab);
        },
        testing::ExitedWithCode(1), rx(panic_text(g_msg, 0x10000aab, reinterpret_cast<void *>(0x48), nullptr)));
}

// Exit handlers run inside the exit of a report and may enter the library:
// in debug mode each of their calls runs the check on the damaged heap.
void check_at_exit() { _malloc_check(); }
void panic_at_exit() { qx_panic(g_msg, nullptr, nullptr, 0x10000aab); }

TEST(PanicReport, ExitHandlersDoNotReportTwice) {
    uint64_t word = 0;
    // The check of an exit handler returns: the report is written once.
    EXPECT_EXIT(
        {
            qx_arena.qx_inited = 1;  // the check returns before touching anything else
            __qx_dumpcore = &g_stored;
            atexit(check_at_exit);
            qx_access_chk(qx_ck_hhc1, nullptr, &word, 0xff1);
        },
        testing::ExitedWithCode(1), rx(access_text(qx_ck_hhc1, 0xff1, nullptr, &word)));
    // A panic from an exit handler cannot exit again: it ends with a core.
    EXPECT_EXIT(
        {
            __qx_dumpcore = &g_stored;
            atexit(panic_at_exit);
            qx_panic(g_msg, nullptr, nullptr, 0xbad0);
        },
        testing::KilledBySignal(SIGABRT),
        rx(panic_text(g_msg, 0xbad0, nullptr, nullptr) + panic_text(g_msg, 0x10000aab, nullptr, nullptr)));
}

TEST(AccessCheck, LowAddressesReportedAndEnded) {
    static uint64_t ref;
    for (uintptr_t addr : {uintptr_t(0), uintptr_t(8), uintptr_t(4095)}) {
        void *p = reinterpret_cast<void *>(addr);
        EXPECT_EXIT(qx_access_chk(qx_ck_hhc1, p, &ref, 0xff1), testing::KilledBySignal(SIGABRT),
                    rx(access_text(qx_ck_hhc1, 0xff1, p, &ref)))
            << addr;
    }
    // The same ending as a panic: exit(1) when __qx_dumpcore is set.
    EXPECT_EXIT(
        {
            __qx_dumpcore = &g_stored;
            qx_access_chk(qx_ck_flhc1, nullptr, &ref, 0xff6);
        },
        testing::ExitedWithCode(1), rx(access_text(qx_ck_flhc1, 0xff6, nullptr, &ref)));
}

TEST(AccessCheck, ReadableWordPassesAndClears) {
    static uint64_t words[2] = {0, 42};
    static uint64_t ref;
    __qx_ck_type = 1;
    std::string out = fd2_of([] { qx_access_chk(qx_ck_babhwb, &words[0], &ref, 0xff3); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(__qx_ck_type, 1) << "a zero word leaves the type";
    EXPECT_EQ(__qx_xtra, 0xff3u);
    EXPECT_EQ(__qx_chkaddr1, nullptr);
    EXPECT_EQ(__qx_chkaddr2, nullptr);
    EXPECT_EQ(__qx_message, nullptr);
    qx_access_chk(qx_ck_babhwb, &words[1], &ref, 0xff4);
    EXPECT_EQ(__qx_ck_type, 0) << "a non-zero word clears the type";
    EXPECT_EQ(__qx_xtra, 0xff4u);
}

// An unreadable address faults; the facts of the probe are in memory when it
// does (a signal handler stands in for the core-file reader).
void *g_unreadable;
void on_segv(int) {
    bool ok = __qx_chkaddr2 == g_unreadable && __qx_chkaddr1 == reinterpret_cast<void *>(0x5000) &&
              __qx_xtra == 0xff7 && __qx_message == qx_ck_flbc4;
    _exit(ok ? 42 : 43);
}

TEST(AccessCheck, UnreadableAddressFaultsWithFactsRecorded) {
    EXPECT_EXIT(
        {
            g_unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            signal(SIGSEGV, on_segv);
            qx_access_chk(qx_ck_flbc4, g_unreadable, reinterpret_cast<void *>(0x5000), 0xff7);
            _exit(44);
        },
        testing::ExitedWithCode(42), "");
}

TEST(Within, HalfOpenUnsignedRange) {
    auto P = [](uintptr_t v) { return reinterpret_cast<const void *>(v); };
    const uintptr_t top = ~uintptr_t(0);
    struct Case {
        uintptr_t p, base;
        uint64_t len;
        int in;
    } cases[] = {
        {0x1000, 0x1000, 16, 1},
        {0x100f, 0x1000, 16, 1},
        {0x1010, 0x1000, 16, 0},
        {0x0fff, 0x1000, 16, 0},
        {0x1000, 0x1000, 0, 0},
        // A range reaching past the top of the address space does not wrap.
        {0x10, top - 7, 64, 0},
        {top, top - 7, 64, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(qx_within(P(c.p), P(c.base), c.len), c.in) << c.p << " " << c.base;
}

// ---------------------------------------------------------------------------
// The heap check on hand-built heaps.
// ---------------------------------------------------------------------------
TEST(HeapCheck, ArenaNotCreatedReturnsAtOnce) {
    std::memset(&qx_arena, 0, sizeof qx_arena);
    _malloc_check();
    EXPECT_EQ(qx_arena.qx_inited, 0);
    EXPECT_EQ(qx_arena.qx_base, nullptr);
}

TEST(HeapCheck, HealthyHeapPassesAndIsLeftAsFound) {
    Mixed m;
    std::vector<char> before = m.h.snapshot();
    std::string out = fd2_of([] { _malloc_check(); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(before == m.h.snapshot()) << "the marks must all be removed";
    EXPECT_EQ(__qx_chkaddr1, nullptr);
    EXPECT_EQ(__qx_chkaddr2, nullptr);
    EXPECT_EQ(__qx_message, nullptr);
    EXPECT_EQ(__qx_xtra, 0xffdu) << "the last probe is of the last quick arena";
    _malloc_check();  // and it passes again
    EXPECT_TRUE(before == m.h.snapshot());
}

// Sizes are full 64-bit values: blocks of 2 GiB and more are ordinary.
TEST(HeapCheck, BlocksOfTwoGiBPass) {
    HandHeap h(1, (uint64_t(9) << 29));  // 4.5 GiB reserved, a few pages touched
    if (!h.buf) GTEST_SKIP() << "4.5 GiB of address space not granted";
    h.inuse(uint64_t(1) << 31);
    h.freeblk((uint64_t(1) << 31) + 4096);
    h.user(100);
    h.end();
    std::vector<char> hdr(reinterpret_cast<char *>(h.a), reinterpret_cast<char *>(h.a + 1));
    EXPECT_EQ(fd2_of([] { _malloc_check(); }), "");
    EXPECT_EQ(std::memcmp(hdr.data(), h.a, sizeof *h.a), 0);
}

struct Damage {
    const char *name;
    // Damages the heap and returns the exact report expected.
    std::string (*apply)(Mixed &m);
};

// Every damage below ends the check at the site that names it.
const Damage kDamages[] = {
    {"eight bytes past an in-use block followed by a free block",
     [](Mixed &m) {
         std::memset(reinterpret_cast<char *>(m.u1) + m.u1->qx_size, 'A', 8);
         return panic_text(qx_ck_babhwb, 0x10000017, m.f1, m.u1);
     }},
    {"a free block grown by a multiple of the grain lands inside another",
     [](Mixed &m) {
         m.f1->qx_size += 16;  // into the user area of the next block, which holds zeros
         auto *inside = reinterpret_cast<qx_blkhdr_t *>(reinterpret_cast<char *>(m.f1) + m.f1->qx_size);
         inside->qx_size = 32;  // a plausible size, but no owner
         inside->qx_owner = nullptr;
         return panic_text(qx_ck_flbc2, 0x10000b17, &inside->qx_owner, m.f1);
     }},
    {"a size of zero",
     [](Mixed &m) {
         m.f1->qx_size = 0;
         return panic_text(qx_ck_babhwb, 0x10000417, m.f1, m.u1);
     }},
    {"a size leading beyond the end block",
     [](Mixed &m) {
         m.f3->qx_size = uint64_t(1) << 40;
         return panic_text(qx_ck_babhwb, 0x10000417, m.f3, m.u24);
     }},
    {"an owner of a known location holding an unknown class",
     [](Mixed &m) {
         m.u1->qx_owner = &m.h.a->qx_fastok;  // lies in the arena's first bytes; holds 0
         return panic_text(qx_ck_babhwc, 0x10000001, &m.u1->qx_owner, &m.h.a->qx_fastok);
     }},
    {"a free-list link cut: the rest of the list is unconnected",
     [](Mixed &m) {
         m.f2->qx_next = nullptr;
         return panic_text("Unconnected free list entries", 0x1000000b, m.f1, nullptr);
     }},
    {"a back link overwritten",
     [](Mixed &m) {
         m.f1->qx_prev = m.f1;
         return panic_text(qx_ck_flbc4, 0x1000000a, &m.f1->qx_prev, nullptr);
     }},
    {"a link leading to a block of another list",
     [](Mixed &m) {
         m.f2->qx_next = m.f3;
         return panic_text(qx_ck_flbc1, 0x10000009, &m.f2->qx_next, &m.f3->qx_prev);
     }},
    {"a link leading to memory that is no block",
     [](Mixed &m) {
         auto *fake = reinterpret_cast<qx_freeblk_t *>(reinterpret_cast<char *>(m.u1) + 32);
         std::memset(fake, 0, 32);
         fake->qx_prev = m.f2;
         m.f2->qx_next = fake;
         return panic_text("Phantom free list entry : weird\n", 0x10000005, fake,
                           m.h.a->qx_flist + qx_flindex(&m.h.a->qx_config, 128));
     }},
    {"a list header whose arena pointer was overwritten",
     [](Mixed &m) {
         qx_flhdr_t *h = &m.h.a->qx_flist[7];
         h->qx_arenap = nullptr;
         return panic_text(qx_ck_hhc1, 0x10000002, &m.h.a->qx_flist, &h->qx_arenap);
     }},
    {"a block on a list too small for it",
     [](Mixed &m) {
         qx_flhdr_t *h = m.h.a->qx_flist + qx_flindex(&m.h.a->qx_config, 4096);
         qx_flhdr_t *h2 = h - 1;  // move the node one list down
         m.f3->qx_owner = reinterpret_cast<uint8_t *>(h2);
         h2->qx_first = m.f3;
         h->qx_first = nullptr;
         return panic_text(qx_ck_flhc1, 0x10000008, &h->qx_minsize, m.f3);
     }},
    {"the first node of a list unreadable",
     [](Mixed &m) {
         qx_flhdr_t *h = m.h.a->qx_flist + qx_flindex(&m.h.a->qx_config, 4096);
         h->qx_first = reinterpret_cast<qx_freeblk_t *>(0x40);
         return access_text(qx_ck_flhc1, 0xff6, reinterpret_cast<void *>(0x40), &h->qx_first);
     }},
    {"a region filed on an unmap list too low for it",
     [](Mixed &m) {
         qx_flhdr_t *t = m.h.a->qx_unmaplist;
         t[1].qx_first = nullptr;
         m.reg2->qx_owner = reinterpret_cast<uint8_t *>(&t[0]);
         m.reg2->qx_next = m.reg;
         m.reg->qx_prev = m.reg2;
         t[0].qx_first = m.reg2;
         return panic_text(qx_ck_flhc1, 0x10000008, &t[1].qx_minsize, m.reg2);
     }},
    {"the owner word of a carved slot overwritten",
     [](Mixed &m) {
         qx_qslot_t *s = m.h.slot(m.r2, m.new2, 5);
         s->qx_owner = nullptr;
         return panic_text("Bad quick slot : overwrite before allocated mem\n", 0x10000a16, s, &m.r2->qx_slotsize);
     }},
    {"the owner word of a free slot overwritten",
     [](Mixed &m) {
         qx_qslot_t *s = m.h.slot(m.r2, m.old2, 3);  // second on the free-slot list
         s->qx_owner = m.new2;
         return panic_text("Bad free quick slot : overwrite before alloc\n", 0x10000a16, s,
                           &m.h.slot(m.r2, m.old2, 7)->qx_snext);
     }},
    {"a free-slot list running in a circle",
     [](Mixed &m) {
         qx_qslot_t *s3 = m.h.slot(m.r2, m.old2, 3);
         s3->qx_snext = m.old2->qx_freeslot;  // 7 -> 3 -> 7 -> ...
         // The walk stops once the list is longer than the block has words.
         return std::string("Bad free quick slot : overwrite before alloc\n**** QXmalloc panic identifier ") +
                hex(0x10000a16);
     }},
    {"a holding block with a zero busy count",
     [](Mixed &m) {
         m.h3->qx_nbusy = 0;
         return panic_text("Bad quick block header : dangling pointer\n", 0x10000b16, &m.h3->qx_nbusy,
                           &m.r3->qx_allblks);
     }},
    {"a holding block's busy count grown beyond the block",
     [](Mixed &m) {
         m.old2->qx_nbusy += 1000;
         qx_qslot_t *past = m.h.slot(m.r2, m.old2, 15);  // the first position beyond its 15 slots
         return panic_text("Bad quick slot : overwrite before allocated mem\n", 0x10000a16, past, &m.r2->qx_slotsize);
     }},
    {"a holding block linked into another quick arena",
     [](Mixed &m) {
         m.old2->qx_qarena = m.r3;
         return panic_text("Quick arena block confusion\n", 0x10000011, &m.old2->qx_qarena, &m.new2->qx_fnext);
     }},
    {"a free-blocks back link overwritten",
     [](Mixed &m) {
         m.old2->qx_fprev = m.old2;  // old2 is second on the free-blocks list
         return panic_text("Quick arena free list corruption\n", 0x10000012, &m.old2->qx_fprev, &m.new2->qx_fnext);
     }},
    {"an all-blocks back link overwritten",
     [](Mixed &m) {
         m.old2->qx_aprev = nullptr;
         return panic_text("Quick arena corruption\n", 0x10000014, &m.old2->qx_aprev, &m.r2->qx_allblks);
     }},
    {"the first block off the grain",
     [](Mixed &m) {
         char *p = reinterpret_cast<char *>(m.h.a->qx_firstblk) + 4;
         m.h.a->qx_firstblk = reinterpret_cast<qx_blkhdr_t *>(p);
         return panic_text(qx_ck_hhc1, 0x10000717, p, nullptr);
     }},
};

TEST(HeapCheck, DamageEndsAtItsSite) {
    for (const Damage &d : kDamages) {
        Mixed m;
        std::string want = d.apply(m);
        // A report that cannot be predicted whole is matched by its start.
        std::string re = rx(want);
        if (want.find("Dumping core\n") == std::string::npos) re = re.substr(0, re.size() - 1) + ".*$";
        EXPECT_EXIT(_malloc_check(), testing::KilledBySignal(SIGABRT), re) << d.name;
    }
}

// ---------------------------------------------------------------------------
// The heap check on the real allocator's heaps.
// ---------------------------------------------------------------------------
std::vector<char> heap_bytes() {
    TestHeap *t = TestHeap::current;
    // Sized once and copied into: gcc 12 at -O3 sees a false overflow in a
    // vector grown by insert.
    std::vector<char> v(sizeof qx_arena + t->used);
    std::memcpy(v.data(), &qx_arena, sizeof qx_arena);
    std::memcpy(v.data() + sizeof qx_arena, t->buf, t->used);
    return v;
}

// A workload that promotes three quick classes, lets one of them give its
// only holding block back, leaves free slots and free blocks of many sizes.
void quick_workload(std::vector<void *> &kept) {
    std::vector<void *> tmp;
    for (int i = 0; i < 40; i++) kept.push_back(_malloc(8));   // class 2: a few holding blocks
    for (int i = 0; i < 35; i++) tmp.push_back(_malloc(20));   // class 4: 20 general, one full block
    for (int i = 0; i < 30; i++) kept.push_back(_malloc(30));  // class 5
    for (int i = 0; i < 60; i++) kept.push_back(_malloc(40 + 97 * i % 3000));
    for (void *p : tmp) _free(p);  // ... and its block given back
    for (size_t i = 0; i < kept.size(); i += 3) {
        _free(kept[i]);
        kept[i] = nullptr;
    }
}

TEST(HeapCheckLive, FreshArenaPasses) {
    StaticHeap s(1);
    std::vector<char> before = heap_bytes();
    EXPECT_EQ(fd2_of([] { _malloc_check(); }), "");
    EXPECT_TRUE(before == heap_bytes());
}

TEST(HeapCheckLive, QuickArenasWithAndWithoutHoldingBlocksPass) {
    StaticHeap s(1);
    std::vector<void *> kept;
    quick_workload(kept);
    auto *q = static_cast<qx_qentry_t *>(qx_arena.qx_base);
    ASSERT_NE(q[4].qx_qarena, nullptr);
    ASSERT_EQ(q[4].qx_qarena->qx_allblks, nullptr) << "workload must empty class 4";
    ASSERT_NE(q[2].qx_qarena->qx_freeblks, nullptr);
    std::vector<char> before = heap_bytes();
    EXPECT_EQ(fd2_of([] { _malloc_check(); }), "");
    EXPECT_TRUE(before == heap_bytes()) << "a passing check leaves the heap as it was";
}

TEST(HeapCheckLive, PassesAroundRecycling) {
    StaticHeap s(1);
    std::vector<void *> big;
    for (int i = 0; i < 8; i++) big.push_back(_malloc(40000));
    for (int i = 0; i < 8; i += 2) _free(big[i]);
    _malloc_check();
    _recycle();
    ASSERT_NE(qx_arena.qx_unmaplist, nullptr);
    EXPECT_EQ(fd2_of([] { _malloc_check(); }), "");
    for (int i = 0; i < 4; i++) big.push_back(_malloc(30000));  // served from regions or the heap
    EXPECT_EQ(fd2_of([] { _malloc_check(); }), "");
}

TEST(HeapCheckLive, OverrunIntoFreeBlockFoundInWalk) {
    StaticHeap s(1);
    void *p = _malloc(100);
    void *q = _malloc(100);
    _free(q);
    auto *ph = static_cast<qx_blkhdr_t *>(p) - 1;
    char *next = reinterpret_cast<char *>(ph) + ph->qx_size;
    ASSERT_EQ(qx_classof(next + 16), QX_CLASS_FREE);
    std::memset(next, 'A', 8);  // 8 bytes past the end of p's block
    EXPECT_EXIT(_malloc_check(), testing::KilledBySignal(SIGABRT), rx(panic_text(qx_ck_babhwb, 0x10000017, next, ph)));
}

TEST(HeapCheckLive, OverwrittenSlotOwnerFound) {
    StaticHeap s(1);
    std::vector<void *> v;
    for (int i = 0; i < 25; i++) v.push_back(_malloc(8));
    qx_qarena_t *r = static_cast<qx_qentry_t *>(qx_arena.qx_base)[2].qx_qarena;
    ASSERT_NE(r, nullptr);
    char *slot = static_cast<char *>(v[22]) - 8;
    std::memset(slot, 0, 8);  // an underrun of the slot in front
    EXPECT_EXIT(_malloc_check(), testing::KilledBySignal(SIGABRT),
                rx(panic_text("Bad quick slot : overwrite before allocated mem\n", 0x10000a16, slot, &r->qx_slotsize)));
}

// Debug mode runs the check at the start of the next entry-point call.
TEST(HeapCheckLive, DebugModeCatchesDamageAtNextCall) {
    StaticHeap s(1, [](qx_config_t &c) { c.qx_debug_on = 1; });
    void *p = _malloc(64);
    void *q = _malloc(64);
    _free(q);
    auto *f = reinterpret_cast<qx_freeblk_t *>(static_cast<char *>(q) - 16);
    ASSERT_EQ(qx_classof(q), QX_CLASS_FREE);
    auto *h = reinterpret_cast<qx_flhdr_t *>(f->qx_owner);
    ASSERT_EQ(h->qx_first, f);
    f->qx_prev = f;  // a stale write through a dangling pointer
    (void)p;
    EXPECT_EXIT(_malloc(8), testing::KilledBySignal(SIGABRT),
                rx(panic_text(qx_ck_flbc1, 0x10000004, &h->qx_first, &f->qx_prev)));
}

}  // namespace
