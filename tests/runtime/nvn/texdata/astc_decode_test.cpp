/*
 * Checks the ASTC decoder against astcenc as a reference, in three ways: images the reference
 * compresses, random blocks the reference decodes, and the `astcenc` command-line program's own
 * files. The image tests generate tiled synthetic pictures, compress them, decode them with both
 * `astc_decode_ldr` and the reference, and compare per component. A coverage tally checks that the
 * pictures exercised every partition count, dual-plane blocks, constant blocks and several
 * endpoint modes. Single-block tests build void-extent blocks bit by bit, or rewrite fields of
 * reference-compressed blocks, to check error blocks and the error colour.
 */
#include <gtest/gtest.h>

#include <astcenc.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "runtime/nvn/texdata/astc_decode.h"
#include "tests/support/test_util.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace {

// Every footprint the decoder is tested with, as {block width, block height}; the whole-image and
// random tests loop over all fourteen in both profiles.
constexpr uint32_t k_footprints[14][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                          {8, 8},  {10, 5}, {10, 6}, {10, 8},  {10, 10}, {12, 10}, {12, 12}};
// The colour error blocks decode to: each texel is set to these RGBA bytes, which the tests
// compare with `all_texels`.
const uint8_t k_error[4] = {255, 0, 255, 255};

// ---- the reference codec ----

struct astcenc_ctx_deleter {
    void operator()(astcenc_context *c) const { astcenc_context_free(c); }
};
using ctx_ptr = std::unique_ptr<astcenc_context, astcenc_ctx_deleter>;

// Returns null when astcenc rejects the configuration or cannot allocate the context, so callers
// `ASSERT_TRUE` the result. `decompress_only` makes a context for decoding only, which the
// random-block tests use.
ctx_ptr make_context(uint32_t bw, uint32_t bh, bool srgb, bool decompress_only)
{
    astcenc_config cfg;
    const astcenc_profile profile = srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR;
    if (astcenc_config_init(profile, bw, bh, 1, ASTCENC_PRE_MEDIUM,
                            decompress_only ? ASTCENC_FLG_DECOMPRESS_ONLY : 0, &cfg) != ASTCENC_SUCCESS)
        return nullptr;
    // Let the encoder try every partition count so that the images use them all.
    cfg.tune_partition_count_limit = 4;
    cfg.tune_2partition_index_limit = 1024;
    cfg.tune_3partition_index_limit = 1024;
    cfg.tune_4partition_index_limit = 1024;
    astcenc_context *ctx = nullptr;
    // One thread, so every compress and decompress call runs to completion on the calling thread.
    if (astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS)
        return nullptr;
    return ctx_ptr(ctx);
}

// Identity swizzle: the reference reads and writes components in RGBA order, matching the
// decoder's output.
const astcenc_swizzle k_rgba = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// Blocks needed to cover the image, rounding up on each axis. For example, 131x97 at 6x6 gives 22
// * 17 = 374 blocks, or 5984 bytes at 16 bytes per block.
size_t block_count(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh)
{
    return size_t((w + bw - 1) / bw) * ((h + bh - 1) / bh);
}

// Takes the pixels by value so that a non-const pointer to them can be put in the `astcenc_image`
// slice.
std::vector<uint8_t> ref_compress(astcenc_context *ctx, std::vector<uint8_t> rgba, uint32_t w, uint32_t h,
                                  uint32_t bw, uint32_t bh)
{
    void *slice = rgba.data();
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, &slice};
    std::vector<uint8_t> out(block_count(w, h, bw, bh) * 16);
    EXPECT_EQ(astcenc_compress_image(ctx, &img, &k_rgba, out.data(), out.size(), 0), ASTCENC_SUCCESS);
    // The reset lets the same context compress another image or decompress this one afterwards.
    astcenc_compress_reset(ctx);
    return out;
}

// Decodes `blocks` as a w x h image of 8-bit RGBA; the footprint comes from the context.
std::vector<uint8_t> ref_decompress(astcenc_context *ctx, const std::vector<uint8_t> &blocks, uint32_t w,
                                    uint32_t h)
{
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    void *slice = rgba.data();
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, &slice};
    EXPECT_EQ(astcenc_decompress_image(ctx, blocks.data(), blocks.size(), &img, &k_rgba, 0), ASTCENC_SUCCESS);
    astcenc_decompress_reset(ctx);
    return rgba;
}

