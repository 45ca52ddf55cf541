#pragma once
/* Host textures: what the texture units share among themselves, with their
 * tests and benchmarks. */
#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"


/* ---- formats ---- */

/* The map value computed afresh (no cache, no line). */
uint64_t vk_format_map_uncached(uint32_t nvn_format);
/* The raw unsigned format of the same texel size used for image stores, or
 * VK_FORMAT_UNDEFINED. */
VkFormat vk_storage_format(VkFormat format);
/* The sRGB / UNORM twin under lean formats, or VK_FORMAT_UNDEFINED. */
VkFormat vk_format_twin(VkFormat format);
/* Whether a Vulkan format is one of the ASTC block formats. */
bool vk_format_is_astc(VkFormat format);
/* Whether the format's optimal tiling has every one of the features. */
bool vk_format_has(VkFormat format, VkFormatFeatureFlags features);
/* The choice for D24S8 given the device's optimal-tiling features of
 * D24_UNORM_S8_UINT and TOLVENAR_VK_D24 (null when unset). */
VkFormat vk_d24s8_choice(VkFormatFeatureFlags d24_features, const char *env_d24);
/* Whether the guest data of this NVN format can be copied into an image of
 * its mapped format: same bytes per block, or the 3-byte expansion. Formats
 * that cannot are fallback images (cleared, never written). */
bool vk_format_copyable(uint32_t nvn_format);

/* ---- backend records ---- */

#define VK_TEX_BUCKETS 1024
/* Address bucket of a guest address. */
static inline uint32_t vk_tex_bucket_of(uint64_t address)
{
    return (uint32_t)(((address >> 8) ^ (address >> 23)) & (VK_TEX_BUCKETS - 1));
}
/* Scale class of a texture of this description (without TOLVENAR_NO_SCALE). */
uint8_t vk_scale_class_for(uint32_t target, uint32_t samples, uint32_t flags, uint32_t width, uint32_t height);
/* The scale pair a class takes from the render pair. */
void vk_scale_for_class(uint8_t scale_class, float rx, float ry, float *x, float *y);

/* Live-texture list: textures that own a backend (index live_index - 1). */
uint32_t vk_tex_live_count(void);
struct nvn_texture *vk_tex_live_at(uint32_t i);
/* The first backend of a bucket. */
vk_tex_backend *vk_tex_bucket_head(uint32_t bucket);
/* Internal: the texture's backend, made first. */
vk_tex_backend *vk_tex_backend_get(struct nvn_texture *texture);
void vk_tex_image_create(struct nvn_texture *texture, vk_tex_backend *b);
void vk_tex_image_release(vk_tex_backend *b);

/* Level changes: vk_level_change_check with the name given instead of the
 * game hook's; the count so far; the name prefix that counts as a change. */
#define VK_LEVEL_PREFIX_LEN 12
void vk_level_change_note(const char *name);
uint32_t vk_level_change_count(void);
extern const char vk_level_clear_prefix[VK_LEVEL_PREFIX_LEN + 1];

/* The mutex that guards every backend's pending host frame. */
std::mutex &vk_upload_mutex(void);

/* ---- upload ---- */

/* The two hashes of change detection. */
uint64_t vk_tex_sampled_hash(const uint8_t *data, uint64_t size);
uint64_t vk_tex_full_hash(const uint8_t *data, uint64_t size);
/* Expands rows of 3-byte texels to 4 bytes with alpha 255. */
void vk_tex_expand3(const uint8_t *src, uint8_t *dst, uint64_t texels);
/* GOB offset of byte x of row y inside one block-linear level, the formula
 * the deswizzle shader uses (tests compare both). */
uint64_t vk_deswizzle_offset(uint32_t xb, uint32_t y, uint32_t z, uint32_t width_gobs, uint32_t blocks_rows,
                             uint32_t bh, uint32_t bd);
/* The source bytes of one block-linear level as the GPU deswizzle reads them. */
uint64_t vk_deswizzle_source_size(uint32_t row_bytes, uint32_t blocks_down, uint32_t depth, uint32_t bh,
                                  uint32_t bd);
