#pragma once
/* Block codecs of the texture patches: BC1 colour blocks, BC3-style alpha
 * blocks and one-mode ASTC 4x4 blocks, on linear rows of blocks. Patched
 * bytes are compared, cached and uploaded as they are, so each codec's
 * rounding is fixed; none keeps state. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes (width + 3) / 4 x (height + 3) / 4 packed 8-byte BC1 blocks into
 * width x height texels of 3 bytes (red, green, blue). Colour 3 of the
 * three-colour mode reads as black; its transparency is not kept. */
void texpatch_bc1_decode(const uint8_t *blocks, uint32_t w, uint32_t h, uint8_t *rgb);
/* Encodes 16 RGBA8 texels (row by row) as one four-colour BC1 block. */
void texpatch_bc1_encode(const uint8_t rgba[64], uint8_t out[8]);
/* Decodes one 8-byte alpha block into 16 values. */
void texpatch_bc3_alpha_decode(const uint8_t in[8], uint8_t out[16]);
/* Encodes 16 values as one alpha block (eight-value mode, or both
 * endpoints equal with every index 0 when the values are all alike). */
void texpatch_bc3_alpha_encode(const uint8_t in[16], uint8_t out[8]);
/* Encodes 16 RGBA8 texels as one ASTC 4x4 block: direct RGBA endpoints of
 * 8 bits and a 4x4 grid of 2-bit weights; srgb != 0 chooses the weights
 * for the sRGB decoder's expansion. */
void texpatch_astc_encode(const uint8_t rgba[64], int srgb, uint8_t out[16]);

#ifdef __cplusplus
}
#endif
