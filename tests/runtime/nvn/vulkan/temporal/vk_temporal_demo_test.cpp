// Temporal upscaling through the program, proven by its picture: the demo's
// "temporal" scenario (a 640x360 depth-tested scene with its camera in a
// vertex uniform buffer, standing still, panning, jumping; then a HUD quad
// without depth) in a 1280x720 window with upscaler fsr4lite, on lavapipe
// with validation, each run in a working folder of its own. Without model
// files the frames are scaled spatially; with the FSR 4 library's
// accumulating test models every listed present of the window equals
// temporal_ref.py's accumulation of the same scene, jitter and camera
// (computed from the numbers the scenario draws with, kept in step below).
// On top of that equality: a still camera converges towards the scene
// supersampled at output size and ends sharper than the spatial path's
// picture of the same present; in the pan, what the motion carries from the
// same surface keeps the scene's colour; the jump restarts the history; the
// HUD is the game's from present 0.
//
// Sharpness, the measure: the edge error, the mean absolute difference in
// 8-bit levels (averaged over R, G, B) between the window and the scene
// supersampled at output size, over the pixels within two pixels of an edge
// of that scene (its 5x5 neighbourhood's R + G + B spans more than 6
// levels), the window's 8-pixel border and the HUD box with an 8-pixel
// margin left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/fsr4_fixture.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kRw = 640, kRh = 360, kOw = 1280, kOh = 720;
constexpr int kPhases = 32;  // ceil(8 x 2 x 2): the output has twice the render size each way

// ---- the scenario's scene and camera (demo/gamelib/scenarios/temporal.c) ----

struct quad_row {
    float x0, x1, y0, y1, z, r, g, b;
};
constexpr quad_row kQuads[] = {
    {-3.0f, -0.5f, -1.5f, 1.0f, -4.0f, 0.85f, 0.2f, 0.15f},
    {-1.0f, 2.0f, -1.0f, 1.6f, -7.0f, 0.2f, 0.75f, 0.32f},
    {0.0f, 6.0f, -2.0f, 0.5f, -12.0f, 0.2f, 0.32f, 0.88f},
};
constexpr float kBackground[3] = {0.05f, 0.06f, 0.11f};
constexpr float kHud[7] = {-0.95f, -0.55f, 0.6f, 0.9f, 0.95f, 0.8f, 0.15f};  // clip box, colour
constexpr float kProjection[4] = {1.125f, 2.0f, -1.0202020f, -1.0101010f};    // P00 P11 P22 P23
constexpr float kStartX = 0.013f, kStartY = 0.007f, kStep = 0.04f, kRise = 0.01f, kJumpBy = 10.0f;
constexpr int kStill = 16, kPan = 8, kJump = kStill + kPan, kSingular = 28, kFrames = 32;

struct camera_pos {
    float x, y;
    bool singular;
};

// The camera of a present, in the scenario's float arithmetic.
camera_pos camera_at(int frame)
{
    const int steps = frame < kStill ? 0 : frame < kJump ? frame - kStill + 1 : kPan;
    const float x = kStartX + kStep * (float)steps + (frame >= kJump ? kJumpBy : 0.0f);
    return {x, kStartY + kRise * (float)steps, frame == kSingular};
}

// The presents the test looks at: the first three (the HUD from present 0,
// the history building up), the still camera converging, the pan, the jump
// (a restart) and after it, the singular projection at 28 among them.
constexpr int kShots[] = {0, 1, 2, 7, 15, 17, 20, 23, 24, 25, 28, 31};
constexpr int kConverging[] = {0, 7, 15};
constexpr int kPanning[] = {17, 20, 23};
constexpr int kMotionPresent = 20;

// ---- pictures ---------------------------------------------------------------

constexpr int kTolerance = 2;   // levels per channel, window against reference
constexpr int kBorder = 8;      // pixels of the window's edge left out of the measures
constexpr int kEdgeSpan = 6;    // R + G + B levels that make a change of the scene

struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
    bool empty() const { return rgb.empty(); }
};

picture load_png(const std::string &path)
{
    picture p;
    p.rgb = stb_load_pixels(path, 3, &p.w, &p.h);
    return p;
}

std::vector<uint8_t> load_bytes(const std::string &path, size_t size)
{
    bool ok = false;
    const std::string s = tavo_test::read_file(path, &ok);
    if (!ok || s.size() != size) return {};
    return std::vector<uint8_t>(s.begin(), s.end());
}

