#pragma once
/* Keyboard icons in the game's interface.
 * Declared ahead of the unit; the body stands in
 * runtime/game/game_pending.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the host path is one of the game's button layout files; the
 * drawing's start-up; the patched layout file as a heap buffer the caller
 * frees (its length in *size), or null. */
bool kbicons_wanted(const char *host_path);
bool kbicons_init(void);
void *kbicons_make(const char *host_path, uint64_t *size);

#ifdef __cplusplus
}
#endif
