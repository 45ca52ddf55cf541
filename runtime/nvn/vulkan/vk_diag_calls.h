#pragma once
/* What the frame path calls of the per-frame diagnostics, declared as their
 * owner declares them (runtime/core/diag/diag_frame.h). */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int diag_hash_wanted(void);
int diag_flicker_wanted(void);
void diag_frame_hash(uint64_t frame, const uint8_t *pixels, uint32_t width, uint32_t height);
typedef int (*diag_png_writer)(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height);
void diag_flicker_check(uint64_t frame, const uint8_t *pixels, uint32_t width, uint32_t height, diag_png_writer writer);
const char *diag_shot_path(uint64_t frame);
void diag_frame_tick(uint64_t frame);
void diag_frame_flush(void);

#ifdef __cplusplus
}
#endif
