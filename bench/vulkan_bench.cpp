// Vulkan device layer on lavapipe: bring-up time, the producer's cost of one
// recorded command against a direct vkCmd* call, and replay throughput.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

bool device_ready()
{
    static bool up = [] {
        // The recording queue is decided once: on for these benchmarks.
        setenv("TOLVENAR_VKQ", "1", 0);
        setenv("TOLVENAR_HIDDEN", "1", 0);
        ui_window_init();
        return true;
    }();
    return up;
}

void BM_DeviceBringUp(benchmark::State &state)
{
    for (auto _ : state) {
        uint64_t t0 = plat_now_ns();
        device_ready();
        state.SetIterationTime((plat_now_ns() - t0) / 1e9);
    }
    state.SetLabel("window, instance, probe, device, allocator (first call only)");
}
BENCHMARK(BM_DeviceBringUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kBatch = 4096;

void BM_DirectSetScissor(benchmark::State &state)
{
    device_ready();
    VkCommandBuffer cb = vk_cmd();
    vkq_drain();
    VkRect2D r{{0, 0}, {64, 64}};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) vkCmdSetScissor(cb, 0, 1, &r);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    renderer_flush();
}
BENCHMARK(BM_DirectSetScissor);

void BM_RecordedSetScissor(benchmark::State &state)
{
    device_ready();
    VkCommandBuffer cb = vk_cmd();
    VkRect2D r{{0, 0}, {64, 64}};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) q_vkCmdSetScissor(cb, 0, 1, &r);
        state.PauseTiming();
        vkq_drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel(vkq_enabled() ? "producer side, queue on" : "queue off");
    renderer_flush();
}
BENCHMARK(BM_RecordedSetScissor);

// Records queued and drained: the replay thread's throughput bounds it.
void BM_ReplayThroughput(benchmark::State &state)
{
    device_ready();
    VkCommandBuffer cb = vk_cmd();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) q_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, (uint32_t)i);
        vkq_drain();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel("records per second, record and replay");
    renderer_flush();
}
BENCHMARK(BM_ReplayThroughput);

}  // namespace
