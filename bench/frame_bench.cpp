// The frame path on lavapipe at 1920x1080, each against its plain peer in
// the same program: frame begin + end, and backend_present of a 1920x1080
// texture, against a bare Vulkan acquire / clear / present loop on the same
// swapchain (aims: 1.2x and 2x its CPU time); loading the pipeline-cache file
// against a plain read of the same file; the exit's GPU and cache work
// against a write + fsync of the same bytes.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

constexpr int kW = 1920, kH = 1080;
const float kClear[4] = {0.2f, 0.4f, 0.6f, 1.0f};

bool frame_device()
{
    static bool up = [] {
        // A shown window would pace nothing here; hidden keeps the desktop
        // alone. Frames are still presented (not a deterministic run).
        setenv("TOLVENAR_HIDDEN", "1", 0);
        setenv("TOLVENAR_VK_PRESENT", "immediate", 0);
        ui_window_init();
        SDL_SetWindowSize(ui_window(), kW, kH);
        SDL_SyncWindow(ui_window());
        return true;
    }();
    return up;
}

void BM_FrameBeginEnd(benchmark::State &state)
{
    frame_device();
    for (auto _ : state) {
        if (!vk_frame_begin(kClear)) state.SkipWithError("no frame");
        vk_frame_end(nullptr);
    }
    renderer_sync();
    state.SetLabel(std::to_string(g_vk.sc_width) + "x" + std::to_string(g_vk.sc_height));
}
BENCHMARK(BM_FrameBeginEnd)->Unit(benchmark::kMicrosecond);

