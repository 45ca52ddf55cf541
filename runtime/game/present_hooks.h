#pragma once
/* Game hooks that frame presentation calls once per presented frame: the
 * widescreen crop and factor, the per-frame ticks of other game tools and
 * the level name of the frame log. Neutral in this system: the whole image,
 * the factor unchanged, nothing per frame, no level name. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void widescreen_frame_end(uint64_t present);
/* Writes the crop rectangle {x0, y0, x1, y1} in texture coordinates to out
 * and returns out. */
float *widescreen_present_crop(uint64_t present, uint64_t unused, float *out);
/* The scene aspect factor, returned unchanged. */
float widescreen_set_factor(float factor);
void warp_frame(uint64_t present);
void reboot_test_frame(uint64_t present);
void save_editor_frame(void);
/* The game's current level name: "" here, so the level-change check never
 * sees a change. */
const char *game_level_name(void);

#ifdef __cplusplus
}
#endif
