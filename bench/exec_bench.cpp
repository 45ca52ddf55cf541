// The command-list interpreter against its plain peers:
// - the walk of one million state records (viewports, scissors, textures,
//   uniform buffers, pools, as a game's binding-heavy frame) against a memcpy
//   of the same bytes (aim 0.25x);
// - 2,000 clears and texture copies through backend_execute against a bare
//   loop that records the same Vulkan commands (aim: at most 2x the CPU
//   time; submission and the GPU's work are left out of both);
// - the upload conversion of COPY_BUFFER_TO_TEXTURE (RGBA8 as is, RGB8
//   widened to four bytes) against a memcpy of the source bytes (aim: 1.5x
//   for later uploads), and RGBA8 against a bare Vulkan loop that makes the
//   same upload through one staging buffer;
// - the first such upload in a fresh process with an empty cache folder
//   (it makes the image, uploads the texture's guest bytes through the GPU
//   deswizzle, whose pipeline it makes, and records the copy) against one
//   allocation of the size and a memcpy into it, each in a child process of
//   its own per repetition (aim 3x).
// The GPU benchmarks run on lavapipe (VK_DRIVER_FILES, SDL_VIDEO_DRIVER=offscreen).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_child.h"
#include "bench/bench_vk.h"
#include "bench/bench_guest.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "tests/runtime/nvn/vulkan/vk_tex_kit.h"

namespace {

constexpr uint64_t kListBase = 0x7100000000ull;
constexpr uint32_t kRecords = 1000000;

struct state_list {
    uint64_t bytes = 0;
};

/* Writes the list once: four record shapes in turn, then an end record. */
const state_list &make_list()
{
    static state_list l = [] {
        bench_reserve_guest();
        const uint64_t cap = (uint64_t)kRecords * 112 + 4096;
        plat_commit(kListBase, cap);
        uint64_t at = kListBase;
        auto rec = [&at](uint32_t op, std::initializer_list<uint64_t> x, uint32_t payload) {
            auto *r = reinterpret_cast<nvn_command_record *>(at);
            std::memset(r, 0, 80 + payload);
            r->op = op;
            r->size = 80 + payload;
            int i = 0;
            for (uint64_t v : x) r->x[i++] = v;
            at += r->size;
        };
        for (uint32_t i = 0; i < kRecords; i++) {
            switch (i & 3) {
            case 0: rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, 16); break;
            case 1: rec(NVN_CMD_BIND_TEXTURES, {1, i & 15, 2}, 16); break;
            case 2: rec(NVN_CMD_BIND_UNIFORM_BUFFERS, {0, 1, 2}, 32); break;
            default: rec(NVN_CMD_SET_TEXTURE_POOL, {i}, 0); break;
            }
        }
        rec(NVN_CMD_END, {}, 0);
        state_list out;
        out.bytes = at - kListBase;
        return out;
    }();
    return l;
}

void BM_ExecWalkStateList(benchmark::State &state)
{
    const state_list &l = make_list();
    vk_exec_defaults();
    for (auto _ : state) {
        vk_exec_list(kListBase, 0);
        benchmark::DoNotOptimize(g_exec.texture_pool);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)l.bytes);
}

void BM_MemcpyStateListBytes(benchmark::State &state)
{
    const state_list &l = make_list();
    std::vector<uint8_t> dst(l.bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), reinterpret_cast<const void *>(kListBase), l.bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)l.bytes);
}

/* ---- clears and copies on lavapipe ---- */

constexpr uint64_t kGpuListBase = 0x7108000000ull;
constexpr uint64_t kGpuData = 0x7110000000ull;
using vdk::kRGB8;
using vdk::kRGBA8;
constexpr int kPairs = 1000; /* one clear and one copy each: 2,000 records */
constexpr uint32_t kSide = 64;

