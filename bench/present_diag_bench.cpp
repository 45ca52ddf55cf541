// The present path's reports and tools on lavapipe, each against its plain
// peer in the same program:
// - backend_present of a 1280x720 texture with every report on (profiling,
//   metrics file, interval file, present statistics) against all off (aim:
//   5 % more CPU at most), with the GPU waits per frame of both (equal:
//   timing harvests never wait); and the diagnostics' own per-frame calls
//   with everything off, to set against a whole present (aim: under 1 %);
// - the duplicate check plus the raw recorder (480x270, frames written to
//   a file in /dev/shm) against a bare blit, copy and map of the same sizes
//   in plain Vulkan with its own command buffers and fences (aim 1.5x);
// - the 99th percentile of the present interval of frames with 20 ms of
//   work, pacer on against off (equal: the pacer only tells the game).
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_vk.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "runtime/nvn/vulkan/frame/vk_stats_internal.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"
#include "runtime/nvn/vulkan/exec/vk_timing_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;
constexpr uint32_t kRecW = 480, kRecH = 270;
constexpr uint32_t kThumbW = 64, kThumbH = 36;
constexpr int kSlots = 4;
constexpr int kRecordFrames = 128;
const char kShm[] = "/dev/shm/tavo_present_diag_bench";

bool device_ready()
{
    static const bool up = [] {
        setenv("TOLVENAR_HIDDEN", "1", 0);
        setenv("TOLVENAR_VK_PRESENT", "immediate", 0);
        // No FPS report inside a measurement: it prints and clears the
        // wait labels the benchmarks count.
        setenv("TOLVENAR_FPS_INTERVAL", "100000", 1);
        if (!g_vk.dev) ui_window_init();
        return g_vk.dev != VK_NULL_HANDLE;
    }();
    return up;
}

nvn_texture &texture()
{
    static nvn_texture t = [] {
        nvn_texture x{};
        x.target = 1;
        x.format = 37;
        x.width = kW;
        x.height = kH;
        x.depth = x.levels = 1;
        for (int i = 0; i < 4; i++) x.swizzle[i] = (uint8_t)(2 + i);
        return x;
    }();
    return t;
}

void present() { backend_present(reinterpret_cast<uint64_t>(&texture())); }

uint64_t waits_so_far()
{
    vk_wait_label_stat labels[12];
    const int n = vk_wait_labels(labels, 12, 0);
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) sum += labels[i].count;
    return sum;
}

// Switches the variables of a set of tools on or off and lets the units
// read them again.
void tools(const std::vector<std::pair<const char *, std::string>> &on, bool profiling)
{
    static const char *const all[] = {"TAVO_METRICS", "TAVO_NATIVE_INTERVALS", "TAVO_PRESENT_STATS",
                                      "TAVO_DUP_CHECK", "TAVO_REC", "TAVO_REC_OUT", "TOLVENAR_PACE"};
    for (const char *v : all) unsetenv(v);
    for (const auto &e : on) setenv(e.first, e.second.c_str(), 1);
    vk_exec_profiling_set(profiling);
    renderer_sync();
    vk_pdiag_reload();
    vk_metrics_reset();
    vk_pace_reload();
}

void BM_PresentReports(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    const bool on = state.range(0) != 0;
    const std::string base = kShm;
    if (on)
        tools({{"TAVO_METRICS", base + "_metrics.csv"},
               {"TAVO_NATIVE_INTERVALS", base + "_intervals.csv"},
               {"TAVO_PRESENT_STATS", "1"}},
              true);
    else
        tools({}, false);
    for (int i = 0; i < 8; i++) present(); // warm
    const uint64_t waits = waits_so_far();
    for (auto _ : state) present();
    renderer_sync();
    state.counters["waits/frame"] = (double)(waits_so_far() - waits) / (double)state.iterations();
    state.SetLabel(on ? "profiling, metrics, intervals, present stats" : "all off");
    tools({}, false);
    std::remove((base + "_metrics.csv").c_str());
    std::remove((base + "_intervals.csv").c_str());
}
BENCHMARK(BM_PresentReports)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the diagnostics add to a frame when all are off: every per-frame
// call backend_present makes into them.
void BM_DiagnosticsOffPerFrame(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    tools({}, false);
    present();
    vk_tex_backend *image = texture().backend;
    uint64_t frame = 1000000;
    for (auto _ : state) {
        vk_pdiag_enter(&texture(), frame, 0);
        vk_pdiag_image(image, frame);
        vk_pdiag_hitch(frame);
        vk_pdiag_stats();
        vk_prof_frame(frame + 1, 1000);
        vk_pdiag_interval(frame + 1, 0);
        vk_metrics_frame(frame + 1, SDL_GetTicksNS(), 1000);
        vk_pace_frame();
        vk_pdiag_slow(frame + 1);
        vk_pdiag_tail(&texture(), frame + 1);
        frame++;
    }
    state.SetLabel("set against BM_PresentReports/0");
}
BENCHMARK(BM_DiagnosticsOffPerFrame)->Unit(benchmark::kMicrosecond);

