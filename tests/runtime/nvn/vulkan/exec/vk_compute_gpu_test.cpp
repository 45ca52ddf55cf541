// Compute dispatches on lavapipe with validation: the demo's fill shader
// (each thread stores its global index into compute storage buffer 0)
// through the import and through the fast-buffer path, a store into an
// image unit's texture, group counts with a zero dispatch nothing, a program
// without a compute stage dispatches nothing, and the program table grows
// past 256 shaders.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/exec/vk_compute_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "tests/runtime/nvn/maxwell/shader_harness_encode.h"
#include "tests/runtime/nvn/vulkan/gmem_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"
#include "tests/runtime/nvn/vulkan/vk_scene_kit.h"
#include "tests/support/test_util.h"

namespace {

using vxt::list_writer;

constexpr uint32_t kLocal = 64;

using compute_box = vsk::compute_program;

class VkComputeGpu : public vdk::exec_test {
protected:
    static void SetUpTestSuite()
    {
        vdk::exec_test::SetUpTestSuite();
        gmt::heap_size(16ull << 20);
    }
    static void run(const nvn_program *p, uint64_t sb0, uint64_t size, uint32_t x, uint32_t y, uint32_t z)
    {
        list_writer l;
        l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)p});
        const uint64_t range[2] = {sb0, size};
        std::vector<uint8_t> payload(16);
        std::memcpy(payload.data(), range, 16);
        l.rec(NVN_CMD_BIND_STORAGE_BUFFERS, {NVN_STAGE_COMPUTE, 0, 1}, payload);
        l.rec(NVN_CMD_DISPATCH, {x, y, z});
        l.end();
        backend_execute(l.first());
        renderer_flush();
    }
};

TEST_F(VkComputeGpu, FillThroughTheHeap)
{
    compute_box cs("cs_fill_sb0");
    const uint64_t buf = gmt::kHeap + 0x10000;
    std::memset(reinterpret_cast<void *>(buf), 0xee, 4 * 3 * kLocal + 64);
    const uint64_t before = vk_dispatches_total();
    run(&cs.p, buf, 4 * 3 * kLocal, 3, 1, 1);
    EXPECT_EQ(vk_dispatches_total(), before + 1);
    for (uint32_t i = 0; i < 3 * kLocal; i++) ASSERT_EQ(gmt::peek<uint32_t>(buf + 4 * i), i) << i;
    EXPECT_EQ(gmt::peek<uint32_t>(buf + 4 * 3 * kLocal), 0xeeeeeeeeu) << "nothing past the groups";

    run(&cs.p, buf, 64, 0, 4, 4);
    EXPECT_EQ(vk_dispatches_total(), before + 1) << "a zero group count dispatches nothing";
    compute_box none("cs_fill_sb0");
    none.p.stage_mask = 0;
    run(&none.p, buf, 64, 1, 1, 1);
    EXPECT_EQ(vk_dispatches_total(), before + 1) << "no compute stage";
}

// A shader that stores the dispatch's group count x (the driver constant
// buffer's word at 512) as one 32-bit texel at (0, 0) of image unit 0: the
// dispatch gives the unit's texture storage usage itself, so the store
// lands and nothing is reported.
TEST_F(VkComputeGpu, ImageStoreThroughAnImageUnit)
{
    namespace sh = shader_harness;
    sh::program code;
    code.add(sh::mov_c(4, 0, 512));
    code.add(sh::surface(1, 4, sh::RZ, 288 / 4, 4, true));  // SUST.32 at (0, 0), image unit 0
    code.add(sh::exit_());
    code.finish();
    compute_box cs(code.compute_code(), 1);
    vdk::textures tx;
    nvn_texture *t = tx.make(vdk::kRGBA8, 4, 4);
    nvn_texture_pool_entry entries[4] = {};
    entries[2].texture = (uint64_t)t;
    nvn_pool pool{0, 4, entries};
    const vdk::live_object live{NVN_HOST_TEXTURE_POOL, &pool};
    list_writer l;
    l.rec(NVN_CMD_SET_TEXTURE_POOL, {(uint64_t)&pool});
    const uint64_t handle = 2;
    l.rec(NVN_CMD_BIND_IMAGES, {NVN_STAGE_COMPUTE, 0, 1}, vdk::bytes(&handle, 8));
    l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&cs.p});
    l.rec(NVN_CMD_DISPATCH, {0x55, 1, 1});
    l.end();
    backend_execute(l.first());
    const std::vector<uint8_t> px = vdk::read_rgba8(t);
    ASSERT_EQ(px.size(), 64u);
    EXPECT_EQ(px[0], 0x55);
    EXPECT_EQ(px[1] | px[2] | px[3], 0);
}

