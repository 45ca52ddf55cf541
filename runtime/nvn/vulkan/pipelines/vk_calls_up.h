#pragma once
/* What the pipelines call of the executor above them, declared here so
 * that this folder includes nothing above it (defined in exec/): a program
 * reads the integer-texture units of the bound textures. (The eviction
 * forgets the bound state through device/vk_calls_up.h.) */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Integer-texture units of a stage (0 vertex, 1 fragment, 2 geometry) of the
 * executor's texture bindings. */
uint32_t vk_uint_texture_mask(int stage);

#ifdef __cplusplus
}
#endif
