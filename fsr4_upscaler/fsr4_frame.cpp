// Values a frame hands its passes: the constant blocks, the tensor sizes and
// the dispatch size of each pass kind. Pure functions of the frame's sizes.
#include <math.h>
#include <string.h>

#include "fsr4_upscaler/fsr4_internal.h"

namespace fsr4 {

namespace {

void put_f32(uint8_t *block, uint32_t at, float v) { memcpy(block + at, &v, 4); }
void put_u32(uint8_t *block, uint32_t at, uint32_t v) { memcpy(block + at, &v, 4); }
// Rounds up: ceil_div(1921, 64) = 31.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
// Rounds up to a multiple of 8: 1917 → 1920, and 1080 stays 1080.
uint32_t align8(uint32_t v) { return (v + 7u) & ~7u; }

}  // namespace

// Pre-exposure is always 1.0 and auto exposure always on, whatever the descriptor holds. sharpen
// is true only for positive sharpness.
FrameInputs frame_inputs(const DispatchDesc &d)
{
    FrameInputs f;
    f.cmd = d.command_buffer;
    f.color = d.color_view;
    f.depth = d.depth_view;
    f.motion = d.motion_view;
    f.output = d.output_view;
    f.out_w = d.output_width;
    f.out_h = d.output_height;
    f.render_w = d.render_width;
    f.render_h = d.render_height;
    f.render_wf = (float)d.render_width;
    f.render_hf = (float)d.render_height;
    f.jitter_x = d.jitter_x;
    f.jitter_y = d.jitter_y;
    f.reset = d.reset != 0;
    f.model = d.model != 0;
    f.sharpness = d.sharpness;
    f.sharpen = d.sharpness > 0;
    f.pre_exposure = 1.0f;
    f.auto_exposure = true;
    return f;
}

// Float exponents below 113, magnitudes under 2^-14, become signed zero, with no subnormals.
// Exponents of 143 and up, infinity and NaN included, become infinity. Otherwise the exponent is
// rebased by 112 and 13 mantissa bits are dropped, so 1.0f (exponent 127) gives 15 << 10 = 0x3C00.
uint16_t half_from_float(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    uint16_t sign = (uint16_t)((b >> 16) & 0x8000u);
    uint32_t e = (b >> 23) & 0xFFu, mant = b & 0x7FFFFFu;
    if (e < 113) return sign;
    if (e >= 143) return sign | 0x7C00u;
    uint32_t h = ((e - 112) << 10) | (mant >> 13);
    uint32_t dropped = mant & 0x1FFFu;
    // Rounds to nearest, ties to even. A carry out of the mantissa moves into the exponent field.
    if (dropped > 0x1000u || (dropped == 0x1000u && (h & 1u))) h++;
    return (uint16_t)(sign | h);
}

float rcas_strength(float sharpness)
{
    if (sharpness < 0) return 0.25f;
    return exp2f(2.0f * fminf(1.0f, sharpness) - 2.0f);
}

// 4-byte fields. For 1280x720 → 1920x1080, byte 8 holds 1.5 and byte 16 holds 0.6667. Bytes 32 and
// 36 are always 1, because both sides are the same conversion. Bytes 56–63 and 100–103 stay zero.
void mlsr_constants(const FrameInputs &f, float prev_pre_exposure, uint8_t out[kMlsrBytes])
{
    memset(out, 0, kMlsrBytes);
    float ow = (float)f.out_w, oh = (float)f.out_h, rw = (float)f.render_w, rh = (float)f.render_h;
    put_f32(out, 0, 1.0f / ow);
    put_f32(out, 4, 1.0f / oh);
    put_f32(out, 8, ow / rw);
    put_f32(out, 12, oh / rh);
    put_f32(out, 16, rw / ow);
    put_f32(out, 20, rh / oh);
    put_f32(out, 24, f.jitter_x);
    put_f32(out, 28, f.jitter_y);
    put_f32(out, 32, f.render_wf / rw);
    put_f32(out, 36, f.render_hf / rh);
    put_f32(out, 40, ow);
    put_f32(out, 44, oh);
    put_f32(out, 48, ow);
    put_f32(out, 52, oh);
    put_u32(out, 64, f.out_w);
    put_u32(out, 68, f.out_h);
    put_u32(out, 72, f.reset ? 1 : 0);
    put_u32(out, 76, f.render_w);
    put_u32(out, 80, f.render_h);
    // A non-positive pre-exposure is written as 1.0.
    put_f32(out, 84, f.pre_exposure > 0 ? f.pre_exposure : 1.0f);
    put_f32(out, 88, prev_pre_exposure);
    put_u32(out, 92, f.sharpen ? 1 : 0);
    put_f32(out, 96, f.sharpness);
}

void auto_exposure_constants(const FrameInputs &f, uint8_t out[kAutoExposureBytes])
{
    memset(out, 0, kAutoExposureBytes);
    // For 2560x1440 the longer side is 2560, giving mips = 11. Sides of 4096 or more stop at 12.
    // The group count is 40 × 23 = 920, the same as the kSpd dispatch.
    uint32_t side = f.render_w > f.render_h ? f.render_w : f.render_h;
    uint32_t mips = 0;
    while (mips < 12 && (side >> (mips + 1)) != 0) mips++;   // floor(log2(side)), at most 12
    put_u32(out, 0, mips);
    put_u32(out, 4, ceil_div(f.render_w, 64) * ceil_div(f.render_h, 64));
    put_f32(out, 16, 1.0f / (float)f.render_w);
    put_f32(out, 20, 1.0f / (float)f.render_h);
    put_f32(out, 24, f.pre_exposure);
}

void rcas_constants(const FrameInputs &f, uint8_t out[kRcasBytes])
{
    memset(out, 0, kRcasBytes);
    float s = rcas_strength(f.sharpness);
    uint32_t h = half_from_float(s);
    put_f32(out, 0, s);
    // The half-precision strength is packed into both 16-bit halves: 0.25 → 0x3400 gives
    // 0x34003400.
    put_u32(out, 4, h | h << 16);
    put_f32(out, 16, f.pre_exposure);
}

// 16 bytes per entry: the padded output width and height, each shifted right by the entry's level.
// Entries with kLevelUnused stay zero. For example, 1920x1080 at level 2 gives 480x270.
void tensor_sizes(const ModelVariant &v, uint32_t out_w, uint32_t out_h, uint8_t out[kTensorBufferBytes])
{
    memset(out, 0, kTensorBufferBytes);
    uint32_t w8 = align8(out_w), h8 = align8(out_h);
    for (uint32_t k = 0; k < kTensorEntries; k++) {
        uint8_t level = v.tensor_levels[k];
        if (level == kLevelUnused) continue;
        put_u32(out, 16 * k, w8 >> level);
        put_u32(out, 16 * k + 4, h8 >> level);
    }
}

// Tier 0 only when both sides fit 1920x1080, so 2560x1080 is tier 1.
int size_tier(uint32_t w, uint32_t h) { return w <= 1920 && h <= 1080 ? 0 : 1; }

std::string tier_name(uint32_t w, uint32_t h, bool model)
{
    return std::string(size_tier(w, h) == 0 ? "t1080" : "t2160") + (model ? "_m1" : "_m0");
}

Groups pass_groups(const ModelVariant &v, const PassDesc &p, uint32_t local_x, uint32_t render_w, uint32_t render_h,
                   uint32_t out_w, uint32_t out_h)
{
    uint32_t w8 = align8(out_w), h8 = align8(out_h), s = p.level;
    switch (p.kind) {
    case kSpd: return {ceil_div(render_w, 64), ceil_div(render_h, 64)};
    case kPrepass:
    case kPostpass: return {ceil_div(w8, p.tile_x), ceil_div(h8, p.tile_y)};
    // With g = 8, local_x 64 and output 1280x720 at level 1: t_full = 960, w = 640, h = 360, t =
    // 960 + 8 − 7 − 640 = 321, m = min(9, 321) = 9. That gives 2·650 + 10·360 = 4900 items, so 77
    // groups.
    case kPost: {
        uint32_t g = v.post_group;
        uint32_t nominal = size_tier(out_w, out_h) == 0 ? 1920u : 3840u;
        uint32_t t_full = nominal >> s;
        uint32_t w = w8 >> s, h = h8 >> s;
        uint32_t t = t_full + g - ((t_full + g - 1) % g) - w;
        uint32_t m = g + 1 < t ? g + 1 : t;
        return {ceil_div(2 * (w + m + 1) + (m + 1) * h, local_x), 1};
    }
    case kNumbered: return {ceil_div(w8 >> s, p.tile_x), ceil_div(h8 >> s, p.tile_y)};
    // Fixed 16×16 tiles over the padded output.
    case kRcas: return {ceil_div(w8, 16), ceil_div(h8, 16)};
    default: return {1, 1};
    }
}

}  // namespace fsr4
