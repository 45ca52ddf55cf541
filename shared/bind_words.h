#pragma once
/* The words, labels and defaults of the key and pad bindings, shared by the
 * runtime and the launcher so that both read and write the same binding
 * lines of tavo.ini. An input code is 0 (none), 1 to 511 an SDL scancode,
 * 1025 to 1029 mouse buttons 1 to 5, 1030 wheel up or 1031 wheel down; a pad
 * code is an SDL gamepad button 0 to 25, 26 the left and 27 the right
 * trigger. Slots 0 to 15 are the console's buttons (guest bits 0 to 15),
 * 16 to 23 the stick directions, 24 to 34 game actions. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BIND_SLOT_COUNT 35      /* key-table slots */
#define BIND_PAD_SLOT_COUNT 16  /* pad-table slots: the console's buttons */
#define BIND_PAD_CODE_COUNT 28  /* pad codes 0 to 27 */
#define BIND_PAD_LTRIGGER 26
#define BIND_PAD_RTRIGGER 27
#define BIND_TRIGGER_PRESSED 16000 /* a trigger axis above this counts as pressed */
#define BIND_SCANCODE_LIMIT 512    /* scancodes are below this */
#define BIND_CODE_MOUSE_LEFT 1025
#define BIND_CODE_MOUSE_MIDDLE 1026
#define BIND_CODE_MOUSE_RIGHT 1027
#define BIND_CODE_MOUSE_X2 1029
#define BIND_CODE_WHEEL_UP 1030
#define BIND_CODE_WHEEL_DOWN 1031

/* Pad families of the labels. */
#define BIND_FAMILY_NINTENDO 0
#define BIND_FAMILY_XBOX 1
#define BIND_FAMILY_PLAYSTATION 2

/* The defaults of the three tables, as initialisers (for tables that start
 * with them) and as arrays. */
#define BIND_DEFAULT_PAD {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12}
#define BIND_DEFAULT_KEY                                                                          \
    {9,  44, 12, 16, 225, 1026, 20, 8,  6,  25, 41, 13, 80, 82, 79, 81, 26, 22, 4, 7, 96, 93, 92, \
     94, 30, 31, 32, 33,  34,   35, 36, 37, 23, 29, 27}
#define BIND_DEFAULT_KEY2 {40, 42, 0, 0, 0, 98, 0, 43, 0, 0, 0, 0, 0, 21, 0, 10}
extern const uint16_t bind_default_pad[BIND_PAD_SLOT_COUNT];
extern const uint16_t bind_default_key[BIND_SLOT_COUNT];
extern const uint16_t bind_default_key2[BIND_SLOT_COUNT];

/* The slot's word in tavo.ini ("a" ... "party_down"); null outside 0 to 34. */
const char *bind_slot_word(int slot);
/* The slot of a word; -1 for any other text (null included). */
int bind_slot_from_name(const char *name);
/* The slot's display label ("A", "Left stick Up", "Art 1"); "?" outside 0 to 34. */
const char *bind_input_name(int slot);

/* The pad code's word ("south" ... "rtrigger"); null outside 0 to 27. */
const char *bind_pad_word(int code);
/* The pad code of a word; -1 for any other text (null included). */
int bind_pad_from_name(const char *name);
/* The pad code's label for a family (1 Xbox, 2 PlayStation, anything else
 * Nintendo); "(none)" outside 0 to 27. */
const char *bind_pad_label(int code, int family);

/* The name of a mouse code 1025 to 1031 ("Mouse Left" ... "Wheel Down");
 * null for any other code. */
const char *bind_mouse_word(int code);
/* The label of an input code: the mouse name, SDL's scancode name for 1 to
 * 511 ("(unnamed key)" when SDL has none), "(none)" for anything else. */
const char *bind_key_label(int code);
/* The word written to tavo.ini: "none" for 0, else bind_key_label. */
const char *bind_key_word(int code);
/* The input code of a word: the mouse names, "none" 0, else SDL's scancode
 * for a key name; -1 when the word names nothing ("(none)" and
 * "(unnamed key)" included). */
int bind_key_from_word(const char *word);

/* Which binding a tavo.ini key names. */
typedef enum bind_key_kind {
    BIND_KEY_OTHER = 0,  /* not a binding key */
    BIND_KEY_PAD,        /* "bind_pad_" + one of the first 16 slot words */
    BIND_KEY_PRIMARY,    /* "bind_key_" + one of the 35 slot words */
    BIND_KEY_SECONDARY,  /* "bind_key2_" + one of the 35 slot words */
    BIND_KEY_LAYOUT,     /* "bind_layout" */
} bind_key_kind;
/* Classifies a key; *slot receives the slot (-1 when none). A binding
 * prefix followed by a word outside its slots gives BIND_KEY_OTHER. */
bind_key_kind bind_parse_key(const char *key, int *slot);

/* The key written for a slot of a kind ("bind_pad_a", "bind_key2_up") into
 * buf; false when the slot or kind has none or the buffer is too small. */
bool bind_format_key(bind_key_kind kind, int slot, char *buf, unsigned size);

#ifdef __cplusplus
}
#endif
