/*
 * qx_alloc.cpp - the allocation interface: where every call comes in.
 *
 * Owns every public allocation call (malloc, free, realloc, calloc,
 * recalloc, mallocblksize, __qx_memfrom, malignoff, memalign) with its weak
 * plain alias, the sized free's debug-mode test, the usable size of a block
 * and the entries' errors.  A call reads downward from here: once threads
 * exist each entry hands it to the threaded dispatch (qx_threadentry.cpp),
 * which picks the arena and how it is held; otherwise it runs its body on
 * the library's arena.  The bodies, inline in these entries and in the
 * dispatch, are in qx_entry.h, with the quick arenas' hit paths below them
 * in qx_quick.h; what the bodies do out of line is in qx_entry.cpp, the
 * quick arenas' slow steps in qx_quick.cpp, the general heap (the general
 * allocator and the general free's merge) in qx_heap.cpp.
 *
 * Hot paths.  With the fast-path flag set, a small malloc is one flag test,
 * one unsigned compare, one shift and a few loads and stores when the class
 * has a free slot or an uncarved one; a free of a slot that does not empty
 * its holding block is the same.  Everything else (start-up, promotion, new
 * holding blocks, emptied blocks, aligned blocks, bad frees) sits in cold
 * out-of-line helpers so the hit paths stay free of calls and spills.
 *
 * Invariants kept here (with qx_entry.h and qx_entry.cpp):
 *  - every address handed out has its owner word 8 bytes in front of it,
 *    designating the class byte free() dispatches on;
 *  - no request whose size arithmetic would wrap reaches the general
 *    allocator: anything above QX_MAXREQ is refused outright;
 *  - a pointer is followed through its owner word only with the fast path
 *    on; with it off, after the entry protocol, and in debug mode only once
 *    the pointer test has found it is a block of the arena.
 */
#include <errno.h>
#include <string.h>

#include "qx_entry.h"

