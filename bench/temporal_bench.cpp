// The temporal path on lavapipe at 1280x720. GPU time of the prep pass and
// of the HUD composite against the plain present pass of the same frame
// (timestamp queries in one submission; the counters give milliseconds and
// the ratios to the present pass). CPU time of tmp_upscale (the upscaler
// itself is not counted: with no upscaler library the call records its own
// work and returns) against a bare recording of the same commands straight
// into the command buffer. And through the program, the demo's "temporal"
// scenario with upscaler fsr4lite: a frame's CPU time on the presenting
// thread on the temporal path (the FSR 4 library with the accumulating test
// models) against the spatial path of the same scenario (no model files).
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"
#if defined(TAVO_BENCH_FSR4) && defined(TAVO_BENCH_PROGRAM)
#include "tests/support/fsr4_fixture.h"
#include "tests/support/test_util.h"
#endif

namespace {

constexpr uint32_t kW = 1280, kH = 720;
constexpr uint32_t kStamps = 4;
constexpr uint32_t kIdentity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
const vk_present_push k_whole = {{0, 0, 0, 0}, {0, 0, 1, 1}};

bool device_ready()
{
    static const bool up = [] {
        setenv("TOLVENAR_HIDDEN", "1", 0);
        if (!g_vk.dev) ui_window_init();
        return g_vk.dev != VK_NULL_HANDLE;
    }();
    return up;
}

// A depth target of the frame: D32, sampled, in the general layout.
vk_tex_backend *depth_target()
{
    static vk_tex_backend d = [] {
        vk_tex_backend b{};
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = VK_FORMAT_D32_SFLOAT;
        ci.extent = {kW, kH, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &b.image, &b.mem, NULL));
        b.format = VK_FORMAT_D32_SFLOAT;
        b.image_type = VK_IMAGE_TYPE_2D;
        b.view_type = VK_IMAGE_VIEW_TYPE_2D;
        b.width = kW;
        b.height = kH;
        b.depth = b.layers = b.levels = b.samples = 1;
        b.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        vk_image_init_layout(vk_cmd(), b.image, b.aspect);
        return b;
    }();
    return &d;
}

tmp_camera still_camera()
{
    tmp_camera c{};
    const float V[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -5};
    const float P[16] = {1.2f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, -1.02f, -0.404f, 0, 0, -1, 0};
    std::memcpy(c.view, V, sizeof V);
    std::memcpy(c.proj, P, sizeof P);
    for (int r = 0; r < 4; r++)
        for (int col = 0; col < 4; col++) {
            float s = col == 3 ? P[r * 4 + 3] : 0.0f;
            for (int k = 0; k < 3; k++) s += P[r * 4 + k] * V[k * 4 + col];
            c.viewproj[r * 4 + col] = s;
        }
    c.valid = 1;
    return c;
}

double ms(uint64_t a, uint64_t b) { return (double)(b - a) * g_vk.props.limits.timestampPeriod / 1e6; }

void BM_TemporalPrepHudGpu720(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kStamps;
    VkQueryPool pool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateQueryPool(g_vk.dev, &qi, nullptr, &pool));
    // The game's image and the upscaled one stand in as post images.
    vk_tex_backend *source = vk_post_image(VK_POST_EASU_OUT, kW, kH);
    vk_tex_backend *window = vk_post_image(VK_POST_SMAA_EDGES, kW, kH);
    vk_tex_backend *hud_out = vk_post_image(VK_POST_HUD_OUT, kW, kH);
    const VkImageView source_view = vk_post_view(source);
    tmp_images_keep(kW, kH, kW, kH);
    tmp_prep_in in{};
    in.color = source_view;
    in.depth = depth_target();
    const tmp_camera cam = still_camera();
    in.m_valid = (uint8_t)tmp_reprojection(cam.viewproj, cam.viewproj, in.m);
    in.render_w = kW;
    in.render_h = kH;
    const VkImageView hud_in[3] = {tmp_images_get()->output.view, source_view, source_view};
    const float hud_push[8] = {1.0f / kW, 1.0f / kH, 0, 0, 0, 0, 0, 0};
    double present_ms = 0, prep_ms = 0, hud_ms = 0;
    for (auto _ : state) {
        VkCommandBuffer cb = vk_cmd();
        q_vkCmdResetQueryPool(cb, pool, 0, kStamps);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 0);
        vk_full_barrier(cb);
        vk_post_present_into(cb, source_view, vk_post_view(window), kW, kH, vk_default_sampler(1), &k_whole);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 1);
        tmp_prep_record(cb, &in);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 2);
        vk_post_pass(cb, "tmp_hud.frag", hud_in, 3, hud_out, hud_push, 0);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 3);
        vk_external_state_changed();
        renderer_flush();
        uint64_t t[kStamps] = {};
        VK_CHECK(vkGetQueryPoolResults(g_vk.dev, pool, 0, kStamps, sizeof t, t, sizeof t[0],
                                       VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
        present_ms += ms(t[0], t[1]);
        prep_ms += ms(t[1], t[2]);
        hud_ms += ms(t[2], t[3]);
        state.SetIterationTime((ms(t[0], t[3])) / 1e3);
    }
    const double n = (double)state.iterations();
    state.counters["present_ms"] = present_ms / n;
    state.counters["prep_ms"] = prep_ms / n;
    state.counters["hud_ms"] = hud_ms / n;
    state.counters["prep_x_present"] = present_ms > 0 ? prep_ms / present_ms : 0;
    state.counters["hud_x_present"] = present_ms > 0 ? hud_ms / present_ms : 0;
    vkDestroyQueryPool(g_vk.dev, pool, nullptr);
}
BENCHMARK(BM_TemporalPrepHudGpu720)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Flushes the recording every so many frames, outside the measurement.
constexpr int kFramesPerFlush = 64;

