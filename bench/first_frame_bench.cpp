// Zero stutter: the first frame of a scene drawn like the demo's first
// frames (three programs of the demo's shaders; plain, indexed-quad, fan,
// strip, blended, depth-tested, instanced, constant-buffer, texel and
// unbound-attribute draws: seven pipelines) through the executor, each draw
// timed from its list's start to its end, so every wait for a translation,
// a SPIR-V compile or a pipeline build shows in that draw. Cold: an empty
// cache folder. Warm: the folder a first run left (cache/spirv.pack and
// cache/vk_pipelines.bin). Reported: the frame's total and its largest
// draw, and the largest draw of the second frame (aim: no draw over 8 ms
// after frame 1).
// The peer: a bare program making the same seven whole pipelines from the
// same shader modules with one vkCreateGraphicsPipelines each on the
// calling thread (no program table, workers, libraries or waits), first
// with an empty VkPipelineCache, then again with that cache warm (aim: our
// warm frame within 1.5x of the bare warm creations).
// Each measurement runs in a child process of this program in its own
// working folder (the caches are per process and per folder; bench_child.h).
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_child.h"
#include "bench/bench_vk.h"
#include "bench/bench_guest.h"
#include "bench/bench_records.h"
extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "tests/runtime/nvn/vulkan/vk_tex_kit.h"

