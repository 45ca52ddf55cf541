/* Mods: one switch per RomFS mod found in mods/ (icon packs follow the
 * button icon setting instead). The folder is listed on the first visit and
 * on "Refresh list" only, never per frame. */
#include <sys/stat.h>

#include <vector>

#include "launcher/launcher_mods.h"
#include "launcher/launcher_open.h"
#include "launcher/launcher_pages.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"

namespace {

const char kExplanation[] =
    "Cada mod va en su propia carpeta dentro de mods, con una carpeta romfs que sigue la estructura de archivos "
    "del juego (la misma que usan otros emuladores de consola). Sus archivos sustituyen o "
    "a\xc3\xb1" "aden archivos del juego. Los mods se aplican en orden alfab\xc3\xa9tico; si dos cambian el mismo "
    "archivo, gana el \xc3\xbaltimo. Los mods de c\xc3\xb3" "digo (exefs, .pchtxt y parches IPS) no funcionan en "
    "esta versi\xc3\xb3n recompilada.";

void mod_switches()
{
    LauncherState &st = g_launcher;
    std::vector<size_t> shown;
    for (size_t i = 0; i < st.mods.size(); i++)
        if (st.mods[i].present && !is_icon_pack_mod(st.mods[i])) shown.push_back(i);
    if (shown.empty()) {
        ImGui::TextDisabled("%s", tr("No hay mods instalados."));
        return;
    }
    // Hundreds of mods: only the visible rows are submitted.
    ImGuiListClipper clipper;
    clipper.Begin((int)shown.size());
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; row++) {
            mod_entry &m = st.mods[shown[row]];
            ImGui::PushID((int)shown[row]);
            // The name is drawn as text: as a label, "##" in it would end what shows.
            bool toggled = ImGui::Checkbox("##enabled", &m.enabled);
            ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
            ImGui::TextUnformatted(m.name.c_str());
            if (ImGui::IsItemClicked()) {
                m.enabled = !m.enabled;
                toggled = true;
            }
            if (toggled) st.mods_dirty = true;
            ImGui::PopID();
        }
    }
}

} // namespace

void mods_page(void)
{
    LauncherState &st = g_launcher;
    if (!st.mods_scanned) {
        scan_mods();
        st.mods_scanned = true;
    }
    launcher_ui::wrapped(tr(kExplanation));
    if (ImGui::Button(tr("Abrir carpeta de mods"))) {
        const std::string folder = root_path("mods");
        // The opener reports a folder that could not be made.
        mkdir(folder.c_str(), 0755);
        launcher_open_folder(folder);
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Actualizar lista"))) scan_mods();
    ImGui::Separator();
    mod_switches();
}
