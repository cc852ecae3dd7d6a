/*
 * qx_check.cpp - panic reports and the heap consistency check.
 *
 * The reports that end the process are written piece by piece with bare
 * write(2) calls on descriptor 2: the heap may be the damaged part, so this
 * path allocates nothing and uses no buffered output.  Before a report is
 * written, or before a probe touches an address, the facts of the failure
 * are stored in the exported diagnostic variables, where a debugger or a
 * core-file reader finds them even when the probe itself faults.
 *
 * The heap check walks every block twice and every list once.  Walk 1 sets
 * bit 0 of the size word of every free (class 2) and unmapped (class 4)
 * block; each list pass clears it on the nodes it visits, and walk 2 refuses
 * any block still marked.  A node found unmarked by a list pass is not a
 * block of the heap.  So a heap that passes is left exactly as it was found,
 * and the check must not overlap any other operation of the allocator.
 *
 * Walks never trust a size word beyond what a heap can hold: every step is
 * at least a minimal block and lands at or below the end block, which is
 * always the highest block.  Gap blocks over foreign memory obey that too,
 * so a damaged size ends the check at its size site instead of leading the
 * walk outside the heap or round forever.
 *
 * Invariants kept here:
 *  - a heap that passes the check is left bit for bit as it was found;
 *  - the check runs only on an arena its caller has to itself (the owner
 *    inside an entry, or a thread that took it whole), and the report
 *    words the whole process shares are written under the leaf lock;
 *  - no walk step is shorter than a minimal block or ends past the end
 *    block;
 *  - a report that ends the process allocates nothing and writes with the
 *    bare system call.
 */
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

