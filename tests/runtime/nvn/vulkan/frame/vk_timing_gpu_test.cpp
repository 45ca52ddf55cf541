// GPU timing on lavapipe with validation: the frame GPU time the output
// scale reads (unknown without profiling or dynamic resolution, -2 while a
// build waits, real after a few frames), the game's timestamp reports in
// GPU-times mode (in order, between the clock reads before recording and
// after the fence), adjacent reports 20 ms apart only in the pacer's 30 fps
// mode, the equal-depth check over 30 frames, and the profiler's rows.
// lavapipe's timestamps count CPU work, so only order and bounds are
// checked, never durations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/frame/vk_timing_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "tests/runtime/nvn/vulkan/frame/vk_present_kit.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"
#include "tests/runtime/nvn/vulkan/vk_square_kit.h"

namespace {

using vxt::list_writer;

constexpr uint64_t kMs = 1000000ull;
// Nanoseconds per millisecond; the ticks below come from vk_ticks_of_ns, so both bounds and stamps
// are compared in counter ticks.
constexpr uint64_t kTwentyMsTicks = 12288000; // 20 ms of 614.4 MHz ticks

// Records a single NVN_CMD_REPORT_COUNTER of counter 0 at the given guest address and executes the
// list; the stamp is only readable after the next renderer_flush, which is why each caller flushes
// before calling stamp.
void report_at(uint64_t address)
{
    list_writer l;
    l.rec(NVN_CMD_REPORT_COUNTER, {0, address});
    l.end();
    vk_exec_list(l.first(), 0);
}

// A report is 16 bytes: the timestamp lives in the second word, while the first (the value word)
// is expected to stay zero.
uint64_t stamp(uint64_t address) { return nvt::peek<uint64_t>(address + 8); }

// Puts the process's pacer into (or out of) the game's 30 fps mode with
// frames of made-up times, as if they had been presented.
void pacer_thirty(bool on)
{
    // Overwrites the process-wide pacer with a fresh one, so frames stepped by earlier tests in
    // the child cannot count toward the mode.
    vk_pacer *p = vk_pacer_global();
    *p = vk_pacer{};
    int over = 0;
    testing::internal::CaptureStderr();
    // With on, the first step only starts the pacer and the next 12 are 25 ms apart with nothing
    // blocked, so 12 frames of 25 ms busy exceed the 16.2 ms budget, which is the count that
    // enters the 30 fps mode; with on false the loop never runs and the pacer stays fresh.
    for (int i = 0; on && i <= 12; i++) vk_pace_step(p, 1000 * kMs + (uint64_t)i * 25 * kMs, 0, 1, 0, &over);
    testing::internal::GetCapturedStderr();
    // Called in both cases; the caller then expects vk_pace_thirty to match on.
    vk_pace_thirty_sync();
}

class VkTimingGpu : public vdk::exec_test {};

TEST_F(VkTimingGpu, NativeGpuMsFollowsTimingAndBuilds)
{
    const uint32_t resolution = g_settings.resolution;
    nvn_texture t = vpk::host_texture(64, 64);
    ASSERT_FALSE(vk_exec_profiling());
    // A resolution other than SETTINGS_RES_DYNAMIC with profiling off means nobody wants GPU
    // times, reported as -1.
    g_settings.resolution = 1;
    EXPECT_EQ(vk_native_gpu_ms(), -1.0) << "no profiling, no dynamic resolution";
    EXPECT_FALSE(vk_timing_wanted());

    g_settings.resolution = SETTINGS_RES_DYNAMIC;
    EXPECT_TRUE(vk_timing_wanted());
    // Each pending counter is raised and lowered again at once, so the next check and the presents
    // below see nothing queued.
    g_shader_jobs_queued.fetch_add(1);
    EXPECT_EQ(vk_native_gpu_ms(), -2.0) << "a pipeline build is queued";
    g_shader_jobs_queued.fetch_sub(1);
    g_translation_pending.fetch_add(1);
    EXPECT_EQ(vk_native_gpu_ms(), -2.0) << "a translation is queued";
    g_translation_pending.fetch_sub(1);

    // Four presents followed by renderer_sync let the timestamp slots of at least one frame
    // complete, so a measured time of zero or more replaces the negative codes.
    for (int i = 0; i < 4; i++) vpk::present(t);
    renderer_sync();
    const double ms = vk_native_gpu_ms();
    EXPECT_GE(ms, 0.0) << "a frame measured once its slots completed";
    EXPECT_LT(ms, 60000.0);
    g_settings.resolution = resolution;
}

TEST_F(VkTimingGpu, ChildGpuTimesReportsInOrderWithinTheirFence)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    // Mode 2 is what TOLVENAR_VK_COUNTER=gpu selects in the parent's InChildren run.
    ASSERT_EQ(vk_counter_mode(), 2);
    // b holds two reports, at b and b + 32, giving four reports over three allocations.
    const uint64_t a = nvt::galloc(16), b = nvt::galloc(64), c = nvt::galloc(16);
    renderer_flush();
    // Read after a flush and before recording, so every stamp must be at or after it; after is
    // read once the flush's fence has passed.
    const uint64_t before = vk_ticks_of_ns(plat_now_ns());
    testing::internal::CaptureStderr();
    report_at(a);
    report_at(b);
    report_at(b + 32);
    report_at(c);
    renderer_flush();
    const std::string err = testing::internal::GetCapturedStderr();
    const uint64_t after = vk_ticks_of_ns(plat_now_ns());
    const uint64_t r[4] = {stamp(a), stamp(b), stamp(b + 32), stamp(c)};
    EXPECT_LE(before, r[0]) << err;
    for (int i = 0; i < 3; i++) EXPECT_LE(r[i], r[i + 1]) << i << "\n" << err;
    EXPECT_LE(r[3], after) << err;
    EXPECT_EQ(nvt::peek<uint64_t>(a), 0u) << "a timestamp report's value word";
    // TOLVENAR_LOG_COUNTER=1 logs one seq line per report; the fourth (#3) names c's address in
    // hex.
    EXPECT_EQ(tavo_test::lines_with(err, "[counter] seq ").size(), 4u) << err;
    EXPECT_NE(err.find(" #3 at " + [&] {
                  char h[32];
                  std::snprintf(h, sizeof h, "%llx", (unsigned long long)c);
                  return std::string(h);
              }()),
              std::string::npos)
        << err;
}