// Largest per-component difference, and the first texel where it exceeds `limit`.
struct diff_report {
    int max = 0;
    // SIZE_MAX means no texel went over the limit.
    size_t first_bad = SIZE_MAX;
};

// Compares byte by byte over the shorter of the two buffers. Dividing the byte index by 4 gives a
// texel index, which callers split into x and y with `% w` and `/ w`.
diff_report compare(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int limit)
{
    diff_report r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        r.max = std::max(r.max, d);
        if (d > limit && r.first_bad == SIZE_MAX)
            r.first_bad = i / 4;
    }
    return r;
}

// ---- test images ----

// Tiles of different kinds of content, so that the encoder reaches for every
// feature: gradients, grey with alpha, flat colour (void extent), colour cells
// (2-4 partitions), alpha uncorrelated with colour (dual plane), noise.
std::vector<uint8_t> make_image(uint32_t w, uint32_t h, uint32_t seed)
{
    // The seed fixes every random choice, so each footprint and profile gets a reproducible image.
    std::mt19937 rng(seed);
    std::vector<uint8_t> img(size_t(w) * h * 4);
    const uint32_t tile = 24;
    // Tiles of 24 texels, rounded up; partial tiles at the right and bottom are clipped by the
    // loop bounds below. At 131x97 this gives 6 x 5 tiles.
    const uint32_t tiles_x = (w + tile - 1) / tile, tiles_y = (h + tile - 1) / tile;
    for (uint32_t ty = 0; ty < tiles_y; ty++) {
        for (uint32_t tx = 0; tx < tiles_x; tx++) {
            // Consecutive tiles in a row step the kind by 1 and consecutive rows by 5, so
            // neighbouring tiles differ. Tile (1,1), for example, is kind 6, the quadrants.
            const uint32_t kind = (tx + ty * 5) % 7;
            uint8_t palette[4][4];
            for (auto &p : palette)
                for (auto &c : p)
                    c = uint8_t(rng());
            // Two direction vectors with components in [-11, 11], and a point inside the tile,
            // used by the cell and quadrant kinds.
            const int ax = int(rng() % 23) - 11, ay = int(rng() % 23) - 11;
            const int bx = int(rng() % 23) - 11, by = int(rng() % 23) - 11;
            const int ox = int(rng() % tile), oy = int(rng() % tile);
            for (uint32_t y = ty * tile; y < std::min(h, ty * tile + tile); y++) {
                for (uint32_t x = tx * tile; x < std::min(w, tx * tile + tile); x++) {
                    uint8_t *p = &img[(size_t(y) * w + x) * 4];
                    const int lx = int(x - tx * tile), ly = int(y - ty * tile);
                    switch (kind) {
                    case 0: // colour gradient
                        // The uint8_t casts let the gradients wrap round at 256 instead of
                        // saturating.
                        p[0] = uint8_t(palette[0][0] + lx * 5);
                        p[1] = uint8_t(palette[0][1] + ly * 3);
                        p[2] = uint8_t(palette[0][2] + (lx + ly) * 2);
                        p[3] = 255;
                        break;
                    case 1: { // grey with alpha
                        const uint8_t g = uint8_t(palette[0][0] / 2 + lx * 4);
                        p[0] = p[1] = p[2] = g;
                        p[3] = uint8_t(255 - ly * 6);
                        break;
                    }
                    case 2: // flat
                        std::memcpy(p, palette[0], 4);
                        // Odd tile columns are forced opaque, so flat tiles come both with and
                        // without alpha.
                        p[3] = tx % 2 ? 255 : palette[0][3];
                        break;
                    case 3: { // two or three colour cells
                        // The signs of two cross products tell on which side of two lines through
                        // (ox, oy) the texel lies, which picks one of three palette colours.
                        const int s1 = (lx - ox) * ay - (ly - oy) * ax;
                        const int s2 = (lx - ox) * by - (ly - oy) * bx;
                        std::memcpy(p, palette[s1 > 0 ? 0 : s2 > 0 ? 1 : 2], 4);
                        p[3] = 255;
                        break;
                    }
                    case 4: // smooth colour, unrelated alpha
                        p[0] = uint8_t(palette[1][0] + lx * 4);
                        p[1] = uint8_t(palette[1][1] + lx * 4);
                        p[2] = uint8_t(palette[1][2] + lx * 4);
                        // Alpha follows a pattern independent of the colour ramp, which pushes the
                        // encoder towards a separate weight plane for alpha.
                        p[3] = uint8_t((ly * 53 + lx * 7) & 0xFF);
                        break;
                    case 5: // noise
                        for (int c = 0; c < 4; c++)
                            p[c] = uint8_t(rng());
                        break;
                    default: { // four colour quadrants around a point
                        // Quadrant 0 to 3 from the texel's position relative to (ox, oy); a small
                        // ripple on RGB keeps the quadrants from being perfectly flat.
                        const int q = (lx > ox) + 2 * (ly > oy);
                        std::memcpy(p, palette[q], 4);
                        for (int c = 0; c < 3; c++)
                            p[c] = uint8_t(p[c] + ((lx + ly) & 3));
                        break;
                    }
                    }
                }
            }
        }
    }
    return img;
}

