#pragma once
/* SHA-256 (FIPS 180-4), for the pin list that vouches for vendor libraries.
 * Small and self-contained, since the launcher links no crypto library. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA256_BYTES 32
#define SHA256_HEX_CHARS 64

typedef struct sha256_ctx {
    uint32_t h[8];
    uint64_t length;      /* bytes hashed so far */
    uint8_t block[64];
    size_t fill;          /* bytes waiting in block */
} sha256_ctx;

void sha256_init(sha256_ctx *ctx);
void sha256_update(sha256_ctx *ctx, const void *data, size_t size);
/* Writes the digest; the context must be initialised again before reuse. */
void sha256_final(sha256_ctx *ctx, uint8_t digest[SHA256_BYTES]);
/* The digest of one buffer as 64 lower-case hexadecimal digits and a NUL. */
void sha256_hex(const void *data, size_t size, char hex[SHA256_HEX_CHARS + 1]);

#ifdef __cplusplus
}
#endif
