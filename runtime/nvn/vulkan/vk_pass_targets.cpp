/* The attachments of a render pass, taken from the targets exec_state
 * holds. */
#include <cstring>

#include "runtime/nvn/vulkan/vk_exec_internal.h"
#include "runtime/nvn/vulkan/vk_pass_internal.h"
#include "runtime/nvn/vulkan/vk_submit.h"
#include "runtime/nvn/vulkan/vkq.h"

namespace {

// Width and height, in pixels, of the render area of a pass opened with no attachments (16 x 16).
constexpr uint32_t kEmptyArea = 16;

// Records the start of rendering through q_vkCmdBeginRendering, so it may be queued for the record
// thread. It marks the executor as inside a pass, saves the current scale into scale_copy and
// zeroes the offset. Callers must set g_pass.scale before calling, because the copy is taken here.
void begin_rendering(const VkRenderingInfo &ri)
{
    q_vkCmdBeginRendering(vk_cmd(), &ri);
    // The next draw binds and sets everything again.
    vk_external_state_changed();
    g_exec_vars.in_pass = 1;
    g_pass.scale_copy[0] = g_pass.scale[0];
    g_pass.scale_copy[1] = g_pass.scale[1];
    g_pass.offset[0] = g_pass.offset[1] = 0.0f;
}

}  // namespace

extern "C" {

void vk_pass_target_stamps(vk_pass_stamps *out) { *out = vk_pass_stamps{}; }

// Resets the pass to an empty one: no attachments, one sample, undefined depth and stencil
// formats, no main target, a 16 x 16 area and a scale of 1. It then begins rendering with that
// area on a single layer.
void vk_pass_open(void)
{
    vk_pass_vars &p = g_pass;
    p.att_count = 0;
    p.samples = 1;
    std::memset(p.color_formats, 0, sizeof p.color_formats);
    p.depth_format = p.stencil_format = VK_FORMAT_UNDEFINED;
    p.main_target = nullptr;
    p.width = p.height = kEmptyArea;
    p.scale[0] = p.scale[1] = 1.0f;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {p.width, p.height}};
    ri.layerCount = 1;
    begin_rendering(ri);
}

void vk_pass_close(void) { q_vkCmdEndRendering(vk_cmd()); }

// Always reports a size of 0 x 0 and returns 0.
int vk_pass_target_size(uint32_t *width, uint32_t *height)
{
    *width = *height = 0;
    return 0;
}

}  // extern "C"
