#pragma once
/* Texture copies of the command stream. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture_block;

/* COPY_TEXTURE_TO_TEXTURE (flags = x7) and DOWNSAMPLE (flags = 1): copy,
 * resolve or blit; regions are cut at their levels' edges; bit 0 of flags
 * asks for linear filtering where the formats allow it. */
void vk_copy_texture(const struct nvn_texture_block *src, const struct nvn_texture_block *dst, uint64_t flags);
/* Whether this presented frame is one TOLVENAR_COPY_TRACE names. */
int vk_copy_trace_on(void);
/* Blit support of a Vulkan format (below 256): bit 1 source, bit 2
 * destination; cached. */
uint8_t vk_blit_support(uint32_t vk_format);
/* Whether a blit from the NVN format may filter linearly. */
int vk_copy_linear_ok(uint32_t nvn_format);

#ifdef __cplusplus
}
#endif
