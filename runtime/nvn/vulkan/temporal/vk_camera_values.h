#pragma once
/* What the upscalers read of the camera record (the game's layout): the
 * projection matrix P, 4 x 4 f32 row-major at byte 48, and the view
 * rotation, rows of the 3 x 4 view matrix at byte 0. */
#include <math.h>
#include <string.h>

#define TMP_CAMERA_VIEW 0
#define TMP_CAMERA_PROJECTION 48

/* P as 16 floats, row-major (P[r][c] at r * 4 + c). */
static inline void tmp_camera_projection(const void *camera, float p[16])
{
    memcpy(p, (const char *)camera + TMP_CAMERA_PROJECTION, 16 * sizeof(float));
}

/* Vertical field of view: 2 atan(1 / |P[1][1]|), 0.785 when P[1][1] is 0. */
static inline float tmp_camera_fov(const float p[16])
{
    return p[5] == 0.0f ? 0.785f : 2.0f * atanf(1.0f / fabsf(p[5]));
}

/* |P[2][3]| x 0.5. */
static inline float tmp_camera_near(const float p[16]) { return fabsf(p[11]) * 0.5f; }
