#pragma once
/* FSR 3.1 upscaling and frame generation through the FidelityFX library:
 * what the temporal path calls each frame.
 * Declared ahead of the unit; the bodies stand in
 * runtime/nvn/vulkan/temporal/vk_temporal_pending.cpp until it lands. */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_tex_backend;

/* One frame's temporal inputs as FSR 3.1 and frame generation read them;
 * every image is in the general layout. */
typedef struct tmp_ffx_frame {
    VkCommandBuffer cb; /* recording, no render pass open */
    struct vk_tex_backend *color, *depth, *motion; /* render size */
    struct vk_tex_backend *reactive;               /* render size; null: none */
    struct vk_tex_backend *output;                 /* output size */
    uint32_t render_w, render_h, out_w, out_h;
    float jitter[2];    /* pixels, after the sign switches */
    float frame_ms;     /* 1 to 100 */
    uint8_t reset;      /* the history is discarded */
    const void *camera; /* the 180-byte camera record */
} tmp_ffx_frame;

/* Loads the FidelityFX library once; whether it is loaded. */
bool tmp_ffx_load(void);
/* The FSR 3.1 upscale of the frame into its output image; true when it was
 * recorded. */
bool tmp_fsr3_upscale(const tmp_ffx_frame *frame);
/* Frame generation's per-frame update, after every tmp_upscale call. */
void tmp_fg_update(const tmp_ffx_frame *frame, bool upscaled);

#ifdef __cplusplus
}
#endif
