// Every shader of the demo game translates, compiles, validates and binds
// by the scheme; the scenes that draw with them rely on what they declare.
#include <gtest/gtest.h>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"
#include "tests/runtime/nvn/maxwell/shader_harness_compile.h"

using namespace shader_harness;

namespace {

// Each demo shader goes through translation, GLSL compilation and SPIR-V reflection. The bindings
// the compiler produced are then compared with what the translator reported.
TEST(MaxwellDemoShaders, EveryShaderTranslatesAndCompiles)
{
    size_t n = 0;
    const demo_shader *all = demo_shaders(&n);
    ASSERT_GT(n, 0u);
    maxwell_gmem_base = 0x7240000000ull;
    // The window is made large enough to cover whatever addresses the demo shaders reach.
    maxwell_gmem_size = 0xd0000000ull;
    for (size_t i = 0; i < n; i++) {
        const demo_shader &s = all[i];
        SCOPED_TRACE(s.name);
        maxwell_options o = glsl_options();
        o.prev_outputs = 1;   // the vertex stage writes varying 0
        result_ptr r(maxwell_translate(s.code, s.size, s.stage, &o));
        ASSERT_TRUE(r->text) << r->error;
        compiled c = compile_glsl(r->text, s.stage);
        ASSERT_TRUE(c.ok) << c.log << "\n" << r->text;
        json refl;
        std::string err;
        // Reflection gives the bindings that the compiled module actually declares.
        ASSERT_TRUE(reflect_spirv(c.spirv, &refl, &err)) << err;
        // An empty report means the reflected bindings agree with the result record and options.
        EXPECT_EQ(check_bindings(r.get(), &o, refl), "");
    }
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0;
}

// Pins the exact fields of the result record that the demo scenes read when they bind these
// shaders.
TEST(MaxwellDemoShaders, WhatTheScenesRelyOn)
{
    maxwell_options o = glsl_options();
    o.prev_outputs = 1;
    maxwell_gmem_base = 0x7240000000ull;
    maxwell_gmem_size = 0xd0000000ull;
    auto translate = [&](const char *name) {
        const demo_shader *s = demo_shader_find(name);
        EXPECT_NE(s, nullptr) << name;
        return result_ptr(maxwell_translate(s->code, s->size, s->stage, &o));
    };
    auto vs = translate("vs_colour");
    // Mask 3 means vertex inputs 0 and 1. Output mask 1 means only varying 0, which matches
    // prev_outputs = 1.
    EXPECT_EQ(vs->input_mask, 3u);
    EXPECT_EQ(vs->output_mask, 1u);
    auto cb = translate("fs_cb3");
    // 1u << 3 is 8, so constant buffer 3 is the only one used.
    EXPECT_EQ(cb->cbuf_mask, 1u << 3);
    auto tx = translate("fs_texel");
    EXPECT_EQ(tx->tex_count, 1);
    // The single texture's handle is read from byte offset 32.
    EXPECT_EQ(tx->tex[0].handle_offset, 32u);
    auto cs = translate("cs_fill");
    EXPECT_TRUE(cs->uses_gmem);
    EXPECT_TRUE(cs->writes_gmem);
    // Mask 1 means the compute shader reads only constant buffer 0.
    EXPECT_EQ(cs->cbuf_mask, 1u);
    EXPECT_EQ(demo_shader_find("missing"), nullptr);
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0;
}

}  // namespace
