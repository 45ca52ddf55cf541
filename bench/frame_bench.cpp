// The frame path on lavapipe at 1920x1080, each against its plain peer in
// the same program: frame begin + end, and backend_present of a 1920x1080
// texture, against a bare Vulkan acquire / clear / present loop on the same
// swapchain (aim: 1.2x its CPU time) and against a bare loop that samples a
// texture of that size into the swapchain image with one triangle (aim: 2x
// its CPU time); loading the pipeline-cache file against a plain read of the
// same file; the exit's GPU and cache work against a write + fsync of the
// same bytes.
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

#include "bench/bench_vk.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// The size the window is asked for and the sampled texture's extent; the swapchain's real size is
// read back from g_vk.sc_width and g_vk.sc_height wherever the bare loops need it.
constexpr int kW = 1920, kH = 1080;
// One clear colour shared by the runtime's frame begin, the bare clear loop and the sampled
// texture's fill, so every path writes the same values.
const float kClear[4] = {0.2f, 0.4f, 0.6f, 1.0f};

// Every benchmark calls this first. The window setup runs once per process, and later calls only
// return the cached result.
bool frame_device()
{
    // A function-local static is initialised on the first call only, so the window is set up once
    // even though each benchmark calls frame_device.
    static bool up = [] {
        // A shown window would pace nothing here; hidden keeps the desktop
        // alone. Frames are still presented (not a deterministic run).
        setenv("TOLVENAR_HIDDEN", "1", 0);
        // Overwrite flag 0: a value already in the environment wins over these defaults, so a run
        // can pick another present mode or keep the SPIR-V cache.
        setenv("TOLVENAR_VK_PRESENT", "immediate", 0);
        // No shader cache in the current folder.
        setenv("TOLVENAR_VK_NO_SPIRV_CACHE", "1", 0);
        // The window is resized after it is made. SDL_SyncWindow then blocks until the pending
        // size change has been applied, so code that follows sees the 1920x1080 request settled.
        ui_window_init();
        SDL_SetWindowSize(ui_window(), kW, kH);
        SDL_SyncWindow(ui_window());
        return true;
    }();
    return up;
}

// The runtime side of the clear comparison: each iteration is one vk_frame_begin with kClear and
// one vk_frame_end with no texture.
void BM_FrameBeginEnd(benchmark::State &state)
{
    frame_device();
    for (auto _ : state) {
        if (!vk_frame_begin(kClear)) state.SkipWithError("no frame");
        vk_frame_end(nullptr);
    }
    // This runs after the timed loop, so waiting for the frames still queued is not counted. It
    // also leaves the device quiet for the next benchmark.
    renderer_sync();
    // The label shows the size the swapchain actually got, which can differ from kW x kH.
    state.SetLabel(std::to_string(g_vk.sc_width) + "x" + std::to_string(g_vk.sc_height));
}
BENCHMARK(BM_FrameBeginEnd)->Unit(benchmark::kMicrosecond);

// The plain peers' own objects: semaphores, one command buffer, a fence
// per frame (one frame in flight: all of them are reused).
struct bare_frame {
    // The pool must allow resetting single buffers, because the one command buffer is re-begun
    // every frame without an explicit reset.
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    // `acquired` is signalled by the acquire and waited on by the submit; `done` is signalled by
    // the submit and waited on by the present.
    VkSemaphore acquired = VK_NULL_HANDLE, done = VK_NULL_HANDLE;
    // Created unsignalled. Each run signals it through the submit, waits on it and resets it, so
    // it is unsignalled again before the next submit.
    VkFence fence = VK_NULL_HANDLE;

