/* The capture machine of the Controls page. Every decision depends only on
 * the event and the tick passed in, so it runs the same on real input and
 * on events a test builds. */
#include "launcher/launcher_capture.h"

#include <SDL3/SDL.h>

#include "launcher/launcher_state.h"

namespace {

// With five buttons, the mouse codes run from 1025 to 1029.
constexpr int32_t kMouseBase = 1024;    // mouse button b is 1024 + b
constexpr int kMouseButtons = 5;        // higher buttons count as the last
constexpr int kLeftTriggerAxis = SDL_GAMEPAD_AXIS_LEFT_TRIGGER;
constexpr int kRightTriggerAxis = SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;

// Any column other than the two key columns maps to bind_pad.
int32_t *column_of(launcher_settings &s, int column)
{
    return column == CAPTURE_KEY ? s.bind_key : column == CAPTURE_KEY2 ? s.bind_key2 : s.bind_pad;
}

void capture_end() { g_launcher.capture_state = CAPTURE_NONE; }

// A scancode SDL has no name for cannot be written to tavo.ini or shown: it
// binds nothing (the exchange would otherwise spread the old key around).
bool nameable_scancode(SDL_Scancode sc)
{
    // The range check runs first, so SDL is only asked for names of scancodes below
    // BIND_SCANCODE_LIMIT.
    if (sc <= SDL_SCANCODE_UNKNOWN || sc >= BIND_SCANCODE_LIMIT) return false;
    const char *name = SDL_GetScancodeName(sc);
    return name && *name;
}

void assign_captured_key(int32_t code)
{
    capture_assign_key(g_launcher.settings, g_launcher.capture_state, g_launcher.capture_action, code);
    capture_end();
}

// Every key event is consumed, key-ups included, so the GUI sees no keys while the key column
// captures. Delete clears the slot to 0. An early Escape cancels, while a later Escape is nameable
// and gets bound. A key with no name is swallowed and the capture keeps running.
bool key_in_key_column(const SDL_KeyboardEvent &k, uint64_t now)
{
    LauncherState &st = g_launcher;
    if (k.type != SDL_EVENT_KEY_DOWN) return true;
    if (k.scancode == SDL_SCANCODE_DELETE) {
        column_of(st.settings, st.capture_state)[st.capture_action] = 0;
        capture_end();
    } else if (k.scancode == SDL_SCANCODE_ESCAPE && now - st.capture_started < CAPTURE_ESCAPE_CANCEL_MS) {
        capture_end();
    } else if (nameable_scancode(k.scancode)) {
        assign_captured_key(k.scancode);
    }
    return true;
}

bool key_in_pad_column(const SDL_KeyboardEvent &k)
{
    if (k.type == SDL_EVENT_KEY_DOWN && k.scancode == SDL_SCANCODE_ESCAPE) capture_end();
    return true;
}

bool mouse_button(const SDL_MouseButtonEvent &b, uint64_t now)
{
    // The starting click is left to the GUI, because returning false does not consume it, and the
    // capture stays open.
    if (now - g_launcher.capture_started <= CAPTURE_CLICK_AFTER_MS) return false;
    // Button 0 counts as 1 and button 7 counts as 5, giving code 1029.
    int button = b.button < 1 ? 1 : b.button > kMouseButtons ? kMouseButtons : b.button;
    assign_captured_key(kMouseBase + button);
    return true;
}

bool mouse_wheel(const SDL_MouseWheelEvent &w)
{
    // Flipped wheels are negated, so a physical upward scroll always binds the wheel-up code.
    float y = w.direction == SDL_MOUSEWHEEL_FLIPPED ? -w.y : w.y;
    if (y == 0) return false;
    assign_captured_key(y > 0 ? BIND_CODE_WHEEL_UP : BIND_CODE_WHEEL_DOWN);
    return true;
}

void assign_captured_pad(int32_t code)
{
    capture_assign_pad(g_launcher.settings, g_launcher.capture_action, code);
    capture_end();
}

bool pad_button(const SDL_GamepadButtonEvent &b)
{
    if (b.button >= SDL_GAMEPAD_BUTTON_COUNT) return false;
    assign_captured_pad(b.button);
    return true;
}

bool pad_axis(const SDL_GamepadAxisEvent &a)
{
    // Stick motion and light trigger pulls are not consumed and reach the GUI.
    if ((a.axis != kLeftTriggerAxis && a.axis != kRightTriggerAxis) || a.value <= CAPTURE_TRIGGER_BIND) return false;
    assign_captured_pad(a.axis == kLeftTriggerAxis ? BIND_PAD_LTRIGGER : BIND_PAD_RTRIGGER);
    return true;
}

bool key_column_event(const SDL_Event &ev, uint64_t now)
{
    switch (ev.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: return key_in_key_column(ev.key, now);
    case SDL_EVENT_MOUSE_BUTTON_DOWN: return mouse_button(ev.button, now);
    case SDL_EVENT_MOUSE_WHEEL: return mouse_wheel(ev.wheel);
    default: return false;
    }
}

// In the pad column, Escape only cancels. Other keys are consumed without binding, and Delete does
// not clear the slot.
bool pad_column_event(const SDL_Event &ev)
{
    switch (ev.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: return key_in_pad_column(ev.key);
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: return pad_button(ev.gbutton);
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: return pad_axis(ev.gaxis);
    default: return false;
    }
}

} // namespace

