/* Viewport 0 for scaled targets, the 16:9 box that keeps interface quads
 * undistorted when a widened window stretches the target horizontally, and
 * the camera check that finds the scene's matrices in a constant buffer.
 * The viewport is flipped (negative height) because the game's clip space
 * has y up. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"

namespace {

// After this many distinct fragment hashes, vk_box_log stays silent.
constexpr int kBoxLogHashes = 80;

bool unit_scale(const float s[2]) { return s[0] == 1.0f && s[1] == 1.0f; }

bool fullscreen_quad(const vk_box_in &in)
{
    const float *vp = in.viewport;
    // Counts as fullscreen when in.count is below 7 and the viewport is exactly (0, 0, tw, th).
    return in.count < 7 && vp[0] == 0.0f && vp[1] == 0.0f && vp[2] == (float)in.tw && vp[3] == (float)in.th;
}

/* A slot sampling a scaled texture of the target's size: the scene. */
bool scaled_source(const vk_box_in &in)
{
    for (uint32_t i = 0; i < in.slots; i++)
        if (!unit_scale(in.slot_scale[i]) && in.slot_size[i][0] == in.tw && in.slot_size[i][1] == in.th) return true;
    return false;
}

bool any_scaled(const vk_box_in &in)
{
    for (uint32_t i = 0; i < in.slots; i++)
        if (!unit_scale(in.slot_scale[i])) return true;
    return false;
}

bool close_to(float a, float b) { return std::fabs(a - b) <= 1e-4f; }

}  // namespace

