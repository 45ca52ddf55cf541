/*
 * Lays out a temporary launcher package, runs its launcher with --shot and reads the BMP it
 * writes, then finds widgets in those pixels by the exact colours of launcher_look. Bmp::load must
 * succeed before any pixel query, since at() indexes rgb by w and h. Xvfb starts a private X
 * server, trying again when a server exits or its display does not open, and x11_window_titled
 * searches a window tree by title.
 */
#include "tests/launcher/launcher_package.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <fstream>

LauncherPackage::LauncherPackage(bool real_runtime)
{
    mkdir(file("build").c_str(), 0755);
    mkdir(file("targets").c_str(), 0755);
    mkdir(file("targets/exefs").c_str(), 0755);
    tavo_test::write_file(file("targets/exefs/main"), "main");
    std::string pkg = tavo_test::package_dir();
    tavo_test::copy_file(pkg + "/build/tavo_launcher", launcher());
    if (real_runtime) {
        tavo_test::copy_file(pkg + "/build/tavo", file("build/tavo"));
    } else {
        // Without the real runtime, build/tavo is a shell script that exits 0, made executable.
        tavo_test::write_file(file("build/tavo"), "#!/bin/sh\nexit 0\n");
        chmod(file("build/tavo").c_str(), 0755);
    }
}

void LauncherPackage::use_demo_game()
{
    std::string demo = tavo_test::package_dir();
    // Emptied from the inside out, since rmdir removes only empty folders; the symlink then takes
    // the name targets.
    unlink(file("targets/exefs/main").c_str());
    rmdir(file("targets/exefs").c_str());
    rmdir(file("targets").c_str());
    if (symlink((demo + "/targets").c_str(), file("targets").c_str()) != 0) return;
    mkdir(file("gamebuild").c_str(), 0755);
    tavo_test::copy_file(demo + "/gamebuild/kestrum.so", file("gamebuild/kestrum.so"));
    tavo_test::copy_file(demo + "/gamebuild/kestrum.so.id", file("gamebuild/kestrum.so.id"));
}

bool LauncherPackage::use_launcher(const std::string &program) const
{
    return tavo_test::copy_file(program, launcher()) && chmod(launcher().c_str(), 0755) == 0;
}

