#pragma once
/* The command-list interpreter (pipelines and draw execution): what the
 * queue and the render worker call of it. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interprets the command list whose first record is at `list`, on the
 * calling thread, recording into the current ring slot; called lists run
 * up to a nesting depth of 8. */
void vk_exec_list(uint64_t list, int depth);
/* Resets the count of draws since the last submission. */
void vk_exec_draws_reset(void);
/* The vertex-cache switch: -1 undecided, 1 on, 0 off. */
int32_t vk_vcache_state(void);
/* Stores the one-frame-lag mode (1 on, 0 off). */
void vk_set_frame_lag(uint8_t on);
/* Pipeline build jobs queued and busy, translations queued (stall line). */
void vk_build_queue_counts(int32_t *build_queued, int32_t *build_busy, int32_t *translations_queued);

void vk_exec_init(void);
void vk_pass_finish(int reason);
/* Forgets the bound pipeline and dynamic state of the current buffer. */
void vk_bound_state_clear(void);
/* The executor's profiling switch. */
int vk_exec_profiling(void);
/* The timing query pool (4 queries per ring slot), null when there is none. */
VkQueryPool vk_exec_timing_pool(void);
/* One-frame-lag mode. */
uint8_t vk_frame_lag(void);

#ifdef __cplusplus
}
#endif
