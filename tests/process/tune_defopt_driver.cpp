// A program that supplies its own default configuration number: loading
// reads the weak name, so this definition takes the library's place.
#include <cstdio>
#include <cstdlib>

#include "qx_records.h"

extern "C" {
int32_t _qx_defaultoptions = 2;
extern qx_arena_t *__qx_sarena;
}

int main() {
    void *p = malloc(40);
    const qx_arena_t *a = __qx_sarena;
    std::printf("nqalist=%llu grain=%lld zeromalloc=%llu\n", (unsigned long long)a->qx_config.qx_nqalist,
                (long long)a->qx_grain, (unsigned long long)a->qx_config.qx_zeromalloc);
    free(p);
    return 0;
}