extern "C" {

VkViewport vk_viewport_of(const float viewport[4], const float depth_range[2], vk_vp_scale s, float jx, float jy)
{
    VkViewport v{};
    v.x = jx + viewport[0] * s.sx + s.ox;
    // A non-positive width or a zero height becomes 1, unscaled.
    v.width = viewport[2] > 0.0f ? viewport[2] * s.sx : 1.0f;
    const float h = viewport[3] != 0.0f ? viewport[3] * s.sy : 1.0f;
    // y is moved to the bottom edge and the height negated. Viewport (0, 0, 1280, 720) at scale
    // 1.5 with no offset or jitter gives x 0, width 1920, y 1080, height -1080.
    v.y = jy + viewport[1] * s.sy + s.oy + h;
    v.height = -h;
    // fmax and fmin return the non-NaN argument, so a NaN bound becomes 0; other bounds are
    // clamped to [0, 1].
    v.minDepth = std::fmin(std::fmax(depth_range[0], 0.0f), 1.0f);
    v.maxDepth = std::fmin(std::fmax(depth_range[1], 0.0f), 1.0f);
    return v;
}

vk_box_out vk_box_decide(const vk_box_in *in, int64_t *composite_frame)
{
    vk_box_out o{};
    o.scale = {in->sx, in->sy, 0.0f, 0.0f};
    if (!in->stretch_ok || !in->has_color || !in->presented) return o;
    // Boxing applies only when the scales differ by more than 1% of sy: sx 2.0 and sy 1.5 differ
    // by 0.5, which exceeds 0.015. A NaN scale fails the comparison and returns here.
    if (!(std::fabs(in->sx - in->sy) > 0.01f * in->sy)) return o;
    o.applies = 1;
    o.fullscreen = fullscreen_quad(*in);
    const bool source = o.fullscreen && scaled_source(*in);
    bool fills = false;
    // A fullscreen quad fills the window when it samples the scene, when its single slot is
    // scaled, or when any of several slots is scaled.
    if (o.fullscreen) {
        if (source) fills = true;
        else if (in->slots == 1) fills = !unit_scale(in->slot_scale[0]);
        else if (in->slots > 1) fills = any_scaled(*in);
    }
    if (fills) {
        o.composite = 1;
        *composite_frame = (int64_t)in->frame;
        return o;
    }
    // Texture-less fullscreen quads of a fade or of a composite frame stay stretched: applies is
    // set but boxed is not.
    if (o.fullscreen && in->slots == 0 && (in->fade || *composite_frame == (int64_t)in->frame)) return o;
    o.boxed = 1;
    *composite_frame = -1;
    const float s = std::isnan(in->sx) ? in->sy : std::fmin(in->sx, in->sy);
    // Everything else gets one uniform scale, centred. W 2560, H 1080, tw 1280, th 720, sx 2, sy
    // 1.5 give s 1.5 with offsets (2560 - 1920) / 2 = 320 and (1080 - 1080) / 2 = 0.
    o.scale = {s, s, ((float)in->W - (float)in->tw * s) / 2.0f, ((float)in->H - (float)in->th * s) / 2.0f};
    return o;
}

void vk_box_log(const vk_box_in *in, const vk_box_out *out, uint64_t fs_hash)
{
    static const bool quiet = std::getenv("TAVO_NO_WIDE_LOG") != nullptr;
    static uint64_t logged[kBoxLogHashes];
    static int count;
    const char *what = out->boxed && out->fullscreen  ? "fullscreen quad kept in the 16:9 box"
                       : out->composite && in->slots > 1 ? "now a composite (fills the window)"
                                                         : nullptr;
    // Each fragment hash is reported once, and only for boxed fullscreen quads or composites of
    // several slots; TAVO_NO_WIDE_LOG silences it.
    if (quiet || !what || count == kBoxLogHashes || std::count(logged, logged + count, fs_hash)) return;
    logged[count++] = fs_hash;
    const float unit[2] = {1.0f, 1.0f};
    const uint32_t none[2] = {0, 0};
    const float *sc = in->slots ? in->slot_scale[0] : unit;
    const uint32_t *wh = in->slots ? in->slot_size[0] : none;
    std::fprintf(stderr,
                 "[wide-box] %s: fs %016llx ntex %d rt %ux%u vp %.0f %.0f %.0f %.0f pass %.3f %.3f tex0 sc %.3f,%.3f "
                 "wh %ux%u\n",
                 what, (unsigned long long)fs_hash, (int)in->slots, in->tw, in->th, (double)in->viewport[0],
                 (double)in->viewport[1], (double)in->viewport[2], (double)in->viewport[3], (double)in->sx,
                 (double)in->sy, (double)sc[0], (double)sc[1], wh[0], wh[1]);
}

int vk_camera_check(const void *cb, void *out)
{
    float f[44];
    std::memcpy(f, cb, sizeof f);
    // 44 floats: a 3 x 4 matrix A with rows at floats 0, 4 and 8, a 4 x 4 matrix P at float 12,
    // and a 4 x 4 matrix M at float 28.
    const float *A = f, *P = f + 12, *M = f + 28;
    static const float kLastRow[4] = {0, 0, -1, 0};
    // P's fourth row must be (0, 0, -1, 0) within 1e-4.
    for (int c = 0; c < 4; c++)
        if (!close_to(P[12 + c], kLastRow[c])) return 0;
    // P's first two diagonal entries need magnitude at least 0.1; NaN fails.
    if (!(std::fabs(P[0]) >= 0.1f && std::fabs(P[5]) >= 0.1f)) return 0;
    for (int j = 0; j < 4; j++) {
        for (int c = 0; c < 4; c++) {
            double expected = 0;
            for (int k = 0; k < 3; k++) expected += (double)P[j * 4 + k] * A[k * 4 + c];
            if (c == 3) expected += P[j * 4 + 3];
            // M must equal P times A extended with the row (0, 0, 0, 1), each element within 0.001
            // * (|expected| + 1).
            if (!(std::fabs(M[j * 4 + c] - expected) <= 0.001 * (std::fabs(expected) + 1))) return 0;
        }
    }
    // On success out receives the 44 floats (176 bytes), followed by a 32-bit 1.
    if (out) {
        const uint32_t valid = 1;
        std::memcpy(out, f, sizeof f);
        std::memcpy(static_cast<uint8_t *>(out) + sizeof f, &valid, sizeof valid);
    }
    return 1;
}

}  // extern "C"
