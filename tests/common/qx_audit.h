/*
 * qx_audit.h - the leak audits of the drivers.  What an in-use block left
 * after a workload freed everything may legitimately be: one of the
 * library's own records (the quick arena records, the newest holding block
 * of a class while it still has slots never carved, which count as busy,
 * and the unmap-list table).  And what the heap holds beyond its blocks:
 * no region recorded as unmapped may still be mapped, and the heap as a
 * whole stays within a bound of what was live.
 */
#ifndef QX_AUDIT_H
#define QX_AUDIT_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qx_records.h"

/* The process's address space and resident bytes, from /proc/self/statm
 * (both 0 when it cannot be read). */
static inline void qx_statm(uint64_t *vm, uint64_t *rss) {
    char buf[128];
    *vm = *rss = 0;
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return;
    buf[n] = 0;
    char *e;
    uint64_t pg = (uint64_t)sysconf(_SC_PAGESIZE);
    *vm = strtoull(buf, &e, 10) * pg;
    *rss = strtoull(e, nullptr, 10) * pg;
}

/* Whether blocks other threads freed to a still wait on one of its
 * remote-free lists (read from outside, the arena's owners at rest). */
static inline bool qx_remote_left(const qx_arena_t *a) {
    if (a->qx_remote) return true;
    for (unsigned i = 0; i < QX_NINBOX; i++)
        if (a->qx_inbox[i].qx_ihead) return true;
    return false;
}

static inline bool qx_library_record(const qx_arena_t *a, const qx_blkhdr_t *b) {
    const char *app = (const char *)b + QX_HDRSIZE;
    if (a->qx_unmaplist && app == (const char *)a->qx_unmaplist) return true;
    if (!a->qx_maxfast) return false;
    const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
    for (uint64_t i = 0; i <= a->qx_config.qx_nqalist; i++) {
        const qx_qarena_t *r = t[i].qx_qarena;
        if (!r) continue;
        if (app == (const char *)r) return true;
        if (app == (const char *)r->qx_allblks && r->qx_carve < r->qx_carvelim &&
            r->qx_allblks->qx_nbusy == (r->qx_carvelim - r->qx_carve + r->qx_slotsize - 1) / r->qx_slotsize)
            return true;
    }
    return false;
}

/* The middles of the heap's unmapped regions, which it records as given
 * back: the bytes whose pages are really gone (*gone) and those still
 * mapped (*kept).  Kept bytes are lost to the heap for good, since reuse
 * maps a region's pages again only where nothing is mapped.  Pages are
 * probed with mincore, which fails on unmapped ones; middles of more than
 * 65536 pages are sampled every 16th page. */
static inline void qx_region_pages(const qx_arena_t *a, uint64_t *gone, uint64_t *kept) {
    *gone = *kept = 0;
    if (!a->qx_unmaplist) return;
    uint64_t al = a->qx_config.qx_unmapalign, pg = (uint64_t)sysconf(_SC_PAGESIZE);
    if (!al || (al & (al - 1)) || al < pg) return;
    unsigned char vec[1];
    for (uint64_t i = 0; i <= a->qx_config.qx_nunmaplists; i++)
        for (const qx_freeblk_t *r = a->qx_unmaplist[i].qx_first; r; r = r->qx_next) {
            uint64_t start = (uint64_t)(uintptr_t)r, end = start + r->qx_size;
            uint64_t mid = ((start + sizeof(qx_freeblk_t) - 1) | (al - 1)) + 1;
            uint64_t len = end > mid ? (end - mid) & ~(al - 1) : 0;
            uint64_t pages = len / pg, step = pages > 65536 ? 16 : 1;
            for (uint64_t k = 0; k < pages; k += step) {
                uint64_t n = pg * (pages - k < step ? pages - k : step);
                if (mincore((void *)(uintptr_t)(mid + k * pg), pg, vec) == 0)
                    *kept += n;
                else
                    *gone += n;
            }
        }
}

/* What the heap holds (everything it obtained from the program break, from
 * pages mapped above its end and from addmem, less what it really gave
 * back) measured against the most that was ever live at once: a heap that
 * keeps memory it can neither hand out nor give back grows round after
 * round, and this bound fails the run although no block in use is lost.
 * Fragmentation and the free space kept for reuse stay well inside it. */
static inline uint64_t qx_heap_held(const qx_arena_t *a) {
    uint64_t gone, kept;
    qx_region_pages(a, &gone, &kept);
    return a->qx_nbheap - gone;
}
static inline uint64_t qx_heap_limit(uint64_t peaklive, uint64_t added) {
    return added + 4 * peaklive + (256ull << 20);
}

/* Resident bytes of the heap: the pages of every block from the first to
 * the end block, gap blocks (foreign memory) left out; pages that are not
 * mapped (the middles of unmapped regions) count as not resident. */
static inline uint64_t qx_heap_resident(const qx_arena_t *a) {
    uint64_t pg = (uint64_t)sysconf(_SC_PAGESIZE), n = 0;
    uint64_t last = ~0ull; /* the last page counted, for pages two blocks share */
    for (const qx_blkhdr_t *b = a->qx_firstblk; b && b != a->qx_lastblk;
         b = (const qx_blkhdr_t *)((const char *)b + b->qx_size)) {
        if (*b->qx_owner == QX_CLASS_END) continue;
        uint64_t lo = (uint64_t)(uintptr_t)b & ~(pg - 1), hi = (uint64_t)(uintptr_t)b + b->qx_size;
        for (uint64_t p = lo; p < hi; p += pg) {
            if (p == last) continue;
            last = p;
            unsigned char v = 0;
            if (mincore((void *)(uintptr_t)p, pg, &v) == 0 && (v & 1)) n += pg;
        }
    }
    return n;
}

/* What may stay resident of a heap that gave back everything it could
 * after all was freed: the blocks still in use (records of the library
 * and the program's start-up) on pages of their own, a page for every free
 * block (its node), and 8 MiB. */
static inline uint64_t qx_resident_limit(const qx_arena_t *a) {
    uint64_t pg = (uint64_t)sysconf(_SC_PAGESIZE), n = 8ull << 20;
    for (const qx_blkhdr_t *b = a->qx_firstblk; b && b != a->qx_lastblk;
         b = (const qx_blkhdr_t *)((const char *)b + b->qx_size)) {
        uint8_t k = *b->qx_owner;
        if (k == QX_CLASS_INUSE)
            n += b->qx_size + 2 * pg;
        else if (k == QX_CLASS_FREE)
            n += pg;
    }
    return n;
}

#endif
