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
/* Requests the table scale of a grass_lod level; returns the scale's bits. */
uint32_t tavo_foliage_set_preset(uint32_t grass_lod);
/* The requested grass scale. */
float tavo_foliage_requested_scale(void);

#ifdef __cplusplus
}
#endif
