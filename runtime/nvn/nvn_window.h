#pragma once
/* Windows: the game's window builder and the host window that acquire and
 * present rotate through. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVN_WINDOW_MAX_TEXTURES 8

/* The game's window builder (40 bytes). SetDefaults keeps the device. */
typedef struct nvn_window_builder {
    uint64_t device;
    uint64_t native_window;
    int32_t texture_count;
    uint32_t zero;
    uint64_t textures; /* guest array of texture object addresses */
    int32_t present_interval;
    int32_t active_count;
} nvn_window_builder;

/* The last present of one texture slot: the render-worker ticket it was
 * queued as and the submission sequence that completes it (0: none). */
typedef struct nvn_present_fence {
    uint64_t ticket;
    uint64_t seq;
} nvn_present_fence;

/* The host window (zero-filled; kept until the process ends). */
typedef struct nvn_window {
    uint64_t textures[NVN_WINDOW_MAX_TEXTURES]; /* the game's texture objects */
    int32_t count;
    int32_t active;
    int32_t interval;
    int32_t current; /* the next index acquire hands out */
    int32_t crop[4]; /* x, y, width, height */
    nvn_present_fence fences[NVN_WINDOW_MAX_TEXTURES];
} nvn_window;

struct nvn_texture;

/* Whether a host texture is one of the textures a window was initialised
 * with, that is one the game presents (also before its first present).
 * Matched by the texture and its debug id, so a texture made later at a
 * freed one's address is not taken for it. Any thread. */
int nvn_window_texture(const struct nvn_texture *texture);

#ifdef __cplusplus
}

static_assert(sizeof(nvn_window_builder) == 40, "window builder");
static_assert(offsetof(nvn_window_builder, texture_count) == 16, "texture count");
static_assert(offsetof(nvn_window_builder, textures) == 24, "texture array");
static_assert(offsetof(nvn_window_builder, present_interval) == 32, "interval");
static_assert(offsetof(nvn_window_builder, active_count) == 36, "active count");
static_assert(offsetof(nvn_window, count) == 64, "count");
static_assert(offsetof(nvn_window, current) == 76, "current index");
static_assert(offsetof(nvn_window, crop) == 80, "crop");
static_assert(offsetof(nvn_window, fences) == 96, "fences");
static_assert(sizeof(nvn_window) == 224, "window");
#endif
