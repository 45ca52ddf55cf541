#pragma once
// Driving the launcher's window on an X server as a person does: the window
// found by its title, its pixels read back, clicks and keys through XTEST.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/launcher/launcher_package.h"

// The top-level window with the launcher's title under w, or 0.
Window find_launcher_window(Display *d, Window w);

void pause_ms(int ms);

struct LauncherWindow {
    Display *d = nullptr;
    Window w = 0;
    pid_t pid = -1;
    Bmp shot;  // the window's pixels at the last look

    // Starts the package's launcher on the server (PATH and more from env)
    // and waits until its window shows and holds still; false when it never does.
    bool start(const LauncherPackage &pkg, const std::string &display, const std::map<std::string, std::string> &env);
    // Reads the window's pixels into shot, once they hold still.
    bool look();
    // One picture of the window's pixels into shot, as it is now.
    bool grab();
    // Clicks (left button) at a point of the window.
    void click(int x, int y);
    // Presses and releases a key.
    void key(unsigned long keysym);
    // Ends the program (killed when it does not end by itself within wait_ms);
    // its exit status.
    int stop(int wait_ms);
    ~LauncherWindow();
};
