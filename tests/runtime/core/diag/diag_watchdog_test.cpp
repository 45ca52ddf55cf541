// The stall watchdog's count and its report file, and the crash path's wait
// for its minidump helper.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/diag/diag_crash_internal.h"
#include "tests/support/test_util.h"

namespace {

TEST(StallWatchdog, ReportsAtEveryMultipleOfTheLimitAndCountsOnAfterANewFrame)
{
    // Frame numbers seen once a second: nothing presented for 7 s, frame
    // 100 then stuck for 15 s, frame 101 stuck for 5 s.
    std::vector<uint64_t> frames(7, 0);
    frames.insert(frames.end(), 16, 100);
    frames.insert(frames.end(), 6, 101);
    diag_stall_state s{};
    std::vector<std::pair<size_t, uint32_t>> reports;  // (second, report)
    for (size_t i = 0; i < frames.size(); i++)
        if (uint32_t k = diag_stall_step(&s, frames[i], 5)) reports.push_back({i, k});
    const std::vector<std::pair<size_t, uint32_t>> want = {{12, 1}, {17, 2}, {22, 3}, {28, 4}};
    EXPECT_EQ(reports, want);
}

TEST(StallWatchdog, Limits)
{
    const struct {
        const char *value;
        uint32_t limit;
    } cases[] = {{nullptr, 5}, {"0", 0}, {"x", 0}, {"-3", 0}, {"1", 1}, {"12", 12}};
    for (const auto &c : cases) EXPECT_EQ(diag_stall_limit(c.value), c.limit) << (c.value ? c.value : "unset");
    diag_stall_state s{};
    for (int i = 0; i < 10; i++) EXPECT_EQ(diag_stall_step(&s, 5, 0), 0u);
}

TEST(StallWatchdog, TheReportFile)
{
    tavo_test::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    testing::internal::CaptureStderr();
    diag_stall_report(3, 15, 100);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(err.rfind("[stall] no frame for 15 s (last frame 100): report 3\n[wd] anchor ", 0), 0u) << err;
    const std::string file = tavo_test::read_file(dir.file("crash/stall_3.txt"));
    EXPECT_EQ(file.rfind("no frame for 15 s (last frame 100)\n[wd] anchor kernel_dump_threads=", 0), 0u) << file;
    EXPECT_NE(file.find("[stall] render worker: "), std::string::npos) << file;
}

}  // namespace

namespace {

// The helper's outcome as the crash path tells it: an exit code only when
// the helper ended; one still running after the wait is said to have timed
// out (its code was never read).
TEST(CrashHelper, WaitOutcomes)
{
    struct Case {
        const char *what;
        int exit_code;  // -1: the helper never ends
        const char *line;
    } cases[] = {
        {"written", 0, "[crash] report r.txt, minidump r.dmp (written, helper exit 0)\n"},
        {"failed", 4, "[crash] report r.txt, minidump r.dmp (failed, helper exit 4)\n"},
        {"still running", -1, "[crash] report r.txt, minidump r.dmp (timed out)\n"},
    };
    for (const Case &c : cases) {
        const pid_t child = fork();
        if (child == 0) {
            if (c.exit_code >= 0) _exit(c.exit_code);
            for (;;) pause();
        }
        ASSERT_GT(child, 0);
        char outcome[16];
        int code = 99;
        diag_helper_wait(child, 200000000ull, outcome, sizeof outcome, &code);
        char line[256];
        diag_helper_line(line, sizeof line, "r.txt", "r.dmp", outcome, code);
        EXPECT_STREQ(line, c.line) << c.what;
        if (c.exit_code < 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
}

}  // namespace
