/*
 * qxb_micro - the micro-benchmarks under Google Benchmark.  Each allocator
 * runs this program in its own process (preloaded); the figure of each
 * benchmark is the time of one step of its kernel (micro_kernels.h).
 */
#include <benchmark/benchmark.h>

#include "micro_kernels.h"

namespace {

template <class K, class... A> void run_kernel(benchmark::State &state, A... args) {
    K k(args...);
    k.setup();
    for (auto _ : state) k.step();
    k.teardown();
    benchmark::DoNotOptimize(k.check());
}

#define QXB_REGISTER(name, type, ...)                                                                                  \
    void BM_##name(benchmark::State &state) { run_kernel<qxb::type>(state, __VA_ARGS__); }                             \
    BENCHMARK(BM_##name);
QXB_MICRO_LIST(QXB_REGISTER)

}  // namespace

BENCHMARK_MAIN();
