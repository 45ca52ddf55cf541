// Game patches: the limiter's wait-pass hook when it does not sleep against
// an empty exported call; CPU per frame of a real-clock frame loop at 60 and
// 120 fps with the limiter's sleep on and off; the party object finder over
// 1 GiB of committed guest heap against a memcpy read of it; the per-poll
// party tick against an empty hook; and a second model level-of-detail call
// on a handled resource against a plain FNV of the same tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/frame_pacing_internal.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/party.h"
#include "runtime/game/party_internal.h"
#include "runtime/game/prop_lod.h"

namespace {

extern "C" __attribute__((noinline, visibility("default"))) void game_bench_empty_export(void)
{
    benchmark::ClobberMemory();
}
void (*volatile g_empty_export)(void) = game_bench_empty_export;
void (*volatile g_limiter_spin)(void) = tavo_limiter_spin;

// The game's data the frame-end hook reads, committed and zero: no
// interval to patch, no cutscene.
void game_data()
{
    static bool done = [] {
        bench_reserve_guest();
        plat_commit(FRAME_LIMITER_PERIOD_PAGE, FRAME_CUTSCENE_WORD_B + 0x1000 - FRAME_LIMITER_PERIOD_PAGE);
        return true;
    }();
    (void)done;
}

void BM_EmptyExportCall(benchmark::State &state)
{
    for (auto _ : state) g_empty_export();
}
BENCHMARK(BM_EmptyExportCall);

// No frame end yet: the wait pass has nothing to measure from.
void BM_LimiterSpinNotSleeping(benchmark::State &state)
{
    game_data();
    frame_pacing_test_reset();
    for (auto _ : state) g_limiter_spin();
    frame_pacing_test_reset();
}
BENCHMARK(BM_LimiterSpinNotSleeping);

uint64_t now_ns(clockid_t c)
{
    timespec t;
    clock_gettime(c, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// A frame loop as the game runs it: the limiter waits out each frame,
// calling the wait-pass hook on each pass and the frame-end hook after.
// Reports the CPU time per frame, the spread of the frame times (largest
// less smallest) and their 95th percentile.
void BM_FrameLoopCpu(benchmark::State &state)
{
    game_data();
    const uint64_t fps = (uint64_t)state.range(0);
    const bool sleep = state.range(1) != 0;
    setenv("TAVO_LIMITER_SLEEP", sleep ? "1" : "0", 1);
    frame_pacing_test_reset();
    const uint64_t frame_ns = 1000000000ull / fps;
    constexpr int k_frames = 120;
    double cpu_ms = 0, spread_ms = 0, p95_ms = 0;
    for (auto _ : state) {
        std::vector<uint64_t> ends;
        uint64_t last = now_ns(CLOCK_MONOTONIC);
        const uint64_t cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int f = 0; f < k_frames; f++) {
            while (now_ns(CLOCK_MONOTONIC) < last + frame_ns) tavo_limiter_spin();
            last += frame_ns;
            ends.push_back(now_ns(CLOCK_MONOTONIC));
            tavo_limiter_done();
        }
        cpu_ms = (double)(now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0) / 1e6 / k_frames;
        // The frame times after the first 16 (the sleep starts once 8 are known).
        std::vector<uint64_t> times;
        for (size_t i = 17; i < ends.size(); i++) times.push_back(ends[i] - ends[i - 1]);
        std::sort(times.begin(), times.end());
        spread_ms = (double)(times.back() - times.front()) / 1e6;
        p95_ms = (double)times[times.size() * 95 / 100] / 1e6;
    }
    state.counters["cpu_ms_per_frame"] = cpu_ms;
    state.counters["frame_ms"] = (double)frame_ns / 1e6;
    state.counters["spread_ms"] = spread_ms;
    state.counters["p95_ms"] = p95_ms;
    unsetenv("TAVO_LIMITER_SLEEP");
    frame_pacing_test_reset();
}
BENCHMARK(BM_FrameLoopCpu)
    ->ArgsProduct({{60, 120}, {0, 1}})
    ->ArgNames({"fps", "sleep"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr uint64_t k_finder_heap = 1ull << 30;

// 1 GiB of committed guest heap, every page written once (as a game's heap
// is), with a few game objects in it.
void finder_heap()
{
    static bool done = [] {
        bench_reserve_guest();
        plat_commit(GAME_HEAP_LOW, k_finder_heap);
        for (uint64_t at = 0; at < k_finder_heap; at += PLAT_PAGE_SIZE) *(volatile uint8_t *)(GAME_HEAP_LOW + at) = 1;
        for (int i = 0; i < PARTY_LISTS; i++)
            *(volatile uint64_t *)(GAME_HEAP_LOW + 0x100000 * (uint64_t)(i + 1)) = g_party_vtables[i];
        return true;
    }();
    (void)done;
}

void BM_FinderScan1GiB(benchmark::State &state)
{
    finder_heap();
    party_snapshot s;
    for (auto _ : state) {
        party_finder_scan(&s);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_finder_heap);
    // The share of one core when the finder scans once a second.
    state.counters["core_share_at_1s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// What the finder does every 250 ms while its objects stay where they were.
void BM_FinderFreshCheck(benchmark::State &state)
{
    finder_heap();
    party_snapshot s;
    party_finder_scan(&s);
    for (auto _ : state) benchmark::DoNotOptimize(party_finder_fresh(s));
    state.counters["core_share_at_4hz"] =
        benchmark::Counter((double)state.iterations() / 4, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FinderFreshCheck);

BENCHMARK(BM_FinderScan1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MemcpyRead1GiB(benchmark::State &state)
{
    finder_heap();
    static std::vector<uint8_t> chunk(1 << 20);
    for (auto _ : state) {
        for (uint64_t at = 0; at < k_finder_heap; at += chunk.size())
            std::memcpy(chunk.data(), (const void *)(GAME_HEAP_LOW + at), chunk.size());
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_finder_heap);
}
BENCHMARK(BM_MemcpyRead1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

__attribute__((noinline)) void empty_hook(guest_cpu *cpu, uint64_t present)
{
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(present);
}
void (*volatile g_empty_hook)(guest_cpu *, uint64_t) = empty_hook;

void BM_EmptyPollHook(benchmark::State &state)
{
    guest_cpu cpu{};
    uint64_t present = 0;
    for (auto _ : state) g_empty_hook(&cpu, present++);
}
BENCHMARK(BM_EmptyPollHook);

// A poll with the party found and nothing asked: the tick copies the
// snapshot and checks the objects' vtables.
void BM_PartyTickPerPoll(benchmark::State &state)
{
    finder_heap();
    game_data();
    party_test_reset();
    party_snapshot s;
    party_finder_scan(&s);
    party_snapshot_publish(s);
    guest_cpu cpu{};
    cpu.sp = GAME_HEAP_LOW + k_finder_heap - 0x1000;
    uint64_t present = 0;
    for (auto _ : state) party_game_tick(&cpu, present++);
    party_test_reset();
}
BENCHMARK(BM_PartyTickPerPoll);

// A model of 2000 tree groups of 3 levels each, one mesh, one material.
std::vector<uint8_t> big_model()
{
    constexpr uint32_t groups = 2000, levels = 3 * groups, a = 112, b = 512, l = 768;
    std::vector<uint8_t> r(l + 112 + 8 * groups + 12 * levels + 16, 0);
    auto w32 = [&r](uint64_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); };
    w32(0, 0x50000);
    w32(12, a);
    w32(16, b);
    w32(24, l);
    w32(a + 28, 64);
    w32(a + 32, 1);
    w32(a + 64, 64 + 68);
    w32(a + 64 + 4, 1);  // one part of material 0
    w32(b, 16);
    w32(b + 4, 1);
    w32(b + 16, 16 + 116);
    std::memcpy(&r[b + 16 + 116], "tree", 5);
    w32(l + 4, groups);
    w32(l + 8, 112);
    w32(l + 12, levels);
    w32(l + 16, 112 + 8 * groups);
    for (uint32_t g = 0; g < groups; g++) {
        w32(l + 112 + 8 * g, 3 * g);
        w32(l + 112 + 8 * g + 4, 3);
    }
    for (uint32_t i = 0; i < levels; i++) {
        const float d = 10.0f * (float)(i % 3 + 1);
        std::memcpy(&r[l + 112 + 8 * groups + 12 * i + 4], &d, 4);
    }
    return r;
}

void BM_PropLodHandledAgain(benchmark::State &state)
{
    std::vector<uint8_t> r = big_model();
    prop_lod_test_reset();
    if (prop_lod_apply(1, r.data(), r.size(), 2) <= 0) state.SkipWithError("the model was not spread");
    for (auto _ : state) benchmark::DoNotOptimize(prop_lod_apply(1, r.data(), r.size(), 2));
    prop_lod_test_reset();
}
BENCHMARK(BM_PropLodHandledAgain);

// FNV-1a over the same bytes the hook hashes.
void BM_PlainFnvOfTheTables(benchmark::State &state)
{
    const std::vector<uint8_t> r = big_model();
    const uint64_t l = 768, n = 24 + 8 * 2000 + 12 * 6000;
    for (auto _ : state) {
        uint64_t h = 0x14650fb0739d0383ull;
        for (uint64_t i = 0; i < 24; i++) h = (h ^ r[l + i]) * 0x100000001b3ull;
        for (uint64_t i = 112; i < n - 24 + 112; i++) h = (h ^ r[l + i]) * 0x100000001b3ull;
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_PlainFnvOfTheTables);

}  // namespace
