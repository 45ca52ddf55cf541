// The draw's extras on lavapipe with validation (synchronization checks on):
// colour self-feedback (a draw sampling its own target, two draws sampling
// one target they do not write, a clear between them and a third) through
// snapshot copies and through the native feedback-loop layout, with the
// same pixels and the copies each method must make; a mip level sampled
// while another renders; the cliff batch (a run of three like draws drawn
// as one, and every refusal drawn one by one, with the same pixels); the
// save-slot thumbnail capture at native and doubled render scale, checked
// against the test's own block-linear swizzle; the debug traces and dumps
// (debug frames only, the "[tex-fix]" state dump on any frame, PGM files).
// Pictures are computed here from the scene each test draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_draw_trace.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"
#include "runtime/nvn/vulkan/draw/vk_thumbs.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"
#include "tests/runtime/nvn/vulkan/vk_scene_kit.h"

namespace {

using vxt::list_writer;

// Most targets are 64x64, so one unit of clip space spans 32 pixels; the cliff records' 0.5 and
// 0.25 offsets become 16 and 8 pixels.
constexpr uint32_t kW = 64, kH = 64;
constexpr uint32_t kRGBA32F = vdk::kRGBA32F;
// These are the stage codes given to the `cliff` program in CliffBatchAndItsRefusals. `plain` uses
// the same shader names without them and is the "not a candidate program" row.
constexpr uint64_t kCliffVs = 0x6828f5292e751f3aull, kCliffFs = 0x43f073dbf7f3930eull;

using vsk::program;
using vsk::rect;
using vsk::scene;

// Clamps to [0, 1], scales by 255 and rounds to nearest. For example, 0.25 gives 63.75 and becomes
// 64; -0.1 gives 0; 1.2 gives 255.
uint8_t unorm(float f) { return (uint8_t)std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f); }

// A picture in RGBA8, w x h.
struct picture {
    uint32_t w, h;
    std::vector<uint8_t> px;
    // Allocates w*h*4 bytes and paints the whole picture in c through fill, so every byte is set.
    picture(uint32_t width, uint32_t height, const float c[4]) : w(width), h(height), px((size_t)width * height * 4)
    {
        fill({0, 0, (int)width, (int)height, {c[0], c[1], c[2], c[3]}});
    }
    // The rect is half-open, covering x0 <= x < x1 and y0 <= y < y1. It must lie inside the
    // picture because nothing clips it.
    void fill(const rect &r)
    {
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++)
                for (int c = 0; c < 4; c++) px[4 * ((size_t)y * w + x) + c] = unorm(r.rgba[c]);
    }
    // Texels of `src` plus a constant over r (the sampled picture plus k).
    void fill_from(const rect &r, const picture &src, const float k[4])
    {
        for (int y = r.y0; y < r.y1; y++)
            for (int x = r.x0; x < r.x1; x++)
                for (int c = 0; c < 4; c++) {
                    // The same index is used in both pictures, so `src` must have this picture's
                    // width.
                    const size_t i = 4 * ((size_t)y * w + x) + c;
                    // Example: a texel channel of 128 plus k = 0.25 gives 0.502 + 0.25 = 0.752,
                    // which becomes 192.
                    px[i] = unorm(src.px[i] / 255.0f + k[c]);
                }
    }
};

// Differences from the picture, with the first one described.
std::string compare(const std::vector<uint8_t> &got, const picture &want, int tol)
{
    // A size mismatch is reported before any per-byte check, for example "size 0" for an empty
    // read.
    if (got.size() != want.px.size()) return "size " + std::to_string(got.size());
    int bad = 0;
    std::string first;
    for (size_t i = 0; i < got.size(); i++) {
        // The tolerance applies to each byte on its own. A value of 1 absorbs the rounding of a
        // sampled texel plus a constant.
        if (std::abs((int)got[i] - (int)want.px[i]) <= tol) continue;
        // Only the first mismatch is described: i/4 is the pixel index, its remainder by w is x,
        // its quotient by w is y, and i%4 is the RGBA channel.
        if (!bad++)
            first = "pixel (" + std::to_string(i / 4 % want.w) + ", " + std::to_string(i / 4 / want.w) + ") channel " +
                    std::to_string(i % 4) + ": " + std::to_string(got[i]) + " want " + std::to_string(want.px[i]);
    }
    // An empty string means a match, so callers compare against "" and get the description when a
    // check fails.
    return bad ? std::to_string(bad) + " bytes differ; " + first : "";
}

