/*
 * Places mip levels of a block-linear texture and sizes its layers. tegra_layout_init picks the
 * block height or depth (log2 of GOBs) from the texture's size. level_of shifts the dimensions
 * down for a level and then lowers those block values until they no longer overshoot that level.
 * tegra_level adds up the sizes of the earlier levels to get a level's offset. tegra_layer_size
 * adds up every level and aligns the sum when there are several layers. Sums and products saturate
 * at UINT64_MAX, so an overflow stays at the maximum through later steps.
 */
#include "runtime/nvn/texdata/tegra_layout.h"

#include <cstddef>
#include <cstdlib>

// A field moved or resized in either struct fails the build here.
static_assert(sizeof(tegra_layout) == 40);
static_assert(offsetof(tegra_layout, format) == 24);
static_assert(offsetof(tegra_layout, block_height_log2) == 32);
static_assert(offsetof(tegra_layout, block_depth_log2) == 36);
static_assert(sizeof(tegra_level_desc) == 40);
static_assert(offsetof(tegra_level_desc, width_blocks) == 20);
static_assert(offsetof(tegra_level_desc, block_height_log2) == 28);

namespace {

uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// b must be nonzero; block_w and block_h keep format divisors at least 1.
uint64_t div_ceil(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

int32_t clamp_log2(int32_t v)
{
    // Out-of-range values read as the nearest of 0..5, so shifts by the value stay defined.
    return v < 0 ? 0 : v > TEGRA_BLOCK_LOG2_MAX ? TEGRA_BLOCK_LOG2_MAX : v;
}

const nvn_format_entry *layout_format(const tegra_layout *layout)
{
    // A null format reads as row 0: 4 bytes, 1x1, colour.
    return layout->format ? layout->format : nvn_format_info(0);
}

// A block dimension of 0 in a hand-made entry would divide by zero: read it as 1.
uint32_t block_w(const nvn_format_entry *f) { return f->block_width ? f->block_width : 1; }
uint32_t block_h(const nvn_format_entry *f) { return f->block_height ? f->block_height : 1; }

// Parses "<width>x<height>:<block height>" exactly; decimal numbers only.
bool parse_bh_test(const char *s, uint32_t *w, uint32_t *h, uint32_t *bh)
{
    uint32_t *outs[3] = {w, h, bh};
    const char seps[3] = {'x', ':', '\0'};
    for (int i = 0; i < 3; i++) {
        // An empty number, a value above UINT32_MAX or any character other than the expected
        // separator rejects the string. For example, "1280x720:4" gives 1280, 720 and 4.
        if (*s < '0' || *s > '9')
            return false;
        uint64_t v = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + uint64_t(*s++ - '0');
            if (v > UINT32_MAX)
                return false;
        }
        if (*s != seps[i])
            return false;
        if (seps[i])
            s++;
        *outs[i] = uint32_t(v);
    }
    return true;
}

// Per-level geometry; d becomes 0 once the depth shifts away, and bh and bd are that level's
// lowered block values.
struct level_geometry {
    uint32_t w, h, d;      // texels (d may be 0)
    uint32_t wb, hb;       // blocks
    int32_t bh, bd;        // log2 GOBs
};

level_geometry level_of(const tegra_layout *layout, uint32_t level)
{
    const nvn_format_entry *f = layout_format(layout);
    // Masked to 0..31 because a 32-bit shift of 32 or more is undefined, so level 33 acts as level
    // 1.
    const uint32_t shift = level & 31;
    level_geometry g;
    g.w = layout->width >> shift;
    g.h = layout->height >> shift;
    g.d = layout->depth >> shift;
    // A zero-size dimension still counts as one block.
    g.wb = g.w ? uint32_t(div_ceil(g.w, block_w(f))) : 1;
    g.hb = g.h ? uint32_t(div_ceil(g.h, block_h(f))) : 1;
    int32_t n = clamp_log2(layout->block_height_log2);
    // Drops n while a block half as high still covers the level. For example, hb = 20 and n = 4:
    // 64 >= 20 gives 3, 32 >= 20 gives 2, and 16 < 20 stops at n = 2 (32 rows).
    while (n > 0 && (8ull << (n - 1)) >= g.hb)
        n--;
    int32_t m = clamp_log2(layout->block_depth_log2);
    // When d is 0 the test always holds, so m falls to 0.
    while (m > 0 && (1ull << (m - 1)) >= g.d)
        m--;
    g.bh = n;
    g.bd = m;
    return g;
}

/* The levels a layout can hold: a level past the one where every
 * dimension is down to one texel repeats that 1x1 level (and shifts past
 * 31 would wrap round to full size), so no loop runs further. */
uint32_t level_count(const tegra_layout *layout)
{
    uint32_t largest = layout->width > layout->height ? layout->width : layout->height;
    if (layout->depth > largest) largest = layout->depth;
    // The number of halvings down to 1 plus one. For example, largest = 10 gives 32 - 28 = 4
    // levels: 10, 5, 2 and 1.
    const uint32_t most = largest ? 32u - (uint32_t)__builtin_clz(largest) : 1u;
    return layout->levels < most ? layout->levels : most;
}

uint64_t level_size(const tegra_layout *layout, const level_geometry &g)
{
    return tegra_block_linear_size(g.wb, g.hb, g.d ? g.d : 1, layout_format(layout)->bytes_per_block,
                                   g.bh, g.bd);
}

}  // namespace

