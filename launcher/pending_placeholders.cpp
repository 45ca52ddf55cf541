/*
 * Minimal forms of the Graphics page's entry points: the poll and the view functions do nothing or
 * return a default view, and the page draws only its heading.
 */
#include "launcher/pending_placeholders.h"

#include <imgui.h>

#include "launcher/launcher_shell.h"

void fsr4_prep_poll(void) {}

graphics_view graphics_view_load(const launcher_settings &) { return graphics_view{}; }
void quality_preset_widgets(graphics_view &, bool) {}
void graphics_view_store(const graphics_view &, launcher_settings &) {}

const vk_adapter_info *effective_adapter(const launcher_settings &s, const gpu_probe_state &probe)
{
    vk_gpu_request req;
    vk_gpu_request_make(nullptr, s.gpu_index, s.gpu_uuid, &req);
    int fell_back = 0;
    // With no probed list the index is -1 and the result null; whether the choice fell back is not
    // used.
    int at = probe.list ? vk_gpu_select(probe.list, probe.count, &req, &fell_back) : -1;
    return at < 0 ? nullptr : &probe.list[at];
}

void graphics_page(void)
{
    ImGui::TextColored(ImVec4(0.3725f, 0.8314f, 0.8706f, 1.0f), "%s", launcher_page_name(PAGE_GRAPHICS));
}