// Fixture with two programs: `colour` draws each rect in its flat colour, and `texel` is the one
// whose output these tests model as the sampled texel plus the bound constant (see
// picture::fill_from).
class VkFeedbackGpu : public vdk::exec_test {
protected:
    program colour{"vs_colour", "fs_colour"};
    program texel{"vs_colour", "fs_texel_cb3"};
};

const float kBlack[4] = {0, 0, 0, 1};

}  // namespace

// Self-feedback in either method (the child's TOLVENAR_FEEDBACK_DIRECT):
// the same picture; copies only where the method needs them.
TEST_F(VkFeedbackGpu, SelfFeedbackScene)
{
    // This runs only as a child started by BothMethodsDrawTheSamePicture, which picks the feedback
    // method through the child's environment.
    if (!vkt::is_child()) GTEST_SKIP() << "run by BothMethodsDrawTheSamePicture";
    // The method decides both the expected copy count and whether read-only entries appear in the
    // stats.
    const bool native = vk_feedback_native() != 0;
    vdk::textures tx;
    nvn_texture *a = tx.make(vdk::kRGBA8, kW, kH), *b = tx.make(vdk::kRGBA8, kW, kH);
    const float b0[4] = {0.2f, 0.4f, 0.6f, 1.0f}, b1[4] = {0.9f, 0.1f, 0.3f, 1.0f};
    const float k1[4] = {0.25f, 0.25f, 0.25f, 0}, k2[4] = {0.1f, 0.2f, 0.0f, 0};
    picture pa(kW, kH, kBlack), pb0(kW, kH, b0), pb1(kW, kH, b1);
    scene s;
    s.targets({a, b}, nullptr);
    s.clear(0, kBlack);
    // Target b starts with the clear value b0, which pb0 models for the first two reading draws.
    s.clear(1, b0);
    const rect self{32, 0, 64, 32, {0.5f, 0.25f, 0.0f, 1}};
    s.program_of(colour);
    // Flat colour goes into a's quarter at x 32..64, y 0..32, which is the region the
    // self-sampling quad then reads and rewrites.
    s.rect_draw(self);
    pa.fill(self);
    // The count is taken here, so only the feedback draws below are counted.
    const uint64_t copies0 = vk_feedback_copies();
    // A quad sampling its own target plus a constant.
    s.program_of(texel);
    // Target a is both the render target and the texture at binding 3: the self-feedback case.
    s.sample(a, 3);
    s.constant(k1);
    s.rect_draw(self);
    // pa is copied first so fill_from reads the pixels as they were before the quad, like the
    // snapshot. Red 0.5 (128) plus 0.25 gives 192.
    const picture before_self = pa;
    pa.fill_from({32, 0, 64, 32, {}}, before_self, k1);
    // Two draws reading the target they do not write, a clear, a third.
    s.sample(b, 4);
    s.constant(k2);
    const rect r1{0, 0, 16, 32, {}}, r2{16, 0, 32, 32, {}}, r3{0, 32, 64, 64, {}};
    s.rect_draw(r1);
    s.rect_draw(r2);
    pa.fill_from(r1, pb0, k2);
    pa.fill_from(r2, pb0, k2);
    // This clear changes b between the reading draws, so r3 must see b1, not b0. In copies mode
    // this forces a second snapshot of b.
    s.clear(1, b1);
    s.rect_draw(r3);
    pa.fill_from(r3, pb1, k2);
    s.run();
    EXPECT_EQ(compare(vdk::read_rgba8(a), pa, 1), "") << (native ? "native" : "copies");
    // b must equal its last clear: sampling it never writes into it.
    EXPECT_EQ(compare(vdk::read_rgba8(b), pb1, 1), "") << "the sampled target itself is untouched";
    // The own-target quad always copies; reads of the unwritten target copy
    // once, and once more after the clear, unless sampled natively.
    EXPECT_EQ(vk_feedback_copies() - copies0, native ? 1u : 3u);
    testing::internal::CaptureStderr();
    // Prints the feedback statistics to stderr; the parent enables them with TAVO_FB_STATS.
    vk_fbstats_print();
    const std::string stats = testing::internal::GetCapturedStderr();
    char own[96];
    // The expected line is a read-write colour entry for a 64x64 target, naming the texel
    // program's fragment stage code and then its vertex stage code, with a count of 1.
    std::snprintf(own, sizeof own, " | color rw was=new 64x64 f0x25 fs %llx vs %llx: 1",
                  (unsigned long long)texel.p.stages[1].code, (unsigned long long)texel.p.stages[0].code);
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the tag.
    EXPECT_EQ(stats.rfind("[fbstats]", 0), 0u) << stats;
    EXPECT_NE(stats.find(own), std::string::npos) << stats;
    // Read-only colour entries appear only when the copies method is in use.
    EXPECT_EQ(stats.find("color ro") != std::string::npos, !native) << stats;
}

