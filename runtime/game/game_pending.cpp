/* Stand-ins for the game enhancements and the options menu until each lands:
 * texture patches, keyboard icons, the menu and the present's game hooks.
 * Each later unit deletes its entry here when it lands. */
#include <cstddef>

#include "runtime/core/settings.h"
#include "runtime/game/kbicons.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/present_hooks.h"
#include "runtime/game/texpatch.h"

extern "C" {

/* Texture patches and game hooks: no known textures, no level names. */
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
const char *game_level_name(void) { return ""; }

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
