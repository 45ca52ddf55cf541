#pragma once
/* Pieces the page units share: the accent colours and the layout rules of
 * headings, drop-downs and tooltips. */
#include <imgui.h>

namespace launcher_ui {

inline const ImVec4 kHeading(0.3725f, 0.8314f, 0.8706f, 1.0f);
inline const ImVec4 kError(1.0f, 0.4f, 0.4f, 1.0f);
inline const ImVec4 kWarning(1.0f, 0.6f, 0.2f, 1.0f);
inline const ImVec4 kCapture(1.0f, 0.8f, 0.2f, 1.0f);

/* Spacing, the heading in the heading cyan, a separator. */
void section_heading(const char *text);
/* A drop-down width * ui_scale wide. On a page narrower than 600 / 17 times
 * the font size the label goes on a line of its own and the box takes the
 * whole width. True when the choice changed. */
bool combo(const char *label, float width, int *current, const char *const *items, int count);
/* A tooltip while the last item is hovered. */
void tooltip(const char *text);
/* The interface scale. */
float scale(void);

} // namespace launcher_ui
