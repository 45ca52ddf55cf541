#pragma once
/* Graphics option patches of the game.
 * Declared ahead of the unit; the body stands in
 * runtime/game/game_pending.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The foliage distance. */
void tavo_foliage_configure(uint32_t grass_lod);

#ifdef __cplusplus
}
#endif
