// The keyboard icons' codecs: GOB addresses against hand values and the
// NVN layer's deswizzle, BC3 blocks against hand-computed palettes, the BC3
// encoder's edge cases and a smooth round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/game/kbicons_codec.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "tests/runtime/game/kbicons_kit.h"

namespace {

// Frees a codec result with std::free when the scope ends, including after a failed ASSERT. A null
// pointer passes through free harmlessly.
struct heap {
    uint8_t *p;
    explicit heap(uint8_t *q) : p(q) {}
    ~heap() { std::free(p); }
};

TEST(KbiconsGob, AddressesMatchHandValues)
{
    struct row {
        uint32_t x, y, row_bytes, rows;
        uint64_t want;
    };
    // x is a byte column. Inside a GOB 64 bytes wide and 8 rows high, 16-byte pieces interleave,
    // so x 48, y 3 of a 128-byte row is 256 + 64 + 16 + 32 = 368. With blocks two GOBs high, the
    // next GOB across starts at 1024 and y 8 starts at 512.
    const row rows[] = {
        // 4x4 RGBA8: four rows 16 bytes apart inside one GOB.
        {0, 0, 16, 4, 0}, {0, 1, 16, 4, 16}, {0, 2, 16, 4, 64}, {0, 3, 16, 4, 80},
        // 32x16 RGBA8: two GOBs across, a block of two GOBs high.
        {16, 0, 128, 16, 32}, {32, 0, 128, 16, 256}, {48, 3, 128, 16, 368}, {64, 0, 128, 16, 1024},
        {0, 8, 128, 16, 512}, {112, 15, 128, 16, 1024 + 512 + 256 + 192 + 32 + 16},
        // Each block-height step: the first row past a block of GOBs.
        {0, 8, 64, 9, 512}, {0, 16, 64, 17, 1024}, {0, 32, 64, 33, 2048}, {0, 64, 64, 65, 4096},
        {0, 128, 64, 200, 16 * 512}, {0, 8, 64, 8 + 1, 512},
    };
    // The block height is the number of GOBs up the image, rounded up to a power of two and capped
    // at 16. For example, 200 rows are 25 GOBs, which gives blocks of 16, so y 128 begins the
    // second block at 16 * 512.
    for (const row &r : rows)
        EXPECT_EQ(kbicons_gob_address(r.x, r.y, r.row_bytes, r.rows), r.want) << r.x << "," << r.y << " of " << r.rows;
    struct size_row {
        uint32_t row_bytes, rows;
        uint64_t want;
    };
    // Sizes round the width up to whole 64-byte GOBs and the height up to whole blocks. 65 bytes
    // by 1 row takes 2 GOBs, so 1024; 200 rows pad to 32 GOBs, so 16384.
    const size_row sizes[] = {{16, 4, 512},     {64, 8, 512},       {64, 9, 1024},       {64, 17, 2048},
                              {64, 33, 4096},   {64, 65, 8192},     {64, 200, 16384},    {128, 16, 2048},
                              {65, 1, 1024},    {1024, 256, 262144}};
    for (const size_row &s : sizes) EXPECT_EQ(kbicons_gob_size(s.row_bytes, s.rows), s.want) << s.rows;
}

TEST(KbiconsGob, DecodeAgreesWithTheNvnDeswizzle)
{
    struct row {
        int32_t w, h;
    };
    for (const row r : {row{4, 4}, row{32, 16}, row{64, 40}, row{100, 72}, row{256, 128}, row{512, 260}}) {
        const uint32_t row_bytes = (uint32_t)r.w * 4, rows = (uint32_t)r.h;
        std::vector<uint8_t> data(kbicons_gob_size(row_bytes, rows));
        // A seed derived from the size keeps each case's random data fixed.
        std::mt19937 rng((uint32_t)r.w * 977 + r.h);
        for (uint8_t &b : data) b = (uint8_t)rng();
        // The deswizzle takes the block height as log2 of GOBs: the smallest value with 8 << log2
        // covering the rows, capped at 4. For example, 40 rows give 3.
        int log2 = 0;
        while ((8u << log2) < rows && log2 < 4) log2++;
        std::vector<uint8_t> linear((size_t)row_bytes * rows);
        tegra_deswizzle(data.data(), linear.data(), (uint32_t)r.w, rows, 1, 4, log2, 0);
        heap got(kbicons_decode(data.data(), data.size(), r.w, r.h, KBICONS_FORMAT_RGBA8));
        ASSERT_NE(got.p, nullptr) << r.w << "x" << r.h;
        EXPECT_EQ(std::memcmp(got.p, linear.data(), linear.size()), 0) << r.w << "x" << r.h;
    }
}

TEST(KbiconsBc3, BlocksDecodeToTheirPalettes)
{
    struct row {
        const char *what;
        uint8_t block[16];
        uint8_t want[4][4];  // texels 0, 1, 2, 3 (indices 0, 1, 2, 3 / alpha indices 0, 1, 2, 7)
    };
    // Bytes 0 and 1 are the alpha endpoints, and bytes 2 to 7 hold their 3-bit indices, with 0x88
    // 0x0e packing 0, 1, 2, 7. Bytes 8 to 11 are two 5:6:5 colours, and 0xe4 gives texels 0 to 3
    // the colour indices 0 to 3.
    const row rows[] = {
        {"red to blue, eight alphas",
         {255, 0, 0x88, 0x0e, 0, 0, 0, 0, 0x00, 0xf8, 0x1f, 0x00, 0xe4, 0, 0, 0},
         {{255, 0, 0, 255}, {0, 0, 255, 0}, {170, 0, 85, 218}, {85, 0, 170, 36}}},
        {"green, six alphas with 0 and 255",
         {0, 255, 0x88, 0x0e, 0, 0, 0, 0, 0xe0, 0x07, 0x00, 0x00, 0xe4, 0, 0, 0},
         {{0, 255, 0, 0}, {0, 0, 0, 255}, {0, 170, 0, 51}, {0, 85, 0, 255}}},
        {"mid grey endpoints",
         {128, 128, 0, 0, 0, 0, 0, 0, 0x10, 0x84, 0x00, 0x00, 0xe4, 0, 0, 0},
         {{132, 130, 132, 128}, {0, 0, 0, 128}, {88, 86, 88, 128}, {44, 43, 44, 128}}},
    };
    // With alpha 255 over 0, eight alphas apply and index 2 is 6/7 of 255, which gives 218. With 0
    // under 255, six alphas apply, so index 2 is 51 and index 7 means 255. The grey 0x8410 widens
    // to 132, 130, 132, and thirds toward black give 88 and 44.
    for (const row &r : rows) {
        uint8_t out[64];
        kbicons_bc3_block(r.block, out);
        for (int k = 0; k < 4; k++)
            for (int c = 0; c < 4; c++) EXPECT_EQ(out[4 * k + c], r.want[k][c]) << r.what << " texel " << k << " ch " << c;
    }
}

TEST(KbiconsBc7, ReservedModeGivesTransparentBlack)
{
    uint8_t block[16];
    // The 0xa5 bytes after the empty mode byte must not show in the output. The 0x77 prefill shows
    // that every output byte is written.
    for (int i = 0; i < 16; i++) block[i] = (uint8_t)(i == 0 ? 0 : 0xa5);
    uint8_t out[64];
    std::memset(out, 0x77, sizeof out);
    kbicons_bc7_block(block, out);
    for (uint8_t v : out) EXPECT_EQ(v, 0);
}

TEST(KbiconsDecode, RefusesWhatItCannotRead)
{
    std::vector<uint8_t> data(1 << 16, 0x40);
    struct row {
        const char *what;
        size_t length;
        int32_t w, h;
        uint32_t format;
    };
    // Each row fails one check. The last row fails on length alone, since the same 64 x 64 call
    // with 4096 bytes succeeds below.
    const row rows[] = {
        {"unknown format", data.size(), 16, 16, 38}, {"width not a multiple of 4", data.size(), 18, 16, 37},
        {"height not a multiple of 4", data.size(), 16, 6, 68}, {"zero width", data.size(), 0, 16, 77},
        {"negative height", data.size(), 16, -4, 37}, {"short data", 511, 16, 8, 37},
        {"short block data", 1023, 64, 64, 77},
    };
    for (const row &r : rows) EXPECT_EQ(kbicons_decode(data.data(), r.length, r.w, r.h, r.format), nullptr) << r.what;
    heap ok(kbicons_decode(data.data(), 4096, 64, 64, 77));
    EXPECT_NE(ok.p, nullptr);
}

std::vector<uint8_t> encode(const std::vector<uint8_t> &rgba, int w, int h)
{
    size_t size = 0;
    heap p(kbicons_encode_bc3(rgba.data(), w, h, &size));
    // A refused input comes back as an empty vector.
    return p.p ? std::vector<uint8_t>(p.p, p.p + size) : std::vector<uint8_t>();
}

TEST(KbiconsEncode, EdgeCases)
{
    std::vector<uint8_t> img(16 * 4);
    // One colour: equal alphas, equal colours, every index 0.
    for (int k = 0; k < 16; k++) std::memcpy(&img[4 * k], kbkit::kFace, 4);
    std::vector<uint8_t> b = encode(img, 4, 4);
    // Even one 4 x 4 block fills a whole 512-byte GOB, so bytes 16 onwards are zero padding.
    ASSERT_EQ(b.size(), 512u);
    EXPECT_EQ(b[0], b[1]);
    for (int i = 2; i < 8; i++) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[8] | b[9] << 8, b[10] | b[11] << 8);
    for (int i = 12; i < 16; i++) EXPECT_EQ(b[i], 0) << i;
    for (size_t i = 16; i < b.size(); i++) ASSERT_EQ(b[i], 0) << "padding " << i;

