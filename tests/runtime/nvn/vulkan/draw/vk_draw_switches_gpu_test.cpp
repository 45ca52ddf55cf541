// The draw's and the dispatch's developer switches on lavapipe with
// validation, through command lists run by the executor (children of this
// binary: the switches are read once per process): the equal-depth check
// reports the program pair whose EQUAL draws never pass a sample, with its
// real counts; one table of trace lines, each printed once per event and no
// more often than its cap, with its switch and without; the GPU profiler's
// marks of listed vertex shaders and of dispatches, the label of a mark's
// first draw, and the dispatches' device-loss notes; only
// listed vertex shaders drawing and passes split on debug frames; and the
// executor's statistics counters the scene makes non-zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "tests/runtime/nvn/vulkan/frame/vk_present_kit.h"
#include "tests/runtime/nvn/vulkan/gmem_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"
#include "tests/runtime/nvn/vulkan/vk_scene_kit.h"

namespace {

using vsk::program;
using vsk::rect;
using vsk::scene;

constexpr uint32_t kW = 64, kH = 64;
constexpr uint32_t kLess = 2, kEqual = 3, kLessEqual = 4;
const float kBlack[4] = {0, 0, 0, 1};
const float kRed[4] = {1, 0, 0, 1};

std::string hex(uint64_t v)
{
    char t[24];
    std::snprintf(t, sizeof t, "%llx", (unsigned long long)v);
    return t;
}

std::string hex16(uint64_t v)
{
    char t[24];
    std::snprintf(t, sizeof t, "%016llx", (unsigned long long)v);
    return t;
}

uint64_t code_hash(const char *name)
{
    const demo_shader *sh = demo_shader_find(name);
    return nvn_program_code_hash(sh->code, sh->size, 0);
}

// fs_cb3 reading constant buffer 4 instead: its LDC words (opcode bits
// 51-63, buffer bits 36-40) retargeted.
std::vector<uint8_t> fs_cb4_code()
{
    const demo_shader *sh = demo_shader_find("fs_cb3");
    std::vector<uint8_t> code(sh->code, sh->code + sh->size);
    for (size_t at = 128; at + 8 <= code.size(); at += 8) {
        uint64_t w;
        std::memcpy(&w, &code[at], 8);
        if (w >> 51 != 0xEF90u >> 3 || (w >> 36 & 31) != 3) continue;
        w = (w & ~(31ull << 36)) | 4ull << 36;
        std::memcpy(&code[at], &w, 8);
    }
    return code;
}

uint64_t fs_cb4_fingerprint()
{
    const std::vector<uint8_t> code = fs_cb4_code();
    return vk_fragment_fingerprint(code.data(), code.size());
}

size_t matching(const std::string &err, const std::string &pattern)
{
    const std::regex re(pattern);
    size_t n = 0;
    for (const std::string &line : tavo_test::lines_with(err, "["))
        if (std::regex_search(line, re)) n++;
    return n;
}

class VkDrawSwitchesGpu : public vdk::exec_test {
protected:
    static void SetUpTestSuite()
    {
        vdk::exec_test::SetUpTestSuite();
        gmt::heap_size(16ull << 20);
    }
    void TearDown() override
    {
        renderer_flush();
        vk_alias_reset();
        vdk::exec_test::TearDown();
    }

    static void depth_state(scene &s, uint32_t func, bool write)
    {
        nvn_depth_stencil_state ds{};
        ds.depth_test = 1;
        ds.depth_write = write;
        ds.depth_func = (uint8_t)func;
        s.l.rec(NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, vdk::bytes(&ds, 8));
    }
    static void clear_depth(scene &s, float d) { s.l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, {}, {d}); }
    static void viewport(scene &s, float x, float y, float w, float h)
    {
        const float vp[4] = {x, y, w, h};
        s.l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(vp, 16));
    }
    // Fragment constant buffer 4: a colour, then floats 8 and 9 zero and
    // float 10 one (what the colour fix looks for).
    static void buffer4(scene &s)
    {
        float f[16] = {0.25f, 0.5f, 0.75f, 1.0f};
        f[10] = 1.0f;
        const uint64_t cb = nvt::galloc(sizeof f);
        std::memcpy(reinterpret_cast<void *>(cb), f, sizeof f);
        const uint64_t range[2] = {cb, sizeof f};
        s.l.rec(NVN_CMD_BIND_UNIFORM_BUFFERS, {1, 4, 1}, vdk::bytes(range, 16));
    }
    // Compute storage buffers 0 to 2 in the guest heap; one dispatch.
    static void dispatch(scene &s, const vsk::compute_program &c, uint32_t groups)
    {
        s.l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&c.p});
        uint64_t ranges[6];
        for (int k = 0; k < 3; k++) ranges[2 * k] = gmt::kHeap + 0x10000 + 0x1000 * (uint64_t)k, ranges[2 * k + 1] = 0x400;
        s.l.rec(NVN_CMD_BIND_STORAGE_BUFFERS, {NVN_STAGE_COMPUTE, 0, 3}, vdk::bytes(ranges, sizeof ranges));
        s.l.rec(NVN_CMD_DISPATCH, {groups, 1, 1});
    }

    vdk::textures tx;
    program colour{"vs_colour", "fs_colour"};
    program cb3{"vs_colour", "fs_cb3"};
    program texel{"vs_colour", "fs_texel"};
};

