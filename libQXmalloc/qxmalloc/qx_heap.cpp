/*
 * qx_heap.cpp - the arena and the general heap.
 *
 * Owns the library's static arena, its lazy start-up (qx_doaction) and the
 * creation of an arena over zeroed memory (qx_acreate), heap growth
 * (qx_sbrk), the free-list table with its skip chain, the general block
 * allocator (qxl_malloc), the general free (qx_genfree: the merge with the
 * free blocks above) and addmem.
 *
 * Invariants kept here:
 * - blocks follow each other without holes from qx_firstblk to the end block
 *   qx_lastblk; foreign memory between two heap pieces is stepped over by one
 *   gap block (class 3);
 * - every block size is a multiple of the grain and every general block is at
 *   least QX_MINBLOCK bytes, so a free node always fits;
 * - headers 0 and n of the free-list table are always marked; following
 *   qx_skip from any header ends at header n, and every list it jumps over is
 *   empty or reported (counted) at a marked header above it;
 * - in an arena searched through the bitmap (qx_flbitmap) instead, every
 *   non-empty list has its bit set and every non-zero bitmap word its summary
 *   bit; the chain's fields are then left as creation set them;
 * - size arithmetic never wraps: a request whose block size or growth
 *   request would overflow fails with ENOMEM instead.
 */
#include <stdlib.h>

#include "qx_platform.h"
#include "qx_records.h"
#include "qx_lock.h"

