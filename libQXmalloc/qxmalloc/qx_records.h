/*
 * qx_records.h - every record of the allocator, the class constants, the
 * compile-time layout checks and the cross-unit declarations.
 *
 * All allocator state lives in one arena record (qx_arena for the library's
 * own heap); every routine that could serve another arena takes it
 * explicitly, which is what lets the unit tests build an arena over a buffer
 * they control.  Records are plain data: there is no accessor layer, and the
 * layouts below are part of the library's interface (the configuration
 * record is the element type of an exported table, the block header and the
 * owner word in front of every address are what free() dispatches on).
 *
 * Invariants every unit keeps (the layouts behind them are checked below
 * with static_assert):
 *  - every block starts with a 16-byte header whose second word, the owner
 *    word, designates a class byte; for an address the library hands out,
 *    that word lies 8 bytes in front of it;
 *  - the owner word has one of these forms: the arena's first byte (class
 *    1, an in-use general block), byte 0 of a holding block (0, a busy
 *    slot), byte 1 of it (2, a free slot: an odd address, which no list
 *    header has), a list header (2, a free block; 4, an unmapped region),
 *    the arena's qx_endclass (3, the end block and gap blocks), its
 *    qx_alignclass (5, an aligned allocation's header), or the one static
 *    freed-aligned byte (2, an aligned allocation already freed);
 *  - list headers, holding blocks and arenas lie on 8 bytes;
 *  - a free node is on the list its owner word names: its qx_prev is null
 *    exactly when it is that list's qx_first, and its neighbours link back
 *    to it.
 *
 * Sections: shared records and helpers, then one section per subsystem
 * (arena and general heap, allocation interface and quick arenas,
 * configuration/tuning/statistics, recycling and unmapping, heap check and
 * panic reports).
 */
#ifndef QX_RECORDS_H
#define QX_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../include/QXmalloc.h"

/* Symbol helpers.  The library is built with hidden visibility; only what
 * is marked QX_EXPORT (a declaration) or QX_VISIBLE (a definition inside
 * an extern "C" block) is seen outside.  QX_ALIAS gives a second (weak) name
 * to a routine or object defined in the same translation unit. */
#define QX_VISIBLE __attribute__((visibility("default")))
#define QX_EXPORT extern "C" QX_VISIBLE
#define QX_HIDDEN __attribute__((visibility("hidden")))
#define QX_ALIAS(target) __attribute__((weak, alias(#target), visibility("default")))
#define QX_STRONG_ALIAS(target) __attribute__((alias(#target), visibility("default")))
#define QX_LIKELY(x) __builtin_expect(!!(x), 1)
#define QX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define QX_COLD __attribute__((cold, noinline))
#define QX_INLINE static inline __attribute__((always_inline))

/* The checking levels, chosen with QX_ASSERTS (-DQX_ASSERTS=N, N 1 or 2;
 * never with NDEBUG); in every other build both are nothing, so they may
 * sit on hot paths.
 *  - Level 1, QX_ASSERT(c): a check of an invariant the code relies on, at
 *    the place it is relied on.  A failed check writes the condition and
 *    its place to fd 2 and traps.
 *  - Level 2 adds QX_HEAVY_CHECK(a): the whole heap check of arena a
 *    (qx_check_arena, as malloc_check runs it) after the slow-path
 *    operations that reshape a heap: growth, a holding block made or given
 *    back, an aligned block cut, recycling, a collection.  Damage is then
 *    reported by the first such operation after it, in any mode, while
 *    the heap is small; a large heap is checked after every so many of
 *    them (qx_heavy_check), so that a run costs a bounded multiple of its
 *    time rather than its square. */
#if defined(QX_ASSERTS) && !defined(NDEBUG)
extern "C" [[noreturn]] void qx_assertfail(const char *cond, const char *file, int line) QX_HIDDEN QX_COLD;
#define QX_ASSERT(c) (QX_LIKELY(c) ? (void)0 : qx_assertfail(#c, __FILE__, __LINE__))
#if QX_ASSERTS >= 2
extern "C" void qx_heavy_check(struct qx_arena_t *a) QX_HIDDEN;
#define QX_HEAVY_CHECK(a) qx_heavy_check(a)
#else
#define QX_HEAVY_CHECK(a) ((void)0)
#endif
#else
#define QX_ASSERT(c) ((void)0)
#define QX_HEAVY_CHECK(a) ((void)0)
#endif

/* The unit-test build compiles the same sources without the plain-named
 * aliases (malloc, free, ...) so that a test process keeps the C library's
 * allocator and drives the library only through explicit arenas and the
 * underscore names. */
#ifdef QX_NO_OVERRIDE
#define QX_PLAIN_ALIAS(target)
#else
#define QX_PLAIN_ALIAS(target) QX_ALIAS(target)
#endif

