// Clears, copies and copy aliases through hand-built command lists on
// lavapipe with validation. Every result is read back from the images and
// compared with what the test computes from the request: full, masked and
// scissored colour clears, depth and stencil clears (attachment clear and
// pipeline), texture clears with and without a region, RGB8 uploads,
// readbacks into guest memory, copies and nearest blits, and the alias
// table (late stencil copy, rename, the ninth alias refused).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_clear.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace {

using vxt::list_writer;

using vdk::kD32FS8;
using vdk::kRGB8;
using vdk::kRGBA16F;
using vdk::kRGBA32F;
using vdk::kRGBA8;
using vdk::kRGBA8UI;
using vdk::targets;

template <class T> std::vector<uint8_t> bytes_of(std::initializer_list<T> v)
{
    std::vector<uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.begin(), out.size());
    return out;
}

std::vector<uint8_t> block(nvn_texture *t, std::initializer_list<int32_t> region = {0, 0, 0, 0, 0, 0})
{
    nvn_texture_block b{};
    b.texture = (uint64_t)t;
    std::memcpy(b.region, region.begin(), sizeof b.region);
    std::vector<uint8_t> out(sizeof b);
    std::memcpy(out.data(), &b, sizeof b);
    return out;
}

class VkClearCopy : public vdk::exec_test {
protected:
    void TearDown() override
    {
        renderer_flush();
        vk_alias_reset();
        tx.clear();
        vdk::exec_test::TearDown();
    }

    nvn_texture *make(uint32_t format, uint32_t w, uint32_t h) { return tx.make(format, w, h); }
    static void run(const list_writer &l) { backend_execute(l.first()); }
    static constexpr auto read = vdk::read_texels;

    // Binds the colour targets (and depth) and clears colour 0 to `fill`.
    void fill_color(nvn_texture *t, const float fill[4])
    {
        list_writer l;
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({t}, nullptr));
        std::vector<uint8_t> c(16);
        std::memcpy(c.data(), fill, 16);
        l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, c);
        l.end();
        run(l);
    }

    vdk::textures tx;
};

uint8_t unorm(float f) { return (uint8_t)std::lround(f * 255.0f); }

TEST_F(VkClearCopy, ColourClears)
{
    nvn_texture *a = make(kRGBA8, 8, 8), *b = make(kRGBA8, 8, 8);
    const float white[4] = {1, 1, 1, 1};
    fill_color(a, white);
    fill_color(b, white);

    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {2}, targets({a, b}, nullptr));
    const float c1[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    std::vector<uint8_t> col(16);
    std::memcpy(col.data(), c1, 16);
    // Slot 0: mask 0x5 writes red and blue only (the pipeline path).
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0x5}, col);
    // Slot 1: full clear inside scissor {2, 3, 3, 4}.
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, bytes_of<int32_t>({2, 3, 3, 4}));
    l.rec(NVN_CMD_CLEAR_COLOR, {1, 0, 0xf}, col);
    // Slot 3 with two targets bound: nothing.
    l.rec(NVN_CMD_CLEAR_COLOR, {3, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
    l.end();
    run(l);

    const std::vector<uint8_t> pa = read(a, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    const std::vector<uint8_t> pb = read(b, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const uint8_t *p = &pa[(y * 8 + x) * 4];
            EXPECT_EQ(p[0], unorm(c1[0]));
            EXPECT_EQ(p[1], 255);
            EXPECT_EQ(p[2], unorm(c1[2]));
            EXPECT_EQ(p[3], 255);
            const bool in = x >= 2 && x < 5 && y >= 3 && y < 7;
            const uint8_t *q = &pb[(y * 8 + x) * 4];
            for (int ch = 0; ch < 4; ch++) EXPECT_EQ(q[ch], in ? unorm(c1[ch]) : 255);
        }
}

TEST_F(VkClearCopy, ScissorOutsideTheAreaClearsNothing)
{
    nvn_texture *a = make(kRGBA8, 8, 8);
    const float black[4] = {0, 0, 0, 0};
    fill_color(a, black);
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({a}, nullptr));
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, bytes_of<int32_t>({8, 0, 100, 100}));
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({1, 1, 1, 1}));
    l.end();
    run(l);
    for (uint8_t v : read(a, VK_IMAGE_ASPECT_COLOR_BIT, 4)) EXPECT_EQ(v, 0);
}

