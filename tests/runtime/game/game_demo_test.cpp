// The demo game's pacing, party, graphics-options and footsteps scenarios
// through the program: the game keeps its data and functions at the game's
// own addresses, the hooks patch them, and what the game prints is checked
// against what the settings ask for.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::lines_with;

// Pairs the finished process result with the game's own lines, taken from its standard error.
struct ScenarioRun {
    tavo_test::RunResult r;
    std::vector<std::string> game;  // the game's own lines, without "[demo] <scenario>: "
};

// Writes the ini into a fresh temporary directory and runs the package's build/tavo with "targets"
// from the package directory. The scenario and ini path go in through the environment, and the
// game's lines are the stderr lines that carry the "[demo] <scenario>: " prefix.
ScenarioRun run_scenario(const std::string &scenario, const std::string &ini, std::map<std::string, std::string> env = {})
{
    tavo_test::TempDir dir;
    const std::string ini_path = dir.file("tavo.ini");
    // EXPECT rather than ASSERT because this helper returns a value, so a failed write is recorded
    // and the run still goes ahead.
    EXPECT_TRUE(tavo_test::write_file(ini_path, ini));
    tavo_test::RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    opt.set_env = std::move(env);
    // Set after the caller's map is moved in, so a caller's own value for either key is
    // overwritten.
    opt.set_env["TAVO_DEMO_SCENARIO"] = scenario;
    opt.set_env["TAVO_INI"] = ini_path;
    // Each tuning variable the caller did not set is removed from the child's environment, so the
    // host shell cannot shift the expected output; a caller that passes one, such as
    // TAVO_FOOTSTEP_REPEAT, keeps it.
    for (const char *v : {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TAVO_STRICT", "TAVO_DETERMINISTIC",
                          "TAVO_FPS_INTERVAL", "TAVO_FPS_PERIOD_SCALE", "TAVO_LIMITER_SLEEP", "TAVO_MENU_TIMING",
                          "TAVO_FOOTSTEP_REPEAT", "TAVO_GRASS_DISTANCE", "TAVO_VSYNC_HZ"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    ScenarioRun out;
    out.r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
    const std::string prefix = "[demo] " + scenario + ": ";
    // For example "[demo] pacing: frame 3: ..." becomes "frame 3: ...".
    for (const std::string &l : lines_with(out.r.err, prefix)) out.game.push_back(l.substr(prefix.size()));
    return out;
}

// regex_match must cover the whole line, so a pattern meant to find a fragment has to start and
// end with ".*"; an empty list gives false.
bool has(const std::vector<std::string> &lines, const std::string &pattern)
{
    const std::regex re(pattern);
    for (const std::string &l : lines)
        if (std::regex_match(l, re)) return true;
    return false;
}

// Each search restarts one past the last hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The interval and period the game ran with, frame by frame as it printed
// them on each change: "<interval> <period ms>".
std::vector<std::string> pacing_steps(const std::vector<std::string> &game)
{
    // Compiled once; only the interval and period are captured, and the frame time is matched but
    // dropped.
    static const std::regex re(R"(frame \d+: interval (\d+), period ([0-9.]+) ms, frame time [0-9.]+ ms)");
    std::vector<std::string> out;
    std::smatch m;
    for (const std::string &l : game)
        if (std::regex_match(l, m, re)) out.push_back(m[1].str() + " " + m[2].str());
    return out;
}

TEST(GameDemo, PacingAtSixtyAndOneHundredTwenty)
{
    const struct {
        const char *fps;
        std::vector<std::string> steps;  // 30 first, the rate, 30 in the cutscene, the rate again
        // Every "[fps] " line on stderr, in order. At 120 the limiter period is printed in
        // seconds, 1/120 = 0.00833333, and at 60 only the interval change appears.
        std::vector<std::string> fps_lines;
    } cases[] = {
        {"60",
         {"2 16.667", "1 16.667", "2 16.667", "1 16.667"},
         {"[fps] frame interval 2 -> 1"}},
        {"120",
         {"2 16.667", "1 8.333", "2 16.667", "1 8.333"},
         {"[fps] frame interval 2 -> 1", "[fps] limiter period 0.00833333 (interval 1)",
          "[fps] limiter period 0.0166667 (interval 2)", "[fps] limiter period 0.00833333 (interval 1)"}},
    };
    for (const auto &c : cases) {
        const ScenarioRun run = run_scenario("pacing", std::string("fps = ") + c.fps + "\ncutscenes = 30\n");
        // An ASSERT inside the loop ends the whole test at the first failing rate.
        ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
        EXPECT_EQ(pacing_steps(run.game), c.steps) << run.r.err;
        EXPECT_EQ(lines_with(run.r.err, "[fps] "), c.fps_lines) << run.r.err;
        const std::vector<std::string> scene = lines_with(run.r.err, "[cutscene] ");
        // Exactly one start and one end line are required.
        ASSERT_EQ(scene.size(), 2u) << run.r.err;
        // The start line must end with the four listed name/value pairs; the end line checks only
        // that the second of them is back to 0.
        EXPECT_TRUE(std::regex_match(scene[0], std::regex(R"(\[cutscene\] start \(frame \d+\) \| b70628 0 .* 12b9410 1 12d47b4 0 12d47bc 0)")))
            << scene[0];
        EXPECT_TRUE(std::regex_match(scene[1], std::regex(R"(\[cutscene\] end \(frame \d+\) \| .* 12b9410 0 .*)")))
            << scene[1];
        const std::vector<std::string> limiter = lines_with(run.r.err, "[limiter] ");
        // Exactly one limiter line, announcing a sleep to 1.5 ms before each frame end.
        ASSERT_EQ(limiter.size(), 1u) << run.r.err;
        EXPECT_TRUE(std::regex_match(
            limiter[0], std::regex(R"(\[limiter\] frame interval [0-9.]+ ms: sleeping until 1.5 ms before each frame end)")));
        // Anchored by regex_match, so the summary line must end right after "slept".
        EXPECT_TRUE(has(run.game, R"(\d+ frames; menu time step 0\.[0-9]{4} s; the limiter slept)")) << run.r.err;
        // A zero menu time step anywhere in the game's lines fails the case.
        EXPECT_FALSE(has(run.game, R"(.*menu time step 0\.0000 s.*)")) << run.r.err;
    }
}

TEST(GameDemo, PacingAtThirtyLeavesTheGameAlone)
{
    const ScenarioRun run = run_scenario("pacing", "fps = 30\ncutscenes = 30\n");
    ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
    // At 30 the game prints only its starting step, and nothing on stderr contains "[fps]".
    EXPECT_EQ(pacing_steps(run.game), std::vector<std::string>{"2 16.667"}) << run.r.err;
    EXPECT_EQ(run.r.err.find("[fps]"), std::string::npos) << run.r.err;
}

TEST(GameDemo, PartySwitchThroughThePadPoll)
{
    // Empty ini; the switch is asked for through TAVO_PARTY_SWITCH_AT=0.
    const ScenarioRun run = run_scenario("party", "", {{"TAVO_PARTY_SWITCH_AT", "0"}});
    ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
    // The trailing newline is part of the searched text, so the announcement must occur exactly
    // once and end the line there.
    EXPECT_EQ(count(run.r.err, "[party] leader 1 -> 2 (party 2 3 1, 3 in the roster), entity 0x102\n"), 1u)
        << run.r.err;
    EXPECT_EQ(count(run.r.err, "[party] field group: 3 member(s), first 0x102\n"), 1u) << run.r.err;
    // Before the switch the roster is 1 2 3 with leader 0. After a poll it rotates to 2 3 1, and
    // the field group and player control follow entity 0x102.
    EXPECT_TRUE(has(run.game, "roster 1 2 3, field group 3 member\\(s\\) 0x101 0x102 0x103, player control 0, leader "
                              "0, character hook set"))
        << run.r.err;
    EXPECT_TRUE(has(run.game, "poll \\d+: roster 2 3 1, field group 3 member\\(s\\) 0x102 0x103 0x101, player control "
                              "0x102, leader 2, character hook cleared"))
        << run.r.err;
    EXPECT_TRUE(has(run.game, "\\d+ polls, leader 2")) << run.r.err;
}

TEST(GameDemo, GraphicsOptions)
{
    const ScenarioRun run = run_scenario("graphics-options",
                                 "grass_lod = ultra\nshadows = off\nambient_occlusion = off\nbloom = off\n"
                                 "godrays = on\nprop_lod = high\nshadow_map_resolution = 2048\n");
    ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
    // Scale 3: near + (far - near) x 3, at most 1500; beyond 500 the game's own.
    const std::vector<std::string> want = {
        "grass (refreshing): draw 10-100 -> 280, 0-400 -> 1200, 0-600 -> 600; shading 10-100 -> 280",
        "foliage storage at 70a0000000, again for the same map; part 0 of 0x1fe3a20 bytes",
        "shadow map 2048, then 2048",
        "object built: 1 1 1 1 1 1 1 1 1 | 5 5 5 5",
        "object finished: 0 0 0 1 0 1 1 1 1 | 0 0 0 0",
        "object rebuilding: 1 1 1 1 2 1 1 1 1 | 5 5 5 5",
        "object finished again: 0 0 0 1 0 1 1 1 1 | 0 0 0 0",
        "model loaded: tree 20 40 80 30 60 (wall after the third)",
        "model after the hook: tree 30 60 80 30 60 (wall after the third)",
        "model loaded again: tree 30 60 80 30 60 (wall after the third)",
    };
    // Exact, ordered comparison of every game line. For example 10-100 at scale 3 gives 10 + 90 x
    // 3 = 280, while 0-600 has a far distance beyond 500 and keeps 600.
    EXPECT_EQ(run.game, want) << run.r.err;
    // The prop-lod summary appears exactly once.
    EXPECT_EQ(count(run.r.err, "[prop-lod] 2 intermediate thresholds adjusted; final distances preserved\n"), 1u)
        << run.r.err;
}

TEST(GameDemo, Footsteps)
{
    const struct {
        const char *ini;
        const char *repeat;  // TAVO_FOOTSTEP_REPEAT, null: unset
        // Whether the follower's repeated left contact is expected to be silent and the
        // suppression notice printed: true at fps 60 and fps 0, false at 30 or with
        // TAVO_FOOTSTEP_REPEAT=0.
        bool fix;
    } cases[] = {
        {"fps = 60\n", nullptr, true},
        {"fps = 0\n", nullptr, true},
        {"fps = 30\n", nullptr, false},
        {"fps = 60\n", "0", false},
    };
    for (const auto &c : cases) {
        std::map<std::string, std::string> env;
        // A null repeat leaves the variable out of the map, so run_scenario unsets it for the
        // child.
        if (c.repeat) env["TAVO_FOOTSTEP_REPEAT"] = c.repeat;
        const ScenarioRun run = run_scenario("footsteps", c.ini, env);
        ASSERT_EQ(run.r.exit_code, 0) << run.r.err;
        // Only the follower's second left contact depends on the case; the leader's repeat and a
        // different-foot contact always sound.
        const std::vector<std::string> want = {
            "clip of 61 frames, contacts at 10 and 40, 3 in the field group",
            "follower left contact: sounds",
            std::string("follower left contact again: ") + (c.fix ? "silent" : "sounds"),
            "leader left contact: sounds",
            "leader left contact again: sounds",
            "follower right contact: sounds",
        };
        EXPECT_EQ(run.game, want) << c.ini << run.r.err;
        // The notice appears once when suppression is expected and never otherwise.
        EXPECT_EQ(count(run.r.err, "[footstep] suppressing repeated follower contacts; authored stride 1966.7 ms "
                                   "(TAVO_FOOTSTEP_REPEAT=0 disables)\n"),
                  c.fix ? 1u : 0u)
            << c.ini << run.r.err;
    }
}

}  // namespace
