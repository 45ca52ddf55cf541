#pragma once
/* What frame presentation owns and has not built yet: GPU timing and
 * pacing, statistics and metrics, the presentation diagnostics. Declared
 * ahead of their units; bodies stand in
 * runtime/nvn/vulkan/frame/vk_present_pending.cpp until each lands (it then
 * moves the declaration to its own header and deletes the stand-in). */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;
struct vk_tex_backend;

/* GPU milliseconds of the newest completed frame; negative when unknown. */
double vk_native_gpu_ms(void);
/* Frame pacing, once per presented frame. */
void vk_pace_frame(void);
/* The statistics lines and the metrics file, once per presented frame. */
void vk_prof_frame(uint64_t frame, uint64_t present_ns);
void vk_metrics_frame(uint64_t frame, uint64_t now_ns, uint64_t present_ns);
/* 1 when the NVN window's origin is lower-left (the image is flipped). */
uint8_t renderer_origin_lower_left(void);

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
