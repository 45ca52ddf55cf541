#pragma once
/* Game hooks that frame presentation calls once per presented frame: the
 * widescreen crop and factor, and the per-frame ticks of other game tools.
 * Neutral in this system. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void widescreen_frame_end(uint64_t present);
/* Writes the crop rectangle {x0, y0, x1, y1} in texture coordinates to out
 * and returns out. */
float *widescreen_present_crop(uint64_t present, uint64_t unused, float *out);
double widescreen_set_factor(double factor);
void warp_frame(uint64_t present);
void reboot_test_frame(uint64_t present);
void save_editor_frame(void);

#ifdef __cplusplus
}
#endif
