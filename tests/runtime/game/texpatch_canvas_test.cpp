// The coverage canvas: ring, point and rectangle coverage against the
// geometry asked for, keep-larger layering, and text placed from the
// system font's own stb_truetype bitmaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "runtime/game/texpatch_canvas.h"
#include "runtime/game/texpatch_internal.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_truetype.h>
#pragma GCC diagnostic pop

namespace {

constexpr int N = TEXPATCH_CANVAS_SIZE;

struct Canvas : testing::Test {
    // One float of coverage per texel, row-major, all zero when each test starts.
    std::vector<float> cv = std::vector<float>(N * N, 0.0f);
    float at(int x, int y) const { return cv[y * N + x]; }
    // Distance from the texel's centre (x+0.5, y+0.5) to the point (128, 128), the centre the ring
    // is drawn around.
    static float radius(int x, int y) { return std::hypot(x + 0.5f - 128.0f, y + 0.5f - 128.0f); }
};

TEST_F(Canvas, RingIsFullInsideItsBandAndEmptyAwayFromIt)
{
    // Radius 96 and width 26 give a band from 83 to 109. The checks leave half a texel on each
    // side for the antialiased edge: full from 83.5 to 108.5, empty below 82.5 or above 109.5.
    texpatch_draw_ring(cv.data(), 96, 26);
    int full = 0;
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            const float r = radius(x, y);
            if (r >= 83.5f && r <= 108.5f) {
                EXPECT_FLOAT_EQ(at(x, y), 1.0f) << x << "," << y;
                full++;
            }
            if (r < 82.5f || r > 109.5f) {
                EXPECT_EQ(at(x, y), 0.0f) << x << "," << y;
            }
        }
    // The band holds about pi(109² - 83²) ≈ 15700 texels, so more than 10000 full ones shows the
    // loop did not pass without checking anything.
    EXPECT_GT(full, 10000);
}

TEST_F(Canvas, ZeroLengthSegmentIsADiscOfItsHalfWidthAndAHalf)
{
    const float seg[4] = {128, 206, 128, 206};
    texpatch_draw_segments(cv.data(), seg, 1, 20);
    // The disc reaches 20.5 with a one-texel ramp inside: its footprint is
    // pi 20.5^2, its summed coverage pi 20^2.
    double footprint = 0, coverage = 0;
    for (float v : cv) {
        footprint += v > 0.0f;
        coverage += v;
    }
    EXPECT_NEAR(footprint, M_PI * 20.5 * 20.5, M_PI * 20.5 * 20.5 * 0.03);
    EXPECT_NEAR(coverage, M_PI * 20.0 * 20.0, M_PI * 20.0 * 20.0 * 0.03);
    EXPECT_FLOAT_EQ(at(128, 206), 1.0f);
    // 23 texels out is well past the disc's 20.5 reach in both directions.
    EXPECT_EQ(at(128, 206 - 23), 0.0f);
    EXPECT_EQ(at(128 + 23, 206), 0.0f);
}

TEST_F(Canvas, RectangleOutlineCoversItsEdgesOnly)
{
    // Half the width is 13: (44, 128) lies on the left edge and (128, 211) on the bottom edge
    // along y = 212.
    texpatch_draw_rect(cv.data(), 44, 44, 212, 212, 26);
    EXPECT_FLOAT_EQ(at(44, 128), 1.0f);
    EXPECT_FLOAT_EQ(at(128, 211), 1.0f);
    EXPECT_EQ(at(128, 128), 0.0f);
    EXPECT_EQ(at(10, 10), 0.0f);
    EXPECT_EQ(at(44 + 15, 128), 0.0f);  // 15 from the edge: past 13 + 0.5 + 1
}