TEST_F(VkClearCopy, DepthAndStencilClears)
{
    nvn_texture *d = make(kD32FS8, 4, 4);
    nvn_texture *c = make(kRGBA8, 4, 4);
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({c}, d));
    // Depth 0.25 and stencil 0xa5 with a full mask: attachment clears.
    l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0xa5, 0xff}, {}, {0.25f});
    // Stencil 0xff through mask 0x0f inside scissor {0, 0, 2, 4}: the pipeline.
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, bytes_of<int32_t>({0, 0, 2, 4}));
    l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {0, 0xff, 0x0f}, {}, {0.0f});
    l.end();
    run(l);
    const std::vector<uint8_t> depth = read(d, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    const std::vector<uint8_t> stencil = read(d, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    for (uint32_t i = 0; i < 16; i++) {
        float z;
        std::memcpy(&z, &depth[4 * i], 4);
        EXPECT_EQ(z, 0.25f) << i;
        const bool left = (i % 4) < 2;
        EXPECT_EQ(stencil[i], left ? 0xaf : 0xa5) << i;
    }
}

TEST_F(VkClearCopy, ClearTexture)
{
    nvn_texture *bound = make(kRGBA8, 8, 8), *t = make(kRGBA8, 8, 8);
    const float black[4] = {0, 0, 0, 0};
    fill_color(bound, black);
    fill_color(t, black);
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({bound}, nullptr));
    std::vector<uint8_t> whole = block(t);
    const auto red = bytes_of<float>({1, 0, 0, 1});
    whole.insert(whole.end(), red.begin(), red.end());
    l.rec(NVN_CMD_CLEAR_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, whole);
    std::vector<uint8_t> part = block(t, {4, 4, 0, 2, 2, 1});
    const auto green = bytes_of<float>({0, 1, 0, 1});
    part.insert(part.end(), green.begin(), green.end());
    l.rec(NVN_CMD_CLEAR_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, part);
    // The bound target comes back: this clear lands on it.
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 1, 1}));
    l.end();
    run(l);
    EXPECT_EQ(g_exec.color_targets[0], bound);
    const std::vector<uint8_t> pt = read(t, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) {
            const bool g = x >= 4 && x < 6 && y >= 4 && y < 6;
            const uint8_t *p = &pt[(y * 8 + x) * 4];
            EXPECT_EQ(p[0], g ? 0 : 255) << x << "," << y;
            EXPECT_EQ(p[1], g ? 255 : 0) << x << "," << y;
        }
    const std::vector<uint8_t> pbound = read(bound, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    for (size_t i = 0; i < 64; i++) EXPECT_EQ(pbound[i * 4 + 2], 255);
}

