#pragma once
/* What the draw execution leaves for temporal upscaling: the frame's
 * jitter, the camera it found in the game's constant buffers with the depth
 * target it was drawn with, and the depth-range flag. The present chain
 * reads the note once per present. Executor thread. */
#include <stdint.h>

#include "runtime/nvn/vulkan/temporal/vk_temporal.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vk_tex_backend;

/* The camera of a frame with the depth target it was found on. */
typedef struct vk_temporal_capture {
    tmp_camera camera;
    struct vk_tex_backend *depth;
} vk_temporal_capture;

typedef struct vk_temporal_note {
    uint8_t valid;    /* a camera was found in `present` */
    uint64_t present; /* renderer_present_count when it was found */
    const vk_temporal_capture *capture;
    float jitter[2];     /* the present's jitter (tmp_jitter) */
    uint8_t depth_range; /* the camera's depth runs from -1 to 1 */
} vk_temporal_note;

const vk_temporal_note *vk_temporal_note_get(void);
/* The note's depth record and camera when it is valid for this present,
 * else null (both). */
void vk_temporal_note_inputs(struct vk_tex_backend **depth, const tmp_camera **camera);
/* A host image record is released: the note forgets it. */
void vk_temporal_record_released(struct vk_tex_backend *record);

#ifdef __cplusplus
}
#endif
