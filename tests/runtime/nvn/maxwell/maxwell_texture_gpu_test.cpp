// Texture and surface instructions on real images on lavapipe: texel
// fetches and nearest samples of known texels, gather component order, the
// scaled gather, size queries at twice the game's resolution, the 16-bit
// depth reference, the wide-box remap, and storage-image loads, stores and
// atomics. Expected values come from the texels the test gives.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vulkan/vulkan.h>

#include "tests/runtime/nvn/maxwell/shader_harness_check.h"

using namespace shader_harness;

namespace {


// A width x height RGBA32F texture whose texel (x, y) holds (x, y, 10x + y, 100 + c).
gpu_texture float_texture(uint32_t w, uint32_t h)
{
    gpu_texture t;
    t.width = w;
    t.height = h;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (uint32_t c : {float_bits((float)x), float_bits((float)y), float_bits(10.0f * x + y), float_bits(100.0f)}) t.texels.push_back(c);
    return t;
}
uint32_t texel(const gpu_texture &t, uint32_t x, uint32_t y, uint32_t c) { return t.texels[(y * t.width + x) * 4 + c]; }

class MaxwellTextureGpu : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(gpu_available(&why)) << why;
        g_wide_box_possible = 1;
    }
    // Translates a fragment program, runs it over one pixel and returns the
    // registers r0..r15 of that pixel.
    std::vector<uint32_t> run(const program &p, gpu_inputs in, result_ptr *out_res = nullptr,
                              gpu_output *out_gpu = nullptr)
    {
        maxwell_options o = uint_fragment_options();
        std::vector<uint32_t> spirv;
        result_ptr r = translate_checked(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0xFFFF), o, &spirv);
        std::vector<uint32_t> regs;
        if (!r->text) return regs;
        in.width = in.height = 1;
        gpu_output g = gpu_run(r.get(), spirv, in);
        EXPECT_EQ(g.error, "");
        EXPECT_TRUE(g.messages.empty()) << (g.messages.empty() ? "" : g.messages.front());
        if (g.error.empty())
            for (int k = 0; k < 16; k++) regs.push_back(g.at(k / 4, 0, 0, k % 4));
        if (out_res) *out_res = std::move(r);
        if (out_gpu) *out_gpu = g;
        return regs;
    }
};

program finish(program p)
{
    p.add(exit_());
    p.finish();
    return p;
}

TEST_F(MaxwellTextureGpu, FetchesAndNearestSamplesReadTheirTexels)
{
    gpu_inputs in;
    in.textures = {float_texture(4, 4)};
    program p;
    p.add(mov32i(8, 3));
    p.add(mov32i(9, 1));
    p.add(texs(true, 2, 0, 2, 8, 9, 5, 4));          // TLDS 2D (3, 1), xyzw into r0, r1 and r2, r3
    p.add(mov32i(10, float_bits(0.375f)));                 // texel 1 ...
    p.add(mov32i(11, float_bits(0.875f)));                 // ... row 3
    p.add(tex(4, 10, RZ, 5));                         // TEX 2D, implicit level
    p.add(texs(false, 1, 12, RZ, 10, 11, 5, 4));      // TEXS kind 1, xy into r12, r13
    std::vector<uint32_t> r = run(finish(p), in);
    ASSERT_EQ(r.size(), 16u);
    const gpu_texture &t = in.textures[0];
    for (uint32_t c = 0; c < 4; c++) {
        EXPECT_EQ(r[c], texel(t, 3, 1, c)) << c;
        EXPECT_EQ(r[4 + c], texel(t, 1, 3, c)) << c;
    }
    EXPECT_EQ(r[12], texel(t, 1, 3, 0));
    EXPECT_EQ(r[13], texel(t, 1, 3, 1));
}

TEST_F(MaxwellTextureGpu, GatherComponentOrderAndTheScaledGather)
{
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        gpu_inputs in;
        in.textures = {float_texture(4, 4)};
        in.textures[0].scale[0] = in.textures[0].scale[1] = scale;
        program p;
        p.add(mov32i(8, float_bits(0.5f)));
        p.add(mov32i(9, float_bits(0.5f)));
        p.add(tld4(0, 8, RZ, 3, 2));                  // component z = 10x + y
        std::vector<uint32_t> r = run(finish(p), in);
        ASSERT_EQ(r.size(), 16u);
        // Four points around uv at the game's resolution: (0.5, 1.5),
        // (1.5, 1.5), (1.5, 0.5), (0.5, 0.5) from the base texel, each at
        // the bound texture's scale.
        const float size = 4.0f;
        float base = floorf(0.5f * size / scale - 0.5f);
        const float o[4][2] = {{0.5f, 1.5f}, {1.5f, 1.5f}, {1.5f, 0.5f}, {0.5f, 0.5f}};
        for (int k = 0; k < 4; k++) {
            uint32_t x = (uint32_t)floorf((base + o[k][0]) * scale), y = (uint32_t)floorf((base + o[k][1]) * scale);
            EXPECT_EQ(r[k], float_bits(10.0f * x + y)) << k;
        }
    }
}

