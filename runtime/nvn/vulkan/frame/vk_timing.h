#pragma once
/* GPU timing, counters and frame pacing: the GPU time of each presented
 * frame from the ring slots' timestamps, the game's timestamp reports in
 * GPU-times mode, the equal-depth sample check, the single-frame GPU
 * profiler and the pacer that tells the game when its frames stop fitting
 * 60 fps. Harvests never wait for the GPU: results come in when a ring slot
 * is reused or a wait covers their submission. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

struct vk_ring_slot_rec;

/* ---- frame GPU time (vk_gpu_time.cpp) ---- */

/* Whether the ring slots write their timing queries: the timing pool exists
 * and profiling is on or the resolution setting is dynamic. */
int vk_timing_wanted(void);
/* Harvests the slot's timing queries into the frame table when they are
 * ready (never waits); the slot keeps them for a later harvest otherwise. */
void vk_timing_harvest(struct vk_ring_slot_rec *slot, int slot_index);
/* GPU milliseconds of the newest completed frame; -1 when unknown, timing
 * off or older than 12 frames; -2 while pipeline builds or translations are
 * queued or running. */
double vk_native_gpu_ms(void);
/* Device reset: forgets the frame table and the slots' timing marks. */
void vk_gpu_times_reset(void);
/* GPU nanoseconds measured while profiling (the statistics line takes and
 * clears it). */
uint64_t vk_gpu_total_take(void);

/* ---- counter reports and the equal-depth check (vk_gpu_counters.cpp) ---- */

void vk_query_pools_begin(int slot_index, VkCommandBuffer cb);
/* Harvests every counter record whose submission is at most seq. */
void vk_counters_harvest(uint64_t seq);
/* GPU-times mode: the slot's counter record at the start of a main command
 * buffer (its 64 queries reset, made on first need). */
void vk_gpu_counter_begin(int slot_index, VkCommandBuffer cb);
/* GPU-times mode: writes a timestamp for the game's report at `report`
 * into the current slot's record; the harvest writes the report's
 * timestamp word from it. 1 when noted (64 per submission at most). */
int vk_gpu_counter_note(uint64_t report);
void vk_gpu_counter_harvest(uint64_t seq);
/* Timestamps written into reports since the last call (clears). */
uint64_t vk_gpu_counter_count_take(void);
/* Occlusion entries harvested and the hidden ones among them (statistics). */
void vk_occlusion_tally(uint64_t entries, uint64_t hidden);
void vk_occlusion_tally_take(uint64_t *entries, uint64_t *hidden);

/* The equal-depth check (TAVO_CHECK_EQ while occlusion counting is off):
 * draws with an EQUAL depth test are counted per program pair, and a pair
 * whose draws never pass a sample over 30 frames is reported once. */
int vk_check_eq_on(void);
/* The slot's check record at the start of a main command buffer. */
void vk_check_eq_slot_begin(int slot_index, VkCommandBuffer cb);
/* The pair's index in the table (at most 1024 pairs), -1 when full. */
int vk_check_eq_pair(uint64_t vs_hash, uint64_t fs_hash);
/* Begins one sample query for the pair in the current slot (inside a render
 * pass); the query index, -1 when none could be begun. */
int vk_check_eq_begin(VkCommandBuffer cb, int pair);
void vk_check_eq_end(VkCommandBuffer cb, int query);

/* ---- the single-frame GPU profiler (vk_gpuprof.cpp) ---- */

/* A timestamp mark with a label while g_gpuprof_frame is 1 (at most 511). */
void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Counts a draw recorded after the newest mark of a profiled frame; the
 * mark's first draw appends the formatted text to its label. */
void vk_gpuprof_draw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Submits, waits for everything and prints the marks' rows (a debug path:
 * the only one here that waits). */
void vk_gpuprof_report(void);

/* ---- the frame pacer (vk_pacer.cpp) ---- */

/* Once per presented frame, on the presenting thread. */
void vk_pace_frame(void);
/* 1 while the pacer has put the game in its 30 fps mode (any thread). */
int vk_pace_thirty(void);
/* Frames over budget since the last call (clears). */
uint64_t vk_pace_over_take(void);

#ifdef __cplusplus
}
#endif
