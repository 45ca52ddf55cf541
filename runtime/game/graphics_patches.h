#pragma once
/* Graphics option patches: how the graphics section's settings reach the
 * game. The grass (foliage) distance scale, which changes while the game
 * runs; the foliage storage pool; fourteen graphics options packed into
 * one option word and applied to the game's graphics settings objects;
 * the shadow map size; and the level-of-detail distances of trees and
 * rocks in the game's model resources. The game-code library calls the
 * hooks; settings_load and the options window call the configuration.
 *
 * Every hook checks a guest address it is given against the guest window
 * before touching it, and leaves anything it cannot check alone. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The foliage storage pool: 8 slots of 32 MiB at fixed guest addresses. */
#define FOLIAGE_POOL_BASE 0x70a0000000ull
#define FOLIAGE_POOL_SLOT 0x2000000ull
#define FOLIAGE_POOL_SLOTS 8
#define FOLIAGE_POOL_COMMIT 0x1fe3a20ull
/* The extent of a graphics settings object. */
#define GRAPHICS_OBJECT_BYTES 4640u
#define GRAPHICS_TRACKED_MAX 128

/* ---- grass distance ---- */

/* The requested scale from a grass_lod level (TAVO_GRASS_DISTANCE, a whole
 * finite float clamped to 0.5 to 3, wins when set). */
void tavo_foliage_configure(uint32_t grass_lod);
/* The requested scale from a grass_lod level; returns the float's bits. */
uint32_t tavo_foliage_set_preset(uint32_t grass_lod);
float tavo_foliage_requested_scale(void);
/* Per game frame: the requested scale becomes the active one. */
void tavo_foliage_begin(void);
/* Whether the active scale changed at this frame's begin. */
bool tavo_foliage_refreshing(void);
/* The far distance the game should use for drawing / shading its grass. */
float tavo_foliage_distance(float near_distance, float far_distance);
float tavo_foliage_shading_distance(float near_distance, float far_distance);
/* Asks the game to select its grass again (while refreshing). */
void tavo_foliage_refresh_selection(uint64_t selection);
/* The pool: part sizes, a slot per owner (not 0), and its release. */
uint64_t tavo_foliage_pool_layout(uint32_t part);
uint64_t tavo_foliage_pool_alloc(uint64_t owner);
void tavo_foliage_pool_free(uint64_t base);
/* The reset row: forgets every slot's owner. */
void tavo_foliage_reset(void);

/* ---- graphics options ---- */

/* Packs the 14 option values (settings order) into the option word. */
void tavo_graphics_publish(const uint32_t *values);
/* The option word last published. */
uint64_t tavo_graphics_options(void);
/* Applies the options to a graphics settings object. */
void tavo_graphics_finish(uint64_t object);
/* Puts the game's own values back while the game rebuilds the object. */
void tavo_graphics_begin(uint64_t object);
/* Drops the object's record (copied over, or gone). */
void tavo_graphics_copy(uint64_t object);
void tavo_graphics_forget(uint64_t object);
/* The reset row: clears the tracked objects. */
void tavo_graphics_reset(void);
/* 1024 or 2048, fixed at the first call. */
uint32_t tavo_shadow_map_size(void);

/* ---- model level of detail ---- */

/* Spreads the intermediate level-of-detail distances of trees and rocks
 * in a model resource by the prop_lod factor; the last distance stays. */
void tavo_prop_lod(uint64_t resource, uint64_t size);

#ifdef __cplusplus
}
#endif
