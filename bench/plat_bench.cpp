// Platform layer: first-touch commit of a guest block against a plain
// anonymous page fault, and the clock read against clock_gettime.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <time.h>

#include "bench/bench_guest.h"
#include "runtime/core/plat/plat.h"

static void BM_GuestFirstTouchPerBlock(benchmark::State &state)
{
    bench_reserve_guest();
    constexpr uint64_t base = 0x7240000000ull;
    constexpr int kBlocks = 256;
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; i++) *(volatile char *)(base + (uint64_t)i * PLAT_COMMIT_BLOCK) = 1;
        state.PauseTiming();
        // Decommitted blocks fault again on the next round.
        plat_reset_guest(base, base + kBlocks * PLAT_COMMIT_BLOCK);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.SetLabel("per 64 KiB block");
}
BENCHMARK(BM_GuestFirstTouchPerBlock);

// One fault per 4 KiB page is the baseline the kernel gives anonymous memory.
static void BM_AnonymousPageFault(benchmark::State &state)
{
    constexpr int kPages = 256;
    for (auto _ : state) {
        state.PauseTiming();
        char *p = (char *)mmap(nullptr, kPages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        state.ResumeTiming();
        for (int i = 0; i < kPages; i++) p[i * 4096] = 1;
        state.PauseTiming();
        munmap(p, kPages * 4096);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPages);
    state.SetLabel("per 4 KiB page");
}
BENCHMARK(BM_AnonymousPageFault);

static void BM_PlatNowNs(benchmark::State &state)
{
    for (auto _ : state) benchmark::DoNotOptimize(plat_now_ns());
}
BENCHMARK(BM_PlatNowNs);

static void BM_ClockGettimeMonotonic(benchmark::State &state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);
