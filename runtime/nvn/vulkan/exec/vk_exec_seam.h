#pragma once
/* What the layers under the executor call of it: the submission timeline
 * ends the open render pass before it submits, forgets the bound state and
 * starts the timing and counter queries when a ring slot's buffer begins,
 * and harvests them when a slot is reused; the pipeline eviction forgets
 * the bound pipeline and a program reads the integer-texture units of the
 * bound textures; uploads and image writes of the texture records report
 * to the feedback-loop detection, the image-write watch and the page-change
 * query. Everything else of the executor lies above them. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_ring_slot_rec;

/* ---- the submission timeline ---- */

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

/* ---- the pipelines ---- */

/* Integer-texture units of a stage (0 vertex, 1 fragment, 2 geometry) of the
 * executor's texture bindings. */
uint32_t vk_uint_texture_mask(int stage);

/* ---- the texture records ---- */

/* Counts one write boundary for feedback-loop detection. */
void vk_feedback_write_boundary(void);
/* Reports a write (upload copy or clear) to an image to the image-write watch. */
void vk_watch(VkImage image, const char *label);
/* -1 when page write tracking cannot answer for [address, address + size);
 * else 1 when a page was written since `cookie` (0 when not), with the new
 * cookie stored through new_cookie. */
int vk_pages_changed(uint64_t address, uint64_t size, uint32_t cookie, uint32_t *new_cookie);

#ifdef __cplusplus
}
#endif
