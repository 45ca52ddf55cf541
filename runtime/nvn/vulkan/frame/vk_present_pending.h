#pragma once
/* What frame presentation calls of components that are not built yet.
 * Declared ahead of their units; weak bodies stand in
 * runtime/nvn/vulkan/vk_present_pending.cpp until each lands (it then
 * moves the declaration to its own header and deletes the stand-in). */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;
struct vk_tex_backend;

/* Pipeline prewarm: holds the present while this frame's pipeline builds
 * finish; 1 when it held. */
uint8_t vk_prewarm_hold(uint64_t draws_since_present);
/* GPU milliseconds of the newest completed frame; negative when unknown. */
double vk_native_gpu_ms(void);
/* Frame pacing, once per presented frame. */
void vk_pace_frame(void);
/* The statistics lines and the metrics file, once per presented frame. */
void vk_prof_frame(uint64_t frame, uint64_t present_ns);
void vk_metrics_frame(uint64_t frame, uint64_t now_ns, uint64_t present_ns);
/* 1 when the NVN window's origin is lower-left (the image is flipped). */
uint8_t renderer_origin_lower_left(void);
/* Whether a movie plays. */
bool tavo_movie_playing(void);

/* The options menu's share of the frame. */
void menu_test_open(void);
void menu_fps_tick(uint64_t now_ns);
void menu_render(VkCommandBuffer cb, uint32_t width, uint32_t height);

/* Game hooks of the present. */
void widescreen_frame_end(uint64_t present);
float *widescreen_present_crop(uint64_t present, uint64_t unused, float *out);
double widescreen_set_factor(double factor);
void warp_frame(uint64_t present);
void reboot_test_frame(uint64_t present);
void save_editor_frame(void);

/* Frame generation's HUD-less target view, null when none. */
VkImageView tmp_fg_hudless_target(void);

/* The presentation diagnostics, at their steps of the present:
 * trace, memory watch and test hitch (first); duplicate check and raw
 * recorder (once the image is known); hitch log; present statistics (after
 * the frame ends); the interval file (flush on screenshot and window-shot
 * frames); the slow-frame delay; screenshots, debug frames, GPU-profile
 * triggers and the FPS report (last). */
void vk_pdiag_enter(struct nvn_texture *texture, uint64_t present, uint64_t draws_since_present);
void vk_pdiag_image(struct vk_tex_backend *image, uint64_t present);
void vk_pdiag_hitch(uint64_t present);
void vk_pdiag_stats(void);
void vk_pdiag_interval(uint64_t frame, int flush);
void vk_pdiag_slow(uint64_t frame);
void vk_pdiag_tail(struct nvn_texture *texture, uint64_t frame);

#ifdef __cplusplus
}
#endif