// ---- the equal-depth check ----

// 45 frames, each: a depth prepass of the colour program (LESS), the cb3
// program drawn EQUAL over it (passes), the colour program drawn EQUAL
// twice at another depth (never passes).
TEST_F(VkDrawSwitchesGpu, ChildEqualDepthFrames)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches.EqualDepthCheck";
    nvn_texture *c = tx.make(vdk::kRGBA8, kW, kH), *d = tx.make(vdk::kD32FS8, kW, kH);
    nvn_texture shown = vpk::host_texture(kW, kH);
    const rect r{8, 8, 40, 40, {1, 0, 0, 1}};
    const float k[4] = {0, 1, 0, 1};
    for (int frame = 0; frame < 45; frame++) {
        scene s;
        s.targets({c}, d);
        clear_depth(s, 1.0f);
        depth_state(s, kLess, true);
        s.program_of(colour);
        s.rect_draw(r, 0.0f);
        depth_state(s, kEqual, false);
        s.program_of(cb3);
        s.constant(k);
        s.rect_draw(r, 0.0f);
        s.program_of(colour);
        s.rect_draw(r, 0.5f);
        s.rect_draw(r, 0.5f);
        s.run();
        vpk::present(shown);
    }
    renderer_sync();
}

TEST(VkDrawSwitches, EqualDepthCheck)
{
    if (vkt::is_child()) GTEST_SKIP();
    const std::string pair = "program vs " + hex(code_hash("vs_colour")) + " fs " + hex(code_hash("fs_colour")) + " - ";
    for (const bool on : {true, false}) {
        std::map<std::string, std::string> env = {{"TAVO_OCCLUSION", "0"}};
        if (on) env["TAVO_CHECK_EQ"] = "1";
        const auto res = vkt::run_self("VkDrawSwitchesGpu.ChildEqualDepthFrames", env);
        ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
        const auto lines = tavo_test::lines_with(res.err, "[check-eq]");
        if (!on) {
            EXPECT_TRUE(lines.empty()) << res.err;
            continue;
        }
        // Each frame's queries are harvested by its own flush, two draws a
        // frame: the first draw of the 30th frame reports.
        ASSERT_EQ(lines.size(), 1u) << res.err;
        EXPECT_NE(lines[0].find(pair + "59 EQUAL depth draws over 30 frames, none drew a pixel"), std::string::npos)
            << lines[0];
    }
}

// ---- trace lines ----

