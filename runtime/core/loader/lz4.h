#pragma once
/* LZ4 block decoder for the compressed segments of guest modules. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes one LZ4 block (no frame header) from [src, src + src_size) into
 * [dst, dst + dst_size) and returns the number of bytes produced. Decoding
 * stops at the first sequence that would read past the input (token,
 * length-extension, literal or offset bytes), write past dst_size, or copy
 * from before dst or from offset 0; the caller compares the result with the
 * size it expects. Nothing outside the two ranges is ever read or written.
 * Overlapping matches repeat their pattern as a byte-by-byte copy would. */
size_t lz4_decode_block(const uint8_t *src, size_t src_size, uint8_t *dst, size_t dst_size);

#ifdef __cplusplus
}
#endif
