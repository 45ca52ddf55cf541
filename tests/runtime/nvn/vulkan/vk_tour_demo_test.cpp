// The demo's "tour" through the program on lavapipe with validation, in
// deterministic mode, twice, each in a working folder of its own (a
// 640x360 window, bilinear scaling, no overlay, no antialiasing): both runs
// present the same frames (frame hashes), end with status 0 and no
// validation message; the movie shot is ffmpeg's decode of the frame the
// game says it showed, scaled twice by nearest texels; the scene shot is
// the picture the test draws from the tour's pillars, backdrop, HUD and
// camera of that present. The renderer's capture holds the scene's looping
// voice from its first sample, mixed as the test computes it from the
// game's sound files, and the same in both runs. A scripted press of A
// ends the movie early, the D-pad moves the camera by what the scene shot
// shows, and B mixes the effect voice in over the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "demo/gamelib/scenarios/texpatch_pictures.h"
#include "tests/runtime/game/menu_style_ref.h"
#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kW = 640, kH = 360, kMovieW = 320, kMovieH = 180, kMovieFps = 30;
constexpr int kFrames = 90, kMovieShot = 20, kSceneShot = 85;

struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(int x, int y) const { return rgba.data() + 4 * ((size_t)y * w + x); }
};

picture load(const std::string &path)
{
    picture p;
    p.rgba = stb_load_pixels(path, 4, &p.w, &p.h);
    return p;
}

using frame = std::pair<float, float>;

// The frames of a float stereo WAV the renderer wrote (44-byte header).
std::vector<frame> load_wav(const std::string &path)
{
    const std::string s = tavo_test::read_file(path);
    std::vector<frame> out;
    if (s.size() < 44 || s.compare(36, 4, "data") != 0) return out;
    std::vector<float> f((s.size() - 44) / sizeof(float));
    std::memcpy(f.data(), s.data() + 44, f.size() * sizeof(float));
    for (size_t i = 0; i + 1 < f.size(); i += 2) out.push_back({f[i], f[i + 1]});
    return out;
}

template <class T>
std::vector<T> load_sound(const std::string &name)
{
    const std::string s = tavo_test::read_file(tavo_test::package_dir() + "/targets/romfs/audio/" + name);
    std::vector<T> v(s.size() / sizeof(T));
    std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
    return v;
}

struct tour_run {
    tavo_test::RunResult r;
    std::map<uint64_t, std::string> hashes;
    picture movie, scene, menu;
    std::vector<frame> sound;
};

tour_run run_tour(const std::map<std::string, std::string> &extra = {})
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"),
                          "fps_overlay = 0\nshow_fps = 0\nupscaler = bilinear\nantialias = off\n");
    tavo_test::run({"/bin/mkdir", "-p", dir.file("build")});
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "tour"},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", std::to_string(kW) + "x" + std::to_string(kH)},
                   {"TOLVENAR_VK_VALIDATION", "1"},
                   {"TAVO_DETERMINISTIC", "1"},
                   {"TAVO_DEMO_FRAMES", std::to_string(kFrames)},
                   {"TAVO_FRAME_HASH", dir.file("hashes.txt")},
                   {"TAVO_SHOTS", std::to_string(kMovieShot) + ":movie.png," + std::to_string(kSceneShot) +
                                      ":scene.png"},
                   {"TOLVENAR_AUDIO_WAV", dir.file("sound.wav")},
                   {"TOLVENAR_PROMPTS", "nintendo"},
                   {"SDL_VIDEO_DRIVER", "offscreen"}};
    for (const auto &e : extra) opt.set_env[e.first] = e.second;
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_STRICT", "TOLVENAR_HIDDEN", "TOLVENAR_VK_TRACE",
                     "TOLVENAR_WINDOW_SHOT", "TAVO_EXIT_AFTER_SHOTS", "TOLVENAR_MENU_AT", "TAVO_ASYNC_RENDER",
                     "TOLVENAR_SYNC_SHADERS", "TOLVENAR_INPUT",
                     "TOLVENAR_NO_AUDIO", "TOLVENAR_AUDIO_GAIN", "TOLVENAR_AUDIO_SOLO"};
    opt.timeout_s = 300;
    tour_run t;
    t.r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    const std::string hashes = tavo_test::read_file(dir.file("hashes.txt"));
    const std::regex line(R"((\d+) ([0-9a-f]{16}))");
    for (std::sregex_iterator it(hashes.begin(), hashes.end(), line), end; it != end; ++it)
        t.hashes[std::stoull((*it)[1])] = (*it)[2];
    t.movie = load(dir.file("movie.png"));
    t.scene = load(dir.file("scene.png"));
    t.menu = load(dir.file("menu.png"));
    t.sound = load_wav(dir.file("sound.wav"));
    return t;
}

