// The FSR 4 library on lavapipe with the synthetic Lite model: the exported
// table, the variant choice through create, the switches, every error text,
// group counts at full sizes, and twenty frames (resets, a size change, a
// model change, sharpness 0 / 0.3 / 2) against a CPU model, with the
// validation and synchronization validation layers reporting nothing.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "fsr4_upscaler/fsr4_internal.h"
#include "tests/fsr4_upscaler/fsr4_gpu_kit.h"
#include "tests/support/fsr4_fixture.h"
#include "tests/support/test_util.h"

namespace {

using namespace fsr4_kit;
namespace fx = fsr4_fixture;

// Appended to every "missing <path>" text that prepare gives for an absent or too-short pass file.
const char kMissingTail[] = " (tools/ombrel: capture and extract the FSR 4.1.1 assets)";
// Local size x of each fixture pass, in Lite list order.
const uint32_t kLocalX[fx::kLitePasses] = {8, 8, 64, 32, 32, 16, 64, 64, 64, 32, 8, 8};

// Skips, with bring-up's reason, any test on a machine where the kit could not set up the device
// or load the library.
#define NEED_GPU()                                          \
    do {                                                    \
        if (!gpu().why.empty()) GTEST_SKIP() << gpu().why;  \
    } while (0)

// Sets or unsets environment variables for one scope and puts the old values back when it ends.
struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> saved;
    void set(const char *name, const char *value)
    {
        const char *old = getenv(name);
        // A set value is stored with a leading "=", so a variable that was set but empty ("=")
        // differs from an unset one ("").
        saved.push_back({name, old ? std::string("=") + old : ""});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard()
    {
        // Restoring in reverse order means that when one name is set twice, the value saved first,
        // the one from before the guard, is the last one written.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second.empty()) unsetenv(it->first.c_str());
            else setenv(it->first.c_str(), it->second.c_str() + 1, 1);
        }
    }
};

// ---- the test's own reading of the dispatch-size and constant rules -------

uint32_t cdiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Group counts for one pass, from its kind. Output sizes are first rounded up to multiples of 8:
// 64x40 stays 64x40, 1921 becomes 1928. Kinds not handled here stay 1 x 1.
void expected_groups(int pass, uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh, float *gx, float *gy)
{
    const fsr4::PassDesc &p = fsr4::kVariants[fsr4::kInt8Lite].passes[pass];
    uint32_t w8 = (ow + 7) / 8 * 8, h8 = (oh + 7) / 8 * 8, g = 4;
    uint32_t x = 1, y = 1;
    // Kind 0 covers the render size in 64 x 64 tiles: 40x24 gives 1 x 1, and 1280x720 gives 20 x
    // 12.
    if (p.kind == 0) x = cdiv(rw, 64), y = cdiv(rh, 64);
    if (p.kind == 1 || p.kind == 4) x = cdiv(w8, p.tile_x), y = cdiv(h8, p.tile_y);
    if (p.kind == 3) x = cdiv(w8 >> p.level, p.tile_x), y = cdiv(h8 >> p.level, p.tile_y);
    if (p.kind == 5) x = cdiv(w8, 16), y = cdiv(h8, 16);
    // Kind 2 gives only an x count. For 64x40 at level 0: T = 1920, w = 64, h = 40, t = 1921 - 64
    // = 1857, m = 5, so x = cdiv(2*70 + 6*40, local x) = cdiv(380, 64) = 6 for a local size of 64.
    if (p.kind == 2) {
        // Outputs up to 1920x1080 use the 1920 base, larger ones 3840; the full-size test checks
        // both sides of that switch with 1920 and 1921.
        uint32_t T = ((ow <= 1920 && oh <= 1080) ? 1920u : 3840u) >> p.level;
        uint32_t w = w8 >> p.level, h = h8 >> p.level;
        uint32_t t = T + g - ((T + g - 1) % g) - w;
        uint32_t m = std::min(g + 1, t);
        x = cdiv(2 * (w + m + 1) + (m + 1) * h, kLocalX[pass]);
    }
    *gx = (float)x, *gy = (float)y;
}

struct FrameSpec {
    uint32_t rw, rh, ow, oh;
    float jx, jy;
    bool reset;
    uint32_t model;
    float sharpness;
};

