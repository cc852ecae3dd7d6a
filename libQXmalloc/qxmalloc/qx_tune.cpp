/*
 * qx_tune.cpp - configuration loading, verification, mallopt, statistics.
 *
 * An arena's configuration record is filled once (qx_cfgloaded): a row of
 * the built-in table chosen by the number at the front of MALLOC_CONFIG,
 * then the "key=value" items after it.  The row is chosen once per process
 * (qx_optloaded); the environment text is handed out only with that first
 * choice, so only the first arena loaded sees the overrides.  Loading judges
 * nothing; __qx_verifyconfig judges the result before a heap is laid out on
 * it.  _mallopt loads before it changes anything, so that what it stores
 * before the first allocation is not overwritten by the loading at creation.
 *
 * Invariants kept here for the rest of the allocator:
 *  - qx_grain == 1 << qx_asizshft and qx_maxfast == qx_grain * qx_nqalist - 8
 *    (0 without quick classes) after every load and every mallopt change;
 *  - qx_nszmult >= qx_grain in every record that passes verification, so
 *    every general block size is a multiple of the grain and every
 *    application address stays grain-aligned;
 *  - after creation, the values mallopt may still change (brkmult,
 *    maxslots) keep the properties the heap relies on.
 *
 * Statistics never create the arena: before creation they report zeros.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

extern "C" {

uint8_t qx_optloaded;
uint8_t qx_optindex;

/* ------------------------------------------------------------------------
 * Loading.
 * ------------------------------------------------------------------------ */

/* The 33 keys of MALLOC_CONFIG, in record order: each field name with "=",
 * its offset and the width its value is stored at. */
struct qx_cfgkey_t {
    const char *qx_key;
    uint16_t qx_len;
    uint16_t qx_off;
    uint8_t qx_width;
};

#define QX_KEY(text, field, width)                                                                                     \
    { text "=", sizeof(text), offsetof(qx_config_t, field), width }
static const qx_cfgkey_t qx_cfgkeys[] = {
    QX_KEY("qx_ntopromo", qx_ntopromo, 4),
    QX_KEY("qx_asizshft", qx_asizshft, 4),
    QX_KEY("qx_nqalist", qx_nqalist, 8),
    QX_KEY("qx_maxslots", qx_maxslots, 8),
    QX_KEY("qx_minslots", qx_minslots, 8),
    QX_KEY("qx_adjfactor", qx_adjfactor, 8),
    QX_KEY("qx_qblkmult", qx_qblkmult, 8),
    QX_KEY("qx_nszmult", qx_nszmult, 8),
    QX_KEY("qx_xf[0].qx_flindx", qx_xf[0].qx_flindx, 8),
    QX_KEY("qx_xf[0].qx_szshft", qx_xf[0].qx_szshft, 8),
    QX_KEY("qx_xf[1].qx_flindx", qx_xf[1].qx_flindx, 8),
    QX_KEY("qx_xf[1].qx_szshft", qx_xf[1].qx_szshft, 8),
    QX_KEY("qx_xf[2].qx_flindx", qx_xf[2].qx_flindx, 8),
    QX_KEY("qx_xf[2].qx_szshft", qx_xf[2].qx_szshft, 8),
    QX_KEY("qx_zeromalloc", qx_zeromalloc, 8),
    QX_KEY("qx_maxsrch", qx_maxsrch, 8),
    QX_KEY("qx_brkmult", qx_brkmult, 8),
    QX_KEY("qx_minrmdr", qx_minrmdr, 8),
    QX_KEY("qx_gcthresh", qx_gcthresh, 8),
    QX_KEY("qx_missthrash", qx_missthrash, 8),
    QX_KEY("qx_flsearh", qx_flsearh, 8),
    QX_KEY("qx_reallthrsh", qx_reallthrsh, 8),
    QX_KEY("qx_nunmaplists", qx_nunmaplists, 8),
    QX_KEY("qx_szunmapshift", qx_szunmapshift, 8),
    QX_KEY("qx_unmapalign", qx_unmapalign, 8),
    QX_KEY("qx_minunmapsize", qx_minunmapsize, 8),
    QX_KEY("qx_minunmapsrch", qx_minunmapsrch, 8),
    QX_KEY("qx_minfreerecy", qx_minfreerecy, 8),
    QX_KEY("qx_debug_on", qx_debug_on, 8),
    QX_KEY("qx_abort_badfree", qx_abort_badfree, 8),
    QX_KEY("qx_clronfree", qx_clronfree, 1),
    QX_KEY("qx_valclronfree", qx_valclronfree, 1),
    QX_KEY("qx_reportrecy", qx_reportrecy, 1),
};
#undef QX_KEY
static_assert(sizeof(qx_cfgkeys) / sizeof(qx_cfgkeys[0]) == 33, "one key per configuration field");

/* The number field of MALLOC_CONFIG, read as atoi reads a decimal number
 * (leading white space, a sign, digits; anything after is ignored, no digits
 * give 0).  atoi leaves overflow undefined; here a magnitude beyond the int
 * range saturates, so a huge number still means "larger than any row" and a
 * huge negative one stays negative: both choose the last row. */
static int32_t qx_numfield(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool neg = false;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT32_MAX) return neg ? INT32_MIN : INT32_MAX;
    }
    return int32_t(neg ? -v : v);
}

