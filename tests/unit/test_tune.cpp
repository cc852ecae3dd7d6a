// Configuration loading, verification, mallopt and statistics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qx_fixture.h"
#include "qx_platform.h"

namespace {

/* Verification of c: the text it printed, its result and the field it
 * reported (as an offset into the record, -1 for none). */
struct Verdict {
    std::string text;
    int ok;
    long field;
};

// Verification writes its messages to a memory stream, so the text can be compared whole. bad
// starts null and stays null when no rule fails, which becomes field -1; otherwise the pointer's
// distance from the start of c is the offset that OFF gives for the same field.
Verdict verify(qx_config_t &c) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    void *bad = nullptr;
    int ok = __qx_verifyconfig(&c, f, &bad);
    // The stream must be closed before buf and len are read: open_memstream settles both only at a
    // flush or a close.
    fclose(f);
    Verdict v{std::string(buf, len), ok, bad ? long((char *)bad - (char *)&c) : -1};
    // The buffer of open_memstream belongs to the caller; v already holds its own copy of the
    // text.
    free(buf);
    return v;
}

// Rows are numbered from 1, as in MALLOC_CONFIG, so r must be at least 1. The result is a copy: a
// test may change it without touching the built-in table.
qx_config_t row(int r) { return __qx_adfltconfig[r - 1]; }

// The cast gives the offset the signed type of Verdict::field, where -1 means none. The argument
// may be a nested member such as qx_xf[1].qx_szshft.
#define OFF(field) long(offsetof(qx_config_t, field))

// These texts are compared byte for byte, newline included. Where several rules fail, a case joins
// them in the order in which the rules are checked.
const char kMinrmdr[] = "ERROR : qx_minrmdr must greater or equal to 32\n";
const char kQblk[] = "ERROR : qx_qblkmult must be a power of 2\n";
const char kBrk[] = "ERROR : qx_brkmult must be a power of 2\n";
const char kUnmap[] = "ERROR : qx_nunmaplists must be greater than 0\n";
const char kQblkMax[] = "ERROR : qx_qblkmult must be at most 2^^30\n";
const char kTables[] = "ERROR : qx_nqalist and qx_xf[2].qx_flindx must leave the tables below 2 GiB\n";
const char kRegion[] = "ERROR : qx_minrmdr and qx_brkmult must leave the first region below 2 GiB\n";
std::string tierIndex(int k) {
    return "ERROR : qx_xf[" + std::to_string(k) + "].qx_flindx must be greater than the previous qx_flindx\n";
}
// Only the first index is filled in; the ".-1" in the second half is literal text, the same for
// each tier.
std::string tierStep(int k) {
    return "ERROR : 2^^qx_xf[" + std::to_string(k) +
           "].qx_szshft must be greater than 2^^qx_xf[.-1]qx_szshft*qx_flindx\n";
}

}  // namespace

// Rows 3 and 4 carry a qx_minrmdr of 16, below the 32 that verification asks for, so two of the
// built-in rows fail it as they stand. The other three must pass in silence.
TEST(Verify, BuiltInRows) {
    for (int r = 1; r <= 5; r++) {
        qx_config_t c = row(r);
        Verdict v = verify(c);
        if (r == 3 || r == 4) {
            EXPECT_EQ(v.text, kMinrmdr) << r;
            EXPECT_EQ(v.ok, 0) << r;
            EXPECT_EQ(v.field, OFF(qx_minrmdr)) << r;
        } else {
            EXPECT_EQ(v.text, "") << r;
            EXPECT_EQ(v.ok, 1) << r;
            EXPECT_EQ(v.field, -1) << r;
        }
        // __qx_verifyconfig gets a writable record, so this compares it with the table to show
        // that judging a record does not adjust it.
        EXPECT_EQ(std::memcmp(&c, &__qx_adfltconfig[r - 1], sizeof c), 0) << "record left unchanged";
    }
}

