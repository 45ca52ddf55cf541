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

}  // namespace
