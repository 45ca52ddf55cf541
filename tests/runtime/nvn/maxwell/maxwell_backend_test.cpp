// The two back ends: the GLSL rewrite, the declarations of the shader
// binding scheme, the stage interfaces and epilogues, and the Metal text.
// Every stage and option combination of the GLSL back end is compiled with
// shaderc, validated, and its reflected bindings are checked against the
// result record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"
#include "tests/runtime/nvn/maxwell/shader_harness_compile.h"

using namespace shader_harness;

namespace {

// A translation state made by hand: a body in the neutral dialect and the
// flags and masks the emitters would have left with it.
struct shader_case {
    // Label printed by SCOPED_TRACE in the matrix test, so a failing case can be told apart from
    // the others.
    std::string name;
    int stage = MAXWELL_STAGE_COMPUTE;
    bool use_opt = true;
    maxwell_options opt = glsl_options();
    // Template for the result record. finish copies it into a heap record, so each finish starts
    // from the same masks, sizes and texture slots.
    maxwell_result proto{};
    // Held by pointer so the case can be stored and moved inside the matrix vector while st->res
    // keeps pointing at this case's own proto.
    std::unique_ptr<maxwell_state> st = std::make_unique<maxwell_state>();
    std::string body;

    // Between finish calls, st->res points at proto. Setup that goes through the state then lands
    // in the same record that finish copies.
    shader_case(std::string n, int s) : name(std::move(n)), stage(s) { st->res = &proto; }
    // Marks registers as used. The fragment tests show that an unmarked register feeding an output
    // is emitted as 0 instead of being read.
    void regs(std::initializer_list<int> rs)
    {
        for (int r : rs) st->reg_used[r] = 1;
    }
    // Appends rather than replaces, so add_textures and the tests can build one body from several
    // pieces; returns *this for chaining.
    shader_case &code(const std::string &b)
    {
        body += b;
        return *this;
    }
};

// Runs the selected back end on the case and returns the heap record. Text is null whenever the
// back end sets st.error, so tests can assert on text alone.
result_ptr finish(shader_case &c)
{
    // calloc zeroes any field that the proto copy on the next line does not overwrite.
    maxwell_result *res = (maxwell_result *)calloc(1, sizeof *res);
    *res = c.proto;
    res->stage = c.stage;
    // The back end always starts with no text, even if the copied proto carried a pointer.
    res->text = nullptr;
    maxwell_state &st = *c.st;
    st.res = res;
    st.stage = c.stage;
    // With use_opt false the options pointer is null. That forces the Metal path on the next line,
    // because glsl is only taken from a present option block.
    st.opt = c.use_opt ? &c.opt : nullptr;
    st.glsl = c.use_opt && c.opt.glsl ? 1 : 0;
    // The neutral body is placed in st.body before either finish routine reads it. It is freed
    // again below, so a second finish on the same case does not see it twice.
    text_append_str(&st.body, c.body.c_str());
    if (st.glsl)
        maxwell_glsl_finish(&st);
    else
        maxwell_msl_finish(&st);
    // On failure any partial text is dropped. The tests then see a null text with the message left
    // in error.
    if (st.error) {
        free(res->text);
        res->text = nullptr;
    }
    text_free(&st.body);
    // Restores the pairing from the constructor, so the state no longer refers to the record
    // handed to result_ptr.
    st.res = &c.proto;
    return result_ptr(res);
}

// ---- rewrite ----

TEST(MaxwellGlslRewrite, Tokens)
{
    struct row {
        int stage;
        const char *in, *out;
    } rows[] = {
        {MAXWELL_STAGE_FRAGMENT, "r0 = as_type<uint>(unpack(as_type<half2>(r3)));", "r0 = as_u(unpack(unpack_h2(r3)));"},
        {MAXWELL_STAGE_FRAGMENT, "as_type<int>(r1) + as_type<float>(r2)", "as_i(r1) + as_f(r2)"},
        {MAXWELL_STAGE_VERTEX, "out.pos.y = in.a2[1];", "gl_Position.y = a2[1];"},
        {MAXWELL_STAGE_FRAGMENT, "x = in.pos.w + in.v3[1];", "x = gl_FragCoord.w + v3[1];"},
        {MAXWELL_STAGE_GEOMETRY, "out.pos[0] = 1.0f; out.psize = 2.0f;", "gl_Position[0] = 1.0f; gl_PointSize = 2.0f;"},
        {MAXWELL_STAGE_VERTEX, "t.lane + lane + t.vid", "t.lane + gl_SubgroupInvocationID + t.vid"},
        {MAXWELL_STAGE_VERTEX, "vid + iid", "uint(gl_VertexIndex) + uint(gl_InstanceIndex)"},
        {MAXWELL_STAGE_FRAGMENT, "front_facing ? point_coord[0] : 0.0f", "gl_FrontFacing ? gl_PointCoord[0] : 0.0f"},
        {MAXWELL_STAGE_COMPUTE, "tid.x + ctaid.z", "gl_LocalInvocationID.x + gl_WorkGroupID.z"},
        {MAXWELL_STAGE_FRAGMENT, "tid.x + ctaid.z", "uvec3(0u).x + uvec3(0u).z"},
        {MAXWELL_STAGE_COMPUTE, "int(char(r1)) + short(r2) + char (r3)", "int(sx8(r1)) + sx16(r2) + char (r3)"},
        {MAXWELL_STAGE_COMPUTE, "1.0f + 0x3f800000u + 2e5 + 1.5e-3f", "1.0f + 0x3f800000u + 2e5 + 1.5e-3f"},
        {MAXWELL_STAGE_COMPUTE, "float2 uint4 int3 bool2 ulong rsqrt(x) rint(y)",
         "vec2 uvec4 ivec3 bvec2 uint64_t inversesqrt(x) roundEven(y)"},
        {MAXWELL_STAGE_COMPUTE, "// lane float4 as_type<bad>\nlane", "// lane float4 as_type<bad>\ngl_SubgroupInvocationID"},
        {MAXWELL_STAGE_COMPUTE, "/* vid as_type< */ vid", "/* vid as_type< */ uint(gl_VertexIndex)"},
        {MAXWELL_STAGE_COMPUTE, "/* unterminated lane", "/* unterminated lane"},
        {MAXWELL_STAGE_COMPUTE, "r255 + r0 + r12345 + r0x + rr1", "r255 + r0 + r12345 + r0x + rr1"},
        {MAXWELL_STAGE_COMPUTE, "in . x + out", "in . x + out"},
    };
    // Each row gets a fresh state with only its stage set. The stage decides the mapping, e.g.
    // tid.x becomes gl_LocalInvocationID.x in compute but uvec3(0u).x in fragment.
    for (const row &rw : rows) {
        maxwell_result res{};
        maxwell_state st;
        st.res = &res;
        st.stage = rw.stage;
        maxwell_text out;
        ASSERT_TRUE(maxwell_glsl_rewrite(&st, rw.in, strlen(rw.in), &out)) << rw.in << ": " << res.error;
        // The rewrite may leave buf null on empty output, so a null buffer is compared as an empty
        // string.
        EXPECT_EQ(std::string(out.buf ? out.buf : "", out.len), rw.out);
        text_free(&out);
    }
    // Identifiers of 64 characters and more are never renamed.
    std::string longid(70, 'a');
    longid.replace(0, 4, "lane");
    maxwell_result res{};
    maxwell_state st;
    st.res = &res;
    maxwell_text out;
    ASSERT_TRUE(maxwell_glsl_rewrite(&st, longid.data(), longid.size(), &out));
    EXPECT_EQ(std::string(out.buf, out.len), longid);
    text_free(&out);
}

TEST(MaxwellGlslRewrite, Errors)
{
    struct row {
        const char *in, *error;
    } rows[] = {
        {"x = as_type<float(r1) > 0;", "glsl: as_type<float(r1) >"},
        {"x = as_type<float", "glsl: bad as_type"},
        {"x = as_type<double>(r1);", "glsl: as_type<double>"},
        {"x = r256;", "register r256 out of range"},
        {"x = r1024 + r0;", "register r1024 out of range"},
        {"x = r0256;", "register r0256 out of range"},
    };
    // A failed rewrite returns false and leaves its message in res.error. This covers malformed or
    // unsupported as_type forms, registers above r255, and a zero-padded number such as r0256.
    for (const row &rw : rows) {
        maxwell_result res{};
        maxwell_state st;
        st.res = &res;
        maxwell_text out;
        EXPECT_FALSE(maxwell_glsl_rewrite(&st, rw.in, strlen(rw.in), &out)) << rw.in;
        EXPECT_STREQ(res.error, rw.error) << rw.in;
        text_free(&out);
    }
}

// ---- assembly ----

TEST(MaxwellGlslAssembly, FragmentOutputsFromConsecutiveRegisters)
{
    shader_case c("targets", MAXWELL_STAGE_FRAGMENT);
    c.st->rt_mask = 0x1F;   // target 0 xyzw, target 1 x
    c.st->depth_written = 1;
    // Type 2 makes target 1 an unsigned output, so it is declared uvec4 and written with uint(r4)
    // rather than as_f.
    c.opt.target_types[1] = 2;
    // Outputs are read from consecutive registers: r0–r3 feed target 0, where the unmarked r2
    // becomes 0; r4 feeds target 1; depth reads r6.
    c.regs({0, 1, 3, 4, 6});   // r2 never written
    c.code("    r0 = 1u;\n");
    auto r = finish(c);
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    EXPECT_TRUE(contains(t, "  c0[0] = as_f(r0);\n  c0[1] = as_f(r1);\n  c0[2] = 0;\n  c0[3] = as_f(r3);\n"
                            "  c1[0] = uint(r4);\n"))
        << t;
    EXPECT_TRUE(contains(t, "  gl_FragDepth = as_f(r6);\n"));
    EXPECT_TRUE(contains(t, "layout(location = 0) out vec4 c0;\n"));
    EXPECT_TRUE(contains(t, "layout(location = 1) out uvec4 c1;\n"));
    EXPECT_EQ(r->output_mask, 0x1Fu);
    EXPECT_EQ(r->writes_depth, 1);

    // Without that register, the depth passes through.
    shader_case d("depth", MAXWELL_STAGE_FRAGMENT);
    d.st->rt_mask = 0x1;
    d.st->depth_written = 1;
    d.regs({0, 1});
    auto rd = finish(d);
    ASSERT_TRUE(rd->text);
    EXPECT_TRUE(contains(rd->text, "  gl_FragDepth = gl_FragCoord.z;\n"));
}

TEST(MaxwellGlslAssembly, AlphaTest)
{
    struct row {
        uint8_t func;
        const char *text;   // null: no test
    } rows[] = {
        {0, nullptr},
        {1, "  discard;\n"},
        {2, "  if (!(c0[3] < unpackHalf2x16(0x3800u).x)) discard;\n"},
        {3, "  if (!(c0[3] == unpackHalf2x16(0x3800u).x)) discard;\n"},
        {4, "  if (!(c0[3] <= unpackHalf2x16(0x3800u).x)) discard;\n"},
        {5, "  if (!(c0[3] > unpackHalf2x16(0x3800u).x)) discard;\n"},
        {6, "  if (!(c0[3] != unpackHalf2x16(0x3800u).x)) discard;\n"},
        {7, "  if (!(c0[3] >= unpackHalf2x16(0x3800u).x)) discard;\n"},
        {8, nullptr},
        {9, nullptr},
    };
    // Functions 2 to 7 map to <, ==, <=, >, != and >=. 1 always discards, and 0, 8 and 9 emit no
    // test. The reference is compared through unpackHalf2x16 of alpha_ref's bits.
    for (const row &rw : rows) {
        shader_case c("alpha", MAXWELL_STAGE_FRAGMENT);
        c.st->rt_mask = 0xF;
        c.opt.alpha_func = rw.func;
        c.opt.alpha_ref = 0x3800;
        c.regs({0, 1, 2, 3});
        auto r = finish(c);
        ASSERT_TRUE(r->text);
        if (rw.text)
            EXPECT_TRUE(contains(r->text, rw.text)) << (int)rw.func;
        else
            EXPECT_FALSE(contains(r->text, "discard")) << (int)rw.func;
        // Each variant also goes through shaderc, so the generated comparison must be valid GLSL
        // and not only match the text.
        compiled comp = compile_glsl(r->text, MAXWELL_STAGE_FRAGMENT);
        EXPECT_TRUE(comp.ok) << comp.log;
    }
    // No test when target 0 lacks w or is an integer target.
    for (int variant = 0; variant < 2; variant++) {
        shader_case c("alpha-skip", MAXWELL_STAGE_FRAGMENT);
        c.st->rt_mask = variant == 0 ? 0x7 : 0xF;
        if (variant == 1) c.opt.target_types[0] = 1;
        c.opt.alpha_func = 1;
        auto r = finish(c);
        ASSERT_TRUE(r->text);
        EXPECT_FALSE(contains(r->text, "discard"));
    }
}

TEST(MaxwellGlslAssembly, TintOnlyOnFloatTargetZeroWithColour)
{
    struct row {
        uint32_t mask;
        uint8_t type;
        bool tint;
    } rows[] = {{0xF, 0, true}, {0x7, 0, true}, {0x3, 0, false}, {0xF, 2, false}, {0xF0, 0, false}};
    // Tint is emitted only when target 0 has at least xyz and a float type: 0xF and 0x7 qualify,
    // 0x3 lacks z, type 2 is not float, and 0xF0 covers target 1 only.
    for (const row &rw : rows) {
        shader_case c("tint", MAXWELL_STAGE_FRAGMENT);
        c.st->rt_mask = rw.mask;
        c.opt.target_types[0] = rw.type;
        auto r = finish(c);
        ASSERT_TRUE(r->text);
        EXPECT_EQ(r->uses_tint, rw.tint);
        EXPECT_EQ(contains(r->text, "layout(std140, set = 1, binding = 19) uniform Tint { vec4 ltint[2]; };\n"), rw.tint);
        EXPECT_EQ(contains(r->text, "  if (ltint[0].w > 0.0f) {"), rw.tint);
    }
}

TEST(MaxwellGlslAssembly, StorageImageNeedsTheFormattedLoadExtension)
{
    shader_case c("image", MAXWELL_STAGE_FRAGMENT);
    c.proto.tex_count = 1;
    c.proto.tex[0] = {8, 1, 0, 0, 1, 0, 1, 0, 0};
    c.st->rt_mask = 0x1;
    c.opt.target_types[0] = 2;
    c.regs({0});
    c.code("    r0 = imageLoad(i0, ivec2(0)).x + uint(tsize0(0).x);\n");
    auto r = finish(c);
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    // rfind at position 0 tests for a prefix: the extension must directly follow the version line.
    EXPECT_EQ(t.rfind("#version 460\n#extension GL_EXT_shader_image_load_formatted : require\n", 0), 0u);
    // The slot appears both as a sampled texture at binding 32 and as an image at binding 100.
    EXPECT_TRUE(contains(t, "layout(set = 1, binding = 32) uniform sampler2D t0;\n"));
    EXPECT_TRUE(contains(t, "layout(set = 1, binding = 100) uniform uimage2D i0;\n"));
    compiled comp = compile_glsl(t, MAXWELL_STAGE_FRAGMENT);
    EXPECT_TRUE(comp.ok) << comp.log;
}

TEST(MaxwellGlslAssembly, TransformFeedbackCapturesBeforeTheFlip)
{
    shader_case c("xfb", MAXWELL_STAGE_VERTEX);
    c.opt.flip_y = 1;
    c.opt.xfb_count = 3;
    c.opt.xfb_varyings[0] = 7;
    c.opt.xfb_components[0] = 4;
    c.opt.xfb_varyings[1] = 32 + 1;
    c.opt.xfb_components[1] = 2;
    // Varying 7 is captured as gl_Position and 32 + n as vn. Components: 4 + 2 + 4 (six capped to
    // four) = 10 words, and the unwritten v5 fills words 6 to 9 with zeros.
    c.opt.xfb_varyings[2] = 32 + 5;   // not written: zeros
    c.opt.xfb_components[2] = 6;      // at most four components
    // The stride in bytes gives the per-vertex step (32 / 4 = 8, the "* 8u" in the index), while
    // the bounds check below uses the 10 words actually written.
    c.opt.xfb_stride = 32;            // 8 words, fewer than the 10 captured
    c.proto.output_mask = 1u << 1;
    c.regs({1});
    c.code("    out.pos[0] = as_type<float>(r1);\n    out.v1[1] = 2.0f;\n");
    auto r = finish(c);
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    size_t xfb = t.find("  { uint xw = xfbp[0].x + ((uint(gl_InstanceIndex) - xfbp[0].y) * xfbp[0].z + "
                        "(uint(gl_VertexIndex) - xfbp[0].w)) * 8u;\n");
    size_t flip = t.find("  gl_Position.y = -gl_Position.y;\n");
    ASSERT_NE(xfb, std::string::npos) << t;
    ASSERT_NE(flip, std::string::npos);
    // Capture has to come before the flip, so the recorded position keeps its unflipped y.
    EXPECT_LT(xfb, flip);
    // The bound covers all ten words written, not only the stride.
    EXPECT_TRUE(contains(t, "    if (xw + 10u <= xfbp[1].x) {\n"));
    EXPECT_TRUE(contains(t, "      gmem_.w[xw + 3u] = floatBitsToUint(gl_Position[3]);\n"));
    EXPECT_TRUE(contains(t, "      gmem_.w[xw + 5u] = floatBitsToUint(v1[1]);\n"));
    EXPECT_TRUE(contains(t, "      gmem_.w[xw + 9u] = 0u;\n"));
    EXPECT_FALSE(contains(t, "xw + 10u]"));
    EXPECT_TRUE(contains(t, "layout(std140, set = 0, binding = 22) uniform XfbP { uvec4 xfbp[2]; };\n"));
    EXPECT_TRUE(contains(t, "layout(std430, set = 0, binding = 17) buffer GMem { uint w[]; } gmem_;\n"));
    EXPECT_EQ(r->uses_gmem, 1);
    EXPECT_EQ(r->writes_gmem, 1);

    // Constant buffer 17 cannot share its binding with the captured memory.
    shader_case d("xfb-cb17", MAXWELL_STAGE_VERTEX);
    d.opt.xfb_count = 1;
    d.opt.xfb_varyings[0] = 7;
    d.opt.xfb_components[0] = 1;
    d.opt.xfb_stride = 4;
    d.proto.cbuf_mask = 1u << 17;
    d.proto.cbuf_size[17] = 256;
    auto rd = finish(d);
    EXPECT_EQ(rd->text, nullptr);
    EXPECT_STREQ(rd->error, "cbuf 17 clashes with gmem");
}

TEST(MaxwellGlslAssembly, GeometryLayouts)
{
    // prim_class picks the input layout (3 triangles, 2 lines, 0 and 1 points) and gs_topology the
    // output (7 triangle_strip, 6 line_strip, 1 and 5 points). A max_vertices of 0 is raised to 1.
    struct row {
        uint8_t prim;
        uint32_t topology, count;
        const char *in, *out;
    } rows[] = {
        {3, 7, 0, "layout(triangles) in;\n", "layout(triangle_strip, max_vertices = 1) out;\n"},
        {2, 6, 1, "layout(lines) in;\n", "layout(line_strip, max_vertices = 1) out;\n"},
        {1, 1, 2, "layout(points) in;\n", "layout(points, max_vertices = 2) out;\n"},
        {0, 5, 256, "layout(points) in;\n", "layout(points, max_vertices = 256) out;\n"},
    };
    for (const row &rw : rows) {
        shader_case c("gs", MAXWELL_STAGE_GEOMETRY);
        c.opt.prim_class = rw.prim;
        c.st->gs_topology = rw.topology;
        c.st->gs_max_vertices = rw.count;
        c.proto.output_mask = 1;
        c.proto.input_mask = 2;
        c.regs({1});
        c.code("    r1 = as_type<uint>(vin1[0][2]);\n    out.v0[0] = as_type<float>(r1);\n    EmitVertex();\n");
        auto r = finish(c);
        ASSERT_TRUE(r->text);
        EXPECT_TRUE(contains(r->text, rw.in));
        EXPECT_TRUE(contains(r->text, rw.out));
        compiled comp = compile_glsl(r->text, MAXWELL_STAGE_GEOMETRY);
        EXPECT_TRUE(comp.ok) << comp.log << r->text;
    }
}

TEST(MaxwellGlslAssembly, ThreeDimensionalShadowSlotsFail)
{
    shader_case c("3d-shadow", MAXWELL_STAGE_FRAGMENT);
    c.proto.tex_count = 1;
    // This slot setup is rejected, and the finish returns no text.
    c.proto.tex[0] = {0, 2, 1, 0, 0, 0, 0, 0, 0};
    auto r = finish(c);
    EXPECT_EQ(r->text, nullptr);
    EXPECT_STREQ(r->error, "3d shadow texture");
}

// ---- the stage and option matrix ----

struct texture_kind {
    // One field per texture slot property; add_textures copies them into maxwell_tex_slot.
    uint8_t type, shadow, integer, image, atomic;
};

// Fills slots 0..n-1 in order and adds body code that touches each one, so every slot appears in
// the text. Handle offsets are 4 × (8 + n), e.g. 32 for slot 0 and 36 for slot 1.
void add_textures(shader_case &c, std::initializer_list<texture_kind> kinds)
{
    int n = 0;
    for (const texture_kind &k : kinds) {
        maxwell_tex_slot &s = c.proto.tex[n];
        s = {};
        s.handle_offset = 4u * (8u + (uint32_t)n);
        s.type = k.type;
        s.shadow = k.shadow;
        // Types 4, 5 and 6 are set up as arrays.
        s.array = k.type == 4 || k.type == 5 || k.type == 6;
        s.integer = k.integer;
        s.image = k.image;
        s.image_atomic = k.atomic;
        // Only atomic images are marked written. Such an image also sets side_effects, which the
        // early fragment test depends on.
        s.image_written = k.atomic;
        c.code(mx_fmt("    r1 = r1 + uint(tsize%d(0).x + tsize%d(0).z);\n", n, n));
        if (k.image) {
            c.code(k.atomic ? mx_fmt("    r1 = r1 + imageAtomicAdd(i%d, ivec2(0), 1u);\n", n)
                            : mx_fmt("    r1 = r1 + imageLoad(i%d, ivec2(0)).x;\n", n));
            if (k.atomic) c.st->side_effects = 1;
        }
        n++;
    }
    c.proto.tex_count = n;
    // Every line appended above writes r1, so r1 must be marked for the stores to be kept.
    c.regs({1});
}

// Neutral-dialect uses of every helper of the prelude.
const char kHelperBody[] =
    "    r3 = bfe_u(r1, 0x0804u) + bfe_s(r1, 0x0804u) + bfi(r1, 0x0804u, r2) + prmt(r1, r2, 0x3210u);\n"
    "    r3 = r3 + clz(r1) + popcount(~r2) + mulhi(r1, r2) + uint(mulhi(int(r1), int(r2)));\n"
    "    r4 = as_type<uint>(fmin(as_type<float>(r1), 1.0f) + fmax(as_type<float>(r2), 0.0f) + "
    "saturate(as_type<float>(r3)) + rsqrt(2.0f) + rint(1.5f));\n"
    "    r5 = uint(int(char((r1 >> 8) & 0xFF))) + uint(int(short(r2))) + uint(sx8(r3)) + uint(sx16(int(r3)));\n"
    "    { ulong s = ulong(r1) + ulong(0x10u); r6 = uint(s >> 32) + uint(s); }\n"
    "    { float4 v = float4(1.0f); uint2 u = uint2(1u, 2u); int3 k = int3(0); bool2 b = bool2(true, false);\n"
    "      r7 = u.x + uint(k.y) + uint(b.x) + uint(v.w) + as_type<uint>(as_type<int>(r1)); }\n"
    "    r8 = hpack(saturate(hx(r1, 0u) + hx(r2, 2u)), 0u, r8) + hpack(hx(r1, 1u) * hx(r2, 3u), 2u, r8);\n"
    "    r8 = r8 + as_type<uint>(as_type<half2>(r1).y) + as_type<uint>(h2f(r2 & 0xFFFFu));\n";

std::vector<std::unique_ptr<shader_case>> matrix_cases()
{
    std::vector<std::unique_ptr<shader_case>> cases;
    // Takes ownership of the new case in the vector and returns the raw pointer so the block can
    // keep configuring it.
    auto add = [&](shader_case *c) {
        cases.emplace_back(c);
        return c;
    };

    // Compute: every resource kind the stage can use.
    {
        auto *c = add(new shader_case("cs-plain", MAXWELL_STAGE_COMPUTE));
        c->regs({1});
        c->code("    r1 = tid.x + ctaid.y;\n    barrier();\n");
    }
    {
        auto *c = add(new shader_case("cs-resources", MAXWELL_STAGE_COMPUTE));
        c->regs({1, 2, 3, 4, 5, 6, 7, 8});
        c->code(kHelperBody);
        // Buffers 0, 5 and 16 are used. Buffer 5 is marked indexed and read through cbr, while 0
        // and 16 also have static row counts in the state.
        c->proto.cbuf_mask = (1u << 0) | (1u << 5) | (1u << 16);
        c->proto.cbuf_size[0] = 256;
        c->st->cbuf_rows[0] = 3;
        c->proto.cbuf_size[5] = 65536;
        c->proto.cbuf_indexed_mask = 1u << 5;
        c->proto.cbuf_size[16] = 512;
        c->st->cbuf_rows[16] = 40;   // a static row past the recorded size
        c->code("    r1 = cb0[2][3] + cbr(cb5, (r2) + 16u) + cbr(cb16, (r2) - 4u) + cb16[39][0];\n");
        c->proto.uses_gmem = 1;
        c->proto.uses_gfast = 1;
        c->code("    r2 = gmem_.w[0] + gfast_.w[gfind(4u, 4u)];\n");
        c->st->lmem_used = 1;
        c->st->cc_used = 1;
        // Declares p2 so that the body's "p2 = ..." assignment has a variable.
        c->st->pred_used[2] = 1;
        c->code("    lmem[3] = r1; r1 = lmem[(r1 >> 2) & 255u];\n    cc = 1u; ccz = true; ccs = false; r1 = cc;\n"
                "    p2 = r1 != 0u;\n    r1 = lane;\n");
        c->st->lane_used = 1;
        c->st->rscale_used = 1;
        c->code("    { uint2 q = rsc(uint2(r1, r2), rscale[1]); r1 = q.x; }\n");
        // Nine slots that mix sampled types, shadow, integer, a plain image and an atomic image,
        // covering each declaration path in one compute shader.
        add_textures(*c, {{0, 0, 0, 0, 0}, {1, 0, 1, 0, 0}, {2, 0, 0, 0, 0}, {3, 1, 0, 0, 0}, {4, 0, 0, 1, 0},
                          {5, 1, 1, 0, 0}, {6, 0, 1, 0, 0}, {1, 0, 0, 1, 1}, {9, 0, 0, 0, 0}});
    }
    {
        auto *c = add(new shader_case("cs-gmem-written", MAXWELL_STAGE_COMPUTE));
        c->proto.uses_gmem = 1;
        c->proto.uses_gfast = 1;
        c->proto.writes_gmem = 1;
        c->st->gmem_written = 1;
        c->regs({1});
        c->code("    gmem_.w[1] = r1;\n    gfast_.w[0] = r1;\n");
    }
    {
        auto *c = add(new shader_case("cs-branchy", MAXWELL_STAGE_COMPUTE));
        // With branchy set, the body is a list of case labels dispatched on pc, as in the
        // case-label tests.
        c->st->branchy = 1;
        c->regs({1});
        c->code("  case 8u:\n    ssy[ssy_n++ & 15u] = 24u;\n    pc = 24u; continue;\n  case 16u:\n"
                "    pc = pcnt[(pcnt_n - 1u) & 15u]; continue;\n  case 24u:\n    pc = ssy[--ssy_n & 15u]; continue;\n"
                "    pc = pbk[--pbk_n & 15u]; continue;\n"
                "    { uint t = 32u + r1 + 0xfffffff8u; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n"
                "    exit_now = true; break;\n");
    }

    // Vertex: attribute types, outputs, point size, flips, feedback.
    for (int variant = 0; variant < 4; variant++) {
        auto *c = add(new shader_case("vs-" + std::to_string(variant), MAXWELL_STAGE_VERTEX));
        c->regs({1, 2, 3, 4});
        c->proto.input_mask = (1u << 0) | (1u << 1) | (1u << 5);
        c->opt.attr_types[0] = 0;
        // Attributes 1 and 5 swap between types 1 and 2 across variants, so each is declared with
        // both types somewhere in the matrix.
        c->opt.attr_types[1] = (uint8_t)(1 + variant % 2);
        c->opt.attr_types[5] = (uint8_t)(2 - variant % 2);
        c->proto.output_mask = (1u << 0) | (1u << 3);
        c->code("    r1 = as_type<uint>(in.a0[0]); r2 = as_type<uint>(in.a1[1]); r3 = as_type<uint>(in.a5[3]);\n"
                "    r4 = vid + iid;\n    out.pos[0] = as_type<float>(r1);\n    out.v0[1] = as_type<float>(r2);\n"
                "    out.v3[0] = 1.0f;\n");
        if (variant & 1) {
            c->proto.writes_point_size = 1;
            c->code("    out.psize = 2.0f;\n");
        }
        // Variant 1 flips y, variant 2 flips x, and variants 2 and 3 remap depth. Odd variants
        // also write point size.
        c->opt.flip_y = variant == 1;
        c->opt.flip_x = variant == 2;
        c->opt.depth_remap = variant >= 2;
        if (variant == 3) {
            c->opt.xfb_count = 2;
            c->opt.xfb_varyings[0] = 7;
            c->opt.xfb_components[0] = 4;
            c->opt.xfb_varyings[1] = 32 + 3;
            c->opt.xfb_components[1] = 1;
            // 4 + 1 = 5 captured words fit exactly in a 20-byte stride.
            c->opt.xfb_stride = 20;
        }
        if (variant == 2) {
            c->regs({5, 6, 7, 8});
            c->code(kHelperBody);
            c->proto.cbuf_mask = 1u << 1;
            c->proto.cbuf_size[1] = 256;
            add_textures(*c, {{1, 0, 0, 0, 0}, {4, 1, 0, 0, 0}});
        }
    }

    // Fragment: varyings, target types, depth, alpha, tint, early tests.
    for (int variant = 0; variant < 5; variant++) {
        auto *c = add(new shader_case("fs-" + std::to_string(variant), MAXWELL_STAGE_FRAGMENT));
        c->regs({0, 1, 2, 3, 4, 5});
        c->proto.input_mask = (1u << 0) | (1u << 2);
        c->st->flat_mask = 1u << 2;
        c->code("    r1 = as_type<uint>(in.v0[0] * in.pos.w); r2 = as_type<uint>(in.v2[1]);\n"
                "    r3 = (front_facing ? 0xFFFFFFFFu : 0u) + as_type<uint>(point_coord[0]);\n");
        // Masks: 0xF is target 0 xyzw. 0x1F3 is target 0 xy, target 1 xyzw and target 2 x.
        // 0xF000000F is targets 0 and 7. Variants 3 and 4 use 0x7 (xyz).
        c->st->rt_mask = variant == 0 ? 0xF : variant == 1 ? 0x1F3 : variant == 2 ? 0xF000000F : 0x7;
        c->opt.target_types[1] = variant == 1 ? 1 : 0;
        c->opt.target_types[2] = 2;
        c->opt.target_types[7] = 1;
        c->st->depth_written = variant == 2;
        // Variant 0 uses a comparing alpha test (5) and variant 1 always discards (1).
        c->opt.alpha_func = (uint8_t)(variant == 0 ? 5 : variant == 1 ? 1 : 0);
        if (variant == 3) {
            // Early tests: image stores and no discard, depth or alpha test.
            add_textures(*c, {{1, 0, 0, 1, 1}});
            c->code("    imageStore(i0, ivec2(0), uvec4(r1));\n");
            c->st->side_effects = 1;
        }
        if (variant == 4) {
            c->regs({6, 7, 8});
            c->code(kHelperBody);
            c->st->rscale_used = 1;
            c->st->scaled_gather_used = 1;
            c->st->lane_used = 1;
            c->code("    { uvec2 q = rscf(uvec2(r1, r2), rscale[1], rscale[0], gl_FragCoord.xy); r1 = q.x; }\n"
                    "    { ivec2 q = isc(ivec2(int(r1), int(r2)), rscale[1], rscale[0], gl_FragCoord.xy); r2 = "
                    "uint(q.y); }\n"
                    "    { float4 g = rgather(t0, uvb(float2(0.5f), rscale[65]), rscale[1].xy, 2); r1 = "
                    "as_type<uint>(g.x); }\n"
                    "    r2 = as_type<uint>(fswzadd(1.0f, 2.0f, 0x1bu, lane));\n");
            // Four more slots (array and shadow included) besides the helpers, to check the
            // rescale and scaled gather declarations against reflection.
            add_textures(*c, {{1, 0, 0, 0, 0}, {4, 1, 0, 0, 0}, {5, 0, 0, 0, 0}, {6, 1, 0, 0, 0}});
            c->proto.uses_gmem = 1;
            c->code("    r4 = gmem_.w[2];\n");
        }
    }
    return cases;
}

TEST(MaxwellGlslMatrix, EveryStageAndOptionCompilesAndMatchesItsBindings)
{
    std::vector<std::unique_ptr<shader_case>> cases = matrix_cases();
    for (auto &c : cases) {
        // Names the case in any failure message below, since all cases share one test.
        SCOPED_TRACE(c->name);
        auto r = finish(*c);
        ASSERT_TRUE(r->text) << r->error;
        compiled comp = compile_glsl(r->text, c->stage);
        ASSERT_TRUE(comp.ok) << comp.log << "\n" << r->text;
        json refl;
        std::string err;
        ASSERT_TRUE(reflect_spirv(comp.spirv, &refl, &err)) << err;
        // Compares the bindings from SPIR-V reflection with the result record and options. An
        // empty string means nothing differed.
        std::string problems = check_bindings(r.get(), &c->opt, refl);
        EXPECT_EQ(problems, "") << r->text;
    }
}

TEST(MaxwellGlslMatrix, EarlyFragmentTestsOnlyWhenSafe)
{
    struct row {
        bool side_effects, depth, discard;
        uint8_t alpha;
        const char *env;
        bool early;
    } rows[] = {
        {true, false, false, 0, nullptr, true},  {true, false, false, 8, nullptr, true},
        {false, false, false, 0, nullptr, false}, {true, true, false, 0, nullptr, false},
        {true, false, true, 0, nullptr, false},  {true, false, false, 2, nullptr, false},
        {true, false, false, 0, "0", false},      {true, false, false, 0, "3", true},
    };
    // Early tests appear only when the shader has side effects, writes no depth, does not discard
    // and has alpha function 0 or 8. An env value of "0" turns them off, while "3" leaves them on.
    for (const row &rw : rows) {
        scoped_env e("TAVO_EARLY_FS", rw.env);
        shader_case c("early", MAXWELL_STAGE_FRAGMENT);
        c.st->rt_mask = 0xF;
        c.st->side_effects = rw.side_effects;
        c.st->depth_written = rw.depth;
        c.proto.uses_discard = rw.discard;
        c.opt.alpha_func = rw.alpha;
        auto r = finish(c);
        ASSERT_TRUE(r->text);
        EXPECT_EQ(contains(r->text, "layout(early_fragment_tests) in;\n"), rw.early);
    }
}

// ---- Metal ----

TEST(MaxwellMetal, FragmentText)
{
    shader_case c("msl-fs", MAXWELL_STAGE_FRAGMENT);
    // A null options pointer selects the Metal finish.
    c.use_opt = false;
    c.st->rt_mask = 0x1F;
    c.st->depth_written = 1;
    // Inputs 0 and 2 give v0 and v2. flat_mask bit 2 marks v2 [[flat]].
    c.proto.input_mask = 0x5;
    c.st->flat_mask = 0x4;
    c.st->lane_used = 1;
    c.st->rscale_used = 1;
    c.proto.cbuf_mask = 1u << 3;
    c.proto.cbuf_size[3] = 256;
    c.proto.uses_gmem = 1;
    add_textures(c, {{1, 0, 0, 0, 0}, {4, 1, 0, 0, 0}});
    c.regs({0, 1, 2, 3, 4, 6});
    auto r = finish(c);
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    EXPECT_EQ(t.rfind("#include <metal_stdlib>\nusing namespace metal;\n", 0), 0u);
    EXPECT_TRUE(contains(t, "struct FIn {\n  float4 pos [[position]];\n  float4 v0 [[user(locn0)]];\n"
                            "  float4 v2 [[user(locn2)]] [[flat]];\n"));
    // Target 0 has xyzw and target 1 x (mask 0x1F), so r4 feeds c1 and depth reads r6, as in the
    // GLSL output.
    EXPECT_TRUE(contains(t, "  float4 c0 [[color(0)]];\n  float4 c1 [[color(1)]];\n  float depth [[depth(any)]];\n"));
    EXPECT_TRUE(contains(t, "fragment FOut main0(FIn in [[stage_in]], bool front_facing [[front_facing]], "
                            "constant uint4 *cb3 [[buffer(3)]], device uchar *gmem [[buffer(17)]], "
                            "constant float4 *rscale [[buffer(18)]], constant float4 *ltint [[buffer(19)]], "
                            "texture2d<float> t0 [[texture(0)]], sampler s0 [[sampler(0)]], "
                            "depth2d_array<float> t1 [[texture(1)]], sampler s1 [[sampler(1)]], "
                            "uint lane [[thread_index_in_simdgroup]]) {\n"))
        << t;
    EXPECT_TRUE(contains(t, "  uint r0 = 0;\n"));
    EXPECT_TRUE(contains(t, "  FOut o;\n  o.c0[0] = as_type<float>(r0);\n"));
    EXPECT_TRUE(contains(t, "  o.c1[0] = as_type<float>(r4);\n"));
    EXPECT_TRUE(contains(t, "  o.depth = as_type<float>(r6);\n  return o;\n}\n"));
    // Tint is blended into target 0 even with no options. With no alpha function there is no
    // discard.
    EXPECT_TRUE(contains(t, "o.c0.rgb = mix("));
    EXPECT_FALSE(contains(t, "discard"));
}

TEST(MaxwellMetal, VertexAndComputeText)
{
    shader_case v("msl-vs", MAXWELL_STAGE_VERTEX);
    v.use_opt = false;
    v.proto.input_mask = 0x3;
    v.proto.output_mask = 0x2;
    v.proto.writes_point_size = 1;
    v.st->branchy = 1;
    v.regs({0});
    v.code("  case 8u:\n    out.v1[0] = as_type<float>(r0);\n");
    auto rv = finish(v);
    ASSERT_TRUE(rv->text) << rv->error;
    std::string t = rv->text;
    EXPECT_TRUE(contains(t, "struct VIn {\n  float4 a0 [[attribute(0)]];\n  float4 a1 [[attribute(1)]];\n};\n"));
    EXPECT_TRUE(contains(t, "struct VOut {\n  float4 pos [[position, invariant]];\n  float4 v1 [[user(locn1)]];\n"
                            "  float psize [[point_size]];\n};\n"));
    EXPECT_TRUE(contains(t, "vertex VOut main0(VIn in [[stage_in]], uint vid [[vertex_id]], uint iid "
                            "[[instance_id]]) {\n  VOut out = {};\n  out.pos = float4(0, 0, 0, 1);\n"
                            "  out.v1 = float4(0, 0, 0, 1);\n"));
    // branchy gives a pc dispatch that starts at 8, the byte address of the first instruction
    // word.
    EXPECT_TRUE(contains(t, "  uint pc = 8; uint ssy[16]; uint ssy_n = 0;"));
    EXPECT_TRUE(contains(t, "  for (uint guard = 0; guard < 100000; guard++) {\n  switch (pc) {\n  case 8u:\n"));
    EXPECT_TRUE(contains(t, "  return out;\n}\n"));

    shader_case cs("msl-cs", MAXWELL_STAGE_COMPUTE);
    cs.use_opt = false;
    cs.st->lmem_used = 1;
    cs.st->cc_used = 1;
    auto rc = finish(cs);
    ASSERT_TRUE(rc->text);
    std::string u = rc->text;
    EXPECT_TRUE(contains(u, "kernel void main0(uint3 tid [[thread_position_in_threadgroup]], uint3 ctaid "
                            "[[threadgroup_position_in_grid]]) {\n"));
    EXPECT_TRUE(contains(u, "  uint cc = 0; bool ccz = false, ccs = false;\n  uint lmem[256] = {};\n"));
    // An empty compute body still gets the do/while(false) wrapper that exits break out of.
    EXPECT_TRUE(contains(u, "  do {\n  } while (false);\n  return;\n}\n"));
}

TEST(MaxwellMetal, VertexDebugOutput)
{
    program p;
    p.add(mov32i(0, 1));
    header h;
    std::vector<uint8_t> code = p.graphics_code(h.bytes);
    // While this global holds the code's address, translation adds the debug buffer. It is cleared
    // right after so later translations emit no dbgout.
    maxwell_dbg_vs = (uint64_t)(uintptr_t)code.data();
    maxwell_options o{};
    o.flip_y = 1;
    result_ptr r(maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_VERTEX, &o));
    maxwell_dbg_vs = 0;
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    EXPECT_TRUE(contains(t, ", device float4 *dbgout [[buffer(29)]]) {\n"));
    // The debug store follows the flip, so dbgout records the flipped position, limited to iid <
    // 64 and vid < 8.
    EXPECT_TRUE(contains(t, "  out.pos.y = -out.pos.y;\n  if (iid < 64u && vid < 8u) { dbgout[iid * 8u + vid] = "
                            "out.pos; dbgout[512u + iid * 8u + vid] = float4(0); }\n  return out;\n}\n"));
}

}  // namespace
