// NVN resources. Registering a program stage of 4 MiB (code hash, snapshot
// key, copy into the blob cache) in bytes per second against a memcpy of
// the same bytes (the aim: at least a quarter of memcpy's rate), into a
// warm buffer and into fresh memory, and registering known bytes (hash and
// key only); and
// registering a texture in a texture pool, with the render worker on (the
// write is queued in order with the worker's jobs), against a 48-byte
// memcpy under a mutex.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"

namespace {

constexpr uint64_t k_stage = 4ull << 20;
constexpr uint64_t k_code = 0x7180000000ull; /* guest memory outside the heap */
constexpr uint64_t k_objects = k_code + 2 * k_stage;

void call(const char *name, guest_cpu &c) { hle_lookup_impl(name)(&c); }

/* Guest memory for a 4 MiB stage, its control section and the objects. */
void guest_setup()
{
    static bool done = [] {
        bench_reserve_guest();
        plat_commit(k_code, 4 * k_stage);
        auto *code = reinterpret_cast<uint32_t *>(k_code);
        for (uint64_t i = 0; i < k_stage / 4; i++) code[i] = uint32_t(i * 2654435761u);
        code[0] = 0x12345678;
        code[12] = 1u << 10; /* vertex */
        const uint64_t ctl = k_code + k_stage;
        const uint32_t a = uint32_t(k_stage), b = 0;
        std::memcpy(reinterpret_cast<void *>(ctl + 1792), &a, 4);
        std::memcpy(reinterpret_cast<void *>(ctl + 1788), &b, 4);
        return true;
    }();
    (void)done;
}

// Each iteration changes one word of the code, so every registration
// hashes, keys and copies all 4 MiB (the copies are kept, as the runtime
// keeps them: the iteration count is bounded).
void register_stage(benchmark::State &state, bool new_bytes)
{
    guest_setup();
    guest_cpu c{};
    const uint64_t program = k_objects, stages = k_objects + 64;
    c.x[0] = program;
    call("nvnProgramInitialize", c);
    uint64_t entry[2] = {k_code, k_code + k_stage};
    std::memcpy(reinterpret_cast<void *>(stages), entry, 16);
    uint32_t salt = 0;
    for (auto _ : state) {
        if (new_bytes) std::memcpy(reinterpret_cast<void *>(k_code + 64), &++salt, 4);
        c.x[0] = program;
        c.x[1] = 1;
        c.x[2] = stages;
        call("nvnProgramSetShaders", c);
        benchmark::DoNotOptimize(c.x[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_stage));
}
void BM_RegisterStage4MiB(benchmark::State &state) { register_stage(state, true); }
BENCHMARK(BM_RegisterStage4MiB)->Iterations(24)->Unit(benchmark::kMillisecond);
// The same bytes again: hash and key only, the copy found in the cache.
void BM_RegisterStage4MiBKnown(benchmark::State &state) { register_stage(state, false); }
BENCHMARK(BM_RegisterStage4MiBKnown)->Unit(benchmark::kMillisecond);

void BM_Memcpy4MiB(benchmark::State &state)
{
    guest_setup();
    std::vector<uint8_t> dst(k_stage);
    for (auto _ : state) {
        std::memcpy(dst.data(), reinterpret_cast<const void *>(k_code), k_stage);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_stage));
}
BENCHMARK(BM_Memcpy4MiB)->Unit(benchmark::kMillisecond);

// The same copy into memory never touched before, as a new snapshot is:
// the page population is part of the price.
void BM_Memcpy4MiBFresh(benchmark::State &state)
{
    guest_setup();
    for (auto _ : state) {
        void *dst = mmap(nullptr, k_stage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (dst == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        std::memcpy(dst, reinterpret_cast<const void *>(k_code), k_stage);
        benchmark::DoNotOptimize(dst);
        munmap(dst, k_stage);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_stage));
}
BENCHMARK(BM_Memcpy4MiBFresh)->Unit(benchmark::kMillisecond);

// The worker holds pool writes until its next job: the iteration count is
// bounded so the held writes stay small.
void BM_RegisterTextureWorkerOn(benchmark::State &state)
{
    guest_setup();
    setenv("TAVO_ASYNC_RENDER", "1", 0);
    state.SetLabel(backend_async() ? "worker on" : "worker off");
    guest_cpu c{};
    const uint64_t pool_obj = k_objects + 0x1000, builder = k_objects + 0x1100, texture = k_objects + 0x1200,
                   mem_obj = k_objects + 0x1300;
    c.x[0] = builder;
    call("nvnMemoryPoolBuilderSetDefaults", c);
    c.x[1] = k_code;
    c.x[2] = k_stage;
    call("nvnMemoryPoolBuilderSetStorage", c);
    c.x[0] = mem_obj;
    c.x[1] = builder;
    call("nvnMemoryPoolInitialize", c);
    c.x[0] = pool_obj;
    c.x[1] = mem_obj;
    c.x[2] = 0;
    c.x[3] = 1024;
    call("nvnTexturePoolInitialize", c);
    c.x[0] = builder;
    call("nvnTextureBuilderSetDefaults", c);
    c.x[0] = texture;
    c.x[1] = builder;
    call("nvnTextureInitialize", c);
    hle_fn reg = hle_lookup_impl("nvnTexturePoolRegisterTexture");
    uint64_t i = 0;
    for (auto _ : state) {
        c.x[0] = pool_obj;
        c.x[1] = i++ & 1023;
        c.x[2] = texture;
        c.x[3] = 0;
        reg(&c);
    }
}
BENCHMARK(BM_RegisterTextureWorkerOn)->Iterations(200000);

void BM_Memcpy48UnderMutex(benchmark::State &state)
{
    std::mutex mu;
    std::vector<nvn_texture_pool_entry> entries(1024);
    nvn_texture_pool_entry e{};
    uint64_t i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mu);
        std::memcpy(&entries[i++ & 1023], &e, sizeof e);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy48UnderMutex);

}  // namespace