extern "C" {

uint8_t __qx_ck_class;
int32_t __qx_ck_type;
void *__qx_chkaddr1;
void *__qx_chkaddr2;
const char *__qx_message;
uint64_t __qx_xtra;
const char **__qx_dumpcore;

const char qx_ck_hhc1[] = "Bad arena header: possible dangling pointer write\n";
const char qx_ck_flhc1[] = "Bad free list header: possible dangling pointer write\n";
const char qx_ck_flbc1[] = "Bad free list block: write beyond allocated memory or using free'd area\n";
const char qx_ck_flbc2[] = "Bad free list block: write likely before allocated memory\n";
const char qx_ck_flbc3[] = "Bad free list block: write likely after allocated memory\n";
const char qx_ck_flbc4[] = "Bad free list block: write likely onto free'd memory\n";
const char qx_ck_babhwb[] = "Bad arena block header: possible write beyond allocated memory\n";
const char qx_ck_babhwc[] = "Bad arena block class: possible write beyond or dangling pointer\n";

/* Texts of the quick-arena and list-pass sites. */
static const char qx_ck_qahdr[] = "Quick arena header corrupted : dangling pointer write\n";
static const char qx_ck_qblk[] = "Quick block corrupted : possible dandling pointer\n";
static const char qx_ck_qcorr[] = "Quick arena corruption\n";
static const char qx_ck_qconf[] = "Quick arena block confusion\n";
static const char qx_ck_qflist[] = "Quick arena free list corruption\n";
static const char qx_ck_qbahdr[] = "Bad quick arena header : dangling pointer write\n";
static const char qx_ck_qbbhdr[] = "Bad quick block header : dangling pointer write\n";
static const char qx_ck_qslotfree[] = "Bad quick quick slot : write over free'd mem\n";
static const char qx_ck_qfreeslot[] = "Bad free quick slot : overwrite before alloc\n";
static const char qx_ck_qbusy[] = "Bad quick block header : dangling pointer\n";
static const char qx_ck_qslot[] = "Bad quick slot : overwrite before allocated mem\n";
static const char qx_ck_phantom[] = "Phantom free list entry : weird\n";
static const char qx_ck_unconn[] = "Unconnected free list entries";

/* The identifiers of the check sites (the "panic identifier" or "access
 * check identifier" of a report, kept in __qx_xtra).  The values are
 * interface: tools and the tests match them.  Probes (qx_access_chk) are
 * the 0xexx/0xfxx numbers, panics the 0x1000xxxx ones; a few sites share
 * one number. */
enum : uint64_t {
    /* 1, 2: the configuration and the arena header. */
    QX_CK_CONFIG = 0x10000aaa,     /* verification refused the record */
    QX_CK_PFIRSTBLK = 0xff1,       /* probe qx_firstblk */
    QX_CK_PLASTBLK = 0xff2,        /* probe qx_lastblk */
    QX_CK_PFLIST = 0xef2,          /* probe qx_flist */
    QX_CK_PUNMAPLIST = 0xef3,      /* probe qx_unmaplist */
    QX_CK_FIRSTGRAIN = 0x10000717, /* first block's address off the grain */
    /* 3: walk 1 over the blocks. */
    QX_CK_W1PBLOCK = 0xff3,        /* probe the block */
    QX_CK_SIZEGRAIN = 0x10000017,  /* size no multiple of the grain */
    QX_CK_SIZERANGE = 0x10000417,  /* size below a block or past the end */
    QX_CK_OWNERPLACE = 0x10000b17, /* owner designates no class byte we keep */
    QX_CK_W1POWNER = 0xff4,        /* probe the owner */
    QX_CK_W1CLASS = 0x10000001,    /* class none of 1, 2, 3, 4 */
    /* 4: the list passes. */
    QX_CK_PLISTS = 0xff5,            /* probe qx_flist before the passes */
    QX_CK_LISTARENA = 0x10000002,    /* header names another arena */
    QX_CK_LISTCLASS = 0x10000003,    /* header of the wrong class */
    QX_CK_PLISTFIRST = 0xff6,        /* probe the first node */
    QX_CK_FIRSTPREV = 0x10000004,    /* first node with a previous one */
    QX_CK_NODEUNMARKED = 0x10000005, /* node that walk 1 did not mark */
    QX_CK_NODEOWNER = 0x10000006,    /* node owned by another header */
    QX_CK_NODEBELOW = 0x10000007,    /* node below its list's smallest size */
    QX_CK_NODEABOVE = 0x10000008,    /* node of the next list's sizes */
    QX_CK_PNODENEXT = 0xff7,         /* probe the next node */
    QX_CK_NEXTFOREIGN = 0x10000009,  /* next node of another list, not linked back */
    QX_CK_NEXTPREV = 0x1000000a,     /* next node not linked back */
    /* 4: the bitmap of the non-empty lists.  The checking mode's own sites
     * (qx_checkmode.cpp) use the same four numbers; the messages tell them
     * apart. */
    QX_CK_FLBITSIZE = 0x10000c01, /* more lists than the bitmap holds */
    QX_CK_FLBITTOP = 0x10000c02,  /* bit above the top list */
    QX_CK_FLBITSUM = 0x10000c03,  /* bits in a word whose summary bit is clear */
    QX_CK_FLBITLIST = 0x10000c04, /* non-empty list whose bit is clear */
    /* 5: walk 2 over the blocks. */
    QX_CK_W2PFIRSTBLK = 0xff8,      /* probe qx_firstblk */
    QX_CK_W2PLASTBLK = 0xff9,       /* probe qx_lastblk */
    QX_CK_W2PBLOCK = 0xffa,         /* probe the block */
    QX_CK_W2POWNER = 0xfab,         /* probe the owner */
    QX_CK_UNCONNECTED = 0x1000000b, /* free or unmapped block on no list */
    QX_CK_W2CLASS = 0x1000000c,     /* class none of 1, 2, 3, 4 */
    /* 6: the quick arenas. */
    QX_CK_PQBASE = 0xffc,           /* probe the quick-slot table */
    QX_CK_QSHARED = 0x10000c11,     /* class not on its representative's quick arena */
    QX_CK_QREPSIZE = 0x10000c12,    /* representative's slots not its class's size */
    QX_CK_PQARENA = 0xffd,          /* probe a quick arena or holding-block header */
    QX_CK_PQFREESLOT = 0xffe,       /* probe a free-blocks entry's slot word */
    QX_CK_QFREEEMPTY = 0x1000001d,  /* on the free-blocks list without a free slot */
    QX_CK_QFREEARENA = 0x10000011,  /* free-blocks entry of another quick arena */
    QX_CK_QFREEPREV = 0x10000012,   /* free-blocks entry's back link */
    QX_CK_QALLARENA = 0x10000013,   /* all-blocks entry of another quick arena */
    QX_CK_QALLPREV = 0x10000014,    /* all-blocks entry's back link */
    QX_CK_QFNEXTARENA = 0x10000015, /* free-blocks successor of another arena */
    QX_CK_QFPREVARENA = 0x10000016, /* free-blocks predecessor of another arena */
    QX_CK_PQFIRSTFREE = 0xf0d,      /* probe the first free slot */
    QX_CK_PQSLOTFREE = 0xf1d,       /* probe a free slot */
    QX_CK_QSLOT = 0x10000a16,       /* slot owner word or slot geometry */
    QX_CK_QNOBUSY = 0x10000b16,     /* holding block with no busy slot */
    QX_CK_PQFIRSTSLOT = 0xfcd,      /* probe a holding block's first slot */
    QX_CK_PQCACHED = 0xfce,         /* probe a cached slot */
    QX_CK_QCACHED = 0x10000a17,     /* cached slot: its owner, place or count */
};

static void qx_ck_put(const char *s) { qx_os_write(2, s, strlen(s)); }

const char *qx_ck_ctxcall;
const char *qx_ck_ctxwhat;
const void *qx_ck_ctxblk;

void qx_panic_dumpaddr(uint64_t v);

/* The checking mode's line in front of a report: which call found the
 * damage, and on which block. */
static void qx_ck_putctx(void) {
    if (!qx_ck_ctxcall) return;
    qx_ck_put("**** QXMALLOC_CHECK: ");
    qx_ck_put(qx_ck_ctxcall);
    qx_ck_put(": ");
    qx_ck_put(qx_ck_ctxwhat ? qx_ck_ctxwhat : "block");
    qx_ck_put(" ");
    qx_panic_dumpaddr(reinterpret_cast<uintptr_t>(qx_ck_ctxblk));
    qx_ck_put("\n");
}

void qx_panic_dumpaddr(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    qx_os_write(2, "0x", 2);
    for (int shift = 60; shift >= 0; shift -= 4) qx_os_write(2, &digits[(v >> shift) & 15], 1);
}

/* Set once a report has asked for exit(1): the exit handlers that run then
 * may enter the library again. */
static uint8_t qx_ck_exiting;

/* Last step of every report: a core image, unless someone asked for the
 * message address to be stored and a plain exit instead.  A second report
 * from inside that exit cannot call exit again (exit is not re-entrant), so
 * it ends with the core image. */
[[noreturn]] static void qx_ck_end(const char *msg) {
    if (__qx_dumpcore == nullptr || qx_ck_exiting) qx_os_abort();
    qx_ck_exiting = 1;
    *__qx_dumpcore = msg;
    qx_os_exit(1);
}

/* A failed QX_ASSERT (checking builds only): the condition and its place,
 * then abort, without touching any heap. */
void qx_assertfail(const char *cond, const char *file, int line) {
    char num[16];
    int n = 0;
    char digits[16];
    unsigned v = line > 0 ? (unsigned)line : 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 15);
    for (int i = 0; i < n; i++) num[i] = digits[n - 1 - i];
    num[n] = 0;
    qx_ck_put("**** QXmalloc assertion failed: ");
    qx_ck_put(cond);
    qx_ck_put(" (");
    qx_ck_put(file);
    qx_ck_put(":");
    qx_ck_put(num);
    qx_ck_put(")\n");
    qx_os_abort();
}

