#pragma once
/* The coverage canvas on which the texture patches draw a button's new
 * glyph: 256 x 256 floats in 0..1, row-major, texel (x, y) centred at
 * (x + 0.5, y + 0.5), y downwards. Every operation evaluates its shape at
 * every texel centre and keeps the larger of the old and the new coverage,
 * so shapes layer in any order and drawing one twice changes nothing. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEXPATCH_CANVAS_SIZE 256

/* Thick segments: seg holds count (1 to 4) rows of x0, y0, x1, y1; the
 * coverage is clamp(half_width - d + 0.5, 0, 1) with d the distance to the
 * nearest segment. A zero-length segment is a point. */
void texpatch_draw_segments(float *canvas, const float *seg, int count, float half_width);
/* A ring around (128, 128): clamp(w / 2 - |r - dist| + 0.5, 0, 1). */
void texpatch_draw_ring(float *canvas, float r, float w);
/* A rectangle outline of line width w. */
void texpatch_draw_rect(float *canvas, float x0, float y0, float x1, float y1, float w);
/* ASCII text from the system font at 200 / (ascent - descent) scale, the
 * pen starting at x 8 on baseline row 200; glyph texels outside the canvas
 * are dropped. Loads the system font once when nothing has yet; false only
 * when there is no font (nothing drawn). */
bool texpatch_draw_text(float *canvas, const char *text);

#ifdef __cplusplus
}
#endif
