/*
 * qxstats.cpp - statistics and heap maps of libQXmalloc.
 *
 * Preloaded beside the library by `qxrun --stats` and `qxrun --map`.
 *
 * Statistics: at exit, for the process named by QXMALLOC_STATS_PID (every
 * process when that is unset), a summary of the heap on descriptor 2 from
 * one walk: resident memory (obtained less given back), in use, what went
 * back to the system by mechanism, the process's resident memory and its
 * peak, the quick classes' share, the arenas.  QXMALLOC_STATS=0 turns it
 * off (qxrun --map without --stats).
 *
 * Maps: QXMALLOC_MAP=FILE writes a picture of the heap to FILE when the
 * process exits, as one self-contained SVG: the heap as rows of cells
 * coloured by what holds their bytes, histograms of the free and the in-use
 * bytes by size, a summary, and the totals as data in <metadata>.  The
 * process named by QXMALLOC_MAP_PID writes FILE itself; another process
 * writes a map only when QXMALLOC_MAP_PID is unset or QXMALLOC_MAP_CHILDREN
 * is 1, and inserts its pid before the ".svg" (FILE.svg -> FILE.<pid>.svg).
 * QXMALLOC_MAP_SIGNAL=USR2 (or USR1, or a number) writes a map each time
 * the process receives that signal, to FILE.<pid>.<n>.svg ("qxmap" when no
 * FILE is set).  QXMALLOC_MAP_PEAK=FILE draws FILE when the process's
 * resident memory is at its highest: a thread samples it every 10 ms and
 * draws again each time it passes the last drawing's by an eighth (and
 * 1 MiB), so the map is at most an eighth and 10 ms below the peak.
 *
 * Nothing here allocates from the heap it draws.  The walk callback only
 * adds into static tables; the drawing happens after the walk, outside
 * the library, with a static output buffer and the bare write(2), so the
 * program's stdio state does not matter either.
 *
 * The map on a signal, and why it is safe:
 *  - the signal is blocked in the constructor, before the program's own
 *    code runs, so every thread the program starts inherits it blocked;
 *  - a small thread waits for it with sigwaitinfo and is the only thread
 *    that acts on it; a handler is installed as well, for a thread that
 *    unblocks the signal, and only forwards it to that thread (tgkill,
 *    which is async-signal-safe); nothing runs inside a signal handler;
 *  - the thread walks through malloc_walk, which takes each arena whole in
 *    turn (its lock, and its owning thread out of it) as every rarely
 *    called entry point does: once the thread exists the process is no
 *    longer single-threaded, so every entry point of the locked library
 *    works on an arena only as its owner, through its remote-free list or
 *    under its lock, and the walk sees each arena between two calls;
 *  - the thread is started only by the locked library (the walk's arena
 *    record says so); with the lock-free one it is refused with a message;
 *  - one mutex of this helper keeps a signal map and the exit map apart; a
 *    forked child re-initialises it, as the thread holding it is not there.
 * The peak thread walks the same way; only reading the resident size is its
 * own (one read of /proc/self/statm per sample).
 */

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "QXmalloc.h"

extern "C" struct qx_mallinfo mallinfo2(void);

/* A copy of descriptor 2 taken at start-up: programs such as ls close
 * their standard error before exit. */
static int qx_errfd = -1;

static void qx_putfd(int fd, const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

static void qx_put(const char *s, size_t n) {
    int fd = qx_errfd;
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) fd = 2;
    qx_putfd(fd, s, n);
}

static void qx_say(const char *s) { qx_put(s, strlen(s)); }

/* ------------------------------------------------------------------------
 * Collecting: one walk fills these tables.
 * ------------------------------------------------------------------------ */

/* What a cell shows: the kind that holds most of its bytes.  Free blocks
 * are split in three bands by size, and the pages of a free block that were
 * given back to the system are a kind of their own; a gap block gets a
 * cell of its own. */
enum { QX_C_INUSE, QX_C_HOLD, QX_C_FREES, QX_C_FREEM, QX_C_FREEL, QX_C_GIVEN, QX_C_UNMAP, QX_C_GAP, QX_NC };
static const char *const qx_cname[QX_NC] = {"inuse",      "hold",       "free-small", "free-medium",
                                            "free-large", "given-back", "unmap",      "gap"};
static const char *const qx_ctitle[QX_NC] = {"in use",        "quick holding blocks", "free below 1 KiB",
                                             "free 1-64 KiB", "free from 64 KiB",     "free, given back",
                                             "unmapped",      "gap (not the heap's)"};
static const char *const qx_ccolour[QX_NC] = {"#4e79a7", "#f28e2b", "#b6e3a8", "#59a14f",
                                              "#1e6b2a", "#edc948", "#d7d7d7", "#ffffff"};

#define QX_MAP_CELLS 16384 /* cells of all arenas together                    */
#define QX_MAP_TARGET 4096 /* cells an arena's obtained bytes are spread over */
#define QX_MAP_ARENAS 64
#define QX_MAP_COLS 64
#define QX_MAP_BUCKETS 48 /* histogram buckets: block sizes 2^k .. 2^(k+1)-1 */

struct qx_maparena_t {
    uint32_t id;
    char name[32];
    uint64_t obtained, inuse, held; /* the arena record's totals */
    uint64_t gone;                  /* not resident: free pages (mincore), unmapped regions */
    uint64_t cellbytes;             /* bytes of the heap per cell */
    uint32_t cell0, ncells;         /* its cells in qx_cellbytes  */
};

struct qx_maptotals_t {
    uint64_t obtained, inuse, held; /* summed arena records                        */
    uint64_t blocks;                /* every block walked, gaps included (ordblks) */
    uint64_t kblocks[QX_NC];        /* blocks by cell kind                          */
    uint64_t kbytes[QX_NC];         /* bytes by cell kind                           */
    uint64_t inusebytes;            /* general in-use blocks, holding blocks apart  */
    uint64_t holdbytes;             /* holding blocks                               */
    uint64_t slots, busyslots, freeslots, busybytes, freeslotbytes;
    uint64_t freebytes, largestfree, unmapbytes;
    uint64_t givenbytes;               /* pages of free blocks given back, now       */
    uint64_t absentbytes;              /* pages of free blocks not resident (mincore) */
    struct qx_retinfo ret;             /* bytes given back since the start, by means */
    uint64_t freehist[QX_MAP_BUCKETS]; /* free bytes by block size                     */
    uint64_t usehist[QX_MAP_BUCKETS];  /* in-use bytes by size: slot size or block size */
    uint32_t narenas, ncells;
    uint8_t clipped; /* more cells than the table holds: the last took the rest */
};

static qx_maparena_t qx_arenas[QX_MAP_ARENAS];
static qx_maptotals_t qx_tot;
static uint64_t qx_cellbytes[QX_MAP_CELLS][QX_NC];

/* Walk state of the arena under way. */
static struct {
    qx_maparena_t *a;
    uint64_t off;  /* heap bytes walked since the last gap            */
    uint32_t base; /* cell that byte offset 0 (after the last gap) is in */
} qx_cur;