// ---- images the reference compressed ----

struct coverage {
    std::set<unsigned> partitions, modes;
    size_t dual = 0, constant = 0, blocks = 0;
};

void count_features(astcenc_context *ctx, const std::vector<uint8_t> &blocks, coverage &cov)
{
    // Each block is 16 bytes. Constant blocks have no partitions or endpoint modes, so they are
    // only counted.
    for (size_t i = 0; i < blocks.size(); i += 16) {
        astcenc_block_info info;
        ASSERT_EQ(astcenc_get_block_info(ctx, &blocks[i], &info), ASTCENC_SUCCESS);
        cov.blocks++;
        if (info.is_constant_block) {
            cov.constant++;
            continue;
        }
        cov.partitions.insert(info.partition_count);
        cov.dual += info.is_dual_plane_block;
        for (unsigned p = 0; p < info.partition_count; p++)
            cov.modes.insert(info.color_endpoint_modes[p]);
    }
}

// All fourteen footprints, both profiles: the whole-image decoder agrees with
// the reference exactly in sRGB mode and within one in linear mode (the
// reference rounds through floating point, this decoder takes the top 8 bits).
TEST(AstcReference, CompressedImagesAllFootprints)
{
    coverage cov;
    // 131 and 97 are not multiples of any of the fourteen footprint sizes, so every footprint has
    // clipped blocks at both edges.
    const uint32_t w = 131, h = 97; // partial blocks on the right and at the bottom
    for (const auto &fp : k_footprints) {
        const uint32_t bw = fp[0], bh = fp[1];
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(testing::Message() << bw << "x" << bh << (srgb ? " sRGB" : " linear"));
            ctx_ptr ctx = make_context(bw, bh, srgb, false);
            ASSERT_TRUE(ctx);
            // The seed differs per footprint and profile, for example 404 for 4x4 linear and 405
            // for 4x4 sRGB.
            const std::vector<uint8_t> src = make_image(w, h, bw * 100 + bh + srgb);
            const std::vector<uint8_t> blocks = ref_compress(ctx.get(), src, w, h, bw, bh);
            count_features(ctx.get(), blocks, cov);
            const std::vector<uint8_t> expect = ref_decompress(ctx.get(), blocks, w, h);
            // Prefilled with 0x77 so any texel the decoder fails to write shows up as a
            // difference.
            std::vector<uint8_t> got(size_t(w) * h * 4, 0x77);
            astc_decode_ldr(blocks.data(), w, h, bw, bh, srgb, got.data());
            // Limit 0 in sRGB and 1 in linear; `first_bad` locates the first texel over it.
            const diff_report r = compare(got, expect, srgb ? 0 : 1);
            EXPECT_LE(r.max, srgb ? 0 : 1) << "first texel " << r.first_bad % w << "," << r.first_bad / w;

            // Block by block, every block decodes (none is an error block).
            uint8_t texels[12 * 12 * 4];
            // The texel buffer is sized for 12x12, the largest footprint. Reference-compressed
            // blocks must all return 1 from the single-block decoder.
            for (size_t i = 0; i < blocks.size(); i += 16)
                ASSERT_EQ(astc_decode_block(&blocks[i], bw, bh, srgb, texels), 1) << "block " << i / 16;
        }
    }
    // What the images exercised.
    EXPECT_EQ(cov.partitions, (std::set<unsigned>{1, 2, 3, 4}));
    EXPECT_GT(cov.dual, 10u);
    EXPECT_GT(cov.constant, 10u);
    // Endpoint modes 0, 4, 8 and 12 are the LDR luminance, luminance-alpha, RGB and RGBA direct
    // modes of the format.
    for (unsigned mode : {0u, 4u, 8u, 12u})
        EXPECT_TRUE(cov.modes.count(mode)) << "endpoint mode " << mode;
    EXPECT_GE(cov.modes.size(), 8u);
}

