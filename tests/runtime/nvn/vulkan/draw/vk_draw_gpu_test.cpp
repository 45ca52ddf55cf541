// Draws on lavapipe with validation, through hand-written command lists and
// the demo's hand-encoded shaders: each scene is a list of flat-coloured
// rectangles with edges on pixel boundaries, drawn with one primitive mode
// each (triangles, 8-bit-indexed quads, a fan, a polygon, a strip with a
// restart); the test rasterises the same description itself (pixel centres
// inside the rectangle, later rectangles over earlier ones, the depth test,
// the scissor, source-alpha blending) and compares every pixel. Also the
// skip sites: no program (no pass opened), unsupported modes, a fragment
// shader on the skip list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/frame/vk_tex_release.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace {

using vxt::list_writer;

constexpr uint32_t kW = 64, kH = 64;
using vdk::kD32FS8;
using vdk::kRGBA32F;

using program_box = vdk::demo_program;

struct rect {
    int x0, y0, x1, y1;       // pixels of the target, rows as read back
    float rgba[4];
};

enum draw_kind { TRIANGLES, QUADS_U8, FAN, POLYGON, STRIP_RESTART };

uint8_t unorm(float f) { return (uint8_t)std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f); }

// The scene's own picture: 4 bytes per pixel.
struct picture {
    std::vector<float> px = std::vector<float>(kW * kH * 4, 0.0f);
    picture(const float clear[4])
    {
        for (uint32_t i = 0; i < kW * kH; i++) std::memcpy(&px[4 * i], clear, 16);
    }
    void fill(const rect &r, const int scissor[4] = nullptr, bool blend = false)
    {
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++) {
                if (scissor && (x < scissor[0] || x >= scissor[0] + scissor[2] || y < scissor[1] ||
                                y >= scissor[1] + scissor[3]))
                    continue;
                float *d = &px[4 * (y * kW + x)];
                for (int c = 0; c < 4; c++) d[c] = blend ? r.rgba[c] * r.rgba[3] + d[c] * (1 - r.rgba[3]) : r.rgba[c];
            }
    }
};

class VkDrawGpu : public vdk::exec_test {
protected:

    // Pixel edges to clip space: x to the right, rows upwards (the game's
    // window origin is the lower left).
    static float ndc_x(int x) { return 2.0f * (float)x / kW - 1.0f; }
    static float ndc_y(int y) { return 2.0f * (float)y / kH - 1.0f; }