void qx_panic(const char *msg, const void *a1, const void *a2, uint64_t id) {
    __qx_message = msg;
    __qx_ck_type = 1;
    __qx_xtra = id;
    __qx_chkaddr2 = const_cast<void *>(a2);
    __qx_chkaddr1 = const_cast<void *>(a1);
    qx_ck_putctx();
    qx_ck_put(msg);
    qx_ck_put("**** QXmalloc panic identifier ");
    qx_panic_dumpaddr(id);
    qx_ck_put("\n**** Possible problem/corrupted addresses ");
    qx_panic_dumpaddr(reinterpret_cast<uintptr_t>(a1));
    qx_ck_put(" or ");
    qx_panic_dumpaddr(reinterpret_cast<uintptr_t>(a2));
    qx_ck_put("\nDumping core\n");
    qx_ck_end(msg);
}

/* Probed addresses need not be aligned: owners designate single class
 * bytes. */
struct __attribute__((packed)) qx_ck_word_t {
    uint64_t v;
};

void qx_access_chk(const char *msg, const void *addr, const void *refaddr, uint64_t id) {
    __qx_xtra = id;
    __qx_chkaddr2 = const_cast<void *>(addr);
    __qx_chkaddr1 = const_cast<void *>(refaddr);
    __qx_message = msg;
    if (QX_UNLIKELY(reinterpret_cast<uintptr_t>(addr) < 4096)) {
        qx_ck_putctx();
        qx_ck_put(msg);
        qx_ck_put("**** QXmalloc access check identifier ");
        qx_panic_dumpaddr(id);
        qx_ck_put("\n**** Possible corrupted address ");
        qx_panic_dumpaddr(reinterpret_cast<uintptr_t>(refaddr));
        qx_ck_put(" referencing address ");
        qx_panic_dumpaddr(reinterpret_cast<uintptr_t>(addr));
        qx_ck_put("\nDumping core\n");
        qx_ck_end(msg);
    }
    /* An unreadable address faults right here and the default action of the
     * signal writes the core image; the stores above must be in memory by
     * then, so they may not be merged with the clearing below. */
    __asm__ volatile("" ::: "memory");
    uint64_t word = static_cast<const volatile qx_ck_word_t *>(addr)->v;
    __asm__ volatile("" ::: "memory");
    __qx_chkaddr1 = nullptr;
    __qx_message = nullptr;
    __qx_chkaddr2 = nullptr;
    if (word != 0) __qx_ck_type = 0;
}