/* The configuration text of the environment: read here only. */
static const char *qx_envconfig(void) { return getenv("MALLOC_CONFIG"); }

int qx_getoptions(const char **cfg) {
    if (qx_optloaded) return qx_optindex;
    int32_t n = _qx_defaultoptions;
    const char *s = qx_envconfig();
    if (s) {
        *cfg = s;
        int32_t f = qx_numfield(s);
        if (f) n = f;
    }
    /* A table supplied by the program must have 1 to 256 rows (the index is
     * one byte); a count outside that range is held to it, so the index
     * never designates a row below the table or wraps around. */
    int64_t rows = _qx_nadfltconfig;
    if (rows < 1) rows = 1;
    if (rows > 256) rows = 256;
    uint64_t index = 0;
    if (n != 0) index = uint64_t(int64_t(n)) > uint64_t(rows) ? uint64_t(rows - 1) : uint64_t(n - 1);
    qx_optindex = uint8_t(index);
    qx_optloaded = 1;
    return qx_optindex;
}

/* Store v into the field of c described by k, at the field's width; a
 * negative number is stored as its two's complement. */
static void qx_storefield(qx_config_t *c, const qx_cfgkey_t *k, int64_t v) {
    char *f = (char *)c + k->qx_off;
    if (k->qx_width == 8) {
        uint64_t u = uint64_t(v);
        memcpy(f, &u, 8);
    } else if (k->qx_width == 4) {
        uint32_t u = uint32_t(uint64_t(v));
        memcpy(f, &u, 4);
    } else {
        *(uint8_t *)f = uint8_t(uint64_t(v));
    }
}

/* Apply the items of a MALLOC_CONFIG text: everything after the number
 * field, one item per ":".  An item that begins with a key's full text
 * sets that field from the number behind it (strtol, base 0); anything
 * else is skipped.  Characters after the number, up to the next ":", are
 * ignored. */
static void qx_applyitems(qx_config_t *c, const char *p) {
    for (;;) {
        while (*p && *p != ':') p++;
        if (!*p) return;
        p++;
        for (const qx_cfgkey_t &k : qx_cfgkeys) {
            if (strncmp(p, k.qx_key, k.qx_len) == 0) {
                p += k.qx_len;
                qx_storefield(c, &k, strtol(p, nullptr, 0));
                break;
            }
        }
    }
}

/* qx_grain and qx_maxfast from the record.  An exponent the shift cannot
 * take leaves no grain (0); verification refuses such a record, and no
 * heap is ever laid out on it.  The product is taken unsigned so that a
 * class count too large for the tables (refused at creation) cannot make
 * the arithmetic undefined. */
void qx_derive(qx_arena_t *a) {
    int32_t s = a->qx_config.qx_asizshft;
    a->qx_grain = (s >= 0 && s <= 62) ? int64_t(1) << s : 0;
    uint64_t n = a->qx_config.qx_nqalist;
    a->qx_maxfast = (n && a->qx_grain) ? int64_t(uint64_t(a->qx_grain) * n - QX_OWNEROFF) : 0;
    qx_setfastok(a, a->qx_fastok);
}

/* ------------------------------------------------------------------------
 * Host defaults: what the process's own arena takes on the host system
 * (Linux x86_64) on top of the row it loads.  (The platform layer,
 * qx_platform.*, is the library's system calls, a different thing.)
 *
 * The built-in rows were written for a platform where 8-byte alignment and
 * a null malloc(0) were the rule.  On Linux x86_64 a block must be aligned
 * for max_align_t (16 bytes: compilers move such objects with aligned SSE
 * instructions) and programs built with gnulib read a null malloc(0) as
 * exhausted memory.  The process's own arena therefore takes these items
 * on top of the row it loads, wherever MALLOC_CONFIG does not set the key
 * itself: what a process gets without asking is safe, what it asks for it
 * gets.  Tuning items apply only when no configuration was chosen by
 * number (an empty number field in MALLOC_CONFIG and no program-supplied
 * _qx_defaultoptions): a row chosen by number runs as written, with the
 * host items.  A program that supplies its own table (_qx_adfltconfig)
 * gets its rows exactly as written.  Explicit arenas (qx_acreate on memory
 * of the caller's) get none of this.
 * ------------------------------------------------------------------------ */

struct qx_hostitem_t {
    const char *qx_key; /* a key of qx_cfgkeys, with its "=" */
    int64_t qx_value;
    uint8_t qx_tuning; /* 1: only when no row was chosen by number */
    uint8_t qx_tier;   /* 1: one of the size tiers, applied only when
                            MALLOC_CONFIG sets no tier key at all: tiers
                            must rise, and a mix of the user's and ours
                            need not */
};

