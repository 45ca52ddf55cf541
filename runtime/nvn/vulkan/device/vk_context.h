#pragma once
/* The one Vulkan context of the renderer and the device bring-up around it. */
#include <stdint.h>

#include <vk_mem_alloc.h>

#include "shared/vk_compat.h"
#include "shared/vk_probe.h"

struct SDL_Window;

#ifdef __cplusplus
extern "C" {
#endif

#define VK_MAX_SWAPCHAIN_IMAGES 8

/* Written only during device bring-up (and by the swapchain code for the
 * swapchain fields); read by the whole renderer once the window is ready. */
typedef struct vk_context {
    uint32_t api;          /* the active API version (the route's after selection) */
    uint32_t instance_api; /* what the instance was created with */
    uint8_t pipeline_cache_control;
    /* Core entry points on the 1.3/1.4 routes, the KHR forms on the 1.2 route. */
    PFN_vkCmdBeginRendering begin_rendering;
    PFN_vkCmdEndRendering end_rendering;
    PFN_vkCmdPipelineBarrier2 pipeline_barrier2;
    PFN_vkQueueSubmit2 queue_submit2;
    PFN_vkCmdWriteTimestamp2 write_timestamp2;
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice dev;
    VkQueue queue; /* graphics, compute, transfer and present */
    uint32_t queue_family;
    uint32_t adapter_index;
    VmaAllocator vma;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    VkPhysicalDeviceDriverProperties driver_props;
    VkPipelineCache pcache;
    VkSemaphore timeline;
    VkCommandPool pool;
    uint8_t custom_border_color;
    uint8_t vertex_attribute_divisor;
    uint8_t external_memory_host;
    uint8_t robustness2;
    uint8_t logic_op;
    uint8_t occlusion_precise; /* occlusion queries count exact samples */
    uint8_t sampler_minmax;
    uint8_t sampler_anisotropy;
    uint8_t attachment_feedback_loop;
    uint8_t dynamic_rendering_local_read;
    uint8_t pipeline_libraries;
    /* Frame-generation queues: present, acquire, compute. */
    VkQueue fg_queue[3];
    int32_t fg_family[3];
    uint32_t fg_index[3];
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    VkFormat sc_format;
    uint32_t sc_width, sc_height, sc_count;
    VkImage sc_images[VK_MAX_SWAPCHAIN_IMAGES];
    VkImageView sc_views[VK_MAX_SWAPCHAIN_IMAGES];
} vk_context;

extern vk_context g_vk;
extern uint8_t device_fault_on;
extern uint8_t fsr4_device_ok;
extern vk_adapter_info *g_vk_adapters;
extern uint32_t g_vk_adapter_count;

/* Every swapchain call and every device wait of the renderer goes through
 * this table, so that a presentation layer can put its own functions in. */
typedef struct vk_swapchain_fns {
    PFN_vkCreateSwapchainKHR sc_create;
    PFN_vkDestroySwapchainKHR sc_destroy;
    PFN_vkGetSwapchainImagesKHR sc_get_images;
    PFN_vkAcquireNextImageKHR sc_acquire;
    PFN_vkQueuePresentKHR sc_present;
    PFN_vkDeviceWaitIdle device_wait_idle;
} vk_swapchain_fns;
extern vk_swapchain_fns g_vk_sc;

void ui_window_init(void);
struct SDL_Window *ui_window(void);
/* 1 once ui_window_init has finished (any thread may ask). */
int ui_device_up(void);
/* Set once ui_window_init has returned (the window loop publishes it). */
void ui_window_ready_set(void);
/* Waits until the window loop has brought the window and device up. */
void backend_init(void);
/* 1 once backend_init has been asked for (the window loop may wait for it). */
int ui_window_wanted(void);

#ifdef __cplusplus
}
#endif
