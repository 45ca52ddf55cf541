// GPU timing and pacing without a device: the pacer over series of
// (period, blocked) frames, the frame GPU-time table's choice of the newest
// complete frame, the counter calibration, and the equal-depth check's
// accounting of one program pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/nvn/vulkan/exec/vk_timing_internal.h"

namespace {

constexpr uint64_t kMs = 1000000ull;

struct run_of {
    int frames;
    double period_ms, blocked_ms;
};

struct pace_result {
    std::vector<int> enters, leaves; // measured-frame indexes (0 = the first measured)
    int measured = 0, over = 0;
};

// Feeds the runs to a fresh pacer (the first call only starts it).
pace_result pace(const std::vector<run_of> &runs, bool on = true)
{
    vk_pacer p{};
    uint64_t now = 1000 * kMs, blocked = 0;
    int over = 0;
    testing::internal::CaptureStderr();
    vk_pace_step(&p, now, blocked, on, 0, &over);
    pace_result r;
    for (const run_of &run : runs)
        for (int i = 0; i < run.frames; i++) {
            now += (uint64_t)(run.period_ms * kMs);
            blocked += (uint64_t)(run.blocked_ms * kMs);
            const vk_pace_event e = vk_pace_step(&p, now, blocked, on, 0, &over);
            if (e == VK_PACE_SKIP) continue;
            r.over += over;
            if (e == VK_PACE_ENTER) r.enters.push_back(r.measured);
            if (e == VK_PACE_LEAVE) r.leaves.push_back(r.measured);
            r.measured++;
        }
    testing::internal::GetCapturedStderr();
    return r;
}

TEST(VkPacer, EntersAtTwelveOfSixtyOverBudget)
{
    struct row {
        const char *what;
        std::vector<run_of> runs;
        std::vector<int> enters;
    } rows[] = {
        {"12 frames of 20 ms busy", {{12, 20, 0}}, {11}},
        {"11 do not", {{11, 20, 0}, {100, 5, 0}}, {}},
        {"blocked time is not busy", {{40, 20, 10}}, {}},
        {"16.2 ms is within budget", {{40, 16.2, 0}}, {}},
        {"over-budget frames spread over the window", {{5, 20, 0}, {20, 5, 0}, {7, 20, 0}}, {31}},
        {"the 12 must lie within 60 frames", {{6, 20, 0}, {60, 5, 0}, {6, 20, 0}, {5, 5, 0}}, {}},
        {"gaps over 100 ms are ignored", {{30, 150, 0}, {11, 20, 0}}, {}},
        {"a gap is a period of its own, not busy", {{11, 20, 0}, {1, 101, 0}, {1, 20, 0}}, {11}},
    };
    for (const row &r : rows) {
        const pace_result got = pace(r.runs);
        EXPECT_EQ(got.enters, r.enters) << r.what;
        EXPECT_TRUE(got.leaves.empty()) << r.what;
    }
}

TEST(VkPacer, LeavesAfterTwoSecondsOfHeadroom)
{
    // Entered at measured frame 11 with an average of 20 ms. Frames of 0 ms
    // busy follow: the 12 over-budget frames leave the 60-frame window from
    // the 49th on, so fewer than 3 remain from the 58th (frame 69); the
    // average is below 13 ms long before. 120 frames of headroom: the mode
    // is left at frame 69 + 119.
    const pace_result plain = pace({{12, 20, 0}, {300, 10, 10}});
    EXPECT_EQ(plain.enters, std::vector<int>{11});
    EXPECT_EQ(plain.leaves, std::vector<int>{188});

    // Three over-budget frames inside the run restart it; it starts again
    // once the first of them leaves the window, 60 frames after it.
    const pace_result restarted = pace({{12, 20, 0}, {88, 10, 10}, {3, 20, 0}, {300, 10, 10}});
    EXPECT_EQ(restarted.enters, std::vector<int>{11});
    EXPECT_EQ(restarted.leaves, std::vector<int>{100 + 60 + 119});

    // With pacing off nothing changes mode, but over-budget frames count.
    const pace_result off = pace({{12, 20, 0}, {300, 10, 10}}, false);
    EXPECT_TRUE(off.enters.empty());
    EXPECT_TRUE(off.leaves.empty());
    EXPECT_EQ(off.over, 12);
}

TEST(VkPacer, LogLineAndModeLines)
{
    vk_pacer p{};
    int over = 0;
    testing::internal::CaptureStderr();
    vk_pace_step(&p, 0, 0, 1, 1, &over);
    for (int i = 1; i <= 12; i++) vk_pace_step(&p, (uint64_t)i * 25 * kMs, (uint64_t)i * 5 * kMs, 1, 1, &over);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[pace] period 25.00 blocked 5.00 busy 20.00 ms\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[pace] frames don't fit 60 fps (12 of the last 60 over 16.2 ms busy): the game's 30 fps "
                       "mode\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(p.thirty);
}

TEST(VkGpuTable, NewestCompleteFrameWithinTwelve)
{
    vk_gpu_table t{};
    t.ms = -1;
    for (uint64_t f = 0; f < 5; f++) vk_gpu_table_add(&t, f, (f + 1) * kMs);
    vk_gpu_table_add(&t, 2, kMs / 2); // a second slot of frame 2
    const uint64_t pending4[] = {4};
    // Frame 4 still has a slot waiting for its timestamps: frame 3 is the newest.
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 5, pending4, 1), 4.0);
    // Frame 5 exists in the table but has not been presented yet.
    vk_gpu_table_add(&t, 5, 9 * kMs);
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 5, nullptr, 0), 5.0);
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 6, nullptr, 0), 9.0);
    // An older frame never replaces a newer one.
    vk_gpu_table_add(&t, 2, kMs);
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 6, nullptr, 0), 9.0);
    // At most 12 frames old.
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 17, nullptr, 0), 9.0);
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 18, nullptr, 0), -1.0);
    // Two slots of one frame add up; an entry of another frame is replaced.
    vk_gpu_table_add(&t, 34, 2 * kMs);
    vk_gpu_table_add(&t, 34, 3 * kMs);
    EXPECT_DOUBLE_EQ(vk_gpu_table_pick(&t, 35, nullptr, 0), 5.0);
    EXPECT_EQ(t.frame1[34 % VK_GPU_FRAMES], 35u);
}

