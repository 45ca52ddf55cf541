#pragma once
/* Texture patches of the game (button glyphs and colours): what the texture
 * upload asks of them.
 * Declared ahead of the unit; the body stands in
 * runtime/game/game_pending.cpp until it lands. */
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

#ifdef __cplusplus
}
#endif
