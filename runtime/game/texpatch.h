#pragma once
/* Texture patches of the game: button glyphs that follow the player's pad
 * and bindings, a hideable icon and outfit colours, applied to known game
 * textures as they are uploaded; and the queries the game-code library asks
 * about known textures. The upload path runs patches one at a time. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;

/* The index of the known game texture this texture is, or -1. */
int32_t texpatch_identify(struct nvn_texture *texture);
/* Changes whenever the options that shape the patches change. */
int32_t texpatch_generation(void);
/* Rewrites one level's linear data of layer 0 in place (ASTC: the 16-byte
 * blocks before decoding). */
void texpatch_apply(int32_t index, uint32_t level, uint8_t *data, uint32_t width, uint32_t height,
                    uint32_t row_bytes);

/* Queries of the game-code library about a known texture; 0 (false) for an
 * index outside the table. */
/* 1 to 4 for the container icon, its model, the second item model and other
 * outfit textures. */
int32_t texpatch_bottle_kind(int32_t index);
bool texpatch_heart_kind(int32_t index);
bool texpatch_is_item_cursor(int32_t index);
/* Eight floats: the health icons' tint (linear colour / 0.319, then 1, 0,
 * 0, 0, 1) when a colour is chosen and enabled != 0; else out is left. */
void texpatch_heart_tint(int32_t enabled, float *out);

/* Names of the outfit colours (13) and health-icon colours (9). */
extern const char *const g_tunic_colours[13];
extern const char *const g_heart_colours[9];

#ifdef __cplusplus
}
#endif