void capture_start(int column, int action, uint64_t now)
{
    // The pad column has LAUNCHER_PAD_SLOTS slots, and both key columns have LAUNCHER_ACTIONS.
    int slots = column == CAPTURE_PAD ? LAUNCHER_PAD_SLOTS : LAUNCHER_ACTIONS;
    if (column < CAPTURE_KEY || column > CAPTURE_KEY2 || action < 0 || action >= slots) return;
    LauncherState &st = g_launcher;
    st.capture_state = column;
    st.capture_action = action;
    st.capture_started = now;
    st.capture_deadline = now + CAPTURE_TIME_MS;
}

void capture_expire(uint64_t now)
{
    // The comparison is strict, so the capture is still live at exactly the deadline tick.
    if (g_launcher.capture_state != CAPTURE_NONE && now > g_launcher.capture_deadline) capture_end();
}

int capture_seconds_left(uint64_t now)
{
    uint64_t deadline = g_launcher.capture_deadline;
    // Rounded up, so the count starts at 5 and shows 1 through the last second.
    return now >= deadline ? 0 : (int)((deadline - now + 999) / 1000);
}

bool capture_event(const SDL_Event *ev) { return capture_event_at(ev, SDL_GetTicks()); }

bool capture_event_at(const SDL_Event *ev, uint64_t now)
{
    int state = g_launcher.capture_state;
    if (!ev || state == CAPTURE_NONE) return false;
    return state == CAPTURE_PAD ? pad_column_event(*ev) : key_column_event(*ev, now);
}

// If the new code is bound elsewhere in either key column, each of those slots takes this slot's
// old code. For example, with W here and S on another key-column slot, binding S moves W there. If
// the old code was 0, those slots are cleared. The other column's slot i is checked too.
void capture_assign_key(launcher_settings &s, int column, int i, int32_t code)
{
    if (column != CAPTURE_KEY && column != CAPTURE_KEY2) return;
    if (i < 0 || i >= LAUNCHER_ACTIONS) return;
    int32_t *a = column_of(s, column);
    int32_t *b = column_of(s, column == CAPTURE_KEY ? CAPTURE_KEY2 : CAPTURE_KEY);
    const int32_t old = a[i];
    for (int j = 0; j < LAUNCHER_ACTIONS; j++) {
        if (j != i && a[j] == code) a[j] = old;
        if (b[j] == code) b[j] = old;
    }
    a[i] = code;
}

// The exchange stays within bind_pad, because pad codes never collide with key columns.
void capture_assign_pad(launcher_settings &s, int i, int32_t code)
{
    if (i < 0 || i >= LAUNCHER_PAD_SLOTS) return;
    const int32_t old = s.bind_pad[i];
    for (int j = 0; j < LAUNCHER_PAD_SLOTS; j++)
        if (j != i && s.bind_pad[j] == code) s.bind_pad[j] = old;
    s.bind_pad[i] = code;
}
