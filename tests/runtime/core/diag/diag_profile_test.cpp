// The profilers through the program on the demo game's busy scenario
// (spinning threads while the main thread presents frames): the function
// profiler's hook in the demo's code, its file at the end of a window of
// frames, and the sampling profiler's report over a window of frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;

TEST(Profile, TheDemoFunctionsEnterThroughTheHook)
{
    tavo_test::TempDir cwd;
    RunOptions opt;
    opt.set_env["TAVO_DEMO_SCENARIO"] = "busy";
    opt.set_env["TOLVENAR_DATA_ROOT"] = tavo_test::package_dir();
    opt.set_env["TOLVENAR_FNPROF"] = "0:1000000";
    opt.unset_env = {"TAVO_RELAUNCH",         "TAVO_DETERMINISTIC",     "TOLVENAR_FNPROF_BT", "TOLVENAR_FNPROF_BT_SKIP",
                     "TOLVENAR_FNPROF_OUT",   "TAVO_DEMO_BUSY_FRAMES",  "TAVO_SAMPLE",        "TAVO_DEMO_BUSY_SPINNERS"};
    opt.set_env["TAVO_DEMO_BUSY_FRAMES"] = "20";
    opt.cwd = cwd.path;
    const std::vector<std::string> argv = {tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"};

    // A first run names the two functions.
    RunResult r = tavo_test::run(argv, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\[demo\] busy: thread [0-9a-f]+ spins in ([0-9a-f]+) calling ([0-9a-f]+), thread [0-9a-f]+ sleeps\n)")))
        << r.err;
    const std::string spin = m[1], step = m[2];
    EXPECT_EQ(r.err.find("[fnprof-bt]"), std::string::npos) << r.err;

    // The sixth entry of the called function is reported, once.
    opt.set_env["TOLVENAR_FNPROF_BT"] = step;
    opt.set_env["TOLVENAR_FNPROF_BT_SKIP"] = "5";
    r = tavo_test::run(argv, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = tavo_test::lines_with(r.err, "[fnprof-bt]");
    ASSERT_EQ(lines.size(), 1u) << r.err;
    char lr[32];
    std::snprintf(lr, sizeof lr, "%llx", std::stoull(spin, nullptr, 16) + 0x1c);
    EXPECT_EQ(lines[0].rfind("[fnprof-bt] " + step + " entered from guest lr " + lr + " x0 ", 0), 0u) << lines[0];
}

}  // namespace
