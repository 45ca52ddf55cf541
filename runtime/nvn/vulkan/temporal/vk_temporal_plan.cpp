/* The temporal path's pure decisions. The reprojection runs in double: C is
 * a projection times a view, whose inverse loses most of a float's digits
 * at far depths. */
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The floor of tmp_phase_count: returned for a zero render size and whenever the computed count
// stays below 9.
constexpr uint32_t kMinPhases = 8;
// Limits of the default cut rule in tmp_camera_cut: the summed absolute change of the nine
// rotation floats, and the distance between the two camera positions in the view's translation
// units.
constexpr double kRotationCut = 1.5;
constexpr double kMoveCut = 8.0;
// Limit of the older rule, applied to the sum over all twelve view floats instead.
constexpr double kOldRuleCut = 1.5;
// Returned by tmp_camera_fov in place of 2 atan(1 / |P[1][1]|) when P[1][1] is zero, which would
// otherwise divide by zero.
constexpr double kDefaultFov = 0.785;

/* LOD bias for upscale qualities 1 (quality) to 4 (ultra). */
constexpr float kQualityBias[5] = {0.0f, -0.585f, -0.766f, -1.0f, -1.585f};

// Rejects NaN and infinities; tmp_invert4 runs it on its input and again on its result.
bool finite16(const double *m)
{
    for (int i = 0; i < 16; i++)
        if (!std::isfinite(m[i])) return false;
    return true;
}

/* M goes to the shaders and upscalers as 32-bit floats. */
bool float_range16(const double *m)
{
    // The test is written as !(x <= FLT_MAX) so that a NaN, whose comparisons are all false, is
    // rejected along with values too large for a float.
    for (int i = 0; i < 16; i++)
        if (!(std::fabs(m[i]) <= (double)FLT_MAX)) return false;
    return true;
}

/* The camera position -R^T t of a view matrix. */
void position(const tmp_camera *c, double out[3])
{
    const float *v = c->view;
    // The view is row-major with t in elements 3, 7 and 11; v[k], v[4+k], v[8+k] is column k of R,
    // so each out[k] is minus that column dotted with t, summed in double.
    for (int k = 0; k < 3; k++) out[k] = -((double)v[0 + k] * v[3] + (double)v[4 + k] * v[7] + (double)v[8 + k] * v[11]);
}

}  // namespace

extern "C" {

// Mirrors the base-b digits of index after the point, least significant first; index 6 in base 2
// is 110, so the loop adds 0, then 0.25, then 0.125, giving 0.375. Index 0 gives 0.
double tmp_radical_inverse(uint32_t index, uint32_t base)
{
    double result = 0.0, scale = 1.0 / base;
    for (uint32_t i = index; i; i /= base, scale /= base) result += (double)(i % base) * scale;
    return result;
}

// Both components fall in [-0.5, 0.5); index 1 gives (0, 1/3 - 0.5 = -0.167), and index 0 would
// give (-0.5, -0.5).
void tmp_jitter_at(uint32_t index, float out[2])
{
    out[0] = (float)(tmp_radical_inverse(index, 2) - 0.5);
    out[1] = (float)(tmp_radical_inverse(index, 3) - 0.5);
}

// A 960x540 render into 1920x1080 gives ceil(8 x 2 x 2) = 32 and 1280x720 gives 18; equal sizes
// give exactly 8, and a render larger than the output falls below 9 and also returns 8.
uint32_t tmp_phase_count(uint32_t render_w, uint32_t render_h, uint32_t out_w, uint32_t out_h)
{
    if (!render_w || !render_h) return kMinPhases;
    const double n = std::ceil(8.0 * ((double)out_w / render_w) * ((double)out_h / render_h));
    if (n < 9.0) return kMinPhases;
    return n >= 4294967295.0 ? 4294967295u : (uint32_t)n;
}

float tmp_auto_lod_bias(int enabled, uint32_t quality)
{
    // Quality 0 is rejected here, so kQualityBias[0] is never returned.
    if (!enabled || quality < 1 || quality > 4) return 0.0f;
    return kQualityBias[quality];
}

int tmp_frame_ok(const tmp_frame_in *in)
{
    if (!in->camera_valid || !in->depth_has_depth || !in->has_color) return 0;
    if (!in->render_w || !in->render_h || !in->out_w || !in->out_h) return 0;
    if (in->out_w > TMP_MAX_OUTPUT || in->out_h > TMP_MAX_OUTPUT) return 0;
    // The render may exceed the output by one pixel a side; the sums are formed in 64 bits.
    return (uint64_t)in->render_w <= (uint64_t)in->out_w + 1 && (uint64_t)in->render_h <= (uint64_t)in->out_h + 1;
}

int tmp_invert4(const double a[16], double out[16])
{
    if (!finite16(a)) return 0;
    double m[4][8];
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 8; c++) m[r][c] = c < 4 ? a[r * 4 + c] : (c - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; col++) {
        int best = col;
        for (int r = col + 1; r < 4; r++)
            if (std::fabs(m[r][col]) > std::fabs(m[best][col])) best = r;
        // Written as !(>=) so that a NaN pivot also counts as singular and returns before out is
        // written.
        if (!(std::fabs(m[best][col]) >= TMP_PIVOT_MIN)) return 0;
        if (best != col)
            for (int c = 0; c < 8; c++) std::swap(m[col][c], m[best][c]);
        const double pivot = m[col][col];
        for (int c = 0; c < 8; c++) m[col][c] /= pivot;
        for (int r = 0; r < 4; r++) {
            if (r == col) continue;
            const double f = m[r][col];
            // Rows already zero in this column need no elimination.
            if (f == 0.0) continue;
            for (int c = 0; c < 8; c++) m[r][c] -= f * m[col][c];
        }
    }
    double inv[16];
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) inv[r * 4 + c] = m[r][4 + c];
    // Finite input can still overflow to infinity during elimination, so the result is checked
    // again before it is copied out.
    if (!finite16(inv)) return 0;
    std::memcpy(out, inv, sizeof inv);
    return 1;
}

