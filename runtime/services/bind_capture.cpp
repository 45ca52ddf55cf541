/* The interactive capture: the next input pressed is bound to one slot.
 * The capture words are atomic because the options menu polls them from the
 * presenting thread while the main thread feeds events; the table word goes
 * last on begin and is taken by exchange on end, so exactly one caller ends
 * a capture and records its result. */
#include <atomic>
#include <cstdio>

#include <SDL3/SDL_events.h>

#include "runtime/services/bind_internal.h"
#include "runtime/services/input.h"

namespace {

// Escape cancels a capture before any table check, so it can never be bound. The guide button is
// refused in pad captures.
constexpr int k_escape = SDL_SCANCODE_ESCAPE;
constexpr int k_guide = SDL_GAMEPAD_BUTTON_GUIDE;

// BIND_TABLE_NONE in g_table means no capture runs; g_slot and g_deadline are read only while it
// holds a table.
std::atomic<int32_t> g_table{BIND_TABLE_NONE};
std::atomic<int32_t> g_slot{-1};
std::atomic<uint64_t> g_deadline{0};

// The last result. g_res_seq rises with every record, so a poller can tell a new result from one
// it has already seen even when the code repeats.
std::atomic<int32_t> g_res_code{BIND_RESULT_NONE};
std::atomic<int32_t> g_res_table{-1};
std::atomic<int32_t> g_res_slot{-1};
std::atomic<int32_t> g_res_other{-1};
std::atomic<uint32_t> g_res_seq{0};

// Ends the capture of `table` when it still runs; true for the one caller
// that ended it.
bool end_capture(int table)
{
    // Only a caller that still finds the same table in g_table can clear it. A second caller
    // racing to end the same capture fails and records nothing.
    int32_t expected = table;
    return table != BIND_TABLE_NONE && g_table.compare_exchange_strong(expected, BIND_TABLE_NONE);
}

// Ends the running capture with a result that binds nothing.
int finish_without_binding(int code)
{
    // Table and slot are read before the exchange, because once it succeeds a new capture may
    // replace them at any time.
    const int table = g_table.load();
    const int slot = g_slot.load();
    if (!end_capture(table)) return BIND_TABLE_NONE;
    bind_record_result(code, table, slot, -1);
    return table;
}

// Ends the running capture and assigns code to its slot.
void finish_with(int table, int code)
{
    // The slot is read first and assigned only when this call wins the exchange.
    const int slot = g_slot.load();
    if (end_capture(table)) bind_assign(table, slot, code);
}

bool ignored_key(int scancode)
{
    // F1, F9, F11, scancodes of 0 or less and codes at or past BIND_SCANCODE_LIMIT never bind; the
    // capture goes on waiting.
    return scancode == SDL_SCANCODE_F1 || scancode == SDL_SCANCODE_F9 || scancode == SDL_SCANCODE_F11 ||
           scancode >= BIND_SCANCODE_LIMIT || scancode <= 0;
}

const char *code_name(int table, int code)
{
    return table == BIND_TABLE_PAD ? bind_pad_word(code) : bind_key_label(code);
}

}  // namespace

void bind_record_result(int code, int table, int slot, int other)
{
    // All four fields are stored before the sequence moves.
    g_res_code.store(code);
    g_res_table.store(table);
    g_res_slot.store(slot);
    g_res_other.store(other);
    g_res_seq.fetch_add(1);
}

void bind_assign(int table, int slot, int code)
{
    // Exchange rule, for example: slot 3 holds A and slot 7 holds B. Assigning B to slot 3 gives
    // slot 7 the old A, so the two swap and other becomes 7.
    const bind_table_view t = bind_table(table);
    if (slot < 0 || slot >= t.count) return;
    const uint16_t old = t.entries[slot];
    const uint16_t c = (uint16_t)code;
    int other = -1;
    for (int j = 0; j < t.count; j++) {
        if (j == slot || t.entries[j] != c) continue;
        t.entries[j] = old;
        other = j;
    }
    // For a key table the opposite table is searched too, at the same slot as well. If slot 3's
    // secondary already holds B it takes A, but other is not set from it because j equals slot.
    int other_table = table;
    if (table != BIND_TABLE_PAD) {
        const bind_table_view o = bind_table(table == BIND_TABLE_KEY ? BIND_TABLE_KEY2 : BIND_TABLE_KEY);
        for (int j = 0; j < o.count; j++) {
            if (o.entries[j] != c) continue;
            o.entries[j] = old;
            if (j != slot) {
                other = j;
                other_table = table == BIND_TABLE_KEY ? BIND_TABLE_KEY2 : BIND_TABLE_KEY;
            }
        }
    }
    t.entries[slot] = c;
    const char *family = table == BIND_TABLE_PAD ? "controller" : "keyboard";
    const bool swapped = other >= 0;
    std::fprintf(stderr, "[input] %s %s -> %s%s%s%s\n", family, bind_input_name(slot), code_name(table, c),
                 swapped ? " (swapped with " : "", swapped ? bind_input_name(other) : "", swapped ? ")" : "");
    // The second line shows the code the displaced entry now holds, named through the table it
    // sits in.
    if (swapped) std::fprintf(stderr, "[input]   %s -> %s\n", bind_input_name(other), code_name(other_table, old));
    // Result 2 when any entry was displaced, otherwise 1. other is the last displaced slot found.
    bind_record_result(swapped ? BIND_RESULT_SWAPPED : BIND_RESULT_BOUND, table, slot, other);
}

