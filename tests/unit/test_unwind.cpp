/*
 * The profiler's stack walk (qx_unwind): through known frames, each of
 * which records its return address, in the program, in a library loaded
 * (and reloaded) at run time, in threads, on a stack it cannot place, and
 * through a frame without an unwind entry, where it must stop cleanly.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <vector>

#include "qx_records.h"

#define NOINLINE __attribute__((noinline))

namespace {

/* What a walk from the innermost frame gave. */
struct Walk {
    std::vector<void *> pcs;
    int why = -1;
};

/* The chain's frames record where each returns to: ras[0] the innermost
 * (into chain_mid), ras[1] chain_mid's, ras[2] chain_top's. */
NOINLINE int capture(void **ras, Walk *w) {
    ras[0] = __builtin_return_address(0);
    void *pc[64];
    int n = qx_unwind(pc, 64, &w->why);
    w->pcs.assign(pc, pc + n);
    __asm__ volatile("" ::: "memory");
    return n;
}

Walk *g_walk; /* for the callbacks called from code with a fixed signature */

extern "C" NOINLINE int capture_cb(void **ras) {
    ras[0] = __builtin_return_address(0);
    void *pc[64];
    int n = qx_unwind(pc, 64, &g_walk->why);
    g_walk->pcs.assign(pc, pc + n);
    __asm__ volatile("" ::: "memory");
    return n;
}

NOINLINE int chain_mid(void **ras, Walk *w) {
    ras[1] = __builtin_return_address(0);
    int r = capture(ras, w);
    __asm__ volatile("" ::: "memory");
    return r + 1;
}

NOINLINE int chain_top(void **ras, Walk *w) {
    ras[2] = __builtin_return_address(0);
    int r = chain_mid(ras, w);
    __asm__ volatile("" ::: "memory");
    return r + 1;
}

/* The walk's first address lies in the function that called it (its call
 * instruction just before); the next ones are the recorded returns. */
void expect_chain(const Walk &w, void *const *ras, int nras, const char *what) {
    ASSERT_GT(w.pcs.size(), size_t(nras)) << what;
    for (int i = 0; i < nras; i++) EXPECT_EQ(w.pcs[size_t(i) + 1], ras[i]) << what << ": frame " << i + 1;
}

Walk walk_chain(void **ras) {
    Walk w;
    chain_top(ras, &w);
    return w;
}

void *thread_walk(void *arg) {
    void **ras = static_cast<void **>(arg);
    Walk *w = new Walk(walk_chain(ras));
    return w;
}

/* A thread started by the C library, on a stack it made or on one the
 * program gave it, is walked to its outermost frame. */
Walk in_thread(void **ras, void *stack, size_t size) {
    pthread_attr_t at;
    pthread_attr_init(&at);
    if (stack) pthread_attr_setstack(&at, stack, size);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &at, thread_walk, ras), 0);
    void *res = nullptr;
    pthread_join(t, &res);
    pthread_attr_destroy(&at);
    Walk w = *static_cast<Walk *>(res);
    delete static_cast<Walk *>(res);
    return w;
}

TEST(Unwind, KnownFramesToTheOutermost) {
    struct Case {
        const char *what;
        void *stack; /* a thread's own stack, or null */
        int thread;
    };
    static char own[1 << 20] __attribute__((aligned(64)));
    const Case cases[] = {{"main thread", nullptr, 0}, {"thread", nullptr, 1}, {"thread on its own stack", own, 1}};
    for (const Case &c : cases) {
        /* The second walk, from the cached rules, gives the same. */
        Walk w[2];
        for (int k = 0; k < 2; k++) {
            void *ras[3] = {};
            w[k] = c.thread ? in_thread(ras, c.stack, sizeof own) : walk_chain(ras);
            expect_chain(w[k], ras, 3, c.what);
            EXPECT_EQ(w[k].why, QX_UW_END) << c.what << ": " << w[k].pcs.size() << " frames";
        }
        EXPECT_EQ(w[1].pcs, w[0].pcs) << c.what;
    }
}

TEST(Unwind, DepthTaken) {
    void *ras[3] = {};
    walk_chain(ras);
    void *pc[2];
    int why = -1;
    EXPECT_EQ(qx_unwind(pc, 2, &why), 2);
    EXPECT_EQ(why, QX_UW_DEPTH);
}

/* Walks from 400 call sites: the cache of rules grows from its first
 * table through larger ones, and every walk, again from the grown cache,
 * still gives the frames it gave the first time. */
#define SITE(i)                                                                                                        \
    case i:                                                                                                            \
        n = capture(ras, w);                                                                                           \
        break