int qx_within(const void *p, const void *base, uint64_t len) {
    /* p - base instead of base + len: a range at the top of the address
     * space must not wrap. */
    uintptr_t d = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);
    return reinterpret_cast<uintptr_t>(p) >= reinterpret_cast<uintptr_t>(base) && d < len;
}

/* Number of headers of the unmap-list table (it exists only for counts
 * below INT_MAX, where every reading of the count agrees). */
static uint64_t qx_ck_nunmap(const qx_arena_t *a) { return a->qx_config.qx_nunmaplists + 1; }

static uint64_t qx_ck_nflist(const qx_arena_t *a) { return a->qx_config.qx_xf[2].qx_flindx + 1; }

/* Size of the walked block b: a multiple of the grain, at least a minimal
 * block, and leading no further than the end block.  Sizes are full 64-bit
 * values: a block of 2 GiB or more is ordinary. */
static uint64_t qx_ck_size(const qx_arena_t *a, qx_blkhdr_t *b, qx_blkhdr_t *prev) {
    uint64_t s = b->qx_size;
    if (s & uint64_t(a->qx_grain - 1)) qx_panic(qx_ck_babhwb, b, prev, QX_CK_SIZEGRAIN);
    uintptr_t at = reinterpret_cast<uintptr_t>(b), last = reinterpret_cast<uintptr_t>(a->qx_lastblk);
    if (s < QX_MINBLOCK || at > last || s > last - at) qx_panic(qx_ck_babhwb, b, prev, QX_CK_SIZERANGE);
    return s;
}

static qx_blkhdr_t *qx_ck_next(qx_blkhdr_t *b, uint64_t s) {
    return reinterpret_cast<qx_blkhdr_t *>(reinterpret_cast<char *>(b) + s);
}

/* An owner must designate a class byte the library keeps: the arena's own
 * (both lie in its first eight bytes), a free-list header, or an unmap-list
 * header. */
static int qx_ck_knownowner(const qx_arena_t *a, const uint8_t *o) {
    if (qx_within(o, a, 8)) return 1;
    if (qx_within(o, a->qx_flist, qx_ck_nflist(a) * sizeof(qx_flhdr_t))) return 1;
    if (a->qx_unmaplist && qx_within(o, a->qx_unmaplist, qx_ck_nunmap(a) * sizeof(qx_flhdr_t))) return 1;
    return 0;
}

/* One list pass over count headers of a table: every node must be a marked
 * block of walk 1 (the mark is removed), owned by its header and sized for
 * its list; the links must agree both ways. */