TEST_F(VkClearCopy, UploadReadbackCopyAndBlit)
{
    // RGB8 2x2 upload: each texel gains alpha 255.
    nvn_texture *rgb = make(kRGB8, 2, 2);
    const uint64_t src = nvt::galloc(64);
    const uint8_t texels[12] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    std::memcpy(reinterpret_cast<void *>(src), texels, 12);
    // The readback lands in the guest heap; below it nothing is written.
    const uint64_t heap = 0x7240000000ull + 0x200000;
    plat_commit(heap, 0x10000);
    std::memset(reinterpret_cast<void *>(heap), 0xcc, 64);
    const uint64_t low = nvt::galloc(64, 0xcc);
    nvn_texture *big = make(kRGBA8, 8, 8), *same = make(kRGBA8, 2, 2);

    list_writer l;
    l.rec(NVN_CMD_COPY_BUFFER_TO_TEXTURE, {src}, block(rgb, {0, 0, 0, 2, 2, 1}));
    std::vector<uint8_t> copy = block(rgb, {0, 0, 0, 2, 2, 1});
    const std::vector<uint8_t> to_same = block(same, {0, 0, 0, 2, 2, 1});
    copy.insert(copy.end(), to_same.begin(), to_same.end());
    l.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, copy);
    std::vector<uint8_t> blit = block(rgb, {0, 0, 0, 2, 2, 1});
    const std::vector<uint8_t> to_big = block(big, {0, 0, 0, 8, 8, 1});
    blit.insert(blit.end(), to_big.begin(), to_big.end());
    l.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, blit);
    // Off the image: skipped.
    std::vector<uint8_t> off = block(rgb, {5, 5, 0, 2, 2, 1});
    off.insert(off.end(), to_big.begin(), to_big.end());
    l.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, off);
    // 3-byte formats are not read back; the copy of it is.
    l.rec(NVN_CMD_COPY_TEXTURE_TO_BUFFER, {0, 0, 0, heap}, block(rgb, {0, 0, 0, 2, 2, 1}));
    l.rec(NVN_CMD_COPY_TEXTURE_TO_BUFFER, {0, 0, 0, heap}, block(same, {0, 0, 0, 2, 2, 1}));
    l.rec(NVN_CMD_COPY_TEXTURE_TO_BUFFER, {0, 0, 0, low}, block(same, {0, 0, 0, 2, 2, 1}));
    l.end();
    const uint64_t gen = vk_gmem_generation();
    run(l);

    uint8_t want[16];
    for (int i = 0; i < 4; i++) {
        std::memcpy(want + 4 * i, texels + 3 * i, 3);
        want[4 * i + 3] = 255;
    }
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(heap), want, 16), 0);
    EXPECT_EQ(nvt::peek<uint8_t>(heap + 16), 0xcc) << "only the copied bytes";
    EXPECT_EQ(nvt::peek<uint8_t>(low), 0xcc) << "below the guest heap: nothing";
    EXPECT_EQ(vk_gmem_generation(), gen + 1);
    const std::vector<uint8_t> ps = read(same, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    EXPECT_EQ(std::memcmp(ps.data(), want, 16), 0);
    const std::vector<uint8_t> pb = read(big, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            EXPECT_EQ(std::memcmp(&pb[(y * 8 + x) * 4], want + ((y / 4) * 2 + x / 4) * 4, 4), 0) << x << "," << y;
}

// A texture clear of a depth or stencil texture goes through the depth
// target (a colour attachment of such a format is invalid): its channels in
// order take the colour components and mask bits of their position (depth
// as a float clamped to [0, 1], stencil as an integer for ClearTextureui),
// and the bound targets are bound again afterwards.
TEST_F(VkClearCopy, ClearTextureOfDepthTextures)
{
    constexpr uint32_t kD16 = 50;
    nvn_texture *bound = make(kRGBA8, 8, 8), *ds = make(kD32FS8, 8, 8), *d16 = make(kD16, 8, 8);
    const float black[4] = {0, 0, 0, 0};
    fill_color(bound, black);
    auto clear = [](nvn_texture *t, std::initializer_list<int32_t> region, std::vector<uint8_t> colour, uint64_t mask,
                    uint64_t kind) {
        std::vector<uint8_t> p = block(t, region);
        p.insert(p.end(), colour.begin(), colour.end());
        return std::make_pair(p, std::vector<uint64_t>{0, 0, 0, 0, mask, 0, kind});
    };
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({bound}, nullptr));
    // Depth 0.25 and stencil 90 (the second component, a float) everywhere.
    auto [p1, x1] = clear(ds, {0, 0, 0, 0, 0, 0}, bytes_of<float>({0.25f, 90.0f, 0, 0}), 0, 0);
    l.rec(NVN_CMD_CLEAR_TEXTURE, x1, p1);
    // Stencil alone (mask bit 1) to 0xa5, from an unsigned integer, in a
    // 3x3 region; the depth stays.
    auto [p2, x2] = clear(ds, {2, 2, 0, 3, 3, 1}, bytes_of<uint32_t>({1, 0x1a5, 0, 0}), 0x2, 2);
    l.rec(NVN_CMD_CLEAR_TEXTURE, x2, p2);
    // A depth past 1 is clamped.
    auto [p3, x3] = clear(d16, {0, 0, 0, 0, 0, 0}, bytes_of<float>({7.0f, 0, 0, 0}), 0xf, 0);
    l.rec(NVN_CMD_CLEAR_TEXTURE, x3, p3);
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 1, 1}));
    l.end();
    run(l);
    EXPECT_EQ(g_exec.color_targets[0], bound);
    EXPECT_EQ(g_exec.depth_target, nullptr);
    const std::vector<uint8_t> depth = read(ds, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    const std::vector<uint8_t> stencil = read(ds, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    const std::vector<uint8_t> d16z = read(d16, VK_IMAGE_ASPECT_DEPTH_BIT, 2);
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) {
            const uint32_t i = y * 8 + x;
            float z;
            std::memcpy(&z, &depth[4 * i], 4);
            EXPECT_EQ(z, 0.25f) << x << "," << y;
            const bool in = x >= 2 && x < 5 && y >= 2 && y < 5;
            EXPECT_EQ(stencil[i], in ? 0xa5 : 90) << x << "," << y;
            EXPECT_EQ(d16z[2 * i] | d16z[2 * i + 1] << 8, 0xffff) << x << "," << y;
        }
    for (size_t i = 0; i < 64; i++) EXPECT_EQ(read(bound, VK_IMAGE_ASPECT_COLOR_BIT, 4)[i * 4 + 2], 255) << i;
}

