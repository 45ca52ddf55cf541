#pragma once
/* Texture and sampler pools: what the render worker calls of them. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces every texture-pool entry that names `texture` by 0. */
void nvn_pools_forget_texture(uint64_t texture);
/* The target (texture kind) of an nvn_texture; read when a texture-pool
 * entry that named it is overwritten. */
uint32_t nvn_texture_target(uint64_t texture);

#ifdef __cplusplus
}
#endif
