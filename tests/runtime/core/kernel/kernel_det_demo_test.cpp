// Deterministic runs of the demo game through the program: the "det"
// scenario's four threads print the same log, digest and clock in every
// run, also when the host gives the whole process one CPU; without the
// switch the scenario still completes; the trace lines keep to their
// budgets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;

RunResult run_det(bool deterministic, const std::vector<std::string> &prefix = {}, bool trace = false,
                  const char *scenario = "det")
{
    RunOptions opt;
    opt.set_env["TAVO_DEMO_SCENARIO"] = scenario;
    if (deterministic) opt.set_env["TAVO_DETERMINISTIC"] = "1";
    if (trace) opt.set_env["TAVO_DET_TRACE"] = "";
    for (const char *v : {"TAVO_RELAUNCH", "TOLVENAR_HLE_SKIP", "TAVO_STRICT", "TOLVENAR_TRACE_SVC", "TOLVENAR_PROF_SVC",
                          "TOLVENAR_TICK_SCALE", "TAVO_DETERMINISTIC", "TAVO_DET_TRACE"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    opt.cwd = tavo_test::package_dir();
    std::vector<std::string> argv = prefix;
    argv.push_back(tavo_test::package_dir() + "/build/tavo");
    argv.push_back(tavo_test::package_dir() + "/targets");
    return tavo_test::run(argv, opt);
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

std::vector<std::string> scenario_lines(const RunResult &r) { return tavo_test::lines_with(r.err, "[demo] det: "); }

TEST(DetDemo, FiveRunsAndASingleCpuRunPrintTheSameLog)
{
    const RunResult first = run_det(true);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::vector<std::string> want = scenario_lines(first);
    const std::string text = joined(want);
    // Equal deadlines wake in thread-id order, which is creation order.
    const size_t w0 = text.find("w0 woke\n"), w1 = text.find("w1 woke\n"), w2 = text.find("w2 woke\n"),
                 w3 = text.find("w3 woke\n");
    ASSERT_NE(w3, std::string::npos) << text;
    EXPECT_LT(w0, w1);
    EXPECT_LT(w1, w2);
    EXPECT_LT(w2, w3);
    for (int w = 0; w < 4; w++) {
        const std::string id = "w" + std::to_string(w);
        EXPECT_NE(text.find(id + " start event -> 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find(id + " vsync -> 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find(id + " spun 4500 calls\n"), std::string::npos) << text;
    }
    ASSERT_FALSE(want.empty());
    // The digest moved from its start value and the clock from its start.
    EXPECT_EQ(want.back().find("[demo] det: digest cbf29ce484222325"), std::string::npos) << want.back();
    EXPECT_EQ(want.back().find("vnow 1000000000\n"), std::string::npos) << want.back();

    for (int i = 0; i < 4; i++) {
        const RunResult again = run_det(true);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(joined(scenario_lines(again)), text) << "run " << i + 2;
    }
    const RunResult one_cpu = run_det(true, {"/usr/bin/taskset", "-c", "0"});
    EXPECT_EQ(one_cpu.exit_code, 0) << one_cpu.err;
    EXPECT_EQ(joined(scenario_lines(one_cpu)), text);
}

TEST(DetDemo, WithoutTheSwitchTheScenarioStillCompletes)
{
    const RunResult r = run_det(false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = joined(scenario_lines(r));
    for (int w = 0; w < 4; w++) {
        const std::string id = "w" + std::to_string(w);
        EXPECT_NE(text.find(id + " woke\n"), std::string::npos) << text;
        EXPECT_NE(text.find(id + " tick "), std::string::npos) << text;
    }
    // Nothing was digested, and the virtual clock never moved.
    EXPECT_NE(text.find("det: digest cbf29ce484222325 vnow 1000000000\n"), std::string::npos) << text;
}

TEST(DetDemo, TraceLinesKeepToTheirBudgets)
{
    const RunResult r = run_det(true, {}, true);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The main thread's first sleep: SleepThread (0b) to a set deadline.
    EXPECT_NE(r.err.find("[det] t80 blocks (svc 0b, deadline "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[det] -> t80 (prio 44) vnow 1000000000\n"), std::string::npos) << r.err;

    // The threads scenario hands the run right over and blocks thousands
    // of times: 400 lines of each kind, then silence.
    const RunResult busy = run_det(true, {}, true, "threads");
    ASSERT_EQ(busy.exit_code, 0) << busy.err;
    EXPECT_NE(busy.err.find("[demo] threads: ok\n"), std::string::npos) << busy.err;
    EXPECT_EQ(tavo_test::lines_with(busy.err, "[det] -> t").size(), 400u);
    size_t blocks = 0;
    for (const std::string &l : tavo_test::lines_with(busy.err, "[det] t")) blocks += l.find(" blocks (svc ") != std::string::npos;
    EXPECT_EQ(blocks, 400u);
}

}  // namespace
