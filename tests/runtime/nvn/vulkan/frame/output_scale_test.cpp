// Output scale as a table of windows and settings, the dynamic-resolution
// controller driven by synthetic frame and GPU times, and the SMAA tables
// and shader library compared byte for byte with the SMAA sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/nvn/vulkan/pipelines/smaa_data.h"
#include "runtime/nvn/vulkan/temporal/output_scale.h"
#include "runtime/nvn/vulkan/temporal/output_scale_internal.h"
#include "tests/support/test_util.h"

namespace {

class OutputScale : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : {"TOLVENAR_SCALE", "TOLVENAR_WIDE_TEST", "TAVO_BALANCED_GRID"}) unsetenv(v);
        settings_reset_defaults();
        g_settings.resolution = SETTINGS_RES_MATCH;
        g_settings.upscaler = SETTINGS_UPSCALER_BILINEAR;
        g_settings.upscale_quality = 0;
        g_settings.dynamic_min_height = 0;
        g_settings.dynamic_max_height = 0;
        g_settings.fps = 30;
        output_scale_reset();
    }
    void TearDown() override
    {
        for (const char *v : {"TOLVENAR_SCALE", "TOLVENAR_WIDE_TEST", "TAVO_BALANCED_GRID"}) unsetenv(v);
        settings_reset_defaults();
        output_scale_reset();
    }
};

struct scale_case {
    const char *name;
    double w, h;
    int wide;
    uint32_t resolution, upscaler, quality;
    int32_t base_w, base_h;
    const char *env_scale, *env_wide, *env_grid;
    // expected
    double sx, sy, aspect, tw, th, ox, oy;
};

constexpr double k_wide_2560 = (2560.0 / 1080.0) / (16.0 / 9.0);  // 1.333...

