/* Stand-ins for what frame presentation owns and has not built yet. Each
 * later unit deletes its entry here when it lands. */
#include "runtime/nvn/vulkan/frame/vk_window.h"

extern "C" {

/* Nothing takes the input script's window shots yet. */
char g_window_shot_request[256];

}  // extern "C"