namespace {

constexpr uint64_t kBase = 0x7190000000ull;
constexpr uint64_t kBytes = 4ull << 20;
constexpr uint32_t kSize = 256;
constexpr uint32_t kRGBA8 = 37, kRGBA32F = 46, kD32FS8 = 54;

/* ---- the scene (child side) ---- */

uint64_t g_at = kBase;
uint64_t take(uint64_t n)
{
    const uint64_t a = g_at;
    g_at += (n + 255) & ~255ull;
    return a;
}

struct list_writer {
    uint64_t first, at;
    explicit list_writer(uint64_t bytes) : first(take(bytes)), at(first) {}
    void rec(uint32_t op, std::initializer_list<uint64_t> x, const void *payload = nullptr, uint32_t bytes = 0,
             float s0 = 0.0f)
    {
        bench_rec(at, op, x, payload, bytes, s0);
    }
};

enum fs_kind { kColour, kCb3, kTexel, kPrograms };

struct draw_row {
    const char *name;
    fs_kind program;
    uint32_t mode;
    bool indexed, blend, depth, instanced, unbound;
};

// The demo's first frames, draw by draw.
const draw_row kDraws[] = {
    {"vertex colours", kColour, 4, false, false, false, false, false},
    {"8-bit indexed quads", kColour, 7, true, false, false, false, false},
    {"fan", kColour, 6, false, false, false, false, false},
    {"strip with restart", kColour, 5, true, false, false, false, false},
    {"blended quad", kColour, 6, false, true, false, false, false},
    {"depth-tested quad", kColour, 4, false, false, true, false, false},
    {"scissored", kColour, 4, false, false, false, false, false},
    {"instanced", kColour, 4, false, false, false, true, false},
    {"cb3 colour", kCb3, 4, false, false, false, false, false},
    {"nearest texel", kTexel, 4, false, false, false, false, false},
    {"unbound attribute", kColour, 4, false, false, false, false, true},
    {"counted quad", kColour, 4, false, false, false, false, false},
};
constexpr size_t kDrawCount = sizeof kDraws / sizeof kDraws[0];

struct scene {
    nvn_program programs[kPrograms]{};
    alignas(16) uint8_t color_box[256]{}, depth_box[256]{};
    uint64_t vb = 0, ib = 0, cb3 = 0;
    uint64_t lists[kDrawCount]{};  // state, then the draw
    uint64_t states[kDrawCount]{}; // the state alone (the peer's keys)
};

nvn_texture *make_texture(uint8_t *box, uint32_t format)
{
    nvn_texture *t = reinterpret_cast<nvn_texture *>(box);
    t->address = take(vdk::describe_2d(t, format, kSize, kSize));
    nvn_host_add(NVN_HOST_TEXTURE, t);  // live, as the front end lists what it makes
    return t;
}

void make_program(nvn_program *p, const char *fs)
{
    const char *names[2] = {"vs_colour", fs};
    for (int st = 0; st < 2; st++) {
        const demo_shader *sh = demo_shader_find(names[st]);
        const uint64_t code = take(sh->size + 256);
        std::memcpy(reinterpret_cast<void *>(code), sh->code, sh->size);
        p->stages[st].stage = (uint32_t)st;
        p->stages[st].code = code;
        p->stages[st].code_size = sh->size;
        p->stages[st].code_hash = nvn_program_code_hash(sh->code, sh->size, 0);
    }
    p->stage_mask = 3;
    nvn_host_add(NVN_HOST_PROGRAM, p);
}

void state_records(scene &s, list_writer &l, const draw_row &d)
{
    nvn_render_targets rt{};
    rt.color[0] = (uint64_t)s.color_box;
    if (d.depth) rt.depth = (uint64_t)s.depth_box;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, &rt, sizeof rt);
    l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&s.programs[d.program]});
    const nvn_color_state cs{(uint8_t)(d.blend ? 1 : 0), 3, 0, 0};
    l.rec(NVN_CMD_BIND_COLOR_STATE, {}, &cs, 4);
    const nvn_blend_state b{0, 5, 6, 5, 6, 1, 1, 0};
    l.rec(NVN_CMD_BIND_BLEND_STATE, {}, &b, 8);
    nvn_depth_stencil_state ds{};
    ds.depth_test = ds.depth_write = d.depth ? 1 : 0;
    ds.depth_func = 2;
    l.rec(NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, &ds, 8);
    const float vp[4] = {0, 0, (float)kSize, (float)kSize};
    l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vp, 16);
    const uint32_t colour = d.unbound ? 0u : (kRGBA32F | (d.instanced ? 1u << 8 : 16u << 13));
    const uint32_t attribs[2] = {kRGBA32F, colour};
    l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, attribs, 8);
    const nvn_vertex_stream_state streams[2] = {{32, 0}, {16, 1}};
    l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {d.instanced ? 2u : 1u}, streams, d.instanced ? 16 : 8);
    const uint64_t ranges[4] = {s.vb, 6 * 32, s.vb, 6 * 32};
    l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 2}, ranges, 32);
    if (d.program == kCb3) {
        const uint64_t cb[2] = {s.cb3, 256};
        l.rec(NVN_CMD_BIND_UNIFORM_BUFFERS, {1, 3, 1}, cb, 16);
    }
    l.rec(NVN_CMD_SET_PRIMITIVE_RESTART, {d.mode == 5 ? 1u : 0u, 0xffff});
}

void draw_record(scene &s, list_writer &l, const draw_row &d)
{
    if (d.mode == 5)  // 16-bit indices with the restart index between two triangles
        l.rec(NVN_CMD_DRAW_ELEMENTS, {5, 1, 5, s.ib + 16, 0, 0, 1});
    else if (d.indexed)
        l.rec(NVN_CMD_DRAW_ELEMENTS, {d.mode, 0, 4, s.ib, 0, 0, 1});
    else
        l.rec(NVN_CMD_DRAW_ARRAYS, {d.mode, 0, d.mode == 6 ? 4u : 6u, 0, d.instanced ? 3u : 1u});
}

