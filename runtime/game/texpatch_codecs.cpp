/*
 * Decodes and encodes the block formats the texture patches rewrite: BC1 colour blocks, BC3 alpha
 * blocks and single-partition 4x4 ASTC blocks. Each encoder takes one 4x4 block of RGBA8 texels
 * (64 bytes, row-major) and picks the farthest pair of texels as endpoints. It then gives each
 * texel the index of its nearest palette entry. Decoders rebuild the same palette from the
 * endpoints and look the indices up. Little-endian reads, 565 expansion and bit packing are shared
 * helpers.
 */
#include "runtime/game/texpatch_codecs.h"

#include <cstring>

namespace {

constexpr int k_texels = 16;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* 565 to 8-bit channels by bit replication. */
void expand565(uint16_t c, int out[3])
{
    const int r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    // Example: 31 gives 248 | 7 = 255 and 16 gives 128 | 4 = 132, so the 5-bit range spans 0..255.
    out[0] = r << 3 | r >> 2;
    out[1] = g << 2 | g >> 4;
    out[2] = b << 3 | b >> 2;
}

// Squared RGB distance; dist4 adds alpha for the ASTC encoder.
int dist3(const uint8_t *a, const uint8_t *b)
{
    const int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return dr * dr + dg * dg + db * db;
}

int dist4(const uint8_t *a, const uint8_t *b) { return dist3(a, b) + (a[3] - b[3]) * (a[3] - b[3]); }

/* The farthest pair (i before j); the first pair in order wins ties. */
void farthest_pair(const uint8_t *rgba, int (*dist)(const uint8_t *, const uint8_t *), int *pi, int *pj)
{
    // Starting below zero means an all-equal block still picks pair (0, 1).
    int best = -1;
    *pi = 0;
    *pj = 0;
    for (int i = 0; i < k_texels; i++)
        for (int j = i + 1; j < k_texels; j++) {
            const int d = dist(rgba + 4 * i, rgba + 4 * j);
            if (d > best) {
                best = d;
                *pi = i;
                *pj = j;
            }
        }
}

// Truncates each channel, with no rounding.
uint16_t to565(const uint8_t *c) { return (uint16_t)((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3)); }

/* The eight (or six plus 0 and 255) values of an alpha block. */
void alpha_palette(int a0, int a1, int out[8])
{
    out[0] = a0;
    out[1] = a1;
    // a0 > a1 selects eight interpolated values. Example: a0 200 and a1 60 give out[2] = (1200 +
    // 60 + 3) / 7 = 180.
    if (a1 < a0) {
        for (int k = 1; k <= 6; k++) out[k + 1] = ((7 - k) * a0 + k * a1 + 3) / 7;
        return;
    }
    for (int k = 1; k <= 4; k++) out[k + 1] = ((5 - k) * a0 + k * a1 + 2) / 5;
    out[6] = 0;
    out[7] = 255;
}

/* The ASTC decoder's value for weight w between two 8-bit endpoints. */
int astc_mix(int v0, int v1, int w, bool srgb_channel)
{
    // Endpoints widen to 16 bits: linear by 257, so 255 becomes 65535, and sRGB colour channels by
    // 256 plus 128. The rounded weighted sum is shifted back to 8 bits.
    const int e0 = srgb_channel ? v0 * 256 + 128 : v0 * 257;
    const int e1 = srgb_channel ? v1 * 256 + 128 : v1 * 257;
    return (e0 * (64 - w) + e1 * w + 32) >> 14;
}

void put_bits(uint8_t *out, int bit, uint32_t value, int count)
{
    // Only sets bits, least significant first, so out must be zeroed beforehand.
    for (int k = 0; k < count; k++)
        if (value >> k & 1) out[(bit + k) >> 3] |= (uint8_t)(1u << ((bit + k) & 7));
}

}  // namespace

