// Heap check scenarios in a process whose every allocation the library serves.
//
//   check_driver overrun   8 bytes written past a block followed by a free
//                          block, then malloc_check(): the report names the
//                          free block and the block in front of it.
//   check_driver slot      the owner word of a carved quick slot overwritten,
//                          then one more malloc: under MALLOC_DEBUG the check
//                          at its entry ends the process.
//   check_driver workload N SEED
//                          N random operations (malloc, free, realloc,
//                          calloc, memalign, recycle) with every byte of every
//                          live block checked; prints "checked" when the heap
//                          check ran and the workload saw no damage.
//
// The addresses a report must name are written to descriptor 2 first, with
// write(2), so the expected text can refer back to them.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QXmalloc.h"
#include "../common/qx_say.h"
#include "qx_records.h"
#include "../common/qx_pattern.h"

namespace {

int overrun() {
    /* A pair of neighbours: where the allocator places a block depends on
     * the configuration's lists, so pairs are taken until one is adjacent. */
    char *p = nullptr, *next = nullptr;
    qx_blkhdr_t *ph = nullptr;
    for (int i = 0; i < 256; i++) {
        p = qx_opaque(static_cast<char *>(malloc(100)));
        char *q = static_cast<char *>(malloc(100));
        ph = reinterpret_cast<qx_blkhdr_t *>(p) - 1;
        next = reinterpret_cast<char *>(ph) + ph->qx_size;
        if (next == q - sizeof(qx_blkhdr_t)) {
            free(q);
            break;
        }
    }
    qx_sayptr("next", next);
    qx_sayptr("prev", ph);
    memset(next, 'A', 8);
    malloc_check();
    return 0;
}

int slot() {
    void *v[25];
    for (void *&p : v) p = malloc(8);
    char *s = qx_opaque(static_cast<char *>(v[22])) - 8;
    qx_qhold_t *H = reinterpret_cast<qx_qslot_t *>(s)->qx_owner;
    qx_sayptr("slot", s);
    qx_sayptr("size", &H->qx_qarena->qx_slotsize);
    memset(s, 0, 8);
    void *again = malloc(8);
    return again ? 0 : 1;
}

uint64_t rng = 88172645463325252ull;
uint64_t next_rand() { return qx_xorshift(&rng); }

size_t random_size() {
    uint64_t k = next_rand() % 100;
    if (k < 50) return 1 + next_rand() % 32;
    if (k < 85) return 33 + next_rand() % 480;
    if (k < 98) return 513 + next_rand() % 7680;
    return 8193 + next_rand() % 200000;
}

struct Live {
    unsigned char *p;
    size_t n;
    unsigned char fill;
};

bool intact(const Live &l) {
    for (size_t i = 0; i < l.n; i++)
        if (l.p[i] != l.fill) return false;
    return true;
}

int workload(long ops, uint64_t seed) {
    rng ^= seed * 0x9e3779b97f4a7c15ull;
    enum { kMax = 1500 };
    static Live live[kMax];
    int nlive = 0;
    for (long op = 0; op < ops; op++) {
        uint64_t k = next_rand() % 100;
        unsigned char fill = (unsigned char)(op | 1);
        if (nlive && (k < 35 || nlive == kMax)) {
            int i = int(next_rand() % uint64_t(nlive));
            if (!intact(live[i])) return 3;
            free(live[i].p);
            live[i] = live[--nlive];
        } else if (nlive && k < 50) {
            int i = int(next_rand() % uint64_t(nlive));
            size_t n = random_size();
            auto *p = static_cast<unsigned char *>(realloc(live[i].p, n));
            if (!p) return 4;
            size_t keep = n < live[i].n ? n : live[i].n;
            for (size_t j = 0; j < keep; j++)
                if (p[j] != live[i].fill) return 5;
            memset(p, fill, n);
            live[i] = {p, n, fill};
        } else if (k < 55) {
            size_t n = random_size();
            auto *p = static_cast<unsigned char *>(calloc(1, n));
            if (!p) return 6;
            for (size_t j = 0; j < n; j++)
                if (p[j]) return 7;
            memset(p, fill, n);
            live[nlive++] = {p, n, fill};
        } else if (k < 58) {
            size_t align = size_t(16) << (next_rand() % 9);
            size_t n = random_size();
            auto *p = static_cast<unsigned char *>(memalign(align, n));
            if (!p || (uintptr_t(p) & (align - 1))) return 8;
            memset(p, fill, n);
            live[nlive++] = {p, n, fill};
        } else if (k < 59) {
            recycle();
        } else {
            size_t n = random_size();
            auto *p = static_cast<unsigned char *>(malloc(n));
            if (!p) return 10;
            memset(p, fill, n);
            live[nlive++] = {p, n, fill};
        }
    }
    while (nlive) {
        if (!intact(live[nlive - 1])) return 3;
        free(live[--nlive].p);
    }
    // Every probe of the check leaves its identifier behind: the check ran.
    if (__qx_xtra == 0) return 11;
    malloc_check();
    printf("checked\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (!strcmp(what, "overrun")) return overrun();
    if (!strcmp(what, "slot")) return slot();
    if (!strcmp(what, "workload") && argc > 3) return workload(atol(argv[2]), strtoull(argv[3], nullptr, 0));
    return 2;
}
