/* The keyboard icons' codecs. Their rounding is fixed bit for bit: the
 * encoded bytes are cached and compared, so a "better" rounding would be a
 * different file. */
#include "runtime/game/kbicons_codec.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_gob_bytes = 512;
constexpr uint32_t k_gob_width = 64;
constexpr uint32_t k_gob_rows = 8;
constexpr uint32_t k_block_bytes = 16;

// GOBs per block, stacked vertically, by the number of rows.
uint32_t gob_block_height(uint32_t rows)
{
    // Doubles from 1 while the rows overflow h GOBs, capped at 16: 8 rows give 1, 32 rows give 4
    // (32 > 8, 32 > 16, but not 32 > 32), and 200 rows give 16.
    uint32_t h = 1;
    while (h < 16 && rows > k_gob_rows * h) h *= 2;
    return h;
}

// Rounds the quotient up, so div_up(9, 4) is 3.
uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

bool size_usable(int32_t width, int32_t height)
{
    // Rejects zero, negative and non-multiple-of-4 sizes, so every 4x4 group that gather and
    // scatter touch lies inside the image.
    return width > 0 && height > 0 && width % 4 == 0 && height % 4 == 0;
}

struct gob_image {
    uint32_t row_bytes;
    uint32_t rows;
};

// Row layout of a texture: texel rows for RGBA8, block rows otherwise.
gob_image image_of(int32_t width, int32_t height, bool blocks)
{
    if (!blocks) return {(uint32_t)width * 4, (uint32_t)height};
    // Example: a 64x32 texture is 256 bytes by 8 block rows here, and 256 bytes by 32 texel rows
    // in the RGBA8 case above.
    return {k_block_bytes * div_up((uint32_t)width, 4), div_up((uint32_t)height, 4)};
}

// Widens 5- and 6-bit endpoint channels to 8 bits with fixed integer rounding: expand5(31) is
// (16337 + 23) >> 6 = 255, expand5(0) is 0, and expand6(63) is 65400 >> 8 = 255.
uint32_t expand5(uint32_t v) { return (v * 527 + 23) >> 6; }
uint32_t expand6(uint32_t v) { return (v * 1036 + 132) >> 8; }
// Blends two thirds of a with one third of b in the same integer form, so third5(31, 0) is (62 *
// 351 + 61) >> 7 = 170.
uint32_t third5(uint32_t a, uint32_t b) { return ((2 * a + b) * 351 + 61) >> 7; }
uint32_t third6(uint32_t a, uint32_t b) { return ((2 * a + b) * 2763 + 1039) >> 11; }

