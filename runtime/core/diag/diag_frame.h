#pragma once
/* Per-frame diagnostics: test and investigation switches that act on
 * presented frames (guest memory dumps, searches, pokes, watches and hashes,
 * screenshots, the frame-hash file, the determinism digest, forced hangs and
 * crashes), controller input recording and replay, and the flicker check.
 * Every switch is an environment variable, read once on first use; address
 * switches act only on ranges inside the guest window. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Once per presented frame, with the new frame number. */
void diag_frame_tick(uint64_t frame);
/* Hashes the TAVO_HASH_MEM ranges under a label ("frame" per frame). */
void diag_hash_mem(const char *label);
/* The screenshot file wanted for the frame, or null. */
const char *diag_shot_path(uint64_t frame);
/* The highest frame listed in TAVO_SHOTS, 0 when none. */
uint64_t g_last_shot_frame_pub(void);

/* Whether frame hashes are written (TAVO_FRAME_HASH); the first call opens
 * the file. */
int diag_hash_wanted(void);
/* Appends the frame's line: FNV-1a-64 over the image's 32-bit RGBA pixel
 * words (width * height of them, rows tightly packed). */
void diag_frame_hash(uint64_t frame, const uint8_t *pixels, uint32_t width, uint32_t height);
/* Writes out what the frame-hash file has buffered; every end of a run
 * calls it before the process ends without flushing. */
void diag_frame_flush(void);

/* May record or replace the pad poll's six values; key is the present count. */
void diag_input(uint64_t key, uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry);

/* A PNG writer: path, RGBA pixels (R, G, B, A bytes), width, height. */
typedef int (*diag_png_writer)(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height);
/* Whether TAVO_FLICKER_CHECK is present. */
int diag_flicker_wanted(void);
/* Compares 320x180 thumbnails of the last three frames and reports a middle
 * frame much darker than both neighbours. */
void diag_flicker_check(uint64_t frame, const uint8_t *pixels, uint32_t width, uint32_t height,
                        diag_png_writer writer);

#ifdef __cplusplus
}
#endif