extern "C" {

/* ------------------------------------------------------------------------
 * malloc.
 * ------------------------------------------------------------------------ */

void *_malloc(uint64_t n) {
    if (QX_THREADED()) return qx_malloc_mt(n);
    return qx_malloc_on(&qx_arena, n);
}
void *malloc(uint64_t n) QX_PLAIN_ALIAS(_malloc);

/* ------------------------------------------------------------------------
 * free.
 * ------------------------------------------------------------------------ */

void _free(void *p) {
    if (QX_UNLIKELY(p == nullptr)) return;
    if (QX_THREADED()) return qx_free_mt(p);
    qx_free_on(&qx_arena, p);
}
void free(void *p) QX_PLAIN_ALIAS(_free);

static QX_COLD void qx_sized_check(void *p, uint64_t n, uint64_t align, int aligned);

/* The size is the caller's promise and the block knows its own, so outside
 * debug mode a sized free is free.  A block reported as mismatched is
 * still freed: it is a live block of the library's, and its own header
 * says how large it is. */
void qx_free_sized(void *p, uint64_t n, uint64_t align, int aligned) {
    if (QX_UNLIKELY(p == nullptr)) return;
    if (QX_UNLIKELY(qx_arena.qx_config.qx_debug_on)) qx_sized_check(p, n, align, aligned);
    _free(p);
}

static QX_COLD void qx_sized_check(void *p, uint64_t n, uint64_t align, int aligned) {
    int e = qx_os_geterrno();
    if (QX_THREADED())
        qx_sized_mt(p, n, align, aligned);
    else
        qx_sized_test(&qx_arena, p, n, align, aligned);
    qx_os_seterrno(e);
}

/* ------------------------------------------------------------------------
 * realloc.
 * ------------------------------------------------------------------------ */

void *_realloc(void *p, uint64_t n) {
    if (!p) return _malloc(n);
    if (QX_THREADED()) return qx_realloc_mt(p, n);
    return qx_realloc_on(&qx_arena, p, n);
}
void *realloc(void *p, uint64_t n) QX_PLAIN_ALIAS(_realloc);

/* ------------------------------------------------------------------------
 * Zeroed allocation.
 * ------------------------------------------------------------------------ */

void *_calloc(uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_enomem();
    void *q = _malloc(t);
    if (q) memset(q, 0, t);
    return q;
}
void *calloc(uint64_t n, uint64_t m) QX_PLAIN_ALIAS(_calloc);

/* A forwarder: each entry it calls finds and holds its arena itself. */
void *_recalloc(void *p, uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_enomem(); /* p stays as it was */
    uint64_t u = _mallocblksize(p);
    void *q = _realloc(p, t);
    if (q) {
        uint64_t v = _mallocblksize(q);
        if (v > u) memset((char *)q + u, 0, v - u);
    }
    return q;
}
void *recalloc(void *p, uint64_t n, uint64_t m) QX_PLAIN_ALIAS(_recalloc);

/* ------------------------------------------------------------------------
 * Aligned allocation.
 * ------------------------------------------------------------------------ */

void *_malignoff(uint64_t align, uint64_t off, uint64_t n) {
    if (QX_THREADED()) return qx_malignoff_mt(align, off, n);
    return qx_malignoff_on(&qx_arena, align, off, n);
}
void *malignoff(uint64_t align, uint64_t off, uint64_t n) QX_PLAIN_ALIAS(_malignoff);

/* Forwarders (memalign, calloc) touch an arena only through the entry
 * points they call, each of which finds and holds its arena itself. */
void *_memalign(uint64_t align, uint64_t n) { return _malignoff(align, 0, n); }
void *memalign(uint64_t align, uint64_t n) QX_PLAIN_ALIAS(_memalign);

static void *qx_malignoff_self(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    return qx_malignoff_on(a, align, off, n);
}
void *qx_malignoff_entry(qx_arena_t *a, uint64_t align, uint64_t off, uint64_t n) {
    return qx_malignoff_self(QX_ST_ARENA(a), align, off, n);
}

/* ------------------------------------------------------------------------
 * Block queries.
 * ------------------------------------------------------------------------ */

uint64_t _mallocblksize(void *p) {
    if (!p) return 0;
    if (QX_THREADED()) return qx_blksize_mt(p);
    qx_arena_t *a = &qx_arena;
    if (QX_LIKELY(a->qx_fastok)) return qx_usable(p, qx_ptrclass(p));
    return qx_blksize_slow(a, p);
}
uint64_t mallocblksize(void *p) QX_PLAIN_ALIAS(_mallocblksize);

/* Reads only the block's own words, which do not change while it is in
 * use: no lock. */
qx_arena_t *__qx_memfrom(void *p) { return p ? qx_blockarena(p) : nullptr; }

/* Usable bytes of the block at p of class k, without the entry protocol. */
uint64_t qx_usable(void *p, uint8_t k) {
    switch (k) {
    case QX_CLASS_QUICK:
        return (uint64_t)((qx_qhold_t *)qx_ownerof(p))->qx_qarena->qx_usize;
    case QX_CLASS_INUSE:
        return ((qx_blkhdr_t *)((char *)p - QX_HDRSIZE))->qx_size - QX_HDRSIZE;
    case QX_CLASS_ALIGN: {
        /* The bytes from p to the end of the carrying block's usable area;
         * a carrying block is always a general block. */
        char *b = (char *)qx_alignhdr(p)->qx_ablock;
        if (qx_classof(b) != QX_CLASS_INUSE) return 0;
        uint64_t u = ((qx_blkhdr_t *)(b - QX_HDRSIZE))->qx_size - QX_HDRSIZE;
        uint64_t lead = (uint64_t)((char *)p - b);
        return u > lead ? u - lead : 0;
    }
    default:
        return 0;
    }
}

/* ------------------------------------------------------------------------
 * The entries' errors.
 * ------------------------------------------------------------------------ */

/* A request that cannot be served (a size no address space holds, or
 * memory exhausted): null with ENOMEM, as callers of the C library's
 * allocator expect. */
void *qx_enomem(void) {
    qx_os_seterrno(ENOMEM);
    return nullptr;
}

void *qx_einval(void) {
    qx_os_seterrno(EINVAL);
    return nullptr;
}

/* ------------------------------------------------------------------------
 * The library's own entry points, reachable even where the plain names are
 * interposed.
 * ------------------------------------------------------------------------ */
/* Outside code may run start-up through the table: once threads exist it
 * takes the arena whole, as the rarely called entries do. */
static int qx_doaction_entry(qx_arena_t *a, int action) {
    QX_ENTRY_LOCK_ON(a);
    return qx_doaction(a, action);
}
#define QX_FN(f) reinterpret_cast<void (*)(void)>(&f)
void (*const __qx_hidden[15])(void) = {
    QX_FN(_malloc),   QX_FN(_free),     QX_FN(_realloc),   QX_FN(_mallocblksize),    QX_FN(_calloc),
    QX_FN(_recalloc), QX_FN(_recycle),  QX_FN(_addmem),    QX_FN(_malignoff),        QX_FN(_memalign),
    QX_FN(_mallopt),  QX_FN(_mallinfo), QX_FN(_qmallinfo), QX_FN(qx_doaction_entry), QX_FN(_malloc_check),
};
#undef QX_FN

} /* extern "C" */