static void qx_ck_lists(qx_arena_t *a, qx_flhdr_t *t, uint64_t count, uint8_t cls, uint64_t slack) {
    for (uint64_t i = 0; i < count; i++) {
        qx_flhdr_t *h = t + i;
        qx_flhdr_t *h2 = i + 1 < count ? h + 1 : nullptr;
        __qx_ck_class = cls;
        if (h->qx_arenap != a) qx_panic(qx_ck_hhc1, &a->qx_flist, &h->qx_arenap, QX_CK_LISTARENA);
        if (h->qx_class != cls) qx_panic(qx_ck_flhc1, h, nullptr, QX_CK_LISTCLASS);
        qx_freeblk_t *n = h->qx_first;
        if (n) {
            qx_access_chk(qx_ck_flhc1, n, &h->qx_first, QX_CK_PLISTFIRST);
            if (n->qx_prev) qx_panic(qx_ck_flbc1, &h->qx_first, &n->qx_prev, QX_CK_FIRSTPREV);
        }
        for (; n; n = n->qx_next) {
            if (!(n->qx_size & 1)) qx_panic(qx_ck_phantom, n, h, QX_CK_NODEUNMARKED);
            n->qx_size &= ~uint64_t(1);
            if (n->qx_owner != reinterpret_cast<uint8_t *>(h))
                qx_panic(qx_ck_flbc2, &n->qx_owner, nullptr, QX_CK_NODEOWNER);
            if (n->qx_size < h->qx_minsize) qx_panic(qx_ck_flbc3, &h->qx_minsize, &h->qx_minsize, QX_CK_NODEBELOW);
            /* A region shorter than the slack is filed on list 0, as the
             * filing clamps the same difference at 0. */
            uint64_t above = n->qx_size > slack ? n->qx_size - slack : 0;
            if (h2 && !(above < h2->qx_minsize)) qx_panic(qx_ck_flhc1, &h2->qx_minsize, n, QX_CK_NODEABOVE);
            qx_freeblk_t *x = n->qx_next;
            if (x) {
                qx_access_chk(qx_ck_flbc4, x, &n->qx_next, QX_CK_PNODENEXT);
                if (x->qx_prev != n) {
                    if (x->qx_owner != reinterpret_cast<uint8_t *>(h))
                        qx_panic(qx_ck_flbc1, &n->qx_next, &x->qx_prev, QX_CK_NEXTFOREIGN);
                    qx_panic(qx_ck_flbc4, &x->qx_prev, nullptr, QX_CK_NEXTPREV);
                }
            }
        }
    }
}

/* The bitmap of an arena searched through it: a non-empty list whose bit is
 * clear would never be found by a search, a word whose summary bit is clear
 * neither, and a bit above the top list designates no header. */
static void qx_ck_flbits(qx_arena_t *a) {
    uint64_t n = qx_ck_nflist(a);
    if (n > QX_FLBITMAX) qx_panic(qx_ck_hhc1, &a->qx_flbitmap, &a->qx_config.qx_xf[2].qx_flindx, QX_CK_FLBITSIZE);
    for (uint64_t w = 0; w < QX_FLBITWORDS; w++) {
        uint64_t bits = a->qx_flbits[w];
        uint64_t lo = w * 64;
        uint64_t valid = lo >= n ? 0 : n - lo >= 64 ? ~uint64_t(0) : (uint64_t(1) << (n - lo)) - 1;
        if (bits & ~valid) qx_panic(qx_ck_flhc1, &a->qx_flbits[w], &a->qx_flsum, QX_CK_FLBITTOP);
        if (bits && !(a->qx_flsum & (uint64_t(1) << w)))
            qx_panic(qx_ck_flhc1, &a->qx_flsum, &a->qx_flbits[w], QX_CK_FLBITSUM);
        for (uint64_t i = lo; i < n && i < lo + 64; i++)
            if (a->qx_flist[i].qx_first && !(bits & (uint64_t(1) << (i - lo))))
                qx_panic(qx_ck_flhc1, &a->qx_flist[i], &a->qx_flbits[w], QX_CK_FLBITLIST);
    }
}

/* The end of the general block that carries holding block H. */
static char *qx_ck_holdend(qx_qhold_t *H) {
    qx_blkhdr_t *g = reinterpret_cast<qx_blkhdr_t *>(H) - 1;
    return reinterpret_cast<char *>(g) + g->qx_size;
}

/* The cache of quick arena r: no longer than it may be, every slot on a
 * slot boundary of a carved part of one of r's blocks, owned free. */
