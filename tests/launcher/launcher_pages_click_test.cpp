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
    explicit Driven(bool real_runtime = false) : pkg(real_runtime) {}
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
        // A report just asked for can hold the frame while bsdtar runs (30 s at most).
        int status = win.stop(40000);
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

// The demo game through PLAY: a mod switched off on the Mods page stays out
// of the game's RomFS; after a crash, "Create report" packs the crash report
// with its dump and the logs.
struct DrivenDemo : Driven {
    DrivenDemo() : Driven(true) {}
    void mod(const std::string &name, const std::string &file, const std::string &bytes)
    {
        mkdir(pkg.file("mods").c_str(), 0755);
        mkdir(pkg.file("mods/" + name).c_str(), 0755);
        mkdir(pkg.file("mods/" + name + "/romfs").c_str(), 0755);
        write_file(pkg.file("mods/" + name + "/romfs/" + file), bytes);
    }
    std::string game_log(const char *until)
    {
        std::string log;
        for (int i = 0; i < 600 && log.find(until) == std::string::npos; i++, pause_ms(100))
            log = read_file(pkg.file("build/last_game.log"));
        return log;
    }
};

std::string crc_text(const std::string &bytes)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", tavo_test::crc32(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    return hex;
}

TEST_F(DrivenDemo, ModSwitchedOffStaysOutOfTheGame)
{
    pkg.use_demo_game();
    mod("off_mod", "from_off_mod.txt", "never served");
    mod("on_mod", "from_on_mod.txt", "served bytes");
    write_file(pkg.file("tavo_env.ini"), "TAVO_DEMO_SCENARIO=romfs\nTOLVENAR_NO_AUDIO=1\n");
    start();
    page(NAV_MODS);
    std::vector<PageBox> boxes = page_boxes(win.shot);
    ASSERT_EQ(boxes.size(), 2u);
    win.click(boxes[0].x + boxes[0].size / 2, boxes[0].y + boxes[0].size / 2);  // off_mod
    ASSERT_TRUE(win.look());
    footer_buttons();
    int best = 0, col = 0;
    for (auto r : win.shot.runs(footer_y, kPlay, 100))
        if (r.second > best) best = r.second, col = r.first;
    win.click(col + best / 2, footer_y);  // PLAY saves the settings and starts the game
    int status = win.stop(120000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = game_log("romfs: ");
    const std::string done = game_log(" failures\n");
    EXPECT_NE(done.find("[mods] off_mod: off (tavo.ini)\n"), std::string::npos) << done;
    EXPECT_NE(done.find("from_on_mod.txt 12 crc " + crc_text("served bytes") + "\n"), std::string::npos) << done;
    EXPECT_EQ(done.find("from_off_mod.txt"), std::string::npos) << done;
    EXPECT_NE(read_file(pkg.file("tavo.ini")).find("mod_off_mod = 0\n"), std::string::npos);
}

TEST_F(DrivenDemo, ReportAfterACrash)
{
    pkg.use_demo_game();
    // The crash scenario in the package root, started without standard error
    // so that the runtime keeps build/kestorn.log; PLAY's own log beside it.
    tavo_test::RunOptions opt;
    opt.cwd = pkg.dir.path;
    opt.close_stderr = true;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "crash"}, {"TOLVENAR_NO_AUDIO", "1"}, {"SDL_VIDEO_DRIVER", "offscreen"}};
    tavo_test::RunResult crash = tavo_test::run({pkg.file("build/tavo"), "targets"}, opt);
    write_file(pkg.file("build/last_game.log"), read_file(pkg.file("build/kestorn.log")));
    std::vector<std::string> crash_files;
    DIR *dir = opendir(pkg.file("crash").c_str());
    ASSERT_NE(dir, nullptr) << crash.err;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.') crash_files.push_back(std::string("crash/") + e->d_name);
    closedir(dir);
    ASSERT_EQ(crash_files.size(), 2u) << "the report and its dump";

    symlink("/usr/bin/bsdtar", bin.file("bsdtar").c_str());
    start();
    page(NAV_DIAGNOSTICS);
    std::vector<int> buttons = left_buttons();
    ASSERT_GE(buttons.size(), 1u);
    win.click(kPageLeft + 20, buttons[0]);
    quit();
    dir = opendir(pkg.file("reports").c_str());
    ASSERT_NE(dir, nullptr);
    std::string zip;
    while (const dirent *e = readdir(dir))
        if (strstr(e->d_name, ".zip")) zip = pkg.file(std::string("reports/") + e->d_name);
    closedir(dir);
    tavo_test::RunResult list = tavo_test::run(
        {"/usr/bin/python3", "-c", "import sys, zipfile\nprint('\\n'.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))",
         zip});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (const std::string &want : crash_files) EXPECT_NE(list.out.find(want + "\n"), std::string::npos) << list.out;
    for (const char *want : {"build/last_game.log\n", "build/kestorn.log\n", "build/launcher.log\n"})
        EXPECT_NE(list.out.find(want), std::string::npos) << list.out;
}

} // namespace
