/* The options window's graphics tab: presets and the frame-rate target,
 * display, resolution and upscaling, quality, grass distance, the game's
 * graphics options and V-Sync. A value outside a combo's items shows the
 * table's item and stays until the user chooses one. */
#include <imgui.h>

#include <cmath>
#include <cstdio>

#include "runtime/core/settings.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"

namespace {

// The upper clamp for both dynamic-resolution heights entered by hand.
constexpr int kMaxDynamicHeight = 4320;
// The tolerance for matching the foliage scale to a grass item, so float round-off still selects a
// named item.
constexpr float kGrassMatch = 0.00001f;

// Items 0 to 2 are the preset numbers menu_preset_apply takes, and item 3 is Custom.
const menu_text kPresets[] = {
    {"Balanced", "Equilibrado"}, {"Performance", "Rendimiento"}, {"Potato", "Patata"}, {"Custom", "Personalizado"}};
// Indexed by fps_item: 30, 60, uncapped (0), then anything else.
const menu_text kFpsTargets[] = {{"30 FPS - steady target", "30 FPS - objetivo estable"},
                                 {" 60 FPS", " 60 FPS"},
                                 {"Maximum - uncapped, may fluctuate", "Máximo - sin límite, puede fluctuar"},
                                 {"Advanced", "Avanzado"}};
const menu_text kAdvancedFps[] = {{"120", "120"}, {" 144", " 144"}, {" 165", " 165"}};
// Parallel to kAdvancedFps: the item at index i sets this frame rate.
const uint32_t kAdvancedFpsValues[] = {120, 144, 165};
const menu_text kAspects[] = {{"Automatic", "Automático"}, {"Original 16:9", "16:9 original"}};

// Parallel to kResolutionCodes: the text at index i stands for the code at the same index.
const char *const kResolutionItems[] = {
    "Igual que la ventana (recomendado)", "1x - 720p (como Switch)", "1.5x - 1080p", "2x - 1440p", "3x - 2160p",
    "75 % de la ventana", "50 % de la ventana", "Dinámica (según objetivo FPS)"};
const uint32_t kResolutionCodes[] = {SETTINGS_RES_MATCH, 1, SETTINGS_RES_1_5, 2, 3,
                                     SETTINGS_RES_75,    SETTINGS_RES_50, SETTINGS_RES_DYNAMIC};

struct upscaler_entry {
    const char *es;
    uint32_t id;
};
// The combo lists these in this order. A stored id missing from the table previews the first row.
const upscaler_entry kUpscalers[] = {{"Bilineal (suave)", SETTINGS_UPSCALER_BILINEAR},
                                     {"AMD FSR 1.0 (nítido)", SETTINGS_UPSCALER_FSR1},
                                     {"AMD FSR 3.1 (temporal)", SETTINGS_UPSCALER_FSR3},
                                     {"NVIDIA DLSS (temporal, RTX)", SETTINGS_UPSCALER_DLSS},
                                     {"AMD FSR 4 Lite (temporal, nativo)", SETTINGS_UPSCALER_FSR4_LITE}};

// Indexed directly by upscale_quality.
const char *const kQualityItems[] = {"Nativo (solo antialiasing)", "Calidad (67 %)", "Equilibrado (59 %)",
                                     "Rendimiento (50 %)", "Ultra rendimiento (33 %)"};

struct grass_entry {
    float scale;
    menu_text text;
};
// The index is the grass_lod value and the preset passed to tavo_foliage_set_preset. The scale is
// only used to recognise the current preset.
const grass_entry kGrass[] = {{0.5f, {"Low (0.5x)", "Baja (0.5x)"}},
                              {1.0f, {"Original (1x)", "Original (1x)"}},
                              {1.7f, {"High (1.7x)", "Alta (1.7x)"}},
                              {2.2f, {"Very High (2.2x)", "Muy alta (2.2x)"}},
                              {3.0f, {"Ultra (3x)", "Ultra (3x)"}}};

// The game's graphics options by id; the window shows eight of them.
const menu_text kOffItems[] = {{"Original", "Original"}, {"Off", "Desactivado"}};
const menu_text kOffOnItems[] = {{"Original", "Original"}, {"Off", "Desactivado"}, {"On", "Activado"}};
const menu_text kMaskItems[] = {{"Original", "Original"}, {"Full resolution", "Resolución completa"}};
const menu_text kFilterItems[] = {{"Original", "Original"}, {"2x", "2x"}, {"4x", "4x"}, {"8x", "8x"}, {"16x", "16x"}};
const menu_text kShadowMapItems[] = {{"Original (1024 px)", "Original (1024 px)"}, {"High (2048 px)", "Alta (2048 px)"}};
const menu_text kLodItems[] = {
    {"Original (1x)", "Original (1x)"}, {"Low (0.5x)", "Bajo (0,5x)"}, {"High (1.5x)", "Alto (1,5x)"}, {"Ultra (2x)", "Ultra (2x)"}};

struct effect_row {
    menu_text label;
    // The combo receives this table and count.
    const menu_text *items; // null: not shown
    int count;
};
// Indexed by graphics option id. The rows with null items are never drawn, since kEffectOrder
// leaves them out.
const effect_row kEffects[SETTINGS_GRAPHICS_COUNT] = {
    {{"Shadows", "Sombras"}, kOffItems, 2},
    {{"Shadow mask (restart)", "Máscara de sombras (al reiniciar)"}, kMaskItems, 2},
    {{"Effects resolution (restart)", "Resolución de efectos (al reiniciar)"}, nullptr, 0},
    {{"Cloud shadows", "Sombras de nubes"}, nullptr, 0},
    {{"Ambient occlusion", "Oclusión ambiental"}, nullptr, 0},
    {{"Screen-space reflections", "Reflejos en pantalla"}, nullptr, 0},
    {{"Bloom", "Bloom"}, nullptr, 0},
    {{"God rays", "Rayos de luz (god rays)"}, nullptr, 0},
    {{"Light shafts", "Haces de luz"}, kOffOnItems, 3},
    {{"Motion blur", "Desenfoque de movimiento"}, kOffOnItems, 3},
    {{"Fur blur", "Desenfoque del pelo"}, kOffOnItems, 3},
    {{"Texture filtering", "Filtrado de texturas"}, kFilterItems, 5},
    {{"Shadow maps (restart)", "Mapas de sombras (al reiniciar)"}, kShadowMapItems, 2},
    {{"Tree / rock LOD (restart)", "LOD de árboles / rocas (al reiniciar)"}, kLodItems, 4},
};
// The order the effects combos appear in, as ids into kEffects and the settings' graphics array.
const int kEffectOrder[] = {SETTINGS_GFX_SHADOWS,           SETTINGS_GFX_SHADOW_MAP_RESOLUTION,
                            SETTINGS_GFX_SHADOW_MASK,       SETTINGS_GFX_PROP_LOD,
                            SETTINGS_GFX_TEXTURE_FILTERING, SETTINGS_GFX_LIGHT_SHAFTS,
                            SETTINGS_GFX_MOTION_BLUR,       SETTINGS_GFX_FUR_BLUR};

// The bits of effects_off, bit 0 first.
const menu_text kCosmetics[] = {{"Temporal ambient occlusion", "Oclusión ambiental temporal"},
                                {"Screen-space reflections", "Reflejos de pantalla"},
                                {"Bloom", "Bloom"},
                                {"Light shafts", "Rayos de luz"},
                                {"Cloud shadows", "Sombras de nubes"}};

// Any nonzero launcher_lang counts as English for the format strings this file chooses itself.
bool english() { return g_settings.launcher_lang != 0; }

// Maps a frame rate to its kFpsTargets item. Any value other than 30, 60 or 0 falls to Advanced:
// 144 gives 3.
int fps_item(uint32_t fps)
{
    switch (fps) {
    case 30: return 0;
    case 60: return 1;
    case 0: return 2;
    default: return 3;
    }
}

void preset_combo()
{
    settings_block &s = g_settings;
    int chosen;
    // A stored preset of 4 or more shows Balanced.
    if (!menu_combo_pick({"Quality preset", "Perfil de calidad"}, kPresets, 4, s.gpu_preset < 4 ? (int)s.gpu_preset : 0,
                         &chosen, true))
        return;
    // A named preset rewrites its fields. Choosing Custom only marks preset 3 and changes nothing
    // else.
    if (chosen < 3)
        menu_preset_apply((uint32_t)chosen);
    else
        s.gpu_preset = 3;
}

void fps_combos()
{
    settings_block &s = g_settings;
    int chosen;
    if (menu_combo_pick({"Frame rate target", "Objetivo de FPS"}, kFpsTargets, 4, fps_item(s.fps), &chosen, true)) {
        static const uint32_t kValues[] = {30, 60, 0};
        // Choosing Advanced while a standard rate is set moves to 120. A rate already outside the
        // standard three, such as 144 or 90, is kept.
        if (chosen < 3)
            s.fps = kValues[chosen];
        else if (fps_item(s.fps) < 3)
            s.fps = 120; // a value of its own stays
    }
    // Shown whenever the rate is not 30, 60 or uncapped. A rate such as 90 shows "120" until an
    // item is chosen.
    if (fps_item(s.fps) == 3) {
        const int shown = s.fps == 144 ? 1 : s.fps == 165 ? 2 : 0;
        if (menu_combo_pick({"Advanced FPS (restart)", "FPS avanzados (reiniciar)"}, kAdvancedFps, 3, shown, &chosen,
                            true))
            s.fps = kAdvancedFpsValues[chosen];
    }
    ImGui::TextWrapped("%s", menu_pick({"Targets depend on hardware. Frame rate changes require restarting the game.",
                                        "El objetivo depende del equipo. Cambiar los FPS requiere reiniciar el juego."}));
}

void dynamic_limits()
{
    settings_block &s = g_settings;
    if (s.resolution != SETTINGS_RES_DYNAMIC) return;
    // The range line appears only when a maximum is set, since 0 means the output height.
    if (s.dynamic_max_height != 0)
        ImGui::Text(english() ? "Internal range: %d-%dp (capped by output)" : "Rango interno: %d-%dp (limitado por la salida)",
                    (int)s.dynamic_min_height, (int)s.dynamic_max_height);
    if (!ImGui::CollapsingHeader(menu_pick({"Dynamic resolution limits", "Límites de resolución dinamica"}))) return;
    int lo = (int)s.dynamic_min_height, hi = s.dynamic_max_height;
    // Steps of 90, and 100 with the fast modifier, as ImGui's step and step_fast.
    bool changed = ImGui::InputInt(menu_pick({"Minimum height (0: auto)", "Altura mínima (0: auto)"}), &lo, 90, 100);
    changed |= ImGui::InputInt(menu_pick({"Maximum height (0: output)", "Altura máxima (0: salida)"}), &hi, 90, 100);
    // Unchanged fields leave the settings and the preset mark alone.
    if (!changed) return;
    auto clamp = [](int v) { return v < 0 ? 0 : v > kMaxDynamicHeight ? kMaxDynamicHeight : v; };
    lo = clamp(lo);
    hi = clamp(hi);
    // A minimum above the maximum is lowered to it: 1080 with a maximum of 720 becomes 720. A
    // maximum of 0 leaves the minimum free.
    if (hi != 0 && lo > hi) lo = hi;
    s.dynamic_min_height = (uint32_t)lo;
    s.dynamic_max_height = hi;
    // Editing the limits by hand turns the preset into Custom.
    s.gpu_preset = 3;
}

void display_section()
{
    settings_block &s = g_settings;
    ImGui::SeparatorText(menu_tr("Pantalla"));
    // The event thread reads the setting when it applies the request.
    bool full = __atomic_load_n(&s.fullscreen, __ATOMIC_RELAXED) != 0;
    if (ImGui::Checkbox(menu_tr("Pantalla completa"), &full)) {
        __atomic_store_n(&s.fullscreen, (uint8_t)full, __ATOMIC_RELAXED);
        // Only raises the request; the window changes later, when the event thread applies it.
        menu_request_fullscreen();
    }
    int chosen;
    // Any aspect other than 1 shows Automatic, and a choice writes 0 or 1.
    if (menu_combo_pick({"Aspect ratio", "Relación de aspecto"}, kAspects, 2, s.aspect == 1 ? 1 : 0, &chosen, true))
        s.aspect = (uint32_t)chosen;
}

void upscaler_combo()
{
    settings_block &s = g_settings;
    int current = 0;
    // Takes the last row whose id matches. An unknown id keeps item 0 for the preview text.
    for (int i = 0; i < 5; i++)
        if (kUpscalers[i].id == s.upscaler) current = i;
    const char *preview = s.upscaler_auto
                              ? menu_pick({"Automatic (DLSS on supported RTX)", "Automático (DLSS en RTX compatible)"})
                              : menu_tr(kUpscalers[current].es);
    char buf[kMenuLabelBytes];
    if (!ImGui::BeginCombo(menu_narrow(menu_tr("Escalado / antialiasing"), buf), preview)) return;
    // Automatic only sets the flag; the last explicit upscaler stays stored underneath it.
    if (ImGui::Selectable(menu_pick({"Automatic (restart)", "Automático (reiniciar)"}), s.upscaler_auto != 0))
        s.upscaler_auto = 1;
    for (const upscaler_entry &e : kUpscalers) {
        const bool dlss = e.id == SETTINGS_UPSCALER_DLSS;
        // DLSS stays listed but disabled when not available, and its tooltip gives the status
        // either way.
        const bool off = dlss && !dlss_available();
        ImGui::BeginDisabled(off);
        // An explicit entry is marked only while automatic is off, so automatic and an entry are
        // never marked together.
        if (ImGui::Selectable(menu_tr(e.es), !s.upscaler_auto && s.upscaler == e.id)) {
            s.upscaler_auto = 0;
            s.upscaler = e.id;
        }
        ImGui::EndDisabled();
        if (dlss && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", dlss_status());
    }
    ImGui::EndCombo();
}

void sharpening()
{
    settings_block &s = g_settings;
    // A negative sharpness means the default, which depends on the upscaler: 0.9 for FSR 1, 0.3
    // otherwise.
    const float fallback = s.upscaler == SETTINGS_UPSCALER_FSR1 ? 0.9f : 0.3f;
    // A stored value above 1 is shown as 1.
    float v = s.upscale_sharpness >= 0 ? std::fmin(s.upscale_sharpness, 1.0f) : fallback;
    if (ImGui::SliderFloat(menu_pick({"Sharpening (RCAS)", "Nitidez (RCAS)"}), &v, 0.0f, 1.0f, "%.2f"))
        s.upscale_sharpness = v;
    ImGui::SetItemTooltip("%s", menu_pick({"0 = off, 1 = maximum. Applies at once.",
                                           "0 = desactivada, 1 = máxima. Se aplica al instante."}));
    // Default is offered only while an explicit value is stored; -1 returns to the upscaler's own
    // default.
    if (s.upscale_sharpness < 0) return;
    ImGui::SameLine();
    if (ImGui::SmallButton(menu_pick({"Default", "Predeterminada"}))) s.upscale_sharpness = -1.0f;
}

void scaling_section()
{
    settings_block &s = g_settings;
    ImGui::SeparatorText(menu_tr("Resolución y escalado"));
    int shown = 0;
    for (int i = 0; i < 8; i++)
        if (kResolutionCodes[i] == s.resolution) shown = i;
    int chosen;
    if (menu_combo_tr("Resolución interna", kResolutionItems, 8, shown, &chosen)) s.resolution = kResolutionCodes[chosen];
    // The stretching note is shown for codes 1 through 8 and for SETTINGS_RES_1_5.
    if ((s.resolution >= 1 && s.resolution <= 8) || s.resolution == SETTINGS_RES_1_5)
        ImGui::TextWrapped("%s", menu_pick({"An Nx resolution keeps the Switch's line count: in windows wider or taller "
                                            "than 16:9 it is stretched. \"Same as the window\" stays sharp.",
                                            "Una resolución Nx mantiene las líneas de la Switch: en ventanas más anchas "
                                            "o altas que 16:9 se estira. «Igual que la ventana» lo mantiene nítido."}));
    upscaler_combo();
    // Read after upscaler_combo, so a pick made this frame already decides which controls follow.
    const uint32_t id = s.upscaler;
    if (id == SETTINGS_UPSCALER_FSR1 || id == SETTINGS_UPSCALER_FSR3) sharpening();
    // Only ids from SETTINGS_UPSCALER_FSR3 through SETTINGS_UPSCALER_FSR4_LITE get the quality and
    // frame-generation controls.
    if (id < SETTINGS_UPSCALER_FSR3 || id > SETTINGS_UPSCALER_FSR4_LITE) return;
    // A quality of 5 or more shows item 0.
    if (menu_combo_tr("Calidad del escalado", kQualityItems, 5, s.upscale_quality < 5 ? (int)s.upscale_quality : 0,
                      &chosen))
        s.upscale_quality = (uint32_t)chosen;
    // Frame generation stays visible under every temporal upscaler but can be changed only with
    // FSR 3.
    ImGui::BeginDisabled(id != SETTINGS_UPSCALER_FSR3);
    menu_check(menu_tr("Generación de frames (FSR 3; activarla por primera vez: al reiniciar)"), &s.frame_gen, false);
    ImGui::EndDisabled();
}

void grass_combo()
{
    // The current requested scale decides the shown item: 1.7 matches item 2, while 2.5 matches
    // none and shows "Custom (2.50x)".
    const float scale = tavo_foliage_requested_scale();
    int match = -1;
    for (int i = 0; i < 5 && match < 0; i++)
        if (std::fabs(kGrass[i].scale - scale) <= kGrassMatch) match = i;
    char custom[48];
    std::snprintf(custom, sizeof custom, english() ? "Custom (%.2fx)" : "Personalizada (%.2fx)", (double)scale);
    const bool open =
        ImGui::BeginCombo(menu_pick({"Grass distance", "Distancia de la hierba"}), match >= 0 ? menu_pick(kGrass[match].text) : custom);
    // Set right after BeginCombo so the tooltip belongs to the combo, even when it is closed.
    ImGui::SetItemTooltip(
        "%s", menu_pick({"Applies while playing, without restarting. Higher settings keep grass visible farther away "
                         "and cost FPS.\nOriginal keeps High's nearby detail at the game's original distance. Low "
                         "halves grass reach.",
                         "Se aplica mientras juegas, sin reiniciar. Los valores altos mantienen la hierba visible más "
                         "lejos y cuestan FPS.\nOriginal conserva el detalle cercano de Alta a la distancia original "
                         "del juego. Baja reduce el alcance a la mitad."}));
    if (!open) return;
    for (int i = 0; i < 5; i++) {
        // The preset is both stored and pushed to the foliage code at once, which is why it needs
        // no restart.
        if (ImGui::Selectable(menu_pick(kGrass[i].text), i == match)) {
            g_settings.grass_lod = (uint32_t)i;
            tavo_foliage_set_preset((uint32_t)i);
        }
        if (i == match) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
}

void quality_section()
{
    settings_block &s = g_settings;
    ImGui::SeparatorText(menu_tr("Calidad"));
    // Any antialias value other than 1 shows unchecked, and toggling writes 0 or 1.
    bool smaa = s.antialias == 1;
    if (ImGui::Checkbox(menu_tr("Antialiasing SMAA"), &smaa)) s.antialias = smaa ? 1 : 0;
    // Inverted: the byte holds 1 when depth of field is off.
    menu_check(menu_tr("Profundidad de campo"), &s.depth_of_field, true);
    menu_check(menu_tr("Antialiasing y desenfoque de movimiento del juego (al reiniciar)"), &s.game_blur, false);
    menu_check(menu_tr("Antialiasing temporal (TAA) del juego (al reiniciar)"), &s.taa, true);
    grass_combo();
    menu_check(menu_pick({"On-screen FPS counter", "Contador FPS en pantalla"}), &s.fps_overlay, false);
    menu_check(menu_tr("Mostrar FPS en la barra de título"), &s.show_fps, false);
}

void effects_section()
{
    settings_block &s = g_settings;
    ImGui::SeparatorText(menu_pick({"Shadows, detail and effects", "Sombras, detalle y efectos"}));
    for (int id : kEffectOrder) {
        const effect_row &r = kEffects[id];
        const uint32_t v = s.graphics[id];
        int chosen;
        // An out-of-range value shows the first item. Nothing is written until the user picks one.
        if (!menu_combo_pick(r.label, r.items, r.count, v < (uint32_t)r.count ? (int)v : 0, &chosen, false)) continue;
        s.graphics[id] = (uint32_t)chosen;
        // The whole graphics array is published after each change, so the choice takes effect
        // without waiting for a save.
        tavo_graphics_publish(s.graphics);
    }
    ImGui::TextDisabled("%s", menu_pick({"Original keeps the game's (and mods') own values.",
                                         "Original conserva los valores del juego (y de los mods)."}));
}

void speed_section(menu_preset_fields *snapshot)
{
    settings_block &s = g_settings;
    ImGui::SeparatorText(menu_tr("Velocidad"));
    // A V-Sync change asks for the swapchain to be rebuilt.
    if (menu_check(menu_tr("V-Sync (con 30 / 60 FPS)"), &s.vsync, false)) vk_request_swapchain_recreate();
    if (ImGui::CollapsingHeader(
            menu_pick({"Experimental cosmetic reductions (restart)", "Recortes decorativos experimentales (reiniciar)"}))) {
        ImGui::TextWrapped("%s", menu_pick({"Opt-in until visual tests pass. Checked means disabled. Original files "
                                            "are preserved.",
                                            "Opcionales hasta completar pruebas visuales. Marcado significa "
                                            "desactivado. Se conservan los archivos originales."}));
        // Bit n of effects_off goes with kCosmetics[n]; checked means the effect is removed.
        for (uint32_t bit = 0; bit < 5; bit++) {
            bool removed = (s.effects_off >> bit) & 1u;
            if (!ImGui::Checkbox(menu_pick(kCosmetics[bit]), &removed)) continue;
            s.effects_off = removed ? s.effects_off | (1u << bit) : s.effects_off & ~(1u << bit);
            // Any change here turns the preset into Custom.
            s.gpu_preset = 3;
        }
    }
    if (ImGui::Button(menu_pick({"Restore graphics", "Restaurar gráficos"}))) {
        // Balanced is applied and the snapshot retaken, so the restore does not count as the
        // user's own edit.
        menu_preset_apply(0);
        *snapshot = menu_preset_take();
    }
}

} // namespace

// Order matters: the snapshot is retaken after the preset, frame-rate and dynamic-limit controls.
// Only changes made by the sections after them differ from it.
void options_graphics_tab(menu_preset_fields *preset_snapshot)
{
    preset_combo();
    fps_combos();
    dynamic_limits();
    // Choices made by the controls above are not the user's own edits.
    *preset_snapshot = menu_preset_take();
    display_section();
    scaling_section();
    quality_section();
    effects_section();
    speed_section(preset_snapshot);
}
