#pragma once
/* Stand-ins for functions of components that are not written yet. Each entry
 * goes away when its owner lands; nothing else may be added here. */
#include <stdint.h>

/* ---- Key and pad binding words and defaults ----
 * Stand-in until the shared binding unit (used by the runtime's input layer
 * as well) exists; the launcher then takes its tables instead. */
#define PENDING_BIND_ACTIONS 35
#define PENDING_BIND_PAD_SLOTS 16
#define PENDING_BIND_PAD_WORDS 28
/* Action words of the 35 slots ("a" .. "party_down"). */
extern const char *const pending_bind_action_words[PENDING_BIND_ACTIONS];
/* Pad words of the codes 0..27 ("south" .. "rtrigger"). */
extern const char *const pending_bind_pad_words[PENDING_BIND_PAD_WORDS];
/* Defaults: pad code per console button, key codes of both key columns. */
extern const int16_t pending_bind_default_pad[PENDING_BIND_PAD_SLOTS];
extern const uint16_t pending_bind_default_key[PENDING_BIND_ACTIONS];
extern const uint16_t pending_bind_default_key2[PENDING_BIND_ACTIONS];

/* ---- Pages not written yet ---- */
/* The FSR 4 Lite preparation tool's per-frame poll: nothing runs yet. */
void fsr4_prep_poll(void);
/* The mods folder scan: merges the folders found into the mods list; no
 * folders are looked at yet, so the list keeps what tavo.ini named. */
void mods_scan(void);
/* The pages themselves: for now each shows its heading only. */
void launcher_draw_page(int page);
