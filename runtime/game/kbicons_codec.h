#pragma once
/* Texture codecs of the keyboard icons: layout textures (RGBA8, BC3, BC7) in
 * the GPU's GOB layout to RGBA8 and back to BC3. Results are malloc'ed and
 * freed by the caller with free. Widths and heights must be positive
 * multiples of 4: whole 4x4 groups are read and written, and a texture of
 * another size is left as it is. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KBICONS_FORMAT_RGBA8 37u
#define KBICONS_FORMAT_BC3 68u
#define KBICONS_FORMAT_BC7 77u

/* RGBA8 texels (width * height * 4 bytes) of a layout texture, or null for
 * an unknown format, a size that is not a multiple of 4, or data shorter
 * than the whole GOB image. */
uint8_t *kbicons_decode(const uint8_t *data, size_t length, int32_t width, int32_t height, uint32_t format);

/* The RGBA8 image as BC3 blocks in the GOB layout (a zeroed buffer of the
 * whole GOB image; its length in *size), or null (size untouched) for a size
 * that is not a multiple of 4. */
uint8_t *kbicons_encode_bc3(const uint8_t *rgba, int32_t width, int32_t height, size_t *size);

/* The GOB layout of rows of row_bytes bytes: the byte address of the 16
 * bytes at byte x (a multiple of 16) of row y, and the whole image's size. */
uint64_t kbicons_gob_address(uint32_t x, uint32_t y, uint32_t row_bytes, uint32_t rows);
uint64_t kbicons_gob_size(uint32_t row_bytes, uint32_t rows);

/* One 16-byte block to 16 RGBA8 texels (texel k at out + 4k). */
void kbicons_bc3_block(const uint8_t *block, uint8_t *out);
void kbicons_bc7_block(const uint8_t *block, uint8_t *out);

#ifdef __cplusplus
}
#endif
