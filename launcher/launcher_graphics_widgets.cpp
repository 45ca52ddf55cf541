/* The Graphics page's combo helpers and the quality-preset controls that
 * the Graphics and Home pages share. */
#include <stdio.h>

#include <imgui.h>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_graphics_internal.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"

namespace {

// An out-of-range preset is shown as Balanced. Choosing Custom (3) goes through
// graphics_apply_preset, which only records the number and keeps every value.
void preset_combo(graphics_view &v, bool en)
{
    const char *items[] = {graphics_text(en, "Balanced", "Equilibrado"), graphics_text(en, "Performance", "Rendimiento"),
                           graphics_text(en, "Potato", "Patata"), graphics_text(en, "Custom", "Personalizado")};
    int preset = v.preset >= 0 && v.preset <= 3 ? v.preset : 0;
    if (graphics_combo(graphics_text(en, "Quality preset", "Perfil de calidad"), &preset, items, 4, 0))
        graphics_apply_preset(v, preset);
}

// Choosing Advanced turns fps from 30 or 60 into 120 at once. The sub-combo therefore appears in
// the same frame.
void fps_combos(graphics_view &v, bool en)
{
    const char *items[] = {graphics_text(en, "30 FPS - steady target", "30 FPS - objetivo estable"), " 60 FPS",
                           graphics_text(en, "Maximum - uncapped, may fluctuate", "Máximo - sin límite, puede fluctuar"),
                           graphics_text(en, "Advanced", "Avanzado")};
    int item = graphics_fps_item(v.fps);
    if (graphics_combo(graphics_text(en, "Frame rate target", "Objetivo de FPS"), &item, items, 4, 0))
        v.fps = graphics_fps_for_item(item, v.fps);
    // The sub-combo appears only while fps maps to the Advanced item.
    if (graphics_fps_item(v.fps) == 3) {
        static const int kAdvanced[] = {120, 144, 165};
        const char *advanced[] = {"120", " 144", " 165"};
        // a indexes kAdvanced, whose order matches the advanced labels: 120, 144, 165.
        int a = graphics_advanced_fps_item(v.fps);
        if (graphics_combo(graphics_text(en, "Advanced FPS (restart)", "FPS avanzados (reiniciar)"), &a, advanced, 3, 0))
            v.fps = kAdvanced[a];
    }
    launcher_ui::wrapped(graphics_text(en,
                                       "Targets depend on hardware. Frame rate changes require restarting the game.",
                                       "El objetivo depende del equipo. Cambiar los FPS requiere reiniciar el juego."));
}

// Drawn only for dynamic resolution. The range line is shown only when a maximum is set; with max
// 0 the output decides the cap.
void dynamic_limits(graphics_view &v, bool en)
{
    if (v.resolution != GRAPHICS_RES_DYNAMIC) return;
    // Shown as the game will use them, whatever the file holds.
    int min_height = 0, max_height = 0;
    graphics_heights_in_use(v, &min_height, &max_height);
    if (max_height != 0)
        ImGui::Text(graphics_text(en, "Internal range: %d-%dp (capped by output)",
                                  "Rango interno: %d-%dp (limitado por la salida)"),
                    min_height, max_height);
    if (!ImGui::CollapsingHeader(graphics_text(en, "Dynamic resolution limits", "Límites de resolución dinamica")))
        return;
    // InputInt steps by 90 and by 100 for the fast step. The values edited are the clamped ones,
    // not the raw stored numbers.
    bool changed = ImGui::InputInt(graphics_text(en, "Minimum height (0: auto)", "Altura mínima (0: auto)"),
                                   &min_height, 90, 100);
    changed |= ImGui::InputInt(graphics_text(en, "Maximum height (0: output)", "Altura máxima (0: salida)"),
                               &max_height, 90, 100);
    // Without an edit nothing is written, so the preset stays as chosen. An edit goes through
    // graphics_dynamic_heights_edited, which clamps the values and switches to Custom.
    if (!changed) return;
    v.dynamic_min_height = min_height;
    v.dynamic_max_height = max_height;
    graphics_dynamic_heights_edited(v);
}

} // namespace

// combo_head draws the label itself and returns the id to pass to BeginCombo, using hidden as
// storage for that id.
bool graphics_begin_combo(const char *label, const char *preview, float width, bool narrow_rule)
{
    char hidden[256];
    const char *id = launcher_ui::combo_head(label, preview, width, narrow_rule, hidden, sizeof hidden);
    return ImGui::BeginCombo(id, preview);
}

// A disabled entry is still drawn with its tooltip, which shows even while disabled, but it never
// reports a choice.
bool graphics_combo_item(const graphics_entry &item, bool selected)
{
    ImGui::BeginDisabled(!item.enabled);
    bool chosen = ImGui::Selectable(item.text, selected);
    ImGui::EndDisabled();
    if (!item.enabled && item.disabled_tip) graphics_tooltip(item.disabled_tip);
    if (selected) ImGui::SetItemDefaultFocus();
    return chosen && item.enabled;
}

// An out-of-range index previews item 0. *index changes only on a click, and true is returned even
// when the clicked item was already shown. PushID keeps entries with equal text apart.
bool graphics_combo(const char *label, int *index, const char *const *items, int count, float width)
{
    const int shown = *index >= 0 && *index < count ? *index : 0;
    bool changed = false;
    if (!graphics_begin_combo(label, items[shown], width)) return false;
    for (int i = 0; i < count; i++) {
        ImGui::PushID(i);
        if (graphics_combo_item({items[i]}, i == shown)) {
            *index = i;
            changed = true;
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
    return changed;
}

void graphics_tooltip(const char *text)
{
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

// The ID scope keeps these widgets' IDs apart from other controls in the same window that share
// their labels.
void quality_preset_widgets(graphics_view &v, bool english)
{
    ImGui::PushID("quality_preset");
    preset_combo(v, english);
    fps_combos(v, english);
    dynamic_limits(v, english);
    ImGui::PopID();
}
