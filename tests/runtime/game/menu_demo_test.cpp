// The menu in the program with the demo game's "present" scenario on
// lavapipe, each run in a working folder of its own: the window shot of a
// frame with the menu opened by TOLVENAR_MENU_AT shows the options window and
// the overlay over the game's picture, in colours computed from the style
// table and the scenario's pattern, and TOLVENAR_MENU_CLOSE_AT takes it away
// again; and under Xvfb a person's keys and
// clicks (XTEST) open the menu with F1, rewrite tavo.ini with Apply
// (keeping a line the program does not know) and end the game with Exit
// pressed twice, status 0 and the file saved.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_package.h"
#include "tests/runtime/game/menu_style_ref.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

using menuref::rgb;

constexpr int kW = 1280, kH = 720;         // the window
constexpr int kTexW = 320, kTexH = 180;    // the scenario's picture
const rgb kButton{33, 48, 59};             // the style's Button colour, opaque

// The scenario's pattern (demo/gamelib/scenarios/present.c), upright.
double pattern(int x, int y, int c)
{
    x = std::clamp(x, 0, kTexW - 1);
    y = std::clamp(y, 0, kTexH - 1);
    if (c == 0) return x * 255 / (kTexW - 1);
    if (c == 1) return y * 255 / (kTexH - 1);
    return ((x ^ y) * 7) & 255;
}

// The picture scaled to the window through the linear sampler (bilinear:
// tavo.ini asks for no upscaler).
rgb game(int x, int y)
{
    const double u = (x + 0.5) * kTexW / kW - 0.5, v = (y + 0.5) * kTexH / kH - 0.5;
    const int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
    const double fx = u - x0, fy = v - y0;
    int out[3];
    for (int c = 0; c < 3; c++) {
        const double top = pattern(x0, y0, c) * (1 - fx) + pattern(x0 + 1, y0, c) * fx;
        const double bottom = pattern(x0, y0 + 1, c) * (1 - fx) + pattern(x0 + 1, y0 + 1, c) * fx;
        out[c] = (int)std::lround(top * (1 - fy) + bottom * fy);
    }
    return {out[0], out[1], out[2]};
}

std::string describe(rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

tavo_test::RunOptions demo_options(const std::string &cwd)
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "present"}, {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE", "TAVO_INI", "TOLVENAR_WINDOW"};
    return opt;
}

std::string tavo() { return tavo_test::package_dir() + "/build/tavo"; }

TEST(MenuDemo, TheWindowShotShowsTheMenuOverTheGame)
{
    tavo_test::TempDir dir;
    ASSERT_TRUE(tavo_test::write_file(dir.file("tavo.ini"), "upscaler = bilinear\n"));
    tavo_test::RunOptions opt = demo_options(dir.path);
    opt.set_env.insert({{"TOLVENAR_MENU_AT", "2"}, {"TOLVENAR_WINDOW_SHOT", "4"}, {"TOLVENAR_EXIT_AFTER_SHOT", "1"}});
    const auto r = tavo_test::run({tavo(), tavo_test::package_dir() + "/targets"}, opt);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[vk] saved build/window.png (1280x720)\n"), std::string::npos) << r.err;

    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(dir.file("build/window.png").c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr) << r.err;
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    auto at = [&](menuref::point p) {
        const unsigned char *q = px + 4 * ((size_t)p.y * kW + p.x);
        return rgb{q[0], q[1], q[2]};
    };
    const struct {
        const char *what;
        menuref::point p;
        menuref::colour bg;
        float alpha;
    } cases[] = {
        {"the options window's background", menuref::window_bg_point(kW, kH), menuref::kWindowBg, menuref::kOptionsAlpha},
        {"its body", menuref::child_bg_point(kW, kH), menuref::kChildBg, 1.0f},
        {"its title bar", menuref::title_point(kW, kH), menuref::kTitleBgActive, 1.0f},
        {"the overlay", menuref::kOverlayPoint, menuref::kWindowBg, menuref::kOverlayAlpha},
    };
    for (const auto &c : cases) {
        const rgb want = menuref::over(c.bg, c.alpha, game(c.p.x, c.p.y));
        EXPECT_TRUE(menuref::near(at(c.p), want))
            << c.what << ": got " << describe(at(c.p)) << ", want " << describe(want);
    }
    // Away from both windows the game's picture is untouched.
    const menuref::point open{60, 400};
    EXPECT_TRUE(menuref::near(at(open), game(open.x, open.y), 1)) << describe(at(open));
    stbi_image_free(px);
}

