// The headline pair: the demo's tour scene frame (256 pillars, the
// backdrop and the HUD at 640x360, upscaled to a 1280x720 window by FSR 1,
// presented) through the whole program against a bare Vulkan program that
// draws the same scene. Measured: the process's CPU time per presented
// frame (every thread, the driver's too), median and 99th percentile over
// the same number of scene frames after the same warm-up (aim: 1.5x).
//
// The program runs the demo's tour in a child folder (the FPS overlay off,
// FSR 1 without SMAA) with a preloaded clock that notes the CPU time at
// every present (frame_clock_shim.c). The bare program is a child of this
// program on the device and swapchain the runtime makes for such a window,
// with objects of its own: the three game shaders as the runtime made them
// (read from the program run's cache/spirv.pack), the runtime's own words
// for EASU, RCAS and the present pass, the same images, formats, textures,
// samplers and uniform values, the vertices the tour's own code writes for
// each present (tour_scene.c), the same draws one by one in the same
// passes, then EASU, RCAS and the present pass into the swapchain image.
// It takes none of the program's shortcuts it could not take either, and
// skips nothing the program must do to draw the frame; what it does not do
// is what the console layer adds (recording and interpreting command lists,
// state filtering, copying guest data, texture change checks, pacing).
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_child.h"
#include "bench/bench_vk.h"
#include "demo/gamelib/scenarios/tour_scene.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

#if defined(TAVO_BENCH_PROGRAM) && defined(TAVO_FRAME_CLOCK_LIB)