// One scene for every trace: draws on a debug frame (two viewports, a
// scene target sampled at two scales), ten draws of the buffer-4 shader, a
// 1D texture sampled as 2D, two draws under state the pipeline key leaves
// out, three full-screen quads in a stretched
// presented target, a depth clear of a copy alias's destination, 45
// dispatches of the fill shader (2 groups), one of the three-buffer fill
// (1 group) and 25 of a shader that does not translate.
TEST_F(VkDrawSwitchesGpu, ChildTraceScene)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches.TraceLines";
    renderer_set_scale(1.0f, 0.5f);
    nvn_texture *t0 = tx.make(vdk::kRGBA8, kW, kH), *d0 = tx.make(vdk::kD32FS8, kW, kH);
    // 64x36 targets take the render scale: (1, 0.5).
    nvn_texture *wide = tx.make(vdk::kRGBA8, 64, 36), *scene_tex = tx.make(vdk::kRGBA8, 64, 36);
    for (nvn_texture *t : {wide, scene_tex}) t->flags |= NVN_TEXTURE_FLAG_SCALABLE;
    vk_tex(wide, 1);
    renderer_texture_mark_presented(wide);
    vk_tex(scene_tex, 0)->scene_target = 1;
    nvn_texture *line = tx.make(vdk::kRGBA8, 16, 1);
    line->target = NVN_TARGET_1D;

    // On a debug frame: two viewports, then the scene target sampled.
    g_debug_frame = 1;
    {
        scene s;
        s.targets({t0}, d0);
        s.clear(0, kBlack);
        clear_depth(s, 1.0f);
        s.program_of(colour);
        s.rect_draw({0, 0, 8, 8, {1, 0, 0, 1}});
        s.rect_draw({8, 8, 16, 16, {0, 1, 0, 1}});
        viewport(s, 0, 0, 32, 32);
        s.rect_draw({16, 16, 24, 24, {0, 0, 1, 1}});
        s.program_of(texel);
        s.sample(scene_tex, 2);
        s.rect_draw({24, 24, 32, 32, {}});
        s.run();
    }
    g_debug_frame = 0;
    {
        scene s;
        s.targets({t0}, nullptr);
        program fixed("vs_colour", "fs_cb3");
        const std::vector<uint8_t> code = fs_cb4_code();
        std::memcpy(reinterpret_cast<void *>(fixed.p.stages[1].code), code.data(), code.size());
        fixed.p.stages[1].code_hash = nvn_program_code_hash(code.data(), (uint32_t)code.size(), 0);
        s.program_of(fixed);
        buffer4(s);
        for (int i = 0; i < 10; i++) s.rect_draw({i * 4, 40, i * 4 + 4, 44, {}});
        s.program_of(texel);
        s.sample(line, 3);
        s.rect_draw({0, 48, 8, 56, {}});
        s.rect_draw({8, 48, 16, 56, {}});
        // State the pipeline key leaves out, drawn twice, then the defaults.
        const nvn_blend_state advanced{0, 5, 6, 5, 6, 1, 1, 5};
        const nvn_color_state blended{1, 3, 0, 0};
        nvn_multisample_state ms{};
        ms.raster_samples = 4;
        ms.coverage_to_color = 1;
        ms.coverage_modulation = 2;
        const nvn_polygon_state points{0, 1, 0, 3}, fill{0, 1, 2, 0};
        s.l.rec(NVN_CMD_BIND_BLEND_STATE, {}, vdk::bytes(&advanced, 8));
        s.l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&blended, 4));
        s.l.rec(NVN_CMD_BIND_MULTISAMPLE_STATE, {}, vdk::bytes(&ms, sizeof ms));
        s.l.rec(NVN_CMD_BIND_POLYGON_STATE, {}, vdk::bytes(&points, 4));
        s.program_of(colour);
        s.rect_draw({16, 48, 24, 56, {1, 1, 1, 1}});
        s.rect_draw({24, 48, 32, 56, {1, 1, 1, 1}});
        const nvn_multisample_state plain{};
        s.l.rec(NVN_CMD_BIND_MULTISAMPLE_STATE, {}, vdk::bytes(&plain, sizeof plain));
        s.l.rec(NVN_CMD_BIND_POLYGON_STATE, {}, vdk::bytes(&fill, 4));
        s.run();
    }
    {
        scene s;
        s.w = 64;
        s.h = 36;
        s.targets({wide}, nullptr);
        s.clear(0, kRed);
        s.program_of(colour);
        for (int i = 0; i < 3; i++) s.rect_draw({0, 0, 64, 36, {0, 0, 1, 1}});
        s.run();
    }
    {
        nvn_texture *src = tx.make(vdk::kD32FS8, 4, 4), *dst = tx.make(vdk::kD32FS8, 4, 4);
        scene s;
        s.l.rec(NVN_CMD_SET_RENDER_TARGETS, {0}, vdk::targets({}, src));
        clear_depth(s, 0.75f);
        nvn_texture_block blocks[2] = {};
        blocks[0].texture = (uint64_t)src;
        blocks[1].texture = (uint64_t)dst;
        s.l.rec(NVN_CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, 0}, vdk::bytes(blocks, sizeof blocks));
        s.l.rec(NVN_CMD_SET_RENDER_TARGETS, {0}, vdk::targets({}, dst));
        clear_depth(s, 0.5f);
        s.run();
    }
    {
        vsk::compute_program fill("cs_fill_sb0"), three("cs_fill3"), broken("cs_fill_sb0", 7);
        // A zero first instruction is no instruction the translator knows.
        std::memset(reinterpret_cast<void *>(broken.p.stages[NVN_STAGE_COMPUTE].code + 8), 0, 8);
        if (std::getenv("TEST_NAME_GFAST"))
            setenv("TOLVENAR_LOG_GFAST", hex(fill.p.stages[NVN_STAGE_COMPUTE].code).c_str(), 1);
        scene s;
        for (int i = 0; i < 45; i++) dispatch(s, fill, 2);
        dispatch(s, three, 1);
        for (int i = 0; i < 25; i++) dispatch(s, broken, 1);
        s.run();
    }
    renderer_set_scale(1.0f, 1.0f);
}