static const qx_hostitem_t qx_hostitems[] = {
    {"qx_asizshft=", 4, 0, 0},   /* a 16-byte grain */
    {"qx_zeromalloc=", 1, 0, 0}, /* malloc(0) returns a block */
    /* Quick arenas up to 4600 bytes (288 classes of the 16-byte grain, of
     * which those above 528 bytes share 25 quick arenas: qx_hostgeometry),
     * the skip chain below a stop rebuilt after 1000 counted misses instead
     * of 6 (rows named by number), and finer size tiers (16-byte lists to
     * 1.9 KiB, 2 KiB lists to 64 KiB, 64 KiB lists to 16 MiB).  The quick
     * limit of 4 KiB and more is paid for by the shared coarse classes and
     * the byte cap on holding blocks: with 257 classes of their own and no
     * cap the threaded programs' peak doubled (bench/analysis.md). */
    {"qx_nqalist=", 288, 1, 0},
    {"qx_missthrash=", 1000, 1, 0},
    {"qx_xf[0].qx_flindx=", 120, 1, 1},
    {"qx_xf[0].qx_szshft=", 4, 1, 1},
    {"qx_xf[1].qx_flindx=", 150, 1, 1},
    {"qx_xf[1].qx_szshft=", 11, 1, 1},
    {"qx_xf[2].qx_flindx=", 406, 1, 1},
    {"qx_xf[2].qx_szshft=", 16, 1, 1},
    /* A bad free is reported, once per address (and ends the process in
     * debug mode, qx_doaction): the rows ignore it, and a double free
     * passed without a word. */
    {"qx_abort_badfree=", 2, 1, 0},
};

/* 1 when an item of the MALLOC_CONFIG text s (after its number field)
 * sets the field of key: the same match qx_applyitems makes. */
static int qx_itemsets(const char *s, const qx_cfgkey_t *key) {
    for (const char *p = s; p && (p = strchr(p, ':')) != nullptr;) {
        p++;
        for (const qx_cfgkey_t &k : qx_cfgkeys)
            if (strncmp(p, k.qx_key, k.qx_len) == 0) {
                if (&k == key) return 1;
                break;
            }
    }
    return 0;
}

/* The key of qx_cfgkeys an item names. */
static const qx_cfgkey_t *qx_hostkey(const qx_hostitem_t &it) {
    for (const qx_cfgkey_t &k : qx_cfgkeys)
        if (strcmp(k.qx_key, it.qx_key) == 0) return &k;
    return nullptr;
}

/* Apply the host items to c, except those s sets; tuning items only
 * when tuning is 1.  s may be null (no MALLOC_CONFIG, or the fallback,
 * which drops it). */
static void qx_hostdefaults(qx_config_t *c, const char *s, int tuning) {
    int tiers = 1;
    for (const qx_hostitem_t &it : qx_hostitems)
        if (it.qx_tier && qx_itemsets(s, qx_hostkey(it))) tiers = 0;
    for (const qx_hostitem_t &it : qx_hostitems) {
        if ((it.qx_tuning && !tuning) || (it.qx_tier && !tiers)) continue;
        const qx_cfgkey_t *k = qx_hostkey(it);
        if (k && !qx_itemsets(s, k)) qx_storefield(c, k, it.qx_value);
    }
}

/* What the host defaults change beyond the record: the larger free
 * lists found through a bitmap of the non-empty ones; quick classes above
 * QX_PLAT_QLINEAR spaced 8 to a power of two; holding blocks capped at
 * QX_PLAT_QBLKCAP bytes, their slot count following the live count down;
 * up to QX_PLAT_QCACHE bytes of freed slots cached in each quick arena.
 * A row named by number (tuning 0) keeps the written behaviour. */
#define QX_PLAT_QLINEAR 33
#define QX_PLAT_QBLKCAP 16384
#define QX_PLAT_QCACHE 16384
static void qx_hostgeometry(qx_arena_t *a, int tuning) {
    a->qx_flbitmap = tuning ? 1 : 0;
    a->qx_qlinear = tuning ? QX_PLAT_QLINEAR : 0;
    a->qx_qblkcap = tuning ? QX_PLAT_QBLKCAP : 0;
    a->qx_qcache = tuning ? QX_PLAT_QCACHE : 0;
    a->qx_hostdflt = tuning ? 1 : 0;
}

/* The key of qx_cfgkeys whose text is key. */
static const qx_cfgkey_t *qx_keynamed(const char *key) {
    for (const qx_cfgkey_t &k : qx_cfgkeys)
        if (strcmp(k.qx_key, key) == 0) return &k;
    return nullptr;
}

int qx_envnames(const char *key) {
    const qx_cfgkey_t *k = qx_keynamed(key);
    return k && qx_itemsets(qx_envconfig(), k);
}

/* The grain and quick bound, then the size multiple raised to the grain:
 * a grain above the size multiple would give blocks whose sizes are not
 * multiples of the grain, and addresses that are not grain-aligned.  Only
 * a power of two is raised: any other multiple is left for verification
 * to report, as it would be whatever the grain. */
static void qx_derivesizes(qx_arena_t *a) {
    qx_derive(a);
    uint64_t m = a->qx_config.qx_nszmult;
    if (a->qx_grain > 0 && m < uint64_t(a->qx_grain) && qx_numbitsset(m) == 1)
        a->qx_config.qx_nszmult = uint64_t(a->qx_grain);
}

void qx_fallbackconfig(qx_arena_t *a) {
    memcpy(&a->qx_config, &__qx_adfltconfig[0], sizeof(qx_config_t));
    if (a == &qx_arena) {
        qx_hostdefaults(&a->qx_config, nullptr, 1);
        a->qx_giveback = 1;
        qx_hostgeometry(a, 1);
        a->qx_hostbadfree = 1;
    }
    qx_derivesizes(a);
}

