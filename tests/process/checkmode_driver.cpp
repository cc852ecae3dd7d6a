// The checking mode (QXMALLOC_CHECK=1): one kind of damage per run, then
// the call that must report it.
//
//   checkmode_driver CASE     the damage cases below ("cases" lists them)
//   checkmode_driver usable   malloc_usable_size reports the size asked for,
//                             and writing all of it is no damage
//   checkmode_driver perturb_mallopt, perturb_config
//                             clearing on free is no damage
//
// Before the damage the driver writes the two addresses the report must
// name to descriptor 2: "blk=0x..." the block, "at=0x..." the damaged word
// or byte, so a case's expected text can refer back to them.
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QXmalloc.h"
#include "../common/qx_say.h"

namespace {

char *get(size_t n) { return qx_opaque(static_cast<char *>(malloc(n))); }

// Enough requests of a size for its class to have a quick arena.
void warm(size_t n) {
    for (int i = 0; i < 40; i++) free(get(n));
}

// A size the general allocator serves: above the quick limit of the
// host defaults (4600 bytes) and of every row.
const size_t kGeneral = 10000;

// The general block right above the one at p.
char *above(char *p) { return p + reinterpret_cast<uint64_t *>(p)[-2]; }

// Two neighbouring general blocks of n bytes, a right below b (where the
// heap places a block depends on its policy: a few are tried).
bool pair(size_t n, char **a, char **b) {
    /* One free stretch the blocks are cut from: blocks of this size from
     * fresh growth each would lie apart. */
    free(get(16 * n));
    char *x[8];
    for (int i = 0; i < 8; i++) x[i] = get(n);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            if (x[j] == above(x[i])) {
                *a = x[i], *b = x[j];
                return true;
            }
    return false;
}

// One byte past the size asked for, then the call that touches the block.
int over(size_t n, int align, const char *call) {
    warm(n);
    char *keep = get(n);  // the block is not the only one of its holding block
    char *p = align ? qx_opaque(static_cast<char *>(memalign(size_t(align), n))) : get(n);
    memset(p, 'x', n);
    qx_sayptr("blk", p);
    qx_sayptr("at", p + n);
    p[n] = 'y';
    if (strcmp(call, "free") == 0) free(p);
    if (strcmp(call, "realloc") == 0) p = static_cast<char *>(realloc(p, n * 2));
    if (strcmp(call, "usable") == 0) printf("%zu\n", malloc_usable_size(p));
    free(keep);
    return 0;
}

// A freed slot written, then the malloc that would hand it out again.
int freed_slot() {
    warm(40);
    char *keep = get(40);
    char *p = get(40);
    free(p);
    qx_sayptr("blk", p);
    qx_sayptr("at", p + 20);
    p[20] = 'z';
    char *q = get(40);
    free(q);
    free(keep);
    return 0;
}

// The link of a freed general block overwritten, then the free of the
// block below it, which merges with it.
int freed_block() {
    char *a, *b;
    if (!pair(kGeneral, &a, &b)) return 3;
    free(b);
    qx_sayptr("blk", a);
    qx_sayptr("at", b);
    memcpy(b, "ABCDEFGH", 8);
    free(a);
    return 0;
}

// The owner word of a block overwritten, then its free.
int owner(size_t n) {
    warm(n);
    char *keep = get(n);
    char *p = get(n);
    qx_sayptr("blk", p);
    qx_sayptr("at", p - 8);
    memcpy(p - 8, "ABCDEFGH", 8);
    free(p);
    free(keep);
    return 0;
}

int double_free(size_t n) {
    warm(n);
    char *keep = get(n);
    char *p = get(n);
    free(p);
    qx_sayptr("blk", p);
    qx_sayptr("at", p);
    free(p);
    free(keep);
    printf("survived\n");
    return 0;
}

// The size word of a free block overwritten where no call looks: the
// whole-arena check finds it within its period.
int periodic() {
    warm(24);
    char *a = get(kGeneral), *b = get(kGeneral), *c = get(kGeneral);
    free(b);
    qx_sayptr("blk", b - 16);
    qx_sayptr("at", b - 16);
    memcpy(b - 16, "ABCDEFGH", 8);
    for (int i = 0; i < 100000; i++) free(get(24));
    free(a);
    free(c);
    printf("not found\n");
    return 0;
}

// Threads: a block made by one thread, damaged and freed by another.
char *shared_block;
size_t shared_n;
int thread_case;

void *other(void *) {
    char *p = shared_block;
    if (thread_case == 0) {
        p[shared_n] = 'y';
        free(p);
    } else if (thread_case == 2) {
        p[shared_n] = 'y';
        p = static_cast<char *>(realloc(p, shared_n * 2));
        free(p);
    } else if (thread_case == 3) {
        /* Written after its free: the word that links it on the
         * remote-free list. */
        free(p);
        memcpy(p, "ABCDEFGH", 8);
    } else {
        free(p);
        free(p);
    }
    return nullptr;
}

int threads(int which, size_t n) {
    warm(n);
    char *keep = get(n);
    shared_block = get(n);
    shared_n = n;
    thread_case = which;
    qx_sayptr("blk", shared_block);
    qx_sayptr("at", which == 0 || which == 2 ? shared_block + n : shared_block);
    pthread_t t;
    if (pthread_create(&t, nullptr, other, nullptr) != 0) return 4;
    pthread_join(t, nullptr);
    /* The owner files what the other thread freed on its next allocation. */
    for (int i = 0; i < 10; i++) free(get(n));
    free(keep);
    printf("survived\n");
    return 0;
}

// The usable size is the size asked for: all of it may be written.
int usable() {
    static const size_t sizes[] = {1, 7, 8, 24, 100, 520, 521, 3000, 100000};
    for (size_t n : sizes) {
        char *p = get(n);
        size_t u = malloc_usable_size(p);
        if (u != n) {
            printf("malloc_usable_size(malloc(%zu)) = %zu\n", n, u);
            return 1;
        }
        memset(p, 'u', u);
        p = static_cast<char *>(realloc(p, n + 5));
        if (malloc_usable_size(p) != n + 5) return 2;
        memset(p, 'v', n + 5);
        free(p);
    }
    void *q = nullptr;
    if (posix_memalign(&q, 4096, 333) != 0 || malloc_usable_size(q) != 333) return 3;
    memset(q, 'w', 333);
    free(q);
    malloc_check();
    printf("usable\n");
    return 0;
}

// Clearing on free (mallopt's M_PERTURB, or the configuration's) under
// the mode: the library's own fill of freed slots is no damage, and
// freed memory still holds the fill byte.
int perturb(bool by_mallopt) {
    if (by_mallopt && mallopt(M_PERTURB, 42) != 1) return 5;
    for (int round = 0; round < 4; round++) {
        char *p[50];
        for (auto &b : p) {
            b = get(16);
            memset(b, 'x', 16);
        }
        for (auto *b : p) free(b);
        if (static_cast<unsigned char>(p[49][8]) != 42) {
            printf("a freed slot holds 0x%02x\n", static_cast<unsigned char>(p[49][8]));
            return 1;
        }
    }
    malloc_check();
    printf("perturb ok\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *c = argv[1];
    if (!strcmp(c, "quick_free")) return over(24, 0, "free");
    if (!strcmp(c, "general_free")) return over(kGeneral, 0, "free");
    if (!strcmp(c, "aligned_free")) return over(300, 256, "free");
    if (!strcmp(c, "quick_realloc")) return over(24, 0, "realloc");
    if (!strcmp(c, "general_realloc")) return over(kGeneral, 0, "realloc");
    if (!strcmp(c, "quick_usable")) return over(40, 0, "usable");
    if (!strcmp(c, "freed_slot")) return freed_slot();
    if (!strcmp(c, "freed_block")) return freed_block();
    if (!strcmp(c, "owner_general")) return owner(kGeneral);
    if (!strcmp(c, "owner_quick")) return owner(24);
    if (!strcmp(c, "double_quick")) return double_free(24);
    if (!strcmp(c, "double_general")) return double_free(kGeneral);
    if (!strcmp(c, "periodic")) return periodic();
    if (!strcmp(c, "thread_over")) return threads(0, 24);
    if (!strcmp(c, "thread_double")) return threads(1, 24);
    if (!strcmp(c, "thread_double_general")) return threads(1, kGeneral);
    if (!strcmp(c, "thread_realloc")) return threads(2, 24);
    if (!strcmp(c, "thread_remote_write")) return threads(3, kGeneral);
    if (!strcmp(c, "usable")) return usable();
    if (!strcmp(c, "perturb_mallopt")) return perturb(true);
    if (!strcmp(c, "perturb_config")) return perturb(false);
    return 2;
}
