#pragma once
// The harness's end-to-end checks, for every translator test that runs
// shaders: translate, compile with shaderc, validate, check the reflected
// bindings against the result, run on lavapipe and compare with the model.
#include <gtest/gtest.h>

#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"
#include "tests/runtime/nvn/maxwell/shader_harness_compile.h"
#include "tests/runtime/nvn/maxwell/shader_harness_gpu.h"

namespace shader_harness {

// Translates, compiles, validates and checks the bindings of one stage.
inline result_ptr translate_checked(const program &p, int stage, const header &h, const maxwell_options &o,
                                    std::vector<uint32_t> *spirv)
{
    result_ptr r = stage == MAXWELL_STAGE_COMPUTE ? translate_compute(p, &o) : translate_graphics(p, stage, h, &o);
    EXPECT_TRUE(r->text) << r->error;
    if (!r->text) return r;
    compiled c = compile_glsl(r->text, stage);
    EXPECT_TRUE(c.ok) << c.log << "\n" << r->text;
    json refl;
    std::string err;
    EXPECT_TRUE(reflect_spirv(c.spirv, &refl, &err)) << err;
    EXPECT_EQ(check_bindings(r.get(), &o, refl), "");
    *spirv = c.spirv;
    return r;
}

// The static and the run-time stack forms of one fragment program, both
// compared with the model over the first `regs` registers (at most 32).
inline void expect_fragment_like_model(const program &p, int regs, model *out_model = nullptr)
{
    model m;
    m.words = p.words();
    m.run();
    ASSERT_EQ(m.error, "");
    if (out_model) *out_model = m;

    uint32_t mask = regs >= 32 ? 0xFFFFFFFFu : (1u << regs) - 1u;
    maxwell_options o = uint_fragment_options();
    std::string texts[2];
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode == 0 ? "static stacks" : "run-time stacks");
        scoped_env e("TAVO_STATIC_STACKS", mode == 0 ? nullptr : "0");
        std::vector<uint32_t> spirv;
        result_ptr r = translate_checked(p, MAXWELL_STAGE_FRAGMENT, header().fragment(mask), o, &spirv);
        if (!r->text || spirv.empty()) return;
        texts[mode] = r->text;
        gpu_inputs in;
        gpu_output g = gpu_run(r.get(), spirv, in);
        ASSERT_EQ(g.error, "");
        EXPECT_TRUE(g.messages.empty()) << g.messages.front();
        for (uint32_t y = 0; y < g.height; y++)
            for (uint32_t x = 0; x < g.width; x++)
                for (int k = 0; k < regs; k++) {
                    uint32_t want = m.killed ? kTargetClear : m.reg((unsigned)k);
                    ASSERT_EQ(g.at(k / 4, x, y, k % 4), want) << "r" << k << " at " << x << "," << y;
                }
    }
    // With the analysis on and resolving, the stacks leave the text; the
    // run-time form keeps every push.
    bool pushes = false;
    for (size_t i = 1; i < p.words().size(); i++) {
        uint64_t w = p.words()[i];
        uint32_t top = (uint32_t)(w >> 52);
        pushes = pushes || (((i & 3u) != 0) && (top == 0xE29 || top == 0xE2A || top == 0xE2B));
    }
    std::vector<uint64_t> w = p.words();
    if (!w.empty() && w.size() > 1 && (w.back() >> 52) == 0xE24 && ((w.back() >> 20) & 0xFFFFFF) == 0xFFFFF8) w.pop_back();
    bool resolved = static_stack_analyze(w.data(), (uint32_t)w.size(), nullptr).status == STATIC_STACK_RESOLVED;
    EXPECT_EQ(contains(texts[1], "_n++ & 15u] = "), pushes);
    EXPECT_EQ(contains(texts[0], "_n++ & 15u] = "), pushes && !resolved);
}

// Runs a compute program on the model and on the GPU with the same window
// (based at `base`, maxwell_gmem_size set to its size) and fast ranges; both
// memories must come out equal.
inline void expect_compute_like_model(const program &p, model m, uint64_t base)
{
    const std::vector<uint32_t> gmem0 = m.gmem, gfast0 = m.gfast;
    m.words = p.words();
    m.compute = true;
    m.gmem_base = base;
    m.run();
    ASSERT_EQ(m.error, "");
    maxwell_options o = glsl_options();
    std::vector<uint32_t> spirv;
    result_ptr r = translate_checked(p, MAXWELL_STAGE_COMPUTE, header(), o, &spirv);
    ASSERT_TRUE(r->text);
    gpu_inputs in;
    in.gmem = gmem0;
    in.gfast = gfast0;
    in.ranges = m.ranges;
    gpu_output g = gpu_run(r.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    EXPECT_EQ(g.gmem, m.gmem);
    if (!gfast0.empty()) {
        EXPECT_EQ(g.gfast, m.gfast);
    }
}

}  // namespace shader_harness
