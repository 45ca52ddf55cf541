#pragma once
/* The present pass and what the post chain between the source image and the
 * present pass shares with it. Presenting thread only. */
#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/frame/vk_present.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vk_tex_backend;

/* The present pipeline for a colour format (built on first use; at most four
 * formats are kept, a fifth is built for each use and retired after the
 * frame). Creation failure is fatal. */
VkPipeline vk_present_pipeline(VkFormat format);
VkPipelineLayout vk_present_layout(void);
VkDescriptorSetLayout vk_present_set_layout(void);
/* The 2D view the present pass samples: level 0, layer 0, colour aspect,
 * with the sRGB formats viewed as their UNORM twins (the window gets the
 * stored bytes). Null for a texture without an image or not a colour image. */
VkImageView vk_present_source_view(struct vk_tex_backend *texture);
/* Records the present pass of `view` into the open frame: viewport the
 * placement, scissor the whole swapchain, the push record; then the
 * full-window viewport again. */
void vk_present_pass(VkCommandBuffer cb, VkImageView view, const VkViewport *placement, const vk_present_push *push);

/* The steps between the source view and the present pass (temporal
 * upscaling, EASU and RCAS, SMAA): the view the present pass samples, the
 * source itself when no pass ran. Suspends and resumes the frame itself. */
VkImageView vk_post_chain(VkCommandBuffer cb, struct vk_tex_backend *texture, VkImageView source, float place_w,
                          float place_h, const vk_present_push *push);
/* The upscaled view before the HUD composite of this frame, null when none. */
VkImageView vk_post_prehud_view(void);

/* Test seam: pipelines built for formats beyond the kept four. */
uint32_t vk_present_unkept_builds(void);

#ifdef __cplusplus
}
#endif
