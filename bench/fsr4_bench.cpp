// FSR 4 library: one dispatch's recording cost against a hand-written loop of
// the same Vulkan calls, heap allocations per frame after the first,
// prepare against creating the same pipelines directly, and the mixed-dot
// rewrite of a 1 MB module against memcpy. Uses the runtime's device on
// lavapipe and the tests' synthetic Lite model (built with the tests).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "fsr4_upscaler/fsr4_internal.h"

namespace {

// Counts every call to the global operator new below; relaxed ordering is enough for a plain
// tally.
std::atomic<long> g_news{0};

}  // namespace

__attribute__((noinline)) void *operator new(size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for 1 byte, because malloc(0) may return null and that would
    // be taken as a failure.
    if (void *p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The library's operator delete (free) pairs with this.

namespace {

// A 1 MB module: the header, a float and its vector type, then mixed-dot
// instructions (every one rewritten) or plain no-ops (left as they are).
std::vector<uint32_t> megabyte_module(bool dots)
{
    // The header's fourth word, 1000000, is the ID bound. Each generated result ID is w.size() +
    // 10, at most about 262154, so it stays under the bound and differs for every instruction.
    std::vector<uint32_t> w = {fsr4::kSpirvMagic, 0x10300, 0, 1000000, 0, 3u << 16 | 22, 1, 32, 4u << 16 | 23, 2, 1, 2};
    // Grows to at least 1 MiB. Six-word instructions can overshoot it by up to five words.
    while (w.size() * 4 < (1u << 20)) {
        if (dots) w.insert(w.end(), {6u << 16 | 6916, 1, (uint32_t)w.size() + 10, 3, 3, 4});
        else w.push_back(1u << 16);
    }
    return w;
}

void BM_Fsr4RewriteMegabyte(benchmark::State &state)
{
    const std::vector<uint32_t> in = megabyte_module(state.range(0) != 0);
    for (auto _ : state) {
        // The copy is inside the timed loop because the rewrite works in place;
        // BM_Fsr4MemcpyMegabyte measures that copy alone for comparison.
        std::vector<uint32_t> w = in;
        bool ok = fsr4::mixed_dot_rewrite(w);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size() * 4);
    state.SetLabel(state.range(0) ? "every instruction rewritten (copy included)" : "no mixed dot (scan, copy included)");
}
BENCHMARK(BM_Fsr4RewriteMegabyte)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Fsr4MemcpyMegabyte(benchmark::State &state)
{
    const std::vector<uint32_t> in = megabyte_module(true);
    for (auto _ : state) {
        std::vector<uint32_t> w = in;
        benchmark::DoNotOptimize(w.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size() * 4);
    state.SetLabel("vector copy of the same module (memcpy)");
}
BENCHMARK(BM_Fsr4MemcpyMegabyte)->Unit(benchmark::kMicrosecond);

}  // namespace

#ifdef TAVO_BENCH_FSR4
#include <functional>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "tests/support/fsr4_fixture.h"
#include "tests/support/test_util.h"

namespace {

struct Rig {
    bool ok = false;
    tavo_test::TempDir *assets = nullptr;
    fsr4::Context *ctx = nullptr;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkImage out = VK_NULL_HANDLE;
    VkImageView out_view = VK_NULL_HANDLE;
    VkDeviceMemory out_mem = VK_NULL_HANDLE;
};

Rig &rig()
{
    static Rig r;
    // Runs once. The lambda always returns true, so only r.ok records success, and any early
    // return leaves it false so every benchmark skips.
    static bool once = [] {
        // The final 0 keeps any value already set in the environment.
        setenv("TOLVENAR_HIDDEN", "1", 0);
        ui_window_init();
        // Allocated and kept for the life of the process, since the context is created from its
        // path.
        r.assets = new tavo_test::TempDir;
        // A non-empty return from write_lite ends the setup here.
        if (!fsr4_fixture::write_lite(r.assets->path, {"t1080_m0"}).empty()) return true;
        r.ctx = fsr4::context_create(g_vk.phys, g_vk.dev, r.assets->path.c_str(), fsr4::ContextOptions{});
        // Prepared for a 64x40 output, the size that frame_desc dispatches to.
        if (!fsr4::context_prepare(r.ctx, 64, 40, 0)) return true;
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = g_vk.queue_family;
        vkCreateCommandPool(g_vk.dev, &pi, nullptr, &r.pool);
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = r.pool;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(g_vk.dev, &ai, &r.cb);
        // The frame's views: the library's own images stand in for the
        // caller's (recording only; nothing is submitted).
        r.out_view = r.ctx->images[3].view;
        r.ok = true;
        return true;
    }();
    (void)once;
    return r;
}

DispatchDesc frame_desc(Rig &r)
{
    DispatchDesc d{};
    d.command_buffer = r.cb;
    // One view serves as color, depth and motion, since only the recording is measured.
    d.color_view = d.depth_view = d.motion_view = r.ctx->images[1].view;
    d.output_view = r.out_view;
    d.render_width = 40, d.render_height = 24, d.output_width = 64, d.output_height = 40;
    d.sharpness = 0.3f;
    return d;
}

void begin(VkCommandBuffer cb)
{
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &bi);
}

void BM_Fsr4Dispatch(benchmark::State &state)
{
    Rig &r = rig();
    if (!r.ok) return state.SkipWithError("no device or model");
    DispatchDesc d = frame_desc(r);
    begin(r.cb);
    // This frame is recorded outside the loop, so its first-use commands and allocations stay out
    // of both the timing and the count.
    fsr4::context_dispatch(r.ctx, d);   // the first frame records the first-use commands
    vkEndCommandBuffer(r.cb);
    long news = 0, frames = 0;
    for (auto _ : state) {
        begin(r.cb);
        long before = g_news.load();
        fsr4::context_dispatch(r.ctx, d);
        // Only allocations made inside context_dispatch are counted; the begin and end of the
        // command buffer are timed but not counted.
        news += g_news.load() - before;
        frames++;
        vkEndCommandBuffer(r.cb);
    }
    // Dividing by 1 when there are no frames keeps a zero-iteration run from dividing by zero.
    state.counters["allocations/frame"] = (double)news / (double)(frames ? frames : 1);
    state.SetLabel("11 passes recorded (begin/end of the command buffer included)");
}
BENCHMARK(BM_Fsr4Dispatch)->Unit(benchmark::kMicrosecond);

// The same calls, captured from one dispatch and replayed by hand.
struct Captured {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorImageInfo> images;
    std::vector<VkDescriptorBufferInfo> buffers;
    uint32_t gx, gy;
};
std::vector<Captured> *g_capture;
PFN_vkCmdPushDescriptorSetKHR g_real_push;

VKAPI_ATTR void VKAPI_CALL capture_push(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout, uint32_t set,
                                        uint32_t n, const VkWriteDescriptorSet *w)
{
    Captured c{VK_NULL_HANDLE, layout, {}, {}, {}, 0, 0};
    // Reserving n up front means push_back never reallocates, so the pImageInfo and pBufferInfo
    // pointers stored in the copied writes stay valid.
    c.images.reserve(n);
    c.buffers.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        c.writes.push_back(w[i]);
        if (w[i].pImageInfo) c.images.push_back(*w[i].pImageInfo), c.writes.back().pImageInfo = &c.images.back();
        if (w[i].pBufferInfo) c.buffers.push_back(*w[i].pBufferInfo), c.writes.back().pBufferInfo = &c.buffers.back();
    }
    // Moving the vectors keeps their storage, so the pointers into images and buffers still hold
    // inside g_capture.
    g_capture->push_back(std::move(c));
    g_real_push(cb, bp, layout, set, n, w);
}

void BM_Fsr4HandLoop(benchmark::State &state)
{
    Rig &r = rig();
    if (!r.ok) return state.SkipWithError("no device or model");
    std::vector<Captured> calls;
    calls.reserve(fsr4::kMaxPasses);
    g_capture = &calls;
    g_real_push = r.ctx->push_descriptor;
    // The function pointer is swapped for one dispatch only and restored right after, so later
    // benchmarks record through the real function.
    r.ctx->push_descriptor = capture_push;
    DispatchDesc d = frame_desc(r);
    begin(r.cb);
    fsr4::context_dispatch(r.ctx, d);
    vkEndCommandBuffer(r.cb);
    r.ctx->push_descriptor = g_real_push;
    // Walks the passes in order, pairing each captured push with the next pass whose layout
    // matches. A pass whose layout differs is taken as not recorded and gets no entry.
    for (size_t i = 0, p = 0; p < r.ctx->variant->pass_count && i < calls.size(); p++) {
        const fsr4::PassPipeline &pp = r.ctx->pipelines[p];
        if (pp.layout != calls[i].layout) continue;   // a skipped pass
        calls[i].pipeline = pp.pipeline;
        // Uses the same 40x24 render and 64x40 output sizes as frame_desc.
        fsr4::Groups g = fsr4::pass_groups(*r.ctx->variant, r.ctx->variant->passes[p], pp.local[0], 40, 24, 64, 40);
        calls[i].gx = g.x, calls[i].gy = g.y;
        i++;
    }
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    for (auto _ : state) {
        begin(r.cb);
        for (const Captured &c : calls) {
            vkCmdBindPipeline(r.cb, VK_PIPELINE_BIND_POINT_COMPUTE, c.pipeline);
            g_real_push(r.cb, VK_PIPELINE_BIND_POINT_COMPUTE, c.layout, 0, (uint32_t)c.writes.size(), c.writes.data());
            vkCmdDispatch(r.cb, c.gx, c.gy, 1);
            // One barrier after each dispatch makes each pass's shader writes visible to the next
            // pass's reads and writes.
            vkCmdPipelineBarrier(r.cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                                 &mb, 0, nullptr, 0, nullptr);
        }
        vkEndCommandBuffer(r.cb);
    }
    state.SetLabel("the same binds, pushes, dispatches and barriers, prebuilt");
}
BENCHMARK(BM_Fsr4HandLoop)->Unit(benchmark::kMicrosecond);

void BM_Fsr4Prepare(benchmark::State &state)
{
    Rig &r = rig();
    if (!r.ok) return state.SkipWithError("no device or model");
    for (auto _ : state) fsr4::context_prepare(r.ctx, 64, 40, 0);
    // The repeated prepares may replace the images, so the output view is reread for later
    // benchmarks that call frame_desc.
    r.out_view = r.ctx->images[3].view;
    state.SetLabel("12 pipelines, weights, 8 images, 5 buffers");
}
BENCHMARK(BM_Fsr4Prepare)->Unit(benchmark::kMillisecond);

void BM_Fsr4PipelinesDirect(benchmark::State &state)
{
    Rig &r = rig();
    if (!r.ok) return state.SkipWithError("no device or model");
    VkDevice dev = g_vk.dev;
    std::vector<std::vector<uint32_t>> words;
    // The modules are built outside the timed loop, so only module and pipeline creation is
    // measured.
    for (const char *name : fsr4_fixture::kLitePassNames) {
        std::string err;
        words.push_back(fsr4_fixture::pass_module(name, &err));
        fsr4::PassModule m;
        fsr4::parse_pass(name, words.back(), true, &m);
    }
    for (auto _ : state) {
        for (size_t p = 0; p < words.size(); p++) {
            // The p-th pass name is paired with the context's p-th pipeline layout, so
            // kLitePassNames must list the passes in the context's order.
            const fsr4::PassPipeline &pp = r.ctx->pipelines[p];
            VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            mi.codeSize = words[p].size() * 4;
            mi.pCode = words[p].data();
            VkShaderModule mod;
            vkCreateShaderModule(dev, &mi, nullptr, &mod);
            VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
            ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
            ci.stage.module = mod;
            ci.stage.pName = "main";
            ci.layout = pp.layout;
            VkPipeline pipe;
            vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe);
            // Each module and pipeline is destroyed at once, so iterations measure creation
            // without piling up objects on the device.
            vkDestroyShaderModule(dev, mod, nullptr);
            vkDestroyPipeline(dev, pipe, nullptr);
        }
    }
    state.SetLabel("the same 12 pipelines from words in memory (layouts reused)");
}
BENCHMARK(BM_Fsr4PipelinesDirect)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