static void qx_ck_qcache(qx_qarena_t *r) {
    if (r->qx_croom > r->qx_ccap) qx_panic(qx_ck_qcorr, &r->qx_croom, &r->qx_ccap, QX_CK_QCACHED);
    uint64_t n = 0;
    void **R = &r->qx_cache;
    for (void *C = r->qx_cache; C; R = static_cast<void **>(C), C = *R) {
        qx_qslot_t *S = reinterpret_cast<qx_qslot_t *>(static_cast<char *>(C) - QX_OWNEROFF);
        qx_access_chk(qx_ck_qslotfree, S, R, QX_CK_PQCACHED);
        if (++n > r->qx_ccap) qx_panic(qx_ck_qcorr, &r->qx_cache, R, QX_CK_QCACHED);
        uintptr_t o = reinterpret_cast<uintptr_t>(S->qx_owner);
        if (!(o & 1)) qx_panic(qx_ck_qfreeslot, S, R, QX_CK_QCACHED);
        qx_qhold_t *H = reinterpret_cast<qx_qhold_t *>(o - 1);
        qx_access_chk(qx_ck_qbbhdr, &H->qx_qarena, S, QX_CK_PQARENA);
        if (H->qx_qarena != r) qx_panic(qx_ck_qconf, S, R, QX_CK_QCACHED);
        char *first = reinterpret_cast<char *>(H) + r->qx_firstoff, *sp = reinterpret_cast<char *>(S);
        char *end = qx_ck_holdend(H), *carve = r->qx_carve;
        /* The carving point is H's own only while it lies inside H: the
         * newest block given back leaves it behind. */
        int uncarved = H == r->qx_allblks && carve > reinterpret_cast<char *>(H) && carve <= end && sp >= carve;
        if (sp < first || sp + r->qx_slotsize > end || (sp - first) % r->qx_slotsize != 0 || uncarved)
            qx_panic(qx_ck_qslot, S, R, QX_CK_QCACHED);
    }
    /* The room and the slots cached make the capacity, less one slot while
     * the cache is off (no room, its last slot kept) or just back on. */
    if (n > r->qx_ccap - r->qx_croom) qx_panic(qx_ck_qcorr, &r->qx_croom, &r->qx_cache, QX_CK_QCACHED);
}

/* One quick arena: its free-blocks list, its all-blocks list, its cache,
 * and in every holding block the free-slot list and the owner word of
 * every carved slot. */
static void qx_ck_qarena(qx_arena_t *a, qx_qentry_t *e, qx_qarena_t *r) {
    qx_access_chk(qx_ck_qahdr, r, e, QX_CK_PQARENA);
    qx_ck_qcache(r);

    qx_qhold_t *P = nullptr;
    qx_qhold_t **L = &r->qx_freeblks;
    for (qx_qhold_t *H = r->qx_freeblks; H; P = H, L = &H->qx_fnext, H = H->qx_fnext) {
        qx_access_chk(qx_ck_qblk, &H->qx_freeslot, L, QX_CK_PQFREESLOT);
        if (!H->qx_freeslot) qx_panic(qx_ck_qcorr, &H->qx_freeslot, L, QX_CK_QFREEEMPTY);
        if (H->qx_qarena != r) qx_panic(qx_ck_qconf, &H->qx_qarena, L, QX_CK_QFREEARENA);
        if (H->qx_fprev != P) qx_panic(qx_ck_qflist, &H->qx_fprev, L, QX_CK_QFREEPREV);
    }

    qx_qhold_t **A = &r->qx_allblks;
    if (r->qx_allblks) qx_access_chk(qx_ck_qbahdr, &r->qx_allblks->qx_qarena, A, QX_CK_PQARENA);
    P = nullptr;
    for (qx_qhold_t *H = r->qx_allblks; H; P = H, H = H->qx_anext) {
        qx_access_chk(qx_ck_qbbhdr, &H->qx_qarena, A, QX_CK_PQARENA);
        if (H->qx_qarena != r) qx_panic(qx_ck_qconf, &H->qx_qarena, A, QX_CK_QALLARENA);
        if (H->qx_aprev != P) qx_panic(qx_ck_qcorr, &H->qx_aprev, A, QX_CK_QALLPREV);

        char *end = qx_ck_holdend(H);
        uint64_t f = 0;
        if (H->qx_freeslot) {
            if (H->qx_fnext && H->qx_fnext->qx_qarena != r)
                qx_panic(qx_ck_qconf, &H->qx_fnext, &H->qx_freeslot, QX_CK_QFNEXTARENA);
            if (H->qx_fprev && H->qx_fprev->qx_qarena != r)
                qx_panic(qx_ck_qconf, &H->qx_fprev, &H->qx_freeslot, QX_CK_QFPREVARENA);
            qx_access_chk(qx_ck_qbbhdr, H->qx_freeslot, &H->qx_freeslot, QX_CK_PQFIRSTFREE);
            /* No block holds more slots than it has 8-byte words: a list
             * longer than that runs in a circle. */
            uint64_t room = uint64_t(end - reinterpret_cast<char *>(H));
            if (room > a->qx_nbheap) room = a->qx_nbheap;
            room /= 8;
            qx_qslot_t **R = &H->qx_freeslot;
            for (qx_qslot_t *S = H->qx_freeslot; S; R = &S->qx_snext, S = S->qx_snext) {
                f++;
                qx_access_chk(qx_ck_qslotfree, S, R, QX_CK_PQSLOTFREE);
                if (S->qx_owner != qx_freeslot_owner(H) || f > room) qx_panic(qx_ck_qfreeslot, S, R, QX_CK_QSLOT);
            }
        }

        /* An emptied block goes back at once (cached slots count busy). */
        if (H->qx_nbusy == 0) qx_panic(qx_ck_qbusy, &H->qx_nbusy, A, QX_CK_QNOBUSY);

        /* Slot counts are taken in full width: a busy count cut to 32 bits
         * could hide a damaged one. */
        uint64_t t = f + uint64_t(H->qx_nbusy);
        char *first = reinterpret_cast<char *>(H) + r->qx_firstoff;
        qx_access_chk(qx_ck_qbahdr, first, &r->qx_firstoff, QX_CK_PQFIRSTSLOT);
        int64_t step = r->qx_slotsize;
        int newest = H == r->qx_allblks;
        char *slot = first;
        for (uint64_t k = 0; k < t; k++, slot += step) {
            /* Beyond the carving point of the newest block nothing was ever
             * handed out: the words there are stale. */
            if (newest && slot >= r->qx_carve) break;
            if (step < int64_t(sizeof(qx_qslot_t *)) ||
                uint64_t(step) > uintptr_t(end) - reinterpret_cast<uintptr_t>(slot) || slot > end)
                qx_panic(qx_ck_qslot, slot, &r->qx_slotsize, QX_CK_QSLOT);
            /* Busy slots designate H, free ones the byte after it. */
            qx_qhold_t *o = reinterpret_cast<qx_qslot_t *>(slot)->qx_owner;
            if (o != H && o != qx_freeslot_owner(H)) qx_panic(qx_ck_qslot, slot, &r->qx_slotsize, QX_CK_QSLOT);
        }
    }
}

