// The interpreter on lavapipe with validation: fence sequences name the
// submission that carries the work recorded before them (and complete after
// it), render passes are begun once for unchanged targets, pass barriers
// are counted by reason, the draw-count thresholds submit at the next pass
// begin or at once, and buffer copies run on the host once the GPU is idle.
// Switches that are read once per process run in children of their own.
// The draws are real ones of the demo's colour program without vertex data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

using vxt::list_writer;

const nvn_sync *sync_of(uint64_t obj) { return reinterpret_cast<const nvn_sync *>(nvt::peek<uint64_t>(obj)); }

uint64_t submitted() { return vk_pending_seq() - 1; }

// Binds the demo's colour program (code copied into guest memory once), so
// that draws are executed rather than skipped for want of a program.
void bind_program()
{
    static nvn_program p = [] {
        nvn_program q{};
        const char *names[2] = {"vs_colour", "fs_colour"};
        for (int s = 0; s < 2; s++) {
            const demo_shader *sh = demo_shader_find(names[s]);
            const uint64_t code = nvt::galloc(sh->size + 256);
            std::memcpy(reinterpret_cast<void *>(code), sh->code, sh->size);
            q.stages[s].stage = (uint32_t)s;
            q.stages[s].code = code;
            q.stages[s].code_size = sh->size;
            q.stages[s].code_hash = nvn_program_code_hash(sh->code, sh->size, 0);
        }
        q.stage_mask = 3;
        return q;
    }();
    g_exec.bound_program = &p;
}

class VkExecGpu : public testing::Test {
protected:
    static void SetUpTestSuite() { vkt::device_up(); }
    void SetUp() override
    {
        renderer_flush();
        bind_program();
    }
    void TearDown() override { vkt::expect_validation_clean(); }
};

TEST_F(VkExecGpu, FenceNamesTheSubmissionOfItsWork)
{
    const uint64_t with_work = nvt::galloc(16), without = nvt::galloc(16);
    list_writer a;
    a.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    a.rec(NVN_CMD_FENCE_SYNC, {with_work});
    a.end();
    const uint64_t before = submitted();
    backend_execute(a.first());
    EXPECT_EQ(sync_of(with_work)->seq, before + 1) << "the submission that carries the draw";
    EXPECT_EQ(submitted(), before + 1);
    vk_wait_seq(sync_of(with_work)->seq);
    EXPECT_GE(vk_completed_seq(), before + 1);

    list_writer b;
    b.rec(NVN_CMD_FENCE_SYNC, {without});
    b.end();
    backend_execute(b.first());
    EXPECT_EQ(sync_of(without)->seq, before + 1) << "nothing recorded: the last submission";
    EXPECT_EQ(submitted(), before + 1) << "an empty list submits nothing";
}

TEST_F(VkExecGpu, PassesAndBarrierReasons)
{
    vk_exec_defaults();
    bind_program();
    list_writer l;
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {0}, std::vector<uint8_t>(sizeof(nvn_render_targets)));
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {0}, std::vector<uint8_t>(sizeof(nvn_render_targets)));
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    l.end();
    const uint64_t begun = g_pass.passes_begun, full = stat_bar_full, ended = stat_bar_why[BAR_WHY_ENDED];
    backend_execute(l.first());
    EXPECT_EQ(g_pass.passes_begun, begun + 1) << "the same targets twice: one pass";
    EXPECT_EQ(stat_bar_full, full + 1);
    EXPECT_EQ(stat_bar_why[BAR_WHY_ENDED], ended + 1) << "a submission ended the last pass";

    // An NVN barrier ends the pass without asking for a full barrier
    // (TAVO_MEM_BARRIER bit 1); a buffer copy in between does (it waits for
    // the GPU, which ends the pass).
    const uint64_t src = nvt::galloc(64, 0x11), dst = nvt::galloc(64);
    list_writer m;
    m.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    m.rec(NVN_CMD_BARRIER, {1});
    m.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    m.rec(NVN_CMD_COPY_BUFFER_TO_BUFFER, {src, dst, 64});
    m.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    m.end();
    const uint64_t none = stat_bar_none, full2 = stat_bar_full, ended2 = stat_bar_why[BAR_WHY_ENDED];
    backend_execute(m.first());
    EXPECT_EQ(g_pass.passes_begun, begun + 4);
    EXPECT_EQ(stat_bar_none, none + 1) << "after the NVN barrier";
    EXPECT_EQ(stat_bar_full, full2 + 2) << "list start and after the copy";
    EXPECT_EQ(stat_bar_why[BAR_WHY_ENDED], ended2 + 2);
    EXPECT_EQ(nvt::peek<uint8_t>(dst + 63), 0x11);
}

