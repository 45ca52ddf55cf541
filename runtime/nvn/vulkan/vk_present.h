#pragma once
/* Frame presentation: what the render worker calls of it. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Presents the nvn_texture at `texture` to the window (one frame, or
 * several for V-Sync repeats), then paces the next frame. */
void backend_present(uint64_t texture);

/* Frames presented so far. */
uint64_t renderer_present_count(void);
/* The renderer's frame counter. */
uint64_t vk_frame_counter(void);

#ifdef __cplusplus
}
#endif
