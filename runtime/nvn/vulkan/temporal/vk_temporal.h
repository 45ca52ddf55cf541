#pragma once
/* Temporal upscaling and frame generation.
 * Declared ahead of the unit; the bodies stand in
 * runtime/nvn/vulkan/temporal/vk_temporal_pending.cpp until it lands. */
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_swapchain_fns;

/* Whether frame generation's extra queues are wanted. */
int tmp_frame_gen_wanted(void);
/* Whether the upscaler jitters the camera. */
int tmp_jitter_active(void);
/* The mip LOD bias sampler creation adds for the temporal upscaler. */
float tmp_lod_bias(void);
/* Given the first swapchain: frame generation may put its own swapchain
 * functions into the table. */
void tmp_fg_install(VkSwapchainKHR swapchain, const VkSwapchainCreateInfoKHR *ci, struct vk_swapchain_fns *table);
/* Whether temporal upscaling runs (the present chain takes its path). */
int tmp_enabled(void);
/* Whether frame generation is active (no V-Sync repeats then). */
int tmp_fg_active(void);
/* Forgets the temporal history (the scene aspect changed). */
void tmp_reset_history(void);
/* A pass renders into the texture (the velocity target is noted). */
struct nvn_texture;
void tmp_note_target(struct nvn_texture *texture);
/* Copies the scene (the ended pass's main target) before the HUD draws. */
struct vk_tex_backend;
void tmp_hud_snapshot(struct vk_tex_backend *scene);

struct vk_tex_backend;
/* Upscales the colour image (its view given) to out_w x out_h with the depth
 * image and camera record of the frame (both null when none was noted), the
 * jitter pair and the depth-range flag; the output view, or 0 when nothing
 * was upscaled (the present chain then scales spatially). No rendering may
 * be open on cb. */
VkImageView tmp_upscale(VkCommandBuffer cb, struct vk_tex_backend *color, VkImageView color_view,
                        struct vk_tex_backend *depth, const void *camera, const float jitter[2], uint8_t depth_range,
                        uint32_t out_w, uint32_t out_h);
/* The scene snapshot taken before the HUD, when it has the given size;
 * else 0. */
VkImageView tmp_hud_scene_view(uint32_t width, uint32_t height);
/* Frame generation's HUD-less target view, null when none. */
VkImageView tmp_fg_hudless_target(void);

#ifdef __cplusplus
}
#endif
