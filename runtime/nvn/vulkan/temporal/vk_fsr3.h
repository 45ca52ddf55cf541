#pragma once
/* FSR 3.1 upscaling and frame generation through the FidelityFX library:
 * what the temporal path calls each frame.
 * Declared ahead of the unit; the bodies stand in
 * runtime/nvn/vulkan/temporal/vk_temporal_pending.cpp until it lands. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tmp_frame;

/* Loads the FidelityFX library once; whether it is loaded. */
int tmp_ffx_load(void);
/* The FSR 3.1 upscale of the frame into the output image (the context made
 * or re-made for the output size); 1 when it was recorded. */
int tmp_fsr3_upscale(const struct tmp_frame *frame);
/* Frame generation's per-frame update, after every tmp_upscale call;
 * upscaled says whether the frame went through an upscaler. */
void tmp_fg_frame(const struct tmp_frame *frame, int upscaled);

#ifdef __cplusplus
}
#endif
