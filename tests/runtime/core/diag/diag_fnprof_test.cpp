// The guest function profiler: counts per function and frame parity, the
// report file, the table's life, the backtrace list with its skip count,
// the argument trace, and exact counts under contention.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/diag/diag_fnprof.h"
#include "runtime/core/diag/diag_fnprof_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::TempDir;

// Every variable the profiler reads. SetUp and TearDown clear them and reset the profiler, so no
// window, output path or list carries over into the next test.
const char *const k_vars[] = {"TOLVENAR_FNPROF", "TOLVENAR_FNPROF_OUT", "TOLVENAR_FNPROF_BT",
                              "TOLVENAR_FNPROF_BT_SKIP", "TAVO_TRACE_DST"};

class Fnprof : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : k_vars) unsetenv(v);
        fnprof_reset();
    }
    void TearDown() override
    {
        for (const char *v : k_vars) unsetenv(v);
        fnprof_reset();
    }
    // Presents frames first..last and returns what stderr got meanwhile.
    static std::string frames(uint64_t first, uint64_t last)
    {
        // Capturing stderr lets tests compare the exact on and off messages; an empty string means
        // the frames changed nothing.
        testing::internal::CaptureStderr();
        for (uint64_t n = first; n <= last; n++) fnprof_frame(n);
        return testing::internal::GetCapturedStderr();
    }
    static void hits(uint64_t fn, int n)
    {
        // Every hit has the same guest lr and x0 0; only the function address varies.
        for (int i = 0; i < n; i++) fnprof_hit(fn, 0x7100000010ull, 0);
    }
};

TEST_F(Fnprof, CountsPerFrameParityAndWritesSortedByCalls)
{
    TempDir dir;
    const std::string out = dir.file("fnprof.txt");
    // Window 10:12 means counting starts when frame 10 is presented and stops at frame 12, where
    // the report is written.
    setenv("TOLVENAR_FNPROF", "10:12", 1);
    setenv("TOLVENAR_FNPROF_OUT", out.c_str(), 1);
    EXPECT_EQ(frames(1, 9), "");
    EXPECT_EQ(g_fnprof, 0u);
    EXPECT_FALSE(fnprof_table_live());
    hits(0x7100000100ull, 3);  // before the window: not counted

    EXPECT_EQ(frames(10, 10), "[fnprof] on at frame 10\n");
    EXPECT_EQ(g_fnprof, 1u);
    hits(0x7100000100ull, 5);
    hits(0x7100000200ull, 1);
    hits(0x7100000300ull, 1);
    frames(11, 11);
    hits(0x7100000100ull, 2);
    hits(0x7100000200ull, 3);
    uint64_t calls, even, odd;
    // Each hit is counted under the parity of the current frame: frame 10 is even and takes 5 of
    // the 7 calls, frame 11 is odd and takes the other 2.
    ASSERT_TRUE(fnprof_counts(0x7100000100ull, &calls, &even, &odd));
    EXPECT_EQ(calls, 7u);
    EXPECT_EQ(even, 5u);
    EXPECT_EQ(odd, 2u);

    EXPECT_EQ(frames(12, 12), "[fnprof] 3 functions, written " + out + " (frames 10-12)\n");
    EXPECT_EQ(g_fnprof, 0u);
    EXPECT_FALSE(fnprof_table_live());
    // Each report line holds address, calls, even and odd, sorted by calls from most to fewest: 7,
    // 4, 1.
    EXPECT_EQ(tavo_test::read_file(out), "7100000100 7 5 2\n7100000200 4 1 3\n7100000300 1 1 0\n");
    // Off for good: a later window frame changes nothing.
    EXPECT_EQ(frames(10, 12), "");
}

TEST_F(Fnprof, WindowsThatDoNotParseSwitchItOff)
{
    // None of these parses as a window (an empty value, one number, a non-number, a dash for the
    // colon), so the profiler stays off across frames 0 to 20.
    for (const char *v : {"", "10", "x:5", "5-9"}) {
        fnprof_reset();
        setenv("TOLVENAR_FNPROF", v, 1);
        EXPECT_EQ(frames(0, 20), "") << v;
        EXPECT_EQ(g_fnprof, 0u) << v;
    }
}

