/* Key labels of the keyboard icons: a binding slot's key as the short text
 * drawn on its key cap, and the joined labels of the atlas cells. */
#include <SDL3/SDL_keyboard.h>
#include <cstdio>
#include <cstring>

#include "runtime/game/kbicons_internal.h"
#include "runtime/services/bind.h"

namespace {

// A code with fixed text drawn for it in place of SDL's scancode name.
struct fixed_label {
    uint16_t code;
    const char *text;
};

// Searched first, so these texts take precedence over the keypad labels and SDL's names; both
// codes of a pair, such as 224 and 228, give the same text.
const fixed_label k_fixed[] = {
    {40, "↵"},     {88, "↵"},     {41, "ESC"},   {42, "⌫"},    {43, "TAB"},   {44, "␣"},    {57, "CAPS"},
    {73, "INS"},   {75, "PGUP"},  {76, "DEL"},   {78, "PGDN"},  {79, "→"},     {80, "←"},    {81, "↓"},
    {82, "↑"},     {224, "CTRL"}, {228, "CTRL"}, {225, "⇧"},    {229, "⇧"},    {226, "ALT"}, {230, "ALT"},
    {1025, "LMB"}, {1026, "MMB"}, {1027, "RMB"}, {1028, "M4"},  {1029, "M5"},  {1030, "W↑"}, {1031, "W↓"},
};

constexpr uint16_t k_keypad_1 = 89, k_keypad_0 = 98;
constexpr uint16_t k_scancode_last = 511;
constexpr size_t k_name_chars = 6;
constexpr int32_t k_slot_move = 16, k_slot_look = 20;
constexpr int32_t k_dpad_left = 12, k_dpad_up = 13, k_dpad_right = 14, k_dpad_down = 15;

// Holds at most six name bytes or a two-character keypad label plus the terminator.
char g_label[16];

uint16_t slot_code(int32_t slot)
{
    if (slot < 0 || slot >= BIND_SLOT_COUNT) return 0;
    // The primary binding takes precedence; the secondary is used only when the primary is 0, and
    // a slot outside the table gives 0, which kbicons_key_label turns into an empty label.
    return g_bind_key[slot] ? g_bind_key[slot] : g_bind_key2[slot];
}

void append(char *buffer, size_t size, const char *text)
{
    const size_t used = std::strlen(buffer);
    // Appends within size bytes in total; snprintf cuts off a text that does not fit, so joined
    // labels stop at 31 bytes.
    std::snprintf(buffer + used, size - used, "%s", text);
}

// The labels of the slots one after the other (each copied out before the
// next is looked up: they may share the label buffer).
void joined(const int32_t *slots, int count, char *buffer)
{
    buffer[0] = 0;
    for (int i = 0; i < count; i++) append(buffer, 32, kbicons_key_label(slots[i]));
}

bool dpad_on_arrows()
{
    // True only when up, down, left and right are bound to the four codes that k_fixed labels with
    // arrows; KB_DALL then uses one fixed arrow string.
    return slot_code(k_dpad_up) == 82 && slot_code(k_dpad_down) == 81 && slot_code(k_dpad_left) == 80 &&
           slot_code(k_dpad_right) == 79;
}

// Single-slot fields of the atlas.
struct field_slot {
    int32_t field;
    int32_t slot;
};
// Fields not listed here fall through to the switch in kbicons_field_label; KB_ZL2 and KB_ZR2
// reuse the slots of KB_ZL and KB_ZR.
const field_slot k_field_slots[] = {
    {KB_MINUS, 11}, {KB_PLUS, 10}, {KB_X, 2},  {KB_Y, 3},  {KB_A, 0},   {KB_B, 1},   {KB_LSTICK, 4},
    {KB_RSTICK, 5}, {KB_L, 6},     {KB_R, 7},  {KB_ZL, 8}, {KB_ZR, 9},  {KB_ZL2, 8}, {KB_ZR2, 9},
    {KB_DUP, 13},   {KB_DDOWN, 15}, {KB_DLEFT, 12}, {KB_DRIGHT, 14},
};

}  // namespace

