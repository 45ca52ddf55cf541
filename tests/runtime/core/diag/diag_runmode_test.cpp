// Run modes, the run clock, the random source, and the coverage and usage
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/kernel/kernel_det.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::read_file;
using tavo_test::TempDir;

// Every test starts from unread switches and empty tables.
class Diag : public ::testing::Test {
protected:
    // The switches are unset before the resets, so a test's own setenv is what the first query
    // after them reads; the resets also empty the coverage and usage tables of earlier tests.
    void SetUp() override
    {
        for (const char *v : {"TAVO_DETERMINISTIC", "TAVO_STRICT", "TAVO_HLE_COVERAGE", "TAVO_USAGE"}) unsetenv(v);
        diag_runmode_reset();
        diag_coverage_reset();
    }
    // Running the same steps after each test keeps a switch it set, or a table it filled, from
    // reaching the next test.
    void TearDown() override { SetUp(); }
    // Each test gets its own folder for its coverage and usage files.
    TempDir tmp;
};

TEST(DiagModeValue, Table)
{
    struct {
        const char *value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", true}, {"1", true},
                 {" 0", true},     {"0 ", true}, {"false", true}, {"no", true}};
    // Only unset, empty and exactly "0" are off; any other text is on, with no trimming or
    // parsing, so "00", " 0" and "false" all count as on.
    for (auto &c : cases) EXPECT_EQ(diag_mode_value(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST_F(Diag, SwitchesAreReadOnce)
{
    setenv("TAVO_STRICT", "00", 1);
    setenv("TAVO_DETERMINISTIC", "", 1);
    // The first queries read "00" as on and the empty deterministic switch as off, and keep those
    // answers.
    EXPECT_TRUE(diag_strict());
    EXPECT_FALSE(diag_deterministic());
    // A later change of the environment does not change the run's mode.
    setenv("TAVO_STRICT", "0", 1);
    setenv("TAVO_DETERMINISTIC", "1", 1);
    EXPECT_TRUE(diag_strict());
    EXPECT_FALSE(diag_deterministic());
    // After the reset the switches are read again, so the later values "0" and "1" now take
    // effect.
    diag_runmode_reset();
    EXPECT_FALSE(diag_strict());
    EXPECT_TRUE(diag_deterministic());
}

TEST_F(Diag, RunClockFollowsFramesAndAlwaysGrows)
{
    uint64_t a = diag_now_ns();
    uint64_t b = diag_now_ns();
    // Each read adds 1000 ns to the clock, so even two reads in the same frame differ.
    EXPECT_EQ(a, 1000000000ull);  // frame 0: the clock starts at one second
    EXPECT_EQ(b - a, 1000u);
    diag_frame_store(30);
    EXPECT_EQ(diag_frame(), 30u);
    uint64_t c = diag_now_ns();
    // Thirty frames of 33333333 ns past the start: 1000000000 + 999999990 = 1999999990.
    EXPECT_EQ(c, 30ull * 33333333ull + 1000000000ull);
    EXPECT_EQ(diag_now_ns(), c + 1000);
    // A frame number behind the clock does not move it back.
    diag_frame_store(1);
    // The clock keeps its own highest value and goes on from it in steps of 1000.
    EXPECT_EQ(diag_now_ns(), c + 2000);
}

TEST_F(Diag, RunClockValuesAreUniqueAcrossThreads)
{
    constexpr int k_threads = 8, k_each = 5000;
    std::vector<std::vector<uint64_t>> got(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < k_each; i++) got[t].push_back(diag_now_ns());
        });
    for (auto &th : threads) th.join();
    std::set<uint64_t> all;
    for (auto &v : got) {
        for (size_t i = 1; i < v.size(); i++) EXPECT_GT(v[i], v[i - 1]);
        all.insert(v.begin(), v.end());
    }
    // 8 threads of 5000 reads give 40000 values; a set of that size means no two reads, on any
    // thread, got the same value.
    EXPECT_EQ(all.size(), size_t(k_threads * k_each));
}

TEST_F(Diag, DeterministicRandomIsSplitMix64)
{
    // Set before the first draw, so the draw reads the switch as on.
    setenv("TAVO_DETERMINISTIC", "1", 1);
    // Published SplitMix64 outputs for the seed 0: its second and third
    // values are the outputs for the states 2 and 3 times the increment.
    EXPECT_EQ(diag_random64(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(diag_random64(), 0x06C45D188009454Full);
    // The reset restarts the sequence from its seed, so the first value comes again.
    diag_runmode_reset();
    EXPECT_EQ(diag_random64(), 0x6E789E6AA1B965F4ull);
}

TEST_F(Diag, DeterministicClockIsTheKernelsVirtualClock)
{
    // The kernel's flag (kernel_init copies the switch into it).
    g_kdet = 1;
    diag_frame_store(1000);  // the frame-based clock would be far ahead
    const uint64_t v0 = kernel_vnow(0);
    const uint64_t a = diag_now_ns();
    const uint64_t b = diag_now_ns();
    // Each read advances the kernel's virtual clock by 1000 ns, and kernel_vnow(0) then returns
    // the last value read, so both share one counter.
    EXPECT_EQ(a, v0 + 1000);
    EXPECT_EQ(b, v0 + 2000);
    EXPECT_EQ(kernel_vnow(0), b);
    g_kdet = 0;
    // With the flag cleared the frame clock is used again, and frame 1000 puts it at or past 1000
    // × 33333333 ns plus the one-second start.
    EXPECT_GE(diag_now_ns(), 1000ull * 33333333ull + 1000000000ull);
}

TEST_F(Diag, SystemRandomVaries)
{
    std::set<uint64_t> seen;
    for (int i = 0; i < 64; i++) seen.insert(diag_random64());
    // Up to three repeats among the 64 draws are allowed.
    EXPECT_GT(seen.size(), 60u);
}

TEST_F(Diag, CoverageOffCountsNothing)
{
    // Without TAVO_HLE_COVERAGE a hit leaves no count and no row.
    diag_hle_hit("import", "nn::foo");
    EXPECT_EQ(diag_coverage_count("import", "nn::foo"), 0u);
    EXPECT_EQ(diag_coverage_rows(), 0u);
}

TEST_F(Diag, CoverageFileListsNewPairsAtOnce)
{
    std::string path = tmp.file("cov.txt");
    setenv("TAVO_HLE_COVERAGE", path.c_str(), 1);
    diag_hle_hit("import", "nn::foo");
    // The first hit of a pair writes the file at once, as kind, tab, name, tab, count.
    EXPECT_EQ(read_file(path), "import\tnn::foo\t1\n");
    diag_hle_hit("import", "nn::foo");
    diag_hle_hit("service", "xyz:u");
    // A known pair changes only the count in memory; a new one rewrites all.
    EXPECT_EQ(read_file(path), "import\tnn::foo\t2\nservice\txyz:u\t1\n");
    diag_hle_hit("import", "nn::foo");
    EXPECT_EQ(diag_coverage_count("import", "nn::foo"), 3u);
    // The flush writes the counts in memory, taking the file's 2 up to 3.
    diag_coverage_flush();
    EXPECT_EQ(read_file(path), "import\tnn::foo\t3\nservice\txyz:u\t1\n");
}

TEST_F(Diag, CoverageCutsKindAndName)
{
    std::string path = tmp.file("cov.txt");
    setenv("TAVO_HLE_COVERAGE", path.c_str(), 1);
    std::string kind(20, 'k'), name(120, 'n');
    diag_hle_hit(kind.c_str(), name.c_str());
    // A name that differs only past the kept characters is the same row.
    diag_hle_hit(kind.c_str(), (name + "tail").c_str());
    // The 20-character kind is kept to 15 characters and the 120-character name to 95.
    EXPECT_EQ(read_file(path), std::string(15, 'k') + "\t" + std::string(95, 'n') + "\t1\n");
    // A lookup with the full name finds the row, so lookups cut the name the same way.
    EXPECT_EQ(diag_coverage_count(kind.c_str(), name.c_str()), 2u);
}

TEST_F(Diag, CoverageTableHolds2048Pairs)
{
    std::string path = tmp.file("cov.txt");
    setenv("TAVO_HLE_COVERAGE", path.c_str(), 1);
    // These DIAG_COVERAGE_ROWS hits fill every row of the table.
    for (int i = 0; i < DIAG_COVERAGE_ROWS; i++) diag_hle_hit("import", ("f" + std::to_string(i)).c_str());
    diag_hle_hit("import", "one too many");
    // On a full table a new pair is dropped, while a known one still counts.
    diag_hle_hit("import", "f2047");
    EXPECT_EQ(diag_coverage_rows(), 2048u);
    EXPECT_EQ(diag_coverage_count("import", "one too many"), 0u);
    EXPECT_EQ(diag_coverage_count("import", "f2047"), 2u);
    diag_coverage_flush();
    std::string text = read_file(path);
    EXPECT_EQ(text.find("one too many"), std::string::npos);
    // One line per row after the flush: 2048 lines, and no line for the dropped pair.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2048);
    EXPECT_NE(text.find("import\tf0\t1\n"), std::string::npos);
}

TEST_F(Diag, CoverageUnwritableFileKeepsCounting)
{
    // The folder does not exist, so the file cannot be written; the counts in memory still grow.
    setenv("TAVO_HLE_COVERAGE", tmp.file("no/such/folder/cov.txt").c_str(), 1);
    diag_hle_hit("svc", "unimplemented");
    diag_hle_hit("svc", "unimplemented");
    EXPECT_EQ(diag_coverage_count("svc", "unimplemented"), 2u);
}

TEST_F(Diag, CoverageIsWrittenAtExit)
{
    std::string path = tmp.file("cov.txt");
    setenv("TAVO_HLE_COVERAGE", path.c_str(), 1);
    // A plain fork: the child keeps this fixture's folder and path.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            diag_coverage_reset();
            diag_hle_hit("import", "a");
            for (int i = 0; i < 4; i++) diag_hle_hit("import", "b");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Set back to threadsafe for the death tests that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Read by the parent after the child has exited: rows in the order of first hit, with b's four
    // hits counted.
    EXPECT_EQ(read_file(path), "import\ta\t1\nimport\tb\t4\n");
}

TEST_F(Diag, UnimplementedReportsAndCounts)
{
    std::string path = tmp.file("cov.txt");
    setenv("TAVO_HLE_COVERAGE", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    // The message is formatted printf-style; stderr gets the kind and message, and the formatted
    // message becomes the coverage name.
    diag_unimplemented("ipc", "[stub service] %s cmd %u", "abc:u", 7u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[unimplemented] ipc [stub service] abc:u cmd 7\n");
    EXPECT_EQ(diag_coverage_count("ipc", "[stub service] abc:u cmd 7"), 1u);
}

TEST_F(Diag, UnimplementedMessageIsCutAt255)
{
    std::string long_text(400, 'x');
    ::testing::internal::CaptureStderr();
    diag_unimplemented("ipc", "%s", long_text.c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The 400 characters are cut to 255 before printing.
    EXPECT_EQ(err, "[unimplemented] ipc " + std::string(255, 'x') + "\n");
}

TEST_F(Diag, StrictModeStopsAtUnimplemented)
{
    setenv("TAVO_STRICT", "1", 1);
    // The message is matched as a regular expression, hence the escaped brackets; the reset inside
    // the dying statement makes it read TAVO_STRICT=1 afresh.
    EXPECT_DEATH(
        {
            diag_runmode_reset();
            diag_unimplemented("ipc", "[fs] fsp-srv cmd %u", 999u);
        },
        "STRICT MODE: stopping at ipc \\[fs\\] fsp-srv cmd 999");
}

TEST_F(Diag, UsageFile)
{
    std::string path = tmp.file("usage.txt");
    setenv("TAVO_USAGE", path.c_str(), 1);
    EXPECT_TRUE(diag_usage_on());
    diag_use_svc(0x21);
    // A new svc number is written to the file at once, as hex.
    EXPECT_EQ(read_file(path), "svc\t0x21\t1\n");
    diag_use_svc(0x21);
    // Only the counter in memory changed.
    EXPECT_EQ(read_file(path), "svc\t0x21\t1\n");
    EXPECT_EQ(diag_usage_svc_count(0x21), 2u);
    // Number 256 never shows up in the file, while 0x06 does, ahead of 0x21 although it came
    // later, and svc rows come before all other kinds.
    diag_use_svc(256);
    diag_use_svc(0x06);
    diag_use("ipc", "%s cmd %u", "sm:", 1u);
    diag_use("nvn", "%s", "nvnDeviceInitialize");
    diag_use("ipc", "%s cmd %u", "sm:", 1u);
    EXPECT_EQ(diag_usage_count("ipc", "sm: cmd 1"), 2u);
    // The file is as the new nvn row left it, when the ipc row still counted 1; the second ipc use
    // changed only memory.
    EXPECT_EQ(read_file(path), "svc\t0x06\t1\nsvc\t0x21\t2\nipc\tsm: cmd 1\t1\nnvn\tnvnDeviceInitialize\t1\n");
    diag_usage_flush();
    EXPECT_EQ(read_file(path), "svc\t0x06\t1\nsvc\t0x21\t2\nipc\tsm: cmd 1\t2\nnvn\tnvnDeviceInitialize\t1\n");
}

TEST_F(Diag, UsageOffCountsNoRows)
{
    // With TAVO_USAGE unset, usage is off, so the use below leaves no row and the flush has no
    // file to write.
    EXPECT_FALSE(diag_usage_on());
    diag_use("hle", "%s", "x");
    EXPECT_EQ(diag_usage_count("hle", "x"), 0u);
    diag_usage_flush();
}

TEST_F(Diag, ConcurrentCountsAreExact)
{
    setenv("TAVO_HLE_COVERAGE", tmp.file("cov.txt").c_str(), 1);
    setenv("TAVO_USAGE", tmp.file("usage.txt").c_str(), 1);
    constexpr int k_threads = 8, k_each = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < k_each; i++) {
                diag_hle_hit("import", "shared");
                diag_hle_hit("import", ("own" + std::to_string(t)).c_str());
                // i % 4 spreads each thread's 2000 uses over four rows, 500 each, so each row ends
                // at 8 × 500 = 4000.
                diag_use("ipc", "%s cmd %d", "shared", i % 4);
                diag_use_svc(0x21);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(diag_coverage_count("import", "shared"), uint64_t(k_threads * k_each));
    for (int t = 0; t < k_threads; t++)
        EXPECT_EQ(diag_coverage_count("import", ("own" + std::to_string(t)).c_str()), uint64_t(k_each));
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(diag_usage_count("ipc", ("shared cmd " + std::to_string(c)).c_str()), uint64_t(k_threads * k_each / 4));
    EXPECT_EQ(diag_usage_svc_count(0x21), uint64_t(k_threads * k_each));
    diag_usage_flush();
    // 8 × 2000 = 16000 calls of svc 0x21, all present in the flushed file.
    EXPECT_NE(read_file(tmp.file("usage.txt")).find("svc\t0x21\t16000\n"), std::string::npos);
}

}  // namespace
