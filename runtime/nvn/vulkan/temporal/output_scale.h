#pragma once
/* Output scale: once per presented frame, how much the game's render
 * targets are scaled in each direction and where the final image goes in
 * the window, from the settings, two environment overrides and, in the
 * dynamic mode, a controller that steps a resolution factor from measured
 * frame and GPU times. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct output_scale_result {
    double scale_x, scale_y;
    double aspect_factor;       /* the scene's aspect factor (1 unless widened) */
    double offset_x, offset_y;  /* where the target lies in the window */
    double target_w, target_h;
} output_scale_result;

/* Fills out for a window of window_w x window_h pixels; wide: the game draws
 * a widened scene for a window that is not 16:9; now: the present time in
 * seconds; gpu_ms: the last measured GPU frame time, negative when none is
 * known. A window with a zero (or non-finite) dimension keeps the last
 * result (scale 1 at the base size before any). Returns out. Presenting
 * thread only. */
output_scale_result *output_scale(double window_w, double window_h, int wide, double now, double gpu_ms,
                                  output_scale_result *out);
/* The size the game renders at (its first window texture); ignored when
 * either is below 1 or both equal the current base. */
void output_scale_set_base(int32_t width, int32_t height);
void output_scale_base(int32_t *width, int32_t *height);
/* The dynamic-resolution factor (1.0 outside the dynamic mode). */
double output_scale_dynamic_factor(void);

#ifdef __cplusplus
}
#endif