namespace {

constexpr uint32_t kOutW = 1280, kOutH = 720;
constexpr int kWarmFrames = 30, kMeasuredFrames = 200;
constexpr int kMovieSkipAt = 3; /* the tour's movie ends when A is pressed */
constexpr uint32_t kButtonSize = 64;
constexpr float kRcasSharpness = 0.9f; /* FSR 1's default */
constexpr int kInFlight = 2;
constexpr uint32_t kScaleRows = 129;
constexpr const char *kRuntimeClock = "runtime_clock.txt";
constexpr const char *kBareClock = "bare_clock.txt";

/* ---- the frames both programs presented ---- */

struct frame_stats {
    double median_ms = 0, p99_ms = 0;
    size_t frames = 0;
};

// CPU time between `count` presents after the first `skip`.
frame_stats stats_of(const std::string &path, size_t skip, size_t count)
{
    std::vector<unsigned long long> cpu;
    std::ifstream in(path);
    for (unsigned long long c = 0, wall = 0; in >> c >> wall;) cpu.push_back(c);
    frame_stats s;
    if (cpu.size() < skip + count + 1) return s;
    std::vector<double> d;
    for (size_t i = skip + 1; i <= skip + count; i++) d.push_back((double)(cpu[i] - cpu[i - 1]) / 1e6);
    std::sort(d.begin(), d.end());
    s.median_ms = d[d.size() / 2];
    s.p99_ms = d[std::min(d.size() - 1, d.size() * 99 / 100)];
    s.frames = d.size();
    return s;
}

std::string clock_env(const std::string &dir, const char *file)
{
    return "TAVO_FRAME_CLOCK=" + dir + "/" + file;
}

// The program's run: its folder (with its SPIR-V pack, which the bare
// program reads; removed when this program ends) and the present the scene
// began at; the folder is empty when the run failed.
struct program_run {
    std::string dir, made;
    int scene_from = 0;
    ~program_run()
    {
        std::error_code ec;
        if (!made.empty()) std::filesystem::remove_all(made, ec);
    }
};

// Runs the program once into `out`.
void run_program(program_run &out)
{
    const std::string dir = out.made = bench_fresh_dir();
    std::ofstream(dir + "/tavo.ini") << "fps_overlay = 0\nshow_fps = 0\nupscaler = fsr\nantialias = off\n";
    std::filesystem::create_directories(dir + "/build");
    const int frames = 8 + kWarmFrames + kMeasuredFrames + 8;
    // TAVO_PACKAGE_DIR may name another build's package (a before and after).
    const char *other = std::getenv("TAVO_PACKAGE_DIR");
    const std::string pkg = other && *other ? other : TAVO_BENCH_PACKAGE_DIR;
    const int rc = bench_spawn({pkg + "/build/tavo", pkg + "/targets"},
                               {"TAVO_DEMO_SCENARIO=tour", "TOLVENAR_DATA_ROOT=" + pkg,
                                "TOLVENAR_WINDOW=" + std::to_string(kOutW) + "x" + std::to_string(kOutH),
                                "TAVO_DEMO_FRAMES=" + std::to_string(frames),
                                "TOLVENAR_INPUT=" + std::to_string(kMovieSkipAt) + ":A:2",
                                std::string("LD_PRELOAD=") + TAVO_FRAME_CLOCK_LIB, clock_env(dir, kRuntimeClock),
                                "TOLVENAR_HIDDEN", "TOLVENAR_VK_NO_SPIRV_CACHE", "TOLVENAR_SYNC_SHADERS",
                                "TAVO_DETERMINISTIC", "TOLVENAR_VK_VALIDATION", "TOLVENAR_GAME_LIB"},
                               dir, "runtime.log");
    std::ifstream log(dir + "/runtime.log");
    for (std::string line; std::getline(log, line);)
        if (std::sscanf(line.c_str(), "[demo] tour: scene from present %d", &out.scene_from) == 1) break;
    if (rc == 0 && out.scene_from > 0) out.dir = dir;
}

const program_run &runtime_run()
{
    static program_run r;
    static const bool ran = (run_program(r), true);
    (void)ran;
    return r;
}

void report(benchmark::State &state, const frame_stats &s)
{
    if (!s.frames) {
        state.SkipWithError("the run failed (see the logs in its folder)");
        return;
    }
    state.SetIterationTime(s.median_ms / 1e3);
    state.counters["median_ms"] = s.median_ms;
    state.counters["p99_ms"] = s.p99_ms;
    state.counters["frames"] = (double)s.frames;
}

void BM_TourSceneFrameProgram(benchmark::State &state)
{
    const program_run &r = runtime_run();
    for (auto _ : state) {
        // Presents before the scene's first, then the warm-up.
        const size_t skip = (size_t)(r.scene_from - 1 + kWarmFrames);
        report(state, r.dir.empty() ? frame_stats{} : stats_of(r.dir + "/" + kRuntimeClock, skip, kMeasuredFrames));
    }
}
BENCHMARK(BM_TourSceneFrameProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TourSceneFrameBare(benchmark::State &state)
{
    const program_run &r = runtime_run();
    for (auto _ : state) {
        if (r.dir.empty()) return state.SkipWithError("the program's run failed");
        const bench_results b = bench_child_run(
            "TourBareChild", "tour", r.dir,
            {"TOLVENAR_WINDOW=" + std::to_string(kOutW) + "x" + std::to_string(kOutH),
             std::string("LD_PRELOAD=") + TAVO_FRAME_CLOCK_LIB, clock_env(r.dir, kBareClock), "TOLVENAR_HIDDEN",
             "TOLVENAR_VK_VALIDATION"});
        report(state, b.count("frames") ? stats_of(r.dir + "/" + kBareClock, kWarmFrames, kMeasuredFrames)
                                        : frame_stats{});
    }
}
BENCHMARK(BM_TourSceneFrameBare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/* ---- the bare program (child side) ---- */

struct image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

image make_image(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect)
{
    image i;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &i.image, &i.mem, nullptr));
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = i.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &i.view));
    return i;
}

// Every write before it done and visible to everything after it; images in
// the general layout throughout, as the runtime keeps them.
void full_barrier(VkCommandBuffer cb) { bench_full_barrier(cb, vkCmdPipelineBarrier2); }

void to_layout(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}

VkShaderModule module_of(const uint32_t *words, size_t count)
{
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = count * 4;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    VK_CHECK(vkCreateShaderModule(g_vk.dev, &ci, nullptr, &m));
    return m;
}

VkShaderModule builtin_module(const char *name)
{
    size_t count = 0;
    const uint32_t *w = vk_builtin_spirv(name, &count);
    return w ? module_of(w, count) : VK_NULL_HANDLE;
}

