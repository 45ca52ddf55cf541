#pragma once
/* The in-game options menu and the FPS overlay, drawn with Dear ImGui into
 * the runtime's own frame.
 *
 * Threads: menu_handle_event and menu_apply_window_requests run on the event
 * thread (the process main thread); menu_test_open, menu_fps_tick,
 * menu_render and the vk_imgui_ calls on the presenting thread (the render
 * worker or the guest thread that presents); menu_open_request on a guest
 * thread that polls the pad. Events cross from the event thread to the
 * presenting thread through one 256-slot queue under one mutex; the open
 * flag and the fullscreen request are single words. All are exported by
 * name for the game-code library, as is ImGui's GImGui. */
#include <stdbool.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

union SDL_Event;
struct SDL_Window;

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the menu when it is closed; always releases the game's held input. */
void menu_open_request(void);
/* The event filter of the window loop: true when the menu consumed the
 * event (F1, Esc while open, and every key, text, mouse and gamepad event
 * while open; these are queued for the GUI, at most 256 per frame). */
bool menu_handle_event(const union SDL_Event *event);
/* Applies a pending fullscreen change to the window (which may be null
 * before it exists: the request then stays pending). Returns whether a
 * request was pending. */
bool menu_apply_window_requests(struct SDL_Window *window);
/* The open flag. */
bool menu_is_open(void);
/* Opens the menu without touching the game's input (the present path's
 * TOLVENAR_MENU_AT). */
void menu_test_open(void);
/* Closes it again (TOLVENAR_MENU_CLOSE_AT), for a scripted run that goes on
 * playing after it. */
void menu_test_close(void);
/* Counts one presented frame at SDL_GetTicksNS time now_ns. */
void menu_fps_tick(uint64_t now_ns);
/* Builds one GUI frame and records it into cb, which must be inside the
 * frame's open rendering to a width x height image of the swapchain's
 * format; nothing when the menu is closed and the overlay is off. */
void menu_render(VkCommandBuffer cb, uint32_t width, uint32_t height);

/* Starts ImGui's Vulkan backend on the renderer's device once; true while
 * it runs. Needs a current ImGui context. */
bool vk_imgui_backend_init(void);
/* Stops the backend when it runs (drains the recording queue and waits for
 * the device first). */
void vk_imgui_backend_shutdown(void);
/* An ImGui texture id (a descriptor set) for w x h RGBA8 pixels, rows
 * packed; null for no pixels, a zero size, no backend, or a failed image or
 * view. Uploads on the current submission's upload command buffer; the image
 * lives until the process ends. */
void *vk_imgui_texture_rgba(const void *pixels, uint32_t width, uint32_t height);

#ifdef __cplusplus
}
#endif
