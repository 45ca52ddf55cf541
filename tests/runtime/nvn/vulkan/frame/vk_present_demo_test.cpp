// Frame presentation through the program: the demo's "present" scenario
// presents a 320x180 sRGB texture holding a known pattern into a 320x180
// window (lavapipe, SDL's offscreen driver, a working folder of its own);
// the window shot of frame 5 must show the pattern within 1 and end the run
// with status 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kW = 320, kH = 180;

// The scenario's pattern (demo/gamelib/scenarios/present.c).
void pattern(int x, int y, int rgb[3])
{
    rgb[0] = (x * 255 / (kW - 1)) & 255;
    rgb[1] = (y * 255 / (kH - 1)) & 255;
    rgb[2] = ((x ^ y) * 7) & 255;
}

tavo_test::RunOptions present_options(const std::string &cwd, const std::string &shot)
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "present"},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "320x180"},
                   {"TOLVENAR_WINDOW_SHOT", shot},
                   {"TOLVENAR_EXIT_AFTER_SHOT", "1"}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE"};
    return opt;
}

// Pixels of the picture file off the pattern by more than 1 (all of them
// when it does not load at the window's size); the first one in `first`.
size_t wrong_pixels(const std::string &path, std::string *first)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!px || w != kW || h != kH) {
        *first = path + ": no " + std::to_string(kW) + "x" + std::to_string(kH) + " picture";
        stbi_image_free(px);
        return (size_t)kW * kH;
    }
    size_t bad = 0;
    for (int y = 0; y < kH; y++) {
        for (int x = 0; x < kW; x++) {
            int want[3];
            pattern(x, y, want);
            const unsigned char *p = px + 4 * ((size_t)y * kW + x);
            bool ok = p[3] == 255;
            for (int c = 0; c < 3; c++) ok = ok && std::abs(p[c] - want[c]) <= 1;
            if (!ok && bad++ == 0)
                *first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + " " +
                         std::to_string(p[1]) + " " + std::to_string(p[2]);
        }
    }
    stbi_image_free(px);
    return bad;
}

TEST(PresentDemo, WindowShotShowsThePatternAndEndsWithStatusZero)
{
    tavo_test::TempDir dir;
    // The FPS overlay would cover the pattern's corner.
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay = 0\n");
    const auto r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"},
                                  present_options(dir.path, "5"));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[demo] present: pattern uploaded; presenting\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vk] saved build/window.png (320x180)\n"), std::string::npos) << r.err;
    // The shot ends the run: the game never gets to its last line.
    EXPECT_EQ(r.err.find("frames presented"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;

    std::string first;
    EXPECT_EQ(wrong_pixels(dir.file("build/window.png"), &first), 0u) << "first wrong pixel " << first;
}

// The input script's "shot" names a picture of the next frame shown; the run
// goes on to the frame-numbered shot, which ends it.
TEST(PresentDemo, TheInputScriptsShotKeepsTheNextFrame)
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay = 0\n");
    tavo_test::RunOptions opt = present_options(dir.path, "6");
    opt.set_env["TOLVENAR_HOST_INPUT"] = "3:shot:scripted";
    const auto r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"},
                                  opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vk] saved build/scripted.png (320x180)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[vk] saved build/window.png (320x180)\n"), std::string::npos) << r.err;
    std::string first;
    EXPECT_EQ(wrong_pixels(dir.file("build/scripted.png"), &first), 0u) << first;
}

}  // namespace
