// Transform-feedback capture on lavapipe with validation: the demo's colour
// vertex shader, whose control section asks for the position and varying 0,
// draws non-indexed triangles between BEGIN and END; the capture buffer in
// the guest heap must then hold exactly the words this test computes from
// the vertices it drew (position, then colour, per vertex, instance by
// instance), a second draw continues at the advanced offset, the buffer's end
// cuts the capture short, and layouts or draws that cannot be captured print
// their line once and write nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "tests/runtime/nvn/vulkan/gmem_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace {

using vxt::list_writer;

using vdk::kRGBA32F;
constexpr uint32_t kFill = 0xeeeeeeeeu;
constexpr uint32_t kPosition = 7, kVarying0 = 0x20;

// The capture layout a vertex control section carries.
struct layout {
    uint32_t count, stride;
    uint8_t locations[16], components[16];
};

// vs_colour (position from attribute 0, attribute 1 into varying 0) and
// fs_colour, the vertex stage with a control section holding `l`.
struct capture_program : vdk::demo_program {
    uint64_t control = 0;
    explicit capture_program(const layout &l) : demo_program("vs_colour", "fs_colour")
    {
        control = nvt::galloc(4096);
        std::memset(reinterpret_cast<void *>(control), 0, 4096);
        std::memcpy(reinterpret_cast<void *>(control + VK_XFB_CONTROL_AT), &l, sizeof l);
        p.stages[0].control = control;
    }
};

layout position_and_colour(uint32_t stride = 32)
{
    layout l{};
    l.count = 2;
    l.stride = stride;
    l.locations[0] = kPosition;
    l.locations[1] = kVarying0;
    l.components[0] = l.components[1] = 4;
    return l;
}

// Vertex i: position (x, y, 0.25, 1) inside the view, colour (i/8, ...).
std::vector<float> vertices(uint32_t n, float seed)
{
    std::vector<float> v;
    for (uint32_t i = 0; i < n; i++) {
        const float x = -0.9f + 0.3f * (float)(i % 3), y = -0.8f + 0.5f * (float)(i / 3) + seed;
        const float vx[8] = {x, y, 0.25f, 1.0f, (float)i / 8, seed, 1.0f - (float)i / 16, 0.5f};
        v.insert(v.end(), vx, vx + 8);
    }
    return v;
}

class VkXfbGpu : public vdk::exec_test {
protected:
    static void SetUpTestSuite()
    {
        exec_test::SetUpTestSuite();
        gmt::heap_size(16ull << 20);
    }
    void SetUp() override
    {
        exec_test::SetUp();
        target = texs.make(vdk::kRGBA8, 64, 64);
    }

    // A capture buffer of `size` bytes in the heap, with `slack` filled
    // bytes after it that nothing may write.
    uint64_t buffer(uint64_t offset, uint64_t size, uint64_t slack = 256)
    {
        const uint64_t at = gmt::kHeap + offset;
        for (uint64_t o = 0; o < size + slack; o += 4) gmt::poke<uint32_t>(at + o, kFill);
        return at;
    }

