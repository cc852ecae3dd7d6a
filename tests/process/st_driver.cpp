/*
 * st_driver.cpp - the unlocked library (libQXmalloc_st.so, preloaded in
 * front of the locked one the driver is linked with) in a program that
 * starts a thread.  The process must stop with the one line that names
 * the library to use (checked by the case); "OK" on stdout would mean it
 * went on allocating from two threads.
 *
 *   st_driver program    the program's own pthread_create, the thread and
 *                        the main thread both allocating
 *   st_driver internal   a thread the C library starts by itself (the
 *                        helper of a SIGEV_THREAD timer), then the main
 *                        thread allocating blocks of every small size
 */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../common/qx_say.h"

static void *churn(void *) {
    for (unsigned i = 0; i < 100000; i++) free(malloc(1 + i % 600));
    return nullptr;
}

static void on_timer(union sigval) {}

int main(int argc, char **argv) {
    const char *m = argc > 1 ? argv[1] : "";
    free(malloc(100)); /* the heap exists before any thread */
    if (!strcmp(m, "program")) {
        pthread_t t;
        if (pthread_create(&t, nullptr, churn, nullptr)) qx_fail("pthread_create");
        churn(nullptr);
        pthread_join(t, nullptr);
    } else if (!strcmp(m, "internal")) {
        struct sigevent ev;
        memset(&ev, 0, sizeof ev);
        ev.sigev_notify = SIGEV_THREAD;
        ev.sigev_notify_function = on_timer;
        timer_t tm;
        if (timer_create(CLOCK_MONOTONIC, &ev, &tm)) qx_fail("timer_create");
        static void *keep[2000];
        for (unsigned i = 0; i < 2000; i++) keep[i] = malloc(1 + i % 1000);
        for (unsigned i = 0; i < 2000; i++) free(keep[i]);
    } else {
        say("usage: st_driver program | internal\n");
        return 2;
    }
    say("OK\n");
    return 0;
}