// The game's modules of the program run: the vertex shader and the two
// fragment shaders (the one that samples a texture at binding 32).
struct game_shaders {
    VkShaderModule vs = VK_NULL_HANDLE, colour = VK_NULL_HANDLE, texel = VK_NULL_HANDLE;
};

game_shaders read_pack(void)
{
    game_shaders g;
    std::ifstream idx("cache/spirv.idx", std::ios::binary), pack("cache/spirv.pack", std::ios::binary);
    const std::string p((std::istreambuf_iterator<char>(pack)), std::istreambuf_iterator<char>());
    for (spirv_index_entry e; idx.read(reinterpret_cast<char *>(&e), sizeof e);) {
        if (e.offset + e.length > p.size() || e.length < 20 || e.length % 4) continue;
        std::vector<uint32_t> w(e.length / 4);
        std::memcpy(w.data(), p.data() + e.offset, e.length);
        vk_binding_entry b[16];
        const uint32_t n = vk_reflect(w.data(), w.size(), b, 16);
        bool sampler = false;
        for (uint32_t i = 0; i < n; i++) sampler = sampler || b[i].binding == 32;
        // OpEntryPoint (15): its first operand is the execution model (0 vertex).
        bool vertex = false;
        for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
            if ((w[i] & 0xffff) == 15) {
                vertex = w[i + 1] == 0;
                break;
            }
            i += w[i] >> 16;
        }
        VkShaderModule m = module_of(w.data(), w.size());
        (vertex ? g.vs : sampler ? g.texel : g.colour) = m;
    }
    return g;
}

VkDescriptorSetLayout set_layout(const VkDescriptorSetLayoutBinding *b, uint32_t n)
{
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = n;
    li.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &l));
    return l;
}

VkPipelineLayout pipeline_layout(const VkDescriptorSetLayout *sets, uint32_t n, VkShaderStageFlags push_stages)
{
    const VkPushConstantRange pr{push_stages, 0, 32};
    VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = n;
    pl.pSetLayouts = sets;
    pl.pushConstantRangeCount = push_stages ? 1 : 0;
    pl.pPushConstantRanges = &pr;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pl, nullptr, &l));
    return l;
}

// The bare program's objects, made once before its first frame.
struct bare_scene {
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    image colour, depth, pattern, button, easu, rcas;
    VkSampler nearest = VK_NULL_HANDLE, linear = VK_NULL_HANDLE;
    bench_host_buffer uniforms, vertices[kInFlight];
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout empty = VK_NULL_HANDLE, game_set = VK_NULL_HANDLE, post_set = VK_NULL_HANDLE;
    VkPipelineLayout game_layout = VK_NULL_HANDLE, post_layout = VK_NULL_HANDLE, present_layout = VK_NULL_HANDLE;
    VkDescriptorSet colour_set = VK_NULL_HANDLE, pattern_set = VK_NULL_HANDLE, button_set = VK_NULL_HANDLE;
    VkDescriptorSet easu_in = VK_NULL_HANDLE, rcas_in = VK_NULL_HANDLE, present_in = VK_NULL_HANDLE;
    VkPipeline colour_depth = VK_NULL_HANDLE, texel_depth = VK_NULL_HANDLE, colour_flat = VK_NULL_HANDLE,
               texel_flat = VK_NULL_HANDLE, easu_pipe = VK_NULL_HANDLE, rcas_pipe = VK_NULL_HANDLE,
               present_pipe = VK_NULL_HANDLE;
};

VkDescriptorSet alloc_set(const bare_scene &s, VkDescriptorSetLayout layout)
{
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = s.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, &set));
    return set;
}