TEST_F(VkFeedbackGpu, BothMethodsDrawTheSamePicture)
{
    if (vkt::is_child()) GTEST_SKIP();
    // Each value runs the child once: "0" for snapshot copies, "1" for the native feedback layout.
    for (const char *direct : {"0", "1"}) {
        const auto r = vkt::run_self("VkFeedbackGpu.SelfFeedbackScene",
                                     {{"TOLVENAR_FEEDBACK_DIRECT", direct}, {"TAVO_FB_STATS", "1"}});
        EXPECT_EQ(r.exit_code, 0) << direct << "\n" << r.out << r.err;
        // The child must report a pass, not a skip, so the scene really ran in that mode.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        const char *method = direct[0] == '0' ? "copies (amd_fix = on / TOLVENAR_FEEDBACK_DIRECT=0)" : "native feedback layout";
        // The runtime announces the chosen method on stderr, which shows the environment setting
        // took effect.
        EXPECT_NE(r.err.find(std::string("[vk] colour attachment feedback: ") + method), std::string::npos) << r.err;
    }
}

// Sampling mip level 1 of the target while rendering level 0 is no feedback.
TEST_F(VkFeedbackGpu, OtherLevelIsNoCandidate)
{
    vdk::textures tx;
    nvn_texture *a = tx.make(vdk::kRGBA8, kW, kH);
    // Raises the texture to two levels, recomputes the layout, then allocates guest storage sized
    // for both levels.
    a->levels = a->layout.levels = 2;
    tegra_layout_init(&a->layout);
    a->address = nvt::galloc(tegra_total_size(&a->layout));
    nvn_texture_view level1{};
    // This view restricts sampling to level 1 alone.
    level1.set_mask = NVN_VIEW_SET_LEVELS;
    level1.base_level = 1;
    level1.level_count = 1;
    scene s;
    s.targets({a}, nullptr);
    s.clear(0, kBlack);
    s.program_of(texel);
    s.sample(a, 5, &level1);
    const float k[4] = {0, 0, 0, 0};
    s.constant(k);
    const uint64_t copies0 = vk_feedback_copies();
    s.rect_draw({0, 0, 32, 32, {}});
    s.run();
    // No copy is made: a different mip of the drawn texture is not a feedback candidate.
    EXPECT_EQ(vk_feedback_copies(), copies0);
}