picture load_raw(const std::string &path)
{
    picture p;
    p.rgb = load_bytes(path, (size_t)kOw * kOh * 3);
    if (!p.rgb.empty()) p.w = kOw, p.h = kOh;
    return p;
}

// Per pixel, how far R + G + B spans over its (2r+1)x(2r+1) neighbourhood.
std::vector<int> span(const picture &p, int r)
{
    const int w = p.w, h = p.h;
    std::vector<int> sum((size_t)w * h), lo((size_t)w * h), hi((size_t)w * h);
    for (size_t i = 0; i < sum.size(); i++) sum[i] = p.rgb[3 * i] + p.rgb[3 * i + 1] + p.rgb[3 * i + 2];
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int a = 1 << 30, b = -1;
            for (int k = std::max(0, x - r); k <= std::min(w - 1, x + r); k++)
                a = std::min(a, sum[(size_t)y * w + k]), b = std::max(b, sum[(size_t)y * w + k]);
            lo[(size_t)y * w + x] = a, hi[(size_t)y * w + x] = b;
        }
    std::vector<int> out((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int a = 1 << 30, b = -1;
            for (int k = std::max(0, y - r); k <= std::min(h - 1, y + r); k++)
                a = std::min(a, lo[(size_t)k * w + x]), b = std::max(b, hi[(size_t)k * w + x]);
            out[(size_t)y * w + x] = b - a;
        }
    return out;
}

// Inside the measured area: off the window's border and the HUD box.
bool measured(int x, int y)
{
    const int hx0 = (int)((kHud[0] + 1) / 2 * kOw) - kBorder, hx1 = (int)((kHud[1] + 1) / 2 * kOw) + kBorder;
    const int hy0 = (int)((1 - kHud[3]) / 2 * kOh) - kBorder, hy1 = (int)((1 - kHud[2]) / 2 * kOh) + kBorder;
    if (x < kBorder || y < kBorder || x >= kOw - kBorder || y >= kOh - kBorder) return false;
    return !(x >= hx0 && x < hx1 && y >= hy0 && y < hy1);
}

double mean_diff(const uint8_t *a, const uint8_t *b)
{
    return (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) / 3.0;
}

// The edge error (see the head of this file).
double edge_error(const picture &window, const picture &scene)
{
    const std::vector<int> near = span(scene, 2);
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < kOh; y++)
        for (int x = 0; x < kOw; x++)
            if (measured(x, y) && near[(size_t)y * kOw + x] > kEdgeSpan) sum += mean_diff(window.at(x, y), scene.at(x, y)), n++;
    return n ? sum / (double)n : -1.0;
}

// Pixels off the reference by more than the tolerance; the first as text.
int off_reference(const picture &window, const picture &ref, std::string *first)
{
    int off = 0;
    for (int y = 0; y < kOh; y++)
        for (int x = 0; x < kOw; x++) {
            const uint8_t *a = window.at(x, y), *b = ref.at(x, y);
            bool ok = true;
            for (int c = 0; c < 3; c++) ok = ok && std::abs(a[c] - b[c]) <= kTolerance;
            if (!ok && off++ == 0) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "%d,%d: %d %d %d, want %d %d %d", x, y, a[0], a[1], a[2], b[0], b[1], b[2]);
                *first = buf;
            }
        }
    return off;
}

// ---- the runs ---------------------------------------------------------------

struct demo_run {
    tavo_test::RunResult r;
    std::map<int, picture> shots;  // by present
    picture mv;                    // the motion vectors of kMotionPresent
};

demo_run run_temporal(const std::string &models)
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), "upscaler=fsr4lite\nresolution=1\nfps_overlay=0\nantialias=off\n");
    // A screenshot of frame n + 1 shows present n.
    std::string shots;
    for (int n : kShots) shots += std::to_string(n + 1) + ":build/present_" + std::to_string(n) + ".png,";
    shots.pop_back();
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "temporal"},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "1280x720"},
                   {"TOLVENAR_VK_VALIDATION", "1"},
                   {"TAVO_TMP_LOG", "1"},
                   {"TAVO_TMP_MV_SHOT", std::to_string(kMotionPresent)},
                   {"TAVO_SHOTS", shots},
                   {"PELLUM_FSR4_ASSET_DIR", models}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TAVO_TMP_OFF", "PELLUM_FSR4_LIBRARY", "TAVO_TMP_JIT_SIGN", "TAVO_TMP_NOJITTER"};
    opt.timeout_s = 300;
    demo_run d;
    std::filesystem::create_directories(dir.file("build"));
    d.r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    for (int n : kShots) d.shots[n] = load_png(dir.file("build/present_" + std::to_string(n) + ".png"));
    d.mv = load_png(dir.file("build/mv_" + std::to_string(kMotionPresent) + ".png"));
    return d;
}