bool Bmp::load(const std::string &path)
{
    bool ok = false;
    std::string d = tavo_test::read_file(path, &ok);
    // 54 bytes covers the 14-byte file header and the 40-byte info header; pixel offset, width,
    // height and bits per pixel sit at offsets 10, 18, 22 and 28.
    if (!ok || d.size() < 54 || d[0] != 'B' || d[1] != 'M') return false;
    auto u32 = [&](size_t o) { uint32_t v; memcpy(&v, d.data() + o, 4); return v; };
    auto u16 = [&](size_t o) { uint16_t v; memcpy(&v, d.data() + o, 2); return v; };
    uint32_t off = u32(10);
    int32_t width = (int32_t)u32(18), height = (int32_t)u32(22);
    int bpp = u16(28);
    if (width <= 0 || height == 0 || (bpp != 24 && bpp != 32)) return false;
    bool bottom_up = height > 0;
    w = width;
    h = bottom_up ? height : -height;
    // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes, and (15 + 3) &
    // ~3 = 16.
    size_t stride = ((size_t)w * (bpp / 8) + 3) & ~(size_t)3;
    if (d.size() < off + stride * h) return false;
    rgb.resize((size_t)w * h * 3);
    for (int y = 0; y < h; y++) {
        // For bottom-up files output row y reads file row h - 1 - y: with h = 3, y = 0 reads the
        // last stored row.
        const unsigned char *row = (const unsigned char *)d.data() + off + stride * (bottom_up ? h - 1 - y : y);
        for (int x = 0; x < w; x++) {
            const unsigned char *p = row + x * (bpp / 8);
            unsigned char *q = &rgb[((size_t)y * w + x) * 3];
            // Pixels are stored blue, green, red; at 32 bits the fourth byte is skipped.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    return true;
}

bool Bmp::near(int x, int y, int r, int g, int b, int tol) const
{
    const unsigned char *p = at(x, y);
    return abs(p[0] - r) <= tol && abs(p[1] - g) <= tol && abs(p[2] - b) <= tol;
}

std::vector<std::pair<int, int>> Bmp::runs(int y, const int c[3], int min_len) const
{
    std::vector<std::pair<int, int>> out;
    for (int x = 0; x < w;) {
        int start = x;
        while (x < w && is(x, y, c)) x++;
        if (x - start >= min_len) out.push_back({start, x - start});
        // When no pixel matched, x steps on by one; otherwise it would stay put and the loop would
        // never end.
        x = x == start ? x + 1 : x;
    }
    return out;
}

int Bmp::vertical_runs(int x, int y0, int y1, const int c[3], int min_len) const
{
    int count = 0, len = 0;
    for (int y = y0; y <= y1; y++) {
        // Row y1 itself and any row at or past h act as breaks, so rows y0 to y1 - 1 are searched
        // and a run reaching y1 - 1 is still counted.
        if (y < y1 && y < h && is(x, y, c)) {
            len++;
            continue;
        }
        if (len >= min_len) count++;
        len = 0;
    }
    return count;
}

std::vector<PageBox> page_boxes(const Bmp &b)
{
    using namespace launcher_look;
    std::vector<PageBox> out;
    // Rows from 200 below the top to 120 above the bottom are searched; a box is a frame run of 20
    // to 36 pixels starting within 40 pixels right of kPageLeft, taken only at its top row.
    for (int y = 200; y < b.h - 120; y++) {
        for (auto r : b.runs(y, kFrame, 20)) {
            if (r.first < kPageLeft || r.first > kPageLeft + 40 || r.second > 36) continue;
            if (b.is(r.first + r.second / 2, y - 1, kFrame)) continue;  // not the box's top row
            bool mark = false;
            for (int dy = 0; dy < r.second && !mark; dy++)
                for (int dx = 0; dx < r.second && !mark; dx++) mark = b.is(r.first + dx, y + dy, kGrab);
            out.push_back({r.first, y, r.second, mark});
        }
    }
    return out;
}

Shot take(const LauncherPackage &pkg, const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    Shot s;
    std::string out = pkg.file("shot_" + std::to_string(rand()) + ".bmp");
    std::vector<std::string> argv = {pkg.launcher(), "--shot", out};
    argv.insert(argv.end(), args.begin(), args.end());
    tavo_test::RunOptions opt;
    opt.set_env = env;
    opt.cwd = "/";
    s.run = tavo_test::run(argv, opt);
    s.loaded = s.bmp.load(out);
    return s;
}

namespace {

// Starts one Xvfb that picks a free display itself; its pid and ":N", or -1.
int start_xvfb(std::string *display)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    int pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        // -displayfd has Xvfb choose a free display and write its number, ended by a newline, to
        // the pipe.
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
              (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    size_t n = 0;
    // Reads one byte at a time up to the newline, end of file or 31 bytes: the digit 1 and a
    // newline give :1.
    while (n < sizeof buf - 1) {
        ssize_t r = read(fds[0], buf + n, 1);
        if (r <= 0 || buf[n] == '\n') break;
        n++;
    }
    close(fds[0]);
    buf[n] = 0;
    *display = n ? std::string(":") + buf : "";
    return pid;
}

} // namespace

Xvfb::Xvfb()
{
    // Two servers starting at once can collide on one display number: a
    // server that is not running, or whose display does not answer, is
    // replaced by another.
    for (int attempt = 0; attempt < 5 && display.empty(); attempt++) {
        std::string d;
        int p = start_xvfb(&d);
        if (p < 0) continue;
        int status;
        bool alive = waitpid(p, &status, WNOHANG) == 0;
        Display *x = alive && !d.empty() ? XOpenDisplay(d.c_str()) : nullptr;
        if (x) XCloseDisplay(x);
        // Checked again after connecting: a server that lost its display number to another may
        // have exited meanwhile.
        if (x && waitpid(p, &status, WNOHANG) == 0) {
            pid = p;
            display = d;
        } else {
            kill(p, SIGTERM);
            waitpid(p, &status, 0);
        }
    }
}

Xvfb::~Xvfb()
{
    // pid stays -1 unless an attempt was accepted, so only a kept server is stopped here.
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
}

Window x11_window_titled(Display *d, Window from, const char *prefix)
{
    char *name = nullptr;
    // The window's own title is tried before its children; the name XFetchName returns is freed
    // after comparing.
    if (XFetchName(d, from, &name) && name) {
        const bool match = strncmp(name, prefix, strlen(prefix)) == 0;
        XFree(name);
        if (match) return from;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, from, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; i++) found = x11_window_titled(d, children[i], prefix);
    if (children) XFree(children);
    return found;
}
