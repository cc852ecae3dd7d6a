// Programs whose heap profile is known, for prof_check.py.  Each prints
// "base 0x..." (the address of site_big, so the checker can place nm's
// symbols) and "pid N" lines for every process that writes a profile.
//
//   sites small|large   three sites: site_big keeps 80 MiB live, site_mid
//                       16 MiB, site_churn allocates and frees 1 GiB in
//                       small blocks; small: 4 KiB and 1 KiB blocks, large:
//                       8 MiB and 4 MiB blocks
//   threads N           N threads, thread i keeps (i + 1) MiB live from
//                       site_thread and ends; main keeps 8 MiB from site_mid
//   fork                the parent keeps 8 MiB from site_big, the child 4 MiB
//                       more from site_mid; both exit
//   exits N             N threads keep 2 MiB each from site_thread and all
//                       call exit together
//   signal SIG          16 MiB live from site_big, the signal raised, then
//                       8 MiB more from site_mid before exit
//   peak                48 MiB from site_big freed again, then 8 MiB from
//                       site_mid: the peak profile shows the first
//   peakexit            48 MiB from site_big freed again, then _exit: the
//                       peak file written during the run is all there is
//   realloc             a buffer grown by realloc to 32 MiB (site_grow)
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

static void *keep[1 << 17];
static size_t nkeep;

// The allocations happen through a volatile pointer so the compiler keeps
// each call in its site.
static void *(*volatile do_malloc)(size_t) = malloc;

extern "C" NOINLINE void site_big(size_t total, size_t block) {
    for (size_t b = 0; b < total; b += block) {
        void *p = do_malloc(block);
        memset(p, 1, block);
        keep[nkeep++] = p;
    }
    __asm__ volatile("" ::: "memory");
}

extern "C" NOINLINE void site_mid(size_t total, size_t block) {
    for (size_t b = 0; b < total; b += block) {
        void *p = do_malloc(block);
        memset(p, 2, block);
        keep[nkeep++] = p;
    }
    __asm__ volatile("" ::: "memory");
}

extern "C" NOINLINE void site_churn(size_t total) {
    void *ring[64] = {};
    size_t i = 0;
    for (size_t b = 0; b < total; i++) {
        size_t n = 32 + (i * 37) % 480;
        free(ring[i % 64]);
        ring[i % 64] = do_malloc(n);
        b += n;
    }
    for (void *p : ring) free(p);
    __asm__ volatile("" ::: "memory");
}

extern "C" NOINLINE void *site_thread(size_t total) {
    void **mine = (void **)do_malloc(sizeof(void *) * (total / 4096 + 1));
    size_t k = 0;
    for (size_t b = 0; b < total; b += 4096) mine[k++] = do_malloc(4096);
    return mine;
}

extern "C" NOINLINE void *site_grow(size_t total) {
    void *p = nullptr;
    for (size_t n = 4096; n <= total; n *= 2) {
        p = realloc(p, n);
        memset(p, 3, n);
    }
    return p;
}

static void *thread_main(void *arg) {
    size_t i = (size_t)arg;
    return site_thread((i + 1) << 20);
}

static pthread_barrier_t bar;
static void *exit_main(void *) {
    site_thread(2 << 20);
    pthread_barrier_wait(&bar);
    exit(0);
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    printf("base %p\npid %d\n", (void *)&site_big, (int)getpid());
    fflush(stdout);
    const size_t MiB = 1 << 20;
    if (!strcmp(argv[1], "sites")) {
        int large = argc > 2 && !strcmp(argv[2], "large");
        site_big(80 * MiB, large ? 8 * MiB : 4096);
        site_churn(1024 * MiB);
        site_mid(16 * MiB, large ? 4 * MiB : 1024);
        return 0;
    }
    if (!strcmp(argv[1], "threads")) {
        int n = argc > 2 ? atoi(argv[2]) : 4;
        pthread_t th[64];
        if (n > 64) n = 64;
        for (int i = 0; i < n; i++) pthread_create(&th[i], nullptr, thread_main, (void *)(size_t)i);
        site_mid(8 * MiB, 4096);
        for (int i = 0; i < n; i++) pthread_join(th[i], nullptr);
        return 0;
    }
    if (!strcmp(argv[1], "fork")) {
        site_big(8 * MiB, 4096);
        pid_t c = fork();
        if (c == 0) {
            printf("pid %d\n", (int)getpid());
            fflush(stdout);
            site_mid(4 * MiB, 4096);
            exit(0);
        }
        int st;
        waitpid(c, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
    }
    if (!strcmp(argv[1], "exits")) {
        int n = argc > 2 ? atoi(argv[2]) : 8;
        pthread_barrier_init(&bar, nullptr, (unsigned)n);
        pthread_t th[64];
        if (n > 64) n = 64;
        for (int i = 0; i < n; i++) pthread_create(&th[i], nullptr, exit_main, nullptr);
        for (;;) pause();
    }
    if (!strcmp(argv[1], "signal")) {
        site_big(16 * MiB, 4096);
        raise(argc > 2 ? atoi(argv[2]) : SIGUSR1);
        site_mid(8 * MiB, 4096);
        return 0;
    }
    if (!strcmp(argv[1], "peak")) {
        site_big(48 * MiB, 4096);
        for (size_t i = 0; i < nkeep; i++) free(keep[i]);
        nkeep = 0;
        site_mid(8 * MiB, 4096);
        return 0;
    }
    if (!strcmp(argv[1], "peakexit")) {
        site_big(48 * MiB, 4096);
        for (size_t i = 0; i < nkeep; i++) free(keep[i]);
        _exit(0);
    }
    if (!strcmp(argv[1], "realloc")) {
        keep[nkeep++] = site_grow(32 * MiB);
        return 0;
    }
    return 2;
}