TEST(VkDrawSwitches, TraceLines)
{
    if (vkt::is_child()) GTEST_SKIP();
    const std::map<std::string, std::string> on = {{"TAVO_TRACE_VP", "1"},
                                                   {"TAVO_TRACE_WIDE", "1"},
                                                   {"TAVO_GLITCH_WATCH", "1"},
                                                   {"TAVO_DUMP_FS_HASH", hex(fs_cb4_fingerprint())},
                                                   {"TAVO_TRACE_CS", "1"},
                                                   {"TOLVENAR_LOG_CS_SBUF", "1"},
                                                   {"TEST_NAME_GFAST", "1"},
                                                   {"TOLVENAR_COPY_TRACE", "0"}};
    const std::map<std::string, std::string> off = {{"TAVO_NO_WIDE_LOG", "1"}};
    const auto with = vkt::run_self("VkDrawSwitchesGpu.ChildTraceScene", on);
    const auto without = vkt::run_self("VkDrawSwitchesGpu.ChildTraceScene", off);
    for (const auto *r : {&with, &without}) {
        ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
        ASSERT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
    }
    struct row {
        const char *pattern;
        size_t with, without;
    } rows[] = {
        // TAVO_TRACE_VP: each viewport the draws record.
        {R"(^\[vp\] set 0\.0 64\.0 64\.0 -64\.0 z 0\.00\.\.1\.00$)", 1, 0},
        {R"(^\[vp\] set )", 2, 0},
        // Debug frames: one line a draw.
        {R"(^\[draw\]   vp 0\.00 32\.00 32\.00 -32\.00 \(stretch 1\.000, fs hash [0-9a-f]{16}\) scissor 0 0 64 64 \| guest sc 0 0 16384 16384 \| pass 64x64 s 1\.0000 1\.0000$)", 2, 2},
        {R"(^\[draw\]   vp )", 4, 4},
        // TAVO_TRACE_WIDE: the scene target sampled at (1, 0.5).
        {R"(^\[wsamp\] stage 1 fs [0-9a-f]+ slot 0 tex 64x36 alloc 64x18 sc 1\.000,0\.500 lvl 1 rt 64x64 vp 0 0 32 32$)", 1, 0},
        // TAVO_DUMP_FS_HASH: buffer 4 of the first 6 draws, the state of the first 8.
        {R"(^\[tex-fix\] cb4 draw#[0-5] addr [0-9a-f]+ bound 64 used 256, first 12 floats: 0\.25 0\.5 0\.75 1 0 0 0 0 0 0 1 0$)", 6, 0},
        {R"(^\[tex-fix\] state BLUE#[0-7]: ncolor 1)", 8, 0},
        // TAVO_GLITCH_WATCH: the 1D texture, once in the frame.
        {R"(^\[glitch\] frame 0 present 0: stage 1 unit 0 pool slot 3: shader type 1, texture [0-9a-f]+ target 0 fmt 0x25 16x1x1 \(vs [0-9a-f]+ fs [0-9a-f]+\) - black; slot registered in frame 0, held target 0 before$)", 1, 0},
        // State the key leaves out: once per text, switch or not.
        {R"(^\[audit\] advanced blend mode 5 on target 0 ignored \(fs [0-9a-f]+\)$)", 1, 1},
        {R"(^\[audit\] multisample raster samples 4 ignored \(fs [0-9a-f]+\)$)", 1, 1},
        {R"(^\[audit\] coverage to color ignored \(fs [0-9a-f]+\)$)", 1, 1},
        {R"(^\[audit\] coverage modulation 2 ignored \(fs [0-9a-f]+\)$)", 1, 1},
        {R"(^\[audit\] polygon mode POINT drawn as fill \(fs [0-9a-f]+\)$)", 1, 1},
        {R"(^\[audit\] polygon offset for point/line modes 0x3 ignored$)", 1, 1},
        // Full-screen quads kept in the 16:9 box: once per shader, unless TAVO_NO_WIDE_LOG.
        {R"(^\[wide-box\] fullscreen quad kept in the 16:9 box: fs [0-9a-f]{16} ntex 0 rt 64x36 vp 0 0 64 36 pass 1\.000 0\.500 tex0 sc 1\.000,1\.000 wh 0x0$)", 1, 0},
        // TAVO_TRACE_CS: the first dispatch of each shader; 20 skips of 25.
        {R"(^\[cs\] game dispatch cs [0-9a-f]+ 2x1x1 program 0x[0-9a-f]+$)", 1, 0},
        {R"(^\[cs\] game dispatch cs )", 3, 0},
        {R"(^\[cs\] dispatch skipped: cp 0x[0-9a-f]+ state 2$)", 20, 0},
        // TOLVENAR_LOG_CS_SBUF: 24 dispatches of each shader at most.
        {R"(^\[cs\] [0-9a-f]+ 2x1x1: sb0 7240010000\+400 sb1 7240011000\+400 sb2 7240012000\+400$)", 24, 0},
        {R"(^\[cs\] [0-9a-f]+ 1x1x1: sb0 )", 1, 0},
        // TOLVENAR_LOG_GFAST: the named shader, 40 times at most.
        {R"(^\[gfast\] cs [0-9a-f]+: 1 ranges, 9 KB: 10000\+2400$)", 40, 0},
        // The copy trace: clears, the alias clear, dispatches.
        {R"(^\[ct\] clear-color 0x[0-9a-f]+ mask 0xf sc 0 0 16384 16384$)", 2, 0},
        {R"(^\[ct\] clear-depth 0x[0-9a-f]+ d1 s0 sc 0 0 16384 16384$)", 3, 0},
        {R"(^\[ct\] alias clear 0x[0-9a-f]+ full 0x2 \(whole 1, x0 1 x1 0 x2 0, dview 0/0, ncolor 0\)$)", 1, 0},
        {R"(^\[ct\] dispatch cs [0-9a-f]+ 2x1x1 \| tex$)", 45, 0},
        {R"(^\[ct\] dispatch cs )", 46, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(matching(with.err, r.pattern), r.with) << with.err;
        EXPECT_EQ(matching(without.err, r.pattern), r.without) << without.err;
    }
}

// ---- the GPU profiler ----

// A profiled frame: program A, program B, program A in pass 0 (A's vertex
// shader listed in TAVO_GPUPROF_VS when TEST_PROFILE_VS is set), then B in
// pass 1, then two dispatches. Each draw: the second rectangle of two,
// first instance 2. With TOLVENAR_VK_DEVLOST_TRACE the device-loss notes
// are printed at the end.
TEST_F(VkDrawSwitchesGpu, ChildProfiledFrame)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches.ProfilerMarks";
    if (std::getenv("TEST_PROFILE_VS"))
        setenv("TAVO_GPUPROF_VS", ("1234," + hex(colour.p.stages[0].code)).c_str(), 1);
    nvn_texture *a = tx.make(vdk::kRGBA8, kW, kH), *b = tx.make(vdk::kRGBA8, kW, kH);
    renderer_flush();
    g_gpuprof_frame = 1;
    vk_cmd(); // the submission-start mark
    scene s;
    const float k[4] = {0, 1, 0, 1};
    s.targets({a}, nullptr);
    s.bind_rects({{0, 0, 8, 8, {}}, {8, 8, 16, 16, {1, 1, 1, 1}}});
    s.constant(k);
    for (const program *p : {&colour, &cb3, &colour}) {
        s.program_of(*p);
        s.l.rec(NVN_CMD_DRAW_ARRAYS, {4, 6, 6, 2, 1});
    }
    s.targets({b}, nullptr);
    s.program_of(cb3);
    s.l.rec(NVN_CMD_DRAW_ARRAYS, {4, 6, 6, 2, 1});
    vsk::compute_program fill("cs_fill_sb0");
    dispatch(s, fill, 3);
    dispatch(s, fill, 3);
    s.run();
    g_gpuprof_frame = 0;
    vk_gpuprof_report();
    std::printf("fill shader %s\n", hex(fill.p.stages[NVN_STAGE_COMPUTE].code).c_str());
    vk_devlost_dump();
}