void qx_check_arena(qx_arena_t *a) {
    /* The check keeps its findings in the process's report words: checks of
     * several arenas run one at a time. */
    QX_LEAF_LOCK();
    /* While a report's exit runs, the damage is already reported: debug mode
     * must not end the process a second time from an exit handler. */
    if (!a->qx_inited || qx_ck_exiting) return;

    /* 1. Configuration. */
    void *bad = nullptr;
    /* Its reasons go to the standard error stream, a cancellation point. */
    int cs = qx_os_nocancel();
    int ok = __qx_verifyconfig(&a->qx_config, stderr, &bad);
    qx_os_cancelrestore(cs);
    if (!ok) qx_panic(qx_ck_hhc1, bad, nullptr, QX_CK_CONFIG);

    /* 2. Arena header. */
    qx_access_chk(qx_ck_hhc1, a->qx_firstblk, &a->qx_firstblk, QX_CK_PFIRSTBLK);
    qx_access_chk(qx_ck_hhc1, a->qx_lastblk, &a->qx_lastblk, QX_CK_PLASTBLK);
    qx_access_chk(qx_ck_hhc1, a->qx_flist, &a->qx_flist, QX_CK_PFLIST);
    if (a->qx_unmaplist) qx_access_chk(qx_ck_hhc1, a->qx_unmaplist, &a->qx_unmaplist, QX_CK_PUNMAPLIST);
    if ((reinterpret_cast<uintptr_t>(a->qx_firstblk) + QX_HDRSIZE) & uint64_t(a->qx_grain - 1))
        qx_panic(qx_ck_hhc1, a->qx_firstblk, nullptr, QX_CK_FIRSTGRAIN);

    /* 3. Walk 1: every block well formed, free and unmapped ones marked. */
    qx_blkhdr_t *prev = nullptr;
    for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk;) {
        qx_access_chk(qx_ck_babhwb, b, prev, QX_CK_W1PBLOCK);
        uint64_t s = qx_ck_size(a, b, prev);
        uint8_t *o = b->qx_owner;
        if (!qx_ck_knownowner(a, o)) qx_panic(qx_ck_flbc2, &b->qx_owner, prev, QX_CK_OWNERPLACE);
        qx_access_chk(qx_ck_babhwb, o, &b->qx_owner, QX_CK_W1POWNER);
        uint8_t cls = *o;
        if (cls == QX_CLASS_FREE || cls == QX_CLASS_UNMAP)
            b->qx_size |= 1;
        else if (cls != QX_CLASS_INUSE && cls != QX_CLASS_END)
            qx_panic(qx_ck_babhwc, &b->qx_owner, o, QX_CK_W1CLASS);
        prev = b;
        b = qx_ck_next(b, s);
    }

    /* 4. List passes: free lists, then unmap lists and the holding list. */
    qx_access_chk(qx_ck_hhc1, a->qx_flist, &a->qx_flist, QX_CK_PLISTS);
    qx_ck_lists(a, a->qx_flist, qx_ck_nflist(a), QX_CLASS_FREE, 0);
    if (a->qx_flbitmap) qx_ck_flbits(a);
    if (a->qx_unmaplist) {
        uint64_t minr = a->qx_config.qx_minrmdr;
        qx_ck_lists(a, a->qx_unmaplist, qx_ck_nunmap(a), QX_CLASS_UNMAP, minr > UINT64_MAX / 2 ? UINT64_MAX : 2 * minr);
        qx_ck_lists(a, &a->qx_recyhold, 1, QX_CLASS_FREE, 0);
    }

    /* 5. Walk 2: no free or unmapped block left out of the lists. */
    qx_access_chk(qx_ck_hhc1, a->qx_firstblk, &a->qx_firstblk, QX_CK_W2PFIRSTBLK);
    qx_access_chk(qx_ck_hhc1, a->qx_lastblk, &a->qx_lastblk, QX_CK_W2PLASTBLK);
    prev = nullptr;
    for (qx_blkhdr_t *b = a->qx_firstblk; b != a->qx_lastblk;) {
        qx_access_chk(qx_ck_babhwb, b, prev, QX_CK_W2PBLOCK);
        uint8_t *o = b->qx_owner;
        qx_access_chk(qx_ck_babhwb, o, &b->qx_owner, QX_CK_W2POWNER);
        uint8_t cls = *o;
        if (cls == QX_CLASS_FREE || cls == QX_CLASS_UNMAP) {
            if (b->qx_size & 1) qx_panic(qx_ck_unconn, b, nullptr, QX_CK_UNCONNECTED);
        } else if (cls != QX_CLASS_INUSE && cls != QX_CLASS_END) {
            qx_panic(qx_ck_hhc1, &b->qx_owner, nullptr, QX_CK_W2CLASS);
        }
        uint64_t s = qx_ck_size(a, b, prev);
        prev = b;
        b = qx_ck_next(b, s);
    }

    /* 6. Quick arenas. */
    qx_access_chk(qx_ck_hhc1, a->qx_base, &a->qx_base, QX_CK_PQBASE);
    qx_qentry_t *q = static_cast<qx_qentry_t *>(a->qx_base);
    for (uint64_t i = 0; i <= a->qx_config.qx_nqalist; i++) {
        if (!q[i].qx_qarena) continue;
        /* A class above the linear ones shares its representative's quick
         * arena, which is checked once, as that class's. */
        uint64_t rc = qx_qrep(a, i);
        if (rc == i && q[i].qx_qarena->qx_slotsize != int64_t(i << a->qx_config.qx_asizshft))
            qx_panic(qx_ck_qahdr, &q[i].qx_qarena->qx_slotsize, &q[i], QX_CK_QREPSIZE);
        if (rc == i)
            qx_ck_qarena(a, &q[i], q[i].qx_qarena);
        else if (q[rc].qx_qarena != q[i].qx_qarena)
            qx_panic(qx_ck_qconf, &q[i].qx_qarena, &q[rc].qx_qarena, QX_CK_QSHARED);
    }
}