    void begin(list_writer &l, const capture_program &cp, uint64_t xfb, uint64_t size)
    {
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({target}, nullptr));
        const float vp[4] = {0, 0, 64, 64};
        l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(vp, 16));
        l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&cp.p});
        const nvn_color_state cs{0, 3, 0, 0};
        l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&cs, 4));
        const uint32_t attribs[2] = {kRGBA32F, kRGBA32F | (16u << 13)};
        l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, vdk::bytes(attribs, sizeof attribs));
        const nvn_vertex_stream_state stream{32, 0};
        l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {1}, vdk::bytes(&stream, sizeof stream));
        const uint64_t range[2] = {xfb, size};
        l.rec(NVN_CMD_BIND_TRANSFORM_FEEDBACK_BUFFERS, {0, 1}, vdk::bytes(range, sizeof range));
        l.rec(NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, {cp.control, 0});
    }

    // Binds the vertices as stream 0; returns them.
    std::vector<float> feed(list_writer &l, uint32_t n, float seed)
    {
        const std::vector<float> v = vertices(n, seed);
        const uint64_t vb = nvt::galloc(v.size() * 4);
        std::memcpy(reinterpret_cast<void *>(vb), v.data(), v.size() * 4);
        const uint64_t range[2] = {vb, v.size() * 4};
        l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(range, sizeof range));
        return v;
    }

    static void run(list_writer &l)
    {
        l.rec(NVN_CMD_END_TRANSFORM_FEEDBACK, {0, 0});
        l.end();
        backend_execute(l.first());
        renderer_flush();
    }

    // Compares the words at `at` with `want`, then `fill_words` of fill.
    static void expect_words(uint64_t at, const std::vector<uint32_t> &want, uint32_t fill_words, const char *what)
    {
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_EQ(gmt::peek<uint32_t>(at + 4 * i), want[i]) << what << ": word " << i;
        for (uint32_t i = 0; i < fill_words; i++)
            ASSERT_EQ(gmt::peek<uint32_t>(at + 4 * (want.size() + i)), kFill) << what << ": past the capture, word " << i;
    }

    vdk::textures texs;
    nvn_texture *target = nullptr;
};

// The words a capture of vertices [first, first + count) of `v` writes,
// instance after instance: position then colour, as float bits.
std::vector<uint32_t> captured(const std::vector<float> &v, uint32_t first, uint32_t count, uint32_t instances)
{
    std::vector<uint32_t> out;
    for (uint32_t k = 0; k < instances; k++)
        for (uint32_t i = first; i < first + count; i++)
            for (int c = 0; c < 8; c++) {
                uint32_t w;
                std::memcpy(&w, &v[8 * i + c], 4);
                out.push_back(w);
            }
    return out;
}

TEST_F(VkXfbGpu, TwoDrawsCaptureOneAfterTheOther)
{
    capture_program cp(position_and_colour());
    const uint64_t xfb = buffer(0x10000, 4096);
    list_writer l;
    begin(l, cp, xfb, 4096);
    const std::vector<float> a = feed(l, 6, 0.0f);
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    const std::vector<float> b = feed(l, 3, 0.25f);
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    const uint64_t draws = vk_draws_total();
    run(l);
    EXPECT_EQ(vk_draws_total(), draws + 2);
    EXPECT_EQ(g_exec.xfb_offset, 9u * 32) << "the offset advances by what each draw captured";
    std::vector<uint32_t> want = captured(a, 0, 6, 1);
    const std::vector<uint32_t> second = captured(b, 0, 3, 1);
    want.insert(want.end(), second.begin(), second.end());
    expect_words(xfb, want, 64, "two draws");
    if (vk_gmem_import_buffer()) {
        EXPECT_GE(vk_mirror_count(), 1u) << "later draws read the captured vertices from device memory";
    }
}

TEST_F(VkXfbGpu, InstancesAndFirstVertex)
{
    capture_program cp(position_and_colour());
    const uint64_t xfb = buffer(0x20000, 4096);
    list_writer l;
    begin(l, cp, xfb, 4096);
    const std::vector<float> v = feed(l, 6, 0.5f);
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 2, 3, 1, 2}); // vertices 2..4, instances 1 and 2
    g_debug_frame = 1;
    testing::internal::CaptureStderr();
    run(l);
    const std::string err = testing::internal::GetCapturedStderr();
    g_debug_frame = 0;
    EXPECT_EQ(g_exec.xfb_offset, 2u * 3 * 32);
    // A debug frame names the capture.
    char line[128];
    std::snprintf(line, sizeof line, "[xfb] vs %llx -> %llx (+192 bytes, 3 x 2, stride 32)\n",
                  (unsigned long long)cp.p.stages[0].code, (unsigned long long)xfb);
    EXPECT_EQ(vxt::count(err, line), 1) << line << err;
    expect_words(xfb, captured(v, 2, 3, 2), 64, "instanced");
}