int tmp_reprojection(const float c_prev[16], const float c[16], double m[16])
{
    // Cleared first, so every failure return leaves M zero.
    std::memset(m, 0, 16 * sizeof(double));
    double cd[16], inv[16];
    for (int i = 0; i < 16; i++) cd[i] = c[i];
    // Only C is inverted; c_prev is only multiplied, so M takes a point in C's clip space back to
    // C_prev's.
    if (!tmp_invert4(cd, inv)) return 0;
    double r[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            double s = 0.0;
            for (int k = 0; k < 4; k++) s += (double)c_prev[i * 4 + k] * inv[k * 4 + j];
            r[i * 4 + j] = s;
        }
    // M is handed on as floats, so any element beyond a float's range makes the whole M invalid.
    if (!float_range16(r)) return 0;
    std::memcpy(m, r, sizeof r);
    return 1;
}

void tmp_rows_matrix(const double m[16], int bottom_up, double out[16])
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) out[r * 4 + c] = bottom_up && ((r == 1) != (c == 1)) ? -m[r * 4 + c] : m[r * 4 + c];
}

void tmp_camera_motion(const tmp_camera *cur, const tmp_camera *prev, double *rotation, double *moved)
{
    double rot = 0.0;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) rot += std::fabs((double)cur->view[r * 4 + c] - prev->view[r * 4 + c]);
    double a[3], b[3];
    position(cur, a);
    position(prev, b);
    *rotation = rot;
    *moved = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

int tmp_camera_cut(const tmp_camera *cur, const tmp_camera *prev, int old_rule, double *rotation, double *moved)
{
    tmp_camera_motion(cur, prev, rotation, moved);
    if (old_rule) {
        double sum = 0.0;
        // The old rule reads the first twelve floats, rotation and translation together, yet
        // rotation and moved are still filled above; !(sum <= cut) also makes a NaN sum a cut.
        for (int i = 0; i < 12; i++) sum += std::fabs((double)cur->view[i] - prev->view[i]);
        return !(sum <= kOldRuleCut);
    }
    // A camera that is not a number cannot carry history over.
    if (!std::isfinite(*rotation) || !std::isfinite(*moved)) return 1;
    // Either limit alone cuts: a rotation of 2.0 cuts, while a move of 5 with a rotation of 1.0
    // keeps history.
    return *rotation > kRotationCut || *moved > kMoveCut;
}

double tmp_camera_fov(const tmp_camera *c)
{
    const double p11 = std::fabs((double)c->proj[5]);
    // With |P[1][1]| = 1 this gives 2 atan(1), about 1.571.
    return p11 == 0.0 ? kDefaultFov : 2.0 * std::atan(1.0 / p11);
}

// Element 11 of the row-major projection is P[2][3].
double tmp_camera_near(const tmp_camera *c) { return std::fabs((double)c->proj[11]) * 0.5; }

// Any non-digit separates numbers: "3-5" matches 3 and 5 but not 4. A number too long for 64 bits
// never matches.
int tmp_list_has(const char *list, uint64_t n)
{
    if (!list) return 0;
    const char *p = list;
    while (*p) {
        if (*p < '0' || *p > '9') {
            p++;
            continue;
        }
        uint64_t v = 0;
        bool saturated = false;
        for (; *p >= '0' && *p <= '9'; p++) {
            const uint64_t d = (uint64_t)(*p - '0');
            // Checks before multiplying whether v * 10 + d would pass UINT64_MAX; once saturated,
            // the remaining digits are consumed without changing v.
            if (v > (UINT64_MAX - d) / 10) saturated = true;
            if (!saturated) v = v * 10 + d;
        }
        if (!saturated && v == n) return 1;
    }
    return 0;
}

void tmp_mv_pixel(float x, float y, uint8_t out[4])
{
    if (!std::isfinite(x)) x = 0.0f;
    if (!std::isfinite(y)) y = 0.0f;
    // x = -0.01 gives 0.01 x 60 x 255 = 153 in red and blue 80; y = 0.02 would give 306, so green
    // is capped at 255.
    out[0] = (uint8_t)std::lround(std::fmin(255.0, std::fabs((double)x) * 60.0 * 255.0));
    out[1] = (uint8_t)std::lround(std::fmin(255.0, std::fabs((double)y) * 60.0 * 255.0));
    out[2] = (uint8_t)((x < 0.0f ? 80 : 0) + (y < 0.0f ? 160 : 0));
    out[3] = 255;
}

float tmp_half_to_float(uint16_t h)
{
    const uint32_t sign = (uint32_t)(h >> 15) << 31;
    const int exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    float v;
    if (exp == 0) v = std::ldexp((float)mant, -24);
    else if (exp == 31) v = mant ? NAN : INFINITY;
    else v = std::ldexp((float)(mant | 0x400), exp - 25);
    return sign ? -v : v;
}

}  // extern "C"