void BM_DupCheckAndRecorder(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    const std::string out = std::string(kShm) + "_rec";
    auto start = [&] {
        tools({{"TAVO_DUP_CHECK", "1"}, {"TAVO_REC", "0:1000000000"}, {"TAVO_REC_OUT", out}}, false);
        vk_capture_frame(texture().backend, 0); // images, buffers and files made
        renderer_submit();
    };
    present();
    start();
    uint64_t frame = 1;
    for (auto _ : state) {
        vk_capture_frame(texture().backend, frame++);
        renderer_submit();
        if (frame % kRecordFrames) continue;
        state.PauseTiming();
        start(); // a fresh file: the frames written so far are dropped
        frame = 1;
        state.ResumeTiming();
    }
    renderer_sync();
    tools({}, false);
    std::remove((out + ".raw").c_str());
    std::remove((out + ".txt").c_str());
}
BENCHMARK(BM_DupCheckAndRecorder)->Unit(benchmark::kMicrosecond);

// The plain peer: two blits of the same image into images of the same
// sizes, copies into host buffers, four frames in flight with a fence each,
// the older frame's buffers read (a thumbnail compare, the frame written).
struct bare_capture {
    VkCommandPool pool{};
    VkCommandBuffer cb[kSlots]{};
    VkFence fence[kSlots]{};
    bool busy[kSlots]{};
    VkImage img[2]{};
    VmaAllocation img_mem[2]{};
    VkBuffer buf[2][kSlots]{};
    VmaAllocation buf_mem[2][kSlots]{};
    void *mapped[2][kSlots]{};
    std::vector<uint8_t> previous = std::vector<uint8_t>(kThumbW * kThumbH * 4);
    FILE *file = nullptr;
    const uint32_t w[2] = {kThumbW, kRecW}, h[2] = {kThumbH, kRecH};