TEST_F(VkXfbGpu, TheBufferEndCutsTheCaptureShort)
{
    capture_program cp(position_and_colour());
    const uint64_t xfb = buffer(0x30000, 4 * 32);
    list_writer l;
    begin(l, cp, xfb, 4 * 32);
    const std::vector<float> v = feed(l, 6, 0.0f);
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    run(l);
    EXPECT_EQ(g_exec.xfb_offset, 6u * 32) << "the offset counts the whole draw";
    expect_words(xfb, captured(v, 0, 4, 1), 64, "cut at the end");
}

// Two triangles whose captured vertices (position, colour: the layout of
// the input) feed a second draw into another target after END: both
// targets show the same picture.
TEST_F(VkXfbGpu, ALaterDrawReadsTheCapture)
{
    capture_program cp(position_and_colour());
    const uint64_t xfb = buffer(0x50000, 4096);
    const float quad[6][8] = {
        {-0.5f, -0.5f, 0.5f, 1, 1, 0, 0, 1}, {0.5f, -0.5f, 0.5f, 1, 0, 1, 0, 1}, {0.5f, 0.5f, 0.5f, 1, 0, 0, 1, 1},
        {-0.5f, -0.5f, 0.5f, 1, 1, 0, 0, 1}, {0.5f, 0.5f, 0.5f, 1, 0, 0, 1, 1}, {-0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 1},
    };
    const uint64_t vb = nvt::galloc(sizeof quad);
    std::memcpy(reinterpret_cast<void *>(vb), quad, sizeof quad);
    nvn_texture *second = texs.make(vdk::kRGBA8, 64, 64);
    const float clear[4] = {0.1f, 0.2f, 0.3f, 0.0f}; // the quad is opaque
    list_writer l;
    begin(l, cp, xfb, 4096);
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, vdk::bytes(clear, 16));
    const uint64_t from_guest[2] = {vb, sizeof quad};
    l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(from_guest, 16));
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.rec(NVN_CMD_END_TRANSFORM_FEEDBACK, {0, 0});
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({second}, nullptr));
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, vdk::bytes(clear, 16));
    const uint64_t from_capture[2] = {xfb, sizeof quad};
    l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(from_capture, 16));
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    l.end();
    backend_execute(l.first());
    renderer_flush();
    const std::vector<uint8_t> a = vdk::read_rgba8(target), b = vdk::read_rgba8(second);
    ASSERT_EQ(a.size(), 64u * 64 * 4);
    ASSERT_EQ(a, b) << "the capture holds the vertices as drawn";
    int covered = 0;
    for (size_t i = 0; i < a.size(); i += 4) covered += a[i + 3] == 255;
    EXPECT_EQ(covered, 32 * 32) << "the quad covers the middle half of each axis";
}