TEST_F(VkTimingGpu, ChildAdjacentReportsReadTwentyMsApartInThirtyMode)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    // Mode 0 is what TOLVENAR_VK_COUNTER=cpu selects, stamping from the host clock.
    ASSERT_EQ(vk_counter_mode(), 0);
    struct row {
        bool thirty, adjacent;
    } rows[] = {{false, true}, {true, true}, {true, false}};
    for (const row &r : rows) {
        pacer_thirty(r.thirty);
        ASSERT_EQ(vk_pace_thirty(), r.thirty ? 1 : 0);
        const uint64_t a = nvt::galloc(64);
        // Adjacent means b starts right where a's 16-byte report ends; 48 bytes leaves a gap of
        // two report slots.
        const uint64_t b = r.adjacent ? a + 16 : a + 48;
        const uint64_t t0 = vk_ticks_of_ns(plat_now_ns());
        report_at(a);
        // The 5 ms sleep gives every row a lower bound on the stamp difference.
        usleep(5000);
        report_at(b);
        const uint64_t real = vk_ticks_of_ns(plat_now_ns()) - t0;
        renderer_flush();
        const uint64_t apart = stamp(b) - stamp(a);
        EXPECT_GE(apart, vk_ticks_of_ns(5 * kMs)) << r.thirty << r.adjacent;
        // When the real gap is under 20 ms the stamps must be exactly 12288000 ticks apart; when
        // the machine was slower the expected value is apart itself, so any result passes.
        if (r.thirty && r.adjacent)
            EXPECT_EQ(apart, real < kTwentyMsTicks ? kTwentyMsTicks : apart) << "at least 20 ms apart";
        else
            EXPECT_LE(apart, real) << r.thirty << r.adjacent << ": the clock as it is";
    }
    // Leaves the pacer out of 30 fps mode for anything that runs later in this child.
    pacer_thirty(false);
}

