#pragma once
/* PLAY and the supervision of the preparation children: build, precompile,
 * launch, each step started by the end of the one before, without clicks.
 * The clock is passed in (milliseconds, SDL's tick count in the program) so
 * that tests step it. Drawing happens only inside a GUI frame. */
#include <stdint.h>

/* How long a failed automatic build start waits before it is tried again. */
#define LAUNCHER_AUTO_BUILD_RETRY_MS 5000

/* The PLAY button. */
void play_action(void);
/* "Skip" (PLAY precompile) or "Stop" (manual precompile). */
void precompile_skip_or_stop(void);
/* The per-frame step of the footer: polls, automatic build, progress bars,
 * continuations. in_shot: the screenshot mode (no automatic build). */
void supervise_children(uint64_t now_ms, bool in_shot);
/* The footer's status line (drawn before supervise_children). */
void draw_status_line(void);
/* PLAY and "Precompile shaders" of the button row; true when PLAY was
 * clicked and the game started. */
void draw_play_buttons(void);
/* After the window loop: stops every child unless the game was launched. */
void stop_children(void);
/* Whether the two program files are present (fixed at start-up). */
void check_package_files(void);
