#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/nvn/texdata/tegra_layout.h"

namespace {

tegra_layout make_layout(uint32_t format, uint32_t w, uint32_t h, uint32_t d = 1, uint32_t layers = 1,
                         uint32_t levels = 1)
{
    tegra_layout l{};
    l.width = w;
    l.height = h;
    l.depth = d;
    l.layers = layers;
    l.levels = levels;
    l.format = nvn_format_info(format);
    tegra_layout_init(&l);
    return l;
}

constexpr uint32_t k_rgba8 = 37; // 4 bytes per texel
constexpr uint32_t k_r8 = 1;
constexpr uint32_t k_bc1 = 65;   // 8 bytes per 4x4 block
constexpr uint32_t k_astc_12x12 = 134;

class TegraLayoutEnv : public testing::Test {
protected:
    void SetUp() override { unsetenv("TAVO_BH_TEST"); }
    void TearDown() override { unsetenv("TAVO_BH_TEST"); }
};

TEST(TegraLayout, DefaultBlockHeight)
{
    const struct { uint32_t height; int32_t bh; } cases[] = {
        {0, 0}, {10, 0}, {11, 1}, {21, 1}, {22, 2}, {42, 2}, {43, 3}, {85, 3}, {86, 4},
        {100000, 4}, {0xFFFFFFFFu, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tegra_default_block_height_log2(c.height), c.bh) << c.height;
}

TEST_F(TegraLayoutEnv, BlockSizeChoice)
{
    const struct {
        uint32_t format, w, h, d;
        int32_t bh, bd;
    } cases[] = {
        {k_rgba8, 1920, 1080, 1, 4, 0},
        {k_rgba8, 16, 10, 1, 0, 0},  // 10 rows: c = 15
        {k_rgba8, 16, 11, 1, 1, 0},  // 11 rows: c = 16
        {k_rgba8, 16, 21, 1, 1, 0},  // c = 31
        {k_rgba8, 16, 22, 1, 2, 0},  // c = 33
        {k_rgba8, 16, 43, 1, 3, 0},  // c = 64
        {k_rgba8, 16, 85, 1, 3, 0},  // c = 127
        {k_rgba8, 16, 86, 1, 4, 0},  // c = 129
        {k_bc1, 256, 44, 1, 1, 0},   // 11 block rows
        {k_bc1, 256, 40, 1, 0, 0},   // 10 block rows
        {k_astc_12x12, 1024, 1024, 1, 4, 0}, // 86 block rows
        {k_rgba8, 64, 64, 64, 0, 4},
        {k_rgba8, 64, 64, 2, 0, 1},  // a = 3
        {k_rgba8, 64, 64, 3, 0, 2},  // a = 4
        {k_rgba8, 64, 64, 4, 0, 2},  // a = 6
        {k_rgba8, 64, 64, 6, 0, 3},  // a = 9
        {k_rgba8, 64, 64, 11, 0, 4}, // a = 16
        {k_rgba8, 64, 64, 10, 0, 3}, // a = 15
    };
    for (const auto &c : cases) {
        const tegra_layout l = make_layout(c.format, c.w, c.h, c.d);
        EXPECT_EQ(l.block_height_log2, c.bh) << c.w << "x" << c.h << "x" << c.d << " fmt " << c.format;
        EXPECT_EQ(l.block_depth_log2, c.bd) << c.w << "x" << c.h << "x" << c.d << " fmt " << c.format;
    }
}

TEST_F(TegraLayoutEnv, ForcedBlockHeight)
{
    setenv("TAVO_BH_TEST", "1920x1080:2", 1);
    EXPECT_EQ(make_layout(k_rgba8, 1920, 1080).block_height_log2, 2);
    // Other sizes and volumes keep their choice.
    EXPECT_EQ(make_layout(k_rgba8, 1920, 1088).block_height_log2, 4);
    EXPECT_EQ(make_layout(k_rgba8, 1920, 1080, 4).block_depth_log2, 2);
    EXPECT_EQ(make_layout(k_rgba8, 1920, 1080, 4).block_height_log2, 0);
    // Read again on every initialisation.
    setenv("TAVO_BH_TEST", "1920x1080:0", 1);
    EXPECT_EQ(make_layout(k_rgba8, 1920, 1080).block_height_log2, 0);
    // Texts that do not parse, and block heights no layout has, change nothing.
    for (const char *bad : {"1920x1080", "1920x1080:", "1920x1080:2x", "x1080:2", "1920*1080:2",
                            "1920x1080:9", "1920x1080:-1", "99999999999x1080:2", ""}) {
        setenv("TAVO_BH_TEST", bad, 1);
        EXPECT_EQ(make_layout(k_rgba8, 1920, 1080).block_height_log2, 4) << bad;
    }
}

TEST(TegraLayout, LevelGeometry)
{
    // 1920x1080 RGBA8: 120 GOB columns x 9 block rows x 8 KiB.
    tegra_layout l = make_layout(k_rgba8, 1920, 1080, 1, 1, 3);
    tegra_level_desc lv;
    ASSERT_EQ(tegra_level(&lv, &l, 0), &lv);
    EXPECT_EQ(lv.offset, 0u);
    EXPECT_EQ(lv.width, 1920u);
    EXPECT_EQ(lv.height, 1080u);
    EXPECT_EQ(lv.depth, 1u);
    EXPECT_EQ(lv.width_blocks, 1920u);
    EXPECT_EQ(lv.height_blocks, 1080u);
    EXPECT_EQ(lv.block_height_log2, 4);
    EXPECT_EQ(lv.block_depth_log2, 0);
    const uint64_t level0 = 120ull * 9 * 8192;
    EXPECT_EQ(level0, 8847360u);
    // Level 1: 960x540 -> 60 columns, block height 4 still (540 > 64), 5 block rows.
    tegra_level(&lv, &l, 1);
    EXPECT_EQ(lv.offset, level0);
    EXPECT_EQ(lv.width, 960u);
    EXPECT_EQ(lv.height, 540u);
    EXPECT_EQ(lv.block_height_log2, 4);
    const uint64_t level1 = 60ull * 5 * 8192;
    // Level 2: 480x270 -> 30 columns, block height 4 (270 > 64), 3 block rows.
    tegra_level(&lv, &l, 2);
    EXPECT_EQ(lv.offset, level0 + level1);
    const uint64_t level2 = 30ull * 3 * 8192;
    EXPECT_EQ(tegra_layer_size(&l), level0 + level1 + level2);
    EXPECT_EQ(tegra_total_size(&l), level0 + level1 + level2);
}

TEST(TegraLayout, SmallLevelsShrinkTheirBlocks)
{
    // A level 8 block rows high uses block height 0 even when the layout says 4.
    tegra_layout l = make_layout(k_rgba8, 256, 256, 1, 1, 9);
    ASSERT_EQ(l.block_height_log2, 4);
    const struct { uint32_t level, hb; int32_t bh; } cases[] = {
        {0, 256, 4}, {1, 128, 4}, {2, 64, 3}, {3, 32, 2}, {4, 16, 1}, {5, 8, 0}, {6, 4, 0},
        {7, 2, 0}, {8, 1, 0},
    };
    uint64_t expected_offset = 0;
    for (const auto &c : cases) {
        tegra_level_desc lv;
        tegra_level(&lv, &l, c.level);
        EXPECT_EQ(lv.height_blocks, c.hb) << c.level;
        EXPECT_EQ(lv.block_height_log2, c.bh) << c.level;
        EXPECT_EQ(lv.offset, expected_offset) << c.level;
        const uint64_t cols = (uint64_t(lv.width_blocks) * 4 + 63) / 64;
        const uint64_t gob_rows = 8ull << c.bh;
        expected_offset += cols * ((lv.height_blocks + gob_rows - 1) / gob_rows) * (512ull << c.bh);
    }
    EXPECT_EQ(tegra_layer_size(&l), expected_offset);
}

TEST(TegraLayout, VolumeLevels)
{
    tegra_layout l = make_layout(k_rgba8, 64, 64, 64, 1, 4);
    ASSERT_EQ(l.block_height_log2, 0);
    ASSERT_EQ(l.block_depth_log2, 4);
    tegra_level_desc lv;
    // Level 0: 4 columns x 8 block rows x 4 slabs of 16 slices x 8 KiB.
    tegra_level(&lv, &l, 0);
    EXPECT_EQ(lv.depth, 64u);
    EXPECT_EQ(lv.block_depth_log2, 4);
    const uint64_t l0 = 4ull * 8 * 4 * 512 * 16;
    // Level 1 (depth 32): block depth stays 4 (8 is below 32), 2 slabs.
    tegra_level(&lv, &l, 1);
    EXPECT_EQ(lv.offset, l0);
    EXPECT_EQ(lv.depth, 32u);
    EXPECT_EQ(lv.block_depth_log2, 4);
    const uint64_t l1 = 2ull * 4 * 2 * 512 * 16;
    // Level 2 (depth 16): 8 is not below 16 -> stays 4; level 3 (depth 8): 8 >= 8 -> 3.
    tegra_level(&lv, &l, 2);
    EXPECT_EQ(lv.block_depth_log2, 4);
    EXPECT_EQ(lv.offset, l0 + l1);
    const uint64_t l2 = 1ull * 2 * 1 * 512 * 16;
    tegra_level(&lv, &l, 3);
    EXPECT_EQ(lv.block_depth_log2, 3);
    EXPECT_EQ(lv.depth, 8u);
    EXPECT_EQ(lv.offset, l0 + l1 + l2);
}

TEST(TegraLayout, CompressedFormatsCountBlocks)
{
    // ASTC 12x12, 100x50: 9x5 blocks of 16 bytes; a zero-sized level counts as one block.
    tegra_layout l = make_layout(k_astc_12x12, 100, 50, 1, 1, 8);
    tegra_level_desc lv;
    tegra_level(&lv, &l, 0);
    EXPECT_EQ(lv.width_blocks, 9u);
    EXPECT_EQ(lv.height_blocks, 5u);
    tegra_level(&lv, &l, 7);
    EXPECT_EQ(lv.width, 1u);
    EXPECT_EQ(lv.height, 1u);
    EXPECT_EQ(lv.width_blocks, 1u);
    EXPECT_EQ(lv.height_blocks, 1u);
}

// Levels past the one where every dimension is a single texel hold
// nothing: counts above it (up to 2^32 - 1, where a per-level walk would
// not end in time) size like the count the dimensions allow, and such a
// level lies at the end of the layer.
TEST(TegraLayout, LevelsPastOneTexelAddNothing)
{
    struct row {
        uint32_t format, w, h, d, natural;
    } rows[] = {
        {k_rgba8, 100, 50, 1, 7},    // 100 -> 1 in six halvings
        {k_astc_12x12, 100, 50, 1, 7}, // the texels decide, not the blocks
        {k_rgba8, 1, 1, 1, 1},
        {k_rgba8, 8, 8, 64, 7},      // a volume: its depth counts
        {k_rgba8, 0xFFFFFFFFu, 1, 1, 32},
    };
    for (const row &r : rows) {
        const tegra_layout base = make_layout(r.format, r.w, r.h, r.d, 1, r.natural);
        for (const uint32_t levels : {r.natural + 1, 33u, 1000u, 0xFFFFFFFFu}) {
            const tegra_layout l = make_layout(r.format, r.w, r.h, r.d, 1, levels);
            EXPECT_EQ(tegra_layer_size(&l), tegra_layer_size(&base))
                << r.w << "x" << r.h << "x" << r.d << " " << levels;
            tegra_level_desc lv;
            tegra_level(&lv, &l, 0xFFFFFFFFu);
            EXPECT_EQ(lv.offset, tegra_layer_size(&base)) << r.w << " " << levels;
        }
    }
}

TEST(TegraLayout, LayersAreAligned)
{
    // 16x16 R8 has one level of one GOB; with layers, each layer takes 8 KiB.
    tegra_layout one = make_layout(k_r8, 16, 16, 1, 1, 1);
    EXPECT_EQ(one.block_height_log2, 1);
    EXPECT_EQ(tegra_layer_size(&one), 1024u);
    EXPECT_EQ(tegra_total_size(&one), 1024u);
    tegra_layout six = make_layout(k_r8, 16, 16, 1, 6, 1);
    EXPECT_EQ(tegra_layer_size(&six), 8192u);
    EXPECT_EQ(tegra_total_size(&six), 6u * 8192);
    // 0 layers count as one, unaligned.
    tegra_layout zero = make_layout(k_r8, 16, 16, 1, 0, 1);
    EXPECT_EQ(tegra_total_size(&zero), 1024u);
    // Block height 5 aligns layers to 16 KiB.
    tegra_layout tall = make_layout(k_r8, 64, 512, 1, 2, 1);
    tall.block_height_log2 = 5;
    EXPECT_EQ(tegra_layer_size(&tall), 2u * 16384);
    tall.height = 200;
    EXPECT_EQ(tegra_layer_size(&tall), 16384u);
}

TEST(TegraLayout, DegenerateLayoutsStaySafe)
{
    tegra_layout l{};
    l.width = 64;
    l.height = 64;
    l.depth = 1;
    l.levels = 1;
    l.format = nullptr; // reads as the default row: 4 bytes, 1x1
    tegra_layout_init(&l);
    EXPECT_EQ(tegra_total_size(&l), 4ull * 512 * 8); // 4 columns, block height 3
    l.levels = 0;
    EXPECT_EQ(tegra_total_size(&l), 0u);
    // Block heights outside the hardware's range read as the nearest valid one.
    l.levels = 1;
    l.block_height_log2 = -7;
    EXPECT_EQ(tegra_total_size(&l), 4ull * 8 * 512);
    l.block_height_log2 = 40;
    l.height = 100000;
    tegra_level_desc lv;
    tegra_level(&lv, &l, 0);
    EXPECT_EQ(lv.block_height_log2, TEGRA_BLOCK_LOG2_MAX);
    // Sizes beyond 64 bits saturate instead of wrapping.
    tegra_layout huge = make_layout(k_rgba8, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1);
    EXPECT_EQ(tegra_total_size(&huge), UINT64_MAX);
}

TEST(TegraLayout, BlockLinearSize)
{
    EXPECT_EQ(tegra_block_linear_size(1920, 1080, 1, 4, 4, 0), 8847360u);
    EXPECT_EQ(tegra_block_linear_size(1, 1, 1, 1, 0, 0), 512u);
    EXPECT_EQ(tegra_block_linear_size(17, 9, 3, 4, 0, 1), 2u * 2 * 2 * 1024);
    EXPECT_EQ(tegra_block_linear_size(0, 1, 1, 1, 0, 0), 0u);
    EXPECT_EQ(tegra_block_linear_size(1, 1, 1, 1, 6, 0), 0u);
    EXPECT_EQ(tegra_block_linear_size(1, 1, 1, 1, 0, -1), 0u);
}

}  // namespace
