/* Copies of the command stream: buffer to buffer on the host once the GPU
 * is idle. Every host write into guest memory is range-checked and bumps
 * the guest memory generation, so that copies of guest data cached for the
 * GPU are taken again. */
#include <cstring>

#include "runtime/nvn/vulkan/vk_exec_internal.h"
#include "runtime/nvn/vulkan/vk_submit.h"

extern "C" {

void vk_exec_copy_buffer(const nvn_command_record *r)
{
    const uint64_t src = r->x[0], dst = r->x[1], size = r->x[2];
    if (!size) return;
    if (!vk_exec_guest_range(src, size, 0) || !vk_exec_guest_range(dst, size, 0)) {
        vkx::once("[vk] buffer copy outside guest memory skipped\n");
        return;
    }
    vk_wait_reason = "buffer -> buffer copy";
    renderer_flush();
    vk_watch_mem("buffer copy", dst, size);
    std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), size);
    vk_gmem_generation_bump();
}

}  // extern "C"
