/* The page table and the layout pieces the pages share. */
#include "launcher/launcher_pages.h"

#include <stdio.h>

#include <algorithm>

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

const char *combo_head(const char *label, const char *preview, float width, bool narrow_rule, char *hidden,
                       size_t size)
{
    const ImGuiStyle &style = ImGui::GetStyle();
    const float avail = ImGui::GetContentRegionAvail().x;
    float box = -FLT_MIN;
    if (!narrow_rule || avail >= kNarrowFonts * ImGui::GetFontSize()) {
        // The widths were chosen for a narrower font than this platform's:
        // the box grows until its choice shows whole. (Text widths come from
        // the kept layouts, not measured anew each frame.)
        const float fit = lay_out(preview, FLT_MAX).size.x + 2.0f * style.FramePadding.x + ImGui::GetFrameHeight();
        box = std::max(width > 0 ? width * scale() : ImGui::CalcItemWidth(), fit);
        if (box + style.ItemInnerSpacing.x + lay_out(label, FLT_MAX).size.x <= avail) {
            ImGui::SetNextItemWidth(box);
            return label;
        }
        // Box and label side by side would run past the page.
        box = std::min(box, avail);
    }
    // The label goes on a line of its own above the box.
    wrapped(label);
    ImGui::SetNextItemWidth(box);
    snprintf(hidden, size, "##%s", label);
    return hidden;
}

bool combo(const char *label, float width, int *current, const char *const *items, int count)
{
    const char *shown = *current >= 0 && *current < count ? tr(items[*current]) : "";
    char hidden[256];
    const char *id = combo_head(label, shown, width, true, hidden, sizeof hidden);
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