// A texture -> buffer copy whose region reaches past the texture copies
// what lies in it, at pitches taken from what is copied; with the game's
// strides it keeps them, and a huge image stride costs nothing for one
// slice (the readback holds the copied texels only).
TEST_F(VkClearCopy, ReadbackRegionsPastTheTexture)
{
    nvn_texture *t = make(kRGBA8, 4, 4);
    const uint64_t src = nvt::galloc(64);
    for (int i = 0; i < 64; i++) nvt::poke<uint8_t>(src + i, (uint8_t)(i + 1));
    list_writer up;
    up.rec(NVN_CMD_COPY_BUFFER_TO_TEXTURE, {src}, block(t, {0, 0, 0, 4, 4, 1}));
    up.end();
    run(up);

    const uint64_t heap = 0x7240000000ull + 0x300000;
    plat_commit(heap, 0x20000);
    struct row {
        const char *what;
        std::initializer_list<int32_t> region;
        uint64_t row_stride, image_stride;
        uint32_t x, w, pitch;  // texels copied from column x on, w of them, at this pitch
    } rows[] = {
        {"1000 wide", {0, 0, 0, 1000, 4, 1}, 0, 0, 0, 4, 16},
        {"wide and tall as int32 allows", {0, 0, 0, 0x7fffffff, 0x7fffffff, 1}, 0, 0, 0, 4, 16},
        {"from column 2, 1000 wide", {2, 0, 0, 1000, 4, 1}, 0, 0, 2, 2, 8},
        {"the game's row stride", {0, 0, 0, 1000, 4, 1}, 32, 0, 0, 4, 32},
        {"a 2^40 image stride", {0, 0, 0, 4, 4, 1}, 16, 1ull << 40, 0, 4, 16},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::memset(reinterpret_cast<void *>(heap), 0xcc, 0x20000);
        list_writer l;
        l.rec(NVN_CMD_SET_COPY_STRIDES, {r.row_stride, r.image_stride});
        l.rec(NVN_CMD_COPY_TEXTURE_TO_BUFFER, {0, 0, 0, heap}, block(t, r.region));
        l.rec(NVN_CMD_SET_COPY_STRIDES, {0, 0});
        l.end();
        run(l);
        for (uint32_t y = 0; y < 4; y++)
            EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(heap + y * r.pitch),
                                  reinterpret_cast<void *>(src + y * 16 + r.x * 4), r.w * 4),
                      0)
                << "row " << y;
        for (uint64_t i = 3ull * r.pitch + r.w * 4; i < 0x20000; i++)
            ASSERT_EQ(nvt::peek<uint8_t>(heap + i), 0xcc) << "byte " << i << " past the last row";
    }
}

