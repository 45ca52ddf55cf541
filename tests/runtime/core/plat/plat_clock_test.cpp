// The clock's conversions and source choice, and the sleep's contract.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_clock.h"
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

TEST(PlatClock, MonotonicAcrossThreads)
{
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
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
        bool inv = r.err.find("invariant TSC yes") != std::string::npos;
        if (std::string(mode) == "qpc" || !inv)
            EXPECT_NE(r.err.find("using QPC"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find("using the TSC"), std::string::npos) << r.err;
    }
}

// The clock probe with the time-stamp counter chosen (when it is invariant).
static tavo_test::RunResult run_probe_on_tsc(const char *arg)
{
    tavo_test::RunOptions opt;
    opt.set_env["TAVO_CLOCK"] = "tsc";
    return tavo_test::run({tavo_test::test_bin_dir() + "/plat_clock_probe", arg}, opt);
}

// The real recalibrations of the time-stamp counter, brought forward by a
// hook, in a child that reads the clock against CLOCK_MONOTONIC throughout:
// the clock stays continuous and keeps the system clock's pace across each
// one, and a fourth is never made.
TEST(PlatClock, RecalibrationsFollowTheSystemClock)
{
    auto r = run_probe_on_tsc("recal");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (r.err.find("using the TSC") == std::string::npos) GTEST_SKIP() << "no invariant time-stamp counter here";
    unsigned count = 0;
    long long apart = -1;
    char order[32] = {};
    ASSERT_EQ(std::sscanf(r.out.c_str(), "recalibrations %u, apart at most %lld ns, %31s", &count, &apart, order), 3)
        << r.out;
    EXPECT_EQ(count, 3u) << "three recalibrations, never a fourth";
    // A conversion that jumped or ran at a wrong rate across a recalibration
    // would show as the two clocks moving apart (measured: a few µs).
    EXPECT_LT(apart, 200000) << r.out;
    EXPECT_STREQ(order, "monotonic") << r.out;
}

// Readings stay monotonic across the first recalibration (2 s after the
// calibration) when the time-stamp counter is in use.
TEST(PlatClock, MonotonicAcrossRecalibration)
{
    auto r = run_probe_on_tsc("2600");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (r.err.find("using the TSC") == std::string::npos) GTEST_SKIP() << "no invariant time-stamp counter here";
    EXPECT_NE(r.out.find("monotonic"), std::string::npos) << r.out;
}
