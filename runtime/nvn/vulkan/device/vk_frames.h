#pragma once
/* The frame facts every layer reads: the present count and the renderer's
 * frame counter (the presenter advances both), the debug-frame and
 * profiled-frame switches, whether the window frame is open, and the
 * one-frame-lag mode. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frames presented so far. */
uint64_t renderer_present_count(void);
/* The renderer's frame counter (advances with the present count). */
uint64_t vk_frame_counter(void);
/* The presenting thread, once per presented frame: advances the frame
 * counter, then the present count; the new present count. */
uint64_t vk_frames_presented(void);

/* Exported: 1 while the current frame is a debug frame / a profiled frame. */
extern uint8_t g_debug_frame;
extern uint8_t g_gpuprof_frame;

/* Whether the presenter's window frame is open now (its rendering begun on
 * the swapchain image); the swapchain sets it. Presenting thread. */
int vk_frame_open(void);
void vk_frame_open_set(int open);

/* One-frame-lag mode: stored by the queue, read by the transient ring. */
void vk_set_frame_lag(uint8_t on);
uint8_t vk_frame_lag(void);

#ifdef __cplusplus
}
#endif
