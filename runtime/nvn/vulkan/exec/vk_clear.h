#pragma once
/* Clears of the bound targets and of single textures. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears inside the render pass, limited to scissor 0. index: a colour slot,
 * or bit 31 set for depth/stencil; type 1 signed, 2 unsigned, else float;
 * color: 16 bytes; mask: low 4 bits (15 = all); depth_bits: the 32-bit
 * float's bits. A partial colour mask and a stencil clear with a partial
 * write mask draw with a cached clear pipeline. */
void vk_clear(uint32_t index, uint32_t type, const void *color, uint32_t mask, uint8_t depth, uint32_t depth_bits,
              uint8_t stencil, uint32_t stencil_value, uint32_t stencil_mask);
/* The clear pipelines' layout (32 bytes of push constants), made once. */
VkPipelineLayout vk_clear_pipeline_layout(void);
/* Clear-pipeline cache slots in use (of 256), and the pipelines made while
 * it was full (each handed to the deferred destruction of its submission). */
void vk_clear_cache_counts(uint32_t *used, uint32_t *overflow_builds);

#ifdef __cplusplus
}
#endif
