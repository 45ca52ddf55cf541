/* The placeholder game textures of the "texture-patches" scenario: a
 * button image with an "A", an icon, and two variants of an outfit texture
 * with two levels. The demo build writes them into the RomFS files that the
 * texture patches read; the scenario writes the same bytes into the NVN
 * textures it draws, so the runtime recognises them by content. Each
 * picture is given as the block-linear bytes the game stores. Plain C that
 * C++ also compiles. */
#ifndef TEXPATCH_PICTURES_H
#define TEXPATCH_PICTURES_H

#include <stdint.h>
#include <string.h>

static inline int tpd_abs(int v) { return v < 0 ? -v : v; }

enum { TPD_BUTTON, TPD_ICON, TPD_OUTFIT_BASE, TPD_OUTFIT_VARIANT, TPD_PICTURE_COUNT };

typedef struct tpd_picture {
    const char *name;     /* texture name in the game files */
    uint32_t nvn_format;  /* NVN format code of the texture */
    uint32_t file_format; /* format word of the game file */
    uint32_t size;        /* texels across and down */
    uint32_t levels;
    uint32_t bytes;       /* block-linear bytes of all levels */
} tpd_picture;

static const tpd_picture k_tpd_pictures[TPD_PICTURE_COUNT] = {
    {"btn_a", 37, 0x0B01, 64, 1, 16384},
    {"hidden_icon", 37, 0x0B01, 32, 1, 4096},
    {"outfit_base", 65, 0x1A01, 64, 2, 2560},
    {"outfit_var1", 65, 0x1A01, 64, 2, 2560},
};

/* The block height (log2 of GOBs) of a level of `rows` rows of blocks. */
static inline uint32_t tpd_block_height(uint32_t rows)
{
    const uint32_t c = rows + rows / 2;
    return c > 127 ? 4 : c > 63 ? 3 : c > 31 ? 2 : c >= 16 ? 1 : 0;
}

/* Byte `xb` of block row `y` of a level whose rows hold `row_bytes`. */
static inline uint64_t tpd_gob_offset(uint32_t xb, uint32_t y, uint32_t row_bytes, uint32_t bh)
{
    const uint32_t gob_columns = (row_bytes + 63) / 64;
    const uint64_t block = (uint64_t)(y / (8u << bh)) * gob_columns + xb / 64;
    const uint32_t gob_in_block = (y / 8) & ((1u << bh) - 1);
    const uint32_t x = xb % 64, r = y % 8;
    const uint32_t in_gob = (x / 32) * 256 + (r / 2) * 64 + ((x / 16) & 1) * 32 + (r & 1) * 16 + x % 16;
    return block * (512ull << bh) + gob_in_block * 512ull + in_gob;
}

/* RGBA8 texel of the button: a light disc with a dark "A". */
static inline void tpd_button_texel(uint32_t x, uint32_t y, uint8_t out[4])
{
    const int dx = 2 * (int)x + 1 - 64, dy = 2 * (int)y + 1 - 64;
    memset(out, 0, 4);
    if (dx * dx + dy * dy > 56 * 56) return;
    const int top = 16, bottom = 46, row = (int)y - top;
    const int half = row * 11 / (bottom - top);
    const int xi = (int)x;
    const int leg = row >= 0 && (int)y <= bottom && (tpd_abs(xi - (32 - half)) <= 2 || tpd_abs(xi - (31 + half)) <= 2);
    const int bar = (int)y >= 35 && (int)y <= 38 && xi > 32 - half && xi < 31 + half;
    const uint8_t v = leg || bar ? 40 : 235;
    out[0] = out[1] = out[2] = v;
    out[3] = 255;
}

/* RGBA8 texel of the icon: a red diamond on blue. */
static inline void tpd_icon_texel(uint32_t x, uint32_t y, uint8_t out[4])
{
    const int d = tpd_abs((int)x - 16) + tpd_abs((int)y - 16);
    out[0] = d < 12 ? 220 : 30;
    out[1] = 40;
    out[2] = d < 12 ? 40 : 200;
    out[3] = 255;
}

/* One BC1 block of the outfit: green cloth in shades; the variant has blue
 * cloth over its left three eighths. */
static inline void tpd_outfit_block(int variant, uint32_t level, uint32_t bx, uint32_t by, uint8_t out[8])
{
    const uint32_t across = 16u >> level;
    const int blue = variant && bx < across * 3 / 8;
    const uint16_t c0 = blue ? (uint16_t)(8 << 11 | 16 << 5 | 28) : (uint16_t)(8 << 11 | (40 + (bx + by) % 8) << 5 | 8);
    const uint16_t c1 = (uint16_t)(2 << 11 | 12 << 5 | 2);
    const uint32_t idx = 0x1B1B1B1Bu ^ (bx * 0x01010101u) ^ (by << 8);
    out[0] = (uint8_t)c0;
    out[1] = (uint8_t)(c0 >> 8);
    out[2] = (uint8_t)c1;
    out[3] = (uint8_t)(c1 >> 8);
    memcpy(out + 4, &idx, 4);
}

/* Writes picture p's block-linear bytes (k_tpd_pictures[p].bytes) to out. */
static inline void tpd_picture_bytes(int p, uint8_t *out)
{
    const tpd_picture *pic = &k_tpd_pictures[p];
    memset(out, 0, pic->bytes);
    if (p == TPD_BUTTON || p == TPD_ICON) {
        const uint32_t row_bytes = pic->size * 4, bh = tpd_block_height(pic->size);
        for (uint32_t y = 0; y < pic->size; y++)
            for (uint32_t x = 0; x < pic->size; x++) {
                uint8_t t[4];
                if (p == TPD_BUTTON)
                    tpd_button_texel(x, y, t);
                else
                    tpd_icon_texel(x, y, t);
                for (uint32_t k = 0; k < 4; k++) out[tpd_gob_offset(x * 4 + k, y, row_bytes, bh)] = t[k];
            }
        return;
    }
    uint64_t level_at = 0;
    for (uint32_t level = 0; level < pic->levels; level++) {
        const uint32_t blocks = (pic->size >> level) / 4, row_bytes = blocks * 8, bh = tpd_block_height(blocks);
        uint64_t level_bytes = 0;
        for (uint32_t by = 0; by < blocks; by++)
            for (uint32_t bx = 0; bx < blocks; bx++) {
                uint8_t b[8];
                tpd_outfit_block(p == TPD_OUTFIT_VARIANT, level, bx, by, b);
                for (uint32_t k = 0; k < 8; k++) {
                    const uint64_t at = tpd_gob_offset(bx * 8 + k, by, row_bytes, bh);
                    out[level_at + at] = b[k];
                    if (at + 1 > level_bytes) level_bytes = at + 1;
                }
            }
        level_at += (level_bytes + 511) / 512 * 512;
    }
}

#endif