TEST_F(MaxwellTextureGpu, SizeQueryGivesTheGameSize)
{
    gpu_inputs in;
    in.textures = {float_texture(8, 6)};
    in.textures[0].scale[0] = in.textures[0].scale[1] = 2.0f;   // bound at twice the game's resolution
    program p;
    p.add(txq(0, RZ, 7));
    p.add(mov32i(8, float_bits(0.5f)));
    p.add(tex(4, 8, RZ, 7));
    std::vector<uint32_t> r = run(finish(p), in);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[0], 4u);
    EXPECT_EQ(r[1], 3u);
    EXPECT_EQ(r[2], 1u);
    EXPECT_EQ(r[3], 1u);   // one level
}

TEST_F(MaxwellTextureGpu, SixteenBitDepthReference)
{
    // The stored depth is 32768 / 65535; a reference a little above it
    // rounds onto it at 16-bit precision and passes a less-or-equal test.
    gpu_inputs in;
    gpu_texture d;
    d.format = VK_FORMAT_D16_UNORM;
    d.texels = {0x80008000u, 0x80008000u};
    d.depth16 = true;
    d.compare_op = VK_COMPARE_OP_LESS_OR_EQUAL;
    in.textures = {d};
    program p;
    p.add(mov32i(8, float_bits(0.5f)));
    p.add(mov32i(9, float_bits(0.5f)));
    p.add(mov32i(10, float_bits(0.50001f)));
    p.add(texs(false, 4, 0, RZ, 8, 10, 2, 0));        // TEXS 2D shadow, reference B
    result_ptr res;
    std::vector<uint32_t> r = run(finish(p), in, &res);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[0], float_bits(1.0f));
    EXPECT_TRUE(contains(res->text, "floor(clamp("));
    scoped_env off("TAVO_D16_REF", "0");
    maxwell_options o = uint_fragment_options();
    auto raw = translate_graphics(finish(p), MAXWELL_STAGE_FRAGMENT, header().fragment(0xF), &o);
    ASSERT_TRUE(raw->text);
    EXPECT_FALSE(contains(raw->text, "65535.0f"));
}

TEST_F(MaxwellTextureGpu, WideBoxRemap)
{
    gpu_inputs in;
    in.textures = {float_texture(4, 4)};
    float box[4] = {0.5f, 0.5f, 0.25f, 0.25f};   // uv * 0.5 + 0.25
    memcpy(in.textures[0].box, box, sizeof box);
    program p;
    p.add(mov32i(8, float_bits(0.875f)));
    p.add(mov32i(9, float_bits(0.125f)));
    p.add(tex(0, 8, RZ, 1));
    std::vector<uint32_t> r = run(finish(p), in);
    ASSERT_EQ(r.size(), 16u);
    const gpu_texture &t = in.textures[0];
    EXPECT_EQ(r[0], texel(t, 2, 1, 0));   // (0.6875, 0.3125) at 4 x 4
    EXPECT_EQ(r[1], texel(t, 2, 1, 1));
    g_wide_box_possible = 0;
    r = run(finish(p), in);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[0], texel(t, 3, 0, 0));   // no remap
    g_wide_box_possible = 1;
}

TEST_F(MaxwellTextureGpu, StorageImageLoadsStoresAndAtomics)
{
    gpu_inputs in;
    gpu_texture img;
    img.width = img.height = 4;
    img.format = VK_FORMAT_R32G32B32A32_UINT;
    for (uint32_t i = 0; i < 16 * 4; i++) img.texels.push_back(0x1000u + i);
    gpu_texture counter;
    counter.width = counter.height = 4;
    counter.format = VK_FORMAT_R32_UINT;
    counter.texels.assign(16, 7);
    in.textures = {img, counter};
    program p;
    p.add(mov32i(8, 2));
    p.add(mov32i(9, 1));
    p.add(surface(0, 0, 8, 40, 0xF));                 // SULD (2, 1) xyzw into r0..r3
    p.add(mov32i(4, 0xA0));
    p.add(mov32i(5, 0xA1));
    p.add(mov32i(10, 1));
    p.add(mov32i(11, 2));
    p.add(surface(1, 4, 10, 40, 0x9));                // SUST x and w at (1, 2)
    p.add(mov32i(12, 5));
    p.add(surface(2, 6, 10, 41, 12, false, 0, 0));    // SUATOM add 5 at (1, 2): old value into r6
    gpu_output g;
    std::vector<uint32_t> r = run(finish(p), in, nullptr, &g);
    ASSERT_EQ(r.size(), 16u);
    for (uint32_t c = 0; c < 4; c++) EXPECT_EQ(r[c], 0x1000u + (1 * 4 + 2) * 4 + c);
    EXPECT_EQ(r[6], 7u);
    ASSERT_EQ(g.images.size(), 2u);
    const std::vector<uint32_t> &im = g.images[0];
    uint32_t at = (2 * 4 + 1) * 4;
    EXPECT_EQ(im[at + 0], 0xA0u);
    EXPECT_EQ(im[at + 1], 0u);
    EXPECT_EQ(im[at + 2], 0u);
    EXPECT_EQ(im[at + 3], 0xA1u);
    EXPECT_EQ(g.images[1][2 * 4 + 1], 12u);
}

}  // namespace
