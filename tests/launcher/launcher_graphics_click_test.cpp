// The Graphics page used as a person uses it, under Xvfb with XTEST: a
// preset chosen in its combo and Apply give the preset's values in tavo.ini;
// "Prepare FSR 4 Lite" runs the stand-in tool, the bar follows its progress
// file, and quitting the launcher stops the tool's whole group.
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

#include <functional>
#include <string>
#include <vector>

#include "tests/launcher/launcher_package.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

// Colours of the launcher's style.
const int kNavHighlight[3] = {128, 33, 48};
const int kButton[3] = {33, 48, 59};      // buttons and the selected combo item
const int kFrame[3] = {26, 36, 46};       // combo and progress-bar frames
const int kBarFill[3] = {71, 199, 214};   // progress fill
const int kWindowH = 1000;

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

Window find_window(Display *d, Window w)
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
    for (unsigned i = 0; i < n && !found; i++) found = find_window(d, children[i]);
    if (children) XFree(children);
    return found;
}

struct Span {
    int x, y, len;
};

// The window's picture, with runs of one colour found in it.
struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    bool take(Display *d, Window win)
    {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, win, &a) || a.map_state != IsViewable) return false;
        XImage *img = XGetImage(d, win, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return false;
        w = a.width, h = a.height;
        rgb.resize((size_t)w * h * 3);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                unsigned long p = XGetPixel(img, x, y);
                unsigned char *q = &rgb[((size_t)y * w + x) * 3];
                q[0] = (p >> 16) & 255, q[1] = (p >> 8) & 255, q[2] = p & 255;
            }
        XDestroyImage(img);
        return true;
    }
    bool is(int x, int y, const int c[3]) const
    {
        const unsigned char *q = &rgb[((size_t)y * w + x) * 3];
        return abs(q[0] - c[0]) <= 1 && abs(q[1] - c[1]) <= 1 && abs(q[2] - c[2]) <= 1;
    }
    // Runs of colour c with a length in [min_len, max_len] in rows [y0, y1), x >= x0.
    std::vector<Span> runs(const int c[3], int x0, int y0, int y1, int min_len, int max_len) const
    {
        std::vector<Span> out;
        for (int y = std::max(0, y0); y < std::min(h, y1); y++) {
            int len = 0;
            for (int x = x0; x <= w; x++) {
                if (x < w && is(x, y, c)) {
                    len++;
                    continue;
                }
                if (len >= min_len && len <= max_len) out.push_back({x - len, y, len});
                len = 0;
            }
        }
        return out;
    }
};

// Runs grouped into blocks of rows (a label splits a button's rows).
std::vector<Span> blocks(const std::vector<Span> &runs)
{
    std::vector<Span> out;   // x, top row, height
    int last = -100;
    for (const Span &r : runs) {
        if (!out.empty() && r.y - last <= 24) {
            out.back().len = r.y - out.back().y + 1;
            out.back().x = std::min(out.back().x, r.x);
        } else {
            out.push_back({r.x, r.y, 1});
        }
        last = r.y;
    }
    std::vector<Span> tall;
    for (const Span &b : out)
        if (b.len >= 15) tall.push_back(b);
    return tall;
}

struct Session {
    Xvfb x;
    LauncherPackage pkg;
    Display *d = nullptr;
    Window win = 0;
    pid_t launcher = -1;