// Set 1 of a game draw: the resolution-scale rows (18), the tint (19) and
// the texture of slot 0 (32).
VkDescriptorSet game_set_of(const bare_scene &s, const image *texture)
{
    const VkDescriptorSet set = alloc_set(s, s.game_set);
    const VkDescriptorBufferInfo scale{s.uniforms.buffer, 0, kScaleRows * 16}, tint{s.uniforms.buffer, 4096, 32};
    const VkDescriptorImageInfo ii{s.nearest, texture ? texture->view : s.pattern.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w[3] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                 {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    const uint32_t bindings[3] = {18, 19, 32};
    for (int i = 0; i < 3; i++) {
        w[i].dstSet = set;
        w[i].dstBinding = bindings[i];
        w[i].descriptorCount = 1;
        w[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    }
    w[0].pBufferInfo = &scale;
    w[1].pBufferInfo = &tint;
    w[2].pImageInfo = &ii;
    vkUpdateDescriptorSets(g_vk.dev, 3, w, 0, nullptr);
    return set;
}

VkDescriptorSet sampled_set(const bare_scene &s, VkDescriptorSetLayout layout, VkImageView view, uint32_t bindings)
{
    const VkDescriptorSet set = alloc_set(s, layout);
    VkDescriptorImageInfo ii[3];
    VkWriteDescriptorSet w[3];
    for (uint32_t i = 0; i < bindings; i++) {
        ii[i] = {s.linear, view, VK_IMAGE_LAYOUT_GENERAL};
        w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    vkUpdateDescriptorSets(g_vk.dev, bindings, w, 0, nullptr);
    return set;
}

VkSampler sampler_of(VkFilter filter)
{
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = filter;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.25f;
    VkSampler smp = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, nullptr, &smp));
    return smp;
}

// The pattern's texels as the tour writes them, the button white, both
// copied in with one submission; every image then in the general layout.
void fill_images(bare_scene &s, VkCommandBuffer cb)
{
    const uint64_t pattern_bytes = (uint64_t)TOUR_W * TOUR_H * 4, button_bytes = kButtonSize * kButtonSize * 4;
    bench_host_buffer staging = bench_mapped_buffer(pattern_bytes + button_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    for (uint32_t y = 0, i = 0; y < TOUR_H; y++)
        for (uint32_t x = 0; x < TOUR_W; x++, i += 4) {
            const uint8_t px[4] = {(uint8_t)(x * 5), (uint8_t)(y * 3), (uint8_t)((x ^ y) * 7), 255};
            std::memcpy(staging.mapped + i, px, 4);
        }
    std::memset(staging.mapped + pattern_bytes, 0xff, button_bytes);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &bi);
    for (const image *i : {&s.colour, &s.pattern, &s.button, &s.easu, &s.rcas})
        to_layout(cb, i->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    to_layout(cb, s.depth.image, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
              VK_IMAGE_LAYOUT_GENERAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {TOUR_W, TOUR_H, 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, s.pattern.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    c.bufferOffset = pattern_bytes;
    c.imageExtent = {kButtonSize, kButtonSize, 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, s.button.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    full_barrier(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo sub{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    sub.commandBufferCount = 1;
    sub.pCommandBuffers = &cb;
    VK_CHECK(vkQueueSubmit(g_vk.queue, 1, &sub, VK_NULL_HANDLE));
    vkQueueWaitIdle(g_vk.queue);
    vmaDestroyBuffer(g_vk.vma, staging.buffer, staging.mem);
}

// The resolution-scale rows at their defaults (no scaling: render target
// and texture slots at scale 1, no box remap) and a tint of strength 0.
void fill_uniforms(bare_scene &s)
{
    float *rows = reinterpret_cast<float *>(s.uniforms.mapped);
    for (uint32_t r = 0; r < kScaleRows; r++) {
        rows[4 * r] = rows[4 * r + 1] = 1.0f;
        rows[4 * r + 2] = rows[4 * r + 3] = 0.0f;
    }
    std::memset(s.uniforms.mapped + 4096, 0, 32);
}

void make_scene(bare_scene &s, VkCommandBuffer cb)
{
    const game_shaders g = read_pack();
    if (!g.vs || !g.colour || !g.texel) {
        std::fprintf(stderr, "tour bench: the pack lacks the tour's shaders\n");
        std::_Exit(2);
    }
    const VkFormat rgba8 = VK_FORMAT_R8G8B8A8_UNORM;
    const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const VkImageUsageFlags target = sampled | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    s.depth_format = vk_depth24_stencil8();
    s.colour = make_image(TOUR_W, TOUR_H, rgba8, target, VK_IMAGE_ASPECT_COLOR_BIT);
    s.depth = make_image(TOUR_W, TOUR_H, s.depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    s.pattern = make_image(TOUR_W, TOUR_H, rgba8, sampled, VK_IMAGE_ASPECT_COLOR_BIT);
    s.button = make_image(kButtonSize, kButtonSize, rgba8, sampled, VK_IMAGE_ASPECT_COLOR_BIT);
    s.easu = make_image(kOutW, kOutH, rgba8, target, VK_IMAGE_ASPECT_COLOR_BIT);
    s.rcas = make_image(kOutW, kOutH, rgba8, target, VK_IMAGE_ASPECT_COLOR_BIT);
    s.nearest = sampler_of(VK_FILTER_NEAREST);
    s.linear = sampler_of(VK_FILTER_LINEAR);
    s.uniforms = bench_mapped_buffer(8192, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    fill_uniforms(s);
    const uint64_t vertex_bytes = (uint64_t)(TOUR_PILLARS + 1 + TOUR_HUD_RECTS) * TOUR_RECT_VERTICES * TOUR_VERTEX_BYTES;
    for (bench_host_buffer &v : s.vertices) {
        v = bench_mapped_buffer(vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        tour_hud_write(kButtonSize, reinterpret_cast<float *>(v.mapped) +
                                        (TOUR_PILLARS + 1) * TOUR_RECT_VERTICES * TOUR_VERTEX_FLOATS);
    }
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16}};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = 8;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &s.pool));
    const VkShaderStageFlags fs = VK_SHADER_STAGE_FRAGMENT_BIT;
    const VkDescriptorSetLayoutBinding game_b[3] = {{18, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, fs, nullptr},
                                                    {19, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, fs, nullptr},
                                                    {32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr}};
    const VkDescriptorSetLayoutBinding post_b[3] = {{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr},
                                                    {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr},
                                                    {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr}};
    s.empty = set_layout(nullptr, 0);
    s.game_set = set_layout(game_b, 3);
    s.post_set = set_layout(post_b, 3);
    const VkDescriptorSetLayout game_sets[2] = {s.empty, s.game_set};
    s.game_layout = pipeline_layout(game_sets, 2, 0);
    s.post_layout = pipeline_layout(&s.post_set, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    s.present_layout = pipeline_layout(&s.post_set, 1, VK_SHADER_STAGE_VERTEX_BIT);
    s.colour_set = game_set_of(s, nullptr);
    s.pattern_set = game_set_of(s, &s.pattern);
    s.button_set = game_set_of(s, &s.button);
    s.easu_in = sampled_set(s, s.post_set, s.colour.view, 3);
    s.rcas_in = sampled_set(s, s.post_set, s.easu.view, 3);
    s.present_in = sampled_set(s, s.post_set, s.rcas.view, 3);
    bench_pipeline_desc d{g.vs, g.colour, s.game_layout, rgba8, s.depth_format, TOUR_VERTEX_BYTES, 2, true};
    s.colour_depth = bench_graphics_pipeline(d);
    d.fs = g.texel;
    s.texel_depth = bench_graphics_pipeline(d);
    d.depth = VK_FORMAT_UNDEFINED;
    d.depth_test = false;
    s.texel_flat = bench_graphics_pipeline(d);
    d.fs = g.colour;
    s.colour_flat = bench_graphics_pipeline(d);
    const VkShaderModule post_vs = builtin_module("post.vert");
    const VkFormat none = VK_FORMAT_UNDEFINED;
    s.easu_pipe =
        bench_graphics_pipeline({post_vs, builtin_module("easu.frag"), s.post_layout, rgba8, none, 0, 0, false});
    s.rcas_pipe =
        bench_graphics_pipeline({post_vs, builtin_module("rcas.frag"), s.post_layout, rgba8, none, 0, 0, false});
    s.present_pipe = bench_graphics_pipeline({builtin_module("present.vert"), builtin_module("present.frag"),
                                              s.present_layout, g_vk.sc_format, none, 0, 0, false});
    fill_images(s, cb);
}

// Game passes take the runtime's flipped viewport (the game's clip space
// has y up); post passes and the present pass an upright one.
void begin_pass(VkCommandBuffer cb, VkImageView colour, VkImageView depth, uint32_t w, uint32_t h,
                VkAttachmentLoadOp load, const float clear[4], bool game = false)
{
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = colour;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = load;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (clear) std::memcpy(ca.clearValue.color.float32, clear, 16);
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    da.imageView = depth;
    da.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    da.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    da.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    ri.pDepthAttachment = depth ? &da : nullptr;
    ri.pStencilAttachment = depth ? &da : nullptr;
    vkCmdBeginRendering(cb, &ri);
    const VkViewport vp{0, game ? (float)h : 0.0f, (float)w, game ? -(float)h : (float)h, 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &ri.renderArea);
}

// The scene: the pillars in the tour's order (plain ones, then the
// textured ones), the backdrop, then the HUD without the depth target.
void record_scene(const bare_scene &s, VkCommandBuffer cb, VkBuffer vertices)
{
    begin_pass(cb, s.colour.view, s.depth.view, TOUR_W, TOUR_H, VK_ATTACHMENT_LOAD_OP_CLEAR, k_tour_background, true);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices, &zero);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.colour_depth);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.game_layout, 1, 1, &s.colour_set, 0, nullptr);
    for (int i = 0; i < TOUR_PILLARS; i++)
        if (!tour_textured(i)) vkCmdDraw(cb, TOUR_RECT_VERTICES, 1, TOUR_RECT_VERTICES * i, 0);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.texel_depth);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.game_layout, 1, 1, &s.pattern_set, 0, nullptr);
    for (int i = 0; i < TOUR_PILLARS; i++)
        if (tour_textured(i)) vkCmdDraw(cb, TOUR_RECT_VERTICES, 1, TOUR_RECT_VERTICES * i, 0);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.colour_depth);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.game_layout, 1, 1, &s.colour_set, 0, nullptr);
    vkCmdDraw(cb, TOUR_RECT_VERTICES, 1, TOUR_RECT_VERTICES * TOUR_PILLARS, 0);
    vkCmdEndRendering(cb);
    full_barrier(cb);
    const uint32_t hud = TOUR_RECT_VERTICES * (TOUR_PILLARS + 1);
    begin_pass(cb, s.colour.view, VK_NULL_HANDLE, TOUR_W, TOUR_H, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.colour_flat);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.game_layout, 1, 1, &s.colour_set, 0, nullptr);
    vkCmdDraw(cb, 2 * TOUR_RECT_VERTICES, 1, hud, 0);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.texel_flat);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.game_layout, 1, 1, &s.button_set, 0, nullptr);
    vkCmdDraw(cb, TOUR_RECT_VERTICES, 1, hud + 2 * TOUR_RECT_VERTICES, 0);
    vkCmdEndRendering(cb);
}

