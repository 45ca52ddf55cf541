/*
 * Shortens source paths for messages and ends the process when a checked Vulkan call fails,
 * printing the device-fault report first if the device was lost.
 */
#include "runtime/nvn/vulkan/device/vk_fatal.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/vulkan/device/vk_services.h"

extern "C" {

const char *vk_source_path(const char *file)
{
    // The last "runtime/" or "shared/" component starts the repository path.
    const char *best = nullptr;
    for (const char *root : {"/runtime/", "/shared/"}) {
        for (const char *p = std::strstr(file, root); p; p = std::strstr(p + 1, root))
            if (!best || p > best) best = p;
    }
    // The leading slash is skipped, so "/src/runtime/nvn/a.cpp" gives "runtime/nvn/a.cpp". A path
    // with neither root comes back whole.
    return best ? best + 1 : file;
}

void vk_fatal_call(const char *call, int result, const char *file, int line)
{
    if (result == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
    rt_fatal("FATAL: %s failed: %d (%s:%d)\n", call, result, vk_source_path(file), line);
}

}  // extern "C"
