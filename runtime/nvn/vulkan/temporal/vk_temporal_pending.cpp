/* Stand-ins for temporal upscaling, frame generation and the DLSS bridge
 * until they land: nothing is upscaled, jittered or generated, no HUD
 * snapshot exists, DLSS is never available. Each later unit deletes its
 * entry here when it lands. */
#include <cstdlib>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"

extern "C" {

VkImageView tmp_upscale(VkCommandBuffer, struct vk_tex_backend *, VkImageView, struct vk_tex_backend *, const void *,
                        const float *, uint8_t, uint32_t, uint32_t)
{
    return VK_NULL_HANDLE;
}
VkImageView tmp_hud_scene_view(uint32_t, uint32_t) { return VK_NULL_HANDLE; }
VkImageView tmp_fg_hudless_target(void) { return VK_NULL_HANDLE; }
int tmp_frame_gen_wanted(void) { return 0; }
void tmp_fg_install(VkSwapchainKHR swapchain, const VkSwapchainCreateInfoKHR *ci, struct vk_swapchain_fns *table)
{
    (void)swapchain;
    (void)ci;
    (void)table;
}
int tmp_enabled(void) { return 0; }
int tmp_fg_active(void) { return 0; }
void tmp_reset_history(void) {}
void tmp_note_target(struct nvn_texture *texture) { (void)texture; }
void tmp_hud_snapshot(struct vk_tex_backend *scene) { (void)scene; }
float tmp_lod_bias(void) { return 0.0f; }

/* Jitter follows the chosen upscaler (forced on, or off for the spatial
 * ones) even before temporal upscaling exists. */
int tmp_jitter_active(void)
{
    auto nonzero = [](const char *name) {
        const char *v = std::getenv(name);
        return v && std::atoi(v) != 0;
    };
    if (nonzero("TAVO_TMP_JIT_FORCE")) return 1;
    const uint32_t id = g_settings.upscaler;
    if (id < SETTINGS_UPSCALER_FSR3 || id > SETTINGS_UPSCALER_FSR4_LITE) return 0;
    return !nonzero("TAVO_TMP_NOJITTER");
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
const char *dlss_status(void) { return "No inicializado; se comprueba al iniciar"; }

}  // extern "C"
