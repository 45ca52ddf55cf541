/* Stand-ins for the game enhancements and the options menu until each lands:
 * party switching, pacing, graphics patches, texture patches and the menu.
 * Each later unit deletes its entry here when it lands. */
#include <cstddef>

#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/party.h"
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

/* Texture patches: no known textures. */
int32_t texpatch_identify(struct nvn_texture *texture)
{
    (void)texture;
    return -1;
}
int32_t texpatch_generation(void) { return 0; }
void texpatch_apply(int32_t index, uint32_t level, uint8_t *data, uint32_t width, uint32_t height,
                    uint32_t row_bytes)
{
    (void)index;
    (void)level;
    (void)data;
    (void)width;
    (void)height;
    (void)row_bytes;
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

}  // extern "C"