TEST_F(Fnprof, AReportThatCannotBeWrittenSaysSo)
{
    setenv("TOLVENAR_FNPROF", "1:2", 1);
    setenv("TOLVENAR_FNPROF_OUT", "/nonexistent/dir/fnprof.txt", 1);
    frames(1, 1);
    hits(0x7100000400ull, 1);
    // The write fails when the window ends, and the message still counts the functions.
    const std::string err = frames(2, 2);
    EXPECT_NE(err.find("[fnprof] 1 functions, not written: cannot write /nonexistent/dir/fnprof.txt"), std::string::npos)
        << err;
    EXPECT_EQ(err.find(", written"), std::string::npos) << err;
}

TEST_F(Fnprof, AddressesThatShareAStartSlotAreCountedApart)
{
    setenv("TOLVENAR_FNPROF", "1:100", 1);
    frames(1, 1);
    // b and c lie 4*FNPROF_SLOTS and 8*FNPROF_SLOTS bytes above a. The asserts confirm all three
    // share a start slot, yet each must keep its own count.
    const uint64_t a = 0x7100001000ull, b = a + 4ull * FNPROF_SLOTS, c = a + 8ull * FNPROF_SLOTS;
    ASSERT_EQ(fnprof_slot_of(a), fnprof_slot_of(b));
    ASSERT_EQ(fnprof_slot_of(a), fnprof_slot_of(c));
    hits(a, 1);
    hits(b, 2);
    hits(c, 3);
    for (auto [fn, want] : {std::pair<uint64_t, uint64_t>{a, 1}, {b, 2}, {c, 3}}) {
        uint64_t calls = 0, even, odd;
        ASSERT_TRUE(fnprof_counts(fn, &calls, &even, &odd));
        EXPECT_EQ(calls, want);
    }
}

TEST_F(Fnprof, NoCountIsLostWhenEightThreadsClaimTheSameSlots)
{
    setenv("TOLVENAR_FNPROF", "1:100", 1);
    frames(1, 1);
    // Within each group of 8 (f / 8), f % 8 picks one of 8 addresses spaced 4*FNPROF_SLOTS apart,
    // which share a start slot. Each function expects 8 * 20000 = 160000 hits.
    constexpr int kThreads = 8, kRounds = 20000, kFns = 64;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([] {
            // Every thread walks the same functions, all new at first, many
            // of them colliding on one start slot.
            for (int r = 0; r < kRounds; r++)
                for (int f = 0; f < kFns; f++)
                    fnprof_hit(0x7100000000ull + (uint64_t)(f % 8) * 4 * FNPROF_SLOTS + (uint64_t)(f / 8) * 4, 0, 0);
        });
    for (std::thread &t : threads) t.join();
    for (int f = 0; f < kFns; f++) {
        uint64_t calls = 0, even = 0, odd = 0;
        const uint64_t fn = 0x7100000000ull + (uint64_t)(f % 8) * 4 * FNPROF_SLOTS + (uint64_t)(f / 8) * 4;
        ASSERT_TRUE(fnprof_counts(fn, &calls, &even, &odd)) << f;
        EXPECT_EQ(calls, (uint64_t)kThreads * kRounds) << f;
        // Every hit falls into exactly one parity.
        EXPECT_EQ(even + odd, calls) << f;
    }
}

TEST_F(Fnprof, TheBacktraceListReportsTheEntryAfterTheSkipCountOnce)
{
    const uint64_t listed = 0x7100002000ull, second = 0x7100003000ull;
    // The list takes addresses as hex without 0x, separated here by a comma and space and in the
    // next test by a space.
    setenv("TOLVENAR_FNPROF_BT", "7100002000, 7100003000", 1);
    setenv("TOLVENAR_FNPROF_BT_SKIP", "3", 1);
    testing::internal::CaptureStderr();
    // With a skip of 3 the first three hits on listed are passed over, and the fourth (lr ...44,
    // x0 0x40) is reported. The fifth and sixth hits print nothing.
    for (uint64_t i = 1; i <= 6; i++) fnprof_hit(listed, 0x7100000040ull + i, 0x10 * i);
    fnprof_hit(second, 0x7100000080ull, 0x99);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = tavo_test::lines_with(err, "[fnprof-bt]");
    ASSERT_EQ(lines.size(), 1u) << err;  // the fourth entry only; `second` has had one hit
    EXPECT_EQ(lines[0], "[fnprof-bt] 7100002000 entered from guest lr 7100000044 x0 40 (vtable 0, +0x100 0, [x0+8] 0):");
    EXPECT_EQ(g_bt_first_x0, 0x40u);
    EXPECT_NE(err.find("  #0 "), std::string::npos) << err;  // the host backtrace follows
}

