#pragma once
/* What the texture records call of the layers above them, declared here
 * so that this folder includes nothing above it: uploads and image writes
 * report to the executor's feedback-loop detection, image-write watch and
 * page-change query (defined in exec/), and sampler creation adds the
 * temporal upscaler's LOD bias (defined in temporal/). */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one write boundary for feedback-loop detection. */
void vk_feedback_write_boundary(void);
/* Reports a write (upload copy or clear) to an image to the image-write watch. */
void vk_watch(VkImage image, const char *label);
/* -1 when page write tracking cannot answer for [address, address + size);
 * else 1 when a page was written since `cookie` (0 when not), with the new
 * cookie stored through new_cookie. */
int vk_pages_changed(uint64_t address, uint64_t size, uint32_t cookie, uint32_t *new_cookie);
/* The mip LOD bias sampler creation adds (any thread). */
float tmp_lod_bias(void);

#ifdef __cplusplus
}
#endif
