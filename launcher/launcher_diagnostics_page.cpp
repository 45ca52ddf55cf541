/* Diagnostics: the report archive, the editor of tavo_env.ini and the
 * probed adapters. Rows with an invalid name stay in the editor (the user is
 * typing them) and are left out when the file is written. */
#include <string.h>

#include "launcher/launcher_pages.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_report.h"
#include "launcher/launcher_shell.h"
#include "shared/vk_probe.h"

namespace {

// The adapter line divides max_storage_buffer_range by this with integer division; for example,
// 134217728 bytes shows as 128 MiB.
constexpr uint32_t kMiB = 1048576;

// Blanks cannot be part of a variable's name: refused as they are typed.
int refuse_blanks(ImGuiInputTextCallbackData *data)
{
    // A non-zero return from a CallbackCharFilter discards the typed character.
    ImWchar c = data->EventChar;
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void report_block()
{
    if (ImGui::Button(tr("Crear reporte"))) create_report();
    launcher_ui::wrapped(tr("Incluye configuraci\xc3\xb3n y registros; excluye partidas y archivos del juego."));
}

// One row's fields; true when its "Remove" was clicked.
bool env_row(env_entry &e, bool focus)
{
    // The name is filtered against blanks; the value is free text. Both are bounded by their char
    // arrays. Focus is requested just before the name field, so a newly added row gets the
    // keyboard.
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (focus) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##name", e.name, sizeof e.name, ImGuiInputTextFlags_CallbackCharFilter, refuse_blanks);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##value", e.value, sizeof e.value);
    ImGui::TableSetColumnIndex(2);
    return ImGui::Button(tr("Quitar"));
}

// At most LAUNCHER_ENV_MAX rows are listed even if env_count is larger. A Remove click is applied
// only after EndTable, so the array is not shifted while rows are drawn. Only the first clicked
// row of a frame is removed.
void env_table()
{
    LauncherState &st = g_launcher;
    launcher_settings &s = st.settings;
    if (s.env_count <= 0) {
        ImGui::TextDisabled("%s", tr("No hay variables de entorno."));
        return;
    }
    int remove = -1;
    if (ImGui::BeginTable("env_vars", 3, ImGuiTableFlags_BordersInnerH)) {
        ImGui::TableSetupColumn(tr("Nombre"), ImGuiTableColumnFlags_WidthStretch, 0.36f);
        ImGui::TableSetupColumn(tr("Valor"), ImGuiTableColumnFlags_WidthStretch, 0.64f);
        ImGui::TableSetupColumn("##remove", ImGuiTableColumnFlags_WidthFixed, 88.0f * launcher_ui::scale());
        ImGui::TableHeadersRow();
        const int rows = s.env_count < LAUNCHER_ENV_MAX ? s.env_count : LAUNCHER_ENV_MAX;
        ImGuiListClipper clipper;
        clipper.Begin(rows);
        // The row to focus is submitted even when it is scrolled out of view.
        if (st.env_focus >= 0 && st.env_focus < rows) clipper.IncludeItemByIndex(st.env_focus);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
                ImGui::PushID(i);
                if (env_row(s.env_entries[i], st.env_focus == i) && remove < 0) remove = i;
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }
    // env_focus is a one-frame request: it is cleared whether or not that row was drawn.
    st.env_focus = -1;
    if (remove >= 0) env_remove_row(s, remove);
}

// Add is disabled at the cap. Because env_add_row reuses the first row with an empty name,
// pressing Add twice without typing focuses the same row.
void env_block()
{
    LauncherState &st = g_launcher;
    launcher_settings &s = st.settings;
    launcher_ui::section_heading(tr("Variables de entorno"));
    launcher_ui::wrapped(tr("Se pasan al juego al iniciar. Ejemplo: TAVO_RSC_PIXEL=1 (se aplica la pr\xc3\xb3xima "
                            "vez que pulses JUGAR)."));
    ImGui::TextDisabled("%s", tr("Se guardan en tavo_env.ini (tambi\xc3\xa9n puedes editarlas ah\xc3\xad)."));
    ImGui::BeginDisabled(s.env_count >= LAUNCHER_ENV_MAX);
    if (ImGui::Button(tr("A\xc3\xb1" "adir variable"))) st.env_focus = env_add_row(s);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("%d / %d", s.env_count, LAUNCHER_ENV_MAX);
    env_table();
    // Empty names do not count here; only a typed name that fails env_name_valid shows the error.
    if (env_has_invalid_name(s))
        ImGui::TextColored(launcher_ui::kError, "%s",
                           tr("Nombre no v\xc3\xa1lido: usa letras, n\xc3\xbameros y _ (sin empezar por un "
                              "n\xc3\xbamero)."));
}

void adapters_block()
{
    gpu_probe();
    launcher_ui::section_heading(pick("Adapter diagnostics", "Diagn\xc3\xb3stico del adaptador"));
    // A probe that failed as a whole lists nothing: its reason is the section.
    if (g_gpu_probe.error[0]) launcher_ui::wrapped(g_gpu_probe.error);
    // The count is trusted only while list is non-null.
    for (uint32_t i = 0; g_gpu_probe.list && i < g_gpu_probe.count; i++) {
        const vk_adapter_info &a = g_gpu_probe.list[i];
        ImGui::PushID((int)i);
        launcher_ui::wrapped(a.name);
        launcher_ui::wrapped(a.status);
        ImGui::Text("Vulkan %u.%u | driver %u | max buffer %u MiB", VK_API_VERSION_MAJOR(a.api),
                    VK_API_VERSION_MINOR(a.api), a.driver, a.max_storage_buffer_range / kMiB);
        ImGui::Separator();
        ImGui::PopID();
    }
    launcher_ui::wrapped(pick("Gameplay compatibility is verified per GPU and driver. Capability detection alone "
                              "is not certification.",
                              "La compatibilidad jugable se comprueba por GPU y controlador. Detectar "
                              "capacidades no certifica el juego."));
    launcher_ui::wrapped(pick("Frame metrics: start using Play Pellum (performance metrics).sh. Reports "
                              "distinguish native FPS, GPU work and waits.",
                              "Metricas: inicia con Play Pellum (performance metrics).sh. El informe distingue "
                              "FPS nativos, trabajo GPU y esperas."));
}

} // namespace

// Returns the row to focus: the first row with an empty name if any, else a new zeroed row at the
// end. Returns -1 when neither exists because the table is full.
int env_add_row(launcher_settings &s)
{
    for (int i = 0; i < s.env_count && i < LAUNCHER_ENV_MAX; i++)
        if (!s.env_entries[i].name[0]) return i;
    if (s.env_count >= LAUNCHER_ENV_MAX) return -1;
    s.env_entries[s.env_count] = env_entry{};
    return s.env_count++;
}

// Shifts later rows down to keep their order, and ignores out-of-range indices. For example, with
// 3 rows, removing 0 moves rows 1 and 2 to 0 and 1, and the count becomes 2.
void env_remove_row(launcher_settings &s, int i)
{
    if (i < 0 || i >= s.env_count || i >= LAUNCHER_ENV_MAX) return;
    for (int j = i; j + 1 < s.env_count && j + 1 < LAUNCHER_ENV_MAX; j++) s.env_entries[j] = s.env_entries[j + 1];
    s.env_count--;
}

bool env_has_invalid_name(const launcher_settings &s)
{
    for (int i = 0; i < s.env_count && i < LAUNCHER_ENV_MAX; i++)
        if (s.env_entries[i].name[0] && !env_name_valid(s.env_entries[i].name)) return true;
    return false;
}

void diagnostics_page(void)
{
    report_block();
    env_block();
    adapters_block();
}
