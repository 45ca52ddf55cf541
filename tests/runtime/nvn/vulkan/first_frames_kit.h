#pragma once
// The demo's first-frames scenario as its end-to-end tests see it: the
// picture of the scene it is asked to draw (in the window's pixels, y up
// from the bottom row: exact where coverage, depth, scissor, flat colours
// and fetched texels decide, within 1 where colours are blended or
// interpolated), a run of the program with a window shot, and the pixels of
// a shot off that picture.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace ffk {

constexpr int kW = 1280, kH = 720;

struct box {
    int x0, y0, x1, y1;  // pixels, x1 and y1 exclusive
    bool has(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

struct rgb {
    double r, g, b;
};
inline rgb u8(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

// The scene's picture: colour per pixel, depth, and how far each pixel may
// be off (0 exact, 1 blended or interpolated).
struct picture {
    std::vector<rgb> px = std::vector<rgb>((size_t)kW * kH);
    std::vector<double> depth = std::vector<double>((size_t)kW * kH, 1.0);
    std::vector<int> tol = std::vector<int>((size_t)kW * kH, 0);

    template <class F> void each(const box &b, F f)
    {
        for (int y = std::max(b.y0, 0); y < std::min(b.y1, kH); y++)
            for (int x = std::max(b.x0, 0); x < std::min(b.x1, kW); x++) f(x, y, (size_t)y * kW + x);
    }
    void fill(const box &b, rgb c)
    {
        each(b, [&](int, int, size_t i) {
            px[i] = c;
            tol[i] = 0;
        });
    }
    // A rectangle at NVN depth z (-1..1, kept as (z + 1) / 2), depth test
    // less, depth written.
    void fill_depth(const box &b, double z, rgb c)
    {
        const double d = (z + 1) / 2;
        each(b, [&](int, int, size_t i) {
            if (!(d < depth[i])) return;
            depth[i] = d;
            px[i] = c;
            tol[i] = 0;
        });
    }
    void blend(const box &b, rgb c, double a)
    {
        each(b, [&](int, int, size_t i) {
            px[i] = {c.r * a + px[i].r * (1 - a), c.g * a + px[i].g * (1 - a), c.b * a + px[i].b * (1 - a)};
            tol[i] = 1;
        });
    }
};

// The scene of the scenario, in drawing order.
inline picture scene()
{
    picture p;
    p.fill({0, 0, kW, kH}, u8(24, 40, 72));
    p.fill({40, 500, 280, 680}, u8(200, 60, 40));  // a clear inside the scissor
    // Vertex colours: red across, green up, blue one half, sampled at pixel
    // centres.
    const box g{320, 480, 576, 672};
    p.each(g, [&](int x, int y, size_t i) {
        p.px[i] = {(x + 0.5 - g.x0) / (g.x1 - g.x0), (y + 0.5 - g.y0) / (g.y1 - g.y0), 0.5};
        p.tol[i] = 1;
    });
    p.fill({720, 560, 820, 660}, u8(230, 200, 40));  // 8-bit indices list the second quad first
    p.fill({600, 480, 700, 580}, u8(60, 200, 90));
    p.fill({850, 480, 1000, 680}, u8(150, 80, 220));  // the fan
    p.fill({1020, 480, 1100, 560}, u8(250, 130, 0));  // the strip, then after the restart
    p.fill({1120, 600, 1260, 700}, u8(0, 160, 160));
    p.fill_depth({20, 240, 220, 440}, -0.5, u8(220, 30, 30));
    p.fill_depth({120, 300, 320, 400}, 0.5, u8(30, 220, 30));
    p.fill_depth({60, 280, 160, 380}, 0.9, u8(240, 240, 0));
    p.fill({360, 260, 460, 420}, u8(90, 90, 250));  // [340, 560) x [240, 440) cut by the scissor
    p.blend({400, 380, 520, 470}, {1, 1, 1}, 0.5);
    for (int j = 1; j <= 4; j++)  // instances 1..4
        p.fill({600 + 80 * (j - 1), 260, 660 + 80 * (j - 1), 320}, u8(40 + 50 * j, 255 - 40 * j, 100));
    p.fill({940, 260, 1040, 420}, u8(200, 100, 0));  // constant buffer 3 as bound
    p.fill({1060, 260, 1160, 420}, u8(0, 100, 200));  // after the inline update
    p.each({20, 20, 180, 180}, [&](int x, int y, size_t i) {  // texel (x, y)
        p.px[i] = u8((x * 5) & 255, (y * 3) & 255, ((x ^ y) * 7) & 255);
        p.tol[i] = 0;
    });
    p.fill({220, 40, 320, 140}, u8(0, 0, 0));  // (0, 0, 0, 1) blended by its alpha
    p.fill({400, 100, 410, 110}, u8(255, 255, 255));
    return p;
}

inline int unorm(double v) { return (int)std::lround(std::clamp(v, 0.0, 1.0) * 255.0); }

struct shot {
    tavo_test::RunResult run;
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

// Runs the scenario in the working folder (its tavo.ini written there) with
// the window shot of the given frame.
inline shot run_demo_in(const tavo_test::TempDir &dir, const std::map<std::string, std::string> &extra,
                        int shot_frame = 3)
{
    tavo_test::write_file(dir.file("tavo.ini"),
                          "fps_overlay = 0\nshow_fps = 0\nupscaler = bilinear\nantialias = off\n");
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "first-frames"},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "1280x720"},
                   {"TOLVENAR_WINDOW_SHOT", std::to_string(shot_frame)},
                   {"TOLVENAR_EXIT_AFTER_SHOT", "1"},
                   {"TOLVENAR_VK_VALIDATION", "1"}};
    for (const auto &e : extra) opt.set_env[e.first] = e.second;
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE"};
    for (const char *v : {"TOLVENAR_SYNC_SHADERS", "TAVO_ASYNC_RENDER"})
        if (!extra.count(v)) opt.unset_env.push_back(v);
    opt.timeout_s = 300;
    shot s;
    s.run = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    int n = 0;
    unsigned char *px = stbi_load(dir.file("build/window.png").c_str(), &s.w, &s.h, &n, 4);
    if (px) s.rgba.assign(px, px + (size_t)s.w * s.h * 4);
    stbi_image_free(px);
    return s;
}

// The same in a working folder of its own.
inline shot run_demo(const std::map<std::string, std::string> &extra)
{
    tavo_test::TempDir dir;
    return run_demo_in(dir, extra);
}

// Pixels of the shot off the picture by more than their tolerance (the
// window shows row y of the target at image row kH - 1 - y); the first one
// described in *first.
inline size_t wrong_pixels(const shot &s, const picture &want, std::string *first)
{
    size_t bad = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            const size_t i = (size_t)y * kW + x;
            const uint8_t *got = &s.rgba[((size_t)(kH - 1 - y) * kW + x) * 4];
            const int w[4] = {unorm(want.px[i].r), unorm(want.px[i].g), unorm(want.px[i].b), 255};
            bool ok = true;
            for (int c = 0; c < 4; c++) ok = ok && std::abs(got[c] - w[c]) <= want.tol[i];
            if (ok || bad++) continue;
            *first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(got[0]) + " " +
                     std::to_string(got[1]) + " " + std::to_string(got[2]) + " " + std::to_string(got[3]) +
                     " want " + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + std::to_string(w[2]);
        }
    return bad;
}

}  // namespace ffk