extern "C" {

int32_t tegra_default_block_height_log2(uint32_t height)
{
    // 64-bit so that huge heights cannot wrap round to a small block height.
    const uint64_t a = uint64_t(height) + height / 2;
    // a is 1.5 x height rounded down: height 40 gives a = 60, which is at least 32 but below 64,
    // so 2.
    return a >= 128 ? 4 : a >= 64 ? 3 : a >= 32 ? 2 : a >= 16 ? 1 : 0;
}

void tegra_layout_init(tegra_layout *layout)
{
    const nvn_format_entry *f = layout_format(layout);
    if (layout->depth <= 1) {
        // Counts rows of format blocks, not texels: height 64 with 8x8 ASTC gives 8 rows, c = 12
        // and block height 0. Uncompressed, 64 rows give c = 96 and block height 3.
        const uint64_t rows = div_ceil(layout->height, block_h(f));
        const uint64_t c = rows + rows / 2;
        layout->block_height_log2 = c > 127 ? 4 : c > 63 ? 3 : c > 31 ? 2 : c >= 16 ? 1 : 0;
        layout->block_depth_log2 = 0;
    } else {
        // Volumes get block depth from depth x 1.5: depth 4 gives a = 6, so 2.
        const uint64_t a = uint64_t(layout->depth) + layout->depth / 2;
        layout->block_height_log2 = 0;
        layout->block_depth_log2 = a > 15 ? 4 : a > 7 ? 3 : a > 3 ? 2 : a >= 2 ? 1 : 0;
    }
    const char *test = std::getenv("TAVO_BH_TEST");
    uint32_t w, h, bh;
    // The override applies only when the string parses fully, its value is at most 5 and the width
    // and height match exactly.
    if (test && parse_bh_test(test, &w, &h, &bh) && bh <= TEGRA_BLOCK_LOG2_MAX &&
        w == layout->width && h == layout->height && layout->depth <= 1)
        layout->block_height_log2 = int32_t(bh);
}

tegra_level_desc *tegra_level(tegra_level_desc *out, const tegra_layout *layout, uint32_t level)
{
    uint64_t offset = 0;
    // A level past the last one gets the offset just after all real levels.
    const uint32_t before = level < level_count(layout) ? level : level_count(layout);
    for (uint32_t i = 0; i < before; i++)
        offset = add_sat(offset, level_size(layout, level_of(layout, i)));
    const level_geometry g = level_of(layout, level);
    *out = tegra_level_desc{};
    out->offset = offset;
    out->width = g.w ? g.w : 1;
    out->height = g.h ? g.h : 1;
    out->depth = g.d ? g.d : 1;
    out->width_blocks = g.wb;
    out->height_blocks = g.hb;
    out->block_height_log2 = g.bh;
    out->block_depth_log2 = g.bd;
    return out;
}

uint64_t tegra_layer_size(const tegra_layout *layout)
{
    uint64_t size = 0;
    for (uint32_t i = 0, n = level_count(layout); i < n; i++)
        size = add_sat(size, level_size(layout, level_of(layout, i)));
    if (layout->layers >= 2) {
        const int32_t bh = clamp_log2(layout->block_height_log2);
        // Aligns to at least 512 << 4 = 8 KiB; block height 5 gives 16 KiB, and a 10000-byte layer
        // at height 4 rounds to 16384.
        const uint64_t align = uint64_t(TEGRA_GOB_BYTES) << (bh > 4 ? bh : 4);
        // The guard keeps the rounding up from wrapping past UINT64_MAX.
        size = size > UINT64_MAX - align ? UINT64_MAX : div_ceil(size, align) * align;
    }
    return size;
}

uint64_t tegra_total_size(const tegra_layout *layout)
{
    return mul_sat(tegra_layer_size(layout), layout->layers ? layout->layers : 1);
}

uint64_t tegra_block_linear_size(uint32_t width_blocks, uint32_t height_blocks, uint32_t depth,
                                 uint32_t bytes_per_block, int32_t block_height_log2,
                                 int32_t block_depth_log2)
{
    if (!width_blocks || !height_blocks || !depth || !bytes_per_block ||
        block_height_log2 < 0 || block_height_log2 > TEGRA_BLOCK_LOG2_MAX ||
        block_depth_log2 < 0 || block_depth_log2 > TEGRA_BLOCK_LOG2_MAX)
        return 0;
    // Pads every dimension to whole blocks. For example, 100 blocks of 4 bytes are 400 bytes, or 7
    // GOB columns; 20 rows with height 2 make 1 block row of 32 rows; 7 x 1 x 2048 = 14336 bytes.
    const uint64_t slabs = div_ceil(depth, 1ull << block_depth_log2);
    const uint64_t block_rows = div_ceil(height_blocks, uint64_t(TEGRA_GOB_ROWS) << block_height_log2);
    const uint64_t gob_cols = div_ceil(uint64_t(width_blocks) * bytes_per_block, TEGRA_GOB_WIDTH);
    const uint64_t block_bytes = uint64_t(TEGRA_GOB_BYTES) << (block_height_log2 + block_depth_log2);
    return mul_sat(mul_sat(mul_sat(slabs, block_rows), gob_cols), block_bytes);
}

}  // extern "C"