extern "C" {

qx_arena_t qx_arena;
int32_t qx_creating;
QX_VISIBLE qx_arena_t *__qx_sarena = &qx_arena;
QX_VISIBLE qx_arena_t *__qx_aux_arena = nullptr;
extern QX_VISIBLE const char __qx_version[14] = "QXmalloc V.22";

/* Stored in qx_resvp at start-up; nothing reads it. */
static int32_t qx_resv = -1;

static const char qx_env_debug[] = "MALLOC_DEBUG";
static const char qx_env_config[] = "MALLOC_CONFIG";

#define QX_PANIC_CONFIG 0x10000aabu

/* ------------------------------------------------------------------------
 * Start-up.
 * ------------------------------------------------------------------------ */

int qx_doaction(qx_arena_t *a, int action) {
    if (QX_UNLIKELY(!a->qx_inited)) {
        /* The C library's formatted output on creation's error path may
         * allocate: such a nested call must not see a half-built arena. */
        if (__atomic_load_n(&qx_creating, __ATOMIC_RELAXED)) return 0;
        const char *dbg = getenv(qx_env_debug);
        if (!qx_acreate(a, sizeof(qx_arena_t), 0, 0, &qx_os_sbrk)) return 0;
        a->qx_inited = 1;
        if (dbg) {
            a->qx_config.qx_debug_on = (dbg[0] == '\0' || dbg[0] == '1') ? 1 : 0;
            if (dbg[0] != '\0' && dbg[1] != '\0') a->qx_config.qx_reportrecy = dbg[1] == '0' ? 0 : 1;
        }
        /* Debug mode is asked for to find bad frees: under the host
         * defaults, unless a mode was named, one ends the process. */
        if (a->qx_config.qx_debug_on && a->qx_hostbadfree) a->qx_config.qx_abort_badfree = 1;
        a->qx_resvp = &qx_resv;
        if (a == &qx_arena) {
            qx_cm_start(a);
            qx_prof_start();
        }
    }
    /* Both work on this arena only: the caller has it to itself (its
     * owner inside an entry, or a thread that took it whole), and waits
     * for no other arena while it does. */
    if (a->qx_recypend) {
        a->qx_recypend = 0;
        qx_recycle_arena(a);
    }
    if (a->qx_config.qx_debug_on && action == QX_ACTION_ENTRY) qx_check_arena(a);
    qx_setfastok(a, a->qx_config.qx_debug_on == 0 && a->qx_config.qx_clronfree == 0 && !qx_cm_on && !qx_prof_on);
    return 1;
}

/* The checks verification cannot make: a grain that does not match the one
 * in force, general block sizes that are no multiple of the grain, size
 * tiers whose lists would not each start above the one below; and, again,
 * the grain range and the first region's size, which the layout below
 * relies on.  Returns 0 with *bad at the offending field, after one line on
 * standard error that names the reason: the fallback's own message does not
 * say which rule the configuration broke. */
#define QX_REFUSE(field, ...)                                                                                          \
    do {                                                                                                               \
        fprintf(stderr, "ERROR : " __VA_ARGS__);                                                                       \
        *bad = (void *)&(field);                                                                                       \
        return 0;                                                                                                      \
    } while (0)

static int qx_layoutok(qx_arena_t *a, qx_layout_t *l, void **bad) {
    qx_config_t *c = &a->qx_config;
    if (c->qx_asizshft < QX_MINGRAINSHIFT || c->qx_asizshft > QX_MAXGRAINSHIFT)
        QX_REFUSE(c->qx_asizshft, "qx_asizshft must be between %d and %d\n", QX_MINGRAINSHIFT, QX_MAXGRAINSHIFT);
    uint64_t g = uint64_t(1) << c->qx_asizshft;
    if (uint64_t(a->qx_grain) != g)
        QX_REFUSE(c->qx_asizshft, "qx_asizshft does not match the grain in force (%lld bytes)\n",
                  (long long)a->qx_grain);
    if (c->qx_nszmult < g)
        QX_REFUSE(c->qx_nszmult, "qx_nszmult must be at least the grain (%llu bytes)\n", (unsigned long long)g);
    /* Each tier must lie above the one below it, and each header's
     * qx_minsize must be the true lower bound of its list: the tail hand-out
     * keeps a node in its list by comparing with qx_minsize, and a search
     * takes any node of a higher list without comparing its size.  Tier k
     * below covers the sizes up to (count + 1) steps (its last list also
     * takes those below the next tier's first step), so the next tier's
     * step must reach that far; a step equal to count steps alone would
     * give the last list of the tier and the first of the next the same
     * qx_minsize while sizes between the two map to the lower one. */
    uint64_t prev = 0, span = 0;
    for (int k = 0; k < 3; k++) {
        const qx_xf_t &t = c->qx_xf[k];
        if (t.qx_flindx <= prev)
            QX_REFUSE(t.qx_flindx, "qx_xf[%d].qx_flindx must be greater than the previous qx_flindx\n", k);
        if (t.qx_szshft > 63 || (uint64_t(1) << t.qx_szshft) < span)
            QX_REFUSE(t.qx_szshft,
                      "size tiers do not rise: 2^^qx_xf[%d].qx_szshft is below the sizes of the tier under it\n", k);
        uint64_t count = t.qx_flindx - prev;
        if (__builtin_mul_overflow(uint64_t(1) << t.qx_szshft, count + 1, &span)) span = UINT64_MAX;
        prev = t.qx_flindx;
    }
    /* Verification holds the tables and the region below 2 GiB, so the
     * highest list index fits the int qx_force_rehash_flist takes. */
    if (!qx_firstregion(c, g, l)) QX_REFUSE(c->qx_nqalist, "the first region does not fit in 2 GiB\n");
    return 1;
}
#undef QX_REFUSE

static int qx_configok(qx_arena_t *a, qx_layout_t *l, void **bad) {
    if (!__qx_verifyconfig(&a->qx_config, stderr, bad)) return 0;
    return qx_layoutok(a, l, bad);
}

QX_COLD static void qx_fallback(qx_arena_t *a, qx_layout_t *l) {
    void *bad = nullptr;
    if (qx_configok(a, l, &bad)) return;
    fprintf(stderr, "ERROR: QXmalloc/libmalloc configuration is seriously bad\n");
    fprintf(stderr, "    You may have a bug or a bad %s environment variable\n", qx_env_config);
    if (getenv(qx_env_debug)) {
        fprintf(stderr, "    To avoid aborting you may unset environment variable %s\n", qx_env_debug);
        qx_panic("**** QXmalloc/libmalloc * panic *\n", bad, nullptr, QX_PANIC_CONFIG);
    }
    /* Configuration 1, with the host defaults for the process's arena. */
    qx_fallbackconfig(a);
    bad = nullptr;
    if (!qx_configok(a, l, &bad))
        qx_panic("The QXmalloc/libmalloc standard configuration is bad\n", bad, nullptr, QX_PANIC_CONFIG);
    fprintf(stderr, "       Using standard QXmalloc configuration 1\n%s",
            "\tAny mallopt() calls have been nullified\n\n");
}

static qx_arena_t *qx_acreate_body(qx_arena_t *a, uint64_t size, qx_sbrkfn_t sbrkfn) {
    if (!qx_os_writable(a)) return nullptr;
    a->qx_pagesz = qx_os_pagesize();
    qx_setdfltconfig(a);

    qx_layout_t l;
    /* Its reports go to the standard error stream, whose output is a
     * cancellation point; creation may run under the library's locks. */
    int cs = qx_os_nocancel();
    qx_fallback(a, &l);
    qx_os_cancelrestore(cs);
    qx_config_t *c = &a->qx_config;
    qx_return_init(a);

    a->qx_alignclass = QX_CLASS_ALIGN;
    a->qx_endclass = QX_CLASS_END;
    a->qx_inuseclass = QX_CLASS_INUSE;

    if (!a->qx_sbrkset) {
        a->qx_sbrkset = 1;
        a->qx_sbrkfn = sbrkfn;
        a->qx_rgnend = a->qx_rgncur = (char *)a + size;
    }

    /* qx_base stays null until the first region exists: mallopt reads it
     * as "the arena has no memory yet". */
    char *base = (char *)qx_sbrk(int64_t(l.need), a);
    if (!base || base == (char *)-1) return nullptr;
    a->qx_base = base;

    uint64_t g = uint64_t(a->qx_grain);
    a->qx_heapend = base + l.need;
    a->qx_nbheap += l.need;

    qx_blkhdr_t *end = (qx_blkhdr_t *)((((uintptr_t)base + l.need - g) | (g - 1)) - 15);
    a->qx_lastblk = end;
    end->qx_size = 1;
    end->qx_owner = &a->qx_endclass;

    qx_freeblk_t *first = (qx_freeblk_t *)((((uintptr_t)base + l.lead - 1) | (g - 1)) - 15);
    first->qx_size = uint64_t((char *)end - (char *)first);

    __builtin_memset(base, 0, l.tables);
    qx_flhdr_t *fl = (qx_flhdr_t *)(base + (c->qx_nqalist + 1) * sizeof(qx_qentry_t));
    a->qx_flist = fl;
    fl[0].qx_class = QX_CLASS_FREE;
    fl[0].qx_arenap = a;
    uint64_t prev = 0;
    for (int k = 0; k < 3; k++) {
        uint64_t top = c->qx_xf[k].qx_flindx, shift = c->qx_xf[k].qx_szshft;
        for (uint64_t j = 1; prev + j <= top; j++) {
            qx_flhdr_t *h = fl + prev + j;
            h->qx_class = QX_CLASS_FREE;
            h->qx_arenap = a;
            h->qx_minsize = j << shift;
        }
        prev = top;
    }
    uint64_t n = c->qx_xf[2].qx_flindx;
    fl[n].qx_marked = 1;

    qx_flhdr_t *h = fl + qx_flindex(c, first->qx_size);
    h->qx_first = first;
    first->qx_owner = (uint8_t *)h;
    first->qx_next = first->qx_prev = nullptr;
    a->qx_firstblk = (qx_blkhdr_t *)first;
    fl[0].qx_marked = 1;

    qx_force_rehash_flist(fl, int(n));
    /* The bitmap is the search of an arena that asked for it before
     * creation and whose table it can hold. */
    if (n >= QX_FLBITMAX) a->qx_flbitmap = 0;
    a->qx_flsum = 0;
    __builtin_memset(a->qx_flbits, 0, sizeof a->qx_flbits);
    if (a->qx_flbitmap) qx_flbit_set(a, uint64_t(h - fl));
    return a;
}

/* Creation takes no lock of its own: whoever builds an arena has it to
 * itself (the library's arena at its start-up: the caller of the entry
 * that starts it, as owner or as a thread that took it whole; a thread's
 * arena: the holder of the arena-list lock, before the arena is linked). */
qx_arena_t *qx_acreate(void *mem, uint64_t size, uint64_t, uint64_t, qx_sbrkfn_t sbrkfn) {
    __atomic_fetch_add(&qx_creating, 1, __ATOMIC_RELAXED);
    qx_arena_t *r = qx_acreate_body((qx_arena_t *)mem, size, sbrkfn);
    __atomic_fetch_sub(&qx_creating, 1, __ATOMIC_RELAXED);
    return r;
}

/* ------------------------------------------------------------------------
 * Heap growth.
 * ------------------------------------------------------------------------ */

void *qx_sbrk(int64_t n, qx_arena_t *a) {
    /* A count the callback would read as negative is never passed on. */
    if (QX_UNLIKELY(n < 0)) {
        qx_enomem();
        return (void *)-1;
    }
    char *cur = a->qx_rgncur;
    if (a->qx_rgnend > cur && a->qx_rgnend - cur >= n) {
        /* Pre-supplied memory: prove every page beyond cur's writable
         * before handing it out, since nothing else vouches for it. */
        int64_t ps = a->qx_pagesz;
        char *p = (char *)qx_roundup((uintptr_t)cur, uint64_t(ps));
        int64_t extra = n - (p - cur);
        for (int64_t k = 0; k < extra; k += ps)
            if (!qx_os_writable(p + k)) return (void *)-1;
        a->qx_rgncur = cur + n;
        return cur;
    }
    if (!a->qx_sbrkfn) return nullptr;
    uintptr_t g = uintptr_t(a->qx_grain);
    char *r = (char *)a->qx_sbrkfn(n, a);
    uintptr_t mis = (uintptr_t)r & (g - 1);
    if (mis == 0) return r;
    if (r == (char *)-1) return r;
    /* Ask for the bytes that bring the start onto the grain; they are only
     * usable when they follow the first chunk. */
    char *r2 = (char *)a->qx_sbrkfn(int64_t(g - mis), a);
    if ((uintptr_t)r2 == (uintptr_t)r + uint64_t(n)) return r + (g - mis);
    return (void *)-1;
}

/* ------------------------------------------------------------------------
 * Free-list table.
 * ------------------------------------------------------------------------ */

qx_flhdr_t *qx_linkfree(uint64_t size, qx_freeblk_t *n, qx_arena_t *a) {
    uint64_t i = qx_flindex(&a->qx_config, size);
    qx_flhdr_t *h = a->qx_flist + i;
    if (a->qx_flbitmap) qx_flbit_set(a, i);
    qx_pushfront(h, size, n);
    return h;
}

void qx_unlink(qx_freeblk_t *n) {
    QX_ASSERT(qx_linked(n));
    if (n->qx_next) n->qx_next->qx_prev = n->qx_prev;
    if (n->qx_prev)
        n->qx_prev->qx_next = n->qx_next;
    else
        ((qx_flhdr_t *)n->qx_owner)->qx_first = n->qx_next;
}

/* One header of the walk below a rebuilt stop; 0 at the marked header that
 * ends it.  *c is the nearest non-empty header above g. */
QX_INLINE int qx_rehash_step(qx_flhdr_t *g, qx_flhdr_t **c) {
    QX_COUNT_ADD(qx_rebuildhdrs, 1);
    if (g->qx_marked) {
        g->qx_skip = g->qx_up = *c;
        return 0;
    }
    g->qx_counted = 0;
    g->qx_skip = g->qx_up = *c;
    if (QX_UNLIKELY(g->qx_first != nullptr)) {
        g->qx_marked = 1;
        g->qx_pending = 0;
        *c = g;
    }
    return 1;
}

#ifdef QX_COUNT
qx_counts_t __qx_counts;
#endif

void qx_rehash_flist(qx_arena_t *, qx_flhdr_t *h) {
    QX_COUNT_ADD(qx_rebuilds, 1);
    qx_flhdr_t *f = h;
    while (f && !(f->qx_marked && (f->qx_pending != 0 || f->qx_first))) f = f->qx_up;
    if (!f) return;
    f->qx_counted = 0;
    f->qx_pending = 0;
    /* Header 0 of a table has nothing below it. */
    qx_arena_t *ar = f->qx_arenap;
    if (ar && (f == ar->qx_flist || f == ar->qx_unmaplist)) return;
    /* The walk runs on every rebuild the allocator's miss count forces, over
     * runs of empty headers: four headers a round, so the pointer step and
     * the loop branch are paid once per four. */
    qx_flhdr_t *c = f;
    qx_flhdr_t *g = f - 1;
    for (;; g -= 4) {
        if (QX_UNLIKELY(!qx_rehash_step(g, &c))) return;
        if (QX_UNLIKELY(!qx_rehash_step(g - 1, &c))) return;
        if (QX_UNLIKELY(!qx_rehash_step(g - 2, &c))) return;
        if (QX_UNLIKELY(!qx_rehash_step(g - 3, &c))) return;
    }
}

void qx_force_rehash_flist(qx_flhdr_t *t, int n) {
    qx_flhdr_t *c = t + n;
    for (int i = n - 1; i >= 0; i--) {
        qx_flhdr_t *g = t + i;
        g->qx_counted = 0;
        g->qx_skip = g->qx_up = c;
        if (g->qx_first) {
            g->qx_marked = 1;
            g->qx_pending = 0;
            c = g;
        } else {
            g->qx_marked = 0;
        }
    }
    t[0].qx_marked = 1;
}

/* ------------------------------------------------------------------------
 * General block allocator.
 * ------------------------------------------------------------------------ */

/* Front split of block b ending at e: b keeps s bytes, the rest is filed. */
QX_INLINE void *qxl_split(qx_arena_t *a, qx_freeblk_t *b, char *e, uint64_t s) {
    a->qx_nballoc += s;
    b->qx_size = s;
    qx_freeblk_t *r = (qx_freeblk_t *)((char *)b + s);
    qx_pushfree(a, uint64_t(e - (char *)r), r);
    b->qx_owner = &a->qx_inuseclass;
    return (char *)b + QX_HDRSIZE;
}

QX_INLINE void qxl_unlinkfrom(qx_flhdr_t *g, qx_freeblk_t *n) {
    if (n->qx_prev)
        n->qx_prev->qx_next = n->qx_next;
    else
        g->qx_first = n->qx_next;
    if (n->qx_next) n->qx_next->qx_prev = n->qx_prev;
}

/* Take node n of list g for a block of s bytes (n->qx_size >= s). */
QX_INLINE void *qxl_take(qx_arena_t *a, qx_flhdr_t *g, qx_freeblk_t *n, uint64_t s) {
    QX_ASSERT((qx_flhdr_t *)n->qx_owner == g && g == a->qx_flist + qx_flindex(&a->qx_config, n->qx_size));
    uint64_t d = n->qx_size - s;
    char *e = (char *)n + n->qx_size;
    if (d <= a->qx_config.qx_minrmdr) {
        a->qx_nballoc += n->qx_size;
        qxl_unlinkfrom(g, n);
        n->qx_owner = &a->qx_inuseclass;
        return (char *)n + QX_HDRSIZE;
    }
    if (n != g->qx_first) {
        qxl_unlinkfrom(g, n);
        return qxl_split(a, n, e, s);
    }
    if (d > g->qx_minsize) {
        /* The rest still belongs to g: hand out the tail and leave the node
         * where it is, so large blocks are cut without relinking. */
        n->qx_size = d;
        qx_blkhdr_t *t = (qx_blkhdr_t *)((char *)n + d);
        t->qx_size = s;
        t->qx_owner = &a->qx_inuseclass;
        a->qx_nballoc += s;
        return (char *)t + QX_HDRSIZE;
    }
    g->qx_first = n->qx_next;
    if (n->qx_next) n->qx_next->qx_prev = nullptr;
    if (!g->qx_first && g->qx_counted == 1) {
        qx_flhdr_t *m = qx_firstmarked(g->qx_up);
        if (m) m->qx_pending = int16_t(m->qx_pending - 1);
    }
    return qxl_split(a, n, e, s);
}

/* Hand out block b of b_size bytes ending at e (regions and growth). */
static void *qxl_finish(qx_arena_t *a, qx_blkhdr_t *b, uint64_t bsize, char *e, uint64_t s) {
    uint64_t lim;
    uint64_t g = uint64_t(a->qx_grain);
    bool split = !__builtin_add_overflow(a->qx_config.qx_minrmdr, s, &lim) && lim <= UINT64_MAX - g &&
                 bsize > (((lim - 1) | (g - 1)) + 1);
    if (split) return qxl_split(a, (qx_freeblk_t *)b, e, s);
    a->qx_nballoc += bsize;
    b->qx_size = bsize;
    b->qx_owner = &a->qx_inuseclass;
    return (char *)b + QX_HDRSIZE;
}

/* Grow the heap for a block of s bytes: s + 2 grains + 32 rounded up to
 * qx_brkmult, the end block moved to the new end.  Returns the block the new
 * memory makes (the old end block's header when the memory is contiguous,
 * else the first grain-placed header after a gap block) with its end in
 * *endp; null when no memory was obtained. */
static qx_blkhdr_t *qxl_extend(qx_arena_t *a, uint64_t s, qx_blkhdr_t **endp, bool least) {
    uint64_t g = uint64_t(a->qx_grain);
    uint64_t x;
    if (__builtin_add_overflow(s, 2 * g + 31, &x)) return (qx_blkhdr_t *)qx_enomem();
    x |= a->qx_config.qx_brkmult - 1;
    if (x >= uint64_t(INT64_MAX)) return (qx_blkhdr_t *)qx_enomem();
    uint64_t n = x + 1;
    /* Under the host defaults a growth for a new block leaves room for
     * 15 more of its size, up to 64 KiB: the rest of a growth that the next
     * request does not fit stays a free block below the new memory, and
     * with 8 KiB steps 4000 page-aligned blocks took two pages each.
     * Requests of a few hundred bytes keep the configured step: 64 KiB
     * steps raised the strings workload's peak by a quarter.  (A block
     * grown at the end keeps its growth whole, and a later move copies it:
     * there the step stays as configured.) */
    if (least && a->qx_giveback && n < QX_MINGROWTH && QX_MINGROWTH % a->qx_config.qx_brkmult == 0) {
        uint64_t room = s < QX_MINGROWTH / 16 ? qx_roundup(16 * s, a->qx_config.qx_brkmult) : QX_MINGROWTH;
        if (room > n) n = room;
    }

    QX_COUNT_ADD(qx_grows, 1);
    char *p = (char *)qx_sbrk(int64_t(n), a);
    if ((intptr_t)p <= 0) return nullptr;
    qx_blkhdr_t *l = a->qx_lastblk;
    qx_blkhdr_t *b;
    if (p == a->qx_heapend) {
        a->qx_nbheap += n;
        b = l;
    } else {
        /* The gap block can only step forward: memory below the heap end
         * would make the walk run backwards. */
        if (p < a->qx_heapend) return nullptr;
        a->qx_nbheap += n;
        /* Start the block so that its application address is on the grain
         * (the slack of the request covers it for grains above 16). */
        b = (qx_blkhdr_t *)(((((uintptr_t)p + QX_HDRSIZE - 1) | (g - 1)) + 1) - QX_HDRSIZE);
        /* The gap block (the old end block stretched over the foreign
         * bytes) must be a whole block: with grain 8 a break moved by 1 to 8
         * bytes leaves only 24.  The slack of the request covers the grains
         * added here. */
        while ((uint64_t)((char *)b - (char *)l) < QX_MINBLOCK) b = (qx_blkhdr_t *)((char *)b + g);
        l->qx_size = uint64_t((char *)b - (char *)l);
    }
    char *e = p + n;
    a->qx_heapend = e;
    qx_blkhdr_t *end = (qx_blkhdr_t *)((((uintptr_t)e - g) | (g - 1)) - 15);
    a->qx_lastblk = end;
    end->qx_size = 1;
    end->qx_owner = &a->qx_endclass;
    *endp = end;
    return b;
}

/* Neither the lists nor the unmapped regions had a block: grow the heap. */
static void *qxl_grow(qx_arena_t *a, uint64_t s) {
    /* Set by qxl_extend whenever it returns a block; initialised because
     * the optimiser cannot always see that (gcc's -O3 warns). */
    qx_blkhdr_t *end = nullptr;
    qx_blkhdr_t *b = qxl_extend(a, s, &end, true);
    if (!b) return nullptr;
    void *p = qxl_finish(a, b, uint64_t((char *)end - (char *)b), (char *)end, s);
    QX_HEAVY_CHECK(a);
    return p;
}

/* Block b (in use, its qx_size set) ends at the end block and must hold s
 * bytes: grow the heap under it by what is missing.  When the new memory
 * follows the heap end, b takes it and 1 is returned (b's qx_size updated,
 * no counter but qx_nbheap touched).  When it lands elsewhere, it becomes a
 * free block of its own and 0 is returned, as when no memory was obtained:
 * the caller then moves the block. */
int qxl_growend(qx_arena_t *a, qx_blkhdr_t *b, uint64_t s) {
    qx_blkhdr_t *end = nullptr; /* as in qxl_grow */
    qx_blkhdr_t *l = a->qx_lastblk;
    qx_blkhdr_t *nb = qxl_extend(a, s - b->qx_size, &end, false);
    if (!nb) return 0;
    if (nb == l) {
        b->qx_size = uint64_t((char *)end - (char *)b);
        return 1;
    }
    qx_pushfree(a, uint64_t((char *)end - (char *)nb), (qx_freeblk_t *)nb);
    return 0;
}

/* The allocator's search is split where it may call out: the rebuild of
 * the chain, the bounded collection, the search's last resort and heap
 * growth each sit in a function of their own that finishes the request, so
 * that a request served from its own list or through the chain runs without
 * a stack frame or a saved register. */

static QX_COLD void *qxl_research(qx_arena_t *a, uint64_t s);

/* Neither the lists nor the chain had a block: an unmapped region, else
 * growth.  Before the heap grows, holding blocks that only the quick
 * arenas' caches still hold go back (their cached slots count as busy
 * until the caches are settled), and the search runs again if any did:
 * so cached slots never make the heap larger than it would be without
 * them.  The settle costs a look at each quick arena, and each cached slot
 * is filed once; a second pass finds the caches empty and grows. */
static __attribute__((noinline)) void *qxl_unmapped(qx_arena_t *a, uint64_t s) {
    if (qx_blkhdr_t *b = qxl_allocunmap(s, a)) return qxl_finish(a, b, b->qx_size, (char *)b + b->qx_size, s);
    if (a->qx_qcache) {
        uint64_t before = a->qx_nbqfreed;
        qxq_settle(a, 1);
        if (a->qx_nbqfreed != before) return qxl_research(a, s);
    }
    return qxl_grow(a, s);
}

/* The chain walk ended without a block: if the stop this list reports to
 * has a count, rebuild below it and try the first list above once more. */
static __attribute__((noinline)) void *qxl_lastchance(qx_arena_t *a, qx_flhdr_t *h, uint64_t s) {
    qx_flhdr_t *up = h->qx_up;
    if (up) {
        qx_flhdr_t *m = qx_firstmarked(up);
        if (m && m->qx_pending != 0) {
            qx_rehash_flist(a, m);
            qx_flhdr_t *v = h->qx_skip;
            if (v && v->qx_first) return qxl_take(a, v, v->qx_first, s);
        }
    }
    return qxl_unmapped(a, s);
}

/* Larger lists through the skip chain from v, at most qx_flsearh stops. */
QX_INLINE void *qxl_chain(qx_arena_t *a, qx_flhdr_t *h, uint64_t s, qx_flhdr_t *v) {
    int64_t budget = int32_t(a->qx_config.qx_flsearh);
    for (;;) {
        budget--;
        QX_COUNT_ADD(qx_stops, 1);
        if (v->qx_first) return qxl_take(a, v, v->qx_first, s);
        if (v->qx_marked && v->qx_up) {
            /* An emptied stop is retired; its pending count moves up. */
            v->qx_marked = 0;
            qx_flhdr_t *m = qx_firstmarked(v->qx_up);
            if (m) {
                m->qx_pending = int16_t(m->qx_pending + v->qx_pending);
                h->qx_up = m;
            }
        }
        v = v->qx_skip;
        if (!v) break;
        h->qx_skip = v;
        if (budget <= 0) break;
    }
    return qxl_lastchance(a, h, s);
}

/* The miss count passed qx_missthrash: rebuild below the reporting stop r,
 * then search the chain. */
static __attribute__((noinline)) void *qxl_rebuilt(qx_arena_t *a, qx_flhdr_t *h, uint64_t s, qx_flhdr_t *r) {
    qx_rehash_flist(a, r);
    qx_flhdr_t *v = h->qx_skip;
    if (!v) return qxl_unmapped(a, s);
    return qxl_chain(a, h, s, v);
}

/* The nearest non-empty list above list i, through the bitmap: every node
 * of it is larger than s.  Bits of lists found empty are cleared on the way
 * (a list emptied by a take or a merge keeps its bit until then), so the
 * search costs one step per word and per stale bit, and no non-empty list is
 * ever out of its sight. */
static void *qxl_bits(qx_arena_t *a, uint64_t i, uint64_t s) {
    i++;
    uint64_t w = i >> 6;
    if (w >= QX_FLBITWORDS) return qxl_unmapped(a, s);
    uint64_t m = a->qx_flbits[w] & (~uint64_t(0) << (i & 63));
    for (;;) {
        while (m) {
            uint64_t b = uint64_t(__builtin_ctzll(m));
            qx_flhdr_t *g = a->qx_flist + ((w << 6) | b);
            if (QX_LIKELY(g->qx_first != nullptr)) return qxl_take(a, g, g->qx_first, s);
            QX_COUNT_ADD(qx_stops, 1);
            a->qx_flbits[w] &= ~(uint64_t(1) << b);
            m &= m - 1;
        }
        if (!a->qx_flbits[w]) a->qx_flsum &= ~(uint64_t(1) << w);
        /* Summary bits of the words above w (none above the last word). */
        uint64_t up = a->qx_flsum & (~uint64_t(1) << w);
        if (!up) return qxl_unmapped(a, s);
        w = uint64_t(__builtin_ctzll(up));
        m = a->qx_flbits[w];
    }
}

/* The request's own list had no block: count the miss at the reporting
 * header, then search the larger lists. */
QX_INLINE void *qxl_miss(qx_arena_t *a, qx_flhdr_t *h, uint64_t i, uint64_t s) {
    if (a->qx_flbitmap) return qxl_bits(a, i, s);
    qx_flhdr_t *v = h->qx_skip;
    if (!v) return qxl_unmapped(a, s);
    qx_flhdr_t *r;
    if (v->qx_marked) {
        r = v;
    } else {
        qx_flhdr_t *u = h->qx_up;
        r = qx_firstmarked(u);
        if (u && !u->qx_marked && r) h->qx_up = r;
    }
    if (r && r->qx_pending != 0) {
        r->qx_pending = int16_t(r->qx_pending + 1);
        /* Compared unsigned: a count that wrapped negative also exceeds. */
        if (uint64_t(int64_t(r->qx_pending)) > a->qx_config.qx_missthrash) return qxl_rebuilt(a, h, s, r);
    }
    return qxl_chain(a, h, s, v);
}

/* The own list's search budget ran out with enough freed since the last
 * collection: collect from h down, then go on as after a miss. */
static __attribute__((noinline)) void *qxl_collected(qx_arena_t *a, qx_flhdr_t *h, uint64_t i, uint64_t s) {
    a->qx_gcmark = a->qx_nbfreed;
    QX_COUNT_ADD(qx_collects, 1);
    qx_fcollect_garbage(h, a);
    return qxl_miss(a, h, i, s);
}

/* The search for a block of s bytes (a block size): the request's own
 * list, then the larger ones, then an unmapped region or growth. */
QX_INLINE void *qxl_search(qx_arena_t *a, uint64_t s) {
    qx_config_t *c = &a->qx_config;
    uint64_t i = qx_flindex(c, s);
    qx_flhdr_t *h = a->qx_flist + i;
    QX_COUNT_ADD(qx_gmallocs, 1);

    /* Own list, first fit, at most qx_maxsrch + 1 nodes. */
    int64_t left = int32_t(c->qx_maxsrch);
    for (qx_freeblk_t *n = h->qx_first; n; n = n->qx_next) {
        QX_COUNT_ADD(qx_nodes, 1);
        if (n->qx_size >= s) return qxl_take(a, h, n, s);
        if (--left < 0) {
            if (a->qx_nbheap - a->qx_nballoc >= c->qx_gcthresh && a->qx_nbfreed - a->qx_gcmark >= c->qx_gcthresh)
                return qxl_collected(a, h, i, s);
            break;
        }
    }
    return qxl_miss(a, h, i, s);
}

/* The search again, once blocks went back before a growth. */
static QX_COLD void *qxl_research(qx_arena_t *a, uint64_t s) { return qxl_search(a, s); }

void *qxl_malloc(uint64_t req, qx_arena_t *a) {
    /* Any request comes here: refuse one whose block size would pass
     * INT64_MAX before rounding it. */
    uint64_t s;
    if (QX_UNLIKELY(__builtin_add_overflow(req, 15, &s))) return qx_enomem();
    if (QX_UNLIKELY((s | (a->qx_config.qx_nszmult - 1)) >= uint64_t(INT64_MAX))) return qx_enomem();
    return qxl_search(a, qx_gensize(&a->qx_config, req));
}

/* ------------------------------------------------------------------------
 * The general free.
 * ------------------------------------------------------------------------ */

/* General free of the class-1 block at application address p: merge the
 * free blocks above it and file the result.  Out of line so that the slot
 * release in free needs no stack frame. */
__attribute__((noinline)) void qx_genfree(qx_arena_t *a, void *p) {
    qx_blkhdr_t *b = (qx_blkhdr_t *)((char *)p - QX_HDRSIZE);
    uint64_t s = b->qx_size;
    a->qx_nbfreed += s;
    QX_COUNT_ADD(qx_gfrees, 1);
    qx_blkhdr_t *n = (qx_blkhdr_t *)((char *)b + s);
    qx_blkhdr_t *big = nullptr;
    while (QX_UNLIKELY(qx_hdrclass(n) == QX_CLASS_FREE)) {
        QX_COUNT_ADD(qx_merges, 1);
        if (QX_UNLIKELY(n->qx_size >= QX_DECAYMIN) && !big) big = n;
        /* qx_unlink, inline: the merge is on every general free. */
        qx_freeblk_t *u = (qx_freeblk_t *)n;
        QX_ASSERT(qx_linked(u));
        qx_freeblk_t *nx = u->qx_next, *pv = u->qx_prev;
        if (nx) nx->qx_prev = pv;
        if (pv)
            pv->qx_next = nx;
        else
            ((qx_flhdr_t *)u->qx_owner)->qx_first = nx;
        n = (qx_blkhdr_t *)((char *)n + n->qx_size);
    }
    qx_pushfree(a, (uint64_t)((char *)n - (char *)b), (qx_freeblk_t *)b);
    /* A large free block absorbed passes its age on (its size and marks
     * are still in place). */
    if (QX_UNLIKELY(big != nullptr))
        qx_return_carry(a, (qx_freeblk_t *)b, (qx_freeblk_t *)big, (uint64_t)((char *)n - (char *)b));
    qx_return_check(a);
}

/* ------------------------------------------------------------------------
 * Caller memory.
 * ------------------------------------------------------------------------ */

void _addmem(void *start, uint64_t len) {
    QX_ENTRY_LOCK();
    qx_arena_t *a = &qx_arena;
    if (!a->qx_fastok && !qx_doaction(a, QX_ACTION_ENTRY)) return;
    if (!len || !start) return;
    /* Memory below the heap, off the grain, too short for a free block or
     * wrapping the address space would corrupt the block chain: refused. */
    uintptr_t g = uintptr_t(a->qx_grain);
    uintptr_t s = (uintptr_t)start, e;
    if (s < (uintptr_t)a->qx_heapend || (s & (g - 1)) || (len & (g - 1)) || __builtin_add_overflow(s, len, &e)) return;
    qx_blkhdr_t *b = (s == (uintptr_t)a->qx_heapend) ? a->qx_lastblk : (qx_blkhdr_t *)start;
    qx_blkhdr_t *end = (qx_blkhdr_t *)(e - QX_HDRSIZE);
    if (e - QX_HDRSIZE < (uintptr_t)b + QX_MINBLOCK) return;

    if (b != a->qx_lastblk) a->qx_lastblk->qx_size = uint64_t((char *)b - (char *)a->qx_lastblk);
    a->qx_heapend = (char *)e;
    a->qx_lastblk = end;
    end->qx_size = 1;
    end->qx_owner = &a->qx_endclass;
    b->qx_owner = &a->qx_inuseclass;
    b->qx_size = uint64_t((char *)end - (char *)b);
    a->qx_nballoc += b->qx_size;
    a->qx_nbheap += b->qx_size;
    qx_free_arena(a, (char *)b + QX_HDRSIZE);
}
void addmem(void *, uint64_t) QX_PLAIN_ALIAS(_addmem);

} /* extern "C" */