void BM_TemporalUpscaleCpu(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    vk_tex_backend *source = vk_post_image(VK_POST_EASU_OUT, kW, kH);
    const VkImageView source_view = vk_post_view(source);
    const tmp_camera cam = still_camera();
    const float jitter[2] = {0.25f, -0.125f};
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tmp_upscale(vk_cmd(), source, source_view, depth_target(), &cam, jitter, 1, 2 * kW, 2 * kH));
        if (++n % kFramesPerFlush == 0) {
            state.PauseTiming();
            renderer_flush();
            state.ResumeTiming();
        }
    }
    renderer_flush();
}
BENCHMARK(BM_TemporalUpscaleCpu)->Unit(benchmark::kMicrosecond);

// The peer: the prep pass's commands recorded bare, with a set written
// each frame as the prep pass does.
void BM_TemporalBareRecordingCpu(benchmark::State &state)
{
    if (!device_ready()) return state.SkipWithError("no Vulkan device");
    vk_tex_backend *source = vk_post_image(VK_POST_EASU_OUT, kW, kH);
    const VkImageView source_view = vk_post_view(source);
    tmp_images_keep(kW, kH, 2 * kW, 2 * kH);
    const tmp_images *t = tmp_images_get();
    const VkImageView depth = vk_image_view(depth_target(), VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT, 0, 1, 0, 1,
                                            kIdentity, VK_IMAGE_ASPECT_DEPTH_BIT);
    // The prep pipeline and layout exist after one prep pass.
    tmp_prep_in in{};
    in.color = source_view;
    in.depth = depth_target();
    in.render_w = kW;
    in.render_h = kH;
    tmp_prep_record(vk_cmd(), &in);
    VkDescriptorSetLayoutBinding b[4]{};
    for (uint32_t i = 0; i < 4; i++)
        b[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 4;
    li.pBindings = b;
    VkDescriptorSetLayout set_layout;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &set_layout));
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 112};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &set_layout;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VkPipelineLayout layout;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &layout));
    const VkImageView targets[4] = {t->color.view, t->motion.view, t->depth.view, t->reactive.view};
    const VkImageView inputs[4] = {source_view, depth, source_view, source_view};
    float push[28] = {};
    int n = 0;
    vkq_drain();
    for (auto _ : state) {
        VkCommandBuffer cb = vk_cmd();
        vk_full_barrier(cb);
        VkRenderingAttachmentInfo ca[4]{};
        for (int i = 0; i < 4; i++) {
            ca[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            ca[i].imageView = targets[i];
            ca[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        }
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {kW, kH}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 4;
        ri.pColorAttachments = ca;
        vkCmdBeginRendering(cb, &ri);
        const VkDescriptorSet set = vk_alloc_set(set_layout);
        VkDescriptorImageInfo ii[4]{};
        VkWriteDescriptorSet w[4]{};
        for (uint32_t i = 0; i < 4; i++) {
            ii[i] = {vk_default_sampler(0), inputs[i], VK_IMAGE_LAYOUT_GENERAL};
            w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w[i].dstSet = set;
            w[i].dstBinding = i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w[i].pImageInfo = &ii[i];
        }
        vkUpdateDescriptorSets(g_vk.dev, 4, w, 0, nullptr);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        const VkViewport vp{0, 0, (float)kW, (float)kH, 0, 1};
        vkCmdSetViewport(cb, 0, 1, &vp);
        vkCmdSetScissor(cb, 0, 1, &ri.renderArea);
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 112, push);
        vkCmdEndRendering(cb);
        vk_full_barrier(cb);
        if (++n % kFramesPerFlush == 0) {
            state.PauseTiming();
            renderer_flush();
            state.ResumeTiming();
        }
    }
    renderer_flush();
    vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, set_layout, nullptr);
}
BENCHMARK(BM_TemporalBareRecordingCpu)->Unit(benchmark::kMicrosecond);

#if defined(TAVO_BENCH_FSR4) && defined(TAVO_BENCH_PROGRAM)
// The scenario through the program, the render worker off (as the
// frame-timing scenario is run): the guest thread that submits also
// presents. Its CPU time comes from /proc (schedstat, nanoseconds), read
// while the program runs, at the moments the metrics file (flushed every
// 30 frames on the presenting thread) shows frames kFrom and kTo: their
// difference over the frames between is one frame's CPU time on the
// presenting thread, start-up and exit left out. Waits (for the software
// GPU's work at the present, among others) are not CPU time. The metrics
// file's present_ms of those frames (wall time of the present, waits
// included) is a counter. The camera stands still after frame 24.
constexpr int kFrom = 60, kTo = 120, kRunFrames = kTo + 2;

