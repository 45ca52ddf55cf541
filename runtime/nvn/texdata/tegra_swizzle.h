#pragma once
/* Conversions between the Tegra block-linear layout and tightly packed linear
 * data, and a roughness measure that tells a plausible block height from a
 * wrong one. */
#include <stdint.h>

#include "runtime/nvn/texdata/tegra_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block-linear bytes at src to packed linear rows at dst (row pitch
 * width_blocks * bytes_per_block, slice pitch row pitch * height_blocks).
 * Nothing is converted when a size is 0 or a block height or depth lies
 * outside 0..TEGRA_BLOCK_LOG2_MAX. Large images are split over threads. */
NVN_EXPORT void tegra_deswizzle(const void *src, void *dst, uint32_t width_blocks,
                                uint32_t height_blocks, uint32_t depth,
                                uint32_t bytes_per_block, int32_t block_height_log2,
                                int32_t block_depth_log2);
/* The other direction: packed linear rows at src into block-linear dst. Bytes
 * of dst that pad the GOBs beyond the image are left unchanged. */
NVN_EXPORT void tegra_swizzle(const void *src, void *dst, uint32_t width_blocks,
                              uint32_t height_blocks, uint32_t depth,
                              uint32_t bytes_per_block, int32_t block_height_log2,
                              int32_t block_depth_log2);

/* Mean absolute difference between vertically adjacent bytes (the first
 * min(bytes per block, 4) of each block) of one slice deswizzled with this
 * block height; -1.0 when it cannot be measured. */
NVN_EXPORT double tegra_layout_roughness(const void *data, uint64_t length,
                                         uint32_t width_blocks, uint32_t rows,
                                         uint32_t bytes_per_block,
                                         int32_t block_height_log2);

#ifdef __cplusplus
}
#endif