#if defined(QX_ASSERTS) && !defined(NDEBUG) && QX_ASSERTS >= 2
/* The heavy level's check after a slow-path operation.  A check walks the
 * whole heap, so after one the next runs only once as many operations have
 * passed as the heap holds 16 KiB units: every operation while the heap is
 * below 16 KiB, every 64th at 1 MiB.  The count is the process's, shared
 * by the arenas. */
void qx_heavy_check(qx_arena_t *a) {
    static uint64_t qx_heavy_skip;
    uint64_t left = __atomic_load_n(&qx_heavy_skip, __ATOMIC_RELAXED);
    if (left) {
        __atomic_store_n(&qx_heavy_skip, left - 1, __ATOMIC_RELAXED);
        return;
    }
    qx_check_arena(a);
    __atomic_store_n(&qx_heavy_skip, a->qx_nbheap >> 14, __ATOMIC_RELAXED);
}
#endif

/* Every arena of the process, each under its own lock in turn. */
void _malloc_check(void) {
    for (qx_arena_t *a = qx_firstarena(); a; a = qx_nextarena(a)) {
        QX_ENTRY_LOCK_ON(a);
        qx_check_arena(a);
    }
}
void malloc_check(void) QX_PLAIN_ALIAS(_malloc_check);

} /* extern "C" */