    // Vertices {position, colour} of the rectangle's corners for a kind.
    static std::vector<float> vertices(const rect &r, draw_kind k, float z)
    {
        const float X0 = ndc_x(r.x0), X1 = ndc_x(r.x1), Y0 = ndc_y(r.y0), Y1 = ndc_y(r.y1);
        const float corners[4][2] = {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}};
        static const int kTri[6] = {0, 1, 2, 0, 2, 3};
        static const int kRing[4] = {0, 1, 2, 3};
        static const int kStrip[4] = {0, 1, 3, 2};
        const int *order = k == TRIANGLES ? kTri : k == STRIP_RESTART ? kStrip : kRing;
        const int n = k == TRIANGLES ? 6 : 4;
        std::vector<float> v;
        for (int i = 0; i < n; i++) {
            const float *c = corners[order[i]];
            const float vx[8] = {c[0], c[1], z, 1.0f, r.rgba[0], r.rgba[1], r.rgba[2], r.rgba[3]};
            v.insert(v.end(), vx, vx + 8);
        }
        return v;
    }

    // Binds program, vertex layout {RGBA32F position, RGBA32F colour},
    // and records one draw of the rectangle.
    void draw_rect(list_writer &l, const rect &r, draw_kind k, float z = 0.0f)
    {
        std::vector<float> v = vertices(r, k, z);
        if (k == STRIP_RESTART) { // the same strip twice, a restart between
            const std::vector<float> again = v;
            v.insert(v.end(), again.begin(), again.end());
        }
        const uint64_t vb = nvt::galloc(v.size() * 4);
        std::memcpy(reinterpret_cast<void *>(vb), v.data(), v.size() * 4);
        vbind(l, vb, v.size() * 4);
        switch (k) {
        case TRIANGLES: l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6}); break;
        case FAN: l.rec(NVN_CMD_DRAW_ARRAYS, {6, 0, 4}); break;
        case POLYGON: l.rec(NVN_CMD_DRAW_ARRAYS, {9, 0, 4}); break;
        case QUADS_U8: {
            const uint64_t ib = nvt::galloc(4);
            const uint8_t idx[4] = {0, 1, 2, 3};
            std::memcpy(reinterpret_cast<void *>(ib), idx, 4);
            l.rec(NVN_CMD_DRAW_ELEMENTS, {7, 0, 4, ib, 0, 0, 1});
            break;
        }
        case STRIP_RESTART: {
            const uint64_t ib = nvt::galloc(18);
            const uint16_t idx[9] = {0, 1, 2, 3, 0xffff, 4, 5, 6, 7};
            std::memcpy(reinterpret_cast<void *>(ib), idx, sizeof idx);
            l.rec(NVN_CMD_SET_PRIMITIVE_RESTART, {1, 0xffff});
            l.rec(NVN_CMD_DRAW_ELEMENTS, {5, 1, 9, ib, 0, 0, 1});
            l.rec(NVN_CMD_SET_PRIMITIVE_RESTART, {0, 0});
            break;
        }
        }
    }

    void vbind(list_writer &l, uint64_t vb, uint64_t size)
    {
        const uint32_t attribs[2] = {kRGBA32F, kRGBA32F | (16u << 13)};
        l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, vdk::bytes(attribs, sizeof attribs));
        const nvn_vertex_stream_state stream{32, 0};
        l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {1}, vdk::bytes(&stream, sizeof stream));
        const uint64_t range[2] = {vb, size};
        l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(range, sizeof range));
    }

    void begin(list_writer &l, nvn_texture *color, nvn_texture *depth, const float clear[4])
    {
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({color}, depth));
        l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, vdk::bytes(clear, 16));
        const float vp[4] = {0, 0, (float)kW, (float)kH};
        l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(vp, 16));
        l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&colour.p});
        // The colour state a game binds after nvnColorStateSetDefaults:
        // logic op COPY (the zeroed state would be CLEAR).
        const nvn_color_state cs{0, 3, 0, 0};
        l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&cs, 4));
    }

    // Compares the target with the picture: exact, or within `tol`.
    static void expect_picture(nvn_texture *t, const picture &want, int tol, const char *what)
    {
        const std::vector<uint8_t> got = vdk::read_rgba8(t);
        ASSERT_EQ(got.size(), (size_t)kW * kH * 4);
        int bad = 0;
        std::string first;
        for (uint32_t i = 0; i < kW * kH * 4; i++) {
            const int d = std::abs((int)got[i] - (int)unorm(want.px[i]));
            if (d <= tol) continue;
            if (!bad++)
                first = "pixel (" + std::to_string(i / 4 % kW) + ", " + std::to_string(i / 4 / kW) + ") channel " +
                        std::to_string(i % 4) + ": " + std::to_string(got[i]) + " want " +
                        std::to_string(unorm(want.px[i]));
        }
        EXPECT_EQ(bad, 0) << what << ": " << first;
    }

    program_box colour{"vs_colour", "fs_colour"};
};

const float kBlack[4] = {0, 0, 0, 1};

TEST_F(VkDrawGpu, PrimitiveModesCoverExactly)
{
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    struct row {
        rect r;
        draw_kind kind;
    } rows[] = {
        {{4, 6, 20, 30, {1, 0, 0, 1}}, TRIANGLES},
        {{24, 2, 44, 18, {0, 1, 0, 1}}, QUADS_U8},
        {{46, 2, 62, 40, {0, 0, 1, 1}}, FAN},
        {{2, 40, 30, 62, {1, 1, 0, 1}}, POLYGON},
        {{34, 44, 60, 60, {0, 1, 1, 1}}, STRIP_RESTART},
        {{10, 10, 50, 14, {1, 0, 1, 1}}, TRIANGLES}, // over the others
    };
    list_writer l(0x10000);
    begin(l, t, nullptr, kBlack);
    picture want(kBlack);
    for (const row &r : rows) {
        draw_rect(l, r.r, r.kind);
        want.fill(r.r);
    }
    l.end();
    const uint64_t before = vk_draws_total();
    backend_execute(l.first());
    EXPECT_EQ(vk_draws_total(), before + 6);
    expect_picture(t, want, 0, "modes");
}

