// Counter reports on lavapipe with validation: occlusion runs opened by
// RESET_COUNTER count exactly the samples of the draws recorded inside them
// (a 10x10 square reads 100, two read 200, a new run starts again at 0),
// a samples-passed report without counting keeps its placeholder, and
// timestamps are frozen per frame by default or follow the host clock.
// The draws are recorded by the test itself inside the executor's pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/exec/vk_counter.h"
#include "runtime/nvn/vulkan/exec/vk_counter_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"
#include "tests/runtime/nvn/vulkan/vk_square_kit.h"

namespace {

using vxt::list_writer;

void exec(std::initializer_list<std::pair<uint32_t, std::vector<uint64_t>>> recs)
{
    list_writer l;
    for (const auto &r : recs) l.rec(r.first, r.second);
    l.end();
    vk_exec_list(l.first(), 0);
}

struct report {
    uint64_t value, timestamp;
};
report read_report(uint64_t a) { return {nvt::peek<uint64_t>(a), nvt::peek<uint64_t>(a + 8)}; }

class VkCounterGpu : public vdk::exec_test {
protected:
    void open_pass(vdk::textures &tx) { ASSERT_TRUE(sq.open_pass(tx)); }
    void square() { sq.draw(); }
    vdk::square_drawer sq;
};

TEST_F(VkCounterGpu, OcclusionRunsCountExactSamples)
{
    ASSERT_TRUE(vk_occlusion_enabled());
    vdk::textures tx;
    const uint64_t a = nvt::galloc(16, 0x55), b = nvt::galloc(16, 0x55), c = nvt::galloc(16, 0x55);
    open_pass(tx);
    exec({{NVN_CMD_RESET_COUNTER, {1}}});
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, a}}});
    EXPECT_EQ(read_report(a).value, 0x100000u) << "the placeholder until the GPU has counted";
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, b}}});
    exec({{NVN_CMD_RESET_COUNTER, {1}}});
    square();
    // A pass break inside the run: the open query ends with the pass and a
    // new one begins with the next pass.
    vk_pass_finish(0);
    g_exec.pass_restart = 1;
    vk_pass_begin();
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, c}}});
    vk_pass_finish(0);
    renderer_flush();
    EXPECT_EQ(read_report(a).value, 100u);
    EXPECT_EQ(read_report(b).value, 200u) << "the run goes on after a report";
    EXPECT_EQ(read_report(c).value, 200u) << "a reset starts a new run, across passes";
    EXPECT_NE(read_report(a).timestamp, 0x5555555555555555u);
}

TEST_F(VkCounterGpu, TimestampsFrozenInAFrameByDefault)
{
    ASSERT_EQ(vk_counter_mode(), 1);
    const uint64_t a = nvt::galloc(32), b = nvt::galloc(16);
    const uint64_t before = vk_ticks_of_ns(plat_now_ns());
    exec({{NVN_CMD_REPORT_COUNTER, {0, a}}});
    usleep(3000);
    exec({{NVN_CMD_REPORT_COUNTER, {0, a + 16}}, {NVN_CMD_REPORT_COUNTER, {0, b}}});
    renderer_flush();
    EXPECT_EQ(read_report(a).value, 0u);
    EXPECT_EQ(read_report(a).timestamp, read_report(a + 16).timestamp);
    EXPECT_EQ(read_report(a).timestamp, read_report(b).timestamp);
    EXPECT_NE(read_report(a).timestamp, 0u);
    EXPECT_LE(read_report(a).timestamp, before + vk_ticks_of_ns(60000000000ull)) << "host clock ticks";
}

// Children: switches read once per process.
TEST_F(VkCounterGpu, ChildSamplesWithoutCounting)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    vdk::textures tx;
    const uint64_t a = nvt::galloc(16);
    open_pass(tx);
    square();
    exec({{NVN_CMD_REPORT_COUNTER, {1, a}}});
    vk_pass_finish(0);
    renderer_flush();
    EXPECT_EQ(read_report(a).value, 0x100000u);
    EXPECT_NE(read_report(a).timestamp, 0u);
}

TEST_F(VkCounterGpu, ChildHostClock)
{
    if (!vkt::is_child()) GTEST_SKIP() << "runs as a child";
    ASSERT_EQ(vk_counter_mode(), 0);
    const uint64_t a = nvt::galloc(16), b = nvt::galloc(16);
    const uint64_t before = vk_ticks_of_ns(plat_now_ns());
    exec({{NVN_CMD_REPORT_COUNTER, {0, a}}});
    usleep(3000);
    exec({{NVN_CMD_REPORT_COUNTER, {0, b}}});
    const uint64_t after = vk_ticks_of_ns(plat_now_ns());
    EXPECT_GE(read_report(a).timestamp, before);
    EXPECT_GE(read_report(b).timestamp, read_report(a).timestamp + vk_ticks_of_ns(3000000));
    EXPECT_LE(read_report(b).timestamp, after);
}

TEST(VkCounterSwitches, InChildren)
{
    struct row {
        const char *test;
        std::map<std::string, std::string> env;
    } rows[] = {
        {"VkCounterGpu.ChildSamplesWithoutCounting", {{"TAVO_OCCLUSION", "0"}}},
        {"VkCounterGpu.ChildSamplesWithoutCounting", {}},
        {"VkCounterGpu.ChildHostClock", {{"TOLVENAR_VK_COUNTER", "cpu"}}},
    };
    for (const row &r : rows) {
        const auto res = vkt::run_self(r.test, r.env);
        EXPECT_EQ(res.exit_code, 0) << r.test << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out << res.err;
    }
}

}  // namespace
