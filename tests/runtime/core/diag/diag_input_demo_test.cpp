// Controller record and replay through the program: the demo game's input
// scenario polls the pad once per vsync and prints every change; a
// recorded run replays to the same polls with nothing else set, an edited
// replay changes exactly what was edited, and in deterministic mode a
// millisecond replay lands on the same polls every time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

tavo_test::RunResult run_input(std::map<std::string, std::string> env)
{
    tavo_test::RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    opt.set_env = std::move(env);
    opt.set_env["TAVO_DEMO_SCENARIO"] = "input";
    opt.set_env["TAVO_DEMO_INPUT_POLLS"] = "6";
    for (const char *v : {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TAVO_STRICT", "TAVO_DETERMINISTIC",
                          "TOLVENAR_INPUT", "TOLVENAR_HOST_INPUT", "TAVO_VSYNC_HZ", "TAVO_RX_RAW", "TAVO_INPUT_RECORD",
                          "TAVO_INPUT_REPLAY", "TAVO_INPUT_TIME"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
}

std::vector<std::string> polls(const tavo_test::RunResult &r) { return tavo_test::lines_with(r.err, "[demo] input: poll "); }

TEST(InputRecordDemo, WhatTheGameSawIsRecordedReplaysAloneAndAnEditChangesOnlyWhatWasEdited)
{
    // Nothing is presented here, so every poll is keyed by present 0 and
    // nothing live moves the pad: the input comes from a replay, and a
    // recording taken at the same time keeps what the game read.
    tavo_test::TempDir dir;
    const std::string header = "# tavo input v1: <frame> <buttons hex> <lx> <ly> <rx> <ry>\n";
    const std::string source = dir.file("source.txt"), rec = dir.file("rec.txt");
    ASSERT_TRUE(tavo_test::write_file(source, header + "0 80 0 0 1234 -5\n"));
    const tavo_test::RunResult recorded = run_input({{"TAVO_INPUT_REPLAY", source}, {"TAVO_INPUT_RECORD", rec}});
    ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
    EXPECT_EQ(tavo_test::read_file(rec), header + "0 80 0 0 1234 -5\n");
    const std::vector<std::string> want = {"[demo] input: poll 0 buttons 80 sticks 0 0 1234 -5"};
    EXPECT_EQ(polls(recorded), want) << recorded.err;

    const tavo_test::RunResult replayed = run_input({{"TAVO_INPUT_REPLAY", rec}});
    ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("[diag] input replay: 1 events from " + rec + "\n"), std::string::npos) << replayed.err;
    EXPECT_EQ(polls(replayed), want);

    const std::string edited = dir.file("edited.txt");
    ASSERT_TRUE(tavo_test::write_file(edited, header + "0 81 0 0 1234 -5\n"));
    const tavo_test::RunResult changed = run_input({{"TAVO_INPUT_REPLAY", edited}});
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_EQ(polls(changed), std::vector<std::string>{"[demo] input: poll 0 buttons 81 sticks 0 0 1234 -5"});

    // A replay that goes back in time stops the run.
    const std::string unsorted = dir.file("unsorted.txt");
    ASSERT_TRUE(tavo_test::write_file(unsorted, header + "5 1 0 0 0 0\n4 2 0 0 0 0\n"));
    const tavo_test::RunResult bad = run_input({{"TAVO_INPUT_REPLAY", unsorted}});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.err.find("FATAL: [diag] unsorted input replay: " + unsorted + "\n"), std::string::npos) << bad.err;
}

TEST(InputRecordDemo, MillisecondReplayOnTheVirtualClockRepeats)
{
    tavo_test::TempDir dir;
    const std::string replay = dir.file("replay.txt"), rec = dir.file("rec.txt");
    ASSERT_TRUE(tavo_test::write_file(replay, "# tavo input v2-ms: <milliseconds> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                              "0 0 0 0 0 0\n"
                                              "40 4 0 0 -77 0\n"));
    std::vector<std::string> first;
    for (int run = 0; run < 2; run++) {
        const tavo_test::RunResult r = run_input({{"TAVO_DETERMINISTIC", "1"},
                                                  {"TAVO_INPUT_REPLAY", replay},
                                                  {"TAVO_INPUT_RECORD", rec}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Polls come once per virtual vsync (60 a second): the event at
        // 40 ms is first seen by the poll at 50 ms, which is what the
        // recording keeps.
        const std::vector<std::string> want = {"[demo] input: poll 0 buttons 0 sticks 0 0 0 0",
                                               "[demo] input: poll 3 buttons 4 sticks 0 0 -77 0"};
        EXPECT_EQ(polls(r), want) << r.err;
        EXPECT_EQ(tavo_test::read_file(rec), "# tavo input v2-ms: <milliseconds> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                             "50 4 0 0 -77 0\n");
        if (run == 0) {
            first = polls(r);
        } else {
            EXPECT_EQ(polls(r), first);
        }
    }
}

}  // namespace
