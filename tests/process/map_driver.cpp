/*
 * map_driver - heap states for the heap-map tests (map_svg.py).
 *
 *   map_driver STATE DUMP [SIGNAL_MAP]
 *
 * Builds STATE (fresh, frees, recycle, addmem, trim, churn, million), writes
 * the heap walk to the file DUMP (one line a record), and prints both
 * statistics records and what was given back, of the same moment, on
 * stdout, then returns: the
 * preloaded helper draws its exit map of that same heap.  With SIGNAL_MAP
 * it then raises QXMALLOC_MAP_SIGNAL and waits for that file to appear,
 * printing how long the map took (MAP_DRIVER_UNBLOCK: with the signal
 * unblocked in this thread first).  Nothing here allocates between the walk
 * and the exit: output goes through write(2) from stack buffers.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "QXmalloc.h"

extern "C" struct qx_mallinfo mallinfo2(void);
extern "C" int malloc_trim(size_t pad);

static void put(int fd, const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= size_t(w);
    }
}

static int dump(const struct qx_walkrec *r, void *ctx) {
    char line[160];
    int n = snprintf(line, sizeof line, "%u %u %u %llu %llu %llu %llu %llu %llu\n", r->kind, r->arena, r->list,
                     (unsigned long long)r->size, (unsigned long long)r->slotsize, (unsigned long long)r->busy,
                     (unsigned long long)r->free, (unsigned long long)r->inuse, (unsigned long long)r->held);
    put(*(int *)ctx, line, size_t(n));
    return 0;
}

static void *keep[1 << 21];

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const char *state = argv[1];
    size_t n = 0;
    uint32_t x = 12345;
    auto next = [&x]() { return x = x * 1103515245u + 12345u; };
    if (strcmp(state, "addmem") == 0) {
        /* Memory of the caller's well above the break: a gap block. */
        void *m = mmap((char *)sbrk(0) + (64u << 20), 4u << 20, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != MAP_FAILED) addmem(m, 4u << 20);
    }
    if (strcmp(state, "million") == 0) {
        /* A million blocks and more: 510 000 in use, every other one freed between. */
        for (n = 0; n < 1020000; n++) keep[n] = malloc(48 + (next() >> 8) % 64);
        for (size_t i = 0; i < n; i += 2) free(keep[i]);
    } else if (strcmp(state, "trim") == 0) {
        /* A large block used, freed and trimmed: its pages given back. */
        char *big = (char *)malloc(8u << 20);
        memset(big, 1, 8u << 20);
        free(big);
        malloc_trim(0);
    } else if (strcmp(state, "fresh") != 0) {
        for (n = 0; n < 20000; n++) {
            uint32_t r = next();
            keep[n] = malloc(r % 9 == 0 ? 5000 + (r >> 8) % 90000 : (r >> 12) % 300 + 1);
        }
        for (size_t i = 0; i < n; i += 3) free(keep[i]);
        if (strcmp(state, "recycle") == 0) recycle();
    }

    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 3;
    malloc_walk(dump, &fd);
    close(fd);

    struct qx_mallinfo q = qmallinfo(), m = mallinfo2();
    struct qx_retinfo g = qretinfo();
    char out[1024];
    int len = snprintf(out, sizeof out,
                       "mallinfo %llu %llu %llu %llu %llu %llu %llu %llu %llu\n"
                       "qmallinfo %llu %llu %llu %llu\n"
                       "qretinfo %llu %llu %llu %llu %llu\n",
                       (unsigned long long)m.arena, (unsigned long long)m.ordblks, (unsigned long long)m.smblks,
                       (unsigned long long)m.hblks, (unsigned long long)m.hblkhd, (unsigned long long)m.usmblks,
                       (unsigned long long)m.fsmblks, (unsigned long long)m.uordblks, (unsigned long long)m.fordblks,
                       (unsigned long long)q.arena, (unsigned long long)q.usmblks, (unsigned long long)q.uordblks,
                       (unsigned long long)q.fordblks, (unsigned long long)g.top, (unsigned long long)g.decay,
                       (unsigned long long)g.realloc, (unsigned long long)g.trim, (unsigned long long)g.refused);
    put(1, out, size_t(len));

    if (argc > 3) {
        const char *sig = getenv("QXMALLOC_MAP_SIGNAL");
        int s = sig && strstr(sig, "USR1") ? SIGUSR1 : SIGUSR2;
        struct timespec t0, t1, nap = {0, 1000000};
        if (getenv("MAP_DRIVER_UNBLOCK")) {
            /* A program that unblocks the signal: the helper's handler
             * runs in this thread and hands the signal on. */
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, s);
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
        }
        clock_gettime(CLOCK_MONOTONIC, &t0);
        kill(getpid(), s);
        struct stat st;
        int waited = 0;
        while (stat(argv[3], &st) != 0 && waited++ < 120000) nanosleep(&nap, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        long us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
        len = snprintf(out, sizeof out, "signal map %s after %ld us\n", waited > 120000 ? "missing" : "written", us);
        put(1, out, size_t(len));
    }
    return 0;
}
