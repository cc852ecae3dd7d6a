/*
 * Backs arenas with one mmap reservation per heap. The growth callback ignores its arena argument
 * and finds the buffer through the static current, so the heap last constructed or created serves
 * requests from every arena. The two helpers at the end only read the arena's lists.
 */
#include "qx_fixture.h"

#include <sys/mman.h>

#include <cstring>

TestHeap *TestHeap::current = nullptr;

TestHeap::TestHeap(int row, uint64_t capacity) {
    /* Reserve without committing: tests touch only what the heap uses. */
    void *m = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A failed mapping becomes a null buffer of capacity 0, which the destructor then skips.
    qx_tgrow_init(this, m == MAP_FAILED ? nullptr : static_cast<char *>(m), m == MAP_FAILED ? 0 : capacity);
    fail_on = true;
    std::memcpy(&arena.qx_config, &__qx_adfltconfig[row - 1], sizeof(qx_config_t));
    arena.qx_cfgloaded = 1;
    derive();
    current = this;
}

TestHeap::~TestHeap() {
    if (buf) munmap(buf, cap);
    // Destroying an older heap must not detach a newer one.
    if (current == this) current = nullptr;
}

void TestHeap::derive() { qx_derive(&arena); }

void *TestHeap::grow(int64_t n, qx_arena_t *) {
    TestHeap *h = current;
    // Recorded before serving, so refused requests are listed too.
    h->requests.push_back(n);
    return qx_tgrow_serve(h, n);
}

qx_arena_t *TestHeap::create() {
    current = this;
    return qx_acreate(&arena, sizeof(arena), 0, 0, &TestHeap::grow);
}

StaticHeap::StaticHeap(int row, void (*adjust)(qx_config_t &), uint64_t capacity, void (*arena_adjust)(qx_arena_t &)) {
    heap = new TestHeap(row, capacity);
    qx_tarena_reset(&qx_arena, row);
    if (adjust) adjust(qx_arena.qx_config);
    if (arena_adjust) arena_adjust(qx_arena);
    // Must follow both adjusters and precede creation, so derived fields match the adjusted
    // configuration.
    qx_derive(&qx_arena);
    qx_acreate(&qx_arena, sizeof(qx_arena), 0, 0, &TestHeap::grow);
    qx_arena.qx_inited = 1;
    qx_setfastok(&qx_arena, qx_arena.qx_config.qx_debug_on == 0 && qx_arena.qx_config.qx_clronfree == 0);
    qx_lastbadaddr = nullptr;
}

StaticHeap::~StaticHeap() {
    std::memset(&qx_arena, 0, sizeof(qx_arena));
    delete heap;
}

std::vector<qx_blkhdr_t *> heap_blocks(qx_arena_t *a) {
    std::vector<qx_blkhdr_t *> v;
    for (qx_blkhdr_t *b = a->qx_firstblk; b && b != a->qx_lastblk;
         b = reinterpret_cast<qx_blkhdr_t *>(reinterpret_cast<char *>(b) + b->qx_size)) {
        v.push_back(b);
        // A block of size 0 would otherwise repeat forever.
        if (v.size() > 10000000) break;
    }
    return v;
}

int list_length(qx_arena_t *a, uint64_t i) {
    int n = 0;
    for (qx_freeblk_t *f = a->qx_flist[i].qx_first; f; f = f->qx_next) n++;
    return n;
}
