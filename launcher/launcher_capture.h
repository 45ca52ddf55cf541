#pragma once
/* Binding capture of the Controls page: a click on a binding starts it, and
 * the shell hands every SDL event to capture_event before the GUI sees it
 * until the capture ends (an assignment, a cancel, Delete or the deadline).
 * A code that is bound elsewhere is exchanged, never duplicated: a key is
 * bound at most once over both key columns and an exchange loses no key.
 * State lives in g_launcher (capture_*). */
#include <SDL3/SDL_events.h>
#include <stdint.h>

#include "launcher/launcher_settings.h"

enum {
    CAPTURE_NONE = -1,
    CAPTURE_KEY = 0,   /* bind_key */
    CAPTURE_PAD = 1,   /* bind_pad */
    CAPTURE_KEY2 = 2,  /* bind_key2 */
};

#define CAPTURE_TIME_MS 5000
/* Escape this soon after the start cancels; later it is bound. */
#define CAPTURE_ESCAPE_CANCEL_MS 700
/* The click that started a capture must not become its binding. */
#define CAPTURE_CLICK_AFTER_MS 250
/* A trigger pulled beyond this binds it. */
#define CAPTURE_TRIGGER_BIND 20000

/* Starts a capture of column (CAPTURE_KEY, CAPTURE_PAD, CAPTURE_KEY2) for an
 * action slot at time now; ignored for a slot the column does not have. */
void capture_start(int column, int action, uint64_t now);
/* Ends a capture whose deadline has passed. */
void capture_expire(uint64_t now);
/* Whole seconds left of a running capture: 5 at the start, 1 in the last. */
int capture_seconds_left(uint64_t now);

/* One event while a capture runs; true when it is consumed (the GUI must not
 * see it). False for every event when no capture runs. */
bool capture_event(const SDL_Event *ev);
/* The same at a given tick (ms). */
bool capture_event_at(const SDL_Event *ev, uint64_t now);

/* Binds code to slot i of a key column (CAPTURE_KEY or CAPTURE_KEY2) with
 * the exchange rule. */
void capture_assign_key(launcher_settings &s, int column, int i, int32_t code);
/* Binds a pad code to console button i with the exchange rule. */
void capture_assign_pad(launcher_settings &s, int i, int32_t code);