const scale_case k_cases[] = {
    {"4k match", 3840, 2160, 0, 0, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 2, 2, 1, 3840, 2160, 0, 0},
    {"4k match, FSR 3.1 performance", 3840, 2160, 0, 0, 3, 3, 1920, 1080, nullptr, nullptr, nullptr, 1, 1, 1, 3840,
     2160, 0, 0},
    {"4k match, DLSS ultra", 3840, 2160, 0, 0, 4, 4, 1920, 1080, nullptr, nullptr, nullptr, 2.0 / 3, 2.0 / 3, 1,
     3840, 2160, 0, 0},
    {"4k match, FSR 4 quality code 7 counts as 1.5", 3840, 2160, 0, 0, 5, 7, 1920, 1080, nullptr, nullptr, nullptr,
     2 / 1.5, 2 / 1.5, 1, 3840, 2160, 0, 0},
    {"4k match, FSR 1 is not temporal", 3840, 2160, 0, 0, 2, 3, 1920, 1080, nullptr, nullptr, nullptr, 2, 2, 1, 3840,
     2160, 0, 0},
    {"2560x1080 wide", 2560, 1080, 1, 0, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, k_wide_2560, 1, k_wide_2560,
     2560, 1080, 0, 0},
    {"2560x1080 not wide: pillarboxed", 2560, 1080, 0, 0, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 1, 1, 1, 1920,
     1080, 320, 0},
    {"wide flag on a 16:9 window", 1921, 1080, 1, 0, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 1, 1, 1, 1920,
     1080, 0.5, 0},
    {"1280x1024: letterboxed", 1280, 1024, 0, 0, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 2.0 / 3, 2.0 / 3, 1,
     1280, 720, 0, 152},
    {"resolution 8", 1920, 1080, 0, 8, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 8, 8, 1, 1920, 1080, 0, 0},
    {"resolution 8 at a 2560x1440 base: 16384 limit", 2560, 1440, 0, 8, 0, 0, 2560, 1440, nullptr, nullptr, nullptr,
     6.4, 6.4, 1, 2560, 1440, 0, 0},
    {"resolution 8 wide: limit on the wider axis", 2560, 1080, 1, 8, 0, 0, 1920, 1080, nullptr, nullptr, nullptr,
     k_wide_2560 * 8 * 0.8, 6.4, k_wide_2560, 2560, 1080, 0, 0},
    {"resolution 1.5", 3840, 2160, 0, 13, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 1.5, 1.5, 1, 3840, 2160, 0, 0},
    {"resolution 75%", 3840, 2160, 0, 10, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 1.5, 1.5, 1, 3840, 2160, 0, 0},
    {"resolution 25%", 3840, 2160, 0, 11, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 0.5, 0.5, 1, 3840, 2160, 0, 0},
    {"resolution 50%", 3840, 2160, 0, 12, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 1, 1, 1, 3840, 2160, 0, 0},
    {"resolution 75% wide uses the height fit", 2560, 1080, 1, 10, 0, 0, 1920, 1080, nullptr, nullptr, nullptr,
     0.75 * k_wide_2560, 0.75, k_wide_2560, 2560, 1080, 0, 0},
    {"unknown resolution code acts as match", 3840, 2160, 0, 42, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 2, 2,
     1, 3840, 2160, 0, 0},
    {"scale below 0.1 is raised", 192, 108, 0, 11, 0, 0, 1920, 1080, nullptr, nullptr, nullptr, 0.1, 0.1, 1, 192, 108,
     0, 0},
    {"balanced grid 1128 x 632", 1920, 1080, 0, 0, 3, 2, 1920, 1080, nullptr, nullptr, nullptr, 1128.0 / 1920,
     632.0 / 1080, 1, 1920, 1080, 0, 0},
    {"balanced grid off", 1920, 1080, 0, 0, 3, 2, 1920, 1080, nullptr, nullptr, "0", 1 / 1.7, 1 / 1.7, 1, 1920, 1080,
     0, 0},
    {"balanced grid on for any other value", 1920, 1080, 0, 0, 5, 2, 1920, 1080, nullptr, nullptr, "1", 1128.0 / 1920,
     632.0 / 1080, 1, 1920, 1080, 0, 0},
    {"balanced grid only for match", 3840, 2160, 0, 12, 3, 2, 1920, 1080, nullptr, nullptr, nullptr, 1, 1, 1, 3840,
     2160, 0, 0},
    {"TOLVENAR_SCALE replaces the scale", 1920, 1080, 0, 8, 0, 0, 1920, 1080, "1.25", nullptr, nullptr, 1.25, 1.25, 1,
     1920, 1080, 0, 0},
    {"TOLVENAR_SCALE keeps the grid off", 1920, 1080, 0, 0, 3, 2, 1920, 1080, "0.5", nullptr, nullptr, 0.5, 0.5, 1,
     1920, 1080, 0, 0},
    {"TOLVENAR_SCALE not a number", 3840, 2160, 0, 0, 0, 0, 1920, 1080, "abc", nullptr, nullptr, 2, 2, 1, 3840, 2160,
     0, 0},
    {"TOLVENAR_WIDE_TEST", 3840, 2160, 1, 0, 0, 0, 1920, 1080, nullptr, "1.5", nullptr, 3, 2, 1.5, 3840, 1440, 0, 360},
    {"base 1280x720 in a 1920x1080 window", 1920, 1080, 0, 0, 0, 0, 1280, 720, nullptr, nullptr, nullptr, 1.5, 1.5, 1,
     1920, 1080, 0, 0},
};

TEST_F(OutputScale, TableOfWindowsAndSettings)
{
    for (const scale_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        output_scale_reset();
        for (auto [name, value] : {std::pair{"TOLVENAR_SCALE", c.env_scale}, std::pair{"TOLVENAR_WIDE_TEST", c.env_wide},
                                   std::pair{"TAVO_BALANCED_GRID", c.env_grid}}) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        g_settings.resolution = c.resolution;
        g_settings.upscaler = c.upscaler;
        g_settings.upscale_quality = c.quality;
        testing::internal::CaptureStderr();
        output_scale_set_base(c.base_w, c.base_h);
        testing::internal::GetCapturedStderr();
        output_scale_result r{};
        ASSERT_EQ(output_scale(c.w, c.h, c.wide, 1.0, -1.0, &r), &r);
        EXPECT_NEAR(r.scale_x, c.sx, 1e-9);
        EXPECT_NEAR(r.scale_y, c.sy, 1e-9);
        EXPECT_NEAR(r.aspect_factor, c.aspect, 1e-9);
        EXPECT_NEAR(r.target_w, c.tw, 1e-6);
        EXPECT_NEAR(r.target_h, c.th, 1e-6);
        EXPECT_NEAR(r.offset_x, c.ox, 1e-6);
        EXPECT_NEAR(r.offset_y, c.oy, 1e-6);
        // Neither render dimension passes 16384.
        EXPECT_LE(r.scale_x * c.base_w, 16384.0 + 1e-6);
        EXPECT_LE(r.scale_y * c.base_h, 16384.0 + 1e-6);
    }
}

