// Without a system font: text glyphs are not drawn and say so once; shapes
// still are.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/game/texpatch_canvas.h"
#include "runtime/game/texpatch_internal.h"
#include "tests/support/test_util.h"

namespace {

TEST(TexpatchNoFont, TextIsRefusedAndShapesStillDraw)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(texpatch_load_font_from(nullptr, 0));
    EXPECT_FALSE(texpatch_load_font());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[texpatch] no system font for the button letters: Xbox letters stay Nintendo's\n");

    std::vector<float> cv(TEXPATCH_CANVAS_SIZE * TEXPATCH_CANVAS_SIZE, 0.0f);
    EXPECT_FALSE(texpatch_draw_text(cv.data(), "A"));
    EXPECT_FALSE(texpatch_draw_glyph(cv.data(), 1, TEXPATCH_STYLE_XBOX));
    for (float v : cv) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(texpatch_draw_glyph(cv.data(), 1, TEXPATCH_STYLE_PLAYSTATION));
    EXPECT_FLOAT_EQ(cv[128 * TEXPATCH_CANVAS_SIZE + 128 + 96], 1.0f);  // on the ring
}

}  // namespace
