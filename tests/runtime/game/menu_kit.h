#pragma once
// The options menu's GPU test kit: one presented frame with the menu drawn
// into it (lavapipe, SDL's offscreen driver or an Xvfb), SDL events as a
// person makes them, the widgets of the last frame by label (ImGui's item
// hooks) and the texts it drew (the glyph quads of its draw lists), and the
// menu's clock.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "tests/runtime/game/sdl_event_kit.h"

namespace menukit {

struct widget {
    ImGuiID id = 0;
    ImRect rect, clip;
    ImGuiID seed = 0; // the id stack's top when it was added
    ImGuiItemFlags flags = 0;
    ImGuiItemStatusFlags status = 0;
    std::string label;
    bool disabled() const { return (flags & ImGuiItemFlags_Disabled) != 0; }
    bool checked() const { return (status & ImGuiItemStatusFlags_Checked) != 0; }
    // Wholly inside its window's visible area.
    bool shown() const { return clip.Contains(rect); }
};

// One frame at the swapchain's size: begin (cleared to grey, kClearLevel in
// each channel, so that a background's alpha shows), the menu, end (saving
// the picture when a path is given). False when no frame began.
constexpr int kClearLevel = 153;
bool frame(const char *png = nullptr);
// The widgets of the last frame.
const std::vector<widget> &widgets();
// The last widget of the last frame labelled text (or "##" + text, the
// narrow form), by its reported label or by its id (combos report none);
// null when there is none.
const widget *find(const std::string &text);

// Offers an event to the menu; whether it consumed it.
bool send(const SDL_Event &e);

// Scrolls the widget into view (a frame after each step; one more first when
// the last frame has no such widget yet); null when it never shows.
const widget *reveal(const std::string &label);
// Reveals the widget, then moves there, presses and releases, a frame after
// each step. False (with a failure) when there is no such
// widget.
bool click(const std::string &label);
// Opens a combo and clicks one of its items.
bool choose(const std::string &combo, const std::string &item);
// Text into the focused field, a frame after it.
void type(const char *utf8);
// A key pressed and released, a frame after each.
void press(SDL_Scancode code);
// Whether the last frame drew this text (in one run of glyphs).
bool shows(const std::string &text);

// The menu's clock at a fixed time (milliseconds); 0 hands it back to SDL.
void clock_at_ms(uint64_t ms);

} // namespace menukit
