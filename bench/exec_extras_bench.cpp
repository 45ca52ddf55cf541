// The executor's extras against their plain peers.
// Write watching: a static 64 MiB vertex range asked for its written pages
// once per frame, against copying the range (what a cache without watching
// must do; aim: 100x cheaper); the same range rewritten whole every frame
// (one write per page: the first write to a watched page faults; reported
// per page) against copying it.
// Cliff batch: a run of 64 like indexed draws of a batch candidate (one
// instanced Vulkan draw) against the same 64 draws of a program that is no
// candidate (aim: a tenth of the CPU time). Submission and GPU time stay
// outside the measurement.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_vk.h"
#include "bench/bench_guest.h"
#include "bench/bench_records.h"
extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "tests/runtime/nvn/vulkan/vk_tex_kit.h"

namespace {

// ---- write watching ----

constexpr uint64_t kRange = 64ull << 20;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kWatched = 0x7240000000ull + 0x80000000ull;

uint64_t watched_range()
{
    static const uint64_t at = [] {
        bench_reserve_guest();
        plat_commit(kWatched, kRange);
        std::memset(reinterpret_cast<void *>(kWatched), 1, kRange);
        return kWatched;
    }();
    return at;
}

int64_t written(uint64_t at)
{
    static uint64_t list[4096];
    uint64_t gran = 0;
    return plat_written_pages(at, kRange, list, 4096, &gran);
}

void BM_WatchStaticRange(benchmark::State &state)
{
    const uint64_t at = watched_range();
    if (written(at) < 0) return state.SkipWithError("no write watching on this system");
    for (auto _ : state) benchmark::DoNotOptimize(written(at));
    state.SetBytesProcessed(state.iterations() * (int64_t)kRange);
}
BENCHMARK(BM_WatchStaticRange);

void BM_CopyStaticRange(benchmark::State &state)
{
    const uint64_t at = watched_range();
    std::vector<uint8_t> dst(kRange);
    std::memcpy(dst.data(), reinterpret_cast<const void *>(at), kRange);
    for (auto _ : state) {
        std::memcpy(dst.data(), reinterpret_cast<const void *>(at), kRange);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kRange);
}
BENCHMARK(BM_CopyStaticRange)->Unit(benchmark::kMillisecond);

// Every page written once, then the query that finds them (a full list:
// the whole range counts as written and is watched again).
void BM_WatchRewrittenRange(benchmark::State &state)
{
    const uint64_t at = watched_range();
    if (written(at) < 0) return state.SkipWithError("no write watching on this system");
    uint8_t v = 0;
    for (auto _ : state) {
        v++;
        for (uint64_t p = 0; p < kRange; p += kPage) *reinterpret_cast<volatile uint8_t *>(at + p) = v;
        benchmark::DoNotOptimize(written(at));
    }
    state.counters["time_per_page"] =
        benchmark::Counter((double)(kRange / kPage), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    state.SetBytesProcessed(state.iterations() * (int64_t)kRange);
}
BENCHMARK(BM_WatchRewrittenRange)->Unit(benchmark::kMillisecond);

// The same writes without a watch: the page-touch cost alone, and the copy.
void BM_CopyRewrittenRange(benchmark::State &state)
{
    const uint64_t at = watched_range();
    std::vector<uint8_t> dst(kRange);
    uint8_t v = 0;
    for (auto _ : state) {
        v++;
        for (uint64_t p = 0; p < kRange; p += kPage) *reinterpret_cast<volatile uint8_t *>(dst.data() + p) = v;
        std::memcpy(dst.data(), reinterpret_cast<const void *>(at), kRange);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kRange);
}
BENCHMARK(BM_CopyRewrittenRange)->Unit(benchmark::kMillisecond);

// ---- cliff batch ----

constexpr uint64_t kArena = 0x7240000000ull + 0x90000000ull; /* stream 1 lies in the guest heap */
constexpr uint32_t kObjects = 64, kRecord = 52, kTarget = 128;

struct cliff_scene {
    nvn_program candidate{}, plain{};
    nvn_texture targets[5]{}, depth{};
    uint64_t prologue[2] = {}; /* targets, state and one object, per program */
    uint64_t body[2] = {};     /* the 64 objects alone */
};

uint64_t g_at = kArena;
uint64_t take(uint64_t n)
{
    const uint64_t a = g_at;
    g_at += (n + 255) & ~255ull;
    return a;
}


void program_of(nvn_program &p, bool candidate)
{
    const char *names[2] = {"vs_instanced", "fs_colour"};
    const uint64_t hashes[2] = {0x6828f5292e751f3aull, 0x43f073dbf7f3930eull};
    for (int st = 0; st < 2; st++) {
        const demo_shader *sh = demo_shader_find(names[st]);
        const uint64_t code = take(sh->size + 256);
        std::memcpy(reinterpret_cast<void *>(code), sh->code, sh->size);
        const uint64_t w = demo_shader_hash_word(sh->code, sh->size, hashes[st]);
        std::memcpy(reinterpret_cast<void *>(code + sh->size), &w, 8);
        p.stages[st].stage = (uint32_t)st;
        p.stages[st].code = code;
        p.stages[st].code_size = sh->size;
        p.stages[st].const_size = candidate ? 8 : 0;
        p.stages[st].code_hash =
            nvn_program_code_hash(reinterpret_cast<const void *>(code), sh->size, p.stages[st].const_size);
    }
    p.stage_mask = 3;
}

// 64 objects each binding stream 1 to its record and drawing.
void objects(uint64_t &at, uint32_t count, uint64_t indices, uint64_t records)
{
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t vb1[2] = {records + (uint64_t)kRecord * i, (uint64_t)kRecord * (kObjects - i)};
        bench_rec(at, NVN_CMD_BIND_VERTEX_BUFFERS, {1, 1}, vb1, 16);
        bench_rec(at, NVN_CMD_DRAW_ELEMENTS, {4, 1, 6, indices, 0, 0, 1});
    }
    bench_rec(at, NVN_CMD_END, {});
}

// The prologue list: targets, state and one object (it opens the pass and
// builds what the draws need).
uint64_t cliff_prologue(cliff_scene &s, const nvn_program &p, uint64_t square, uint64_t indices, uint64_t records)
{
    uint64_t at = take(4096), first = at;
    nvn_render_targets rt{};
    for (int i = 0; i < 5; i++) rt.color[i] = (uint64_t)&s.targets[i];
    rt.depth = (uint64_t)&s.depth;
    bench_rec(at, NVN_CMD_SET_RENDER_TARGETS, {5}, &rt, sizeof rt);
    const float vp[4] = {0, 0, (float)kTarget, (float)kTarget};
    bench_rec(at, NVN_CMD_SET_VIEWPORTS, {0, 1}, vp, 16);
    const nvn_color_state cs{0, 3, 0, 0};
    bench_rec(at, NVN_CMD_BIND_COLOR_STATE, {}, &cs, 4);
    nvn_depth_stencil_state ds{};
    ds.depth_test = ds.depth_write = 1;
    ds.depth_func = 4;
    bench_rec(at, NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, &ds, 8);
    bench_rec(at, NVN_CMD_BIND_PROGRAM, {(uint64_t)&p});
    const uint32_t attribs[3] = {46, 46 | 1u << 8 | 16u << 13, 46 | 1u << 8};
    bench_rec(at, NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {3}, attribs, sizeof attribs);
    const nvn_vertex_stream_state streams[2] = {{16, 0}, {kRecord, 1}};
    bench_rec(at, NVN_CMD_BIND_VERTEX_STREAM_STATE, {2}, streams, sizeof streams);
    const uint64_t vb0[2] = {square, 64};
    bench_rec(at, NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vb0, 16);
    objects(at, 1, indices, records);
    return first;
}

cliff_scene &cliff_ready()
{
    static cliff_scene s = [] {
        bench_reserve_guest();
        setenv("TOLVENAR_HIDDEN", "1", 0);
        setenv("TAVO_SUBMIT_DRAWS", "0", 0);
        if (!g_vk.dev) ui_window_init();
        plat_commit(kArena, 32ull << 20);
        cliff_scene out;
        program_of(out.candidate, true);
        program_of(out.plain, false);
        // Listed as live, as the front end lists what it makes.
        for (const void *p : {(const void *)&out.candidate, (const void *)&out.plain})
            nvn_host_add(NVN_HOST_PROGRAM, p);
        for (const nvn_texture &t : out.targets) nvn_host_add(NVN_HOST_TEXTURE, &t);
        nvn_host_add(NVN_HOST_TEXTURE, &out.depth);
        for (nvn_texture &t : out.targets) t.address = take(vdk::describe_2d(&t, vdk::kRGBA8, kTarget, kTarget));
        out.depth.address = take(vdk::describe_2d(&out.depth, vdk::kD32FS8, kTarget, kTarget));
        const float sq[4][4] = {{-1, -1, 0, 1}, {-0.9f, -1, 0, 1}, {-0.9f, -0.9f, 0, 1}, {-1, -0.9f, 0, 1}};
        const uint64_t square = take(sizeof sq);
        std::memcpy(reinterpret_cast<void *>(square), sq, sizeof sq);
        const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
        const uint64_t indices = take(sizeof idx);
        std::memcpy(reinterpret_cast<void *>(indices), idx, sizeof idx);
        const uint64_t records = take((uint64_t)kRecord * kObjects);
        for (uint32_t i = 0; i < kObjects; i++) {
            float r[13] = {0.2f * (float)(i % 8), 0.2f * (float)(i / 8), 0, 0, 1, 0.5f, 0.25f, 1};
            std::memcpy(reinterpret_cast<void *>(records + (uint64_t)kRecord * i), r, kRecord);
        }
        const nvn_program *programs[2] = {&out.candidate, &out.plain};
        for (int k = 0; k < 2; k++) {
            out.prologue[k] = cliff_prologue(out, *programs[k], square, indices, records);
            uint64_t at = take(32 * 1024);
            out.body[k] = at;
            objects(at, kObjects, indices, records);
        }
        return out;
    }();
    return s;
}

void finish() { bench_flush(); }

/* The 64 objects with the pass open and the state bound by the untimed
 * prologue, as a game's like draws meet them. */
void run_body(benchmark::State &state, int k)
{
    cliff_scene &s = cliff_ready();
    vk_exec_list(s.prologue[k], 0);
    finish();
    uint64_t draws = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vk_exec_list(s.prologue[k], 0);
        const uint64_t draws0 = vk_draws_total();
        state.ResumeTiming();
        vk_exec_list(s.body[k], 0);
        state.PauseTiming();
        draws += vk_draws_total() - draws0;
        finish();
        state.ResumeTiming();
    }
    state.counters["vulkan_draws"] = benchmark::Counter((double)draws, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_CliffRunOf64(benchmark::State &state) { run_body(state, 0); }
BENCHMARK(BM_CliffRunOf64)->Unit(benchmark::kMicrosecond);

void BM_Cliff64SeparateDraws(benchmark::State &state) { run_body(state, 1); }
BENCHMARK(BM_Cliff64SeparateDraws)->Unit(benchmark::kMicrosecond);

}  // namespace