// ---- the sound as the tour mixes it ----

// The loop voice (left 1/2, right 1/4) and the effect voice (volume 1/2,
// left 1/4, right 1/2) in the final mix.
frame mixed(double loop, double effect)
{
    return {(float)((loop / 2 + effect / 8) / 32768), (float)((loop / 4 + effect / 4) / 32768)};
}

bool silent(const frame &f) { return f.first == 0.0f && f.second == 0.0f; }

struct loop_start {
    size_t frame, sample;  // the capture's first sounding frame, the voice's first sounding sample
};

loop_start start_of(const std::vector<frame> &got, const std::vector<int16_t> &pcm)
{
    loop_start s{0, 0};
    while (s.frame < got.size() && silent(got[s.frame])) s.frame++;
    while (s.sample < pcm.size() && pcm[s.sample] == 0) s.sample++;
    return s;
}

// The capture against the loop voice alone: at least 0.1 s of sound, and
// every frame from the first sounding one up to `until` (or the end) the
// voice's next sample.
void expect_loop(const std::vector<frame> &got, const std::vector<int16_t> &pcm, size_t until = SIZE_MAX)
{
    const loop_start s = start_of(got, pcm);
    EXPECT_GE(got.size() - std::min(got.size(), s.frame), 4800u) << "less than 0.1 s of sound";
    const size_t end = std::min(got.size(), until);
    for (size_t t = s.frame; t < end && t - s.frame + s.sample < pcm.size(); t++) {
        const frame want = mixed(pcm[t - s.frame + s.sample], 0);
        if (got[t] != want) {
            ADD_FAILURE() << "frame " << t << " (" << t - s.frame << " after the first): " << got[t].first << ","
                          << got[t].second << " against " << want.first << "," << want.second;
            break;
        }
    }
}

// ---- the scene as the tour draws it ----

struct rect {
    double x0, x1, y0, y1, z;  // world, or clip space for the HUD
    uint8_t rgb[3];
    bool textured;
};

uint8_t unorm(double c) { return (uint8_t)std::lround(std::clamp(c, 0.0, 1.0) * 255.0); }

// The tour's 16 x 16 pillars and its backdrop.
std::vector<rect> world()
{
    static const double hues[6][3] = {{0.9, 0.3, 0.25}, {0.95, 0.7, 0.2}, {0.35, 0.8, 0.35},
                                      {0.25, 0.7, 0.85}, {0.45, 0.4, 0.9}, {0.85, 0.4, 0.75}};
    std::vector<rect> out;
    for (int i = 0; i < 256; i++) {
        const int col = i % 16, row = i / 16;
        const double x = -24.0 + 3.0 * col + 0.7 * row, shade = 1.0 - 0.03 * row;
        const double top = -1.5 + 0.5 + 0.6 * ((col * 7 + row * 3) % 5);
        rect r{x, x + 1.2, -1.5, top, -6.0 - 2.4 * row - 0.01 * col, {}, i % 5 == 0};
        for (int c = 0; c < 3; c++) r.rgb[c] = unorm(hues[(col + row) % 6][c] * shade);
        out.push_back(r);
    }
    out.push_back({-80, 80, -12, -1.5, -45, {unorm(0.18), unorm(0.22), unorm(0.3)}, false});
    return out;
}

// A rectangle in pixels (x to the right, y down from the top row).
struct box {
    double x0, x1, y0, y1;
};

