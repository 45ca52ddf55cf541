/*
 * Copies the view and projection into the first 28 floats and multiplies them into C at 28; a
 * vertex is then each of C's four rows applied to (x, y, z, 1). Callers can repeat the same sums
 * to check clip coordinates.
 */
#include "camera_kit.h"

#include <string.h>

void camera_kit_floats(float x, float y, float y_scale, int singular, float out[CAMERA_KIT_FLOATS])
{
    const float view[12] = {1, 0, 0, -x, 0, 1, 0, -y, 0, 0, 1, 0};
    const float p[16] = {1.125f, 0, 0, 0, 0, y_scale, 0, 0, 0, 0, singular ? 0.0f : -1.0202020f,
                         singular ? 0.0f : -1.0101010f, 0, 0, -1, 0};
    memcpy(out, view, sizeof view);
    memcpy(out + 12, p, sizeof p);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            /* view stores only three rows, so its fourth row is taken as (0, 0, 0, 1). Column 3
               therefore starts from P's fourth column, the other columns start from 0, and k runs
               over the three stored rows. */
            float s = c == 3 ? p[r * 4 + 3] : 0.0f;
            for (int k = 0; k < 3; k++) s += p[r * 4 + k] * view[k * 4 + c];
            out[CAMERA_KIT_C + r * 4 + c] = s;
        }
}

void camera_kit_vertex(const float *c, float x, float y, float z, const float rgb[3], float *v)
{
    for (int r = 0; r < 4; r++) v[r] = c[r * 4] * x + c[r * 4 + 1] * y + c[r * 4 + 2] * z + c[r * 4 + 3];
    v[4] = rgb[0], v[5] = rgb[1], v[6] = rgb[2], v[7] = 1.0f;
}
