/* A preloaded library that notes the process's CPU time at every
 * vkQueuePresentKHR, for the frame benchmarks that compare a whole program
 * with a bare one: LD_PRELOAD it into both and set TAVO_FRAME_CLOCK to a
 * file; each present appends one line "<cpu ns> <monotonic ns>" with one
 * write (the programs may end with _exit, so nothing waits for an exit
 * hook). The CPU time is the process's: every thread, the driver's too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

static int g_fd = -2;

static unsigned long long ns_of(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

static void note(void)
{
    if (g_fd == -2) {
        const char *path = getenv("TAVO_FRAME_CLOCK");
        g_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (g_fd < 0) return;
    char line[64];
    const int n = snprintf(line, sizeof line, "%llu %llu\n", ns_of(CLOCK_PROCESS_CPUTIME_ID), ns_of(CLOCK_MONOTONIC));
    if (write(g_fd, line, (size_t)n) != n) g_fd = -1;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR *info)
{
    static PFN_vkQueuePresentKHR next;
    if (!next) next = (PFN_vkQueuePresentKHR)dlsym(RTLD_NEXT, "vkQueuePresentKHR");
    note();
    return next ? next(queue, info) : VK_ERROR_INITIALIZATION_FAILED;
}
