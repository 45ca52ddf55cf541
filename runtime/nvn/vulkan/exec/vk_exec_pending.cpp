/* Stand-ins for the executor hooks that are not built yet: feedback counting and
 * snapshots. Each later unit deletes its entry here when it lands. */
#include "runtime/nvn/vulkan/exec/vk_exec.h"

extern "C" {

void vk_feedback_write_boundary(void) {}
void vk_feedback_snapshots_forget(struct nvn_texture *texture) { (void)texture; }
}  // extern "C"