struct scenario_run {
    std::string failed;               // why the run gave no figures; empty when it did
    double cpu_ms = 0;                // per frame, the presenting thread
    std::vector<double> present_ms;   // per frame, from the metrics file
};

// The CPU time of the process's busiest thread whose name begins "guest "
// (the one that runs the game's main loop, submits and presents).
uint64_t guest_cpu_ns(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    uint64_t most = 0;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        if (tavo_test::read_file(t.path().string() + "/comm").rfind("guest ", 0) != 0) continue;
        const std::string stat = tavo_test::read_file(t.path().string() + "/schedstat");
        most = std::max<uint64_t>(most, std::strtoull(stat.c_str(), nullptr, 10));
    }
    return most;
}

// The metrics rows written so far: frame number and present_ms.
std::vector<std::pair<int, double>> metrics_rows(const std::string &path)
{
    std::vector<std::pair<int, double>> rows;
    std::istringstream in(tavo_test::read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] < '0' || line[0] > '9') continue;
        std::vector<double> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(std::atof(cell.c_str()));
        if (cells.size() > 5) rows.push_back({(int)cells[0], cells[5]});
    }
    return rows;
}

scenario_run run_scenario(bool temporal)
{
    scenario_run out;
    if (!std::getenv("TAVO_PACKAGE_DIR")) setenv("TAVO_PACKAGE_DIR", TAVO_BENCH_PACKAGE_DIR, 1);
    tavo_test::TempDir cwd, models;
    out.failed = temporal ? fsr4_fixture::write_lite(models.path, {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"},
                                                     fsr4_fixture::Picture::accumulate)
                          : "";
    if (!out.failed.empty()) return out;
    tavo_test::write_file(cwd.file("tavo.ini"), "upscaler=fsr4lite\nresolution=1\nfps_overlay=0\nantialias=off\n");
    const std::string metrics = cwd.file("metrics.csv");
    tavo_test::RunOptions opt;
    opt.cwd = cwd.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "temporal"}, {"TAVO_DEMO_FRAMES", std::to_string(kRunFrames)},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()}, {"TOLVENAR_WINDOW", "1280x720"},
                   {"SDL_VIDEO_DRIVER", "offscreen"}, {"TAVO_ASYNC_RENDER", "0"},
                   {"TAVO_METRICS", metrics}, {"PELLUM_FSR4_ASSET_DIR", models.path}};
    opt.unset_env = {"TOLVENAR_VK_VALIDATION", "TAVO_TMP_OFF", "PELLUM_FSR4_LIBRARY", "TAVO_DETERMINISTIC",
                     "TAVO_VSYNC_HZ"};
    const std::string log = cwd.file("log.txt");
    const pid_t pid =
        tavo_test::start({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt, log);
    out.failed = "the program did not start";
    if (pid <= 0) return out;
    uint64_t at_from = 0, at_to = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        const uint64_t cpu = guest_cpu_ns(pid);
        const std::vector<std::pair<int, double>> rows = metrics_rows(metrics);
        const int last = rows.empty() ? 0 : rows.back().first;
        if (!at_from && last >= kFrom) at_from = cpu;
        if (!at_to && last >= kTo) at_to = cpu;
        usleep(1000);
    }
    const std::string err = tavo_test::read_file(log);
    out.failed = "the program ended with status " + std::to_string(status) + ": " + err.substr(err.size() > 400 ? err.size() - 400 : 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
    out.failed = "the metrics file did not reach frame " + std::to_string(kTo);
    if (!at_from || !at_to) return out;
    out.failed = temporal ? "no FSR 4 ready line" : "FSR 4 ready without model files";
    if ((err.find("[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready") != std::string::npos) != temporal) return out;
    out.failed.clear();
    out.cpu_ms = (double)(at_to - at_from) / 1e6 / (kTo - kFrom);
    for (const auto &r : metrics_rows(metrics))
        if (r.first > kFrom && r.first <= kTo) out.present_ms.push_back(r.second);
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Arg 0: the spatial path (no model files), 1: the temporal path (the FSR 4
// library with the accumulating test models: prep pass, the models' passes,
// HUD composite). The iteration time is one frame's CPU time on the
// presenting thread.
void BM_TemporalScenarioPresentingThreadCpu(benchmark::State &state)
{
    const bool temporal = state.range(0) != 0;
    std::vector<double> present;
    for (auto _ : state) {
        const scenario_run r = run_scenario(temporal);
        if (!r.failed.empty()) {
            state.SkipWithError(("the temporal scenario: " + r.failed).c_str());
            return;
        }
        state.SetIterationTime(r.cpu_ms / 1e3);
        present.push_back(median(r.present_ms));
    }
    state.counters["present_wall_ms"] = median(present);
    state.SetLabel(temporal ? "temporal (FSR 4 test models)" : "spatial (no model files)");
}
BENCHMARK(BM_TemporalScenarioPresentingThreadCpu)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
