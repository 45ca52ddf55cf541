// The texture patches' block codecs: BC1 (both colour modes, edge texels,
// pair search and index ties), BC3-style alpha blocks (both modes, ties) and
// the ASTC block encoder checked through astcenc's own decoder.
#include <astcenc.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/game/texpatch_codecs.h"

namespace {

// Stores v little-endian, the byte order of the BC1 endpoint words.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

struct rgb {
    int r, g, b;
};

// ---- BC1 ----

struct bc1_case {
    const char *what;
    uint16_t c0, c1;
    rgb colours[4];
};

// Endpoints expand from 5:6:5 by repeating their top bits. For 0x8410, red 16 becomes 16<<3 |
// 16>>2 = 132 and green 32 becomes 32<<2 | 32>>4 = 130. Equal endpoints fall into the three-colour
// mode, so index 3 is black.
const bc1_case k_bc1_cases[] = {
    // c1 < c0: four colours, thirds truncated.
    {"four colours", 0xF800, 0x001F, {{255, 0, 0}, {0, 0, 255}, {170, 0, 85}, {85, 0, 170}}},
    // c1 >= c0: the midpoint and black.
    {"three colours", 0x001F, 0xF800, {{0, 0, 255}, {255, 0, 0}, {127, 0, 127}, {0, 0, 0}}},
    {"equal endpoints", 0x8410, 0x8410, {{132, 130, 132}, {132, 130, 132}, {132, 130, 132}, {0, 0, 0}}},
};

TEST(TexpatchBc1, DecodesEachModeAndOnlyTexelsInside)
{
    for (const bc1_case &c : k_bc1_cases) {
        SCOPED_TRACE(c.what);
        // A 5x6 image: 2x2 blocks, the right and bottom ones partly outside.
        std::vector<uint8_t> blocks(4 * 8);
        for (int b = 0; b < 4; b++) {
            put16(&blocks[b * 8], c.c0);
            put16(&blocks[b * 8 + 2], c.c1);
            blocks[b * 8 + 4] = 0xE4;  // texels 0-3 take indices 0, 1, 2, 3
            blocks[b * 8 + 5] = 0xE4;
            blocks[b * 8 + 6] = 0xE4;
            blocks[b * 8 + 7] = 0xE4;
        }
        // Sixteen guard bytes of 0xAB after the 5x6 RGB image catch writes of the block texels
        // that lie outside it.
        std::vector<uint8_t> out(5 * 6 * 3 + 16, 0xAB);
        texpatch_bc1_decode(blocks.data(), 5, 6, out.data());
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 5; x++) {
                // Every row of every block uses indices 0-3 by column, so texel x shows colour x %
                // 4; x = 4 is column 0 of the right-hand block.
                const rgb &want = c.colours[x % 4];
                const uint8_t *p = &out[(y * 5 + x) * 3];
                EXPECT_EQ(p[0], want.r) << x << "," << y;
                EXPECT_EQ(p[1], want.g) << x << "," << y;
                EXPECT_EQ(p[2], want.b) << x << "," << y;
            }
        for (size_t i = 5 * 6 * 3; i < out.size(); i++) EXPECT_EQ(out[i], 0xAB) << "written past the image";
    }
}

void fill_block(uint8_t *rgba, const rgb &c)
{
    for (int k = 0; k < 16; k++) {
        rgba[4 * k] = (uint8_t)c.r;
        rgba[4 * k + 1] = (uint8_t)c.g;
        rgba[4 * k + 2] = (uint8_t)c.b;
        rgba[4 * k + 3] = 255;
    }
}

void set_texel(uint8_t *rgba, int k, const rgb &c)
{
    rgba[4 * k] = (uint8_t)c.r;
    rgba[4 * k + 1] = (uint8_t)c.g;
    rgba[4 * k + 2] = (uint8_t)c.b;
}

// Texel k's 2-bit index: row k/4 is byte 4 + k/4, and column k%4 takes bits 2*(k%4) and up.
int index_of(const uint8_t *block, int k) { return block[4 + k / 4] >> (2 * (k % 4)) & 3; }