void qx_setdfltconfig(qx_arena_t *a) {
    if (a->qx_cfgloaded) return;
    a->qx_cfgloaded = 1;
    const char *s = nullptr;
    int index = qx_getoptions(&s);
    memcpy(&a->qx_config, &_qx_adfltconfig[index], sizeof(qx_config_t));
    if (s && *s) {
        int e = qx_os_geterrno(); /* strtol reports overflow in errno */
        qx_applyitems(&a->qx_config, s);
        qx_os_seterrno(e);
    }
    if (a == &qx_arena && &_qx_adfltconfig[0] == &__qx_adfltconfig[0]) {
        /* A number is named when the text before the first ":" is not
         * empty, whatever it reads as. */
        bool named = _qx_defaultoptions != 0 || (s && *s && *s != ':');
        qx_hostdefaults(&a->qx_config, s, named ? 0 : 1);
        /* Memory goes back by itself under the host defaults only. */
        a->qx_giveback = named ? 0 : 1;
        /* The larger lists are found through a bitmap of the non-empty
         * ones with the host defaults; a row named by number keeps
         * the skip chain. */
        qx_hostgeometry(a, named ? 0 : 1);
        a->qx_hostbadfree = !named && !qx_itemsets(s, qx_keynamed("qx_abort_badfree="));
    }
    qx_derivesizes(a);
}

/* ------------------------------------------------------------------------
 * Verification.
 * ------------------------------------------------------------------------ */

int qx_numbitsset(uint64_t v) {
    int n = 0;
    for (; v; v &= v - 1) n++;
    return n;
}

int qx_firstregion(const qx_config_t *c, uint64_t g, qx_layout_t *l) {
    uint64_t flbytes, qbytes, tables, slack, need;
    if (c->qx_xf[2].qx_flindx == UINT64_MAX || c->qx_nqalist == UINT64_MAX ||
        __builtin_mul_overflow(c->qx_xf[2].qx_flindx + 1, sizeof(qx_flhdr_t), &flbytes) ||
        __builtin_mul_overflow(c->qx_nqalist + 1, sizeof(qx_qentry_t), &qbytes) ||
        __builtin_add_overflow(flbytes, qbytes, &tables))
        tables = UINT64_MAX;
    *l = {tables, 0, 0};
    if (tables > QX_REGIONMAX) return 0;
    l->lead = qx_roundup(tables + 16, g);
    if (__builtin_mul_overflow(c->qx_minrmdr, 2, &slack) || __builtin_add_overflow(slack, 2 * g + 64, &slack) ||
        __builtin_add_overflow(l->lead, slack, &need) || need > QX_REGIONMAX)
        need = UINT64_MAX;
    else
        need = qx_roundup(need, c->qx_brkmult);
    l->need = need;
    return need <= QX_REGIONMAX;
}