// The plain peer: own semaphores, one command buffer, a fence per frame.
void BM_BareAcquireClearPresent(benchmark::State &state)
{
    frame_device();
    renderer_sync();
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = g_vk.queue_family;
    VkCommandPool pool;
    vkCreateCommandPool(g_vk.dev, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(g_vk.dev, &ai, &cb);
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore acquired, done;
    vkCreateSemaphore(g_vk.dev, &si, nullptr, &acquired);
    vkCreateSemaphore(g_vk.dev, &si, nullptr, &done);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    vkCreateFence(g_vk.dev, &fi, nullptr, &fence);
    auto barrier = [&](VkImage image, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &b);
    };
    vk_queue_lock();
    for (auto _ : state) {
        uint32_t index = 0;
        vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        const VkImage image = g_vk.sc_images[index];
        barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue c;
        std::memcpy(c.float32, kClear, sizeof kClear);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
        barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        vkEndCommandBuffer(cb);
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo sub{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        sub.waitSemaphoreCount = 1;
        sub.pWaitSemaphores = &acquired;
        sub.pWaitDstStageMask = &stage;
        sub.commandBufferCount = 1;
        sub.pCommandBuffers = &cb;
        sub.signalSemaphoreCount = 1;
        sub.pSignalSemaphores = &done;
        vkQueueSubmit(g_vk.queue, 1, &sub, fence);
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done;
        pi.swapchainCount = 1;
        pi.pSwapchains = &g_vk.swapchain;
        pi.pImageIndices = &index;
        vkQueuePresentKHR(g_vk.queue, &pi);
        // One frame in flight: the command buffer and semaphores are reused.
        vkWaitForFences(g_vk.dev, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(g_vk.dev, 1, &fence);
    }
    vkDeviceWaitIdle(g_vk.dev);
    vk_queue_unlock();
    vkDestroyFence(g_vk.dev, fence, nullptr);
    vkDestroySemaphore(g_vk.dev, acquired, nullptr);
    vkDestroySemaphore(g_vk.dev, done, nullptr);
    vkDestroyCommandPool(g_vk.dev, pool, nullptr);
}
BENCHMARK(BM_BareAcquireClearPresent)->Unit(benchmark::kMicrosecond);

// A 1920x1080 RGBA8 texture object of the host's own, GPU-owned from its
// first present (its texels never come from guest memory).
void BM_BackendPresent(benchmark::State &state)
{
    frame_device();
    static nvn_texture texture = [] {
        nvn_texture t{};
        t.target = 1; // 2D
        t.format = 37; // RGBA8
        t.width = kW;
        t.height = kH;
        t.depth = t.levels = 1;
        t.swizzle[0] = 2;
        t.swizzle[1] = 3;
        t.swizzle[2] = 4;
        t.swizzle[3] = 5;
        return t;
    }();
    for (auto _ : state) backend_present(reinterpret_cast<uint64_t>(&texture));
    renderer_sync();
}
BENCHMARK(BM_BackendPresent)->Unit(benchmark::kMicrosecond);

// A cache file of some weight: the device's own data after a few pipelines.
struct cache_dir {
    std::string path;
    std::string old;
    cache_dir()
    {
        char tmpl[] = "/tmp/tavo_frame_bench_XXXXXX";
        path = mkdtemp(tmpl);
        char cwd[4096];
        old = getcwd(cwd, sizeof cwd) ? cwd : ".";
        if (chdir(path.c_str()) != 0) std::abort();
        unsetenv("TOLVENAR_HIDDEN");
        vk_pipeline_cache_save();
        setenv("TOLVENAR_HIDDEN", "1", 1);
    }
    ~cache_dir()
    {
        std::remove(VK_PIPELINE_CACHE_FILE);
        rmdir((path + "/cache").c_str());
        if (chdir(old.c_str()) != 0) std::abort();
        rmdir(path.c_str());
    }
};

void BM_CacheLoad(benchmark::State &state)
{
    frame_device();
    cache_dir dir;
    const VkPipelineCache kept = g_vk.pcache;
    for (auto _ : state) {
        vk_pipeline_cache_load();
        state.PauseTiming();
        vkDestroyPipelineCache(g_vk.dev, g_vk.pcache, nullptr);
        state.ResumeTiming();
    }
    g_vk.pcache = kept;
    FILE *f = std::fopen(VK_PIPELINE_CACHE_FILE, "rb");
    long size = 0;
    if (f && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (f) std::fclose(f);
    state.SetBytesProcessed(state.iterations() * size);
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMicrosecond);

void BM_CachePlainRead(benchmark::State &state)
{
    frame_device();
    cache_dir dir;
    std::vector<uint8_t> buf(VK_PIPELINE_CACHE_MAX);
    long size = 0;
    for (auto _ : state) {
        FILE *f = std::fopen(VK_PIPELINE_CACHE_FILE, "rb");
        size = f ? (long)std::fread(buf.data(), 1, buf.size(), f) : 0;
        if (f) std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_CachePlainRead)->Unit(benchmark::kMicrosecond);

// What an exit does after the last frame: drain, device wait, cache save.
void BM_ExitWork(benchmark::State &state)
{
    frame_device();
    cache_dir dir;
    unsetenv("TOLVENAR_HIDDEN");
    for (auto _ : state) {
        vkq_drain();
        vk_device_wait();
        vk_pipeline_cache_save();
    }
    setenv("TOLVENAR_HIDDEN", "1", 1);
}
BENCHMARK(BM_ExitWork)->Unit(benchmark::kMicrosecond);

void BM_WriteFsyncSameBytes(benchmark::State &state)
{
    frame_device();
    size_t size = 0;
    vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr);
    std::vector<uint8_t> data(size);
    vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data.data());
    char path[] = "/tmp/tavo_frame_bench_write_XXXXXX";
    const int tmp = mkstemp(path);
    if (tmp >= 0) close(tmp);
    for (auto _ : state) {
        const int fd = open(path, O_WRONLY | O_TRUNC);
        if (write(fd, data.data(), size) != (ssize_t)size) state.SkipWithError("short write");
        fsync(fd);
        close(fd);
    }
    unlink(path);
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_WriteFsyncSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
