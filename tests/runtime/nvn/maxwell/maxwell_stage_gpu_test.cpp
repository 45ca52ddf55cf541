// Vertex and geometry stages on lavapipe: attributes into varyings read by a
// translated fragment stage in pass, multiply and flat modes, the X flip of
// the vertex epilogue, and geometry emission counted by an occlusion query.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include "tests/runtime/nvn/maxwell/shader_harness_check.h"

using namespace shader_harness;

namespace {


constexpr unsigned kPos = 0x70, kV0 = 0x80, kV1 = 0x90;

class MaxwellStageGpu : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(gpu_available(&why)) << why;
    }
};

program done(program p)
{
    p.add(exit_());
    p.finish();
    return p;
}

// Position from attribute 0, varyings 0 and 1 from attribute 1.
program pass_through_vertex()
{
    program v;
    v.add(ald(0, kV0, 4));
    v.add(ald(4, kV1, 4));
    v.add(ast(0, kPos, 4));
    v.add(ast(4, kV0, 4));
    v.add(ast(4, kV1, 4));
    return done(v);
}

gpu_stage stage_of(const program &p, int stage, const header &h, const maxwell_options &o, result_ptr *keep)
{
    std::vector<uint32_t> spirv;
    *keep = translate_checked(p, stage, h, o, &spirv);
    gpu_stage s;
    s.res = keep->get();
    s.spirv = spirv;
    return s;
}

// A fragment stage writing `value` into target 0's x, after the stages of `in`.
gpu_output run_constant_fragment(uint32_t value, const gpu_inputs &in)
{
    program f;
    f.add(mov32i(0, value));
    maxwell_options fo = uint_fragment_options();
    std::vector<uint32_t> spirv;
    result_ptr fres = translate_checked(done(f), MAXWELL_STAGE_FRAGMENT, header().fragment(0x1), fo, &spirv);
    gpu_output g = gpu_run(fres.get(), spirv, in);
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    return g;
}

TEST_F(MaxwellStageGpu, VaryingsInPassMultiplyAndFlatModes)
{
    maxwell_options vo = glsl_options();
    result_ptr vres;
    gpu_inputs in;
    in.vertex = stage_of(pass_through_vertex(), MAXWELL_STAGE_VERTEX, header(), vo, &vres);
    ASSERT_TRUE(vres->text);
    EXPECT_EQ(vres->input_mask, 3u);
    EXPECT_EQ(vres->output_mask, 3u);
    // A full-screen triangle at w = 1; varying values per vertex differ
    // only where the flat mode must take the first vertex's.
    in.attributes = {{-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1},
                     {2.0f, 0.5f, 7.0f, 9.0f, 2.0f, 0.5f, 8.0f, 10.0f, 2.0f, 0.5f, 6.0f, 11.0f}};

    program f;
    f.add(mov32i(10, float_bits(3.0f)));
    f.add(ipa(0, kV0, 0));            // pass: v0.x * w
    f.add(ipa(1, kV0 + 4, 1, 10));    // multiply: v0.y * w * r10
    f.add(ipa(2, kV1 + 8, 2));        // flat: v1.z of the first vertex
    f.add(ipa(3, kV1 + 12, 2));
    maxwell_options fo = uint_fragment_options();
    fo.prev_outputs = 3;
    std::vector<uint32_t> spirv;
    result_ptr fres = translate_checked(done(f), MAXWELL_STAGE_FRAGMENT, header().fragment(0xF), fo, &spirv);
    ASSERT_TRUE(fres->text);
    EXPECT_TRUE(contains(fres->text, "flat in vec4 v1;"));
    gpu_output g = gpu_run(fres.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    for (uint32_t y = 0; y < g.height; y++)
        for (uint32_t x = 0; x < g.width; x++) {
            EXPECT_EQ(g.at(0, x, y, 0), float_bits(2.0f));
            EXPECT_EQ(g.at(0, x, y, 1), float_bits(1.5f));
            EXPECT_EQ(g.at(0, x, y, 2), float_bits(7.0f));
            EXPECT_EQ(g.at(0, x, y, 3), float_bits(9.0f));
        }
    EXPECT_EQ(g.samples_passed, (uint64_t)g.width * g.height);
}

TEST_F(MaxwellStageGpu, XFlipMovesTheDrawToTheOtherHalf)
{
    for (int flip = 0; flip < 2; flip++) {
        SCOPED_TRACE(flip);
        maxwell_options vo = glsl_options();
        vo.flip_x = (uint8_t)flip;
        result_ptr vres;
        gpu_inputs in;
        in.width = in.height = 4;
        in.vertex = stage_of(pass_through_vertex(), MAXWELL_STAGE_VERTEX, header(), vo, &vres);
        ASSERT_TRUE(vres->text);
        // The left half of the target, as two triangles.
        in.attributes = {{-1, -1, 0, 1, 0, -1, 0, 1, -1, 1, 0, 1, 0, -1, 0, 1, 0, 1, 0, 1, -1, 1, 0, 1},
                         std::vector<float>(24, 0.0f)};
        in.vertex_count = 6;
        gpu_output g = run_constant_fragment(0x600D, in);
        ASSERT_EQ(g.error, "");
        for (uint32_t y = 0; y < 4; y++)
            for (uint32_t x = 0; x < 4; x++) {
                bool left = x < 2;
                bool drawn = flip ? !left : left;
                EXPECT_EQ(g.at(0, x, y, 0), drawn ? 0x600Du : kTargetClear) << x << "," << y;
            }
        EXPECT_EQ(g.samples_passed, 8u);
    }
}

TEST_F(MaxwellStageGpu, GeometryEmissionIsCounted)
{
    // One input point; the geometry stage emits three points on three
    // pixel centres of a 4 x 4 target.
    maxwell_options vo = glsl_options();
    result_ptr vres;
    gpu_inputs in;
    in.width = in.height = 4;
    in.vertex = stage_of(pass_through_vertex(), MAXWELL_STAGE_VERTEX, header(), vo, &vres);
    in.attributes = {{0, 0, 0, 1}, {0, 0, 0, 0}};
    in.vertex_count = 1;
    in.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    program gp;
    gp.add(ald(4, kPos, 4, RZ));   // the input position (unused beyond its read)
    const float xs[3] = {-0.75f, -0.25f, 0.75f};
    for (float x : xs) {
        gp.add(mov32i(0, float_bits(x)));
        gp.add(mov32i(1, float_bits(-0.75f)));
        gp.add(mov32i(2, 0));
        gp.add(mov32i(3, float_bits(1.0f)));
        gp.add(ast(0, kPos, 4));
        gp.add(out_(true, false));
    }
    maxwell_options go = glsl_options();
    go.prim_class = 1;
    result_ptr gres;
    in.geometry = stage_of(done(gp), MAXWELL_STAGE_GEOMETRY, header().geometry(1, 4), go, &gres);
    ASSERT_TRUE(gres->text);
    gpu_output g = run_constant_fragment(0x6E0, in);
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.samples_passed, 3u);
    EXPECT_EQ(g.at(0, 0, 0, 0), 0x6E0u);
    EXPECT_EQ(g.at(0, 1, 0, 0), 0x6E0u);
    EXPECT_EQ(g.at(0, 3, 0, 0), 0x6E0u);
    EXPECT_EQ(g.at(0, 2, 0, 0), kTargetClear);
}

}  // namespace