// The record the passes leave, as the fixture lays it out.
std::vector<float> expected_record(const FrameSpec &f, float prev_pre, const std::string &tier)
{
    // Zero-filled, so anything this function does not set is expected to read 0. The first 2 *
    // kLitePasses words are the x, y group counts of each pass in Lite order.
    std::vector<float> r(fx::kRecWords, 0.0f);
    for (int p = 0; p < fx::kLitePasses; p++) expected_groups(p, f.rw, f.rh, f.ow, f.oh, &r[2 * p], &r[2 * p + 1]);
    // Words 22 and 23 are the twelfth pass's counts; the dispatch leaves them 0 without
    // sharpening.
    if (f.sharpness <= 0) r[22] = r[23] = 0;   // rcas did not run
    float ow = (float)f.ow, oh = (float)f.oh, rw = (float)f.rw, rh = (float)f.rh;
    // Twenty-six constants in the fixture's order: inverse output size, output/render and
    // render/output ratios, jitter, output sizes, the reset flag, render size, prev_pre, the
    // sharpen flag and the sharpness itself.
    const float mlsr[26] = {1 / ow, 1 / oh, ow / rw, oh / rh, rw / ow, rh / oh, f.jx, f.jy, 1, 1, ow, oh, ow, oh, 0, 0,
                            ow, oh, f.reset ? 1.0f : 0.0f, rw, rh, 1.0f, prev_pre, f.sharpness > 0 ? 1.0f : 0.0f,
                            f.sharpness, 0};
    std::copy(mlsr, mlsr + 26, r.begin() + fx::kRecMlsr);
    // mips is floor(log2) of the longer render side, at most 12: a side of 40 gives 5 (32 <= 40 <
    // 64), and 1280 gives 10.
    uint32_t side = std::max(f.rw, f.rh), mips = 0;
    while ((2u << mips) <= side && mips < 12) mips++;
    // The second word counts the 64 x 64 render tiles: 40x24 gives 1, 1280x720 gives 240.
    const float ae[8] = {(float)mips, (float)(cdiv(f.rw, 64) * cdiv(f.rh, 64)), 0, 0, 1 / rw, 1 / rh, 1.0f, 0};
    std::copy(ae, ae + 8, r.begin() + fx::kRecAe);
    const uint8_t *levels = fsr4::kVariants[fsr4::kInt8Lite].tensor_levels;
    uint32_t w8 = (f.ow + 7) / 8 * 8, h8 = (f.oh + 7) / 8 * 8;
    // Each of the 17 tensor slots holds the rounded output size shifted by its level, so 64x40 at
    // level 1 gives 32 x 20. Level 255 marks an unused slot, which stays 0.
    for (int k = 0; k < 17; k++)
        if (levels[k] != 255) {
            r[fx::kRecTensor + 2 * k] = (float)(w8 >> levels[k]);
            r[fx::kRecTensor + 2 * k + 1] = (float)(h8 >> levels[k]);
        }
    // The weights checksum is the plain byte sum of the tier's fixture weights, so a different
    // tier or model file gives a different word.
    std::vector<uint8_t> w = fx::weights(fx::seed_of(tier));
    uint32_t sum = 0;
    for (uint8_t b : w) sum += b;
    r[fx::kRecWeights] = (float)sum;
    float in[fx::kDotInputs];
    // The first kDotInputs floats come from the weight bytes, and the two expected mixed-dot
    // results are a*c + b*d + e over them.
    memcpy(in, w.data(), sizeof in);
    r[fx::kRecDot] = in[0] * in[2] + in[1] * in[3] + in[4];
    r[fx::kRecDot + 1] = in[5] * in[7] + in[6] * in[8] + in[9];
    return r;
}

// ---- one frame on the GPU --------------------------------------------------

struct Scene {
    uint32_t rw, rh, ow, oh;
    Image color, depth, motion, output;
    Buffer staging, readback;
    // True until the first submission has moved all four images out of the undefined layout.
    bool fresh = true;
};

