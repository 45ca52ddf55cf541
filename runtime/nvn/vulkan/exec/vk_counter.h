#pragma once
/* Counter reports of the game: timestamps in the console's 614.4 MHz ticks
 * and occlusion (samples-passed) counts from Vulkan occlusion queries that
 * the executor opens and closes around render passes. The executor thread
 * records; any thread that waits for the GPU may harvest, under the query
 * mutex. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The timing counter mode, decided once: 0 host clock, 1 frozen (one
 * timestamp per frame), 2 GPU times, 3 legacy. */
int vk_counter_mode(void);
/* Whether occlusion queries count samples (decided once). */
int vk_occlusion_enabled(void);
/* The timestamp written for the report at `report` when the report at
 * `previous` came before it (0 = none): changed only when the two reports
 * are adjacent in memory (TAVO_TEST_GPU_SLOW, the pacer's 30 fps mode). */
uint64_t vk_reported_time_adjust(uint64_t previous, uint64_t report, uint64_t ticks);
/* Nanoseconds to 614.4 MHz ticks, ns x 384 / 625, exact in 128 bits (64-bit
 * products overflow after about 1.5 years of uptime). */
uint64_t vk_ticks_of_ns(uint64_t ns);

/* Whether an occlusion query of the game's counting is open. */
int vk_occlusion_query_open(void);
/* Begins the next occlusion query in the current ring slot when none is
 * open (inside a render pass only). */
void vk_occlusion_restart(void);
/* The render pass hooks: a pass begun while counting opens a query; the
 * pass end closes the open one (queries never span a pass). */
void vk_occlusion_pass_begin(void);
void vk_occlusion_pass_end(void);

#ifdef __cplusplus
}
#endif
