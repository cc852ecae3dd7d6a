/*
 * qx_glibc.cpp - the C library's replacement contract on Linux.
 *
 * A program that runs with this library in front of the C library must find
 * every allocation name of the platform here, or a block made by the C
 * library's own version of one call is later freed by ours.  Besides the
 * names the library defines for itself (malloc, free, realloc, calloc,
 * memalign), that is aligned_alloc, malloc_usable_size, posix_memalign,
 * pvalloc, valloc and reallocarray, the __libc_ names that some programs and
 * libraries call directly, and cfree.  Each one maps onto the library's own
 * calls; the library's own calls keep their own rules (memalign among them),
 * while the platform's names follow the platform's rules, the invariants
 * of this unit:
 *
 *  - alignments up to the grain are plain malloc blocks (every address the
 *    library hands out is a multiple of the grain);
 *  - the memalign family rounds an alignment that is not a power of two up
 *    to the next one; aligned_alloc and posix_memalign refuse it (EINVAL);
 *  - a request that cannot be served sets ENOMEM; posix_memalign reports
 *    through its result alone, leaves errno as it was and leaves *result
 *    untouched on error;
 *  - a request of 0 bytes follows qx_zeromalloc, as malloc(0) does: null
 *    with errno unchanged when it is 0, else a block as for 1 byte.
 *
 * The unit-test core keeps the C library's allocator, so the whole unit is
 * left out of it.
 */
#include <errno.h>

#include "qx_platform.h"
#include "qx_records.h"

#ifndef QX_NO_OVERRIDE

extern "C" {

#define QX_GLIBC QX_EXPORT

/* Largest alignment the platform names accept before rounding: rounding
 * anything above it up to a power of two would wrap. */
#define QX_GLIBC_MAXALIGN (((uint64_t)1) << 63)

/* Next power of two at or above v (v at most 2^63, not 0). */
static uint64_t qx_pow2up(uint64_t v) {
    if (!(v & (v - 1))) return v;
    return ((uint64_t)1) << (64 - __builtin_clzll(v));
}

/* An aligned block of n bytes; align is a power of two.  Alignments the
 * grain already gives are ordinary malloc blocks; the grain is known once
 * the configuration is loaded, and before that the aligned path is taken,
 * which is right for any grain. */
static void *qx_galign(uint64_t align, uint64_t n) {
    if (n == 0) {
        /* malloc(0) decides: null under qx_zeromalloc 0, else a block. */
        void *z = _malloc(0);
        if (!z) return nullptr;
        _free(z);
        n = 1;
    }
    int64_t g = qx_arena.qx_grain;
    void *p = (g > 0 && align <= (uint64_t)g) ? _malloc(n) : _memalign(align, n);
    return p ? p : qx_enomem();
}

/* The memalign rules of the platform: small alignments are malloc, others
 * are rounded up to a power of two. */
static void *qx_gmemalign(uint64_t align, uint64_t n) {
    if (align > QX_GLIBC_MAXALIGN) {
        qx_os_seterrno(EINVAL);
        return nullptr;
    }
    if (align < 8) align = 8;
    return qx_galign(qx_pow2up(align), n);
}

QX_GLIBC void *__libc_memalign(uint64_t align, uint64_t n) { return qx_gmemalign(align, n); }

QX_GLIBC void *aligned_alloc(uint64_t align, uint64_t n) {
    if (align == 0 || (align & (align - 1))) {
        qx_os_seterrno(EINVAL);
        return nullptr;
    }
    return qx_gmemalign(align, n);
}

QX_GLIBC int posix_memalign(void **result, uint64_t align, uint64_t n) {
    /* A power of two and a multiple of the size of a pointer. */
    if (align < sizeof(void *) || (align & (align - 1))) return EINVAL;
    int e = qx_os_geterrno();
    void *p = qx_galign(align, n);
    qx_os_seterrno(e);
    if (!p && n) return ENOMEM;
    *result = p;
    return 0;
}

QX_GLIBC void *valloc(uint64_t n) { return qx_galign((uint64_t)qx_os_pagesize(), n); }
QX_GLIBC void *__libc_valloc(uint64_t n) { return valloc(n); }

QX_GLIBC void *pvalloc(uint64_t n) {
    uint64_t pg = (uint64_t)qx_os_pagesize();
    uint64_t r;
    if (__builtin_add_overflow(n, pg - 1, &r)) return qx_enomem();
    return qx_galign(pg, r & ~(pg - 1));
}
QX_GLIBC void *__libc_pvalloc(uint64_t n) { return pvalloc(n); }

QX_GLIBC void *reallocarray(void *p, uint64_t n, uint64_t m) {
    uint64_t t;
    if (__builtin_mul_overflow(n, m, &t)) return qx_enomem(); /* p stays valid */
    return _realloc(p, t);
}

QX_GLIBC uint64_t malloc_usable_size(void *p) { return _mallocblksize(p); }

/* The C library's internal names: programs that call them directly stay on
 * one allocator. */
QX_GLIBC void *__libc_malloc(uint64_t n) { return _malloc(n); }
QX_GLIBC void __libc_free(void *p) { _free(p); }
QX_GLIBC void *__libc_calloc(uint64_t n, uint64_t m) { return _calloc(n, m); }
QX_GLIBC void *__libc_realloc(void *p, uint64_t n) { return _realloc(p, n); }
QX_GLIBC void cfree(void *p) { _free(p); }

} /* extern "C" */

#endif /* QX_NO_OVERRIDE */