Scene make_scene(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh)
{
    Scene s{rw, rh, ow, oh, {}, {}, {}, {}, {}, {}, true};
    const VkImageUsageFlags in = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    s.color = make_image(rw, rh, VK_FORMAT_R16G16B16A16_SFLOAT, in);
    s.depth = make_image(rw, rh, VK_FORMAT_R32_SFLOAT, in);
    s.motion = make_image(rw, rh, VK_FORMAT_R16G16_SFLOAT, in);
    s.output = make_image(ow, oh, VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Staging packs three inputs per render pixel in 16 bytes: colour as four halves (8), depth as
    // one float (4) and motion as two halves (4). run_frame places them at offsets 0, n*8 and
    // n*12.
    s.staging = make_buffer((VkDeviceSize)rw * rh * 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    s.readback = make_buffer((VkDeviceSize)ow * oh * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    return s;
}

void free_scene(Scene &s)
{
    for (Image *i : {&s.color, &s.depth, &s.motion, &s.output}) free_image(*i);
    free_buffer(s.staging);
    free_buffer(s.readback);
}

// Every input value is a multiple of a power of two that is exact in half precision, so
// check_frame can compare output with plain ==. The frame term makes the colour change from frame
// to frame.
float color_r(uint32_t rx, uint32_t ry, int frame) { return (float)((rx + ry + (uint32_t)frame) % 4) * 0.25f; }
float depth_of(uint32_t rx) { return (float)(rx % 8) / 8.0f; }
float motion_x(uint32_t rx) { return (float)(rx % 4) * 0.5f; }
float motion_y(uint32_t ry) { return (float)(ry % 4) * 0.25f; }

// One memory barrier over all resources, so callers need not name the images and buffers it
// orders.
void global_barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkAccessFlags sa, VkAccessFlags da)
{
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = sa;
    mb.dstAccessMask = da;
    vkCmdPipelineBarrier(cb, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// Uploads the frame's inputs, dispatches, reads back rows [0, rows) of the
// output. *ok is the dispatch's result.
std::vector<float> run_frame(Scene &s, Fsr4ContextHandle *ctx, const FrameSpec &f, int frame, int32_t *ok,
                             uint32_t rows = 0)
{
    // rows 0 means the whole output; the full-size test reads only row 0, where the record sits.
    rows = rows ? rows : s.oh;
    uint8_t *st = (uint8_t *)s.staging.map;
    size_t n = (size_t)s.rw * s.rh;
    uint16_t *col = (uint16_t *)st;
    float *dep = (float *)(st + n * 8);
    uint16_t *mot = (uint16_t *)(st + n * 12);
    for (uint32_t y = 0; y < s.rh; y++)
        for (uint32_t x = 0; x < s.rw; x++) {
            size_t i = (size_t)y * s.rw + x;
            col[4 * i] = fsr4::half_from_float(color_r(x, y, frame));
            col[4 * i + 1] = col[4 * i + 2] = 0;
            col[4 * i + 3] = fsr4::half_from_float(1.0f);
            dep[i] = depth_of(x);
            mot[2 * i] = fsr4::half_from_float(motion_x(x));
            mot[2 * i + 1] = fsr4::half_from_float(motion_y(y));
        }
    submit([&](VkCommandBuffer cb) {
        // oldLayout stays zero (undefined), so the contents are discarded and all four images,
        // output included, go to GENERAL, which every later copy and dispatch uses.
        if (s.fresh) {
            VkImageMemoryBarrier ib[4];
            Image *imgs[4] = {&s.color, &s.depth, &s.motion, &s.output};
            for (int i = 0; i < 4; i++) {
                ib[i] = VkImageMemoryBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
                ib[i].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
                ib[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
                ib[i].srcQueueFamilyIndex = ib[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                ib[i].image = imgs[i]->image;
                ib[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            }
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                 nullptr, 4, ib);
            s.fresh = false;
        } else {
            // On later frames the upload waits for the shader writes of earlier work before
            // overwriting the inputs.
            global_barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        }
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {s.rw, s.rh, 1};
        vkCmdCopyBufferToImage(cb, s.staging.buffer, s.color.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        // Only the offset changes between the three copies; row length 0 means tightly packed rows
        // of rw pixels.
        c.bufferOffset = n * 8;
        vkCmdCopyBufferToImage(cb, s.staging.buffer, s.depth.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        c.bufferOffset = n * 12;
        vkCmdCopyBufferToImage(cb, s.staging.buffer, s.motion.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        // Makes the uploaded inputs visible to the library's shaders, and the write access also
        // covers the output they store into.
        global_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        DispatchDesc d{};
        d.command_buffer = cb;
        d.color_image = s.color.image, d.color_view = s.color.view;
        d.render_width = f.rw, d.render_height = f.rh;
        d.depth_image = s.depth.image, d.depth_view = s.depth.view;
        d.depth_width = f.rw, d.depth_height = f.rh;
        d.motion_image = s.motion.image, d.motion_view = s.motion.view;
        d.motion_width = f.rw, d.motion_height = f.rh;
        d.output_image = s.output.image, d.output_view = s.output.view;
        d.output_width = f.ow, d.output_height = f.oh;
        d.jitter_x = f.jx, d.jitter_y = f.jy;
        d.reset = f.reset ? 1 : 0;
        d.model = f.model;
        d.sharpness = f.sharpness;
        *ok = gpu().api->dispatch(ctx, &d);
        global_barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {s.ow, rows, 1};
        vkCmdCopyImageToBuffer(cb, s.output.image, VK_IMAGE_LAYOUT_GENERAL, s.readback.buffer, 1, &r);
        // Together with the wait in submit, this makes the copied rows readable through the
        // coherent mapping.
        global_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_ACCESS_HOST_READ_BIT);
    });
    const float *px = (const float *)s.readback.map;
    return std::vector<float>(px, px + (size_t)s.ow * rows * 4);
}

// A fresh asset folder with the Lite tiers named.
struct Assets {
    tavo_test::TempDir dir;
    explicit Assets(const std::vector<std::string> &tiers)
    {
        // EXPECT rather than ASSERT, since a constructor cannot return early; a failed write shows
        // up in the tests that follow.
        std::string err = fx::write_lite(dir.path, tiers);
        EXPECT_EQ(err, "");
    }
    // Ends with a slash, so callers append file names such as "rcas.spv" directly.
    std::string folder(const char *tier = "t1080_m0") const { return dir.path + "/lite/" + tier + "/"; }
};

// ---- the boundary ----------------------------------------------------------

TEST(Fsr4Gpu, ExportsOneFunctionAndTheTable)
{
    NEED_GPU();
    std::string lib = tavo_test::package_dir() + "/build/" + PELLUM_FSR4_LIBRARY_NAME;
    // nm -D --defined-only lists the dynamic symbols the library defines; exactly one may remain,
    // the get-api function in the text section.
    tavo_test::RunResult r = tavo_test::run({"/usr/bin/nm", "-D", "--defined-only", lib});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    // Splits the output on newlines, skipping empty lines and handling a last line without a
    // newline.
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end - at);
        if (!line.empty()) lines.push_back(line);
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find(" T pellum_fsr4_get_api"), std::string::npos) << lines[0];

    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto get = (PFN_pellum_fsr4_get_api)dlsym(h, PELLUM_FSR4_GET_API_NAME);
    ASSERT_NE(get, nullptr);
    // Only version 2 gets a table; the neighbouring versions 1 and 3 get null.
    EXPECT_EQ(get(1), nullptr);
    EXPECT_EQ(get(3), nullptr);
    const Fsr4Api *api = get(2);
    ASSERT_NE(api, nullptr);
    uint64_t first;
    // The table's first eight bytes must hold the version it was asked for, 2.
    memcpy(&first, api, 8);
    EXPECT_EQ(first, 2u);
    EXPECT_TRUE(api->create && api->destroy && api->prepare && api->dispatch && api->last_error);
    // destroy must accept null, and last_error(nullptr) must give an empty string rather than
    // null.
    api->destroy(nullptr);
    EXPECT_STREQ(api->last_error(nullptr), "");
}

TEST(Fsr4Gpu, VariantChoiceThroughCreate)
{
    NEED_GPU();
    const Fsr4Api *api = gpu().api;
    const char *values[] = {nullptr, "", "int8", "int8_lite", "navi2", "bogus"};
    // Whether create accepts, per layout {root, lite, both, none} and value.
    const bool accepts[4][6] = {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0}};
    for (int layout = 0; layout < 4; layout++) {
        tavo_test::TempDir dir;
        if (layout == 0 || layout == 2) {
            ASSERT_EQ(system(("mkdir -p '" + dir.path + "/t1080_m0'").c_str()), 0);
            // 131072 bytes for the root tier and 27392 for the Lite one; the prepare test uses
            // 27393 as one byte more than the Lite size.
            ASSERT_TRUE(tavo_test::write_file(dir.path + "/t1080_m0/initializer.bin", std::string(131072, 'w')));
        }
        if (layout == 1 || layout == 2) {
            ASSERT_EQ(system(("mkdir -p '" + dir.path + "/lite/t1080_m0'").c_str()), 0);
            ASSERT_TRUE(tavo_test::write_file(dir.path + "/lite/t1080_m0/initializer.bin", std::string(27392, 'w')));
        }
        for (int v = 0; v < 6; v++) {
            EnvGuard env;
            env.set("QZ_FSR411_VARIANT", values[v]);
            Fsr4ContextHandle *ctx = nullptr;
            // The refusal must be exactly one stderr line, and an accepted create must print
            // nothing.
            std::string err = capture_stderr([&] { ctx = api->create(gpu().phys, gpu().dev, dir.path.c_str()); });
            SCOPED_TRACE(std::string("layout ") + std::to_string(layout) + " value " + (values[v] ? values[v] : "(unset)"));
            EXPECT_EQ(ctx != nullptr, accepts[layout][v]);
            if (ctx) {
                EXPECT_EQ(err, "");
                EXPECT_STREQ(api->last_error(ctx), "");
            } else {
                EXPECT_EQ(err, "[fsr4] Lite assets unavailable; refusing another model\n");
            }
            api->destroy(ctx);
        }
    }
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

TEST(Fsr4Gpu, NullArgumentsGiveNullAndALine)
{
    NEED_GPU();
    const Fsr4Api *api = gpu().api;
    // Starts at a non-null value, so the test proves create actually stored null.
    Fsr4ContextHandle *ctx = (Fsr4ContextHandle *)1;
    std::string err = capture_stderr([&] { ctx = api->create(gpu().phys, gpu().dev, nullptr); });
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(err, "[fsr4] no asset folder given\n");
    EXPECT_EQ(api->prepare(nullptr, 64, 64, 0), 0);
    EXPECT_EQ(api->dispatch(nullptr, nullptr), 0);
}

TEST(Fsr4Gpu, ProfilingSwitch)
{
    NEED_GPU();
    tavo_test::TempDir dir;
    struct Case {
        const char *value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0x", false}, {"1", true}, {"yes", true}};
    for (const Case &c : cases) {
        EnvGuard env;
        env.set("QZ_FSR4_PROFILE", c.value);
        fsr4::Context *ctx = fsr4::context_create(gpu().phys, gpu().dev, dir.path.c_str(), fsr4::ContextOptions{});
        EXPECT_EQ(ctx->query_pool != VK_NULL_HANDLE, c.on) << (c.value ? c.value : "(unset)");
        EXPECT_TRUE(ctx->portable_dot) << "lavapipe has no native mixed dot";
        EXPECT_GE(ctx->ubo_stride, 256u);
        fsr4::context_destroy(ctx);
    }
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

// ---- error texts -------------------------------------------------------------

constexpr VkResult kFail = VK_ERROR_OUT_OF_DEVICE_MEMORY;
// Replacements for single device functions, swapped into ctx->vk so that exactly one creation step
// fails and its text can be checked.
VKAPI_ATTR VkResult VKAPI_CALL fail_sampler(VkDevice, const VkSamplerCreateInfo *, const VkAllocationCallbacks *, VkSampler *) { return kFail; }
VKAPI_ATTR VkResult VKAPI_CALL fail_image(VkDevice, const VkImageCreateInfo *, const VkAllocationCallbacks *, VkImage *) { return kFail; }
VKAPI_ATTR VkResult VKAPI_CALL fail_view(VkDevice, const VkImageViewCreateInfo *, const VkAllocationCallbacks *, VkImageView *) { return kFail; }
VKAPI_ATTR VkResult VKAPI_CALL fail_buffer(VkDevice, const VkBufferCreateInfo *, const VkAllocationCallbacks *, VkBuffer *) { return kFail; }
VKAPI_ATTR VkResult VKAPI_CALL fail_alloc(VkDevice, const VkMemoryAllocateInfo *, const VkAllocationCallbacks *, VkDeviceMemory *) { return kFail; }
VKAPI_ATTR VkResult VKAPI_CALL fail_map(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void **) { return kFail; }
VKAPI_ATTR VkResult VKAPI_CALL fail_bind(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) { return kFail; }
// Returns VK_ERROR_OUT_OF_HOST_MEMORY (-1), the number the pipeline case expects in its text.
VKAPI_ATTR VkResult VKAPI_CALL fail_pipeline(VkDevice, VkPipelineCache, uint32_t, const VkComputePipelineCreateInfo *,
                                             const VkAllocationCallbacks *, VkPipeline *) { return VK_ERROR_OUT_OF_HOST_MEMORY; }

// The fill byte 0x07 gives files without the SPIR-V magic.
bool write_bytes(const std::string &path, size_t n) { return tavo_test::write_file(path, std::string(n, '\x07')); }

std::vector<uint32_t> must_assemble(const std::string &text)
{
    std::string err;
    std::vector<uint32_t> w = fx::assemble(text, &err);
    EXPECT_FALSE(w.empty()) << err;
    return w;
}

// A compute module with the cooperative-matrix capability (nothing else of it).
std::vector<uint32_t> coop_module()
{
    // Only the capability is in the module; lavapipe's refusal of the pipeline is expected as
    // "pipeline creation failed (-8)".
    return must_assemble("OpCapability Shader\n!0x00020011 !6022\nOpMemoryModel Logical GLSL450\n"
                         "OpEntryPoint GLCompute %1 \"main\"\nOpExecutionMode %1 LocalSize 64 1 1\n"
                         "%2 = OpTypeVoid\n%3 = OpTypeFunction %2\n%1 = OpFunction %2 None %3\n%4 = OpLabel\n"
                         "OpReturn\nOpFunctionEnd\n");
}

std::vector<uint32_t> glsl_module(const std::string &text)
{
    std::string err;
    std::vector<uint32_t> w = fx::compile_compute(text, &err);
    EXPECT_FALSE(w.empty()) << err;
    return w;
}

// 33 storage buffers: more than one push can carry on lavapipe (32).
std::string many_bindings()
{
    std::string s = "#version 450\nlayout(local_size_x = 1) in;\n", body;
    // Each binding is written in main, so all 33 stay in the module as used bindings.
    for (int i = 0; i < 33; i++) {
        s += "layout(binding = " + std::to_string(i) + ") buffer B" + std::to_string(i) + " { float v[]; } b" + std::to_string(i) + ";\n";
        body += "  b" + std::to_string(i) + ".v[0] = 1.0;\n";
    }
    return s + "void main() {\n" + body + "}\n";
}

TEST(Fsr4Gpu, PrepareErrorTexts)
{
    NEED_GPU();
    struct Case {
        const char *what;
        std::function<void(const std::string &folder, fsr4::Context *c)> setup;
        std::function<std::string(const std::string &folder)> want;
        uint32_t w = 64, h = 40;
    };
    // Cases run at 64x40 unless they give a size. A 22-byte pass counts as missing, while a
    // 16-byte one is read and refused by conversion, or by the header check when portable_dot is
    // off. postpass_orig.spv is read when it exists. The failed memory bind is expected to leave
    // the error text empty.
    const std::vector<Case> cases = {
        {"too wide", nullptr, [](const std::string &) { return "unsupported output 3841x1"; }, 3841, 1},
        {"zero width", nullptr, [](const std::string &) { return "unsupported output 0x100"; }, 0, 100},
        {"missing pass", [](const std::string &f, fsr4::Context *) { unlink((f + "rcas.spv").c_str()); },
         [](const std::string &f) { return "missing " + f + "rcas.spv" + kMissingTail; }},
        {"22-byte pass", [](const std::string &f, fsr4::Context *) { write_bytes(f + "pass1.spv", 22); },
         [](const std::string &f) { return "missing " + f + "pass1.spv" + kMissingTail; }},
        {"16-byte pass, portable", [](const std::string &f, fsr4::Context *) { write_bytes(f + "pass1.spv", 16); },
         [](const std::string &f) { return f + "pass1.spv: portable mixed-dot conversion failed"; }},
        {"16-byte pass, native",
         [](const std::string &f, fsr4::Context *c) {
             write_bytes(f + "pass1.spv", 16);
             c->portable_dot = false;
         },
         [](const std::string &f) { return f + "pass1.spv: not SPIR-V"; }},
        {"header only",
         [](const std::string &f, fsr4::Context *) { fx::write_words(f + "pass1.spv", {0x07230203, 0x10300, 0, 8, 0}); },
         [](const std::string &f) { return f + "pass1.spv: malformed SPIR-V"; }},
        {"weights one byte long", [](const std::string &f, fsr4::Context *) { write_bytes(f + "initializer.bin", 27393); },
         [](const std::string &f) { return "missing or wrong " + f + "initializer.bin"; }},
        {"weights missing", [](const std::string &f, fsr4::Context *) { unlink((f + "initializer.bin").c_str()); },
         [](const std::string &f) { return "missing or wrong " + f + "initializer.bin"; }},
        {"cooperative matrix", [](const std::string &f, fsr4::Context *) { fx::write_words(f + "pass2.spv", coop_module()); },
         [](const std::string &f) { return f + "pass2.spv: pipeline creation failed (-8)"; }},
        {"33 bindings",
         [](const std::string &f, fsr4::Context *) { fx::write_words(f + "pass2.spv", glsl_module(many_bindings())); },
         [](const std::string &f) { return f + "pass2.spv: layout or module creation failed"; }},
        {"postpass_orig preferred", [](const std::string &f, fsr4::Context *) { write_bytes(f + "postpass_orig.spv", 16); },
         [](const std::string &f) { return f + "postpass_orig.spv: portable mixed-dot conversion failed"; }},
        {"no push descriptors", [](const std::string &, fsr4::Context *c) { c->push_descriptor = nullptr; },
         [](const std::string &) { return "VK_KHR_push_descriptor is required"; }},
        {"sampler", [](const std::string &, fsr4::Context *c) { c->vk.vkCreateSampler = fail_sampler; },
         [](const std::string &) { return "sampler creation failed"; }},
        {"image", [](const std::string &, fsr4::Context *c) { c->vk.vkCreateImage = fail_image; },
         [](const std::string &) { return "image creation failed"; }},
        {"view", [](const std::string &, fsr4::Context *c) { c->vk.vkCreateImageView = fail_view; },
         [](const std::string &) { return "image view creation failed"; }},
        {"buffer", [](const std::string &, fsr4::Context *c) { c->vk.vkCreateBuffer = fail_buffer; },
         [](const std::string &) { return "buffer creation failed"; }},
        {"memory type", [](const std::string &, fsr4::Context *c) { c->mem_props.memoryTypeCount = 0; },
         [](const std::string &) { return "no memory type"; }},
        {"allocation", [](const std::string &, fsr4::Context *c) { c->vk.vkAllocateMemory = fail_alloc; },
         [](const std::string &) { return "out of memory"; }},
        {"map", [](const std::string &, fsr4::Context *c) { c->vk.vkMapMemory = fail_map; },
         [](const std::string &) { return "map failed"; }},
        {"memory bind", [](const std::string &, fsr4::Context *c) { c->vk.vkBindImageMemory = fail_bind; },
         [](const std::string &) { return ""; }},
        {"pipeline", [](const std::string &, fsr4::Context *c) { c->vk.vkCreateComputePipelines = fail_pipeline; },
         [](const std::string &f) { return f + "spd.spv: pipeline creation failed (-1)"; }},
    };
    // A fresh asset folder per case keeps one case's deleted or damaged files out of the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Assets assets({"t1080_m0"});
        fsr4::Context *ctx =
            fsr4::context_create(gpu().phys, gpu().dev, assets.dir.path.c_str(), fsr4::ContextOptions{});
        // Confirms that create picked the Lite variant before any case is set up.
        ASSERT_STREQ(ctx->variant->name, "INT8 Lite");
        // A copy of the real function table, restored once the failing call has done its part.
        fsr4::DeviceFunctions real = ctx->vk;
        if (c.setup) c.setup(assets.folder(), ctx);
        EXPECT_FALSE(fsr4::context_prepare(ctx, c.w, c.h, 0));
        EXPECT_EQ(ctx->error, c.want(assets.folder()));
        EXPECT_FALSE(ctx->prepared);
        // A refused prepare must leave no pipeline behind, whichever step failed.
        for (const fsr4::PassPipeline &p : ctx->pipelines) EXPECT_EQ(p.pipeline, VK_NULL_HANDLE);
        ctx->vk = real;   // the release of the next prepare uses the real functions
        fsr4::context_destroy(ctx);
    }
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

TEST(Fsr4Gpu, PostpassSwitch)
{
    NEED_GPU();
    const Fsr4Api *api = gpu().api;
    Assets assets({"t1080_m0"});
    // A broken postpass_orig.spv: only "new" makes prepare skip it, so only that case prepares.
    write_bytes(assets.folder() + "postpass_orig.spv", 16);
    struct Case {
        const char *value;
        bool prepares;
    } cases[] = {{nullptr, false}, {"", false}, {"orig", false}, {"new", true}};
    for (const Case &c : cases) {
        EnvGuard env;
        env.set("QZ_FSR411_POSTPASS", c.value);
        Fsr4ContextHandle *ctx = api->create(gpu().phys, gpu().dev, assets.dir.path.c_str());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(api->prepare(ctx, 64, 40, 0), c.prepares ? 1 : 0) << api->last_error(ctx);
        api->destroy(ctx);
    }
    // Without push descriptors on the device, through the table.
    VkDevice plain = make_device(false);
    ASSERT_NE(plain, VK_NULL_HANDLE);
    Fsr4ContextHandle *ctx = api->create(gpu().phys, plain, assets.dir.path.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(api->prepare(ctx, 64, 40, 0), 0);
    EXPECT_STREQ(api->last_error(ctx), "VK_KHR_push_descriptor is required");
    api->destroy(ctx);
    vkDestroyDevice(plain, nullptr);
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

TEST(Fsr4Gpu, DispatchErrorTexts)
{
    NEED_GPU();
    const Fsr4Api *api = gpu().api;
    Assets assets({"t1080_m0"});
    // pass3_post binds a texture by a name the frame does not know.
    std::string err;
    std::string text = "#version 450\nlayout(local_size_x = 32) in;\n"
                       "layout(binding = 0) uniform texture2D r_mystery;\nlayout(binding = 1) uniform sampler s;\n"
                       "layout(binding = 2, std430) buffer S { float rec[]; } ScratchBuffer;\n"
                       "void main() { ScratchBuffer.rec[0] = texelFetch(sampler2D(r_mystery, s), ivec2(0), 0).r; }\n";
    // Create does not read this file, so it succeeds and the unknown binding name is reported only
    // at dispatch.
    fx::write_words(assets.folder() + "pass3_post.spv", glsl_module(text));
    Fsr4ContextHandle *ctx = api->create(gpu().phys, gpu().dev, assets.dir.path.c_str());
    ASSERT_NE(ctx, nullptr);
    Scene s = make_scene(40, 24, 64, 40);
    int32_t ok = -1;
    // The output is not checked here; only the dispatch's result and text matter.
    run_frame(s, ctx, {40, 24, 64, 40, 0, 0, false, 0, 0}, 0, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(api->last_error(ctx), "pass3_post: unknown resource r_mystery");
    // A known name with a descriptor its source cannot fill (the scratch
    // buffer declared as a texel buffer) is refused the same way.
    fx::write_words(assets.folder() + "pass3_post.spv",
                    glsl_module("#version 450\nlayout(local_size_x = 32) in;\n"
                                "layout(binding = 0, r32f) uniform writeonly imageBuffer ScratchBuffer;\n"
                                "void main() { imageStore(ScratchBuffer, 0, vec4(1.0)); }\n"));
    Fsr4ContextHandle *typed = api->create(gpu().phys, gpu().dev, assets.dir.path.c_str());
    ASSERT_NE(typed, nullptr);
    run_frame(s, typed, {40, 24, 64, 40, 0, 0, false, 0, 0}, 0, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(api->last_error(typed), "pass3_post: unknown resource ScratchBuffer");
    api->destroy(typed);
    // Render larger than output: refused before anything is recorded.
    run_frame(s, ctx, {65, 24, 64, 40, 0, 0, false, 0, 0}, 0, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(api->last_error(ctx), "unsupported size 65x24 -> 64x40");
    free_scene(s);
    api->destroy(ctx);
    // The context is unchanged by a refused size (internal view).
    Assets good({"t1080_m0"});
    fsr4::Context *c = fsr4::context_create(gpu().phys, gpu().dev, good.dir.path.c_str(), fsr4::ContextOptions{});
    // Prepared for 1280x720 output, then given a render size larger than that output.
    ASSERT_TRUE(fsr4::context_prepare(c, 1280, 720, 0)) << c->error;
    DispatchDesc d{};
    d.render_width = 1920, d.render_height = 1080, d.output_width = 1280, d.output_height = 720;
    EXPECT_FALSE(fsr4::context_dispatch(c, d));
    EXPECT_EQ(c->error, "unsupported size 1920x1080 -> 1280x720");
    // The refusal changes nothing: still prepared, nothing uploaded and no frame counted.
    EXPECT_TRUE(c->prepared);
    EXPECT_FALSE(c->uploaded);
    EXPECT_EQ(c->frame_counter, 0u);
    for (auto [w, h, text2] : {std::tuple<uint32_t, uint32_t, const char *>{0, 10, "unsupported size 0x10 -> 64x40"},
                              {10, 0, "unsupported size 10x0 -> 64x40"}}) {
        d.render_width = w, d.render_height = h, d.output_width = 64, d.output_height = 40;
        EXPECT_FALSE(fsr4::context_dispatch(c, d));
        EXPECT_EQ(c->error, text2);
    }
    // An output width of 3841 is refused at dispatch just as at prepare.
    d.render_width = d.render_height = 8, d.output_width = 3841, d.output_height = 8;
    EXPECT_FALSE(fsr4::context_dispatch(c, d));
    EXPECT_EQ(c->error, "unsupported size 8x8 -> 3841x8");
    fsr4::context_destroy(c);
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

// ---- frames against the model ---------------------------------------------

// The history the postpass keeps per output pixel: frames since the last
// clear and the sum of the colour it saw.
struct Model {
    uint32_t ow = 0, oh = 0;
    // Indexed y * ow + x. clear sizes both arrays for a new output and zeroes them.
    std::vector<float> count, sum;
    void clear(uint32_t w, uint32_t h)
    {
        ow = w, oh = h;
        count.assign((size_t)w * h, 0.0f);
        sum.assign((size_t)w * h, 0.0f);
    }
};

// Checks one frame's output (rows read) against the record and the model.
void check_frame(const FrameSpec &f, int frame, Model &m, float prev_pre, const std::vector<float> &out, uint32_t rows)
{
    // The tier follows the output size and whether the second model is asked for, and it picks
    // which weights the record's checksum and dot words must match.
    std::string tier = fsr4::tier_name(f.ow, f.oh, f.model != 0);
    std::vector<float> rec = expected_record(f, prev_pre, tier);
    bool sharpen = f.sharpness > 0;
    float strength = 0;
    if (sharpen) {
        const float *p24 = &out[4 * fx::kRecRcasPixel];
        // Sharpness of 1 and above gives strength 1; 0.3 gives 2^-1.4, about 0.379. Words 1 and 2
        // must hold that strength's half-precision bit pattern as an integer value.
        float want = f.sharpness >= 1 ? 1.0f : powf(2.0f, 2 * f.sharpness - 2);
        EXPECT_FLOAT_EQ(p24[0], want) << "frame " << frame;
        uint16_t half = fsr4::half_from_float(p24[0]);
        EXPECT_EQ(p24[1], (float)half);
        EXPECT_EQ(p24[2], (float)half);
        EXPECT_EQ(p24[3], 1.0f);
        for (int i = 0; i < 4; i++) EXPECT_EQ(out[4 * (fx::kRecRcasPixel + 1) + i], 0.0f);
        strength = p24[0];
    }
    int bad = 0;
    for (uint32_t y = 0; y < f.oh; y++)
        for (uint32_t x = 0; x < f.ow; x++) {
            size_t i = (size_t)y * f.ow + x;
            // Nearest render pixel by integer scaling: x = 63 with rw = 40 and ow = 64 gives 39.
            uint32_t rx = x * f.rw / f.ow, ry = y * f.rh / f.oh;
            float c = color_r(rx, ry, frame);
            // The history advances for every pixel, also for rows that were not read back, so the
            // model keeps pace with the GPU.
            m.count[i] += 1.0f;
            m.sum[i] += c;
            if (y >= rows) continue;
            float want[4];
            // With sharpening, the record row is longer; pixels past the plain record are the rcas
            // pixels checked above, so they are compared with themselves.
            uint32_t record_pixels = sharpen ? fx::kRecordPixels : fx::kRecWords / 4;
            if (y == 0 && x < record_pixels) {
                if (x < fx::kRecWords / 4) std::copy(&rec[4 * x], &rec[4 * x + 4], want);
                else std::copy(&out[4 * i], &out[4 * i + 4], want);   // checked above
            } else {
                // Expected pixel: colour plus frames since the clear, depth, the sum of both
                // motion components, and the colour sum, all scaled by the strength when
                // sharpening.
                float o[4] = {c + m.count[i], depth_of(rx), motion_x(rx) + motion_y(ry), m.sum[i]};
                for (int k = 0; k < 4; k++) want[k] = sharpen ? o[k] * strength : o[k];
            }
            // Every mismatch is counted in bad, but only the first eight are reported.
            for (int k = 0; k < 4; k++)
                if (out[4 * i + k] != want[k] && bad++ < 8)
                    ADD_FAILURE() << "frame " << frame << " pixel " << x << "," << y << "[" << k << "] " << out[4 * i + k]
                                  << " want " << want[k];
        }
    EXPECT_EQ(bad, 0) << "frame " << frame;
}

TEST(Fsr4Gpu, TwentyFramesMatchTheModel)
{
    NEED_GPU();
    const Fsr4Api *api = gpu().api;
    Assets assets({"t1080_m0", "t1080_m1"});
    Fsr4ContextHandle *ctx = api->create(gpu().phys, gpu().dev, assets.dir.path.c_str());
    ASSERT_NE(ctx, nullptr);
    std::vector<FrameSpec> frames;
    for (int i = 0; i < 20; i++) {
        // Jitter x cycles -0.25, 0, 0.25 and jitter y 0, -0.125; frames 0 and 9 reset.
        FrameSpec f{40, 24, 64, 40, 0.25f * (float)(i % 3) - 0.25f, -0.125f * (float)(i % 2), i == 0 || i == 9, 0, 0.0f};
        // From frame 12 the sizes change to 48x32 -> 72x48, keeping the jitter and dropping the
        // reset.
        if (i >= 12) f = {48, 32, 72, 48, f.jx, f.jy, false, 0, 0.0f};   // a new output size
        if (i == 15) f.rw = 72, f.rh = 48;                              // render equal to output
        if (i >= 17) f.model = 1;                                       // the "_m1" weights
        // Every fourth frame from 1 sharpens at 0.3 and every fourth from 3 at 2.0, so sharpness
        // 0, 0.3 and 2 each occur before and after the size and model changes.
        f.sharpness = (i % 4 == 1) ? 0.3f : (i % 4 == 3) ? 2.0f : 0.0f;
        frames.push_back(f);
    }
    // Prepared only for the first output size; later sizes and the model switch are taken by
    // dispatch itself.
    ASSERT_EQ(api->prepare(ctx, 64, 40, 0), 1) << api->last_error(ctx);
    Model m;
    Scene s{};
    bool have_scene = false;
    float prev_pre = 0;
    for (int i = 0; i < (int)frames.size(); i++) {
        const FrameSpec &f = frames[i];
        // Any change of render or output size makes new images. Frames 15 and 16 change only the
        // render size, so the scene is rebuilt but the history is kept.
        bool new_size = !have_scene || s.ow != f.ow || s.oh != f.oh || s.rw != f.rw || s.rh != f.rh;
        // The model switch at frame 17 counts as a new output too, since it needs another
        // preparation.
        bool new_output = !have_scene || s.ow != f.ow || s.oh != f.oh || (i > 0 && frames[i - 1].model != f.model);
        if (new_size) {
            if (have_scene) free_scene(s);
            s = make_scene(f.rw, f.rh, f.ow, f.oh);
            have_scene = true;
        }
        // A new preparation clears the history; so does a reset.
        if (new_output || f.reset) m.clear(f.ow, f.oh), prev_pre = 0;
        int32_t ok = 0;
        std::vector<float> out = run_frame(s, ctx, f, i, &ok);
        ASSERT_EQ(ok, 1) << "frame " << i << ": " << api->last_error(ctx);
        check_frame(f, i, m, prev_pre, out, f.oh);
        // After any frame the next one is expected to see 1 in that word, until a clear sets it
        // back to 0.
        prev_pre = 1.0f;
        // Stops at the first failing frame, so one fault does not repeat through the rest.
        if (HasFailure()) break;
    }
    free_scene(s);
    api->destroy(ctx);
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

TEST(Fsr4Gpu, GroupCountsAndConstantsAtFullSizes)
{
    NEED_GPU();
    const Fsr4Api *api = gpu().api;
    Assets assets({"t1080_m0", "t2160_m0"});
    // 1920 stays on the 1080 tier and 1921 moves to the 2160 one, so both sides of the size switch
    // are checked at full size.
    for (uint32_t ow : {1920u, 1921u}) {
        SCOPED_TRACE(ow);
        Fsr4ContextHandle *ctx = api->create(gpu().phys, gpu().dev, assets.dir.path.c_str());
        ASSERT_NE(ctx, nullptr);
        Scene s = make_scene(1280, 720, ow, 1080);
        FrameSpec f{1280, 720, ow, 1080, 0.5f, -0.5f, true, 0, 0.0f};
        int32_t ok = 0;
        // Only row 0 is read back: the whole record fits in it, and reading the full output would
        // be a large copy on lavapipe.
        std::vector<float> out = run_frame(s, ctx, f, 0, &ok, 1);
        ASSERT_EQ(ok, 1) << api->last_error(ctx);
        std::vector<float> rec = expected_record(f, 0.0f, fsr4::tier_name(ow, 1080, false));
        for (uint32_t k = 0; k < fx::kRecWords; k++) EXPECT_EQ(out[k], rec[k]) << "record word " << k;
        free_scene(s);
        api->destroy(ctx);
    }
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

// With profiling on, a report after 300 frames whose timings were read:
// eight dispatches per submission, so each slot's timings are there when
// the slot comes round again.
TEST(Fsr4Gpu, ProfileReportAfter300Frames)
{
    NEED_GPU();
    EnvGuard env;
    env.set("QZ_FSR4_PROFILE", "1");
    Assets assets({"t1080_m0"});
    fsr4::Context *c = fsr4::context_create(gpu().phys, gpu().dev, assets.dir.path.c_str(), fsr4::ContextOptions{});
    ASSERT_NE(c->query_pool, VK_NULL_HANDLE);
    Scene s = make_scene(32, 16, 32, 16);
    int32_t ok = 0;
    // ctx is null, so the dispatch is refused; the submission still moves the images to GENERAL
    // and uploads the inputs.
    run_frame(s, nullptr, {32, 16, 32, 16, 0, 0, false, 0, 0}, 0, &ok, 1);   // lays out the images only
    DispatchDesc d{};
    // Only views are set; the internal dispatch is given views and sizes, plus the command buffer
    // set in each submission.
    d.color_view = s.color.view, d.depth_view = s.depth.view, d.motion_view = s.motion.view, d.output_view = s.output.view;
    d.render_width = d.output_width = 32, d.render_height = d.output_height = 16;
    d.sharpness = 0.5f;
    std::string out = capture_stdout([&] {
        // 39 batches of 8 give 312 dispatches. Each batch's timings are read when the next batch
        // reuses its slot, so the count lags one batch: 37 x 8 = 296 at batch 37.
        for (int batch = 0; batch < 39; batch++) {
            submit([&](VkCommandBuffer cb) {
                d.command_buffer = cb;
                global_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                               VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                for (int i = 0; i < 8; i++) {
                    ASSERT_TRUE(fsr4::context_dispatch(c, d)) << c->error;
                }
            });
            if (batch == 37) {
                EXPECT_EQ(c->profiled_frames, 296u);   // 37 batches read back
            }
        }
    });
    // 38 batches are read back, 38 x 8 = 304; the last batch's timings are still pending. The
    // count passed 300 between those two reads, which yields one report.
    EXPECT_EQ(c->profiled_frames, 304u);
    std::vector<std::string> head = tavo_test::lines_with(out, "FSR 4.1.1 profile: ");
    ASSERT_EQ(head.size(), 1u) << out;
    // Pass lines are indented by two spaces; each must end with a Lite pass name and contain "
    // ms/frame  ".
    std::vector<std::string> passes = tavo_test::lines_with(out, "  ");
    EXPECT_GE(passes.size(), 1u) << out;
    for (const std::string &line : passes) {
        bool named = false;
        for (const char *name : fx::kLitePassNames) named |= line.size() > strlen(name) &&
                                                          line.compare(line.size() - strlen(name), strlen(name), name) == 0;
        EXPECT_TRUE(named && line.find(" ms/frame  ") != std::string::npos) << line;
    }
    free_scene(s);
    fsr4::context_destroy(c);
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

}  // namespace