namespace {

// The cliff batch's scene: five colour targets and a depth target, three
// 8x8 squares of one indexed draw moved and coloured by 52-byte records.
struct cliff_scene {
    // tx owns all six textures for the scene's lifetime.
    vdk::textures tx;
    nvn_texture *c[5];
    nvn_texture *depth;
    uint64_t records, square, indices;
    static constexpr uint32_t kObjects = 3;
    cliff_scene()
    {
        for (auto &t : c) t = tx.make(vdk::kRGBA8, kW, kH);
        depth = tx.make(vdk::kD32FS8, kW, kH);
        // The square spans clip x and y from -1 to -0.75. That is a quarter of a unit, so 8 pixels
        // on a 64-pixel target.
        const float sq[4][4] = {{-1, -1, 0, 1}, {-0.75f, -1, 0, 1}, {-0.75f, -0.75f, 0, 1}, {-1, -0.75f, 0, 1}};
        square = nvt::galloc(sizeof sq);
        std::memcpy(reinterpret_cast<void *>(square), sq, sizeof sq);
        const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
        indices = nvt::galloc(sizeof idx);
        std::memcpy(reinterpret_cast<void *>(indices), idx, sizeof idx);
        // Stream 1's records sit at a fixed address whose 4096 bytes are committed here. Three
        // 52-byte records use 156 of them.
        records = 0x7240000000ull + 0x70000000ull;  // stream 1 must lie in the guest heap
        plat_commit(records, 4096);
        for (uint32_t i = 0; i < kObjects; i++) {
            // Thirteen floats make 52 bytes: rec[0..1] is the object's offset, and rec[4..7],
            // starting at byte 16, is its colour.
            float rec[13] = {};
            rec[0] = 0.5f * (float)i;  // x offset: 16 pixels per object
            rec[1] = 0.25f * (float)i;
            // Object 0 gets (0.25, 1, 0.5, 1) and object 2 gets (0.75, 0.5, 0.5, 1).
            rec[4] = 0.25f * (float)(i + 1), rec[5] = 1.0f - 0.25f * (float)i, rec[6] = 0.5f, rec[7] = 1.0f;
            std::memcpy(reinterpret_cast<void *>(records + 52 * i), rec, 52);
        }
    }
    picture want() const
    {
        picture p(kW, kH, kBlack);
        // Object i covers x 16i..16i+8 and y 8i..8i+8; for example, object 2 covers x 32..40 and y
        // 16..24.
        for (uint32_t i = 0; i < kObjects; i++)
            p.fill({(int)(16 * i), (int)(8 * i), (int)(16 * i + 8), (int)(8 * i + 8),
                    {0.25f * (float)(i + 1), 1.0f - 0.25f * (float)i, 0.5f, 1.0f}});
        return p;
    }
};

// One table row. The defaults (five colour targets, depth function 4, no blending, no restart,
// candidate program, ordinary frame) describe the batched case. Each refusal row changes one of
// them and expects three separate draws.
struct cliff_variant {
    const char *what;
    bool batched;
    int colours = 5;
    uint8_t depth_func = 4;
    uint8_t blend = 0;
    bool restart = false;
    bool candidate = true;
    bool debug_frame = false;
};

}  // namespace