    void start()
    {
        ASSERT_FALSE(x.display.empty());
        launcher = fork();
        if (launcher == 0) {
            setenv("DISPLAY", x.display.c_str(), 1);
            setenv("SDL_VIDEO_DRIVER", "x11", 1);
            setenv("SDL_RENDER_DRIVER", "software", 1);
            setenv("FSR4PREP_STANDIN", "hang", 1);
            unsetenv("TAVO_FSR4PREP_DIR");
            unsetenv("PELLUM_FSR4_ASSET_DIR");
            if (chdir("/") != 0) _exit(126);
            execl(pkg.launcher().c_str(), pkg.launcher().c_str(), (char *)nullptr);
            _exit(127);
        }
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
        d = XOpenDisplay(x.display.c_str());
        ASSERT_NE(d, nullptr);
        Picture p;
        for (int i = 0; i < 600 && !(win && p.take(d, win)); i++) {
            pause_ms(100);
            win = find_window(d, DefaultRootWindow(d));
        }
        ASSERT_TRUE(win);
        // Tall enough for the FSR 4 block without scrolling. The window stays
        // where it is: moved behind SDL's back, SDL's idea of its position
        // (which the GUI's mouse position is worked out from) goes stale.
        for (int i = 0; i < 100 && !placed(); i++) {
            XResizeWindow(d, win, 1100, kWindowH);
            XSync(d, False);
            pause_ms(100);
        }
        ASSERT_TRUE(placed());
    }
    bool placed()
    {
        XWindowAttributes a;
        return XGetWindowAttributes(d, win, &a) && a.height == kWindowH;
    }
    // Waits (20 s at most) until look() finds something in two pictures
    // 300 ms apart at the same place; its place in root coordinates.
    bool steady(const std::function<bool(const Picture &, int *, int *)> &look, int *rx, int *ry)
    {
        for (int i = 0; i < 60; i++) {
            Picture a, b;
            int x1, y1, x2, y2;
            bool seen = a.take(d, win) && a.h >= kWindowH && look(a, &x1, &y1);
            pause_ms(300);
            if (seen && b.take(d, win) && look(b, &x2, &y2) && x1 == x2 && y1 == y2) {
                Window child;
                XTranslateCoordinates(d, win, DefaultRootWindow(d), x1, y1, rx, ry, &child);
                return true;
            }
        }
        return false;
    }
    void click(int rx, int ry)
    {
        XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
        XSync(d, False);
        pause_ms(200);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        pause_ms(100);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        pause_ms(300);
    }
    bool click_when(const std::function<bool(const Picture &, int *, int *)> &look)
    {
        int rx, ry;
        if (!steady(look, &rx, &ry)) return false;
        click(rx, ry);
        return true;
    }
    // Quits as a session ending does (SIGTERM); the launcher's exit status.
    int quit()
    {
        kill(launcher, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(launcher, &status, WNOHANG) == 0; i++) pause_ms(100);
        if (kill(launcher, 0) == 0) {
            kill(launcher, SIGKILL);
            waitpid(launcher, &status, 0);
        }
        launcher = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Session()
    {
        if (launcher > 0) quit();
        if (d) XCloseDisplay(d);
    }
};

// The Graphics item of the navigation: one item below the highlighted Home.
bool graphics_item(const Picture &p, int *x, int *y)
{
    std::vector<Span> r = blocks(p.runs(kNavHighlight, 0, 0, p.h, 100, 400));
    if (r.empty()) return false;
    *x = r[0].x + 50;
    *y = r[0].y + r[0].len + 10 + r[0].len / 2;
    return true;
}

// Enabled buttons in the page area, top to bottom (footer excluded).
std::vector<Span> page_buttons(const Picture &p)
{
    std::vector<Span> runs = p.runs(kButton, 250, 0, p.h - 120, 60, 400);
    return blocks(runs);
}

bool process_gone(pid_t pid)
{
    for (int i = 0; i < 2000; i++) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t q = stat.rfind(')');
        if (stat.empty() || (q != std::string::npos && stat.compare(q + 2, 1, "Z") == 0)) return true;
        pause_ms(5);
    }
    return false;
}

// Length of the progress fill in the bar's widest row.
int fill_length(const Picture &p)
{
    int best = 0;
    for (const Span &r : p.runs(kBarFill, 250, 0, p.h - 120, 1, 2000)) best = std::max(best, r.len);
    return best;
}

