#pragma once
// A ready package copy for the launcher program: build/tavo_launcher (a copy,
// so that the program finds this folder as its root), a runtime file and the
// game files' folder.
#include <X11/Xlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

struct LauncherPackage {
    tavo_test::TempDir dir;
    explicit LauncherPackage(bool real_runtime = false);
    std::string file(const std::string &name) const { return dir.file(name); }
    std::string launcher() const { return dir.file("build/tavo_launcher"); }
    // The demo game's files and game-code library in place of the stand-in
    // game files (with the real runtime).
    void use_demo_game();
    // Another program (a test build of the launcher) in the launcher's place.
    bool use_launcher(const std::string &program) const;
};

// A 24- or 32-bit BMP file read into RGB rows, top row first.
struct Bmp {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    bool load(const std::string &path);
    const unsigned char *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
    bool near(int x, int y, int r, int g, int b, int tol) const;
    // The pixel is the colour (within 1).
    bool is(int x, int y, const int c[3]) const { return near(x, y, c[0], c[1], c[2], 1); }
    // Runs of a colour in row y at least min_len long: {first x, length}.
    std::vector<std::pair<int, int>> runs(int y, const int c[3], int min_len) const;
    // Runs of a colour in column x between rows y0 and y1 at least min_len long.
    int vertical_runs(int x, int y0, int y1, const int c[3], int min_len) const;
};

// An Xvfb server on a free display, stopped on scope exit.
struct Xvfb {
    Xvfb();
    ~Xvfb();
    int pid = -1;
    std::string display;   // ":N", empty when the server did not start
};

// The first window at or below from (depth first) whose title begins with
// prefix, or 0.
Window x11_window_titled(Display *d, Window from, const char *prefix);
// A "--shot" run of the package's launcher with its picture.
struct Shot {
    tavo_test::RunResult run;
    Bmp bmp;
    bool loaded = false;
};
// Runs the launcher with "--shot <file> args..." and the extra environment.
Shot take(const LauncherPackage &pkg, const std::vector<std::string> &args,
          const std::map<std::string, std::string> &env);

// Colours and places of the launcher's look at UI scale 1.
namespace launcher_look {
inline const int kButton[3] = {33, 48, 59};     // 0.13, 0.19, 0.23
inline const int kFrame[3] = {26, 36, 46};      // 0.10, 0.14, 0.18
inline const int kGrab[3] = {79, 212, 227};     // 0.31, 0.83, 0.89: slider grab and check mark
inline const int kPlay[3] = {186, 33, 59};
inline const int kNavHighlight[3] = {128, 33, 48};
constexpr int kPageLeft = 22 + 224 + 12;        // window padding, navigation, spacing
} // namespace launcher_look

// A check box at the page area's left edge.
struct PageBox {
    int x, y, size;
    bool marked;
};
// The page's check boxes, top to bottom.
std::vector<PageBox> page_boxes(const Bmp &b);