TEST_F(VkDrawGpu, DepthScissorAndBlend)
{
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    nvn_texture *d = tx.make(kD32FS8, kW, kH);
    list_writer l(0x10000);
    begin(l, t, d, kBlack);
    const nvn_blend_state b{0, 5, 6, 5, 6, 1, 1, 0};
    l.rec(NVN_CMD_BIND_BLEND_STATE, {}, vdk::bytes(&b, 8));
    l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, {}, {1.0f});
    nvn_depth_stencil_state ds{};
    ds.depth_test = 1;
    ds.depth_write = 1;
    ds.depth_func = 2; // less
    l.rec(NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, vdk::bytes(&ds, 8));
    picture want(kBlack);
    const rect near_r{8, 8, 40, 40, {1, 0, 0, 1}}, far_r{20, 20, 56, 56, {0, 1, 0, 1}};
    draw_rect(l, near_r, TRIANGLES, -0.5f);
    draw_rect(l, far_r, TRIANGLES, 0.5f); // hidden where the near one is
    want.fill(far_r);
    want.fill(near_r);
    // A scissored draw (depth test off) clips to the scissor rectangle.
    ds.depth_test = 0;
    l.rec(NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, vdk::bytes(&ds, 8));
    const int sc[4] = {4, 44, 20, 12};
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, vdk::bytes(sc, 16));
    const rect sc_r{0, 40, 64, 64, {0, 0, 1, 1}};
    draw_rect(l, sc_r, TRIANGLES);
    want.fill(sc_r, sc);
    const int all[4] = {0, 0, 16384, 16384};
    l.rec(NVN_CMD_SET_SCISSORS, {0, 1}, vdk::bytes(all, 16));
    // A blended quad: source alpha over what is there. The blend state was
    // bound before the first draw; only the colour state's enable changes.
    nvn_color_state cs{1, 3, 0, 0};
    l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&cs, 4));
    const rect blend_r{30, 0, 62, 30, {1, 1, 1, 0.5f}};
    draw_rect(l, blend_r, FAN);
    want.fill(blend_r, nullptr, true);
    l.end();
    backend_execute(l.first());
    expect_picture(t, want, 1, "depth, scissor and blend");
}

// A hundred like draws in one submission: the stages' sets are written once
// (the descriptor-set cache), then found again.
TEST_F(VkDrawGpu, LikeDrawsShareTheirSets)
{
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    list_writer l(0x20000);
    begin(l, t, nullptr, kBlack);
    const rect r{8, 8, 24, 24, {0, 1, 0, 1}};
    std::vector<float> v = vertices(r, TRIANGLES, 0.0f);
    const uint64_t vb = nvt::galloc(v.size() * 4);
    std::memcpy(reinterpret_cast<void *>(vb), v.data(), v.size() * 4);
    vbind(l, vb, v.size() * 4);
    for (int i = 0; i < 100; i++) l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.end();
    vk_bind_counts before{}, after{};
    vk_bind_counters(&before);
    const uint64_t drawn = vk_draws_total();
    backend_execute(l.first());
    vk_bind_counters(&after);
    EXPECT_EQ(vk_draws_total(), drawn + 100);
    EXPECT_LE(after.set_updates - before.set_updates, 2u) << "vertex and fragment sets, once";
    EXPECT_GE(after.set_hits - before.set_hits, 198u);
    picture want(kBlack);
    want.fill(r);
    expect_picture(t, want, 0, "like draws");
}

// Like draw records with state records between them: each draw follows the
// state it is recorded under (a moved viewport, other vertices), repeated
// draws included.
TEST_F(VkDrawGpu, LikeDrawsFollowStateChanges)
{
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    list_writer l(0x20000);
    begin(l, t, nullptr, kBlack);
    const rect red{8, 8, 24, 24, {1, 0, 0, 1}}, green{8, 40, 24, 56, {0, 1, 0, 1}};
    const auto bind = [&](const rect &r) {
        const std::vector<float> v = vertices(r, TRIANGLES, 0.0f);
        const uint64_t vb = nvt::galloc(v.size() * 4);
        std::memcpy(reinterpret_cast<void *>(vb), v.data(), v.size() * 4);
        vbind(l, vb, v.size() * 4);
    };
    constexpr int kShift = 32;
    const float moved[4] = {(float)kShift, 0, (float)kW, (float)kH};
    bind(red);
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(moved, 16));
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    bind(green);
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.end();
    const uint64_t drawn = vk_draws_total();
    backend_execute(l.first());
    EXPECT_EQ(vk_draws_total(), drawn + 5);
    picture want(kBlack);
    want.fill(red);
    want.fill({red.x0 + kShift, red.y0, red.x1 + kShift, red.y1, {1, 0, 0, 1}});
    want.fill({green.x0 + kShift, green.y0, green.x1 + kShift, green.y1, {0, 1, 0, 1}});
    expect_picture(t, want, 0, "like draws under changed state");
}

