#pragma once
// The block-linear reference of the layout tests: one byte at a time,
// straight from the GOB description, written independently of the runtime.
#include <cstdint>
#include <vector>

namespace tegra_ref {

struct image_dims {
    uint32_t wb, hb, depth, bpb;
    int32_t bh, bd;
};

inline uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Bytes of a block-linear image: whole blocks of 2^bh x 2^bd GOBs.
inline uint64_t ref_size(const image_dims &d)
{
    const uint64_t gob_cols = div_up(uint64_t(d.wb) * d.bpb, 64);
    const uint64_t block_rows = div_up(d.hb, 8ull << d.bh);
    const uint64_t slabs = div_up(d.depth, 1ull << d.bd);
    return gob_cols * block_rows * slabs * (512ull << (d.bh + d.bd));
}

// Where byte x of row y of slice z lies: GOBs of 64 bytes x 8 rows; blocks of
// 2^bh GOBs high and 2^bd GOBs deep, GOBs ordered row first within a block;
// blocks row by row, then slab by slab.
inline uint64_t ref_offset(const image_dims &d, uint64_t x, uint32_t y, uint32_t z)
{
    const uint64_t gob_cols = div_up(uint64_t(d.wb) * d.bpb, 64);
    const uint64_t block_rows = div_up(d.hb, 8ull << d.bh);
    const uint64_t gob_x = x / 64, gob_y = y / 8;
    const uint64_t block = gob_x + gob_cols * ((gob_y >> d.bh) + block_rows * (z >> d.bd));
    const uint64_t gob_in_block = (gob_y & ((1u << d.bh) - 1)) + (uint64_t(z & ((1u << d.bd) - 1)) << d.bh);
    const uint64_t bx = x % 64, by = y % 8;
    const uint64_t in_gob = (bx / 32) * 256 + (by / 2) * 64 + ((bx / 16) % 2) * 32 + (by % 2) * 16 + bx % 16;
    return block * (512ull << (d.bh + d.bd)) + gob_in_block * 512 + in_gob;
}

inline std::vector<uint8_t> ref_deswizzle(const image_dims &d, const std::vector<uint8_t> &bl)
{
    const uint64_t n = uint64_t(d.wb) * d.bpb;
    std::vector<uint8_t> lin(n * d.hb * d.depth);
    for (uint32_t z = 0; z < d.depth; z++)
        for (uint32_t y = 0; y < d.hb; y++)
            for (uint64_t x = 0; x < n; x++)
                lin[(uint64_t(z) * d.hb + y) * n + x] = bl[ref_offset(d, x, y, z)];
    return lin;
}

inline void ref_swizzle(const image_dims &d, const std::vector<uint8_t> &lin, std::vector<uint8_t> &bl)
{
    const uint64_t n = uint64_t(d.wb) * d.bpb;
    for (uint32_t z = 0; z < d.depth; z++)
        for (uint32_t y = 0; y < d.hb; y++)
            for (uint64_t x = 0; x < n; x++)
                bl[ref_offset(d, x, y, z)] = lin[(uint64_t(z) * d.hb + y) * n + x];
}

}  // namespace tegra_ref
