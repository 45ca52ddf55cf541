#pragma once
// Internals of the block-linear conversions, for tests and benchmarks: the
// split of an image into parts and the choice of who runs them.
#include <stdint.h>

enum tegra_split_mode {
    TEGRA_SPLIT_AUTO = 0,   // what tegra_swizzle/tegra_deswizzle do: the helpers
    TEGRA_SPLIT_CALLER = 1, // everything on the calling thread
    TEGRA_SPLIT_SPAWN = 2,  // a new thread per part but part 0, joined in order
    TEGRA_SPLIT_POOL = 3,   // the persistent helpers (the caller alone while
                            // another caller owns them)
};

struct tegra_convert_stats {
    int parts;   // parts the rows were split into (1, 4 or 8)
    int threads; // parts that ran on another thread than the caller
};

// Parts an image of these dimensions is split into: 1 below 512 KiB, 4 below
// 2 MiB, else 8; 1 when there are fewer block rows than parts.
int tegra_split_parts(uint32_t width_blocks, uint32_t height_blocks, uint32_t depth,
                      uint32_t bytes_per_block);

// The conversion behind both directions. Bit k (k >= 1) of fail_mask stands
// for a thread that failed to start: with SPAWN part k's thread (the caller
// then runs part k), with POOL helper k-1 (the others take its parts).
tegra_convert_stats tegra_convert(bool to_linear, const void *src, void *dst, uint32_t width_blocks,
                                  uint32_t height_blocks, uint32_t depth, uint32_t bytes_per_block,
                                  int32_t block_height_log2, int32_t block_depth_log2,
                                  tegra_split_mode mode, uint32_t fail_mask);
