// Host textures on lavapipe: the full change-detection hash against memcpy,
// a 2048x2048 RGBA8 upload against memcpy plus one buffer-to-image copy, the
// GPU deswizzle against the host one (relative only: lavapipe's compute runs
// on the same CPU), and the bytes hashed per frame in a static scene of 200
// textures (aim: at most 4 MiB).
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_tex_release.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/textures/vk_tex_upload_internal.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Runs its set-up once, through a static initialised by a lambda; setenv with overwrite 0 keeps
// any value the caller already set, and the window is brought up only when no device exists yet.
void device_ready()
{
    static bool up = [] {
        bench_reserve_guest();
        setenv("TOLVENAR_HIDDEN", "1", 0);
        setenv("TOLVENAR_VK_NO_SPIRV_CACHE", "1", 0);
        if (!g_vk.dev) ui_window_init();
        return true;
    }();
    (void)up;
}

// The frame counter handed to vk_tex_frame_source through bench_frame; the upload and scene
// benchmarks raise it once per iteration so that each pass of vk_tex sees a new frame.
uint64_t g_frame;
uint64_t bench_frame(void) { return g_frame; }

// Each texture is heap-allocated through make_2d, so moving the owning unique_ptrs (as the scene
// benchmark's vector does when it grows) never moves the nvn_texture itself.
struct bench_tex {
    nvn_texture tex{};
    nvn_texture *t() { return &tex; }
};

// Fills one level and one layer of a 2D description in both the texture and its layout, lets
// tegra_layout_init derive the rest of the layout, and points the texture at address in guest
// memory.
std::unique_ptr<bench_tex> make_2d(uint32_t format, uint32_t w, uint32_t h, uint64_t address)
{
    auto x = std::make_unique<bench_tex>();
    nvn_texture *f = x->t();
    f->target = 1;
    f->format = format;
    f->width = w;
    f->height = h;
    f->depth = 1;
    f->levels = 1;
    f->layout.format = nvn_format_info(format);
    f->layout.width = w;
    f->layout.height = h;
    f->layout.depth = 1;
    f->layout.layers = 1;
    f->layout.levels = 1;
    tegra_layout_init(&f->layout);
    f->address = address;
    return x;
}

// The hash and memcpy benchmarks use the same 4 MiB so that their byte rates compare directly; it
// is also the per-frame aim of the scene benchmark.
constexpr uint64_t kHashBytes = 4u << 20;

void BM_TexHashMemcpy(benchmark::State &state)
{
    std::vector<uint8_t> src(kHashBytes, 3), dst(kHashBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kHashBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kHashBytes);
}
BENCHMARK(BM_TexHashMemcpy);

void BM_TexFullHash(benchmark::State &state)
{
    std::vector<uint8_t> src(kHashBytes);
    // Varied bytes rather than a constant: byte 9, for example, holds 279 mod 256 = 23.
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 31);
    for (auto _ : state) benchmark::DoNotOptimize(vk_tex_full_hash(src.data(), src.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * kHashBytes);
    state.SetLabel("aim: half of memcpy's rate or better");
}
BENCHMARK(BM_TexFullHash);