int __qx_verifyconfig(qx_config_t *c, FILE *out, void **badfield) {
    if (!out) out = stderr;
    int e = qx_os_geterrno();
    int ok = 1;
#define QX_FAIL(field)                                                                                                 \
    do {                                                                                                               \
        ok = 0;                                                                                                        \
        if (badfield) *badfield = &c->field;                                                                           \
    } while (0)

    if (c->qx_minrmdr < 32) {
        fprintf(out, "ERROR : qx_minrmdr must greater or equal to %d\n", 32);
        QX_FAIL(qx_minrmdr);
    }
    if (qx_numbitsset(c->qx_qblkmult) != 1) {
        fprintf(out, "ERROR : qx_qblkmult must be a power of 2\n");
        QX_FAIL(qx_qblkmult);
    }
    if (qx_numbitsset(c->qx_nszmult) != 1) {
        fprintf(out, "ERROR : qx_nszmult must be a power of 2\n");
        QX_FAIL(qx_nszmult);
    }
    if (qx_numbitsset(c->qx_brkmult) != 1) {
        fprintf(out, "ERROR : qx_brkmult must be a power of 2\n");
        QX_FAIL(qx_brkmult);
    }
    if (c->qx_asizshft < QX_MINGRAINSHIFT || c->qx_asizshft > QX_MAXGRAINSHIFT) {
        fprintf(out, "ERROR : qx_asizshft must be between %d and %d\n", QX_MINGRAINSHIFT, QX_MAXGRAINSHIFT);
        QX_FAIL(qx_asizshft);
    }

    /* Size tiers.  Every bound, step and span must fit in 31 bits.  The
     * arithmetic is exact instead of wrapping: a bound of 2^31 or more (which
     * a 32-bit reading would see as negative, or as a small number when only
     * high bits are set, while the list index uses all 64) fails its rule, a
     * step of 2^31 or more fails the step rule, and a span that does not fit
     * fails the next tier's step rule instead of wrapping into a value that
     * passes.  A tier whose bound does not fit, or whose step does not fit,
     * has no span to compare the next tier with (as an empty tier has none);
     * a tier whose step is merely below the span still spans step x count. */
    int64_t span = 0;
    int64_t prev = 0;
    for (int k = 0; k < 3; k++) {
        uint64_t raw = c->qx_xf[k].qx_flindx;
        int64_t bound = raw > uint64_t(INT32_MAX) ? int64_t(INT32_MAX) + 1 : int64_t(raw);
        int64_t count = bound - prev;
        prev = bound;
        bool countok = count > 0 && raw <= uint64_t(INT32_MAX);
        if (!countok) {
            fprintf(out, "ERROR : qx_xf[%d].qx_flindx must be greater than the previous qx_flindx\n", k);
            QX_FAIL(qx_xf[k].qx_flindx);
        }
        uint64_t shift = c->qx_xf[k].qx_szshft;
        int64_t step = shift < 31 ? int64_t(1) << shift : -1;
        if (step < 0 || step < span) {
            fprintf(out, "ERROR : 2^^qx_xf[%d].qx_szshft must be greater than 2^^qx_xf[.-1]qx_szshft*qx_flindx\n", k);
            QX_FAIL(qx_xf[k].qx_szshft);
        }
        span = (step < 0 || !countok) ? 0 : step * count;
    }

    /* Sizes that every block of a kind, and the first region, are rounded
     * to or made of: beyond the 32-bit counts they are laid out with, the
     * creation, or every allocation after it, would fail without a word. */
    if (c->qx_nszmult > QX_MULTMAX) {
        fprintf(out, "ERROR : qx_nszmult must be at most 2^^30\n");
        QX_FAIL(qx_nszmult);
    }
    if (c->qx_qblkmult > QX_MULTMAX) {
        fprintf(out, "ERROR : qx_qblkmult must be at most 2^^30\n");
        QX_FAIL(qx_qblkmult);
    }
    qx_layout_t l;
    bool grainok = c->qx_asizshft >= QX_MINGRAINSHIFT && c->qx_asizshft <= QX_MAXGRAINSHIFT;
    if (grainok && !qx_firstregion(c, uint64_t(1) << c->qx_asizshft, &l)) {
        if (l.tables > QX_REGIONMAX) {
            fprintf(out, "ERROR : qx_nqalist and qx_xf[2].qx_flindx must leave the tables below 2 GiB\n");
            if (c->qx_nqalist / 3 >= c->qx_xf[2].qx_flindx)
                QX_FAIL(qx_nqalist);
            else
                QX_FAIL(qx_xf[2].qx_flindx);
        } else {
            fprintf(out, "ERROR : qx_minrmdr and qx_brkmult must leave the first region below 2 GiB\n");
            if (c->qx_brkmult > QX_REGIONMAX)
                QX_FAIL(qx_brkmult);
            else
                QX_FAIL(qx_minrmdr);
        }
    }

    if (c->qx_nunmaplists == 0) {
        fprintf(out, "ERROR : qx_nunmaplists must be greater than 0\n");
        QX_FAIL(qx_nunmaplists);
    }
#undef QX_FAIL
    qx_os_seterrno(e);
    return ok;
}

/* ------------------------------------------------------------------------
 * mallopt.
 * ------------------------------------------------------------------------ */

/* A class count is refused when the first region could not be laid out
 * with it: verification at creation would refuse it, and the fallback would
 * nullify every earlier mallopt with it. */
static bool qx_tablesfit(const qx_config_t *c, uint64_t g, uint64_t nqalist) {
    qx_config_t t = *c;
    t.qx_nqalist = nqalist;
    qx_layout_t l;
    return qx_firstregion(&t, g, &l) != 0;
}

/* The commands of _mallopt (1 to 4 are the System V numbers). */
enum {
    QX_M_MXFAST = 1,      /* the quick limit, before the first allocation */
    QX_M_NLBLKS = 2,      /* qx_maxslots */
    QX_M_GRAIN = 3,       /* the grain, before the first allocation */
    QX_M_KEEP = 4,        /* not supported */
    QX_M_BRKMULT = 5,     /* qx_brkmult */
    QX_M_MAXSRCH = 6,     /* qx_maxsrch */
    QX_M_MKLOCK = 8,      /* call the lock hook with the stored lock argument */
    QX_M_DEBUGON = 100,   /* qx_debug_on */
    QX_M_CLRONFREE = 104, /* fill freed memory with a byte */
    QX_M_SETLOCK = 200,   /* store a lock word */
    QX_M_MAPUSER = 201,   /* the word passed to mapping and unmapping */
};

