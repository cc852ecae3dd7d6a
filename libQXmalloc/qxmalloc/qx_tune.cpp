/* qx_tune.cpp - configuration loading, verification, mallopt, statistics (stub). */
#include "qx_records.h"
#include "qx_platform.h"

extern "C" {
uint8_t qx_optloaded;
uint8_t qx_optindex;
int qx_getoptions(const char **) { return 0; }
void qx_setdfltconfig(qx_arena_t *) {}
int qx_numbitsset(uint64_t v) { return __builtin_popcountll(v); }
int __qx_verifyconfig(qx_config_t *, FILE *, void **) { return 1; }
int _mallopt(int, int64_t) { return -1; }
struct qx_mallinfo _mallinfo(void) { return {}; }
struct qx_mallinfo _qmallinfo(void) { return {}; }
}
