#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/launcher/launcher_package.h"

using tavo_test::RunOptions;
using tavo_test::RunResult;

namespace {

// Colours the frame is drawn with.
const int kClear[3] = {9, 13, 18};
const int kBandCorner[3] = {25, 39, 52};
const int kPlay[3] = {186, 33, 59};
const int kNavHighlight[3] = {128, 33, 48};   // 0.50, 0.13, 0.19
const int kButton[3] = {33, 48, 59};          // 0.13, 0.19, 0.23

// Length of the longest horizontal run of a colour in rows [y0, y1); its
// row and first column in *row and *col.
int longest_run(const Bmp &b, const int c[3], int y0, int y1, int *row = nullptr, int *col = nullptr)
{
    int best = 0;
    for (int y = y0; y < y1; y++) {
        int len = 0;
        for (int x = 0; x < b.w; x++) {
            len = b.near(x, y, c[0], c[1], c[2], 1) ? len + 1 : 0;
            if (len > best) {
                best = len;
                if (row) *row = y;
                if (col) *col = x - len + 1;
            }
        }
    }
    return best;
}

// Top row of the navigation highlight (a wide block of its colour left of the page area).
int highlight_top(const Bmp &b)
{
    for (int y = 0; y < b.h; y++) {
        int len = 0;
        for (int x = 0; x < b.w / 3 && len <= 100; x++)
            len = b.near(x, y, kNavHighlight[0], kNavHighlight[1], kNavHighlight[2], 1) ? len + 1 : 0;
        if (len > 100) return y;
    }
    return -1;
}

// The checks every page's picture must pass, at UI scale 1.
void check_frame(const Shot &s, int w, int h)
{
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    ASSERT_TRUE(s.loaded);
    ASSERT_EQ(s.bmp.w, w);
    ASSERT_EQ(s.bmp.h, h);
    EXPECT_TRUE(s.bmp.near(w - 2, h - 2, kClear[0], kClear[1], kClear[2], 0));
    EXPECT_TRUE(s.bmp.near(1, 1, kClear[0], kClear[1], kClear[2], 0));
    // The band starts at the window padding (22, 18).
    EXPECT_TRUE(s.bmp.near(23, 19, kBandCorner[0], kBandCorner[1], kBandCorner[2], 2));
    EXPECT_FALSE(s.bmp.near(21, 17, kBandCorner[0], kBandCorner[1], kBandCorner[2], 2));
    int row = -1;
    EXPECT_NEAR(longest_run(s.bmp, kPlay, h - 120, h, &row), 200, 2);
    EXPECT_GT(row, h - 100);
}

void check_pages(const std::map<std::string, std::string> &env)
{
    LauncherPackage pkg;
    // Page numbers of the command line and the navigation rows they select
    // (rows: Home, Graphics, Controls, Audio, Mods, Diagnostics).
    const int row_of_number[] = {1, 2, 3, 4, 0, 5};
    int tops[6] = {};
    for (int number = 0; number < 6; number++) {
        SCOPED_TRACE(number);
        Shot s = take(pkg, {std::to_string(number)}, env);
        check_frame(s, 1100, 820);
        tops[row_of_number[number]] = highlight_top(s.bmp);
    }
    // Rows 38 high with 10 between them, below the band.
    EXPECT_GT(tops[0], 18 + 132);
    for (int r = 1; r < 6; r++) EXPECT_EQ(tops[r] - tops[0], r * 48) << r;

    Shot three = take(pkg, {"3"}, env), nine = take(pkg, {"9"}, env);
    ASSERT_TRUE(three.loaded && nine.loaded);
    EXPECT_EQ(three.bmp.rgb, nine.bmp.rgb);
}

TEST(LauncherShot, PagesOffscreen)
{
    check_pages({{"SDL_VIDEO_DRIVER", "offscreen"}, {"SDL_RENDER_DRIVER", "software"}});
}

TEST(LauncherShot, PagesUnderXvfb)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    check_pages({{"SDL_VIDEO_DRIVER", "x11"}, {"DISPLAY", x.display}, {"SDL_RENDER_DRIVER", "software"}});
}

TEST(LauncherShot, SpanishAtAHeightAndScale)
{
    LauncherPackage pkg;
    std::map<std::string, std::string> env = {{"SDL_VIDEO_DRIVER", "offscreen"}, {"SDL_RENDER_DRIVER", "software"}};
    Shot es = take(pkg, {"2", "es", "1080", "1.5"}, env);
    Shot en = take(pkg, {"2", "en", "1080", "1.5"}, env);
    for (const Shot *s : {&es, &en}) {
        ASSERT_EQ(s->run.exit_code, 0);
        ASSERT_TRUE(s->loaded);
        EXPECT_EQ(s->bmp.w, 1920);
        EXPECT_EQ(s->bmp.h, 1080);
        EXPECT_NEAR(longest_run(s->bmp, kPlay, 900, 1080), 300, 3);
    }
    // "Precompilar shaders" is wider than "Precompile shaders", so the next
    // button ("Aplicar" / "Apply") starts further right on PLAY's row.
    auto third_button_x = [](const Bmp &b) {
        int row = 0, col = 0;
        int play = longest_run(b, kPlay, 900, 1080, &row, &col);
        std::vector<int> starts;
        int clear = 100;
        for (int x = col + play + 4; x < b.w; x++) {  // past PLAY's rounded edge
            if (b.near(x, row, kClear[0], kClear[1], kClear[2], 0)) {
                clear++;
                continue;
            }
            if (clear >= 8) starts.push_back(x);
            clear = 0;
        }
        return starts.size() >= 2 ? starts[1] : -1;
    };
    int es_x = third_button_x(es.bmp), en_x = third_button_x(en.bmp);
    EXPECT_GT(en_x, 0);
    EXPECT_GT(es_x, en_x + 5);

    Shot small = take(pkg, {"4", "x", "100"}, env);
    ASSERT_TRUE(small.loaded);
    EXPECT_EQ(small.bmp.w, 960);
    EXPECT_EQ(small.bmp.h, 540);
}

// A shot at a height with the renderer SDL picks by itself (OpenGL where it
// can): the whole picture is drawn, under the offscreen driver and Xvfb.
TEST(LauncherShot, AHeightWithTheDefaultRenderer)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    const std::map<std::string, std::string> drivers[] = {
        {{"SDL_VIDEO_DRIVER", "offscreen"}},
        {{"SDL_VIDEO_DRIVER", "x11"}, {"DISPLAY", x.display}},
    };
    for (const auto &env : drivers) {
        LauncherPackage pkg;
        Shot s = take(pkg, {"4", "en", "1080"}, env);
        SCOPED_TRACE(env.at("SDL_VIDEO_DRIVER") + ", " + tavo_test::read_file(pkg.file("build/launcher.log")));
        check_frame(s, 1920, 1080);
    }
}

TEST(LauncherShot, AShotThatCannotBeWrittenFails)
{
    LauncherPackage pkg;
    RunOptions opt;
    opt.set_env = {{"SDL_VIDEO_DRIVER", "offscreen"}, {"SDL_RENDER_DRIVER", "software"}};
    RunResult r = run({pkg.launcher(), "--shot", pkg.file("no/such/folder/x.bmp"), "0"}, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(tavo_test::read_file(pkg.file("build/launcher.log")).find("ERROR: writing the screenshot failed"),
              std::string::npos);
}

} // namespace
