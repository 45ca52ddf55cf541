// Host textures on lavapipe with validation: guest texels written in the
// block-linear layout by the test's own GOB writer are uploaded and read back
// with vk_readback; change detection, host frames, sharing, views, samplers,
// storage re-creation and the byte counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/nvn/texdata/astc_decode.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/frame/vk_tex_release.h"
#include "runtime/nvn/vulkan/textures/vk_sampler_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/textures/vk_tex_upload_internal.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/test_util.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace {

// The frame counter the texture cache reads through test_frame; tests advance it to move to a new
// frame.
uint64_t g_frame;
uint64_t test_frame(void) { return g_frame; }

// A texture object as the NVN front end makes it, in zeroed storage.
struct test_tex {
    // Zeroed, 16-aligned bytes cast to nvn_texture; t() and f() return the same pointer.
    alignas(16) uint8_t bytes[256] = {};
    nvn_texture *t() { return reinterpret_cast<nvn_texture *>(bytes); }
    nvn_texture *f() { return t(); }
};

// The byte offset of (xb, y, z) in a block-linear level: the GOB layout as
// the console's texture unit reads it, written here independently.
uint64_t gob_address(uint64_t xb, uint64_t y, uint64_t z, uint64_t row_bytes, uint64_t rows, uint32_t bh,
                     uint32_t bd)
{
    // A GOB is 64 bytes across and 8 rows down (512 bytes). Blocks stack 2^bh GOBs down and 2^bd
    // deep, and the level is made of whole blocks.
    const uint64_t width_gobs = (row_bytes + 63) / 64;
    // Rows are rounded up to whole blocks: 20 rows with bh 1 (16 rows per block) give 2 block
    // rows.
    const uint64_t blocks_rows = (rows + (8ull << bh) - 1) / (8ull << bh);
    const uint64_t gx = xb / 64, gy_all = y / 8;
    // by is the block row and gy the GOB inside it; bz and gz do the same for depth.
    const uint64_t by = gy_all >> bh, gy = gy_all & ((1u << bh) - 1);
    const uint64_t bz = z >> bd, gz = z & ((1u << bd) - 1);
    const uint64_t block = 512ull << (bh + bd);
    const uint64_t x = xb % 64, r = y % 8;
    // For example, x = 40 and r = 3 land at 256 + 64 + 0 + 16 + 8 = 344 inside their GOB.
    const uint64_t in_gob = (x / 32) * 256 + (r / 2) * 64 + ((x % 32) / 16) * 32 + (r % 2) * 16 + (x % 16);
    // Blocks run across the width first, then down, then through depth. Within a block, depth
    // slices sit above GOB rows (gz is shifted past gy).
    return ((bz * blocks_rows + by) * width_gobs + gx) * block + ((gz << bh) | gy) * 512 + in_gob;
}