static int qx_mallopt_on(qx_arena_t *a, int cmd, int64_t value) {
    qx_config_t *c = &a->qx_config;
    qx_setdfltconfig(a);
    int32_t v32 = int32_t(uint32_t(uint64_t(value)));
    switch (cmd) {
    case QX_M_MXFAST: {
        int32_t s = c->qx_asizshft;
        if (a->qx_base || s < 0 || s > 62) return -1;
        int64_t n = value >> s;
        if (n >= 1) {
            if (!qx_tablesfit(c, uint64_t(a->qx_grain), uint64_t(n))) return -1;
            c->qx_nqalist = uint64_t(n);
        } else {
            c->qx_nqalist = 0;
        }
        qx_derive(a);
        return 0;
    }
    case QX_M_NLBLKS: /* a holding block needs at least one slot */
        if (v32 == 0) return -1;
        c->qx_maxslots = uint64_t(int64_t(v32));
        return 0;
    case QX_M_GRAIN: {
        if (a->qx_base) return -1;
        int s = QX_MINGRAINSHIFT;
        while (s <= QX_MAXGRAINSHIFT && (int32_t(1) << s) != v32) s++;
        if (s > QX_MAXGRAINSHIFT) return -1;
        int64_t n = a->qx_maxfast > 0 ? a->qx_maxfast >> s : 0;
        c->qx_asizshft = s;
        c->qx_nqalist = uint64_t(n);
        qx_derive(a);
        if (c->qx_nszmult < uint64_t(a->qx_grain)) c->qx_nszmult = uint64_t(a->qx_grain);
        return 0;
    }
    case QX_M_BRKMULT: { /* verification judges it before creation, nothing after */
        uint64_t m = uint64_t(int64_t(v32));
        if (a->qx_base && qx_numbitsset(m) != 1) return -1;
        c->qx_brkmult = m;
        return 0;
    }
    case QX_M_MAXSRCH:
        c->qx_maxsrch = uint64_t(int64_t(v32));
        return 0;
    case QX_M_MKLOCK: {
        qx_nlock_fn hook = qx_os_nlock;
        if (a->qx_nlockarg == 0 || !hook) return -1;
        a->qx_nlock = hook(a->qx_nlockarg);
        return a->qx_nlock ? 0 : -1;
    }
    case QX_M_DEBUGON:
        c->qx_debug_on = uint64_t(int64_t(v32));
        if (v32) qx_setfastok(a, 0);
        return 0;
    case QX_M_CLRONFREE:
        c->qx_clronfree = 1;
        c->qx_valclronfree = uint8_t(uint64_t(value));
        qx_setfastok(a, 0);
        return 0;
    case QX_M_SETLOCK:
        a->qx_nlockarg = 0;
        a->qx_nlock = value;
        return 0;
    case QX_M_MAPUSER:
        a->qx_mapuser = value;
        return 0;
    default: /* QX_M_KEEP, 7 and every unknown number */
        return -1;
    }
}

/* The library's arena decides the result; a change it accepts is made in
 * every other arena too (threads' arenas, each taken whole in turn), so the
 * settings stay the process's. */
/* The derived values agree with a loaded record after a change: deriving
 * them again (it is idempotent) changes nothing. */
#if defined(QX_ASSERTS) && !defined(NDEBUG)
static bool qx_derived(qx_arena_t *a) {
    if (!a->qx_cfgloaded) return true;
    int64_t g = a->qx_grain, m = a->qx_maxfast;
    qx_derive(a);
    return g == a->qx_grain && m == a->qx_maxfast;
}
#endif

int _mallopt(int cmd, int64_t value) {
    int r;
    {
        QX_ENTRY_LOCK();
        r = qx_mallopt_on(&qx_arena, cmd, value);
        QX_ASSERT(qx_derived(&qx_arena));
    }
    if (r != 0) return r;
    for (qx_arena_t *a = qx_nextarena(&qx_arena); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        qx_mallopt_on(a, cmd, value);
        QX_ASSERT(qx_derived(a));
    }
    return r;
}

void qx_tune_every(void (*fn)(qx_arena_t *a, int64_t value), int64_t value) {
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        qx_setdfltconfig(a);
        fn(a, value);
    }
}

/* ------------------------------------------------------------------------
 * Statistics.
 * ------------------------------------------------------------------------ */

/* The counters of one arena added into m.  With walk, the block and slot
 * counts too.  usmblks means two things: without the walk (qmallinfo) the
 * bytes held as holding blocks, whole; with it (mallinfo2) only the bytes
 * of busy slots, hblkhd and fsmblks taking the rest of the holding blocks,
 * so that hblkhd + usmblks + fsmblks of the walk is the usmblks without. */
static void qx_info_add(const qx_arena_t *a, struct qx_mallinfo *m, bool walk) {
    if (!a->qx_inited) return;
    uint64_t used = a->qx_nballoc - a->qx_nbfreed;
    uint64_t held = a->qx_nbqalloc - a->qx_nbqfreed;
    m->arena += a->qx_nbheap;
    m->uordblks += used - held;
    m->fordblks += a->qx_nbheap - used;
    m->keepcost += a->qx_ret.top + a->qx_ret.decay + a->qx_ret.realloc + a->qx_ret.trim;
    if (!walk) {
        m->usmblks += held; /* qmallinfo: the holding blocks, whole */
        return;
    }
    uint64_t blocks = 0;
    for (const qx_blkhdr_t *b = qx_blkfirst(a); b; b = qx_blknext(a, b)) blocks++;
    m->ordblks += blocks;

    uint64_t slots = 0, holds = 0, freebytes = 0, busybytes = 0;
    /* A quick arena shared by several classes is counted once. */
    for (qx_qiter_t q = qx_qfirst(a); q.r; q = qx_qnext(a, q)) {
        const qx_qarena_t *r = q.r;
        uint64_t size = uint64_t(r->qx_slotsize);
        for (const qx_qhold_t *h = r->qx_freeblks; h; h = h->qx_fnext)
            for (const qx_qslot_t *s = h->qx_freeslot; s; s = s->qx_snext) {
                slots++;
                freebytes += size;
            }
        /* Cached slots are free slots too, counted in their blocks' busy
         * counts (none once the caches are settled). */
        uint64_t cached = 0;
        for (void *c = r->qx_cache; c; c = *static_cast<void *const *>(c)) cached++;
        freebytes += cached * size;
        busybytes -= cached * size;
        for (const qx_qhold_t *h = r->qx_allblks; h; h = h->qx_anext) {
            holds++;
            slots += uint64_t(h->qx_nbusy);
            busybytes += uint64_t(h->qx_nbusy) * size;
        }
    }
    m->smblks += slots;
    m->hblks += holds;
    m->fsmblks += freebytes;
    m->hblkhd += held - busybytes - freebytes;
    m->usmblks += busybytes; /* mallinfo2: the busy slots only */
}

