/* Host input: SDL events into the key word, the pad word and their sticks,
 * with the port's gestures (deferred ZL, Start + Select, the middle-click
 * pulse, wheel pulses and zoom). */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL3/SDL.h>

#include "runtime/game/options_menu.h"
#include "runtime/game/party.h"
#include "runtime/nvn/vulkan/frame/vk_rec.h"
#include "runtime/core/settings.h"
#include "runtime/game/input_hooks.h"
#include "runtime/services/bind_internal.h"
#include "runtime/services/input_internal.h"

input_state g_input;

extern "C" {
int32_t g_debug_frame_request;
int32_t g_hunt_reset;
int32_t g_hunt_step;
int32_t g_hunt_save;
}

namespace {

constexpr int k_hunt_small = 1;
constexpr int k_hunt_large = 10;

// Read once, on the first call, through the static initializer. atoi turns text that is not a
// number into 0, which turns zoom off. Any negative value flips the direction on_wheel picks.
int32_t wheel_zoom_setting(void)
{
    // Absent means on; only 0 turns it off and a negative value reverses it.
    static const int32_t value = [] {
        const char *v = std::getenv("TAVO_WHEEL_ZOOM");
        return v ? std::atoi(v) : 1;
    }();
    return value;
}

int family_of(SDL_Gamepad *pad) { return bind_family_of_type(SDL_GetGamepadType(pad)); }

const char *family_text(int family)
{
    return family == BIND_FAMILY_XBOX ? "Xbox" : family == BIND_FAMILY_PLAYSTATION ? "PlayStation" : "Nintendo / other";
}

// exchange returns the previous family, so the line is printed only when the family changes.
// Reopening a pad of the same kind prints nothing.
void set_family(int family)
{
    if (g_input_pad_family.exchange(family) != family)
        std::fprintf(stderr, "[input] button prompts: %s controller\n", family_text(family));
}

// At most one gamepad is open. A pad added while another is open is ignored, and if the open
// succeeds nothing else changes. Opening one also sets the prompt family.
void open_pad(SDL_JoystickID id)
{
    if (g_input.pad.load()) return;  // the first stays the one used
    SDL_Gamepad *pad = SDL_OpenGamepad(id);
    if (!pad) return;
    g_input.pad.store(pad);
    const char *name = SDL_GetGamepadName(pad);
    std::fprintf(stderr, "[input] gamepad: %s\n", name ? name : "(unnamed)");
    set_family(family_of(pad));
}

// SDL_GetGamepads returns an array that is released with SDL_free. With no pads connected, nothing
// is opened.
void open_first_pad(void)
{
    int count = 0;
    SDL_JoystickID *ids = SDL_GetGamepads(&count);
    if (ids && count > 0) open_pad(ids[0]);
    SDL_free(ids);
}

// Removals of pads other than the open one are ignored. The shared pointer is cleared before the
// pad is closed, and the prompt family drops back to 0.
void close_pad(SDL_JoystickID id)
{
    SDL_Gamepad *pad = g_input.pad.load();
    if (!pad || SDL_GetGamepadID(pad) != id) return;
    g_input.pad.store(nullptr);
    SDL_CloseGamepad(pad);
    set_family(0);
}

// Entering or leaving relative mode always drops the motion so far.
void set_relative(bool on)
{
    g_input.acc_x.store(0);
    g_input.acc_y.store(0);
    g_input.relative.store(on);
    // The window is known only after a motion or button event has stored it. Until then only the
    // flag and the accumulators change.
    if (SDL_Window *w = g_input.window.load()) SDL_SetWindowRelativeMouseMode(w, on);
}

// Codes from 1 to INPUT_SCANCODES-1 are scancodes, held by a real or a scripted key. Mouse codes
// index g_input.mouse at code - 1024, the array on_button fills by SDL button number. Wheel codes
// are held while their pulse lasts. Every other code, including 0, is never held.
bool code_held(int code, uint64_t now)
{
    if (code >= 1 && code < INPUT_SCANCODES) return g_input.keys[code].load() || g_input.script_keys[code].load();
    if (code >= BIND_CODE_MOUSE_LEFT && code <= BIND_CODE_MOUSE_X2) return g_input.mouse[code - 1024].load();
    if (code == BIND_CODE_WHEEL_UP) return now < g_input.wheel_up_end.load();
    if (code == BIND_CODE_WHEEL_DOWN) return now < g_input.wheel_down_end.load();
    return false;
}

// Wheel codes are left out here so that the event-built key word never carries them.
bool key_held(int code, uint64_t now)
{
    return code != BIND_CODE_WHEEL_UP && code != BIND_CODE_WHEEL_DOWN && code_held(code, now);
}

// Both binding tables are checked for every slot. A wheel bound anywhere turns the wheel zoom off.
bool wheel_bound(void)
{
    for (int i = 0; i < BIND_SLOT_COUNT; i++)
        for (uint16_t c : {g_bind_key[i], g_bind_key2[i]})
            if (c == BIND_CODE_WHEEL_UP || c == BIND_CODE_WHEEL_DOWN) return true;
    return false;
}

// Shift is read from the live key table. Holding either Shift moves g_hunt_step by 10 per F6/F7
// press instead of 1.
void hotkeys(SDL_Scancode sc)
{
    const bool shift = g_input.keys[SDL_SCANCODE_LSHIFT].load() || g_input.keys[SDL_SCANCODE_RSHIFT].load();
    const int step = shift ? k_hunt_large : k_hunt_small;
    switch (sc) {
    case SDL_SCANCODE_F9: __atomic_store_n(&g_debug_frame_request, 1, __ATOMIC_SEQ_CST); break;
    case SDL_SCANCODE_F5: __atomic_store_n(&g_hunt_reset, 1, __ATOMIC_SEQ_CST); break;
    case SDL_SCANCODE_F6: __atomic_fetch_sub(&g_hunt_step, step, __ATOMIC_SEQ_CST); break;
    case SDL_SCANCODE_F7: __atomic_fetch_add(&g_hunt_step, step, __ATOMIC_SEQ_CST); break;
    case SDL_SCANCODE_F8: __atomic_store_n(&g_hunt_save, 1, __ATOMIC_SEQ_CST); break;
    case SDL_SCANCODE_F10: (void)vk_rec_toggle(); break;
    case SDL_SCANCODE_F2: party_switch_request(1); break;
    default: break;
    }
}

// Hotkeys fire only on the first press, never on auto-repeat. A scancode beyond the table can
// still trigger a hotkey, but it is not stored.
void on_key(const SDL_KeyboardEvent &e)
{
    if (e.down && !e.repeat) hotkeys(e.scancode);
    if ((unsigned)e.scancode >= INPUT_SCANCODES) return;
    g_input.keys[e.scancode].store(e.down ? 1 : 0);
    input_keys_refresh();
}

// Motion is stored in 1/16-pixel steps, so an xrel of 0.5 adds 8. The cast truncates, which loses
// anything under 1/16 in each event. In mode 2, a motion over a focused window enters relative
// mode. set_relative zeroes the accumulators, so that first motion itself is not counted.
void on_motion(const SDL_MouseMotionEvent &e)
{
    if (g_input.relative.load()) {
        g_input.acc_x.fetch_add((int32_t)(e.xrel * 16.0f));
        g_input.acc_y.fetch_add((int32_t)(e.yrel * 16.0f));
        return;
    }
    if (g_mouse_look != 2) return;
    SDL_Window *w = SDL_GetWindowFromID(e.windowID);
    g_input.window.store(w);
    if (w && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS)) set_relative(true);
}

