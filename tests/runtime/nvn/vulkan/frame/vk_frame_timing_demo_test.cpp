// The demo's frame-timing scenario through the program (lavapipe, SDL's
// offscreen driver, presenting on the game's thread so that its own work is
// the pacer's busy time): the "[pace]" lines that enter and leave the 30 fps
// mode stand where the pacing rule, applied here to the busy times the run
// printed, puts them; the FPS reports between them read "pace 30", the
// others "pace 60"; the 80 ms stall gets its "[hitch]" line; the metrics
// file has one row per presented frame (read by Python's csv module); the
// duplicate check sees one picture throughout. And first-frames with
// metrics: every row counts the draws of its scene.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/test_util.h"

namespace {

tavo_test::RunResult run_demo(const tavo_test::TempDir &dir, const std::string &scenario,
                              const std::map<std::string, std::string> &extra)
{
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay = 0\nshow_fps = 0\nupscaler = bilinear\nantialias = off\n");
    mkdir(dir.file("build").c_str(), 0777); // the package's folder of logs and files
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", scenario},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TAVO_METRICS", "build/metrics.csv"},
                   {"TOLVENAR_VK_VALIDATION", "1"}};
    for (const auto &e : extra) opt.set_env[e.first] = e.second;
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE", "TOLVENAR_SYNC_SHADERS"};
    opt.timeout_s = 300;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

// The pacing rule over the busy times of the "[pace] period" lines: a
// window of the last 60 frames over 16.2 ms, an average that moves by 0.05
// of each difference; more than 11 over enters the 30 fps mode; in it, 120
// frames in a row with an average below 13 ms and fewer than 3 over leave.
struct pace_rule {
    std::vector<int> window = std::vector<int>(60, 0);
    int pos = 0, sum = 0, run = 0;
    bool started = false, thirty = false;
    double average = 0;
    // What the frame does: 0 nothing, 1 enter, 2 leave.
    int frame(double busy)
    {
        average = started ? average + 0.05 * (busy - average) : busy;
        started = true;
        const int over = busy > 16.2;
        sum += over - window[pos];
        window[pos] = over;
        pos = (pos + 1) % 60;
        int event = 0;
        if (!thirty && sum > 11) thirty = true, run = 0, event = 1;
        if (!thirty) return event;
        run = average < 13 && sum < 3 ? run + 1 : 0;
        if (run <= 119) return event;
        thirty = false, run = 0, sum = 0;
        window.assign(60, 0);
        return 2;
    }
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

const char kMetrics[] = R"(
import csv, sys
lines = open(sys.argv[1]).read().split('\n')
rows = list(csv.DictReader(l for l in lines if l and not l.startswith('#')))
print(len(rows), rows[0]['frame_ms'], all(int(r['frame']) == i + 1 for i, r in enumerate(rows)))
print(' '.join(sorted(set(r['draws'] for r in rows))))
)";

TEST(FrameTimingDemo, PacerHitchMetricsAndDuplicates)
{
    tavo_test::TempDir dir;
    const auto r = run_demo(dir, "frame-timing",
                            {{"TOLVENAR_WINDOW", "320x180"},
                             {"TAVO_ASYNC_RENDER", "0"},
                             {"TOLVENAR_PACE", "1"},
                             {"TOLVENAR_LOG_PACE", "1"},
                             {"TOLVENAR_VK_PROF", "1"},
                             {"TAVO_DUP_CHECK", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_EQ(vk_demo::unexpected_validation(r.err), std::vector<std::string>{});
    const auto done = tavo_test::lines_with(r.err, "[demo] frame-timing: ");
    ASSERT_EQ(done.size(), 1u) << r.err;
    const int frames = std::atoi(done[0].c_str() + 21);
    EXPECT_EQ(frames, 561) << done[0];

    pace_rule rule;
    bool thirty = false;
    int expected = 0, enters = 0, leaves = 0, reports30 = 0;
    for (const std::string &l : lines_of(r.err)) {
        double period, blocked, busy;
        if (std::sscanf(l.c_str(), "[pace] period %lf blocked %lf busy %lf ms", &period, &blocked, &busy) == 3) {
            EXPECT_EQ(expected, 0) << "a mode line the rule did not put here is missing";
            expected = rule.frame(busy);
            continue;
        }
        if (l.rfind("[pace] frames don't fit 60 fps (", 0) == 0) {
            EXPECT_EQ(expected, 1) << l;
            expected = 0, thirty = true, enters++;
        } else if (l == "[pace] 2 s with headroom: back to the game's own choice") {
            EXPECT_EQ(expected, 2) << l;
            expected = 0, thirty = false, leaves++;
        } else if (l.rfind("[vk] t=", 0) == 0) {
            EXPECT_NE(l.find(thirty ? "| pace 30, " : "| pace 60, "), std::string::npos) << l;
            reports30 += thirty;
        }
    }
    EXPECT_EQ(expected, 0);
    EXPECT_GE(enters, 1) << "20 ms of work never fits 60 fps";
    EXPECT_GE(reports30, 1) << r.err;
    EXPECT_LE(leaves, enters);

    bool stall = false;
    for (const std::string &h : tavo_test::lines_with(r.err, "[hitch] frame 30")) {
        int frame = 0, ms = 0;
        if (std::sscanf(h.c_str(), "[hitch] frame %d: %d ms", &frame, &ms) == 2 && frame == 301) stall = ms >= 80;
    }
    EXPECT_TRUE(stall) << "the stall after frame 300: " << r.err;

    const auto dups = tavo_test::lines_with(r.err, "[dup] ");
    EXPECT_EQ(dups.size(), (size_t)(frames - 5) / 120) << r.err;
    for (const std::string &d : dups)
        EXPECT_EQ(d, "[dup] 120 of 120 frames repeated the previous image: " + std::string(120, '='));

    const auto py = tavo_test::run({"/usr/bin/python3", "-c", kMetrics, dir.file("build/metrics.csv")});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out, std::to_string(frames) + " 0.0000 True\n0\n");
}

TEST(FrameTimingDemo, FirstFramesMetricsCountTheSceneDraws)
{
    // The scene draws 4 primitive modes, 3 depth-tested and 2 more flat
    // rectangles, an instanced square, 2 constant-buffer rectangles, a texel
    // fetch, an unbound attribute and the counted square: 15 draws a frame.
    tavo_test::TempDir dir;
    const auto r = run_demo(dir, "first-frames", {{"TOLVENAR_WINDOW", "1280x720"}, {"TOLVENAR_FPS_INTERVAL", "0.0001"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto py = tavo_test::run({"/usr/bin/python3", "-c", kMetrics, dir.file("build/metrics.csv")});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out, "3 0.0000 True\n15\n");
    const auto reports = tavo_test::lines_with(r.err, "[vk] t=");
    ASSERT_GE(reports.size(), 1u) << r.err;
    EXPECT_NE(reports.back().find("level  (15 draws, 0 skipped, "), std::string::npos) << reports.back();
}

}  // namespace
