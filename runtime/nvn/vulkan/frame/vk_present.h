#pragma once
/* Frame presentation: one presented game texture becomes one (or, for
 * V-Sync, several) presented window frames, placed in the window with
 * letterboxing and the scene-aspect widening; the frame counters every
 * subsystem reads (device/vk_frames.h) advance here. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/device/vk_frames.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Presents the nvn_texture at `texture` to the window (one frame, or
 * several for V-Sync repeats), then paces the next frame. */
void backend_present(uint64_t texture);
/* Presents the last presented texture again; before the first present it
 * waits 16 ms instead. */
void backend_represent(void);
/* Drains and waits for the GPU, releases the host textures, resets the
 * executor and forgets the last presented texture. */
void backend_reset(void);
void backend_guest_memory_reset(void);

/* The camera hook: the aspect ratio a camera slot should render with. */
float vk_scene_aspect(float aspect, uint32_t slot);

/* The push-constant record of the present draw (32 bytes). */
typedef struct vk_present_push {
    float a[4];    /* a[0] 1.0 flips the image vertically */
    float crop[4]; /* source rectangle: origin and size in fractions */
} vk_present_push;

struct vk_tex_backend;
/* The present chain: puts the texture's image into the open frame, scaled
 * into the placement (x, y, w, h in window pixels), with the push-constant
 * record. Nothing for a texture without an image or not a colour image. */
void vk_present_draw(VkCommandBuffer cb, struct vk_tex_backend *texture, float x, float y, float w, float h,
                     const vk_present_push *push);
/* Draws the last present again (same view, viewport and record) and
 * restores the full-window viewport; nothing before the first present. */
void vk_present_redraw(VkCommandBuffer cb);

/* ---- the decisions, as pure functions ---- */

typedef struct vk_rect {
    float x, y, w, h;
} vk_rect;

/* Fits a texture of tex_w x tex_h inside the placement with bars when the
 * two aspect ratios differ by more than 2 % (centred); 1 when it did. */
int vk_placement_fit(vk_rect placement, uint32_t tex_w, uint32_t tex_h, vk_rect *out);
/* The scene-aspect probe: the setting is not "original", the window's ratio
 * lies within 4:3 .. 32:9 (each widened by 0.005), differs from 16:9 by
 * more than 0.5 %, and TOLVENAR_NO_SCALE is absent. */
int vk_aspect_probe(int setting_original, double width, double height, int no_scale);
/* Placement at a given aspect ratio: as wide as fits, centred. */
vk_rect vk_place_at_aspect(double width, double height, double aspect);
/* How many times each frame is presented at fps on a hz display: n when
 * hz / fps rounds to n in 2..8 and lies within n * 0.01 of it, else 0. */
int vk_vsync_repeat_count(double hz, int fps);
/* Whether one more repeat fits: the time since the frame's reference plus
 * one display period is at most one game period plus 0.25 ms. */
int vk_vsync_repeat_fits(uint64_t since_ref_ns, double hz, int fps);
/* The scene aspect for the next frames: factor x 16/9, but 0 (the game's
 * own) for a factor of exactly 1 or unless both the probe and the widened
 * scene hold. */
float vk_scene_aspect_next(double factor, int probe, int scene);
/* The size of the source as placed: placement / crop size per side (the
 * placement itself for a crop side of 0 or below), rounded, at most 16384. */
void vk_present_output_size(float place_w, float place_h, const float crop[4], uint32_t *u, uint32_t *s);

#ifdef __cplusplus
}
#endif
