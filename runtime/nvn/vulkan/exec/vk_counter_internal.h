#pragma once
/* The decisions of the counter reports as pure functions (tests and the
 * counter unit). */
#include <stdint.h>

/* The counter mode from its inputs: the deterministic flag, TAVO_GAME_DYNRES
 * and TOLVENAR_VK_COUNTER (null when unset), and whether the device writes
 * timestamps on its graphics and compute queue. */
int vk_counter_mode_choose(int deterministic, const char *dynres, const char *counter, int has_timestamps);
/* Its line's text. */
const char *vk_counter_mode_text(int mode);

/* Whether occlusion queries count: the settings value (1 on, 0 off, else
 * auto), TAVO_OCCLUSION (null when unset), deterministic mode, the adapter's
 * vendor id and device type. *amd_off is set when the AMD integrated rule
 * turned it off. */
int vk_occlusion_choose(int setting, const char *env, int deterministic, uint32_t vendor, int device_type,
                        int *amd_off);

/* The adjustment of a report adjacent to the previous one whose timestamp
 * was t0: slowed by `slow` (when above 0 and not 1, and t0 < ticks), then at
 * least 20 ms after t0 in 30 fps mode. */
uint64_t vk_time_adjust(uint64_t t0, uint64_t ticks, double slow, int mode30);