extern "C" {

void bind_capture_begin(int table, int slot)
{
    // A table outside 0..2 gets limit 0, so every slot is rejected and no capture starts.
    const int limit = table == BIND_TABLE_PAD ? BIND_PAD_SLOT_COUNT
                      : table == BIND_TABLE_KEY || table == BIND_TABLE_KEY2 ? BIND_SLOT_COUNT
                                                                            : 0;
    if (slot < 0 || slot >= limit) return;
    // Starting while another capture runs replaces it outright and records no result for the old
    // one.
    g_deadline.store(input_now_ms() + BIND_CAPTURE_MS);
    g_slot.store(slot);
    g_table.store(table);
}

int bind_capture_cancel(void) { return finish_without_binding(BIND_RESULT_CANCELLED); }

bool bind_capture_active(int *table, int *slot, uint64_t *ms_left)
{
    // Timeouts are detected only when something polls here: a capture begun at 1000 ms has
    // deadline 6000, and the first poll at or after 6000 ends it with result 4.
    int t = g_table.load();
    const uint64_t now = input_now_ms();
    const uint64_t deadline = g_deadline.load();
    if (t != BIND_TABLE_NONE && now >= deadline) {
        finish_without_binding(BIND_RESULT_TIMED_OUT);
        t = BIND_TABLE_NONE;
    }
    const bool active = t != BIND_TABLE_NONE;
    if (table) *table = t;
    if (slot) *slot = active ? g_slot.load() : -1;
    // With deadline 6000 and now 4500, ms_left is 1500.
    if (ms_left) *ms_left = active && deadline > now ? deadline - now : 0;
    return active;
}

int bind_last_result(int *table, int *slot, int *other, uint32_t *sequence)
{
    if (table) *table = g_res_table.load();
    if (slot) *slot = g_res_slot.load();
    if (other) *other = g_res_other.load();
    if (sequence) *sequence = g_res_seq.load();
    return g_res_code.load();
}

bool bind_capture_event(const SDL_Event *event)
{
    int table = BIND_TABLE_NONE;
    // The activity check ends an expired capture first, so an event arriving after the deadline is
    // not consumed.
    if (!event || !bind_capture_active(&table, nullptr, nullptr)) return false;
    const bool pad = table == BIND_TABLE_PAD;
    switch (event->type) {
    case SDL_EVENT_KEY_DOWN: {
        const int sc = (int)event->key.scancode;
        // Key repeats are consumed but never bind.
        if (event->key.repeat) return true;
        if (sc == k_escape) {
            bind_capture_cancel();
            return true;
        }
        // In a pad capture keys are still consumed, but only Escape acts.
        if (!pad && !ignored_key(sc)) finish_with(table, sc);
        return true;
    }
    case SDL_EVENT_MOUSE_BUTTON_DOWN: {
        const int button = event->button.button;
        // SDL buttons 1 to 4 map to BIND_CODE_MOUSE_LEFT plus 0 to 3, and every higher button maps
        // to plus 4: button 2 gives plus 1, button 8 gives plus 4.
        if (!pad && button >= 1) finish_with(table, BIND_CODE_MOUSE_LEFT + (button >= 5 ? 4 : button - 1));
        return true;
    }
    case SDL_EVENT_MOUSE_WHEEL: {
        const float y = input_wheel_y(&event->wheel);
        // The sign of input_wheel_y picks up or down; zero motion is consumed without binding.
        if (!pad && y != 0) finish_with(table, y > 0 ? BIND_CODE_WHEEL_UP : BIND_CODE_WHEEL_DOWN);
        return true;
    }
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: {
        const int button = event->gbutton.button;
        // Buttons below BIND_PAD_LTRIGGER bind by their own number; the triggers come only from
        // the axis case.
        if (pad && button != k_guide && button < BIND_PAD_LTRIGGER) finish_with(table, button);
        return true;
    }
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: {
        const int axis = event->gaxis.axis;
        const bool trigger = axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
        // A trigger binds only past BIND_TRIGGER_PRESSED, so a slight pull does not end the
        // capture.
        if (pad && trigger && event->gaxis.value > BIND_TRIGGER_PRESSED)
            finish_with(table, axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER ? BIND_PAD_LTRIGGER : BIND_PAD_RTRIGGER);
        return true;
    }
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    // Releases and text input are consumed while a capture runs; other event types return false.
    case SDL_EVENT_GAMEPAD_BUTTON_UP: return true;
    default: return false;
    }
}

}  // extern "C"