// A buffer -> texture copy whose staging the ring cannot hold in one piece
// is refused with one line; one that fits is copied.
TEST_F(VkClearCopy, StagingOverTheRingsLimitIsRefused)
{
    nvn_texture *big = make(kRGBA8, 512, 512), *fits = make(kRGBA8, 256, 256);
    const float black[4] = {0, 0, 0, 0};
    fill_color(big, black);
    fill_color(fits, black);
    const uint64_t src = nvt::galloc(512 * 512 * 4, 0x7f);
    vk_transient_limit_override(256 * 256 * 4);
    testing::internal::CaptureStderr();
    list_writer l;
    l.rec(NVN_CMD_COPY_BUFFER_TO_TEXTURE, {src}, block(big, {0, 0, 0, 512, 512, 1}));
    l.rec(NVN_CMD_COPY_BUFFER_TO_TEXTURE, {src}, block(fits, {0, 0, 0, 256, 256, 1}));
    l.end();
    run(l);
    renderer_flush();
    vk_transient_limit_override(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vxt::count(err, "[vk] buffer -> texture copy of 1048576 bytes (blocks of 4) does not fit its staging or "
                              "image: skipped"),
              1)
        << err;
    for (uint8_t v : read(big, VK_IMAGE_ASPECT_COLOR_BIT, 4)) ASSERT_EQ(v, 0);
    for (uint8_t v : read(fits, VK_IMAGE_ASPECT_COLOR_BIT, 4)) ASSERT_EQ(v, 0x7f);
}

TEST_F(VkClearCopy, LinearOnlyWhereTheFormatAllows)
{
    EXPECT_EQ(vk_copy_linear_ok(kRGBA8), 1);
    for (uint32_t f : {3u, 4u, 8u, 9u, 11u, 12u, 15u, 16u, 20u, 21u, 23u, 24u, 39u, 40u, 44u, 45u, 47u, 48u, 62u})
        EXPECT_EQ(vk_copy_linear_ok(f), 0) << f;
    EXPECT_EQ(vk_blit_support(VK_FORMAT_R8G8B8A8_UNORM) & 6, 6);
    (void)kRGBA8UI;
}

// Fills both aspects of a depth/stencil target with a clear.
void clear_ds(nvn_texture *d, float depth, uint32_t stencil)
{
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {0}, targets({}, d));
    l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, stencil, 0xff}, {}, {depth});
    l.end();
    backend_execute(l.first());
}

std::vector<uint8_t> copy_record(nvn_texture *s, nvn_texture *d)
{
    std::vector<uint8_t> p = block(s);
    const std::vector<uint8_t> q = block(d);
    p.insert(p.end(), q.begin(), q.end());
    return p;
}

TEST_F(VkClearCopy, CopyAliases)
{
    nvn_texture *src = make(kD32FS8, 4, 4), *dst = make(kD32FS8, 4, 4);
    clear_ds(src, 0.75f, 0x3c);
    clear_ds(dst, 0.0f, 0);

    // A whole-image copy makes an alias; clearing only the destination's
    // depth copies the stencil late.
    list_writer a;
    a.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, copy_record(src, dst));
    a.end();
    run(a);
    EXPECT_EQ(vk_alias_count(), 1);
    EXPECT_EQ(vk_alias_follow(dst), src);
    testing::internal::CaptureStderr();
    list_writer b;
    b.rec(NVN_CMD_SET_RENDER_TARGETS, {0}, targets({}, dst));
    b.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, {}, {0.5f});
    b.end();
    run(b);
    vk_alias_stats();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vk] copy alias: 1 made, 0 renamed, 1 stencil-only, 0 copied later (live 0)"),
              std::string::npos)
        << err;
    for (uint8_t s : read(dst, VK_IMAGE_ASPECT_STENCIL_BIT, 1)) EXPECT_EQ(s, 0x3c);
    std::vector<uint8_t> dz = read(dst, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    float z;
    std::memcpy(&z, dz.data(), 4);
    EXPECT_EQ(z, 0.5f);

    // Clearing the source completely exchanges the images: no copy.
    run(a);
    const VkImage src_image = src->backend->image;
    clear_ds(src, 0.125f, 0x11);
    EXPECT_EQ(dst->backend->image, src_image);
    for (uint8_t s : read(dst, VK_IMAGE_ASPECT_STENCIL_BIT, 1)) EXPECT_EQ(s, 0x3c);
    for (uint8_t s : read(src, VK_IMAGE_ASPECT_STENCIL_BIT, 1)) EXPECT_EQ(s, 0x11);
    testing::internal::CaptureStderr();
    vk_alias_stats();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("1 made, 1 renamed, 0 stencil-only, 0 copied later (live 0)"), std::string::npos)
        << "the line counts since the last one: " << err;
}