void device_ready()
{
    static bool up = [] {
        bench_reserve_guest();
        setenv("TOLVENAR_HIDDEN", "1", 0);
        // No shader cache in the current folder (a child's folder is its own).
        if (!bench_in_child()) setenv("TOLVENAR_VK_NO_SPIRV_CACHE", "1", 0);
        // Shader builds inline, in the untimed set-up: builds on worker threads
        // would count in the process's CPU time of whatever is measured then.
        setenv("TOLVENAR_SYNC_SHADERS", "1", 0);
        if (!g_vk.dev) ui_window_init();
        return true;
    }();
    (void)up;
}

nvn_texture *make_texture(vdk::tex_box &box, uint32_t format, uint32_t w, uint32_t h, uint64_t address)
{
    nvn_texture *t = box.t();
    plat_commit(address, vdk::describe_2d(t, format, w, h));
    t->address = address;
    return t;
}

/* Appends records at `at`: returns the next free byte. */
struct record_writer {
    uint64_t at;
    nvn_command_record *rec(uint32_t op, uint32_t payload)
    {
        auto *r = reinterpret_cast<nvn_command_record *>(at);
        std::memset(r, 0, 80 + payload);
        r->op = op;
        r->size = 80 + ((payload + 7) & ~7u);
        at += r->size;
        return r;
    }
    uint8_t *payload(nvn_command_record *r) { return reinterpret_cast<uint8_t *>(r) + 80; }
};

nvn_texture_block whole_block(nvn_texture *t, uint32_t w, uint32_t h)
{
    nvn_texture_block b{};
    b.texture = (uint64_t)t;
    const int32_t region[6] = {0, 0, 0, (int32_t)w, (int32_t)h, 1};
    std::memcpy(b.region, region, sizeof region);
    return b;
}

struct clear_copy_scene {
    vdk::tex_box a_box, b_box;
    nvn_texture *a = nullptr, *b = nullptr;
    VkImageView a_view = VK_NULL_HANDLE;
};

clear_copy_scene &scene()
{
    static clear_copy_scene s;
    if (!s.a) {
        device_ready();
        s.a = make_texture(s.a_box, kRGBA8, kSide, kSide, kGpuData);
        s.b = make_texture(s.b_box, kRGBA8, kSide, kSide, kGpuData + 0x100000);
        plat_commit(kGpuListBase, 0x100000);
        renderer_mark_gpu_owned(s.a);
        renderer_mark_gpu_owned(s.b);
        vk_tex(s.a, 1);
        vk_tex(s.b, 1);
        renderer_flush();
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = s.a->backend->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = (VkFormat)s.a->backend->format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCreateImageView(g_vk.dev, &vi, nullptr, &s.a_view);
    }
    return s;
}

/* The list: render target a, then 1,000 times a full clear of a and a copy
 * of a's corner into b (each copy ends the pass, each clear begins one). */
uint64_t clear_copy_list(clear_copy_scene &s)
{
    record_writer w{kGpuListBase};
    nvn_render_targets rt{};
    rt.color[0] = (uint64_t)s.a;
    nvn_command_record *r = w.rec(NVN_CMD_SET_RENDER_TARGETS, sizeof rt);
    r->x[0] = 1;
    std::memcpy(w.payload(r), &rt, sizeof rt);
    const nvn_texture_block blocks[2] = {whole_block(s.a, 16, 16), whole_block(s.b, 16, 16)};
    for (int i = 0; i < kPairs; i++) {
        r = w.rec(NVN_CMD_CLEAR_COLOR, 16);
        r->x[2] = 0xf;
        const float c[4] = {(float)(i & 1), 0.5f, 0.25f, 1.0f};
        std::memcpy(w.payload(r), c, 16);
        r = w.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, sizeof blocks);
        std::memcpy(w.payload(r), blocks, sizeof blocks);
    }
    w.rec(NVN_CMD_END, 0);
    return kGpuListBase;
}

void BM_ExecClearsAndCopies(benchmark::State &state)
{
    clear_copy_scene &s = scene();
    const uint64_t list = clear_copy_list(s);
    vk_exec_defaults();
    vk_exec_list(list, 0);
    renderer_flush();
    for (auto _ : state) {
        vk_exec_draws_reset();
        vk_exec_list(list, 0);
        state.PauseTiming();
        renderer_flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 2 * kPairs);
}

