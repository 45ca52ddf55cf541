#pragma once
/* What the submission timeline calls of the executor above it, declared
 * here so that this folder includes nothing above it (defined in exec/):
 * the open render pass ends before a submission, the bound state is
 * forgotten and the timing and counter queries start when a ring slot's
 * buffer begins, and they are harvested when the slot is reused. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_ring_slot_rec;

/* Ends the open render pass (its argument is the caller's fixed site
 * number). */
void vk_pass_finish(int reason);
/* Forgets the bound pipeline and dynamic state of the current buffer. */
void vk_bound_state_clear(void);
/* The executor's profiling switch. */
int vk_exec_profiling(void);
/* The timing query pool (4 queries per ring slot), null when there is none. */
VkQueryPool vk_exec_timing_pool(void);
/* Whether the ring slots write their timing queries: the timing pool exists
 * and profiling is on or the resolution setting is dynamic. */
int vk_timing_wanted(void);
/* Harvests the slot's timing queries into the frame table when they are
 * ready (never waits); the slot keeps them for a later harvest otherwise. */
void vk_timing_harvest(struct vk_ring_slot_rec *slot, int slot_index);
void vk_query_pools_begin(int slot_index, VkCommandBuffer cb);
/* Harvests every counter record whose submission is at most seq. */
void vk_counters_harvest(uint64_t seq);
/* A timestamp mark with a label while g_gpuprof_frame is 1 (at most 511). */
void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
