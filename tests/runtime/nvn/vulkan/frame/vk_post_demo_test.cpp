// The post chain through the program: the demo's "post" scenario presents a
// 320x180 picture (gradient under a faint checker, one-pixel checker, flat
// areas with hard edges)
// into a 640x360 window with FSR 1, SMAA and render resolution 1 (lavapipe,
// SDL's offscreen driver, a working folder of its own). The window shot must
// hold the upscaled picture: flat areas keep their colour, and the gradient
// third, where SMAA finds no edge, equals EASU then RCAS computed here in double
// precision (through 8-bit intermediates, as the GPU stores them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/frame/vk_post_reference.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

using namespace post_ref;

constexpr int kW = 320, kH = 180, kOutW = 640, kOutH = 360, kThird = kW / 3;

// The scenario's picture (demo/gamelib/scenarios/present.c), upright.
void post_pattern(int x, int y, uint8_t *px)
{
    if (x < kThird) {
        px[0] = (uint8_t)(x * 2);
        px[1] = (uint8_t)(y + ((((x >> 1) + (y >> 1)) & 1) ? 24 : 0));
        px[2] = 96;
    } else if (x < 2 * kThird) {
        px[0] = px[1] = px[2] = ((x + y) & 1) ? 230 : 20;
    } else if (x >= 250 && x < 300 && y >= 60 && y < 120) {
        px[0] = px[1] = px[2] = 250;
    } else if (2 * y > 3 * (x - 2 * kThird) + 40) {
        px[0] = 200, px[1] = 60, px[2] = 40;
    } else {
        px[0] = 20, px[1] = 40, px[2] = 200;
    }
}

struct shot {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(int x, int y) const { return &rgba[((size_t)y * w + x) * 4]; }
};

shot run_post_demo(tavo_test::RunResult *r)
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), "upscaler=fsr\nantialias=smaa\nresolution=1\nfps_overlay=0\n");
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "post"},        {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "640x360"},        {"TOLVENAR_WINDOW_SHOT", "5"},
                   {"TOLVENAR_EXIT_AFTER_SHOT", "1"}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE", "TAVO_SMAA_AFTER_UPSCALE"};
    *r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    shot s;
    int n = 0;
    unsigned char *px = stbi_load(dir.file("build/window.png").c_str(), &s.w, &s.h, &n, 4);
    if (px) s.rgba.assign(px, px + (size_t)s.w * s.h * 4);
    stbi_image_free(px);
    return s;
}

TEST(PostDemo, WindowShotHoldsThePictureThroughEasuRcasAndSmaa)
{
    tavo_test::RunResult r;
    const shot s = run_post_demo(&r);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tavo_test::lines_with(r.err, "[post] "),
              std::vector<std::string>{"[post] 320x180 -> fsr1 smaa 640x360"})
        << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    ASSERT_EQ(s.w, kOutW) << r.err;
    ASSERT_EQ(s.h, kOutH) << r.err;

    // The texture as stored (rows bottom-up: NVN's lower-left origin), and
    // the window's view of it: output row y shows texture row kOutH - 1 - y.
    const picture tex = make_picture(kW, kH, [](int x, int y, uint8_t *q) { post_pattern(x, kH - 1 - y, q); });
    const double scale = (double)kW / kOutW;
    picture easu;
    easu.w = kOutW;
    easu.h = kOutH;
    easu.rgba.assign((size_t)kOutW * kOutH * 4, 255);
    for (int y = 0; y < kOutH; y++)
        for (int x = 0; x < kOutW; x++) {
            double c[3];
            easu_pixel(tex, x, y, scale, scale, c);
            for (int k = 0; k < 3; k++) easu.rgba[((size_t)y * kOutW + x) * 4 + k] = (uint8_t)std::lround(c[k] * 255);
        }
    const double amount = std::exp2(2 * 0.9 - 2);

    size_t flat = 0, flat_off = 0, ramp = 0, ramp_off = 0;
    for (int y = 0; y < kOutH; y++)
        for (int x = 0; x < kOutW; x++) {
            const uint8_t *got = s.at(x, y);
            const int ty = kOutH - 1 - y;  // texture-space output row
            // Source texels around the output pixel's centre.
            const int sx = (int)std::floor((x + 0.5) * scale), sy = (int)std::floor((ty + 0.5) * scale);
            if (sx < kThird) {
                if (sx < 3 || sx > kThird - 4) continue;
                ramp++;
                double want[3];
                rcas_pixel(easu, x, ty, amount, want);
                bool off = false;
                for (int k = 0; k < 3; k++) off |= std::fabs(got[k] - want[k] * 255) > 2.0;
                ramp_off += off;
                continue;
            }
            // Flat when every texel within 3 of the centre has one colour.
            bool uniform = true;
            const uint8_t *c0 = &tex.rgba[((size_t)std::clamp(sy, 0, kH - 1) * kW + sx) * 4];
            for (int dy = -3; dy <= 3 && uniform; dy++)
                for (int dx = -3; dx <= 3 && uniform; dx++) {
                    const int u = std::clamp(sx + dx, 0, kW - 1), v = std::clamp(sy + dy, 0, kH - 1);
                    uniform = std::memcmp(&tex.rgba[((size_t)v * kW + u) * 4], c0, 3) == 0;
                }
            if (!uniform) continue;
            flat++;
            bool off = false;
            for (int k = 0; k < 3; k++) off |= std::abs(got[k] - c0[k]) > 1;
            flat_off += off;
        }
    EXPECT_GT(flat, (size_t)kOutW * kOutH / 5);
    EXPECT_EQ(flat_off, 0u) << "flat areas keep their colour";
    EXPECT_GT(ramp, (size_t)kOutW * kOutH / 4);
    EXPECT_LE(ramp_off, ramp / 1000) << "the gradient is EASU then RCAS";
}

}  // namespace