// Buttons numbered 8 and above are not stored. In mode 1, relative mode follows the right button,
// pressed or released. In mode 2, any button press or release enters it.
void on_button(const SDL_MouseButtonEvent &e)
{
    if (SDL_Window *w = SDL_GetWindowFromID(e.windowID)) g_input.window.store(w);
    if (e.button < INPUT_MOUSE_BUTTONS) g_input.mouse[e.button].store(e.down ? 1 : 0);
    if (g_mouse_look == 1 && e.button == SDL_BUTTON_RIGHT) set_relative(e.down);
    else if (g_mouse_look == 2) set_relative(true);
    input_keys_refresh();
}

// Each wheel notch starts a 90 ms pulse for its direction. It also runs the action of every action
// slot bound to that direction at once.
void on_wheel(const SDL_MouseWheelEvent &e)
{
    const float y = input_wheel_y(&e);
    if (y == 0) return;
    const uint64_t now = input_now_ms();
    (y > 0 ? g_input.wheel_up_end : g_input.wheel_down_end).store(now + INPUT_WHEEL_PULSE_MS);
    const uint16_t code = y > 0 ? BIND_CODE_WHEEL_UP : BIND_CODE_WHEEL_DOWN;
    for (int s = INPUT_ACTION_FIRST; s < BIND_SLOT_COUNT; s++)
        if (g_bind_key[s] == code || g_bind_key2[s] == code) input_slot_action(s);
    const int32_t zoom = wheel_zoom_setting();
    if (zoom != 0 && !wheel_bound()) {
        // Example: with setting 1 and an upward wheel, dir is 1. With setting -1, the same wheel
        // gives -1. The zoom lasts 110 ms from the last notch.
        const int32_t dir = (y > 0) == (zoom > 0) ? 1 : -1;
        g_input.zoom_dir.store(dir);
        g_input.zoom_end.store(now + INPUT_ZOOM_MS);
    }
    input_keys_refresh();
}

