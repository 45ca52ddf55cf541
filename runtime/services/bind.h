#pragma once
/* The user's key and pad bindings: the three exported tables, the mouse-look
 * settings, their settings-file lines and the interactive capture that binds
 * the next input pressed to a slot. Words, labels and defaults live in
 * shared/bind_words.h, which the launcher compiles too.
 *
 * Table entries are plain 16-bit stores (the options menu and the capture
 * change them, the host input reads them on every refresh). The capture
 * words and the result record are atomic: the capture runs on the main
 * thread's events, its queries on the thread that draws the options menu. */
#include <stdint.h>
#include <stdio.h>

#include "shared/bind_words.h"

union SDL_Event;

#ifdef __cplusplus
extern "C" {
#endif

/* Entry i: the pad code (0 to 27) that drives guest button i; above 27 none. */
extern uint16_t g_bind_pad[BIND_PAD_SLOT_COUNT];
/* Primary and secondary input code of each slot. */
extern uint16_t g_bind_key[BIND_SLOT_COUNT];
extern uint16_t g_bind_key2[BIND_SLOT_COUNT];
/* 0 off, 1 while the right button is held, 2 always. */
extern int32_t g_mouse_look;
/* 1 to 100. */
extern int32_t g_mouse_sens;
extern uint8_t g_mouse_invert;

/* Capture tables and results. */
enum {
    BIND_TABLE_NONE = -1,
    BIND_TABLE_PAD = 0,
    BIND_TABLE_KEY = 1,
    BIND_TABLE_KEY2 = 2,
};
enum {
    BIND_RESULT_NONE = 0,
    BIND_RESULT_BOUND = 1,
    BIND_RESULT_SWAPPED = 2,
    BIND_RESULT_CANCELLED = 3,
    BIND_RESULT_TIMED_OUT = 4,
    BIND_RESULT_RESET = 5,
};
#define BIND_CAPTURE_MS 5000

/* input_pad_family when it is not 0, else the family of the first connected
 * gamepad's SDL type (0 without one). */
int bind_label_family(void);

/* Restores both key tables (keyboard) or the pad table to the defaults,
 * logs it and records result 5 with table = keyboard, slot and other -1. */
void bind_reset(bool keyboard);
/* Whether both key tables (keyboard) or the pad table hold the defaults. */
bool bind_is_default(bool keyboard);
/* Whether one entry holds its default: table 0 pad, 2 secondary keys, any
 * other value primary keys; false for a slot outside the table. */
bool bind_is_default_slot(int table, int slot);
/* The pad code bound to guest button 0 to 15 (signed); -1 outside. */
int32_t bind_prompt_host(int button);

/* Starts a capture of table (0 pad, 1 primary, 2 secondary) for a slot
 * (below 16 for the pad, below 35 for keys) lasting 5000 ms; anything else
 * is ignored. */
void bind_capture_begin(int table, int slot);
/* Ends a running capture with result 3; returns the table that was active,
 * or -1. */
int bind_capture_cancel(void);
/* Whether a capture runs; a capture past its deadline ends here with result
 * 4. Outputs (each may be null): table and slot (-1 none), ms left (0 none). */
bool bind_capture_active(int *table, int *slot, uint64_t *ms_left);
/* The last result's code (0 none yet) with its table, slot, other slot and
 * sequence number (each output may be null). */
int bind_last_result(int *table, int *slot, int *other, uint32_t *sequence);
/* Offers one SDL event to a running capture; true when the capture consumed
 * it (false at once when none runs). */
bool bind_capture_event(const union SDL_Event *event);

/* The settings file hands every key it does not know itself: true when the
 * key is a binding or mouse-look key (its value applied when valid; a word
 * that names nothing leaves the entry). */
bool bind_settings_load(const char *key, const char *value);
/* Writes the binding and mouse-look lines. */
void bind_settings_save(FILE *file);

#ifdef __cplusplus
}
#endif