TEST(LauncherGraphicsClick, PresetThenApplyWritesThePresetsValues)
{
    Session s;
    write_file(s.pkg.file("tavo.ini"), "cutscenes = 30fg\n");
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_TRUE(s.click_when(graphics_item));
    // The preset combo is the page's first frame-coloured run.
    ASSERT_TRUE(s.click_when([](const Picture &p, int *x, int *y) {
        // (The frame-rate combo lies close below: only the top row counts.)
        std::vector<Span> r = p.runs(kFrame, 250, 0, p.h, 200, 800);
        if (r.empty()) return false;
        *x = r[0].x + 40;
        *y = r[0].y + 12;
        return true;
    }));
    // In the open list the current item (Balanced) is highlighted; Performance is next.
    ASSERT_TRUE(s.click_when([](const Picture &p, int *x, int *y) {
        std::vector<Span> r = blocks(p.runs(kButton, 250, 0, p.h - 120, 200, 800));
        if (r.empty()) return false;
        *x = r[0].x + 40;
        *y = r[0].y + r[0].len + r[0].len / 2;
        return true;
    }));
    // Apply: the footer's second plain button (after "Precompile shaders").
    ASSERT_TRUE(s.click_when([](const Picture &p, int *x, int *y) {
        for (int row = p.h - 120; row < p.h; row++) {
            std::vector<Span> r = p.runs(kButton, 0, row, row + 1, 30, 400);
            if (r.size() < 3) continue;
            *x = r[1].x + r[1].len / 2;
            *y = row + 12;
            return true;
        }
        return false;
    }));
    std::string ini;
    for (int i = 0; i < 100 && ini.find("gpu_preset = performance") == std::string::npos; i++) {
        pause_ms(100);
        ini = read_file(s.pkg.file("tavo.ini"));
    }
    const char *const want[] = {"gpu_preset = performance\n", "resolution = dynamic\n", "dynamic_min_height = 540\n",
                                "dynamic_max_height = 720\n", "upscaler = fsr\n",       "low_memory = 1\n",
                                "depth_of_field = 0\n",       "game_blur = 0\n",        "cutscenes = 30\n"};
    for (const char *line : want) EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
    EXPECT_EQ(s.quit(), 0);
}

TEST(LauncherGraphicsClick, PrepareRunsTheToolAndQuitStopsItsGroup)
{
    Session s;
    write_file(s.pkg.file("tavo.ini"), "upscaler = fsr4lite\n");
    mkdir(s.pkg.file("build/fsr4prep").c_str(), 0755);
    ASSERT_TRUE(tavo_test::copy_file(tavo_test::test_bin_dir() + "/fsr4prep_standin",
                                     s.pkg.file("build/fsr4prep/pellum-fsr4prep")));
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_TRUE(s.click_when(graphics_item));
    // "Prepare FSR 4 Lite" is the first enabled button of the page.
    ASSERT_TRUE(s.click_when([](const Picture &p, int *x, int *y) {
        std::vector<Span> r = page_buttons(p);
        if (r.empty()) return false;
        *x = r[0].x + 20;
        *y = r[0].y + r[0].len / 2;
        return true;
    }));
    int tool = 0, child = 0;
    for (int i = 0; i < 200 && sscanf(read_file(s.pkg.file("standin.pids")).c_str(), "%d %d", &tool, &child) != 2; i++)
        pause_ms(50);
    ASSERT_GT(child, 0);
    const std::string log = read_file(s.pkg.file("build/last_fsr4prep.log"));
    EXPECT_NE(log.find("arg 0: " + s.pkg.file("build/fsr4prep/pellum-fsr4prep") + "\narg 1: --out\narg 2: " +
                       s.pkg.file("fsr4") + "\narg 3: --tools\narg 4: " + s.pkg.file("build/fsr4prep") + "\ncwd: " +
                       s.pkg.dir.path + "\n"),
              std::string::npos)
        << log;

    // The bar follows the progress file: 0.2625, then 0.9.
    int low = 0, high = 0, rx, ry;
    write_file(s.pkg.file("fsr4-progress.txt"), "record 10 40\n");
    ASSERT_TRUE(s.steady([&](const Picture &p, int *x, int *y) {
        low = fill_length(p);
        *x = low, *y = 0;
        return low > 0;
    }, &rx, &ry));
    write_file(s.pkg.file("fsr4-progress.txt"), "record 40 40\n");
    ASSERT_TRUE(s.steady([&](const Picture &p, int *x, int *y) {
        high = fill_length(p);
        *x = high, *y = 0;
        return high > low;
    }, &rx, &ry));
    EXPECT_NEAR((double)low / high, 0.2625 / 0.9, 0.03) << low << " " << high;

    EXPECT_EQ(s.quit(), 0);
    EXPECT_TRUE(process_gone(tool));
    EXPECT_TRUE(process_gone(child));
}

} // namespace
