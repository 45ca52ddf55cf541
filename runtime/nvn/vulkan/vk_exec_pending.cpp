/* Executor handlers that wait for their own pieces: draws and compute
 * dispatches. A draw opens the render pass as the real
 * one does and is counted; nothing is drawn. The pieces that land delete
 * their entries here. */
#include "runtime/nvn/vulkan/vk_exec_internal.h"
#include "runtime/nvn/vulkan/vk_pass_internal.h"

namespace {
uint64_t g_draws;
}

extern "C" {

void vk_exec_draw(const nvn_command_record *r, int indexed)
{
    (void)r;
    (void)indexed;
    vk_exec_write_label("draw");
    vk_pass_begin();
    g_draws++;
}

uint64_t vk_draws_total(void) { return g_draws; }

void vk_dispatch(uint32_t x, uint32_t y, uint32_t z)
{
    (void)x;
    (void)y;
    (void)z;
    vk_exec_write_label("compute");
}

}  // extern "C"
