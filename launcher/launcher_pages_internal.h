#pragma once
/* Pieces the page units share: the accent colours and the layout rules of
 * headings, drop-downs, wrapped texts and tooltips. */
#include <stddef.h>

#include <imgui.h>

#include <string>

namespace launcher_ui {

inline const ImVec4 kHeading(0.3725f, 0.8314f, 0.8706f, 1.0f);
inline const ImVec4 kError(1.0f, 0.4f, 0.4f, 1.0f);
inline const ImVec4 kWarning(1.0f, 0.6f, 0.2f, 1.0f);
inline const ImVec4 kCapture(1.0f, 0.8f, 0.2f, 1.0f);
/* Texts that start at the left edge of an area or a table column begin this
 * far in (times the UI scale): the glyphs of some letters reach left of
 * where their text starts, past the edge that clips them. */
constexpr float kGlyphIndent = 3.0f;

/* Spacing, the heading in the heading cyan, a separator. */
void section_heading(const char *text);
/* Lays out a drop-down about to be drawn: its label, and its width, width *
 * ui_scale (0: the page's item width) widened until preview shows whole.
 * With narrow_rule, on a page narrower than 600 / 17 times the font size the
 * label goes on a line of its own above a box of the whole width; any label
 * that would not fit beside its box goes above it too. Returns the id to
 * open the box with: the label, or in hidden (size bytes) the label behind
 * "##" when the label is drawn above. */
const char *combo_head(const char *label, const char *preview, float width, bool narrow_rule, char *hidden,
                       size_t size);
/* A drop-down over items (Spanish, shown through tr) laid out by combo_head
 * with the narrow rule. True when the choice changed. */
bool combo(const char *label, float width, int *current, const char *const *items, int count);
/* A tooltip while the last item is hovered. */
void tooltip(const char *text);
/* The interface scale. */
float scale(void);

/* A text broken into lines for a width in the current font: the text with a
 * line break at each point where it wraps, and the size it takes. Worked out
 * once per text, width, font and language, then kept (launcher_wrap.cpp). */
struct text_layout {
    std::string lines;
    ImVec2 size;
};
const text_layout &lay_out(const char *text, float width);
/* Text wrapped at the right edge of the content region, as ImGui's wrapped
 * text, in the text colour, the disabled colour or another colour. */
void wrapped(const char *text);
void wrapped_disabled(const char *text);
void wrapped_colored(const ImVec4 &colour, const char *text);

} // namespace launcher_ui
