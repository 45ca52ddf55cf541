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

RunResult run_busy(const tavo_test::TempDir &cwd, std::map<std::string, std::string> env)
{
    RunOptions opt;
    opt.set_env = std::move(env);
    opt.set_env["TAVO_DEMO_SCENARIO"] = "busy";
    opt.set_env["TOLVENAR_DATA_ROOT"] = tavo_test::package_dir();
    // Frames are presented on the game's thread, so that what it does
    // between two presents belongs to the frame it just presented.
    opt.set_env["TAVO_ASYNC_RENDER"] = "0";
    for (const char *v : {"TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TOLVENAR_FNPROF", "TOLVENAR_FNPROF_OUT",
                          "TOLVENAR_FNPROF_BT", "TOLVENAR_FNPROF_BT_SKIP", "TAVO_SAMPLE", "TAVO_SAMPLE_HZ",
                          "TAVO_SAMPLE_OUT", "TAVO_HITCH_SAMPLE", "TAVO_SAMPLE_CALLERS", "TAVO_DEMO_BUSY_FRAMES",
                          "TAVO_DEMO_BUSY_SPINNERS"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    opt.cwd = cwd.path;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

struct busy_names {
    std::string spin, step, mark;
    unsigned long long spinning_id = 0, waiting_id = 0;
};

busy_names names_of(const RunResult &r)
{
    busy_names n;
    std::smatch m;
    if (std::regex_search(r.err, m, std::regex(R"(\[demo\] busy: thread [0-9a-f]+ spins in ([0-9a-f]+) calling ([0-9a-f]+),)"))) {
        n.spin = m[1];
        n.step = m[2];
    }
    if (std::regex_search(r.err, m, std::regex(R"(\[demo\] busy: thread ids: spinning t(\d+), waiting t(\d+); marks in ([0-9a-f]+)\n)"))) {
        n.spinning_id = std::stoull(m[1]);
        n.waiting_id = std::stoull(m[2]);
        n.mark = m[3];
    }
    return n;
}

// The profile file's lines: address -> {calls, even-frame calls, odd-frame calls}, in file order.
struct counted {
    std::string addr;
    unsigned long long calls, even, odd;
};

std::vector<counted> counts_of(const std::string &text)
{
    std::vector<counted> out;
    for (const std::string &l : tavo_test::lines_with(text, "")) {
        char addr[32];
        counted c{};
        if (std::sscanf(l.c_str(), "%31[0-9a-f] %llu %llu %llu", addr, &c.calls, &c.even, &c.odd) != 4) {
            if (!l.empty()) ADD_FAILURE() << l;
            continue;
        }
        c.addr = addr;
        out.push_back(c);
    }
    return out;
}

TEST(Profile, TheFunctionProfileOfAWindowOfFramesCountsEveryCallOfEveryThread)
{
    tavo_test::TempDir cwd;
    const std::string out = cwd.file("fnprof.txt");
    // Eight spinning threads for 30 frames; the window closes at frame 33,
    // after the main thread has joined them.
    const RunResult r = run_busy(cwd, {{"TOLVENAR_FNPROF", "0:33"},
                                       {"TOLVENAR_FNPROF_OUT", out},
                                       {"TAVO_DEMO_BUSY_FRAMES", "30"},
                                       {"TAVO_DEMO_BUSY_SPINNERS", "8"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const busy_names n = names_of(r);
    ASSERT_FALSE(n.spin.empty()) << r.err;
    const std::vector<std::string> written = tavo_test::lines_with(r.err, "[fnprof] ");
    ASSERT_EQ(written.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(written[0], std::regex(R"(\[fnprof\] \d+ functions, written .*fnprof\.txt \(frames 0-33\))")))
        << written[0];

    unsigned long long spun = 0;
    int spinners = 0;
    for (const std::string &l : tavo_test::lines_with(r.err, "[demo] busy: ")) {
        unsigned long long calls = 0;
        if (std::sscanf(l.c_str(), "[demo] busy: %llu calls of demo_spin_step", &calls) == 1) {
            spun += calls;
            spinners++;
        }
    }
    EXPECT_EQ(spinners, 8) << r.err;

    const std::vector<counted> counts = counts_of(tavo_test::read_file(out));
    ASSERT_FALSE(counts.empty());
    for (size_t i = 1; i < counts.size(); i++) EXPECT_GE(counts[i - 1].calls, counts[i].calls) << counts[i].addr;
    std::map<std::string, counted> by_addr;
    for (const counted &c : counts) {
        EXPECT_EQ(c.calls, c.even + c.odd) << c.addr;
        by_addr[c.addr] = c;
    }
    // Every call of the eight threads, none lost, and the most called.
    ASSERT_TRUE(by_addr.count(n.step));
    EXPECT_EQ(by_addr[n.step].calls, spun);
    EXPECT_EQ(counts[0].addr, n.step);
    ASSERT_TRUE(by_addr.count(n.spin));
    EXPECT_EQ(by_addr[n.spin].calls, 8u);
    // Five calls after an even frame, two after the next one.
    ASSERT_TRUE(by_addr.count(n.mark)) << n.mark;
    EXPECT_EQ(by_addr[n.mark].calls, 7u);
    EXPECT_EQ(by_addr[n.mark].even, 5u);
    EXPECT_EQ(by_addr[n.mark].odd, 2u);
}

struct profile_header {
    double seconds = 0, hz = 0;
    unsigned long long ticks = 0;
    bool ok = false;
};

profile_header header_of(const std::string &report)
{
    profile_header h;
    std::smatch m;
    if (std::regex_search(report, m, std::regex(R"(^# TAVO sampling profile, frames (\d+)\.\.(\d+), ([0-9.]+) s, (\d+) ticks \((\d+) Hz\), ([0-9.]+) cores busy on average\n)"))) {
        h.seconds = std::stod(m[3]);
        h.ticks = std::stoull(m[4]);
        h.hz = std::stod(m[5]);
        h.ok = true;
    }
    return h;
}

// The lines of a report section, without its heading.
std::vector<std::string> section(const std::string &report, const std::string &heading)
{
    std::vector<std::string> out;
    const size_t at = report.find("\n" + heading + "\n");
    if (at == std::string::npos) return out;
    for (const std::string &l : tavo_test::lines_with(report.substr(at + heading.size() + 2), "")) {
        if (l.empty() || l[0] == '#') break;
        out.push_back(l);
    }
    return out;
}

TEST(Profile, TheSamplerPutsTheSpinningThreadAndItsFunctionOnTop)
{
    tavo_test::TempDir cwd;
    const std::string out = cwd.file("samples.txt");
    // The report is written after the window by the sampler's own thread:
    // the game goes on for a few seconds more.
    // A window in which a starved machine (two cores shared with other
    // tests) hardly let the spinner run shows it at a few hundredths of a
    // core, and the waits of the idle threads outweigh it; such a run is
    // taken again, at most three times. A wrong ranking of a window in which
    // the spinner ran fails every time.
    RunResult r;
    for (int attempt = 0; attempt < 3; attempt++) {
        r = run_busy(cwd, {{"TAVO_SAMPLE", "5:50"}, {"TAVO_SAMPLE_OUT", out}, {"TAVO_DEMO_BUSY_FRAMES", "230"}});
        const std::string first = tavo_test::read_file(out);
        const busy_names named = names_of(r);
        std::smatch m;
        const std::regex spinner_line("([0-9.]+) cores +guest t" + std::to_string(named.spinning_id) + " ");
        const bool starved = !std::regex_search(first, m, spinner_line) || std::stod(m[1]) < 0.25;
        if (r.exit_code != 0 || named.spinning_id == 0 || !starved) break;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const busy_names n = names_of(r);
    ASSERT_NE(n.spinning_id, 0u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sample\] sampling from frame 5\n)"))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sample\] profile of frames 5\.\.50 -> .*samples\.txt \(\d+ ticks, [0-9.]+ cores busy\)\n)")))
        << r.err;
    const std::string report = tavo_test::read_file(out);
    const profile_header h = header_of(report);
    ASSERT_TRUE(h.ok) << report;

    const std::vector<std::string> threads = section(report, "## per thread (share of all CPU cycles; cores = average busy cores)");
    ASSERT_FALSE(threads.empty()) << report;
    const std::string spinning = "guest t" + std::to_string(n.spinning_id) + " ";
    EXPECT_NE(threads[0].find(spinning), std::string::npos) << report;
    // The waiting thread never ran in the window.
    EXPECT_EQ(report.find("guest t" + std::to_string(n.waiting_id) + " "), std::string::npos) << report;
    const std::vector<std::string> top = section(report, "## top functions (all threads)");
    ASSERT_FALSE(top.empty()) << report;
    EXPECT_TRUE(std::regex_search(top[0], std::regex("  f_" + n.spin + "$"))) << report;
}

TEST(Profile, FiveTicksASecondAreTakenAsTen)
{
    tavo_test::TempDir cwd;
    const std::string out = cwd.file("samples.txt");
    // About two seconds of frames at the display's 60 a second, then three
    // more while the report is written.
    const RunResult r = run_busy(cwd, {{"TAVO_SAMPLE", "5:125"},
                                       {"TAVO_SAMPLE_HZ", "5"},
                                       {"TAVO_SAMPLE_OUT", out},
                                       {"TAVO_DEMO_BUSY_FRAMES", "305"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const profile_header h = header_of(tavo_test::read_file(out));
    ASSERT_TRUE(h.ok) << tavo_test::read_file(out);
    ASSERT_GT(h.seconds, 1.0);
    // Ten a second, give or take the ticks at both ends of the window.
    EXPECT_NEAR((double)h.ticks, 10.0 * h.seconds, 2.5) << tavo_test::read_file(out);
}

}  // namespace