void post_pass(const bare_scene &s, VkCommandBuffer cb, VkPipeline pipe, VkDescriptorSet in, const image &out,
               const float push[8])
{
    full_barrier(cb);
    begin_pass(cb, out.view, VK_NULL_HANDLE, kOutW, kOutH, VK_ATTACHMENT_LOAD_OP_DONT_CARE, nullptr);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.post_layout, 0, 1, &in, 0, nullptr);
    vkCmdPushConstants(cb, s.post_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
}

// EASU and RCAS with the runtime's constants, then the present pass into
// the swapchain image (cleared, the picture over the whole window).
void record_present(const bare_scene &s, VkCommandBuffer cb, uint32_t index)
{
    const float sx = (float)TOUR_W / kOutW, sy = (float)TOUR_H / kOutH;
    const float easu[8] = {sx, sy, 0.5f * sx - 0.5f, 0.5f * sy - 0.5f, (float)TOUR_W, (float)TOUR_H, 0, 0};
    post_pass(s, cb, s.easu_pipe, s.easu_in, s.easu, easu);
    const float rcas[8] = {std::exp2(2.0f * kRcasSharpness - 2.0f), 0, 0, 0, (float)kOutW, (float)kOutH, 0, 0};
    post_pass(s, cb, s.rcas_pipe, s.rcas_in, s.rcas, rcas);
    full_barrier(cb);
    to_layout(cb, g_vk.sc_images[index], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    const float black[4] = {0, 0, 0, 1};
    begin_pass(cb, g_vk.sc_views[index], VK_NULL_HANDLE, g_vk.sc_width, g_vk.sc_height, VK_ATTACHMENT_LOAD_OP_CLEAR,
               black);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.present_pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.present_layout, 0, 1, &s.present_in, 0, nullptr);
    const float push[8] = {0, 0, 0, 0, 0, 0, 1, 1};  // upright, the whole picture
    vkCmdPushConstants(cb, s.present_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 32, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
    to_layout(cb, g_vk.sc_images[index], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
              VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

// Command buffers, semaphores and fences for the frames in flight.
struct frame_objects {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb[kInFlight + 1] = {};
    VkSemaphore acquired[kInFlight] = {}, done[kInFlight] = {};
    VkFence fence[kInFlight] = {};
    frame_objects()
    {
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pci.queueFamilyIndex = g_vk.queue_family;
        VK_CHECK(vkCreateCommandPool(g_vk.dev, &pci, nullptr, &pool));
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.commandBufferCount = kInFlight + 1;
        VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cb));
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        for (int i = 0; i < kInFlight; i++) {
            VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &acquired[i]));
            VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &done[i]));
            VK_CHECK(vkCreateFence(g_vk.dev, &fi, nullptr, &fence[i]));
        }
    }
};