bool finite(const output_scale_result &r)
{
    for (double v : {r.scale_x, r.scale_y, r.aspect_factor, r.offset_x, r.offset_y, r.target_w, r.target_h})
        if (!std::isfinite(v)) return false;
    return true;
}

// A minimised window has a zero dimension: before any result, scale 1 at
// the base size; after one, that result again. Never a NaN.
TEST_F(OutputScale, WindowWithAZeroDimensionChangesNothing)
{
    output_scale_result r{};
    for (auto [w, h] : {std::pair{0.0, 720.0}, std::pair{2560.0, 0.0}, std::pair{0.0, 0.0}}) {
        output_scale_reset();
        output_scale(w, h, 1, 1.0, -1.0, &r);
        EXPECT_TRUE(finite(r));
        EXPECT_EQ(r.scale_x, 1.0);
        EXPECT_EQ(r.scale_y, 1.0);
        EXPECT_EQ(r.aspect_factor, 1.0);
        EXPECT_EQ(r.target_w, 1920.0);
        EXPECT_EQ(r.target_h, 1080.0);
    }
    output_scale(2560, 1080, 1, 1.0, -1.0, &r);
    const output_scale_result before = r;
    for (auto [w, h] : {std::pair{2560.0, 0.0}, std::pair{0.0, 1080.0}, std::pair{(double)NAN, 1080.0}}) {
        output_scale_result z{};
        output_scale(w, h, 1, 2.0, -1.0, &z);
        EXPECT_TRUE(finite(z));
        EXPECT_EQ(std::memcmp(&z, &before, sizeof z), 0);
    }
}

