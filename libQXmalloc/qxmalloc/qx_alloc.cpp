/* qx_alloc.cpp - allocation interface and quick arenas (stub: to be built). */
#include "qx_records.h"
#include "qx_platform.h"

extern "C" {
void *qx_lastbadaddr;
void *_malloc(uint64_t) { return nullptr; }
void _free(void *) {}
void *_realloc(void *, uint64_t) { return nullptr; }
void *_calloc(uint64_t, uint64_t) { return nullptr; }
void *_recalloc(void *, uint64_t, uint64_t) { return nullptr; }
uint64_t _mallocblksize(void *) { return 0; }
qx_arena_t *__qx_memfrom(void *) { return nullptr; }
void *_malignoff(uint64_t, uint64_t, uint64_t) { return nullptr; }
void *_memalign(uint64_t, uint64_t) { return nullptr; }
qx_qarena_t *qxq_acreate(uint64_t, qx_arena_t *) { return nullptr; }
void qxq_adjust(qx_qarena_t *, qx_arena_t *) {}
void qx_freereco(void *, uint64_t, qx_arena_t *) {}
void qx_memcpy(void *, const void *, int64_t) {}
void (*const __qx_hidden[15])(void) = {};
}
