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

/* The size of the window textures (before the screen is opened; the
 * default is DET_SCREEN_W x DET_SCREEN_H). */
DEMO_HIDDEN void det_screen_size(uint32_t width, uint32_t height);

/* Brings the screen up; the heap's base (its first DET_SCREEN_FREE bytes
 * free for the caller), or 0 on failure. */
DEMO_HIDDEN uint64_t det_screen_open(kestrum_cpu *cpu, uint64_t site);
/* det_screen_open with a memory pool `more` bytes larger, for the caller's
 * own textures (det_screen_objects_of says where that room starts). */
DEMO_HIDDEN uint64_t det_screen_open_more(kestrum_cpu *cpu, uint64_t more, uint64_t site);

/* The screen's NVN objects (guest addresses) and the free end of its pool. */
typedef struct det_screen_objects {
    uint64_t device, queue, pool, cb;
    uint64_t pool_free, pool_free_bytes; /* offset in the pool (64 KiB aligned), bytes */
    uint64_t pool_memory;                /* guest address of the pool's storage */
} det_screen_objects;
DEMO_HIDDEN det_screen_objects det_screen_objects_of(void);

/* A frame of the caller's own commands: begin acquires the next window
 * texture and starts recording into the screen's command buffer with that
 * texture as the colour target and `depth` (a texture object, or 0) as the
 * depth target; it returns the command buffer, or 0 when no texture was
 * acquired (then nothing else may be called for this frame). submit ends
 * the recording, submits it and fences it; wait waits for that fence; show
 * presents the texture and returns the number of frames presented. */
DEMO_HIDDEN uint64_t det_screen_begin(kestrum_cpu *cpu, uint64_t depth, uint64_t site);
DEMO_HIDDEN void det_screen_submit(kestrum_cpu *cpu, uint64_t site);
/* Within a frame: the window texture again as the colour target, with
 * `depth` (a texture object, or 0) as the depth target. */
DEMO_HIDDEN void det_screen_targets(kestrum_cpu *cpu, uint64_t depth, uint64_t site);
/* After det_screen_begin: the guest address of the frame's one-entry
 * render-target list (its element is the window texture), for binding the
 * window again after other targets. */
DEMO_HIDDEN uint64_t det_screen_target_list(void);
DEMO_HIDDEN void det_screen_wait(kestrum_cpu *cpu, uint64_t site);
DEMO_HIDDEN uint64_t det_screen_show(kestrum_cpu *cpu, uint64_t site);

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