scene &build_scene()
{
    static scene s;
    make_program(&s.programs[kColour], "fs_colour");
    make_program(&s.programs[kCb3], "fs_cb3");
    make_program(&s.programs[kTexel], "fs_texel");
    make_texture(s.color_box, kRGBA8);
    make_texture(s.depth_box, kD32FS8);
    const float verts[6][8] = {{-1, -1, 0, 1, 1, 0, 0, 1}, {1, -1, 0, 1, 0, 1, 0, 1}, {1, 1, 0, 1, 0, 0, 1, 1},
                               {-1, 1, 0, 1, 1, 1, 0, 1},  {-1, -1, 0, 1, 1, 0, 0, 1}, {1, 1, 0, 1, 0, 0, 1, 1}};
    s.vb = take(sizeof verts);
    std::memcpy(reinterpret_cast<void *>(s.vb), verts, sizeof verts);
    s.ib = take(64);
    const uint8_t idx8[4] = {0, 1, 2, 3};
    std::memcpy(reinterpret_cast<void *>(s.ib), idx8, 4);
    const uint16_t idx16[5] = {0, 1, 0xffff, 2, 3};
    std::memcpy(reinterpret_cast<void *>(s.ib + 16), idx16, sizeof idx16);
    s.cb3 = take(256);
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(reinterpret_cast<void *>(s.cb3), c, 16);
    for (size_t i = 0; i < kDrawCount; i++) {
        const draw_row &d = kDraws[i];
        list_writer l(4096);
        s.lists[i] = l.first;
        state_records(s, l, d);
        draw_record(s, l, d);
        l.rec(NVN_CMD_END, {});
        list_writer st(4096);
        s.states[i] = st.first;
        state_records(s, st, d);
        st.rec(NVN_CMD_END, {});
    }
    return s;
}

void finish() { bench_flush(); }

void device_up()
{
    bench_reserve_guest();
    setenv("TOLVENAR_HIDDEN", "1", 1);
    setenv("TAVO_SAVE_CACHE", "1", 1);  // the pipeline-cache file is part of what warm means
    ui_window_init();
    plat_commit(kBase, kBytes);
}

struct frame_times {
    double total_ms = 0, max_ms = 0;
};

// Each draw's time goes to the child's log with the part of it spent
// waiting for builds.
frame_times run_frame(const scene &s, int frame)
{
    frame_times f;
    for (size_t i = 0; i < kDrawCount; i++) {
        uint64_t waits0, wait0_ns, waits1, wait1_ns;
        vk_build_wait_totals(&waits0, &wait0_ns);
        const uint64_t t0 = plat_now_ns();
        vk_exec_list(s.lists[i], 0);
        const double ms = (double)(plat_now_ns() - t0) / 1e6;
        vk_build_wait_totals(&waits1, &wait1_ns);
        std::fprintf(stderr, "[first-frame] frame %d draw %-20s %8.2f ms (build waits %8.2f ms)\n", frame,
                     kDraws[i].name, ms, (double)(wait1_ns - wait0_ns) / 1e6);
        f.total_ms += ms;
        f.max_ms = std::max(f.max_ms, ms);
    }
    finish();
    return f;
}

void child_runtime()
{
    scene &s = build_scene();
    const frame_times one = run_frame(s, 1);
    const frame_times two = run_frame(s, 2);
    vk_pipeline_counts pc;
    vk_pipeline_counters(&pc);
    vk_pipeline_cache_save();
    bench_child_write({{"total_ms", one.total_ms},
                   {"max_ms", one.max_ms},
                   {"frame2_max_ms", two.max_ms},
                   {"pipelines", (double)pc.built}});
}