TEST(VkGpuTable, TimestampSpanWithinValidBits)
{
    EXPECT_EQ(vk_timestamp_span(100, 350, ~0ull), 250u);
    // A 36-bit counter that wrapped between the two reads.
    const uint64_t mask = (1ull << 36) - 1;
    EXPECT_EQ(vk_timestamp_span(mask - 9, 20, mask), 30u);
}

TEST(VkCounterCalibration, SmallestHostMinusGpuWins)
{
    vk_calibration c{};
    vk_calibrate(&c, 1000, 900);
    EXPECT_EQ(vk_calibrated_ns(&c, 900), 1000u);
    vk_calibrate(&c, 2000, 1950); // harvested sooner after the GPU wrote it
    EXPECT_EQ(vk_calibrated_ns(&c, 1950), 2000u);
    vk_calibrate(&c, 3000, 2700); // a late harvest keeps the offset
    EXPECT_EQ(vk_calibrated_ns(&c, 2700), 2750u);
    // A GPU clock ahead of the host's works as well.
    vk_calibration ahead{};
    vk_calibrate(&ahead, 1000, 5000);
    EXPECT_EQ(vk_calibrated_ns(&ahead, 5000), 1000u);
    EXPECT_EQ(vk_calibrated_ns(&ahead, 5100), 1100u);
}

TEST(VkCheckEq, ReportedOnceAfterThirtyFramesWithoutSamples)
{
    vk_eq_pair empty{1, 2, 0, 0, 0, ~0ull, false}, drawn{3, 4, 0, 0, 0, ~0ull, false};
    int reports = 0, drawn_reports = 0, at = -1;
    for (uint64_t frame = 1; frame <= 40; frame++)
        for (int q = 0; q < 2; q++) {
            if (vk_eq_account(&empty, 0, frame)) reports++, at = (int)frame;
            if (vk_eq_account(&drawn, frame == 7 && q == 1 ? 12 : 0, frame)) drawn_reports++;
        }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(at, 30) << "more than 29 frames seen";
    EXPECT_EQ(empty.draws, 80u);
    EXPECT_EQ(empty.frames, 40u);
    EXPECT_EQ(drawn_reports, 0) << "one draw with samples keeps the pair quiet";
}

}  // namespace