// The floor an upload cannot beat: the bytes into the ring and one copy.
void BM_TexUploadFloor2048(benchmark::State &state)
{
    device_ready();
    constexpr uint32_t n = 2048;
    std::vector<uint8_t> src((size_t)n * n * 4, 7);
    auto x = make_2d(37, n, n, 0x7200000000ull);
    // The backend and its image are made once, outside the timed loop; only the ring copy, the
    // buffer-to-image copy and the flush are timed.
    vk_tex_backend *b = vk_tex(x->t(), 1);
    for (auto _ : state) {
        vk_transient_alloc ta;
        vk_transient_copy(&ta, src.data(), src.size(), 16);
        VkBufferImageCopy c{};
        c.bufferOffset = ta.offset;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {n, n, 1};
        q_vkCmdCopyBufferToImage(vk_upload_cmd(), ta.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        // The flush is inside the loop, so each iteration's time includes submitting its copy.
        renderer_flush();
    }
    // Texture state built here is reset before the next benchmark runs.
    vk_textures_reset();
    state.SetBytesProcessed((int64_t)state.iterations() * src.size());
}
BENCHMARK(BM_TexUploadFloor2048)->Unit(benchmark::kMillisecond);

// The same texels block-linear in guest memory, changed every iteration,
// through vk_tex: hash, deswizzle (GPU for this size), copy.
void BM_TexUpload2048(benchmark::State &state)
{
    device_ready();
    vk_tex_frame_source(bench_frame);
    constexpr uint32_t n = 2048;
    auto x = make_2d(37, n, n, 0x7200000000ull);
    uint8_t *guest = reinterpret_cast<uint8_t *>(0x7200000000ull);
    // Fills the whole block-linear footprint from tegra_total_size, which need not equal n * n *
    // 4.
    std::memset(guest, 1, tegra_total_size(&x->t()->layout));
    for (auto _ : state) {
        g_frame++;
        // One changed byte per iteration is enough for the contents to differ from the last
        // frame's.
        guest[0]++;
        vk_tex(x->t(), 0);
        renderer_flush();
    }
    vk_textures_reset();
    vk_tex_frame_source(nullptr);
    state.SetBytesProcessed((int64_t)state.iterations() * n * n * 4);
    // The label is read after the run, so it names the path the uploads actually took.
    state.SetLabel(vk_gpu_deswizzle_state() == 1 ? "GPU deswizzle" : "host deswizzle");
}
BENCHMARK(BM_TexUpload2048)->Unit(benchmark::kMillisecond);

void BM_TexDeswizzleHost(benchmark::State &state)
{
    constexpr uint32_t wb = 1024, hb = 1024, bpb = 4;
    // src is sized by tegra_block_linear_size with the same arguments later passed to
    // tegra_deswizzle; dst is the linear result, 1024 * 1024 * 4 = 4 MiB.
    std::vector<uint8_t> src(tegra_block_linear_size(wb, hb, 1, bpb, 4, 0), 5), dst((size_t)wb * hb * bpb);
    for (auto _ : state) {
        tegra_deswizzle(src.data(), dst.data(), wb, hb, 1, bpb, 4, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * dst.size());
}
BENCHMARK(BM_TexDeswizzleHost)->Unit(benchmark::kMillisecond);

void BM_TexDeswizzleGpu(benchmark::State &state)
{
    device_ready();
    constexpr uint32_t wb = 1024, hb = 1024, bpb = 4;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(0x7210000000ull);
    // src is const for the call below, so the fill goes through const_cast.
    std::memset(const_cast<uint8_t *>(src), 5, tegra_block_linear_size(wb, hb, 1, bpb, 4, 0));
    for (auto _ : state) {
        vk_transient_alloc out;
        // After SkipWithError the loop must be left at once, hence the break.
        if (!vk_gpu_deswizzle(vk_upload_cmd(), src, wb * bpb, hb, 1, 4, 0, &out)) {
            state.SkipWithError("the GPU deswizzle is not available");
            break;
        }
        renderer_flush();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * wb * hb * bpb);
    state.SetLabel("upload copy + dispatch + wait, relative to the host deswizzle");
}
BENCHMARK(BM_TexDeswizzleGpu)->Unit(benchmark::kMillisecond);

// 200 static 256x256 RGBA8 textures used every frame: the largest number of
// bytes hashed in one frame after the first uploads.
void BM_TexStaticSceneHashBytes(benchmark::State &state)
{
    device_ready();
    vk_tex_frame_source(bench_frame);
    std::vector<std::unique_ptr<bench_tex>> texs;
    for (uint32_t i = 0; i < 200; i++) {
        // The addresses are 0x40000 (256 KiB) apart, exactly 256 * 256 * 4 bytes, so the textures
        // sit side by side without overlap; each is filled with its own index so no two hold the
        // same bytes.
        const uint64_t addr = 0x7220000000ull + (uint64_t)i * 0x40000;
        texs.push_back(make_2d(37, 256, 256, addr));
        std::memset(reinterpret_cast<void *>(addr), (int)i, 256 * 256 * 4);
    }
    // The first uploads and their flush happen before timing, so the loop counts only the frames
    // after them.
    for (auto &t : texs) vk_tex(t->t(), 0);
    renderer_flush();
    uint64_t worst = 0, total = 0, frames = 0;
    for (auto _ : state) {
        g_frame++;
        const uint64_t before = prof_tex_full_bytes.load();
        for (auto &t : texs) vk_tex(t->t(), 0);
        // The counter's rise across the 200 calls is the number of bytes hashed in this frame.
        const uint64_t hashed = prof_tex_full_bytes.load() - before;
        worst = hashed > worst ? hashed : worst;
        total += hashed;
        frames++;
        renderer_flush();
    }
    vk_textures_reset();
    vk_tex_frame_source(nullptr);
    state.counters["worst_frame_MiB"] = (double)worst / (1 << 20);
    // Guards the mean against a run of zero frames.
    state.counters["mean_frame_MiB"] = frames ? (double)total / frames / (1 << 20) : 0.0;
    state.SetLabel("aim: at most 4 MiB hashed in any frame");
}
// A fixed 360 iterations, one frame each, so the worst and mean are taken over the same frame
// count on every run.
BENCHMARK(BM_TexStaticSceneHashBytes)->Iterations(360)->Unit(benchmark::kMillisecond);

}  // namespace
