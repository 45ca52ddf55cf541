/*
 * Checks the lookup behind nvn_format_info against expected rows: for each listed code the
 * returned row must match the expected block bytes, block width and height, and kind, with every
 * byte of its zero array cleared. One test walks the two ASTC code groups through the same
 * fourteen footprints. Another compares row addresses to show that unknown codes share one default
 * row while each listed code has its own. Codes 0, 156 and 0xFFFFFFFF expect the default row: 4
 * bytes, 1x1, kind 0.
 */
#include <gtest/gtest.h>

#include "runtime/nvn/texdata/nvn_formats.h"

namespace {

// One expected row: code is passed to nvn_format_info, and the other fields are compared against
// the row it returns; kind is compared as a plain number.
struct format_case {
    uint32_t code;
    uint8_t bytes, bw, bh, kind;
};

// Holds no state; it exists so TEST_P can draw each format_case through GetParam.
class NvnFormatTable : public testing::TestWithParam<format_case> {};

TEST_P(NvnFormatTable, RowMatches)
{
    const format_case c = GetParam();
    const nvn_format_entry *e = nvn_format_info(c.code);
    // Every code, out-of-range ones included, must yield a row; the ASSERT stops the case before
    // any null row is read.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bytes_per_block, c.bytes) << "format " << c.code;
    EXPECT_EQ(e->block_width, c.bw) << "format " << c.code;
    EXPECT_EQ(e->block_height, c.bh) << "format " << c.code;
    EXPECT_EQ(e->kind, c.kind) << "format " << c.code;
    // The zero array must be all zero in every row, default row included.
    for (uint8_t z : e->zero)
        EXPECT_EQ(z, 0);
}

// Both ends of every range of the table, and the default row.
INSTANTIATE_TEST_SUITE_P(
    Codes, NvnFormatTable,
    testing::Values(format_case{0, 4, 1, 1, 0}, format_case{156, 4, 1, 1, 0},
                    format_case{0xFFFFFFFFu, 4, 1, 1, 0}, format_case{1, 1, 1, 1, 0},
                    format_case{4, 1, 1, 1, 0}, format_case{5, 2, 1, 1, 0}, format_case{9, 2, 1, 1, 0},
                    format_case{10, 4, 1, 1, 0}, format_case{12, 4, 1, 1, 0},
                    format_case{13, 2, 1, 1, 0}, format_case{16, 2, 1, 1, 0},
                    format_case{17, 4, 1, 1, 0}, format_case{21, 4, 1, 1, 0},
                    format_case{22, 8, 1, 1, 0}, format_case{24, 8, 1, 1, 0},
                    format_case{25, 3, 1, 1, 0}, format_case{28, 3, 1, 1, 0},
                    format_case{29, 6, 1, 1, 0}, format_case{33, 6, 1, 1, 0},
                    format_case{34, 12, 1, 1, 0}, format_case{36, 12, 1, 1, 0},
                    format_case{37, 4, 1, 1, 0}, format_case{40, 4, 1, 1, 0},
                    format_case{41, 8, 1, 1, 0}, format_case{45, 8, 1, 1, 0},
                    format_case{46, 16, 1, 1, 0}, format_case{48, 16, 1, 1, 0},
                    format_case{49, 1, 1, 1, 2}, format_case{50, 2, 1, 1, 1},
                    format_case{51, 4, 1, 1, 1}, format_case{52, 4, 1, 1, 1},
                    format_case{53, 4, 1, 1, 3}, format_case{54, 8, 1, 1, 3},
                    format_case{55, 4, 1, 1, 0}, format_case{56, 4, 1, 1, 0},
                    format_case{57, 2, 1, 1, 0}, format_case{60, 2, 1, 1, 0},
                    format_case{61, 4, 1, 1, 0}, format_case{64, 4, 1, 1, 0},
                    format_case{65, 8, 4, 4, 4}, format_case{66, 8, 4, 4, 4},
                    format_case{67, 16, 4, 4, 4}, format_case{68, 16, 4, 4, 4},
                    format_case{69, 8, 4, 4, 4}, format_case{70, 8, 4, 4, 4},
                    format_case{71, 16, 4, 4, 4}, format_case{72, 16, 4, 4, 4},
                    format_case{73, 8, 4, 4, 4}, format_case{74, 8, 4, 4, 4},
                    format_case{75, 16, 4, 4, 4}, format_case{80, 16, 4, 4, 4},
                    format_case{81, 1, 1, 1, 0}, format_case{82, 1, 1, 1, 0},
                    format_case{83, 2, 1, 1, 0}, format_case{84, 2, 1, 1, 0},
                    format_case{85, 4, 1, 1, 0}, format_case{86, 4, 1, 1, 0},
                    format_case{87, 2, 1, 1, 0}, format_case{88, 2, 1, 1, 0},
                    format_case{89, 4, 1, 1, 0}, format_case{90, 4, 1, 1, 0},
                    format_case{91, 8, 1, 1, 0}, format_case{92, 8, 1, 1, 0},
                    format_case{93, 3, 1, 1, 0}, format_case{94, 3, 1, 1, 0},
                    format_case{95, 6, 1, 1, 0}, format_case{96, 6, 1, 1, 0},
                    format_case{97, 12, 1, 1, 0}, format_case{98, 12, 1, 1, 0},
                    format_case{99, 4, 1, 1, 0}, format_case{100, 4, 1, 1, 0},
                    format_case{101, 8, 1, 1, 0}, format_case{102, 8, 1, 1, 0},
                    format_case{103, 16, 1, 1, 0}, format_case{104, 16, 1, 1, 0},
                    format_case{105, 4, 1, 1, 0}, format_case{112, 4, 1, 1, 0},
                    format_case{113, 8, 1, 1, 0}, format_case{117, 8, 1, 1, 0},
                    format_case{118, 16, 1, 1, 0}, format_case{120, 16, 1, 1, 0},
                    format_case{149, 2, 1, 1, 0}, format_case{151, 2, 1, 1, 0},
                    format_case{152, 4, 1, 1, 0}, format_case{155, 4, 1, 1, 0}));

TEST(NvnFormatAstc, BothGroupsWalkTheFourteenFootprints)
{
    const uint8_t footprints[14][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                       {8, 8},  {10, 5}, {10, 6}, {10, 8},  {10, 10}, {12, 10}, {12, 12}};
    // Groups 121..134 and 135..148 list the footprints in the same order, so group + i picks
    // footprints[i]; for example 121 + 13 = 134 is 12x12.
    for (uint32_t group : {121u, 135u}) {
        for (uint32_t i = 0; i < 14; i++) {
            const nvn_format_entry *e = nvn_format_info(group + i);
            // Every ASTC block holds 16 bytes, whatever its footprint.
            EXPECT_EQ(e->bytes_per_block, 16) << group + i;
            EXPECT_EQ(e->block_width, footprints[i][0]) << group + i;
            EXPECT_EQ(e->block_height, footprints[i][1]) << group + i;
            EXPECT_EQ(e->kind, NVN_FORMAT_KIND_COMPRESSED) << group + i;
        }
    }
    // Pins both ends of the first group: 121 is the 4-wide first entry and 134 the 12-wide last.
    EXPECT_EQ(nvn_format_info(134)->block_width, 12);
    EXPECT_EQ(nvn_format_info(121)->block_width, 4);
}

TEST(NvnFormatTable, DefaultRowIsSharedAndRowsAreDistinct)
{
    // Compares pointers, not contents: codes 0, 156 and 0x80000001 must return the very same row.
    // Codes 1 and 2 both expect 1 byte, 1x1, kind 0, yet must still be separate rows.
    EXPECT_EQ(nvn_format_info(0), nvn_format_info(156));
    EXPECT_EQ(nvn_format_info(0), nvn_format_info(0x80000001u));
    EXPECT_NE(nvn_format_info(1), nvn_format_info(2));
    // Pins the row size at 16 bytes, so fields and zero array together must fill exactly 16.
    EXPECT_EQ(sizeof(nvn_format_entry), 16u);
}

}  // namespace
