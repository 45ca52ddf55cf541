#pragma once
/* The in-game options menu.
 * Declared ahead of the unit; the body stands in
 * runtime/game/game_pending.cpp until it lands. */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

union SDL_Event;
struct SDL_Window;

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the quick menu (asked by the host input's bindings). */
void menu_open_request(void);
/* Offers a window event to the menu; true when the menu took it. */
bool menu_handle_event(const union SDL_Event *event);
/* Applies the window changes the menu asked for (size, full screen). */
void menu_apply_window_requests(struct SDL_Window *window);
/* The menu's share of the frame: the test switch that opens it, the FPS
 * meter's tick and the drawing inside the frame's open rendering. */
void menu_test_open(void);
void menu_fps_tick(uint64_t now_ns);
void menu_render(VkCommandBuffer cb, uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif
