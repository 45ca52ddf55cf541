/* The binding tables, their reset and comparison, and their settings-file
 * lines. */
#include "runtime/services/bind.h"

#include <cstdio>
#include <cstring>

#include <SDL3/SDL_gamepad.h>

#include "runtime/services/bind_internal.h"
#include "runtime/services/input.h"
#include "shared/settings_values.h"

extern "C" {

// The tables start as the default lists, so a setting whose line is missing keeps its default.
// bind_reset copies the bind_default_* arrays over the whole table again.
uint16_t g_bind_pad[BIND_PAD_SLOT_COUNT] = BIND_DEFAULT_PAD;
uint16_t g_bind_key[BIND_SLOT_COUNT] = BIND_DEFAULT_KEY;
uint16_t g_bind_key2[BIND_SLOT_COUNT] = BIND_DEFAULT_KEY2;
// Look mode 1 and sensitivity 50 hold until a settings line replaces them. Loaded values are
// clamped to 0..2 and 1..100.
int32_t g_mouse_look = 1;
int32_t g_mouse_sens = 50;
uint8_t g_mouse_invert = 0;

}  // extern "C"

namespace {

// Any type not listed falls to the Nintendo family, including unknown ones.
int family_of_type(SDL_GamepadType type)
{
    switch (type) {
    case SDL_GAMEPAD_TYPE_XBOX360:
    case SDL_GAMEPAD_TYPE_XBOXONE: return BIND_FAMILY_XBOX;
    case SDL_GAMEPAD_TYPE_PS3:
    case SDL_GAMEPAD_TYPE_PS4:
    case SDL_GAMEPAD_TYPE_PS5: return BIND_FAMILY_PLAYSTATION;
    default: return BIND_FAMILY_NINTENDO;
    }
}

// Out-of-range numbers are clamped, not rejected: with lo 1 and hi 100, "250" stores 100 and "-3"
// stores 1. The result is false only when settings_parse_int refuses the text, and *out is then
// left untouched.
bool parse_number(const char *value, int64_t lo, int64_t hi, int64_t *out)
{
    int64_t n;
    if (!settings_parse_int(value, &n)) return false;
    *out = n < lo ? lo : n > hi ? hi : n;
    return true;
}

}  // namespace

int bind_family_of_type(int sdl_type) { return family_of_type((SDL_GamepadType)sdl_type); }

// Table 1 and any unknown number resolve to the primary key table, so a bad table number reads
// primary keys instead of failing.
bind_table_view bind_table(int table)
{
    switch (table) {
    case BIND_TABLE_PAD: return {g_bind_pad, bind_default_pad, BIND_PAD_SLOT_COUNT};
    case BIND_TABLE_KEY2: return {g_bind_key2, bind_default_key2, BIND_SLOT_COUNT};
    default: return {g_bind_key, bind_default_key, BIND_SLOT_COUNT};
    }
}