TEST_F(VkFeedbackGpu, CliffBatchAndItsRefusals)
{
    program cliff{"vs_instanced", "fs_colour", kCliffVs, kCliffFs};
    program plain{"vs_instanced", "fs_colour"};
    const cliff_variant rows[] = {
        {"like draws", true},
        {"four colour targets", false, 4},
        {"depth function less", false, 5, 2},
        {"blending on", false, 5, 4, 1},
        {"primitive restart on", false, 5, 4, 0, true},
        {"not a candidate program", false, 5, 4, 0, false, false},
        {"a debug frame", false, 5, 4, 0, false, true, true},
    };
    for (const cliff_variant &v : rows) {
        cliff_scene cs;
        scene s;
        // Only the first v.colours targets are bound, which is what makes the four-target row
        // differ.
        std::vector<nvn_texture *> cts(cs.c, cs.c + v.colours);
        nvn_render_targets rt{};
        for (int i = 0; i < v.colours; i++) rt.color[i] = (uint64_t)cts[i];
        rt.depth = (uint64_t)cs.depth;
        s.l.rec(NVN_CMD_SET_RENDER_TARGETS, {(uint64_t)v.colours}, vdk::bytes(&rt, sizeof rt));
        const float vp[4] = {0, 0, (float)kW, (float)kH};
        s.l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(vp, 16));
        const nvn_color_state col{v.blend, 3, 0, 0};
        s.l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&col, 4));
        s.clear(0, kBlack);
        // Depth is cleared to 1.0 before each row. Every row must produce the same pixels, so each
        // depth setting still lets the three squares through.
        s.l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, {}, {1.0f});
        nvn_depth_stencil_state ds{};
        ds.depth_test = ds.depth_write = 1;
        ds.depth_func = v.depth_func;
        s.l.rec(NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, vdk::bytes(&ds, 8));
        if (v.restart) s.l.rec(NVN_CMD_SET_PRIMITIVE_RESTART, {1, 0xffff});
        s.program_of(v.candidate ? cliff : plain);
        // Attribute words as used here: the first reads stream 0 at byte 0, the second reads
        // stream 1 at byte 16 (the colour), and the third reads stream 1 at byte 0 (the offset).
        const uint32_t attribs[3] = {kRGBA32F, kRGBA32F | 1u << 8 | 16u << 13, kRGBA32F | 1u << 8};
        s.l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {3}, vdk::bytes(attribs, sizeof attribs));
        // Strides of 16 and 52 bytes match one vec4 per square corner and one record per object.
        const nvn_vertex_stream_state streams[2] = {{16, 0}, {52, 1}};
        s.l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {2}, vdk::bytes(streams, sizeof streams));
        const uint64_t vb0[2] = {cs.square, 64};
        s.l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(vb0, 16));
        for (uint32_t i = 0; i < cliff_scene::kObjects; i++) {
            // Each draw rebinds stream 1 one record further on, with the remaining size shrinking
            // 156, 104, 52. These three like draws are what the batch merges.
            const uint64_t vb1[2] = {cs.records + 52 * i, 52ull * (cliff_scene::kObjects - i)};
            s.l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {1, 1}, vdk::bytes(vb1, 16));
            s.l.rec(NVN_CMD_DRAW_ELEMENTS, {4, 1, 6, cs.indices, 0, 0, 1});
        }
        // The debug flag is set only around the run and cleared after it, so later rows and tests
        // see ordinary frames.
        g_debug_frame = v.debug_frame;
        const uint64_t before = vk_draws_total();
        s.run();
        g_debug_frame = 0;
        EXPECT_EQ(vk_draws_total() - before, v.batched ? 1u : 3u) << v.what;
        // Batched or not, the pixels must match exactly (tolerance 0).
        EXPECT_EQ(compare(vdk::read_rgba8(cs.c[0]), cs.want(), 0), "") << v.what;
        // Even when batched, stream 1 must be left where the third bind put it: records + 104.
        EXPECT_EQ(g_exec.vertex_buffers[1].address, cs.records + 52 * (cliff_scene::kObjects - 1))
            << v.what << ": stream 1 as the last draw bound it";
    }
}

namespace {

// The GPU's block-linear arrangement of a 4-byte-texel image: GOBs of 64
// bytes by 8 rows, stacked 2^bh high into blocks, blocks left to right.
std::vector<uint8_t> block_linear(const std::vector<uint8_t> &linear, uint32_t w, uint32_t h, int bh)
{
    // For example, with w = 64 a row is 256 bytes and 4 GOBs wide, and bh = 4 gives blocks 128
    // rows high.
    const uint32_t row_bytes = w * 4, gobs_x = (row_bytes + 63) / 64, block_rows = 8u << bh;
    const uint32_t blocks_y = (h + block_rows - 1) / block_rows;
    // Height rounds up to whole blocks and width to whole GOBs, so padding bytes stay zero.
    std::vector<uint8_t> out((size_t)gobs_x * 512 * (1u << bh) * blocks_y);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < row_bytes; x++) {
            const uint32_t block = y / block_rows, gob_in_block = (y % block_rows) / 8, gx = x / 64;
            // Example: x = 40, y = 3 gives 256 + 64 + 0 + 16 + 8 = 344 within the 512-byte GOB.
            const uint32_t in_gob = ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16 +
                                    x % 16;
            // Each block column holds 2^bh GOBs of 512 bytes. Blocks are ordered by block row,
            // then by GOB column.
            const size_t at = ((size_t)block * gobs_x + gx) * 512 * (1u << bh) + gob_in_block * 512 + in_gob;
            out[at] = linear[(size_t)y * row_bytes + x];
        }
    return out;
}

}  // namespace