// A rectangle of clip space (x0, x1, y0, y1; clip +y is the top row).
box clip_box(const double c[4])
{
    return {(c[0] + 1) / 2 * kW, (c[1] + 1) / 2 * kW, (1 - c[3]) / 2 * kH, (1 - c[2]) / 2 * kH};
}

// Through the camera at (cx, cy, 0): x scaled by 1.125 / -z, y by 2 / -z.
box on_screen(const rect &r, double cx, double cy)
{
    const double w = -r.z;
    const double c[4] = {1.125 * (r.x0 - cx) / w, 1.125 * (r.x1 - cx) / w, 2.0 * (r.y0 - cy) / w,
                         2.0 * (r.y1 - cy) / w};
    return clip_box(c);
}

bool inside(const box &b, double x, double y) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; }
// Within a pixel of one of the box's edges: which side wins there is the
// rasteriser's rounding, not the scene's.
bool near_edge(const box &b, double x, double y)
{
    const double m = 1.0;
    const bool in_x = x > b.x0 - m && x < b.x1 + m, in_y = y > b.y0 - m && y < b.y1 + m;
    return (in_y && (std::fabs(x - b.x0) < m || std::fabs(x - b.x1) < m)) ||
           (in_x && (std::fabs(y - b.y0) < m || std::fabs(y - b.y1) < m));
}

// The scene shot against the picture drawn here for the camera of that
// present, moved by `input` to the right.
void expect_scene(const tour_run &run, double input)
{
    const std::string &log = run.r.err;
    std::smatch m;
    const std::regex from(R"(\[demo\] tour: scene from present (\d+))");
    ASSERT_TRUE(std::regex_search(log, m, from)) << log;
    ASSERT_LT(std::stoi(m[1]), kSceneShot);
    const double cx = -6.0 + 0.05 * kSceneShot + input, cy = 0.2 + 0.002 * kSceneShot;
    const std::vector<rect> scene = world();
    std::vector<box> boxes;
    for (const rect &r : scene) boxes.push_back(on_screen(r, cx, cy));
    const double hud[2][4] = {{-0.96, -0.5, 0.8, 0.94}, {-0.94, -0.6, 0.84, 0.9}};
    const uint8_t hud_rgb[2][3] = {{unorm(0.08), unorm(0.1), unorm(0.14)}, {unorm(0.95), unorm(0.8), unorm(0.15)}};
    // The game's button image, 1:1 at the upper left over the HUD, as the
    // texture patches leave it for the Nintendo prompts.
    const int button_size = (int)k_tpd_pictures[TPD_BUTTON].size;
    const box button{0, (double)button_size, 0, (double)button_size};
    EXPECT_NE(log.find("[texpatch] btn_a (64x64 fmt 0x25) uploaded\n"), std::string::npos) << log;
    const picture &pic = run.scene;
    ASSERT_EQ(pic.w, kW);
    ASSERT_EQ(pic.h, kH);
    long compared = 0, textured = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            const double px = x + 0.5, py = y + 0.5;
            bool skip = false;
            for (const box &b : boxes) skip = skip || near_edge(b, px, py);
            for (const auto &h : hud) skip = skip || near_edge(clip_box(h), px, py);
            skip = skip || near_edge(button, px, py);
            if (skip) continue;
            uint8_t want[3] = {unorm(0.42), unorm(0.55), unorm(0.75)};
            const rect *front = nullptr;
            for (size_t i = 0; i < scene.size(); i++)
                if (inside(boxes[i], px, py) && (!front || scene[i].z > front->z)) front = &scene[i];
            if (front && front->textured) {
                const uint8_t t[3] = {(uint8_t)(x * 5), (uint8_t)(y * 3), (uint8_t)((x ^ y) * 7)};
                std::copy(t, t + 3, want);
                textured++;
            } else if (front) {
                std::copy(front->rgb, front->rgb + 3, want);
            }
            for (int h = 0; h < 2; h++)
                if (inside(clip_box(hud[h]), px, py)) std::copy(hud_rgb[h], hud_rgb[h] + 3, want);
            if (inside(button, px, py)) {
                uint8_t texel[4];
                tpd_button_texel((uint32_t)x, (uint32_t)y, texel);
                std::copy(texel, texel + 3, want);
            }
            for (int c = 0; c < 3; c++)
                ASSERT_LE(std::abs((int)pic.at(x, y)[c] - (int)want[c]), 1)
                    << "pixel " << x << "," << y << " channel " << c;
            compared++;
        }
    EXPECT_GT(compared, (long)kW * kH / 2);
    EXPECT_GT(textured, 0) << "no textured pillar in view";
}

