/* A level's pitched texel data to a linear RGBA8 image and back, by the
 * known texture's format class. Only blocks marked in the mask are encoded
 * again, so the rest of a texture keeps its exact bytes. */
#include <cstring>

#include "runtime/game/texpatch_codecs.h"
#include "runtime/game/texpatch_internal.h"
#include "runtime/nvn/texdata/astc_decode.h"

namespace {

// Texel k of a 4x4 block sits at column k & 3 and row k >> 2, the order every loop below uses; k =
// 6 is column 2, row 1.
constexpr int k_block = 4;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* A BC3 colour block, always read with four colours. */
void decode_bc3_colour(const uint8_t *b, uint8_t out[64])
{
    // The two RGB565 endpoints are widened to 8 bits by repeating their top bits, so a red of 31
    // gives 31 << 3 | 31 >> 2 = 255 and 16 gives 132.
    int e[4][3];
    for (int k = 0; k < 2; k++) {
        const uint16_t c = le16(b + 2 * k);
        const int r = c >> 11, g = (c >> 5) & 63, bl = c & 31;
        e[k][0] = r << 3 | r >> 2;
        e[k][1] = g << 2 | g >> 4;
        e[k][2] = bl << 3 | bl >> 2;
    }
    // The two middle colours sit at one and two thirds, with integer division: endpoints 255 and 0
    // give 170 and 85.
    for (int c = 0; c < 3; c++) {
        e[2][c] = (2 * e[0][c] + e[1][c]) / 3;
        e[3][c] = (e[0][c] + 2 * e[1][c]) / 3;
    }
    // Texel k takes its 2-bit colour index from bits 2k and 2k + 1, with texel 0 in the lowest
    // bits.
    const uint32_t idx = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 | (uint32_t)b[7] << 24;
    for (int k = 0; k < 16; k++)
        for (int c = 0; c < 3; c++) out[4 * k + c] = (uint8_t)e[idx >> (2 * k) & 3][c];
}

/* 16 texels of one block from its 16 data bytes. */
void decode_block(int cls, const uint8_t *b, uint8_t out[64])
{
    uint8_t a[16], g[16];
    // A BC3 block keeps its 8 alpha bytes first and its colour half in the last 8.
    if (cls == TEXPATCH_CLASS_BC3) {
        decode_bc3_colour(b + 8, out);
        texpatch_bc3_alpha_decode(b, a);
        for (int k = 0; k < 16; k++) out[4 * k + 3] = a[k];
        return;
    }
    // Any other class handed here is read as two alpha-style halves. The first becomes red, the
    // second becomes both green and alpha, and blue stays 0.
    texpatch_bc3_alpha_decode(b, a);
    texpatch_bc3_alpha_decode(b + 8, g);
    for (int k = 0; k < 16; k++) {
        out[4 * k] = a[k];
        out[4 * k + 1] = g[k];
        out[4 * k + 2] = 0;
        out[4 * k + 3] = g[k];
    }
}

// Writes the 16 bytes of one block at b. For BC3 and the default path the layout is the reverse of
// decode_block's; ASTC gets all four channels and the sRGB flag.
void encode_block(const texpatch_entry *e, const uint8_t texels[64], uint8_t *b)
{
    uint8_t a[16], g[16];
    switch (e->format_class) {
    case TEXPATCH_CLASS_ASTC: texpatch_astc_encode(texels, e->srgb, b); return;
    case TEXPATCH_CLASS_BC3:
        for (int k = 0; k < 16; k++) a[k] = texels[4 * k + 3];
        texpatch_bc3_alpha_encode(a, b);
        texpatch_bc1_encode(texels, b + 8);
        return;
    // The two-channel form stores only red and green, so any change to alpha or blue in the image
    // is lost.
    default:
        for (int k = 0; k < 16; k++) {
            a[k] = texels[4 * k];
            g[k] = texels[4 * k + 1];
        }
        texpatch_bc3_alpha_encode(a, b);
        texpatch_bc3_alpha_encode(g, b + 8);
        return;
    }
}

// The level's rows of blocks lie pitch bytes apart, so they are packed to bw * 16 bytes each
// before decoding; width 10 gives bw = 3 and 48-byte rows.
void decode_astc(const texpatch_entry *e, const uint8_t *data, uint32_t width, uint32_t height, uint32_t pitch,
                 uint8_t *rgba)
{
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    uint8_t *packed = new uint8_t[(size_t)bw * bh * 16];
    for (uint32_t y = 0; y < bh; y++) std::memcpy(packed + (size_t)y * bw * 16, data + (size_t)y * pitch, bw * 16);
    astc_decode_ldr(packed, width, height, 4, 4, e->srgb, rgba);
    delete[] packed;
}

}  // namespace

void texpatch_decode(const texpatch_entry *e, const uint8_t *data, uint32_t width, uint32_t height, uint32_t pitch,
                     uint8_t *rgba)
{
    if (e->format_class == TEXPATCH_CLASS_RGBA8) {
        for (uint32_t y = 0; y < height; y++)
            std::memcpy(rgba + (size_t)y * width * 4, data + (size_t)y * pitch, (size_t)width * 4);
        return;
    }
    if (e->format_class == TEXPATCH_CLASS_ASTC) {
        decode_astc(e, data, width, height, pitch, rgba);
        return;
    }
    // Block bx of block row by starts at by * pitch + bx * 16. Texels past the right or bottom
    // edge are dropped, so width 10 discards columns 10 and 11 of the last block.
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    uint8_t texels[64];
    for (uint32_t by = 0; by < bh; by++)
        for (uint32_t bx = 0; bx < bw; bx++) {
            decode_block(e->format_class, data + (size_t)by * pitch + bx * 16, texels);
            for (int k = 0; k < 16; k++) {
                const uint32_t x = bx * k_block + (k & 3), y = by * k_block + (k >> 2);
                if (x < width && y < height) std::memcpy(rgba + ((size_t)y * width + x) * 4, texels + 4 * k, 4);
            }
        }
}

// mask holds one byte per 4x4 block, bw bytes per row. Blocks whose byte is zero are never
// written, even for RGBA8.
void texpatch_encode(const texpatch_entry *e, const uint8_t *rgba, uint32_t width, uint32_t height,
                     const uint8_t *mask, uint8_t *data, uint32_t pitch)
{
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    uint8_t texels[64];
    for (uint32_t by = 0; by < bh; by++)
        for (uint32_t bx = 0; bx < bw; bx++) {
            if (!mask[(size_t)by * bw + bx]) continue;
            for (int k = 0; k < 16; k++) {
                // The last row and column repeat into a block's missing texels.
                uint32_t x = bx * k_block + (k & 3), y = by * k_block + (k >> 2);
                // With width 10, column 3 of block 2 is x = 11, which reads x = 9 instead.
                if (x >= width) x = width - 1;
                if (y >= height) y = height - 1;
                std::memcpy(texels + 4 * k, rgba + ((size_t)y * width + x) * 4, 4);
            }
            // RGBA8 writes only the real texels, straight into the pitched rows, so the repeated
            // edge texels are not stored.
            if (e->format_class == TEXPATCH_CLASS_RGBA8) {
                for (int k = 0; k < 16; k++) {
                    const uint32_t x = bx * k_block + (k & 3), y = by * k_block + (k >> 2);
                    if (x < width && y < height) std::memcpy(data + (size_t)y * pitch + x * 4, texels + 4 * k, 4);
                }
                continue;
            }
            encode_block(e, texels, data + (size_t)by * pitch + bx * 16);
        }
}
