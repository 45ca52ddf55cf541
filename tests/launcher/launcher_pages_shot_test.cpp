// The pages as the launcher draws them ("--shot", offscreen and under Xvfb):
// the bindings table's rows, the volume slider's grab where the value puts
// it, one switch per listed mod in byte order, the environment table's
// column weights, and long lists that scroll.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/launcher/launcher_package.h"

using tavo_test::write_file;

namespace {

using Env = std::map<std::string, std::string>;

using namespace launcher_look;
const int kScrollGrab[3] = {79, 79, 79};   // the GUI's dark style

struct Pages : testing::TestWithParam<bool> {
    LauncherPackage pkg;
    Env env()
    {
        if (!GetParam()) return {{"SDL_VIDEO_DRIVER", "offscreen"}, {"SDL_RENDER_DRIVER", "software"}};
        static Xvfb server;
        EXPECT_FALSE(server.display.empty());
        return {{"SDL_VIDEO_DRIVER", "x11"}, {"DISPLAY", server.display}, {"SDL_RENDER_DRIVER", "software"}};
    }
    Shot shot(const std::vector<std::string> &args)
    {
        Shot s = take(pkg, args, env());
        EXPECT_EQ(s.run.exit_code, 0) << s.run.err;
        EXPECT_TRUE(s.loaded);
        return s;
    }
    void mod(const std::string &name, bool romfs = true)
    {
        mkdir(pkg.file("mods").c_str(), 0755);
        mkdir(pkg.file("mods/" + name).c_str(), 0755);
        if (romfs) mkdir(pkg.file("mods/" + name + "/romfs").c_str(), 0755);
    }
};

// All 35 actions at a height that shows the whole table: two 120-wide key
// buttons per row and a controller button for the 16 console buttons.
TEST_P(Pages, ControlsShowEveryBinding)
{
    Shot s = shot({"1", "en", "2160", "1"});
    ASSERT_TRUE(s.loaded);
    int row = -1;
    std::vector<std::pair<int, int>> keys;
    for (int y = 300; y < s.bmp.h && row < 0; y++) {
        keys.clear();
        for (auto r : s.bmp.runs(y, kButton, 100))
            if (r.first > kPageLeft && r.second >= 114 && r.second <= 120) keys.push_back(r);
        if (keys.size() == 2) row = y;
    }
    ASSERT_GE(row, 0) << "no row with two key buttons";
    const int bottom = s.bmp.h - 120;
    for (const auto &k : keys) EXPECT_EQ(s.bmp.vertical_runs(k.first + 8, row - 2, bottom, kButton, 20), 35);
    // The controller column: the first wide button right of the second key button.
    int pad_x = -1;
    for (auto r : s.bmp.runs(row, kButton, 150))
        if (r.first > keys[1].first + keys[1].second && pad_x < 0) pad_x = r.first;
    ASSERT_GT(pad_x, 0);
    EXPECT_EQ(s.bmp.vertical_runs(pad_x + 8, row - 2, bottom, kButton, 20), 16);
}

// The grab's centre sits where the value puts it along the 300-wide slider
// (a 12-wide grab within 2 pixels of padding at each end).
TEST_P(Pages, VolumeSliderFollowsTheValue)
{
    for (int volume : {20, 180}) {
        write_file(pkg.file("tavo.ini"), "volume = " + std::to_string(volume) + "\n");
        Shot s = shot({"2"});
        ASSERT_TRUE(s.loaded);
        bool found = false;
        for (int y = 200; y < s.bmp.h && !found; y++) {
            for (auto r : s.bmp.runs(y, kFrame, 20)) {
                if (r.first < kPageLeft || r.first > kPageLeft + 40) continue;
                // Below the grab's rounded top (the text sits in the frame's middle, away from the grab).
                const int mid = y + 8;
                int x0 = r.first, g0 = -1, g1 = -1;
                while (x0 > 0 && s.bmp.is(x0 - 1, mid, kFrame)) x0--;  // the top row starts past the rounding
                for (int x = x0; x < x0 + 300; x++)
                    if (s.bmp.is(x, mid, kGrab)) g1 = x, g0 = g0 < 0 ? x : g0;
                if (g0 < 0) continue;
                found = true;
                const double centre = (g0 + g1 + 1) / 2.0;
                const double want = x0 + 2 + 6 + (300 - 4 - 12) * (volume / 200.0);
                EXPECT_NEAR(centre, want, 1.5) << volume;
                EXPECT_NEAR(g1 + 1 - g0, 12, 1) << volume;
                break;
            }
        }
        EXPECT_TRUE(found) << volume;
    }
}

TEST_P(Pages, ModsOneSwitchPerListedModInByteOrder)
{
    for (const char *name : {"b", "A", "a", "icons_xbox", ".hidden"}) mod(name);
    mod("no_romfs", false);
    write_file(pkg.file("tavo.ini"), "mod_a = 0\nmod_gone = 1\n");
    Shot s = shot({"3"});
    ASSERT_TRUE(s.loaded);
    std::vector<bool> marks;
    for (const PageBox &b : page_boxes(s.bmp)) marks.push_back(b.marked);
    EXPECT_EQ(marks, (std::vector<bool>{true, false, true})) << "A on, a off, b on";
}

// Long lists scroll inside the page area: its scrollbar grab shows.
TEST_P(Pages, LongListsScroll)
{
    std::string vars;
    for (int i = 0; i < 200; i++) mod("mod_" + std::to_string(1000 + i));
    for (int i = 0; i < 32; i++) vars += "VAR_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    write_file(pkg.file("tavo_env.ini"), vars);
    for (const char *page : {"3", "5"}) {
        Shot s = shot({page});
        ASSERT_TRUE(s.loaded);
        const int right = s.bmp.w - 22 - 8;  // inside the page area's scrollbar
        bool grab = false;
        for (int x = right - 8; x < right + 8 && !grab; x++)
            grab = s.bmp.vertical_runs(x, 200, s.bmp.h - 120, kScrollGrab, 20) > 0;
        EXPECT_TRUE(grab) << "page " << page;
    }
    // Without long lists the page needs no scrollbar.
    LauncherPackage plain;
    Shot s = take(plain, {"5"}, env());
    ASSERT_TRUE(s.loaded);
    bool grab = false;
    for (int x = s.bmp.w - 38; x < s.bmp.w - 22 && !grab; x++)
        grab = s.bmp.vertical_runs(x, 200, s.bmp.h - 120, kScrollGrab, 20) > 0;
    EXPECT_FALSE(grab);
}

// The name and value fields fill their columns in the ratio 0.36 : 0.64.
TEST_P(Pages, EnvironmentColumnsByWeight)
{
    write_file(pkg.file("tavo_env.ini"), "ONE=1\nTWO=2\n");
    Shot s = shot({"5"});
    ASSERT_TRUE(s.loaded);
    int rows = 0;
    for (int y = 200; y < s.bmp.h - 120; y++) {
        std::vector<std::pair<int, int>> r = s.bmp.runs(y, kFrame, 100);
        if (r.size() != 2 || r[0].first < kPageLeft) continue;
        if (s.bmp.is(r[0].first + 50, y - 1, kFrame)) continue;  // count each field's top row once
        rows++;
        EXPECT_NEAR((double)r[0].second / r[1].second, 0.36 / 0.64, 0.02) << r[0].second << " " << r[1].second;
    }
    EXPECT_EQ(rows, 2);
}

TEST_P(Pages, HomeDraws)
{
    Shot s = shot({"4"});
    ASSERT_TRUE(s.loaded);
    EXPECT_EQ(s.bmp.w, 1100);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Pages, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Xvfb" : "Offscreen"; });

} // namespace