// Random blocks, valid or not, at every footprint: the reference and this
// decoder agree on which are error blocks and on every texel.
TEST(AstcReference, RandomBlocks)
{
    // Fixed seed, so the same 3000 blocks per footprint and profile are drawn on every run.
    std::mt19937_64 rng(42);
    size_t decoded = 0, errors = 0;
    for (const auto &fp : k_footprints) {
        const uint32_t bw = fp[0], bh = fp[1];
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(testing::Message() << bw << "x" << bh << (srgb ? " sRGB" : " linear"));
            ctx_ptr ctx = make_context(bw, bh, srgb, true);
            ASSERT_TRUE(ctx);
            // Half purely random; half with a block mode the reference accepts.
            std::vector<uint8_t> blocks;
            for (int i = 0; i < 3000; i++) {
                uint8_t b[16];
                // Odd-numbered blocks are redrawn until the reference does not call them error
                // blocks. After 201 tries the last draw is kept, so it may still be an error
                // block.
                for (int tries = 0;; tries++) {
                    const uint64_t lo = rng(), hi = rng();
                    std::memcpy(b, &lo, 8);
                    std::memcpy(b + 8, &hi, 8);
                    if (i % 2 == 0 || tries > 200)
                        break;
                    astcenc_block_info info;
                    astcenc_get_block_info(ctx.get(), b, &info);
                    if (!info.is_error_block)
                        break;
                }
                blocks.insert(blocks.end(), b, b + 16);
            }
            // 50 x 60 blocks, exactly the 3000 drawn, so every block lands fully inside the image.
            const uint32_t w = bw * 50, h = bh * 60;
            const std::vector<uint8_t> expect = ref_decompress(ctx.get(), blocks, w, h);
            std::vector<uint8_t> got(size_t(w) * h * 4);
            astc_decode_ldr(blocks.data(), w, h, bw, bh, srgb, got.data());
            const diff_report r = compare(got, expect, srgb ? 0 : 1);
            // The block index is the block row times 50 plus the block column. At 4x4 (w = 200),
            // texel 1000 is (0,5), in block row 1, so block 50.
            EXPECT_LE(r.max, srgb ? 0 : 1) << "first texel " << r.first_bad % w << "," << r.first_bad / w
                                           << " (block " << (r.first_bad / w / bh) * 50 + (r.first_bad % w) / bw
                                           << ")";
            uint8_t texels[12 * 12 * 4];
            // Over 14 footprints, two profiles and 3000 blocks, 84000 blocks are sorted into
            // decoded and error counts.
            for (size_t i = 0; i < blocks.size(); i += 16)
                (astc_decode_block(&blocks[i], bw, bh, srgb, texels) ? decoded : errors)++;
        }
    }
    // Both counts must be large, so both the valid path and the error path were compared against
    // the reference.
    EXPECT_GT(decoded, 10000u);
    EXPECT_GT(errors, 10000u);
}

// ---- single blocks ----

std::vector<uint8_t> void_extent(uint16_t r, uint16_t g, uint16_t b, uint16_t a, bool hdr = false,
                                 unsigned reserved = 3, uint32_t s0 = 0x1FFF, uint32_t s1 = 0x1FFF,
                                 uint32_t t0 = 0x1FFF, uint32_t t1 = 0x1FFF)
{
    // Void-extent layout as packed here: fixed low nine bits, the HDR flag at bit 9, two reserved
    // bits at 10-11, then four 13-bit coordinates starting at bits 12, 25, 38 and 51.
    uint64_t lo = 0x1FC | (uint64_t(hdr) << 9) | (uint64_t(reserved) << 10) | (uint64_t(s0) << 12) |
                  (uint64_t(s1) << 25) | (uint64_t(t0) << 38) | (uint64_t(t1) << 51);
    // Four 16-bit colour components fill the upper 64 bits in R, G, B, A order.
    const uint64_t hi = uint64_t(r) | uint64_t(g) << 16 | uint64_t(b) << 32 | uint64_t(a) << 48;
    std::vector<uint8_t> blk(16);
    std::memcpy(blk.data(), &lo, 8);
    std::memcpy(blk.data() + 8, &hi, 8);
    return blk;
}

