/*
 * qx_testheap.h - the growth callback and arena reset every test harness
 * shares (the unit fixture, the fuzz target, the fault driver).
 *
 * A qx_tgrow_t serves one buffer in order, the way the program break grows,
 * and can be told to refuse: the next few calls, one numbered call, every
 * call from a number on, or every call.  A refused call returns (void *)-1
 * as sbrk does and is counted; a count the buffer cannot hold is refused
 * too, without being counted as an injected fault.
 */
#ifndef QX_TESTHEAP_H
#define QX_TESTHEAP_H

#include <string.h>

#include "qx_records.h"

struct qx_tgrow_t {
    char *buf;     /* the buffer served                                   */
    uint64_t cap;  /* its length                                          */
    uint64_t used; /* bytes handed out so far                             */
    uint64_t hole; /* skip this many bytes before the next chunk          */
    int calls;     /* calls so far                                        */
    int refused;   /* calls refused by an injected fault                  */
    int fail_at;   /* the call of this number fails (-1: none)            */
    bool fail_on;  /* ... and every later call too                        */
    bool fail_all; /* every call fails                                    */
    int fail_next; /* the next this many calls fail                       */
};

/* A callback over buf[0, cap), nothing handed out, no fault set. */
static inline void qx_tgrow_init(qx_tgrow_t *g, char *buf, uint64_t cap) {
    memset(g, 0, sizeof *g);
    g->buf = buf;
    g->cap = cap;
    g->fail_at = -1;
}

/* One call of the callback for n bytes. */
static inline void *qx_tgrow_serve(qx_tgrow_t *g, int64_t n) {
    int call = g->calls++;
    bool inject = g->fail_all || (g->fail_at >= 0 && (call == g->fail_at || (g->fail_on && call > g->fail_at)));
    if (!inject && g->fail_next > 0) {
        g->fail_next--;
        inject = true;
    }
    if (inject) {
        g->refused++;
        return (void *)-1;
    }
    uint64_t at = g->used + g->hole;
    if (n < 0 || at > g->cap || uint64_t(n) > g->cap - at) return (void *)-1;
    g->hole = 0;
    g->used = at + uint64_t(n);
    return g->buf + at;
}

/* An arena record cleared, as qx_acreate requires, with built-in
 * configuration row (1..5) loaded; the caller may adjust it, then call
 * qx_tarena_prime. */
static inline void qx_tarena_reset(qx_arena_t *a, int row) {
    memset(a, 0, sizeof *a);
    memcpy(&a->qx_config, &__qx_adfltconfig[row - 1], sizeof(qx_config_t));
    a->qx_cfgloaded = 1;
}

/* The library's arena, not yet created, with its configuration settled
 * and fn as its growth callback: the first entry point creates it through
 * fn, so creation itself meets the callback's faults. */
static inline void qx_tarena_prime(qx_sbrkfn_t fn) {
    qx_derive(&qx_arena);
    qx_arena.qx_sbrkset = 1;
    qx_arena.qx_sbrkfn = fn;
    qx_arena.qx_rgncur = qx_arena.qx_rgnend = (char *)&qx_arena + sizeof qx_arena;
    qx_lastbadaddr = nullptr;
}

#endif
