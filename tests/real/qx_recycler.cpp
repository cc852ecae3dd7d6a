// Preloaded in front of the library by the real-program suite's recycle
// runs: every QX_RECYCLE_EVERY-th free (default 500) of the program is
// followed by recycle(), so that large free blocks are unmapped again and
// again while the program runs and the general allocator keeps mapping
// regions back.
#include <stdint.h>
#include <stdlib.h>

#include "QXmalloc.h"

extern "C" void _free(void *p);

static uint64_t qx_every, qx_count;

extern "C" __attribute__((visibility("default"))) void free(void *p) {
    _free(p);
    if (!p) return;
    if (!qx_every) {
        const char *e = getenv("QX_RECYCLE_EVERY");
        qx_every = e && atoi(e) > 0 ? (uint64_t)atoi(e) : 500;
    }
    if (++qx_count % qx_every == 0) recycle();
}
