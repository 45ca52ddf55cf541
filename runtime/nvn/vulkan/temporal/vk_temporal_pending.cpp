/* Stand-ins for temporal upscaling until it lands: nothing is upscaled or
 * jittered, no HUD snapshot or temporal image exists. Each later unit
 * deletes its entry here when it lands. */
#include <cstdlib>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"

extern "C" {

VkImageView tmp_upscale(VkCommandBuffer, struct vk_tex_backend *, VkImageView, struct vk_tex_backend *, const void *,
                        const float *, uint8_t, uint32_t, uint32_t)
{
    return VK_NULL_HANDLE;
}
VkImageView tmp_hud_scene_view(uint32_t, uint32_t) { return VK_NULL_HANDLE; }
int tmp_enabled(void) { return 0; }
void tmp_reset_history(void) {}
void tmp_note_target(struct nvn_texture *texture) { (void)texture; }
void tmp_hud_snapshot(struct vk_tex_backend *scene) { (void)scene; }
/* No temporal image is made yet: the record keeps no image and no view. */
void tmp_image_keep(tmp_image *record, VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage)
{
    (void)record;
    (void)format;
    (void)width;
    (void)height;
    (void)usage;
}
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

}  // extern "C"