TEST_F(VkClearCopy, NinthAliasIsCopied)
{
    std::vector<nvn_texture *> srcs, dsts;
    for (int i = 0; i < 9; i++) {
        srcs.push_back(make(kD32FS8, 4, 4));
        dsts.push_back(make(kD32FS8, 4, 4));
        clear_ds(srcs[i], 0.5f, (uint32_t)(i + 1));
        clear_ds(dsts[i], 0.0f, 0);
    }
    list_writer l(0x10000);
    for (int i = 0; i < 9; i++) l.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, copy_record(srcs[i], dsts[i]));
    l.end();
    const uint64_t alias_full = stat_bar_why[BAR_WHY_ALIAS];
    run(l);
    EXPECT_EQ(vk_alias_count(), 8);
    EXPECT_EQ(vk_alias_follow(dsts[8]), dsts[8]);
    for (uint8_t s : read(dsts[8], VK_IMAGE_ASPECT_STENCIL_BIT, 1)) EXPECT_EQ(s, 9);
    // While aliases exist every pass begin takes the full barrier.
    nvn_texture *c = make(kRGBA8, 4, 4);
    list_writer m;
    m.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({c}, nullptr));
    m.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
    m.rec(NVN_CMD_BARRIER, {1});
    m.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
    m.end();
    run(m);
    EXPECT_EQ(stat_bar_why[BAR_WHY_ALIAS], alias_full + 1) << "the second pass (the first counts as ended)";
}

// TAVO_GFX_BARRIER=0: a pass whose target was sampled since the last
// barrier begins with the full barrier, counted as "war"; on, a graphics
// barrier.
TEST(VkClearCopyChild, WarBarrier)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkClearCopySwitches";
    vkt::device_up();
    vk_exec_defaults();
    vdk::textures tx;
    nvn_texture *t = tx.make(kRGBA8, 4, 4);
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({t}, nullptr));
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
    l.rec(NVN_CMD_BARRIER, {1});
    l.end();
    backend_execute(l.first());
    list_writer m1, m2;
    m1.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
    m1.rec(NVN_CMD_BARRIER, {1});
    m1.end();
    m2.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
    m2.end();
    vk_exec_draws_reset();
    vk_exec_list(m1.first(), 0);
    // What the draw does when it samples a texture: stamp the epoch.
    t->backend->sampled_barrier_epoch = g_pass.barrier_epoch;
    const uint64_t war = stat_bar_why[BAR_WHY_WAR], gfx = stat_bar_gfx;
    vk_exec_list(m2.first(), 0);
    // The pass after the NVN barrier sees the sampled stamp.
    const bool off = std::getenv("TAVO_GFX_BARRIER")[0] == '0';
    EXPECT_EQ(stat_bar_why[BAR_WHY_WAR] - war, off ? 1u : 0u);
    EXPECT_EQ(stat_bar_gfx - gfx, off ? 0u : 1u);
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    tx.clear();
    vkt::expect_validation_clean();
}

TEST(VkClearCopySwitches, WarBarrier)
{
    if (vkt::is_child()) GTEST_SKIP();
    for (const char *v : {"0", "1"}) {
        const auto r = vkt::run_self("VkClearCopyChild.WarBarrier", {{"TAVO_GFX_BARRIER", v}});
        EXPECT_EQ(r.exit_code, 0) << v << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    }
}

