// The pages used as a person uses them: the launcher on an X server, its
// controls found in the window's pixels, clicks and keys through XTEST, and
// what Apply and the buttons leave on disk.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/launcher/launcher_xdrive.h"

using namespace launcher_look;
using tavo_test::read_file;
using tavo_test::write_file;

namespace {

enum { NAV_HOME, NAV_GRAPHICS, NAV_CONTROLS, NAV_AUDIO, NAV_MODS, NAV_DIAGNOSTICS };

struct Driven : testing::Test {
    Xvfb x;
    LauncherPackage pkg;
    LauncherWindow win;
    tavo_test::TempDir bin;  // the launcher's PATH

    void start()
    {
        ASSERT_FALSE(x.display.empty());
        ASSERT_TRUE(win.start(pkg, x.display, {{"PATH", bin.path}, {"OPEN_RECORD", bin.file("opened.txt")}}))
            << read_file(pkg.file("build/launcher.log"));
    }
    // The navigation rows are 38 high, 48 apart, from the highlighted row's top.
    void page(int row)
    {
        ASSERT_TRUE(win.look());
        int top = -1, selected = 0;
        for (int y = 0; y < win.shot.h && top < 0; y++)
            for (auto r : win.shot.runs(y, kNavHighlight, 100))
                if (r.first < kPageLeft) top = y;
        ASSERT_GE(top, 0);
        win.click(22 + 100, top + (row - selected) * 48 + 19);
        ASSERT_TRUE(win.look());
    }
    // Starts of the footer's buttons right of PLAY, on PLAY's row.
    std::vector<int> footer_buttons()
    {
        const Bmp &b = win.shot;
        int best = 0, row = 0, col = 0;
        for (int y = b.h - 120; y < b.h; y++)
            for (auto r : b.runs(y, kPlay, 100))
                if (r.second > best) best = r.second, row = y, col = r.first;
        std::vector<int> starts;
        int clear = 100;
        for (int x = col + best + 4; x < b.w; x++) {
            if (b.near(x, row, 9, 13, 18, 0)) {
                clear++;
                continue;
            }
            if (clear >= 8) starts.push_back(x);
            clear = 0;
        }
        footer_y = row;
        return starts;
    }
    int footer_y = 0;
    void apply()
    {
        ASSERT_TRUE(win.look());
        std::vector<int> starts = footer_buttons();
        ASSERT_GE(starts.size(), 3u);  // Precompile shaders, Apply, Quit
        win.click(starts[1] + 12, footer_y);
    }
    void quit()
    {
        ASSERT_TRUE(win.look());
        std::vector<int> starts = footer_buttons();
        ASSERT_GE(starts.size(), 3u);
        win.click(starts[2] + 12, footer_y);
        int status = win.stop(10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Left ends of the button-coloured blocks at the page's left edge, top to bottom (their middle rows).
    std::vector<int> left_buttons()
    {
        std::vector<int> ys;
        const Bmp &b = win.shot;
        int len = 0;
        for (int y = 200; y < b.h - 120; y++) {
            bool on = b.is(kPageLeft + 8, y, kButton);
            if (on) len++;
            if (!on && len >= 20) ys.push_back(y - len / 2);
            if (!on) len = 0;
        }
        return ys;
    }
};

// Captures by key (an exchange), Delete, a click after 0.25 s and Escape
// after 0.7 s, then Apply: tavo.ini holds the bindings.
TEST_F(Driven, ControlsCaptureThenApply)
{
    start();
    page(NAV_CONTROLS);
    int row = -1;
    std::vector<std::pair<int, int>> keys;
    for (int y = 300; y < win.shot.h && row < 0; y++) {
        keys.clear();
        for (auto r : win.shot.runs(y, kButton, 100))
            if (r.first > kPageLeft && r.second >= 114 && r.second <= 120) keys.push_back(r);
        if (keys.size() == 2) row = y;
    }
    ASSERT_GE(row, 0);
    const int key1 = keys[0].first + 60, key2 = keys[1].first + 60;
    const int a = row + 10, b = a + 35, xrow = b + 35;  // rows of A, B and X (buttons 35 apart)

    win.click(key1, a);
    win.key(XK_w);  // W was Forward's: Forward takes A's old F
    win.click(key2, a);
    win.key(XK_Delete);
    win.click(key1, b);
    pause_ms(500);
    win.click(key1, b);  // a click after 0.25 s binds the left button
    win.click(key1, xrow);
    pause_ms(1000);
    win.key(XK_Escape);  // after 0.7 s Escape is bound, taken from "+"
    apply();
    std::string ini;
    for (int i = 0; i < 50 && ini.empty(); i++, pause_ms(100)) ini = read_file(pkg.file("tavo.ini"));
    for (const char *line : {"bind_key_a = W\n", "bind_key_ls_up = F\n", "bind_key2_a = none\n",
                             "bind_key_b = Mouse Left\n", "bind_key_x = Escape\n", "bind_key_plus = I\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
    quit();
}

// A mod switch turned off and Apply.
TEST_F(Driven, ModsSwitchThenApply)
{
    for (const char *name : {"b", "a"}) {
        mkdir(pkg.file("mods").c_str(), 0755);
        mkdir(pkg.file(std::string("mods/") + name).c_str(), 0755);
        mkdir(pkg.file(std::string("mods/") + name + "/romfs").c_str(), 0755);
    }
    start();
    page(NAV_MODS);
    std::vector<PageBox> boxes = page_boxes(win.shot);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[0].marked && boxes[1].marked);
    win.click(boxes[0].x + boxes[0].size / 2, boxes[0].y + boxes[0].size / 2);
    ASSERT_TRUE(win.look());
    boxes = page_boxes(win.shot);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(boxes[0].marked);
    apply();
    pause_ms(300);
    const std::string ini = read_file(pkg.file("tavo.ini"));
    EXPECT_NE(ini.find("mod_a = 0\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("mod_b = 1\n"), std::string::npos) << ini;
    quit();
}

// Environment rows added, typed and removed; "Create report" packs with
// bsdtar and opens the reports folder once.
TEST_F(Driven, DiagnosticsRowsAndReport)
{
    symlink("/usr/bin/bsdtar", bin.file("bsdtar").c_str());
    write_file(bin.file("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPEN_RECORD\"\n");
    chmod(bin.file("xdg-open").c_str(), 0755);
    write_file(pkg.file("tavo_env.ini"), "KEEP=1\nGONE=2\n");
    start();
    page(NAV_DIAGNOSTICS);
    std::vector<int> buttons = left_buttons();
    ASSERT_GE(buttons.size(), 2u);  // Create report, Add variable
    win.click(kPageLeft + 20, buttons[1]);
    for (unsigned long k : {XK_n, XK_space, XK_e, XK_w}) win.key(k);  // the blank is refused
    // The rows' value fields (wide frames right of the name fields), top to bottom.
    ASSERT_TRUE(win.look());
    struct field {
        int x, y, right;
    };
    std::vector<field> values;
    for (int y = 200; y < win.shot.h - 120; y++) {
        std::vector<std::pair<int, int>> r = win.shot.runs(y, kFrame, 100);
        if (r.size() != 2 || r[0].first < kPageLeft || win.shot.is(r[0].first + 50, y - 1, kFrame)) continue;
        values.push_back({r[1].first, y, r[1].first + r[1].second});
    }
    ASSERT_EQ(values.size(), 3u);
    win.click(values[2].x + 40, values[2].y + 10);
    win.key(XK_7);
    // "Remove" of GONE's row sits right of its value field.
    win.click(values[1].right + 30, values[1].y + 10);
    apply();
    pause_ms(300);
    EXPECT_EQ(read_file(pkg.file("tavo_env.ini")),
              "# Pellum environment variables (written by the launcher)\n"
              "# NAME=VALUE lines; passed to the game when it starts (Diagnostics tab)\nKEEP=1\nnew=7\n");

    page(NAV_DIAGNOSTICS);
    buttons = left_buttons();
    win.click(kPageLeft + 20, buttons[0]);
    std::string opened;
    for (int i = 0; i < 100 && opened.empty(); i++, pause_ms(100)) opened = read_file(bin.file("opened.txt"));
    EXPECT_EQ(opened, pkg.file("reports") + "\n");
    DIR *dir = opendir(pkg.file("reports").c_str());
    ASSERT_NE(dir, nullptr);
    int zips = 0;
    while (const dirent *e = readdir(dir)) zips += strstr(e->d_name, ".zip") != nullptr;
    closedir(dir);
    EXPECT_EQ(zips, 1);
    quit();
}

} // namespace
