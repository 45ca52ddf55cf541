#pragma once
/* Frame pacing: hooks the game-code library calls at fixed points of the
 * game's frame loop. They measure the real frame time, rewrite the game's
 * frame interval and limiter period in guest memory to the rate of the
 * `fps` setting (back to 30 frames per second while a cutscene plays when
 * `cutscenes` asks for it), give the game's menu timing a measured step,
 * turn the limiter's busy wait into sleeps, convert frame thresholds
 * authored for 30 frames per second, and count logic steps per presented
 * frame. Presentation asks tavo_present_fps and tavo_cutscene_30.
 *
 * The hooks run on the thread of the game's frame loop; the presentation
 * queries on the presenting thread; tavo_in_cutscene also on the pad poll's
 * thread. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Guest data of the game build the build id names. */
#define FRAME_CUTSCENE_WORD_A 0x70012b9410ull
#define FRAME_CUTSCENE_WORD_B 0x70012d47b4ull
#define FRAME_INTERVAL_POINTER 0x7000b92ea0ull
#define FRAME_LIMITER_PERIOD 0x70009d3dccull
#define FRAME_LIMITER_PERIOD_PAGE 0x70009d3000ull
#define FRAME_MENU_TIMING_POINTER 0x7000ba1240ull

/* The frame clock: the virtual clock in deterministic mode, else the host's. */
uint64_t tavo_frame_now_ns(void);
/* A frame count authored for 30 frames per second, at the measured rate. */
uint32_t tavo_frame_threshold_current(uint32_t frames);
/* The number of logic steps to run for the game's frame interval. */
uint32_t rt_frame_steps(uint32_t interval);
/* Whether a cutscene plays (debounced over 4 calls; every call advances it). */
bool tavo_in_cutscene(void);
/* Whether the 30 frames per second cutscene mode is in force. */
bool tavo_cutscene_30(void);
/* The frame rate to present at (0 = unlimited). */
int32_t tavo_present_fps(void);
/* Once per game frame at the end of the game's limiter. No result. */
void tavo_limiter_done(void);
/* On each pass of the limiter's wait loop: may sleep up to 2 ms. No result. */
void tavo_limiter_spin(void);
/* The reset row: forgets the frame-time average. */
void tavo_frame_reset(void);

/* Frames that got more than one logic step. */
extern uint64_t g_frame_steps_late;
/* Nanoseconds the wait-loop hook slept. */
extern uint64_t g_limiter_slept_ns;

#ifdef __cplusplus
}
#endif