TEST(TourDemo, TwoDeterministicRunsShowTheMovieAndTheSceneTheTestComputes)
{
    tour_run runs[2] = {run_tour(), run_tour()};
    for (const tour_run &t : runs) {
        ASSERT_EQ(t.r.signal, 0) << t.r.err;
        ASSERT_EQ(t.r.exit_code, 0) << t.r.err;
        EXPECT_EQ(t.r.err.find("FATAL"), std::string::npos) << t.r.err;
        EXPECT_EQ(vk_demo::unexpected_validation(t.r.err), std::vector<std::string>{});
        EXPECT_FALSE(tavo_test::lines_with(t.r.err, "[demo] tour: " + std::to_string(kFrames) + " frames presented")
                         .empty())
            << t.r.err;
    }
    ASSERT_GE(runs[0].hashes.size(), (size_t)kFrames - 1) << runs[0].r.err;
    EXPECT_EQ(runs[0].hashes, runs[1].hashes);
    const std::string &log = runs[0].r.err;

    // The sound: the loop voice from its first sample, in both runs alike.
    expect_loop(runs[0].sound, load_sound<int16_t>("pcm.raw"));
    EXPECT_TRUE(runs[0].sound == runs[1].sound) << "the two runs' captures differ";

    // The movie: the frame the game logged for the shot's present.
    std::smatch m;
    const std::regex shown("\\[demo\\] tour: present " + std::to_string(kMovieShot) + " shows movie t (\\d+) us");
    ASSERT_TRUE(std::regex_search(log, m, shown)) << log;
    const int k = (int)std::lround(std::stod(m[1]) * kMovieFps / 1e6);
    const std::string movie = tavo_test::package_dir() + "/targets/romfs/movie/opening.webm";
    tavo_test::TempDir dir;
    // The runtime's conversion: NV12 to RGBA through FFmpeg's bilinear scaler.
    const auto ff = tavo_test::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map", "0:v",
                                    "-fps_mode", "passthrough", "-vf", "format=nv12", "-pix_fmt", "rgba",
                                    "-sws_flags", "bilinear", "-f", "rawvideo", dir.file("movie.rgba")});
    ASSERT_EQ(ff.exit_code, 0) << ff.err;
    const std::string frames = tavo_test::read_file(dir.file("movie.rgba"));
    const size_t frame_bytes = (size_t)kMovieW * kMovieH * 4;
    ASSERT_GT(frames.size(), (size_t)(k + 1) * frame_bytes - 1);
    const picture &shot = runs[0].movie;
    ASSERT_EQ(shot.w, kW) << log;
    ASSERT_EQ(shot.h, kH);
    int worst = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            for (int c = 0; c < 3; c++) {
                const size_t at = (size_t)k * frame_bytes + 4 * ((size_t)(y / 2) * kMovieW + x / 2) + c;
                const uint8_t want = (uint8_t)frames[at];
                worst = std::max(worst, std::abs((int)shot.at(x, y)[c] - (int)want));
            }
    EXPECT_LE(worst, 2) << "movie frame " << k;

    expect_scene(runs[0], 0.0);
}

