#include "runtime/nvn/vulkan/frame/vk_post_plan.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/settings.h"

namespace {

constexpr double k_max_size = 16384.0;

// One axis of the output size: the placement divided by the crop, rounded.
uint32_t output_axis(double place, double crop)
{
    double v = crop > 0.0 ? place / crop : place;
    if (!(v > 0.0)) return 0;
    v = std::round(v);
    return (uint32_t)(v < k_max_size ? v : k_max_size);
}

}  // namespace

extern "C" {

double vk_post_sharpness(double setting, uint32_t upscaler)
{
    if (!(setting >= 0.0)) return upscaler == SETTINGS_UPSCALER_FSR1 ? 0.9 : 0.3;
    return setting > 1.0 ? 1.0 : setting;
}

void vk_post_plan_spatial(double place_w, double place_h, double crop_w, double crop_h, uint32_t tex_w,
                          uint32_t tex_h, uint32_t upscaler, double sharpness, int smaa, vk_post_plan *out)
{
    *out = vk_post_plan{};
    out->out_w = output_axis(place_w, crop_w);
    out->out_h = output_axis(place_h, crop_h);
    const bool fsr1 = upscaler == SETTINGS_UPSCALER_FSR1;
    // One pixel of tolerance: a texture a pixel short of the output is not upscaled.
    // An empty output (a zero placement) has nothing to upscale into.
    const bool sized = out->out_w > 0 && out->out_h > 0;
    out->easu = fsr1 && sized && (out->out_w > (uint64_t)tex_w + 1 || out->out_h > (uint64_t)tex_h + 1);
    out->smaa = smaa != 0;
    if (out->easu) {
        const double l = vk_post_sharpness(sharpness, upscaler);
        out->rcas = l != 0.0;
        out->rcas_amount = out->rcas ? (float)std::exp2(2.0 * l - 2.0) : 0.0f;
    }
}

int vk_post_config_line(const vk_post_config *cfg, vk_post_config *last, char *buf, size_t size)
{
    if (cfg->in_w == last->in_w && cfg->in_h == last->in_h && cfg->out_w == last->out_w &&
        cfg->out_h == last->out_h && cfg->smaa == last->smaa && cfg->easu == last->easu &&
        cfg->upscaled == last->upscaled)
        return 0;
    *last = *cfg;
    std::snprintf(buf, size, "[post] %ux%u -> %s%s%ux%u\n", cfg->in_w, cfg->in_h,
                  cfg->easu ? "fsr1 " : cfg->upscaled ? "upscaled " : "", cfg->smaa ? "smaa " : "", cfg->out_w,
                  cfg->out_h);
    return 1;
}

}  // extern "C"