TEST_F(Canvas, DrawingTwiceChangesNothingAndLayersKeepTheLarger)
{
    // The two diagonals of the 44..212 square as x0, y0, x1, y1 quadruples, crossing at the
    // centre.
    const float segs[8] = {44, 44, 212, 212, 212, 44, 44, 212};
    texpatch_draw_segments(cv.data(), segs, 2, 14);
    texpatch_draw_ring(cv.data(), 60, 10);
    const std::vector<float> once = cv;
    texpatch_draw_segments(cv.data(), segs, 2, 14);
    texpatch_draw_ring(cv.data(), 60, 10);
    // Every texel keeps the larger of its old and new coverage, so repeating the same shapes must
    // leave all values unchanged.
    EXPECT_EQ(cv, once);
    std::vector<float> ring_only(N * N, 0.0f);
    texpatch_draw_ring(ring_only.data(), 60, 10);
    // Layering only raises coverage: no texel may fall below what the ring alone gives it.
    for (int i = 0; i < N * N; i++) EXPECT_GE(cv[i], ring_only[i]);
}

// The button letters' font on this system: Arial Bold's stand-in.
const char *const k_font = "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf";

// Rasterises text the way the canvas is expected to. The font is scaled so ascent minus descent
// spans 200 texels, the pen starts at x = 8 and glyphs stand on row 200. Bitmaps are merged by
// max, and the pen advances by each glyph's advance plus kerning with the next. If the font cannot
// be read, an all-zero canvas comes back.
std::vector<float> reference_text(const char *text)
{
    std::vector<float> cv(N * N, 0.0f);
    FILE *f = std::fopen(k_font, "rb");
    if (!f) return cv;
    // At most 4 MiB is read; the vector is then shrunk to the bytes actually read.
    std::vector<unsigned char> bytes(1 << 22);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, bytes.data(), 0)) return cv;
    int asc, desc, gap;
    stbtt_GetFontVMetrics(&info, &asc, &desc, &gap);
    const float s = 200.0f / (float)(asc - desc);
    float pen = 8.0f;
    for (const char *p = text; *p; p++) {
        int w = 0, h = 0, xo = 0, yo = 0;
        unsigned char *bm = stbtt_GetCodepointBitmap(&info, s, s, *p, &w, &h, &xo, &yo);
        for (int row = 0; row < h; row++)
            for (int col = 0; col < w; col++) {
                // xo and yo are the bitmap's offsets from the pen and the baseline; yo is negative
                // for rows above the baseline.
                const int x = (int)pen + xo + col, y = 200 + yo + row;
                if (x < 0 || y < 0 || x >= N || y >= N) continue;
                cv[y * N + x] = std::max(cv[y * N + x], bm[row * w + col] / 255.0f);
            }
        stbtt_FreeBitmap(bm, nullptr);
        int adv, lsb;
        stbtt_GetCodepointHMetrics(&info, *p, &adv, &lsb);
        pen += adv * s;
        if (p[1]) pen += stbtt_GetCodepointKernAdvance(&info, p[0], p[1]) * s;
    }
    return cv;
}

TEST_F(Canvas, TextEqualsTheFontsBitmapsOnTheBaseline)
{
    ASSERT_TRUE(texpatch_draw_text(cv.data(), "LB"));
    const std::vector<float> want = reference_text("LB");
    double ink = 0;
    for (float v : want) ink += v;
    // A reference with no ink means the font file is absent, so the comparison is not made against
    // an empty canvas.
    ASSERT_GT(ink, 1000.0) << "reference font missing";
    EXPECT_EQ(cv, want);
    // The glyphs stand on row 200: nothing below the baseline for "LB".
    for (int y = 201; y < N; y++)
        for (int x = 0; x < N; x++) EXPECT_EQ(at(x, y), 0.0f);
}

TEST_F(Canvas, TextPastTheRightEdgeIsCut)
{
    ASSERT_TRUE(texpatch_draw_text(cv.data(), "WWWW"));
    // Four W glyphs at this scale run past the right edge; the reference drops texels at x >= N,
    // and the canvas must drop the same ones.
    EXPECT_EQ(cv, reference_text("WWWW"));
    // Empty text still reports success.
    ASSERT_TRUE(texpatch_draw_text(cv.data(), ""));
}

}  // namespace
