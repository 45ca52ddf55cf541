#pragma once
/* Small services around the device: the AMD RDNA 3 test, the device-fault
 * report after a lost device, the display refresh rate and the validation
 * messenger's callback with its per-message counting. */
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

#ifdef __cplusplus
}
#endif