// The party-switch combination: a shoulder pressed while the left trigger
// is held (within the deferral, or after a combination already used).
void on_pad_button(const SDL_GamepadButtonEvent &e)
{
    SDL_Gamepad *pad = g_input.pad.load();
    if (!e.down || !pad || (e.button != INPUT_PAD_LSHOULDER && e.button != INPUT_PAD_RSHOULDER)) return;
    if (SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) <= BIND_TRIGGER_PRESSED) return;
    const uint64_t press = g_input.zl_press.load();
    // A nonzero press means the trigger hold began under the deferral. Once 300 ms have passed
    // with no combination, the hold counts as ZL itself and a shoulder press no longer switches.
    // Example: trigger down at 1000 and shoulder at 1250 switches; a shoulder at 1400 does not.
    // With press 0 the time check is skipped.
    if (press != 0 && !g_input.zl_combo.load() && input_now_ms() - press >= INPUT_ZL_DEFER_MS) return;
    party_switch_request(e.button == INPUT_PAD_LSHOULDER ? -1 : 1);
    // The recorded combination keeps the deferred ZL out of this hold and lets more shoulder
    // presses switch again.
    g_input.zl_combo.store(1);
}

// The middle-click pulse of the right-stick press: it counts while the
// middle button is down, slot 5 is bound to it and ZL has not been held
// since the press began.
void middle_pulse(uint64_t now)
{
    const bool bound = g_bind_key[INPUT_BIT_RSTICK] == BIND_CODE_MOUSE_MIDDLE ||
                       g_bind_key2[INPUT_BIT_RSTICK] == BIND_CODE_MOUSE_MIDDLE;
    const bool down = g_input.mouse[SDL_BUTTON_MIDDLE].load();
    // zl_at_middle latches once ZL is seen during a middle press, and is cleared only when the
    // button is released.
    if (!down) g_input.zl_at_middle.store(0);
    else if (input_slot_held(INPUT_BIT_ZL) || (g_input.pad_word.load() >> INPUT_BIT_ZL & 1))
        g_input.zl_at_middle.store(1);
    const bool counts = bound && down && !g_input.zl_at_middle.load();
    const bool was = g_input.middle_counting.exchange(counts);
    // Only the rising edge of counts starts the pulse, so a held middle button reaches the game as
    // a single 100 ms press. Releasing the button, or holding ZL, ends the pulse early.
    if (counts && !was) g_input.middle_end.store(now + INPUT_MIDDLE_PULSE_MS);
    else if (!counts && was) g_input.middle_end.store(0);
}

// Lets the right-stick slot ignore a middle-button binding, which middle_pulse handles, while a
// key bound there still sets the bit.
bool code_held_unless(int code, int skip, uint64_t now) { return code != skip && key_held(code, now); }

