/* The numbers of one DLSS evaluation: the mode for the upscale quality and
 * the camera constants from the camera record and the reprojection. */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "runtime/nvn/vulkan/temporal/vk_camera_values.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"

namespace {

// Below this largest remaining pivot magnitude, dlss_invert4 treats the matrix as singular.
constexpr double kPivotMin = 1e-12;
constexpr float kNearMin = 0.001f, kFar = 100000.0f, kAspectWithoutProjection = 1.778f;
constexpr float kMinRelativeDepthSeparation = 40.0f;
// DLAA, max quality, balanced, max performance, ultra performance.
constexpr uint32_t kModes[5] = {6, 3, 2, 1, 4};
// Fallback for quality 5 or above.
constexpr uint32_t kModeMaxQuality = 3;

// Transposes while narrowing: out[r*4+c] takes in[c*4+r], so in[1] lands at out[4].
void transpose(const double in[16], float out[16])
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) out[r * 4 + c] = (float)in[c * 4 + r];
}

// i % 5 == 0 picks indices 0, 5, 10 and 15, the diagonal of a flat 4x4.
void identity(float out[16])
{
    for (int i = 0; i < 16; i++) out[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

void row3(const float *view, int row, float sign, float out[3])
{
    for (int k = 0; k < 3; k++) out[k] = sign * view[row * 4 + k];
}

}  // namespace

extern "C" {

// Quality 0 gives kModes[0] = 6, quality 4 gives 4, and quality 9 falls back to 3.
__attribute__((visibility("default"))) uint32_t dlss_mode_for_quality(uint32_t quality)
{
    return quality < 5 ? kModes[quality] : kModeMaxQuality;
}

// Gauss-Jordan elimination with row pivoting on [in | I]; once the left half is identity the right
// half is the inverse. Returns false with out unwritten on a too-small pivot. Example: diag(2, 2,
// 2, 1) inverts to diag(0.5, 0.5, 0.5, 1).
__attribute__((visibility("default"))) bool dlss_invert4(const double in[16], double out[16])
{
    double a[4][8];
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 8; c++) a[r][c] = c < 4 ? in[r * 4 + c] : (c - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; col++) {
        int pivot = col;
        for (int r = col + 1; r < 4; r++)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (std::fabs(a[pivot][col]) < kPivotMin) return false;
        if (pivot != col) std::swap(a[pivot], a[col]);
        const double p = a[col][col];
        for (int c = 0; c < 8; c++) a[col][c] /= p;
        for (int r = 0; r < 4; r++) {
            if (r == col || a[r][col] == 0.0) continue;
            const double f = a[r][col];
            for (int c = 0; c < 8; c++) a[r][c] -= f * a[col][c];
        }
    }
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) out[r * 4 + c] = a[r][c + 4];
    return true;
}

// Fills a zeroed local and copies it out last, so an uninvertible projection returns false with
// *out untouched, and unset fields such as camera_pos stay zero.
__attribute__((visibility("default"))) bool dlss_constants_make(const void *camera, const double m[16],
                                                                const float jitter[2], bool reset, dlss_constants *out)
{
    float pf[16], view[12];
    tmp_camera_projection(camera, pf);
    std::memcpy(view, (const char *)camera + TMP_CAMERA_VIEW, sizeof view);
    double p[16], p_inv[16], m_inv[16];
    for (int i = 0; i < 16; i++) p[i] = pf[i];
    if (!dlss_invert4(p, p_inv)) return false;
    dlss_constants k{};
    transpose(p, k.camera_view_to_clip);
    transpose(p_inv, k.clip_to_camera_view);
    identity(k.clip_to_lens_clip);
    transpose(m, k.clip_to_prev_clip);
    // A singular reprojection does not fail the call; prev_clip_to_clip becomes identity.
    if (dlss_invert4(m, m_inv))
        transpose(m_inv, k.prev_clip_to_clip);
    else
        identity(k.prev_clip_to_clip);
    k.jitter[0] = jitter[0];
    k.jitter[1] = jitter[1];
    k.mvec_scale[0] = k.mvec_scale[1] = 1.0f;
    row3(view, 1, 1.0f, k.camera_up);
    row3(view, 0, 1.0f, k.camera_right);
    row3(view, 2, -1.0f, k.camera_fwd);
    k.camera_near = std::fmax(tmp_camera_near(pf), kNearMin);
    k.camera_far = kFar;
    k.camera_fov = tmp_camera_fov(pf);
    // pf[0] = 0.5625 and pf[5] = 1.0 give 1.778; a zero pf[0] takes the fixed aspect instead of
    // dividing by zero.
    k.camera_aspect = pf[0] == 0.0f ? kAspectWithoutProjection : std::fabs(pf[5] / pf[0]);
    k.mvec_invalid = FLT_MAX;
    k.min_relative_depth_separation = kMinRelativeDepthSeparation;
    k.camera_motion_included = 1;
    k.reset = reset ? 1 : 0;
    *out = k;
    return true;
}

}  // extern "C"
