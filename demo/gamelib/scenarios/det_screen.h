/* A screen for the scenarios that present frames: an NVN device, queue and
 * window of two RGBA8 textures the size of the runtime's default window,
 * painted each frame only with colour clears (a whole-target clear and
 * clears limited by the scissor), then submitted and presented. Clears
 * keep every pixel exact, so a test can compute the whole picture from the
 * colours it was told. The screen lives in the guest heap, which it sizes:
 * its first DET_SCREEN_FREE bytes are the caller's (thread stacks). */
#ifndef DET_SCREEN_KIT_H
#define DET_SCREEN_KIT_H

#include "demo_kernel.h"

#define DET_SCREEN_W 1280u
#define DET_SCREEN_H 720u
#define DET_SCREEN_FREE 0x400000ull

/* A clear: colour as R, G, B bytes (alpha is 255); a rectangle of the
 * target in pixels, or the whole target when w is 0. */
typedef struct det_clear {
    uint8_t rgb[3];
    uint32_t x, y, w, h;
} det_clear;

/* The pad's state as one poll read it. */
typedef struct det_pad {
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
} det_pad;

/* Brings the screen up; the heap's base (its first DET_SCREEN_FREE bytes
 * free for the caller), or 0 on failure. */
DEMO_HIDDEN uint64_t det_screen_open(kestrum_cpu *cpu, uint64_t site);
/* Paints the next window texture with the clears in order and presents
 * it; returns the number of frames this screen presented. */
DEMO_HIDDEN uint64_t det_screen_present(kestrum_cpu *cpu, const det_clear *clears, int count, uint64_t site);
/* Presents n frames of one colour (a frame-driven scenario's heartbeat). */
DEMO_HIDDEN void det_screen_plain(kestrum_cpu *cpu, uint32_t n, uint8_t shade, uint64_t site);
/* Waits for the display's next vsync (at most a second). */
DEMO_HIDDEN void det_screen_vsync(kestrum_cpu *cpu, uint64_t site);
/* Polls the first player's pad. */
DEMO_HIDDEN det_pad det_screen_poll(kestrum_cpu *cpu, uint64_t site);
/* A number from the environment variable, or fallback when it is absent or
 * not a number. */
DEMO_HIDDEN uint32_t det_screen_knob(const char *name, uint32_t fallback);

#endif
