/*
 * Builds at compile time a 156-row table, one row per format code 0-155. Runs of codes that share
 * bytes per block, footprint and kind are written from one list, and the two ASTC groups from one
 * footprint list. A static_assert stops the build if any row keeps zero bytes per block.
 * nvn_format_info indexes the table directly and sends every code above 155 to row 0.
 */
#include "runtime/nvn/texdata/nvn_formats.h"

#include <array>
#include <cstddef>

// Rows must stay 16 bytes with kind at byte 3; changing nvn_format_entry fails the build here.
static_assert(sizeof(nvn_format_entry) == 16);
static_assert(offsetof(nvn_format_entry, kind) == 3);

namespace {

// Every code from first to last inclusive gets the same bytes, bw x bh footprint and kind, where
// kind is an nvn_format_kind value. For example, code 49 gets stencil (2) and codes 65-80 get
// compressed 4x4 (4).
struct format_range {
    uint8_t first, last, bytes, bw, bh, kind;
};

// Codes 121-148 are filled separately: each group of fourteen walks the ASTC
// footprints in the same order.
constexpr format_range k_ranges[] = {
    {1, 4, 1, 1, 1, 0},     {5, 9, 2, 1, 1, 0},     {10, 12, 4, 1, 1, 0},
    {13, 16, 2, 1, 1, 0},   {17, 21, 4, 1, 1, 0},   {22, 24, 8, 1, 1, 0},
    {25, 28, 3, 1, 1, 0},   {29, 33, 6, 1, 1, 0},   {34, 36, 12, 1, 1, 0},
    {37, 40, 4, 1, 1, 0},   {41, 45, 8, 1, 1, 0},   {46, 48, 16, 1, 1, 0},
    {49, 49, 1, 1, 1, 2},   {50, 50, 2, 1, 1, 1},   {51, 52, 4, 1, 1, 1},
    {53, 53, 4, 1, 1, 3},   {54, 54, 8, 1, 1, 3},   {55, 56, 4, 1, 1, 0},
    {57, 60, 2, 1, 1, 0},   {61, 64, 4, 1, 1, 0},   {65, 66, 8, 4, 4, 4},
    {67, 68, 16, 4, 4, 4},  {69, 70, 8, 4, 4, 4},   {71, 72, 16, 4, 4, 4},
    {73, 74, 8, 4, 4, 4},   {75, 80, 16, 4, 4, 4},  {81, 82, 1, 1, 1, 0},
    {83, 84, 2, 1, 1, 0},   {85, 86, 4, 1, 1, 0},   {87, 88, 2, 1, 1, 0},
    {89, 90, 4, 1, 1, 0},   {91, 92, 8, 1, 1, 0},   {93, 94, 3, 1, 1, 0},
    {95, 96, 6, 1, 1, 0},   {97, 98, 12, 1, 1, 0},  {99, 100, 4, 1, 1, 0},
    {101, 102, 8, 1, 1, 0}, {103, 104, 16, 1, 1, 0}, {105, 112, 4, 1, 1, 0},
    {113, 117, 8, 1, 1, 0}, {118, 120, 16, 1, 1, 0}, {149, 151, 2, 1, 1, 0},
    {152, 155, 4, 1, 1, 0},
};

// Index i fills code 121+i (linear) and 135+i (sRGB): i = 7, {8, 8}, gives codes 128 and 142.
constexpr uint8_t k_astc_footprints[14][2] = {
    {4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
    {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};

constexpr nvn_format_entry make_entry(uint8_t bytes, uint8_t bw, uint8_t bh, uint8_t kind)
{
    nvn_format_entry e{};
    e.bytes_per_block = bytes;
    e.block_width = bw;
    e.block_height = bh;
    e.kind = kind;
    return e;
}

// Row 0 is the default row; rows 1-155 the format codes.
constexpr std::array<nvn_format_entry, NVN_FORMAT_CODE_MAX + 1> build_table()
{
    // Zero-initialised, so a row that no range fills keeps bytes_per_block 0 and table_complete
    // rejects the table.
    std::array<nvn_format_entry, NVN_FORMAT_CODE_MAX + 1> t{};
    t[0] = make_entry(4, 1, 1, NVN_FORMAT_KIND_COLOR);
    for (const format_range &r : k_ranges)
        for (unsigned c = r.first; c <= r.last; c++)
            t[c] = make_entry(r.bytes, r.bw, r.bh, r.kind);
    for (unsigned i = 0; i < 14; i++) {
        const uint8_t bw = k_astc_footprints[i][0], bh = k_astc_footprints[i][1];
        // Every ASTC block is 16 bytes, whatever its footprint.
        t[NVN_FORMAT_ASTC_FIRST + i] = make_entry(16, bw, bh, NVN_FORMAT_KIND_COMPRESSED);
        t[NVN_FORMAT_ASTC_SRGB_FIRST + i] = make_entry(16, bw, bh, NVN_FORMAT_KIND_COMPRESSED);
    }
    return t;
}

constexpr std::array<nvn_format_entry, NVN_FORMAT_CODE_MAX + 1> k_table = build_table();

constexpr bool table_complete()
{
    // Row 0 is checked as well, so the default row must also be filled.
    for (const nvn_format_entry &e : k_table)
        if (e.bytes_per_block == 0)
            return false;
    return true;
}
static_assert(table_complete(), "every format code 1-155 needs a row");

}  // namespace

extern "C" const nvn_format_entry *nvn_format_info(uint32_t format)
{
    // Code 0 and every code above 155 both land on row 0, and the row lives in static storage, so
    // the pointer is never null.
    return &k_table[format <= NVN_FORMAT_CODE_MAX ? format : 0];
}