// A stride too small for the components, an indexed draw and a strip: each
// draws, writes no capture word, and prints its line once.
TEST_F(VkXfbGpu, RefusedCapturesPrintOnceAndWriteNothing)
{
    const struct {
        layout l;
        uint32_t slot; // where its buffer lies
        bool indexed;
        uint32_t mode;
        const char *line;
    } cases[] = {
        {position_and_colour(20), 4, false, 4, "[xfb] unsupported capture layout: 2 varyings, stride 20 (vs %llx)\n"},
        {position_and_colour(), 5, true, 4, "[xfb] capture of an indexed draw, mode 4: not emulated\n"},
        {position_and_colour(), 6, false, 5, "[xfb] capture of an array draw, mode 5: not emulated\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        capture_program cp(c.l);
        const uint64_t xfb = buffer(0x40000 + 0x1000 * c.slot, 1024);
        list_writer l;
        begin(l, cp, xfb, 1024);
        feed(l, 6, 0.0f);
        const uint64_t ib = nvt::galloc(8);
        const uint8_t idx[6] = {0, 1, 2, 3, 4, 5};
        std::memcpy(reinterpret_cast<void *>(ib), idx, sizeof idx);
        for (int i = 0; i < 2; i++) {
            if (c.indexed)
                l.rec(NVN_CMD_DRAW_ELEMENTS, {c.mode, 0, 6, ib, 0, 0, 1});
            else
                l.rec(NVN_CMD_DRAW_ARRAYS, {c.mode, 0, 6});
        }
        const uint64_t draws = vk_draws_total();
        testing::internal::CaptureStderr();
        run(l);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vk_draws_total(), draws + 2) << "the draws are drawn, without capture";
        char line[160];
        std::snprintf(line, sizeof line, c.line, (unsigned long long)cp.p.stages[0].code);
        EXPECT_EQ(vxt::count(err, line), 1) << err;
        EXPECT_EQ(vxt::count(err, "[xfb] "), 1) << err;
        EXPECT_EQ(g_exec.xfb_offset, 0u);
        expect_words(xfb, {}, 256, "refused");
    }
}

