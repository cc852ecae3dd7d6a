/*
 * qxstats.cpp - statistics of libQXmalloc printed when a program exits.
 *
 * Preloaded beside the library by `qxrun --stats`; prints for the process
 * named by QXMALLOC_STATS_PID, or for every process when that is unset.  A destructor asks the
 * library for its two statistics records and writes them to descriptor 2
 * with write(2) on a copy of that descriptor: the program's stdio may
 * already be shut down at that point, and nothing here allocates.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QXmalloc.h"

extern "C" struct qx_mallinfo mallinfo2(void);

/* A copy of descriptor 2 taken at start-up: programs such as ls close
 * their standard error before exit. */
static int qx_errfd = -1;

extern "C" __attribute__((constructor)) void qx_stats_at_start(void) { qx_errfd = fcntl(2, F_DUPFD_CLOEXEC, 200); }

static void qx_put(const char *s, size_t n) {
    int fd = qx_errfd;
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) fd = 2;
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

extern "C" __attribute__((destructor)) void qx_stats_at_exit(void) {
    /* qxrun names the process it started; its children stay quiet unless
     * every process was asked for (QXMALLOC_STATS=all). */
    const char *only = getenv("QXMALLOC_STATS_PID");
    if (only && *only) {
        long want = 0;
        for (; *only >= '0' && *only <= '9'; only++) want = want * 10 + (*only - '0');
        if (want != (long)getpid()) return;
    }
    int e = errno;
    struct qx_mallinfo q = qmallinfo();
    struct qx_mallinfo m = mallinfo2();
    char buf[1024];
    int n = snprintf(buf, sizeof buf,
                     "QXmalloc statistics [%ld %s]\n"
                     "  heap obtained     %20llu bytes\n"
                     "  in use (general)  %20llu bytes\n"
                     "  holding blocks    %20llu bytes (%llu blocks, %llu slots)\n"
                     "  quick slots used  %20llu bytes\n"
                     "  quick slots free  %20llu bytes\n"
                     "  not in use        %20llu bytes\n"
                     "  heap blocks       %20llu\n",
                     (long)getpid(), program_invocation_short_name, (unsigned long long)q.arena,
                     (unsigned long long)q.uordblks, (unsigned long long)q.usmblks, (unsigned long long)m.hblks,
                     (unsigned long long)m.smblks, (unsigned long long)m.usmblks, (unsigned long long)m.fsmblks,
                     (unsigned long long)q.fordblks, (unsigned long long)m.ordblks);
    if (n > 0) qx_put(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
    errno = e;
}
