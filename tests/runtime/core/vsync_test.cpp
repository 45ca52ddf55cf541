// The vsync period and the timing of its ticks.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/vi_vsync.h"

namespace {

TEST(VsyncPeriod, FromTheVariable)
{
    struct {
        const char *hz;
        uint64_t ns;
    } cases[] = {{nullptr, 16666667},    {"", 16666667},       {"abc", 16666667}, {"0", 16666667},
                 {"-60", 16666667},      {"29", 16666667},     {"30", 33333333},  {"60", 16666666},
                 {"144", 6944444},       {"1000000000", 1},    {"99999999999", 1}};
    for (auto &c : cases) EXPECT_EQ(vi_vsync_period_from(c.hz), c.ns) << (c.hz ? c.hz : "(unset)");
}

TEST(VsyncPeriod, ReadAtEachUse)
{
    setenv("TAVO_VSYNC_HZ", "30", 1);
    EXPECT_EQ(vi_vsync_period_ns(), 33333333u);
    setenv("TAVO_VSYNC_HZ", "144", 1);
    EXPECT_EQ(vi_vsync_period_ns(), 6944444u);
    unsetenv("TAVO_VSYNC_HZ");
    EXPECT_EQ(vi_vsync_period_ns(), 16666667u);
}

TEST(VsyncStep, OnTimeTicksKeepTheGrid)
{
    const uint64_t p = 16666667;
    uint64_t late = 1;
    // Waking a little after the target still counts the tick at the target.
    EXPECT_EQ(vi_vsync_step(1000, p, 1000 + p + 300000, &late), 1000 + p);
    EXPECT_EQ(late, 0u);
    // Up to four periods after the last tick is not late.
    EXPECT_EQ(vi_vsync_step(0, p, 4 * p, &late), p);
    EXPECT_EQ(late, 0u);
}

TEST(VsyncStep, AStallGivesOneLateTickThenOnePeriod)
{
    // A loop of the thread on a simulated clock: every sleep wakes on time
    // except one that a 100 ms stall holds up.
    const uint64_t p = vi_vsync_period_from(nullptr);
    uint64_t t = 5000000000ull;
    std::vector<uint64_t> ticks;
    int late_ticks = 0;
    uint64_t late_past_target = 0;
    for (int i = 0; i < 10; i++) {
        uint64_t now = t + p;
        if (i == 4) now = t + 100000000ull;
        uint64_t late = 0;
        t = vi_vsync_step(t, p, now, &late);
        if (late) {
            late_ticks++;
            late_past_target = late;
        }
        ticks.push_back(t);
    }
    EXPECT_EQ(late_ticks, 1);
    EXPECT_EQ(late_past_target, 100000000ull - p);  // printed as 83 ms
    ASSERT_EQ(ticks.size(), 10u);
    EXPECT_EQ(ticks[4] - ticks[3], 100000000ull);
    EXPECT_EQ(ticks[5] - ticks[4], p);
    for (size_t i = 5; i < ticks.size(); i++) EXPECT_EQ(ticks[i] - ticks[i - 1], p);
}

}  // namespace