extern "C" {

// The family the input service reports wins. Otherwise the first gamepad SDL lists decides, and
// the array SDL_GetGamepads returns is released with SDL_free in both cases.
int bind_label_family(void)
{
    const int family = input_pad_family();
    if (family != 0) return family;
    int count = 0;
    SDL_JoystickID *ids = SDL_GetGamepads(&count);
    const int result = ids && count > 0 ? family_of_type(SDL_GetGamepadTypeForID(ids[0])) : 0;
    SDL_free(ids);
    return result;
}

void bind_reset(bool keyboard)
{
    if (keyboard) {
        std::memcpy(g_bind_key, bind_default_key, sizeof g_bind_key);
        std::memcpy(g_bind_key2, bind_default_key2, sizeof g_bind_key2);
    } else {
        std::memcpy(g_bind_pad, bind_default_pad, sizeof g_bind_pad);
    }
    std::fprintf(stderr, "[input] %s bindings reset to the defaults\n", keyboard ? "keyboard" : "controller");
    // The recorded table is 1 for keyboard and 0 for controller, matching BIND_TABLE_KEY and
    // BIND_TABLE_PAD, with no slot.
    bind_record_result(BIND_RESULT_RESET, keyboard ? 1 : 0, -1, -1);
}

bool bind_is_default(bool keyboard)
{
    // Keyboard counts as default only when both the primary and the secondary table match byte for
    // byte.
    if (keyboard)
        return !std::memcmp(g_bind_key, bind_default_key, sizeof g_bind_key) &&
               !std::memcmp(g_bind_key2, bind_default_key2, sizeof g_bind_key2);
    return !std::memcmp(g_bind_pad, bind_default_pad, sizeof g_bind_pad);
}

bool bind_is_default_slot(int table, int slot)
{
    const bind_table_view t = bind_table(table);
    return slot >= 0 && slot < t.count && t.entries[slot] == t.defaults[slot];
}

int32_t bind_prompt_host(int button)
{
    if (button < 0 || button >= BIND_PAD_SLOT_COUNT) return -1;
    // Entries are stored unsigned; the int16_t cast turns a stored 65535 into -1.
    return (int16_t)g_bind_pad[button];
}

bool bind_settings_load(const char *key, const char *value)
{
    int64_t n;
    // Each mouse key returns true even when its value fails to parse, so the key counts as known
    // and the old value stays.
    if (!std::strcmp(key, "mouse_look")) {
        if (parse_number(value, 0, 2, &n)) g_mouse_look = (int32_t)n;
        return true;
    }
    if (!std::strcmp(key, "mouse_sens")) {
        if (parse_number(value, 1, 100, &n)) g_mouse_sens = (int32_t)n;
        return true;
    }
    if (!std::strcmp(key, "mouse_invert")) {
        // Any nonzero number turns inversion on, so the stored byte is only ever 0 or 1.
        if (settings_parse_int(value, &n)) g_mouse_invert = n != 0;
        return true;
    }
    int slot;
    // bind_parse_key fills slot for the binding keys. BIND_KEY_OTHER reaches the final false,
    // telling the caller the key is not a binding key.
    switch (bind_parse_key(key, &slot)) {
    case BIND_KEY_LAYOUT: return true;  // only the launcher acts on it
    case BIND_KEY_PAD: {
        const int code = bind_pad_from_name(value);
        if (code >= 0) g_bind_pad[slot] = (uint16_t)code;
        return true;
    }
    case BIND_KEY_PRIMARY:
    case BIND_KEY_SECONDARY: {
        const int code = bind_key_from_word(value);
        // The key is parsed a second time, without a slot output, only to tell primary from
        // secondary, since both cases share this branch.
        uint16_t *table = bind_parse_key(key, nullptr) == BIND_KEY_PRIMARY ? g_bind_key : g_bind_key2;
        if (code >= 0) table[slot] = (uint16_t)code;
        return true;
    }
    case BIND_KEY_OTHER: break;
    }
    return false;
}

void bind_settings_save(FILE *file)
{
    // A pad entry at or above BIND_PAD_CODE_COUNT is written as no line at all. Reloading
    // therefore leaves that slot at the value it held before the load.
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++)
        if (g_bind_pad[i] < BIND_PAD_CODE_COUNT)
            std::fprintf(file, "bind_pad_%s = %s\n", bind_slot_word(i), bind_pad_word(g_bind_pad[i]));
    std::fputs("bind_layout = 2\n", file);
    for (int i = 0; i < BIND_SLOT_COUNT; i++) {
        // Both key tables get a line for every slot, each spelled by bind_key_word.
        std::fprintf(file, "bind_key_%s = %s\n", bind_slot_word(i), bind_key_word(g_bind_key[i]));
        std::fprintf(file, "bind_key2_%s = %s\n", bind_slot_word(i), bind_key_word(g_bind_key2[i]));
    }
    std::fprintf(file, "mouse_look = %d\nmouse_sens = %d\nmouse_invert = %d\n", g_mouse_look, g_mouse_sens,
                 g_mouse_invert);
}

}  // extern "C"