// The reference of every shot: the window, the supersampled scene, and the
// pixels whose history is all of the surface they show.
struct reference {
    tavo_test::RunResult r;
    std::map<int, picture> window, scene;
    std::map<int, std::vector<uint8_t>> steady;
};

std::string scene_lines()
{
    std::ostringstream s;
    s.precision(9);
    s << "background " << kBackground[0] << " " << kBackground[1] << " " << kBackground[2] << "\nhud";
    for (float v : kHud) s << " " << v;
    s << "\n";
    for (const quad_row &q : kQuads)
        s << "quad " << q.x0 << " " << q.x1 << " " << q.y0 << " " << q.y1 << " " << q.z << " " << q.r << " " << q.g << " "
          << q.b << "\n";
    return s.str();
}

reference run_reference()
{
    std::ostringstream in;
    in.precision(9);
    in << "size " << kRw << " " << kRh << " " << kOw << " " << kOh << "\nprojection";
    for (float v : kProjection) in << " " << v;
    in << "\ntemporal " << fsr4_fixture::kAccumulateWeight << " " << kPhases << "\n" << scene_lines();
    for (int n = 0; n < kFrames; n++) {
        const camera_pos c = camera_at(n);
        in << "frame " << c.x << " " << c.y << " " << (c.singular ? 1 : 0) << "\n";
    }
    in << "shots";
    for (int n : kShots) in << " " << n;
    in << "\n";
    tavo_test::TempDir out;
    tavo_test::RunOptions opt;
    opt.stdin_data = in.str();
    opt.timeout_s = 600;
    reference ref;
    const std::string script = tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/temporal/temporal_ref.py";
    ref.r = tavo_test::run({"/usr/bin/python3", script, "accumulate", out.path}, opt);
    for (int n : kShots) {
        const std::string k = std::to_string(n);
        ref.window[n] = load_raw(out.file("window_" + k + ".rgb"));
        ref.scene[n] = load_raw(out.file("scene_" + k + ".rgb"));
        ref.steady[n] = load_bytes(out.file("steady_" + k + ".u8"), (size_t)kOw * kOh);
    }
    return ref;
}

void expect_clean_end(const demo_run &d)
{
    EXPECT_EQ(d.r.signal, 0) << d.r.err;
    EXPECT_EQ(d.r.exit_code, 0) << d.r.err;
    EXPECT_EQ(d.r.err.find("FATAL"), std::string::npos) << d.r.err;
    EXPECT_EQ(vk_demo::unexpected_validation(d.r.err), std::vector<std::string>{});
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[demo] temporal: " + std::to_string(kFrames) + " frames presented").size(),
              1u)
        << d.r.err;
}

// Both runs and the reference, once for the suite: the reference's Python
// runs beside the two programs.
struct runs {
    demo_run spatial, temporal;
    reference ref;
};

class TemporalDemo : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        all = new runs;
        std::future<reference> ref = std::async(std::launch::async, run_reference);
        tavo_test::TempDir empty;
        all->spatial = run_temporal(empty.path);
        tavo_test::TempDir models;
        const std::string err = fsr4_fixture::write_lite(models.path, {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"},
                                                         fsr4_fixture::Picture::accumulate);
        if (err.empty()) all->temporal = run_temporal(models.path);
        else all->temporal.r.err = "the test models: " + err;
        all->ref = ref.get();
    }
    static void TearDownTestSuite()
    {
        delete all;
        all = nullptr;
    }
    // Whether the reference wrote every shot's pictures.
    static bool reference_ready()
    {
        if (all->ref.r.exit_code != 0) {
            ADD_FAILURE() << "temporal_ref.py: " << all->ref.r.err;
            return false;
        }
        for (int n : kShots)
            if (all->ref.window[n].empty() || all->ref.scene[n].empty() || all->ref.steady[n].empty()) {
                ADD_FAILURE() << "no reference of present " << n;
                return false;
            }
        return true;
    }
    // The window of a present, which must be there at the window's size.
    static const picture &shot(const demo_run &d, int n)
    {
        const picture &p = d.shots.at(n);
        EXPECT_EQ(p.w, kOw) << "present " << n;
        EXPECT_EQ(p.h, kOh) << "present " << n;
        return p;
    }
    static runs *all;
};

