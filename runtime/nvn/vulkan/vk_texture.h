#pragma once
/* Host textures: what the NVN front end and the render worker call of the
 * texture backend. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The game flushed [address, address + size) of pool memory. */
void backend_pool_written(uint64_t address, uint64_t size);
/* The texture object at `texture` (an nvn_texture) is released: its Vulkan
 * objects go once the submission that last used them has completed. */
void backend_texture_destroyed(uint64_t texture);

#ifdef __cplusplus
}
#endif
