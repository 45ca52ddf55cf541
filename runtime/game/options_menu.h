#pragma once
/* The in-game options menu.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
#include <stdbool.h>
#include <stdint.h>

union SDL_Event;
struct SDL_Window;

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes the packed graphics option word. */
void tavo_graphics_publish(const uint32_t *values);
/* Opens the quick menu (asked by the host input's bindings). */
void menu_open_request(void);
/* Offers a window event to the menu; true when the menu took it. */
bool menu_handle_event(const union SDL_Event *event);
/* Applies the window changes the menu asked for (size, full screen). */
void menu_apply_window_requests(struct SDL_Window *window);

#ifdef __cplusplus
}
#endif