TEST(VkDrawSwitches, ProfilerMarks)
{
    if (vkt::is_child()) GTEST_SKIP();
    const demo_shader *fs = demo_shader_find("fs_colour");
    const std::string first = ", first fs " + hex16(vk_fragment_fingerprint(fs->code, fs->size)) + " vs " +
                              hex16(code_hash("vs_colour")) + " (x2 6 x4 2)";
    const demo_shader *cb3 = demo_shader_find("fs_cb3");
    const std::string second = ", first fs " + hex16(vk_fragment_fingerprint(cb3->code, cb3->size)) + " vs " +
                               hex16(code_hash("vs_colour")) + " (x2 6 x4 2)";
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "TAVO_GPUPROF_VS lists program A" : "no shader listed");
        std::map<std::string, std::string> env = {{"TOLVENAR_VK_DEVLOST_TRACE", "1"}};
        if (listed) env["TEST_PROFILE_VS"] = "1";
        const auto res = vkt::run_self("VkDrawSwitchesGpu.ChildProfiledFrame", env);
        ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
        const size_t named = res.out.find("fill shader ");
        ASSERT_NE(named, std::string::npos) << res.out;
        const std::string fill = res.out.substr(named + 12, res.out.find('\n', named) - named - 12);
        const auto rows = tavo_test::lines_with(res.err, "[gpuprof] ");
        // The last mark (the second dispatch) opens no row.
        std::vector<std::string> want =
            listed ? std::vector<std::string>{"%  pass: 0 color 64x64 fmt 0x25, depth no",
                                              "%    draw vs [0-9a-f]+ inst 1 count 6" + first + ", 2 draws",
                                              "%    draw vs [0-9a-f]+ inst 1 count 6" + first + ", 1 draws"}
                   : std::vector<std::string>{"%  pass: 0 color 64x64 fmt 0x25, depth no" + first + ", 3 draws"};
        want.push_back("%  pass: 1 color 64x64 fmt 0x25, depth no" + second + ", 1 draws");
        want.push_back("%  dispatch 3x1x1 (local 64x1x1) cs " + fill + " gmem 1");
        ASSERT_EQ(rows.size(), want.size() + 2) << res.err;
        EXPECT_EQ(vxt::count(res.err, "[vk]   dispatch 3x1x1 cs " + fill + " gmem 1\n"), 2) << "device-loss notes";
        EXPECT_NE(rows[1].find("%  (submission start; includes GPU idle before it)"), std::string::npos) << rows[1];
        for (size_t i = 0; i < want.size(); i++) {
            std::string re = want[i];
            for (const char *c : {"(", ")", "."})
                for (size_t at = re.find(c); at != std::string::npos; at = re.find(c, at + 2)) re.insert(at, "\\");
            EXPECT_TRUE(std::regex_search(rows[2 + i], std::regex(re + "$"))) << rows[2 + i] << "\nwant " << want[i];
        }
    }
}