extern "C" {

/* ------------------------------------------------------------------------
 * Classes.  The owner word in front of every address the library hands out
 * designates a class byte; its value says what the block is.
 * ------------------------------------------------------------------------ */
enum {
    QX_CLASS_QUICK = 0, /* slot of a quick arena (byte 0 of its holding block) */
    QX_CLASS_INUSE = 1, /* in-use general block (the arena's first byte)       */
    QX_CLASS_FREE = 2,  /* free block on a free list or the holding list       */
    QX_CLASS_END = 3,   /* end block, or gap block over foreign memory         */
    QX_CLASS_UNMAP = 4, /* unmapped region, owned by an unmap-list header      */
    QX_CLASS_ALIGN = 5  /* aligned-allocation header                           */
};

/* The grains the allocator is built for, 8 to 1024 bytes (qx_asizshft 3 to
 * 10): what verification, creation and _mallopt accept.  A quick slot's
 * header is 8 bytes, so a smaller grain would misalign every slot; far
 * above, the shift is not even defined. */
#define QX_MINGRAINSHIFT 3
#define QX_MAXGRAINSHIFT 10

/* Every general block is at least this long: freeing writes a node of this
 * size over its start. */
#define QX_MINBLOCK 32
#define QX_HDRSIZE 16
/* The owner word lies this many bytes in front of every address the
 * library hands out (general blocks, quick slots, aligned blocks): a quick
 * slot is its owner word, then its data. */
#define QX_OWNEROFF 8

/* No request above this can be served on any 64-bit address space, and
 * sums of a few such values cannot wrap: the entry points refuse sizes
 * beyond it before any rounding is done. */
#define QX_MAXREQ ((uint64_t)1 << 56)

/* ------------------------------------------------------------------------
 * Configuration record (320 bytes; the layout is interface).
 * ------------------------------------------------------------------------ */
/* qx_xf_t and qx_config_t are defined in the public header: applications
 * may supply a table of their own rows. */

static_assert(sizeof(qx_xf_t) == 16, "size tier is two words");
static_assert(sizeof(qx_config_t) == 320, "configuration record is interface: 320 bytes");
static_assert(offsetof(qx_config_t, qx_asizshft) == 4, "config layout");
static_assert(offsetof(qx_config_t, qx_nqalist) == 8, "config layout");
static_assert(offsetof(qx_config_t, qx_nszmult) == 48, "config layout");
static_assert(offsetof(qx_config_t, qx_xf) == 56, "config layout");
static_assert(offsetof(qx_config_t, qx_zeromalloc) == 104, "config layout");
static_assert(offsetof(qx_config_t, qx_minrmdr) == 128, "config layout");
static_assert(offsetof(qx_config_t, qx_reallthrsh) == 160, "config layout");
static_assert(offsetof(qx_config_t, qx_minfreerecy) == 208, "config layout");
static_assert(offsetof(qx_config_t, qx_abort_badfree) == 224, "config layout");
static_assert(offsetof(qx_config_t, qx_clronfree) == 232, "config layout");
static_assert(offsetof(qx_config_t, qx_reportrecy) == 234, "config layout");
static_assert(offsetof(qx_config_t, qx_reserved) == 235, "config layout");

/* ------------------------------------------------------------------------
 * Blocks and lists.
 * ------------------------------------------------------------------------ */
typedef struct qx_blkhdr_t {
    uint64_t qx_size;  /* whole block, header included; 1 for the end block */
    uint8_t *qx_owner; /* designates the block's class byte                 */
} qx_blkhdr_t;

typedef struct qx_freeblk_t {
    uint64_t qx_size;             /* as in the block header                  */
    uint8_t *qx_owner;            /* the list header holding the block       */
    struct qx_freeblk_t *qx_next; /* next node, null at the tail             */
    struct qx_freeblk_t *qx_prev; /* previous node, null for the first node  */
} qx_freeblk_t;

typedef struct qx_flhdr_t {
    uint8_t qx_class;             /* 2 free lists and holding list, 4 unmap lists      */
    uint8_t qx_marked;            /* a stop of the table's skip chain                  */
    int16_t qx_pending;           /* at a stop: fillings reported from below + misses  */
    uint8_t qx_counted;           /* this unmarked list's filling has been reported    */
    qx_freeblk_t *qx_first;       /* first node, null when empty                       */
    struct qx_flhdr_t *qx_skip;   /* next stop above (as last set); null for the top   */
    struct qx_flhdr_t *qx_up;     /* leads by qx_up to the stop this list reports to   */
    uint64_t qx_minsize;          /* smallest block size belonging to the list         */
    struct qx_arena_t *qx_arenap; /* the arena                                      */
} qx_flhdr_t;

static_assert(sizeof(qx_blkhdr_t) == QX_HDRSIZE, "block header is 16 bytes");
static_assert(QX_HDRSIZE - offsetof(qx_blkhdr_t, qx_owner) == QX_OWNEROFF, "the owner word ends the header");
static_assert(sizeof(qx_freeblk_t) == QX_MINBLOCK, "free node is 32 bytes");
static_assert(offsetof(qx_freeblk_t, qx_owner) == offsetof(qx_blkhdr_t, qx_owner), "node starts with the header");
static_assert(offsetof(qx_flhdr_t, qx_class) == 0, "a list header's first byte is its class byte");
static_assert(offsetof(qx_flhdr_t, qx_first) == 8, "list header layout");
static_assert(sizeof(qx_flhdr_t) == 48, "list header is 48 bytes");

/* The free-list bitmap's capacity: one summary word over this many words
 * of one bit per list.  A table with more lists keeps the skip chain. */
#define QX_FLBITWORDS 64
#define QX_FLBITMAX (QX_FLBITWORDS * 64)

/* Growth callback: sbrk-like, returns the start of n new bytes or (void*)-1. */
typedef void *(*qx_sbrkfn_t)(int64_t n, struct qx_arena_t *arena);

/* Bytes given back to the system, by mechanism (struct qx_retinfo of the
 * public header). */
typedef struct qx_retinfo qx_retinfo_t;
static_assert(sizeof(qx_retinfo_t) == 48, "six counters");

/* The lock of an arena (used by the locked build only; the record is the
 * same in both builds so that a program of either can read the other's
 * arenas).  A futex word: 0 free, 1 held, 2 held with (possibly) sleeping
 * waiters; the holder's identity and entry count make a nested entry on the
 * same thread a count step. */
typedef struct qx_lock_t {
    int32_t qx_state;  /* futex word: 0 free, 1 held, 2 held and waited for */
    int32_t qx_depth;  /* entries of the holder not yet left                */
    uint64_t qx_owner; /* thread identity of the holder; 0 when free        */
} qx_lock_t;
static_assert(sizeof(qx_lock_t) == 16, "lock record is two words");

/* ------------------------------------------------------------------------
 * The arena record.  Both class bytes lie in the first eight bytes, where the
 * heap check accepts them as owners.  Memory for an arena must be zero when
 * qx_acreate first runs on it.
 * ------------------------------------------------------------------------ */
/* Bytes of an arena's owner mark (the platform's robust lock record). */
#define QX_MARKSIZE 40

/* Words of the map of classes whose quick arenas cache freed slots: the
 * host defaults' classes fit. */
#define QX_QCMAPW 5
/* Remote-free lists of an arena beside qx_remote, one line each. */
#define QX_NINBOX 8
typedef struct qx_inbox_t {
    alignas(64) void *qx_ihead; /* the slot freed last, linked through its first word */
    char qx_ipad[56];
} qx_inbox_t;

typedef struct qx_arena_t {
    uint8_t qx_inuseclass;    /* 1: owner byte of every in-use general block         */
    uint8_t qx_endclass;      /* 3: owner byte of the end block and gap blocks       */
    uint8_t qx_fastok;        /* 1 lets entry points skip qx_doaction                */
    void *qx_base;            /* start of the first region; quick-slot table here    */
    qx_flhdr_t *qx_flist;     /* free-list header table                              */
    uint64_t qx_nbfreed;      /* cumulative bytes of general blocks given back       */
    uint64_t qx_nballoc;      /* cumulative bytes of general blocks handed out       */
    uint64_t qx_nbqalloc;     /* cumulative bytes of general blocks taken as holding blocks */
    uint64_t qx_nbqfreed;     /* cumulative bytes of holding blocks given back       */
    uint64_t qx_nbheap;       /* total heap bytes obtained                           */
    qx_sbrkfn_t qx_sbrkfn;    /* heap-growth callback                                */
    char *qx_heapend;         /* one past the memory most recently added             */
    qx_blkhdr_t *qx_lastblk;  /* the end block                                       */
    qx_blkhdr_t *qx_firstblk; /* lowest block; heap walks start here                 */
    char *qx_rgnend;          /* end of the pre-supplied region                      */
    char *qx_rgncur;          /* next free byte of the pre-supplied region           */
    uint64_t qx_gcmark;       /* qx_nbfreed when the last bounded collection started */
    uint64_t qx_totunmap;     /* running total handed to __qx_munmap                 */
    uint64_t qx_totmap;       /* running total handed to __qx_mmapmem                */
    qx_flhdr_t qx_recyhold;   /* holding list of recycle (class 2)                   */
    qx_flhdr_t *qx_unmaplist; /* unmap-list header table; null until the first recycle */
    uint8_t qx_inited;        /* 1 once lazy start-up created the arena              */
    uint8_t qx_sbrkset;       /* 1 once the callback and region bounds are installed */
    uint8_t qx_recypend;      /* recycle request, served by qx_doaction              */
    uint8_t qx_alignclass;    /* 5: owner byte of aligned-allocation headers         */
    int32_t *qx_resvp;        /* a private integer holding -1; never read            */
    int64_t qx_pagesz;        /* system page size                                    */
    int64_t qx_mapuser;       /* mallopt 201 word, passed to (un)mapping             */
    int64_t qx_nlockarg;      /* argument for the lock hook (mallopt 8)              */
    int64_t qx_nlock;         /* lock word: hook result or mallopt 200               */
    uint8_t qx_cfgloaded;     /* 1 once the configuration is loaded                  */
    int64_t qx_grain;         /* 1 << qx_asizshft                                    */
    int64_t qx_maxfast;       /* largest quick request: grain * nqalist - 8          */
    qx_config_t qx_config;    /* the configuration record                            */
    /* Outside code reads the fields above by offset through __qx_sarena
     * (checked below): every field added to the record goes after here. */
    /* 1: larger lists are found through qx_flbits, not the skip chain (the
     * host defaults); set before creation. */
    uint8_t qx_flbitmap;
    /* Quick classes above this one are spaced 8 to a power of two and share
     * a quick arena (0: every class its own). */
    uint32_t qx_qlinear;
    /* Byte cap of a holding block's request, and a holding block given back
     * halves the growth base (0: neither). */
    uint64_t qx_qblkcap;
    /* With qx_flbitmap: bit i of qx_flbits[i / 64] is set whenever free list
     * i is not empty (a set bit over an emptied list is cleared by the next
     * search that meets it), and bit w of qx_flsum whenever qx_flbits[w] is
     * not zero.  No bit lies above the top list. */
    uint64_t qx_flsum;
    uint64_t qx_flbits[QX_FLBITWORDS];
    /* Arenas of the process.  The library's own arena (qx_arena, index 0,
     * on the program break) heads a list that only ever grows: an arena
     * built for a thread stays on it for the life of the process, and is
     * handed to the next new thread when its thread ends. */
    qx_lock_t qx_lock;           /* taken by non-owners and whole-arena entries      */
    struct qx_arena_t *qx_anext; /* next arena, in creation order; null at the last  */
    struct qx_arena_t *qx_apool; /* next arena waiting for a thread (on the pool)    */
    char *qx_rsvcur;             /* next unused byte of the reserved address range   */
    char *qx_rsvend;             /* end of that range; null for the library's arena  */
    int32_t qx_aindex;           /* 0 for the library's arena, then 1, 2, ...        */
    uint8_t qx_apooled;          /* 1 while on the pool                              */
    /* The owner protocol of the locked build (qx_thread.cpp). */
    uint64_t qx_ownerself; /* identity of the owning thread; 0 when none       */
    int32_t qx_busy;       /* the owner's entries under way (owner-written)    */
    int32_t qx_stop;       /* holders of the lock waiting for the owner to leave,
                              plus QX_STOP_FENCE: the owner fences itself */
    /* Giving memory back by itself (qx_trim.cpp): on in the process's
     * arenas under the host defaults (qx_giveback) and in every thread
     * arena (qx_retbound); off in the library's arena under a row named by
     * number and in explicit arenas, where only recycle gives anything
     * back. */
    uint8_t qx_giveback;      /* 1: free pages go back without being asked      */
    uint64_t qx_retmark;      /* qx_nbfreed when the last return pass ran        */
    uint64_t qx_retstep;      /* bytes freed between two passes; UINT64_MAX: off */
    uint64_t qx_retallocmark; /* qx_nballoc when the last return pass ran */
    uint64_t qx_retepoch;     /* the last pass's stamp (ms, rising): free blocks' age */
    qx_retinfo_t qx_ret;      /* bytes given back, by mechanism                  */
    uint8_t qx_retbound;      /* 1: a thread arena: the passes run whatever the
                                 configuration, each after the bound's look */
    /* The host defaults (no row named by number): 1 in the process's
     * arena and the thread arenas copied from it.  qx_hostbadfree: the
     * bad-free mode is theirs (MALLOC_CONFIG names none), which debug
     * mode raises to an abort. */
    uint8_t qx_hostdflt;
    uint8_t qx_hostbadfree;
    uint32_t qx_qcache; /* bytes of freed slots each quick arena may cache
                                 (the host defaults); 0: none, every freed slot
                                 goes to its holding block at once */
    /* The classes whose quick arenas have a cache, a bit each, so that a
     * settle looks at those only; qx_qcmore: one above the map's classes
     * has one too, and a settle looks at every class. */
    uint8_t qx_qcmore;
    uint64_t qx_qcmap[QX_QCMAPW];
    /* qx_maxfast while qx_fastok is 1, else 0: the malloc hit tests both
     * with one compare (qx_setfastok and qx_derive keep it). */
    uint64_t qx_fastmax;
    /* The checking mode (qx_checkmode.cpp), worked by whoever has the arena. */
    uint8_t qx_cminner;   /* 1 while a checked call runs the plain one inside   */
    uint64_t qx_cmcalls;  /* checked calls since the last whole-arena check     */
    uint64_t qx_cmperiod; /* checked calls between two whole-arena checks       */
    /* Blocks freed by other threads, linked through their first word; the
     * owner files them.  A line of its own: other threads write it. */
    alignas(64) void *qx_remote;
    /* The owner's life mark (locked build): held by the owning thread for
     * as long as it owns the arena, and found abandoned once that thread
     * has ended without giving the arena up.  On the remote-free line,
     * which a thread freeing to the arena reads anyway.  Opaque here: the
     * platform layer owns its layout (qx_os_mark*). */
    alignas(8) char qx_ownmark[QX_MARKSIZE];
    uint8_t qx_markmade; /* 1 once qx_ownmark is set up */
    /* 1 once a thread has pushed onto an empty remote-free list (qx_remote
     * or one of qx_inbox) since the owner last filed them: the owner's
     * full path reads this one word, not nine lines. */
    uint32_t qx_rwait;
    char qx_rpad[64 - 8 - QX_MARKSIZE - 1 - 3 - 4];
    /* Quick slots other threads freed from their free hit, filed by the
     * owner with qx_remote: one list for each group of freeing threads
     * (the thread's qx_town.qx_boxoff), each on a line of its own, so that
     * a thread that frees many blocks to the arena keeps its line while
     * the owner does not file it, instead of taking one line from every
     * other freeing thread at each free. */
    qx_inbox_t qx_inbox[QX_NINBOX];
} qx_arena_t;

/* The bit of qx_stop that every arena carries once lock holders cannot
 * fence the owners (membarrier absent or refused): each owner then fences
 * its own entry (qx_lock.h). */
#define QX_STOP_FENCE 0x40000000
/* The bit of qx_stop an arena carries exactly while its fast path is off
 * (qx_fastok 0, set through qx_setfastok), from its creation for a thread
 * arena and from its start for the library's, before either has an owner
 * whose hits run: they read the stop word anyway, and so need no second
 * look for the fast path. */
#define QX_STOP_SLOW 0x20000000

/* Sets a's fast-path flag, the malloc hit's limit with it, and the stop
 * word's bit: atomically where holders change the word too (the locked
 * build), plainly in the unlocked build, which has no other writer and no
 * atomic operation. */
QX_INLINE void qx_setfastok(qx_arena_t *a, int on) {
    a->qx_fastok = (uint8_t)(on != 0);
    a->qx_fastmax = on ? uint64_t(a->qx_maxfast) : 0;
    int32_t s = __atomic_load_n(&a->qx_stop, __ATOMIC_RELAXED);
    if (!(s & QX_STOP_SLOW) == (on != 0)) return; /* the bit says it already */
#ifdef QX_THREADS
    if (on)
        __atomic_fetch_and(&a->qx_stop, ~QX_STOP_SLOW, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_or(&a->qx_stop, QX_STOP_SLOW, __ATOMIC_SEQ_CST);
#else
    a->qx_stop = on ? s & ~QX_STOP_SLOW : s | QX_STOP_SLOW;
#endif
}

static_assert(offsetof(qx_arena_t, qx_inuseclass) == 0, "arena address is the in-use class byte");
static_assert(offsetof(qx_arena_t, qx_endclass) == 1, "class bytes lie in the first eight bytes");
/* The record as outside code reads it, field by field. */
#define QX_ARENA_AT(f, off) static_assert(offsetof(qx_arena_t, f) == (off), "arena layout: " #f)
QX_ARENA_AT(qx_fastok, 2);
QX_ARENA_AT(qx_base, 8);
QX_ARENA_AT(qx_flist, 16);
QX_ARENA_AT(qx_nbfreed, 24);
QX_ARENA_AT(qx_nballoc, 32);
QX_ARENA_AT(qx_nbqalloc, 40);
QX_ARENA_AT(qx_nbqfreed, 48);
QX_ARENA_AT(qx_nbheap, 56);
QX_ARENA_AT(qx_sbrkfn, 64);
QX_ARENA_AT(qx_heapend, 72);
QX_ARENA_AT(qx_lastblk, 80);
QX_ARENA_AT(qx_firstblk, 88);
QX_ARENA_AT(qx_rgnend, 96);
QX_ARENA_AT(qx_rgncur, 104);
QX_ARENA_AT(qx_gcmark, 112);
QX_ARENA_AT(qx_totunmap, 120);
QX_ARENA_AT(qx_totmap, 128);
QX_ARENA_AT(qx_recyhold, 136);
QX_ARENA_AT(qx_unmaplist, 184);
QX_ARENA_AT(qx_inited, 192);
QX_ARENA_AT(qx_sbrkset, 193);
QX_ARENA_AT(qx_recypend, 194);
QX_ARENA_AT(qx_alignclass, 195);
QX_ARENA_AT(qx_resvp, 200);
QX_ARENA_AT(qx_pagesz, 208);
QX_ARENA_AT(qx_mapuser, 216);
QX_ARENA_AT(qx_nlockarg, 224);
QX_ARENA_AT(qx_nlock, 232);
QX_ARENA_AT(qx_cfgloaded, 240);
QX_ARENA_AT(qx_grain, 248);
QX_ARENA_AT(qx_maxfast, 256);
QX_ARENA_AT(qx_config, 264);
QX_ARENA_AT(qx_flbitmap, 264 + sizeof(qx_config_t)); /* the first field added after */
#undef QX_ARENA_AT
static_assert(offsetof(qx_arena_t, qx_lock) % 8 == 0, "the lock word is naturally aligned");
static_assert(offsetof(qx_arena_t, qx_remote) % 64 == 0 && sizeof(qx_arena_t) % 64 == 0,
              "the remote-free list has a cache line of its own");
static_assert(offsetof(qx_arena_t, qx_rwait) / 64 == offsetof(qx_arena_t, qx_remote) / 64,
              "the waiting word is on the remote-free line");
static_assert(offsetof(qx_arena_t, qx_inbox) % 64 == 0 && sizeof(qx_inbox_t) == 64,
              "each remote-free list of the free hit has a cache line of its own");

/* ------------------------------------------------------------------------
 * Quick arenas.
 * ------------------------------------------------------------------------ */
struct qx_qarena_t;
struct qx_qhold_t;

typedef struct qx_qentry_t {
    struct qx_qarena_t *qx_qarena; /* the class's quick arena; null until promoted */
    uint32_t qx_nmiss;             /* requests served generally before promotion  */
} qx_qentry_t;

/* A slot's owner word designates its holding block while the slot is busy
 * and the byte after it (qx_freeclass) while it is free, so that a slot
 * freed twice, or reallocated once freed, is seen as an already free
 * block by every entry point. */
typedef struct qx_qslot_t {
    struct qx_qhold_t *qx_owner; /* busy: holding block; free: its qx_freeclass  */
    struct qx_qslot_t *qx_snext; /* only while free: next free slot of the block */
} qx_qslot_t;

typedef struct qx_qhold_t {
    uint8_t qx_class;     /* always 0: the class byte of its busy slots   */
    uint8_t qx_freeclass; /* always 2: the class byte of its free slots   */
    uint8_t qx_hreserved[6];
    struct qx_qarena_t *qx_qarena; /* the quick arena the block belongs to         */
    int64_t qx_nbusy;              /* slots not on the free-slot list              */
    qx_qslot_t *qx_freeslot;       /* first free slot, null when none              */
    struct qx_qhold_t *qx_fnext;   /* free-blocks list                             */
    struct qx_qhold_t *qx_fprev;
    struct qx_qhold_t *qx_anext; /* all-blocks list, newest first                */
    struct qx_qhold_t *qx_aprev;
} qx_qhold_t;

typedef struct qx_qarena_t {
    qx_qhold_t *qx_freeblks; /* blocks with free slots                            */
    qx_qhold_t *qx_allblks;  /* newest holding block                              */
    char *qx_carve;          /* next never-carved slot of the newest block        */
    char *qx_carvelim;       /* newest block + qx_lastoff                         */
    qx_arena_t *qx_arenap;   /* the arena                                         */
    int64_t qx_usize;        /* usable bytes of a slot                            */
    uint64_t qx_growbase;    /* growth base of the slot count                     */
    int64_t qx_nslots;       /* slots per holding block; 0 before the first adjust */
    int64_t qx_slotsize;     /* slot size, header included                        */
    int64_t qx_firstoff;     /* offset of the first slot in a holding block       */
    int64_t qx_lastoff;      /* qx_blkreq - qx_slotsize + 1                       */
    int64_t qx_blkreq;       /* bytes requested for a holding block               */
    /* The cache of freed slots (arenas with qx_qcache; qx_ccap 0: none).  A
     * freed slot goes here first, whatever its holding block, and the next
     * allocation takes the slot freed last: neither touches the block's
     * free-slot list or the free-blocks list.  A cached slot's owner word is
     * its block's qx_freeclass, as on a free-slot list, but the block's
     * busy count still includes it, so that neither hit touches the block:
     * a block goes back once its count falls to 0, when the cache is
     * settled (qxq_settle) or the slot filed on the block's list.  */
    void *qx_cache;    /* application address of the slot freed last, whose
                           first usable word holds the next one's; null: empty */
    uint64_t qx_croom; /* slots the cache may still take                  */
    uint64_t qx_ccap;  /* slots it holds at most                          */
} qx_qarena_t;

static_assert(sizeof(qx_qentry_t) == 16, "quick-slot table entry is 16 bytes");
static_assert(sizeof(qx_qhold_t) == 64, "holding-block header is 64 bytes");
static_assert(offsetof(qx_qhold_t, qx_qarena) == 8 && offsetof(qx_qhold_t, qx_aprev) == 56, "holding-block layout");
static_assert(offsetof(qx_qhold_t, qx_freeclass) == 1, "free slots designate the byte after the class byte");
static_assert(offsetof(qx_qarena_t, qx_blkreq) == 88 && offsetof(qx_qarena_t, qx_cache) == 96 &&
                  sizeof(qx_qarena_t) == 120,
              "quick arena layout: the cache after the written fields");

/* The owner word of a free slot of holding block h. */
QX_INLINE qx_qhold_t *qx_freeslot_owner(qx_qhold_t *h) { return (qx_qhold_t *)((char *)h + 1); }
static_assert(sizeof(qx_qslot_t) == 16, "slot header word plus free link");
static_assert(offsetof(qx_qslot_t, qx_snext) == QX_OWNEROFF, "a slot's data follows its owner word");

/* ------------------------------------------------------------------------
 * Aligned allocations: the 40 bytes in front of the returned address.
 * ------------------------------------------------------------------------ */
typedef struct qx_alignhdr_t {
    void *qx_ablock;     /* application address of the carrying general block */
    uint64_t qx_asize;   /* size asked for                                    */
    uint64_t qx_aalign;  /* alignment in effect                               */
    uint64_t qx_aoffset; /* offset asked for                                  */
    uint8_t *qx_owner;   /* the arena's qx_alignclass byte                    */
} qx_alignhdr_t;
static_assert(sizeof(qx_alignhdr_t) == 40, "aligned header is 40 bytes");

/* The walk record is interface: tools compiled against the header. */
static_assert(sizeof(struct qx_walkrec) == 80, "walk record is four words and eight pointers/counts");
static_assert(offsetof(struct qx_walkrec, addr) == 24, "walk record layout");

/* Split record of the region arithmetic. */
typedef struct qx_deltas_t {
    int64_t qx_hdsize; /* head remainder standing alone, else 0       */
    int64_t qx_hdaddr;
    int64_t qx_hdslack; /* head remainder kept with the middle, else 0 */
    int64_t qx_blksize; /* block carrying the middle                   */
    int64_t qx_blkaddr;
    int64_t qx_tlslack; /* tail remainder kept with the middle         */
    int64_t qx_tlsize;  /* tail remainder standing alone               */
    int64_t qx_tladdr;
    int64_t qx_midsize; /* aligned middle                              */
    int64_t qx_midaddr;
} qx_deltas_t;
static_assert(sizeof(qx_deltas_t) == 80, "split record is ten words");

/* ------------------------------------------------------------------------
 * Shared helpers (inline: used on the hot paths of several units).
 * ------------------------------------------------------------------------ */

/* The quick class whose quick arena serves class c (slot size c grains):
 * c itself up to qx_qlinear, above it the class of the slot size rounded up
 * to an eighth of its power of two (at least a grain), never above the top
 * class.  The classes between two such sizes share that class's quick
 * arena through their table entries. */
QX_INLINE uint64_t qx_qrep(const qx_arena_t *a, uint64_t c) {
    uint64_t lin = a->qx_qlinear;
    if (!lin || c <= lin) return c;
    uint32_t sh = uint32_t(a->qx_config.qx_asizshft);
    uint64_t s = c << sh;
    uint64_t step = uint64_t(1) << (60 - __builtin_clzll(s - 1));
    if (step < uint64_t(a->qx_grain)) step = uint64_t(a->qx_grain);
    uint64_t r = ((s - 1) | (step - 1)) + 1;
    r >>= sh;
    return r < a->qx_config.qx_nqalist ? r : a->qx_config.qx_nqalist;
}

/* The owner word of an address the library handed out (QX_OWNEROFF in
 * front of it): a class byte, or a holding block for a busy slot. */
QX_INLINE uint8_t *qx_ownerof(const void *app) { return *(uint8_t *const *)((const char *)app - QX_OWNEROFF); }

/* Class byte of an address the library handed out. */
QX_INLINE uint8_t qx_classof(const void *app) { return *qx_ownerof(app); }

/* The class a zero owner word stands for.  No block has one: it is a
 * block whose header lay in pages given back since it was freed (they read
 * as zeros), reported as already free while it lies in a heap, or no
 * block of the library's at all. */
uint8_t qx_zeroclass(const void *app) QX_HIDDEN QX_COLD;

/* Class byte of an address a program passes in, on the paths that are no
 * hit: a zero owner word is not followed. */
QX_INLINE uint8_t qx_ptrclass(const void *app) {
    const uint8_t *o = qx_ownerof(app);
    return QX_LIKELY(o != nullptr) ? *o : qx_zeroclass(app);
}

/* Round x up to a multiple of the power of two m; 0 when that wraps. */
QX_INLINE uint64_t qx_roundup(uint64_t x, uint64_t m) { return ((x - 1) | (m - 1)) + 1; }

/* Class byte of the block whose header is at h. */
QX_INLINE uint8_t qx_hdrclass(const void *h) { return *static_cast<const qx_blkhdr_t *>(h)->qx_owner; }

/* The heap walk of the statistics and the walk for tools, read as the heap
 * stands: every block from qx_firstblk up to the end block, in address
 * order, each by its qx_size.  A zero size (a damaged heap) ends it instead
 * of looping; an arena not created has no block.  The heap check walks
 * with steps of its own, each checked before it is taken.
 *     for (const qx_blkhdr_t *b = qx_blkfirst(a); b; b = qx_blknext(a, b))
 */
QX_INLINE const qx_blkhdr_t *qx_blkat(const qx_arena_t *a, const char *b) {
    return b && b < (const char *)a->qx_lastblk && ((const qx_blkhdr_t *)b)->qx_size ? (const qx_blkhdr_t *)b : nullptr;
}
QX_INLINE const qx_blkhdr_t *qx_blkfirst(const qx_arena_t *a) { return qx_blkat(a, (const char *)a->qx_firstblk); }
QX_INLINE const qx_blkhdr_t *qx_blknext(const qx_arena_t *a, const qx_blkhdr_t *b) {
    return qx_blkat(a, (const char *)b + b->qx_size);
}

/* The walk over an arena's quick arenas: each one once, at the class that
 * is its own (qx_qrep; the classes above the linear ones share it), in
 * class order.  An arena without its slot table (not created) has none.
 *     for (qx_qiter_t q = qx_qfirst(a); q.r; q = qx_qnext(a, q)) ... q.c, q.r
 */
typedef struct qx_qiter_t {
    uint64_t c;     /* the class                 */
    qx_qarena_t *r; /* its quick arena; null: done */
} qx_qiter_t;
QX_INLINE qx_qiter_t qx_qfrom(const qx_arena_t *a, uint64_t c) {
    const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
    for (; t && c <= a->qx_config.qx_nqalist; c++)
        if (t[c].qx_qarena && qx_qrep(a, c) == c) return {c, t[c].qx_qarena};
    return {c, nullptr};
}
QX_INLINE qx_qiter_t qx_qfirst(const qx_arena_t *a) { return qx_qfrom(a, 0); }
QX_INLINE qx_qiter_t qx_qnext(const qx_arena_t *a, qx_qiter_t q) { return qx_qfrom(a, q.c + 1); }

/* A count for a statistics field of type int: INT_MAX when it does not fit. */
/* a's heap is one piece without unmapped holes (no gap block, no unmapped
 * region): every address between its first and its end block can be read.
 * The words are read relaxed, so a thread without a's lock may ask too. */
QX_INLINE int qx_heaponepiece(const qx_arena_t *a) {
    return !__atomic_load_n(&a->qx_unmaplist, __ATOMIC_RELAXED) &&
           uint64_t(__atomic_load_n(&a->qx_heapend, __ATOMIC_RELAXED) - (char *)a->qx_base) ==
               __atomic_load_n(&a->qx_nbheap, __ATOMIC_RELAXED);
}

QX_INLINE int qx_clampint(uint64_t v) { return v > uint64_t(INT32_MAX) ? INT32_MAX : int(v); }

/* Block size the general allocator gives for a request of n bytes: n and
 * the header rounded up to the size multiple, never below the free node
 * that freeing writes over a block's start.  n must not exceed QX_MAXREQ
 * (qxl_malloc, which takes any n, checks the rounding first). */
QX_INLINE uint64_t qx_gensize(const qx_config_t *c, uint64_t n) {
    uint64_t s = qx_roundup(n + QX_HDRSIZE, c->qx_nszmult);
    return s < QX_MINBLOCK ? QX_MINBLOCK : s;
}

/* Free-list index of a block size (three tiers, then the top list). */
QX_INLINE uint64_t qx_flindex(const qx_config_t *c, uint64_t size) {
    uint64_t i = size >> c->qx_xf[0].qx_szshft;
    if (i <= c->qx_xf[0].qx_flindx) return i;
    i = c->qx_xf[0].qx_flindx + (size >> c->qx_xf[1].qx_szshft);
    if (i <= c->qx_xf[1].qx_flindx) return i;
    i = c->qx_xf[1].qx_flindx + (size >> c->qx_xf[2].qx_szshft);
    if (i <= c->qx_xf[2].qx_flindx) return i;
    return c->qx_xf[2].qx_flindx;
}

/* The counting build (QX_COUNT, benchmarks only): the general path's work
 * per call, read by bench/counts.py through the exported record.  In every
 * other build the counts compile to nothing. */
#ifdef QX_COUNT
struct qx_counts_t {
    uint64_t qx_gmallocs;    /* qxl_malloc calls                              */
    uint64_t qx_nodes;       /* nodes compared on the request's own list       */
    uint64_t qx_stops;       /* skip-chain headers visited by the search       */
    uint64_t qx_upsteps;     /* headers passed following qx_up to a marked one */
    uint64_t qx_rebuilds;    /* qx_rehash_flist calls                          */
    uint64_t qx_rebuildhdrs; /* headers rewritten by those rebuilds            */
    uint64_t qx_collects;    /* bounded collections started                    */
    uint64_t qx_gclooked;    /* blocks the collections looked at               */
    uint64_t qx_grows;       /* heap growths                                   */
    uint64_t qx_gfrees;      /* general frees (class 1)                        */
    uint64_t qx_merges;      /* free neighbours absorbed by those frees        */
    uint64_t qx_reported;    /* pushes counted at a stop (list unmarked)       */
};
QX_EXPORT qx_counts_t __qx_counts;
#define QX_COUNT_ADD(f, n) (__qx_counts.f += uint64_t(n))
#else
#define QX_COUNT_ADD(f, n) ((void)0)
#endif

/* First marked header reached from h by following qx_up (h itself when
 * marked).  The top header is always marked, so the walk ends. */
QX_INLINE qx_flhdr_t *qx_firstmarked(qx_flhdr_t *h) {
    while (h && !h->qx_marked) {
        QX_COUNT_ADD(qx_upsteps, 1);
        h = h->qx_up;
    }
    return h;
}

/* Node n sits where its links say, on the list its owner word names: its
 * neighbours link back to it, and it is that list's first node exactly
 * when it has no previous one.  (The checking builds' test before n is
 * taken off its list.) */
QX_INLINE bool qx_linked(const qx_freeblk_t *n) {
    const qx_flhdr_t *h = (const qx_flhdr_t *)n->qx_owner;
    if (n->qx_next && n->qx_next->qx_prev != n) return false;
    return n->qx_prev ? n->qx_prev->qx_next == n : h->qx_first == n;
}

/* Push a node at the front of list h: the filing every list shares. */
QX_INLINE void qx_pushfront(qx_flhdr_t *h, uint64_t size, qx_freeblk_t *n) {
    /* List headers lie on 8 bytes: an odd owner word is a free slot's. */
    QX_ASSERT(((uintptr_t)h & 7) == 0 && (!h->qx_first || !h->qx_first->qx_prev));
    qx_freeblk_t *f = h->qx_first;
    n->qx_next = f;
    if (f) f->qx_prev = n;
    h->qx_first = n;
    n->qx_owner = (uint8_t *)h;
    n->qx_size = size;
    n->qx_prev = nullptr;
}

/* Free list i of an arena searched through the bitmap is (or may be) not
 * empty. */
QX_INLINE void qx_flbit_set(qx_arena_t *a, uint64_t i) {
    a->qx_flbits[i >> 6] |= uint64_t(1) << (i & 63);
    a->qx_flsum |= uint64_t(1) << (i >> 6);
}

/* The reporting push: file a node at the front of its list; a list filled
 * from empty gets its bit (bitmap search) or, while unmarked, is reported to
 * the stop above so the chain can find it. */
QX_INLINE qx_flhdr_t *qx_pushfree(qx_arena_t *a, uint64_t size, qx_freeblk_t *n) {
    uint64_t i = qx_flindex(&a->qx_config, size);
    qx_flhdr_t *h = a->qx_flist + i;
    /* The chain's ends are always stops: every walk up or along it ends. */
    QX_ASSERT(a->qx_flist[0].qx_marked && a->qx_flist[a->qx_config.qx_xf[2].qx_flindx].qx_marked);
    if (!h->qx_first) {
        if (a->qx_flbitmap) {
            qx_flbit_set(a, i);
        } else if (!h->qx_marked) {
            qx_flhdr_t *m = qx_firstmarked(h->qx_up);
            if (m) {
                QX_COUNT_ADD(qx_reported, 1);
                m->qx_pending++;
                h->qx_counted = 1;
                h->qx_up = m;
            }
        }
    }
    qx_pushfront(h, size, n);
    return h;
}

/* ------------------------------------------------------------------------
 * The arena and the general heap (qx_heap.cpp).
 * ------------------------------------------------------------------------ */
extern qx_arena_t qx_arena QX_HIDDEN;
extern int32_t qx_creating QX_HIDDEN; /* creation under way: nested entries fail */

/* The action routine: readies arena a for a slow-path entry (creates it on
 * the first call, serves a pending recycle request, recomputes qx_fastok)
 * and returns 1, or 0 when the arena cannot be created.  The action says
 * what else it does: QX_ACTION_ENTRY, what every entry point passes, also
 * runs debug mode's heap check; QX_ACTION_READY (any other code) does not. */
#define QX_ACTION_READY 0
#define QX_ACTION_ENTRY 1
int qx_doaction(qx_arena_t *a, int action) QX_HIDDEN;
QX_EXPORT qx_arena_t *qx_acreate(void *mem, uint64_t size, uint64_t unused1, uint64_t unused2, qx_sbrkfn_t sbrkfn);
void *qx_sbrk(int64_t n, qx_arena_t *a) QX_HIDDEN;
qx_flhdr_t *qx_linkfree(uint64_t size, qx_freeblk_t *n, qx_arena_t *a) QX_HIDDEN;
void qx_unlink(qx_freeblk_t *n) QX_HIDDEN;

void qx_rehash_flist(qx_arena_t *a, qx_flhdr_t *h) QX_HIDDEN;
void qx_force_rehash_flist(qx_flhdr_t *t, int n) QX_HIDDEN;
void *qxl_malloc(uint64_t n, qx_arena_t *a) QX_HIDDEN;
int qxl_growend(qx_arena_t *a, qx_blkhdr_t *b, uint64_t s) QX_HIDDEN;
/* The general free of the in-use general block at application address p. */
void qx_genfree(qx_arena_t *a, void *p) QX_HIDDEN;
QX_EXPORT void _addmem(void *start, uint64_t len);

/* ------------------------------------------------------------------------
 * The allocation interface (qx_alloc.cpp, qx_entry.cpp) and the quick arenas
 * (qx_quick.cpp).
 * ------------------------------------------------------------------------ */
extern void *qx_lastbadaddr QX_HIDDEN; /* last bad address reported by a warning */

/* Null with ENOMEM: a request that cannot be served. */
void *qx_enomem(void) QX_HIDDEN QX_COLD;

QX_EXPORT void *_malloc(uint64_t n);
QX_EXPORT void _free(void *p);
QX_EXPORT void *_realloc(void *p, uint64_t n);
QX_EXPORT void *_calloc(uint64_t n, uint64_t m);
QX_EXPORT void *_recalloc(void *p, uint64_t n, uint64_t m);
QX_EXPORT uint64_t _mallocblksize(void *p);
QX_EXPORT qx_arena_t *__qx_memfrom(void *p);
QX_EXPORT void *_malignoff(uint64_t align, uint64_t off, uint64_t n);
QX_EXPORT void *_memalign(uint64_t align, uint64_t n);
QX_EXPORT void (*const __qx_hidden[15])(void);
qx_qarena_t *qxq_acreate(uint64_t slotsize, qx_arena_t *a) QX_HIDDEN;
void qxq_adjust(qx_qarena_t *r, qx_arena_t *a) QX_HIDDEN;
/* Every quick arena's cached slots of a filed on their blocks' lists; with
 * keepoff, a cache that is off keeps the one slot that turns it on again. */
void qxq_settle(qx_arena_t *a, int keepoff) QX_HIDDEN;
/* a's quick caches settled when it has them: no holding block is kept
 * from going back by cached slots alone. */
QX_INLINE void qxq_unpin(qx_arena_t *a) {
    if (a->qx_qcache) qxq_settle(a, 0);
}
void qx_freereco(void *addr, uint64_t id, qx_arena_t *a) QX_HIDDEN;
void qx_memcpy(void *d, const void *s, int64_t n) QX_HIDDEN;
/* free of p (not null) on arena a, which the caller has to itself. */
void qx_free_arena(qx_arena_t *a, void *p) QX_HIDDEN;
/* The sized frees: free of p, after (in debug mode) a test that n bytes,
 * and with aligned the alignment align, describe the block. */
void qx_free_sized(void *p, uint64_t n, uint64_t align, int aligned) QX_HIDDEN;

/* ------------------------------------------------------------------------
 * Configuration, tuning and statistics (qx_tune.cpp,
 * qxconfig.cpp for the built-in table).
 * ------------------------------------------------------------------------ */
QX_EXPORT qx_config_t __qx_adfltconfig[5];
QX_EXPORT qx_config_t _qx_adfltconfig[]; /* weak; a program may supply its own */
QX_EXPORT int32_t __qx_nadfltconfig;
QX_EXPORT int32_t _qx_nadfltconfig;
QX_EXPORT int32_t __qx_defaultoptions;
QX_EXPORT int32_t _qx_defaultoptions;

extern uint8_t qx_optloaded QX_HIDDEN; /* 1 once the row index is chosen */
extern uint8_t qx_optindex QX_HIDDEN;  /* the row index for the process  */

int qx_getoptions(const char **cfg) QX_HIDDEN;
/* 1 when MALLOC_CONFIG has an item for the field of key (its name with
 * "=", as "qx_abort_badfree="), by the match its items are applied with. */
int qx_envnames(const char *key) QX_HIDDEN;
void qx_setdfltconfig(qx_arena_t *a) QX_HIDDEN;
/* qx_grain and qx_maxfast from a's record (0 and 0 for a shift out of
 * range; qx_maxfast 0 without quick classes).  The one home of the rule. */
void qx_derive(qx_arena_t *a) QX_HIDDEN;
/* Configuration 1 in a's record, as the fallback after a refusal loads it. */
void qx_fallbackconfig(qx_arena_t *a) QX_HIDDEN;
int qx_numbitsset(uint64_t v) QX_HIDDEN;
/* Sizes of an arena's first region, computed without wrapping. */
struct qx_layout_t {
    uint64_t tables; /* quick-slot table plus free-list header table */
    uint64_t lead;   /* tables + 16 rounded up to the grain          */
    uint64_t need;   /* the first region, a multiple of qx_brkmult   */
};
/* The tables and the first region are laid out with 32-bit signed counts:
 * the region, and so the tables inside it, stay below 2 GiB.  A size
 * multiple that every general or holding block is rounded up to stays at
 * or below 2^30, or every such block would take 2 GiB or more. */
#define QX_REGIONMAX uint64_t(INT32_MAX)
#define QX_MULTMAX (uint64_t(1) << 30)
/* The first region c needs with grain g (a power of two): 1 when it fits;
 * 0 when the tables (l->tables above QX_REGIONMAX) or the region (l->need
 * above it) do not. */
int qx_firstregion(const qx_config_t *c, uint64_t g, qx_layout_t *l) QX_HIDDEN;
QX_EXPORT int __qx_verifyconfig(qx_config_t *c, FILE *out, void **badfield);
QX_EXPORT int _mallopt(int cmd, int64_t value);
QX_EXPORT struct qx_mallinfo _mallinfo(void);
QX_EXPORT struct qx_mallinfo _qmallinfo(void);
QX_EXPORT int64_t _malloc_walk(qx_walkfn_t fn, void *ctx);
/* One arena's part of the walk: its record, then its blocks.  Counts every
 * call of fn in *calls; returns non-zero when fn asked to stop. */
int qx_walkarena(qx_arena_t *a, uint32_t id, const char *name, qx_walkfn_t fn, void *ctx, int64_t *calls) QX_HIDDEN;

/* One arena's figures for the C library's report formats (malloc_stats,
 * malloc_info): read under the arena's lock, printed after it is let go,
 * since the printing may allocate.  Free space is also counted by the log2
 * of the size: [0] free quick slots (slot size), [1] free blocks (block
 * size, header included). */
#define QX_STATBUCKETS 64
struct qx_arenastat_t {
    uint32_t qx_id;         /* the arena's number, 0 for the library's          */
    uint64_t qx_system;     /* heap bytes obtained (mallinfo2's arena)          */
    uint64_t qx_fordblks;   /* bytes of the heap not in use (its fordblks)      */
    uint64_t qx_fsmblks;    /* bytes of free quick slots (its fsmblks)          */
    uint64_t qx_inuse;      /* the rest: system - fordblks - fsmblks            */
    uint64_t qx_freeslots;  /* free quick slots                                 */
    uint64_t qx_freeblocks; /* free blocks (recycle's holding list included)    */
    uint64_t qx_count[2][QX_STATBUCKETS];
    uint64_t qx_bytes[2][QX_STATBUCKETS];
};
/* Fills *s for arena a, taking a's lock for the reading. */
void qx_arenastat(qx_arena_t *a, struct qx_arenastat_t *s) QX_HIDDEN;
/* Runs fn(a, value) on every arena, each under its own lock with its
 * configuration loaded, the library's first (new arenas copy its record). */
void qx_tune_every(void (*fn)(qx_arena_t *a, int64_t value), int64_t value) QX_HIDDEN;

/* ------------------------------------------------------------------------
 * Recycling and unmapping (qx_recycle.cpp).
 * ------------------------------------------------------------------------ */
QX_EXPORT int qx_zerofd;

void qx_makeunmaplists(qx_arena_t *a) QX_HIDDEN;
void qx_linkunmap(uint64_t size, qx_freeblk_t *n, qx_arena_t *a) QX_HIDDEN;
void qx_calcdeltas(qx_deltas_t *out, uint64_t size, uint64_t start, uint64_t hdr, uint64_t align, uint64_t grain,
                   uint64_t minsz) QX_HIDDEN;
/* The split of the stretch (start, size) into a head, an aligned middle on
 * the unmapping unit and a tail (recycling and the unmapped regions). */
void qx_calc(qx_deltas_t *out, uint64_t size, uint64_t start, const qx_arena_t *a) QX_HIDDEN;
QX_EXPORT int __qx_munmap(void *addr, uint64_t len, int64_t user, qx_arena_t *a);
QX_EXPORT void *__qx_mmapmem(void *addr, uint64_t len, int64_t user, qx_arena_t *a);
QX_EXPORT int _qx_munmap(void *addr, uint64_t len, int64_t user, qx_arena_t *a); /* weak aliases */
QX_EXPORT void *_qx_mmapmem(void *addr, uint64_t len, int64_t user, qx_arena_t *a);
QX_EXPORT int _recycle(void);
int qx_recycle_arena(qx_arena_t *a) QX_HIDDEN;
/* Bytes of the unmapped regions of a (their nodes and slack included). */
uint64_t qx_unmapped_bytes(const qx_arena_t *a) QX_HIDDEN;
qx_blkhdr_t *qxl_allocunmap(uint64_t size, qx_arena_t *a) QX_HIDDEN;
QX_EXPORT void __qx_collect_garbage(qx_arena_t *a);
void qx_fcollect_garbage(qx_flhdr_t *start, qx_arena_t *a) QX_HIDDEN;
QX_EXPORT int qx_memdeallocd(void);

/* The full collection of one arena, without taking it (its caller has it). */
void qx_collect_arena(qx_arena_t *a) QX_HIDDEN;

/* ------------------------------------------------------------------------
 * Giving memory back (qx_trim.cpp).
 * ------------------------------------------------------------------------ */
/* Free blocks the return passes look at, and the bytes at the start of a
 * free block that are never given back (its node and three mark words). */
#define QX_DECAYMIN (uint64_t(64) << 10)
#define QX_MARKEND 56
/* The smallest growth of the heap under the host defaults. */
#define QX_MINGROWTH (uint64_t(64) << 10)
/* The return passes' step, from qx_giveback and qx_retbound: at creation. */
void qx_return_init(qx_arena_t *a) QX_HIDDEN;
/* A free crossed qx_retmark + qx_retstep: a thread arena's bound, then a
 * return pass. */
void qx_return_auto(qx_arena_t *a) QX_HIDDEN QX_COLD;
/* One return pass with what is kept resident and whether the program is
 * giving up memory (blocks then go after one pass, not after a time). */
void qx_return_pass(qx_arena_t *a, uint64_t keep, bool shrunk) QX_HIDDEN;
/* malloc_trim of one arena: 1 when memory was released. */
int qx_trim_arena(qx_arena_t *a, uint64_t pad) QX_HIDDEN;
/* realloc's copy of n bytes from src to dst that gives back the pages of
 * the source block (in use, filed free by the caller afterwards) as it goes. */
void qx_move_release(qx_arena_t *a, void *dst, void *src, uint64_t n) QX_HIDDEN;
/* A freed block b, now s bytes, absorbed the marked free block n. */
void qx_return_carry(qx_arena_t *a, qx_freeblk_t *b, qx_freeblk_t *n, uint64_t s) QX_HIDDEN QX_COLD;
/* Bytes of free block b whose pages its marks say were given back, and in
 * *at (when given) their offset in the block. */
uint64_t qx_block_released(const qx_arena_t *a, const qx_freeblk_t *b, uint64_t *at = nullptr) QX_HIDDEN;
/* The block size from which a realloc move gives its source back. */
uint64_t qx_move_threshold(const qx_arena_t *a) QX_HIDDEN;
QX_EXPORT int _malloc_trim(size_t pad);
QX_EXPORT struct qx_retinfo _qretinfo(void);

/* A general free in a: a return pass once enough was freed since the last.
 * A thread arena looks only once the whole free entry is done
 * (qx_return_after): a batch of remote frees filed at once is looked at as
 * one.  Looked at inside the general free instead, the 8-thread churn
 * peaked 4% higher. */
QX_INLINE void qx_return_check(qx_arena_t *a) {
    if (QX_UNLIKELY(a->qx_nbfreed - a->qx_retmark > a->qx_retstep) && !a->qx_retbound) qx_return_auto(a);
}
/* A thread arena, at the end of a free entry or of a batch of remote
 * frees. */
QX_INLINE void qx_return_after(qx_arena_t *a) {
    if (QX_UNLIKELY(a->qx_nbfreed - a->qx_retmark > a->qx_retstep)) qx_return_auto(a);
}

/* ------------------------------------------------------------------------
 * The heap check and the panic reports (qx_check.cpp).
 * ------------------------------------------------------------------------ */
QX_EXPORT uint8_t __qx_ck_class;
QX_EXPORT int32_t __qx_ck_type;
QX_EXPORT void *__qx_chkaddr1;
QX_EXPORT void *__qx_chkaddr2;
QX_EXPORT const char *__qx_message;
QX_EXPORT uint64_t __qx_xtra;
QX_EXPORT const char **__qx_dumpcore;

extern const char qx_ck_hhc1[] QX_HIDDEN;
extern const char qx_ck_flhc1[] QX_HIDDEN;
extern const char qx_ck_flbc1[] QX_HIDDEN;
extern const char qx_ck_flbc2[] QX_HIDDEN;
extern const char qx_ck_flbc3[] QX_HIDDEN;
extern const char qx_ck_flbc4[] QX_HIDDEN;
extern const char qx_ck_babhwb[] QX_HIDDEN;
extern const char qx_ck_babhwc[] QX_HIDDEN;

[[noreturn]] void qx_panic(const char *msg, const void *a1, const void *a2, uint64_t id) QX_HIDDEN QX_COLD;
void qx_access_chk(const char *msg, const void *addr, const void *refaddr, uint64_t id) QX_HIDDEN;
void qx_panic_dumpaddr(uint64_t v) QX_HIDDEN;
int qx_within(const void *p, const void *base, uint64_t len) QX_HIDDEN;
QX_EXPORT void _malloc_check(void);
void qx_check_arena(qx_arena_t *a) QX_HIDDEN;
/* What a checking-mode report adds in front of the panic report: the call
 * and the block it was working on (null: nothing is added). */
extern const char *qx_ck_ctxcall QX_HIDDEN;
extern const char *qx_ck_ctxwhat QX_HIDDEN;
extern const void *qx_ck_ctxblk QX_HIDDEN;

/* ------------------------------------------------------------------------
 * The checking mode (qx_checkmode.cpp): QXMALLOC_CHECK.  Every hook runs on
 * the slow entry (qx_fastok 0) with the arena held, and only when qx_cm_on
 * is set and the arena is not already inside a checked call.
 * ------------------------------------------------------------------------ */
extern uint8_t qx_cm_on QX_HIDDEN; /* read once at start-up; never changes after */
void qx_cm_start(qx_arena_t *a) QX_HIDDEN;
void *qx_cm_malloc(qx_arena_t *a, uint64_t n) QX_HIDDEN;
void qx_cm_free(qx_arena_t *a, void *p) QX_HIDDEN;
void *qx_cm_realloc(qx_arena_t *a, void *p, uint64_t n) QX_HIDDEN;
uint64_t qx_cm_blksize(qx_arena_t *a, void *p) QX_HIDDEN;
void *qx_cm_malignoff(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) QX_HIDDEN;
/* Threads: a block of arena a freed or resized by a thread that does not
 * own a.  qx_cm_remote checks it and marks it as filed on the remote-free
 * list (0: reported, do not file it); qx_cm_peek checks it and gives its
 * requested size (UINT64_MAX: reported); qx_cm_drain files a's list. */
int qx_cm_remote(qx_arena_t *a, void *p) QX_HIDDEN;
uint64_t qx_cm_peek(qx_arena_t *a, void *p) QX_HIDDEN;
/* mallocblksize of a block of arena a by a thread that does not own a:
 * checked as qx_cm_peek checks it; 0 for what is no block in use. */
uint64_t qx_cm_peeksize(qx_arena_t *a, void *p) QX_HIDDEN;
void qx_cm_drain(qx_arena_t *a) QX_HIDDEN;
/* Unmappings of heap memory begun and ended, counted before and after each
 * (qx_recycle.cpp): the pages the mode found mapped are known to be mapped
 * while it does not move. */
extern uint64_t qx_unmapgen QX_HIDDEN;
/* 1 when the page holding p, in a's heap, is mapped (qx_os_mapped); with
 * the mode on, the thread's remembered answer when it has one. */
int qx_cm_mapped(const qx_arena_t *a, const void *p) QX_HIDDEN;
/* Threads: 1 when the threaded entries may follow p's owner word as they
 * do (the mode's checks under the arena test the block in full); 0 when p
 * must be tested against each arena held whole first.  No lock. */
int qx_cm_known(void *p) QX_HIDDEN;

/* ------------------------------------------------------------------------
 * The sampled heap profiler (qx_prof.cpp): QXMALLOC_PROF.  Its hooks run on
 * the slow entries (qx_fastok 0) with the arena held, only when qx_prof_on
 * is set; the allocating ones wrap the plain call (or the checking mode's)
 * and are not run again inside it (qx_prof_inside).
 * ------------------------------------------------------------------------ */
extern uint8_t qx_prof_on QX_HIDDEN; /* read once at start-up; never changes after */
extern __thread uint8_t qx_prof_inside __attribute__((tls_model("initial-exec"))) QX_HIDDEN;
void qx_prof_start(void) QX_HIDDEN;
void *qx_prof_malloc(qx_arena_t *a, uint64_t n) QX_HIDDEN;
/* The slow malloc below the profiler's hook (qx_entry.cpp). */
void *qx_malloc_plain(qx_arena_t *a, uint64_t n) QX_HIDDEN;
/* A slow free under the profiler: served whole where the arena is plain,
 * else handed to the slow free below the hook (qx_free_unprofiled,
 * qx_entry.cpp). */
void qx_prof_free(qx_arena_t *a, void *p) QX_HIDDEN;
void qx_free_unprofiled(qx_arena_t *a, void *p) QX_HIDDEN QX_COLD;
void *qx_prof_realloc(qx_arena_t *a, void *p, uint64_t n) QX_HIDDEN;
void *qx_prof_malignoff(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) QX_HIDDEN;
/* A block about to be freed: its sample, if it has one, is forgotten. */
void qx_prof_forget(void *p) QX_HIDDEN;
/* The threaded dispatch's profiled route: the countdown of block p (null:
 * nothing) of n bytes from arena a, made outside the arena; gives p. */
void *qx_prof_counted(qx_arena_t *a, void *p, uint64_t n) QX_HIDDEN;
/* Fork: the profiler's lock taken after every arena, and let go. */
void qx_prof_forklock(void) QX_HIDDEN;
void qx_prof_forkunlock(void) QX_HIDDEN;
/* Nothing but the plain call to do on arena a under the profiler: started,
 * no recycle asked for, neither the debug mode, nor clearing on free, nor
 * the checking mode.  Its calls then run the fast path's bodies. */
QX_INLINE int qx_prof_plain(const qx_arena_t *a) {
    return a->qx_inited && !a->qx_recypend && !a->qx_config.qx_debug_on && !a->qx_config.qx_clronfree && !qx_cm_on;
}
QX_EXPORT int64_t _malloc_prof_walk(qx_profwalkfn_t fn, void *ctx);

/* The profiler's stack walk (qx_unwind.cpp): up to max return addresses of
 * the calling thread, the walk's caller's first; why (when not null) is set
 * to the reason it stopped.  No allocation, no lock of the allocator. */
#define QX_UW_END 0   /* the outermost frame (an undefined return address)     */
#define QX_UW_DEPTH 1 /* max frames taken                                      */
#define QX_UW_NOFDE 2 /* an address in no object, or without an unwind entry    */
#define QX_UW_RULE 3  /* a rule the walk does not follow (expression, signal)  */
#define QX_UW_STACK 4 /* a CFA or a saved word outside the thread's stack      */
#define QX_UW_NWHY 5
int qx_unwind(void **out, int max, int *why) QX_HIDDEN;
/* The walks so far, by the reason they stopped. */
void qx_unwind_counts(uint64_t out[QX_UW_NWHY]) QX_HIDDEN;
/* Around a fork, first and last: no walk is inside the loader's object
 * iteration (whose lock a child could never take) while the fork runs. */
void qx_unwind_forkhold(void) QX_HIDDEN;
void qx_unwind_forkparent(void) QX_HIDDEN;
void qx_unwind_forkchild(void) QX_HIDDEN;

/* The plain calls on the entry's arena, for the hooks that run inside an
 * entry (qx_entry.cpp): with threads the arena the entry works on, which
 * the caller has to itself; without threads the library's arena, the only
 * one they serve (QX_ST_ARENA asserts it).  And the pointer test of the
 * slow entries: the class of p, or QX_CLASS_NOTOURS for a pointer that is
 * no block of a. */
#define QX_CLASS_NOTOURS 0xff
void *qx_malloc_entry(qx_arena_t *a, uint64_t n) QX_HIDDEN;
void *qx_realloc_entry(qx_arena_t *a, void *p, uint64_t n) QX_HIDDEN;
void *qx_malignoff_entry(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) QX_HIDDEN;
int qx_debug_class(qx_arena_t *a, void *p) QX_HIDDEN;

} /* extern "C" */

/* Every arena of the process, the library's first: for (qx_arena_t *a =
 * qx_firstarena(); a; a = qx_nextarena(a)).  The list only grows, and an
 * arena is complete before it is linked, so a walk needs no lock. */
QX_INLINE qx_arena_t *qx_firstarena(void) { return &qx_arena; }
QX_INLINE qx_arena_t *qx_nextarena(qx_arena_t *a) { return __atomic_load_n(&a->qx_anext, __ATOMIC_ACQUIRE); }

#endif /* QX_RECORDS_H */
