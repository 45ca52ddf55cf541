// Temporal upscaling through the program: the demo's "temporal" scenario
// (a 640x360 depth-tested scene with its camera in a vertex uniform buffer,
// then a HUD quad without depth) in a 1280x720 window with upscaler
// fsr4lite, on lavapipe with validation, in a working folder of its own.
// Without model files it runs to its end with no validation message; with
// the FSR 4 library's test models it upscales: the ready line, the "[tmp]"
// frame line with 32 phases, the history reset at the camera's jump, and
// the motion-vector picture of present 5 against a Python reprojection of
// the scene the scenario draws, and the HUD of present 10 in the window as
// the game drew it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/fsr4_fixture.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kW = 640, kH = 360;

struct demo_run {
    tavo_test::RunResult r;
    std::string mv_png;
    std::vector<uint8_t> mv;
    int mv_w = 0, mv_h = 0;
    std::vector<uint8_t> window;  // present 10 as the window shows it
    int window_w = 0, window_h = 0;
};

demo_run run_temporal(const std::string &models)
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), "upscaler=fsr4lite\nresolution=1\nfps_overlay=0\n");
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "temporal"}, {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "1280x720"},     {"TOLVENAR_VK_VALIDATION", "1"},
                   {"TAVO_TMP_LOG", "1"},               {"TAVO_TMP_MV_SHOT", "5"},
                   {"TAVO_SHOTS", "10:build/hud_10.png"}, {"PELLUM_FSR4_ASSET_DIR", models}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TAVO_TMP_OFF", "PELLUM_FSR4_LIBRARY"};
    opt.timeout_s = 300;
    demo_run d;
    std::filesystem::create_directories(dir.file("build"));
    d.r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    int n = 0;
    unsigned char *px = stbi_load(dir.file("build/mv_5.png").c_str(), &d.mv_w, &d.mv_h, &n, 4);
    if (px) d.mv.assign(px, px + (size_t)d.mv_w * d.mv_h * 4);
    stbi_image_free(px);
    px = stbi_load(dir.file("build/hud_10.png").c_str(), &d.window_w, &d.window_h, &n, 4);
    if (px) d.window.assign(px, px + (size_t)d.window_w * d.window_h * 4);
    stbi_image_free(px);
    return d;
}

void expect_clean_end(const demo_run &d)
{
    EXPECT_EQ(d.r.signal, 0) << d.r.err;
    EXPECT_EQ(d.r.exit_code, 0) << d.r.err;
    EXPECT_EQ(d.r.err.find("FATAL"), std::string::npos) << d.r.err;
    EXPECT_EQ(vk_demo::unexpected_validation(d.r.err), std::vector<std::string>{});
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[demo] temporal: 40 frames presented").size(), 1u) << d.r.err;
}

// The caller's lines, beside the device bring-up's feature line.
bool fsr4_caller_built(const demo_run &d)
{
    for (const std::string &l : tavo_test::lines_with(d.r.err, "[fsr4]"))
        if (l.find("device features") == std::string::npos) return true;
    return false;
}

TEST(TemporalDemo, WithoutModelsTheSceneRunsToItsEnd)
{
    tavo_test::TempDir empty;
    const demo_run d = run_temporal(empty.path);
    expect_clean_end(d);
    if (fsr4_caller_built(d))
        EXPECT_EQ(tavo_test::lines_with(d.r.err, "[fsr4] missing Lite weights: ").size(), 1u) << d.r.err;
    EXPECT_TRUE(tavo_test::lines_with(d.r.err, "[tmp] 640x360 -> ").empty()) << "nothing was upscaled";
}

// The scenario's scene (demo/gamelib/scenarios/temporal.c), kept in step.
const char kScene[] =
    "1.125 2.0 -1.0202020 -1.0101010 0.16 0.04 0.2 0.05\n"
    "-3.0 -0.5 -1.5 1.0 -4.0\n"
    "-1.0 2.0 -1.0 1.6 -7.0\n"
    "0.0 6.0 -2.0 0.5 -12.0\n";

TEST(TemporalDemo, WithTheTestModelsItUpscales)
{
    tavo_test::TempDir models;
    ASSERT_EQ(fsr4_fixture::write_lite(models.path, {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"}), "");
    const demo_run d = run_temporal(models.path);
    if (!fsr4_caller_built(d)) GTEST_SKIP() << "the FSR 4 caller is not in this build";
    expect_clean_end(d);
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready").size(), 1u);
    const auto frames = tavo_test::lines_with(d.r.err, "[tmp] 640x360 -> 1280x720 ");
    ASSERT_FALSE(frames.empty()) << d.r.err;
    EXPECT_NE(frames[0].find("(32 phases)"), std::string::npos) << frames[0];
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[tmp] history reset: rotation 0.00, camera moved 10.0"),
              std::vector<std::string>{"[tmp] history reset: rotation 0.00, camera moved 10.0"})
        << d.r.err;

    ASSERT_EQ(d.mv_w, kW) << "build/mv_5.png";
    ASSERT_EQ(d.mv_h, kH);
    tavo_test::RunOptions opt;
    opt.stdin_data = std::string("640 360 ") + kScene;
    opt.timeout_s = 300;
    const std::string script = tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/temporal/temporal_ref.py";
    const tavo_test::RunResult ref = tavo_test::run({"/usr/bin/python3", script, "scene"}, opt);
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    std::istringstream lines(ref.out);
    std::string line;
    int compared = 0, off = 0;
    for (int i = 0; i < kW * kH && std::getline(lines, line); i++) {
        if (line == "-") continue;
        std::istringstream v(line);
        int want[3];
        v >> want[0] >> want[1] >> want[2];
        const uint8_t *got = &d.mv[(size_t)i * 4];
        compared++;
        for (int c = 0; c < 3; c++) off += std::abs((int)got[c] - want[c]) > 2;
    }
    EXPECT_GT(compared, kW * kH / 2);
    EXPECT_EQ(off, 0) << "motion-vector pixels off by more than 2";

    // The HUD is the game's own, not the upscaler's: its box (clip x -0.95
    // to -0.55, y 0.6 to 0.9, the picture's upper left) holds the game's
    // colour in the 1280x720 window, 4 pixels in from its edges.
    ASSERT_EQ(d.window_w, 1280) << "build/hud_10.png";
    ASSERT_EQ(d.window_h, 720);
    const int want[3] = {242, 204, 38};  // 0.95, 0.8, 0.15
    int hud_off = 0;
    std::string first;
    for (int y = 36 + 4; y < 144 - 4; y++)
        for (int x = 32 + 4; x < 288 - 4; x++) {
            const uint8_t *got = &d.window[((size_t)y * 1280 + x) * 4];
            bool ok = true;
            for (int c = 0; c < 3; c++) ok = ok && std::abs((int)got[c] - want[c]) <= 2;
            if (!ok && hud_off++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got[0]) + " " +
                        std::to_string(got[1]) + " " + std::to_string(got[2]);
        }
    EXPECT_EQ(hud_off, 0) << "HUD pixels not the game's; first " << first;
}

}  // namespace
