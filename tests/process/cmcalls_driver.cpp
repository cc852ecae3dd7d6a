// The checking mode's cost in system calls once a second thread exists:
// the program's calls on its own blocks and on another thread's make no
// membarrier each.  The driver counts every call of the C library's
// syscall(), through which the library makes its membarrier and futex
// calls, and passes it on.
//
//   cmcalls_driver   prints "membarrier N" (N the calls made by the loop)
#include <malloc.h>
#include <pthread.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>

namespace {

uint64_t g_membarriers;

long raw_syscall(long n, long a1, long a2, long a3, long a4, long a5, long a6) {
    long r;
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(n), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return r;
}

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
int g_stage;
void *g_theirs[64];

// Makes blocks for the main thread, then waits (alive) until it is done.
void *other(void *) {
    for (auto &p : g_theirs) p = malloc(24);
    pthread_mutex_lock(&g_mu);
    g_stage = 1;
    pthread_cond_broadcast(&g_cv);
    while (g_stage != 2) pthread_cond_wait(&g_cv, &g_mu);
    pthread_mutex_unlock(&g_mu);
    return nullptr;
}

}  // namespace

extern "C" long syscall(long n, ...) {
    va_list ap;
    va_start(ap, n);
    long a[6];
    for (long &x : a) x = va_arg(ap, long);
    va_end(ap);
    if (n == SYS_membarrier) g_membarriers++;
    long r = raw_syscall(n, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (r < 0 && r > -4096) {
        errno = int(-r);
        return -1;
    }
    return r;
}

int main() {
    pthread_t t;
    if (pthread_create(&t, nullptr, other, nullptr) != 0) return 3;
    pthread_mutex_lock(&g_mu);
    while (g_stage != 1) pthread_cond_wait(&g_cv, &g_mu);
    pthread_mutex_unlock(&g_mu);
    void *mine = malloc(24), *big = malloc(10000);
    uint64_t before = g_membarriers;
    size_t sum = 0;
    for (int i = 0; i < 20000; i++) {
        sum += malloc_usable_size(mine) + malloc_usable_size(big) + malloc_usable_size(g_theirs[i % 64]);
        void *p = malloc(40 + i % 100);
        p = realloc(p, 200 + i % 300);
        sum += malloc_usable_size(p);
        free(p);
    }
    // The other thread's blocks freed here go to its remote-free list.
    for (int i = 0; i < 32; i++) free(g_theirs[i]);
    uint64_t calls = g_membarriers - before;
    pthread_mutex_lock(&g_mu);
    g_stage = 2;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
    pthread_join(t, nullptr);
    free(mine);
    free(big);
    if (sum == 0) return 4;
    printf("membarrier %llu\n", (unsigned long long)calls);
    return 0;
}
