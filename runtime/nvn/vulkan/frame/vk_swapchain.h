#pragma once
/* The swapchain and the frame around it: creation and recreation with the
 * image views, frame begin (acquire, clear, dynamic rendering), suspend and
 * resume around other passes, frame end (submit, present, optional read-back
 * of the presented image).
 * All of it runs on the presenting thread (the queue lock of vk_submit.h
 * serialises its presents with every submission). */
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/device/vk_submit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the swapchain, or replaces it (drain and device wait first when
 * one exists). A zero-size window keeps the old one. */
void vk_swapchain_create(void);

/* Acquires an image, clears it to clear[4] (RGBA) and begins rendering to
 * it. 1 when the frame is open (also on a suboptimal acquire), 0 for a
 * zero-size window, no swapchain or a failed acquire. */
int vk_frame_begin(const float *clear);
/* Ends / begins again (load and store) the open frame's rendering. */
void vk_frame_suspend(void);
void vk_frame_resume(void);
/* Width in the low, height in the high 32 bits. */
uint64_t vk_frame_extent(void);
VkCommandBuffer vk_frame_cmd(void);
/* Ends and presents the open frame; a path saves the presented image. */
void vk_frame_end(const char *png_path);
/* The next frame begin recreates the swapchain. */
void vk_request_swapchain_recreate(void);
/* The crop rectangle of the last presented frame (x, y, w, h in fractions). */
float *vk_shot_crop(void);
/* Presents one opaque black frame when the device exists. */
void backend_clear_window(void);

/* The clear colour of the open frame. */
extern float vk_frame_clear[4];
/* 1 when the window's aspect ratio is more than 0.02 away from 16:9 (defined
 * with the translator, which reads it; written at each swapchain creation). */
extern uint8_t g_wide_box_possible;
/* 1 when FIFO was chosen because of the vsync setting. */
uint8_t vk_vsync_flag(void);
/* The swapchain image index of the open (or last) frame. */
uint32_t vk_frame_image_index(void);

/* ---- the decisions, as pure functions ---- */

/* Minimum + 1, the maximum when one exists and is not above that, never
 * above 8. */
uint32_t vk_sc_image_count(uint32_t min_count, uint32_t max_count);

typedef struct vk_present_inputs {
    const char *env_present; /* TOLVENAR_VK_PRESENT, null when absent */
    int vsync_setting;
    int fps;
    int period_scale;   /* TAVO_FPS_PERIOD_SCALE present */
    int hidden;         /* TOLVENAR_HIDDEN present */
    int vsync_test;     /* TAVO_VSYNC_TEST present */
    int deterministic;
} vk_present_inputs;

typedef struct vk_present_choice {
    VkPresentModeKHR mode; /* what the swapchain gets */
    uint8_t vsync;         /* the V-Sync flag */
    const char *name;      /* the requested name for the log line */
    const char *suffix;
} vk_present_choice;

vk_present_choice vk_present_mode_pick(const vk_present_inputs *in, const VkPresentModeKHR *offered,
                                       uint32_t offered_count);

/* 1 when |w/h - 16/9| > 0.02. */
uint8_t vk_wide_box_for(uint32_t width, uint32_t height);

/* In place: B/R swapped for the BGRA formats (44, 50), alpha 255. */
void vk_readback_fix(uint8_t *pixels, uint64_t count, VkFormat format);

#ifdef __cplusplus
}
#endif