// The clear-pipeline cache takes 256 keys; a key met while every slot is
// taken still clears, with a pipeline that is destroyed once its submission
// has completed. Keys: slot x partial mask over eight RGBA8 targets, eight
// RGBA16F targets, then four RGBA8 targets. Every RGBA8 target ends as the
// test computes from the masks and colours it asked for.
TEST_F(VkClearCopy, ClearPipelineCacheFillsAndOverflows)
{
    struct group {
        uint32_t format;
        int count;
        std::vector<nvn_texture *> t;
    };
    std::vector<group> groups = {{kRGBA8, 8, {}}, {kRGBA16F, 8, {}}, {kRGBA8, 4, {}}};
    struct key {
        int group, slot;
        uint32_t mask;
    };
    std::vector<key> keys;
    for (int g = 0; g < 3; g++) {
        for (int i = 0; i < groups[g].count; i++) groups[g].t.push_back(make(groups[g].format, 4, 4));
        for (int i = 0; i < groups[g].count; i++)
            for (uint32_t m = 1; m < 15; m++) keys.push_back({g, i, m});
    }
    auto colour = [](const key &k) {
        return std::vector<float>{(float)(k.mask * 17 % 256) / 255.0f, (float)(k.slot * 31) / 255.0f,
                                  (float)((k.mask + k.slot) * 7) / 255.0f, (float)(k.group * 60 + k.mask) / 255.0f};
    };
    // What each RGBA8 texel holds: every target starts cleared to 0.
    std::vector<std::vector<float>> want(3 * 8, std::vector<float>(4, 0.0f));
    auto bind = [&](list_writer &l, int g) {
        std::vector<uint8_t> rt = targets({}, nullptr);
        auto *p = reinterpret_cast<nvn_render_targets *>(rt.data());
        for (int i = 0; i < groups[g].count; i++) p->color[i] = (uint64_t)groups[g].t[i];
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {(uint64_t)groups[g].count}, rt);
    };
    for (int g = 0; g < 3; g++) {
        list_writer l;
        bind(l, g);
        for (int i = 0; i < groups[g].count; i++) l.rec(NVN_CMD_CLEAR_COLOR, {(uint64_t)i, 0, 0xf}, bytes_of<float>({0, 0, 0, 0}));
        l.end();
        run(l);
    }
    uint32_t used = 0, overflow = 0;
    vk_clear_cache_counts(&used, &overflow);
    ASSERT_LT(used, keys.size()) << "earlier clears left room for this test's keys";
    const uint32_t overflow_before = overflow;
    const size_t fill = 256 - used;
    auto clear_keys = [&](size_t from, size_t to, bool submit) {
        list_writer l(0x40000);
        int bound = -1;
        for (size_t n = from; n < to; n++) {
            const key &k = keys[n];
            if (k.group != bound) bind(l, bound = k.group);
            const std::vector<float> c = colour(k);
            l.rec(NVN_CMD_CLEAR_COLOR, {(uint64_t)k.slot, 0, k.mask}, bytes_of<float>({c[0], c[1], c[2], c[3]}));
            for (int ch = 0; ch < 4; ch++)
                if (k.mask >> ch & 1) want[k.group * 8 + k.slot][ch] = c[ch];
        }
        l.end();
        if (submit)
            run(l);
        else
            vk_exec_list(l.first(), 0);
    };
    clear_keys(0, fill, true);
    vk_clear_cache_counts(&used, &overflow);
    EXPECT_EQ(used, 256u);
    EXPECT_EQ(overflow, overflow_before);
    // A cached key again: no new pipeline anywhere.
    clear_keys(0, 1, true);
    vk_clear_cache_counts(&used, &overflow);
    EXPECT_EQ(overflow, overflow_before);
    // One key more: the pipeline waits for its submission, then goes.
    vk_collect_dead();
    const uint32_t deferred = vk_deferred_count();
    clear_keys(fill, fill + 1, false);
    vk_clear_cache_counts(&used, &overflow);
    EXPECT_EQ(used, 256u);
    EXPECT_EQ(overflow, overflow_before + 1) << "made while the cache was full";
    EXPECT_EQ(vk_deferred_count(), deferred + 1) << "waits for its submission";
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    renderer_flush();
    vk_collect_dead();
    EXPECT_EQ(vk_deferred_count(), deferred) << "destroyed once its submission completed";
    for (int g : {0, 2})
        for (int i = 0; i < groups[g].count; i++) {
            SCOPED_TRACE("group " + std::to_string(g) + " slot " + std::to_string(i));
            const std::vector<uint8_t> px = read(groups[g].t[i], VK_IMAGE_ASPECT_COLOR_BIT, 4);
            for (int ch = 0; ch < 4; ch++) EXPECT_EQ(px[ch], unorm(want[g * 8 + i][ch])) << ch;
            EXPECT_EQ(std::memcmp(px.data(), px.data() + 4, px.size() - 4), 0) << "the whole target";
        }
}

