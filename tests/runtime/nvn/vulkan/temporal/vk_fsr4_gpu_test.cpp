// Recording FSR 4 upscales on lavapipe (validation and synchronization
// validation on), with images in the formats and sizes of the temporal path
// (colour RGBA8, depth R32F, motion RG16F, output RGBA8; transfer usage added
// to the inputs so that the test can fill them).
//
// With the real pellum_fsr4 and the library tests' synthetic Lite model:
// twenty frames with size, model, reset, jitter and sharpness changes, each
// output equal to the model's CPU prediction, each rebuild announced by its
// two lines and discarding the history in its own frame.
//
// With the logging stand-in library (fsr4_lib_fixture.cpp), each in a child
// process: a replaced context is destroyed only once its last dispatch's
// submission has completed; the ninth dispatch into one recording is refused
// at once; a null create is tried again; failed prepare and dispatch turn
// FSR 4 off; a render larger than the output skips only its frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "shared/fsr4_models.h"
#include "tests/runtime/nvn/vulkan/temporal/temporal_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/fsr4_fixture.h"

namespace {

namespace fx = fsr4_fixture;

using tkit::scene;
using tkit::scene_for;
using tkit::timage;

// ---- frames ----------------------------------------------------------------------

// The inputs of frame f at render pixel (x, y). Colours stay small so that
// the model's history sum stays below 1 in the 8-bit output.
uint8_t color_r(uint32_t x, uint32_t y, int f) { return (uint8_t)(((x + 2 * y + (uint32_t)f) % 4) * 3); }
float depth_of(uint32_t x) { return (float)(x % 8) / 8.0f; }
float motion_x(uint32_t x) { return (float)(x % 4) * 0.125f; }
float motion_y(uint32_t y) { return (float)(y % 4) * 0.0625f; }

uint16_t half_of(float v)
{
    _Float16 h = (_Float16)v;
    uint16_t bits;
    std::memcpy(&bits, &h, 2);
    return bits;
}

void copy_in(VkCommandBuffer cb, timage *t, const void *data, uint64_t size)
{
    vk_transient_alloc st{};
    vk_transient_copy(&st, data, size, 16);
    VkBufferImageCopy r{};
    r.bufferOffset = st.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {t->b.width, t->b.height, 1};
    q_vkCmdCopyBufferToImage(cb, st.buffer, t->b.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

void upload(VkCommandBuffer cb, scene &s, int frame)
{
    tkit::init_layouts(cb, s);
    std::vector<uint8_t> col((size_t)s.rw * s.rh * 4);
    std::vector<float> dep((size_t)s.rw * s.rh);
    std::vector<uint16_t> mot((size_t)s.rw * s.rh * 2);
    for (uint32_t y = 0; y < s.rh; y++)
        for (uint32_t x = 0; x < s.rw; x++) {
            const size_t i = (size_t)y * s.rw + x;
            col[4 * i] = color_r(x, y, frame);
            col[4 * i + 1] = col[4 * i + 2] = 0;
            col[4 * i + 3] = 255;
            dep[i] = depth_of(x);
            mot[2 * i] = half_of(motion_x(x));
            mot[2 * i + 1] = half_of(motion_y(y));
        }
    copy_in(cb, s.color, col.data(), col.size());
    copy_in(cb, s.depth, dep.data(), dep.size() * 4);
    copy_in(cb, s.motion, mot.data(), mot.size() * 2);
}

// What the temporal path puts into the description.
DispatchDesc desc_for(const scene &s, VkCommandBuffer cb)
{
    DispatchDesc d{};
    d.command_buffer = cb;
    d.color_image = s.color->b.image, d.color_view = s.color->view;
    d.render_width = s.rw, d.render_height = s.rh;
    d.depth_image = s.depth->b.image, d.depth_view = s.depth->view;
    d.depth_width = s.rw, d.depth_height = s.rh;
    d.motion_image = s.motion->b.image, d.motion_view = s.motion->view;
    d.motion_width = s.rw, d.motion_height = s.rh;
    d.output_image = s.output->b.image, d.output_view = s.output->view;
    d.output_width = s.ow, d.output_height = s.oh;
    d.sharpness = 0.3f;
    return d;
}

struct frame_spec {
    uint32_t rw, rh, ow, oh;
    float jx, jy;
    uint32_t reset, model;
    float sharpness;
};

struct frame_result {
    bool ok = false;
    std::string log;
    std::vector<uint8_t> rgba;
};

frame_result run_frame(const frame_spec &f, int frame)
{
    scene &s = scene_for(f.rw, f.rh, f.ow, f.oh);
    VkCommandBuffer cb = vk_cmd();
    upload(cb, s, frame);
    vk_full_barrier(cb);
    vkq_drain();
    DispatchDesc d = desc_for(s, cb);
    d.jitter_x = f.jx, d.jitter_y = f.jy;
    d.reset = f.reset, d.model = f.model, d.sharpness = f.sharpness;
    frame_result r;
    testing::internal::CaptureStderr();
    r.ok = fsr4_record(&d);
    r.log = testing::internal::GetCapturedStderr();
    vk_full_barrier(cb);
    const uint64_t size = (uint64_t)s.ow * s.oh * 4;
    vk_transient_alloc rb{};
    vk_readback(&rb, size);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {s.ow, s.oh, 1};
    q_vkCmdCopyImageToBuffer(cb, s.output->b.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    renderer_flush();
    const uint8_t *p = static_cast<const uint8_t *>(rb.mapped) + rb.offset;
    r.rgba.assign(p, p + size);
    return r;
}

// ---- the model's prediction ----------------------------------------------------

// The history the fixture's postpass keeps per output pixel.
struct history {
    std::vector<float> count, sum;
    void clear(uint32_t w, uint32_t h) { count.assign((size_t)w * h, 0), sum.assign((size_t)w * h, 0); }
};

int unorm8(float v) { return (int)std::lround(std::fmin(1.0f, std::fmax(0.0f, v)) * 255.0f); }

// Row 0 holds the passes' record up to pixel 25; every other pixel is
// (colour + frames seen, depth, motion x + y, colour summed over the history),
// scaled by the sharpening strength when sharpening ran.
int check_image(const frame_spec &f, int frame, history &h, const std::vector<uint8_t> &px)
{
    const float strength = f.sharpness > 0 ? std::exp2(2.0f * std::fmin(1.0f, f.sharpness) - 2.0f) : 1.0f;
    int bad = 0;
    for (uint32_t y = 0; y < f.oh; y++)
        for (uint32_t x = 0; x < f.ow; x++) {
            const size_t i = (size_t)y * f.ow + x;
            const uint32_t rx = x * f.rw / f.ow, ry = y * f.rh / f.oh;
            const float c = (float)color_r(rx, ry, frame) / 255.0f;
            h.count[i] += 1.0f;
            h.sum[i] += c;
            if (y == 0 && x < 26) continue;
            const float want[4] = {c + h.count[i], depth_of(rx), motion_x(rx) + motion_y(ry), h.sum[i]};
            for (int k = 0; k < 4; k++) {
                const int w = unorm8(want[k] * strength), got = px[4 * i + k];
                if (std::abs(got - w) > 1 && bad++ < 6)
                    ADD_FAILURE() << "frame " << frame << " pixel " << x << "," << y << "[" << k << "] " << got
                                  << " want " << w;
            }
        }
    return bad;
}

// ---- the real library ------------------------------------------------------------

struct RealLibrary : testing::Test {
    static tavo_test::TempDir *models;
    static void SetUpTestSuite()
    {
        if (vkt::is_child()) return;
        models = new tavo_test::TempDir;
        ASSERT_EQ(fx::write_lite(models->path, {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"}), "");
        setenv("PELLUM_FSR4_LIBRARY", (tavo_test::package_dir() + "/build/" PELLUM_FSR4_LIBRARY_NAME).c_str(), 1);
        setenv("PELLUM_FSR4_ASSET_DIR", models->path.c_str(), 1);
        vkt::device_up();
    }
    static void TearDownTestSuite()
    {
        delete models;
        models = nullptr;
    }
    void SetUp() override
    {
        if (vkt::is_child()) GTEST_SKIP();
    }
};
tavo_test::TempDir *RealLibrary::models;

std::string rebuild_lines(int initial, int size, int model, uint32_t w0, uint32_t h0, uint32_t w, uint32_t h, bool ultra)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "[fsr4-reset] context rebuild: initial=%d output-size=%d model=%d; %ux%u -> %ux%u\n"
                  "[fsr4] Lite INT8 %ux%u, %s model\n",
                  initial, size, model, w0, h0, w, h, w, h, ultra ? "ultra" : "standard");
    return buf;
}

TEST_F(RealLibrary, TwentyFramesFollowTheModel)
{
    std::vector<frame_spec> frames;
    for (int i = 0; i < 20; i++) {
        // Jitters chosen away from halfway between two 8-bit steps.
        frame_spec f{40, 24, 64, 40, 0.14f * (float)(i % 3), 0.2f + 0.4f * (float)(i % 2), i == 3 || i == 9, 0,
                     (i % 3 == 1) ? 0.3f : 0.0f};
        if (i >= 6 && i < 16) f.rw = 48, f.rh = 32, f.ow = 72, f.oh = 48;   // a new output size
        if (i >= 12 && i < 16) f.model = 1;                                 // the "ultra" weights
        if (i >= 16) f.rw = 64, f.rh = 40;                                  // back, render equal to output
        frames.push_back(f);
    }
    // Frame -> the lines it prints.
    std::map<int, std::string> lines = {
        {0, "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready\n" + rebuild_lines(1, 1, 0, 0, 0, 64, 40, false)},
        {6, rebuild_lines(0, 1, 0, 64, 40, 72, 48, false)},
        {12, rebuild_lines(0, 0, 1, 72, 48, 72, 48, true)},
        {16, rebuild_lines(0, 1, 1, 72, 48, 64, 40, false)},
    };
    history h;
    for (int i = 0; i < (int)frames.size(); i++) {
        const frame_spec &f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        frame_result r = run_frame(f, i);
        ASSERT_TRUE(r.ok) << r.log;
        EXPECT_EQ(r.log, lines.count(i) ? lines[i] : "");
        const bool rebuilt = lines.count(i) != 0;
        if (rebuilt || f.reset) h.clear(f.ow, f.oh);
        // The record's reset word (pixel 10, blue) and jitter (pixel 7, blue and alpha).
        EXPECT_EQ(r.rgba[4 * 10 + 2], rebuilt || f.reset ? 255 : 0);
        EXPECT_EQ(r.rgba[4 * 7 + 2], unorm8(f.jx));
        EXPECT_EQ(r.rgba[4 * 7 + 3], unorm8(f.jy));
        EXPECT_EQ(check_image(f, i, h, r.rgba), 0);
        if (HasFailure()) break;
    }
    vkt::expect_validation_clean();
}

// ---- the logging stand-in, one child per case ------------------------------------------------

// Each child records into the frame's command buffer with the description of
// a 40x24 -> 64x40 frame, its sizes replaced as asked (the stand-in reads no
// image).
bool record(uint32_t ow = 64, uint32_t oh = 40, uint32_t model = 0, uint32_t rw = 40, uint32_t rh = 24)
{
    vkq_drain();
    DispatchDesc d = desc_for(scene_for(40, 24, 64, 40), vk_cmd());
    d.render_width = d.depth_width = d.motion_width = rw;
    d.render_height = d.depth_height = d.motion_height = rh;
    d.output_width = ow, d.output_height = oh;
    d.model = model;
    return fsr4_record(&d);
}

std::vector<std::string> fixture_lines(const std::string &log, const std::string &prefix = "[fixture] ")
{
    return tavo_test::lines_with(log, prefix);
}

TEST(Fsr4StandInChild, Retirement)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by Fsr4StandIn";
    vkt::device_up();
    testing::internal::CaptureStderr();
    const uint64_t first = vk_pending_seq();
    ASSERT_TRUE(record(64, 40));
    ASSERT_TRUE(record(72, 48));   // context 1 replaced while its dispatch is unsubmitted
    ASSERT_TRUE(record(72, 48));
    const std::string before_submit = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fixture_lines(before_submit, "[fixture] destroy"), std::vector<std::string>{}) << before_submit;
    renderer_flush();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(record(72, 48));
    ASSERT_TRUE(record(64, 40, 1));   // context 2 replaced; its last dispatch is the one just made
    renderer_flush();
    ASSERT_TRUE(record(64, 40, 1));
    const std::string after = testing::internal::GetCapturedStderr();
    char want1[96], want2[96];
    std::snprintf(want1, sizeof want1, "[fixture] destroy 1 last %llu", (unsigned long long)first);
    std::snprintf(want2, sizeof want2, "[fixture] destroy 2 last %llu", (unsigned long long)first + 1);
    const std::vector<std::string> destroyed = fixture_lines(after, "[fixture] destroy");
    ASSERT_EQ(destroyed.size(), 2u) << after;
    EXPECT_EQ(destroyed[0].rfind(want1, 0), 0u) << destroyed[0];
    EXPECT_EQ(destroyed[1].rfind(want2, 0), 0u) << destroyed[1];
    for (const std::string &line : destroyed) {
        unsigned long long last = 0, completed = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[fixture] destroy %*d last %llu completed %llu", &last, &completed), 2);
        EXPECT_GE(completed, last) << line;
    }
    renderer_flush();
    vkt::expect_validation_clean();
}

TEST(Fsr4StandInChild, EightDispatchesPerRecording)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by Fsr4StandIn";
    vkt::device_up();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; i++) EXPECT_TRUE(record()) << i;
    EXPECT_FALSE(record());   // the first dispatch is still in this recording
    renderer_submit();
    EXPECT_TRUE(record());    // waits for that submission instead
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fixture_lines(log, "[fixture] dispatch").size(), 9u) << log;
    renderer_flush();
}