TEST_F(OutputScale, BaseSize)
{
    int32_t w = 0, h = 0;
    output_scale_base(&w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    struct {
        int32_t w, h;
        int32_t want_w, want_h;
        const char *line;  // null: none
    } steps[] = {
        {0, 720, 1920, 1080, nullptr},
        {1280, -1, 1920, 1080, nullptr},
        {1920, 1080, 1920, 1080, nullptr},
        {1280, 720, 1280, 720, "[scale] the game renders for 1280x720\n"},
        {1280, 720, 1280, 720, nullptr},
        {1600, 720, 1600, 720, "[scale] the game renders for 1600x720\n"},
    };
    for (const auto &s : steps) {
        testing::internal::CaptureStderr();
        output_scale_set_base(s.w, s.h);
        const std::string err = testing::internal::GetCapturedStderr();
        output_scale_base(&w, &h);
        EXPECT_EQ(w, s.want_w) << s.w << "x" << s.h;
        EXPECT_EQ(h, s.want_h) << s.w << "x" << s.h;
        EXPECT_EQ(err, s.line ? s.line : "") << s.w << "x" << s.h;
    }
}

// ---- the dynamic controller ----

struct change {
    double at, factor;
};

// Frames of a 1920x1080 window at the base size, each frame_ms after the
// previous one, reporting gpu_ms; the factor changes on the way.
struct frames {
    double now = 1.0;
    bool first = true;
    std::vector<change> changes;
    std::string log;
    output_scale_result last{};

    void run(int count, double frame_ms, double gpu_ms)
    {
        testing::internal::CaptureStderr();
        for (int i = 0; i < count; i++) {
            if (!first) now += frame_ms / 1000.0;
            first = false;
            const double before = output_scale_dynamic_factor();
            output_scale(1920, 1080, 0, now, gpu_ms, &last);
            if (output_scale_dynamic_factor() != before) changes.push_back({now, output_scale_dynamic_factor()});
        }
        log += testing::internal::GetCapturedStderr();
    }
};

// One half-second window (14 frames 40 ms apart, the first counted as
// 16.7 ms: 536.7 ms) at a frame-rate target, and the factor after it.
struct window_case {
    int32_t fps;
    double frame_ms, gpu_ms;
    double factor;
};

TEST_F(OutputScale, DynamicStepsDownBySlowWindows)
{
    const window_case cases[] = {
        {30, 40, 40, 0.95},    // 40 ms GPU against 33.3: slow, under 1.32 x 33.3 = 44
        {30, 40, 45, 0.90},    // over 44: two steps
        {30, 40, 44.5, 0.90},
        {30, 40, 43.5, 0.95},
        {30, 40, 28, 1.00},    // under 0.87 x 33.3 = 29
        {30, 40, -1, 0.95},    // no GPU time: the frame time, 38.3 ms over 1.044 x 33.3 = 34.8
        {25, 40, -1, 1.00},    // at 25 fps (40 ms) 38.3 ms frames are fast enough
        {0, 40, 20, 0.95},     // unlimited: a 60 fps target, 16.7 ms
        {60, 40, 16, 0.95},    // over 0.87 x 16.7 = 14.5
        {60, 40, 23, 0.90},    // over 1.32 x 16.7 = 22
    };
    g_settings.resolution = SETTINGS_RES_DYNAMIC;
    for (const window_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, " << c.frame_ms << " ms frames, gpu " << c.gpu_ms);
        output_scale_reset();
        g_settings.fps = c.fps;
        ASSERT_EQ(tavo_present_fps(), c.fps);
        frames f;
        f.run(13, c.frame_ms, c.gpu_ms);
        EXPECT_EQ(output_scale_dynamic_factor(), 1.0) << "a window is half a second";
        f.run(1, c.frame_ms, c.gpu_ms);
        EXPECT_NEAR(output_scale_dynamic_factor(), c.factor, 1e-12);
        EXPECT_NEAR(f.last.scale_x, c.factor, 1e-12);
        EXPECT_NEAR(f.last.scale_y, c.factor, 1e-12);
    }
}

TEST_F(OutputScale, DynamicLogLineAndHold)
{
    g_settings.resolution = SETTINGS_RES_DYNAMIC;
    frames f;
    f.run(14, 40, 40);
    EXPECT_EQ(f.log, "[dynres] 1.00 -> 0.95 (frame 38.3 ms, gpu 40.0 ms)\n");
    // Held for 1.5 s: the windows ending at 2.04 and 2.56 change nothing,
    // the one ending at 3.08 steps again.
    f.run(39, 40, 40);
    ASSERT_EQ(f.changes.size(), 2u);
    EXPECT_NEAR(f.changes[0].at, 1.52, 1e-9);
    EXPECT_NEAR(f.changes[1].at, 3.08, 1e-9);
    EXPECT_NEAR(f.changes[1].factor, 0.90, 1e-12);
}

// Steps up: with GPU times after four fast windows past the hold; without,
// after twice the settle period in windows; a slow window within 3 s of a
// step up doubles the settle period.
TEST_F(OutputScale, DynamicStepsUpAndSettles)
{
    g_settings.resolution = SETTINGS_RES_DYNAMIC;
    {
        frames f;
        f.run(14, 40, 40);                       // 0.95 at 1.52, held until 3.02
        f.run(13 * 8, 40, 10);                   // windows at 2.04, 2.56 held; 3.08, 3.60, 4.12 count; 4.64 steps up
        ASSERT_EQ(f.changes.size(), 2u);
        EXPECT_NEAR(f.changes[1].at, 4.64, 1e-9);
        EXPECT_EQ(f.changes[1].factor, 1.0);
    }
    output_scale_reset();
    {
        frames f;
        f.run(14, 40, -1);                       // 0.95 at 1.52 from the frame time
        f.run(24 * 12, 21, -1);                  // 504 ms windows: 2.024, 2.528 held; ten from 3.032; up at 7.568
        f.run(13 * 3, 40, -1);                   // 8.088, 8.608 held; 9.128 slow, 1.56 s after the step up
        f.run(24 * 22, 21, -1);                  // settle 10 s: twenty windows from 10.64; up at 20.216
        ASSERT_EQ(f.changes.size(), 4u);
        const change want[] = {{1.52, 0.95}, {7.568, 1.0}, {9.128, 0.95}, {20.216, 1.0}};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_NEAR(f.changes[i].at, want[i].at, 1e-6) << i;
            EXPECT_NEAR(f.changes[i].factor, want[i].factor, 1e-12) << i;
        }
    }
}

