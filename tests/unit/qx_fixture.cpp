#include "qx_fixture.h"

#include <sys/mman.h>

#include <cstring>

TestHeap *TestHeap::current = nullptr;

TestHeap::TestHeap(int row, uint64_t capacity) : cap(capacity) {
    /* Reserve without committing: tests touch only what the heap uses. */
    void *m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    buf = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
    std::memcpy(&arena.qx_config, &__qx_adfltconfig[row - 1], sizeof(qx_config_t));
    arena.qx_cfgloaded = 1;
    derive();
    current = this;
}

TestHeap::~TestHeap() {
    if (buf) munmap(buf, cap);
    if (current == this) current = nullptr;
}

void TestHeap::derive() {
    qx_derive(&arena);
}

void *TestHeap::grow(int64_t n, qx_arena_t *) {
    TestHeap *h = current;
    int call = h->calls++;
    h->requests.push_back(n);
    if (h->fail_from >= 0 && call >= h->fail_from) return reinterpret_cast<void *>(-1);
    uint64_t at = h->used + h->hole;
    if (n < 0 || at + uint64_t(n) > h->cap) return reinterpret_cast<void *>(-1);
    h->hole = 0;
    h->used = at + uint64_t(n);
    return h->buf + at;
}

qx_arena_t *TestHeap::create() {
    current = this;
    return qx_acreate(&arena, sizeof(arena), 0, 0, &TestHeap::grow);
}

StaticHeap::StaticHeap(int row, void (*adjust)(qx_config_t &), uint64_t capacity) {
    heap = new TestHeap(row, capacity);
    std::memset(&qx_arena, 0, sizeof(qx_arena));
    std::memcpy(&qx_arena.qx_config, &heap->arena.qx_config, sizeof(qx_config_t));
    if (adjust) adjust(qx_arena.qx_config);
    qx_arena.qx_cfgloaded = 1;
    qx_derive(&qx_arena);
    qx_acreate(&qx_arena, sizeof(qx_arena), 0, 0, &TestHeap::grow);
    qx_arena.qx_inited = 1;
    qx_arena.qx_fastok = (qx_arena.qx_config.qx_debug_on == 0 && qx_arena.qx_config.qx_clronfree == 0);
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
        if (v.size() > 10000000) break;
    }
    return v;
}

int list_length(qx_arena_t *a, uint64_t i) {
    int n = 0;
    for (qx_freeblk_t *f = a->qx_flist[i].qx_first; f; f = f->qx_next) n++;
    return n;
}