int32_t radial(float v, float factor) { return (int32_t)std::nearbyint(v * factor); }

// SDL reports the Y axis positive downward, so it is negated here. The dead zone setting is a
// percentage of full deflection and is applied to the radius, which keeps the stick direction.
// Example with d = 10: dz is 3276.7. A radius of 3276.7 gives 0. A radius of 18021.85 gives
// magnitude 16383.5. A radius of 32767 or more, as on diagonals, is scaled to exactly 32767.
void read_sticks(SDL_Gamepad *pad)
{
    float x[2], y[2];
    for (int s = 0; s < 2; s++) {
        x[s] = SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)(SDL_GAMEPAD_AXIS_LEFTX + 2 * s));
        y[s] = -(float)SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)(SDL_GAMEPAD_AXIS_LEFTY + 2 * s));
    }
    const int32_t d = g_settings.stick_deadzone;
    int32_t out[4];
    for (int s = 0; s < 2; s++) {
        if (d < 1) {
            out[2 * s] = (int32_t)x[s];
            out[2 * s + 1] = (int32_t)y[s];
            continue;
        }
        const float r = std::sqrt(x[s] * x[s] + y[s] * y[s]);
        const float dz = (float)d * 327.67f;
        float factor = 0;
        if (r > dz) factor = r >= 32767.0f ? 32767.0f / r : (r - dz) * 32767.0f / ((32767.0f - dz) * r);
        out[2 * s] = radial(x[s], factor);
        out[2 * s + 1] = radial(y[s], factor);
    }
    // Clamping also maps SDL's -32768 to -32767 on the path without a dead zone.
    for (int i = 0; i < 4; i++) out[i] = out[i] > INPUT_STICK_MAX ? INPUT_STICK_MAX : out[i] < -INPUT_STICK_MAX ? -INPUT_STICK_MAX : out[i];
    g_input.pad_lx.store(out[0]);
    g_input.pad_ly.store(out[1]);
    g_input.pad_rx.store(out[2]);
    g_input.pad_ry.store(out[3]);
}

// The deferred ZL (party switching on): the trigger's guest bits wait until
// the hold outlasts the deferral or ends as a tap.
uint64_t zl_deferral(uint64_t bits, uint64_t now)
{
    const bool held = bits >> BIND_PAD_LTRIGGER & 1;
    const bool prev = g_input.zl_prev.exchange(held);
    // On the press, every guest slot bound to the left trigger is recorded as deferred. now is
    // stored as at least 1, so that 0 can keep meaning no press.
    if (held && !prev) {
        uint64_t deferred = 0;
        for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++)
            if (g_bind_pad[i] == BIND_PAD_LTRIGGER) deferred |= 1ull << i;
        g_input.zl_deferred.store(deferred);
        g_input.zl_combo.store(0);
        g_input.zl_press.store(now ? now : 1);
    } else if (!held && prev) {
        const uint64_t press = g_input.zl_press.load();
        // A release within 299 ms with no combination counts as a tap. It gives the deferred bits
        // an 80 ms pulse through zl_tap_end.
        if (!g_input.zl_combo.load() && press && now - press <= INPUT_ZL_TAP_MAX_MS)
            g_input.zl_tap_end.store(now + INPUT_ZL_TAP_PULSE_MS);
        g_input.zl_press.store(0);
        g_input.zl_combo.store(0);
    }
    if (!held) return bits;
    const uint64_t press = g_input.zl_press.load();
    const uint64_t trigger = 1ull << BIND_PAD_LTRIGGER;
    const uint64_t shoulders = 1ull << INPUT_PAD_LSHOULDER | 1ull << INPUT_PAD_RSHOULDER;
    // During the deferral, or after a combination, the trigger and both shoulders are removed so
    // that the shoulder of a combination does not also press L or R. Past the deferral only the
    // trigger is removed; input_buttons_at adds the deferred bits instead. Example: press at 1000
    // strips both at 1200 but only the trigger at 1300.
    if (press == 0 || g_input.zl_combo.load() || now - press < INPUT_ZL_DEFER_MS) return bits & ~(trigger | shoulders);
    return bits & ~trigger;
}