TEST_F(OutputScale, DynamicFloorLimitGapsAndReset)
{
    g_settings.resolution = SETTINGS_RES_DYNAMIC;
    // A floor of 1000 lines: 0.926, and factors stay multiples of 0.05 at or above it.
    g_settings.dynamic_min_height = 1000;
    frames f;
    f.run(14 * 8, 40, 45);
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.95, 1e-12);
    // A changed floor restarts the controller at 1.
    g_settings.dynamic_min_height = 0;
    f.run(1, 40, 45);
    EXPECT_EQ(output_scale_dynamic_factor(), 1.0);
    // A gap over 250 ms discards the window: the step comes a window later.
    output_scale_reset();
    frames g;
    g.run(10, 40, 40);
    g.run(1, 300, 40);
    g.run(12, 40, 40);
    EXPECT_EQ(output_scale_dynamic_factor(), 1.0);
    g.run(1, 40, 40);
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.95, 1e-12);
    // A highest height caps the target: 720 of 1080 lines.
    output_scale_reset();
    g_settings.dynamic_max_height = 720;
    frames h;
    h.run(1, 40, 1);
    EXPECT_NEAR(h.last.scale_y, 720.0 / 1080.0, 1e-12);
    // Leaving the dynamic mode puts the factor back to 1.
    output_scale_reset();
    g_settings.dynamic_max_height = 0;
    frames k;
    k.run(14, 40, 45);
    EXPECT_NEAR(output_scale_dynamic_factor(), 0.90, 1e-12);
    g_settings.resolution = SETTINGS_RES_MATCH;
    k.run(1, 40, 45);
    EXPECT_EQ(output_scale_dynamic_factor(), 1.0);
    EXPECT_EQ(k.last.scale_y, 1.0);
}

// ---- SMAA tables and shader library ----

std::string smaa_source(const char *name)
{
    const char *dir = std::getenv("TAVO_SMAA_SOURCES");
    EXPECT_NE(dir, nullptr);
    bool ok = false;
    std::string text = tavo_test::read_file(std::string(dir ? dir : ".") + "/" + name, &ok);
    EXPECT_TRUE(ok) << name;
    return text;
}

// The bytes of the array named in a header of the SMAA sources, read from
// its text.
std::vector<uint8_t> header_bytes(const std::string &text, const char *array)
{
    std::vector<uint8_t> bytes;
    size_t at = text.find(array);
    if (at == std::string::npos) return bytes;
    at = text.find('{', at);
    const size_t end = text.find('}', at);
    for (size_t p = text.find("0x", at); p < end; p = text.find("0x", p + 2))
        bytes.push_back((uint8_t)std::strtoul(text.substr(p, 4).c_str(), nullptr, 16));
    return bytes;
}

TEST(SmaaTables, EqualTheSmaaSourcesByteForByte)
{
    const std::vector<uint8_t> area = header_bytes(smaa_source("AreaTex.h"), "areaTexBytes[]");
    const std::vector<uint8_t> search = header_bytes(smaa_source("SearchTex.h"), "searchTexBytes[]");
    ASSERT_EQ(area.size(), (size_t)SMAA_AREA_TEX_BYTES);
    ASSERT_EQ(search.size(), (size_t)SMAA_SEARCH_TEX_BYTES);
    EXPECT_EQ((size_t)SMAA_AREA_TEX_WIDTH * SMAA_AREA_TEX_HEIGHT * 2, area.size());
    EXPECT_EQ((size_t)SMAA_SEARCH_TEX_WIDTH * SMAA_SEARCH_TEX_HEIGHT, search.size());
    EXPECT_EQ(std::memcmp(smaa_area_tex(), area.data(), area.size()), 0);
    EXPECT_EQ(std::memcmp(smaa_search_tex(), search.data(), search.size()), 0);
    const std::string library = smaa_source("smaa.h");
    ASSERT_GT(library.size(), 1000u);
    EXPECT_EQ(std::strlen(smaa_hlsl_src), library.size());
    EXPECT_EQ(std::memcmp(smaa_hlsl_src, library.data(), library.size()), 0);
    EXPECT_NE(library.find("SMAABlendingWeightCalculationPS"), std::string::npos);
}

}  // namespace
