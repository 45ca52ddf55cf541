#pragma once
/* The NVN format table: bytes per block, block footprint and kind of every
 * NVN texture format code. */
#include <stdint.h>

#ifndef NVN_EXPORT
/* Functions the game-code library or other components call by name. */
#define NVN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum nvn_format_kind {
    NVN_FORMAT_KIND_COLOR = 0,
    NVN_FORMAT_KIND_DEPTH = 1,
    NVN_FORMAT_KIND_STENCIL = 2,
    NVN_FORMAT_KIND_DEPTH_STENCIL = 3,
    NVN_FORMAT_KIND_COMPRESSED = 4,
};

/* One read-only row of the table (16 bytes). */
typedef struct nvn_format_entry {
    uint8_t bytes_per_block;
    uint8_t block_width;  /* texels */
    uint8_t block_height; /* texels */
    uint8_t kind;         /* enum nvn_format_kind */
    uint8_t zero[12];
} nvn_format_entry;

#define NVN_FORMAT_CODE_MAX 155u
/* ASTC: two groups of the same fourteen footprints, linear then sRGB. */
#define NVN_FORMAT_ASTC_FIRST 121u
#define NVN_FORMAT_ASTC_SRGB_FIRST 135u
#define NVN_FORMAT_ASTC_LAST 148u

/* The row of a format code; codes 0 and above 155 give the default row
 * {4 bytes, 1x1, colour}. Never null. */
NVN_EXPORT const nvn_format_entry *nvn_format_info(uint32_t format);

#ifdef __cplusplus
}
#endif
