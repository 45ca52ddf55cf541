/* The "textures" scenario's cases and the bytes it writes for each: one
 * table and a few generators, read by the game (which lays the bytes out in
 * guest memory) and by the end-to-end test (which decodes them on its own
 * to know what the window must show). Plain C that C++ also compiles.
 *
 * For generation g (0, then 1 after the rewrite) texel (x, y) of the plain
 * formats is R = 6x + 128g, G = 7y + 64g, B = 9 (x XOR y) + 96g,
 * A = 255 - ((x + y) mod 64) (all mod 256), stored in the case's byte
 * order: BGRA as B, G, R, A; RGB565 as the top 5, 6, 5 bits in one
 * little-endian 16-bit word, R highest; RGB8 without A. Compressed cases
 * write one block per block position (bx, by): textures_bc1_block,
 * textures_astc_block. */
#ifndef TEXTURES_PICTURES_H
#define TEXTURES_PICTURES_H

#include <stdint.h>
#include <string.h>

enum {
    TEXTURES_F_RGB8 = 25, TEXTURES_F_RGBA8 = 37, TEXTURES_F_RGBA8_SRGB = 56, TEXTURES_F_RGB565 = 60,
    TEXTURES_F_BC1 = 65, TEXTURES_F_ASTC_4x4 = 121, TEXTURES_F_ASTC_8x8 = 128, TEXTURES_F_BGRA8 = 153,
};

typedef enum { TEXTURES_RGBA, TEXTURES_BGRA, TEXTURES_RGB565, TEXTURES_RGB8, TEXTURES_BC1, TEXTURES_ASTC } textures_kind;

typedef struct textures_case {
    const char *name;
    uint32_t format;        /* NVN format code */
    textures_kind kind;
    uint32_t width, height; /* also the window's size */
    uint32_t block_w, block_h, bytes_per_block;
    uint32_t stride;        /* pitch-linear rows: bytes from row to row; 0 = block-linear */
    uint32_t window_format; /* the window textures drawn into */
} textures_case;

static const textures_case k_textures_cases[] = {
    {"rgba8", TEXTURES_F_RGBA8, TEXTURES_RGBA, 40, 36, 1, 1, 4, 0, TEXTURES_F_RGBA8},
    /* The fetch decodes sRGB to linear, which the RGBA8 window stores. */
    {"srgb", TEXTURES_F_RGBA8_SRGB, TEXTURES_RGBA, 40, 36, 1, 1, 4, 0, TEXTURES_F_RGBA8},
    {"bgra", TEXTURES_F_BGRA8, TEXTURES_BGRA, 40, 36, 1, 1, 4, 0, TEXTURES_F_RGBA8},
    {"rgb565", TEXTURES_F_RGB565, TEXTURES_RGB565, 40, 36, 1, 1, 2, 0, TEXTURES_F_RGBA8},
    {"rgb8", TEXTURES_F_RGB8, TEXTURES_RGB8, 40, 36, 1, 1, 3, 0, TEXTURES_F_RGBA8},
    {"bc1", TEXTURES_F_BC1, TEXTURES_BC1, 40, 36, 4, 4, 8, 0, TEXTURES_F_RGBA8},
    {"astc4x4", TEXTURES_F_ASTC_4x4, TEXTURES_ASTC, 40, 36, 4, 4, 16, 0, TEXTURES_F_RGBA8},
    /* 36 rows: the last row of blocks is cut. */
    {"astc8x8", TEXTURES_F_ASTC_8x8, TEXTURES_ASTC, 40, 36, 8, 8, 16, 0, TEXTURES_F_RGBA8},
    /* Rows of 160 bytes, 256 bytes apart: the gap holds bytes that are no texel. */
    {"linear", TEXTURES_F_RGBA8, TEXTURES_RGBA, 40, 36, 1, 1, 4, 256, TEXTURES_F_RGBA8},
    /* 32 KiB in one level. */
    {"large", TEXTURES_F_RGBA8, TEXTURES_RGBA, 128, 64, 1, 1, 4, 0, TEXTURES_F_RGBA8},
};
#define TEXTURES_CASE_COUNT (sizeof k_textures_cases / sizeof k_textures_cases[0])

static inline void textures_plain_texel(uint32_t gen, uint32_t x, uint32_t y, uint8_t rgba[4])
{
    rgba[0] = (uint8_t)(6 * x + 128 * gen);
    rgba[1] = (uint8_t)(7 * y + 64 * gen);
    rgba[2] = (uint8_t)(9 * (x ^ y) + 96 * gen);
    rgba[3] = (uint8_t)(255 - ((x + y) & 63));
}