TEST(TexpatchBc1, EncodesFirstFarthestPairAndLowerIndexOnTies)
{
    uint8_t rgba[64], out[8];
    // Corners of a square: both diagonals are farthest; (0,3) comes before (1,2).
    fill_block(rgba, {0, 0, 0});
    set_texel(rgba, 1, {248, 0, 0});
    set_texel(rgba, 2, {0, 248, 0});
    set_texel(rgba, 3, {248, 248, 0});
    texpatch_bc1_encode(rgba, out);
    EXPECT_EQ(out[0] | out[1] << 8, 0xFFC0);  // (248, 248, 0) truncated to 565
    EXPECT_EQ(out[2] | out[3] << 8, 0x0000);
    // Texel 0 is black, the second endpoint, so it takes index 1; texel 3 is the first endpoint,
    // so it takes index 0.
    EXPECT_EQ(index_of(out, 0), 1);
    EXPECT_EQ(index_of(out, 3), 0);

    // Red 1 lies 1 from colour 1 (red 0) and colour 3 (red 2): the lower wins.
    fill_block(rgba, {0, 0, 0});
    set_texel(rgba, 0, {8, 0, 0});
    set_texel(rgba, 2, {1, 0, 0});
    set_texel(rgba, 5, {5, 0, 0});
    texpatch_bc1_encode(rgba, out);
    // Red 8 is 1 in five bits and expands back as 1<<3 | 1>>2 = 8. The four-colour palette is then
    // 8, 0, 16/3 = 5 and 8/3 = 2.
    EXPECT_EQ(out[0] | out[1] << 8, 0x0800);
    EXPECT_EQ(out[2] | out[3] << 8, 0x0000);
    EXPECT_EQ(index_of(out, 0), 0);
    EXPECT_EQ(index_of(out, 1), 1);
    EXPECT_EQ(index_of(out, 2), 1);
    EXPECT_EQ(index_of(out, 5), 2);

    // One colour: equal endpoints, every index 0.
    fill_block(rgba, {90, 60, 30});
    texpatch_bc1_encode(rgba, out);
    EXPECT_EQ(out[0] | out[1] << 8, out[2] | out[3] << 8);
    for (int k = 0; k < 16; k++) EXPECT_EQ(index_of(out, k), 0);
}

TEST(TexpatchBc1, EncodedBlocksDecodeToTheNearestPaletteColour)
{
    // A fixed seed makes the 200 random blocks the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        uint8_t rgba[64], block[8], back[48];
        for (uint8_t &v : rgba) v = (uint8_t)rng();
        texpatch_bc1_encode(rgba, block);
        // The first stored endpoint word must not be below the second; equal words are allowed, as
        // for single-colour blocks.
        ASSERT_GE(block[0] | block[1] << 8, block[2] | block[3] << 8) << "four-colour order";
        texpatch_bc1_decode(block, 4, 4, back);
        // No decoded colour of the block's own palette lies nearer the texel.
        uint8_t palette[4][3];
        // The palette is recovered by decoding the block's own endpoints with every index set to
        // p. A byte of p*0x55 repeats the 2-bit value p in all four slots, since 0x55 is 01010101.
        uint8_t probe[8];
        std::memcpy(probe, block, 4);
        for (int p = 0; p < 4; p++) {
            std::memset(probe + 4, p * 0x55, 4);
            uint8_t one[48];
            texpatch_bc1_decode(probe, 4, 4, one);
            std::memcpy(palette[p], one, 3);
        }
        for (int k = 0; k < 16; k++) {
            auto d = [&](const uint8_t *c) {
                int s = 0;
                for (int ch = 0; ch < 3; ch++) s += (c[ch] - rgba[4 * k + ch]) * (c[ch] - rgba[4 * k + ch]);
                return s;
            };
            // The encoder's choice must be no farther, in squared RGB distance, than any palette
            // entry; ties pass.
            for (int p = 0; p < 4; p++) EXPECT_LE(d(&back[k * 3]), d(palette[p])) << "texel " << k;
        }
    }
}

// ---- alpha blocks ----