TEST_F(VkDrawGpu, SkipSites)
{
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    list_writer l(0x10000);
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({t}, nullptr));
    l.rec(NVN_CMD_BIND_PROGRAM, {0});
    l.end();
    backend_execute(l.first());
    const uint64_t passes = g_pass.passes_begun, skipped = vk_draws_skipped(), drawn = vk_draws_total();
    list_writer m(0x10000);
    m.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    m.end();
    backend_execute(m.first());
    EXPECT_EQ(g_pass.passes_begun, passes) << "no program: no pass";
    EXPECT_EQ(vk_draws_skipped(), skipped + 1);

    list_writer n(0x10000);
    n.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&colour.p});
    for (uint32_t mode : {2u, 8u, 10u, 77u}) n.rec(NVN_CMD_DRAW_ARRAYS, {mode, 0, 4});
    n.end();
    backend_execute(n.first());
    EXPECT_EQ(vk_draws_skipped(), skipped + 5) << "line loops, quad strips and modes above 9";
    EXPECT_EQ(vk_draws_total(), drawn);
}

// A colour and a depth target the game finalises while they are bound: the
// executor forgets them, so the draws and clears after see empty slots and
// never read the records (whose memory the game reuses: poisoned here).
TEST_F(VkDrawGpu, FinalisedTargetsAreForgotten)
{
    vdk::tex_box boxes[2];
    nvn_texture *c = boxes[0].t(), *d = boxes[1].t();
    c->address = nvt::galloc(vdk::describe_2d(c, vdk::kRGBA8, kW, kH));
    d->address = nvt::galloc(vdk::describe_2d(d, kD32FS8, kW, kH));
    list_writer l(0x10000);
    begin(l, c, d, kBlack);
    draw_rect(l, {4, 4, 20, 20, {1, 0, 0, 1}}, TRIANGLES);
    l.end();
    backend_execute(l.first());
    renderer_flush();
    for (vdk::tex_box &b : boxes) {
        backend_texture_destroyed((uint64_t)b.t());
        std::memset(b.bytes, 0xA5, sizeof b.bytes);
    }
    EXPECT_EQ(g_exec.color_targets[0], nullptr);
    EXPECT_EQ(g_exec.depth_target, nullptr);
    const uint64_t drawn = vk_draws_total();
    list_writer m(0x10000);
    draw_rect(m, {8, 8, 30, 30, {0, 1, 0, 1}}, TRIANGLES);
    m.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, vdk::bytes(kBlack, 16));
    m.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0xa5, 0xff}, {}, {0.25f});
    m.end();
    backend_execute(m.first());
    renderer_flush();
    EXPECT_EQ(vk_draws_total(), drawn + 1) << "drawn with no target bound";
    vk_collect_dead();
}

// A colour attribute in a three-component 8-bit format (RGB8 UNORM, padded
// to four bytes with 255): drawn natively, and with TAVO_VFMT_SIM=amd read
// through its four-component substitute; the picture is the same.
TEST_F(VkDrawGpu, ChildThreeComponentColour)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches";
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    list_writer l(0x10000);
    begin(l, t, nullptr, kBlack);
    const rect r{8, 8, 40, 24, {1, 0, 1, 1}};
    std::vector<float> v = vertices(r, TRIANGLES, 0.0f);
    std::vector<uint8_t> packed;
    for (size_t i = 0; i < v.size(); i += 8) {
        uint8_t vx[20];
        std::memcpy(vx, &v[i], 16);
        for (int c = 0; c < 3; c++) vx[16 + c] = unorm(v[i + 4 + c]);
        vx[19] = 255;
        packed.insert(packed.end(), vx, vx + 20);
    }
    const uint64_t vb = nvt::galloc(packed.size());
    std::memcpy(reinterpret_cast<void *>(vb), packed.data(), packed.size());
    const uint32_t kRGB8 = 25;
    const uint32_t attribs[2] = {kRGBA32F, kRGB8 | (16u << 13)};
    l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, vdk::bytes(attribs, sizeof attribs));
    const nvn_vertex_stream_state stream{20, 0};
    l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {1}, vdk::bytes(&stream, sizeof stream));
    const uint64_t range[2] = {vb, packed.size()};
    l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(range, sizeof range));
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.end();
    backend_execute(l.first());
    picture want(kBlack);
    want.fill(r);
    expect_picture(t, want, 0, "three-component colour");
}

