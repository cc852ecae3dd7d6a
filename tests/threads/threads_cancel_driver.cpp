/*
 * threads_cancel_driver.cpp - a thread cancelled while it is inside the
 * library must not leave anything held.
 *
 *   threads_cancel_driver remap   the thread's malloc maps a region that
 *                                 recycle gave back (the first such mapping
 *                                 of the process: the zero device is opened)
 *   threads_cancel_driver warn    the thread frees a block twice with
 *                                 qx_abort_badfree=2: the warning is written
 *
 * The thread makes its call with a deferred cancellation already pending
 * (requested while its cancellation was disabled, then enabled again, which
 * does not act on it).  A cancellation point reached inside the library
 * would end the thread there, its arena counted busy and a lock taken for
 * good; the main thread's malloc_check afterwards would then wait forever
 * (the test harness's timeout reports that).  As it must be: the call
 * completes, the thread is cancelled at its own pthread_testcancel, and
 * the heap check passes.  "OK" on stdout when every check held.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx_records.h"
#include "../common/qx_say.h"
#include "QXmalloc.h"

static int g_ready, g_go, g_done;
static int g_warn;
static uint64_t g_mapped; /* bytes the thread's arena mapped during the call */
static void *g_block;

static void wait_flag(int *f) {
    while (!__atomic_load_n(f, __ATOMIC_ACQUIRE)) usleep(1000);
}

static void *victim(void *) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    /* A large block freed between two kept ones and given back by recycle:
     * its middle becomes an unmapped region of this thread's arena. */
    void *below = malloc(1000), *big = malloc(8u << 20), *above = malloc(1000);
    if (!below || !big || !above) qx_fail("allocation failed");
    memset(big, 0x5a, 8u << 20);
    qx_arena_t *a = __qx_memfrom(below);
    if (!a) qx_fail("no arena for the thread's block");
    void *twice = malloc(3000);
    if (g_warn) {
        free(twice);
    } else {
        free(big);
        if (recycle() <= 0) qx_fail("recycle gave nothing back");
    }
    uint64_t before = a->qx_totmap;
    __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
    wait_flag(&g_go); /* the main thread has requested the cancellation */
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (g_warn)
        free(twice); /* reported */
    else
        g_block = malloc(6u << 20);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    g_mapped = a->qx_totmap - before;
    __atomic_store_n(&g_done, 1, __ATOMIC_RELEASE);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    qx_fail("the pending cancellation did not end the thread");
}

int main(int argc, char **argv) {
    if (argc < 2 || (strcmp(argv[1], "remap") && strcmp(argv[1], "warn"))) {
        say("usage: %s remap | warn\n", argv[0]);
        return 2;
    }
    g_warn = !strcmp(argv[1], "warn");
    pthread_t t;
    if (pthread_create(&t, nullptr, victim, nullptr)) qx_fail("pthread_create");
    wait_flag(&g_ready);
    if (pthread_cancel(t)) qx_fail("pthread_cancel");
    __atomic_store_n(&g_go, 1, __ATOMIC_RELEASE);
    void *r = nullptr;
    pthread_join(t, &r);
    if (r != PTHREAD_CANCELED) qx_fail("the thread was not cancelled");
    /* Every arena whole, one after the other: waits for anything the thread
     * left held. */
    malloc_check();
    if (!__atomic_load_n(&g_done, __ATOMIC_ACQUIRE)) qx_fail("the thread was cancelled inside the library");
    if (!g_warn && (!g_block || g_mapped == 0)) qx_fail("the allocation did not map the recycled region");
    void *p = malloc(100);
    free(p);
    free(g_block);
    malloc_check();
    say("OK\n");
    return 0;
}
