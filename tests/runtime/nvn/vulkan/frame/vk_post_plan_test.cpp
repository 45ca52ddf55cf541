// Which post passes run at what size, and the "[post]" line, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/frame/vk_post_plan.h"

namespace {

// One row of the table: the placement size, the crop as fractions of it, the texture size, the
// upscaler code, sharpness (negative picks the default), the SMAA flag, then the plan expected
// back. The "a crop" row shows the output is placement divided by crop: 960/0.5 gives 1920.
struct plan_case {
    const char *name;
    double place_w, place_h, crop_w, crop_h;
    uint32_t tex_w, tex_h, upscaler;
    double sharpness;
    int smaa;
    // expected
    uint32_t out_w, out_h;
    int easu, rcas;
    double amount;
};

const plan_case k_plans[] = {
    {"FSR 1 doubles", 1920, 1080, 1, 1, 960, 540, 2, -1, 0, 1920, 1080, 1, 1, 0.870550563296124},
    {"FSR 1 a pixel short: no EASU", 1920, 1080, 1, 1, 1919, 1079, 2, -1, 1, 1920, 1080, 0, 0, 0},
    {"FSR 1 two pixels short", 1920, 1080, 1, 1, 1918, 1080, 2, -1, 0, 1920, 1080, 1, 1, 0.870550563296124},
    {"FSR 1 taller only", 1920, 1080, 1, 1, 1920, 1000, 2, -1, 0, 1920, 1080, 1, 1, 0.870550563296124},
    {"bilinear never runs EASU", 1920, 1080, 1, 1, 960, 540, 0, -1, 1, 1920, 1080, 0, 0, 0},
    {"FSR 3.1 is not spatial", 1920, 1080, 1, 1, 960, 540, 3, -1, 0, 1920, 1080, 0, 0, 0},
    {"sharpness 0: EASU alone", 1920, 1080, 1, 1, 960, 540, 2, 0, 0, 1920, 1080, 1, 0, 0},
    {"sharpness 0.5", 1920, 1080, 1, 1, 960, 540, 2, 0.5, 0, 1920, 1080, 1, 1, 0.5},
    {"sharpness 1", 1920, 1080, 1, 1, 960, 540, 2, 1, 0, 1920, 1080, 1, 1, 1},
    {"sharpness above 1 counts as 1", 1920, 1080, 1, 1, 960, 540, 2, 7.5, 0, 1920, 1080, 1, 1, 1},
    {"sharpness not a number: the default", 1920, 1080, 1, 1, 960, 540, 2, NAN, 0, 1920, 1080, 1, 1,
     0.870550563296124},
    {"a crop: the source as placed", 960, 540, 0.5, 0.5, 960, 540, 2, 1, 0, 1920, 1080, 1, 1, 1},
    {"crop sizes of 0: the placement", 1280.4, 719.6, 0, -1, 640, 360, 2, 1, 0, 1280, 720, 1, 1, 1},
    {"at most 16384", 20000, 1080, 1, 1, 960, 540, 2, 1, 0, 16384, 1080, 1, 1, 1},
    {"an empty placement", 0, 0, 1, 1, 960, 540, 2, 1, 1, 0, 0, 0, 0, 0},
    {"a zero-height placement: no EASU", 1920, 0, 1, 1, 960, 540, 2, 1, 0, 1920, 0, 0, 0, 0},
};

// Each row starts from a zeroed plan, so any field the call leaves unset shows as 0, and
// SCOPED_TRACE names the failing row.
TEST(PostPlan, Table)
{
    for (const plan_case &c : k_plans) {
        SCOPED_TRACE(c.name);
        vk_post_plan p{};
        vk_post_plan_spatial(c.place_w, c.place_h, c.crop_w, c.crop_h, c.tex_w, c.tex_h, c.upscaler, c.sharpness,
                             c.smaa, &p);
        EXPECT_EQ(p.out_w, c.out_w);
        EXPECT_EQ(p.out_h, c.out_h);
        EXPECT_EQ(p.easu, c.easu);
        EXPECT_EQ(p.rcas, c.rcas);
        // SMAA is passed through unchanged in every row, even where no upscale pass runs or the
        // placement is empty.
        EXPECT_EQ(p.smaa, c.smaa);
        EXPECT_NEAR(p.rcas_amount, c.amount, 1e-6);
    }
}

// A negative sharpness selects the upscaler's default: 0.9 for FSR 1 and 0.3 for codes 0, 3, 4 and
// 5. Values from 0 to 1 are kept as given, and 1.5 is cut to 1.
TEST(PostPlan, SharpnessDefaultsByUpscaler)
{
    EXPECT_DOUBLE_EQ(vk_post_sharpness(-1, SETTINGS_UPSCALER_FSR1), 0.9);
    for (uint32_t other : {0u, 3u, 4u, 5u}) EXPECT_DOUBLE_EQ(vk_post_sharpness(-0.5, other), 0.3) << other;
    EXPECT_DOUBLE_EQ(vk_post_sharpness(0, 3), 0.0);
    EXPECT_DOUBLE_EQ(vk_post_sharpness(0.25, 3), 0.25);
    EXPECT_DOUBLE_EQ(vk_post_sharpness(1.5, 2), 1.0);
}

// The fields are source size, output size, then three flags. The first flag adds "smaa" and the
// second adds "fsr1". The third adds "upscaled" only while the second is 0.
TEST(PostPlan, ConfigurationLineOnlyOnAChange)
{
    vk_post_config last{};
    char buf[128] = "untouched";
    struct step {
        vk_post_config cfg;
        const char *line;  // null: none
    } steps[] = {
        {{960, 540, 1920, 1080, 1, 1, 0}, "[post] 960x540 -> fsr1 smaa 1920x1080\n"},
        {{960, 540, 1920, 1080, 1, 1, 0}, nullptr},
        {{960, 540, 1920, 1080, 1, 0, 1}, "[post] 960x540 -> upscaled smaa 1920x1080\n"},
        {{960, 540, 1920, 1080, 0, 1, 1}, "[post] 960x540 -> fsr1 1920x1080\n"},
        {{1920, 1080, 1920, 1080, 1, 0, 0}, "[post] 1920x1080 -> smaa 1920x1080\n"},
        {{1920, 1080, 1920, 1080, 0, 0, 0}, "[post] 1920x1080 -> 1920x1080\n"},
        {{1920, 1080, 2560, 1440, 0, 0, 0}, "[post] 1920x1080 -> 2560x1440\n"},
        {{1920, 1080, 2560, 1440, 0, 0, 0}, nullptr},
    };
    for (const step &s : steps) {
        // Resetting the buffer before each step lets the unchanged steps prove that the call wrote
        // nothing into it.
        std::snprintf(buf, sizeof buf, "untouched");
        // The repeated rows expect 0, so a call that reports a change must also record cfg into
        // last.
        const int changed = vk_post_config_line(&s.cfg, &last, buf, sizeof buf);
        EXPECT_EQ(changed, s.line ? 1 : 0) << (s.line ? s.line : "none");
        EXPECT_EQ(std::string(buf), s.line ? s.line : "untouched");
    }
}

}  // namespace