TEST_F(VkFeedbackGpu, ThumbnailCaptureNativeAndScaled)
{
    for (float scale : {1.0f, 2.0f}) {
        // The scale is set before the texture is made, so the scalable target's backend is created
        // at w*scale.
        renderer_set_scale(scale, scale);
        vdk::textures tx;
        vdk::tex_box box;
        nvn_texture *t = tx.make(vdk::kRGBA8, VK_THUMB_W, VK_THUMB_H);
        t->flags |= NVN_TEXTURE_FLAG_SCALABLE;
        // Marks the colour program's fingerprint as the capture shader, so drawing with it must
        // capture once. It is cleared at the end of each iteration.
        vk_thumb_shaders_table()->capture = vk_draw_fingerprint(&colour.p);
        scene s;
        s.w = VK_THUMB_W;
        s.h = VK_THUMB_H;
        s.targets({t}, nullptr);
        const float bg[4] = {0.2f, 0.4f, 0.6f, 1.0f};
        s.clear(0, bg);
        s.program_of(colour);
        const rect r{40, 20, 200, 100, {1.0f, 0.6f, 0.2f, 1.0f}};
        s.rect_draw(r);
        const uint64_t captures = vk_thumb_captures();
        s.run();
        ASSERT_NE(t->backend, nullptr);
        EXPECT_EQ(t->backend->width, (uint32_t)(VK_THUMB_W * scale)) << "the render scale reached the target";
        EXPECT_EQ(vk_thumb_captures(), captures + 1) << scale;
        picture want(VK_THUMB_W, VK_THUMB_H, bg);
        want.fill(r);
        // The expected guest bytes are the picture at native size, swizzled with the texture's own
        // block height, even when the target rendered at twice that size.
        const std::vector<uint8_t> swizzled = block_linear(want.px, VK_THUMB_W, VK_THUMB_H, t->layout.block_height_log2);
        ASSERT_LE(swizzled.size(), tegra_total_size(&t->layout));
        const auto *guest = reinterpret_cast<const uint8_t *>(t->address);
        size_t first = 0;
        while (first < swizzled.size() && guest[first] == swizzled[first]) first++;
        EXPECT_EQ(first, swizzled.size()) << "scale " << scale << ": guest storage holds the rendered thumbnail; byte "
                                          << first << " is " << (int)guest[first] << " want " << (int)swizzled[first]
                                          << " (block height log2 " << t->layout.block_height_log2 << ")";
        vk_thumb_shaders_table()->capture = 0;
    }
    renderer_set_scale(1.0f, 1.0f);
}

namespace {

std::string read_head(const std::string &path, size_t n)
{
    // A missing file or a directory reads nothing: gcount is 0 and the result is empty.
    std::ifstream f(path, std::ios::binary);
    std::string s(n, '\0');
    f.read(&s[0], (std::streamsize)n);
    s.resize((size_t)f.gcount());
    return s;
}

}  // namespace

// The traces' scene, run twice by TracesOnDebugFramesOnly: a depth-tested
// square and a quad that samples the depth target (a depth snapshot).
TEST_F(VkFeedbackGpu, TracesScene)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by TracesOnDebugFramesOnly";
    // The parent sets TEST_DEBUG_FRAME for only one of its two runs.
    g_debug_frame = std::getenv("TEST_DEBUG_FRAME") ? 1 : 0;
    vdk::textures tx;
    nvn_texture *a = tx.make(vdk::kRGBA8, kW, kH), *d = tx.make(vdk::kD32FS8, kW, kH);
    scene s;
    s.targets({a}, d);
    s.clear(0, kBlack);
    s.l.rec(NVN_CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, {}, {1.0f});
    nvn_depth_stencil_state ds{};
    ds.depth_test = ds.depth_write = 1;
    ds.depth_func = 2;
    s.l.rec(NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, vdk::bytes(&ds, 8));
    s.program_of(colour);
    const rect r{8, 8, 40, 40, {0, 1, 0, 1}};
    // The square is drawn at depth 0.5, and the later quad at 0.0 samples d, the bound depth
    // target, at binding 6, which needs a depth snapshot.
    s.rect_draw(r, 0.5f);
    s.program_of(texel);
    s.sample(d, 6);
    const float k[4] = {0, 0, 0, 0};
    s.constant(k);
    s.rect_draw({48, 48, 56, 56, {}}, 0.0f);
    s.run();
    g_debug_frame = 0;
    picture want(kW, kH, kBlack);
    want.fill(r);
    const std::vector<uint8_t> got = vdk::read_rgba8(a);
    // The sampled depth quad's own pixels depend on how depth reads as
    // colour; everything else must be the scene.
    picture masked = want;
    std::vector<uint8_t> g = got;
    // The expected bytes are copied over the quad's 8x8 area at 48..56, so the comparison ignores
    // only those pixels.
    for (int y = 48; y < 56; y++)
        for (int x = 48; x < 56; x++)
            for (int c = 0; c < 4; c++) g[4 * (y * kW + x) + c] = masked.px[4 * (y * kW + x) + c];
    EXPECT_EQ(compare(g, want, 0), "");
    const char *out = std::getenv("TEST_PICTURE_OUT");
    // The raw shot is written so the parent can compare the quiet and debug runs byte for byte.
    if (out) {
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char *>(got.data()), (std::streamsize)got.size());
    }
}

