#pragma once
/* The renderer's fatal stops: a failed Vulkan or allocator call that cannot
 * be continued from prints one line and ends through rt_fatal. */
#include <vulkan/vulkan.h>

#include "runtime/core/dispatch/dispatch.h"

/* The layer's name for rt_fatal: the formatted text as it stands (callers
 * include "FATAL: "), then the stop. */
#define vk_fatal rt_fatal

#ifdef __cplusplus
extern "C" {
#endif

/* "FATAL: %s failed: %d (%s:%d)\n", after the device-fault report when the
 * result is VK_ERROR_DEVICE_LOST. file is shortened to the repository path. */
[[noreturn]] void vk_fatal_call(const char *call, int result, const char *file, int line);
/* The source path from the repository root ("runtime/nvn/vulkan/device/device.cpp"). */
const char *vk_source_path(const char *file);

#ifdef __cplusplus
}
#endif

#define VK_CHECK(call)                                                                                          \
    do {                                                                                                        \
        VkResult vk_check_r_ = (call);                                                                          \
        if (vk_check_r_ != VK_SUCCESS) vk_fatal_call(#call, (int)vk_check_r_, __FILE__, __LINE__);             \
    } while (0)