// Each case changes a fresh copy of row 1 and gives the whole output expected. Checking goes on
// after a failure: each broken rule prints its line, and the reported field is that of the last
// one.
TEST(Verify, RulesMessagesAndLastBadField) {
    struct Case {
        const char *what;
        void (*mutate)(qx_config_t &);
        std::string text;
        long field; /* -1: passes */
    } cases[] = {
        {"qblkmult 0", [](qx_config_t &c) { c.qx_qblkmult = 0; }, kQblk, OFF(qx_qblkmult)},
        /* a power of two, but every holding block would be 2^63 bytes */
        {"qblkmult bit 63", [](qx_config_t &c) { c.qx_qblkmult = uint64_t(1) << 63; }, kQblkMax, OFF(qx_qblkmult)},
        {"nszmult 24", [](qx_config_t &c) { c.qx_nszmult = 24; }, "ERROR : qx_nszmult must be a power of 2\n",
         OFF(qx_nszmult)},
        {"rules 2 and 4",
         [](qx_config_t &c) {
             // 3 and 12288 (3 x 4096) each have two bits set, so both power-of-two rules fail.
             // Both texts appear, and the field is that of the later rule, qx_brkmult.
             c.qx_qblkmult = 3;
             c.qx_brkmult = 12288;
         },
         std::string(kQblk) + kBrk, OFF(qx_brkmult)},
        {"minrmdr 31", [](qx_config_t &c) { c.qx_minrmdr = 31; }, kMinrmdr, OFF(qx_minrmdr)},
        {"next step equals span",
         [](qx_config_t &c) {
             // Tier 0 spans 128 lists x 2^5 = 4096 bytes, and tier 1 steps by 2^12 = 4096. A step
             // equal to the span before it passes.
             c.qx_xf[0] = {128, 5};
             c.qx_xf[1] = {130, 12};
             c.qx_xf[2] = {132, 20};
         },
         "", -1},
        {"next step below span",
         [](qx_config_t &c) {
             // The same span of 4096 against a step of 2^11 = 2048: tier 1 fails. Tier 2's step of
             // 2^20 is still large enough, so there is a single message.
             c.qx_xf[0] = {128, 5};
             c.qx_xf[1] = {130, 11};
             c.qx_xf[2] = {132, 20};
         },
         tierStep(1), OFF(qx_xf[1].qx_szshft)},
        /* a tier whose step failed still spans step x count for the next */
        {"steps below span twice",
         [](qx_config_t &c) {
             c.qx_xf[1].qx_szshft = 5;
             c.qx_xf[2].qx_szshft = 6;
         },
         tierStep(1) + tierStep(2), OFF(qx_xf[2].qx_szshft)},
        {"tier 2 equal bound", [](qx_config_t &c) { c.qx_xf[2].qx_flindx = 127; }, tierIndex(2),
         OFF(qx_xf[2].qx_flindx)},
        {"tier 0 bound 0",
         [](qx_config_t &c) {
             // The first bound has no tier before it and must be above 0. The other two are set so
             // that the bounds still rise (0, 7, 9), which leaves tier 0 as the only one reported.
             c.qx_xf[0].qx_flindx = 0;
             c.qx_xf[1].qx_flindx = 7;
             c.qx_xf[2].qx_flindx = 9;
         },
         tierIndex(0), OFF(qx_xf[0].qx_flindx)},
        {"unmap lists last",
         [](qx_config_t &c) {
             c.qx_minrmdr = 0;
             c.qx_nunmaplists = 0;
         },
         std::string(kMinrmdr) + kUnmap, OFF(qx_nunmaplists)},
        /* Past the 32-bit arithmetic: each of these wraps into a passing
         * value when computed in 32 bits, and would break the table. */
        {"step shift 31", [](qx_config_t &c) { c.qx_xf[2].qx_szshft = 31; }, tierStep(2), OFF(qx_xf[2].qx_szshft)},
        {"step shift 64", [](qx_config_t &c) { c.qx_xf[0].qx_szshft = 64; }, tierStep(0), OFF(qx_xf[0].qx_szshft)},
        {"span 2^32",
         [](qx_config_t &c) {
             // 64 x 2^26 is 2^32, which is 0 in 32 bits and would let any following step pass.
             // Computed in 64 bits it is far above tier 1's step.
             c.qx_xf[0] = {64, 26};
         },
         tierStep(1), OFF(qx_xf[1].qx_szshft)},
        {"bound with high bits", [](qx_config_t &c) { c.qx_xf[0].qx_flindx += uint64_t(1) << 32; },
         tierIndex(0) + tierIndex(1), OFF(qx_xf[1].qx_flindx)},
        {"grain shift 2", [](qx_config_t &c) { c.qx_asizshft = 2; }, "ERROR : qx_asizshft must be between 3 and 10\n",
         OFF(qx_asizshft)},
        {"grain shift 64", [](qx_config_t &c) { c.qx_asizshft = 64; }, "ERROR : qx_asizshft must be between 3 and 10\n",
         OFF(qx_asizshft)},
        {"grain shift 10", [](qx_config_t &c) { c.qx_asizshft = 10; }, "", -1},
        /* Sizes the creation or every later allocation could not get: the
         * tables and the first region are 32-bit counts.  Row 1's first
         * region is lead + 144 bytes rounded to 8192, its tables 6240 bytes
         * of list headers and 16 per quick class: 134216815 classes make it
         * 2^31 - 8192 bytes, one more 2^31. */
        {"region at the bound", [](qx_config_t &c) { c.qx_nqalist = 134216815; }, "", -1},
        {"region past the bound", [](qx_config_t &c) { c.qx_nqalist = 134216816; }, kRegion, OFF(qx_minrmdr)},
        {"tables past the bound", [](qx_config_t &c) { c.qx_nqalist = (uint64_t(1) << 27) - 390; }, kTables,
         OFF(qx_nqalist)},
        {"list count past the tables", [](qx_config_t &c) { c.qx_xf[2].qx_flindx = 0x7ffffff0; }, kTables,
         OFF(qx_xf[2].qx_flindx)},
        {"minrmdr past the region", [](qx_config_t &c) { c.qx_minrmdr = uint64_t(1) << 30; }, kRegion, OFF(qx_minrmdr)},
        {"minrmdr wraps", [](qx_config_t &c) { c.qx_minrmdr = UINT64_MAX; }, kRegion, OFF(qx_minrmdr)},
        {"brkmult 2^30", [](qx_config_t &c) { c.qx_brkmult = uint64_t(1) << 30; }, "", -1},
        {"brkmult 2^31", [](qx_config_t &c) { c.qx_brkmult = uint64_t(1) << 31; }, kRegion, OFF(qx_brkmult)},
        {"nszmult 2^30", [](qx_config_t &c) { c.qx_nszmult = uint64_t(1) << 30; }, "", -1},
        {"nszmult 2^31", [](qx_config_t &c) { c.qx_nszmult = uint64_t(1) << 31; },
         "ERROR : qx_nszmult must be at most 2^^30\n", OFF(qx_nszmult)},
        {"qblkmult 2^31 and unmap lists",
         [](qx_config_t &c) {
             // 2^31 is a power of two, so it passes that rule and fails the separate limit of
             // 2^30. The unmap list rule is still checked afterwards and supplies the field.
             c.qx_qblkmult = uint64_t(1) << 31;
             c.qx_nunmaplists = 0;
         },
         std::string(kQblkMax) + kUnmap, OFF(qx_nunmaplists)},
    };
    for (const Case &k : cases) {
        // A new copy for each case, so that one mutation does not carry over into the next.
        qx_config_t c = row(1);
        k.mutate(c);
        Verdict v = verify(c);
        EXPECT_EQ(v.text, k.text) << k.what;
        EXPECT_EQ(v.ok, k.field < 0 ? 1 : 0) << k.what;
        EXPECT_EQ(v.field, k.field) << k.what;
    }
}

