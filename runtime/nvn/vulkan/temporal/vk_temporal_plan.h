#pragma once
/* The temporal path's decisions as pure functions: the Halton jitter, the
 * phase count, the automatic LOD bias, the frame checks, the reprojection
 * matrix and the history-reset rules, the camera's derived values and the
 * motion-vector picture. The temporal units, tests and benchmarks reach
 * them here. */
#include <stdint.h>

#include "runtime/nvn/vulkan/temporal/vk_temporal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest output side the temporal path takes. */
#define TMP_MAX_OUTPUT 16384u
/* Pivots below this leave a matrix singular. */
#define TMP_PIVOT_MIN 1e-12

/* The radical inverse of index in base (digits mirrored after the point). */
double tmp_radical_inverse(uint32_t index, uint32_t base);
/* Jitter of sequence index i (1-based): Halton (2, 3) minus 0.5, pixels. */
void tmp_jitter_at(uint32_t index, float out[2]);
/* ceil(8 x (ow / rw) x (oh / rh)), 8 whenever that is below 9; computed in
 * double so a 1-pixel render into 16384 x 16384 (2^31) stays exact. A zero
 * render size gives 8. */
uint32_t tmp_phase_count(uint32_t render_w, uint32_t render_h, uint32_t out_w, uint32_t out_h);
/* The automatic LOD bias: by upscale quality 1 to 4 while the temporal path
 * runs, else 0. */
float tmp_auto_lod_bias(int enabled, uint32_t quality);

/* What the checks of a frame read. */
typedef struct tmp_frame_in {
    uint8_t camera_valid;
    uint8_t depth_has_depth; /* the depth image exists and its aspect holds depth */
    uint8_t has_color;
    uint32_t render_w, render_h, out_w, out_h;
} tmp_frame_in;
/* Whether the frame may be upscaled: a valid camera, a depth image, a
 * colour image, non-zero sizes, output at most 16384 a side and render at
 * most output + 1 a side. */
int tmp_frame_ok(const tmp_frame_in *in);

/* Inverts a row-major 4x4 by Gauss-Jordan elimination on [a | I] with
 * partial pivoting. Returns 0 (out untouched) when a pivot falls below
 * TMP_PIVOT_MIN or anything is not finite. */
int tmp_invert4(const double a[16], double out[16]);
/* M = C_prev x C^-1 in double (row-major). Returns 1 when M is valid; 0
 * leaves M zero (C singular, or an element of M beyond a float's range). */
int tmp_reprojection(const float c_prev[16], const float c[16], double m[16]);

/* M for a picture stored bottom row first (NVN's lower-left window origin,
 * where draws negate y): F M F with F = diag(1, -1, 1, 1), so that the prep
 * pass's top-down pixel rows meet the scene's true y. Unchanged otherwise. */
void tmp_rows_matrix(const double m[16], int bottom_up, double out[16]);

/* How far the camera turned and moved between two records: the sum of
 * |R - R_prev| over the rotation, and the distance between the positions
 * -R^T t. */
void tmp_camera_motion(const tmp_camera *cur, const tmp_camera *prev, double *rotation, double *moved);
/* Whether the camera cut: rotation above 1.5 or a move above 8 (the older
 * rule: the sum of |x - x_prev| over the twelve view floats above 1.5). A
 * camera whose motion is not a finite number cuts too. */
int tmp_camera_cut(const tmp_camera *cur, const tmp_camera *prev, int old_rule, double *rotation, double *moved);

/* Derived camera values: 2 atan(1 / |P[1][1]|) (0.785 when 0) and
 * |P[2][3]| x 0.5. */
double tmp_camera_fov(const tmp_camera *c);
double tmp_camera_near(const tmp_camera *c);

/* Whether present n is in a list of numbers separated by any non-digit
 * (digits beyond 64 bits saturate). */
int tmp_list_has(const char *list, uint64_t n);
/* The picture of one motion vector: red |x| x 60 x 255 rounded (at most 255), green
 * the same for y, blue 80 for x < 0 plus 160 for y < 0, alpha 255; a value
 * that is not finite counts as 0. */
void tmp_mv_pixel(float x, float y, uint8_t out[4]);
/* An IEEE half to float. */
float tmp_half_to_float(uint16_t h);

#ifdef __cplusplus
}
#endif
