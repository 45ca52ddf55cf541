/* Stand-ins for the game enhancements and the options menu until each lands:
 * party switching, pacing, graphics patches, keyboard icons, randomiser seeds,
 * the menu and the present's game hooks. Each later unit deletes its entry
 * here when it lands. */
#include <cstddef>

#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/kbicons.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/party.h"
#include "runtime/game/present_hooks.h"
#include "runtime/game/texpatch.h"

extern "C" {

/* Party switching and the quick menu: nothing to switch to or open yet. */
void party_switch_request(int32_t direction) { (void)direction; }
void party_art_request(int32_t slot) { (void)slot; }
void party_game_tick(struct guest_cpu *cpu, uint64_t present)
{
    (void)cpu;
    (void)present;
}
uint64_t party_macro_buttons(void) { return 0; }
bool party_camera_direct(uint64_t present)
{
    (void)present;
    return false;
}

/* Frame pacing: until the cutscene mode exists, the presentation rate is
 * the frame-rate setting. */
int32_t tavo_present_fps(void) { return (int32_t)g_settings.fps; }
/* No cutscene is ever told apart before the cutscene mode exists. */
bool tavo_cutscene_30(void) { return false; }

/* Graphics patches: nothing to configure before they exist. */
void tavo_foliage_configure(uint32_t grass_lod) { (void)grass_lod; }
void tavo_graphics_publish(const uint32_t *values) { (void)values; }

/* Game hooks: no level names. */
const char *game_level_name(void) { return ""; }

/* Randomiser seeds: none, so the default save folder and no seed overlay. */
const char *rando_seed_dir(void) { return nullptr; }

/* Keyboard icons: no layout file is recognised until they are drawn. */
bool kbicons_wanted(const char *host_path)
{
    (void)host_path;
    return false;
}
bool kbicons_init(void) { return true; }
void *kbicons_make(const char *host_path, uint64_t *size)
{
    (void)host_path;
    *size = 0;
    return nullptr;
}

/* Options menu: takes no events, asks for no window changes, and has
 * nothing to open, count or draw yet. */
void menu_open_request(void) {}
bool menu_handle_event(const union SDL_Event *event)
{
    (void)event;
    return false;
}
void menu_apply_window_requests(struct SDL_Window *window) { (void)window; }
void menu_test_open(void) {}
void menu_fps_tick(uint64_t now_ns) { (void)now_ns; }
void menu_render(VkCommandBuffer cb, uint32_t width, uint32_t height)
{
    (void)cb;
    (void)width;
    (void)height;
}

/* The present's game hooks: the whole image, the factor unchanged, nothing
 * per frame. */
void widescreen_frame_end(uint64_t present) { (void)present; }
float *widescreen_present_crop(uint64_t present, uint64_t unused, float *out)
{
    (void)present;
    (void)unused;
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 1.0f;
    out[3] = 1.0f;
    return out;
}
double widescreen_set_factor(double factor) { return factor; }
void warp_frame(uint64_t present) { (void)present; }
void reboot_test_frame(uint64_t present) { (void)present; }
void save_editor_frame(void) {}

}  // extern "C"
