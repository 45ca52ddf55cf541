/*
 * Every hook is a neutral stub: the seed hooks report no seed and no RomFS override, the
 * widescreen, mirror and cursor checks answer false with a stretch of 1, the rest do nothing, and
 * only tavo_scene_aspect does work, passing to vk_scene_aspect.
 */
#include "runtime/game/game_hooks.h"

#include "runtime/nvn/vulkan/frame/vk_present.h"

extern "C" {

void rando_init(void) {}
const char *rando_seed_dir(void) { return nullptr; }
int32_t rando_word(void) { return 0; }
bool rando_romfs_override(void) { return false; }
void rando_boot(void) {}
void rando_select(void) {}

bool widescreen_allowed(void) { return false; }
void widescreen_backdrop_seen(void) {}
float widescreen_effect_stretch(void) { return 1.0f; }
void widescreen_scene_ubo(void) {}

bool mirror_draw(void) { return false; }
bool pets_hide_item_cursor(void) { return false; }
void escape_bottle_tint(void) {}

float tavo_scene_aspect(float aspect, uint32_t slot) { return vk_scene_aspect(aspect, slot); }

}  // extern "C"
