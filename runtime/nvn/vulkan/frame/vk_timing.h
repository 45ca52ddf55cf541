#pragma once
/* GPU timing, counters and frame pacing.
 * Declared ahead of the unit; the body stands in
 * runtime/nvn/vulkan/frame/vk_present_pending.cpp until it lands. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_ring_slot_rec;

int vk_timing_wanted(void);
void vk_query_pools_begin(int slot_index, VkCommandBuffer cb);
void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...);
void vk_timing_harvest(struct vk_ring_slot_rec *slot, int slot_index);
void vk_counters_harvest(uint64_t seq);
/* 1 while the pacer has put the game in its 30 fps mode. */
int vk_pace_thirty(void);

#ifdef __cplusplus
}
#endif
