/* Stand-ins for the temporal upscaler's calls of the present chain until
 * temporal upscaling lands: nothing is upscaled, no HUD snapshot exists. */
#include "runtime/nvn/vulkan/vk_temporal.h"

extern "C" {

__attribute__((weak)) VkImageView tmp_upscale(VkCommandBuffer, struct vk_tex_backend *, VkImageView,
                                              struct vk_tex_backend *, const void *, const float *, uint8_t,
                                              uint32_t, uint32_t)
{
    return VK_NULL_HANDLE;
}

__attribute__((weak)) VkImageView tmp_hud_scene_view(uint32_t, uint32_t) { return VK_NULL_HANDLE; }

}  // extern "C"