/* BC1: colour 0 at or above 0x8000 and colour 1 below it, so that colour 0
 * > colour 1 and the block has four opaque colours; the index of texel
 * (i, j) of the block is (3i + j + 2bx + by + g) mod 4, two bits each from
 * bit 32 up, row by row. */
static inline void textures_bc1_block(uint32_t gen, uint32_t bx, uint32_t by, uint8_t out[8])
{
    const uint32_t c0 = 0x8000u | ((bx * 1237u + by * 311u + gen * 4099u) & 0x7FFFu);
    const uint32_t c1 = (bx * 719u + by * 2003u + gen * 517u) & 0x7FFFu;
    uint32_t indices = 0;
    for (uint32_t j = 0; j < 4; j++)
        for (uint32_t i = 0; i < 4; i++) indices |= ((3 * i + j + 2 * bx + by + gen) & 3u) << (2 * (4 * j + i));
    for (int k = 0; k < 2; k++) {
        out[k] = (uint8_t)(c0 >> (8 * k));
        out[2 + k] = (uint8_t)(c1 >> (8 * k));
    }
    for (int k = 0; k < 4; k++) out[4 + k] = (uint8_t)(indices >> (8 * k));
}

static inline void textures_put_bits(uint8_t *block, uint32_t at, uint32_t n, uint32_t value)
{
    for (uint32_t i = 0; i < n; i++)
        if ((value >> i) & 1u) block[(at + i) / 8] |= (uint8_t)(1u << ((at + i) % 8));
}

/* ASTC: one partition, LDR RGB direct endpoints (colour endpoint mode 8)
 * of 8 bits each, a 4x4 grid of 2-bit weights (block mode 0x42), which any
 * footprint from 4x4 up can hold. The endpoint values v0..v5 are E0r, E1r,
 * E0g, E1g, E0b, E1b with E0 = (40bx + 90g, 50by, 60 + 100g) and
 * E1 = (255 - 30by, 200 - 20bx + 50g, 255 - 70g) (mod 256); weight (i, j)
 * of the grid is (i + 2j + bx + by + g) mod 4, the weights stored from bit
 * 127 down. */
static inline void textures_astc_block(uint32_t gen, uint32_t bx, uint32_t by, uint8_t out[16])
{
    memset(out, 0, 16);
    textures_put_bits(out, 0, 11, 0x42);
    textures_put_bits(out, 11, 2, 0); /* one partition */
    textures_put_bits(out, 13, 4, 8); /* RGB direct */
    const uint32_t e0[3] = {(40 * bx + 90 * gen) & 255u, (50 * by) & 255u, (60 + 100 * gen) & 255u};
    const uint32_t e1[3] = {(255 - 30 * by) & 255u, (200 - 20 * bx + 50 * gen) & 255u, (255 - 70 * gen) & 255u};
    for (uint32_t c = 0; c < 3; c++) {
        textures_put_bits(out, 17 + 16 * c, 8, e0[c]);
        textures_put_bits(out, 25 + 16 * c, 8, e1[c]);
    }
    for (uint32_t j = 0; j < 4; j++)
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t w = (i + 2 * j + bx + by + gen) & 3u, k = 4 * j + i;
            textures_put_bits(out, 127 - 2 * k, 1, w & 1u);
            textures_put_bits(out, 126 - 2 * k, 1, w >> 1);
        }
}

/* The bytes of block (bx, by) of generation gen (a texel for the plain
 * formats); bytes_per_block of them. */
static inline void textures_block_bytes(const textures_case *c, uint32_t gen, uint32_t bx, uint32_t by, uint8_t *out)
{
    uint8_t t[4];
    if (c->kind == TEXTURES_BC1) {
        textures_bc1_block(gen, bx, by, out);
        return;
    }
    if (c->kind == TEXTURES_ASTC) {
        textures_astc_block(gen, bx, by, out);
        return;
    }
    textures_plain_texel(gen, bx, by, t);
    if (c->kind == TEXTURES_BGRA) {
        const uint8_t bgra[4] = {t[2], t[1], t[0], t[3]};
        memcpy(out, bgra, 4);
    } else if (c->kind == TEXTURES_RGB565) {
        const uint32_t v = (uint32_t)(t[0] >> 3) << 11 | (uint32_t)(t[1] >> 2) << 5 | (uint32_t)(t[2] >> 3);
        out[0] = (uint8_t)v;
        out[1] = (uint8_t)(v >> 8);
    } else {
        memcpy(out, t, c->kind == TEXTURES_RGB8 ? 3 : 4);
    }
}

#endif
