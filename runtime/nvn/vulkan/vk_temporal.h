#pragma once
/* Temporal upscaling and frame generation.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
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

#ifdef __cplusplus
}
#endif
