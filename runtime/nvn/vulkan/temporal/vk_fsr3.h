#pragma once
/* FSR 3.1 upscaling (upscaler id 3, and id 4 without DLSS) and FSR 3 frame
 * generation through AMD's FidelityFX library for Vulkan,
 * "amd_fidelityfx_vk.so", loaded on first need from where ffx_library_find
 * (shared/upscaler_libs.h) finds it, and never unloaded. A missing library or a
 * failed upscale context turns FSR 3.1 off for the run (the present chain
 * then scales spatially); a failed dispatch, configuration or frame
 * preparation costs only its frame (logged at most five times each).
 *
 * The per-frame calls run on the presenting thread after vkq_drain; the
 * installation runs where the first swapchain is made. Device waits go
 * through the queue lock. */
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

/* Loads the library once ("[tmp] FidelityFX API loaded (FSR 3.1)" or the
 * reason); whether it is loaded and FSR 3.1 has not failed. */
bool tmp_ffx_load(void);

/* Upscales the frame into its output image with the FSR 3.1 context for the
 * output size (made, or made again for a new size, first). False when FSR
 * 3.1 is off or the dispatch failed; the frame then counts as not
 * upscaled. */
bool tmp_fsr3_upscale(const tmp_ffx_frame *frame);

/* Frame generation's per-frame update, at the end of every temporal frame
 * (frame may be null when nothing was upscaled). Nothing unless the
 * frame-generation swapchain is installed. */
void tmp_fg_update(const tmp_ffx_frame *frame, bool upscaled);

/* Whether device bring-up reserves the three frame-generation queues. */
bool tmp_frame_gen_wanted(void);

/* Called once, right after the first swapchain was made with the ordinary
 * functions, with the pointer to the renderer's swapchain handle. On true
 * the library's swapchain is in *swapchain and the five out-values are the
 * functions every later swapchain operation goes through. On false the
 * ordinary functions stay; when the library had already taken the
 * swapchain, *swapchain no longer names a usable one (the caller makes a
 * new one). */
bool tmp_fg_install(VkSwapchainKHR *swapchain, const VkSwapchainCreateInfoKHR *ci, PFN_vkCreateSwapchainKHR *create,
                    PFN_vkDestroySwapchainKHR *destroy, PFN_vkGetSwapchainImagesKHR *get_images,
                    PFN_vkAcquireNextImageKHR *acquire, PFN_vkQueuePresentKHR *present);

/* The frame-generation swapchain is installed (no V-Sync repeats then). */
bool tmp_fg_active(void);

/* The image the present chain draws this frame into without its HUD, or
 * null when frame generation wants none this frame. */
VkImageView tmp_fg_hudless_target(void);

/* Drains the recording queue and updates frame generation for a frame that
 * was not upscaled. Exported for the game-code library. */
void tmp_fg_idle(VkCommandBuffer cb);

#ifdef __cplusplus
}
#endif