/* The peer: the same keys, whole pipelines, one creation each. */
void child_bare()
{
    scene &s = build_scene();
    std::vector<vk_pipeline_key> keys;
    std::vector<uint64_t> hashes;
    for (size_t i = 0; i < kDrawCount; i++) {
        vk_exec_list(s.states[i], 0);
        vk_pass_begin();
        maxwell_options vs, fs;
        vk_draw_options(&g_exec, &vs, &fs);
        vk_program *p = vk_program_lookup(g_exec.bound_program, &vs, &fs);
        vk_build_wait(&p->state, p);
        vk_pipeline_key k;
        vk_draw_key(&g_exec, p, kDraws[i].mode, &k);
        vk_pipeline_canon(&k);
        const uint64_t h = vk_pipeline_hash(&k);
        if (std::find(hashes.begin(), hashes.end(), h) != hashes.end()) continue;
        hashes.push_back(h);
        keys.push_back(k);
    }
    finish();
    const VkPipelineCache saved = g_vk.pcache;
    VkPipelineCacheCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache bare = VK_NULL_HANDLE;
    vkCreatePipelineCache(g_vk.dev, &ci, nullptr, &bare);
    g_vk.pcache = bare;
    std::map<std::string, double> r;
    for (const char *pass : {"cold", "warm"}) {
        double total = 0, most = 0;
        std::vector<VkPipeline> made;
        for (const vk_pipeline_key &k : keys) {
            VkPipeline pipe = VK_NULL_HANDLE;
            const uint64_t t0 = plat_now_ns();
            vk_pipeline_create_guarded(&k, 0, &pipe);
            const double ms = (double)(plat_now_ns() - t0) / 1e6;
            total += ms;
            most = std::max(most, ms);
            made.push_back(pipe);
        }
        for (VkPipeline p : made) vkDestroyPipeline(g_vk.dev, p, nullptr);
        r[std::string(pass) + "_total_ms"] = total;
        r[std::string(pass) + "_max_ms"] = most;
    }
    r["pipelines"] = (double)keys.size();
    g_vk.pcache = saved;
    vkDestroyPipelineCache(g_vk.dev, bare, nullptr);
    bench_child_write(r);
}

void BM_FirstFrameChild(benchmark::State &state)
{
    std::string mode;
    bench_child(&mode);
    device_up();
    for (auto _ : state) {
        if (mode == "bare")
            child_bare();
        else
            child_runtime();
    }
    std::fflush(nullptr);
    std::_Exit(0);  // the device and its threads go with the process
}

// The child benchmark exists only in a child.
const bool g_child_registered = [] {
    if (bench_in_child()) benchmark::RegisterBenchmark("FirstFrameChild", BM_FirstFrameChild)->Iterations(1);
    return true;
}();

/* ---- the parent ---- */

std::map<std::string, double> run_child(const std::string &mode, const std::string &dir)
{
    return bench_child_run("FirstFrameChild", mode, dir);
}

void report(benchmark::State &state, const std::map<std::string, double> &r, const char *time_key)
{
    if (r.empty() || !r.count(time_key)) {
        state.SkipWithError("the child failed (see its log in the working folder)");
        return;
    }
    state.SetIterationTime(r.at(time_key) / 1e3);
    for (const auto &kv : r) state.counters[kv.first] += kv.second;
}

void average(benchmark::State &state)
{
    for (auto &kv : state.counters) kv.second.flags = benchmark::Counter::kAvgIterations;
}

// Runtime: the first frame with an empty cache folder (range 0) or with the
// folder a first run left (range 1).
void BM_FirstFrame(benchmark::State &state)
{
    const bool warm = state.range(0) != 0;
    for (auto _ : state) {
        const std::string dir = bench_fresh_dir();
        if (warm) run_child("runtime", dir);  // fills the folder
        report(state, run_child("runtime", dir), "total_ms");
        std::filesystem::remove_all(dir);
    }
    average(state);
}
BENCHMARK(BM_FirstFrame)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peer: the same pipelines, cold then with its cache warm (both in one
// child; range 0 reports cold, 1 warm).
void BM_FirstFrameBarePipelines(benchmark::State &state)
{
    const bool warm = state.range(0) != 0;
    for (auto _ : state) {
        const std::string dir = bench_fresh_dir();
        run_child("runtime", dir);  // SPIR-V for the peer's modules
        const std::map<std::string, double> r = run_child("bare", dir);
        report(state, r, warm ? "warm_total_ms" : "cold_total_ms");
        std::filesystem::remove_all(dir);
    }
    average(state);
}
BENCHMARK(BM_FirstFrameBarePipelines)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
