// The statistics text, the hitch line and the metrics file on lavapipe:
// without profiling only the main text, with the counts of the scene the
// test recorded; with profiling the suffixes, pass-end sites over 20 only
// (all cleared by each report), the wait labels and the "[mem]" line; the
// "[hitch]" line of a frame more than 50 ms after the last; and the metrics
// file read back by Python's csv module (header keys, columns, one row per
// frame, 0 ms first), no file for an empty name, one line for an unwritable
// one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "tests/runtime/nvn/vulkan/frame/vk_present_kit.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"
#include "tests/runtime/nvn/vulkan/vk_square_kit.h"

namespace {

using vxt::list_writer;

// Records something and submits it: one flush.
void submit_one()
{
    vk_full_barrier(vk_cmd());
    renderer_submit();
}

class VkStatsGpu : public vdk::exec_test {};

TEST_F(VkStatsGpu, MainTextAloneWithTheSceneCounts)
{
    ASSERT_FALSE(vk_exec_profiling());
    renderer_flush();
    renderer_stats();
    // Three draws with nothing bound are skipped; two submissions.
    vdk::textures tx;
    list_writer l(0x4000);
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({tx.make(vdk::kRGBA8, 16, 16)}, nullptr));
    l.rec(NVN_CMD_BIND_PROGRAM, {0});
    for (int i = 0; i < 3; i++) l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    l.end();
    vk_exec_list(l.first(), 0);
    submit_one();
    submit_one();
    const std::string text = renderer_stats();
    EXPECT_EQ(text.rfind("0 draws, 3 skipped, 0 passes, 0 dispatches, 2 flushes, wait ", 0), 0u) << text;
    EXPECT_NE(text.find(", compile 0, fbcopy 0, upload "), std::string::npos) << text;
    EXPECT_NE(text.find("MB, occlusion 0 (0 hidden), build waits 0 (0.0ms), prewarm 0 progs 0 pipes, gpl cached 0 "
                        "linked 0 libs 0 optimized 0, textures "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(" | "), std::string::npos) << "no profiling suffixes: " << text;
    // Everything counted was taken by that report.
    EXPECT_EQ(std::string(renderer_stats()).rfind("0 draws, 0 skipped, 0 passes, 0 dispatches, 0 flushes, ", 0), 0u);
}

TEST_F(VkStatsGpu, ChildProfilingSuffixesAndPassEnds)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    ASSERT_TRUE(vk_exec_profiling());
    vdk::square_drawer sq;
    vdk::textures tx;
    auto ends = [&](int site, int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_TRUE(sq.open_pass(tx));
            vk_pass_finish(site);
        }
    };
    testing::internal::CaptureStderr();
    ends(5001, 21);
    ends(5002, 4);
    renderer_flush();
    const std::string first = renderer_stats();
    ends(5002, 17); // 21 with the four before, were they not cleared
    const std::string second = renderer_stats();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find(" | pass ends: 5001:21"), std::string::npos) << first;
    EXPECT_EQ(first.find(" 5002:"), std::string::npos) << "4 ends are left out: " << first;
    EXPECT_EQ(second.find(" 5001:"), std::string::npos) << second;
    EXPECT_EQ(second.find(" 5002:"), std::string::npos) << "cleared with the first report: " << second;
    EXPECT_NE(first.find(" | gpu "), std::string::npos) << first;
    EXPECT_NE(first.find(" | tex checks "), std::string::npos) << first;
    EXPECT_NE(first.find(" | views created "), std::string::npos) << first;
    EXPECT_NE(first.find(" | counters gpu 0 | pace 60, 0 frames over | vcache "), std::string::npos) << first;
    EXPECT_NE(first.find(" | waits:"), std::string::npos) << first;
    EXPECT_TRUE(first.find(":flush ") != std::string::npos || first.find(",flush ") != std::string::npos) << first;
    EXPECT_EQ(second.find(" | waits:"), std::string::npos) << "the labels were cleared: " << second;
    EXPECT_NE(err.find("[mem] private "), std::string::npos) << "on the first report: " << err;
    EXPECT_NE(err.find(" heap0("), std::string::npos) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[mem] ").size(), 1u) << "every fifth report: " << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[vk] command counts:").size(), 2u) << err;
}

