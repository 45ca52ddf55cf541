#pragma once
/* The SMAA lookup tables and the SMAA reference shader library, embedded
 * from the SMAA sources at build time (smaa_data.cmake). */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The SMAA area texture: 160 x 560 texels of two 8-bit channels (179200
 * bytes), and the search texture: 64 x 16 texels of one (1024 bytes). */
#define SMAA_AREA_TEX_WIDTH 160
#define SMAA_AREA_TEX_HEIGHT 560
#define SMAA_AREA_TEX_BYTES 179200
#define SMAA_SEARCH_TEX_WIDTH 64
#define SMAA_SEARCH_TEX_HEIGHT 16
#define SMAA_SEARCH_TEX_BYTES 1024
const uint8_t *smaa_area_tex(void);
const uint8_t *smaa_search_tex(void);
/* The SMAA reference shader library's text, NUL-terminated. */
extern const char smaa_hlsl_src[];

#ifdef __cplusplus
}
#endif
