/*
 * qx_fixture.h - explicit arenas for unit tests.
 *
 * A TestHeap owns a zeroed arena record and a large reserved buffer; its
 * growth callback serves the buffer in order, so every address and size the
 * allocator produces can be checked exactly.  The callback can be told to
 * fail from the n-th call on, or to leave a hole before the next chunk (to
 * force non-contiguous growth).
 */
#ifndef QX_FIXTURE_H
#define QX_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/qx_testheap.h"
#include "qx_records.h"

/* The callback's state (buf, used, calls, hole, ...) is the shared one; a
 * TestHeap's fail_at fails that call and every later one. */
struct TestHeap : qx_tgrow_t {
    qx_arena_t arena{};            /* zeroed, as qx_acreate requires        */
    std::vector<int64_t> requests; /* every count the callback was asked for  */

    /* row: built-in configuration 1..5, loaded without MALLOC_CONFIG. */
    explicit TestHeap(int row = 1, uint64_t capacity = 256u << 20);
    ~TestHeap();
    TestHeap(const TestHeap &) = delete;
    TestHeap &operator=(const TestHeap &) = delete;

    /* Load the configuration (row given to the constructor); call before
     * create() to adjust fields first. */
    qx_config_t &config() { return arena.qx_config; }
    /* Re-derive qx_grain and qx_maxfast after changing the configuration. */
    void derive();
    /* qx_acreate over this arena with the buffer callback; returns it. */
    qx_arena_t *create();

    /* Make this the library's static arena (qx_arena) instead, so that the
     * entry points (_malloc, _free, ...) run on the buffer.  The arena is
     * created, marked started and the fast path is enabled. */
    static TestHeap *current;
    static void *grow(int64_t n, qx_arena_t *a);
};

/* The library's own arena served from a buffer: entry points run on it. */
struct StaticHeap {
    TestHeap *heap;
    /* adjust changes the configuration, arena_adjust the arena record's
     * other fields set before creation (the host geometry). */
    explicit StaticHeap(int row = 1, void (*adjust)(qx_config_t &) = nullptr, uint64_t capacity = 256u << 20,
                        void (*arena_adjust)(qx_arena_t &) = nullptr);
    ~StaticHeap();
    qx_arena_t *arena() { return &qx_arena; }
};

/* Walk the heap from qx_firstblk to the end block: the block headers met. */
std::vector<qx_blkhdr_t *> heap_blocks(qx_arena_t *a);
/* Number of nodes on free list i. */
int list_length(qx_arena_t *a, uint64_t i);

#endif
