/* The window-free parts of the shell: the state record, the package root,
 * the command line and the launcher's log. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "launcher/launcher_shell.h"

LauncherState g_launcher;

namespace {
FILE *g_log;
} // namespace

void launcher_state_reset(void)
{
    g_launcher = LauncherState{};
    g_launcher.settings = launcher_defaults();
    g_launcher.settings_snapshot = g_launcher.settings;
    g_launcher.start_env = launcher_current_env();
}

std::string launcher_package_root(const char *base_path)
{
    std::string root = base_path && *base_path ? base_path : ".";
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    if (root.size() >= 7) {
        std::string tail = root.substr(root.size() - 6);
        if (tail == "/build" || tail == "\\build") root.resize(root.size() - 6);
    }
    // "/" alone (or "/build") would otherwise become the empty text.
    if (root.empty()) root = base_path && (base_path[0] == '/') ? "/" : ".";
    return root;
}

std::string root_path(const char *relative)
{
    const std::string &root = g_launcher.package_root;
    return root == "/" ? root + relative : root + "/" + relative;
}

int launcher_shot_page(int number)
{
    static const int pages[] = {PAGE_GRAPHICS, PAGE_CONTROLS, PAGE_AUDIO, PAGE_MODS, PAGE_HOME, PAGE_DIAGNOSTICS};
    return number >= 0 && number < 6 ? pages[number] : PAGE_MODS;
}

void launcher_shot_size(int height, int *w, int *h)
{
    if (height < 540) height = 540;
    if (height > 2160) height = 2160;
    *h = height;
    *w = height * 16 / 9;
}

bool launcher_parse_shot(int argc, const char *const *argv, screenshot_request *shot)
{
    *shot = screenshot_request{};
    if (argc < 3 || strcmp(argv[1], "--shot") != 0) return false;
    shot->on = true;
    shot->path = argv[2];
    if (argc > 3) shot->page_arg = atoi(argv[3]);
    if (argc > 4) {
        shot->precompile = !strcmp(argv[4], "precompile");
        shot->spanish = !strcmp(argv[4], "es");
    }
    if (argc > 5) {
        shot->height = atoi(argv[5]);
        if (shot->height <= 0) shot->height = 540;
    }
    if (argc > 6) {
        shot->scale = strtof(argv[6], nullptr);
        if (!(shot->scale > 0)) shot->scale = 1.0f;
    }
    shot->frames_to_render = shot->precompile ? 300 : 5;
    return true;
}

bool launcher_log_open(void)
{
    launcher_log_close();
    // Close-on-exec ("e"): no child, nor what a child starts in turn (the
    // folder opener's file manager), keeps the launcher's log open.
    g_log = fopen(root_path("build/launcher.log").c_str(), "we");
    return g_log != nullptr;
}

FILE *launcher_log_file(void) { return g_log; }

void launcher_log_close(void)
{
    if (g_log) fclose(g_log);
    g_log = nullptr;
}

void launcher_log(const char *fmt, ...)
{
    if (!g_log) return;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) vsnprintf(&line[0], line.size() + 1, fmt, again);
    va_end(again);
    // One event, one line: control characters (a folder name may hold a
    // line break) are written as escapes.
    for (unsigned char c : line) {
        if (c == '\n') fputs("\\n", g_log);
        else if (c == '\r') fputs("\\r", g_log);
        else if (c == '\t') fputs("\\t", g_log);
        else if (c < 0x20 || c == 0x7f) fprintf(g_log, "\\x%02x", c);
        else fputc(c, g_log);
    }
    fputc('\n', g_log);
    fflush(g_log);
}
