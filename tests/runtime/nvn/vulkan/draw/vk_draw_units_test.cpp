// The draw's and the counters' decisions that need no device: console ticks
// from nanoseconds past the 64-bit product limit, the counter mode and the
// occlusion choice, adjacent-report adjustment, the flipped viewport, the
// 16:9 box, the camera check against matrices built here, the vertex
// format table with its substitutes, the game tint split driven by hooks
// of the test's own, and the fragment fingerprint kept per code address.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/game/pot_hooks.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_counter_internal.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

namespace {

// ns x 384 / 625 without a 128-bit product: whole 625-ns steps, then the rest.
uint64_t ticks_reference(uint64_t ns) { return ns / 625 * 384 + ns % 625 * 384 / 625; }

// Compares the runtime conversion with the split reference across the whole range, including
// counts whose product with 384 no longer fits in 64 bits.
TEST(VkCounterTicks, ExactPastTheSixtyFourBitProduct)
{
    const uint64_t one_and_a_half_years = 47336400000000000ull; // ns
    // 624 and 625 straddle the first whole 625-ns step. UINT64_MAX / 384 is the largest count
    // whose product with 384 still fits, and one more is the first that does not, so both sides of
    // that edge are covered up to UINT64_MAX itself.
    const uint64_t cases[] = {0, 1, 624, 625, 1000000000ull, UINT64_MAX / 384, UINT64_MAX / 384 + 1,
                              one_and_a_half_years, UINT64_MAX - 1, UINT64_MAX};
    // A worked case for the reference: 1000 ns is one whole step (384 ticks) plus 375 x 384 / 625
    // = 230.4, truncated to 230, which gives 614.
    for (uint64_t ns : cases) EXPECT_EQ(vk_ticks_of_ns(ns), ticks_reference(ns)) << ns;
    // 1e9 / 625 = 1600000 whole steps, times 384 = 614400000 with no remainder, so one second is
    // 614400000 ticks.
    EXPECT_EQ(vk_ticks_of_ns(1000000000ull), 614400000ull) << "614.4 MHz";
}

// Each row gives the deterministic flag, the dynamic-resolution switch text, the counter switch
// text, whether timestamps exist, and the mode expected back.
TEST(VkCounterMode, Choice)
{
    struct row {
        int det;
        const char *dynres, *counter;
        int ts, want;
    } rows[] = {
        {1, "1", "gpu", 1, 1},        // deterministic: frozen whatever the switches say
        {0, nullptr, nullptr, 1, 1},  // default frozen
        {0, "1", nullptr, 1, 2},      {0, "0", nullptr, 1, 1}, {0, "x", nullptr, 1, 1},
        {0, nullptr, "cpu", 1, 0},    {0, nullptr, "frozen", 1, 1}, {0, "1", "legacy", 1, 3},
        {0, nullptr, "gpu", 1, 2},    {0, "1", "fast", 1, 2},  // other texts keep the choice
        {0, nullptr, "gpu", 0, 0},    // no timestamps: host clock
        {0, "1", nullptr, 0, 0},
    };
    // The rows pin the precedence. Deterministic gives 1 even against "gpu". Without timestamps
    // the answer is 0 whatever the switches ask. A recognised counter text overrides the
    // dynamic-resolution text: cpu gives 0, frozen 1, gpu 2, and legacy, paired here with "1",
    // gives 3. Only the exact dynamic-resolution text "1" selects 2. Any other counter text falls
    // back to the dynamic-resolution choice.
    for (const row &r : rows)
        EXPECT_EQ(vk_counter_mode_choose(r.det, r.dynres, r.counter, r.ts), r.want)
            << r.det << " " << (r.dynres ? r.dynres : "-") << " " << (r.counter ? r.counter : "-") << " " << r.ts;
    // Mode 1's text is checked word for word, so any change to that text must be made here too.
    EXPECT_STREQ(vk_counter_mode_text(1), "one per frame (the game keeps its full resolution)");
}

// Rows hold the setting (-1 for unset), the TAVO_OCCLUSION text, the deterministic flag, the
// Vulkan vendor ID, the physical-device type, the expected choice and the expected AMD report.
TEST(VkCounterOcclusion, Choice)
{
    struct row {
        int setting;
        const char *env;
        int det;
        uint32_t vendor;
        int type, want, amd;
    } rows[] = {
        {1, "0", 1, 0x1002, 1, 1, 0}, {0, "1", 0, 0x10de, 2, 0, 0},   // the setting decides
        {-1, "1", 1, 0x1002, 1, 1, 0}, {-1, "0", 0, 0x10de, 2, 0, 0}, // then TAVO_OCCLUSION
        {-1, "", 1, 0x10de, 2, 0, 0},                                 // empty: not set
        {-1, nullptr, 1, 0x10de, 2, 0, 0},                            // deterministic: off
        {-1, nullptr, 0, 0x1002, 1, 0, 1},                            // AMD integrated: off, said
        {-1, nullptr, 0, 0x1002, 2, 1, 0}, {-1, nullptr, 0, 0x10005, 4, 1, 0},
    };
    // The order is as follows. A setting of 0 or 1 wins over everything. Otherwise a non-empty
    // variable decides, even against deterministic mode or an AMD device. An empty or missing
    // variable falls through to deterministic mode, which turns occlusion off. After that, an AMD
    // device of type 1 is turned off and reported through the out value, while other AMD types and
    // other vendors keep occlusion on.
    for (const row &r : rows) {
        // It starts at -1 so that every row also proves the out value is written, with 0 whenever
        // no AMD report is made.
        int amd = -1;
        EXPECT_EQ(vk_occlusion_choose(r.setting, r.env, r.det, r.vendor, r.type, &amd), r.want) << r.setting;
        EXPECT_EQ(amd, r.amd) << r.setting;
    }
}

// The arguments are the previous report, the current one, a slow-down factor and a thirty-fps
// flag. All values are console ticks at 614.4 MHz.
TEST(VkCounterAdjust, SlowAndThirtyFps)
{
    // 5 ms is 0.005 x 614400000 = 3072000 ticks, and 20 ms is four times that, 12288000.
    const uint64_t t0 = 1000000, five_ms = 3072000, twenty_ms = 12288000;
    EXPECT_EQ(vk_time_adjust(t0, t0 + five_ms, 0, 1), t0 + twenty_ms) << "5 ms apart read 20 ms apart";
    EXPECT_EQ(vk_time_adjust(t0, t0 + 2 * twenty_ms, 0, 1), t0 + 2 * twenty_ms) << "longer stays";
    // A factor of 0 with the flag cleared leaves the gap exactly as read.
    EXPECT_EQ(vk_time_adjust(t0, t0 + five_ms, 0, 0), t0 + five_ms);
    EXPECT_EQ(vk_time_adjust(t0, t0 + five_ms, 2.0, 0), t0 + 2 * five_ms);
    EXPECT_EQ(vk_time_adjust(t0, t0 + five_ms, 1.0, 0), t0 + five_ms) << "1 changes nothing";
    EXPECT_EQ(vk_time_adjust(t0 + five_ms, t0, 2.0, 0), t0) << "time going back is left alone";
    // Factor 3 stretches 5 ms to 15 ms, which is still under the 20 ms floor, so the floor wins.
    // Factor 5 gives 25 ms, which is kept.
    EXPECT_EQ(vk_time_adjust(t0, t0 + five_ms, 3.0, 1), t0 + twenty_ms) << "slowed, still below 20 ms";
    EXPECT_EQ(vk_time_adjust(t0, t0 + five_ms, 5.0, 1), t0 + 5 * five_ms);
}

// Rows give the guest viewport (x, y, width, height), the depth range, the scale (sx, sy, ox, oy),
// the jitter, and the Vulkan viewport expected.
TEST(VkViewport, FlippedAndScaled)
{
    struct row {
        float vp[4], depth[2];
        vk_vp_scale s;
        float jx, jy;
        VkViewport want;
    } rows[] = {
        {{0, 0, 1280, 720}, {0, 1}, {1, 1, 0, 0}, 0, 0, {0, 720, 1280, -720, 0, 1}},
        {{10, 20, 100, 50}, {0.25f, 0.75f}, {1.5f, 2, 0, 0}, 0, 0, {15, 140, 150, -100, 0.25f, 0.75f}},
        {{0, 0, 100, 0}, {0, 1}, {1, 1, 0, 0}, 0, 0, {0, 1, 100, -1, 0, 1}},    // height 0 gives -1
        {{0, 0, 0, 10}, {0, 1}, {2, 2, 0, 0}, 0, 0, {0, 20, 1, -20, 0, 1}},     // width 0 gives 1
        {{0, 0, -5, 10}, {0, 1}, {1, 1, 0, 0}, 0, 0, {0, 10, 1, -10, 0, 1}},
        {{0, 0, 64, 32}, {-1, 2}, {1, 1, 8, 4}, 0.5f, -0.25f, {8.5f, 35.75f, 64, -32, 0, 1}}, // offsets, jitter, clamp
    };
    // Tracing the second row: x = 10 x 1.5 = 15, width = 100 x 1.5 = 150, and height 50 x 2 = 100
    // is made negative. y = (20 + 50) x 2 = 140 is the bottom edge, so the flipped viewport covers
    // the same rows. Zero or negative sizes come out as 1 (height as -1) whatever the scale. The
    // last row adds ox 8 and jitter 0.5 to x (8.5), gives y = 32 + 4 - 0.25 = 35.75, and clamps
    // depth -1..2 to 0..1.
    for (const row &r : rows) {
        const VkViewport v = vk_viewport_of(r.vp, r.depth, r.s, r.jx, r.jy);
        EXPECT_FLOAT_EQ(v.x, r.want.x);
        EXPECT_FLOAT_EQ(v.y, r.want.y);
        EXPECT_FLOAT_EQ(v.width, r.want.width);
        EXPECT_FLOAT_EQ(v.height, r.want.height);
        EXPECT_FLOAT_EQ(v.minDepth, r.want.minDepth);
        EXPECT_FLOAT_EQ(v.maxDepth, r.want.maxDepth);
    }
}

// A 1280x720 target stretched to 2560x720 (sx 2, sy 1) unless said otherwise.
struct box_case {
    // This is the input to vk_box_decide. The constructor fills it as a presented colour draw of
    // four vertices over the full 1280x720 viewport.
    vk_box_in in{};
    // These are the per-slot scale pairs and sizes the input points at; slot() fills only the
    // first in.slots entries.
    float scales[4][2] = {};
    uint32_t sizes[4][2] = {};
    box_case()
    {
        in.sx = 2.0f;
        in.sy = 1.0f;
        in.stretch_ok = in.has_color = in.presented = 1;
        in.count = 4;
        in.viewport[2] = 1280;
        in.viewport[3] = 720;
        in.tw = 1280;
        in.th = 720;
        in.W = 2560;
        in.H = 720;
        // The input keeps pointers into this object's own arrays, so a copy of a box_case would
        // still read the original's slots. Each check therefore builds its case in place.
        in.slot_scale = scales;
        in.slot_size = sizes;
        // Frame 7 is the value written to the composite frame when a composite is seen. A stored
        // composite frame equal to 7 counts as a composite in this frame.
        in.frame = 7;
    }
    // Appends one texture slot with its scale and size and bumps the slot count. The arrays hold
    // four slots.
    box_case &slot(float sx, float sy, uint32_t w, uint32_t h)
    {
        scales[in.slots][0] = sx;
        scales[in.slots][1] = sy;
        sizes[in.slots][0] = w;
        sizes[in.slots][1] = h;
        in.slots++;
        return *this;
    }
};

TEST(VkBox, DecisionsAndTheCentredBox)
{
    {
        // A 256x256 slot at scale 1 is not the scaled scene, so the draw is boxed. The scale is
        // reset to 1, the 1280-wide target is centred in the 2560 window, and the composite frame
        // is cleared to -1.
        box_case c; // a 1:1 texture: kept in the centred box
        c.slot(1, 1, 256, 256);
        int64_t comp = 7;
        const vk_box_out o = vk_box_decide(&c.in, &comp);
        EXPECT_TRUE(o.applies && o.fullscreen && o.boxed);
        EXPECT_EQ(comp, -1);
        EXPECT_FLOAT_EQ(o.scale.sx, 1.0f);
        EXPECT_FLOAT_EQ(o.scale.sy, 1.0f);
        EXPECT_FLOAT_EQ(o.scale.ox, 640.0f) << "(2560 - 1280) / 2";
        EXPECT_FLOAT_EQ(o.scale.oy, 0.0f);
    }
    {
        // The second slot is scaled 2x1 and has the target's own 1280x720 size, which marks a
        // composite. The box is off, the window-filling scale of 2 stays, and the frame is
        // recorded.
        box_case c; // the scaled scene of the target's size: fills the window
        c.slot(1, 1, 64, 64).slot(2, 1, 1280, 720);
        int64_t comp = -1;
        const vk_box_out o = vk_box_decide(&c.in, &comp);
        EXPECT_TRUE(o.composite);
        EXPECT_FALSE(o.boxed);
        EXPECT_EQ(comp, 7);
        EXPECT_FLOAT_EQ(o.scale.sx, 2.0f);
    }
    {
        box_case c; // one scaled slot of another size: a composite too
        c.slot(2, 1, 640, 360);
        int64_t comp = -1;
        EXPECT_TRUE(vk_box_decide(&c.in, &comp).composite);
    }
    {
        box_case c; // a textureless fade fills the window without recording a composite
        c.in.fade = 1;
        // The fade flag alone is enough here; comp staying at -1 shows that no frame was recorded.
        int64_t comp = -1;
        const vk_box_out o = vk_box_decide(&c.in, &comp);
        EXPECT_FALSE(o.boxed);
        EXPECT_EQ(comp, -1);
    }
    {
        box_case c; // textureless: boxed without a composite this frame, fills after one
        // 6 is an earlier frame than the current 7, so no composite counts in this frame and the
        // draw is boxed. With 7 stored, the same draw fills the window and comp is left unchanged.
        int64_t comp = 6;
        EXPECT_TRUE(vk_box_decide(&c.in, &comp).boxed);
        comp = 7;
        EXPECT_FALSE(vk_box_decide(&c.in, &comp).boxed);
        EXPECT_EQ(comp, 7);
    }
    {
        box_case c; // not a full-screen quad (a 12-vertex draw): boxed
        c.in.count = 12;
        c.slot(2, 1, 1280, 720);
        int64_t comp = 7;
        const vk_box_out o = vk_box_decide(&c.in, &comp);
        EXPECT_TRUE(o.boxed);
        EXPECT_FALSE(o.fullscreen);
    }
    // Each case turns one condition off: a uniform 1.5 scale, a 1.005-to-1 ratio that still counts
    // as uniform, stretching refused, or a draw that is not presented. None of them boxes, applies
    // or touches the stored composite frame, and the scale passes through with no offset.
    struct off {
        float sx, sy;
        uint8_t stretch_ok, presented;
    } offs[] = {{1.5f, 1.5f, 1, 1}, {1.005f, 1.0f, 1, 1}, {2, 1, 0, 1}, {2, 1, 1, 0}};
    for (const off &f : offs) { // uniform scale, TAVO_UI_STRETCH, not presented: no box
        box_case c;
        c.in.sx = f.sx;
        c.in.sy = f.sy;
        c.in.stretch_ok = f.stretch_ok;
        c.in.presented = f.presented;
        int64_t comp = 3;
        const vk_box_out o = vk_box_decide(&c.in, &comp);
        EXPECT_FALSE(o.applies || o.boxed) << f.sx;
        EXPECT_EQ(comp, 3);
        EXPECT_FLOAT_EQ(o.scale.sx, f.sx);
        EXPECT_FLOAT_EQ(o.scale.ox, 0.0f);
    }
}

// Camera matrices built from a view and a perspective projection.
struct camera {
    // Floats 0..11 are a 3x4 view matrix A, 12..27 a 4x4 projection P, and 28..43 their product M.
    // That is 176 bytes in all, the layout vk_camera_check reads.
    float f[44];
    explicit camera(uint32_t seed)
    {
        std::mt19937 g(seed);
        std::uniform_real_distribution<float> d(-3, 3);
        float *A = f, *P = f + 12, *M = f + 28;
        for (int i = 0; i < 12; i++) A[i] = d(g);
        // Near is 0.1 and far is 500. fx varies with the seed (1.2, 2.2 or 3.2), so the seeds
        // differ in more than the random view.
        const float n = 0.1f, fa = 500.0f, fx = 1.2f + seed % 3, fy = 2.1f;
        // This is a row-major projection whose last row is (0, 0, -1, 0), the shape the check
        // demands.
        const float proj[16] = {fx, 0, 0, 0, 0, fy, 0, 0, 0, 0, -(fa + n) / (fa - n), -2 * fa * n / (fa - n),
                                0, 0, -1, 0};
        std::memcpy(P, proj, sizeof proj);
        for (int j = 0; j < 4; j++)
            for (int c = 0; c < 4; c++) {
                // M = P x A, with A extended by a fourth row (0, 0, 0, 1). For column 3 that row
                // adds P[j][3]; for the other columns it adds nothing. The sums are kept in double
                // before rounding to float.
                double s = c == 3 ? P[j * 4 + 3] : 0.0;
                for (int k = 0; k < 3; k++) s += (double)P[j * 4 + k] * A[k * 4 + c];
                M[j * 4 + c] = (float)s;
            }
    }
};

TEST(VkCamera, CheckOnBuiltMatrices)
{
    for (uint32_t seed = 1; seed < 6; seed++) {
        camera c(seed);
        // The buffer is 176 bytes of copied matrices plus a 4-byte valid word. The 0xee fill shows
        // that every byte checked was actually written.
        uint8_t out[180];
        std::memset(out, 0xee, sizeof out);
        ASSERT_TRUE(vk_camera_check(c.f, out)) << seed;
        EXPECT_EQ(std::memcmp(out, c.f, 176), 0);
        uint32_t valid;
        std::memcpy(&valid, out + 176, 4);
        EXPECT_EQ(valid, 1u);
    }
    // Each spoil changes one float of a seed-2 camera: index 33 is M[1][1], 26 and 27 are P[3][2]
    // and P[3][3], 12 is P[0][0], and 17 is P[1][1].
    struct spoil {
        int index;
        float value;
        const char *why;
    } spoils[] = {
        {28 + 5, 0, "product element off"},
        {12 + 14, -0.9f, "projection's last row not (0, 0, -1, 0)"},
        {12 + 15, 0.01f, "projection's last row not (0, 0, -1, 0)"},
        {12 + 0, 0.05f, "P[0][0] below 0.1"},
        {12 + 5, -0.05f, "P[1][1] below 0.1"},
    };
    for (const spoil &s : spoils) {
        camera c(2);
        c.f[s.index] = s.value;
        // A zeroed output whose valid byte must stay 0 shows that a failed check writes nothing
        // there.
        uint8_t out[180] = {};
        EXPECT_FALSE(vk_camera_check(c.f, out)) << s.why;
        EXPECT_EQ(out[176], 0) << "nothing written";
    }
    camera c(3);
    // Index 35 is M[1][3]. A 0.05% change stays within the stated tolerance, and a null output
    // pointer is accepted.
    c.f[28 + 7] *= 1.0005f; // inside 0.001 x (|expected| + 1)
    EXPECT_TRUE(vk_camera_check(c.f, nullptr));
}

// Rows give the NVN vertex format code, whether the table knows it, and the Vulkan format
// expected. Unknown codes, including 0, 49, 62 and 0x1234, fall back to four 32-bit floats with
// the known flag cleared.
TEST(VkVertexFormats, TableSubstitutesAndClasses)
{
    struct row {
        uint32_t code;
        int known;
        VkFormat want;
    } rows[] = {
        {1, 1, VK_FORMAT_R8_UNORM},          {25, 1, VK_FORMAT_R8G8B8_UNORM},
        {37, 1, VK_FORMAT_R8G8B8A8_UNORM},   {46, 1, VK_FORMAT_R32G32B32A32_SFLOAT},
        {44, 1, VK_FORMAT_R16G16B16A16_UINT},   {63, 1, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
        {81, 1, VK_FORMAT_R8_UINT},       {105, 1, VK_FORMAT_A2B10G10R10_SNORM_PACK32},
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT}, {49, 0, VK_FORMAT_R32G32B32A32_SFLOAT},
        {62, 0, VK_FORMAT_R32G32B32A32_SFLOAT}, {0x1234, 0, VK_FORMAT_R32G32B32A32_SFLOAT},
    };
    for (const row &r : rows) {
        // It starts at -1 to prove the flag is written for known and unknown codes alike.
        int known = -1;
        EXPECT_EQ(vk_vfmt_of(r.code, &known), r.want) << r.code;
        EXPECT_EQ(known, r.known) << r.code;
    }
    // Every three-component 8- and 16-bit format the table yields has a
    // four-component substitute of the same kind (same component size).
    for (uint32_t code = 0; code < 128; code++) {
        int known = 0;
        const VkFormat f = vk_vfmt_of(code, &known);
        if (!known || !vk_vfmt_amd_missing(f)) continue;
        const VkFormat s = vk_vfmt_substitute(f);
        const bool eight = f >= 23 && f <= 29;
        EXPECT_TRUE(eight ? (s >= 37 && s <= 43) : (s >= 91 && s <= 97)) << code << " -> " << s;
    }
    EXPECT_EQ(vk_vfmt_substitute(VK_FORMAT_R16G16B16_SFLOAT), VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_EQ(vk_vfmt_substitute(VK_FORMAT_R8G8B8_SNORM), VK_FORMAT_R8G8B8A8_SNORM);
    EXPECT_EQ(vk_vfmt_substitute(VK_FORMAT_R32G32B32_SFLOAT), VK_FORMAT_R32G32B32A32_SFLOAT) << "others: four floats";
    // Four-component formats and 32-bit three-component formats are not flagged, though the latter
    // still has a substitute.
    EXPECT_FALSE(vk_vfmt_amd_missing(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_FALSE(vk_vfmt_amd_missing(VK_FORMAT_R32G32B32_SFLOAT));

    // Each code's attribute class, render-target class and integer flag are checked apart from the
    // vertex table. For example, 62 is unknown there yet counts as integer, and 200 is zero in all
    // three.
    struct cls {
        uint32_t code;
        uint8_t attr, target;
        int integer;
    } classes[] = {{3, 2, 2, 1},  {4, 1, 1, 1},  {27, 2, 0, 0}, {28, 1, 0, 0}, {32, 2, 0, 0},
                   {33, 1, 0, 0}, {62, 2, 2, 1}, {37, 0, 0, 0}, {2, 0, 0, 0},  {63, 0, 0, 0}, {200, 0, 0, 0}};
    for (const cls &c : classes) {
        EXPECT_EQ(vk_vfmt_attr_class(c.code), c.attr) << c.code;
        EXPECT_EQ(vk_target_class(c.code), c.target) << c.code;
        EXPECT_EQ(vk_nvn_format_is_integer(c.code), c.integer) << c.code;
    }
}

// Rows give the NVN draw mode and the table entry expected: whether it is supported, the topology,
// its class, whether primitive restart is allowed, and whether the mode is expanded into a
// triangle list.
TEST(VkDrawModes, TableAndHalfFloats)
{
    struct row {
        uint32_t mode;
        uint8_t supported, cls, restart, expanded;
        VkPrimitiveTopology topo;
    } rows[] = {
        {0, 1, 0, 0, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},     {1, 1, 1, 0, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
        {2, 0, 0, 0, 0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM},       {3, 1, 1, 1, 0, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
        {4, 1, 2, 0, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {5, 1, 2, 1, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
        {6, 1, 2, 0, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},  {7, 1, 2, 0, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {8, 0, 0, 0, 0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM},       {9, 1, 2, 0, 1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {10, 0, 0, 0, 0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM},      {0xffffffffu, 0, 0, 0, 0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM},
    };
    // vk_draw_mode returns a row for every mode here, including 0xffffffff, and the fields of
    // unsupported rows are not compared.
    for (const row &r : rows) {
        const vk_mode_row *m = vk_draw_mode(r.mode);
        EXPECT_EQ(m->supported, r.supported) << r.mode;
        if (!r.supported) continue;
        EXPECT_EQ(m->topology, r.topo) << r.mode;
        EXPECT_EQ(m->topology_class, r.cls) << r.mode;
        EXPECT_EQ(m->restart_ok, r.restart) << r.mode;
        EXPECT_EQ(m->expanded, r.expanded) << r.mode;
    }
    // Single-to-half conversion rounds to nearest even. 65504 is the largest finite half, 65520
    // rounds up to infinity, 1e-8 underflows to zero, and 5.960464e-8 is the smallest subnormal.
    struct half {
        float f;
        uint16_t h;
    } halves[] = {
        {0.0f, 0x0000},      {1.0f, 0x3c00},      {-2.0f, 0xc000},     {0.5f, 0x3800},
        {65504.0f, 0x7bff},  {65520.0f, 0x7c00},  {1e-8f, 0x0000},     {5.960464e-8f, 0x0001},
        {1.0009765625f, 0x3c01},
        {1.00048828125f, 0x3c00},   // halfway: to even
        {1.00146484375f, 0x3c02},   // halfway: to even (up)
        {0.33333334f, 0x3555},
    };
    // 1 + 2^-10 is one unit above 1 (0x3c01). 1 + 2^-11 lies halfway between 0x3c00 and 0x3c01 and
    // goes to the even 0x3c00. 1 + 3 x 2^-11 lies halfway between 0x3c01 and 0x3c02 and goes to
    // the even 0x3c02.
    for (const half &h : halves) EXPECT_EQ(vk_half_of(h.f), h.h) << h.f;
}

// The dynamic state of a draw from the NVN state words.
TEST(VkDrawDynamic, FromStateWords)
{
    // The execution state starts zeroed; only the words the dynamic state reads are set below.
    exec_state s{};
    nvn_depth_stencil_state ds{};
    ds.depth_test = 1;
    ds.depth_write = 1;
    ds.depth_func = 4; // lequal
    ds.stencil_test = 1;
    // The low nibble is the front function and the next nibble the back function.
    ds.stencil_funcs = 0x8 | (3 << 4); // front always (8 is out of range), back equal
    // These are six 4-bit operations packed two to a byte. By the results below, they are front
    // fail 2, front depth-fail 3, front pass 8, back fail 9, back depth-fail 4 and back pass 5.
    const uint32_t ops = 2 | 3 << 4 | 8 << 8 | (9 << 12) | (4 << 16) | (5 << 20);
    ds.stencil_ops[0] = ops & 0xff;
    ds.stencil_ops[1] = ops >> 8 & 0xff;
    ds.stencil_ops[2] = ops >> 16 & 0xff;
    // The depth-stencil and polygon states are copied byte for byte into the state words, 8 and 4
    // bytes respectively.
    std::memcpy(s.depth_stencil_state, &ds, 8);
    const nvn_polygon_state ps{3, 1, 2, 4};
    std::memcpy(s.polygon_state, &ps, 4);
    s.polygon_offset[0] = 2.0f; // slope factor
    s.polygon_offset[1] = 5.0f; // units
    s.polygon_offset[2] = 0.5f; // clamp
    s.stencil_values[EXEC_STENCIL_REF][0] = 7;
    s.stencil_values[EXEC_STENCIL_WRITE_MASK][1] = 0x0f;
    s.stencil_values[EXEC_STENCIL_VALUE_MASK][0] = 0xf0;
    s.primitive_restart = 1;

    // Mode 5 is the strip of the draw-mode table. The second run below, with the first inputs
    // zeroed, turns the depth and stencil tests off.
    vk_dyn_inputs in{1, 1, 1, 5, 0};
    vk_dyn_values v;
    vk_draw_dynamic(&s, &in, &v);
    EXPECT_TRUE(v.depth_test && v.depth_write);
    EXPECT_EQ(v.depth_compare, VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_TRUE(v.stencil_test);
    EXPECT_EQ(v.stencil[0].fail, VK_STENCIL_OP_ZERO) << "NVN operations 2..8 are Vulkan's 1..7";
    EXPECT_EQ(v.stencil[0].depth_fail, VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(v.stencil[0].pass, VK_STENCIL_OP_DECREMENT_AND_WRAP);
    EXPECT_EQ(v.stencil[1].fail, VK_STENCIL_OP_KEEP) << "9 is out of range";
    EXPECT_EQ(v.stencil[1].depth_fail, VK_STENCIL_OP_INCREMENT_AND_CLAMP);
    EXPECT_EQ(v.stencil[0].compare, VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(v.stencil[1].compare, VK_COMPARE_OP_EQUAL);
    EXPECT_EQ(v.stencil[0].reference, 7u);
    EXPECT_EQ(v.stencil[0].compare_mask, 0xf0u);
    EXPECT_EQ(v.stencil[1].write_mask, 0x0fu);
    EXPECT_EQ(v.cull, (VkCullModeFlags)VK_CULL_MODE_FRONT_AND_BACK);
    EXPECT_EQ(v.front_face, VK_FRONT_FACE_CLOCKWISE) << "front face 1 with flip_y 1";
    EXPECT_EQ(v.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    EXPECT_TRUE(v.restart) << "a native strip keeps primitive restart";
    EXPECT_TRUE(v.bias_enable);
    // The state's slope, units and clamp come back reordered as constant (units), clamp, slope.
    EXPECT_FLOAT_EQ(v.bias[0], 5.0f);
    EXPECT_FLOAT_EQ(v.bias[1], 0.5f);
    EXPECT_FLOAT_EQ(v.bias[2], 2.0f);

    // Without attachments the tests are off; a fan never restarts; the
    // other winding; unknown cull words draw everything.
    vk_dyn_inputs none{0, 0, 0, 6, 0};
    // Cull word 7 matches no cull mode, so the draw runs with culling off.
    const nvn_polygon_state ps2{7, 1, 2, 0};
    std::memcpy(s.polygon_state, &ps2, 4);
    vk_draw_dynamic(&s, &none, &v);
    EXPECT_FALSE(v.depth_test || v.depth_write || v.stencil_test);
    EXPECT_EQ(v.depth_compare, VK_COMPARE_OP_ALWAYS);
    EXPECT_FALSE(v.restart);
    EXPECT_EQ(v.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // Front face 1 gives clockwise in the first run and counter-clockwise here, where the inputs
    // differ.
    EXPECT_EQ(v.front_face, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    EXPECT_EQ(v.cull, (VkCullModeFlags)VK_CULL_MODE_NONE);
    EXPECT_FALSE(v.bias_enable);
}

// Instance records whose first word is the answer the test's hook gives;
// the hook also notes which records it was asked about.
struct tint_fixture {
    // The buffer holds records of VK_TINT_INSTANCE_BYTES each, with 0xcd filler after each first
    // word.
    std::vector<uint8_t> records;
    // This lists the indices, counted from the start of records, of each record gold was asked
    // about, in call order.
    std::vector<uint32_t> asked;
    // The hooks are plain functions, so they find the fixture through this pointer. The last
    // fixture built is the one they read, and it must still exist when a split runs.
    static tint_fixture *current;
    static int glow;
    static int on() { return glow; }
    static int gold(const void *record)
    {
        const auto *b = static_cast<const uint8_t *>(record);
        // The record index is the pointer's offset from the fixture's buffer divided by the record
        // size. It therefore counts from the buffer start, not from the draw's first instance.
        current->asked.push_back((uint32_t)((b - current->records.data()) / VK_TINT_INSTANCE_BYTES));
        uint32_t w;
        std::memcpy(&w, b, 4);
        return (int)w;
    }
    static void tint(void *record)
    {
        // These are eight floats the tests recognise by their first and last values, 1.0 and 2.0.
        const float c[8] = {1.0f, 0.8f, 0.2f, 0.5f, 0.1f, 0.1f, 0.0f, 2.0f};
        std::memcpy(record, c, sizeof c);
    }
    explicit tint_fixture(const std::vector<int> &answers) : records(answers.size() * VK_TINT_INSTANCE_BYTES, 0xcd)
    {
        for (size_t i = 0; i < answers.size(); i++) {
            const uint32_t w = (uint32_t)answers[i];
            std::memcpy(&records[i * VK_TINT_INSTANCE_BYTES], &w, 4);
        }
        current = this;
    }
    vk_tint_draw draw(uint32_t first, uint32_t count) const
    {
        vk_tint_draw d{};
        d.first_instance = first;
        d.instance_count = count;
        d.fs_reads_tint = 1;
        // The storage buffer address is the host address of the records, which lets the split read
        // them during the test; its size is the whole buffer.
        d.sb0_address = reinterpret_cast<uint64_t>(records.data());
        d.sb0_size = records.size();
        return d;
    }
};
tint_fixture *tint_fixture::current;
int tint_fixture::glow = 1;
const vk_tint_hooks kTestHooks = {tint_fixture::on, tint_fixture::gold, tint_fixture::tint};

std::vector<vk_tint_run> split(const vk_tint_draw &d, const vk_tint_hooks &h = kTestHooks)
{
    // vk_tint_split fills at most VK_TINT_RUNS_MAX runs and returns the count; every draw must
    // give at least one run.
    vk_tint_run runs[VK_TINT_RUNS_MAX];
    const uint32_t n = vk_tint_split(&d, &h, runs);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, (uint32_t)VK_TINT_RUNS_MAX);
    return std::vector<vk_tint_run>(runs, runs + n);
}

std::string text(const std::vector<vk_tint_run> &runs)
{
    // Renders each run as {first,count,result} so a whole split compares as one string.
    std::string s;
    for (const vk_tint_run &r : runs)
        s += "{" + std::to_string(r.first) + "," + std::to_string(r.count) + "," + std::to_string(r.result) + "}";
    return s;
}

TEST(VkTintSplit, RunsOfLikeInstances)
{
    const struct {
        std::vector<int> answers;
        uint32_t first, count;
        const char *runs;
    } cases[] = {
        {{0, 0, 1, 1, 1, 0}, 0, 6, "{0,2,0}{2,3,1}{5,1,0}"},
        {{1, 1, 0, 1, 0, 0}, 2, 4, "{0,1,0}{1,1,1}{2,2,0}"}, // records from the draw's first instance on
        {{2, 2, 2}, 0, 3, "{0,3,2}"},                       // one run with a nonzero answer keeps it
        {{0, 0, 0, 0}, 0, 4, "{0,4,0}"},
        {{1, 0}, 1, 1, "{0,1,0}"},                          // a single instance is never split
    };
    // In the first case, answers 0 0 1 1 1 0 give runs of two 0s, three 1s and one 0. In the
    // second, the answers from instance 2 on are 0 1 0 0, and run starts are counted from the
    // draw's first instance.
    for (const auto &c : cases) {
        tint_fixture f(c.answers);
        EXPECT_EQ(text(split(f.draw(c.first, c.count))), c.runs) << c.runs;
    }
}

TEST(VkTintSplit, NoSplitWithoutItsConditions)
{
    // The four answers alternate, so any split would show as several runs.
    tint_fixture f({1, 0, 1, 0});
    vk_tint_draw no_tint = f.draw(0, 4);
    no_tint.fs_reads_tint = 0;
    vk_tint_draw small = f.draw(0, 4);
    // The buffer is one byte short of four records.
    small.sb0_size = 4 * VK_TINT_INSTANCE_BYTES - 1;
    // Instances 1..4 need five records, but the buffer holds four.
    vk_tint_draw past = f.draw(1, 4); // the last record lies past the buffer
    vk_tint_draw unbound = f.draw(0, 4);
    unbound.sb0_address = 0;
    for (const vk_tint_draw &d : {no_tint, small, past, unbound}) {
        f.asked.clear();
        // Each failing condition yields the whole draw as one run with result 0, and gold is never
        // called.
        EXPECT_EQ(text(split(d)), "{0," + std::to_string(d.instance_count) + ",0}");
        EXPECT_TRUE(f.asked.empty()) << "records are read only when the split applies";
    }
    tint_fixture::glow = 0;
    EXPECT_EQ(text(split(f.draw(0, 4))), "{0,4,0}") << "glow off";
    tint_fixture::glow = 1;
    // The glow-off call asked about nothing either, so the list cleared in the loop is still
    // empty.
    EXPECT_EQ(f.asked, std::vector<uint32_t>{});
    // The runtime's own hooks: nothing glows, so every draw is one plain run.
    EXPECT_EQ(text(split(f.draw(0, 4), *vk_tint_game_hooks())), "{0,4,0}");
}

TEST(VkTintSplit, SixtyFourRunsAtMost)
{
    // Answers 0 1 0 1 ... make every instance its own run.
    std::vector<int> alternating(65);
    for (size_t i = 0; i < alternating.size(); i++) alternating[i] = (int)(i & 1);
    tint_fixture f(alternating);
    const std::vector<vk_tint_run> runs = split(f.draw(0, 64));
    ASSERT_EQ(runs.size(), 64u);
    for (uint32_t i = 0; i < 64; i++) {
        EXPECT_EQ(runs[i].first, i);
        EXPECT_EQ(runs[i].count, 1u);
        EXPECT_EQ(runs[i].result, (int)(i & 1));
    }
    EXPECT_EQ(text(split(f.draw(0, 65))), "{0,65,0}") << "a 65th run abandons the split";
    // Sixty-four runs whose last one grows stays split.
    std::vector<int> grown_answers(alternating.begin(), alternating.begin() + 64);
    // Indices 63, 64 and 65 all answer 1, so the sixty-fourth run grows to three instances instead
    // of a new run being opened.
    grown_answers.push_back(1);
    grown_answers.push_back(1);
    tint_fixture g(grown_answers);
    const std::vector<vk_tint_run> grown = split(g.draw(0, 66));
    ASSERT_EQ(grown.size(), 64u);
    EXPECT_EQ(text({grown.back()}), "{63,3,1}");
}

TEST(VkTintSplit, TintRecordOnlyForGold)
{
    uint8_t rec[VK_TINT_RECORD_BYTES];
    for (int result : {0, 1, 2}) {
        std::memset(rec, 0x77, sizeof rec);
        // Only result 1 runs the tint hook. Results 0 and 2 come out with the first and last
        // floats zero, not the 0x77 filler.
        vk_tint_record(&kTestHooks, result, rec);
        float c[8];
        std::memcpy(c, rec, sizeof c);
        EXPECT_EQ(c[0], result == 1 ? 1.0f : 0.0f) << result;
        EXPECT_EQ(c[7], result == 1 ? 2.0f : 0.0f) << result;
    }
    std::memset(rec, 0x77, sizeof rec);
    vk_tint_record(vk_tint_game_hooks(), 1, rec);
    for (uint8_t b : rec) EXPECT_EQ(b, 0) << "the game's gold tint leaves the zeroed record";
    // The game's pot hooks all answer 0 here.
    EXPECT_EQ(pot_glow_active(), 0);
    EXPECT_EQ(pot_level_active(), 0);
    EXPECT_EQ(pot_tint(), 0);
    EXPECT_EQ(pot_instance_gold(rec), 0);
}

}  // namespace

namespace {

// The draw's fragment fingerprint against the table's hash of the same
// code bytes, kept for one code address. The stages carry snapshot copies
// (a size and a mark before the bytes), as the program table makes them.
TEST(VkDrawFingerprint, HashOfTheStageKeptPerCodeAddress)
{
    // Each snapshot is a 16-byte header (the size, then an 8-byte mark) followed by the code
    // bytes.
    constexpr size_t kSize = 1024, kHeader = 16;
    std::vector<uint8_t> sa(kHeader + kSize), sb(kHeader + kSize);
    const uint64_t header[2] = {kSize, 0x746f687370616e73ull};
    std::memcpy(sa.data(), header, sizeof header);
    std::memcpy(sb.data(), header, sizeof header);
    uint8_t *a = sa.data() + kHeader, *b = sb.data() + kHeader;
    // The two byte patterns differ, so the two hashes must differ too.
    for (size_t i = 0; i < kSize; i++) a[i] = (uint8_t)(i * 7 + 1), b[i] = (uint8_t)(i * 13 + 5);
    nvn_program pa{}, pb{}, none{};
    // Mask 3 enables stages 0 and 1. Stage 1 carries the fragment code, and only pa and pb have
    // any.
    pa.stage_mask = pb.stage_mask = none.stage_mask = 3;
    pa.stages[1].code = 0x1000;
    pa.stages[1].code_size = (uint32_t)kSize;
    pa.stages[1].snapshot = a;
    pb.stages[1].code = 0x2000;
    pb.stages[1].code_size = (uint32_t)kSize;
    pb.stages[1].snapshot = b;
    // The snapshot size is read back from the header in front of the bytes.
    ASSERT_EQ(nvn_program_snapshot_size(a), kSize);
    const uint64_t fa = vk_fragment_fingerprint(a, kSize), fb = vk_fragment_fingerprint(b, kSize);
    ASSERT_NE(fa, fb);
    EXPECT_EQ(vk_draw_fingerprint(&pa), fa);
    a[100] ^= 0xff;  // the same address: the kept value, no second hash
    EXPECT_EQ(vk_draw_fingerprint(&pa), fa);
    // A new code address is hashed and becomes the current fingerprint, replacing pa's kept value.
    EXPECT_EQ(vk_draw_fingerprint(&pb), fb);
    EXPECT_EQ(vk_draw_fingerprint_current(), fb);
    EXPECT_EQ(vk_draw_fingerprint(&pa), vk_fragment_fingerprint(a, kSize)) << "a new address hashes again";
    EXPECT_EQ(vk_draw_fingerprint(&none), 0u) << "no fragment code";
    // Clearing bit 1 of the mask drops the fragment stage even though its code is set.
    none.stage_mask = 1;
    none.stages[1].code = pb.stages[1].code;
    EXPECT_EQ(vk_draw_fingerprint(&none), 0u) << "no fragment stage";
}

}  // namespace