uint64_t load64(const uint8_t *p)
{
    uint64_t v = 0;
    // Reads 8 bytes little-endian by shifting them in from the last byte.
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

void store64(uint8_t *p, uint64_t v)
{
    // Writes little-endian, the inverse of load64.
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Decodes the alpha half of a BC3 block. Bytes 0 and 1 are the endpoints, and the other 48 bits
// hold one 3-bit palette index per texel, texel k at bits 3k. Only the alpha byte of each texel is
// written; bc3_colour fills RGB.
void bc3_alpha(const uint8_t *block, uint8_t *out)
{
    const uint32_t a0 = block[0], a1 = block[1];
    uint32_t pal[8] = {a0, a1, 0, 0, 0, 0, 0, 0};
    // a0 > a1 selects eight values with six floored blends between the endpoints; for example a0
    // 200 and a1 60 give pal[2] = 1260 / 7 = 180. Otherwise there are four blends plus a fixed 0
    // and 255.
    if (a0 > a1) {
        for (uint32_t i = 1; i <= 6; i++) pal[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (uint32_t i = 1; i <= 4; i++) pal[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        pal[6] = 0;
        pal[7] = 255;
    }
    // Drops the two endpoint bytes so that texel 0's index sits in the low 3 bits.
    const uint64_t bits = load64(block) >> 16;
    for (int k = 0; k < 16; k++) out[4 * k + 3] = (uint8_t)pal[(bits >> (3 * k)) & 7];
}

// Decodes the colour half: two RGB565 endpoints, then 32 bits of 2-bit indices. The palette is
// always the four-colour form, whatever the endpoint order, and only the three RGB bytes of each
// texel are written.
void bc3_colour(const uint8_t *block, uint8_t *out)
{
    const uint32_t c0 = block[0] | block[1] << 8, c1 = block[2] | block[3] << 8;
    const uint32_t r0 = c0 >> 11, g0 = (c0 >> 5) & 63, b0 = c0 & 31;
    const uint32_t r1 = c1 >> 11, g1 = (c1 >> 5) & 63, b1 = c1 & 31;
    const uint8_t pal[4][3] = {
        {(uint8_t)expand5(r0), (uint8_t)expand6(g0), (uint8_t)expand5(b0)},
        {(uint8_t)expand5(r1), (uint8_t)expand6(g1), (uint8_t)expand5(b1)},
        {(uint8_t)third5(r0, r1), (uint8_t)third6(g0, g1), (uint8_t)third5(b0, b1)},
        {(uint8_t)third5(r1, r0), (uint8_t)third6(g1, g0), (uint8_t)third5(b1, b0)},
    };
    const uint32_t idx = block[4] | block[5] << 8 | block[6] << 16 | (uint32_t)block[7] << 24;
    for (int k = 0; k < 16; k++) std::memcpy(out + 4 * k, pal[(idx >> (2 * k)) & 3], 3);
}

// The alpha index step r of (max - alpha) over a range of max - min, with
// the encoder's double rounding, for every pair: a table is exact and saves
// a division per texel.
struct alpha_steps {
    uint8_t r[256][256];  // [range][max - alpha]
    alpha_steps()
    {
        // Row 0 is never filled, and encode_alpha reads a row only when hi - lo is at least 1.
        // Example: range 10 with d 5 gives 3.5 + 0.5, so step 4.
        for (int range = 1; range < 256; range++)
            for (int d = 0; d <= range; d++) r[range][d] = (uint8_t)(int)((double)d / range * 7 + 0.5);
    }
};

// Alpha block of the encoder: max first, indices by rounding along max..min.
void encode_alpha(const uint8_t *texels, uint8_t *block)
{
    // Built once on first use; 64 KiB of steps.
    static const alpha_steps steps;
    int hi = 0, lo = 255;
    for (int k = 0; k < 16; k++) {
        hi = texels[4 * k + 3] > hi ? texels[4 * k + 3] : hi;
        lo = texels[4 * k + 3] < lo ? texels[4 * k + 3] : lo;
    }
    uint64_t bits = 0;
    // When all 16 alphas are equal, every index stays 0. Since hi == lo, the block then decodes in
    // six-value form, whose index 0 is that alpha.
    if (lo < hi)
        for (int k = 0; k < 16; k++) {
            const int r = steps.r[hi - lo][hi - texels[4 * k + 3]];
            // Step r counts from hi (0) to lo (7). In the eight-value palette hi is index 0, lo is
            // index 1 and the blends are 2..7, so steps 1..6 move up by one.
            const uint64_t index = r == 0 ? 0 : r == 7 ? 1 : (uint64_t)r + 1;
            bits |= index << (3 * k);
        }
    // Byte 0 is hi and byte 1 is lo, so differing endpoints always give a0 > a1 and decode in
    // eight-value mode.
    store64(block, (uint64_t)hi | (uint64_t)lo << 8 | bits << 16);
}

double luma(const uint8_t *t) { return 0.3 * t[0] + 0.59 * t[1] + 0.11 * t[2]; }

uint32_t to565(const uint8_t *t)
{
    // Rounds to nearest: red 255 gives 31, and red 128 gives 15.56 + 0.5, so 16.
    const uint32_t r = (uint32_t)(t[0] * 31 / 255.0 + 0.5);
    const uint32_t g = (uint32_t)(t[1] * 63 / 255.0 + 0.5);
    const uint32_t b = (uint32_t)(t[2] * 31 / 255.0 + 0.5);
    return r << 11 | g << 5 | b;
}

void from565(uint32_t c, float *out)
{
    out[0] = (float)(c >> 11) * 255.0f / 31.0f;
    out[1] = (float)((c >> 5) & 63) * 255.0f / 63.0f;
    out[2] = (float)(c & 31) * 255.0f / 31.0f;
}

// Picks the brightest and darkest texel by luma as endpoints, then gives each texel the palette
// entry nearest its projection on the line between them.
void encode_colour(const uint8_t *texels, uint8_t *block)
{
    bool any_opaque = false;
    // Texels with alpha 7 or less are left out of the endpoint choice, unless every texel is that
    // transparent; then all 16 count.
    for (int k = 0; k < 16; k++) any_opaque |= texels[4 * k + 3] > 7;
    int dark = -1, bright = -1;
    double dark_luma = 0, bright_luma = 0;
    for (int k = 0; k < 16; k++) {
        if (any_opaque && texels[4 * k + 3] <= 7) continue;
        const double l = luma(texels + 4 * k);
        if (dark < 0 || l < dark_luma) dark = k, dark_luma = l;
        if (bright < 0 || l > bright_luma) bright = k, bright_luma = l;
    }
    uint32_t c0 = to565(texels + 4 * bright), c1 = to565(texels + 4 * dark);
    // The numerically larger 565 value goes first.
    if (c0 < c1) {
        const uint32_t t = c0;
        c0 = c1;
        c1 = t;
    }
    uint32_t idx = 0;
    // Equal endpoints leave every index 0. Differing endpoints give a nonzero len2, so the
    // division below is defined.
    if (c0 != c1) {
        float e0[3], e1[3], d[3];
        from565(c0, e0);
        from565(c1, e1);
        for (int i = 0; i < 3; i++) d[i] = e1[i] - e0[i];
        const float len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        static const uint32_t k_index[4] = {0, 2, 3, 1};
        for (int k = 0; k < 16; k++) {
            float dot = 0;
            for (int i = 0; i < 3; i++) dot += ((float)texels[4 * k + i] - e0[i]) * d[i];
            // This is the position in thirds from e0 to e1, rounded, and values past either end
            // clamp to that end. k_index turns position 1 into palette entry 2 (two thirds c0) and
            // position 3 into entry 1 (c1).
            const int n = (int)(dot / len2 * 3.0f + 0.5f);
            idx |= k_index[n <= 0 ? 0 : n >= 3 ? 3 : n] << (2 * k);
        }
    }
    const uint8_t bytes[8] = {(uint8_t)c0, (uint8_t)(c0 >> 8), (uint8_t)c1, (uint8_t)(c1 >> 8),
                              (uint8_t)idx, (uint8_t)(idx >> 8), (uint8_t)(idx >> 16), (uint8_t)(idx >> 24)};
    std::memcpy(block, bytes, 8);
}

// A 4x4 group of texels at (x, y) into 16 packed texels.
void gather(const uint8_t *rgba, uint32_t width, uint32_t x, uint32_t y, uint8_t *texels)
{
    for (uint32_t row = 0; row < 4; row++)
        std::memcpy(texels + 16 * row, rgba + ((size_t)(y + row) * width + x) * 4, 16);
}

void scatter(const uint8_t *texels, uint8_t *rgba, uint32_t width, uint32_t x, uint32_t y)
{
    for (uint32_t row = 0; row < 4; row++)
        std::memcpy(rgba + ((size_t)(y + row) * width + x) * 4, texels + 16 * row, 16);
}

}  // namespace

extern "C" {

uint64_t kbicons_gob_address(uint32_t x, uint32_t y, uint32_t row_bytes, uint32_t rows)
{
    const uint64_t h = gob_block_height(rows);
    const uint64_t gw = div_up(row_bytes, k_gob_width);
    const uint64_t block_rows = k_gob_rows * h;
    // The first two terms pick the GOB: whole blocks of h GOBs across gw columns, then the GOB
    // within its block. The rest places the 16 bytes inside the 512-byte GOB by bits of x and y.
    // Example: x 16 and y 3 in a 64-byte, 8-row image give 64 + 32 + 16 = 112.
    return ((y / block_rows) * gw + x / k_gob_width) * k_gob_bytes * h + ((y % block_rows) / k_gob_rows) * k_gob_bytes +
           ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16;
}

uint64_t kbicons_gob_size(uint32_t row_bytes, uint32_t rows)
{
    const uint64_t h = gob_block_height(rows);
    // Pads both ways to whole blocks. A 256-byte, 8-row image is 4 * 1 * 1 * 512 = 2048 bytes.
    return (uint64_t)div_up(row_bytes, k_gob_width) * h * div_up(rows, k_gob_rows * (uint32_t)h) * k_gob_bytes;
}

void kbicons_bc3_block(const uint8_t *block, uint8_t *out)
{
    // Alpha and colour fill disjoint bytes of out, so the two calls may run in either order.
    bc3_alpha(block, out);
    bc3_colour(block + 8, out);
}

uint8_t *kbicons_decode(const uint8_t *data, size_t length, int32_t width, int32_t height, uint32_t format)
{
    if (format != KBICONS_FORMAT_RGBA8 && format != KBICONS_FORMAT_BC3 && format != KBICONS_FORMAT_BC7) return nullptr;
    if (!data || !size_usable(width, height)) return nullptr;
    const bool blocks = format != KBICONS_FORMAT_RGBA8;
    const gob_image img = image_of(width, height, blocks);
    // The data must hold the whole padded GOB image, because each block is read through
    // kbicons_gob_address.
    if (kbicons_gob_size(img.row_bytes, img.rows) > length) return nullptr;
    // The RGBA8 output is zeroed, width * height * 4 bytes, and freed by the caller.
    uint8_t *out = (uint8_t *)std::calloc((size_t)width * (size_t)height, 4);
    if (!out) return nullptr;
    uint8_t texels[64];
    for (uint32_t y = 0; y < img.rows; y++)
        for (uint32_t x = 0; x < img.row_bytes; x += k_block_bytes) {
            const uint8_t *src = data + kbicons_gob_address(x, y, img.row_bytes, img.rows);
            if (!blocks) {
                std::memcpy(out + (size_t)y * img.row_bytes + x, src, k_block_bytes);
                continue;
            }
            if (format == KBICONS_FORMAT_BC3)
                kbicons_bc3_block(src, texels);
            else
                kbicons_bc7_block(src, texels);
            // Block byte x covers texel column x / 16 * 4, that is x / 4, and block row y covers
            // texel rows 4y to 4y + 3.
            scatter(texels, out, (uint32_t)width, x / 4, y * 4);
        }
    return out;
}

uint8_t *kbicons_encode_bc3(const uint8_t *rgba, int32_t width, int32_t height, size_t *size)
{
    // Also rejects null inputs; *size is written only on success.
    if (!rgba || !size || !size_usable(width, height)) return nullptr;
    const gob_image img = image_of(width, height, true);
    const uint64_t bytes = kbicons_gob_size(img.row_bytes, img.rows);
    // Zeroed, so the GOB padding outside the image stays 0.
    uint8_t *out = (uint8_t *)std::calloc(bytes, 1);
    if (!out) return nullptr;
    uint8_t texels[64];
    for (uint32_t y = 0; y < img.rows; y++)
        for (uint32_t x = 0; x < img.row_bytes; x += k_block_bytes) {
            // Uses the same block walk and addressing as kbicons_decode, so the output decodes
            // back through its BC3 path.
            gather(rgba, (uint32_t)width, x / 4, y * 4, texels);
            uint8_t *block = out + kbicons_gob_address(x, y, img.row_bytes, img.rows);
            // Alpha fills bytes 0..7 and colour fills bytes 8..15.
            encode_alpha(texels, block);
            encode_colour(texels, block + 8);
        }
    *size = (size_t)bytes;
    return out;
}

}  // extern "C"
