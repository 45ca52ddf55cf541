// The clock's conversions and source choice, and the sleep's contract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/core/plat.h"
#include "runtime/core/plat_clock.h"
#include "tests/support/test_util.h"

TEST(PlatClock, CounterToNanoseconds)
{
    struct Case {
        uint64_t count, freq, ns;
    } cases[] = {
        {10000000, 10000000, 1000000000},              // 10 MHz counter, 1 s
        {15, 10000000, 1500},                          // sub-second remainder
        {123456789, 1000000000, 123456789},            // nanosecond counter is the identity
        {(1ull << 50) + 3, 10000000, 112589990684262700ull},  // large counts keep their precision
        {24000000000ull, 24000000000ull, 1000000000},  // above 18 GHz: the 128-bit path
        {36000000001ull, 24000000000ull, 1500000000},
        {5, 0, 0},
    };
    // Cases show the result as count × 10⁹ / freq. For example, 15 ticks at 10 MHz is 1500 ns, and
    // (2⁵⁰+3) ticks at 10 MHz is exactly (2⁵⁰+3) × 100. A zero frequency gives 0.
    for (const Case &c : cases) EXPECT_EQ(plat_counter_to_ns(c.count, c.freq), c.ns) << c.count << " @ " << c.freq;
}

TEST(PlatClock, SourceChoice)
{
    struct Case {
        const char *env;
        bool invariant;
        double cost;
        bool tsc;
    } cases[] = {
        {nullptr, true, 20, false},   {nullptr, true, 300, true},  {nullptr, false, 300, false},
        {"qpc", true, 1000, false},   {"tsc", true, 5, true},      {"tsc", false, 5, false},
        {"TSC", true, 5, false},      {"other", true, 251, true},  {"", true, 250, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(plat_clock_use_tsc(c.env, c.invariant, c.cost), c.tsc)
            << (c.env ? c.env : "(unset)") << " inv=" << c.invariant << " cost=" << c.cost;
}

TEST(PlatClock, RecalibrationKeepsTimeContinuous)
{
    // A clock calibrated at 2.5 ticks/ns drifts; at the recalibration reading
    // both conversions must agree, and later readings follow the new rate.
    uint64_t base_tsc = 1000000, base_ns = 5000000000ull;
    uint64_t old_ratio = plat_tsc_ratio(400, 1000);  // 0.4 ns per tick
    uint64_t s = base_tsc + 5000000000ull;
    uint64_t at_s_old = plat_tsc_to_ns(s, base_tsc, base_ns, old_ratio);
    uint64_t new_ratio = plat_tsc_ratio(401, 1000);
    uint64_t new_base_ns = plat_tsc_to_ns(s, base_tsc, base_ns, old_ratio);
    // Rebasing at reading s with the value from the old rate must give the same nanoseconds, so
    // time does not jump at the switch.
    EXPECT_EQ(plat_tsc_to_ns(s, s, new_base_ns, new_ratio), at_s_old);
    uint64_t later = plat_tsc_to_ns(s + 1000000, s, new_base_ns, new_ratio);
    // 1,000,000 ticks at 0.401 ns per tick is 401,000 ns after the switch.
    EXPECT_NEAR((double)(later - at_s_old), 401000.0, 1.0);
    EXPECT_EQ(plat_tsc_ratio(1, 0), (1ull << 32)) << "a zero span counts as one tick";

    uint64_t cal = 7000000000ull;
    // Stage 0 recalibrates 30 s after calibration, stage 1 after 600 s, and stage 2 never
    // (UINT64_MAX).
    EXPECT_EQ(plat_next_recalibration(cal, 0), cal + 30000000000ull);
    EXPECT_EQ(plat_next_recalibration(cal, 1), cal + 600000000000ull);
    EXPECT_EQ(plat_next_recalibration(cal, 2), UINT64_MAX);
}

TEST(PlatClock, MonotonicAcrossThreads)
{
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    // Four threads each take 200,000 readings. Each thread checks only its own sequence for a step
    // back.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            uint64_t prev = plat_now_ns();
            for (int i = 0; i < 200000; i++) {
                uint64_t now = plat_now_ns();
                if (now < prev) bad = true;
                prev = now;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_FALSE(bad.load());
}

TEST(PlatClock, SleepUntil)
{
    uint64_t now = plat_now_ns();
    uint64_t r = plat_sleep_until_ns(now - 1000);
    EXPECT_GE(r, now) << "a target in the past returns at once with the current reading";
    uint64_t target = plat_now_ns() + 3000000;
    r = plat_sleep_until_ns(target);
    EXPECT_GE(r, target);
    // The returned value is a reading, so a later reading cannot be smaller.
    EXPECT_GE(plat_now_ns(), r);
}

// The source choice as the process makes it, in a child with TAVO_CLOCK set.
TEST(PlatClock, EnvironmentPicksTheSource)
{
    std::string self = tavo_test::test_bin_dir() + "/plat_clock_probe";
    for (const char *mode : {"qpc", "tsc"}) {
        tavo_test::RunOptions opt;
        opt.set_env["TAVO_CLOCK"] = mode;
        auto r = tavo_test::run({self, "2"}, opt);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Without an invariant counter, "tsc" also falls back to QPC, as the choice table
        // requires.
        bool inv = r.err.find("invariant TSC yes") != std::string::npos;
        if (std::string(mode) == "qpc" || !inv)
            EXPECT_NE(r.err.find("using QPC"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find("using the TSC"), std::string::npos) << r.err;
    }
}

// Readings stay monotonic across the first recalibration (2 s after the
// calibration) when the time-stamp counter is in use.
TEST(PlatClock, MonotonicAcrossRecalibration)
{
    std::string self = tavo_test::test_bin_dir() + "/plat_clock_probe";
    tavo_test::RunOptions opt;
    opt.set_env["TAVO_CLOCK"] = "tsc";
    // 2600 ms of readings spans the first recalibration.
    auto r = tavo_test::run({self, "2600"}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (r.err.find("using the TSC") == std::string::npos) GTEST_SKIP() << "no invariant time-stamp counter here";
    EXPECT_NE(r.out.find("monotonic"), std::string::npos) << r.out;
}