// Draws whose fragment shader is on the skip list (TOLVENAR_SKIP_FSHASH, by
// the fingerprint the parent computed from the demo's fs_texel code) are
// skipped at site 6098; the others draw.
TEST_F(VkDrawGpu, ChildFragmentSkipList)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkDrawSwitches";
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, kW, kH);
    program_box listed{"vs_colour", "fs_texel"};
    list_writer l(0x10000);
    begin(l, t, nullptr, kBlack);
    const rect drawn{4, 4, 30, 30, {0, 1, 0, 1}}, skipped{34, 34, 60, 60, {1, 0, 0, 1}};
    draw_rect(l, drawn, TRIANGLES);
    l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&listed.p});
    draw_rect(l, skipped, TRIANGLES);
    l.end();
    const uint64_t before = vk_draws_skipped();
    backend_execute(l.first());
    EXPECT_EQ(vk_draws_skipped(), before + 1);
    picture want(kBlack);
    want.fill(drawn);
    expect_picture(t, want, 0, "the listed fragment shader's draw skipped");
}

// The same pictures with shaders built on the calling thread, with the
// state filter off (every state recorded at every draw) and with whole
// pipelines instead of linked libraries.
TEST(VkDrawSwitches, SamePicturesUnderSwitches)
{
    if (vkt::is_child()) GTEST_SKIP();
    const std::map<std::string, std::string> envs[] = {
        {{"TOLVENAR_SYNC_SHADERS", "1"}}, {{"TOLVENAR_VK_STATE_FILTER", "0"}}, {{"TOLVENAR_VK_GPL", "0"}}};
    for (const auto &env : envs) {
        const auto res = vkt::run_self("VkDrawGpu.PrimitiveModesCoverExactly:VkDrawGpu.DepthScissorAndBlend", env);
        EXPECT_EQ(res.exit_code, 0) << env.begin()->first << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 2 tests"), std::string::npos) << env.begin()->first << res.out << res.err;
    }
}

TEST(VkDrawSwitches, FragmentShadersOnTheSkipList)
{
    if (vkt::is_child()) GTEST_SKIP();
    const demo_shader *fs = demo_shader_find("fs_texel");
    char list[64];
    std::snprintf(list, sizeof list, ",%llx,,1234",
                  (unsigned long long)vk_fragment_fingerprint(fs->code, fs->size));
    const auto res = vkt::run_self("VkDrawGpu.ChildFragmentSkipList", {{"TOLVENAR_SKIP_FSHASH", list}});
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
    EXPECT_EQ(vxt::count(res.err, "[vk] draw skipped at exec:6098 (1 so far)\n"), 1) << res.err;
}

TEST(VkDrawSwitches, VertexFormatSubstitutes)
{
    if (vkt::is_child()) GTEST_SKIP();
    for (const char *sim : {"", "amd"}) {
        const auto res = vkt::run_self("VkDrawGpu.ChildThreeComponentColour", {{"TAVO_VFMT_SIM", sim}});
        EXPECT_EQ(res.exit_code, 0) << sim << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
        const bool amd = *sim != 0;
        EXPECT_EQ(vxt::count(res.err, "[vk] vertex format 23 in use (not supported)\n"), amd ? 1 : 0) << res.err;
        EXPECT_EQ(vxt::count(res.err, "[vk] vertex format 23 unsupported: read as 4 components\n"), amd ? 1 : 0)
            << res.err;
        EXPECT_EQ(vxt::count(res.err, "[vk] vertex format 23 in use\n"), amd ? 0 : 1) << res.err;
    }
}

}  // namespace
