#pragma once
/* The command-list interpreter (pipelines and draw execution): what the
 * queue and the render worker call of it. */
#include <stdint.h>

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

#ifdef __cplusplus
}
#endif