TEST_F(VkStatsGpu, ChildHitchLineAfterFiftyMs)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    testing::internal::CaptureStderr();
    vk_prof_frame(7, 1000000);
    usleep(60000);
    const uint64_t t8 = plat_now_ns();
    vk_prof_frame(8, 2000000);
    vk_prof_frame(9, 2000000);
    const bool quick = plat_now_ns() - t8 < 50000000ull;
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = tavo_test::lines_with(err, "[hitch] ");
    ASSERT_GE(lines.size(), 1u) << err;
    // Frame 9 came right after frame 8 (unless the machine stalled us).
    if (quick) {
        EXPECT_EQ(lines.size(), 1u) << err;
    }
    EXPECT_EQ(lines[0].rfind("[hitch] frame 8: ", 0), 0u) << lines[0];
    EXPECT_GE(std::atoi(lines[0].c_str() + 17), 60) << lines[0];
    EXPECT_NE(lines[0].find(" + present 2.0 + other "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("; 0 draws, 0 submits, compiles 0 pending"), std::string::npos) << lines[0];
}

// Each frame executes a command list (the execution total grows) and, with
// a tiny report interval, prints the statistics text before the next row.
TEST_F(VkStatsGpu, ChildMetricsFrames)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    nvn_texture t = vpk::host_texture(32, 32);
    list_writer l;
    l.end();
    for (int i = 0; i < 5; i++) {
        backend_execute(l.first());
        vpk::present(t);
    }
}

// The metrics file as Python's csv module reads it.
const char kCheckCsv[] = R"(
import csv, sys
lines = open(sys.argv[1]).read().split('\n')
keys = [l[1:].split('=')[0] for l in lines if l.startswith('#')]
rows = list(csv.DictReader(l for l in lines if l and not l.startswith('#')))
print(','.join(keys))
print(len(rows), ','.join(rows[0].keys()))
print(' '.join(r['frame'] for r in rows))
print(rows[0]['frame_ms'], min(float(r['frame_ms']) for r in rows[1:]) > 0)
print(all(0 <= float(r['exec_ms']) < 60000 and 0 <= float(r['wait_ms']) < 60000 for r in rows))
)";

TEST(VkStatsMetrics, FileReadByPython)
{
    tavo_test::TempDir dir;
    const std::string path = dir.file("m.csv");
    const auto res =
        vkt::run_self("VkStatsGpu.ChildMetricsFrames", {{"TAVO_METRICS", path}, {"TOLVENAR_FPS_INTERVAL", "0.0001"}});
    ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
    const auto py = tavo_test::run({"/usr/bin/python3", "-c", kCheckCsv, path});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out,
              "gpu,driver,api,preset,resolution,fps,upscaler,effects_off,output,dynamic,aa,dof_off,game_blur,"
              "upscale_quality,frame_gen,cutscenes,vsync,low_memory,ram_mib,logical_cpus\n"
              "5 frame,frame_ms,gpu_ms,exec_ms,wait_ms,present_ms,draws,submits,descriptor_hits,descriptor_updates,"
              "upload_mib,gmem_upload_mib,gmem_readback_mib,compile_jobs\n"
              "1 2 3 4 5\n"
              "0.0000 True\n"
              "True\n");
    EXPECT_GE(tavo_test::lines_with(res.err, "[vk] t=").size(), 3u) << "reports between the rows: " << res.err;
}

TEST(VkStatsMetrics, EmptyNameNoFileAndUnwritableOneLine)
{
    tavo_test::TempDir dir;
    const auto empty = vkt::run_self("VkStatsGpu.ChildMetricsFrames", {{"TAVO_METRICS", ""}});
    EXPECT_EQ(empty.exit_code, 0) << empty.out << empty.err;
    EXPECT_EQ(empty.err.find("[metrics]"), std::string::npos) << empty.err;
    const std::string missing = dir.file("no/such/folder/m.csv");
    const auto bad = vkt::run_self("VkStatsGpu.ChildMetricsFrames", {{"TAVO_METRICS", missing}});
    EXPECT_EQ(bad.exit_code, 0) << bad.out << bad.err;
    EXPECT_EQ(tavo_test::lines_with(bad.err, "[metrics] ").size(), 1u) << bad.err;
    EXPECT_NE(bad.err.find("[metrics] cannot write " + missing + "\n"), std::string::npos) << bad.err;
}

TEST(VkStatsSwitches, InChildren)
{
    const char *const tests[] = {"VkStatsGpu.ChildProfilingSuffixesAndPassEnds", "VkStatsGpu.ChildHitchLineAfterFiftyMs"};
    for (const char *t : tests) {
        const auto res = vkt::run_self(t, {{"TOLVENAR_VK_PROF", "1"}});
        EXPECT_EQ(res.exit_code, 0) << t << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
    }
}

}  // namespace