// TOLVENAR_MENU_CLOSE_AT closes the menu TOLVENAR_MENU_AT opened: the frame
// after it shows the game's picture where the options window was.
TEST(MenuDemo, TheMenuClosesAtItsFrame)
{
    tavo_test::TempDir dir;
    ASSERT_TRUE(tavo_test::write_file(dir.file("tavo.ini"), "upscaler = bilinear\nfps_overlay = 0\n"));
    tavo_test::RunOptions opt = demo_options(dir.path);
    opt.set_env.insert({{"TOLVENAR_MENU_AT", "2"},
                        {"TOLVENAR_MENU_CLOSE_AT", "3"},
                        {"TOLVENAR_WINDOW_SHOT", "5"},
                        {"TOLVENAR_EXIT_AFTER_SHOT", "1"}});
    const auto r = tavo_test::run({tavo(), tavo_test::package_dir() + "/targets"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(dir.file("build/window.png").c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr) << r.err;
    ASSERT_EQ(w, kW);
    for (const menuref::point p : {menuref::window_bg_point(kW, kH), menuref::title_point(kW, kH)}) {
        const unsigned char *q = px + 4 * ((size_t)p.y * kW + p.x);
        const rgb got{q[0], q[1], q[2]};
        EXPECT_TRUE(menuref::near(got, game(p.x, p.y), 1)) << describe(got);
    }
    stbi_image_free(px);
}

// ---- a person at an X server ----

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool wait_for(const std::function<bool()> &done, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        pause_ms(50);
    }
    return done();
}

struct screen {
    Display *d;
    Window w;
    // The runs of the Button colour along one row of the window: the
    // footer's buttons, left to right (x of their first and last pixel).
    std::vector<std::pair<int, int>> buttons(int row) const
    {
        std::vector<std::pair<int, int>> runs;
        XImage *img = XGetImage(d, w, 0, row, kW, 1, AllPlanes, ZPixmap);
        if (!img) return runs;
        int start = -1;
        for (int x = 0; x <= kW; x++) {
            bool on = false;
            if (x < kW) {
                const unsigned long p = XGetPixel(img, x, 0);
                on = menuref::near(rgb{(int)((p >> 16) & 255), (int)((p >> 8) & 255), (int)(p & 255)}, kButton, 1);
            }
            if (on && start < 0) start = x;
            if (!on && start >= 0) {
                if (x - start >= 8) runs.push_back({start, x - 1});
                start = -1;
            }
        }
        XDestroyImage(img);
        return runs;
    }
    // The footer's row: the one near the options window's bottom holding
    // three buttons (Apply, Back, Exit); -1 while there is none.
    int footer_row() const
    {
        const int bottom = (int)menuref::options_window(kW, kH).y1;
        for (int y = bottom - 120; y < bottom; y += 2)
            if (buttons(y).size() == 3) return y;
        return -1;
    }
    void move(int x, int y) const
    {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
        XSync(d, False);
    }
    void click(int x, int y) const
    {
        move(x, y);
        pause_ms(200); // the GUI sees the pointer over the button before the press
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        pause_ms(150);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
    }
    void key(KeySym sym) const
    {
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XSync(d, False);
        pause_ms(100);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
    }
};

TEST(MenuDemo, UnderXvfbF1ApplyAndExitTwiceAsAPersonUsesThem)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    tavo_test::TempDir dir;
    const std::string ini = dir.file("tavo.ini"), log = dir.file("log.txt");
    ASSERT_TRUE(tavo_test::write_file(ini, "foreign_line = 42\nupscaler = bilinear\n"));
    tavo_test::RunOptions opt = demo_options(dir.path);
    opt.set_env.insert({{"DISPLAY", x.display}, {"SDL_VIDEO_DRIVER", "x11"}, {"TAVO_DEMO_FRAMES", "1000000"}});
    const pid_t pid = tavo_test::start({tavo(), tavo_test::package_dir() + "/targets"}, opt, log);
    ASSERT_GT(pid, 0);
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    screen s{d, 0};
    int status = 0;
    bool ended = false;
    auto finish = [&] {
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        XCloseDisplay(d);
    };

    const bool presenting = wait_for(
        [&] {
            s.w = x11_window_titled(d, DefaultRootWindow(d), "Pellum");
            return s.w && tavo_test::read_file(log).find("[demo] present: pattern uploaded") != std::string::npos;
        },
        120);
    int row = -1;
    bool opened = false;
    if (presenting) {
        s.move(kW / 2, kH / 2); // keys go to the window under the pointer
        s.key(XK_F1);
        opened = wait_for([&] { return (row = s.footer_row()) >= 0; }, 60);
    }
    if (!opened) finish();
    ASSERT_TRUE(presenting) << tavo_test::read_file(log);
    ASSERT_TRUE(opened) << "no Apply, Back and Exit buttons after F1\n" << tavo_test::read_file(log);

    const auto buttons = s.buttons(row);
    s.click(buttons[0].first + 6, row); // Apply
    const bool applied = wait_for(
        [&] {
            const std::string t = tavo_test::read_file(ini);
            return t.find("fps_overlay = ") != std::string::npos && t.find("foreign_line = 42\n") != std::string::npos;
        },
        30);
    // Exit pressed twice within 2 s saves again: a file without the keys shows it.
    tavo_test::write_file(ini, "foreign_line = 42\n");
    s.click(buttons[2].first + 6, row);
    pause_ms(300);
    s.click(buttons[2].first + 6, row);
    ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
    finish();
    const std::string err = tavo_test::read_file(log);
    EXPECT_TRUE(applied) << err;
    ASSERT_TRUE(ended) << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    const std::string saved = tavo_test::read_file(ini);
    EXPECT_NE(saved.find("foreign_line = 42\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("upscaler = bilinear\n"), std::string::npos) << saved;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
}

} // namespace