    // Alphas 0 and 255 only: max 255, min 0, indices 0 and 1; colours of
    // texels with alpha 7 or less do not count.
    const uint8_t white[4] = {255, 255, 255, 255}, ghost[4] = {0, 255, 0, 0}, black[4] = {0, 0, 0, 255};
    // The index works out to k itself. Texels with k % 3 == 0 are the clear ghost; the rest are
    // white when k is odd and black when it is even.
    for (int k = 0; k < 16; k++) std::memcpy(&img[4 * (k % 4 + k / 4 * 4)], k % 3 == 0 ? ghost : k % 2 ? white : black, 4);
    b = encode(img, 4, 4);
    uint8_t out[64];
    kbicons_bc3_block(b.data(), out);
    // 255 above 0 selects the eight-alpha mode, where indices 0 and 1 give the two endpoints
    // exactly.
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(b[1], 0);
    for (int k = 0; k < 16; k++) {
        const uint8_t *want = k % 3 == 0 ? ghost : k % 2 ? white : black;
        EXPECT_EQ(out[4 * k + 3], want[3]) << k;
        if (want[3]) {
            EXPECT_EQ(std::memcmp(out + 4 * k, want, 3), 0) << "opaque texel " << k << " keeps its colour";
        }
    }

    // Sizes the whole-block reader cannot take.
    size_t size = 99;
    EXPECT_EQ(kbicons_encode_bc3(img.data(), 6, 4, &size), nullptr);
    EXPECT_EQ(kbicons_encode_bc3(img.data(), 4, 0, &size), nullptr);
    // A refused call leaves the size out-parameter untouched.
    EXPECT_EQ(size, 99u);
}