bool all_texels(const uint8_t *out, unsigned count, const uint8_t rgba[4])
{
    for (unsigned i = 0; i < count; i++)
        if (std::memcmp(out + 4 * i, rgba, 4) != 0)
            return false;
    return true;
}

TEST(AstcBlock, ReservedBlockModeIsAnErrorBlock)
{
    // An all-zero block must decode to an error block in both profiles, with every texel set to
    // the error colour.
    const uint8_t zero[16] = {};
    for (int srgb : {0, 1}) {
        uint8_t out[6 * 6 * 4];
        EXPECT_EQ(astc_decode_block(zero, 6, 6, srgb, out), 0);
        EXPECT_TRUE(all_texels(out, 36, k_error));
    }
}

TEST(AstcBlock, VoidExtent)
{
    // Each 16-bit component keeps its top byte: 0x1234 gives 0x12, 0x9ABC gives 0x9A.
    const uint8_t expect[4] = {0x12, 0x56, 0x9A, 0xFF};
    uint8_t out[12 * 12 * 4];
    for (int srgb : {0, 1}) {
        EXPECT_EQ(astc_decode_block(void_extent(0x1234, 0x5678, 0x9ABC, 0xFFFF).data(), 12, 12, srgb, out), 1);
        EXPECT_TRUE(all_texels(out, 144, expect));
        // A proper extent (minimum below maximum on both axes) is the same colour.
        EXPECT_EQ(astc_decode_block(void_extent(0x1234, 0x5678, 0x9ABC, 0xFFFF, false, 3, 5, 9, 0, 1).data(),
                                    4, 4, srgb, out), 1);
        EXPECT_TRUE(all_texels(out, 16, expect));
    }
    // Each variant changes exactly one thing from a valid void extent: the HDR flag, one reserved
    // bit, or the coordinate ordering.
    const struct { std::vector<uint8_t> blk; const char *what; } errors[] = {
        {void_extent(1, 2, 3, 4, true), "HDR"},
        {void_extent(1, 2, 3, 4, false, 1), "reserved bit 11 clear"},
        {void_extent(1, 2, 3, 4, false, 2), "reserved bit 10 clear"},
        {void_extent(1, 2, 3, 4, false, 3, 9, 9, 0, 1), "empty S extent"},
        {void_extent(1, 2, 3, 4, false, 3, 0, 1, 7, 3), "inverted T extent"},
        {void_extent(1, 2, 3, 4, false, 3, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFE), "not all ones"},
    };
    for (const auto &e : errors) {
        // Zeroing first means the check below proves the decoder wrote the error colour, rather
        // than finding leftovers.
        std::memset(out, 0, sizeof(out));
        EXPECT_EQ(astc_decode_block(e.blk.data(), 5, 4, 0, out), 0) << e.what;
        EXPECT_TRUE(all_texels(out, 20, k_error)) << e.what;
    }
}

// Blocks the reference compressed, rewritten into invalid or HDR forms.
class AstcCraftedBlocks : public testing::Test {
protected:
    void SetUp() override
    {
        // Compresses one 96x96 image at 6x6, which gives 256 blocks, for the crafted-block tests
        // to pick from.
        ctx = make_context(6, 6, false, false);
        ASSERT_TRUE(ctx);
        const uint32_t w = 96, h = 96;
        blocks = ref_compress(ctx.get(), make_image(w, h, 5), w, h, 6, 6);
    }
    // The first block the reference describes with `pred`.
    template <class Pred>
    std::vector<uint8_t> find(Pred pred)
    {
        // Skips constant and error blocks. Returns an empty vector when no block matches, which
        // each test asserts against.
        for (size_t i = 0; i < blocks.size(); i += 16) {
            astcenc_block_info info;
            astcenc_get_block_info(ctx.get(), &blocks[i], &info);
            if (!info.is_constant_block && !info.is_error_block && pred(info))
                return std::vector<uint8_t>(blocks.begin() + i, blocks.begin() + i + 16);
        }
        return {};
    }
    ctx_ptr ctx;
    std::vector<uint8_t> blocks;
};