TEST(TexpatchBc3Alpha, DecodesBothModes)
{
    struct alpha_case {
        uint8_t a0, a1;
        int values[8];
    };
    // With a0 > a1, indices i = 2..7 blend ((8-i)*a0 + (i-1)*a1)/7, rounded: index 2 gives (1200 +
    // 100)/7 = 185.7, so 186. With a0 <= a1, indices 2-5 blend over 5 (index 2: (400 + 200)/5 =
    // 120), and indices 6 and 7 are 0 and 255. Equal endpoints take the second mode.
    const alpha_case cases[] = {
        {200, 100, {200, 100, 186, 171, 157, 143, 129, 114}},
        {100, 200, {100, 200, 120, 140, 160, 180, 0, 255}},
        {50, 50, {50, 50, 50, 50, 50, 50, 0, 255}},
    };
    for (const alpha_case &c : cases) {
        // Texels 0-7 take indices 0-7, texels 8-15 indices 7-0.
        uint64_t bits = 0;
        // Each index is 3 bits: texel k sits at bit 3k of the 48-bit field after the two endpoint
        // bytes, stored little-endian.
        for (int k = 0; k < 16; k++) bits |= (uint64_t)(k < 8 ? k : 15 - k) << (3 * k);
        uint8_t in[8] = {c.a0, c.a1};
        for (int k = 0; k < 6; k++) in[2 + k] = (uint8_t)(bits >> (8 * k));
        uint8_t out[16];
        texpatch_bc3_alpha_decode(in, out);
        for (int k = 0; k < 16; k++) EXPECT_EQ(out[k], c.values[k < 8 ? k : 15 - k]) << int(c.a0) << " texel " << k;
    }
}

int alpha_index(const uint8_t *block, int k)
{
    uint64_t bits = 0;
    for (int i = 0; i < 6; i++) bits |= (uint64_t)block[2 + i] << (8 * i);
    return (int)(bits >> (3 * k) & 7);
}

TEST(TexpatchBc3Alpha, EncodesEndpointsAndNearestWithLowerIndexOnTies)
{
    uint8_t in[16], out[8];
    // Alternating 0 and 255 gives a0 = 255 > a1 = 0, the eight-value mode: 255 takes index 0 and 0
    // takes index 1.
    for (int k = 0; k < 16; k++) in[k] = k % 2 ? 255 : 0;
    texpatch_bc3_alpha_encode(in, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 0);
    for (int k = 0; k < 16; k++) EXPECT_EQ(alpha_index(out, k), k % 2 ? 0 : 1);

    std::memset(in, 77, sizeof in);
    texpatch_bc3_alpha_encode(in, out);
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(out[1], 77);
    for (int k = 0; k < 16; k++) EXPECT_EQ(alpha_index(out, k), 0);

    // Palette 14, 0, 12, 10, 8, 6, 4, 2: 13 ties 14 and 12, 1 ties 0 and 2.
    const uint8_t vals[16] = {14, 0, 13, 1, 12, 11, 3, 2, 14, 14, 14, 14, 14, 14, 14, 14};
    // 11 ties 12 and 10, and 3 ties 4 and 2; each time the lower index (2, then 6) is expected,
    // while 2 matches index 7 exactly.
    const int want[16] = {0, 1, 0, 1, 2, 2, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    texpatch_bc3_alpha_encode(vals, out);
    EXPECT_EQ(out[0], 14);
    EXPECT_EQ(out[1], 0);
    for (int k = 0; k < 16; k++) EXPECT_EQ(alpha_index(out, k), want[k]) << "value " << int(vals[k]);
}

// ---- ASTC ----

int astc_bits(const uint8_t *b, int bit, int count)
{
    int v = 0;
    for (int k = 0; k < count; k++) v |= (b[(bit + k) >> 3] >> ((bit + k) & 7) & 1) << k;
    return v;
}

// Weights are read from the top of the 128-bit block downward: texel p's low bit is at 127 - 2p
// and its high bit at 126 - 2p.
int astc_weight_index(const uint8_t *b, int p)
{
    const int lo = b[(127 - 2 * p) >> 3] >> ((127 - 2 * p) & 7) & 1;
    const int hi = b[(126 - 2 * p) >> 3] >> ((126 - 2 * p) & 7) & 1;
    return lo | hi << 1;
}

// The decoder's interpolation with the published expansion of endpoints.
int interpolate(int v0, int v1, int w, bool srgb)
{
    // Endpoints widen to 16 bits as v<<8 | 0x80 for sRGB and v<<8 | v for linear; for example 255
    // becomes 65408 (sRGB) or 65535 (linear).
    const int e0 = srgb ? v0 << 8 | 0x80 : v0 << 8 | v0, e1 = srgb ? v1 << 8 | 0x80 : v1 << 8 | v1;
    // The weight runs from 0 to 64; the +32 rounds the 16-bit blend before only its top 8 bits are
    // kept.
    return ((e0 * (64 - w) + e1 * w + 32) / 64) >> 8;
}

// One decoder context per profile for the whole program (they are costly to make).
astcenc_context *astcenc_for(bool srgb)
{
    // Indexed by the bool: slot 0 is linear and slot 1 is sRGB. The contexts live until the
    // program exits.
    static astcenc_context *ctx[2] = {nullptr, nullptr};
    if (!ctx[srgb]) {
        astcenc_config cfg;
        EXPECT_EQ(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, 4, 4, 1, ASTCENC_PRE_FAST,
                                      ASTCENC_FLG_DECOMPRESS_ONLY, &cfg),
                  ASTCENC_SUCCESS);
        EXPECT_EQ(astcenc_context_alloc(&cfg, 1, &ctx[srgb]), ASTCENC_SUCCESS);
    }
    return ctx[srgb];
}