void full_barrier(VkCommandBuffer cb) { bench_full_barrier(cb, vkCmdPipelineBarrier2); }

void BM_BareClearsAndCopies(benchmark::State &state)
{
    clear_copy_scene &s = scene();
    VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    att.imageView = s.a_view;
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {kSide, kSide}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    VkImageCopy ic{};
    ic.srcSubresource = ic.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    ic.extent = {16, 16, 1};
    renderer_flush();
    for (auto _ : state) {
        VkCommandBuffer cb = vk_cmd();
        for (int i = 0; i < kPairs; i++) {
            full_barrier(cb);
            vkCmdBeginRendering(cb, &ri);
            VkClearAttachment ca{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
            ca.clearValue.color = {{(float)(i & 1), 0.5f, 0.25f, 1.0f}};
            const VkClearRect cr{{{0, 0}, {kSide, kSide}}, 0, 1};
            vkCmdClearAttachments(cb, 1, &ca, 1, &cr);
            vkCmdEndRendering(cb);
            full_barrier(cb);
            vkCmdCopyImage(cb, s.a->backend->image, VK_IMAGE_LAYOUT_GENERAL, s.b->backend->image,
                           VK_IMAGE_LAYOUT_GENERAL, 1, &ic);
        }
        state.PauseTiming();
        renderer_flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 2 * kPairs);
}

/* The process's CPU time, as the benchmark library counts it. */
uint64_t cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

constexpr uint32_t kUploadSide = 1024;

/* A list of one COPY_BUFFER_TO_TEXTURE of a 1024x1024 image of the format
 * from source bytes written before. */
uint64_t upload_list(uint32_t format, uint32_t bytes_per_texel)
{
    device_ready();
    static vdk::tex_box boxes[2];
    nvn_texture *t = make_texture(boxes[format == kRGB8], format, kUploadSide, kUploadSide,
                                  kGpuData + 0x1000000 * (format == kRGB8 ? 2 : 1));
    const uint64_t src = kGpuData + 0x4000000;
    const uint64_t src_bytes = (uint64_t)kUploadSide * kUploadSide * bytes_per_texel;
    plat_commit(src, src_bytes);
    std::memset(reinterpret_cast<void *>(src), 0x5a, src_bytes);
    const uint64_t list = kGpuListBase + 0x80000;
    record_writer w{list};
    nvn_command_record *r = w.rec(NVN_CMD_COPY_BUFFER_TO_TEXTURE, sizeof(nvn_texture_block));
    r->x[0] = src;
    const nvn_texture_block b = whole_block(t, kUploadSide, kUploadSide);
    std::memcpy(w.payload(r), &b, sizeof b);
    w.rec(NVN_CMD_END, 0);
    vk_exec_defaults();
    return list;
}

/* Uploads the ring has room for in its chunks before it makes a new one,
 * with some to spare: the loop measures later uploads through a ring whose
 * memory has been made present, as a running game's is. */
constexpr int kRingWarmUploads = 48;

/* Later uploads: the first one (which makes the image) and enough to pass
 * through the ring before the loop. */
void upload(benchmark::State &state, uint32_t format, uint32_t bytes_per_texel)
{
    const uint64_t list = upload_list(format, bytes_per_texel);
    for (int i = 0; i < kRingWarmUploads; i++) {
        vk_exec_list(list, 0);
        renderer_flush();
    }
    for (auto _ : state) {
        vk_exec_list(list, 0);
        state.PauseTiming();
        renderer_flush();
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kUploadSide * kUploadSide * bytes_per_texel);
}

void BM_UploadRGBA8(benchmark::State &state) { upload(state, kRGBA8, 4); }

/* The same upload as a plain Vulkan program makes it: the guest's bytes
 * copied into one persistently mapped staging buffer, a barrier and one
 * buffer-to-image copy into the texture's image. What this costs beyond the
 * memcpy peer is the driver's share: its copy out of the staging buffer
 * leaves neither the guest's bytes nor the staging memory in this core's
 * cache for the next upload. */
void BM_BareUploadRGBA8(benchmark::State &state)
{
    device_ready();
    constexpr uint32_t side = 1024;
    static vdk::tex_box box;
    nvn_texture *t = make_texture(box, kRGBA8, side, side, kGpuData + 0x3000000);
    const uint64_t src = kGpuData + 0x5000000;
    const uint64_t bytes = (uint64_t)side * side * 4;
    plat_commit(src, bytes);
    std::memset(reinterpret_cast<void *>(src), 0x5a, bytes);
    const vk_tex_backend *b = vk_tex(t, 1);
    const bench_host_buffer staging = bench_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {side, side, 1};
    renderer_flush();
    for (auto _ : state) {
        std::memcpy(staging.mapped, reinterpret_cast<const void *>(src), bytes);
        VkCommandBuffer cb = vk_cmd();
        full_barrier(cb);
        vkCmdCopyBufferToImage(cb, staging.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        state.PauseTiming();
        renderer_flush();
        state.ResumeTiming();
    }
    vmaDestroyBuffer(g_vk.vma, staging.buffer, staging.mem);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_UploadRGB8Widened(benchmark::State &state) { upload(state, kRGB8, 3); }

void BM_MemcpyUploadBytes(benchmark::State &state)
{
    const uint64_t bytes = 1024ull * 1024 * 4;
    std::vector<uint8_t> a(bytes, 0x5a), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

/* ---- the first upload in a fresh process ---- */

// The child: "upload" times its first COPY_BUFFER_TO_TEXTURE list (the
// device up, the texture described and its source written before), "memcpy"
// one allocation of the same size and a memcpy of the source into it.
void BM_FirstUploadChild(benchmark::State &state)
{
    std::string mode;
    bench_child(&mode);
    const uint64_t bytes = (uint64_t)kUploadSide * kUploadSide * 4;
    uint64_t ns = 0;
    for (auto _ : state) {
        if (mode == "upload") {
            const uint64_t list = upload_list(kRGBA8, 4);
            renderer_flush();
            const uint64_t t0 = cpu_ns();
            vk_exec_list(list, 0);
            ns = cpu_ns() - t0;
            renderer_flush();
        } else {
            std::vector<uint8_t> src(bytes, 0x5a);
            const uint64_t t0 = cpu_ns();
            void *dst = std::malloc(bytes);
            std::memcpy(dst, src.data(), bytes);
            benchmark::DoNotOptimize(dst);
            ns = cpu_ns() - t0;
            std::free(dst);
        }
    }
    bench_child_write({{"cpu_ms", (double)ns / 1e6}});
    std::fflush(nullptr);
    std::_Exit(0);
}

const bool g_child_registered = [] {
    if (bench_in_child()) benchmark::RegisterBenchmark("FirstUploadChild", BM_FirstUploadChild)->Iterations(1);
    return true;
}();

// One fresh process per repetition; its CPU time is the iteration's time.
void first_in_child(benchmark::State &state, const char *mode)
{
    for (auto _ : state) {
        const std::string dir = bench_fresh_dir();
        const bench_results r = bench_child_run("FirstUploadChild", mode, dir);
        std::filesystem::remove_all(dir);
        if (!r.count("cpu_ms")) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(r.at("cpu_ms") / 1e3);
    }
}

void BM_FirstUploadRGBA8(benchmark::State &state) { first_in_child(state, "upload"); }
void BM_FirstMemcpyAlloc(benchmark::State &state) { first_in_child(state, "memcpy"); }

}  // namespace

BENCHMARK(BM_ExecClearsAndCopies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareClearsAndCopies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadRGBA8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareUploadRGBA8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadRGB8Widened)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyUploadBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstUploadRGBA8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstMemcpyAlloc)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecWalkStateList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyStateListBytes)->Unit(benchmark::kMillisecond);
