/*
 * QXmalloc.h - public interface of libQXmalloc ("QXmalloc V.22").
 *
 * The library replaces the process's malloc, free, realloc, calloc and
 * aligned allocation calls and adds its own extensions, declared here.  It
 * serves one thread at a time.
 *
 * Statistics: qmallinfo(), _qmallinfo(), _mallinfo() and mallinfo2()
 * return struct qx_mallinfo, ten 64-bit fields in the order of the System V
 * record (the same layout as the C library's struct mallinfo2).  The plain
 * mallinfo() returns the C library's struct mallinfo (ten int fields, from
 * <malloc.h>), each value held to INT_MAX; it is not declared here so that
 * this header and <malloc.h> can be included together.
 */
#ifndef QXMALLOC_H
#define QXMALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ten-field statistics record (64-bit fields). */
struct qx_mallinfo {
    uint64_t arena;    /* bytes of heap memory obtained                      */
    uint64_t ordblks;  /* blocks of the heap (mallinfo only)                 */
    uint64_t smblks;   /* quick slots in all holding blocks (mallinfo only)  */
    uint64_t hblks;    /* holding blocks (mallinfo only)                     */
    uint64_t hblkhd;   /* bytes of holding blocks outside slots              */
    uint64_t usmblks;  /* qmallinfo: bytes held as holding blocks;
                          mallinfo: bytes of slots not on a free list        */
    uint64_t fsmblks;  /* bytes of free quick slots (mallinfo only)          */
    uint64_t uordblks; /* bytes in use outside holding blocks                */
    uint64_t fordblks; /* bytes of the heap not in use                       */
    uint64_t keepcost; /* always 0                                           */
};

/* Opaque to applications; its layout is fixed by the library. */
struct qx_arena_t;
struct qx_config_t;

/* Statistics from the running counters only; never creates the arena. */
struct qx_mallinfo qmallinfo(void);
struct qx_mallinfo _qmallinfo(void);
struct qx_mallinfo _mallinfo(void);

/* Verify the whole heap; a damaged heap ends the process with a report. */
void malloc_check(void);

/* Give the whole pages inside large free blocks back to the system;
 * returns the bytes unmapped, or -1 when the bookkeeping table could not be
 * allocated. */
int recycle(void);

/* Hand memory of the caller's to the heap for good.  The memory must lie
 * above the current heap end, start and length must be multiples of the
 * allocation grain, and it must hold at least a 32-byte block after the
 * 16-byte end block (48 bytes when it does not continue the heap).  Memory
 * that breaks these rules is refused: nothing is added. */
void addmem(void *start, uint64_t len);

/* Extensions to the allocation calls. */
void *recalloc(void *p, uint64_t n, uint64_t m);
uint64_t mallocblksize(void *p);
void *malignoff(uint64_t align, uint64_t off, uint64_t n);
struct qx_arena_t *__qx_memfrom(void *p);
int _mallopt(int cmd, int64_t value);

/* Built-in configurations (weak names: a program may define its own). */
extern struct qx_config_t _qx_adfltconfig[];
extern int32_t _qx_nadfltconfig;
extern int32_t _qx_defaultoptions;

#ifdef __cplusplus
}
#endif

#endif /* QXMALLOC_H */
