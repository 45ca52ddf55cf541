// The demo game's nvn-queue scenario through the program, offscreen on
// lavapipe with validation on, with the render worker off and on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/test_util.h"

namespace {

// Runs the built program from the package directory with the nvn-queue scenario and the given
// render-worker setting, returning its exit code and captured output.
tavo_test::RunResult run_queue_scenario(const char *async)
{
    tavo_test::RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "nvn-queue"}, {"TAVO_ASYNC_RENDER", async}, {"TOLVENAR_LOG_SYNC", ""}};
    // These are dropped from the child's environment so values set around the test cannot change
    // the run.
    for (const char *v : {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT",
                          "TAVO_FRAME_LAG"})
        opt.unset_env.push_back(v);
    opt.timeout_s = 240;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
}

TEST(NvnQueueDemo, WorkerOffAndOn)
{
    // Worker off first, then on; each setting is a separate run of the program.
    for (const char *async : {"0", "1"}) {
        const auto r = run_queue_scenario(async);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] device initialized"),
                  std::vector<std::string>{"[nvn] device initialized"});
        EXPECT_EQ(tavo_test::lines_with(r.err, "[vk] async render worker"),
                  std::vector<std::string>{*async == '1' ? "[vk] async render worker on"
                                                         : "[vk] async render worker off (session_fix)"});
        // The overflow line must appear exactly four times, at 1, 2, 4 and 8 chunks and in that
        // order.
        std::vector<std::string> chunks;
        for (int n : {1, 2, 4, 8})
            chunks.push_back("[nvn] command memory ran out (game callback gave none): recording into host overflow chunks (" +
                             std::to_string(n) + " so far, 4 MB each)");
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] command memory ran out"), chunks) << r.err;
        // Prefix matches, so each count is one line whatever number follows the "#".
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] QueueFenceSync #").size(), 1u) << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] SyncWait #").size(), 1u) << r.err;
        EXPECT_NE(r.err.find("[demo] nvn-queue: submitted twice, three syncs waited, finished\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos) << r.err;
        // Any validation message outside the expected set fails, and the list of such messages is
        // printed.
        EXPECT_EQ(vk_demo::unexpected_validation(r.err), std::vector<std::string>{});
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
        // A stopped walk would mean commands were skipped, so its line must be absent.
        EXPECT_TRUE(tavo_test::lines_with(r.err, "[nvn] command list walk stopped").empty()) << r.err;
    }
}

}  // namespace