TEST(KbiconsEncode, SmoothAtlasRoundTripsAbove30dB)
{
    const int w = 512, h = 256;
    std::vector<uint8_t> img((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *t = &img[((size_t)y * w + x) * 4];
            t[0] = (uint8_t)(127.5 + 127.5 * std::sin(x / 40.0));
            t[1] = (uint8_t)(y * 255 / (h - 1));
            t[2] = (uint8_t)(127.5 + 127.5 * std::cos((x + y) / 60.0));
            t[3] = (uint8_t)(255 - x * 200 / (w - 1));
        }
    const std::vector<uint8_t> bc3 = encode(img, w, h);
    // BC3 stores 16 bytes per 4 x 4 block, so the data is h/4 rows of 16 * w / 4 bytes in GOB
    // layout. Here that is 64 rows of 2048 bytes, or 131072 in all.
    ASSERT_EQ(bc3.size(), kbicons_gob_size(16 * w / 4, h / 4));
    heap back(kbicons_decode(bc3.data(), bc3.size(), w, h, KBICONS_FORMAT_BC3));
    ASSERT_NE(back.p, nullptr);
    double err = 0;
    for (size_t i = 0; i < img.size(); i++) err += (double)(img[i] - back.p[i]) * (img[i] - back.p[i]);
    // The PSNR is taken over all four channels. Above 30 dB, the mean squared error is under about
    // 65, which is 255² / 1000.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (err / img.size()));
    EXPECT_GT(psnr, 30.0);
}

}  // namespace
