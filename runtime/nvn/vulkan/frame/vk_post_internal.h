#pragma once
/* The post chain's parts, for its own units, tests and benchmarks: the post
 * pipeline family, the six post images and the two SMAA lookup images, one
 * post pass and the EASU/RCAS and SMAA sequences. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Post image slots. */
enum vk_post_slot {
    VK_POST_SMAA_EDGES = 0,
    VK_POST_SMAA_WEIGHTS = 1,
    VK_POST_SMAA_OUT = 2,
    VK_POST_EASU_OUT = 3,
    VK_POST_RCAS_OUT = 4,
    VK_POST_HUD_OUT = 5,
    VK_POST_SLOTS = 6,
};

/* Pipelines kept by fragment-shader name; more names still work but their
 * pipelines are destroyed once the submission that used them completes. */
#define VK_POST_KEPT_PIPELINES 8

/* The post set layout (bindings 0..2: combined image samplers, fragment) and
 * pipeline layout (that set, 32 bytes of fragment push constants), made on
 * first use; creation failures are fatal. */
VkDescriptorSetLayout vk_post_set_layout(void);
VkPipelineLayout vk_post_layout(void);
/* The pipeline of "post.vert" with the named fragment shader, rendering to
 * R8G8B8A8_UNORM. */
VkPipeline vk_post_pipeline(const char *frag);
/* Pipelines made so far (kept and not kept), for tests. */
uint32_t vk_post_pipelines_built(void);

/* vk_fullscreen_pipeline into one colour attachment of `format`, all four
 * channels written. */
VkPipeline vk_fullscreen_pipeline_rgba(const char *vert, const char *frag, VkPipelineLayout layout, VkFormat format);

/* The post image of a slot at w x h (R8G8B8A8_UNORM, general layout),
 * re-made when the size changes (the old image and its views go once the
 * GPU is done with them). */
vk_tex_backend *vk_post_image(int slot, uint32_t w, uint32_t h);
/* Its 2D colour view. */
VkImageView vk_post_view(vk_tex_backend *image);
/* The SMAA area (R8G8, 160x560) and search (R8, 64x16) images, uploaded on
 * first use through the transient ring. */
vk_tex_backend *vk_smaa_area_image(void);
vk_tex_backend *vk_smaa_search_image(void);

/* Makes d a 2D image of one level and layer (device memory, general layout
 * through the upload buffer, which runs first in its submission). Creation
 * failure is fatal. */
void vk_post_image_make(vk_tex_backend *d, VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage);

/* Begins rendering into view (w x h, general layout; cleared to 0 first when
 * clear, else its old contents are not kept) with viewport and scissor over
 * all of it. */
void vk_post_begin(VkCommandBuffer cb, VkImageView view, uint32_t w, uint32_t h, int clear);
/* A descriptor set of the frame's pools for layout with views[0..count) at
 * bindings 0.. as combined image samplers in the general layout. */
VkDescriptorSet vk_post_sampled_set(VkDescriptorSetLayout layout, const VkImageView *views, uint32_t count,
                                    VkSampler sampler);
/* The present pass into an RGBA8 image instead of the window: source drawn
 * over the whole w x h target with the push record and the sampler. No
 * rendering may be open on cb. */
void vk_post_present_into(VkCommandBuffer cb, VkImageView source, VkImageView target, uint32_t w, uint32_t h,
                          VkSampler sampler, const vk_present_push *push);

/* One post pass: pipeline `frag`, bindings[0..count) sampled with the linear
 * clamp sampler, rendered into target (cleared to 0 first when clear), with
 * 32 bytes of push constants. No rendering may be open on cb. */
void vk_post_pass(VkCommandBuffer cb, const char *frag, const VkImageView *bindings, uint32_t count,
                  vk_tex_backend *target, const float push[8], int clear);
/* EASU from source (in_w x in_h) to out_w x out_h, then RCAS with the given
 * amount unless it is 0; the view of the last output. */
VkImageView vk_post_easu_rcas(VkCommandBuffer cb, VkImageView source, uint32_t in_w, uint32_t in_h, uint32_t out_w,
                              uint32_t out_h, float rcas_amount, int rcas);
/* SMAA 1x over a w x h input; the view of the blended output. */
VkImageView vk_post_smaa(VkCommandBuffer cb, VkImageView source, uint32_t w, uint32_t h);

#ifdef __cplusplus
}
#endif
