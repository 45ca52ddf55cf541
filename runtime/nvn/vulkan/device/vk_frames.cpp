/*
 * Keeps the frame counters and switches as process-wide globals. The presenter advances both
 * counters atomically through vk_frames_presented. The open flag is a plain bool for the
 * presenting thread. The lag mode is an acquire/release atomic shared by the queue and the
 * transient ring.
 */
#include "runtime/nvn/vulkan/device/vk_frames.h"

#include <atomic>

namespace {

std::atomic<uint64_t> g_present_count{0};
std::atomic<uint64_t> g_frame_counter{0};
std::atomic<uint8_t> g_frame_lag;
bool g_frame_open;

}  // namespace

extern "C" {

uint8_t g_debug_frame;
uint8_t g_gpuprof_frame;

__attribute__((visibility("default"))) uint64_t renderer_present_count(void) { return g_present_count.load(); }
__attribute__((visibility("default"))) uint64_t vk_frame_counter(void) { return g_frame_counter.load(); }

uint64_t vk_frames_presented(void)
{
    g_frame_counter.fetch_add(1);
    // The count after this frame, so the first call returns 1.
    return g_present_count.fetch_add(1) + 1;
}

int vk_frame_open(void) { return g_frame_open ? 1 : 0; }
void vk_frame_open_set(int open) { g_frame_open = open != 0; }

uint8_t vk_frame_lag(void) { return g_frame_lag.load(std::memory_order_acquire); }
void vk_set_frame_lag(uint8_t on) { g_frame_lag.exchange(on, std::memory_order_acq_rel); }

}  // extern "C"