class VkTex : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One device serves the whole suite, and the cache reads its frames from g_frame.
        vkt::device_up();
        vk_tex_frame_source(test_frame);
    }
    void SetUp() override
    {
        // Pending work is flushed, and the frame jumps by 1000 so that this test's first frame is
        // new to the cache.
        renderer_flush();
        g_frame += 1000;
    }
    void TearDown() override
    {
        // Every texture is reset and dead objects are collected. No image bytes, live texture or
        // validation message may remain, so a leak fails the test that caused it.
        vk_textures_reset();
        renderer_flush();
        vk_collect_dead();
        EXPECT_EQ(g_tex_bytes.load(), 0u) << "image bytes left after the reset";
        EXPECT_EQ(vk_tex_live_count(), 0u);
        texs.clear();
        vkt::expect_validation_clean();
    }

    // Guest memory for texels: a fresh, 64 KiB-aligned range per texture.
    static uint64_t guest_alloc(uint64_t size)
    {
        // Each range starts at the previous end rounded up to 64 KiB, so a 100-byte texture still
        // takes 0x10000. fill and put_blocks write through the address directly.
        static uint64_t next = 0x7100000000ull;
        const uint64_t at = next;
        next += (size + 0xFFFF) & ~0xFFFFull;
        return at;
    }

    // Target codes: 1 2D, 2 3D, 3 1D array, 4 2D array, 8 cube.
    test_tex *make(uint32_t format, uint32_t target, uint32_t w, uint32_t h, uint32_t d, uint32_t levels,
                   uint32_t flags = 0, uint64_t address = 1)
    {
        // The texture object stays alive in texs until TearDown.
        texs.push_back(std::make_unique<test_tex>());
        test_tex *x = texs.back().get();
        nvn_texture *f = x->f();
        f->target = target;
        f->format = format;
        f->flags = flags;
        f->width = w;
        f->height = h;
        f->depth = d;
        f->levels = levels;
        f->samples = 0;
        f->swizzle[0] = 2;
        f->swizzle[1] = 3;
        f->swizzle[2] = 4;
        f->swizzle[3] = 5;
        tegra_layout &l = f->layout;
        l.format = nvn_format_info(format);
        l.width = w;
        // Targets 0 and 3 have one row. A 1D array takes its layer count from h, targets 4, 6 and
        // 9 take theirs from d, and a cube always has 6.
        l.height = (target == 0 || target == 3) ? 1 : h;
        l.depth = target == 2 ? d : 1;
        l.layers = target == 3 ? h : (target == 4 || target == 6 || target == 9) ? d : target == 8 ? 6 : 1;
        // A depth of 0 on an array still gives one layer.
        if (l.layers == 0) l.layers = 1;
        l.levels = levels ? levels : 1;
        tegra_layout_init(&l);
        // Address 1 asks for fresh guest memory sized by the layout, 0 leaves the texture without
        // an address, and any other value is used as it is, for sharing.
        f->address = address == 1 ? guest_alloc(tegra_total_size(&l)) : address;
        return x;
    }

    // Random linear texels of every level and layer, written block-linear
    // into the texture's guest memory; returns them level by level.
    std::vector<std::vector<uint8_t>> fill(test_tex *x, uint32_t seed)
    {
        nvn_texture *f = x->f();
        // The seed fixes the bytes so failures repeat. Levels are produced layer by layer, and
        // level by level within each layer, which is the order the tests index the result in.
        std::mt19937 rng(seed);
        const uint32_t bpb = f->layout.format->bytes_per_block;
        std::vector<std::vector<uint8_t>> out;
        const uint64_t layer_size = tegra_layer_size(&f->layout);
        for (uint32_t layer = 0; layer < f->layout.layers; layer++) {
            for (uint32_t level = 0; level < f->layout.levels; level++) {
                tegra_level_desc ld;
                tegra_level(&ld, &f->layout, level);
                // Widths are counted in blocks, so the row of a compressed level counts block
                // bytes.
                const uint64_t row = (uint64_t)ld.width_blocks * bpb;
                std::vector<uint8_t> lin(row * ld.height_blocks * ld.depth);
                for (auto &v : lin) v = (uint8_t)rng();
                // Each layer starts layer_size after the one before, and ld.offset places the
                // level inside it.
                uint8_t *base = reinterpret_cast<uint8_t *>(f->address + layer * layer_size + ld.offset);
                for (uint32_t z = 0; z < ld.depth; z++)
                    for (uint32_t y = 0; y < ld.height_blocks; y++)
                        for (uint64_t xb = 0; xb < row; xb++)
                            base[gob_address(xb, y, z, row, ld.height_blocks, ld.block_height_log2,
                                             ld.block_depth_log2)] = lin[(z * ld.height_blocks + y) * row + xb];
                out.push_back(std::move(lin));
            }
        }
        return out;
    }

    // Rows of 16-byte blocks written block-linear as level 0 of the texture.
    static void put_blocks(test_tex *x, const uint8_t *blocks)
    {
        nvn_texture *f = x->f();
        tegra_level_desc ld;
        tegra_level(&ld, &f->layout, 0);
        // Assumes 16-byte blocks, a single layer and one depth slice.
        const uint64_t row = (uint64_t)ld.width_blocks * 16;
        uint8_t *base = reinterpret_cast<uint8_t *>(f->address + ld.offset);
        for (uint32_t y = 0; y < ld.height_blocks; y++)
            for (uint64_t xb = 0; xb < row; xb++)
                base[gob_address(xb, y, 0, row, ld.height_blocks, ld.block_height_log2, 0)] = blocks[y * row + xb];
    }

    // The image's texels of one level and layer, read back tightly packed.
    static std::vector<uint8_t> read(vk_tex_backend *b, uint32_t level, uint32_t layer, uint32_t texel_bytes,
                                     uint32_t block = 1)
    {
        // Level sizes halve with a floor of 1: a width of 100 at level 2 is 25, and 1 stays 1.
        const uint32_t w = b->width >> level ? b->width >> level : 1;
        const uint32_t h = b->height >> level ? b->height >> level : 1;
        const uint32_t d = b->depth >> level ? b->depth >> level : 1;
        // Compressed levels are read in whole blocks: 100x16 with 4x4 blocks is 25x4 blocks.
        const uint64_t size = (uint64_t)((w + block - 1) / block) * ((h + block - 1) / block) * d * texel_bytes;
        vk_transient_alloc rb;
        vk_readback(&rb, size);
        VkCommandBuffer cb = vk_cmd();
        // The barrier orders the upload before this copy reads the image.
        vk_full_barrier(cb);
        VkBufferImageCopy c{};
        c.bufferOffset = rb.offset;
        // A copy names one aspect, so depth-stencil images are read through their depth aspect
        // only.
        const uint32_t aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
        c.imageSubresource = {aspect, level, layer, 1};
        c.imageExtent = {w, h, d};
        q_vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
        // Once the flush has run, the mapped readback is read as the result.
        renderer_flush();
        const uint8_t *p = static_cast<const uint8_t *>(rb.mapped);
        return std::vector<uint8_t>(p, p + size);
    }

    std::vector<std::unique_ptr<test_tex>> texs;
};

struct round_trip {
    const char *name;
    uint32_t format, target, w, h, d, levels;
};

