/* Binding words and defaults: one table per family, looked up by index or by
 * exact word. Scancode names come from SDL, which needs no initialisation
 * for them. */
#include "shared/bind_words.h"

#include <cstdio>
#include <cstring>

#include <SDL3/SDL_scancode.h>
#include <SDL3/SDL_keyboard.h>

namespace {

// One row per slot: the word used in tavo.ini keys and the label shown to the user.
struct slot_row {
    const char *word;
    const char *label;
};

// Row i is slot i, so the order must follow the slot numbers; the pad prefix searches only the
// first 16 rows, "a" to "down".
constexpr slot_row k_slots[BIND_SLOT_COUNT] = {
    {"a", "A"},
    {"b", "B"},
    {"x", "X"},
    {"y", "Y"},
    {"lstick", "Left stick press"},
    {"rstick", "Right stick press"},
    {"l", "L"},
    {"r", "R"},
    {"zl", "ZL"},
    {"zr", "ZR"},
    {"plus", "Plus"},
    {"minus", "Minus"},
    {"left", "D-pad Left"},
    {"up", "D-pad Up"},
    {"right", "D-pad Right"},
    {"down", "D-pad Down"},
    {"ls_up", "Left stick Up"},
    {"ls_down", "Left stick Down"},
    {"ls_left", "Left stick Left"},
    {"ls_right", "Left stick Right"},
    {"rs_up", "Right stick Up"},
    {"rs_down", "Right stick Down"},
    {"rs_left", "Right stick Left"},
    {"rs_right", "Right stick Right"},
    {"art1", "Art 1"},
    {"art2", "Art 2"},
    {"art3", "Art 3"},
    {"art4", "Art 4"},
    {"art5", "Art 5"},
    {"art6", "Art 6"},
    {"art7", "Art 7"},
    {"art8", "Art 8"},
    {"talent", "Talent art"},
    {"party_up", "Party member above"},
    {"party_down", "Party member below"},
};

// One row per pad code: its tavo.ini word and one label per family, indexed by the BIND_FAMILY
// values.
struct pad_row {
    const char *word;
    const char *label[3];  // Nintendo, Xbox, PlayStation
};

// Row i is pad code i, so rows 26 and 27 are BIND_PAD_LTRIGGER and BIND_PAD_RTRIGGER.
constexpr pad_row k_pads[BIND_PAD_CODE_COUNT] = {
    {"south", {"B", "A", "Cross"}},
    {"east", {"A", "B", "Circle"}},
    {"west", {"Y", "X", "Square"}},
    {"north", {"X", "Y", "Triangle"}},
    {"back", {"Minus", "View", "Create"}},
    {"guide", {"Home", "Xbox", "PS"}},
    {"start", {"Plus", "Menu", "Options"}},
    {"lstick", {"Left stick press", "LS (press)", "L3"}},
    {"rstick", {"Right stick press", "RS (press)", "R3"}},
    {"lshoulder", {"L", "LB", "L1"}},
    {"rshoulder", {"R", "RB", "R1"}},
    {"dpad_up", {"D-pad Up", "D-pad Up", "D-pad Up"}},
    {"dpad_down", {"D-pad Down", "D-pad Down", "D-pad Down"}},
    {"dpad_left", {"D-pad Left", "D-pad Left", "D-pad Left"}},
    {"dpad_right", {"D-pad Right", "D-pad Right", "D-pad Right"}},
    {"misc1", {"Capture", "Share", "Mute"}},
    {"rpaddle1", {"Right paddle 1", "Paddle P1", "Right back button"}},
    {"lpaddle1", {"Left paddle 1", "Paddle P3", "Left back button"}},
    {"rpaddle2", {"Right paddle 2", "Paddle P2", "Right Fn"}},
    {"lpaddle2", {"Left paddle 2", "Paddle P4", "Left Fn"}},
    {"touchpad", {"Touchpad", "Touchpad", "Touchpad"}},
    {"misc2", {"Misc 2", "Misc 2", "Misc 2"}},
    {"misc3", {"Misc 3", "Misc 3", "Misc 3"}},
    {"misc4", {"Misc 4", "Misc 4", "Misc 4"}},
    {"misc5", {"Misc 5", "Misc 5", "Misc 5"}},
    {"misc6", {"Misc 6", "Misc 6", "Misc 6"}},
    {"ltrigger", {"ZL", "LT", "L2"}},
    {"rtrigger", {"ZR", "RT", "R2"}},
};

// Entry i is input code 1025 + i, so "Wheel Up" at index 5 is 1030; these names serve as both
// labels and tavo.ini words.
constexpr const char *k_mouse_words[] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse X1",
                                         "Mouse X2",   "Wheel Up",     "Wheel Down"};
constexpr int k_mouse_count = (int)(sizeof k_mouse_words / sizeof k_mouse_words[0]);

// A binding key is a prefix followed by a slot word; slots limits how many rows of k_slots that
// prefix accepts.
struct key_prefix {
    const char *prefix;
    bind_key_kind kind;
    int slots;  // how many slot words follow this prefix
};

// No prefix starts another, since "bind_key_" and "bind_key2_" differ at their ninth character, so
// the order here does not change which row matches.
constexpr key_prefix k_prefixes[] = {
    {"bind_pad_", BIND_KEY_PAD, BIND_PAD_SLOT_COUNT},
    {"bind_key2_", BIND_KEY_SECONDARY, BIND_SLOT_COUNT},
    {"bind_key_", BIND_KEY_PRIMARY, BIND_SLOT_COUNT},
};

// Exact, case-sensitive match against the first count slot words; -1 for null or no match.
int find_slot(const char *name, int count)
{
    if (!name) return -1;
    for (int i = 0; i < count; i++)
        if (std::strcmp(k_slots[i].word, name) == 0) return i;
    return -1;
}

}  // namespace

extern "C" {

const uint16_t bind_default_pad[BIND_PAD_SLOT_COUNT] = BIND_DEFAULT_PAD;
const uint16_t bind_default_key[BIND_SLOT_COUNT] = BIND_DEFAULT_KEY;
// The initialiser has 16 values, so slots 16 to 34 start at 0, no input.
const uint16_t bind_default_key2[BIND_SLOT_COUNT] = BIND_DEFAULT_KEY2;

const char *bind_slot_word(int slot) { return slot >= 0 && slot < BIND_SLOT_COUNT ? k_slots[slot].word : nullptr; }

int bind_slot_from_name(const char *name) { return find_slot(name, BIND_SLOT_COUNT); }

const char *bind_input_name(int slot) { return slot >= 0 && slot < BIND_SLOT_COUNT ? k_slots[slot].label : "?"; }

const char *bind_pad_word(int code) { return code >= 0 && code < BIND_PAD_CODE_COUNT ? k_pads[code].word : nullptr; }

int bind_pad_from_name(const char *name)
{
    if (!name) return -1;
    for (int i = 0; i < BIND_PAD_CODE_COUNT; i++)
        if (std::strcmp(k_pads[i].word, name) == 0) return i;
    return -1;
}

const char *bind_pad_label(int code, int family)
{
    if (code < 0 || code >= BIND_PAD_CODE_COUNT) return "(none)";
    // Any family other than Xbox or PlayStation falls back to Nintendo: code 0 gives "A" for
    // family 1 and "B" for family 7.
    const int f = family == BIND_FAMILY_XBOX || family == BIND_FAMILY_PLAYSTATION ? family : BIND_FAMILY_NINTENDO;
    return k_pads[code].label[f];
}

const char *bind_mouse_word(int code)
{
    return code >= BIND_CODE_MOUSE_LEFT && code <= BIND_CODE_WHEEL_DOWN ? k_mouse_words[code - BIND_CODE_MOUSE_LEFT]
                                                                          : nullptr;
}

const char *bind_key_label(int code)
{
    // Mouse codes are tried first because they lie above the scancode range; codes below 1 or from
    // 512 to 1024 read "(none)".
    if (const char *m = bind_mouse_word(code)) return m;
    if (code < 1 || code >= BIND_SCANCODE_LIMIT) return "(none)";
    const char *name = SDL_GetScancodeName((SDL_Scancode)code);
    return name && name[0] ? name : "(unnamed key)";
}

// Code 0 is written as "none", which bind_key_from_word reads back as 0.
const char *bind_key_word(int code) { return code == 0 ? "none" : bind_key_label(code); }

int bind_key_from_word(const char *word)
{
    if (!word) return -1;
    for (int i = 0; i < k_mouse_count; i++)
        if (std::strcmp(k_mouse_words[i], word) == 0) return BIND_CODE_MOUSE_LEFT + i;
    if (std::strcmp(word, "none") == 0) return 0;
    const SDL_Scancode sc = SDL_GetScancodeFromName(word);
    // SDL_GetScancodeFromName gives SDL_SCANCODE_UNKNOWN for a name it does not know, which falls
    // outside 1 to 511 and returns -1.
    return sc > SDL_SCANCODE_UNKNOWN && (int)sc < BIND_SCANCODE_LIMIT ? (int)sc : -1;
}

bind_key_kind bind_parse_key(const char *key, int *slot)
{
    // Reset first so a caller sees -1 for every result but a matched binding.
    if (slot) *slot = -1;
    if (!key) return BIND_KEY_OTHER;
    if (std::strcmp(key, "bind_layout") == 0) return BIND_KEY_LAYOUT;
    for (const key_prefix &p : k_prefixes) {
        const size_t n = std::strlen(p.prefix);
        if (std::strncmp(key, p.prefix, n) != 0) continue;
        const int s = find_slot(key + n, p.slots);
        // A matched prefix with an unknown word ends the search: "bind_pad_art1" is
        // BIND_KEY_OTHER, since the pad prefix only looks at slots 0 to 15.
        if (s < 0) return BIND_KEY_OTHER;
        if (slot) *slot = s;
        return p.kind;
    }
    return BIND_KEY_OTHER;
}

bool bind_format_key(bind_key_kind kind, int slot, char *buf, unsigned size)
{
    for (const key_prefix &p : k_prefixes) {
        if (p.kind != kind) continue;
        if (slot < 0 || slot >= p.slots || !buf) return false;
        const int n = std::snprintf(buf, size, "%s%s", p.prefix, k_slots[slot].word);
        // snprintf returns the full length, so a result not below size means the key was cut;
        // "bind_key2_party_down" needs 21 bytes.
        return n > 0 && (unsigned)n < size;
    }
    return false;
}

}  // extern "C"