static int qx_log2(uint64_t v) {
    int k = 63 - __builtin_clzll(v | 1);
    return k < QX_MAP_BUCKETS ? k : QX_MAP_BUCKETS - 1;
}

static uint32_t qx_cellat(uint64_t i) {
    if (i >= QX_MAP_CELLS) {
        qx_tot.clipped = 1;
        return QX_MAP_CELLS - 1;
    }
    return (uint32_t)i;
}

static void qx_usecell(uint32_t c) {
    if (c + 1 > qx_tot.ncells) qx_tot.ncells = c + 1;
}

/* Spread size bytes of kind k over the cells from the current offset. */
static void qx_addbytes(int k, uint64_t size) {
    qx_maparena_t *a = qx_cur.a;
    uint64_t cb = a->cellbytes;
    while (size > 0) {
        uint64_t in = qx_cur.off % cb, take = cb - in;
        if (take > size) take = size;
        uint32_t c = qx_cellat(qx_cur.base + qx_cur.off / cb);
        qx_cellbytes[c][k] += take;
        qx_usecell(c);
        qx_cur.off += take;
        size -= take;
    }
}

/* Pages of the heap. */
static uintptr_t qx_pagesize = 4096;

/* Bytes of the whole pages of the free block at addr (size bytes, its node
 * and marks in the first 64 left out) that are not resident. */
static uint64_t qx_absent(uintptr_t addr, uint64_t size) {
    static unsigned char vec[4096];
    uintptr_t pg = qx_pagesize;
    uintptr_t lo = (addr + 64 + pg - 1) & ~(pg - 1), hi = (addr + size) & ~(pg - 1);
    uint64_t absent = 0;
    while (lo < hi) {
        uintptr_t n = (hi - lo) / pg < sizeof vec ? (hi - lo) / pg : sizeof vec;
        if (mincore((void *)lo, n * pg, vec) != 0) {
            absent += n * pg; /* not mapped at all */
        } else {
            for (uintptr_t i = 0; i < n; i++) absent += (vec[i] & 1) ? 0 : pg;
        }
        lo += n * pg;
    }
    return absent;
}

/* The heap profiler's part of the walk: where each heap piece lies. */
static void qx_psegblock(const struct qx_walkrec *r);

static int qx_collect(const struct qx_walkrec *r, void *) {
    qx_maptotals_t *t = &qx_tot;
    if (r->kind == QX_WALK_ARENA) {
        if (t->narenas == QX_MAP_ARENAS) return 1;
        qx_maparena_t *a = &qx_arenas[t->narenas++];
        a->id = r->arena;
        size_t n = 0;
        for (const char *s = r->name ? r->name : ""; *s && n + 1 < sizeof a->name; s++) a->name[n++] = *s;
        a->name[n] = 0;
        a->obtained = r->size;
        a->inuse = r->inuse;
        a->held = r->held;
        uint64_t cb = 64;
        while (cb < (uint64_t)1 << 62 && r->size / cb >= QX_MAP_TARGET) cb <<= 1;
        a->cellbytes = cb;
        a->cell0 = t->ncells < QX_MAP_CELLS ? t->ncells : QX_MAP_CELLS - 1;
        t->obtained += r->size;
        t->inuse += r->inuse;
        t->held += r->held;
        qx_cur.a = a;
        qx_cur.off = 0;
        qx_cur.base = a->cell0;
        return 0;
    }
    if (!qx_cur.a) return 1;
    qx_psegblock(r);
    t->blocks++;
    int k;
    switch (r->kind) {
    case QX_WALK_HOLD:
        k = QX_C_HOLD;
        t->holdbytes += r->size;
        t->slots += r->busy + r->free;
        t->busyslots += r->busy;
        t->freeslots += r->free;
        t->busybytes += r->busy * r->slotsize;
        t->freeslotbytes += r->free * r->slotsize;
        t->usehist[qx_log2(r->slotsize)] += r->busy * r->slotsize;
        break;
    case QX_WALK_FREE: {
        k = r->size < 1024 ? QX_C_FREES : r->size < 65536 ? QX_C_FREEM : QX_C_FREEL;
        t->freebytes += r->size;
        if (r->size > t->largestfree) t->largestfree = r->size;
        t->freehist[qx_log2(r->size)] += r->size;
        /* The given-back part: free bytes from offset slotsize on. */
        uint64_t at = r->slotsize < r->size ? r->slotsize : r->size;
        uint64_t given = r->free < r->size - at ? r->free : r->size - at;
        t->kblocks[k]++;
        t->kbytes[k] += r->size - given;
        if (given) {
            t->kblocks[QX_C_GIVEN]++;
            t->kbytes[QX_C_GIVEN] += given;
            t->givenbytes += given;
        }
        /* Which of its pages are resident is asked of the kernel: the
         * library's marks of what it gave back do not survive a merge, and
         * pages never touched are not resident either. */
        uint64_t absent = qx_absent((uintptr_t)r->addr, r->size);
        t->absentbytes += absent;
        qx_cur.a->gone += absent;
        qx_addbytes(k, given ? at : r->size);
        qx_addbytes(QX_C_GIVEN, given);
        qx_addbytes(k, given ? r->size - at - given : 0);
        return 0;
    }
    case QX_WALK_UNMAP:
        k = QX_C_UNMAP;
        t->unmapbytes += r->size;
        qx_cur.a->gone += r->size;
        break;
    case QX_WALK_GAP: {
        /* The gap takes the cell after the one in progress; the heap beyond
         * it starts in the cell after the gap. */
        qx_maparena_t *a = qx_cur.a;
        uint32_t c = qx_cellat(qx_cur.base + (qx_cur.off + a->cellbytes - 1) / a->cellbytes);
        qx_cellbytes[c][QX_C_GAP] += 1;
        qx_usecell(c);
        t->kblocks[QX_C_GAP]++;
        t->kbytes[QX_C_GAP] += r->size;
        qx_cur.base = c + 1;
        qx_cur.off = 0;
        return 0;
    }
    default:
        k = QX_C_INUSE;
        t->inusebytes += r->size;
        t->usehist[qx_log2(r->size)] += r->size;
        break;
    }
    t->kblocks[k]++;
    t->kbytes[k] += r->size;
    qx_addbytes(k, r->size);
    return 0;
}

/* ------------------------------------------------------------------------
 * Drawing: a static buffer flushed with write(2).
 * ------------------------------------------------------------------------ */

static struct {
    int fd;
    int failed;
    size_t n;
    char buf[1 << 16];
} qx_out;

static void qx_flush(void) {
    if (qx_out.n && qx_out.fd >= 0) {
        const char *s = qx_out.buf;
        size_t n = qx_out.n;
        while (n > 0) {
            ssize_t w = write(qx_out.fd, s, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                qx_out.failed = 1;
                break;
            }
            s += w;
            n -= (size_t)w;
        }
    }
    qx_out.n = 0;
}

static void qx_puts(const char *s) {
    while (*s) {
        if (qx_out.n == sizeof qx_out.buf) qx_flush();
        qx_out.buf[qx_out.n++] = *s++;
    }
}

static void qx_putu(uint64_t v) {
    char d[24];
    int i = sizeof d;
    d[--i] = 0;
    do d[--i] = (char)('0' + v % 10), v /= 10;
    while (v);
    qx_puts(d + i);
}

