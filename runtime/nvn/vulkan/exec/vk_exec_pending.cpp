/* Stand-ins for the executor hooks that are not built yet: feedback counting
 * and snapshots, the image-write watch, page write tracking and the frame lag
 * switch. Each later unit deletes its entry here when it lands. */
#include <atomic>

#include "runtime/nvn/vulkan/exec/vk_exec.h"

extern "C" {

void vk_feedback_write_boundary(void) {}
void vk_feedback_snapshots_forget(struct nvn_texture *texture) { (void)texture; }
void vk_watch(VkImage image, const char *label)
{
    (void)image;
    (void)label;
}
/* Page write tracking is not available: every range reads as changed. */
int vk_pages_changed(uint64_t address, uint64_t size, uint32_t cookie, uint32_t *new_cookie)
{
    (void)address;
    (void)size;
    (void)cookie;
    (void)new_cookie;
    return -1;
}

/* No framebuffer snapshot statistics yet: nothing to print. */
void vk_fbstats_print(void) {}

static std::atomic<uint8_t> g_frame_lag_mode{0};
uint8_t vk_frame_lag(void) { return g_frame_lag_mode.load(); }
void vk_set_frame_lag(uint8_t on) { g_frame_lag_mode.store(on); }

}  // extern "C"