TEST_F(AstcCraftedBlocks, DualPlaneWithFourPartitionsIsAnErrorBlock)
{
    std::vector<uint8_t> blk = find([](const astcenc_block_info &i) { return i.is_dual_plane_block; });
    ASSERT_FALSE(blk.empty());
    // The partition count field is bits 11-12 of the block and holds the count minus one, so
    // setting both bits gives four.
    blk[1] |= 0x18; // partition count field: 4
    uint8_t out[36 * 4];
    EXPECT_EQ(astc_decode_block(blk.data(), 6, 6, 0, out), 0);
    EXPECT_TRUE(all_texels(out, 36, k_error));
    astcenc_block_info info;
    astcenc_get_block_info(ctx.get(), blk.data(), &info);
    EXPECT_TRUE(info.is_error_block);
}

TEST_F(AstcCraftedBlocks, WeightGridLargerThanFootprintIsAnErrorBlock)
{
    // The same block decoded with a smaller footprint than its grid.
    std::vector<uint8_t> blk =
        find([](const astcenc_block_info &i) { return i.weight_x == 6 && i.weight_y == 6; });
    ASSERT_FALSE(blk.empty());
    uint8_t out[5 * 6 * 4];
    // Decoded as 5x6, the block's 6x6 weight grid is wider than the footprint.
    EXPECT_EQ(astc_decode_block(blk.data(), 5, 6, 0, out), 0);
    EXPECT_TRUE(all_texels(out, 30, k_error));
}

TEST_F(AstcCraftedBlocks, HdrEndpointModeGivesTheErrorColourForItsPartition)
{
    // A one-partition block of mode 8 (LDR RGB direct) relabelled as mode 11
    // (HDR RGB direct): the same number of values, so the block stays valid.
    std::vector<uint8_t> blk = find([](const astcenc_block_info &i) {
        return i.partition_count == 1 && i.color_endpoint_modes[0] == 8;
    });
    ASSERT_FALSE(blk.empty());
    uint32_t head;
    std::memcpy(&head, blk.data(), 4);
    // In a one-partition block, bits 13-16 hold the endpoint mode; only that field is replaced.
    head = (head & ~(0xFu << 13)) | (11u << 13);
    std::memcpy(blk.data(), &head, 4);
    for (int srgb : {0, 1}) {
        uint8_t out[36 * 4];
        EXPECT_EQ(astc_decode_block(blk.data(), 6, 6, srgb, out), 1);
        EXPECT_TRUE(all_texels(out, 36, k_error));
    }
    // A decode-only reference context compares the relabelled block with an all-error-colour
    // image.
    ctx_ptr dec = make_context(6, 6, false, true);
    std::vector<uint8_t> magenta;
    for (int t = 0; t < 36; t++)
        magenta.insert(magenta.end(), k_error, k_error + 4);
    // The reference writes 254 for 255 here: it rounds 0xFF00 through floating point.
    EXPECT_LE(compare(ref_decompress(dec.get(), blk, 6, 6), magenta, 1).max, 1);
}

TEST_F(AstcCraftedBlocks, SrgbExpansionDiffersByAtMostOne)
{
    const uint32_t w = 96, h = 96;
    std::vector<uint8_t> lin(w * h * 4), srgb(w * h * 4);
    astc_decode_ldr(blocks.data(), w, h, 6, 6, 0, lin.data());
    astc_decode_ldr(blocks.data(), w, h, 6, 6, 1, srgb.data());
    const diff_report r = compare(lin, srgb, 1);
    // The two profiles must differ somewhere, but never by more than one.
    EXPECT_EQ(r.max, 1);
}

// ---- whole images ----

TEST(AstcImage, InvalidFootprintsWriteNothing)
{
    // None of these footprints is among the fourteen. The all-zero block content does not matter,
    // because nothing should be decoded.
    const uint8_t blk[16] = {};
    std::vector<uint8_t> out(16 * 16 * 4, 0xAB);
    for (auto fp : {std::pair{13u, 4u}, std::pair{3u, 4u}, std::pair{4u, 3u}, std::pair{4u, 13u},
                    std::pair{0u, 0u}}) {
        EXPECT_EQ(astc_decode_block(blk, fp.first, fp.second, 0, out.data()), 0);
        // The whole-image decoder must also return without touching the 0xAB-filled output.
        astc_decode_ldr(blk, 4, 4, fp.first, fp.second, 0, out.data());
    }
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAB));
}

