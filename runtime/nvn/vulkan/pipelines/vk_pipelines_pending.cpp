/* Stand-ins for the pipeline road's units that are not built yet: the
 * program table's integer texture units. Each later unit deletes its entry
 * here when it lands. */
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

extern "C" {

/* No unit is known to sample integers until the program table tracks it. */
uint32_t vk_uint_texture_mask(int stage)
{
    (void)stage;
    return 0;
}

}  // extern "C"