// ---- filters and splits on debug frames ----

// Four colour targets; pass 0: A, B; a barrier; then A four times. On a
// debug frame B (not listed in TAVO_ONLY_VS) is left out and, with
// TAVO_SPLIT_DRAWS=1 and TAVO_SPLIT_DRAWS_TO=2, passes 1 and 2 end after
// each draw; on other frames all draw in two passes.
TEST_F(VkDrawSwitchesGpu, ChildDebugFrameFilters)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches.OnlyListedVertexShadersAndSplitPasses";
    program a{"vs_colour", "fs_colour"}, b{"vs_colour", "fs_colour"};
    setenv("TAVO_ONLY_VS", ("," + hex(a.p.stages[0].code) + ",,99").c_str(), 1);
    const rect rects[6] = {{0, 0, 8, 8, {1, 0, 0, 1}},    {8, 0, 16, 8, {0, 1, 0, 1}},   {16, 0, 24, 8, {0, 0, 1, 1}},
                           {24, 0, 32, 8, {1, 1, 0, 1}}, {32, 0, 40, 8, {0, 1, 1, 1}}, {40, 0, 48, 8, {1, 0, 1, 1}}};
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug frame" : "other frame");
        vdk::textures local;
        nvn_texture *t[4];
        for (nvn_texture *&x : t) x = local.make(vdk::kRGBA8, kW, kH);
        scene s;
        s.targets({t[0], t[1], t[2], t[3]}, nullptr);
        s.clear(0, kBlack);
        for (int i = 0; i < 6; i++) {
            s.program_of(i == 1 ? b : a);
            s.rect_draw(rects[i]);
            if (i == 1) s.l.rec(NVN_CMD_BARRIER, {1});
        }
        g_debug_frame = debug;
        const uint64_t drawn = vk_draws_total(), skipped = vk_draws_skipped(), passes = g_pass.passes_begun;
        s.run();
        g_debug_frame = 0;
        EXPECT_EQ(vk_draws_total() - drawn, debug ? 5u : 6u);
        EXPECT_EQ(vk_draws_skipped(), skipped) << "left out without a count";
        EXPECT_EQ(g_pass.passes_begun - passes, debug ? 4u : 2u);
        const std::vector<uint8_t> px = vdk::read_rgba8(t[0]);
        for (int i = 0; i < 6; i++) {
            const uint8_t *p = &px[4 * (size_t)(rects[i].y0 * (int)kW + rects[i].x0)];
            const bool want = !(debug && i == 1);
            EXPECT_EQ(p[0] == 0 && p[1] == 0 && p[2] == 0, !want) << "rectangle " << i;
        }
    }
}

