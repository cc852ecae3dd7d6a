/*
 * qxb_run - starts one benchmark process and measures it.
 *
 *     qxb_run RESULTFILE PROGRAM ARGS...
 *
 * The child is started with posix_spawn (a vfork underneath), so its peak
 * RSS is its own and not inherited from a large parent, and it gets
 * QXB_PRELOAD as LD_PRELOAD: the allocator under test serves the child
 * only, never this runner.  Writes "wall_seconds maxrss_kib status" to
 * RESULTFILE, where maxrss is that of the child and of the children it
 * waited for, and status is the exit code or minus the signal number.
 */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: qxb_run RESULTFILE PROGRAM ARGS...\n");
        return 2;
    }
    const char *pre = getenv("QXB_PRELOAD");
    if (pre && *pre)
        setenv("LD_PRELOAD", pre, 1);
    else
        unsetenv("LD_PRELOAD");
    unsetenv("QXB_PRELOAD");

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ);
    if (err) {
        fprintf(stderr, "qxb_run: cannot start %s: %s\n", argv[2], strerror(err));
        return 127;
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) {
        perror("qxb_run: wait4");
        return 127;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    unsetenv("LD_PRELOAD");
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -999;
    FILE *f = fopen(argv[1], "w");
    if (!f) {
        perror("qxb_run: result file");
        return 127;
    }
    fprintf(f, "%.6f %ld %d\n", wall, ru.ru_maxrss, code);
    fclose(f);
    return 0;
}
