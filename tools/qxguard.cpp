/*
 * qxguard.cpp - tells the user when a program run by qxrun starts a thread.
 *
 * libQXmalloc serves one thread at a time.  qxrun preloads this helper in
 * front of the library: the first pthread_create of a process writes one
 * line to standard error, then the thread is started as usual.  (Threads
 * that the C library starts on its own, for timers or asynchronous I/O,
 * are not seen.)
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

typedef int (*qx_create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static int qx_warned;

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *t, const pthread_attr_t *attr,
                                                                      void *(*start)(void *), void *arg) {
    static qx_create_fn next;
    if (!qx_warned) {
        qx_warned = 1;
        int e = errno;
        static const char head[] = "qxrun: warning: ";
        static const char tail[] = " starts a thread; libQXmalloc serves one thread at a time\n";
        (void)!write(2, head, sizeof head - 1);
        (void)!write(2, program_invocation_short_name, strlen(program_invocation_short_name));
        (void)!write(2, tail, sizeof tail - 1);
        errno = e;
    }
    if (!next) next = (qx_create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (!next) return EAGAIN;
    return next(t, attr, start, arg);
}
