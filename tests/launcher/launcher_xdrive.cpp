#include "tests/launcher/launcher_xdrive.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

Window find_launcher_window(Display *d, Window w)
{
    char *name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = !strcmp(name, "Pellum - Launcher");
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; i++) found = find_launcher_window(d, children[i]);
    if (children) XFree(children);
    return found;
}

bool LauncherWindow::start(const LauncherPackage &pkg, const std::string &display,
                           const std::map<std::string, std::string> &env)
{
    pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (chdir("/") != 0) _exit(126);
        execl(pkg.launcher().c_str(), pkg.launcher().c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid < 0) return false;
    // A window that vanished between two requests is not an error here.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    d = XOpenDisplay(display.c_str());
    if (!d) return false;
    // The window may still be placed after it first draws, and the first
    // frame waits for the adapter probe: wait until the footer's PLAY shows
    // and two looks agree.
    auto drawn = [&] {
        for (int y = shot.h - 120; y >= 0 && y < shot.h; y++)
            for (auto r : shot.runs(y, launcher_look::kPlay, 150))
                if (r.second >= 150) return true;
        return false;
    };
    for (int i = 0; i < 300; i++) {
        w = find_launcher_window(d, DefaultRootWindow(d));
        if (w && look() && drawn()) {
            std::vector<unsigned char> first = shot.rgb;
            pause_ms(300);
            if (look() && shot.rgb == first) return true;
        }
        pause_ms(100);
    }
    return false;
}

bool LauncherWindow::look()
{
    // On a busy machine one picture can come before the frames the last input
    // asked for, or catch the window half redrawn: a picture counts once two
    // of them 300 ms apart agree (or after 6 s, the last one).
    std::vector<unsigned char> last;
    for (int i = 0; i < 20; i++) {
        if (!grab()) return false;
        if (shot.rgb == last) return true;
        last = shot.rgb;
        pause_ms(300);
    }
    return true;
}

bool LauncherWindow::grab()
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    XImage *img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return false;
    shot.w = a.width;
    shot.h = a.height;
    shot.rgb.resize((size_t)a.width * a.height * 3);
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            unsigned long p = XGetPixel(img, x, y);
            unsigned char *q = &shot.rgb[((size_t)y * a.width + x) * 3];
            q[0] = (unsigned char)(p >> 16), q[1] = (unsigned char)(p >> 8), q[2] = (unsigned char)p;
        }
    XDestroyImage(img);
    return true;
}

void LauncherWindow::click(int x, int y)
{
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XSync(d, False);
    pause_ms(200);  // lets the GUI see the pointer over the item before the press
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    pause_ms(100);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    pause_ms(200);
    // Off the item again, so that later looks see no hover colours.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 2, 2, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XSync(d, False);
    pause_ms(200);
}

void LauncherWindow::key(unsigned long keysym)
{
    KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XSync(d, False);
    pause_ms(100);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    pause_ms(300);
}

int LauncherWindow::stop(int wait_ms)
{
    if (pid <= 0) return -1;
    int status = 0;
    for (int waited = 0; waited < wait_ms; waited += 50) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return status;
        }
        pause_ms(50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
}

LauncherWindow::~LauncherWindow()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        stop(3000);
    }
    if (d) XCloseDisplay(d);
}
