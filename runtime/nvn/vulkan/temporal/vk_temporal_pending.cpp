/* Stand-ins for the upscaler bridges and frame generation until they land:
 * FSR 4, FSR 3.1 and DLSS are never available, nothing is generated. Each
 * later unit deletes its entry here when it lands. */
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"

extern "C" {

VkImageView tmp_fg_hudless_target(void) { return VK_NULL_HANDLE; }
int tmp_frame_gen_wanted(void) { return 0; }
void tmp_fg_install(VkSwapchainKHR swapchain, const VkSwapchainCreateInfoKHR *ci, struct vk_swapchain_fns *table)
{
    (void)swapchain;
    (void)ci;
    (void)table;
}
int tmp_fg_active(void) { return 0; }

/* FSR 4 Lite: not available until its caller exists. */
bool fsr4_available(void) { return false; }
bool fsr4_record(const DispatchDesc *desc)
{
    (void)desc;
    return false;
}

/* FSR 3.1 and frame generation: the library is never loaded. */
bool tmp_ffx_load(void) { return false; }
bool tmp_fsr3_upscale(const tmp_ffx_frame *frame)
{
    (void)frame;
    return false;
}
void tmp_fg_update(const tmp_ffx_frame *frame, bool upscaled)
{
    (void)frame;
    (void)upscaled;
}

/* DLSS: not available on this platform until the bridge exists. */
void dlss_init_early(struct SDL_Window *window) { (void)window; }
uint32_t dlss_instance_exts(const char **out, uint32_t max)
{
    (void)out;
    (void)max;
    return 0;
}
void dlss_validate_adapter(VkPhysicalDevice phys, uint32_t api, uint32_t queue_family)
{
    (void)phys;
    (void)api;
    (void)queue_family;
}
uint32_t dlss_device_requirements(VkPhysicalDevice phys, const char **out, uint32_t max, uint32_t *extra_queues_a,
                                  uint32_t *extra_queues_b)
{
    (void)phys;
    (void)out;
    (void)max;
    *extra_queues_a = 0;
    *extra_queues_b = 0;
    return 0;
}
void dlss_device_created(VkInstance instance, VkPhysicalDevice phys, VkDevice dev, uint32_t queue_family)
{
    (void)instance;
    (void)phys;
    (void)dev;
    (void)queue_family;
}
int dlss_create_surface(struct SDL_Window *window, VkInstance instance, VkPhysicalDevice phys, uint32_t queue_family,
                        VkSurfaceKHR *surface)
{
    (void)window;
    (void)instance;
    (void)phys;
    (void)queue_family;
    (void)surface;
    return 0;
}
PFN_vkVoidFunction dlss_proxy(const char *name)
{
    (void)name;
    return nullptr;
}
int dlss_available(void) { return 0; }
int dlss_evaluate(VkCommandBuffer cb, const struct tmp_image *color, const struct tmp_image *motion,
                  const struct tmp_image *depth, const struct tmp_image *output, const struct tmp_image *reactive,
                  const float jitter[2], int reset, const struct tmp_camera *camera, const double m[16])
{
    (void)cb;
    (void)color;
    (void)motion;
    (void)depth;
    (void)output;
    (void)reactive;
    (void)jitter;
    (void)reset;
    (void)camera;
    (void)m;
    return 0;
}

}  // extern "C"
