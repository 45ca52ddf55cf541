#pragma once
/* The end of host textures, across the layers that hold them. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The texture object at `texture` (an nvn_texture) is released: its Vulkan
 * objects go once the submission that last used them has completed. The
 * caller frees the texture object itself. */
void backend_texture_destroyed(uint64_t texture);
/* Releases every backend. */
void vk_textures_reset(void);

#ifdef __cplusplus
}
#endif