TEST(Fsr4StandInChild, NullCreateIsTriedAgain)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by Fsr4StandIn";
    vkt::device_up();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(record());
    EXPECT_TRUE(record());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fixture_lines(log, "[fsr4"),
              (std::vector<std::string>{
                  "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready",
                  "[fsr4-reset] context rebuild: initial=1 output-size=1 model=0; 0x0 -> 64x40",
                  "[fsr4-reset] context rebuild: initial=1 output-size=1 model=0; 0x0 -> 64x40",
                  "[fsr4] Lite INT8 64x40, standard model",
              }));
    EXPECT_EQ(fixture_lines(log), (std::vector<std::string>{"[fixture] create null", "[fixture] create 1",
                                                            "[fixture] prepare 1 64x40 model 0",
                                                            "[fixture] dispatch 1 seq " +
                                                                std::to_string(vk_pending_seq()) + " reset 1"}));
    renderer_flush();
}

TEST(Fsr4StandInChild, FailuresAreFinal)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by Fsr4StandIn";
    vkt::device_up();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(record());
    EXPECT_FALSE(record());
    EXPECT_FALSE(fsr4_available());
    const std::string log = testing::internal::GetCapturedStderr();
    const char *want = std::getenv("FSR4_FIXTURE_PREPARE_FAIL") ? "[fsr4] pipeline build failed: fixture prepare refused"
                                                                 : "[fsr4] dispatch failed: fixture dispatch refused";
    // The ready line first, the failure once and last.
    std::vector<std::string> lines = fixture_lines(log, "[fsr4] ");
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_EQ(lines.front(), "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready");
    EXPECT_EQ(lines.back(), want);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1);
    // A context that failed to prepare is destroyed at once; it never ran.
    if (std::getenv("FSR4_FIXTURE_PREPARE_FAIL")) {
        EXPECT_EQ(fixture_lines(log, "[fixture] destroy").size(), 1u) << log;
    }
}

