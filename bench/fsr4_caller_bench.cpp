// The FSR 4 caller: what fsr4_record adds to the library's dispatch (the
// context check, the retirement list, the in-flight ring), and the frame that
// rebuilds the context for a new output size against the library's prepare
// alone. The real pellum_fsr4 with the tests' synthetic Lite model, on the
// runtime's device (lavapipe); only CPU time is measured: the GPU work of
// each batch is submitted and waited for outside the timed part.
#if defined(TAVO_BENCH_FSR4) && defined(TAVO_BENCH_PROGRAM)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "tests/support/fsr4_fixture.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kIdentity[4] = {0, 0, 0, 0};
constexpr int kBatch = 8;   // dispatches per submission (the ring's depth)

struct image_rec {
    vk_tex_backend b{};
    VkImageView view = VK_NULL_HANDLE;
};

struct caller_rig {
    bool ok = false;
    image_rec color, depth, motion, output[2];
};

void make(image_rec &r, uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage)
{
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    vmaCreateImage(g_vk.vma, &ci, &ai, &r.b.image, &r.b.mem, nullptr);
    r.b.format = format;
    r.b.image_type = VK_IMAGE_TYPE_2D;
    r.b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    r.b.width = w, r.b.height = h;
    r.b.depth = r.b.layers = r.b.levels = r.b.samples = 1;
    r.b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    r.view = vk_image_view(&r.b, VK_IMAGE_VIEW_TYPE_2D, format, 0, 1, 0, 1, kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
    vk_image_init_layout(vk_cmd(), r.b.image, r.b.aspect);
}

caller_rig &rig()
{
    static caller_rig r;
    static bool once = [] {
        setenv("TOLVENAR_HIDDEN", "1", 0);
        auto *models = new tavo_test::TempDir;
        if (!fsr4_fixture::write_lite(models->path, {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"}).empty())
            return true;
        setenv("PELLUM_FSR4_LIBRARY", TAVO_BENCH_PACKAGE_DIR "/build/" PELLUM_FSR4_LIBRARY_NAME, 1);
        setenv("PELLUM_FSR4_ASSET_DIR", models->path.c_str(), 1);
        ui_window_init();
        const VkImageUsageFlags in = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        make(r.color, 40, 24, VK_FORMAT_R8G8B8A8_UNORM, in);
        make(r.depth, 40, 24, VK_FORMAT_R32_SFLOAT, in);
        make(r.motion, 40, 24, VK_FORMAT_R16G16_SFLOAT, in);
        make(r.output[0], 64, 40, VK_FORMAT_R8G8B8A8_UNORM, in | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        make(r.output[1], 72, 48, VK_FORMAT_R8G8B8A8_UNORM, in | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        renderer_flush();
        r.ok = fsr4_available();
        return true;
    }();
    (void)once;
    return r;
}

DispatchDesc desc(caller_rig &r, int size)
{
    DispatchDesc d{};
    d.command_buffer = vk_cmd();
    d.color_image = r.color.b.image, d.color_view = r.color.view;
    d.depth_image = r.depth.b.image, d.depth_view = r.depth.view;
    d.motion_image = r.motion.b.image, d.motion_view = r.motion.view;
    d.render_width = d.depth_width = d.motion_width = 40;
    d.render_height = d.depth_height = d.motion_height = 24;
    d.output_image = r.output[size].b.image, d.output_view = r.output[size].view;
    d.output_width = r.output[size].b.width, d.output_height = r.output[size].b.height;
    d.sharpness = 0.3f;
    return d;
}

using clock_type = std::chrono::steady_clock;

// Runs `frame` kBatch times per iteration, timing only those calls; the
// batch's GPU work runs afterwards, untimed.
template <typename F> void batches(benchmark::State &state, F frame)
{
    for (auto _ : state) {
        vkq_drain();
        const auto t0 = clock_type::now();
        for (int i = 0; i < kBatch; i++) frame(i);
        const auto t1 = clock_type::now();
        renderer_flush();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / kBatch);
    }
}

void BM_Fsr4RecordFrame(benchmark::State &state)
{
    caller_rig &r = rig();
    if (!r.ok) return state.SkipWithError("no FSR 4 library or model");
    DispatchDesc d = desc(r, 0);
    fsr4_record(&d);   // builds the context outside the measurement
    renderer_flush();
    batches(state, [&](int) {
        d.command_buffer = vk_cmd();
        benchmark::DoNotOptimize(fsr4_record(&d));
    });
    state.SetLabel("fsr4_record, one frame (library dispatch included)");
}
BENCHMARK(BM_Fsr4RecordFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_Fsr4LibraryDispatch(benchmark::State &state)
{
    caller_rig &r = rig();
    if (!r.ok) return state.SkipWithError("no FSR 4 library or model");
    const Fsr4Api *api = fsr4_api();
    Fsr4ContextHandle *ctx = api->create(g_vk.phys, g_vk.dev, fsr4_asset_dir());
    api->prepare(ctx, 64, 40, 0);
    DispatchDesc d = desc(r, 0);
    api->dispatch(ctx, &d);   // first-use commands outside the measurement
    renderer_flush();
    batches(state, [&](int) {
        d.command_buffer = vk_cmd();
        benchmark::DoNotOptimize(api->dispatch(ctx, &d));
    });
    renderer_flush();
    api->destroy(ctx);
    state.SetLabel("the library's dispatch alone (the peer)");
}
BENCHMARK(BM_Fsr4LibraryDispatch)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

double seconds(clock_type::time_point a, clock_type::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Each iteration: a frame at the current size (untimed; it also destroys the
// context the previous change replaced, whose frames have completed), then
// the frame at the other size that rebuilds the context (timed). The time
// of the untimed frame is reported as a counter: that is where the old
// context's destruction lands.
void BM_Fsr4RecordSizeChange(benchmark::State &state)
{
    caller_rig &r = rig();
    if (!r.ok) return state.SkipWithError("no FSR 4 library or model");
    int size = 0;
    double settle = 0;
    for (auto _ : state) {
        DispatchDesc d = desc(r, size);
        vkq_drain();
        const auto s0 = clock_type::now();
        fsr4_record(&d);
        settle += seconds(s0, clock_type::now());
        renderer_flush();
        size ^= 1;
        d = desc(r, size);
        vkq_drain();
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(fsr4_record(&d));
        const auto t1 = clock_type::now();
        renderer_flush();
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["frame_after_ms"] = settle * 1e3 / (double)state.iterations();
    state.SetLabel("the frame that rebuilds the context (create, prepare, first dispatch)");
}
BENCHMARK(BM_Fsr4RecordSizeChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same change made on one context: a frame at the current size
// (untimed), then prepare for the other size (timed; it releases the old
// size's resources first).
void BM_Fsr4PrepareAlone(benchmark::State &state)
{
    caller_rig &r = rig();
    if (!r.ok) return state.SkipWithError("no FSR 4 library or model");
    const Fsr4Api *api = fsr4_api();
    Fsr4ContextHandle *ctx = api->create(g_vk.phys, g_vk.dev, fsr4_asset_dir());
    int size = 0;
    api->prepare(ctx, 64, 40, 0);
    for (auto _ : state) {
        DispatchDesc d = desc(r, size);
        api->dispatch(ctx, &d);
        renderer_flush();
        size ^= 1;
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(api->prepare(ctx, size ? 72 : 64, size ? 48 : 40, 0));
        const auto t1 = clock_type::now();
        state.SetIterationTime(seconds(t0, t1));
    }
    api->destroy(ctx);
    state.SetLabel("the library's prepare for the new size alone (the peer)");
}
BENCHMARK(BM_Fsr4PrepareAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
#endif
