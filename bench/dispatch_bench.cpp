// Guest dispatch: rt_dispatch of a game address found in the calling
// thread's cache and of an HLE stub, against a plain indirect call of the
// same host function; and the table search a cache miss pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/gamelib.h"
#include "runtime/core/dispatch/hle.h"

namespace {

__attribute__((noinline)) void bump(guest_cpu *cpu) { cpu->x[0]++; }

// A game table of n functions 16 bytes apart.
struct bench_tables {
    std::vector<uint64_t> addr;
    std::vector<hle_fn> fn;
    uint64_t n1, n2 = 0;
    GameLibTables rec{};

    explicit bench_tables(uint64_t n) : addr(n), fn(n, bump), n1(n)
    {
        for (uint64_t i = 0; i < n; i++) addr[i] = 0x7000000000ull + 16 * i;
        rec = {GAMELIB_VERSION, 0, "bench", addr.data(), nullptr, fn.data(), nullptr, &n1, &n2};
        dispatch_init_tables(&rec);
        dispatch_cache_clear();
    }
    ~bench_tables() { dispatch_init_tables(nullptr); }
};

void BM_IndirectCall(benchmark::State &state)
{
    guest_cpu cpu{};
    hle_fn volatile target = bump;
    for (auto _ : state) {
        hle_fn f = target;
        f(&cpu);
    }
    benchmark::DoNotOptimize(cpu.x[0]);
}
BENCHMARK(BM_IndirectCall);

void BM_DispatchCached(benchmark::State &state)
{
    bench_tables t(65536);
    guest_cpu cpu{};
    // 64 targets, each in its own cache entry, all cached after one round.
    uint64_t targets[64];
    for (int i = 0; i < 64; i++) targets[i] = 0x7000000000ull + 16 * 997 * (uint64_t)i;
    unsigned i = 0;
    for (auto _ : state) {
        cpu.pc = targets[i++ & 63];
        rt_dispatch(&cpu);
    }
    benchmark::DoNotOptimize(cpu.x[0]);
}
BENCHMARK(BM_DispatchCached);

void BM_DispatchStub(benchmark::State &state)
{
    guest_cpu cpu{};
    const uint64_t stub = hle_register("dispatch_bench_stub", bump);
    for (auto _ : state) {
        cpu.pc = stub;
        rt_dispatch(&cpu);
    }
    benchmark::DoNotOptimize(cpu.x[0]);
}
BENCHMARK(BM_DispatchStub);

// The search behind a miss, over tables of growing size.
void BM_DispatchLookup(benchmark::State &state)
{
    const uint64_t n = (uint64_t)state.range(0);
    bench_tables t(n);
    uint64_t x = 1;
    for (auto _ : state) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(dispatch_lookup(0x7000000000ull + 16 * ((x >> 33) % n)));
    }
}
BENCHMARK(BM_DispatchLookup)->Arg(1024)->Arg(65536)->Arg(1 << 20);

} // namespace