extern "C" {

void texpatch_bc1_decode(const uint8_t *blocks, uint32_t w, uint32_t h, uint8_t *rgb)
{
    // The block grid rounds up: a 5 x 5 image has 2 x 2 blocks, and texels past w or h are
    // skipped.
    const uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    for (uint32_t by = 0; by < bh; by++)
        for (uint32_t bx = 0; bx < bw; bx++) {
            const uint8_t *b = blocks + ((uint64_t)by * bw + bx) * 8;
            const uint16_t c0 = le16(b), c1 = le16(b + 2);
            int pal[4][3];
            expand565(c0, pal[0]);
            expand565(c1, pal[1]);
            for (int c = 0; c < 3; c++) {
                // Four-colour mode only when c0 > c1 as integers; otherwise three colours plus
                // black.
                if (c1 < c0) {
                    pal[2][c] = (2 * pal[0][c] + pal[1][c]) / 3;
                    pal[3][c] = (pal[0][c] + 2 * pal[1][c]) / 3;
                } else {
                    pal[2][c] = (pal[0][c] + pal[1][c]) >> 1;
                    pal[3][c] = 0;
                }
            }
            const uint32_t idx = le32(b + 4);
            for (int k = 0; k < k_texels; k++) {
                const uint32_t x = bx * 4 + (k & 3), y = by * 4 + (k >> 2);
                if (x >= w || y >= h) continue;
                // Two index bits per texel, texel 0 lowest, row-major within the block.
                const int *p = pal[idx >> (2 * k) & 3];
                uint8_t *o = rgb + ((uint64_t)y * w + x) * 3;
                o[0] = (uint8_t)p[0];
                o[1] = (uint8_t)p[1];
                o[2] = (uint8_t)p[2];
            }
        }
}

void texpatch_bc1_encode(const uint8_t rgba[64], uint8_t out[8])
{
    int i, j;
    farthest_pair(rgba, dist3, &i, &j);
    uint16_t c0 = to565(rgba + 4 * i), c1 = to565(rgba + 4 * j);
    // c0 is kept the larger so the decoder uses four-colour mode. With equal endpoints all four
    // entries are equal, and the strict comparison below keeps index 0 for every texel.
    if (c1 > c0) {
        const uint16_t t = c0;
        c0 = c1;
        c1 = t;
    }
    int e[2][3];
    expand565(c0, e[0]);
    expand565(c1, e[1]);
    // The fourth channel stays 0; dist3 reads only RGB.
    uint8_t pal[4][4] = {};
    for (int c = 0; c < 3; c++) {
        pal[0][c] = (uint8_t)e[0][c];
        pal[1][c] = (uint8_t)e[1][c];
        pal[2][c] = (uint8_t)((2 * e[0][c] + e[1][c]) / 3);
        pal[3][c] = (uint8_t)((e[0][c] + 2 * e[1][c]) / 3);
    }
    uint32_t idx = 0;
    for (int k = 0; k < k_texels; k++) {
        int best = 0, best_d = dist3(rgba + 4 * k, pal[0]);
        for (int p = 1; p < 4; p++) {
            const int d = dist3(rgba + 4 * k, pal[p]);
            if (d < best_d) {
                best_d = d;
                best = p;
            }
        }
        idx |= (uint32_t)best << (2 * k);
    }
    // Endpoints and indices are stored little-endian.
    out[0] = (uint8_t)c0;
    out[1] = (uint8_t)(c0 >> 8);
    out[2] = (uint8_t)c1;
    out[3] = (uint8_t)(c1 >> 8);
    for (int k = 0; k < 4; k++) out[4 + k] = (uint8_t)(idx >> (8 * k));
}

void texpatch_bc3_alpha_decode(const uint8_t in[8], uint8_t out[16])
{
    int pal[8];
    alpha_palette(in[0], in[1], pal);
    uint64_t bits = 0;
    // 48 index bits, three per texel, with texel 0 lowest.
    for (int k = 0; k < 6; k++) bits |= (uint64_t)in[2 + k] << (8 * k);
    for (int k = 0; k < k_texels; k++) out[k] = (uint8_t)pal[bits >> (3 * k) & 7];
}

void texpatch_bc3_alpha_encode(const uint8_t in[16], uint8_t out[8])
{
    // Max and min become the endpoints; putting hi first selects the eight-value mode whenever
    // they differ.
    int hi = in[0], lo = in[0];
    for (int k = 1; k < k_texels; k++) {
        if (in[k] > hi) hi = in[k];
        if (in[k] < lo) lo = in[k];
    }
    std::memset(out, 0, 8);
    out[0] = (uint8_t)hi;
    out[1] = (uint8_t)lo;
    // A flat block keeps every index 0, which decodes to hi.
    if (hi == lo) return;
    int pal[8];
    alpha_palette(hi, lo, pal);
    uint64_t bits = 0;
    for (int k = 0; k < k_texels; k++) {
        // 256 exceeds any 8-bit difference, so entry 0 always replaces it.
        int best = 0, best_d = 256;
        for (int p = 0; p < 8; p++) {
            const int d = in[k] > pal[p] ? in[k] - pal[p] : pal[p] - in[k];
            if (d < best_d) {
                best_d = d;
                best = p;
            }
        }
        bits |= (uint64_t)best << (3 * k);
    }
    for (int k = 0; k < 6; k++) out[2 + k] = (uint8_t)(bits >> (8 * k));
}

void texpatch_astc_encode(const uint8_t rgba[64], int srgb, uint8_t out[16])
{
    // The four 2-bit weight levels on ASTC's 0..64 scale.
    static const int k_weights[4] = {0, 21, 43, 64};
    int i, j;
    farthest_pair(rgba, dist4, &i, &j);
    const uint8_t *s = rgba + 4 * i, *t = rgba + 4 * j;
    // In direct RGBA mode ASTC swaps and blue-contracts when the second endpoint's RGB sum is
    // smaller, so the lighter texel goes second.
    if (t[0] + t[1] + t[2] < s[0] + s[1] + s[2]) {
        const uint8_t *u = s;
        s = t;
        t = u;
    }
    std::memset(out, 0, 16);
    out[0] = 0x42;  // block mode 0x042: 4x4 grid of 2-bit weights, one plane
    out[1] = 0x80;  // one partition; endpoint mode 12 (direct RGBA) in bits 13-16
    out[2] = 0x01;
    for (int c = 0; c < 4; c++) {
        // Endpoint values start at bit 17, interleaved R0, R1, G0, G1, B0, B1, A0, A1, eight bits
        // each.
        put_bits(out, 17 + 16 * c, s[c], 8);
        put_bits(out, 25 + 16 * c, t[c], 8);
    }
    for (int p = 0; p < k_texels; p++) {
        const uint8_t *px = rgba + 4 * p;
        // Each texel takes the weight whose decoded RGBA is nearest, computed the way the decoder
        // reconstructs it.
        int best = 0, best_d = -1;
        for (int wi = 0; wi < 4; wi++) {
            int d = 0;
            for (int c = 0; c < 4; c++) {
                const int v = astc_mix(s[c], t[c], k_weights[wi], srgb && c < 3);
                d += (v - px[c]) * (v - px[c]);
            }
            if (best_d < 0 || d < best_d) {
                best_d = d;
                best = wi;
            }
        }
        // Weights fill the block from its top bit downwards, with texel p's low bit at 127 - 2p.
        // Example: texel 0 with weight 3 sets bits 7 and 6 of out[15].
        if (best & 1) out[(127 - 2 * p) >> 3] |= (uint8_t)(1u << ((127 - 2 * p) & 7));
        if (best & 2) out[(126 - 2 * p) >> 3] |= (uint8_t)(1u << ((126 - 2 * p) & 7));
    }
}

}  // extern "C"