    // renderer_sync drains the runtime's own work before these objects are made. The queue lock is
    // then held from construction to destruction, so every submit and present of the bare loop
    // happens under vk_queue_lock.
    bare_frame()
    {
        renderer_sync();
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // RESET_COMMAND_BUFFER_BIT is what lets vkBeginCommandBuffer reset the buffer implicitly
        // each frame.
        pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pci.queueFamilyIndex = g_vk.queue_family;
        vkCreateCommandPool(g_vk.dev, &pci, nullptr, &pool);
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(g_vk.dev, &ai, &cb);
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        vkCreateSemaphore(g_vk.dev, &si, nullptr, &acquired);
        vkCreateSemaphore(g_vk.dev, &si, nullptr, &done);
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        vkCreateFence(g_vk.dev, &fi, nullptr, &fence);
        vk_queue_lock();
    }
    ~bare_frame()
    {
        // Waiting for the device before unlocking and destroying ensures no submitted frame still
        // uses the fence, semaphores or command buffer.
        vkDeviceWaitIdle(g_vk.dev);
        vk_queue_unlock();
        vkDestroyFence(g_vk.dev, fence, nullptr);
        vkDestroySemaphore(g_vk.dev, acquired, nullptr);
        vkDestroySemaphore(g_vk.dev, done, nullptr);
        vkDestroyCommandPool(g_vk.dev, pool, nullptr);
    }
    // A deliberately coarse barrier: all stages on both sides with broad memory masks. It covers
    // every layout change these loops make, at the cost of full serialisation. An old layout of
    // UNDEFINED discards the image's contents.
    void barrier(VkImage image, VkImageLayout from, VkImageLayout to) const
    {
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
    }
    /* One frame: acquire, record(index), submit, present, wait. */
    template <class F> void run(F record)
    {
        // The index comes from the acquire and tells `record` which swapchain image and view to
        // use this frame.
        uint32_t index = 0;
        vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        record(index);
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
        // The fence is attached to the submit, not the present. Waiting on it therefore covers the
        // GPU work of this frame.
        vkQueueSubmit(g_vk.queue, 1, &sub, fence);
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done;
        pi.swapchainCount = 1;
        pi.pSwapchains = &g_vk.swapchain;
        pi.pImageIndices = &index;
        vkQueuePresentKHR(g_vk.queue, &pi);
        // The CPU blocks until the frame's commands finish. This keeps exactly one frame in
        // flight, which is what makes reusing one command buffer and two semaphores valid, and
        // puts the GPU wait into the measured time.
        vkWaitForFences(g_vk.dev, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(g_vk.dev, 1, &fence);
    }
};

// The bare peer of BM_FrameBeginEnd: acquire, clear the whole swapchain image, present, on the
// same swapchain.
void BM_BareAcquireClearPresent(benchmark::State &state)
{
    frame_device();
    bare_frame f;
    for (auto _ : state) {
        f.run([&](uint32_t index) {
            const VkImage image = g_vk.sc_images[index];
            // Starting from UNDEFINED is fine because the clear overwrites the whole image.
            // Reading back the old contents is never needed.
            f.barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkClearColorValue c;
            std::memcpy(c.float32, kClear, sizeof kClear);
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(f.cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
            f.barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        });
    }
}
BENCHMARK(BM_BareAcquireClearPresent)->Unit(benchmark::kMicrosecond);

// A 1920x1080 RGBA8 texture object of the host's own, GPU-owned from its
// first present (its texels never come from guest memory).
void BM_BackendPresent(benchmark::State &state)
{
    frame_device();
    // Built once and reused by every run. Its address is what backend_present receives.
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
    // The peer draws no FPS overlay (on by default): neither does this.
    const uint8_t overlay = g_settings.fps_overlay;
    // The overlay setting is saved and put back after the loop, so benchmarks that follow see the
    // user's value.
    g_settings.fps_overlay = 0;
    // This first call happens before the timed loop, so building the present's pipelines is not
    // measured.
    backend_present(reinterpret_cast<uint64_t>(&texture)); // builds the present's pipelines
    for (auto _ : state) backend_present(reinterpret_cast<uint64_t>(&texture));
    renderer_sync();
    g_settings.fps_overlay = overlay;
}
BENCHMARK(BM_BackendPresent)->Unit(benchmark::kMicrosecond);

// The fair peer of backend_present: a bare loop that samples a 1920x1080
// RGBA8 texture into the swapchain image with one triangle (linear
// filtering, dynamic rendering), on the plain peers' objects.
const char kFullVs[] = R"(#version 450
layout(location = 0) out vec2 uv;
void main()
{
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Samples at the uv written by kFullVs. Vertex indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2),
// hence positions (-1,-1), (3,-1) and (-1,3): one triangle covering the whole viewport. Within the
// visible area, uv spans 0 to 1.
const char kSampleFs[] = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() { colour = texture(tex, uv); }
)";

// Owns every object of the sampling peer. The destructor frees them in reverse order of creation;
// the descriptor set goes with its pool.
struct sampled_texture {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    sampled_texture()
    {
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = VK_FORMAT_R8G8B8A8_UNORM;
        ci.extent = {kW, kH, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        // TRANSFER_DST is for the clear in fill, and SAMPLED is for the fragment shader's read in
        // draw.
        ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        // VMA_MEMORY_USAGE_AUTO leaves the choice of memory type to VMA based on the image's
        // usage.
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        vmaCreateImage(g_vk.vma, &ci, &ai, &image, &mem, nullptr);
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ci.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCreateImageView(g_vk.dev, &vi, nullptr, &view);
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        vkCreateSampler(g_vk.dev, &si, nullptr, &sampler);
        const VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = 1;
        li.pBindings = &b;
        vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &set_layout);
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pi.maxSets = 1;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &size;
        vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &pool);
        VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        dai.descriptorPool = pool;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &set_layout;
        vkAllocateDescriptorSets(g_vk.dev, &dai, &set);
        // The descriptor records SHADER_READ_ONLY_OPTIMAL, the layout fill leaves the image in. A
        // draw must therefore come after fill in submission order.
        const VkDescriptorImageInfo ii{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &ii;
        vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout;
        vkCreatePipelineLayout(g_vk.dev, &pli, nullptr, &layout);
        make_pipeline();
    }
    void make_pipeline()
    {
        // The GLSL is compiled at run time, in the constructor, outside any timed loop. Vulkan
        // allows the modules to be destroyed once the pipeline exists.
        const VkShaderModule vs = vk_compile_glsl(kFullVs, VK_STAGE_VERTEX, "bench full-screen vs");
        const VkShaderModule fs = vk_compile_glsl(kSampleFs, VK_STAGE_FRAGMENT, "bench sample fs");
        // The colour attachment format is the swapchain's, so the pipeline matches the
        // dynamic-rendering attachment in draw.
        pipeline = bench_graphics_pipeline({vs, fs, layout, g_vk.sc_format, VK_FORMAT_UNDEFINED, 0, 0, false});
        vkDestroyShaderModule(g_vk.dev, vs, nullptr);
        vkDestroyShaderModule(g_vk.dev, fs, nullptr);
    }
    ~sampled_texture()
    {
        vkDestroyPipeline(g_vk.dev, pipeline, nullptr);
        vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
        vkDestroyDescriptorPool(g_vk.dev, pool, nullptr);
        vkDestroyDescriptorSetLayout(g_vk.dev, set_layout, nullptr);
        vkDestroySampler(g_vk.dev, sampler, nullptr);
        vkDestroyImageView(g_vk.dev, view, nullptr);
        vmaDestroyImage(g_vk.vma, image, mem);
    }
    /* The texture's texels once, before the first frame samples them. */
    void fill(const bare_frame &f) const
    {
        // Recorded into the frame's command buffer ahead of that frame's draw. The final barrier
        // makes the cleared texels visible to the sampling that follows.
        f.barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue c;
        std::memcpy(c.float32, kClear, sizeof kClear);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(f.cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
        f.barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    void draw(const bare_frame &f, uint32_t index) const
    {
        const VkImage target = g_vk.sc_images[index];
        // UNDEFINED as the old layout, together with LOAD_OP_DONT_CARE, is enough here because the
        // single triangle writes every pixel of the render area.
        f.barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca.imageView = g_vk.sc_views[index];
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(f.cb, &ri);
        vkCmdBindPipeline(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkViewport vp{0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, 0, 1};
        vkCmdSetViewport(f.cb, 0, 1, &vp);
        // The scissor is the full render area, so nothing is clipped beyond the viewport.
        vkCmdSetScissor(f.cb, 0, 1, &ri.renderArea);
        vkCmdBindDescriptorSets(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        // Three vertices with no vertex buffer; the positions come from gl_VertexIndex in kFullVs.
        vkCmdDraw(f.cb, 3, 1, 0, 0);
        vkCmdEndRendering(f.cb);
        f.barrier(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    }
};

void BM_BareSampleTexturePresent(benchmark::State &state)
{
    frame_device();
    bare_frame f;
    sampled_texture t;
    // Only the first frame records fill before its draw; every later frame only draws.
    bool filled = false;
    for (auto _ : state) {
        f.run([&](uint32_t index) {
            if (!filled) t.fill(f), filled = true;
            t.draw(f, index);
        });
    }
}
BENCHMARK(BM_BareSampleTexturePresent)->Unit(benchmark::kMicrosecond);

// A cache file of some weight: the device's own data after a few pipelines.
struct cache_dir {
    // The temporary folder the process works in while the object lives; `old` is the folder to
    // return to.
    std::string path;
    std::string old;
    cache_dir()
    {
        char tmpl[] = "/tmp/tavo_frame_bench_XXXXXX";
        path = mkdtemp(tmpl);
        char cwd[4096];
        // If getcwd fails, "." is kept. The chdir back then stays in the temporary folder.
        old = getcwd(cwd, sizeof cwd) ? cwd : ".";
        // Aborting if chdir fails keeps the cache file from being written into the folder the
        // benchmark started in.
        if (chdir(path.c_str()) != 0) std::abort();
        unsetenv("TOLVENAR_HIDDEN");
        // Writes the device's current pipeline cache into the temporary folder, giving the load
        // and read benchmarks a real file.
        vk_pipeline_cache_save();
        setenv("TOLVENAR_HIDDEN", "1", 1);
    }
    ~cache_dir()
    {
        // Removes the file, then its cache folder, then the temporary folder after leaving it.
        // rmdir only succeeds on empty folders.
        std::remove(VK_PIPELINE_CACHE_FILE);
        rmdir((path + "/cache").c_str());
        if (chdir(old.c_str()) != 0) std::abort();
        rmdir(path.c_str());
    }
};

// Each iteration's load replaces g_vk.pcache. The destroy is outside the timing, so only the load
// is measured, and the handle kept at the start is put back after the loop.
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
    // The file size is read after the loop so the bytes-per-second figure and label use the file
    // the loop loaded.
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
    // The buffer is allocated once, outside the loop, so only open, read and close are timed.
    // Reads stop at VK_PIPELINE_CACHE_MAX bytes.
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
    // Each iteration drains the runtime's queue, waits for the device and saves the cache into the
    // temporary folder. With no frames in between, this mostly measures the save.
    frame_device();
    cache_dir dir;
    unsetenv("TOLVENAR_HIDDEN");
    for (auto _ : state) {
        vkq_drain();
        vk_device_wait();
        vk_pipeline_cache_save();
    }
    // Set back to "1" with overwrite, whatever value was in place before the benchmark.
    setenv("TOLVENAR_HIDDEN", "1", 1);
}
BENCHMARK(BM_ExitWork)->Unit(benchmark::kMicrosecond);

void BM_WriteFsyncSameBytes(benchmark::State &state)
{
    frame_device();
    size_t size = 0;
    // The usual two Vulkan calls: the first gets the size and the second fills the buffer. These
    // are the bytes the device would hand to a cache save.
    vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr);
    std::vector<uint8_t> data(size);
    vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data.data());
    char path[] = "/tmp/tavo_frame_bench_write_XXXXXX";
    // mkstemp only creates the file. Each iteration reopens it with O_TRUNC, so every write starts
    // from an empty file.
    const int tmp = mkstemp(path);
    if (tmp >= 0) close(tmp);
    for (auto _ : state) {
        const int fd = open(path, O_WRONLY | O_TRUNC);
        if (write(fd, data.data(), size) != (ssize_t)size) state.SkipWithError("short write");
        // fsync makes each iteration wait for the bytes to reach storage, matching the durability
        // a cache save is compared against.
        fsync(fd);
        close(fd);
    }
    unlink(path);
    state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_WriteFsyncSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