TEST_F(VkFeedbackGpu, TracesOnDebugFramesOnly)
{
    if (vkt::is_child()) GTEST_SKIP();
    // The colour program's fingerprint in hex selects which fragment shader's pipeline is dumped.
    const uint64_t fp = vk_draw_fingerprint(&colour.p);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", (unsigned long long)fp);
    struct run_out {
        tavo_test::RunResult r;
        std::string picture;
    };
    auto run_case = [&](const tavo_test::TempDir &dir, bool debug) {
        std::map<std::string, std::string> env = {{"TAVO_DUMP_FS_HASH", hex},
                                                  {"TAVO_DEPTH_HIST", "00"},
                                                  {"TOLVENAR_FEEDBACK_DIRECT", "0"},
                                                  {"TEST_PICTURE_OUT", dir.file("picture.bin")}};
        if (debug) env["TEST_DEBUG_FRAME"] = "1";
        // Each child runs in its own temporary directory, so its build/ dumps land there and the
        // two runs stay apart.
        run_out o{vkt::run_self("VkFeedbackGpu.TracesScene", env, 240, dir.path), ""};
        o.picture = read_head(dir.file("picture.bin"), kW * kH * 4);
        return o;
    };
    tavo_test::TempDir quiet_dir, debug_dir;
    const run_out quiet = run_case(quiet_dir, false), debug = run_case(debug_dir, true);
    for (const run_out *o : {&quiet, &debug}) {
        EXPECT_EQ(o->r.exit_code, 0) << o->r.out << o->r.err;
        EXPECT_NE(o->r.err.find("[tex-fix] state other#0: ncolor 1"), std::string::npos) << "on any frame\n" << o->r.err;
        // The printed fingerprint is zero-padded to 16 digits; a 13-digit hex string, for example,
        // gets 3 leading zeros.
        EXPECT_NE(o->r.err.find("[tex-fix] pipeline of fragment shader " + std::string(16 - std::strlen(hex), '0') + hex),
                  std::string::npos)
            << o->r.err;
    }
    EXPECT_EQ(quiet.r.err.find("[draw] (pass"), std::string::npos) << "no draw lines without a debug frame";
    EXPECT_EQ(debug.picture, quiet.picture) << "traces change nothing that is drawn";
    EXPECT_NE(debug.r.err.find("[draw] (pass 0) array inst 1 mode 4 count 6 prog vs="), std::string::npos) << debug.r.err;
    EXPECT_NE(debug.r.err.find("[depth] light pass img "), std::string::npos) << debug.r.err;
    // The PGM header "P5 64 64 255\n" is exactly 13 bytes, so each dump is checked as a 64x64
    // 8-bit image.
    EXPECT_EQ(read_head(debug_dir.file("build/depth_0.pgm"), 13), "P5 64 64 255\n") << "named by the pass number";
    EXPECT_EQ(read_head(debug_dir.file("build/fbdepth_000_src.pgm"), 13), "P5 64 64 255\n");
    EXPECT_EQ(read_head(debug_dir.file("build/fbdepth_000_snap.pgm"), 13), "P5 64 64 255\n");
    // An empty head means the quiet run wrote no depth dump.
    EXPECT_EQ(read_head(quiet_dir.file("build/fbdepth_000_src.pgm"), 2), "") << "depth dumps on debug frames only";
}