// The same captures through the staging snapshot: the words reach guest
// memory by the write-back, and the later draw reads them from there.
TEST(VkXfbSwitches, StagingCapturesTheSameWords)
{
    if (vkt::is_child()) GTEST_SKIP();
    const auto r = vkt::run_self("VkXfbGpu.TwoDraws*:VkXfbGpu.Instances*:VkXfbGpu.TheBufferEnd*:VkXfbGpu.ALaterDraw*",
                                 {{"TOLVENAR_VK_NO_GMEM", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 4 tests"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("[gmem] staging fallback"), std::string::npos) << r.err;
}

TEST(VkXfbLayout, CapturedLayoutsAndRefusals)
{
    const uint8_t loc[16] = {7, 0x20, 0x21}, comp[16] = {4, 3, 1};
    auto make = [&](uint32_t n, uint32_t stride) {
        std::vector<uint8_t> b(VK_XFB_CONTROL_BYTES);
        std::memcpy(&b[0], &n, 4);
        std::memcpy(&b[4], &stride, 4);
        std::memcpy(&b[8], loc, 16);
        std::memcpy(&b[24], comp, 16);
        return b;
    };
    const struct {
        uint32_t n, stride;
        uint8_t active, geometry, indexed;
        uint32_t mode;
        uint64_t buffer;
        bool control;
        int want;
    } cases[] = {
        {3, 32, 1, 0, 0, 4, 0x7240001000ull, true, VK_XFB_CAPTURE},
        {3, 36, 1, 0, 0, 0, 0x7240001000ull, true, VK_XFB_CAPTURE},   // more stride than words: fine
        {3, 32, 1, 0, 0, 1, 0x7240001000ull, true, VK_XFB_CAPTURE},
        {3, 28, 1, 0, 0, 4, 0x7240001000ull, true, VK_XFB_BAD_LAYOUT}, // 8 words do not fit in 28 bytes
        {3, 34, 1, 0, 0, 4, 0x7240001000ull, true, VK_XFB_BAD_LAYOUT}, // not a multiple of 4
        {0, 32, 1, 0, 0, 4, 0x7240001000ull, true, VK_XFB_BAD_LAYOUT},
        {17, 256, 1, 0, 0, 4, 0x7240001000ull, true, VK_XFB_BAD_LAYOUT},
        {3, 0x10000, 1, 0, 0, 4, 0x7240001000ull, true, VK_XFB_BAD_LAYOUT}, // past the options' 16 bits
        {3, 32, 1, 0, 1, 4, 0x7240001000ull, true, VK_XFB_NOT_EMULATED},
        {3, 32, 1, 0, 0, 5, 0x7240001000ull, true, VK_XFB_NOT_EMULATED},
        {3, 32, 1, 0, 0, 4, 0x7240001000ull, false, VK_XFB_OFF},        // no control section
        {3, 32, 0, 0, 0, 4, 0x7240001000ull, true, VK_XFB_OFF},         // not active
        {3, 32, 1, 1, 0, 4, 0x7240001000ull, true, VK_XFB_OFF},         // a geometry stage
        {3, 32, 1, 0, 0, 4, 0x723ffff000ull, true, VK_XFB_OFF},         // below the heap
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> b = make(c.n, c.stride);
        vk_xfb_in in{c.active, c.buffer, c.geometry, c.indexed, c.mode, c.control ? b.data() : nullptr};
        maxwell_options vs{};
        const int got = vk_xfb_layout(&in, &vs);
        EXPECT_EQ(got, c.want) << c.n << " " << c.stride << " mode " << c.mode;
        if (got == VK_XFB_CAPTURE) {
            EXPECT_EQ(vs.xfb_count, c.n);
            EXPECT_EQ(vs.xfb_stride, c.stride);
            EXPECT_EQ(std::memcmp(vs.xfb_varyings, loc, 3), 0);
            EXPECT_EQ(std::memcmp(vs.xfb_components, comp, 3), 0);
        } else {
            EXPECT_EQ(vs.xfb_count, 0) << "no capture asked of the translation";
        }
    }
}

TEST(VkXfbLayout, CaptureRecord)
{
    vk_xfb_capture c;
    // 100 bytes into a 1000-byte buffer 64 KiB into the heap: 10 vertices x 3 instances x 16 bytes.
    vk_xfb_capture_of(0x7240010000ull, 1000, 100, 5, 10, 2, 3, 16, 1ull << 27, &c);
    EXPECT_EQ(c.record[0], (0x10000u + 100) / 4);
    EXPECT_EQ(c.record[1], 2u);
    EXPECT_EQ(c.record[2], 10u);
    EXPECT_EQ(c.record[3], 5u);
    EXPECT_EQ(c.record[4], (0x10000u + 1000) / 4);
    for (int i = 5; i < 8; i++) EXPECT_EQ(c.record[i], 0u);
    EXPECT_EQ(c.bytes, 480u);
    EXPECT_EQ(c.address, 0x7240010000ull + 100);
    EXPECT_EQ(c.size, 480u);
    // Cut at the buffer end; at or past it nothing is written.
    vk_xfb_capture_of(0x7240010000ull, 300, 100, 0, 10, 0, 3, 16, 1ull << 27, &c);
    EXPECT_EQ(c.size, 200u);
    EXPECT_EQ(c.bytes, 480u);
    vk_xfb_capture_of(0x7240010000ull, 300, 300, 0, 10, 0, 3, 16, 1ull << 27, &c);
    EXPECT_EQ(c.size, 0u);
    // The end never lies past what the bound guest-memory buffer covers.
    vk_xfb_capture_of(0x7240010000ull, 1ull << 30, 0, 0, 10, 0, 1, 16, 1ull << 27, &c);
    EXPECT_EQ(c.record[4], (1u << 27) / 4);
    // A write position past the bound buffer (or wrapping past 2^34) captures nothing.
    for (uint64_t at : {0x7240000000ull + (1ull << 27), 0x7240000000ull + (1ull << 34) + 0x100}) {
        vk_xfb_capture_of(at, 4096, 0, 0, 10, 0, 1, 16, 1ull << 27, &c);
        EXPECT_EQ(c.record[4], 0u) << std::hex << at;
        EXPECT_EQ(c.size, 0u) << std::hex << at;
        EXPECT_EQ(c.bytes, 160u) << "the offset still advances";
    }
    // Write flags: the capture counts as the vertex stage's write.
    EXPECT_EQ(vk_stage_write_flags(0, 0, 0, 1), 8u);
    EXPECT_EQ(vk_stage_write_flags(1, 1, 1, 0), 8u | 64u | 128u);
    EXPECT_EQ(vk_stage_write_flags(0, 0, 0, 0), 0u);
}

}  // namespace
