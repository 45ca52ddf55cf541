// The Graphics page's FSR 4 Lite block in the launcher's own screenshots
// (offscreen and Xvfb): with FSR 4 Lite chosen, "Prepare FSR 4 Lite" is an
// enabled button when the tool is there, a disabled one without it, and the
// ready line takes its place when the model files are there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "shared/fsr4_models.h"
#include "tests/launcher/launcher_package.h"

namespace {

// An enabled button's colour (0.13, 0.19, 0.23); a disabled one is faded.
const int kButton[3] = {33, 48, 59};
// Shot size: tall enough for the whole page at UI scale 1.
const int kShotHeight = 2160;

struct Band {
    int top, bottom;
};

// Rows of the page area holding a button-coloured run as wide as a button
// (wider than a combo's arrow, narrower than a collapsing header), grouped
// into bands; a button's label splits its rows, so rows close together
// belong to one band, and a band lower than a button is no button.
std::vector<Band> button_bands(const Bmp &b)
{
    const int x0 = 250, footer = 200, min_run = 60, max_run = 400, max_gap = 24, min_height = 15;
    std::vector<Band> bands;
    for (int y = 0; y < b.h - footer; y++) {
        bool row_has = false;
        int len = 0;
        for (int x = x0; x < b.w && !row_has; x++) {
            bool hit = b.near(x, y, kButton[0], kButton[1], kButton[2], 1);
            if (hit) len++;
            if ((!hit || x == b.w - 1) && len) {
                row_has = len >= min_run && len <= max_run;
                len = 0;
            }
        }
        if (!row_has) continue;
        if (!bands.empty() && y - bands.back().bottom <= max_gap) bands.back().bottom = y;
        else bands.push_back({y, y});
    }
    std::vector<Band> tall;
    for (const Band &band : bands)
        if (band.bottom - band.top >= min_height) tall.push_back(band);
    return tall;
}

void write_models(const LauncherPackage &pkg)
{
    mkdir(pkg.file("fsr4").c_str(), 0755);
    mkdir(pkg.file("fsr4/lite").c_str(), 0755);
    for (const char *tier : fsr4_lite_tiers) {
        const std::string dir = pkg.file(std::string("fsr4/lite/") + tier);
        mkdir(dir.c_str(), 0755);
        tavo_test::write_file(dir + "/initializer.bin", std::string(FSR4_LITE_WEIGHT_BYTES, 'w'));
    }
}

// Page 0 (Graphics) with FSR 4 Lite chosen; bands of buttons in the page area.
std::vector<Band> graphics_shot(bool tool, bool models, std::map<std::string, std::string> env)
{
    LauncherPackage pkg;
    tavo_test::write_file(pkg.file("tavo.ini"), "upscaler = fsr4lite\n");
    if (tool) {
        mkdir(pkg.file("build/fsr4prep").c_str(), 0755);
        tavo_test::copy_file(tavo_test::test_bin_dir() + "/fsr4prep_standin", pkg.file("build/fsr4prep/pellum-fsr4prep"));
    }
    if (models) write_models(pkg);
    const std::string out = pkg.file("graphics.bmp");
    tavo_test::RunOptions opt;
    env["SDL_RENDER_DRIVER"] = "software";
    opt.set_env = env;
    opt.unset_env = {"TAVO_FSR4PREP_DIR", "PELLUM_FSR4_ASSET_DIR"};
    opt.cwd = "/";
    tavo_test::RunResult r =
        tavo_test::run({pkg.launcher(), "--shot", out, "0", "en", std::to_string(kShotHeight), "1"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Bmp b;
    EXPECT_TRUE(b.load(out));
    return b.w ? button_bands(b) : std::vector<Band>{};
}

void check_block(const std::map<std::string, std::string> &env)
{
    const std::vector<Band> with_tool = graphics_shot(true, false, env);
    const std::vector<Band> without = graphics_shot(false, false, env);
    const std::vector<Band> ready = graphics_shot(true, true, env);
    // Prepare and Restore graphics are enabled buttons with the tool.
    std::string tops;
    for (const Band &b : with_tool) tops += std::to_string(b.top) + " ";
    ASSERT_EQ(with_tool.size(), 2u) << tops;
    // Without it only Restore graphics is, at the same place.
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].top, with_tool[1].top);
    // With the model files one line replaces the explanation and the button.
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_LT(ready[0].top, without[0].top);
}

TEST(LauncherGraphicsShot, Fsr4BlockOffscreen) { check_block({{"SDL_VIDEO_DRIVER", "offscreen"}}); }

TEST(LauncherGraphicsShot, Fsr4BlockUnderXvfb)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    check_block({{"SDL_VIDEO_DRIVER", "x11"}, {"DISPLAY", x.display}});
}

} // namespace