// Indexed by kbicons_field. This map has no cells for the single d-pad directions, and
// k_kbicons_other_cells has none for KB_ZL2 and KB_ZR2; kbicons_layout_atlas uses this map for
// button.wilay.
const kbicons_cell_map k_kbicons_button_cells = {
    {17, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19, 20, -1, -1, -1, -1, 28, 29, 0}};
const kbicons_cell_map k_kbicons_other_cells = {
    {16, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, 22, 23, 24, 25, 26, 27, 28}};

const char *kbicons_key_label(int32_t slot)
{
    const uint16_t code = slot_code(slot);
    for (const fixed_label &f : k_fixed)
        if (f.code == code) return f.text;
    // Keypad codes run from k_keypad_1 to k_keypad_0: 89 gives "N1", 97 gives "N9" and 98 gives
    // "N0".
    if (code >= k_keypad_1 && code <= k_keypad_0) {
        std::snprintf(g_label, sizeof g_label, "N%c", code == k_keypad_0 ? '0' : (char)('1' + code - k_keypad_1));
        return g_label;
    }
    // Zero (no binding) and codes past the scancode range that k_fixed did not match give an empty
    // label.
    if (code == 0 || code > k_scancode_last) return "";
    const char *name = SDL_GetScancodeName((SDL_Scancode)code);
    size_t n = 0;
    // At most k_name_chars bytes of SDL's name are kept, with ASCII lower case raised: "Home"
    // gives "HOME", a longer name keeps its first six bytes, and a null name gives "".
    for (; name && name[n] && n < k_name_chars; n++)
        g_label[n] = name[n] >= 'a' && name[n] <= 'z' ? (char)(name[n] - 'a' + 'A') : name[n];
    g_label[n] = 0;
    return g_label;
}

void kbicons_four_key_label(int32_t first, char *buffer)
{
    // The slots are taken in the order first, first+2, first+1, first+3: if those four slots carry
    // W, A, S and D, the result is "WSAD".
    const int32_t order[4] = {first, first + 2, first + 1, first + 3};
    buffer[0] = 0;
    for (int32_t slot : order) {
        const char *label = kbicons_key_label(slot);
        // Each of the four labels must be exactly one byte. An empty label, or a longer one such
        // as the multi-byte texts of k_fixed, empties the whole result, and callers read that as
        // no four-key label.
        if (std::strlen(label) != 1) {
            buffer[0] = 0;
            return;
        }
        append(buffer, 32, label);
    }
}

void kbicons_field_label(int32_t field, char *buffer, bool *mouse)
{
    *mouse = false;
    buffer[0] = 0;
    for (const field_slot &f : k_field_slots)
        if (f.field == field) {
            joined(&f.slot, 1, buffer);
            return;
        }
    static const int32_t up_down[2] = {k_dpad_up, k_dpad_down}, left_right[2] = {k_dpad_left, k_dpad_right};
    static const int32_t all_four[4] = {k_dpad_up, k_dpad_left, k_dpad_down, k_dpad_right};
    switch (field) {
    case KB_DUPDOWN: joined(up_down, 2, buffer); return;
    case KB_DLEFTRIGHT: joined(left_right, 2, buffer); return;
    case KB_DALL:
        if (dpad_on_arrows())
            std::snprintf(buffer, 32, "%s", "←↑↓→");
        else
            joined(all_four, 4, buffer);
        return;
    case KB_MOVE:
        kbicons_four_key_label(k_slot_move, buffer);
        // A move label that cannot be built falls back to fixed text.
        if (!buffer[0]) std::snprintf(buffer, 32, "MOVE");
        return;
    case KB_CAMERA:
        kbicons_four_key_label(k_slot_look, buffer);
        *mouse = g_mouse_look != 0 || !buffer[0];
        return;
    // KB_TEMPLATE and unknown fields keep the empty buffer.
    default: return;
    }
}
