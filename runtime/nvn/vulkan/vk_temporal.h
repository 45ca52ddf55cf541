#pragma once
/* Temporal upscaling and frame generation.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

/* Whether frame generation's extra queues are wanted. */
int tmp_frame_gen_wanted(void);
/* Whether the upscaler jitters the camera. */
int tmp_jitter_active(void);
/* The mip LOD bias sampler creation adds for the temporal upscaler. */
float tmp_lod_bias(void);

#ifdef __cplusplus
}
#endif