// Every byte of every level and layer arrives; large 4/8/16-byte levels go
// through the GPU deswizzle, whose check finds no differing byte.
TEST_F(VkTex, BlockLinearLevelsArriveByteForByte)
{
    // The names give the block height (bh) the layout chooses and mark the cases expected to take
    // the GPU deswizzle.
    const round_trip cases[] = {
        {"R8 bh0", 1, 1, 64, 8, 1, 3},          {"RG8 bh1", 13, 1, 100, 16, 1, 3},
        {"R32F bh2", 10, 1, 40, 32, 1, 3},      {"R32F bh3 gpu", 10, 1, 256, 64, 1, 3},
        {"R32F bh4", 10, 1, 16, 128, 1, 3},     {"R32F bh5 gpu", 10, 1, 64, 256, 1, 3},
        {"RG32F gpu", 22, 1, 64, 64, 1, 3},     {"RGBA32F 3D gpu", 46, 2, 16, 16, 16, 3},
        {"R32F 3D deep", 10, 2, 32, 32, 32, 2}, {"R32F array", 10, 4, 64, 64, 3, 3},
        {"BC1", 65, 1, 64, 64, 1, 3},           {"BC7 array", 77, 4, 128, 64, 2, 2},
        {"R8 16383", 1, 1, 127, 129, 1, 1},     {"R32F 16384 gpu", 10, 1, 64, 64, 1, 1},
        {"RGBA16F cube", 41, 8, 32, 32, 1, 2},
    };
    // The deswizzle counters add up over the whole run, so they are read before the cases and
    // compared after.
    uint64_t checked0, bad0;
    vk_dz_counts(&checked0, &bad0);
    for (const round_trip &c : cases) {
        SCOPED_TRACE(c.name);
        test_tex *x = make(c.format, c.target, c.w, c.h, c.d, c.levels);
        const auto src = fill(x, c.format * 7 + c.w);
        vk_tex_backend *b = vk_tex(x->t(), 0);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->image, (VkImage)VK_NULL_HANDLE);
        const nvn_format_entry *e = nvn_format_info(c.format);
        size_t i = 0;
        for (uint32_t layer = 0; layer < x->f()->layout.layers; layer++) {
            for (uint32_t level = 0; level < x->f()->layout.levels; level++, i++) {
                // A volume is read as one layer holding all its slices, while arrays and cubes are
                // read layer by layer. The block width sizes the read for compressed formats.
                const auto got = read(b, level, b->depth == 1 ? layer : 0, e->bytes_per_block, e->block_width);
                ASSERT_EQ(got.size(), src[i].size()) << "level " << level << " layer " << layer;
                EXPECT_TRUE(got == src[i]) << "level " << level << " layer " << layer;
            }
        }
    }
    // Outstanding deswizzle checks are gathered before the counters are read again.
    vk_dz_check_collect();
    uint64_t checked, bad;
    vk_dz_counts(&checked, &bad);
    EXPECT_EQ(vk_gpu_deswizzle_state(), 1);
    EXPECT_GT(checked, checked0) << "no level went through the GPU deswizzle";
    EXPECT_EQ(bad, bad0);
}

