#pragma once
/* Small services around the device: the AMD RDNA 3 test, the device-fault
 * report after a lost device, the display refresh rate, the validation
 * messenger's callback with its per-message counting, the D24S8 format
 * choice, PNG files for every part that saves images and the exit work of
 * other components. */
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

int vk_amd_rdna3(void);
/* The same test on explicit ids. */
int vk_amd_rdna3_ids(uint32_t vendor, uint32_t device_id);

/* Called right after a call returned VK_ERROR_DEVICE_LOST; only the first
 * call reports, and only when the device has the fault extension on.
 * Returns the number of calls so far. */
uint32_t vk_device_fault_report(void);
/* The report itself, through the given query function (the first call of
 * the process prints; the counter is the caller's). */
void vk_device_fault_report_run(VkDevice dev, PFN_vkGetDeviceFaultInfoEXT query);

float vk_display_hz(void);
float vk_display_hz_cached(void);

VKAPI_ATTR VkBool32 VKAPI_CALL vk_validation_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT types,
                                                      const VkDebugUtilsMessengerCallbackDataEXT *data, void *user);
/* Validation-type messages so far that are not only about something the
 * layer is too old to know (VK_COMPAT_NEWER_THAN_LAYER). */
uint64_t vk_validation_unexpected(void);
/* Whether a message only reports one of those. */
int vk_validation_known_gap(const char *message);

/* The Vulkan format of NVN's depth24-stencil8 (decided once). */
VkFormat vk_depth24_stencil8(void);
/* The choice for D24S8 given the device's optimal-tiling features of
 * D24_UNORM_S8_UINT and TOLVENAR_VK_D24 (null when unset). */
VkFormat vk_d24s8_choice(VkFormatFeatureFlags d24_features, const char *env_d24);

/* 8-bit RGBA pixels, stride width * 4, as a PNG. 1 when written. */
int vk_save_png(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height);

/* Work of other components for the exit the window's exit handler makes,
 * run once the GPU is drained (and while nothing else may submit), before
 * the streams are flushed: at most eight functions, the latest added first,
 * as the C library runs its exit functions. */
void ui_exit_work_add(void (*work)(void));
/* Runs that work (the exit handler, once). */
void ui_exit_work_run(void);

#ifdef __cplusplus
}
#endif