runs *TemporalDemo::all = nullptr;

TEST_F(TemporalDemo, WithoutModelsTheFramesAreScaledSpatially)
{
    const demo_run &d = all->spatial;
    expect_clean_end(d);
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[fsr4] missing Lite weights: ").size(), 1u) << d.r.err;
    EXPECT_TRUE(tavo_test::lines_with(d.r.err, "[tmp] 640x360 -> ").empty()) << "nothing was upscaled";
    for (int n : kShots) EXPECT_FALSE(shot(d, n).empty()) << "present " << n;
}

TEST_F(TemporalDemo, WithTheTestModelsItUpscales)
{
    const demo_run &d = all->temporal;
    expect_clean_end(d);
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready").size(), 1u) << d.r.err;
    const auto frames = tavo_test::lines_with(d.r.err, "[tmp] 640x360 -> 1280x720 ");
    ASSERT_FALSE(frames.empty()) << d.r.err;
    EXPECT_NE(frames[0].find("(32 phases)"), std::string::npos) << frames[0];
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[tmp] history reset: "),
              std::vector<std::string>{"[tmp] history reset: rotation 0.00, camera moved 10.0"})
        << d.r.err;

    // The motion vectors of a pan present against a reprojection of the
    // scene the scenario draws (its picture: red and green 60 x |motion|,
    // blue the signs; "-" where a quad edge is within a pixel).
    ASSERT_EQ(d.mv.w, kRw) << "build/mv_" << kMotionPresent << ".png";
    ASSERT_EQ(d.mv.h, kRh);
    const camera_pos was = camera_at(kMotionPresent - 1), now = camera_at(kMotionPresent);
    std::ostringstream in;
    in.precision(9);
    in << kRw << " " << kRh;
    for (float v : kProjection) in << " " << v;
    in << " " << was.x << " " << was.y << " " << now.x << " " << now.y << "\n";
    for (const quad_row &q : kQuads) in << q.x0 << " " << q.x1 << " " << q.y0 << " " << q.y1 << " " << q.z << "\n";
    tavo_test::RunOptions opt;
    opt.stdin_data = in.str();
    opt.timeout_s = 300;
    const std::string script = tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/temporal/temporal_ref.py";
    const tavo_test::RunResult ref = tavo_test::run({"/usr/bin/python3", script, "scene"}, opt);
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    std::istringstream lines(ref.out);
    std::string line;
    int compared = 0, off = 0, moving = 0;
    for (int i = 0; i < kRw * kRh && std::getline(lines, line); i++) {
        if (line == "-") continue;
        std::istringstream v(line);
        int want[3];
        v >> want[0] >> want[1] >> want[2];
        const uint8_t *got = &d.mv.rgb[(size_t)i * 3];
        compared++;
        moving += want[0] > 0;
        for (int c = 0; c < 3; c++) off += std::abs((int)got[c] - want[c]) > 2;
    }
    EXPECT_GT(compared, kRw * kRh / 2);
    EXPECT_GT(moving, compared / 2) << "the pan moves the picture";
    EXPECT_EQ(off, 0) << "motion-vector pixels off by more than 2";
}

TEST_F(TemporalDemo, TheWindowIsTheReferenceAccumulation)
{
    ASSERT_TRUE(reference_ready());
    for (int n : kShots) {
        SCOPED_TRACE("present " + std::to_string(n));
        const picture &w = shot(all->temporal, n);
        ASSERT_FALSE(w.empty());
        std::string first;
        EXPECT_EQ(off_reference(w, all->ref.window.at(n), &first), 0) << "first " << first;
    }
}