TEST_F(VkTex, ThreeByteTexelsReadOpaque)
{
    // The 20x10 picture's three-byte texels must land in four-byte ones with alpha 255: texel t
    // starts at byte 3t in the source and 4t in the image.
    test_tex *x = make(25, 1, 20, 10, 1, 1);
    const auto src = fill(x, 5);
    vk_tex_backend *b = vk_tex(x->t(), 0);
    ASSERT_EQ(b->format, (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
    const auto got = read(b, 0, 0, 4);
    ASSERT_EQ(got.size(), 20u * 10 * 4);
    for (size_t t = 0; t < 200; t++) {
        ASSERT_EQ(got[4 * t], src[0][3 * t]) << t;
        ASSERT_EQ(got[4 * t + 2], src[0][3 * t + 2]) << t;
        ASSERT_EQ(got[4 * t + 3], 255) << t;
    }
}

// Codes whose texels have no copy rule (6 and 12 bytes) and formats the
// device lacks (RGBA4 on lavapipe) give cleared images.
TEST_F(VkTex, FallbackImagesAreClearedNeverWritten)
{
    for (uint32_t code : {26u, 30u, 35u, 57u}) {
        SCOPED_TRACE(code);
        test_tex *x = make(code, 1, 16, 16, 1, 1);
        fill(x, code);
        vk_tex_backend *b = vk_tex(x->t(), 0);
        ASSERT_EQ(b->format, (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(b->fallback, 1);
        const auto got = read(b, 0, 0, 4);
        // Every byte must still be zero.
        EXPECT_EQ(std::count(got.begin(), got.end(), 0), (long)got.size()) << "the fallback image was written";
    }
}

// ASTC on a device without it: decoded on the host into RGBA8 (sRGB for the
// sRGB codes) and counted apart.
TEST_F(VkTex, AstcDecodedOnTheHost)
{
    for (uint32_t code : {121u, 128u, 142u}) {
        SCOPED_TRACE(code);
        const nvn_format_entry *e = nvn_format_info(code);
        test_tex *x = make(code, 1, 40, 24, 1, 1);
        nvn_texture *f = x->f();
        tegra_level_desc ld;
        tegra_level(&ld, &f->layout, 0);
        // Blocks of constant colour (void extent) mixed with random ones.
        std::vector<uint8_t> blocks((size_t)ld.width_blocks * ld.height_blocks * 16);
        std::mt19937 rng(code);
        // Two blocks in three get the constant-colour header, and the third stays fully random.
        for (size_t i = 0; i < blocks.size() / 16; i++) {
            uint8_t *p = &blocks[i * 16];
            for (int k = 0; k < 16; k++) p[k] = (uint8_t)rng();
            if (i % 3 != 2) {
                const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                std::memcpy(p, head, 8);
            }
        }
        put_blocks(x, blocks.data());
        // The ASTC byte counter must grow, which shows that the host decode ran.
        const uint64_t astc0 = g_tex_astc_bytes.load();
        vk_tex_backend *b = vk_tex(x->t(), 0);
        EXPECT_EQ(b->astc_block_w, e->block_width);
        EXPECT_EQ(b->format, (uint32_t)(code >= 135 ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM));
        EXPECT_GT(g_tex_astc_bytes.load(), astc0);
        std::vector<uint8_t> want(40 * 24 * 4);
        // The same blocks go through the in-tree decoder with the same footprint and sRGB flag,
        // giving the expected texels.
        astc_decode_ldr(blocks.data(), 40, 24, e->block_width, e->block_height, code >= 135, want.data());
        EXPECT_TRUE(read(b, 0, 0, 4) == want);
    }
}

// The reference decoder: blocks the astcenc program encoded from a picture of
// the test's own, with constant-colour and random (mostly error) blocks put
// in, read back after the upload equal what the program decodes from the
// same blocks (within 1 in linear mode, where it rounds through floating
// point).
TEST_F(VkTex, AstcEqualsTheReferenceProgram)
{
    const char *astcenc = "/usr/bin/astcenc";
    if (!tavo_test::file_exists(astcenc)) GTEST_SKIP() << "no astcenc";
    tavo_test::TempDir dir;
    const uint32_t w = 100, h = 60; // partial blocks at the right and the bottom
    std::vector<uint8_t> pic((size_t)w * h * 4);
    std::mt19937 rng(5);
    // Red and green ramp across and down, blue alternates 10-pixel squares of bright and dark
    // noise, and alpha falls with x + y.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *p = &pic[((size_t)y * w + x) * 4];
            p[0] = (uint8_t)(x * 255 / (w - 1));
            p[1] = (uint8_t)(y * 255 / (h - 1));
            p[2] = (uint8_t)((x / 10 + y / 10) % 2 ? 200 + rng() % 56 : rng() % 56);
            p[3] = (uint8_t)(255 - (x + y));
        }
    ASSERT_TRUE(stbi_write_png(dir.file("in.png").c_str(), (int)w, (int)h, 4, pic.data(), (int)w * 4));
    struct row {
        uint32_t code;
        const char *footprint;
        bool srgb;
    } rows[] = {{121, "4x4", false}, {128, "8x8", false}, {142, "8x8", true}, {136, "5x4", true}, {131, "10x8", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "nvn " << r.code << " " << r.footprint);
        // The program is run with "-cs"/"-ds" in sRGB mode and with "-cl"/"-dl" in linear mode.
        const std::string mode = r.srgb ? "s" : "l";
        tavo_test::RunResult c = tavo_test::run({astcenc, "-c" + mode, dir.file("in.png"), dir.file("enc.astc"),
                                                 r.footprint, "-fast", "-silent"});
        ASSERT_EQ(c.exit_code, 0) << c.err;
        std::string file = tavo_test::read_file(dir.file("enc.astc"));
        const nvn_format_entry *e = nvn_format_info(r.code);
        const uint32_t bw = e->block_width, bh = e->block_height;
        // With 8x8 blocks the picture is 13 across and 8 down, which is 104 blocks and a 1680-byte
        // file.
        const size_t nblocks = (size_t)((w + bw - 1) / bw) * ((h + bh - 1) / bh);
        ASSERT_EQ(file.size(), 16 + nblocks * 16) << "astcenc's file: a 16-byte header, then the blocks";
        for (size_t i = 0; i < nblocks; i++) {
            uint8_t *p = reinterpret_cast<uint8_t *>(&file[16 + i * 16]);
            // Every seventh block (counting from 3) becomes constant-colour with random colour
            // bytes. Every eleventh (counting from 5), unless already changed, is all random.
            if (i % 7 == 3) {
                const uint8_t head[8] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                std::memcpy(p, head, 8);
                for (int k = 8; k < 16; k++) p[k] = (uint8_t)rng();
            } else if (i % 11 == 5) {
                for (int k = 0; k < 16; k++) p[k] = (uint8_t)rng();
            }
        }
        ASSERT_TRUE(tavo_test::write_file(dir.file("mixed.astc"), file));
        tavo_test::RunResult d =
            tavo_test::run({astcenc, "-d" + mode, dir.file("mixed.astc"), dir.file("out.png"), "-silent"});
        ASSERT_EQ(d.exit_code, 0) << d.err;
        int rw = 0, rh = 0, rc = 0;
        stbi_uc *ref = stbi_load(dir.file("out.png").c_str(), &rw, &rh, &rc, 4);
        ASSERT_NE(ref, nullptr);
        const std::vector<uint8_t> want(ref, ref + (size_t)w * h * 4);
        stbi_image_free(ref);
        ASSERT_EQ(rw, (int)w);
        ASSERT_EQ(rh, (int)h);

        test_tex *x = make(r.code, 1, w, h, 1, 1);
        // The 16-byte header is skipped, and the blocks go into level 0.
        put_blocks(x, reinterpret_cast<const uint8_t *>(file.data() + 16));
        vk_tex_backend *b = vk_tex(x->t(), 0);
        ASSERT_EQ(b->astc_block_w, bw) << "decoded on the host";
        const std::vector<uint8_t> got = read(b, 0, 0, 4);
        int worst = 0;
        size_t first = got.size();
        // Finds the worst difference over all bytes; first keeps the earliest byte over the limit
        // for the message.
        for (size_t i = 0; i < got.size(); i++) {
            const int diff = std::abs((int)got[i] - (int)want[i]);
            if (diff > (r.srgb ? 0 : 1) && first == got.size()) first = i;
            worst = std::max(worst, diff);
        }
        EXPECT_LE(worst, r.srgb ? 0 : 1) << "first at texel " << (first / 4) % w << "," << (first / 4) / w;
    }
}

// The upload profile: every sub-total of an upload is measured, and an upload
// slower than 2 ms prints them.
TEST_F(VkTex, UploadProfileMeasuresEveryPart)
{
    // The test asserts that this 2048x2048 upload prints exactly one profile line.
    test_tex *x = make(37, 1, 2048, 2048, 1, 1);
    const uint64_t size = tegra_total_size(&x->f()->layout);
    // Every byte is set to 0x5A, so the hashed size is the whole layout.
    std::memset(reinterpret_cast<void *>(x->f()->address), 0x5A, size);
    setenv("TAVO_PROF_UPLOAD", "1", 1);
    testing::internal::CaptureStderr();
    vk_tex(x->t(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("TAVO_PROF_UPLOAD");
    renderer_flush();
    EXPECT_GT(g_upload_prof.hash, 0u);
    EXPECT_GT(g_upload_prof.cmd, 0u);
    EXPECT_GT(g_upload_prof.transient, 0u);
    EXPECT_GT(g_upload_prof.copy, 0u);
    // The hashed megabytes equal the layout size, so each byte is hashed once.
    EXPECT_DOUBLE_EQ(g_upload_prof.hashed_mb, size / 1048576.0);
    const std::vector<std::string> lines = tavo_test::lines_with(err, "[upload] ");
    ASSERT_EQ(lines.size(), 1u) << err;
    double total, mb, patch, watch, hash, cmd, transient, copy;
    // The line must give all eight measured fields; the skipped ones are size, format, levels,
    // layers and the ASTC count.
    ASSERT_EQ(std::sscanf(lines[0].c_str(),
                          "[upload] %lf ms %*ux%*u fmt %*x lv %*u layers %*u hashed %lf MB astc %*d | texpatch %lf "
                          "watch %lf hash %lf cmd %lf transient %lf copy %lf ms",
                          &total, &mb, &patch, &watch, &hash, &cmd, &transient, &copy),
              8)
        << lines[0];
    EXPECT_GT(copy, 0.0) << lines[0];
    // The parts may not sum past the total by more than 0.35 ms.
    EXPECT_LE(patch + watch + hash + cmd + transient + copy, total + 0.35) << "parts of the whole: " << lines[0];
}

TEST_F(VkTex, ChangeDetectionCounters)
{
    test_tex *x = make(10, 1, 64, 64, 1, 1);
    auto src = fill(x, 1);
    vk_tex_backend *b = vk_tex(x->t(), 0);
    ASSERT_TRUE(b->uploaded);
    EXPECT_FALSE(b->dynamic);

    // Twice in one frame: one check.
    g_frame++;
    setenv("TAVO_TEX_EXACT", "1", 1);
    uint64_t checks = prof_tex_checks.load();
    vk_tex(x->t(), 0);
    vk_tex(x->t(), 0);
    EXPECT_EQ(prof_tex_checks.load() - checks, 1u);
    unsetenv("TAVO_TEX_EXACT");

    // Static for 240 frames: sampled hashes, at most one full hash per 120.
    const uint64_t full = prof_tex_full.load(), samples = prof_tex_samples.load();
    checks = prof_tex_checks.load();
    for (int i = 0; i < 240; i++) {
        g_frame++;
        vk_tex(x->t(), 0);
    }
    EXPECT_LE(prof_tex_full.load() - full, 2u);
    EXPECT_GE(prof_tex_checks.load() - checks, 240u / 8);
    EXPECT_LE(prof_tex_checks.load() - checks, 240u / 8 + 1) << "a static texture is looked at every eighth frame";
    EXPECT_GT(prof_tex_samples.load(), samples);
    EXPECT_FALSE(b->dynamic);

    // A change of a sampled byte is found within eight frames and makes the
    // texture dynamic; the image follows.
    uint8_t *guest = reinterpret_cast<uint8_t *>(x->f()->address);
    // Byte 0 is flipped in both guest memory and the expected level.
    guest[0] ^= 0xFF;
    src[0][0] ^= 0xFF;
    for (int i = 0; i < 8 && !b->dynamic; i++) {
        g_frame++;
        vk_tex(x->t(), 0);
    }
    EXPECT_TRUE(b->dynamic);
    EXPECT_TRUE(read(b, 0, 0, 4) == src[0]);
    checks = prof_tex_checks.load();
    // Once dynamic, five frames give five checks.
    for (int i = 0; i < 5; i++) {
        g_frame++;
        vk_tex(x->t(), 0);
    }
    EXPECT_EQ(prof_tex_checks.load() - checks, 5u) << "a dynamic texture is checked every frame";
}

TEST_F(VkTex, GpuOwnedAndHostFramesAreNeverOverwritten)
{
    test_tex *x = make(37, 1, 16, 16, 1, 1);
    fill(x, 2);
    // The texture is marked GPU-owned before its first vk_tex call, so nothing is uploaded.
    renderer_mark_gpu_owned(x->t());
    vk_tex_backend *b = vk_tex(x->t(), 0);
    EXPECT_FALSE(b->uploaded) << "guest memory reached a GPU-owned image";

    // A host frame larger than the image is cut; a frame with a bad stride
    // is refused and the image keeps the earlier one.
    test_tex *m = make(37, 1, 16, 16, 1, 1);
    vk_tex(m->t(), 0);
    std::vector<uint8_t> frame(32 * 32 * 4);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 7);
    // A 32x32 frame goes into a 16x16 image: the first 16 rows of 128 bytes are cut to their first
    // 64 bytes.
    renderer_upload_rgba(m->t(), frame.data(), 32, 32, 32 * 4);
    vk_tex_backend *mb = vk_tex(m->t(), 0);
    EXPECT_TRUE(mb->gpu_owned);
    std::vector<uint8_t> want(16 * 16 * 4);
    for (int y = 0; y < 16; y++) std::memcpy(&want[y * 64], &frame[y * 128], 64);
    EXPECT_TRUE(read(mb, 0, 0, 4) == want);
    std::vector<uint8_t> other(16 * 16 * 4, 9);
    // Strides 60 and 66 and a null frame are each refused, and the earlier contents stay.
    renderer_upload_rgba(m->t(), other.data(), 16, 16, 60);
    renderer_upload_rgba(m->t(), nullptr, 16, 16, 64);
    renderer_upload_rgba(m->t(), other.data(), 16, 16, 66);
    vk_tex(m->t(), 0);
    EXPECT_TRUE(read(mb, 0, 0, 4) == want);
    // Guest writes never reach it either.
    g_frame++;
    // New guest texels in a later frame still do not replace the host frame.
    fill(m, 3);
    vk_tex(m->t(), 0);
    EXPECT_TRUE(read(mb, 0, 0, 4) == want);

    // A texture without backend drops the frame.
    test_tex *none = make(37, 1, 16, 16, 1, 1);
    // none never went through vk_tex, so it has no backend and the frame is dropped.
    renderer_upload_rgba(none->t(), frame.data(), 16, 16, 64);
    EXPECT_EQ(none->f()->backend, nullptr);
}

TEST_F(VkTex, SharingOwnersAndDepthAspects)
{
    test_tex *first = make(37, 1, 32, 32, 1, 1);
    const uint64_t addr = first->f()->address;
    vk_tex_backend *b = vk_tex(first->t(), 0);
    std::vector<test_tex *> more;
    // Nine more textures share the first one's address and shape; the test expects the first eight
    // to share its backend.
    for (int i = 0; i < 9; i++) {
        more.push_back(make(37, 1, 32, 32, 1, 1, 0, addr));
        vk_tex(more.back()->t(), 0);
    }
    for (int i = 0; i < 8; i++) EXPECT_EQ(more[i]->f()->backend, b) << i;
    EXPECT_NE(more[8]->f()->backend, b) << "a tenth texture shares too";
    EXPECT_EQ(b->sharer_count, 8u);

    // The owner goes: a sharer takes the image over.
    const VkImage image = b->image;
    // When the owner is destroyed its backend pointer is cleared, and the last sharer becomes the
    // owner and takes its place in the live list.
    backend_texture_destroyed(reinterpret_cast<uint64_t>(first->t()));
    EXPECT_EQ(first->f()->backend, nullptr);
    EXPECT_EQ(more[0]->f()->backend->image, image);
    EXPECT_EQ(b->owner, more[7]->t());
    EXPECT_EQ(vk_tex_live_at((uint32_t)b->live_index - 1), more[7]->t());
    // The image can still be read after the owner has changed.
    read(b, 0, 0, 4);

    // D24S8 and D32S8 share; a depth-only texture never takes a stencil-only image.
    test_tex *d53 = make(53, 1, 64, 64, 1, 1);
    test_tex *d54 = make(54, 1, 64, 64, 1, 1, 0, d53->f()->address);
    vk_tex_backend *ds = vk_tex(d53->t(), 0);
    EXPECT_EQ(vk_tex(d54->t(), 0), ds);
    test_tex *s49 = make(49, 1, 64, 64, 1, 1);
    test_tex *d50 = make(50, 1, 64, 64, 1, 1, 0, s49->f()->address);
    vk_tex(s49->t(), 0);
    EXPECT_NE(vk_tex(d50->t(), 0), s49->f()->backend);
}

TEST_F(VkTex, ViewsReconcileShapes)
{
    test_tex *arr = make(37, 4, 32, 32, 3, 1);
    fill(arr, 4);
    // The same request returns the cached view, and it is a real view rather than the dummy.
    const VkImageView v2d = vk_view(arr->t(), nullptr, 0, 0, 1);
    EXPECT_NE(v2d, (VkImageView)VK_NULL_HANDLE);
    EXPECT_NE(v2d, vk_dummy_view(1));
    EXPECT_EQ(vk_view(arr->t(), nullptr, 0, 0, 1), v2d) << "the same view is made twice";

    // Asking a plain 2D texture for view type 3 counts one mismatch and returns the dummy of that
    // type.
    vk_view_mismatch = 0;
    test_tex *flat = make(37, 1, 32, 32, 1, 1);
    EXPECT_EQ(vk_view(flat->t(), nullptr, 0, 0, 3), vk_dummy_view(3));
    EXPECT_EQ(vk_view_mismatch, 1);

    // Ranges past the image clamp.
    nvn_texture_view v{};
    v.set_mask = 1 | 2;
    v.base_level = 9;
    v.base_layer = 7;
    EXPECT_NE(vk_view(arr->t(), &v, 1, 0, 4), (VkImageView)VK_NULL_HANDLE);

    // Lean formats: an sRGB view of an RGBA8 image is listed; R32_UINT is not.
    nvn_texture_view srgb{};
    srgb.set_mask = 4;
    srgb.format = 56;
    EXPECT_NE(vk_view(flat->t(), &srgb, 1, 0, 1), (VkImageView)VK_NULL_HANDLE);
    nvn_texture_view r32{};
    r32.set_mask = 4;
    r32.format = 11;
    EXPECT_NE(vk_view(flat->t(), &r32, 1, 0, 1), (VkImageView)VK_NULL_HANDLE);

    // A 2D view of a volume to write into needs a 2D-array-compatible image.
    test_tex *vol = make(37, 2, 16, 16, 4, 1);
    // Of the two volumes asked for a 2D view to write into, the uncompressed one gets a view and
    // the BC one gets none.
    EXPECT_NE(vk_view(vol->t(), nullptr, 0, 1, 1), (VkImageView)VK_NULL_HANDLE);
    test_tex *bcvol = make(65, 2, 16, 16, 4, 1);
    EXPECT_EQ(vk_view(bcvol->t(), nullptr, 0, 1, 1), (VkImageView)VK_NULL_HANDLE);
    // Sampled as 2D, a volume gives its first slice.
    EXPECT_NE(vk_view(vol->t(), nullptr, 0, 0, 1), vk_dummy_view(1));
    EXPECT_NE(vk_dummy_storage_view(), (VkImageView)VK_NULL_HANDLE);
}

TEST_F(VkTex, EveryFormatCodeMakesAnImageAndAView)
{
    // All 155 codes, two levels each. A storage view is asked for too, and its result is left
    // unchecked.
    for (uint32_t code = 1; code <= 155; code++) {
        SCOPED_TRACE(code);
        test_tex *x = make(code, 1, 16, 16, 1, 2);
        fill(x, code);
        vk_tex_backend *b = vk_tex(x->t(), 0);
        ASSERT_NE(b->image, (VkImage)VK_NULL_HANDLE);
        EXPECT_NE(vk_view(x->t(), nullptr, 0, 0, 1), (VkImageView)VK_NULL_HANDLE);
        vk_storage_view(x->t());
    }
    renderer_flush();
}

// Builder values past what the device can make (extents by image type,
// layers, sample counts) are refused with one line each before any image is
// asked for: the texture has no image and no view, and validation sees
// nothing; a sample count the device names still makes its image.
TEST_F(VkTex, TexturesPastTheDevicesLimitsHaveNoImage)
{
    const VkPhysicalDeviceLimits &l = g_vk.props.limits;
    struct Case {
        const char *what;
        uint32_t target, w, h, d, samples;
    } cases[] = {
        {"2D width", 1, l.maxImageDimension2D + 1, 4, 1, 0},
        {"1D width", 0, l.maxImageDimension1D + 1, 1, 1, 0},
        {"3D depth", 2, 8, 8, l.maxImageDimension3D + 1, 0},
        {"cube size", 8, l.maxImageDimensionCube + 1, l.maxImageDimensionCube + 1, 1, 0},
        {"layers", 4, 8, 8, l.maxImageArrayLayers + 1, 0},
        {"3 samples", 1, 8, 8, 1, 3},
        {"128 samples", 1, 8, 8, 1, 128},
        {"samples of a volume", 2, 8, 8, 4, 4},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        // Address 0 means no upload, so only the creation of the image is in question.
        test_tex *x = make(37, c.target, c.w, c.h, c.d, 1, 0, 0);
        x->t()->samples = c.samples;
        vk_tex_backend *b = vk_tex(x->t(), 0);
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_EQ(b->image, (VkImage)VK_NULL_HANDLE) << c.what;
        EXPECT_EQ(vk_view(x->t(), nullptr, 0, 0, 1), (VkImageView)VK_NULL_HANDLE) << c.what;
    }
    renderer_flush();
    const std::string log = testing::internal::GetCapturedStderr();
    // There must be exactly one "[vk] texture " line per refused case.
    EXPECT_EQ(tavo_test::lines_with(log, "[vk] texture ").size(), sizeof cases / sizeof cases[0]) << log;
    // Runs only when the device lists 4 samples for both sampled and framebuffer colour images.
    if (l.sampledImageColorSampleCounts & l.framebufferColorSampleCounts & VK_SAMPLE_COUNT_4_BIT) {
        test_tex *x = make(37, 1, 8, 8, 1, 1, 0, 0);
        x->t()->samples = 4;
        EXPECT_NE(vk_tex(x->t(), 0)->image, (VkImage)VK_NULL_HANDLE);
    }
}

TEST_F(VkTex, StorageRecreationKeepsContents)
{
    test_tex *x = make(37, 1, 64, 32, 1, 2);
    const auto src = fill(x, 8);
    vk_tex_backend *b = vk_tex(x->t(), 0);
    EXPECT_FALSE(b->storage);
    const VkImage old = b->image;
    // Adding storage makes a new image and carries both levels over; a second call returns 0.
    EXPECT_EQ(vk_tex_add_storage(x->t(), vk_cmd()), 1);
    EXPECT_TRUE(b->storage);
    EXPECT_NE(b->image, old);
    EXPECT_TRUE(read(b, 0, 0, 4) == src[0]);
    EXPECT_TRUE(read(b, 1, 0, 4) == src[1]);
    EXPECT_NE(vk_storage_view(x->t()), (VkImageView)VK_NULL_HANDLE);
    EXPECT_EQ(vk_tex_add_storage(x->t(), vk_cmd()), 0) << "tried twice";
    // A texture made later over the same memory gets storage at once.
    const uint64_t addr = x->f()->address;
    // After the texture is destroyed, a new one at the same address starts with storage.
    backend_texture_destroyed(reinterpret_cast<uint64_t>(x->t()));
    test_tex *again = make(37, 1, 64, 32, 1, 2, 0, addr);
    EXPECT_TRUE(vk_tex(again->t(), 0)->storage);
}

TEST_F(VkTex, ScaledTargetsFollowTheRenderScale)
{
    test_tex *rt = make(37, 1, 1280, 720, 1, 1, 0x8);
    test_tex *plain = make(37, 1, 1024, 1024, 1, 1, 0x8);
    renderer_set_scale(0.5f, 0.5f);
    // Both textures carry flag 0x8, but only the 1280x720 one follows the scale: 640x360 at 0.5
    // and 960 wide at 0.75. The 1024 square keeps its image.
    vk_tex_backend *b = vk_tex(rt->t(), 1);
    vk_tex_backend *p = vk_tex(plain->t(), 1);
    EXPECT_EQ(b->width, 640u);
    EXPECT_EQ(b->height, 360u);
    const VkImage pimg = p->image;
    renderer_set_scale(0.75f, 0.75f);
    vk_tex(rt->t(), 1);
    vk_tex(plain->t(), 1);
    EXPECT_EQ(b->width, 960u);
    EXPECT_EQ(p->image, pimg);
    float sx, sy;
    renderer_texture_scale(rt->t(), &sx, &sy);
    EXPECT_EQ(sx, 0.75f);
    // frame_fresh reports the rescale once and then 0; the square never reports it.
    EXPECT_EQ(renderer_texture_frame_fresh(rt->t()), 1);
    EXPECT_EQ(renderer_texture_frame_fresh(rt->t()), 0);
    EXPECT_EQ(renderer_texture_frame_fresh(plain->t()), 0);

    // First write: only presented targets whose two scales differ.
    renderer_set_scale(0.5f, 0.75f);
    vk_tex(rt->t(), 1);
    EXPECT_EQ(renderer_texture_first_write(rt->t()), 0) << "not presented yet";
    EXPECT_EQ(renderer_texture_presented(rt->t()), 0);
    renderer_texture_mark_presented(rt->t());
    EXPECT_EQ(renderer_texture_presented(rt->t()), 1);
    EXPECT_EQ(renderer_texture_first_write(rt->t()), 1);
    EXPECT_EQ(renderer_texture_first_write(rt->t()), 0);
    test_tex *none = make(37, 1, 8, 8, 1, 1);
    // A texture that vk_tex has never seen answers 0 to both.
    EXPECT_EQ(renderer_texture_presented(none->t()), 0);
    EXPECT_EQ(renderer_texture_first_write(none->t()), 0);
    // The scale goes back to 1 so later tests start unscaled.
    renderer_set_scale(1.0f, 1.0f);
}

TEST_F(VkTex, SamplerVariantsPerFilteringSetting)
{
    // The sampler bytes are the state vk_sampler reads. Their variants array, allocated by the
    // call, holds one sampler per filtering setting.
    vk_sampler_bytes s{};
    s.min = 5;
    s.mag = 1;
    s.wrap[0] = s.wrap[1] = s.wrap[2] = 1;
    s.max_lod = 1000.0f;
    s.max_aniso = 1.0f;
    uint32_t &setting = g_settings.graphics[SETTINGS_GFX_TEXTURE_FILTERING];
    const uint32_t saved = setting;
    // Setting 2 makes only slot 2. Setting 0 then adds slot 0 and leaves slot 2 as it was.
    setting = 2;
    const VkSampler a = vk_sampler(reinterpret_cast<nvn_sampler_state *>(&s));
    ASSERT_NE(s.variants, nullptr);
    EXPECT_EQ(s.variants[2], a);
    EXPECT_EQ(s.variants[0], (VkSampler)VK_NULL_HANDLE) << "a variant was made before it was needed";
    setting = 0;
    const VkSampler o = vk_sampler(reinterpret_cast<nvn_sampler_state *>(&s));
    EXPECT_NE(o, a);
    EXPECT_EQ(s.variants[2], a);
    setting = 2;
    EXPECT_EQ(vk_sampler(reinterpret_cast<nvn_sampler_state *>(&s)), a);
    setting = saved;
    // vk_default_sampler gives the same sampler for the same argument and a different one for 0
    // and 1.
    EXPECT_EQ(vk_default_sampler(1), vk_default_sampler(1));
    EXPECT_NE(vk_default_sampler(0), vk_default_sampler(1));
    // The test owns the variants, so it destroys the two that were made and frees the array.
    for (VkSampler v : {s.variants[0], s.variants[2]}) vkDestroySampler(g_vk.dev, v, nullptr);
    std::free(s.variants);
}

TEST_F(VkTex, TexturesOutsideGuestMemoryAreSkipped)
{
    std::vector<uint8_t> host(4096, 1);
    // A host vector's address lies outside guest memory, so there is no upload and window_lined is
    // set.
    test_tex *x = make(37, 1, 16, 16, 1, 1, 0, reinterpret_cast<uint64_t>(host.data()));
    vk_tex_backend *b = vk_tex(x->t(), 0);
    EXPECT_FALSE(b->uploaded);
    EXPECT_EQ(b->window_lined, 1);
    // No address, or a buffer texture: an image, never an upload.
    test_tex *nowhere = make(37, 1, 16, 16, 1, 1, 0, 0);
    EXPECT_FALSE(vk_tex(nowhere->t(), 0)->uploaded);
    test_tex *buffer = make(37, 10, 16, 1, 1, 1);
    EXPECT_FALSE(vk_tex(buffer->t(), 0)->uploaded);
}

}  // namespace