TEST(Fsr4StandInChild, RenderAboveOutputSkipsOnlyItsFrame)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by Fsr4StandIn";
    vkt::device_up();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(record(64, 40, 0, 65, 40));
    EXPECT_FALSE(record(64, 40, 0, 65, 40));
    EXPECT_FALSE(record(64, 40, 0, 64, 41));
    EXPECT_FALSE(record(3841, 40, 0, 40, 24));
    EXPECT_FALSE(record(64, 40, 0, 0, 24));
    EXPECT_TRUE(record(64, 40, 0, 64, 40));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fixture_lines(log, "[fsr4] "),
              (std::vector<std::string>{
                  "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready",
                  "[fsr4] render 65x40 does not fit output 64x40; spatial scaling for now",
                  "[fsr4] render 64x41 does not fit output 64x40; spatial scaling for now",
                  "[fsr4] render 0x24 does not fit output 64x40; spatial scaling for now",
                  "[fsr4] Lite INT8 64x40, standard model",
              }));
    EXPECT_EQ(fixture_lines(log, "[fixture] dispatch").size(), 1u) << log;
    renderer_flush();
}

TEST(Fsr4StandIn, EachCaseInItsOwnProcess)
{
    if (vkt::is_child()) GTEST_SKIP();
    tavo_test::TempDir weights;
    for (const char *tier : {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"}) {
        ASSERT_EQ(tavo_test::run({"/bin/mkdir", "-p", weights.path + "/lite/" + std::string(tier)}).exit_code, 0);
        ASSERT_TRUE(tavo_test::write_file(weights.path + "/lite/" + tier + "/initializer.bin",
                                          std::string(FSR4_LITE_WEIGHT_BYTES, 'w')));
    }
    const char *fixtures = std::getenv("TAVO_FSR4_FIXTURES");
    const std::map<std::string, std::string> base = {
        {"PELLUM_FSR4_LIBRARY", std::string(fixtures ? fixtures : "") + "/logging/pellum_fsr4.so"},
        {"PELLUM_FSR4_ASSET_DIR", weights.path}};
    struct Case {
        const char *filter;
        const char *switch_name;
    } cases[] = {{"Retirement", nullptr},
                 {"EightDispatchesPerRecording", nullptr},
                 {"NullCreateIsTriedAgain", "FSR4_FIXTURE_CREATE_NULL"},
                 {"FailuresAreFinal", "FSR4_FIXTURE_PREPARE_FAIL"},
                 {"FailuresAreFinal", "FSR4_FIXTURE_DISPATCH_FAIL"},
                 {"RenderAboveOutputSkipsOnlyItsFrame", nullptr}};
    for (const Case &c : cases) {
        std::map<std::string, std::string> env = base;
        if (c.switch_name) env[c.switch_name] = "1";
        const tavo_test::RunResult r = vkt::run_self(std::string("Fsr4StandInChild.") + c.filter, env);
        EXPECT_EQ(r.exit_code, 0) << c.filter << " " << (c.switch_name ? c.switch_name : "") << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

}  // namespace
