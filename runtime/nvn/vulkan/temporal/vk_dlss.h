#pragma once
/* DLSS bridge.
 * Declared ahead of the unit; the body stands in
 * runtime/nvn/vulkan/temporal/vk_temporal_pending.cpp until it lands. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;

void dlss_init_early(struct SDL_Window *window);
uint32_t dlss_instance_exts(const char **out, uint32_t max);
void dlss_validate_adapter(VkPhysicalDevice phys, uint32_t api, uint32_t queue_family);
/* Appends device extension names; returns their count and the two extra
 * queue counts of the main family. */
uint32_t dlss_device_requirements(VkPhysicalDevice phys, const char **out, uint32_t max, uint32_t *extra_queues_a,
                                  uint32_t *extra_queues_b);
void dlss_device_created(VkInstance instance, VkPhysicalDevice phys, VkDevice dev, uint32_t queue_family);
/* 1 when it made a surface of its own in *surface. */
int dlss_create_surface(struct SDL_Window *window, VkInstance instance, VkPhysicalDevice phys, uint32_t queue_family,
                        VkSurfaceKHR *surface);
/* Its replacement of a swapchain or device-wait function, or null. */
PFN_vkVoidFunction dlss_proxy(const char *name);
int dlss_available(void);
/* The bridge's state in words (Spanish), for the options menu. */
const char *dlss_status(void);

#ifdef __cplusplus
}
#endif
