/* qx_heap.cpp - arena and general heap (stub: to be built). */
#include "qx_records.h"
#include "qx_platform.h"

extern "C" {
qx_arena_t qx_arena;
int32_t qx_creating;
__attribute__((visibility("default"))) qx_arena_t *__qx_sarena = &qx_arena;
__attribute__((visibility("default"))) qx_arena_t *__qx_aux_arena = nullptr;
extern __attribute__((visibility("default"))) const char __qx_version[14] = "QXmalloc V.22";

int qx_doaction(qx_arena_t *, int) { return 0; }
qx_arena_t *qx_acreate(void *, uint64_t, uint64_t, uint64_t, qx_sbrkfn_t) { return nullptr; }
void *qx_sbrk(int64_t, qx_arena_t *) { return nullptr; }
qx_flhdr_t *qx_linkfree(uint64_t, qx_freeblk_t *, qx_arena_t *) { return nullptr; }
void qx_unlink(qx_freeblk_t *) {}
void qx_rehash_flist(qx_arena_t *, qx_flhdr_t *) {}
void qx_force_rehash_flist(qx_flhdr_t *, int) {}
void *qxl_malloc(uint64_t, qx_arena_t *) { return nullptr; }
void _addmem(void *, uint64_t) {}
void addmem(void *, uint64_t) QX_PLAIN_ALIAS(_addmem);
}
