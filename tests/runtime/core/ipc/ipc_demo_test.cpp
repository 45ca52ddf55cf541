// The demo game's IPC, vsync, fiber and NVN scenarios, run through the
// program as the launcher starts it, with the coverage and usage files.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;

// Starts build/tavo with the argument "targets" from the package directory. The caller's variables
// are moved in first and TAVO_DEMO_SCENARIO is set afterwards, so a caller can never override the
// scenario.
RunResult run_scenario(const char *scenario, std::map<std::string, std::string> env = {})
{
    RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    opt.set_env = std::move(env);
    opt.set_env["TAVO_DEMO_SCENARIO"] = scenario;
    // Each listed variable the caller did not set is removed from the child's environment, so
    // nothing the test runner itself exports reaches the game. For example, a TAVO_STRICT
    // inherited from the shell would otherwise abort the ipc scenario.
    for (const char *v : {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TOLVENAR_HLE_SKIP",
                          "TAVO_LIST_IMPORTS", "TAVO_STRICT", "TAVO_DETERMINISTIC", "TAVO_HLE_COVERAGE",
                          "TAVO_USAGE", "TAVO_TRACE_NVN", "TAVO_VSYNC_HZ"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
}

// Counts overlapping matches, because the search resumes one byte after each hit. For example,
// "aa" is found twice in "aaa", at offsets 0 and 1.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(IpcDemo, SessionsDomainsClonesAndTheCoverageFile)
{
    tavo_test::TempDir tmp;
    const std::string cov = tmp.file("coverage.txt"), usage = tmp.file("usage.txt");
    // Both the coverage file and the usage file go to a temporary directory, so each run starts
    // from empty files and no file from an earlier run is read back.
    RunResult r = run_scenario("ipc", {{"TAVO_HLE_COVERAGE", cov}, {"TAVO_USAGE", usage}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    // The game's own report, line by line.
    const std::vector<std::string> want = {
        "\\[demo\\] ipc: ConnectToNamedPort\\(sm:\\) -> 0, handle [0-9a-f]+",
        "\\[demo\\] ipc: GetService\\(sm:\\) -> [0-9a-f]+, RegisterClient -> rc 0 result 0",
        "\\[demo\\] ipc: GetService\\(demo:u\\) -> [0-9a-f]+, cmd 3 -> rc 0 result 0, 64 zero bytes",
        "\\[demo\\] ipc: domain of demo:u: object 1 answers rc 0, object 2 answers rc e401",
        "\\[demo\\] ipc: GetService\\(demo:d\\) in a domain -> object 2; used rc 0, closed rc 0, used again rc e401",
        "\\[demo\\] ipc: demo:c session [0-9a-f]+ cloned to [0-9a-f]+ and [0-9a-f]+; the clone answers rc 0",
        "\\[demo\\] ipc: two sessions of demo:c closed",
        "\\[demo\\] ipc: three sessions of demo:c closed",
        "\\[demo\\] ipc: 0 failures",
    };
    // Only the lines carrying the scenario's prefix are compared, in order and by number. Handles
    // change from run to run, so the patterns match them as hex.
    const std::vector<std::string> got = tavo_test::lines_with(r.err, "[demo] ipc: ");
    ASSERT_EQ(got.size(), want.size()) << r.err;
    // regex_match has to match the whole line, so any extra text after the expected report fails
    // the check.
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << got[i];
    EXPECT_NE(r.err.find("[ipc] STUB demo:u cmd 3 (in 8 bytes, x0 a0 b0 c0) -> ok\n"), std::string::npos);
    EXPECT_NE(r.err.find("[ipc] no HLE implementation for service 'demo:u', using logging stub\n"), std::string::npos);
    // The stub's close callback runs once, when the last of the three
    // sessions goes: after the second close and before the third's report.
    EXPECT_EQ(count_of(r.err, "[ipc] last session of stub service demo:c closed\n"), 1u);
    // The count check above guarantees that the stub's line exists. These three offsets then place
    // it between the game's two reports.
    const size_t two = r.err.find("[demo] ipc: two sessions of demo:c closed");
    const size_t last = r.err.find("[ipc] last session of stub service demo:c closed");
    const size_t three = r.err.find("[demo] ipc: three sessions of demo:c closed");
    EXPECT_LT(two, last);
    EXPECT_LT(last, three);
    EXPECT_EQ(count_of(r.err, "[ipc] last session of stub service demo:d closed\n"), 1u);
    EXPECT_EQ(count_of(r.err, "[ipc] last session of stub service demo:u closed\n"), 1u);
    EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos);

    // What was stubbed, in the order it was first met.
    EXPECT_EQ(tavo_test::read_file(cov),
              "service\tdemo:u\t1\n"
              "ipc\t[stub service] demo:u cmd 3\t1\n"
              "ipc\t[stub service] demo:u cmd 4\t1\n"
              "service\tdemo:d\t1\n"
              "ipc\t[stub service] demo:d cmd 9\t1\n"
              "service\tdemo:c\t1\n"
              "ipc\t[stub service] demo:c cmd 1\t1\n");
    // What was served: the usage file as the exit wrote it last (with the
    // ExitProcess that ended the run), with the commands of every service.
    const std::string used = tavo_test::read_file(usage);
    // The count for svc 0x16 varies from run to run, so any positive number is accepted. The
    // pattern is anchored at the start or after a newline so it cannot match inside a longer key.
    EXPECT_TRUE(std::regex_search(used, std::regex("(^|\n)svc\t0x16\t[1-9][0-9]*\n"))) << used;
    // These rows must have exactly these counts. For example, sm: cmd 1 is expected four times in
    // this scenario, and each stubbed command once.
    for (const char *line : {"svc\t0x07\t1\n", "svc\t0x1f\t1\n", "ipc\tsm: cmd 1\t4\n", "ipc\tsm: cmd 0\t1\n",
                             "ipc\tdemo:u cmd 3\t1\n", "ipc\tdemo:u cmd 4\t1\n", "ipc\tdemo:d cmd 9\t1\n",
                             "ipc\tdemo:c cmd 1\t1\n"})
        EXPECT_NE(used.find(line), std::string::npos) << line << "in:\n" << used;
    // As with 0x16, only a nonzero count is required for svc 0x21.
    EXPECT_TRUE(std::regex_search(used, std::regex("(^|\n)svc\t0x21\t[1-9][0-9]*\n"))) << used;
}

TEST(IpcDemo, StrictModeStopsAtTheFirstStubbedCommand)
{
    // In strict mode the first stubbed command ends the process with SIGABRT, so there is no exit
    // code to check, only the signal.
    RunResult r = run_scenario("ipc", {{"TAVO_STRICT", "1"}});
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    // The stub's log line, the unimplemented line and the strict-mode stop must appear back to
    // back, in this order.
    EXPECT_NE(r.err.find("[ipc] STUB demo:u cmd 3 (in 8 bytes, x0 a0 b0 c0) -> ok\n"
                         "[unimplemented] ipc [stub service] demo:u cmd 3\n"
                         "STRICT MODE: stopping at ipc [stub service] demo:u cmd 3\n"),
              std::string::npos)
        << r.err;
    // The game prints its GetService(demo:u) report only after the command returns, so the abort
    // must come before that report exists.
    EXPECT_EQ(r.err.find("[demo] ipc: GetService(demo:u)"), std::string::npos);
}

TEST(VsyncDemo, TheGameWaitsOnTheVsyncEvent)
{
    // At 240 Hz a tick comes about every 4167 us, so 24 waits need at least about 100 ms.
    constexpr uint64_t k_hz = 240, k_waits = 24;
    RunResult r = run_scenario("vsync", {{"TAVO_VSYNC_HZ", std::to_string(k_hz)},
                                         {"TAVO_DEMO_VSYNC_WAITS", std::to_string(k_waits)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[demo] vsync: display 7092"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", layers differ, native window shared\n"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n\\[demo\\] AttachReadableHandleToSystemEvent\\(handle [0-9a-f]+, clear mode 1\\)\n")));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\[demo\\] vsync: handle [0-9a-f]+, (\\d+) of (\\d+) waits woke, (\\d+) ticks in (\\d+) us\n")))
        << r.err;
    const uint64_t woke = std::stoull(m[1]), waits = std::stoull(m[2]), ticks = std::stoull(m[3]), us = std::stoull(m[4]);
    EXPECT_EQ(woke, k_waits);
    EXPECT_EQ(waits, k_waits);
    // Each wake needed a tick of its own; no more ticks came than the time
    // allows (a late tick moves the grid rather than catching up).
    EXPECT_GE(ticks, k_waits);
    // Upper bound on the number of ticks. For example, a run of 110000 us at 240 Hz allows 110000
    // × 240 / 1000000 = 26 (integer division) + 2 = 28 ticks.
    EXPECT_LE(ticks, us * k_hz / 1000000 + 2);
    EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos);
}

TEST(FiberDemo, PingPongReturnsToTheThread)
{
    RunResult r = run_scenario("fiber");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The fiber report must be followed directly by main's return line, so nothing is printed
    // between the fiber's end and main returning.
    EXPECT_NE(r.err.find("[demo] fiber: 8 turns \"pPpPpPpP\", current fiber afterwards 0, registers intact\n"
                         "[demo] main returned 0\n"),
              std::string::npos)
        << r.err;
}

TEST(NvnDemo, EntryPointsResolveToStubs)
{
    tavo_test::TempDir tmp;
    const std::string usage = tmp.file("usage.txt");
    RunResult r = run_scenario("nvn", {{"TAVO_TRACE_NVN", ""}, {"TAVO_USAGE", usage}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Every resolution the game asks for, in order. nvnDeviceGetProcAddress is resolved three
    // times.
    EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] resolve "),
              (std::vector<std::string>{"[nvn] resolve nvnDeviceGetProcAddress -> host",
                                        "[nvn] resolve nvnDemoUnknownEntryPoint -> UNIMPLEMENTED",
                                        "[nvn] resolve nvnBootstrapLoader -> host",
                                        "[nvn] resolve nvnDeviceGetProcAddress -> host",
                                        "[nvn] resolve nvnDeviceInitialize -> host",
                                        "[nvn] resolve nvnDeviceGetProcAddress -> host"}));
    std::smatch m;
    // Each address is 708 followed by seven hex digits. The backreference \1 requires the second
    // lookup of nvnDeviceGetProcAddress to return the first address again. m[2] is the unknown
    // entry point and m[3] is the loader.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\[demo\\] nvn: nvnDeviceGetProcAddress (708[0-9a-f]{7}) \\(again \\1\\), "
                                                       "nvnDemoUnknownEntryPoint (708[0-9a-f]{7}), nvnBootstrapLoader (708[0-9a-f]{7}), \"\" 0\n")))
        << r.err;
    // The unknown entry point gets a stub of its own, distinct from nvnDeviceGetProcAddress.
    EXPECT_NE(m[1], m[2]);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[hle\\] UNIMPLEMENTED nvnDemoUnknownEntryPoint \\(x0=[0-9a-f]+ x1=[0-9a-f]+ lr=[0-9a-f]+\\) -> returning 0\n")));
    // The loader's stub is the same address the direct lookup returned in m[1].
    EXPECT_NE(r.err.find("[demo] nvn: through the loader's stub " + m[1].str() + "; nvnDemoUnknownEntryPoint returned 0\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos);
    const std::string used = tavo_test::read_file(usage);
    // The nvn rows and the hle rows are counted apart. For example, nvnDeviceGetProcAddress has an
    // nvn row of 1 but an hle row of 5.
    for (const char *line : {"nvn\tnvnDemoUnknownEntryPoint\t1\n", "nvn\tnvnDeviceInitialize\t1\n", "nvn\tnvnBootstrapLoader\t1\n",
                             "nvn\tnvnDeviceGetProcAddress\t1\n", "hle\tnvnDeviceGetProcAddress\t5\n",
                             "hle\tnvnBootstrapLoader\t2\n"})
        EXPECT_NE(used.find(line), std::string::npos) << line << "in:\n" << used;
}

}  // namespace
