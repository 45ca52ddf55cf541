// The demo game's input scenario through the program: the style-set event
// attached through the game's own function, vibration handles and a hid
// vibration, the small services' answers, and the pad polled once per vsync.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

// Runs the built program's targets command from the package directory, with the input scenario and
// six polls. Every listed variable the caller did not set is removed from the environment, so
// settings in the developer's shell cannot change the output.
tavo_test::RunResult run_input(std::map<std::string, std::string> env)
{
    tavo_test::RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    opt.set_env = std::move(env);
    opt.set_env["TAVO_DEMO_SCENARIO"] = "input";
    opt.set_env["TAVO_DEMO_INPUT_POLLS"] = "6";
    for (const char *v : {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TAVO_STRICT", "TAVO_DETERMINISTIC",
                          "TOLVENAR_INPUT", "TOLVENAR_HOST_INPUT", "TAVO_VSYNC_HZ"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
}

TEST(InputDemo, AnswersAndPolls)
{
    // TAVO_RX_RAW is the only variable given, and its 1234 shows up as the third stick value in
    // the poll line.
    const tavo_test::RunResult r = run_input({{"TAVO_RX_RAW", "0:1234:100000"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    // The expected lines, in order, as whole-line regular expressions. The style-set event handle
    // varies between runs, hence the hex pattern.
    const std::vector<std::string> want = {
        "\\[demo\\] input: style set event handle [0-9a-f]+, signalled yes",
        "\\[demo\\] input: 2 vibration handles 3000000 3000001",
        "\\[demo\\] input: hid vibration rc 0 result 0, styles 1f",
        "\\[demo\\] input: set language en-US of 18",
        "\\[demo\\] input: parental control restricted 0",
        "\\[demo\\] input: add-on content 0",
        "\\[demo\\] input: poll 0 buttons 0 sticks 0 0 1234 0",
        "\\[demo\\] input: 6 polls, 1 changes, 0 failures",
    };
    const std::vector<std::string> got = tavo_test::lines_with(r.err, "[demo] input: ");
    // The counts must match first, so a missing or extra line fails before the line-by-line match.
    ASSERT_EQ(got.size(), want.size()) << r.err;
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i]))) << got[i];
    EXPECT_NE(r.err.find("[demo] AttachReadableHandleToSystemEvent(handle "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[input] style set update event bound\n"), std::string::npos) << r.err;
    // Handle 0x3000001 is the second of the two vibration handles listed above, and its vibration
    // is logged as the right side.
    EXPECT_NE(r.err.find("[rumble] cmd 201: handle 0x3000001 (right) lo 0.250 hi 0.500 f 160.00 320.00\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
