/* A C program on the public header: it compiles as C (with the C library's
 * allocation headers beside it), sees the configuration record at its
 * interface size, names the exported data the header declares, and its
 * allocations are served by the library's arena. */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include "QXmalloc.h"

int main(void) {
    if (sizeof(qx_config_t) != 320) return 1;
    char *p = malloc(100);
    if (!p || mallocblksize(p) < 100 || _mallocblksize(p) != mallocblksize(p)) return 2;
    if (__qx_memfrom(p) != __qx_sarena || __qx_adfltconfig[0].qx_asizshft != _qx_adfltconfig[0].qx_asizshft) return 3;
    free(p);
    struct qx_mallinfo m = qmallinfo();
    printf("%s: rows %d, first row grain shift %d, heap %llu\n", __qx_version, _qx_nadfltconfig,
           _qx_adfltconfig[0].qx_asizshft, (unsigned long long)m.arena);
    return 0;
}