// Without a stream the messages go to stderr, and without a place for the bad field the result
// alone is returned.
TEST(Verify, NullArgumentsAndPowerCount) {
    qx_config_t c = row(3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(__qx_verifyconfig(&c, nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kMinrmdr);

    // A known non-null value, so that a store of null on success would show as well as a store of
    // a field.
    void *bad = &c; /* left alone when every rule holds */
    c = row(1);
    EXPECT_EQ(__qx_verifyconfig(&c, nullptr, &bad), 1);
    EXPECT_EQ(bad, &c);

    // The extremes of a 64-bit word. A count that looked at the low 32 bits alone would give 32
    // instead of 64, and 1 instead of 2 for the word with its top and bottom bits set.
    EXPECT_EQ(qx_numbitsset(0), 0);
    EXPECT_EQ(qx_numbitsset(~uint64_t(0)), 64);
    EXPECT_EQ(qx_numbitsset(uint64_t(1) << 63 | 1), 2);
}

/* ------------------------------------------------------------------------
 * Loading.
 * ------------------------------------------------------------------------ */
namespace {

/* A fresh arena loaded with MALLOC_CONFIG = env (unset for null), as at the
 * first load of a process. */
struct Loaded {
    // Zeroed, so qx_cfgloaded is 0; with that flag set, qx_setdfltconfig would leave the arena as
    // it is.
    qx_arena_t a{};
    explicit Loaded(const char *env) {
        if (env)
            setenv("MALLOC_CONFIG", env, 1);
        else
            unsetenv("MALLOC_CONFIG");
        // The environment is read once per process. Without this reset, each Loaded after the
        // first would not see its own MALLOC_CONFIG.
        qx_optloaded = 0;
        qx_optindex = 0;
        qx_setdfltconfig(&a);
    }
};

}  // namespace

// The number may have leading space and a sign, and text after it is ignored. Zero or no number
// gives the default row; a negative one or one above 5 gives the last row. 4294967298 is 2^32 + 2:
// cut to 32 bits it would wrongly pick row 2, so the expected row is 5.
TEST(Loading, RowChoice) {
    struct Case {
        const char *env;
        int row;
    } cases[] = {
        {nullptr, 1},
        {"2", 2},
        {" +4junk", 4},
        {"0", 1},
        {"abc", 1},
        {"", 1},
        {":qx_maxsrch=7", 1},
        {"5", 5},
        {"6", 5},
        {"-1", 5},
        {"99999999999999999999", 5},
        {"-99999999999999999999", 5},
        {"4294967298", 5},
    };
    for (const Case &k : cases) {
        Loaded l(k.env);
        qx_config_t want = row(k.row);
        // The one case here that starts with a colon also carries an item, which applies on top of
        // the default row.
        if (k.env && k.env[0] == ':') want.qx_maxsrch = 7;
        EXPECT_EQ(std::memcmp(&l.a.qx_config, &want, sizeof want), 0) << (k.env ? k.env : "(unset)");
        EXPECT_EQ(l.a.qx_cfgloaded, 1);
    }
}

// The count of quick classes tells the rows apart: 5, 33, 7, 64 and 16 for rows 1 to 5. With the
// default number at 2, an unset variable and "0" both give row 2, while "3" still names its own
// row.
TEST(Loading, DefaultNumberAndRowCount) {
    _qx_defaultoptions = 2;
    EXPECT_EQ(Loaded(nullptr).a.qx_config.qx_nqalist, 33u);
    EXPECT_EQ(Loaded("0").a.qx_config.qx_nqalist, 33u);
    EXPECT_EQ(Loaded("3").a.qx_config.qx_nqalist, 7u);
    _qx_defaultoptions = -3; /* negative: the last row */
    EXPECT_EQ(Loaded(nullptr).a.qx_config.qx_nqalist, 16u);
    // These are globals of the process, so each is set back to its built-in value before it can
    // change the row that later loads choose.
    _qx_defaultoptions = 0;

    _qx_nadfltconfig = 3; /* a number above the count takes the last row */
    EXPECT_EQ(Loaded("4").a.qx_config.qx_nqalist, 7u);
    EXPECT_EQ(Loaded("3").a.qx_config.qx_nqalist, 7u);
    EXPECT_EQ(Loaded("2").a.qx_config.qx_nqalist, 33u);
    // A count of 0 leaves no row to clamp to: "4" then gives row 1, with its 5 classes, and not an
    // entry before the table.
    _qx_nadfltconfig = 0; /* no valid count: never below the table */
    EXPECT_EQ(Loaded("4").a.qx_config.qx_nqalist, 5u);
    _qx_nadfltconfig = 5;
}

TEST(Loading, ItemsNumbersAndWidths) {
    struct Case {
        const char *env;
        void (*expect)(qx_config_t &);
        int row;
    } cases[] = {
        {"2:qx_maxsrch=0x40", [](qx_config_t &c) { c.qx_maxsrch = 64; }, 2},
        {"2:qx_maxsrch=010", [](qx_config_t &c) { c.qx_maxsrch = 8; }, 2},
        {"2:qx_maxsrch=", [](qx_config_t &c) { c.qx_maxsrch = 0; }, 2},
        {"3:qx_minrmdr=32", [](qx_config_t &c) { c.qx_minrmdr = 32; }, 3},
        /* capitals, a leading space, an unknown key and an empty item are
         * skipped; the items after them still apply */
        {"1:QX_MAXSRCH=5: qx_maxsrch=6:qx_nokey=1::qx_brkmult=16384 and more text:qx_clronfree=300",
         [](qx_config_t &c) {
             // A number ends at the first character that cannot belong to it, so "16384 and more
             // text" gives 16384. The field for 300 is one byte wide and keeps 300 - 256 = 44.
             c.qx_brkmult = 16384;
             c.qx_clronfree = 44;
         },
         1},
        {"qx_maxsrch=100", [](qx_config_t &) {}, 1},
        {"1:qx_maxsrch=5:qx_maxsrch=9", [](qx_config_t &c) { c.qx_maxsrch = 9; }, 1},
        {"1:qx_ntopromo=-1:qx_minrmdr=-1:qx_asizshft=0x100000003",
         [](qx_config_t &c) {
             // -1 fills a field to its own width: 32 bits for qx_ntopromo, 64 for qx_minrmdr. The
             // shift 0x100000003 keeps its low 32 bits, 3, which is row 1's value already, so it
             // needs no line here.
             c.qx_ntopromo = 0xffffffffu;
             c.qx_minrmdr = ~uint64_t(0);
         },
         1},
        {"1:qx_valclronfree=-1:qx_reportrecy=0x101",
         [](qx_config_t &c) {
             // Both fields are one byte wide: -1 becomes 0xff and 0x101 becomes 1.
             c.qx_valclronfree = 0xff;
             c.qx_reportrecy = 1;
         },
         1},
        {"1:qx_gcthresh=99999999999999999999999", [](qx_config_t &c) { c.qx_gcthresh = INT64_MAX; }, 1},
    };
    for (const Case &k : cases) {
        Loaded l(k.env);
        qx_config_t want = row(k.row);
        k.expect(want);
        // Comparing the whole record also catches a store wider than its field, which would spill
        // into the neighbour.
        EXPECT_EQ(std::memcmp(&l.a.qx_config, &want, sizeof want), 0) << k.env;
    }
}

// Each key gets its own place in the list as its value, so a key that reaches the wrong field
// shows up by number. Many of the values would fail verification; loading stores them without
// judging them. A grain of 2^2 = 4 stays below the qx_nszmult of 8, so the multiple is not raised
// and key 8 reads back as given.
TEST(Loading, EveryKeyReachesItsField) {
    Loaded l("1:qx_ntopromo=1:qx_asizshft=2:qx_nqalist=3:qx_maxslots=4:qx_minslots=5:qx_adjfactor=6"
             ":qx_qblkmult=7:qx_nszmult=8:qx_xf[0].qx_flindx=9:qx_xf[0].qx_szshft=10:qx_xf[1].qx_flindx=11"
             ":qx_xf[1].qx_szshft=12:qx_xf[2].qx_flindx=13:qx_xf[2].qx_szshft=14:qx_zeromalloc=15"
             ":qx_maxsrch=16:qx_brkmult=17:qx_minrmdr=18:qx_gcthresh=19:qx_missthrash=20:qx_flsearh=21"
             ":qx_reallthrsh=22:qx_nunmaplists=23:qx_szunmapshift=24:qx_unmapalign=25:qx_minunmapsize=26"
             ":qx_minunmapsrch=27:qx_minfreerecy=28:qx_debug_on=29:qx_abort_badfree=30:qx_clronfree=31"
             ":qx_valclronfree=32:qx_reportrecy=33");
    const qx_config_t &c = l.a.qx_config;
    // The order here must match the order of the keys in the string above, since the loop compares
    // by position alone. A new key has to be added in both places, and the count of 33 raised.
    uint64_t got[] = {c.qx_ntopromo,        uint64_t(c.qx_asizshft),
                      c.qx_nqalist,         c.qx_maxslots,
                      c.qx_minslots,        c.qx_adjfactor,
                      c.qx_qblkmult,        c.qx_nszmult,
                      c.qx_xf[0].qx_flindx, c.qx_xf[0].qx_szshft,
                      c.qx_xf[1].qx_flindx, c.qx_xf[1].qx_szshft,
                      c.qx_xf[2].qx_flindx, c.qx_xf[2].qx_szshft,
                      c.qx_zeromalloc,      c.qx_maxsrch,
                      c.qx_brkmult,         c.qx_minrmdr,
                      c.qx_gcthresh,        c.qx_missthrash,
                      c.qx_flsearh,         c.qx_reallthrsh,
                      c.qx_nunmaplists,     c.qx_szunmapshift,
                      c.qx_unmapalign,      c.qx_minunmapsize,
                      c.qx_minunmapsrch,    c.qx_minfreerecy,
                      c.qx_debug_on,        c.qx_abort_badfree,
                      c.qx_clronfree,       c.qx_valclronfree,
                      c.qx_reportrecy};
    for (uint64_t i = 0; i < 33; i++) EXPECT_EQ(got[i], i + 1) << "key " << i + 1;
    for (uint8_t byte : c.qx_reserved) EXPECT_EQ(byte, 0);
}

// Loading derives the grain as 2^qx_asizshft and the quick limit as classes x grain - 8, the 8
// being a slot's header. Row 2 gives 33 x 8 - 8 = 256, row 4 gives 64 x 16 - 8 = 1016. With no
// classes the limit is 0, not -8.
TEST(Loading, DerivedGrainAndSizeMultiple) {
    struct Case {
        const char *env;
        int64_t grain, maxfast;
        uint64_t nszmult;
    } cases[] = {
        {nullptr, 8, 32, 8},
        {"2", 8, 256, 16},
        {"4", 16, 1016, 2048},
        {"1:qx_nqalist=0", 8, 0, 8},
        /* a grain above the size multiple raises the multiple */
        {"1:qx_asizshft=4", 16, 72, 16},
        {"2:qx_asizshft=6", 64, 33 * 64 - 8, 64},
        /* an exponent the shift cannot take leaves no grain (refused later) */
        {"1:qx_asizshft=70", 0, 0, 8},
        /* a multiple that is no power of two is left for verification */
        {"1:qx_nszmult=3", 8, 32, 3},
        {"1:qx_nszmult=0", 8, 32, 0},
    };
    for (const Case &k : cases) {
        Loaded l(k.env);
        EXPECT_EQ(l.a.qx_grain, k.grain) << (k.env ? k.env : "(unset)");
        EXPECT_EQ(l.a.qx_maxfast, k.maxfast) << (k.env ? k.env : "(unset)");
        EXPECT_EQ(l.a.qx_config.qx_nszmult, k.nszmult) << (k.env ? k.env : "(unset)");
    }
}

TEST(Loading, OncePerArenaAndOverridesOncePerProcess) {
    setenv("MALLOC_CONFIG", "2:qx_maxsrch=99", 1);
    // Marks the options as unread, so that the first of the two loads reads the string set above.
    qx_optloaded = 0;
    qx_arena_t first{}, second{};
    qx_setdfltconfig(&first);
    EXPECT_EQ(first.qx_config.qx_maxsrch, 99u);

    first.qx_config.qx_maxsrch = 7; /* a loaded arena is never loaded again */
    qx_setdfltconfig(&first);
    EXPECT_EQ(first.qx_config.qx_maxsrch, 7u);

    setenv("MALLOC_CONFIG", "4", 1); /* read once per process */
    qx_setdfltconfig(&second);
    // The second arena gets row 2: the number from the first reading is remembered, and the later
    // "4" is not seen. The override qx_maxsrch=99 went to the first arena and is not applied
    // again.
    qx_config_t want = row(2);
    EXPECT_EQ(std::memcmp(&second.qx_config, &want, sizeof want), 0);

    const char *s = "untouched";
    // Once the options have been read, qx_getoptions returns 1 and leaves the caller's pointer
    // alone.
    EXPECT_EQ(qx_getoptions(&s), 1);
    EXPECT_STREQ(s, "untouched");
}

/* ------------------------------------------------------------------------
 * mallopt on the library's own arena.
 * ------------------------------------------------------------------------ */
namespace {

/* Configuration 1 exactly as the table has it: the host defaults'
 * keys set back to the row's values, the row named so no tuning applies. */
const char kRow1[] = "1:qx_asizshft=3:qx_zeromalloc=0";

/* The library's arena as before the first allocation of a process. */
void fresh(const char *env = kRow1) {
    // Zeroing the record clears qx_cfgloaded, qx_inited and qx_base together, so the next _mallopt
    // loads the configuration again and takes the path before creation.
    std::memset(&qx_arena, 0, sizeof qx_arena);
    if (env)
        setenv("MALLOC_CONFIG", env, 1);
    else
        unsetenv("MALLOC_CONFIG");
    qx_optloaded = 0;
}

// Doubling makes the hook's result differ from its argument, so a test can tell which of the two
// was stored.
int64_t hook_twice(int64_t arg) { return arg * 2; }
int64_t hook_zero(int64_t) { return 0; }

}  // namespace

// Command 3 sets the grain: powers of two from 8 to 1024 are taken, anything else leaves the
// loaded row. The class count is worked out again from the old quick limit, 32 in row 1: a grain
// of 16 gives 32 / 16 = 2 classes and a limit of 2 x 16 - 8 = 24. Even the unchanged grain of 8
// goes from 5 classes to 32 / 8 = 4. A size multiple below the new grain is raised to it.
TEST(Mallopt, GrainBeforeCreation) {
    struct Case {
        int64_t value;
        int result;
        int64_t grain;
        int32_t shift;
        uint64_t nqalist;
        int64_t maxfast;
        uint64_t nszmult;
    } cases[] = {
        {16, 0, 16, 4, 2, 24, 16},       {8, 0, 8, 3, 4, 24, 8},
        {4, -1, 8, 3, 5, 32, 8}, /* a slot header would misalign every slot */
        {1024, 0, 1024, 10, 0, 0, 1024}, {0x100000010, 0, 16, 4, 2, 24, 16}, /* low 32 bits */
        {12, -1, 8, 3, 5, 32, 8},        {2048, -1, 8, 3, 5, 32, 8},
        {2, -1, 8, 3, 5, 32, 8},         {-16, -1, 8, 3, 5, 32, 8},
    };
    for (const Case &k : cases) {
        fresh();
        EXPECT_EQ(_mallopt(3, k.value), k.result) << k.value;
        EXPECT_EQ(qx_arena.qx_grain, k.grain) << k.value;
        EXPECT_EQ(qx_arena.qx_config.qx_asizshft, k.shift) << k.value;
        EXPECT_EQ(qx_arena.qx_config.qx_nqalist, k.nqalist) << k.value;
        EXPECT_EQ(qx_arena.qx_maxfast, k.maxfast) << k.value;
        EXPECT_EQ(qx_arena.qx_config.qx_nszmult, k.nszmult) << k.value;
    }
}

// Command 1 takes a limit in bytes and turns it into classes by dividing by the grain, rounding
// down: 71 / 8 = 8 classes, limit 8 x 8 - 8 = 56. One class leaves a limit of 0, and a negative
// value means no classes. A refused value leaves row 1's 5 classes.
TEST(Mallopt, QuickLimitBeforeCreation) {
    struct Case {
        int64_t value;
        int result;
        uint64_t nqalist;
        int64_t maxfast;
    } cases[] = {
        {64, 0, 8, 56},
        {71, 0, 8, 56},
        {8, 0, 1, 0},
        {4, 0, 0, 0},
        {-64, 0, 0, 0},
        /* a class count whose quick-slot table cannot be laid out */
        {int64_t(1) << 40, -1, 5, 32},
        {INT64_MAX, -1, 5, 32},
    };
    for (const Case &k : cases) {
        fresh();
        EXPECT_EQ(_mallopt(1, k.value), k.result) << k.value;
        EXPECT_EQ(qx_arena.qx_config.qx_nqalist, k.nqalist) << k.value;
        EXPECT_EQ(qx_arena.qx_maxfast, k.maxfast) << k.value;
    }
    // Row 4 has a grain of 16, so the same 64 bytes make 4 classes, and the limit is again 4 x 16
    // - 8 = 56.
    fresh("4"); /* the shift is the loaded grain's */
    EXPECT_EQ(_mallopt(1, 64), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_nqalist, 4u);
    EXPECT_EQ(qx_arena.qx_maxfast, 56);
}

TEST(Mallopt, StoredWordsAndWidths) {
    fresh();
    // The value is cut to its low 32 bits: 0x32 is 50.
    EXPECT_EQ(_mallopt(2, 0x100000032), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_maxslots, 50u);
    EXPECT_EQ(_mallopt(2, 0), -1); /* a holding block needs a slot */
    EXPECT_EQ(qx_arena.qx_config.qx_maxslots, 50u);
    EXPECT_EQ(_mallopt(5, 3), 0); /* judged by verification at creation */
    EXPECT_EQ(qx_arena.qx_config.qx_brkmult, 3u);
    // The low 32 bits are widened with their sign, so -1 fills all 64 bits, while 0x700000005
    // below becomes 5.
    EXPECT_EQ(_mallopt(6, -1), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_maxsrch, ~uint64_t(0));
    EXPECT_EQ(_mallopt(6, 0x700000005), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_maxsrch, 5u);

    // No heap has been created here, so the flag is raised by hand; otherwise it would be 0
    // already and a command that clears it could not be seen.
    qx_setfastok(&qx_arena, 1);
    EXPECT_EQ(_mallopt(100, 0), 0);
    EXPECT_EQ(qx_arena.qx_fastok, 1) << "turning checks off leaves the flag";
    // The low 32 bits are 0, so this turns checks off, not on.
    EXPECT_EQ(_mallopt(100, 0x100000000), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_debug_on, 0u);
    EXPECT_EQ(_mallopt(100, 1), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_debug_on, 1u);
    EXPECT_EQ(qx_arena.qx_fastok, 0);

    qx_setfastok(&qx_arena, 1);
    // The low byte, 0xa5, is the fill value. The bits above it hold 3, and the switch is stored as
    // 1.
    EXPECT_EQ(_mallopt(104, 0x3a5), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_clronfree, 1);
    EXPECT_EQ(qx_arena.qx_config.qx_valclronfree, 0xa5);
    EXPECT_EQ(qx_arena.qx_fastok, 0);

    // This command keeps all 64 bits; cut to 32 the value would be 5.
    EXPECT_EQ(_mallopt(201, INT64_MIN + 5), 0);
    EXPECT_EQ(qx_arena.qx_mapuser, INT64_MIN + 5);
}

// Command 8 ignores its value and passes qx_nlockarg to the hook: 21 gives 42 whatever the caller
// sent. It needs both an argument and a hook. Command 200 stores a lock word directly and clears
// the argument, so a later command 8 is refused and the word stays.
TEST(Mallopt, LockHook) {
    fresh();
    EXPECT_EQ(_mallopt(8, 0), -1) << "no lock argument";
    qx_arena.qx_nlockarg = 21;
    EXPECT_EQ(_mallopt(8, 0), -1) << "no hook installed";
    qx_os_nlock = hook_twice;
    EXPECT_EQ(_mallopt(8, 12345), 0);
    EXPECT_EQ(qx_arena.qx_nlock, 42);
    qx_os_nlock = hook_zero;
    EXPECT_EQ(_mallopt(8, 0), -1);
    EXPECT_EQ(qx_arena.qx_nlock, 0) << "a zero result is stored";
    qx_os_nlock = hook_twice;
    EXPECT_EQ(_mallopt(200, -7), 0);
    EXPECT_EQ(qx_arena.qx_nlockarg, 0);
    EXPECT_EQ(qx_arena.qx_nlock, -7);
    EXPECT_EQ(_mallopt(8, 0), -1);
    EXPECT_EQ(qx_arena.qx_nlock, -7);
    // The hook is a global of the process and must not stay installed for the tests that follow.
    qx_os_nlock = nullptr;
}

TEST(Mallopt, UnsupportedCommandsStillLoad) {
    // The numbers lie around those that the other tests use (1, 2, 3, 5, 6, 8, 100, 104, 200,
    // 201), and 64 is a value that several of those accept, so the refusal comes from the command
    // itself.
    for (int cmd : {0, -1, 4, 7, 9, 99, 101, 103, 105, 199, 202, 1000}) {
        // The two keys repeat row 2's shift and zeromalloc so that the host items do not replace
        // them; the record can then be compared with the row directly.
        fresh("2:qx_asizshft=3:qx_zeromalloc=0");
        EXPECT_EQ(_mallopt(cmd, 64), -1) << cmd;
        EXPECT_EQ(qx_arena.qx_cfgloaded, 1) << cmd;
        qx_config_t want = row(2);
        EXPECT_EQ(std::memcmp(&qx_arena.qx_config, &want, sizeof want), 0) << cmd;
        EXPECT_EQ(qx_arena.qx_maxfast, 256) << cmd;
    }
}

/* The process's arena takes the host items over the loaded row unless
 * MALLOC_CONFIG sets the key; the tuning items only when no row is named.
 * mallopt sees the values in force.  An explicit arena gets the row. */
TEST(HostDefaults, ProcessArenaOnly) {
    struct Case {
        const char *env;
        int row;
        int64_t shift, zeromalloc;
        uint64_t nqalist, missthrash;
        // Follows from the class count and the grain: 288 x 16 - 8 = 4600, or 288 x 8 - 8 = 2296
        // when the shift is set back to 3.
        int64_t maxfast;
        bool tiers; /* the host items' size tiers in place of the row's */
    } cases[] = {
        {nullptr, 1, 4, 1, 288, 1000, 4600, true},
        {"", 1, 4, 1, 288, 1000, 4600, true},
        {":qx_maxsrch=7", 1, 4, 1, 288, 1000, 4600, true},
        {":qx_asizshft=3", 1, 3, 1, 288, 1000, 2296, true},
        {":qx_zeromalloc=0:qx_nqalist=5", 1, 4, 0, 5, 1000, 72, true},
        {":qx_missthrash=6:qx_asizshft=3:qx_zeromalloc=0", 1, 3, 0, 288, 6, 2296, true},
        {":qx_xf[2].qx_szshft=15", 1, 4, 1, 288, 1000, 4600, false}, /* one tier key: no tier item */
        {"1", 1, 4, 1, 5, 6, 72, false},
        {"2", 2, 4, 1, 33, 10, 520, false},
        {"5:qx_asizshft=3", 5, 3, 1, 16, 5, 120, false},
        {"0", 1, 4, 1, 5, 6, 72, false}, /* a number field, even one reading as none */
    };
    for (const Case &k : cases) {
        fresh(k.env);
        const char *what = k.env ? k.env : "(unset)";
        EXPECT_EQ(_mallopt(6, 20), 0) << what; /* loads, then stores qx_maxsrch */
        const qx_config_t &c = qx_arena.qx_config;
        EXPECT_EQ(int64_t(c.qx_asizshft), k.shift) << what;
        EXPECT_EQ(qx_arena.qx_grain, int64_t(1) << k.shift) << what;
        EXPECT_EQ(int64_t(c.qx_zeromalloc), k.zeromalloc) << what;
        EXPECT_EQ(c.qx_nqalist, k.nqalist) << what;
        EXPECT_EQ(c.qx_missthrash, k.missthrash) << what;
        EXPECT_EQ(qx_arena.qx_maxfast, k.maxfast) << what;
        /* The geometry beyond the record goes with the tuning items. */
        bool tuning = !k.env || k.env[0] == '\0' || k.env[0] == ':';
        EXPECT_EQ(qx_arena.qx_flbitmap, tuning ? 1 : 0) << what;
        EXPECT_EQ(qx_arena.qx_qlinear, tuning ? 33u : 0u) << what;
        EXPECT_EQ(qx_arena.qx_qblkcap, tuning ? 16384u : 0u) << what;
        // Row 1's multiple of 8 is raised when the host grain of 16 is in force, so the exact
        // value depends on the case and a lower bound is checked.
        EXPECT_GE(c.qx_nszmult, uint64_t(qx_arena.qx_grain)) << what;
        /* A bad free is warned of under the host defaults, as the row has
         * it (ignored) under a row named by number. */
        EXPECT_EQ(c.qx_abort_badfree, tuning ? 2u : 0u) << what;
        EXPECT_EQ(qx_arena.qx_hostdflt, tuning ? 1 : 0) << what;
        /* every other field as the row has it */
        qx_config_t want = row(k.row);
        // Fields judged above are copied into the expected record, so the comparison at the end
        // shows that nothing else moved away from the row.
        want.qx_asizshft = c.qx_asizshft;
        want.qx_zeromalloc = c.qx_zeromalloc;
        want.qx_nqalist = c.qx_nqalist;
        want.qx_missthrash = c.qx_missthrash;
        want.qx_nszmult = c.qx_nszmult;
        want.qx_maxsrch = 20;
        want.qx_abort_badfree = c.qx_abort_badfree;
        if (k.tiers) {
            const uint64_t tiers[3][2] = {{120, 4}, {150, 11}, {406, 16}};
            for (int t = 0; t < 3; t++) {
                EXPECT_EQ(c.qx_xf[t].qx_flindx, tiers[t][0]) << what << " tier " << t;
                EXPECT_EQ(c.qx_xf[t].qx_szshft, tiers[t][1]) << what << " tier " << t;
                want.qx_xf[t] = c.qx_xf[t];
            }
        } else if (k.env && std::strstr(k.env, "qx_xf[2].qx_szshft=15")) {
            // One tier key in MALLOC_CONFIG holds back the host tiers as a whole; the rest of the
            // tiers stay the row's, with this one step changed.
            want.qx_xf[2].qx_szshft = 15;
        }
        EXPECT_EQ(std::memcmp(&c, &want, sizeof want), 0) << what;
    }
    /* The same loading on an explicit arena: the row as written. */
    fresh(nullptr);
    Loaded l(nullptr);
    qx_config_t want = row(1);
    EXPECT_EQ(std::memcmp(&l.a.qx_config, &want, sizeof want), 0);
    EXPECT_EQ(l.a.qx_grain, 8);
}

// After creation the tables are laid out for the grain and the class count, so commands 1 and 3
// are refused whatever the value. Commands 2 and 5 still work, but a bad value is refused at once,
// where before creation a qx_brkmult of 3 is stored and left to verification.
TEST(Mallopt, AfterCreation) {
    StaticHeap s(1);
    ASSERT_NE(qx_arena.qx_base, nullptr);
    static qx_arena_t before;
    // Taken before the refused commands and compared byte for byte after them, so even a changed
    // counter or flag would show.
    std::memcpy(&before, &qx_arena, sizeof before);
    for (int64_t v : {int64_t(64), int64_t(8), int64_t(4), int64_t(0)}) {
        EXPECT_EQ(_mallopt(1, v), -1) << v;
        EXPECT_EQ(_mallopt(3, v), -1) << v;
    }
    EXPECT_EQ(_mallopt(5, 3), -1) << "not a power of two";
    EXPECT_EQ(_mallopt(5, 0), -1);
    EXPECT_EQ(_mallopt(2, 0), -1);
    EXPECT_EQ(std::memcmp(&qx_arena, &before, sizeof before), 0) << "refused commands change nothing";

    EXPECT_EQ(_mallopt(2, 50), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_maxslots, 50u);
    EXPECT_EQ(_mallopt(5, 65536), 0);
    EXPECT_EQ(qx_arena.qx_config.qx_brkmult, 65536u);
    // The flag must be 1 here, or the check that turning on debugging clears it would prove
    // nothing.
    ASSERT_EQ(qx_arena.qx_fastok, 1);
    EXPECT_EQ(_mallopt(100, 1), 0);
    EXPECT_EQ(qx_arena.qx_fastok, 0);
}

/* ------------------------------------------------------------------------
 * Statistics.
 * ------------------------------------------------------------------------ */
namespace {
bool zeros(const qx_mallinfo &m) {
    static const qx_mallinfo z{};
    return std::memcmp(&m, &z, sizeof m) == 0;
}
}  // namespace

// Asking for statistics must neither load the configuration nor create the heap; a later mallopt
// can then still set the grain and the quick limit.
TEST(Mallinfo, BeforeCreationZerosAndNoCreation) {
    fresh();
    EXPECT_TRUE(zeros(_qmallinfo()));
    EXPECT_TRUE(zeros(_mallinfo()));
    EXPECT_EQ(qx_arena.qx_inited, 0);
    EXPECT_EQ(qx_arena.qx_cfgloaded, 0);
    EXPECT_EQ(qx_arena.qx_base, nullptr);
}

/* A hand-built quick arena: two holding blocks of one class, with known
 * free slots and busy counts, over a two-block heap. */
TEST(Mallinfo, CountsQuickRecords) {
    fresh();
    alignas(16) static char heap[256];
    static qx_qentry_t table[6];
    // Static storage starts as zeros, so links not set below are null and end their lists.
    static qx_qarena_t r;
    static qx_qhold_t h1, h2;
    static qx_qslot_t s1, s2, s3;
    auto *b0 = reinterpret_cast<qx_blkhdr_t *>(heap);
    auto *b1 = reinterpret_cast<qx_blkhdr_t *>(heap + 64);
    auto *end = reinterpret_cast<qx_blkhdr_t *>(heap + 192);
    // The sizes chain the blocks: 0 + 64 = 64, then 64 + 128 = 192, where the end block lies. The
    // end block stops the walk and is not counted, so ordblks is 2.
    b0->qx_size = 64;
    b1->qx_size = 128;
    end->qx_size = 1;
    qx_arena.qx_firstblk = b0;
    qx_arena.qx_lastblk = end;
    qx_arena.qx_base = table;
    // Marks the arena as created; otherwise the calls would answer with zeros as in the test
    // before.
    qx_arena.qx_inited = 1;
    qx_arena.qx_config.qx_nqalist = 5;
    qx_arena.qx_nbheap = 10000;
    qx_arena.qx_nballoc = 5000;
    qx_arena.qx_nbfreed = 1000; /* U = 4000 */
    qx_arena.qx_nbqalloc = 700;
    qx_arena.qx_nbqfreed = 100; /* Q = 600 */
    table[5].qx_qarena = &r;    /* the highest class is walked too */
    r.qx_slotsize = 24;
    r.qx_allblks = &h1;
    h1.qx_anext = &h2;
    h1.qx_nbusy = 3;
    h2.qx_nbusy = 4;
    r.qx_freeblks = &h2; /* h2 has three free slots, h1 none */
    h2.qx_freeslot = &s1;
    s1.qx_snext = &s2;
    s2.qx_snext = &s3;

    qx_mallinfo q = _qmallinfo();
    // Quick memory is 700 - 100 = 600. General memory in use is 5000 - 1000 less those 600, so
    // 3400, and the free part is 10000 - 4000 = 6000.
    EXPECT_EQ(q.arena, 10000u);
    EXPECT_EQ(q.usmblks, 600u);
    EXPECT_EQ(q.uordblks, 3400u);
    EXPECT_EQ(q.fordblks, 6000u);
    EXPECT_EQ(q.ordblks + q.smblks + q.hblks + q.hblkhd + q.fsmblks + q.keepcost, 0u);

    qx_mallinfo m = _mallinfo();
    EXPECT_EQ(m.arena, q.arena);
    EXPECT_EQ(m.ordblks, 2u);
    // Free and busy slots together: 3 on h2's free list, and 3 + 4 busy ones.
    EXPECT_EQ(m.smblks, 3u + 7u);
    EXPECT_EQ(m.hblks, 2u);
    EXPECT_EQ(m.usmblks, 7u * 24);
    EXPECT_EQ(m.fsmblks, 3u * 24);
    // What the holding blocks take beyond their slots: 600 - 168 busy - 72 free = 360 bytes.
    EXPECT_EQ(m.hblkhd, 600u - 7 * 24 - 3 * 24);
    EXPECT_EQ(m.uordblks, q.uordblks);
    EXPECT_EQ(m.fordblks, q.fordblks);
    EXPECT_EQ(m.keepcost, 0u);
    // The arena points at this test's own records, which are no real heap, so it is cleared before
    // another test can use it.
    std::memset(&qx_arena, 0, sizeof qx_arena);
}

// The identities hold at each stage of a real workload: general in use, free and quick bytes add
// up to the arena, and the quick bytes split into overhead, busy slots and free slots.
TEST(Mallinfo, IdentitiesThroughAWorkload) {
    StaticHeap s(1);
    auto check = [](const char *when) {
        qx_mallinfo q = _qmallinfo(), m = _mallinfo();
        EXPECT_EQ(q.uordblks + q.fordblks + q.usmblks, q.arena) << when;
        EXPECT_EQ(m.hblkhd + m.usmblks + m.fsmblks, q.usmblks) << when;
        EXPECT_EQ(m.arena, q.arena) << when;
        EXPECT_EQ(m.uordblks, q.uordblks) << when;
        EXPECT_EQ(m.fordblks, q.fordblks) << when;
        EXPECT_EQ(m.ordblks, heap_blocks(&qx_arena).size()) << when;
        EXPECT_EQ(m.keepcost, 0u) << when;
    };
    /* general blocks only: no quick fields */
    void *big[40];
    // Sizes run from 100 to 100 + 37 x 39 = 1543, all above the quick limit, so no holding block
    // is made yet.
    for (int i = 0; i < 40; i++) big[i] = _malloc(100 + 37 * i);
    qx_mallinfo m = _mallinfo();
    EXPECT_EQ(m.smblks + m.hblks + m.hblkhd + m.usmblks + m.fsmblks, 0u);
    check("general only");

    /* promote a quick class (configuration 1 serves 20 requests generally) */
    void *small[64];
    // 64 requests go well past the 20 served generally, so the last ones, small[63] among them,
    // come from quick slots.
    for (int i = 0; i < 64; i++) small[i] = _malloc(16);
    check("quick blocks in use");
    qx_mallinfo q0 = _qmallinfo(), m0 = _mallinfo();
    ASSERT_GT(m0.hblks, 0u);
    _free(small[63]);
    qx_mallinfo q1 = _qmallinfo(), m1 = _mallinfo();
    EXPECT_EQ(std::memcmp(&q0, &q1, sizeof q0), 0) << "qmallinfo unchanged while the holding block stays";
    ASSERT_GT(m1.fsmblks, m0.fsmblks);
    EXPECT_EQ(m0.usmblks - m1.usmblks, m1.fsmblks - m0.fsmblks) << "one slot moved to the free side";
    check("after one quick free");

    // A fixed seed makes the sequence the same on each run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition.
    uint32_t x = 12345;
    for (int i = 0; i < 2000; i++) {
        x = x * 1103515245 + 12345;
        // The shift leaves at most 24 bits, so the value stays positive as an int and k is a valid
        // index.
        int k = int(x >> 8) % 40;
        _free(big[k]);
        big[k] = _malloc((x >> 16) % 3000);
        // Modulo 63, not 64: small[63] was freed above and must not be freed again. The final loop
        // stops at 63 for the same reason.
        int j = int(x >> 4) % 63;
        _free(small[j]);
        // Sizes from 0 to 39 fall on both sides of the quick limit, so the slots are refilled by
        // quick and general requests alike.
        small[j] = _malloc((x >> 12) % 40);
    }
    check("after the workload");
    for (void *p : big) _free(p);
    for (int i = 0; i < 63; i++) _free(small[i]);
    check("all freed");
}

// Record layouts that are interface, and the built-in table as exported.
TEST(Layout, BuiltInTableRows) {
    EXPECT_EQ(__qx_nadfltconfig, 5);
    EXPECT_EQ(__qx_defaultoptions, 0);
    struct Row {
        // Other tests rest on these numbers: the class counts identify the rows in the loading
        // tests, and the 16 in the last column is why rows 3 and 4 fail verification.
        int row;
        uint64_t grain_shift, nqalist, lists, minrmdr;
    } rows[] = {{1, 3, 5, 129, 32}, {2, 3, 33, 109, 32}, {3, 3, 7, 129, 16}, {4, 4, 64, 110, 16}, {5, 3, 16, 139, 32}};
    for (const Row &r : rows) {
        const qx_config_t &c = __qx_adfltconfig[r.row - 1];
        EXPECT_EQ(uint64_t(c.qx_asizshft), r.grain_shift) << r.row;
        EXPECT_EQ(c.qx_nqalist, r.nqalist) << r.row;
        EXPECT_EQ(c.qx_xf[2].qx_flindx, r.lists) << r.row;
        EXPECT_EQ(c.qx_minrmdr, r.minrmdr) << r.row;
        for (uint8_t byte : c.qx_reserved) EXPECT_EQ(byte, 0);
    }
}