// A press of A during the movie ends it; then ten frames of the D-pad's
// right move the camera ten steps of 0.1 to the right, and B starts the
// effect voice over the loop.
TEST(TourDemo, APressSkipsTheMovieTheDPadMovesTheCameraAndBPlaysTheEffect)
{
    const tour_run t = run_tour({{"TOLVENAR_INPUT", "10:A:2,70:RIGHT:10,75:B:2"}});
    ASSERT_EQ(t.r.exit_code, 0) << t.r.err;
    std::smatch m;
    const std::regex from(R"(\[demo\] tour: scene from present (\d+))");
    ASSERT_TRUE(std::regex_search(t.r.err, m, from)) << t.r.err;
    // A at frame 10 is seen by the poll after present 10 or 11.
    EXPECT_LE(std::stoi(m[1]), 13) << "the movie went on after A";
    EXPECT_FALSE(tavo_test::lines_with(t.r.err, "[demo] tour: movie skipped after ").empty()) << t.r.err;
    EXPECT_FALSE(tavo_test::lines_with(t.r.err, "[demo] tour: 90 frames presented, camera moved by input 1.00 0.00")
                     .empty())
        << t.r.err;
    expect_scene(t, 1.0);
    EXPECT_FALSE(tavo_test::lines_with(t.r.err, "[demo] tour: effect 1 from present ").empty()) << t.r.err;

    // The loop alone until the effect's first sounding sample, then both:
    // the effect's samples are the ADPCM decode of its buffer.
    const std::vector<int16_t> pcm = load_sound<int16_t>("pcm.raw");
    const std::vector<uint8_t> adpcm = load_sound<uint8_t>("adpcm.bin");
    const std::vector<int16_t> coefs = load_sound<int16_t>("adpcm_coefs.bin");
    const std::vector<int16_t> ctx = load_sound<int16_t>("adpcm_ctx.bin");
    ASSERT_EQ(coefs.size(), 16u);
    ASSERT_EQ(ctx.size(), 3u);
    int h1 = ctx[1], h2 = ctx[2];
    const std::vector<int16_t> fx = audio_test::adpcm_reference(adpcm, adpcm.size() / 8 * 14, coefs.data(), h1, h2);
    size_t fx0 = 0;
    while (fx0 < fx.size() && fx[fx0] == 0) fx0++;
    const std::vector<frame> &got = t.sound;
    const loop_start s = start_of(got, pcm);
    const auto loop_at = [&](size_t t) {
        const size_t i = t - s.frame + s.sample;
        return i < pcm.size() ? pcm[i] : 0;
    };
    size_t d = s.frame;
    while (d < got.size() && got[d] == mixed(loop_at(d), 0)) d++;
    ASSERT_LT(d, got.size()) << "the effect is not heard";
    EXPECT_GT(d, s.frame + 2400) << "the loop did not play alone first";
    expect_loop(got, pcm, d);
    size_t wrong = 0, first = 0;
    for (size_t k = d; k < got.size(); k++) {
        const size_t j = k - d + fx0;
        if (got[k] != mixed(loop_at(k), j < fx.size() ? fx[j] : 0) && !wrong++) first = k;
    }
    EXPECT_EQ(wrong, 0u) << "first at frame " << first << ", the effect from frame " << d;
}

// The options menu the tour opens at a fixed frame sits where the menu's own
// tests place it: its title bar and its body, both opaque, in their colours
// at their points of a 640x360 window.
TEST(TourDemo, TheMenuOpensWhereTheMenuTestsPlaceIt)
{
    const tour_run t = run_tour({{"TOLVENAR_MENU_AT", "30"}, {"TAVO_SHOTS", "32:menu.png"}});
    ASSERT_EQ(t.r.exit_code, 0) << t.r.err;
    ASSERT_EQ(t.menu.w, kW) << t.r.err;
    ASSERT_EQ(t.menu.h, kH);
    const struct {
        const char *what;
        menuref::point p;
        menuref::colour c;
    } cases[] = {
        {"the title bar", menuref::title_point(kW, kH), menuref::kTitleBgActive},
        {"the body", menuref::child_bg_point(kW, kH), menuref::kChildBg},
    };
    for (const auto &c : cases) {
        const uint8_t *q = t.menu.at(c.p.x, c.p.y);
        const menuref::rgb got{q[0], q[1], q[2]}, want = menuref::over(c.c, 1.0f, got);
        EXPECT_TRUE(menuref::near(got, want))
            << c.what << " at " << c.p.x << "," << c.p.y << ": " << got.r << " " << got.g << " " << got.b;
    }
}

}  // namespace
