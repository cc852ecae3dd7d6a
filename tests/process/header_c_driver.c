/* A C program on the public header: it compiles as C, sees the configuration
 * record at its interface size, and its allocations are served. */
#include <stdio.h>
#include <stdlib.h>

#include "QXmalloc.h"

int main(void) {
    if (sizeof(qx_config_t) != 320) return 1;
    char *p = malloc(100);
    if (!p || mallocblksize(p) < 100) return 2;
    free(p);
    struct qx_mallinfo m = qmallinfo();
    printf("rows %d, first row grain shift %d, heap %llu\n", _qx_nadfltconfig, _qx_adfltconfig[0].qx_asizshft,
           (unsigned long long)m.arena);
    return 0;
}