// Group counts past the device's limit on any axis: the dispatch is skipped
// with a line instead of being handed to the device.
TEST_F(VkComputeGpu, GroupCountsPastTheDevicesLimitAreSkipped)
{
    compute_box cs("cs_fill_sb0");
    const uint64_t buf = gmt::kHeap + 0x20000;
    const uint32_t *max = g_vk.props.limits.maxComputeWorkGroupCount;
    const uint64_t before = vk_dispatches_total();
    testing::internal::CaptureStderr();
    run(&cs.p, buf, 64, max[0] + 1, 1, 1);
    run(&cs.p, buf, 64, 1, max[1] + 1, 1);
    run(&cs.p, buf, 64, 1, 1, max[2] + 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk_dispatches_total(), before);
    EXPECT_EQ(tavo_test::lines_with(log, "[compute] dispatch ").size(), 3u) << log;
    run(&cs.p, buf, 4 * kLocal, 1, 1, 1);
    EXPECT_EQ(vk_dispatches_total(), before + 1) << "within the limit";
}

// The same words through the staging snapshot instead of the import, and
// with the fast-buffer path off.
TEST(VkComputeSwitches, SameWordsThroughStagingAndDirect)
{
    if (vkt::is_child()) GTEST_SKIP();
    const std::map<std::string, std::string> envs[] = {{{"TOLVENAR_VK_NO_GMEM", "1"}},
                                                       {{"TOLVENAR_VK_GMEM_FAST", "0"}}};
    for (const auto &env : envs) {
        const auto r = vkt::run_self("VkComputeGpu.FillThroughTheHeap", env);
        EXPECT_EQ(r.exit_code, 0) << env.begin()->first << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << env.begin()->first << r.out << r.err;
    }
}

TEST(VkGmap, MergePlan)
{
    // Two buffers 1000 bytes apart become one range, rounded out to 256.
    vk_gmap_range two[2] = {{5000, 100}, {4000, 64}};
    vk_gmap_plan plan;
    ASSERT_TRUE(vk_gmap_merge(two, 2, 1u << 20, &plan));
    ASSERT_EQ(plan.count, 1u);
    EXPECT_EQ(plan.range[0].offset, 3840u);
    EXPECT_EQ(plan.range[0].size, 5120u - 3840u);
    EXPECT_EQ(plan.word[0], 0u);
    // Far apart: separate ranges, each starting at its word in the fast buffer.
    vk_gmap_range far[3] = {{0x100000, 16}, {0, 300}, {0x200000, 256}};
    ASSERT_TRUE(vk_gmap_merge(far, 3, 1u << 24, &plan));
    ASSERT_EQ(plan.count, 3u);
    EXPECT_EQ(plan.range[0].size, 512u);
    EXPECT_EQ(plan.word[1], 512u / 4);
    EXPECT_EQ(plan.word[2], (512u + 256u) / 4);
    // Seventeen far-apart buffers: the shader reads the heap directly.
    vk_gmap_range many[17];
    for (int i = 0; i < 17; i++) many[i] = {(uint64_t)i * 0x10000, 64};
    EXPECT_FALSE(vk_gmap_merge(many, 17, 1u << 24, &plan));
    EXPECT_TRUE(vk_gmap_merge(many, 16, 1u << 24, &plan));
    // More than the fast buffer holds.
    vk_gmap_range big[2] = {{0, 20u << 20}, {40u << 20, 20u << 20}};
    EXPECT_FALSE(vk_gmap_merge(big, 2, 1u << 30, &plan));
    // Capped at the imported size.
    vk_gmap_range tail[1] = {{1000, 100}};
    ASSERT_TRUE(vk_gmap_merge(tail, 1, 1050, &plan));
    EXPECT_EQ(plan.range[0].offset + plan.range[0].size, 1050u);
}

}  // namespace