TEST_F(Fnprof, BracketedWordsAreReadOnlyInsideTheGuestWindow)
{
    // x0 points at an object whose first word is a vtable inside the window;
    // the words are read from guest memory.
    const uint64_t obj = hle_alloc(16), vtable = hle_alloc(0x110);
    *(uint64_t *)obj = vtable;
    *(uint64_t *)(obj + 8) = 0x5555;
    *(uint64_t *)(vtable + 0x100) = 0x7777;
    // A host object with the same shape must not be read.
    static uint64_t host_obj[2] = {0x1234, 0x5678};
    setenv("TOLVENAR_FNPROF_BT", "7100004000 7100005000", 1);
    testing::internal::CaptureStderr();
    fnprof_hit(0x7100004000ull, 0x7100000004ull, obj);
    fnprof_hit(0x7100005000ull, 0x7100000008ull, (uint64_t)(uintptr_t)host_obj);
    const std::string err = testing::internal::GetCapturedStderr();
    char want[256];
    std::snprintf(want, sizeof want,
                  "[fnprof-bt] 7100004000 entered from guest lr 7100000004 x0 %llx (vtable %llx, +0x100 7777, [x0+8] 5555):",
                  (unsigned long long)obj, (unsigned long long)vtable);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    // The host object has the same layout, but all its bracketed words print as 0.
    std::snprintf(want, sizeof want, "x0 %llx (vtable 0, +0x100 0, [x0+8] 0):", (unsigned long long)(uintptr_t)host_obj);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    // g_bt_first_x0 keeps the x0 of the first reported entry, not that of the later host one.
    EXPECT_EQ(g_bt_first_x0, obj);
}

TEST_F(Fnprof, TheArgumentTracePrintsEntriesInItsRangeWithinItsBudget)
{
    // The range includes its low end and excludes its high end.
    setenv("TAVO_TRACE_DST", "7240000000:7240001000", 1);
    testing::internal::CaptureStderr();
    fnprof_hit(0x7100006000ull, 0x7100000010ull, 0x7240000000ull);
    fnprof_hit(0x7100006000ull, 0x7100000010ull, 0x7240001000ull);  // the high end is outside
    for (int i = 0; i < 100; i++) fnprof_hit(0x7100006004ull, 0x7100000014ull, 0x7240000800ull);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = tavo_test::lines_with(err, "[dst] ");
    // 1 line at the low end plus 100 inside the range would be 101, but printing stops at 60
    // lines.
    ASSERT_EQ(lines.size(), 60u) << err;
    EXPECT_EQ(lines[0], "[dst] 7100006000 entered from lr 7100000010 x0 7240000000");
    EXPECT_EQ(lines[1], "[dst] 7100006004 entered from lr 7100000014 x0 7240000800");
}

TEST(FnprofStart, AWindowFromFrameZeroIsOnBeforeMain)
{
    const std::string probe = tavo_test::test_bin_dir() + "/diag_fnprof_probe";
    // Only a window given exactly as "0:5" has the profiler and its table on before main; "1:5"
    // and "00:5" leave both off.
    for (auto [value, want] : {std::pair<const char *, const char *>{"0:5", "g_fnprof 1 table 1\n"},
                               {"1:5", "g_fnprof 0 table 0\n"},
                               {"00:5", "g_fnprof 0 table 0\n"}}) {
        tavo_test::RunOptions opt;
        opt.set_env["TOLVENAR_FNPROF"] = value;
        const tavo_test::RunResult r = tavo_test::run({probe}, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, want) << value;
    }
}

}  // namespace