// While Start and Back are both down, the game sees neither. Only the moment both become held
// opens the quick menu, and not in host mode. Once one is released, the other reaches the game
// again.
uint64_t start_select(uint64_t bits)
{
    const uint64_t both = 1ull << INPUT_PAD_BACK | 1ull << INPUT_PAD_START;
    const bool now_both = (bits & both) == both;
    const bool before = g_input.start_select.exchange(now_both);
    if (!now_both) return bits;
    if (!before && !g_input.host_mode.load()) {
        std::fprintf(stderr, "[input] Start + Select: quick menu\n");
        menu_open_request();
    }
    return bits & ~both;
}

}  // namespace

// Unlike key_held, this counts wheel codes as held during their pulse.
bool input_slot_held(int slot)
{
    if (slot < 0 || slot >= BIND_SLOT_COUNT) return false;
    const uint64_t now = input_now_ms();
    return code_held(g_bind_key[slot], now) || code_held(g_bind_key2[slot], now);
}

// Slots 24-27 request arts 0-3, slots 28-31 arts 5-8 and slot 32 art 4. Slots 33 and 34 switch the
// party by -1 and +1. Nothing runs while a menu captures the input.
void input_slot_action(int slot)
{
    if (menu_input_captured()) return;
    if (slot >= 24 && slot <= 27) party_art_request(slot - 24);
    else if (slot >= 28 && slot <= 31) party_art_request(slot - 23);
    else if (slot == 32) party_art_request(4);
    else if (slot == 33) party_switch_request(-1);
    else if (slot == 34) party_switch_request(1);
}

void input_keys_refresh(void)
{
    const uint64_t now = input_now_ms();
    // Wheel codes are left out of the word: it is recomputed only on events,
    // so a wheel bit would outlast its pulse; input_buttons_now adds them live.
    uint64_t word = 0;
    // The right-stick slot is skipped here and handled below, so a middle-button binding never
    // sets it from the held button.
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++)
        if (i != INPUT_BIT_RSTICK && (key_held(g_bind_key[i], now) || key_held(g_bind_key2[i], now))) word |= 1ull << i;
    middle_pulse(now);
    if (code_held_unless(g_bind_key[INPUT_BIT_RSTICK], BIND_CODE_MOUSE_MIDDLE, now) ||
        code_held_unless(g_bind_key2[INPUT_BIT_RSTICK], BIND_CODE_MOUSE_MIDDLE, now))
        word |= 1ull << INPUT_BIT_RSTICK;
    g_input.key_word.store(word);
    // Example: with only the plus slot held, the axis is +32767. With both held, it is 0.
    auto axis = [](int plus, int minus) { return (input_slot_held(plus) - input_slot_held(minus)) * INPUT_STICK_MAX; };
    g_input.key_lx.store(axis(19, 18));
    g_input.key_ly.store(axis(16, 17));
    g_input.key_rx.store(axis(23, 22));
    g_input.key_ry.store(axis(20, 21));
    for (int s = INPUT_ACTION_FIRST; s < BIND_SLOT_COUNT; s++) {
        const bool held = input_slot_held(s);
        // edge keeps one flag per action slot, so each action runs once per press however often
        // the word is rebuilt.
        if (held && !g_input.edge[s - INPUT_ACTION_FIRST].exchange(1)) input_slot_action(s);
        else if (!held) g_input.edge[s - INPUT_ACTION_FIRST].store(0);
    }
}