TEST_F(VkExecGpu, BufferCopy)
{
    const uint64_t a = nvt::galloc(4096, 0), b = nvt::galloc(4096, 0);
    for (int i = 0; i < 256; i++) nvt::poke<uint8_t>(a + i, (uint8_t)i);
    list_writer l;
    l.rec(NVN_CMD_COPY_BUFFER_TO_BUFFER, {a, b + 8, 256});
    l.rec(NVN_CMD_COPY_BUFFER_TO_BUFFER, {a, a + 1, 4}); // overlap allowed
    l.rec(NVN_CMD_COPY_BUFFER_TO_BUFFER, {a, 0x1000, 16}); // outside guest memory: skipped
    l.rec(NVN_CMD_COPY_BUFFER_TO_BUFFER, {a, ~0ull - 8, 16}); // wraps: skipped
    l.end();
    const uint64_t gen = vk_gmem_generation();
    backend_execute(l.first());
    EXPECT_EQ(nvt::peek<uint8_t>(b + 8 + 200), 200);
    EXPECT_EQ(nvt::peek<uint8_t>(b + 7), 0);
    EXPECT_EQ(nvt::peek<uint32_t>(a + 1), 0x03020100u);
    EXPECT_EQ(vk_gmem_generation(), gen + 2) << "each host write bumps the generation";
}

// TAVO_SUBMIT_DRAWS=10: the 10th draw asks the next pass begin to submit,
// the 40th submits at once; 0 turns the rule off.
TEST(VkExecGpuChild, SubmitDraws)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by VkExecGpuSwitches";
    vkt::device_up();
    const long n = std::atol(std::getenv("TAVO_SUBMIT_DRAWS"));
    vk_exec_defaults();
    bind_program();
    list_writer l(0x10000);
    for (int i = 0; i < 39; i++) l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    const uint64_t after39 = l.rec(NVN_CMD_FENCE_SYNC, {nvt::galloc(16)});
    l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    l.end();
    (void)after39;
    const uint64_t before = submitted();
    vk_exec_draws_reset();
    vk_exec_list(l.first(), 0);
    if (n == 10) {
        EXPECT_EQ(submitted(), before + 1) << "the 40th draw submitted inside the pass";
        EXPECT_EQ(g_exec_vars.draws_since_submit, 0u);
        EXPECT_EQ(g_exec_vars.submit_soon, 0);
    } else {
        EXPECT_EQ(submitted(), before);
        EXPECT_EQ(g_exec_vars.draws_since_submit, 40u);
    }
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);

    // The soft threshold: the submission waits for the next pass begin,
    // and that pass begins with a full barrier.
    list_writer m(0x10000);
    for (int i = 0; i < 10; i++) m.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    m.rec(NVN_CMD_BARRIER, {1});
    m.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 3});
    m.end();
    const uint64_t before2 = submitted(), full = stat_bar_full;
    vk_exec_draws_reset();
    vk_exec_list(m.first(), 0);
    if (n == 10) {
        EXPECT_EQ(submitted(), before2 + 1);
        EXPECT_EQ(g_exec_vars.draws_since_submit, 1u);
        EXPECT_EQ(stat_bar_full, full + 2);
    } else {
        EXPECT_EQ(submitted(), before2);
        EXPECT_EQ(stat_bar_full, full + 1) << "only the first pass of the list";
    }
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    renderer_flush();
    vkt::expect_validation_clean();
}

TEST(VkExecGpuSwitches, SubmitDraws)
{
    if (vkt::is_child()) GTEST_SKIP();
    for (const char *n : {"10", "0"}) {
        const auto r = vkt::run_self("VkExecGpuChild.SubmitDraws", {{"TAVO_SUBMIT_DRAWS", n}});
        EXPECT_EQ(r.exit_code, 0) << n << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
