// The watchdogs through the program on the demo game's deadlock: the
// periodic dump names both threads' deadlock; the stall watchdog stays quiet
// while no frame has been presented, reports once a second after the last
// frame, and counts on after a new frame ends one stall.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;
using tavo_test::TempDir;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

RunResult run_deadlock(const TempDir &cwd, std::map<std::string, std::string> env)
{
    RunOptions opt;
    opt.set_env = env;
    opt.set_env["TAVO_DEMO_SCENARIO"] = "deadlock";
    opt.set_env["TOLVENAR_DATA_ROOT"] = tavo_test::package_dir();
    for (const char *v : {"TAVO_RELAUNCH", "TAVO_STALL", "TAVO_WATCHDOG", "TAVO_DETERMINISTIC", "TAVO_DEMO_DEADLOCK_FRAMES"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    opt.cwd = cwd.path;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

// The two deadlocked threads' handles, as the game printed them.
std::pair<std::string, std::string> workers(const RunResult &r)
{
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex(R"(\[demo\] deadlock: threads ([0-9a-f]+) and ([0-9a-f]+) take each other's mutex\n)")))
        return {};
    return {m[1], m[2]};
}

TEST(Hang, ThePeriodicDumpNamesTheDeadlockFromBothSides)
{
    TempDir cwd;
    const RunResult r =
        run_deadlock(cwd, {{"TAVO_WATCHDOG", "1"}, {"TAVO_STALL", "1"}, {"TAVO_DEMO_DEADLOCK_FRAMES", "0"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto [a, b] = workers(r);
    ASSERT_FALSE(a.empty()) << r.err;
    EXPECT_TRUE(has(r.err, "[demo] deadlock: still deadlocked\n")) << r.err;
    EXPECT_GE(tavo_test::lines_with(r.err, "[wd] ---- 1 s ---- ").size(), 2u) << r.err;
    EXPECT_TRUE(has(r.err, "[wd]   DEADLOCK: h=" + a + " and h=" + b + " wait on each other's mutex\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[wd]   DEADLOCK: h=" + b + " and h=" + a + " wait on each other's mutex\n")) << r.err;
    // No frame was presented: no stall report, no file.
    EXPECT_FALSE(has(r.err, "[stall]")) << r.err;
    EXPECT_FALSE(tavo_test::file_exists(cwd.file("crash")));
}

TEST(Hang, WatchdogsBelowOneSecondAreOff)
{
    TempDir cwd;
    const RunResult r = run_deadlock(cwd, {{"TAVO_WATCHDOG", "0"}, {"TAVO_STALL", "0"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[demo] deadlock: one more frame\n")) << r.err;
    EXPECT_FALSE(has(r.err, "[wd]")) << r.err;
    EXPECT_FALSE(has(r.err, "[stall]")) << r.err;
    EXPECT_FALSE(tavo_test::file_exists(cwd.file("crash")));
}

struct stall_line {
    unsigned seconds, report;
    unsigned long long frame;
};

std::vector<stall_line> stalls(const std::string &text)
{
    std::vector<stall_line> out;
    const std::regex line(R"(\[stall\] no frame for (\d+) s \(last frame (\d+)\): report (\d+))");
    for (const std::string &l : tavo_test::lines_with(text, "[stall] no frame")) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            out.push_back({(unsigned)std::stoul(m[1]), (unsigned)std::stoul(m[3]), std::stoull(m[2])});
        else
            ADD_FAILURE() << l;
    }
    return out;
}

TEST(Hang, StallReportsComeEverySecondAfterTheLastFrameAndCountOnAfterANewOne)
{
    TempDir cwd;
    const RunResult r = run_deadlock(cwd, {{"TAVO_STALL", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(has(r.err, "[demo] deadlock: one more frame\n")) << r.err;
    // Reports of the first stall name the frame before the deadlock, those
    // of the second the one frame after it.
    const std::vector<stall_line> all = stalls(r.err);
    ASSERT_FALSE(all.empty()) << r.err;
    std::vector<stall_line> before, after;
    for (const stall_line &l : all) (l.frame == all[0].frame ? before : after).push_back(l);
    // The game waits five seconds after its third frame: at least three
    // reports, numbered from 1, a second apart.
    ASSERT_GE(before.size(), 3u) << r.err;
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(before[i].report, i + 1) << r.err;
        EXPECT_EQ(before[i].seconds, i + 1) << r.err;
        EXPECT_EQ(before[i].frame, before[0].frame) << r.err;
    }
    EXPECT_GE(before[0].frame, 1u);
    // The new frame starts the count again; the report number goes on.
    ASSERT_GE(after.size(), 1u) << r.err;
    for (const stall_line &l : after) EXPECT_EQ(l.frame, before[0].frame + 1) << r.err;
    EXPECT_EQ(after[0].report, before.size() + 1) << r.err;
    EXPECT_EQ(after[0].seconds, 1u) << r.err;

    const std::string first = tavo_test::read_file(cwd.file("crash/stall_1.txt"));
    EXPECT_EQ(first.rfind("no frame for 1 s (last frame " + std::to_string(before[0].frame) + ")\n", 0), 0u) << first;
    const auto [a, b] = workers(r);
    ASSERT_FALSE(a.empty()) << r.err;
    EXPECT_TRUE(has(first, "DEADLOCK: h=" + a + " and h=" + b + " wait on each other's mutex\n")) << first;
    EXPECT_TRUE(has(first, "DEADLOCK: h=" + b + " and h=" + a + " wait on each other's mutex\n")) << first;
    EXPECT_TRUE(has(first, "[stall] render worker: ")) << first;
    EXPECT_TRUE(tavo_test::file_exists(cwd.file("crash/stall_" + std::to_string(before.size() + 1) + ".txt")));
}

}  // namespace