TEST(AstcImage, EdgesAreClipped)
{
    // A 10x10 image of 4x4 blocks: 3x3 blocks, each a different flat colour.
    std::vector<uint8_t> blocks;
    for (uint16_t i = 0; i < 9; i++) {
        // Red rises and blue falls by 0x1000 per block, so every one of the nine blocks has a
        // different colour.
        const std::vector<uint8_t> b = void_extent(uint16_t(i * 0x1000), 0x8000, uint16_t(0xFFFF - i * 0x1000), 0xFFFF);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    // 64 guard bytes of 0xCD follow the 400 image bytes, to catch writes past the end.
    std::vector<uint8_t> out(10 * 10 * 4 + 64, 0xCD);
    astc_decode_ldr(blocks.data(), 10, 10, 4, 4, 0, out.data());
    for (uint32_t y = 0; y < 10; y++)
        for (uint32_t x = 0; x < 10; x++) {
            // Texel (9,5), for example, falls in block 1 * 3 + 2 = 5, which has red 0x50 and blue
            // 0xAF.
            const uint32_t i = (y / 4) * 3 + x / 4;
            const uint8_t expect[4] = {uint8_t(i * 0x10), 0x80, uint8_t((0xFFFF - i * 0x1000) >> 8), 0xFF};
            ASSERT_EQ(std::memcmp(&out[(y * 10 + x) * 4], expect, 4), 0) << x << "," << y;
        }
    // The right and bottom blocks each cover only two columns or rows of the image; their clipped
    // texels must not reach the guard bytes.
    for (size_t i = 400; i < out.size(); i++)
        ASSERT_EQ(out[i], 0xCD) << "written past the image at " << i;
}

// ---- the reference program and its file format ----

TEST(AstcReferenceProgram, DecodesWhatTheProgramWrote)
{
    tavo_test::TempDir dir;
    const uint32_t w = 150, h = 70;
    const std::vector<uint8_t> img = make_image(w, h, 77);
    // The program reads this PNG; `-cl` compresses it in the linear LDR profile and `-dl` decodes
    // the result back to a PNG.
    ASSERT_TRUE(stbi_write_png(dir.file("in.png").c_str(), int(w), int(h), 4, img.data(), int(w * 4)));
    for (const char *fp : {"6x6", "12x10", "5x4"}) {
        SCOPED_TRACE(fp);
        const tavo_test::RunResult c = tavo_test::run(
            {"/usr/bin/astcenc", "-cl", dir.file("in.png"), dir.file("img.astc"), fp, "-fast", "-silent"});
        ASSERT_EQ(c.exit_code, 0) << c.err;
        const tavo_test::RunResult d = tavo_test::run(
            {"/usr/bin/astcenc", "-dl", dir.file("img.astc"), dir.file("out.png"), "-silent"});
        ASSERT_EQ(d.exit_code, 0) << d.err;
        const std::string file = tavo_test::read_file(dir.file("img.astc"));
        ASSERT_GE(file.size(), 16u);
        const auto *hdr = reinterpret_cast<const uint8_t *>(file.data());
        // The header's first four bytes, read little-endian, must equal the file format's magic
        // value.
        ASSERT_EQ(hdr[0] | hdr[1] << 8 | hdr[2] << 16 | uint32_t(hdr[3]) << 24, 0x5CA1AB13u);
        // Bytes 4 and 5 give the block width and height. Byte 6 is not read, and image sizes are
        // 24-bit little-endian at bytes 7 and 10.
        const uint32_t bw = hdr[4], bh = hdr[5];
        ASSERT_EQ(hdr[7] | hdr[8] << 8 | hdr[9] << 16, int(w));
        ASSERT_EQ(hdr[10] | hdr[11] << 8 | hdr[12] << 16, int(h));
        // The block data follows a 16-byte header, with no padding.
        ASSERT_EQ(file.size(), 16 + block_count(w, h, bw, bh) * 16);
        std::vector<uint8_t> got(size_t(w) * h * 4);
        astc_decode_ldr(hdr + 16, w, h, bw, bh, 0, got.data());
        int rw, rh, rc;
        stbi_uc *ref = stbi_load(dir.file("out.png").c_str(), &rw, &rh, &rc, 4);
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(rw, int(w));
        ASSERT_EQ(rh, int(h));
        const std::vector<uint8_t> expect(ref, ref + size_t(w) * h * 4);
        stbi_image_free(ref);
        // The program's decoded PNG is compared with the linear-profile tolerance of one.
        EXPECT_LE(compare(got, expect, 1).max, 1);
    }
}

}  // namespace