TEST_F(VkTimingGpu, ChildCheckEqReportsAPairThatNeverDraws)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    // Set by TAVO_OCCLUSION=0 and TAVO_CHECK_EQ=1 in the parent.
    ASSERT_FALSE(vk_occlusion_enabled());
    ASSERT_TRUE(vk_check_eq_on());
    vdk::square_drawer sq;
    vdk::textures tx;
    nvn_texture shown = vpk::host_texture(64, 64);
    // Pairs are keyed by vertex and fragment program (0x11/0x22 and 0x33/0x44); the hidden pair's
    // queries enclose no draw, while the seen pair's enclose the square.
    const int hidden = vk_check_eq_pair(0x11, 0x22), seen = vk_check_eq_pair(0x33, 0x44);
    EXPECT_EQ(vk_check_eq_pair(0x11, 0x22), hidden) << "one entry per pair";
    testing::internal::CaptureStderr();
    // 45 frames pass the 30-frame threshold with room to spare, and the single expected line shows
    // the pair is reported only once.
    for (int frame = 0; frame < 45; frame++) {
        ASSERT_TRUE(sq.open_pass(tx));
        const int q1 = vk_check_eq_begin(vk_cmd(), hidden);
        vk_check_eq_end(vk_cmd(), q1);
        const int q2 = vk_check_eq_begin(vk_cmd(), seen);
        sq.draw();
        vk_check_eq_end(vk_cmd(), q2);
        EXPECT_GE(q1, 0);
        EXPECT_GE(q2, 0);
        vk_pass_finish(0);
        vpk::present(shown);
    }
    renderer_sync();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = tavo_test::lines_with(err, "[check-eq]");
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("program vs 11 fs 22 - "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" EQUAL depth draws over 30 frames, none drew a pixel"), std::string::npos) << lines[0];
}

TEST_F(VkTimingGpu, ProfilerRowsFromMarkToMark)
{
    renderer_flush();
    // A nonzero g_gpuprof_frame turns marking on; the vk_cmd call opens a submission, whose start
    // counts as the first of the three marks.
    g_gpuprof_frame = 1;
    const std::string long_label(200, 'x');
    VkCommandBuffer cb = vk_cmd(); // the submission-start mark
    vk_gpuprof_mark(cb, "clear %s", long_label.c_str());
    for (int i = 0; i < 3; i++) vk_gpuprof_draw(", draw %d", i);
    vk_gpuprof_mark(cb, "end");
    EXPECT_EQ(vk_gpuprof_marks(), 3);
    g_gpuprof_frame = 0;
    testing::internal::CaptureStderr();
    vk_gpuprof_report();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk_gpuprof_marks(), 0);
    const auto rows = tavo_test::lines_with(err, "[gpuprof] ");
    ASSERT_EQ(rows.size(), 3u) << err;
    EXPECT_NE(rows[0].find("[gpuprof] 3 marks, "), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(" ms first to last (rows: the work after each mark, until the next)"), std::string::npos);
    EXPECT_NE(rows[1].find("%  (submission start; includes GPU idle before it)"), std::string::npos) << rows[1];
    // The label is cut at 111 bytes; the row ends with the mark's draws.
    const std::string cut = "clear " + long_label.substr(0, 111 - 6);
    // 111 bytes minus the 6 of "clear " leaves 105 x's, and the next check proves the 106th was
    // dropped.
    EXPECT_NE(rows[2].find("%  " + cut + ", 3 draws"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[2].find(cut + "x"), std::string::npos) << rows[2];
    double share = 0;
    // Sums the percentages of the two work rows; it is 0 when lavapipe's stamps are all equal, and
    // about 100 otherwise.
    for (int i = 1; i < 3; i++) share += std::atof(rows[i].substr(rows[i].find("ms ") + 3).c_str());
    EXPECT_TRUE(share == 0.0 || std::abs(share - 100.0) < 0.2) << err;
}

TEST(VkTimingSwitches, InChildren)
{
    struct row {
        const char *test;
        std::map<std::string, std::string> env;
    } rows[] = {
        {"VkTimingGpu.ChildGpuTimesReportsInOrderWithinTheirFence",
         {{"TOLVENAR_VK_COUNTER", "gpu"}, {"TOLVENAR_LOG_COUNTER", "1"}}},
        {"VkTimingGpu.ChildAdjacentReportsReadTwentyMsApartInThirtyMode", {{"TOLVENAR_VK_COUNTER", "cpu"}}},
        {"VkTimingGpu.ChildCheckEqReportsAPairThatNeverDraws", {{"TAVO_CHECK_EQ", "1"}, {"TAVO_OCCLUSION", "0"}}},
    };
    // Each Child test skips in the parent and runs here in a child of this binary with its
    // environment, so the switches read at start-up take effect.
    for (const row &r : rows) {
        const auto res = vkt::run_self(r.test, r.env);
        EXPECT_EQ(res.exit_code, 0) << r.test << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
    }
}

}  // namespace