/* v / 10^places with that many decimals. */
static void qx_putfix(uint64_t v, int places) {
    uint64_t p = 1;
    for (int i = 0; i < places; i++) p *= 10;
    qx_putu(v / p);
    qx_puts(".");
    char d[24];
    uint64_t f = v % p;
    for (int i = places - 1; i >= 0; i--, f /= 10) d[i] = (char)('0' + f % 10);
    d[places] = 0;
    qx_puts(d);
}

/* A byte count for people: "12.3 MiB". */
static void qx_putbytes(uint64_t v) {
    static const char *const unit[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB"};
    int u = 0;
    uint64_t scaled10 = v * 10;
    if (v >= (uint64_t)1 << 60) {
        qx_putu(v >> 50);
        qx_puts(unit[5]);
        return;
    }
    while (u < 5 && (v >> (10 * (u + 1))) > 0) u++;
    if (u == 0) {
        qx_putu(v);
    } else {
        scaled10 = (v * 10) >> (10 * u);
        qx_putfix(scaled10, 1);
    }
    qx_puts(unit[u]);
}

static void qx_puttext(const char *s) {
    for (; *s; s++) {
        char c[2] = {*s, 0};
        qx_puts(*s == '<' ? "&lt;" : *s == '>' ? "&gt;" : *s == '&' ? "&amp;" : *s == '"' ? "&quot;" : c);
    }
}

static void qx_attr(const char *name, uint64_t v) {
    qx_puts(" ");
    qx_puts(name);
    qx_puts("=\"");
    qx_putu(v);
    qx_puts("\"");
}

/* Fragmentation, 1 - largest free / total free, in millionths. */
static uint64_t qx_fragppm(void) {
    if (!qx_tot.freebytes) return 0;
    return 1000000 - (uint64_t)((unsigned __int128)qx_tot.largestfree * 1000000 / qx_tot.freebytes);
}

static void qx_text(uint64_t x, uint64_t y, const char *cls) {
    qx_puts("<text");
    qx_attr("x", x);
    qx_attr("y", y);
    if (cls) {
        qx_puts(" class=\"");
        qx_puts(cls);
        qx_puts("\"");
    }
    qx_puts(">");
}

static void qx_rect(uint64_t x, uint64_t y, uint64_t w, uint64_t h, const char *cls) {
    qx_puts("<rect");
    qx_attr("x", x);
    qx_attr("y", y);
    qx_attr("width", w);
    qx_attr("height", h);
    qx_puts(" class=\"");
    qx_puts(cls);
    qx_puts("\"/>\n");
}

/* What a cell shows: the kind with the most bytes in it, except that a
 * cell at least a quarter free shows its largest free band, so that free
 * space scattered between in-use blocks stays visible.  Ties go to the
 * kind listed first. */
static int qx_dominant(uint32_t c) {
    const uint64_t *b = qx_cellbytes[c];
    uint64_t all = 0, free = b[QX_C_FREES] + b[QX_C_FREEM] + b[QX_C_FREEL] + b[QX_C_GIVEN];
    for (int k = 0; k < QX_C_GAP; k++) all += b[k];
    int lo = 0, hi = QX_NC;
    if (free && free * 4 >= all) lo = QX_C_FREES, hi = QX_C_GIVEN + 1;
    int best = lo;
    for (int k = lo; k < hi; k++)
        if (b[k] > b[best]) best = k;
    return best;
}

/* One histogram: a horizontal bar per non-empty bucket. */
static uint64_t qx_histogram(uint64_t x, uint64_t y, const char *title, const uint64_t *h, const char *cls) {
    uint64_t max = 0;
    for (int k = 0; k < QX_MAP_BUCKETS; k++)
        if (h[k] > max) max = h[k];
    qx_text(x, y, "h");
    qx_puttext(title);
    qx_puts("</text>\n");
    y += 8;
    if (!max) {
        qx_text(x, y + 12, nullptr);
        qx_puts("none</text>\n");
        return y + 24;
    }
    for (int k = 0; k < QX_MAP_BUCKETS; k++) {
        if (!h[k]) continue;
        qx_text(x, y + 10, "s");
        static const char *const unit[] = {" B", " KiB", " MiB", " GiB", " TiB"};
        qx_putu((uint64_t)1 << (k % 10));
        qx_puts(unit[k / 10 < 4 ? k / 10 : 4]);
        qx_puts(" +</text>\n");
        uint64_t w = (uint64_t)((unsigned __int128)h[k] * 260 / max);
        qx_rect(x + 70, y + 2, w ? w : 1, 10, cls);
        qx_text(x + 76 + w, y + 10, "s");
        qx_putbytes(h[k]);
        qx_puts("</text>\n");
        y += 13;
    }
    return y + 16;
}

/* Heap bytes still resident: obtained less what is given back now. */
static uint64_t qx_resident(uint64_t obtained, uint64_t gone) { return obtained > gone ? obtained - gone : 0; }

/* Set while the peak thread draws (under qx_map_mu): the process's
 * resident bytes then. */
static uint64_t qx_peakrss;

static void qx_summaryline(uint64_t x, uint64_t y, const char *label, uint64_t v) {
    qx_text(x, y, nullptr);
    qx_puttext(label);
    qx_puts(" ");
    qx_putbytes(v);
    qx_puts(" (");
    qx_putu(v);
    qx_puts(")</text>\n");
}

/* ------------------------------------------------------------------------
 * Who holds the memory: the heap profiler's samples joined to the cells.
 * With QXMALLOC_PROF on, every live sample marks the cells its block
 * covers with the site that holds it; the legend names the top sites by
 * their estimated bytes in use.  A site is the allocating function: the
 * first frame of a sample's stack that is not an allocation wrapper
 * (operator new, strdup, xmalloc, ...), named by the loader's symbols.
 * ------------------------------------------------------------------------ */

#define QX_PSEGS 4096   /* heap pieces of every arena (cut by gaps)  */
#define QX_PSITES 16384 /* sites of the profile                      */
#define QX_PGROUPS 4096 /* allocating functions                      */
#define QX_PTOP 8       /* functions in the legend, each its colour  */
#define QX_PFRAMES 8    /* frames of a stack looked at for its name  */

static const char *const qx_pcolour[QX_PTOP + 1] = {"#e15759", "#76b7b2", "#b07aa1", "#ff9da7", "#9c755f",
                                                    "#bab0ac", "#8cd17d", "#d4a6c8", "#555555"};

/* A heap piece: the cells from base on hold the bytes from addr on. */
static struct {
    uintptr_t addr, end;
    uint64_t cellbytes;
    uint32_t base;
} qx_pseg[QX_PSEGS];
static uint32_t qx_npseg;

static struct {
    uint32_t depth;
    uint32_t group;
    uintptr_t pc[QX_PFRAMES];
    uint64_t bytes, allocbytes;
} qx_psite[QX_PSITES];
static uint32_t qx_npsite;

static struct {
    uintptr_t key; /* the function's address (or the frame's, unnamed) */
    char name[96];
    uint64_t bytes, allocbytes, samples, cells;
    int rank; /* 0 .. QX_PTOP - 1 in the legend, QX_PTOP the rest */
} qx_pgroup[QX_PGROUPS];
static uint32_t qx_npgroup;
static int qx_pon;        /* the profiler answered */
static uint32_t qx_ptop;  /* functions in the legend */
static uint64_t qx_prest; /* bytes of the other functions */

/* Per cell: the legend entry holding most of its sampled bytes (+1; 0:
 * none), and those bytes. */
static uint8_t qx_pcellsite[QX_MAP_CELLS];
static uint64_t qx_pcellbytes[QX_MAP_CELLS];

/* Called by the walk for every block: notes where each heap piece starts
 * (the first block of an arena or after a gap) and ends. */
static void qx_psegblock(const struct qx_walkrec *r) {
    if (r->kind == QX_WALK_GAP) return;
    if (qx_cur.off == 0) {
        if (qx_npseg == QX_PSEGS) return;
        qx_pseg[qx_npseg].addr = (uintptr_t)r->addr;
        qx_pseg[qx_npseg].cellbytes = qx_cur.a->cellbytes;
        qx_pseg[qx_npseg].base = qx_cur.base;
        qx_npseg++;
    }
    if (qx_npseg) qx_pseg[qx_npseg - 1].end = (uintptr_t)r->addr + r->size;
}

static int qx_psample_seen(const struct qx_profrec *r, void *) {
    if (r->kind == QX_PROF_SITE) {
        if (r->site >= QX_PSITES) return 0;
        if (r->site + 1 > qx_npsite) qx_npsite = r->site + 1;
        uint32_t d = r->depth < QX_PFRAMES ? r->depth : QX_PFRAMES;
        qx_psite[r->site].depth = d;
        for (uint32_t i = 0; i < d; i++) qx_psite[r->site].pc[i] = (uintptr_t)r->stack[i];
        qx_psite[r->site].bytes = r->bytes;
        qx_psite[r->site].allocbytes = r->allocbytes;
        return 0;
    }
    return 1; /* the samples are placed after the sites are named */
}

/* An allocation wrapper: its caller is the site. */
static int qx_pwrapper(const char *n) {
    static const char *const w[] = {"strdup",   "strndup",   "__strdup",  "__strndup", "xmalloc",
                                    "xcalloc",  "xrealloc",  "xstrdup",   "xmemdup",   "xzalloc",
                                    "g_malloc", "g_malloc0", "g_realloc", "g_strdup"};
    if (!strncmp(n, "_Znw", 4) || !strncmp(n, "_Zna", 4)) return 1;
    for (const char *s : w)
        if (!strcmp(n, s)) return 1;
    return 0;
}

static uint32_t qx_pgroupof(uint32_t site) {
    const auto *s = &qx_psite[site];
    uintptr_t key = s->depth ? s->pc[0] : 0;
    const char *name = nullptr;
    char buf[96];
    Dl_info info;
    for (uint32_t i = 0; i < s->depth; i++) {
        memset(&info, 0, sizeof info);
        int ok = dladdr((void *)(s->pc[i] - 1), &info);
        if (ok && info.dli_sname && qx_pwrapper(info.dli_sname) && i + 1 < s->depth) continue;
        key = s->pc[i];
        if (ok && info.dli_sname) {
            key = (uintptr_t)info.dli_saddr;
            name = info.dli_sname;
        } else if (ok && info.dli_fname) {
            const char *f = strrchr(info.dli_fname, '/');
            snprintf(buf, sizeof buf, "%s+0x%lx", f ? f + 1 : info.dli_fname,
                     (unsigned long)(s->pc[i] - (uintptr_t)info.dli_fbase));
            name = buf;
        }
        break;
    }
    if (!name) {
        snprintf(buf, sizeof buf, "0x%lx", (unsigned long)key);
        name = buf;
    }
    for (uint32_t g = 0; g < qx_npgroup; g++)
        if (qx_pgroup[g].key == key) return g;
    if (qx_npgroup == QX_PGROUPS) return QX_PGROUPS - 1;
    uint32_t g = qx_npgroup++;
    memset(&qx_pgroup[g], 0, sizeof qx_pgroup[g]);
    qx_pgroup[g].key = key;
    snprintf(qx_pgroup[g].name, sizeof qx_pgroup[g].name, "%s", name);
    return g;
}

static int qx_pplace(const struct qx_profrec *r, void *) {
    if (r->kind != QX_PROF_SAMPLE || r->site >= qx_npsite) return 0;
    auto *g = &qx_pgroup[qx_psite[r->site].group];
    g->samples++;
    uint8_t mark = uint8_t(g->rank + 1);
    uintptr_t a = (uintptr_t)r->addr, e = a + (r->size ? r->size : 1);
    for (uint32_t i = 0; i < qx_npseg; i++) {
        if (a < qx_pseg[i].addr || a >= qx_pseg[i].end) continue;
        uint64_t cb = qx_pseg[i].cellbytes;
        if (e > qx_pseg[i].end) e = qx_pseg[i].end;
        for (uintptr_t x = a; x < e;) {
            uint64_t c = qx_pseg[i].base + (x - qx_pseg[i].addr) / cb;
            uintptr_t next = qx_pseg[i].addr + (c - qx_pseg[i].base + 1) * cb;
            uint64_t take = (next < e ? next : e) - x;
            if (c >= QX_MAP_CELLS) break;
            if (qx_pcellsite[c] == mark)
                qx_pcellbytes[c] += take;
            else if (take > qx_pcellbytes[c])
                qx_pcellsite[c] = mark, qx_pcellbytes[c] = take;
            x += take;
        }
        break;
    }
    return 0;
}

/* After the walk: the samples, named and placed (the caller holds qx_map_mu). */
static void qx_pgather(void) {
    /* Without the profiler nothing here is touched. */
    if (qx_pon) {
        memset(qx_pcellsite, 0, sizeof qx_pcellsite);
        memset(qx_pcellbytes, 0, sizeof qx_pcellbytes);
    }
    qx_npsite = qx_npgroup = qx_ptop = 0;
    qx_prest = 0;
    qx_pon = malloc_prof_walk(qx_psample_seen, nullptr) >= 0;
    if (!qx_pon) return;
    for (uint32_t s = 0; s < qx_npsite; s++) {
        uint32_t g = qx_pgroupof(s);
        qx_psite[s].group = g;
        qx_pgroup[g].bytes += qx_psite[s].bytes;
        qx_pgroup[g].allocbytes += qx_psite[s].allocbytes;
    }
    /* The legend: the functions with the most bytes in use. */
    for (uint32_t g = 0; g < qx_npgroup; g++) qx_pgroup[g].rank = QX_PTOP;
    for (qx_ptop = 0; qx_ptop < QX_PTOP; qx_ptop++) {
        int best = -1;
        for (uint32_t g = 0; g < qx_npgroup; g++)
            if (qx_pgroup[g].rank == QX_PTOP && qx_pgroup[g].bytes &&
                (best < 0 || qx_pgroup[g].bytes > qx_pgroup[best].bytes))
                best = int(g);
        if (best < 0) break;
        qx_pgroup[best].rank = int(qx_ptop);
    }
    for (uint32_t g = 0; g < qx_npgroup; g++)
        if (qx_pgroup[g].rank == QX_PTOP) qx_prest += qx_pgroup[g].bytes;
    malloc_prof_walk(qx_pplace, nullptr);
    for (uint32_t c = 0; c < QX_MAP_CELLS; c++)
        if (qx_pcellsite[c]) {
            for (uint32_t g = 0; g < qx_npgroup; g++)
                if (qx_pgroup[g].rank + 1 == qx_pcellsite[c]) {
                    qx_pgroup[g].cells++;
                    break;
                }
        }
}

/* Height the legend adds to the panel. */
static uint64_t qx_plegendheight(void) { return qx_pon ? (qx_ptop + 3) * 16 + 20 : 0; }

static void qx_pstyle(void) {
    if (!qx_pon) return;
    for (int k = 0; k <= QX_PTOP; k++) {
        qx_puts(".site");
        qx_putu(uint64_t(k));
        qx_puts("{fill:");
        qx_puts(qx_pcolour[k]);
        qx_puts("}\n");
    }
}

static void qx_pmeta(void) {
    if (!qx_pon) return;
    for (uint32_t g = 0; g < qx_npgroup; g++) {
        if (qx_pgroup[g].rank == QX_PTOP) continue;
        qx_puts("<qx:site");
        qx_attr("rank", uint64_t(qx_pgroup[g].rank + 1));
        qx_puts(" name=\"");
        qx_puttext(qx_pgroup[g].name);
        qx_puts("\"");
        qx_attr("in_use", qx_pgroup[g].bytes);
        qx_attr("allocated", qx_pgroup[g].allocbytes);
        qx_attr("samples", qx_pgroup[g].samples);
        qx_attr("cells", qx_pgroup[g].cells);
        qx_puts("/>\n");
    }
    uint64_t cells = 0, samples = 0;
    for (uint32_t g = 0; g < qx_npgroup; g++)
        if (qx_pgroup[g].rank == QX_PTOP) cells += qx_pgroup[g].cells, samples += qx_pgroup[g].samples;
    qx_puts("<qx:site rank=\"0\" name=\"other\"");
    qx_attr("in_use", qx_prest);
    qx_attr("samples", samples);
    qx_attr("cells", cells);
    qx_puts("/>\n");
}

/* The mark of the site holding cell c, drawn over its rectangle. */
static void qx_pmark(uint32_t c, uint64_t x, uint64_t y) {
    if (!qx_pon || c >= QX_MAP_CELLS || !qx_pcellsite[c]) return;
    char cls[8] = "site";
    cls[4] = char('0' + qx_pcellsite[c] - 1);
    cls[5] = 0;
    qx_rect(x + 2, y + 2, 5, 5, cls);
}

static uint64_t qx_plegend(uint64_t x, uint64_t y) {
    if (!qx_pon) return y;
    qx_text(x, y, "h");
    qx_puts("who holds it (sampled, QXMALLOC_PROF): estimated bytes in use</text>\n");
    y += 8;
    for (uint32_t r = 0; r <= qx_ptop; r++) {
        uint64_t bytes = qx_prest;
        const char *name = "other sites";
        if (r < qx_ptop) {
            for (uint32_t g = 0; g < qx_npgroup; g++)
                if (qx_pgroup[g].rank == int(r)) bytes = qx_pgroup[g].bytes, name = qx_pgroup[g].name;
        }
        char cls[8] = "site";
        cls[4] = char('0' + (r < qx_ptop ? r : QX_PTOP));
        cls[5] = 0;
        qx_rect(x, y + 4, 10, 10, cls);
        qx_text(x + 16, y + 13, nullptr);
        qx_puttext(name);
        qx_puts(" ");
        qx_putbytes(bytes);
        qx_puts("</text>\n");
        y += 16;
    }
    return y + 20;
}

static void qx_draw(void) {
    const qx_maptotals_t *t = &qx_tot;
    const uint64_t cell = 10, left = 20, top = 70, panel = left + QX_MAP_COLS * cell + 40;

    /* Rows of the heap part: one block of rows per arena, a label above. */
    uint64_t rows = 0;
    for (uint32_t i = 0; i < t->narenas; i++) {
        const qx_maparena_t *a = &qx_arenas[i];
        uint32_t end = i + 1 < t->narenas ? qx_arenas[i + 1].cell0 : t->ncells;
        uint32_t n = end > a->cell0 ? end - a->cell0 : 0;
        rows += (n + QX_MAP_COLS - 1) / QX_MAP_COLS + 3;
    }
    uint64_t height = top + rows * cell + 40;
    if (height < 810 + qx_plegendheight()) height = 810 + qx_plegendheight();
    uint64_t width = panel + 460;

    qx_puts("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"");
    qx_attr("width", width);
    qx_attr("height", height);
    qx_puts(" viewBox=\"0 0 ");
    qx_putu(width);
    qx_puts(" ");
    qx_putu(height);
    qx_puts("\">\n<metadata>\n<qx:heapmap xmlns:qx=\"urn:qxmalloc:heapmap\" version=\"1\"");
    qx_attr("pid", (uint64_t)getpid());
    qx_puts(">\n<qx:totals");
    /* The statistics records' fields, as counted by the walk. */
    qx_attr("arena", t->obtained);
    qx_attr("ordblks", t->blocks);
    qx_attr("smblks", t->slots);
    qx_attr("hblks", t->kblocks[QX_C_HOLD]);
    qx_attr("hblkhd", t->holdbytes - t->busybytes - t->freeslotbytes);
    qx_attr("usmblks", t->busybytes);
    qx_attr("fsmblks", t->freeslotbytes);
    qx_attr("uordblks", t->inusebytes);
    qx_attr("fordblks", t->obtained - t->inusebytes - t->holdbytes);
    qx_attr("holding", t->holdbytes);
    /* And the picture's own figures. */
    qx_attr("obtained", t->obtained);
    qx_attr("in_use", t->inusebytes + t->holdbytes);
    qx_attr("free", t->freebytes);
    qx_attr("largest_free", t->largestfree);
    qx_attr("unmapped", t->unmapbytes);
    qx_attr("given_back", t->givenbytes);
    qx_attr("not_resident", t->absentbytes);
    qx_attr("returned_top", t->ret.top);
    qx_attr("returned_decay", t->ret.decay);
    qx_attr("returned_realloc", t->ret.realloc);
    qx_attr("returned_trim", t->ret.trim);
    qx_attr("returned_refused", t->ret.refused);
    qx_puts(" fragmentation=\"");
    qx_putfix(qx_fragppm(), 6);
    qx_puts("\"");
    qx_attr("cells", t->ncells);
    qx_attr("clipped", t->clipped);
    qx_puts("/>\n");
    for (uint32_t i = 0; i < t->narenas; i++) {
        const qx_maparena_t *a = &qx_arenas[i];
        qx_puts("<qx:arena");
        qx_attr("id", a->id);
        qx_puts(" name=\"");
        qx_puttext(a->name);
        qx_puts("\"");
        qx_attr("obtained", a->obtained);
        qx_attr("in_use", a->inuse);
        qx_attr("holding", a->held);
        qx_attr("cell_bytes", a->cellbytes);
        qx_puts("/>\n");
    }
    uint64_t ncells[QX_NC] = {};
    for (uint32_t c = 0; c < t->ncells; c++) ncells[qx_dominant(c)]++;
    for (int k = 0; k < QX_NC; k++) {
        qx_puts("<qx:class name=\"");
        qx_puts(qx_cname[k]);
        qx_puts("\"");
        qx_attr("blocks", t->kblocks[k]);
        qx_attr("bytes", t->kbytes[k]);
        qx_attr("cells", ncells[k]);
        qx_puts("/>\n");
    }
    qx_pmeta();
    qx_puts("</qx:heapmap>\n</metadata>\n<style>\ntext{font:12px sans-serif;fill:#222}"
            " text.t{font-size:18px;font-weight:bold} text.h{font-weight:bold} text.s{font-size:10px}"
            " rect{stroke:none} rect.gap{stroke:#888;stroke-dasharray:2,1}\n");
    for (int k = 0; k < QX_NC; k++) {
        qx_puts(".");
        qx_puts(qx_cname[k]);
        qx_puts("{fill:");
        qx_puts(qx_ccolour[k]);
        qx_puts("}\n");
    }
    qx_pstyle();
    qx_puts("</style>\n<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n");
    qx_text(left, 30, "t");
    qx_puts("Heap of ");
    qx_puttext(program_invocation_short_name);
    qx_puts(" [");
    qx_putu((uint64_t)getpid());
    qx_puts("]");
    if (qx_peakrss) {
        qx_puts(" at the peak of resident memory: ");
        qx_putbytes(qx_peakrss);
        qx_puts(" (the process)");
    }
    qx_puts("</text>\n");

    /* The heap: cells in address order, left to right, top to bottom. */
    uint64_t y = top;
    qx_puts("<g id=\"cells\">\n");
    for (uint32_t i = 0; i < t->narenas; i++) {
        const qx_maparena_t *a = &qx_arenas[i];
        uint32_t end = i + 1 < t->narenas ? qx_arenas[i + 1].cell0 : t->ncells;
        qx_text(left, y - 6, "h");
        qx_puts("arena ");
        qx_putu(a->id);
        qx_puts(" (");
        qx_puttext(a->name);
        qx_puts("): one cell is ");
        qx_putbytes(a->cellbytes);
        qx_puts(", a gap cell stands for memory between heap pieces</text>\n");
        for (uint32_t c = a->cell0; c < end; c++) {
            uint32_t j = c - a->cell0;
            qx_rect(left + (j % QX_MAP_COLS) * cell, y + (j / QX_MAP_COLS) * cell, cell - 1, cell - 1,
                    qx_cname[qx_dominant(c)]);
            qx_pmark(c, left + (j % QX_MAP_COLS) * cell, y + (j / QX_MAP_COLS) * cell);
        }
        y += ((end > a->cell0 ? end - a->cell0 : 0) + QX_MAP_COLS - 1) / QX_MAP_COLS * cell + 3 * cell;
    }
    qx_puts("</g>\n<g id=\"panel\">\n");

    /* Summary. */
    uint64_t py = top;
    qx_text(panel, py - 6, "h");
    qx_puts("Summary</text>\n");
    py += 10;
    qx_summaryline(panel, py, "obtained", t->obtained), py += 16;
    qx_summaryline(panel, py, "resident (obtained less given back)",
                   qx_resident(t->obtained, t->absentbytes + t->unmapbytes)),
        py += 16;
    qx_summaryline(panel, py, "in use", t->inusebytes + t->holdbytes), py += 16;
    qx_summaryline(panel, py, "  of which quick holding blocks", t->holdbytes), py += 16;
    qx_summaryline(panel, py, "free", t->freebytes), py += 16;
    qx_summaryline(panel, py, "  of which given back (pages dropped)", t->givenbytes), py += 16;
    qx_summaryline(panel, py, "largest free block", t->largestfree), py += 16;
    qx_summaryline(panel, py, "unmapped", t->unmapbytes), py += 16;
    qx_text(panel, py, nullptr);
    qx_puts("fragmentation (1 - largest free / free) ");
    qx_putfix(qx_fragppm() / 1000, 3);
    qx_puts("</text>\n");
    py += 16;
    qx_text(panel, py, nullptr);
    qx_puts("blocks ");
    qx_putu(t->blocks);
    qx_puts("; ");
    qx_putu(t->kblocks[QX_C_HOLD]);
    qx_puts(" holding blocks, ");
    qx_putu(t->busyslots);
    qx_puts(" busy and ");
    qx_putu(t->freeslots);
    qx_puts(" free slots</text>\n");
    py += 16;
    /* The library's counters: they only grow, pages used again count again.
     * Two lines, so that neither runs past the panel. */
    qx_text(panel, py, nullptr);
    qx_puts("given back since the start: top ");
    qx_putbytes(t->ret.top);
    qx_puts(", decay ");
    qx_putbytes(t->ret.decay);
    qx_puts(",</text>\n");
    py += 16;
    qx_text(panel + 12, py, nullptr);
    qx_puts("realloc ");
    qx_putbytes(t->ret.realloc);
    qx_puts(", trim ");
    qx_putbytes(t->ret.trim);
    qx_puts("; refused ");
    qx_putbytes(t->ret.refused);
    qx_puts("</text>\n");
    py += 26;

    /* Legend. */
    for (int k = 0; k < QX_NC; k++) {
        qx_rect(panel + (k % 2) * 200, py + (k / 2) * 16, 10, 10, qx_cname[k]);
        qx_text(panel + (k % 2) * 200 + 16, py + (k / 2) * 16 + 9, nullptr);
        qx_puts(qx_ctitle[k]);
        qx_puts("</text>\n");
    }
    py += (QX_NC + 1) / 2 * 16 + 20;
    py = qx_plegend(panel, py);

    py = qx_histogram(panel, py, "free bytes by block size", t->freehist, "free-medium");
    qx_histogram(panel, py, "in-use bytes by size (slot size for quick slots)", t->usehist, "inuse");
    qx_puts("</g>\n</svg>\n");
}

/* ------------------------------------------------------------------------
 * One map: walk, then draw to path (through path.tmp, renamed at the end,
 * so a reader never sees half a map).
 * ------------------------------------------------------------------------ */

static pthread_mutex_t qx_map_mu = PTHREAD_MUTEX_INITIALIZER;

/* One walk into the tables (the caller holds qx_map_mu). */
static void qx_gather(void) {
    memset(&qx_tot, 0, sizeof qx_tot);
    memset(qx_arenas, 0, sizeof qx_arenas);
    /* Only the cells of the previous map need clearing. */
    static uint32_t used = 0; /* the table starts zero */
    memset(qx_cellbytes, 0, used * sizeof qx_cellbytes[0]);
    qx_cur.a = nullptr;
    qx_npseg = 0;
    malloc_walk(qx_collect, nullptr);
    qx_pgather();
    qx_tot.ret = qretinfo();
    used = qx_tot.ncells;
}

/* The peak thread draws no more once the process is exiting (set under
 * qx_map_mu, so a drawing under way ends before exit goes on). */
static int qx_exiting;

/* One map into path; peak: the resident bytes it is drawn at by the peak
 * thread, 0 for any other map. */
static void qx_writemap(const char *path, uint64_t peak = 0) {
    pthread_mutex_lock(&qx_map_mu);
    if (qx_exiting && peak) {
        pthread_mutex_unlock(&qx_map_mu);
        return;
    }
    qx_peakrss = peak;
    qx_gather();

    char tmp[4096];
    size_t n = strlen(path);
    if (n + 5 < sizeof tmp) {
        memcpy(tmp, path, n);
        memcpy(tmp + n, ".tmp", 5);
        qx_out.fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        qx_out.failed = 0;
        qx_out.n = 0;
        if (qx_out.fd >= 0) {
            qx_draw();
            qx_flush();
            close(qx_out.fd);
            if (qx_out.failed || rename(tmp, path) != 0)
                unlink(tmp);
            else
                qx_out.fd = -2;
        }
        if (qx_out.fd != -2) {
            qx_say("qxstats: cannot write the heap map ");
            qx_say(path);
            qx_say("\n");
        }
        qx_out.fd = -1;
    }
    pthread_mutex_unlock(&qx_map_mu);
}

/* FILE, or FILE with ".<pid>[.<seq>]" before its ".svg". */
static void qx_mappath(char *out, size_t cap, const char *file, int withpid, uint64_t seq) {
    size_t n = strlen(file);
    if (n + 48 > cap) n = cap - 48;
    size_t stem = n;
    if (n >= 4 && memcmp(file + n - 4, ".svg", 4) == 0) stem = n - 4;
    memcpy(out, file, stem);
    size_t o = stem;
    char num[24];
    for (int part = 0; part < 2; part++) {
        uint64_t v = part ? seq : (uint64_t)getpid();
        if (part == 0 && !withpid) continue;
        if (part == 1 && !seq) continue;
        int i = sizeof num;
        num[--i] = 0;
        do num[--i] = (char)('0' + v % 10), v /= 10;
        while (v);
        out[o++] = '.';
        size_t l = strlen(num + i);
        memcpy(out + o, num + i, l);
        o += l;
    }
    memcpy(out + o, ".svg", 5);
}

static long qx_envnum(const char *name) {
    const char *s = getenv(name);
    if (!s || !*s) return -1;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (*s - '0');
    return *s ? -1 : v;
}

/* ------------------------------------------------------------------------
 * The map on a signal.
 * ------------------------------------------------------------------------ */

static int qx_mapsig;
static volatile pid_t qx_maptid;

static void qx_forward(int sig) {
    int e = errno;
    pid_t tid = qx_maptid;
    if (tid > 0) syscall(SYS_tgkill, getpid(), tid, sig);
    errno = e;
}

static void *qx_mapthread(void *) {
    qx_maptid = (pid_t)syscall(SYS_gettid);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, qx_mapsig);
    const char *file = getenv("QXMALLOC_MAP");
    if (!file || !*file) file = "qxmap";
    for (uint64_t seq = 1;; seq++) {
        siginfo_t info;
        if (sigwaitinfo(&set, &info) < 0) {
            seq--;
            continue;
        }
        char path[4096];
        qx_mappath(path, sizeof path, file, 1, seq);
        qx_writemap(path);
    }
    return nullptr;
}

static int qx_locked_flag(const struct qx_walkrec *r, void *ctx) {
    *(uint32_t *)ctx = r->flags;
    return 1;
}

static int qx_signum(const char *s) {
    if (strncmp(s, "SIG", 3) == 0) s += 3;
    if (strcmp(s, "USR1") == 0) return SIGUSR1;
    if (strcmp(s, "USR2") == 0) return SIGUSR2;
    int v = 0;
    for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (*s - '0');
    return (*s || v < 1 || v >= NSIG || v == SIGKILL || v == SIGSTOP) ? 0 : v;
}

static void qx_atfork_child(void) {
    /* The thread that may have held the mutex is not in the child. */
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    memcpy(&qx_map_mu, &fresh, sizeof fresh);
    qx_maptid = 0;
}

static void qx_startsignal(const char *name) {
    int sig = qx_signum(name);
    if (!sig) {
        qx_say("qxstats: QXMALLOC_MAP_SIGNAL names no signal: ");
        qx_say(name);
        qx_say("\n");
        return;
    }
    uint32_t flags = 0;
    malloc_walk(qx_locked_flag, &flags);
    if (!(flags & QX_WALK_LOCKED)) {
        qx_say("qxstats: QXMALLOC_MAP_SIGNAL needs the locked library (not libQXmalloc_st.so); no map on a signal\n");
        return;
    }
    qx_mapsig = sig;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = qx_forward;
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* Room for the drawing and for a program's static TLS, which the C
     * library takes from the same stack. */
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    if (pthread_create(&th, &attr, qx_mapthread, nullptr) != 0)
        qx_say("qxstats: cannot start the map thread; no map on a signal\n");
    pthread_attr_destroy(&attr);
}

/* ------------------------------------------------------------------------
 * Start and exit.
 * ------------------------------------------------------------------------ */

static void qx_startpeak(const char *file, int withpid);

/* The process qxrun started draws its maps; the processes it starts draw
 * theirs only when asked (qxrun --children), or when nobody is named. */
static int qx_mapsme(void) {
    long named = qx_envnum("QXMALLOC_MAP_PID");
    if (named < 0 || named == (long)getpid()) return 1;
    const char *all = getenv("QXMALLOC_MAP_CHILDREN");
    return all && strcmp(all, "1") == 0;
}

extern "C" __attribute__((constructor)) void qx_stats_at_start(void) {
    qx_errfd = fcntl(2, F_DUPFD_CLOEXEC, 200);
    long pg = sysconf(_SC_PAGESIZE);
    if (pg > 0) qx_pagesize = (uintptr_t)pg;
    const char *map = getenv("QXMALLOC_MAP"), *sig = getenv("QXMALLOC_MAP_SIGNAL"), *peak = getenv("QXMALLOC_MAP_PEAK");
    if ((map && *map) || (sig && *sig) || (peak && *peak)) pthread_atfork(nullptr, nullptr, qx_atfork_child);
    if (!qx_mapsme()) return;
    if (sig && *sig) qx_startsignal(sig);
    if (peak && *peak) qx_startpeak(peak, qx_envnum("QXMALLOC_MAP_PID") != (long)getpid());
}

/* Sizes for a reader: "41.2 MiB". */
static int qx_fmtbytes(char *out, size_t cap, uint64_t v) {
    static const char *const unit[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (u < 5 && (v >> (10 * (u + 1))) > 0) u++;
    if (u == 0) return snprintf(out, cap, "%llu B", (unsigned long long)v);
    uint64_t tenths = (v * 10 + ((uint64_t)1 << (10 * u - 1))) >> (10 * u);
    if (v >= (uint64_t)1 << 60) tenths = (v >> 50) * 10;
    return snprintf(out, cap, "%llu.%llu %s", (unsigned long long)(tenths / 10), (unsigned long long)(tenths % 10),
                    unit[u]);
}

/* A value of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when unknown. */
static uint64_t qx_statuskb(const char *key) {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    size_t kl = strlen(key);
    for (char *l = buf; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : nullptr) {
        if (strncmp(l, key, kl) == 0 && l[kl] == ':') return strtoull(l + kl + 1, nullptr, 10) * 1024;
    }
    return 0;
}

/* The summary's lines go through one buffer, written at the end. */
static struct {
    char b[4096];
    size_t n;
} qx_sum;

__attribute__((format(printf, 1, 2))) static void qx_sumf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(qx_sum.b + qx_sum.n, sizeof qx_sum.b - qx_sum.n, fmt, ap);
    va_end(ap);
    if (n > 0) qx_sum.n += (size_t)n < sizeof qx_sum.b - qx_sum.n ? (size_t)n : sizeof qx_sum.b - qx_sum.n - 1;
}

/* A size as text, in one of 16 buffers used in turn: enough for the
 * figures of one line. */
static const char *qx_b(uint64_t v) {
    static char ring[16][32];
    static unsigned next;
    char *b = ring[next++ % 16];
    qx_fmtbytes(b, sizeof ring[0], v);
    return b;
}

static void qx_printstats(void) {
    /* qxrun names the process it started; its children stay quiet unless
     * every process was asked for (QXMALLOC_STATS=all, qxrun --children). */
    const char *on = getenv("QXMALLOC_STATS");
    if (on && strcmp(on, "0") == 0) return;
    long want = qx_envnum("QXMALLOC_STATS_PID");
    if (want >= 0 && want != (long)getpid()) return;
    pthread_mutex_lock(&qx_map_mu);
    qx_gather();
    const qx_maptotals_t *t = &qx_tot;
    uint64_t gone = t->absentbytes + t->unmapbytes, resident = qx_resident(t->obtained, gone);
    uint64_t quick = t->holdbytes, inuse = t->inusebytes + quick;
    uint64_t backed = t->ret.top + t->ret.decay + t->ret.realloc + t->ret.trim;
    uint64_t rss = qx_statuskb("VmRSS"), hwm = qx_statuskb("VmHWM");
    qx_sum.n = 0;
    qx_sumf("QXmalloc statistics [%ld %s]\n", (long)getpid(), program_invocation_short_name);
    qx_sumf("  heap resident  %10s  obtained %s less %s not resident (free pages %s, unmapped regions %s)\n",
            qx_b(resident), qx_b(t->obtained), qx_b(gone), qx_b(t->absentbytes), qx_b(t->unmapbytes));
    qx_sumf("  in use         %10s  general blocks %s, quick holding blocks %s\n", qx_b(inuse), qx_b(t->inusebytes),
            qx_b(quick));
    qx_sumf("  free, resident %10s  in free blocks %s; largest free block %s\n",
            qx_b(resident > inuse ? resident - inuse : 0),
            qx_b(t->freebytes > t->absentbytes ? t->freebytes - t->absentbytes : 0), qx_b(t->largestfree));
    qx_sumf("  given back     %10s  since the start: top %s, decay %s, realloc %s, trim %s (refused %s), %llu passes\n",
            qx_b(backed), qx_b(t->ret.top), qx_b(t->ret.decay), qx_b(t->ret.realloc), qx_b(t->ret.trim),
            qx_b(t->ret.refused), (unsigned long long)t->ret.passes);
    qx_sumf("  process        %10s  resident now, peak %s (the whole process: VmRSS, VmHWM)\n", qx_b(rss), qx_b(hwm));
    qx_sumf("  quick classes  %10s  %llu%% of the heap resident, %llu holding blocks: slots %s in use, %s free\n",
            qx_b(quick), (unsigned long long)(resident ? quick * 100 / resident : 0),
            (unsigned long long)t->kblocks[QX_C_HOLD], qx_b(t->busybytes), qx_b(t->freeslotbytes));
    qx_sumf("  arenas         %10u  ", t->narenas);
    /* One line per arena up to eight; beyond, the rest as one total. */
    uint64_t ro = 0, rr = 0, ru = 0;
    for (uint32_t i = 0; i < t->narenas; i++) {
        const qx_maparena_t *a = &qx_arenas[i];
        uint64_t res = qx_resident(a->obtained, a->gone);
        if (i < 8) {
            qx_sumf("%s%s: resident %s, in use %s, obtained %s\n", i ? "                            " : "", a->name,
                    qx_b(res), qx_b(a->inuse), qx_b(a->obtained));
        } else {
            ro += a->obtained, rr += res, ru += a->inuse;
        }
    }
    if (t->narenas > 8) {
        qx_sumf("                            %u more: resident %s, in use %s, obtained %s\n", t->narenas - 8, qx_b(rr),
                qx_b(ru), qx_b(ro));
    }
    if (!t->narenas) qx_sumf("\n");
    pthread_mutex_unlock(&qx_map_mu);
    qx_put(qx_sum.b, qx_sum.n);
}

/* ------------------------------------------------------------------------
 * The map at the peak of resident memory.
 * ------------------------------------------------------------------------ */

static char qx_peakpath[4096];

static uint64_t qx_statm_rss(int fd, uint64_t page) {
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char *p = strchr(buf, ' ');
    return p ? strtoull(p + 1, nullptr, 10) * page : 0;
}

static void *qx_peakthread(void *) {
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE), drawn = 0;
    struct timespec tick = {0, 10 * 1000 * 1000};
    for (;;) {
        uint64_t rss = qx_statm_rss(fd, page);
        uint64_t step = drawn / 8 > ((uint64_t)1 << 20) ? drawn / 8 : (uint64_t)1 << 20;
        if (rss > drawn + step) {
            qx_writemap(qx_peakpath, rss);
            drawn = rss;
        }
        nanosleep(&tick, nullptr);
    }
    return nullptr;
}

static void qx_startpeak(const char *file, int withpid) {
    uint32_t flags = 0;
    malloc_walk(qx_locked_flag, &flags);
    if (!(flags & QX_WALK_LOCKED)) {
        qx_say("qxstats: QXMALLOC_MAP_PEAK needs the locked library (not libQXmalloc_st.so); no map at the peak\n");
        return;
    }
    qx_mappath(qx_peakpath, sizeof qx_peakpath, file, withpid, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    if (pthread_create(&th, &attr, qx_peakthread, nullptr) != 0)
        qx_say("qxstats: cannot start the peak thread; no map at the peak\n");
    pthread_attr_destroy(&attr);
}

extern "C" __attribute__((destructor)) void qx_stats_at_exit(void) {
    int e = errno;
    pthread_mutex_lock(&qx_map_mu);
    qx_exiting = 1;
    pthread_mutex_unlock(&qx_map_mu);
    qx_printstats();
    const char *map = getenv("QXMALLOC_MAP");
    if (map && *map && qx_mapsme()) {
        char path[4096];
        qx_mappath(path, sizeof path, map, qx_envnum("QXMALLOC_MAP_PID") != (long)getpid(), 0);
        qx_writemap(path);
    }
    errno = e;
}
