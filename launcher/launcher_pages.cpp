/* The page table and the layout pieces the pages share. */
#include "launcher/launcher_pages.h"

#include <string>

#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_graphics.h"

namespace {

// Indexed by the page numbers of launcher_shell.h.
void (*const kPages[PAGE_COUNT])(void) = {
    home_page, graphics_page, controls_page, audio_page, mods_page, diagnostics_page,
};

// Below this many font sizes of width a drop-down's label gets its own line.
constexpr float kNarrowFonts = 600.0f / 17.0f;

} // namespace

void launcher_draw_page(int page)
{
    if (page < 0 || page >= PAGE_COUNT) return;
    kPages[page]();
}

namespace launcher_ui {

float scale(void) { return g_launcher.ui_scale; }

void section_heading(const char *text)
{
    ImGui::Spacing();
    ImGui::TextColored(kHeading, "%s", text);
    ImGui::Separator();
}

bool combo(const char *label, float width, int *current, const char *const *items, int count)
{
    std::string hidden = std::string("##") + label;
    const char *id = label;
    if (ImGui::GetContentRegionAvail().x < kNarrowFonts * ImGui::GetFontSize()) {
        ImGui::TextWrapped("%s", label);
        ImGui::SetNextItemWidth(-FLT_MIN);
        id = hidden.c_str();
    } else {
        ImGui::SetNextItemWidth(width * scale());
    }
    const char *shown = *current >= 0 && *current < count ? tr(items[*current]) : "";
    bool changed = false;
    if (ImGui::BeginCombo(id, shown)) {
        for (int i = 0; i < count; i++) {
            ImGui::PushID(i);
            if (ImGui::Selectable(tr(items[i]), i == *current)) {
                changed = i != *current;
                *current = i;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return changed;
}

void tooltip(const char *text)
{
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

} // namespace launcher_ui
