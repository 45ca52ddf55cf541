#pragma once
/* The launcher program around its pages: package root, command line,
 * log, texts in two languages, window, frame loop and shutdown. */
#include <string>

#include "launcher/launcher_state.h"

/* Pages in navigation order. */
enum {
    PAGE_HOME,
    PAGE_GRAPHICS,
    PAGE_CONTROLS,
    PAGE_AUDIO,
    PAGE_MODS,
    PAGE_DIAGNOSTICS,
    PAGE_COUNT,
};

/* A page's name in the interface language. */
const char *launcher_page_name(int page);

/* The program's entry: returns the exit code. */
int launcher_main(int argc, char **argv);
/* The program in its three steps (launcher_main runs them; the benchmark
 * drives the frames itself). Start-up: state, log, SDL, window, fonts,
 * settings; 0 when frames may be drawn, else the exit code with everything
 * already closed. */
int launcher_start(int argc, char **argv);
/* One frame; false when the loop ends. *rc becomes 1 when an asked-for
 * screenshot was not written. */
bool launcher_frame(int *rc);
/* Stops the children, closes the window, SDL and the log. */
void launcher_finish(void);

/* Package root from the program's folder: trailing separators removed, then
 * a final "/build" (or "\build") cut off. "." for an empty folder. */
std::string launcher_package_root(const char *base_path);
/* root + "/" + relative. */
std::string root_path(const char *relative);

/* Screenshot mode from the command line; false when it does not ask for it. */
bool launcher_parse_shot(int argc, const char *const *argv, screenshot_request *shot);
/* The page a "--shot" page number shows. */
int launcher_shot_page(int number);
/* Window size for a requested height: clamped to 540..2160, width 16:9. */
void launcher_shot_size(int height, int *w, int *h);

/* The text to show for a Spanish text: itself in Spanish, else its row's
 * English text, else itself. spanish must stay unchanged at its address for
 * the whole run (a literal, or an entry of a constant table): the answer is
 * kept by address. */
const char *tr(const char *spanish);
/* One of a fixed pair, by the interface language. */
const char *pick(const char *english, const char *spanish);

/* Appends one line to build/launcher.log and flushes; nothing without a log.
 * Control characters of the formatted text are written as \n, \r, \t or
 * \xNN, so a line is always one event. */
void launcher_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Opens build/launcher.log under the package root (truncated), closed on
 * exec: children never inherit it. */
bool launcher_log_open(void);
void launcher_log_close(void);
