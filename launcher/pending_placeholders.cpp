#include "launcher/pending_placeholders.h"

#include <imgui.h>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_shell.h"

void mods_scan(void) {}

void launcher_draw_page(int page)
{
    if (page < 0 || page >= PAGE_COUNT) return;
    if (page == PAGE_GRAPHICS) {
        graphics_page();
        return;
    }
    ImGui::TextColored(ImVec4(0.3725f, 0.8314f, 0.8706f, 1.0f), "%s", launcher_page_name(page));
}