// The still camera converges: the edge error falls from the restart on and
// ends well below the spatial path's of the same present.
TEST_F(TemporalDemo, AStillCameraConvergesSharperThanTheSpatialPath)
{
    ASSERT_TRUE(reference_ready());
    std::vector<double> e;
    for (int n : kConverging) e.push_back(edge_error(shot(all->temporal, n), all->ref.scene.at(n)));
    const int last = kConverging[2];
    const double spatial = edge_error(shot(all->spatial, last), all->ref.scene.at(last));
    std::printf("edge error, still camera: temporal %.2f (present 0), %.2f (7), %.2f (15); spatial %.2f (15)\n", e[0],
                e[1], e[2], spatial);
    EXPECT_LT(e[1], e[0]);
    EXPECT_LT(e[2], e[1]);
    EXPECT_LT(e[2], 0.5 * e[0]) << "converged towards the supersampled scene";
    EXPECT_LT(e[2], 0.5 * spatial) << "sharper than the spatial path";
}

// In the pan, every pixel that the motion carries from the same surface, at
// least three pixels inside it, keeps that surface's colour (edges between
// surfaces that move apart blur with a single motion per pixel, as the
// reference does too).
TEST_F(TemporalDemo, APanKeepsThePictureSteadyWhereTheMotionSaysItShould)
{
    ASSERT_TRUE(reference_ready());
    for (int n : kPanning) {
        SCOPED_TRACE("present " + std::to_string(n));
        const picture &w = shot(all->temporal, n), &scene = all->ref.scene.at(n);
        ASSERT_FALSE(w.empty());
        const std::vector<int> flat = span(scene, 3);
        const std::vector<uint8_t> &steady = all->ref.steady.at(n);
        int checked = 0, off = 0;
        for (int y = 0; y < kOh; y++)
            for (int x = 0; x < kOw; x++) {
                const size_t i = (size_t)y * kOw + x;
                if (!measured(x, y) || !steady[i] || flat[i] != 0) continue;
                checked++;
                const uint8_t *a = w.at(x, y), *b = scene.at(x, y);
                for (int c = 0; c < 3; c++) off += std::abs(a[c] - b[c]) > kTolerance;
            }
        EXPECT_GT(checked, kOw * kOh / 2);
        EXPECT_EQ(off, 0) << "of " << checked << " steady pixels";
    }
}

// The jump restarts the history: the log says so, and the present after it
// is the reference's restart (every pixel its nearest jittered sample, the
// HUD over it), which keeps nothing of the picture before; from there the
// picture converges again.
TEST_F(TemporalDemo, ACameraJumpResetsTheHistory)
{
    ASSERT_TRUE(reference_ready());
    const demo_run &d = all->temporal;
    EXPECT_EQ(tavo_test::lines_with(d.r.err, "[tmp] history reset: rotation 0.00, camera moved 10.0").size(), 1u);
    std::string first;
    EXPECT_EQ(off_reference(shot(d, kJump), all->ref.window.at(kJump), &first), 0) << "first " << first;
    const double at_jump = edge_error(shot(d, kJump), all->ref.scene.at(kJump));
    const double later = edge_error(shot(d, kFrames - 1), all->ref.scene.at(kFrames - 1));
    std::printf("edge error after the jump: %.2f (present %d), %.2f (present %d)\n", at_jump, kJump, later, kFrames - 1);
    EXPECT_LT(later, at_jump);
}

// The HUD is the game's from the first present on: its box holds the game's
// colour, and the presents before any snapshot of an earlier present could
// exist equal the reference, which puts the game's HUD over the scene
// upscaled without it.
TEST_F(TemporalDemo, TheHudIsTheGamesFromPresentZero)
{
    ASSERT_TRUE(reference_ready());
    const int want[3] = {242, 204, 38};  // 0.95, 0.8, 0.15
    const int x0 = (int)((kHud[0] + 1) / 2 * kOw), x1 = (int)((kHud[1] + 1) / 2 * kOw);
    const int y0 = (int)((1 - kHud[3]) / 2 * kOh), y1 = (int)((1 - kHud[2]) / 2 * kOh);
    for (int n : {0, 1, 2}) {
        SCOPED_TRACE("present " + std::to_string(n));
        const picture &w = shot(all->temporal, n);
        ASSERT_FALSE(w.empty());
        int off = 0;
        for (int y = y0 + 4; y < y1 - 4; y++)
            for (int x = x0 + 4; x < x1 - 4; x++)
                for (int c = 0; c < 3; c++) off += std::abs(w.at(x, y)[c] - want[c]) > kTolerance;
        EXPECT_EQ(off, 0) << "HUD pixels not the game's";
        std::string first;
        EXPECT_EQ(off_reference(w, all->ref.window.at(n), &first), 0) << "first " << first;
    }
}

}  // namespace
