/*
 * Neutral per-frame presentation hooks: the ticks do nothing, the crop covers the whole image, the
 * factor passes through unchanged, and the level name is empty.
 */
#include "runtime/game/present_hooks.h"

extern "C" {

void widescreen_frame_end(uint64_t present) { (void)present; }

float *widescreen_present_crop(uint64_t present, uint64_t unused, float *out)
{
    (void)present;
    (void)unused;
    static const float k_whole[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    for (int i = 0; i < 4; i++) out[i] = k_whole[i];
    return out;
}

float widescreen_set_factor(float factor) { return factor; }
void warp_frame(uint64_t present) { (void)present; }
void reboot_test_frame(uint64_t present) { (void)present; }
void save_editor_frame(void) {}
const char *game_level_name(void) { return ""; }

}  // extern "C"
