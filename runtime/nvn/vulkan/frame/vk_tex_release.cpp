/* A texture's end reaches every layer that holds it: the executor drops
 * its bindings, and once the record has no holder left the copy aliases
 * and the temporal notes forget it before the textures free it. */
#include "runtime/nvn/vulkan/frame/vk_tex_release.h"

#include <cstdio>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/draw/vk_draw_temporal.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

extern "C" void backend_texture_destroyed(uint64_t handle)
{
    nvn_texture *texture = reinterpret_cast<nvn_texture *>(handle);
    if (!texture) return;
    vk_texture_gone(texture);
    vk_tex_backend *b = vk_tex_backend_detach(texture);
    if (!b) return;
    vk_alias_texture_destroyed(texture);
    // The temporal notes hold the record across draws: they forget it first.
    tmp_record_released(b);
    vk_temporal_record_released(b);
    vk_tex_backend_free(texture, b);
}

extern "C" void vk_textures_reset(void)
{
    vk_alias_reset();
    const uint32_t n = vk_tex_live_count();
    while (nvn_texture *t = vk_tex_live_last()) backend_texture_destroyed(reinterpret_cast<uint64_t>(t));
    vk_collect_dead();
    std::fprintf(stderr, "[vk] reboot: %d textures released\n", (int)n);
}
