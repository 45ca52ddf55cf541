#pragma once
/* Game hooks that only the game-code library binds (by name), and the seed
 * folder the file system asks about. In this system every one is neutral:
 * no seed, no widescreen work, nothing mirrored or hidden. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void rando_init(void);
/* The seed folder, or null: null keeps the default save folder and lays no
 * seed files over the RomFS. Always null here. */
const char *rando_seed_dir(void);
int32_t rando_word(void);
/* Whether seed files replace RomFS files. Always false here. */
bool rando_romfs_override(void);
void rando_boot(void);
void rando_select(void);

bool widescreen_allowed(void);
void widescreen_backdrop_seen(void);
float widescreen_effect_stretch(void);
void widescreen_scene_ubo(void);

bool mirror_draw(void);
bool pets_hide_item_cursor(void);
void escape_bottle_tint(void);

/* The camera hook: forwards to vk_scene_aspect. */
float tavo_scene_aspect(float aspect, uint32_t slot);

#ifdef __cplusplus
}
#endif
