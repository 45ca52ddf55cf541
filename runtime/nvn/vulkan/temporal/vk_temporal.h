#pragma once
/* Temporal upscaling and frame generation.
 * Declared ahead of the unit; the bodies stand in
 * runtime/nvn/vulkan/temporal/vk_temporal_pending.cpp until it lands. */
#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/textures/vk_texture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the upscaler jitters the camera. */
int tmp_jitter_active(void);
/* The mip LOD bias sampler creation adds for the temporal upscaler. */
float tmp_lod_bias(void);
/* Whether temporal upscaling runs (the present chain takes its path). */
int tmp_enabled(void);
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

/* A temporal image: the host image record and one view of the whole image. */
typedef struct tmp_image {
    vk_tex_backend b;
    VkImageView view;
} tmp_image;
/* Keeps the record's image at this format, size and usage: an image that
 * differs goes (once the GPU is done with it) and a new one is made, moved
 * to the general layout, with its view. */
void tmp_image_keep(tmp_image *record, VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage);

#ifdef __cplusplus
}
#endif