// The scripted pad bits are the base. The real pad is read only outside host mode. Triggers become
// digital bits past BIND_TRIGGER_PRESSED.
void input_pad_refresh(void)
{
    const uint64_t now = input_now_ms();
    const bool host_mode = g_input.host_mode.load();
    SDL_Gamepad *pad = g_input.pad.load();
    uint64_t bits = g_input.script_pad_bits.load();
    if (pad && !host_mode) {
        for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT && b < BIND_PAD_LTRIGGER; b++)
            if (SDL_GetGamepadButton(pad, (SDL_GamepadButton)b)) bits |= 1ull << b;
        if (SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > BIND_TRIGGER_PRESSED) bits |= 1ull << BIND_PAD_LTRIGGER;
        if (SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) > BIND_TRIGGER_PRESSED) bits |= 1ull << BIND_PAD_RTRIGGER;
    }
    if (g_party_switch == 1 && !host_mode) bits = zl_deferral(bits, now);
    else g_input.zl_press.store(0);
    bits = start_select(bits);
    uint64_t word = 0;
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++)
        if (g_bind_pad[i] < BIND_PAD_CODE_COUNT && (bits >> g_bind_pad[i] & 1)) word |= 1ull << i;
    g_input.pad_word.store(word);
    // Without a pad, or in host mode, the left stick comes from the script and the right stick is
    // zeroed.
    if (!pad || host_mode) {
        g_input.pad_lx.store(g_input.script_pad_x.load());
        g_input.pad_ly.store(g_input.script_pad_y.load());
        g_input.pad_rx.store(0);
        g_input.pad_ry.store(0);
        return;
    }
    read_sticks(pad);
}

bool input_zl_deferred_active(uint64_t now)
{
    if (now < g_input.zl_tap_end.load()) return true;
    const uint64_t press = g_input.zl_press.load();
    return press && !g_input.zl_combo.load() && now - press >= INPUT_ZL_DEFER_MS;
}

int32_t input_zoom_now(uint64_t now) { return now < g_input.zoom_end.load() ? g_input.zoom_dir.load() : 0; }

// mouse_test_count goes back to -1 so that TAVO_MOUSE_TEST is read again. started goes back to 0
// so that the next event reopens the first gamepad.
void input_test_reset(void)
{
    if (SDL_Gamepad *pad = g_input.pad.exchange(nullptr)) SDL_CloseGamepad(pad);
    g_input_pad_family.store(0);
    for (auto &k : g_input.keys) k.store(0);
    for (auto &k : g_input.script_keys) k.store(0);
    for (auto &m : g_input.mouse) m.store(0);
    for (auto &e : g_input.edge) e.store(0);
    for (auto &t : g_input.mouse_tests) {
        t.frame.store(0);
        t.dx.store(0);
    }
    for (std::atomic<uint64_t> *w : {&g_input.wheel_up_end, &g_input.wheel_down_end, &g_input.fallback_end,
                                     &g_input.middle_end, &g_input.key_word, &g_input.pad_word, &g_input.zl_deferred,
                                     &g_input.zl_press, &g_input.zl_tap_end, &g_input.zoom_end, &g_input.script_word,
                                     &g_input.rumble_low_ns, &g_input.rumble_high_ns})
        w->store(0);
    for (std::atomic<int32_t> *w :
         {&g_input.acc_x, &g_input.acc_y, &g_input.key_lx, &g_input.key_ly, &g_input.key_rx, &g_input.key_ry,
          &g_input.pad_lx, &g_input.pad_ly, &g_input.pad_rx, &g_input.pad_ry, &g_input.zoom_dir,
          &g_input.script_pad_x, &g_input.script_pad_y, &g_input.script_lx, &g_input.script_ly, &g_input.script_rx,
          &g_input.script_ry, &g_input.rumble_low, &g_input.rumble_high, &g_input.rumble_gen, &g_input.rumble_applied})
        w->store(0);
    for (std::atomic<uint8_t> *w : {&g_input.relative, &g_input.middle_counting, &g_input.zl_at_middle,
                                    &g_input.zl_combo, &g_input.zl_prev, &g_input.start_select, &g_input.host_mode,
                                    &g_input.started})
        w->store(0);
    g_input.script_pad_bits.store(0);
    g_input.window.store(nullptr);
    g_input.mouse_test_count.store(-1);
}