static uint32_t qx_log2(uint64_t v) { return v ? uint32_t(63 - __builtin_clzll(v)) : 0; }

/* The figures of the C library's report formats, from the same counters
 * and the same walks as mallinfo (so the totals agree with it), plus the
 * free space by size. */
void qx_arenastat(qx_arena_t *a, struct qx_arenastat_t *s) {
    memset(s, 0, sizeof(*s));
    s->qx_id = uint32_t(a->qx_aindex);
    QX_ENTRY_LOCK_ON(a);
    if (!a->qx_inited) return;
    /* The quick caches settled first: their slots counted free on their
     * blocks, and blocks held only by them given back. */
    qxq_unpin(a);
    uint64_t used = a->qx_nballoc - a->qx_nbfreed;
    s->qx_system = a->qx_nbheap;
    s->qx_fordblks = a->qx_nbheap - used;
    for (const qx_blkhdr_t *h = qx_blkfirst(a); h; h = qx_blknext(a, h)) {
        uint64_t size = h->qx_size;
        if (*h->qx_owner == QX_CLASS_FREE) {
            uint32_t k = qx_log2(size);
            s->qx_freeblocks++;
            s->qx_count[1][k]++;
            s->qx_bytes[1][k] += size;
        }
    }
    /* A quick arena shared by several classes is counted once. */
    for (qx_qiter_t q = qx_qfirst(a); q.r; q = qx_qnext(a, q)) {
        const qx_qarena_t *r = q.r;
        uint64_t size = uint64_t(r->qx_slotsize);
        uint32_t k = qx_log2(size);
        for (const qx_qhold_t *h = r->qx_freeblks; h; h = h->qx_fnext)
            for (const qx_qslot_t *sl = h->qx_freeslot; sl; sl = sl->qx_snext) {
                s->qx_freeslots++;
                s->qx_fsmblks += size;
                s->qx_count[0][k]++;
                s->qx_bytes[0][k] += size;
            }
        uint64_t cached = 0;
        for (void *c = r->qx_cache; c; c = *static_cast<void *const *>(c)) cached++;
        s->qx_freeslots += cached;
        s->qx_fsmblks += cached * size;
        s->qx_count[0][k] += cached;
        s->qx_bytes[0][k] += cached * size;
    }
    s->qx_inuse = used - s->qx_fsmblks;
}

/* Statistics are summed over every arena of the process, each taken whole
 * (its lock, its owner out) in turn. */
static struct qx_mallinfo qx_info(bool walk) {
    struct qx_mallinfo m = {};
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        /* As in qx_arenastat. */
        qxq_unpin(a);
        qx_info_add(a, &m, walk);
    }
    return m;
}

/* ------------------------------------------------------------------------
 * Heap walk for tools.  Read-only but for the quick arenas' caches, which
 * it files on their blocks first (qxq_settle): it follows qx_size from qx_firstblk to
 * the end block like mallinfo, and classifies each block by its owner.
 * Holding blocks are class-1 blocks like any other; one is told apart by
 * three things an application block cannot all show by chance: class byte
 * 0 at its start, a quick arena record of the slot table in its second
 * word (compared by address, never dereferenced before it matches), and
 * its first slot, always carved when the block was made, owned by it
 * (its owner word names the block while the slot is busy and the block's
 * free-class byte, one further, while it is free).
 * ------------------------------------------------------------------------ */

static const qx_qarena_t *qx_walkhold(const qx_arena_t *a, const char *app, uint64_t size, uint32_t *cls) {
    if (app[0] != QX_CLASS_QUICK) return nullptr;
    const qx_qarena_t *r = *(const qx_qarena_t *const *)(app + 8);
    if (!r) return nullptr;
    for (qx_qiter_t q = qx_qfirst(a); q.r; q = qx_qnext(a, q)) {
        if (q.r != r) continue;
        uint64_t first = uint64_t(r->qx_firstoff);
        if (first + uint64_t(r->qx_slotsize) + QX_HDRSIZE > size) return nullptr;
        const char *o = *(const char *const *)(app + first);
        if (o != app && o != app + 1) return nullptr;
        *cls = uint32_t(q.c);
        return r;
    }
    return nullptr;
}

