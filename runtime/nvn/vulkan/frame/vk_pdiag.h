#pragma once
/* Presentation diagnostics: developer tools that watch what reaches the
 * window, each called by backend_present at its step and each off unless
 * its environment variable asks for it (only the FPS report always runs).
 * Every variable is read once. All of it runs on the presenting thread;
 * the exported debug flags are bytes other threads read without locks. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;
struct vk_tex_backend;

/* First step: present trace, memory watch and test hitch for present
 * count `present`. */
void vk_pdiag_enter(struct nvn_texture *texture, uint64_t present, uint64_t draws_since_present);
/* Once the presented image is known: duplicate check and raw recorder. */
void vk_pdiag_image(struct vk_tex_backend *image, uint64_t present);
/* The hitch log. */
void vk_pdiag_hitch(uint64_t present);
/* Present statistics, after the frame ended. */
void vk_pdiag_stats(void);
/* The interval file's line for `frame`; flush on screenshot and window-shot
 * frames (and every 30 frames). */
void vk_pdiag_interval(uint64_t frame, int flush);
/* The artificial slow-frame delay. */
void vk_pdiag_slow(uint64_t frame);
/* Last step: screenshots of the presented texture, debug frames, GPU-profile
 * triggers, the FPS report with the pipeline-cache auto-save check. */
void vk_pdiag_tail(struct nvn_texture *texture, uint64_t frame);

#ifdef __cplusplus
}
#endif