extern "C" {

void input_handle_event(const SDL_Event *event)
{
    if (!event) return;
    // The first event opens a gamepad that was already connected, whatever the event's type.
    if (!g_input.started.exchange(1)) open_first_pad();
    switch (event->type) {
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        // Losing focus releases the mouse buttons and leaves relative mode. Keys held at that
        // moment stay stored.
        for (auto &m : g_input.mouse) m.store(0);
        set_relative(false);
        return;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: on_key(event->key); return;
    case SDL_EVENT_MOUSE_MOTION: on_motion(event->motion); return;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: on_button(event->button); return;
    case SDL_EVENT_GAMEPAD_ADDED:
        open_pad(event->gdevice.which);
        input_pad_refresh();
        return;
    case SDL_EVENT_GAMEPAD_REMOVED:
        close_pad(event->gdevice.which);
        input_pad_refresh();
        return;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        // The pad word is rebuilt before the combination check runs on this button.
        input_pad_refresh();
        on_pad_button(event->gbutton);
        return;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: input_pad_refresh(); return;
    case SDL_EVENT_MOUSE_WHEEL: on_wheel(event->wheel); return;
    default: return;
    }
}

uint64_t input_buttons_now(void) { return input_buttons_at(input_now_ms()); }

}  // extern "C"

uint64_t input_buttons_at(uint64_t now)
{
    const uint64_t script = g_input.script_word.load();
    // While a game-side menu holds the input, only the scripted word gets through.
    if (menu_input_captured()) return script;
    uint64_t word = g_input.key_word.load() | g_input.pad_word.load() | script;
    if (input_zl_deferred_active(now)) word |= g_input.zl_deferred.load();
    // Wheel bits are added here, at the time asked for, so that they end exactly with their 90 ms
    // pulse.
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++) {
        for (uint16_t c : {g_bind_key[i], g_bind_key2[i]}) {
            if ((c == BIND_CODE_WHEEL_UP && now < g_input.wheel_up_end.load()) ||
                (c == BIND_CODE_WHEEL_DOWN && now < g_input.wheel_down_end.load()))
                word |= 1ull << i;
        }
    }
    if (now < g_input.middle_end.load()) word |= 1ull << INPUT_BIT_RSTICK;
    return word;
}

extern "C" {

void input_reset(void)
{
    for (auto &k : g_input.keys) k.store(0);
    for (auto &m : g_input.mouse) m.store(0);
    // Scripted keys and pad state are not touched.
    if (g_input.relative.load()) set_relative(false);
    g_input.middle_end.store(0);
    g_input.middle_counting.store(0);
    input_keys_refresh();
}

bool input_mouse_on(void)
{
    input_mouse_tests_load();
    // Mouse look is off in mode 0, and off when neither relative mode nor mouse tests exist. It is
    // also off during a fallback, and for 1500 ms after the middle pulse ends. Because middle_end
    // starts at 0, that covers the clock's first 1500 ms too.
    if (g_mouse_look == 0) return false;
    if (!g_input.relative.load() && g_input.mouse_test_count.load() <= 0) return false;
    const uint64_t now = input_now_ms();
    return now >= g_input.fallback_end.load() && now >= g_input.middle_end.load() + INPUT_MOUSE_GRACE_MS;
}

bool input_mouse_take(uint64_t frame, float *dx, float *dy)
{
    if (dx) *dx = 0;
    if (dy) *dy = 0;
    if (g_mouse_look == 0) return false;
    input_mouse_tests_load();
    // exchange hands each motion out once.
    int32_t x = g_input.acc_x.exchange(0);
    const int32_t y = g_input.acc_y.exchange(0);
    const int32_t tests = g_input.mouse_test_count.load();
    for (int32_t i = 0; i < tests; i++) {
        input_mouse_test &t = g_input.mouse_tests[i];
        uint64_t expected = frame;
        // Each test adds its dx, in the same 1/16 steps, only on its own frame. The
        // compare-exchange clears its frame to 0, so it is used once, and frame 0 never matches.
        // Tests move only X.
        if (frame != 0 && t.frame.compare_exchange_strong(expected, 0)) x += t.dx.load() * 16;
    }
    if (dx) *dx = (float)x / 16.0f;
    if (dy) *dy = (float)y / 16.0f;
    return g_input.relative.load() || tests > 0;
}

void input_mouse_fallback(void) { g_input.fallback_end.store(input_now_ms() + INPUT_MOUSE_GRACE_MS); }

}  // extern "C"
