#pragma once
/* ASTC decoding of two-dimensional LDR blocks into RGBA8. */
#include <stdint.h>

#include "runtime/nvn/texdata/nvn_formats.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ASTC_BLOCK_BYTES 16
#define ASTC_FOOTPRINT_MIN 4
#define ASTC_FOOTPRINT_MAX 12

/* Decodes one 16-byte block into block_width x block_height RGBA8 texels
 * (rows of block_width x 4 bytes). srgb != 0 selects the sRGB endpoint
 * expansion. Returns 1 for a decoded block, 0 for an error block (out holds
 * the error colour 255,0,255,255), and 0 without writing anything when a
 * footprint dimension lies outside 4..12. */
NVN_EXPORT int astc_decode_block(const uint8_t *block, uint32_t block_width,
                                 uint32_t block_height, int srgb, uint8_t *out);

/* Decodes an image of ceil(width / block width) x ceil(height / block height)
 * blocks in row-major order into width x height RGBA8 texels (rows of
 * width x 4 bytes), clipping the blocks at the right and bottom edges.
 * Writes nothing when a footprint dimension lies outside 4..12. */
NVN_EXPORT void astc_decode_ldr(const uint8_t *blocks, uint32_t width, uint32_t height,
                                uint32_t block_width, uint32_t block_height, int srgb,
                                uint8_t *out);

#ifdef __cplusplus
}
#endif
