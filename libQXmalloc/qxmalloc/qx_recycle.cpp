/* qx_recycle.cpp - recycling, page mapping, region reuse, garbage collection (stub). */
#include "qx_records.h"
#include "qx_platform.h"

extern "C" {
int qx_zerofd = -1;
void qx_makeunmaplists(qx_arena_t *) {}
void qx_linkunmap(uint64_t, qx_freeblk_t *, qx_arena_t *) {}
void qx_calcdeltas(qx_deltas_t *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
void qx_calc(qx_deltas_t *, qx_freeblk_t *, qx_arena_t *) {}
int __qx_munmap(void *, uint64_t, int64_t, qx_arena_t *) { return -1; }
void *__qx_mmapmem(void *, uint64_t, int64_t, qx_arena_t *) { return nullptr; }
int _recycle(void) { return 0; }
qx_blkhdr_t *qxl_allocunmap(uint64_t, qx_arena_t *) { return nullptr; }
void __qx_collect_garbage(qx_arena_t *) {}
void qx_fcollect_garbage(qx_flhdr_t *, qx_arena_t *) {}
int qx_memdeallocd(void) { return 0; }
}