    bare_capture(const std::string &path)
    {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pci.queueFamilyIndex = g_vk.queue_family;
        VK_CHECK(vkCreateCommandPool(g_vk.dev, &pci, nullptr, &pool));
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.commandBufferCount = kSlots;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cb));
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        for (VkFence &f : fence) VK_CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &f));
        for (int k = 0; k < 2; k++) make(k);
        file = std::fopen(path.c_str(), "wb");
        VkCommandBuffer c = vk_cmd();
        for (VkImage i : img) vk_image_init_layout(c, i, VK_IMAGE_ASPECT_COLOR_BIT);
        renderer_flush();
    }
    void make(int k)
    {
        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {w[k], h[k], 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VK_CHECK(vmaCreateImage(g_vk.vma, &ii, &ai, &img[k], &img_mem[k], nullptr));
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = (VkDeviceSize)w[k] * h[k] * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo bai{};
        bai.usage = VMA_MEMORY_USAGE_AUTO;
        bai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        for (int s = 0; s < kSlots; s++) {
            VmaAllocationInfo info{};
            VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &bai, &buf[k][s], &buf_mem[k][s], &info));
            mapped[k][s] = info.pMappedData;
        }
    }
    ~bare_capture()
    {
        vkDeviceWaitIdle(g_vk.dev);
        for (int k = 0; k < 2; k++) {
            for (int s = 0; s < kSlots; s++) vmaDestroyBuffer(g_vk.vma, buf[k][s], buf_mem[k][s]);
            vmaDestroyImage(g_vk.vma, img[k], img_mem[k]);
        }
        for (VkFence f : fence) vkDestroyFence(g_vk.dev, f, nullptr);
        vkDestroyCommandPool(g_vk.dev, pool, nullptr);
        if (file) std::fclose(file);
    }
    static void barrier(VkCommandBuffer c) { bench_full_barrier(c, g_vk.pipeline_barrier2); }
    void read_back(int s)
    {
        vkWaitForFences(g_vk.dev, 1, &fence[s], VK_TRUE, UINT64_MAX);
        vkResetFences(g_vk.dev, 1, &fence[s]);
        for (int k = 0; k < 2; k++) vmaInvalidateAllocation(g_vk.vma, buf_mem[k][s], 0, VK_WHOLE_SIZE);
        const uint8_t *thumb = static_cast<const uint8_t *>(mapped[0][s]);
        uint64_t sum = 0;
        for (size_t i = 0; i < previous.size(); i++) sum += (uint64_t)std::abs((int)thumb[i] - (int)previous[i]);
        std::copy(thumb, thumb + previous.size(), previous.begin());
        benchmark::DoNotOptimize(sum);
        std::fwrite(mapped[1][s], 1, (size_t)kRecW * kRecH * 4, file);
    }
    void frame(VkImage source, uint64_t n)
    {
        const int s = (int)(n % kSlots);
        if (busy[s]) read_back(s);
        VkCommandBuffer c = cb[s];
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(c, &bi);
        for (int k = 0; k < 2; k++) {
            barrier(c);
            VkImageBlit blit{};
            blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            blit.srcOffsets[1] = {(int32_t)kW, (int32_t)(k ? kH : kH * 55 / 100), 1};
            blit.dstOffsets[1] = {(int32_t)w[k], (int32_t)h[k], 1};
            vkCmdBlitImage(c, source, VK_IMAGE_LAYOUT_GENERAL, img[k], VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                           VK_FILTER_LINEAR);
            barrier(c);
            VkBufferImageCopy cp{};
            cp.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            cp.imageExtent = {w[k], h[k], 1};
            vkCmdCopyImageToBuffer(c, img[k], VK_IMAGE_LAYOUT_GENERAL, buf[k][s], 1, &cp);
        }
        barrier(c);
        vkEndCommandBuffer(c);
        VkCommandBufferSubmitInfo cs{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        cs.commandBuffer = c;
        VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cs;
        vk_queue_guard queue;
        g_vk.queue_submit2(g_vk.queue, 1, &si, fence[s]);
        busy[s] = true;
    }
};

void BM_BareBlitCopyMap(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    present();
    renderer_sync();
    const std::string out = std::string(kShm) + "_bare.raw";
    auto *bare = new bare_capture(out);
    uint64_t frame = 0;
    for (auto _ : state) {
        bare->frame(texture().backend->image, frame++);
        if (frame % kRecordFrames) continue;
        state.PauseTiming();
        delete bare;
        bare = new bare_capture(out);
        state.ResumeTiming();
    }
    delete bare;
    std::remove(out.c_str());
}
BENCHMARK(BM_BareBlitCopyMap)->Unit(benchmark::kMicrosecond);

// Frames with 20 ms of the game's own work: the present interval's 99th
// percentile with the pacer on and off.
void BM_PresentIntervalP99(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    tools({{"TOLVENAR_PACE", state.range(0) ? "1" : "0"}}, false);
    std::vector<double> intervals;
    uint64_t last = 0;
    for (auto _ : state) {
        const uint64_t until = plat_now_ns() + 20000000ull;
        while (plat_now_ns() < until) {
        }
        present();
        const uint64_t now = plat_now_ns();
        if (last) intervals.push_back((double)(now - last) / 1e6);
        last = now;
    }
    std::sort(intervals.begin(), intervals.end());
    if (!intervals.empty()) state.counters["p99_ms"] = intervals[(intervals.size() * 99) / 100];
    state.counters["thirty"] = vk_pace_thirty();
    state.SetLabel(state.range(0) ? "pacer on" : "pacer off");
    tools({}, false);
}
BENCHMARK(BM_PresentIntervalP99)->Arg(0)->Arg(1)->Iterations(150)->Unit(benchmark::kMillisecond);

}  // namespace
