#pragma once
/* What the menu's units share (the host, the backend glue and the options
 * window's tabs), and the seams their tests and benchmarks use. */
#include <SDL3/SDL_events.h>
#include <imgui.h>
#include <stddef.h>
#include <stdint.h>

struct ImGui_ImplVulkan_InitInfo;

/* ---- the host (menu_host.cpp) ---- */

constexpr int kMenuQueueSlots = 256;
/* Room for a text-input event's text, terminator included. */
constexpr size_t kMenuTextBytes = 32;

/* One queued event. SDL owns a text-input event's text only until its next
 * poll, and its window calls belong to the event thread, so what the
 * presenting thread needs of both is copied here when the event is queued. */
struct menu_slot {
    SDL_Event event;
    char text[kMenuTextBytes];  /* cut at a UTF-8 character boundary */
    int32_t window_w, window_h; /* the event's window then; 0 when it had none */
};
static_assert(sizeof(SDL_Event) == 128, "one queue slot holds one whole SDL event");

/* Clears the open flag without touching the game's input. */
void menu_close(void);
/* Raises the fullscreen request that menu_apply_window_requests applies. */
void menu_request_fullscreen(void);
/* How many leading bytes of text fit in room bytes with a terminator,
 * never splitting a UTF-8 character. */
size_t menu_utf8_fit(const char *text, size_t room);
/* The GUI key of an SDL scancode or gamepad button; ImGuiKey_None when the
 * menu maps none. */
ImGuiKey menu_key_for_scancode(int scancode);
ImGuiKey menu_key_for_button(int button);

/* The published FPS pair (0, 0 until the first publication). */
struct menu_fps_pair {
    double fps, ms;
};
menu_fps_pair menu_fps_published(void);
/* The overlay's line for a published pair. */
void menu_fps_text(const menu_fps_pair &pair, char *out, size_t size);

/* The menu's clock in nanoseconds (SDL_GetTicksNS); tests put their own in
 * (null restores SDL's). The frame step, the exit confirmation, the memory
 * budget cache and the backend's retry all read it. */
using menu_clock_fn = uint64_t (*)(void);
void menu_clock_set(menu_clock_fn fn);
uint64_t menu_now_ns(void);

/* How the fullscreen switch reaches the window (SDL_SetWindowFullscreen);
 * tests record the call instead. Null restores SDL's. */
using menu_fullscreen_fn = bool (*)(SDL_Window *window, bool fullscreen);
void menu_fullscreen_set_fn(menu_fullscreen_fn fn);

/* The GUI context, null until a frame has had something to draw (and after
 * a failed backend start). */
ImGuiContext *menu_context(void);

/* ---- the backend glue (menu_backend.cpp) ---- */

/* How the backend is started (ImGui_ImplVulkan_Init); tests put a refusing
 * one in. Null restores ImGui's. */
using menu_backend_start_fn = bool (*)(ImGui_ImplVulkan_InitInfo *info);
void menu_backend_start_set(menu_backend_start_fn fn);
bool menu_backend_running(void);

/* ---- the options window (options_window.cpp and the tabs) ---- */

/* The window, between the GUI's NewFrame and Render. */
void options_window(void);

/* Texts. A control either holds both of its texts (menu_pick: English
 * unless launcher_lang is 0) or its Spanish text only (menu_tr: replaced by
 * its English partner from the pair table when launcher_lang is 1; a text
 * without a partner stays as it is). */
struct menu_text {
    const char *en, *es;
};
const char *menu_pick(const menu_text &t);
const char *menu_tr(const char *es);

/* The label for a combo in the window's current width: in a narrow window
 * the text stands wrapped on a line of its own, the control takes the full
 * width and gets the hidden label "##" + text (formatted into buf). */
constexpr size_t kMenuLabelBytes = 512;
const char *menu_narrow(const char *label, char (&buf)[kMenuLabelBytes]);

/* Combos over tables of item texts whose shown item is given; true with
 * *chosen when the user chose an item (the same one included). The _pick
 * form holds both texts (narrow: as menu_narrow), the _tr form looks its
 * label and items up and is always narrow-aware. */
constexpr int kMenuComboItems = 8;
bool menu_combo(const char *label, int shown, const char *const *items, int count, int *chosen);
bool menu_combo_pick(const menu_text &label, const menu_text *items, int count, int shown, int *chosen,
                     bool narrow);
bool menu_combo_tr(const char *label_es, const char *const *items_es, int count, int shown, int *chosen);
/* A checkbox on a byte of the settings (inverted: the byte holds 1 for off);
 * true when the user changed it. */
bool menu_check(const char *label, uint8_t *field, bool inverted);

/* The fields a quality preset sets, as the window compares them. */
struct menu_preset_fields {
    uint32_t gpu_preset, resolution, upscaler;
    int32_t antialias;
    uint32_t dynamic_min_height;
    int32_t dynamic_max_height;
    uint8_t upscaler_auto, depth_of_field, game_blur, frame_gen;
    uint32_t upscale_quality;
    int32_t cutscenes;
    uint32_t effects_off;
};
menu_preset_fields menu_preset_take(void);
/* Sets a quality preset's fields (0 Balanced, 1 Performance, 2 Potato). */
void menu_preset_apply(uint32_t preset);

/* The tabs. The graphics tab takes the preset snapshot again after its
 * preset, frame-rate and dynamic-resolution controls. */
void options_graphics_tab(menu_preset_fields *preset_snapshot);
void options_gpu_tab(void);
void options_audio_tab(void);
void options_controls_tab(void);
