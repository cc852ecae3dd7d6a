// A program that supplies its own configuration table: one row, the
// library's configuration 1 with 9 quick classes, filled before the first
// allocation.  The program's rows are what it asked for: they run as
// written, without the host defaults.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qx_records.h"

extern "C" {
qx_config_t _qx_adfltconfig[1];
int32_t _qx_nadfltconfig = 1;
extern qx_arena_t *__qx_sarena;
}

__attribute__((constructor(101))) static void fill_table() {
    std::memcpy(&_qx_adfltconfig[0], &__qx_adfltconfig[0], sizeof(qx_config_t));
    _qx_adfltconfig[0].qx_nqalist = 9;
}

int main() {
    void *p = malloc(40);
    void *z = malloc(0);
    const qx_arena_t *a = __qx_sarena;
    std::printf("nqalist=%llu grain=%lld zeromalloc=%llu malloc0=%s\n", (unsigned long long)a->qx_config.qx_nqalist,
                (long long)a->qx_grain, (unsigned long long)a->qx_config.qx_zeromalloc, z ? "block" : "null");
    free(z);
    free(p);
    return 0;
}
