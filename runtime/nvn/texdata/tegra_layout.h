#pragma once
/* Tegra block-linear layouts: block height and depth choice, per-level geometry
 * and layer and total sizes.
 *
 * A GOB is 64 bytes by 8 rows (512 bytes); a block is 2^h GOBs high and 2^d
 * GOBs deep; blocks are laid out row by row, then slab by slab. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn/texdata/nvn_formats.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TEGRA_GOB_BYTES 512u
#define TEGRA_GOB_WIDTH 64u /* bytes */
#define TEGRA_GOB_ROWS 8u
/* Largest block height or depth (log2 of GOBs) the hardware uses. Larger
 * values are refused: they describe no real layout. */
#define TEGRA_BLOCK_LOG2_MAX 5

/* The layout of one texture (40 bytes). */
typedef struct tegra_layout {
    uint32_t width;  /* texels */
    uint32_t height; /* texels */
    uint32_t depth;  /* texels; 1 for non-volume textures */
    uint32_t layers; /* 0 counts as 1 */
    uint32_t levels;
    uint32_t zero;
    const nvn_format_entry *format; /* null reads as the default row */
    /* GOBs; values outside 0..TEGRA_BLOCK_LOG2_MAX read as the nearest one */
    int32_t block_height_log2;
    int32_t block_depth_log2;
} tegra_layout;

/* One mip level of a layout (40 bytes). */
typedef struct tegra_level_desc {
    uint64_t offset; /* bytes from the start of a layer */
    uint32_t width;  /* texels, at least 1 */
    uint32_t height;
    uint32_t depth;
    uint32_t width_blocks; /* blocks of the format */
    uint32_t height_blocks;
    int32_t block_height_log2; /* used by this level */
    int32_t block_depth_log2;
    uint32_t zero;
} tegra_level_desc;

/* The block height (log2 of GOBs) a texture of this height gets by default. */
NVN_EXPORT int32_t tegra_default_block_height_log2(uint32_t height);
/* Chooses the layout's block height and depth from its size and format;
 * TAVO_BH_TEST ("<width>x<height>:<block height>") forces the block height
 * of 2D layouts of exactly that size. */
NVN_EXPORT void tegra_layout_init(tegra_layout *layout);
/* Fills *out with the description of one level and returns out. */
NVN_EXPORT tegra_level_desc *tegra_level(tegra_level_desc *out, const tegra_layout *layout,
                                         uint32_t level);
/* Bytes of one layer: all levels, aligned when the texture has 2+ layers.
 * Sizes that do not fit 64 bits saturate at UINT64_MAX. */
NVN_EXPORT uint64_t tegra_layer_size(const tegra_layout *layout);
/* Layer size times the layer count (0 counts as 1). */
NVN_EXPORT uint64_t tegra_total_size(const tegra_layout *layout);

/* Bytes of one slab-aligned block-linear image of these dimensions (what
 * tegra_deswizzle reads and tegra_swizzle writes); 0 for invalid arguments,
 * UINT64_MAX when it does not fit 64 bits. */
NVN_EXPORT uint64_t tegra_block_linear_size(uint32_t width_blocks, uint32_t height_blocks,
                                            uint32_t depth, uint32_t bytes_per_block,
                                            int32_t block_height_log2,
                                            int32_t block_depth_log2);

#ifdef __cplusplus
}
#endif
