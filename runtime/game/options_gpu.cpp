/* The options window's GPU and Vulkan tab (the active adapter, its memory
 * and the allocator's budgets, the adapter and route choices for the next
 * start, the compatibility switches), and the audio and controls tabs. The
 * allocator's budgets are asked for at most every half second. */
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/game/menu_internal.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"

namespace {

// Bytes in one MiB; heap sizes, budgets and usage are divided by it before being printed with
// %.0f.
constexpr double kMiB = 1048576.0;
// The budgets are refreshed only when more than this many nanoseconds have passed, so at exactly
// 500,000,000 ns after the last refresh they are asked for again.
constexpr uint64_t kBudgetRefreshNs = 499999999ull;
// Serves both as a row of the vendor table and as the test for the AMD integrated note in the tab.
constexpr uint32_t kVendorAmd = 0x1002;

struct vendor_row {
    uint32_t id;
    const char *word;
};
// Searched from the front by vendor_word; an id not listed gives "Unknown".
const vendor_row kVendors[] = {{kVendorAmd, "AMD"}, {0x10DE, "NVIDIA"}, {0x8086, "Intel"}};

const char *vendor_word(uint32_t id)
{
    for (const vendor_row &v : kVendors)
        if (v.id == id) return v.word;
    return "Unknown";
}

// The allocator's budgets per heap and when they were last asked for.
struct budget_cache {
    // Indexed by heap index; only the first memoryHeapCount entries are read.
    VmaBudget heaps[VK_MAX_MEMORY_HEAPS];
    // Zero is kept for "never", which is why a refresh never stores 0.
    uint64_t refreshed_ns; // 0 = never
};
// Lives at file scope, so the cached budgets stay from frame to frame and are shown between
// refreshes.
budget_cache g_budgets;

// Any nonzero launcher_lang counts as English for the format strings this file chooses itself.
bool english() { return g_settings.launcher_lang != 0; }

// A heap counts as local only when it is device-local and none of its memory types is
// host-visible. For example, a device-local heap that also has a host-visible memory type is added
// to the shared total.
bool heap_local(uint32_t heap)
{
    const VkPhysicalDeviceMemoryProperties &m = g_vk.mem_props;
    if (!(m.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) return false;
    for (uint32_t t = 0; t < m.memoryTypeCount; t++)
        if (m.memoryTypes[t].heapIndex == heap && (m.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
            return false;
    return true;
}

// Describes the running adapter from g_vk, then splits the total heap size into local and shared
// by heap_local.
void adapter_lines()
{
    const VkPhysicalDeviceProperties &p = g_vk.props;
    ImGui::SeparatorText(menu_tr("Adaptador Vulkan activo"));
    ImGui::TextWrapped("%s", p.deviceName);
    ImGui::Text("%s | vendor 0x%04x | device 0x%04x", vendor_word(p.vendorID), p.vendorID, p.deviceID);
    // driverVersion is printed as the raw number, not split into fields.
    ImGui::TextWrapped("Driver %u: %s (%s)", p.driverVersion, g_vk.driver_props.driverName,
                       g_vk.driver_props.driverInfo);
    ImGui::Text("Vulkan %u.%u.%u | adapter index %u", VK_API_VERSION_MAJOR(p.apiVersion),
                VK_API_VERSION_MINOR(p.apiVersion), VK_API_VERSION_PATCH(p.apiVersion), g_vk.adapter_index);
    double local = 0, shared = 0;
    for (uint32_t h = 0; h < g_vk.mem_props.memoryHeapCount; h++)
        (heap_local(h) ? local : shared) += (double)g_vk.mem_props.memoryHeaps[h].size;
    ImGui::Text("%s: %.0f MiB", menu_tr("Memoria local reportada"), local / kMiB);
    ImGui::Text("%s: %.0f MiB", menu_tr("Memoria compartida / no local"), shared / kMiB);
}

void budget_lines()
{
    // Without an allocator there are no budgets, so the whole section is left out.
    if (!g_vk.vma) return;
    const uint64_t now = menu_now_ns();
    // For example, after a refresh at 1,000,000,000 ns, a frame at 1,400,000,000 shows the cached
    // figures, and one at 1,500,000,000 asks again.
    if (g_budgets.refreshed_ns == 0 || now - g_budgets.refreshed_ns > kBudgetRefreshNs) {
        vmaGetHeapBudgets(g_vk.vma, g_budgets.heaps);
        // A clock reading of 0 is stored as 1, so that 0 keeps meaning "never" and the next frame
        // does not refresh regardless of the time.
        g_budgets.refreshed_ns = now ? now : 1;
    }
    ImGui::SeparatorText(menu_tr("Presupuesto de memoria (VMA / controlador)"));
    for (uint32_t j = 0; j < g_vk.mem_props.memoryHeapCount; j++) {
        const VmaBudget &b = g_budgets.heaps[j];
        // The allocator's own block bytes in this heap, shown as the game's share next to the
        // driver's figures.
        const double ours = (double)b.statistics.blockBytes / kMiB;
        // A zero budget gets only a text line, which also keeps the bar's division from dividing
        // by zero.
        if (b.budget == 0) {
            ImGui::Text(menu_tr("Heap %u: presupuesto no disponible | Pellum: %.0f MiB"), j, ours);
            continue;
        }
        // The label looks only at the device-local flag, unlike heap_local, so a heap can read
        // "(local)" here and still count as shared above.
        const bool device_local = g_vk.mem_props.memoryHeaps[j].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
        ImGui::Text("Heap %u%s: %.0f / %.0f MiB | Pellum: %.0f MiB", j, device_local ? " (local)" : " (host)",
                    (double)b.usage / kMiB, (double)b.budget / kMiB, ours);
        // The fraction is capped at 1: usage 3000 MiB of a 2000 MiB budget gives 1.5, drawn as a
        // full bar. Width -1 fills the row, and the empty overlay hides the percentage.
        ImGui::ProgressBar(std::fmin(1.0f, (float)((double)b.usage / (double)b.budget)), ImVec2(-1.0f, 0.0f), "");
    }
}

// Returns the first listed adapter that match accepts, or null when there is no list or no adapter
// matches. The predicates have no captures so they can be passed as function pointers, which is
// why they read g_settings directly.
const vk_adapter_info *adapter_where(bool (*match)(const vk_adapter_info &))
{
    for (uint32_t i = 0; g_vk_adapters && i < g_vk_adapter_count; i++)
        if (match(g_vk_adapters[i])) return &g_vk_adapters[i];
    return nullptr;
}

// A stored UUID takes priority over the index. The index is looked at only when the UUID is empty,
// and a negative index means automatic.
const char *adapter_preview()
{
    const settings_block &s = g_settings;
    if (s.gpu_uuid[0]) {
        const vk_adapter_info *a =
            adapter_where([](const vk_adapter_info &x) { return std::strcmp(x.uuid, g_settings.gpu_uuid) == 0; });
        return a ? a->name : menu_pick({"Unavailable adapter", "Adaptador no disponible"});
    }
    if (s.gpu_index < 0) return menu_pick({"Automatic", "Automático"});
    const vk_adapter_info *a =
        adapter_where([](const vk_adapter_info &x) { return (int32_t)x.index == g_settings.gpu_index; });
    // An index that no listed adapter has is shown as the legacy index.
    return a ? a->name : menu_pick({"Legacy GPU index", "Índice GPU anterior"});
}

// Device types other than discrete and integrated are shown only as "Vulkan".
const char *type_word(uint32_t type)
{
    if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return menu_pick({"dedicated", "dedicada"});
    if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) return menu_pick({"integrated", "integrada"});
    return "Vulkan";
}

void adapter_combo()
{
    settings_block &s = g_settings;
    // ImGui requires EndCombo only when BeginCombo returned true, so a closed combo returns here.
    if (!ImGui::BeginCombo(menu_pick({"Graphics adapter", "Adaptador gráfico"}), adapter_preview())) return;
    // Automatic is marked while both the UUID and the index are unset, and picking it clears both.
    if (ImGui::Selectable(menu_pick({"Automatic", "Automático"}), !s.gpu_uuid[0] && s.gpu_index < 0)) {
        s.gpu_uuid[0] = '\0';
        s.gpu_index = -1;
    }
    for (uint32_t i = 0; g_vk_adapters && i < g_vk_adapter_count; i++) {
        const vk_adapter_info &a = g_vk_adapters[i];
        // Entries are told apart by index, so two adapters with the same text still get distinct
        // IDs.
        ImGui::PushID((int)i);
        char text[340];
        // Longer names are cut at the 340-byte buffer. Unusable adapters stay listed, tagged and
        // disabled.
        std::snprintf(text, sizeof text, "%s (%s)%s", a.name, type_word(a.type), a.usable ? "" : " [incompatible]");
        ImGui::BeginDisabled(!a.usable);
        if (ImGui::Selectable(text, s.gpu_uuid[0] && std::strcmp(a.uuid, s.gpu_uuid) == 0)) {
            // At most 32 characters of the UUID are copied. The index is reset to -1 so that
            // adapter_preview and the selection mark follow the UUID.
            std::snprintf(s.gpu_uuid, sizeof s.gpu_uuid, "%.32s", a.uuid);
            s.gpu_index = -1;
        }
        ImGui::EndDisabled();
        // AllowWhenDisabled lets the status and UUID tooltip also appear on incompatible entries.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s\nUUID: %s", a.status, a.uuid);
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

// The adapter the next start would take, by the runtime's own rule.
const vk_adapter_info *target_adapter()
{
    // With no adapter list there is nothing for vk_gpu_select to choose from.
    if (!g_vk_adapters || g_vk_adapter_count == 0) return nullptr;
    vk_gpu_request req;
    // The request is rebuilt from the current settings on every call, so route checks follow an
    // adapter just picked in the combo above.
    vk_gpu_request_make(nullptr, g_settings.gpu_index, g_settings.gpu_uuid, &req);
    int fell_back = 0;
    const int i = vk_gpu_select(g_vk_adapters, g_vk_adapter_count, &req, &fell_back);
    // A negative result means no adapter would be chosen, and the caller then disables every
    // explicit route.
    return i >= 0 ? &g_vk_adapters[i] : nullptr;
}

void route_combo()
{
    settings_block &s = g_settings;
    static const char *const kRouteNames[] = {"Vulkan 1.2 (KHR)", "Vulkan 1.3", "Vulkan 1.4"};
    // Settings values 12 to 14 index the names: 13 shows kRouteNames[1], "Vulkan 1.3". Any other
    // value shows Automatic.
    const char *preview = s.vulkan_api >= 12 && s.vulkan_api <= 14 ? kRouteNames[s.vulkan_api - 12]
                                                                     : menu_pick({"Automatic", "Automático"});
    if (!ImGui::BeginCombo(menu_pick({"Vulkan route (restart)", "Ruta Vulkan (reiniciar)"}), preview)) return;
    if (ImGui::Selectable(menu_pick({"Automatic (recommended)", "Automático (recomendado)"}), s.vulkan_api == 0))
        s.vulkan_api = 0;
    // Looked up once per frame while the combo is open, and shared by all three route entries.
    const vk_adapter_info *t = target_adapter();
    for (uint32_t minor = 2; minor <= 4; minor++) {
        char text[80];
        std::snprintf(text, sizeof text, "Vulkan 1.%d%s", (int)minor, minor == 2 ? " (KHR)" : "");
        // A route is offered when the target adapter is usable, the instance reaches version
        // 1.minor, and route bit minor-2 is set. For example, 1.3 needs bit 1.
        const bool ok = t && t->usable && g_vk.instance_api >= VK_MAKE_API_VERSION(0, 1, minor, 0) &&
                        (t->routes & (1u << (minor - 2)));
        ImGui::BeginDisabled(!ok);
        // Stored as 10 + minor, so picking Vulkan 1.4 writes 14.
        if (ImGui::Selectable(text, s.vulkan_api == 10 + minor)) s.vulkan_api = 10 + minor;
        ImGui::EndDisabled();
        // The explanation appears only on disabled routes.
        if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", menu_pick({"Unavailable on the selected GPU / driver.",
                                               "No disponible en la GPU / controlador seleccionado."}));
    }
    ImGui::EndCombo();
}

// The three-state switches: shown item 1 for off, 2 for on, 0 (automatic)
// for anything else.
struct switch_row {
    const char *label_es;
    // A pointer to a settings member, so one loop in compatibility_combos serves every switch.
    int32_t settings_block::*field;
    const char *items_es[3];
};
// Each row's items are ordered automatic, off, on, matching the shown-item rule above.
const switch_row kSwitches[] = {
    {"Bibliotecas de pipelines", &settings_block::gpu_gpl,
     {"Según el controlador", "Desactivadas", "Activadas si son compatibles"}},
    {"Culling por oclusión (al reiniciar)", &settings_block::occlusion,
     {"Automático (AMD integrada: apagada)", "Desactivada", "Activada"}},
    {"Fix de parpadeo AMD (al reiniciar)", &settings_block::amd_fix,
     {"Automático (RDNA 3: activado)", "Desactivado", "Activado"}},
    {"Compatibilidad de sesión larga (al reiniciar)", &settings_block::session_fix,
     {"Automático (activado)", "Desactivado", "Activado"}},
};

void compatibility_combos()
{
    settings_block &s = g_settings;
    static const char *const kProfiles[] = {"Automático (recomendado)",
                                            "Compatibilidad (desactiva rutas opcionales rápidas)"};
    int chosen;
    // Any gpu_profile other than 1 shows the automatic item, and a choice always writes 0 or 1.
    if (menu_combo_tr("Perfil gráfico", kProfiles, 2, s.gpu_profile == 1 ? 1 : 0, &chosen))
        s.gpu_profile = chosen != 0 ? 1 : 0;
    for (const switch_row &r : kSwitches) {
        int32_t &v = s.*r.field;
        // The setting 0 shows item 1, 1 shows item 2, and anything else shows item 0. Writing
        // chosen - 1 stores -1 for automatic, 0 for off and 1 for on.
        if (menu_combo_tr(r.label_es, r.items_es, 3, v == 0 ? 1 : v == 1 ? 2 : 0, &chosen)) v = chosen - 1;
    }
}

} // namespace

void options_gpu_tab(void)
{
    settings_block &s = g_settings;
    adapter_lines();
    budget_lines();
    // Read once and used both for the shared-memory note and for the AMD note.
    const bool integrated = g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    if (integrated)
        ImGui::TextWrapped("%s", menu_tr("GPU integrada: la memoria del sistema es compartida; el tamaño del heap "
                                         "Vulkan no equivale a VRAM dedicada."));
    ImGui::SeparatorText(menu_tr("Selección y compatibilidad (al reiniciar)"));
    adapter_combo();
    route_combo();
    // The route actually running, which can differ from the requested vulkan_api until the next
    // start.
    ImGui::Text(english() ? "Active route: Vulkan %u.%u" : "Ruta activa: Vulkan %u.%u", VK_API_VERSION_MAJOR(g_vk.api),
                VK_API_VERSION_MINOR(g_vk.api));
    ImGui::TextWrapped("DLSS: %s", dlss_status());
    menu_check(menu_pick({"Restore heavy AMD volume effects (restart)", "Restaurar efectos volumétricos AMD (reiniciar)"}),
               &s.gpu_keep_heavy, false);
    // Shown only when the running adapter is both AMD and integrated.
    if (g_vk.props.vendorID == kVendorAmd && integrated)
        ImGui::TextWrapped("%s", menu_pick({"Three expensive volume effects are disabled by default on AMD integrated "
                                            "GPUs.",
                                            "Tres efectos volumétricos costosos se desactivan por defecto en las GPU "
                                            "integradas AMD."}));
    compatibility_combos();
    menu_check(menu_tr("Presupuesto de memoria Vulkan"), &s.gpu_memory_budget, false);
    ImGui::TextDisabled("%s", menu_tr("Estos cambios requieren reiniciar el juego."));
}

void options_audio_tab(void)
{
    settings_block &s = g_settings;
    // The gain is shown as a whole percentage: 0.755 becomes lround(75.5) = 76.
    int volume = (int)std::lround(s.volume * 100.0f);
    // Written back only when the slider moves, so opening the tab does not round a stored volume.
    // The range allows up to 2.0.
    if (ImGui::SliderInt(menu_tr("Volumen"), &volume, 0, 200, "%d %%")) s.volume = (float)volume / 100.0f;
    menu_check(menu_tr("Audio de los vídeos (al reiniciar)"), &s.movie_audio, false);
}

void options_controls_tab(void)
{
    ImGui::TextWrapped("%s", menu_tr("La asignación de teclas y botones se cambia en el launcher (Play Pellum.bat), "
                                     "pestaña Controles."));
    // A plain checkbox: the byte holds 1 when vibration is on.
    menu_check(menu_pick({"Gamepad vibration", "Vibración del mando"}), &g_settings.rumble, false);
}
