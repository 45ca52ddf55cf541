// Warm draws: 10,000 like draws of one program through the executor (key,
// pipeline table, state filter, descriptor-set cache, vertex input) against
// a bare Vulkan loop recording the same number of draws with the same
// pipeline already bound (aim: at most 3x the bare loop). Submission and
// GPU time stay outside the measurement. The first variant opens the pass
// (and so begins the command buffer) inside the measurement, the second
// outside it like the bare loop.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "bench/bench_vk.h"
#include "bench/bench_allocs.h"
#include "bench/bench_guest.h"
#include "bench/bench_records.h"
extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_tex_kit.h"

namespace {

constexpr uint64_t kBase = 0x7180000000ull;
constexpr uint64_t kBytes = 16ull << 20;
constexpr uint32_t kDraws = 10000;
constexpr uint32_t kSize = 256;

struct scene {
    nvn_program program{};
    nvn_texture target{};
    uint64_t list = 0;
    uint64_t one = 0;   /* the same prologue and a single draw */
    uint64_t draws = 0; /* the 10,000 draws alone */
};

uint64_t g_at = kBase;
uint64_t take(uint64_t n)
{
    const uint64_t a = g_at;
    g_at += (n + 255) & ~255ull;
    return a;
}


scene &ready()
{
    static scene s = [] {
        bench_reserve_guest();
        setenv("TOLVENAR_HIDDEN", "1", 0);
        setenv("TAVO_SUBMIT_DRAWS", "0", 0); // one submission per measured batch
        // No shader cache and no prewarm variants in the current folder.
        setenv("TOLVENAR_VK_NO_SPIRV_CACHE", "1", 0);
        setenv("TAVO_PREWARM", "0", 0);
        // Builds inline in the set-up, not on workers during the measurement.
        setenv("TOLVENAR_SYNC_SHADERS", "1", 0);
        if (!g_vk.dev) ui_window_init();
        plat_commit(kBase, kBytes);
        scene out;
        const char *names[2] = {"vs_colour", "fs_colour"};
        for (int st = 0; st < 2; st++) {
            const demo_shader *sh = demo_shader_find(names[st]);
            const uint64_t code = take(sh->size + 256);
            std::memcpy(reinterpret_cast<void *>(code), sh->code, sh->size);
            out.program.stages[st].stage = (uint32_t)st;
            out.program.stages[st].code = code;
            out.program.stages[st].code_size = sh->size;
            out.program.stages[st].code_hash = nvn_program_code_hash(sh->code, sh->size, 0);
        }
        out.program.stage_mask = 3;
        // Listed as live, as the front end lists what it makes.
        nvn_host_add(NVN_HOST_PROGRAM, &out.program);
        nvn_host_add(NVN_HOST_TEXTURE, &out.target);
        nvn_texture &t = out.target;
        t.address = take(vdk::describe_2d(&t, vdk::kRGBA8, kSize, kSize));
        const float verts[6][8] = {{-1, -1, 0, 1, 1, 0, 0, 1}, {1, -1, 0, 1, 1, 0, 0, 1}, {1, 1, 0, 1, 1, 0, 0, 1},
                                   {-1, -1, 0, 1, 1, 0, 0, 1}, {1, 1, 0, 1, 1, 0, 0, 1}, {-1, 1, 0, 1, 1, 0, 0, 1}};
        const uint64_t vb = take(sizeof verts);
        std::memcpy(reinterpret_cast<void *>(vb), verts, sizeof verts);

        const auto prologue = [&](uint64_t &at) {
        nvn_render_targets rt{};
        rt.color[0] = (uint64_t)&out.target;
        bench_rec(at, NVN_CMD_SET_RENDER_TARGETS, {1}, &rt, sizeof rt);
        bench_rec(at, NVN_CMD_BIND_PROGRAM, {(uint64_t)&out.program});
        const nvn_color_state cs{0, 3, 0, 0};
        bench_rec(at, NVN_CMD_BIND_COLOR_STATE, {}, &cs, 4);
        const float vp[4] = {0, 0, (float)kSize, (float)kSize};
        bench_rec(at, NVN_CMD_SET_VIEWPORTS, {0, 1}, vp, 16);
        const uint32_t attribs[2] = {46, 46 | (16u << 13)};
        bench_rec(at, NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, attribs, 8);
        const uint32_t stream[2] = {32, 0};
        bench_rec(at, NVN_CMD_BIND_VERTEX_STREAM_STATE, {1}, stream, 8);
        const uint64_t range[2] = {vb, sizeof verts};
        bench_rec(at, NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, range, 16);
        };
        uint64_t at = take((uint64_t)kDraws * 80 + 4096);
        out.list = at;
        prologue(at);
        for (uint32_t i = 0; i < kDraws; i++) bench_rec(at, NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
        bench_rec(at, NVN_CMD_END, {});
        at = take((uint64_t)kDraws * 80 + 4096);
        out.draws = at;
        for (uint32_t i = 0; i < kDraws; i++) bench_rec(at, NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
        bench_rec(at, NVN_CMD_END, {});
        at = take(4096);
        out.one = at;
        prologue(at);
        bench_rec(at, NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
        bench_rec(at, NVN_CMD_END, {});
        return out;
    }();
    return s;
}

void finish() { bench_flush(); }

/* Heap allocations per draw over one more untimed run of the draws, the
 * pass already open. */
template <class Draws> double allocs_per_draw(Draws draws)
{
    vk_exec_list(ready().one, 0);
    vkq_drain();
    bench_allocs_start();
    draws();
    const uint64_t n = bench_allocs_stop();
    finish();
    return (double)n / kDraws;
}

void BM_DrawWarmExecutor(benchmark::State &state)
{
    scene &s = ready();
    vk_exec_list(s.list, 0); // builds the program and the pipeline
    finish();
    vk_bind_counts b0, b1;
    vk_bind_counters(&b0);
    const uint64_t passes0 = g_pass.passes_begun;
    for (auto _ : state) {
        vk_exec_list(s.list, 0);
        state.PauseTiming();
        finish();
        state.ResumeTiming();
    }
    vk_bind_counters(&b1);
    state.counters["set_updates"] = benchmark::Counter((double)(b1.set_updates - b0.set_updates), benchmark::Counter::kAvgIterations);
    state.counters["passes"] = benchmark::Counter((double)(g_pass.passes_begun - passes0), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_DrawWarmExecutor)->Unit(benchmark::kMillisecond);

// The same 10,000 draws with the pass already open (the command buffer
// begun and the state bound by an untimed one-draw list, as the bare loop
// has it): what each like draw costs on its own.
void BM_DrawWarmExecutorInPass(benchmark::State &state)
{
    scene &s = ready();
    vk_exec_list(s.list, 0);
    finish();
    for (auto _ : state) {
        state.PauseTiming();
        vk_exec_list(s.one, 0);
        state.ResumeTiming();
        vk_exec_list(s.draws, 0);
        state.PauseTiming();
        finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
    state.counters["allocs_per_draw"] = allocs_per_draw([&] { vk_exec_list(s.draws, 0); });
}
BENCHMARK(BM_DrawWarmExecutorInPass)->Unit(benchmark::kMillisecond);

void BM_DrawBareRecording(benchmark::State &state)
{
    scene &s = ready();
    vk_exec_list(s.one, 0);
    const VkPipeline pipe = g_exec_bound_pipeline;
    finish();
    for (auto _ : state) {
        state.PauseTiming();
        vk_exec_list(s.one, 0); // opens the pass and binds the sets; not timed
        vkq_drain();
        VkCommandBuffer cb = vk_cmd();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        state.ResumeTiming();
        for (uint32_t i = 0; i < kDraws; i++) vkCmdDraw(cb, 6, 1, 0, 0);
        state.PauseTiming();
        finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
    state.counters["allocs_per_draw"] = allocs_per_draw([&] {
        VkCommandBuffer cb = vk_cmd();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        for (uint32_t i = 0; i < kDraws; i++) vkCmdDraw(cb, 6, 1, 0, 0);
    });
}
BENCHMARK(BM_DrawBareRecording)->Unit(benchmark::kMillisecond);

}  // namespace
