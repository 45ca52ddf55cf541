/* Samplers: the translation of an NVN sampler state into a VkSampler, one
 * variant per texture-filtering setting kept with the state, and the two
 * clamp-to-edge default samplers. Executing thread only. */
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/textures/vk_sampler_internal.h"
#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

// The translation reads the front end's sampler state through its own view.
static_assert(sizeof(nvn_sampler_state) == sizeof(vk_sampler_bytes), "sampler state");
// vk_sampler reinterprets the front end's state as vk_sampler_bytes, so the size and these field
// offsets must agree.
static_assert(offsetof(nvn_sampler_state, wrap_s) == offsetof(vk_sampler_bytes, wrap), "wraps");
static_assert(offsetof(nvn_sampler_state, min_lod) == offsetof(vk_sampler_bytes, min_lod), "levels of detail");
static_assert(offsetof(nvn_sampler_state, border_color) == offsetof(vk_sampler_bytes, border), "border colour");
static_assert(offsetof(nvn_sampler_state, vk_variants) == offsetof(vk_sampler_bytes, variants), "variants");

namespace {

// Prints each wrap value below 32 once. Values 0 and 7 map to clamp-to-edge, 2 to 4 to
// mirror-clamp-to-edge, 5 to clamp-to-border, and 6 to mirrored repeat. Value 1 and every unlisted
// value map to repeat.
VkSamplerAddressMode address_mode(uint32_t wrap)
{
    static bool seen[32];
    if (wrap < 32 && !seen[wrap]) {
        seen[wrap] = true;
        std::fprintf(stderr, "[vk] sampler wrap mode %u in use\n", wrap);
    }
    switch (wrap) {
    case 0:
    case 7:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 2:
    case 3:
    case 4:
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 5:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 6:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

// Read once. atoi keeps only the integer part, so "1.5" gives 1; unset gives 0.
float lod_min_switch(void)
{
    static const float v = [] {
        const char *e = std::getenv("TOLVENAR_LOD_MIN");
        return e ? (float)std::atoi(e) : 0.0f;
    }();
    return v;
}

}  // namespace

// Settings 0 to 4 index the VK_SAMPLER_VARIANTS slots directly, and any other value uses slot 0.
uint32_t vk_sampler_variant_index(uint32_t setting) { return setting <= 4 ? setting : 0; }

void vk_sampler_describe(const vk_sampler_bytes *s, uint32_t variant, const vk_sampler_device *dev, float tmp_bias,
                         vk_sampler_desc *out)
{
    std::memset(out, 0, sizeof(*out));
    VkSamplerCreateInfo &si = out->info;
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = s->mag == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // For the min code, 1, 3 and 5 filter linearly, 4 and 5 blend mip levels linearly, and any
    // value above 1 counts as mipmapped.
    const bool min_linear = s->min == 1 || s->min == 3 || s->min == 5;
    si.minFilter = min_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = (s->min == 4 || s->min == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = address_mode(s->wrap[0]);
    si.addressModeV = address_mode(s->wrap[1]);
    si.addressModeW = address_mode(s->wrap[2]);
    const bool mipmapped = s->min > 1;
    const bool compare = s->compare_mode != 0;
    const bool reduction = s->reduction == 1 || s->reduction == 2;

    si.minLod = s->min_lod;
    // Without mipmaps, maxLod = min_lod + 0.25 keeps sampling at the min_lod level. With mipmaps,
    // max_lod is capped at 1000.
    si.maxLod = mipmapped ? std::fmin(s->max_lod, 1000.0f) : s->min_lod + 0.25f;
    float bias = s->lod_bias;
    // The upscaler's bias is applied only to mipmapped samplers without depth compare or min/max
    // reduction.
    if (mipmapped && !compare && !reduction) bias += tmp_bias;
    // The game's bias and the upscaler's together may leave what the
    // device takes (a value outside its limit, or not a number, is invalid).
    si.mipLodBias = std::isfinite(bias) ? std::fmax(-dev->max_lod_bias, std::fmin(bias, dev->max_lod_bias)) : 0.0f;
    // A positive lod_min switch raises minLod on mipmapped samplers only.
    if (mipmapped && dev->lod_min > 0.0f && si.minLod < dev->lod_min) si.minLod = dev->lod_min;
    float aniso = 0.0f;
    if (s->max_aniso > 1.0f) aniso = std::fmin(s->max_aniso, 16.0f);
    // A variant above 0 replaces the game's anisotropy with 2, 4, 8 or 16 (variants 1 to 4). This
    // applies only when both filters are linear and there is no compare or reduction.
    if (si.magFilter == VK_FILTER_LINEAR && (s->min == 3 || s->min == 5) && variant > 0 && !compare && !reduction) {
        aniso = (float)(1u << variant);
    }
    // The sampler test switch forces the full LOD range and 16x anisotropy on mipmapped samplers.
    if (mipmapped && dev->sampler_test) {
        si.minLod = 0.0f;
        si.maxLod = 1000.0f;
        aniso = 16.0f;
    }
    // Written as a negation so that a NaN maxLod also falls back to minLod.
    if (!(si.maxLod >= si.minLod)) si.maxLod = si.minLod;

    if (compare) {
        si.compareEnable = VK_TRUE;
        // Codes 1 to 7 map to Vulkan's NEVER through GREATER_OR_EQUAL in order. Other codes, or
        // the no_shadow switch, give ALWAYS.
        si.compareOp = (s->compare_func >= 1 && s->compare_func <= 7 && !dev->no_shadow)
                           ? (VkCompareOp)(s->compare_func - 1)
                           : VK_COMPARE_OP_ALWAYS;
    }
    // Chained by putting it in front of the current pNext. The pointer points into *out, so the
    // description must stay in place.
    if (reduction && dev->minmax) {
        out->reduction.sType = VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO;
        out->reduction.reductionMode =
            s->reduction == 1 ? VK_SAMPLER_REDUCTION_MODE_MIN : VK_SAMPLER_REDUCTION_MODE_MAX;
        out->reduction.pNext = si.pNext;
        si.pNext = &out->reduction;
    }

    const bool border = si.addressModeU == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
                        si.addressModeV == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
                        si.addressModeW == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // Stays transparent black for other border colours when the device lacks custom border
    // colours, and for samplers without a border mode.
    si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (border) {
        float c[4];
        std::memcpy(c, s->border, sizeof c);
        const auto is = [&](float r, float g, float b, float a) {
            return c[0] == r && c[1] == g && c[2] == b && c[3] == a;
        };
        if (is(0, 0, 0, 0)) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        } else if (is(0, 0, 0, 1)) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else if (is(1, 1, 1, 1)) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
        } else if (dev->custom_border) {
            si.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
            out->custom.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            std::memcpy(out->custom.customBorderColor.float32, c, sizeof c);
            out->custom.format = VK_FORMAT_UNDEFINED;
            out->custom.pNext = si.pNext;
            si.pNext = &out->custom;
        }
    }

    // Anisotropy is clamped to the range [1, device limit], and enabled only when above 1 and the
    // device supports it.
    if (aniso > 1.0f && dev->anisotropy) {
        si.anisotropyEnable = VK_TRUE;
        si.maxAnisotropy = std::fmax(1.0f, std::fmin(aniso, dev->max_anisotropy));
    }
}

namespace {

// Rebuilt, environment reads included, every time a sampler is created.
vk_sampler_device device_caps(void)
{
    vk_sampler_device d{};
    d.anisotropy = g_vk.sampler_anisotropy;
    d.max_anisotropy = g_vk.props.limits.maxSamplerAnisotropy;
    d.max_lod_bias = g_vk.props.limits.maxSamplerLodBias;
    d.minmax = g_vk.sampler_minmax;
    d.custom_border = g_vk.custom_border_color;
    d.lod_min = lod_min_switch();
    d.sampler_test = std::getenv("TOLVENAR_SAMPLER_TEST") != nullptr;
    d.no_shadow = std::getenv("TOLVENAR_NO_SHADOW") != nullptr;
    return d;
}

// Prints each reduction mode (1 or 2) once, telling whether the device supports min/max filtering.
void reduction_line(uint32_t reduction, bool honoured)
{
    static bool seen[3];
    if (reduction < 1 || reduction > 2 || seen[reduction]) return;
    seen[reduction] = true;
    std::fprintf(stderr, "[vk] sampler reduction filter %u in use (%s)\n", reduction,
                 honoured ? "honoured" : "no samplerFilterMinmax");
}

}  // namespace

// Each texture-filtering setting has its own slot in the array stored in the state's trailing
// word. After a setting change, a new sampler is created in the new slot and the existing slots
// are kept.
extern "C" VkSampler vk_sampler(struct nvn_sampler_state *sampler)
{
    vk_sampler_bytes *st = reinterpret_cast<vk_sampler_bytes *>(sampler);
    const uint32_t variant = vk_sampler_variant_index(g_settings.graphics[SETTINGS_GFX_TEXTURE_FILTERING]);
    if (st->variants && st->variants[variant]) return st->variants[variant];

    const vk_sampler_device dev = device_caps();
    reduction_line(st->reduction, dev.minmax);
    vk_sampler_desc d;
    vk_sampler_describe(st, variant, &dev, tmp_lod_bias(), &d);
    const VkSamplerCreateInfo si = d.info;
    VkSampler s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s));
    if (!st->variants) {
        // calloc zeroes every slot, so a variant not yet created reads as VK_NULL_HANDLE.
        st->variants = static_cast<VkSampler *>(std::calloc(VK_SAMPLER_VARIANTS, sizeof(VkSampler)));
        if (!st->variants) vk_fatal("FATAL: sampler variant allocation failed\n");
    }
    st->variants[variant] = s;
    return s;
}

extern "C" VkSampler vk_default_sampler(uint8_t linear)
{
    static VkSampler s[2];
    linear = linear ? 1 : 0;
    if (s[linear]) return s[linear];
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.25f;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s[linear]));
    return s[linear];
}
