#pragma once
/* Temporal upscaling: whether it runs, the sub-pixel jitter the draw adds to
 * the game's projection, the LOD bias, the camera record, the HUD snapshot
 * and velocity notes of the draw execution, and tmp_upscale, which the
 * present chain calls once per presented frame. Frame generation's entries
 * are FSR 3.1's (vk_fsr3.h).
 *
 * Everything runs on the thread that executes command lists and presents,
 * except tmp_enabled, tmp_lod_bias and tmp_jitter_active, which sampler
 * creation and the settings patch of the file system also call. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vk_tex_backend;

/* The game's camera as the draw execution copies it from a constant buffer:
 * a 3x4 view matrix (row r: rotation row r and translation r), the 4x4
 * projection P and the 4x4 view-projection C = P x view, all row-major,
 * then a 32-bit valid word. */
typedef struct tmp_camera {
    float view[12];
    float proj[16];
    float viewproj[16];
    uint32_t valid;
} tmp_camera;
#define TMP_CAMERA_BYTES 180u
#define TMP_CAMERA_MATRIX_BYTES 176u

/* Whether the temporal path runs this frame (decided once per upscaler id;
 * FSR 4 Lite asks the library each time). */
int tmp_enabled(void);
/* Asks for a history reset on the next frame and restarts the jitter
 * sequence. */
void tmp_reset_history(void);
/* Whether the upscaler jitters the camera (asked afresh each call). */
int tmp_jitter_active(void);
/* The next jitter offset in pixels into out[0..1], (0, 0) when jitter is
 * off. The draw execution calls it once per presented frame. */
void tmp_jitter(float out[2]);

/* The draw execution's notes. The records are host image records of the
 * game's textures; null is ignored. */
/* The game's velocity render target, written in this present. */
void tmp_set_velocity(struct vk_tex_backend *record);
/* A render target the draw writes (keeps the velocity note of this present
 * with TAVO_TMP_VEL_KEEP). */
void tmp_note_target(struct vk_tex_backend *record);
/* Copies the game's colour image as it stands before the HUD draws (no
 * rendering may be open on cb). Refuses depth and stencil images; a second
 * call in the same present does nothing. */
void tmp_hud_snapshot(VkCommandBuffer cb, struct vk_tex_backend *record);
/* Whether the snapshot was taken in this present. */
int tmp_hud_started(void);
/* The snapshot's view when it was taken in this present at width x height
 * (and TAVO_TMP_NO_HUD_MASK is off); else 0. */
VkImageView tmp_hud_scene_view(uint32_t width, uint32_t height);
/* A host image record is released: the notes that name it forget it. */
void tmp_record_released(struct vk_tex_backend *record);

/* Upscales the colour image (its view given) to out_w x out_h with the depth
 * image and camera record the draw noted this present (both null when
 * none), the jitter pair and the depth-range flag (the camera's depth runs
 * from -1 to 1). Returns the output image's view, or 0 when nothing was
 * upscaled (the present chain then scales spatially; the previous camera is
 * forgotten). No rendering may be open on cb. */
VkImageView tmp_upscale(VkCommandBuffer cb, struct vk_tex_backend *color, VkImageView color_view,
                        struct vk_tex_backend *depth, const tmp_camera *camera, const float jitter[2],
                        uint8_t depth_range, uint32_t out_w, uint32_t out_h);

/* A temporal image: the host image record and one view of the whole image. */
typedef struct tmp_image {
    vk_tex_backend b;
    VkImageView view;
} tmp_image;
/* Keeps the record's image at this format, size and usage: an image that
 * differs goes (once the GPU is done with it) and a new one is made, moved
 * to the general layout, with its view. Creation failure is fatal. */
void tmp_image_keep(tmp_image *record, VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage);

#ifdef __cplusplus
}
static_assert(sizeof(tmp_camera) == TMP_CAMERA_BYTES, "the camera record is 180 bytes");
#endif
