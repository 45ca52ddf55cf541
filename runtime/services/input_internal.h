#pragma once
/* The host input state, shared by the input units, the pad poll, the
 * scripted input, their tests and benchmarks. Every field is one word with
 * atomic operations: events arrive on the main thread, the pad poll reads on
 * guest threads and the scripted input writes on the presenting thread. */
#include <atomic>
#include <stdint.h>

#include "runtime/services/input.h"

struct SDL_Gamepad;
struct SDL_Window;

#define INPUT_SCANCODES 512
#define INPUT_MOUSE_BUTTONS 8
#define INPUT_MOUSE_TESTS 16
#define INPUT_ACTION_FIRST 24  /* slots 24 to 34 run game actions */
#define INPUT_ACTIONS 11
#define INPUT_STICK_MAX 32767

/* Guest button bits used by name. */
enum {
    INPUT_BIT_RSTICK = 5,
    INPUT_BIT_L = 6,
    INPUT_BIT_R = 7,
    INPUT_BIT_ZL = 8,
    INPUT_BIT_PLUS = 10,
    INPUT_BIT_MINUS = 11,
    INPUT_BIT_DLEFT = 12,
    INPUT_BIT_DUP = 13,
    INPUT_BIT_DRIGHT = 14,
    INPUT_BIT_DDOWN = 15,
};

/* Pad bits (by pad code) used by name. */
enum {
    INPUT_PAD_BACK = 4,
    INPUT_PAD_START = 6,
    INPUT_PAD_LSHOULDER = 9,
    INPUT_PAD_RSHOULDER = 10,
};

/* Timings of the gestures (ms). */
enum {
    INPUT_WHEEL_PULSE_MS = 90,
    INPUT_ZOOM_MS = 110,
    INPUT_MIDDLE_PULSE_MS = 100,
    INPUT_MOUSE_GRACE_MS = 1500,
    INPUT_ZL_TAP_MAX_MS = 299,
    INPUT_ZL_TAP_PULSE_MS = 80,
    INPUT_ZL_DEFER_MS = 300,
    INPUT_RUMBLE_STALE_NS = 100000000,
    INPUT_RUMBLE_MS = 200,
};

struct input_mouse_test {
    std::atomic<uint64_t> frame;  /* 0 once used */
    std::atomic<int32_t> dx;
};

struct input_state {
    std::atomic<uint8_t> keys[INPUT_SCANCODES];
    std::atomic<uint8_t> script_keys[INPUT_SCANCODES];
    std::atomic<uint8_t> mouse[INPUT_MOUSE_BUTTONS];
    std::atomic<uint64_t> wheel_up_end, wheel_down_end;

    std::atomic<uint8_t> relative;
    std::atomic<SDL_Window *> window;
    std::atomic<int32_t> acc_x, acc_y;  /* 1/16 pixel */
    std::atomic<uint64_t> fallback_end;

    std::atomic<uint64_t> middle_end;
    std::atomic<uint8_t> middle_counting;
    std::atomic<uint8_t> zl_at_middle;  /* ZL was held since this middle press began */

    std::atomic<uint64_t> key_word;
    std::atomic<int32_t> key_lx, key_ly, key_rx, key_ry;
    std::atomic<uint8_t> edge[INPUT_ACTIONS];

    std::atomic<SDL_Gamepad *> pad;
    std::atomic<uint64_t> pad_word;
    std::atomic<int32_t> pad_lx, pad_ly, pad_rx, pad_ry;

    std::atomic<uint64_t> zl_deferred, zl_press, zl_tap_end;
    std::atomic<uint8_t> zl_combo, zl_prev;
    std::atomic<uint8_t> start_select;

    std::atomic<int32_t> zoom_dir;
    std::atomic<uint64_t> zoom_end;

    std::atomic<uint32_t> script_pad_bits;
    std::atomic<int32_t> script_pad_x, script_pad_y;
    std::atomic<uint64_t> script_word;
    std::atomic<int32_t> script_lx, script_ly, script_rx, script_ry;

    std::atomic<int32_t> rumble_low, rumble_high;
    std::atomic<uint64_t> rumble_low_ns, rumble_high_ns;
    std::atomic<int32_t> rumble_gen, rumble_applied;

    input_mouse_test mouse_tests[INPUT_MOUSE_TESTS];
    std::atomic<int32_t> mouse_test_count;  /* -1 until TAVO_MOUSE_TEST is read */

    std::atomic<uint8_t> host_mode;  /* TOLVENAR_HOST_INPUT is set */
    std::atomic<uint8_t> started;    /* the first event has been handled */
};

extern input_state g_input;

/* Replaces the millisecond clock (null restores SDL's ticks). */
void input_test_clock(uint64_t (*now_ms)(void));
/* Closes the open gamepad and clears every field (tests). */
void input_test_reset(void);

/* Forgets the parsed switches of the scripted input (tests). */
void input_script_test_reset(void);

/* The prompt family of the open gamepad (0 without one). */
extern std::atomic<int32_t> g_input_pad_family;

/* The key word and key sticks from the key, scripted-key, mouse and wheel
 * state; runs the actions of slots 24 to 34 on a rising edge. */
void input_keys_refresh(void);
/* The pad word and pad sticks from the open gamepad and the scripted pad. */
void input_pad_refresh(void);
/* Whether the primary or secondary code of a slot is held now. */
bool input_slot_held(int slot);
/* The game action of slots 24 to 34. */
void input_slot_action(int slot);
/* Reads TAVO_MOUSE_TEST once. */
void input_mouse_tests_load(void);

/* input_buttons_now at a given time of the input clock. */
uint64_t input_buttons_at(uint64_t now);
/* Whether the deferred ZL bits reach the game now (tap pulse, or a hold
 * past the deferral without a combination). */
bool input_zl_deferred_active(uint64_t now);
/* Whether the wheel zoom lasts, with its direction. */
int32_t input_zoom_now(uint64_t now);
