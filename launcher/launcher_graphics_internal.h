#pragma once
/* Drawing helpers of the Graphics page's units: combos that follow the
 * page's narrow-layout rule, and items that may be disabled. */

struct graphics_entry {
    const char *text;
    bool enabled = true;
    const char *disabled_tip = nullptr;   /* tooltip while hovered and disabled */
};

/* A combo laid out by launcher_ui::combo_head: below 600/17 font sizes of
 * width (with narrow_rule) the label is drawn as wrapped text above a
 * full-width control. width 0 keeps the page's item width; other widths are
 * in unscaled pixels; either grows to show the preview whole. True while the
 * list is open (then end it with ImGui::EndCombo). */
bool graphics_begin_combo(const char *label, const char *preview, float width, bool narrow_rule = true);
/* One item; true when it was chosen. */
bool graphics_combo_item(const graphics_entry &item, bool selected);
/* A plain combo on *index over count items; true when an item was chosen
 * (also the one already shown). */
bool graphics_combo(const char *label, int *index, const char *const *items, int count, float width);
/* Tooltip on the last item while hovered (also when disabled). */
void graphics_tooltip(const char *text);
/* Either of a fixed pair. */
inline const char *graphics_text(bool english, const char *en, const char *es) { return english ? en : es; }