#define SITES10(i)                                                                                                     \
    SITE(i##0);                                                                                                        \
    SITE(i##1);                                                                                                        \
    SITE(i##2);                                                                                                        \
    SITE(i##3);                                                                                                        \
    SITE(i##4);                                                                                                        \
    SITE(i##5);                                                                                                        \
    SITE(i##6);                                                                                                        \
    SITE(i##7);                                                                                                        \
    SITE(i##8);                                                                                                        \
    SITE(i##9)
NOINLINE int from_site(int k, void **ras, Walk *w) {
    int n = 0;
    switch (k) {
        SITES10(1);
        SITES10(2);
        SITES10(3);
        SITES10(4);
        SITES10(5);
        SITES10(6);
        SITES10(7);
        SITES10(8);
        SITES10(9);
        SITES10(10);
        SITES10(11);
        SITES10(12);
        SITES10(13);
        SITES10(14);
        SITES10(15);
        SITES10(16);
        SITES10(17);
        SITES10(18);
        SITES10(19);
        SITES10(20);
        SITES10(21);
        SITES10(22);
        SITES10(23);
        SITES10(24);
        SITES10(25);
        SITES10(26);
        SITES10(27);
        SITES10(28);
        SITES10(29);
        SITES10(30);
        SITES10(31);
        SITES10(32);
        SITES10(33);
        SITES10(34);
        SITES10(35);
        SITES10(36);
        SITES10(37);
        SITES10(38);
        SITES10(39);
        SITES10(40);
    }
    __asm__ volatile("" ::: "memory");
    return n;
}

TEST(Unwind, ManyAddressesCached) {
    std::vector<Walk> first(411);
    for (int pass = 0; pass < 2; pass++) {
        for (int k = 10; k <= 409; k++) {
            void *ras[3] = {};
            Walk w;
            from_site(k, ras, &w);
            ASSERT_GE(w.pcs.size(), 3u) << k;
            EXPECT_EQ(w.pcs[1], ras[0]) << k;
            EXPECT_EQ(w.why, QX_UW_END) << k;
            if (pass == 0)
                first[size_t(k)] = w;
            else
                EXPECT_EQ(w.pcs, first[size_t(k)].pcs) << k;
        }
    }
}

/* A library loaded after the first walks (the object list rebuilt), its
 * frames between the test and the callback; unloaded and loaded again
 * (rules cached before the unload not trusted), the same. */
TEST(Unwind, LoadedLibrary) {
    void *ras0[3] = {};
    walk_chain(ras0);
    for (int round = 0; round < 2; round++) {
        void *h = dlopen(QX_UNWIND_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto outer = reinterpret_cast<int (*)(int (*)(void **), void **)>(dlsym(h, "uwlib_outer"));
        ASSERT_NE(outer, nullptr);
        Walk w;
        g_walk = &w;
        void *ras[3] = {};
        outer(capture_cb, ras);
        expect_chain(w, ras, 3, round ? "reloaded library" : "library");
        EXPECT_EQ(w.why, QX_UW_END) << round;
        dlclose(h);
    }
}

/* A program that allocates from inside its own iteration over the loaded
 * objects (the loader's lock held): the walk looks its rules up there too. */
int walk_in_iteration(struct dl_phdr_info *, size_t, void *ctx) {
    void *ras[3] = {};
    *static_cast<Walk *>(ctx) = walk_chain(ras);
    expect_chain(*static_cast<Walk *>(ctx), ras, 3, "inside the iteration");
    return 1;
}

TEST(Unwind, InsideTheObjectIteration) {
    void *h = dlopen(QX_UNWIND_LIB, RTLD_NOW | RTLD_LOCAL); /* rules not cached yet: the list is rebuilt */
    ASSERT_NE(h, nullptr) << dlerror();
    Walk w;
    dl_iterate_phdr(walk_in_iteration, &w);
    EXPECT_EQ(w.why, QX_UW_END);
    dlclose(h);
}

/* Hand-written code without unwind entries, calling back into the test. */
extern "C" int nofde_call(int (*fn)(void **), void **ras);
__asm__(".text\n"
        ".globl nofde_call\n"
        ".type nofde_call, @function\n"
        "nofde_call:\n"
        "  push %rbx\n"
        "  mov %rdi, %rax\n"
        "  mov %rsi, %rdi\n"
        "  call *%rax\n"
        "  pop %rbx\n"
        "  ret\n"
        ".size nofde_call, .-nofde_call\n");

TEST(Unwind, FrameWithoutUnwindEntryStops) {
    Walk w;
    g_walk = &w;
    void *ras[3] = {};
    nofde_call(capture_cb, ras);
    /* The callback's frame, then its return into the code without an
     * entry, where the walk ends. */
    ASSERT_EQ(w.pcs.size(), 2u);
    EXPECT_EQ(w.pcs[1], ras[0]);
    EXPECT_EQ(w.why, QX_UW_NOFDE);
}

/* On a signal stack (which the walk cannot place) it reads within the
 * stack pointer's page only, and ends at the signal frame at the latest. */
Walk g_sigwalk;
void *g_sigras[3];
void on_signal(int) { chain_top(g_sigras, &g_sigwalk); }

TEST(Unwind, SignalStack) {
    static char alt[1 << 16] __attribute__((aligned(4096)));
    stack_t ss{}, old{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    ASSERT_EQ(sigaltstack(&ss, &old), 0);
    struct sigaction sa {
    }, prev{};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &prev), 0);
    raise(SIGUSR2);
    sigaction(SIGUSR2, &prev, nullptr);
    sigaltstack(&old, nullptr);
    EXPECT_GE(g_sigwalk.pcs.size(), 1u);
    EXPECT_LE(g_sigwalk.pcs.size(), 8u);
    EXPECT_TRUE(g_sigwalk.why == QX_UW_STACK || g_sigwalk.why == QX_UW_RULE) << g_sigwalk.why;
}

}  // namespace