// One frame: the tour's vertices for the present written where the frame's
// draws read them, the scene, the upscale and the present pass recorded,
// submitted and presented.
void bare_frame(const bare_scene &s, frame_objects &f, uint32_t present)
{
    const int k = (int)(present % kInFlight);
    VK_CHECK(vkWaitForFences(g_vk.dev, 1, &f.fence[k], VK_TRUE, UINT64_MAX));
    VK_CHECK(vkResetFences(g_vk.dev, 1, &f.fence[k]));
    uint32_t index = 0;
    VK_CHECK(vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, f.acquired[k], VK_NULL_HANDLE, &index));
    float camera[TOUR_CAMERA_FLOATS];
    float *v = reinterpret_cast<float *>(s.vertices[k].mapped);
    tour_scene_write(present, 0.0f, 0.0f, camera, v, v + TOUR_PILLARS * TOUR_RECT_VERTICES * TOUR_VERTEX_FLOATS);
    VkCommandBuffer cb = f.cb[k];
    VK_CHECK(vkResetCommandBuffer(cb, 0));
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    full_barrier(cb);
    record_scene(s, cb, s.vertices[k].buffer);
    record_present(s, cb, index);
    vkEndCommandBuffer(cb);
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo sub{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    sub.waitSemaphoreCount = 1;
    sub.pWaitSemaphores = &f.acquired[k];
    sub.pWaitDstStageMask = &stage;
    sub.commandBufferCount = 1;
    sub.pCommandBuffers = &cb;
    sub.signalSemaphoreCount = 1;
    sub.pSignalSemaphores = &f.done[k];
    VK_CHECK(vkQueueSubmit(g_vk.queue, 1, &sub, f.fence[k]));
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &f.done[k];
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_vk.swapchain;
    pi.pImageIndices = &index;
    vkQueuePresentKHR(g_vk.queue, &pi);
}

void BM_TourBareChild(benchmark::State &state)
{
    std::string mode;
    bench_child(&mode);
    ui_window_init();
    renderer_sync();
    vk_queue_lock();  // the queue is this program's alone from here
    frame_objects f;
    static bare_scene s;
    make_scene(s, f.cb[kInFlight]);
    const int frames = kWarmFrames + kMeasuredFrames + 1;
    for (auto _ : state)
        for (int p = 1; p <= frames; p++) bare_frame(s, f, (uint32_t)p);
    vkDeviceWaitIdle(g_vk.dev);
    bench_child_write({{"frames", (double)frames}});
    std::fflush(nullptr);
    std::_Exit(0);
}

const bool g_child_registered = [] {
    if (bench_in_child()) benchmark::RegisterBenchmark("TourBareChild", BM_TourBareChild)->Iterations(1);
    return true;
}();

}  // namespace

#endif
