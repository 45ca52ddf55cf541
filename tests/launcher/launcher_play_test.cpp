// PLAY as a person uses it: the launcher on an X server, its PLAY button
// found in the window's pixels and clicked through XTEST; the real runtime
// then precompiles the demo game's shaders and plays it from the package
// copy, and the next PLAY plays at once.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/launcher/launcher_package.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Centre of the widest run of the PLAY red in the window, in root coordinates.
bool find_play(Display *d, Window w, int *x, int *y)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    XImage *img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return false;
    int best = 0, bx = 0, by = 0;
    for (int row = 0; row < a.height; row++) {
        int len = 0;
        for (int col = 0; col < a.width; col++) {
            unsigned long p = XGetPixel(img, col, row);
            int r = (int)((p >> 16) & 255), g = (int)((p >> 8) & 255), b = (int)(p & 255);
            len = abs(r - 186) <= 1 && abs(g - 33) <= 1 && abs(b - 59) <= 1 ? len + 1 : 0;
            if (len > best) {
                best = len;
                bx = col - len / 2;
                by = row;
            }
        }
    }
    XDestroyImage(img);
    if (best < 150) return false;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), bx, by, x, y, &child);
    return true;
}

// The launcher started on the X server and its PLAY clicked; whether it
// ended (with its status) and whether PLAY was found and clicked.
struct play_result {
    bool clicked = false, ended = false;
    int status = 0;
};

play_result play_once(const Xvfb &x, const LauncherPackage &pkg)
{
    play_result out;
    pid_t launcher = fork();
    if (launcher == 0) {
        setenv("DISPLAY", x.display.c_str(), 1);
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        if (chdir("/") != 0) _exit(126);
        execl(pkg.launcher().c_str(), pkg.launcher().c_str(), (char *)nullptr);
        _exit(127);
    }
    if (launcher <= 0) return out;
    // A window that vanished between two requests is not an error here.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    Display *d = XOpenDisplay(x.display.c_str());
    if (!d) {
        kill(launcher, SIGKILL);
        waitpid(launcher, &out.status, 0);
        return out;
    }
    // Click PLAY where the window shows it. The window may still be placed
    // after it first draws, so the button must sit still between two looks;
    // a click that went nowhere is made again, as a person would (after a
    // click that worked, PLAY is disabled or the window is gone).
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(launcher, &out.status, WNOHANG);
        if (ended != 0) break;
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        Window w = x11_window_titled(d, DefaultRootWindow(d), "Pellum - Launcher");
        bool seen = w && find_play(d, w, &x1, &y1);
        pause_ms(300);
        seen = seen && find_play(d, w, &x2, &y2) && x1 == x2 && y1 == y2;
        if (!seen) continue;
        XTestFakeMotionEvent(d, -1, x1, y1, CurrentTime);
        XSync(d, False);
        pause_ms(200);  // lets the GUI see the pointer over the button before the press
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        pause_ms(100);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        out.clicked = true;
        pause_ms(2000);
    }
    if (ended == 0) ended = waitpid(launcher, &out.status, WNOHANG);
    if (ended == 0) {
        kill(launcher, SIGKILL);
        waitpid(launcher, &out.status, 0);
    }
    XCloseDisplay(d);
    out.ended = ended == launcher;
    return out;
}

// The game's own log, once it shows the scenario ran (or after 60 s).
std::string game_log(const LauncherPackage &pkg)
{
    std::string game;
    for (int i = 0; i < 600 && game.find("kernel-boot: ") == std::string::npos; i++) {
        pause_ms(100);
        game = read_file(pkg.file("build/last_game.log"));
    }
    return game;
}

// PLAY in a fresh package copy precompiles the demo's shaders, then
// starts the game; the next PLAY finds the precompile current and starts
// the game at once.
TEST(LauncherPlayClick, PlayPrecompilesOnceThenPlays)
{
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    LauncherPackage pkg(true);
    // The package copy's targets are the demo's; it has its own game-code library.
    pkg.use_demo_game();
    ASSERT_TRUE(tavo_test::file_exists(pkg.file("targets/exefs")));
    write_file(pkg.file("tavo_env.ini"), "TAVO_DEMO_SCENARIO=kernel-boot\nTOLVENAR_NO_AUDIO=1\n");

    const play_result first = play_once(x, pkg);
    EXPECT_TRUE(first.clicked);
    ASSERT_TRUE(first.ended) << read_file(pkg.file("build/launcher.log"));
    ASSERT_TRUE(WIFEXITED(first.status));
    EXPECT_EQ(WEXITSTATUS(first.status), 0);
    std::string log = read_file(pkg.file("build/launcher.log"));
    EXPECT_NE(log.find("precompile ended with 0"), std::string::npos) << log << read_file(pkg.file("build/last_precompile.log"));
    EXPECT_NE(log.find("game started"), std::string::npos) << log;
    EXPECT_NE(read_file(pkg.file("build/last_precompile.log")).find("[precompile] 3 files, "), std::string::npos);
    EXPECT_TRUE(tavo_test::file_exists(pkg.file("cache/precompile_done.txt")));
    // The game runs on alone and writes its own log.
    EXPECT_NE(game_log(pkg).find("kernel-boot: "), std::string::npos);
    std::string ini = read_file(pkg.file("tavo.ini"));
    EXPECT_NE(ini.find("# Pellum settings (written by the launcher)\n"), std::string::npos);

    unlink(pkg.file("build/last_game.log").c_str());
    const play_result second = play_once(x, pkg);
    EXPECT_TRUE(second.clicked);
    ASSERT_TRUE(second.ended) << read_file(pkg.file("build/launcher.log"));
    log = read_file(pkg.file("build/launcher.log"));
    EXPECT_EQ(log.find("precompile started"), std::string::npos) << log;
    EXPECT_NE(log.find("game started"), std::string::npos) << log;
    EXPECT_NE(game_log(pkg).find("kernel-boot: "), std::string::npos);
}

} // namespace