int qx_walkarena(qx_arena_t *a, uint32_t id, const char *name, qx_walkfn_t fn, void *ctx, int64_t *calls) {
    struct qx_walkrec w = {};
    w.kind = QX_WALK_ARENA;
    w.arena = id;
    w.name = name;
#ifdef QX_THREADS
    w.flags = QX_WALK_LOCKED;
#endif
    w.addr = a;
    /* Each holding block's free slots on its own list, so that its record
     * counts them all, and the blocks the caches alone held given back:
     * first, so that the arena's totals are those of the blocks the walk
     * then reports. */
    qxq_settle(a, 0);
    if (a->qx_inited && a->qx_flbitmap) w.flags |= QX_WALK_FLBITMAP;
    if (a->qx_inited) {
        w.size = a->qx_nbheap;
        w.inuse = a->qx_nballoc - a->qx_nbfreed;
        w.held = a->qx_nbqalloc - a->qx_nbqfreed;
    }
    ++*calls;
    if (fn(&w, ctx)) return 1;
    if (!a->qx_inited) return 0;

    const qx_flhdr_t *fl = a->qx_flist;
    const qx_flhdr_t *ul = a->qx_unmaplist;
    for (const qx_blkhdr_t *h = qx_blkfirst(a); h; h = qx_blknext(a, h)) {
        const char *b = (const char *)h;
        uint64_t size = h->qx_size;
        const uint8_t *o = h->qx_owner;
        struct qx_walkrec r = {};
        r.arena = id;
        r.name = name;
        r.addr = b;
        r.size = size;
        switch (*o) {
        case QX_CLASS_INUSE: {
            r.kind = QX_WALK_INUSE;
            uint32_t cls = 0;
            const qx_qarena_t *q = qx_walkhold(a, b + QX_HDRSIZE, size, &cls);
            if (q) {
                const qx_qhold_t *hb = (const qx_qhold_t *)(b + QX_HDRSIZE);
                uint64_t nfree = 0, cap = size / uint64_t(q->qx_slotsize);
                for (const qx_qslot_t *sl = hb->qx_freeslot; sl && nfree <= cap; sl = sl->qx_snext) nfree++;
                r.kind = QX_WALK_HOLD;
                r.list = cls;
                r.slotsize = uint64_t(q->qx_slotsize);
                r.busy = uint64_t(hb->qx_nbusy);
                r.free = nfree;
            }
            break;
        }
        case QX_CLASS_FREE:
            r.kind = QX_WALK_FREE;
            r.list = o == (const uint8_t *)&a->qx_recyhold ? UINT32_MAX : uint32_t((const qx_flhdr_t *)o - fl);
            r.free = qx_block_released(a, (const qx_freeblk_t *)b, &r.slotsize);
            break;
        case QX_CLASS_UNMAP:
            r.kind = QX_WALK_UNMAP;
            r.list = ul ? uint32_t((const qx_flhdr_t *)o - ul) : 0;
            break;
        default:
            r.kind = *o == QX_CLASS_END ? QX_WALK_GAP : QX_WALK_INUSE;
            break;
        }
        ++*calls;
        if (fn(&r, ctx)) return 1;
    }
    return 0;
}

/* Every arena of the process in turn, each taken whole: the
 * library's arena ("main") first, then the threads' arenas in the order
 * they were made ("thread N", N its index). */
int64_t _malloc_walk(qx_walkfn_t fn, void *ctx) {
    if (!fn) return -1;
    int64_t calls = 0;
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        char name[24] = "main";
        uint32_t id = uint32_t(a->qx_aindex);
        if (id) {
            char digits[12];
            int n = 0;
            for (uint32_t v = id; v; v /= 10) digits[n++] = char('0' + v % 10);
            char *q = name;
            for (const char *t = "thread "; *t;) *q++ = *t++;
            while (n) *q++ = digits[--n];
            *q = 0;
        }
        QX_ENTRY_LOCK_ON(a);
        if (qx_walkarena(a, id, name, fn, ctx, &calls)) break;
    }
    return calls;
}

int64_t malloc_walk(qx_walkfn_t fn, void *ctx) QX_PLAIN_ALIAS(_malloc_walk);

struct qx_mallinfo _qmallinfo(void) {
    return qx_info(false);
}

struct qx_mallinfo _mallinfo(void) {
    return qx_info(true);
}

struct qx_mallinfo qmallinfo(void) QX_PLAIN_ALIAS(_qmallinfo);
/* The C library's name for the ten-word record. */
struct qx_mallinfo mallinfo2(void) QX_PLAIN_ALIAS(_mallinfo);

#ifndef QX_NO_OVERRIDE
/* The C library's struct mallinfo: the same ten fields as int.  A program
 * compiled against the C library's header receives this record from the
 * plain name, each value held to INT_MAX, never the 80-byte record. */
struct qx_mallinfo_int {
    int arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};

__attribute__((weak, visibility("default"))) struct qx_mallinfo_int mallinfo(void) {
    struct qx_mallinfo w = _mallinfo();
    struct qx_mallinfo_int m;
    m.arena = qx_clampint(w.arena);
    m.ordblks = qx_clampint(w.ordblks);
    m.smblks = qx_clampint(w.smblks);
    m.hblks = qx_clampint(w.hblks);
    m.hblkhd = qx_clampint(w.hblkhd);
    m.usmblks = qx_clampint(w.usmblks);
    m.fsmblks = qx_clampint(w.fsmblks);
    m.uordblks = qx_clampint(w.uordblks);
    m.fordblks = qx_clampint(w.fordblks);
    m.keepcost = qx_clampint(w.keepcost);
    return m;
}
#endif

} /* extern "C" */
