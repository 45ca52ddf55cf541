// Random blocks at every footprint, valid or not, with exactly sized buffers:
// built with AddressSanitizer and UBSan, any read or write outside them, or
// any undefined arithmetic, stops the test.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "runtime/nvn/texdata/astc_decode.h"

namespace {

const uint8_t k_error[4] = {255, 0, 255, 255};

// Random bits, with the fields that steer decoding drawn from their whole
// ranges often enough: block modes, partition counts, endpoint modes.
void random_block(std::mt19937_64 &rng, uint8_t *b)
{
    uint64_t lo = rng(), hi = rng();
    switch (rng() % 4) {
    case 0: // a void extent, mostly valid
        lo = (lo & ~0xFFFull) | 0xDFC;
        if (rng() % 2)
            lo |= 0xFFFFFFFFFFFFF000ull;
        break;
    case 1: // sparse weights: few bits set at the top
        hi &= rng() & rng();
        break;
    default:
        break;
    }
    std::memcpy(b, &lo, 8);
    std::memcpy(b + 8, &hi, 8);
}

TEST(AstcFuzz, RandomBlocksStayInBounds)
{
    std::mt19937_64 rng(20240601);
    size_t decoded = 0, errors = 0;
    for (uint32_t bw = 4; bw <= 12; bw++) {
        for (uint32_t bh = 4; bh <= 12; bh++) {
            const size_t texels = size_t(bw) * bh;
            for (int i = 0; i < 1500; i++) {
                // Heap buffers of exactly one block in and one block out.
                auto in = std::make_unique<uint8_t[]>(16);
                auto out = std::make_unique<uint8_t[]>(texels * 4);
                random_block(rng, in.get());
                const int r = astc_decode_block(in.get(), bw, bh, int(i & 1), out.get());
                ASSERT_TRUE(r == 0 || r == 1);
                if (r == 0) {
                    errors++;
                    for (size_t t = 0; t < texels; t++)
                        ASSERT_EQ(std::memcmp(out.get() + 4 * t, k_error, 4), 0);
                } else {
                    decoded++;
                }
            }
        }
    }
    EXPECT_GT(decoded, 10000u);
    EXPECT_GT(errors, 10000u);
}

TEST(AstcFuzz, RandomImagesStayInBounds)
{
    std::mt19937_64 rng(77);
    for (int i = 0; i < 300; i++) {
        const uint32_t bw = 4 + rng() % 9, bh = 4 + rng() % 9;
        const uint32_t w = 1 + rng() % 40, h = 1 + rng() % 40;
        const size_t nblocks = size_t((w + bw - 1) / bw) * ((h + bh - 1) / bh);
        std::vector<uint8_t> blocks(nblocks * 16);
        for (size_t b = 0; b < nblocks; b++)
            random_block(rng, &blocks[b * 16]);
        // Exact sizes: the sanitizer sees any byte beyond either buffer.
        auto in = std::make_unique<uint8_t[]>(blocks.size());
        std::memcpy(in.get(), blocks.data(), blocks.size());
        auto out = std::make_unique<uint8_t[]>(size_t(w) * h * 4);
        astc_decode_ldr(in.get(), w, h, bw, bh, int(i & 1), out.get());
        // Each texel equals its block decoded alone.
        uint8_t one[12 * 12 * 4];
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const size_t b = size_t(y / bh) * ((w + bw - 1) / bw) + x / bw;
                astc_decode_block(&blocks[b * 16], bw, bh, int(i & 1), one);
                ASSERT_EQ(std::memcmp(&out[(size_t(y) * w + x) * 4],
                                      &one[((y % bh) * bw + x % bw) * 4], 4), 0)
                    << w << "x" << h << " footprint " << bw << "x" << bh << " texel " << x << "," << y;
            }
    }
}

}  // namespace
