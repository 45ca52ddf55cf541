#pragma once
/* Host input: SDL events of the window loop turned into the words the
 * guest's pad poll reads, the port's controller gestures, rumble, and the
 * scripted input of automated runs. Every shared field is one machine word
 * with atomic loads, stores, exchanges and adds, so no lock is taken.
 *
 * Threads: input_handle_event and input_rumble_apply on the process main
 * thread; input_frame on the presenting thread; input_buttons_now and the
 * pad poll on guest threads; input_rumble_offer on the thread that sends the
 * hid vibration command. */
#include <stdint.h>

union SDL_Event;
struct SDL_MouseWheelEvent;

/* The `which` (or text-input window id) of events the scripted input pushes. */
#define INPUT_SYNTHETIC 32343u

#ifdef __cplusplus
extern "C" {
#endif

/* Written by the hotkeys: F9 asks for a debug frame; F5, F6/F7 (Shift: by
 * 10) and F8 drive the draw's hunt mode, which reads and clears them. */
extern int32_t g_debug_frame_request;
extern int32_t g_hunt_reset;
extern int32_t g_hunt_step;
extern int32_t g_hunt_save;

/* Test overrides of the scripted state (written by nothing in the runtime):
 * the left stick while the frame is below g_test_stick_until, buttons ORed
 * in while it is below g_test_buttons_until. */
extern int32_t g_test_lx;
extern int32_t g_test_ly;
extern uint64_t g_test_stick_until;
extern uint64_t g_test_buttons;
extern uint64_t g_test_buttons_until;

/* One SDL event that neither input_user_blocked nor the options menu took.
 * The first call opens the first connected gamepad. */
void input_handle_event(const union SDL_Event *event);
/* The guest button bits at this moment: key word, pad word, the deferred ZL,
 * wheel bindings and the middle pulse (0 while a game-side menu holds the
 * input), ORed with the scripted word. */
uint64_t input_buttons_now(void);
/* Releases all held keys and mouse buttons and leaves relative mode. */
void input_reset(void);

/* Mouse look is in force now. */
bool input_mouse_on(void);
/* Takes the motion accumulated since the last call (pixels; with the mouse
 * tests of this frame); false when mouse look is off, else whether it is
 * active (relative mode, or mouse tests exist). */
bool input_mouse_take(uint64_t frame, float *dx, float *dy);
/* Mouse look stays off for the next 1500 ms. */
void input_mouse_fallback(void);

/* The prompt family of the player's pad: TOLVENAR_PAD_TYPE read once
 * ("xbox" 1, "playstation" or "ps" 2, anything else 0); without it the
 * family of the open gamepad (0 when none). */
int32_t input_pad_family(void);

/* The guest's vibration, strengths 0 to 1 (clamped). */
void input_rumble_offer(float low, float high);
/* One motor: channel 0 low, 1 high. */
void input_rumble_offer_channel(int32_t channel, float strength);
/* Sends the latest offer to the open gamepad for 200 ms, once per offer,
 * leaving out motors whose offer is older than 100 ms. */
void input_rumble_apply(void);

/* Once per presented frame: the scripted-input switches. */
void input_frame(uint64_t frame);
/* Whether the window loop must drop this event: in a scripted run every
 * real keyboard, mouse and controller event (synthetic ones pass). */
bool input_user_blocked(const union SDL_Event *event);

/* The input layer's millisecond clock (SDL ticks; tests replace it). */
uint64_t input_now_ms(void);
/* The same clock in nanoseconds. */
uint64_t input_now_ns(void);
/* A wheel event's vertical motion, negated when SDL says it is flipped. */
float input_wheel_y(const struct SDL_MouseWheelEvent *wheel);

#ifdef __cplusplus
}
#endif
