// GPU time of the post chain at 1920x1080 on lavapipe against the plain
// present pass of the same frame: EASU + RCAS from 960x540, and SMAA over
// the 1920x1080 result, each bracketed by timestamp queries in one
// submission with the present pass; the counters give milliseconds and the
// ratios to the present pass.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

constexpr uint32_t kInW = 960, kInH = 540, kOutW = 1920, kOutH = 1080;
constexpr uint32_t kStamps = 4;
const vk_present_push k_whole = {{0, 0, 0, 0}, {0, 0, 1, 1}};

bool device_ready()
{
    static const bool up = [] {
        setenv("TOLVENAR_HIDDEN", "1", 0);
        if (!g_vk.dev) ui_window_init();
        return g_vk.dev != VK_NULL_HANDLE;
    }();
    return up;
}

void BM_PostChainGpu1080(benchmark::State &state)
{
    if (!device_ready()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kStamps;
    VkQueryPool pool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateQueryPool(g_vk.dev, &qi, nullptr, &pool));
    // The game's image stands in as a post image of the input size (slot 5
    // is free outside the temporal path).
    vk_tex_backend *source = vk_post_image(VK_POST_HUD_OUT, kInW, kInH);
    const VkImageView source_view = vk_post_view(source);
    // The present pass writes where the SMAA edges go next; a later pass
    // clears that image anyway.
    vk_tex_backend *window = vk_post_image(VK_POST_SMAA_EDGES, kOutW, kOutH);
    const double period_ns = g_vk.props.limits.timestampPeriod;
    double present_ms = 0, easu_ms = 0, smaa_ms = 0;
    for (auto _ : state) {
        VkCommandBuffer cb = vk_cmd();
        q_vkCmdResetQueryPool(cb, pool, 0, kStamps);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 0);
        vk_full_barrier(cb);
        vk_post_present_into(cb, source_view, vk_post_view(window), kOutW, kOutH, vk_default_sampler(1), &k_whole);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 1);
        const VkImageView up = vk_post_easu_rcas(cb, source_view, kInW, kInH, kOutW, kOutH, 0.87f, 1);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 2);
        vk_post_smaa(cb, up, kOutW, kOutH);
        q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, 3);
        vk_external_state_changed();
        renderer_flush();
        uint64_t t[kStamps] = {};
        VK_CHECK(vkGetQueryPoolResults(g_vk.dev, pool, 0, kStamps, sizeof t, t, sizeof t[0],
                                       VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
        const double p = (t[1] - t[0]) * period_ns / 1e6, e = (t[2] - t[1]) * period_ns / 1e6,
                     s = (t[3] - t[2]) * period_ns / 1e6;
        present_ms += p;
        easu_ms += e;
        smaa_ms += s;
        state.SetIterationTime((p + e + s) / 1e3);
    }
    const double n = (double)state.iterations();
    state.counters["present_ms"] = present_ms / n;
    state.counters["easu_rcas_ms"] = easu_ms / n;
    state.counters["smaa_ms"] = smaa_ms / n;
    state.counters["easu_rcas_x_present"] = present_ms > 0 ? easu_ms / present_ms : 0;
    state.counters["smaa_x_present"] = present_ms > 0 ? smaa_ms / present_ms : 0;
    vkDestroyQueryPool(g_vk.dev, pool, nullptr);
}
BENCHMARK(BM_PostChainGpu1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
