/* The camera of the scenarios that draw a scene in perspective: a camera
 * at (x, y, 0) looking down -z, 16:9, a vertical field of view of
 * 2 atan(1/2), near 0.5, far 50. Its 44 floats are what such a scene keeps
 * in a vertex uniform buffer: the 3x4 view, the projection P and
 * C = P x view, row-major. The scenes compute their vertices' clip
 * coordinates with C themselves, so a test can do the same sums. */
#ifndef CAMERA_KIT_H
#define CAMERA_KIT_H

#include "demo.h"

#define CAMERA_KIT_FLOATS 44
#define CAMERA_KIT_C 28 /* where C starts */

/* The camera's floats. y_scale is P's second diagonal entry: 2 where clip
 * +y is the top of the picture (the lower-left window origin), -2 where it
 * is the bottom; singular makes P's depth rows zero. */
DEMO_HIDDEN void camera_kit_floats(float x, float y, float y_scale, int singular, float out[CAMERA_KIT_FLOATS]);
/* One vertex {clip position of (x, y, z) through c, r, g, b, 1}. */
DEMO_HIDDEN void camera_kit_vertex(const float *c, float x, float y, float z, const float rgb[3], float *v);

#endif
