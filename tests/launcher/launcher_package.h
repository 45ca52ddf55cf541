#pragma once
// A ready package copy for the launcher program: build/tavo_launcher (a copy,
// so that the program finds this folder as its root), a runtime file and the
// game files' folder.
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

struct LauncherPackage {
    tavo_test::TempDir dir;
    explicit LauncherPackage(bool real_runtime = false);
    std::string file(const std::string &name) const { return dir.file(name); }
    std::string launcher() const { return dir.file("build/tavo_launcher"); }
};

// A 24- or 32-bit BMP file read into RGB rows, top row first.
struct Bmp {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    bool load(const std::string &path);
    const unsigned char *at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
    bool near(int x, int y, int r, int g, int b, int tol) const;
};

// An Xvfb server on a free display, stopped on scope exit.
struct Xvfb {
    Xvfb();
    ~Xvfb();
    int pid = -1;
    std::string display;   // ":N", empty when the server did not start
};

// A "--shot" run of the package's launcher with its picture.
struct Shot {
    tavo_test::RunResult run;
    Bmp bmp;
    bool loaded = false;
};
// Runs the launcher with "--shot <file> args..." and the extra environment.
Shot take(const LauncherPackage &pkg, const std::vector<std::string> &args,
          const std::map<std::string, std::string> &env);