std::vector<uint8_t> astcenc_decode(const uint8_t *block, bool srgb)
{
    astcenc_context *ctx = astcenc_for(srgb);
    std::vector<uint8_t> out(64);
    void *slice = out.data();
    // One 4x4x1 slice of 8-bit channels, filled as 16 RGBA texels row by row.
    astcenc_image img{4, 4, 1, ASTCENC_TYPE_U8, &slice};
    const astcenc_swizzle swz = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    EXPECT_EQ(astcenc_decompress_image(ctx, block, 16, &img, &swz, 0), ASTCENC_SUCCESS);
    // Resetting lets the same context decompress the next block.
    astcenc_decompress_reset(ctx);
    return out;
}

TEST(TexpatchAstc, BlocksDecodeThroughAstcencToTheChosenWeights)
{
    // Index 0-3 maps to the weights 0, 21, 43 and 64 out of 64, about thirds of the range.
    static const int k_weights[4] = {0, 21, 43, 64};
    std::mt19937 rng(11);
    for (int round = 0; round < 120; round++) {
        const bool srgb = round % 2;
        uint8_t rgba[64], block[16];
        for (uint8_t &v : rgba) v = (uint8_t)rng();
        texpatch_astc_encode(rgba, srgb, block);
        int lo[4], hi[4];
        for (int c = 0; c < 4; c++) {
            // Each channel c (RGBA) has an 8-bit low endpoint at bit 17 + 16c and its high
            // endpoint 8 bits later.
            lo[c] = astc_bits(block, 17 + 16 * c, 8);
            hi[c] = astc_bits(block, 25 + 16 * c, 8);
        }
        EXPECT_LE(lo[0] + lo[1] + lo[2], hi[0] + hi[1] + hi[2]) << "endpoint 0 is the darker";
        const std::vector<uint8_t> decoded = astcenc_decode(block, srgb);
        for (int p = 0; p < 16; p++) {
            const int wi = astc_weight_index(block, p);
            // The expected index is the first of the four weights with the least squared RGBA
            // error, so ties go to the lower index.
            int best = 0, best_d = 1 << 30;
            for (int k = 0; k < 4; k++) {
                int d = 0;
                for (int c = 0; c < 4; c++) {
                    const int v = interpolate(lo[c], hi[c], k_weights[k], srgb && c < 3) - rgba[4 * p + c];
                    d += v * v;
                }
                if (d < best_d) {
                    best_d = d;
                    best = k;
                }
            }
            EXPECT_EQ(wi, best) << "texel " << p;
            for (int c = 0; c < 4; c++)
                EXPECT_NEAR(decoded[4 * p + c], interpolate(lo[c], hi[c], k_weights[wi], srgb && c < 3), 1)
                    << "texel " << p << " channel " << c;
        }
    }
}

TEST(TexpatchAstc, OneColourGivesEqualEndpointsAndZeroWeights)
{
    uint8_t rgba[64], block[16];
    for (int k = 0; k < 16; k++) {
        rgba[4 * k] = 30;
        rgba[4 * k + 1] = 140;
        rgba[4 * k + 2] = 220;
        rgba[4 * k + 3] = 180;
    }
    // Linear profile: with equal endpoints and weight 0, (v<<8 | v) >> 8 gives v back, so decoding
    // must reproduce the input exactly.
    texpatch_astc_encode(rgba, 0, block);
    for (int c = 0; c < 4; c++) EXPECT_EQ(astc_bits(block, 17 + 16 * c, 8), astc_bits(block, 25 + 16 * c, 8));
    for (int p = 0; p < 16; p++) EXPECT_EQ(astc_weight_index(block, p), 0);
    const std::vector<uint8_t> decoded = astcenc_decode(block, false);
    for (int p = 0; p < 16; p++) EXPECT_EQ(std::memcmp(&decoded[4 * p], &rgba[4 * p], 4), 0) << p;
}

}  // namespace
