#pragma once
/* Sampler translation as a pure step, for the sampler unit and its tests. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#define VK_SAMPLER_VARIANTS 5

/* The 72 bytes of an NVN sampler state as the sampler translation reads
 * them; the trailing word, zero in the game's builder, holds the variants. */
typedef struct vk_sampler_bytes {
    uint32_t min, mag;
    uint32_t wrap[3];
    uint32_t compare_mode, compare_func;
    uint32_t reduction;
    float min_lod, max_lod, lod_bias, max_aniso;
    uint32_t border[4];
    VkSampler *variants; /* VK_SAMPLER_VARIANTS, allocated on first need */
} vk_sampler_bytes;
static_assert(sizeof(vk_sampler_bytes) == 72, "NVN sampler state");

/* What the translation takes from the device and the switches. */
typedef struct vk_sampler_device {
    uint8_t anisotropy, minmax, custom_border, sampler_test, no_shadow;
    float max_anisotropy;
    float max_lod_bias; /* the device's limit on |mipLodBias| */
    float lod_min; /* TOLVENAR_LOD_MIN */
} vk_sampler_device;

/* The create info with its chained structures (pNext points inside). */
typedef struct vk_sampler_desc {
    VkSamplerCreateInfo info;
    VkSamplerReductionModeCreateInfo reduction;
    VkSamplerCustomBorderColorCreateInfoEXT custom;
} vk_sampler_desc;

/* The variant index of a texture-filtering setting (0 for unknown values). */
uint32_t vk_sampler_variant_index(uint32_t setting);
/* Fills the create info of one variant. Moving *out breaks its chain. */
void vk_sampler_describe(const vk_sampler_bytes *s, uint32_t variant, const vk_sampler_device *dev, float tmp_bias,
                         vk_sampler_desc *out);