TEST(VkDrawSwitches, OnlyListedVertexShadersAndSplitPasses)
{
    if (vkt::is_child()) GTEST_SKIP();
    const auto res = vkt::run_self("VkDrawSwitchesGpu.ChildDebugFrameFilters",
                                   {{"TAVO_SPLIT_DRAWS", "1"}, {"TAVO_SPLIT_DRAWS_TO", "2"}});
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
}

// ---- statistics counters ----

// With profiling: ten like draws, a draw sampling its own target (a
// snapshot copy), a dispatch of a new shader (a compile); every counter
// the scene touches moves.
TEST_F(VkDrawSwitchesGpu, ChildStatisticsCounters)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches.StatisticsCounters";
    ASSERT_TRUE(vk_exec_profiling());
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    program texel_cb3{"vs_colour", "fs_texel_cb3"};
    vsk::compute_program fill("cs_fill_sb0");
    renderer_stats();
    vk_exec_stats before;
    vk_exec_stats_read(&before);
    scene s;
    s.targets({t}, nullptr);
    s.clear(0, kBlack);
    s.program_of(colour);
    s.bind_rects({{0, 0, 16, 16, {1, 0, 0, 1}}});
    for (int i = 0; i < 10; i++) s.l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    const float k[4] = {0, 0, 0, 0};
    s.program_of(texel_cb3);
    s.sample(t, 1);
    s.constant(k);
    s.rect_draw({0, 0, 16, 16, {}});
    dispatch(s, fill, 1);
    s.run();
    vk_exec_stats after;
    vk_exec_stats_read(&after);
    EXPECT_EQ(after.same_program - before.same_program, 9u);
    EXPECT_EQ(after.same_pipeline - before.same_pipeline, 9u);
    EXPECT_EQ(after.compiles - before.compiles, 1u);
    EXPECT_EQ(after.fb_copies - before.fb_copies, 1u);
    for (int i = 0; i < VK_DRAW_NS_STAGES; i++) EXPECT_GT(after.stage_ns[i], before.stage_ns[i]) << "part " << i;
    const std::string text = renderer_stats();
    EXPECT_NE(text.find("11 draws, 0 skipped, "), std::string::npos) << text;
    EXPECT_NE(text.find(", compile 1, fbcopy 1, "), std::string::npos) << text;
    EXPECT_NE(text.find(" | same prog 9 pipe 9 | "), std::string::npos) << text;
}

TEST(VkDrawSwitches, StatisticsCounters)
{
    if (vkt::is_child()) GTEST_SKIP();
    const auto res = vkt::run_self("VkDrawSwitchesGpu.ChildStatisticsCounters",
                                   {{"TOLVENAR_VK_PROF", "1"}, {"TOLVENAR_FEEDBACK_DIRECT", "0"}});
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
}

}  // namespace