// A colour target that the draw also samples sits in the feedback-loop
// layout during its pass and is back in the general layout after it: the
// attachment clear and the clear pipeline land in it, and the readback in the
// general layout passes validation.
TEST_F(VkClearCopy, FeedbackLoopTargetChangesLayoutForItsPass)
{
    if (!g_vk.attachment_feedback_loop) GTEST_SKIP() << "the device has no attachment feedback-loop layout";
    nvn_texture *a = make(kRGBA8, 4, 4), *b = make(kRGBA8, 4, 4);
    const float white[4] = {1, 1, 1, 1};
    fill_color(a, white);
    fill_color(b, white);
    g_pass.feedback_mask = 2; // what the draw sets when slot 1 is also sampled
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {2}, targets({a, b}, nullptr));
    l.rec(NVN_CMD_CLEAR_COLOR, {1, 0, 0x5}, bytes_of<float>({0, 0, 0, 0}));
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, 1, 0, 1}));
    l.end();
    vk_exec_list(l.first(), 0);
    EXPECT_EQ(g_pass.feedback_count, 1u);
    EXPECT_EQ(g_pass.feedback_list[0], (void *)b->backend);
    vk_pass_finish(0);
    g_pass.feedback_mask = 0;
    EXPECT_EQ(g_pass.feedback_count, 0u) << "the list empties with the pass";
    const std::vector<uint8_t> pa = read(a, VK_IMAGE_ASPECT_COLOR_BIT, 4), pb = read(b, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    for (int i = 0; i < 16; i++) {
        const uint8_t wa[4] = {0, 255, 0, 255}, wb[4] = {0, 255, 0, 255};
        EXPECT_EQ(std::memcmp(&pa[4 * i], wa, 4), 0) << i;
        EXPECT_EQ(std::memcmp(&pb[4 * i], wb, 4), 0) << i;
    }
}

// TAVO_CHECK_NAN=1: each floating-point colour target of an ended pass is
// read back and its NaN/Inf texels counted; other formats are not read.
TEST_F(VkClearCopy, ChildCheckNan)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkClearCopySwitches.CheckNan";
    nvn_texture *h = make(kRGBA16F, 4, 4), *u = make(kRGBA8, 4, 4), *f = make(kRGBA32F, 4, 4);
    const float inf = std::numeric_limits<float>::infinity();
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {3}, targets({h, u, f}, nullptr));
    for (uint64_t i = 0; i < 3; i++) l.rec(NVN_CMD_CLEAR_COLOR, {i, 0, 0xf}, bytes_of<float>({0.5f, 0.5f, 0.5f, 1}));
    l.rec(NVN_CMD_CLEAR_COLOR, {1, 0, 0xf}, bytes_of<float>({inf, inf, inf, inf}));
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, bytes_of<int32_t>({1, 2, 2, 1}));
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, bytes_of<float>({0, inf, 0, 1}));
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, bytes_of<int32_t>({3, 3, 1, 1}));
    l.rec(NVN_CMD_CLEAR_COLOR, {2, 0, 0xf}, bytes_of<float>({0, 0, std::nanf(""), 1}));
    l.end();
    run(l);
}

TEST(VkClearCopySwitches, CheckNan)
{
    if (vkt::is_child()) GTEST_SKIP();
    const auto r = vkt::run_self("VkClearCopy.ChildCheckNan", {{"TAVO_CHECK_NAN", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(vxt::count(r.err, "[check-nan] "), 2) << r.err;
    EXPECT_NE(r.err.find("target 0 4x4 vkfmt 97: 2 NaN/Inf texels (12.500%), first at 1,2\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("target 2 4x4 vkfmt 109: 1 NaN/Inf texels (6.250%), first at 3,3\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[check-nan] frame 0 pass "), std::string::npos) << r.err;
}

}  // namespace
