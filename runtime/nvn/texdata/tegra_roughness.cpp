/*
 * Scores how smooth a block-linear 2D image looks once deswizzled with a given block height. The
 * score is the mean absolute difference between vertically adjacent blocks, over each block's
 * first bytes, up to four. A lower score means neighbouring rows agree more. -1 marks invalid
 * input or a failed allocation.
 */
#include <cstdlib>

#include "runtime/nvn/texdata/tegra_swizzle.h"

extern "C" double tegra_layout_roughness(const void *data, uint64_t length, uint32_t width_blocks,
                                         uint32_t rows, uint32_t bytes_per_block,
                                         int32_t block_height_log2)
{
    // With fewer than two rows there is no pair to compare.
    if (!data || bytes_per_block == 0 || width_blocks == 0 || rows < 2)
        return -1.0;
    const uint64_t needed = tegra_block_linear_size(width_blocks, rows, 1, bytes_per_block,
                                                    block_height_log2, 0);
    // The source must hold the whole padded block-linear image that the deswizzle reads.
    if (needed == 0 || needed == UINT64_MAX || length < needed)
        return -1.0;
    const uint64_t row_bytes = uint64_t(width_blocks) * bytes_per_block;
    const uint64_t linear_bytes = row_bytes * rows;
    if (linear_bytes > SIZE_MAX)
        return -1.0;
    auto *linear = static_cast<uint8_t *>(std::malloc(size_t(linear_bytes)));
    if (!linear)
        return -1.0;
    tegra_deswizzle(data, linear, width_blocks, rows, 1, bytes_per_block, block_height_log2, 0);
    // A 16-byte block compares only its first 4 bytes.
    const uint32_t compared = bytes_per_block < 4 ? bytes_per_block : 4;
    uint64_t sum = 0, count = 0;
    for (uint32_t y = 0; y + 1 < rows; y++) {
        const uint8_t *a = linear + row_bytes * y;
        const uint8_t *b = a + row_bytes;
        for (uint64_t x = 0; x < row_bytes; x += bytes_per_block)
            for (uint32_t c = 0; c < compared; c++) {
                const int d = int(a[x + c]) - int(b[x + c]);
                sum += uint64_t(d < 0 ? -d : d);
            }
        // Each row pair adds width_blocks x compared differences: 3 rows of 10 four-byte blocks
        // give 2 x 40 = 80.
        count += uint64_t(width_blocks) * compared;
    }
    std::free(linear);
    return count ? double(sum) / double(count) : -1.0;
}
