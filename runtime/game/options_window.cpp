/* The options window: the frame around the four tabs, the footer with
 * Apply, Back and Exit, the texts in both languages, and the quality
 * presets. It edits g_settings in place every frame; Apply only writes the
 * file. Between frames it keeps the saved notice and the exit confirmation,
 * for the life of the process. */
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/plat/child_process.h"
#include "runtime/core/settings.h"
#include "runtime/game/menu_internal.h"
#include "runtime/services/input.h"

namespace {

// Draws the options window once per frame while the menu is open, and supplies the language,
// combo, checkbox and preset helpers that the tab functions use. options_window copies g_settings
// and the preset fields at the start of the frame and lets the tabs edit g_settings directly. The
// footer then compares the result with that copy: a preset field that changed turns the preset
// into Custom, and any change clears the Apply notice. The exit button needs two presses no more
// than kExitConfirmMs apart, and g_w keeps that state and the notice from one frame to the next.
constexpr uint64_t kExitConfirmMs = 2000;
constexpr uint64_t kNsPerMs = 1000000ull;

// Spanish texts with their English partners, for the texts the window looks
// up; the first match wins.
struct text_pair {
    const char *es, *en;
};
const text_pair kPairs[] = {
    {"Opciones  (F1 / Esc para volver al juego)", "Options  (F1 / Esc to go back to the game)"},
    {"Gráficos", "Graphics"},
    {"Pantalla", "Display"},
    {"Pantalla completa", "Fullscreen"},
    {"Resolución y escalado", "Resolution and scaling"},
    {"Resolución interna", "Internal resolution"},
    {"Igual que la ventana (recomendado)", "Match the window (recommended)"},
    {"1x - 720p (como Switch)", "1x - 720p (like Switch)"},
    {"75 % de la ventana", "75 % of the window"},
    {"50 % de la ventana", "50 % of the window"},
    {"Dinámica (según objetivo FPS)", "Dynamic (follows FPS target)"},
    {"Escalado / antialiasing", "Upscaling / anti-aliasing"},
    {"Bilineal (suave)", "Bilinear (soft)"},
    {"AMD FSR 1.0 (nítido)", "AMD FSR 1.0 (sharp)"},
    {"AMD FSR 4 Lite (temporal, nativo)", "AMD FSR 4 Lite (temporal, native)"},
    {"Calidad del escalado", "Upscaling quality"},
    {"Nativo (solo antialiasing)", "Native (anti-aliasing only)"},
    {"Calidad (67 %)", "Quality (67 %)"},
    {"Equilibrado (59 %)", "Balanced (59 %)"},
    {"Rendimiento (50 %)", "Performance (50 %)"},
    {"Ultra rendimiento (33 %)", "Ultra performance (33 %)"},
    {"Generación de frames (FSR 3; activarla por primera vez: al reiniciar)",
     "Frame generation (FSR 3; the first time it is enabled: after a restart)"},
    {"Calidad", "Quality"},
    {"Antialiasing SMAA", "SMAA anti-aliasing"},
    {"Profundidad de campo", "Depth of field"},
    {"Antialiasing y desenfoque de movimiento del juego (al reiniciar)",
     "The game's anti-aliasing and motion blur (after a restart)"},
    {"Antialiasing temporal (TAA) del juego (al reiniciar)", "The game's temporal anti-aliasing (TAA) (after a restart)"},
    {"Mostrar FPS en la barra de título", "Show FPS in the title bar"},
    {"Velocidad", "Speed"},
    {"V-Sync (con 30 / 60 FPS)", "V-Sync (at 30 / 60 FPS)"},
    {"Adaptador Vulkan activo", "Active Vulkan adapter"},
    {"Memoria local reportada", "Reported local memory"},
    {"Memoria compartida / no local", "Shared / non-local memory"},
    {"Presupuesto de memoria (VMA / controlador)", "Memory budget (VMA / driver)"},
    {"GPU integrada: la memoria del sistema es compartida; el tamaño del heap Vulkan no equivale a VRAM dedicada.",
     "Integrated GPU: system memory is shared; the Vulkan heap size is not dedicated VRAM."},
    {"Selección y compatibilidad (al reiniciar)", "Selection and compatibility (after a restart)"},
    {"Perfil gráfico", "Graphics profile"},
    {"Automático (recomendado)", "Automatic (recommended)"},
    {"Compatibilidad (desactiva rutas opcionales rápidas)", "Compatibility (disables optional fast paths)"},
    {"Bibliotecas de pipelines", "Pipeline libraries"},
    {"Según el controlador", "Driver default"},
    {"Desactivadas", "Disabled"},
    {"Activadas si son compatibles", "Enabled when supported"},
    {"Culling por oclusión (al reiniciar)", "Occlusion culling (after a restart)"},
    {"Automático (AMD integrada: apagada)", "Automatic (AMD integrated: off)"},
    {"Desactivada", "Off"},
    {"Activada", "On"},
    {"Fix de parpadeo AMD (al reiniciar)", "AMD flicker fix (after a restart)"},
    {"Automático (RDNA 3: activado)", "Automatic (RDNA 3: on)"},
    {"Desactivado", "Off"},
    {"Activado", "On"},
    {"Compatibilidad de sesión larga (al reiniciar)", "Long-session compatibility (after a restart)"},
    {"Automático (activado)", "Automatic (on)"},
    {"Presupuesto de memoria Vulkan", "Vulkan memory budget"},
    {"Estos cambios requieren reiniciar el juego.", "These changes require restarting the game."},
    {"Volumen", "Volume"},
    {"Audio de los vídeos (al reiniciar)", "Video sound (after a restart)"},
    {"Controles", "Controls"},
    {"La asignación de teclas y botones se cambia en el launcher (Play Pellum.bat), pestaña Controles.",
     "Keys and buttons are remapped in the launcher, Controls tab."},
    {"Volver al juego", "Back to the game"},
    {"Guardado en tavo.ini", "Saved to tavo.ini"},
};

// What the footer says about the last Apply.
enum save_notice { kNoNotice, kSaved, kSaveFailed };

// Zero-initialised as a global, so it starts with no notice and the exit button not armed.
struct window_state {
    save_notice notice;
    bool exit_armed;
    uint64_t exit_since_ms;
};
window_state g_w;

void place_window()
{
    const ImVec2 vp = ImGui::GetMainViewport()->Size;
    // Scales only upward from a 1080-line viewport. At 2160 lines k is 2 and the window asks for
    // 1880 x 1440, clipped to the viewport less 24 on each axis.
    const float k = std::fmax(1.0f, vp.y / 1080.0f);
    // fmin keeps the first term when the viewport size is not a number.
    const ImVec2 size(std::fmin(940.0f * k, vp.x - 24.0f), std::fmin(720.0f * k, vp.y - 24.0f));
    // The pivot of 0.5, 0.5 puts the window's centre, not its corner, at the viewport centre.
    ImGui::SetNextWindowPos(ImVec2(vp.x * 0.5f, vp.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.92f);
}

// The frame_gen field or cutscene mode 2 counts as frame generation being on, so switching
// cutscenes between 0 and 1 is not a preset change.
bool frame_gen_on(uint8_t frame_gen, int32_t cutscenes) { return frame_gen != 0 || cutscenes == 2; }

// A change of any preset field other than the preset itself makes it Custom.
void detect_custom(const menu_preset_fields &before)
{
    const menu_preset_fields now = menu_preset_take();
    // When the preset itself changed this frame, the other fields were set by menu_preset_apply
    // and must not be counted as a custom edit.
    if (now.gpu_preset != before.gpu_preset) return;
    const bool same = now.resolution == before.resolution && now.upscaler == before.upscaler &&
                      now.antialias == before.antialias && now.dynamic_min_height == before.dynamic_min_height &&
                      now.dynamic_max_height == before.dynamic_max_height &&
                      now.upscaler_auto == before.upscaler_auto && now.depth_of_field == before.depth_of_field &&
                      now.game_blur == before.game_blur && now.effects_off == before.effects_off &&
                      now.upscale_quality == before.upscale_quality &&
                      frame_gen_on(now.frame_gen, now.cutscenes) == frame_gen_on(before.frame_gen, before.cutscenes);
    if (same) return;
    // Value 3 is the preset that menu_preset_apply ignores. For example, turning on depth of field
    // under preset 1 leaves gpu_preset at 3.
    g_settings.gpu_preset = 3;
    g_w.notice = kNoNotice;
}

void exit_button()
{
    // The subtraction is unsigned, so now_ms must not fall below exit_since_ms. menu_now_ns is
    // taken to move forward only.
    const uint64_t now_ms = menu_now_ns() / kNsPerMs;
    // A first press older than the confirmation window is forgotten, also
    // when the next press comes in the first frame after it.
    if (g_w.exit_armed && now_ms - g_w.exit_since_ms > kExitConfirmMs) g_w.exit_armed = false;
    if (ImGui::Button(menu_pick({"Exit the game", "Salir del juego"}))) {
        if (g_w.exit_armed) {
            settings_save();
            std::fflush(nullptr);
            // At once, on this (presenting) thread: the window's exit work
            // would wait for the GPU work this thread is recording.
            plat_terminate();
        }
        // A first press, or a press after the window ran out, arms the button. If the first press
        // was at 10000 ms, a second press at 11500 ms exits, while a press at 12001 ms only arms
        // it again.
        g_w.exit_armed = true;
        g_w.exit_since_ms = now_ms;
    }
    if (!g_w.exit_armed) return;
    ImGui::SameLine();
    ImGui::TextDisabled("%s", menu_pick({"Sure? press again.", "¿Seguro? pulsa otra vez."}));
}

void footer(const uint8_t *snapshot, const menu_preset_fields &preset)
{
    // This runs after the tabs, so before holds the frame-start values and now holds whatever the
    // tabs wrote.
    detect_custom(preset);
    // Any byte of the snapshotted prefix that changed this frame hides an old Saved or failed
    // notice, because it no longer describes the values on screen.
    if (std::memcmp(&g_settings, snapshot, SETTINGS_SNAPSHOT_BYTES) != 0) g_w.notice = kNoNotice;
    ImGui::Separator();
    // Only a written file earns the saved notice; a failed write keeps the
    // old file and says so.
    if (ImGui::Button(menu_pick({"Apply", "Aplicar"}))) g_w.notice = settings_save() ? kSaved : kSaveFailed;
    ImGui::SameLine();
    if (ImGui::Button(menu_tr("Volver al juego"))) {
        // input_reset follows menu_close so that keys pressed inside the menu are not left held by
        // the game.
        menu_close();
        input_reset();
    }
    ImGui::SameLine();
    exit_button();
    if (g_w.notice == kNoNotice) return;
    ImGui::SameLine();
    ImGui::TextDisabled("%s", g_w.notice == kSaved
                                  ? menu_tr("Guardado en tavo.ini")
                                  : menu_pick({"Could not write tavo.ini; the previous file stays.",
                                               "No se pudo escribir tavo.ini; se conserva el archivo anterior."}));
}

void tabs(menu_preset_fields *preset)
{
    if (!ImGui::BeginTabBar("tabs")) return;
    // menu_tr returns labels that have no pair, such as "GPU / Vulkan" and "Audio", unchanged.
    // Their tab ids therefore do not depend on the language.
    if (ImGui::BeginTabItem(menu_tr("Gráficos"))) {
        options_graphics_tab(preset);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(menu_tr("GPU / Vulkan"))) {
        options_gpu_tab();
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(menu_tr("Audio"))) {
        options_audio_tab();
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(menu_tr("Controles"))) {
        options_controls_tab();
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

} // namespace

// Any nonzero launcher_lang gives the English text, whereas menu_tr translates only for the value
// 1.
const char *menu_pick(const menu_text &t) { return g_settings.launcher_lang != 0 ? t.en : t.es; }

const char *menu_tr(const char *es)
{
    if (g_settings.launcher_lang != 1) return es;
    // A linear strcmp scan runs on every call. A Spanish text that is not in kPairs is returned as
    // it is.
    for (const text_pair &p : kPairs)
        if (std::strcmp(p.es, es) == 0) return p.en;
    return es;
}

const char *menu_narrow(const char *label, char (&buf)[kMenuLabelBytes])
{
    // The threshold is 600 pixels at a 17-pixel font and grows with the font, so it is 1200 at 34
    // pixels.
    if (ImGui::GetContentRegionAvail().x >= ImGui::GetFontSize() * 600.0f / 17.0f) return label;
    ImGui::TextWrapped("%s", label);
    ImGui::SetNextItemWidth(-1.0f);
    // The "##" prefix hides the label and keeps its text as the widget id, so the id does not
    // change between the wide and narrow layouts. A label too long for buf is cut off, which also
    // cuts off its id.
    std::snprintf(buf, sizeof buf, "##%s", label);
    return buf;
}

bool menu_combo(const char *label, int shown, const char *const *items, int count, int *chosen)
{
    // Working on a copy lets the combo show one index while the caller decides what to store.
    // chosen is written only on a change, and the return value says whether one happened.
    int v = shown;
    if (!ImGui::Combo(label, &v, items, count)) return false;
    *chosen = v;
    return true;
}

bool menu_combo_pick(const menu_text &label, const menu_text *items, int count, int shown, int *chosen,
                     bool narrow)
{
    const char *texts[kMenuComboItems];
    // Items past kMenuComboItems are neither translated nor shown, because the count given to the
    // combo is capped at the same limit.
    for (int i = 0; i < count && i < kMenuComboItems; i++) texts[i] = menu_pick(items[i]);
    char buf[kMenuLabelBytes];
    const char *l = narrow ? menu_narrow(menu_pick(label), buf) : menu_pick(label);
    return menu_combo(l, shown, texts, count < kMenuComboItems ? count : kMenuComboItems, chosen);
}

bool menu_combo_tr(const char *label_es, const char *const *items_es, int count, int shown, int *chosen)
{
    const char *texts[kMenuComboItems];
    for (int i = 0; i < count && i < kMenuComboItems; i++) texts[i] = menu_tr(items_es[i]);
    char buf[kMenuLabelBytes];
    // Unlike menu_combo_pick, this always uses the narrow layout.
    return menu_combo(menu_narrow(menu_tr(label_es), buf), shown, texts,
                      count < kMenuComboItems ? count : kMenuComboItems, chosen);
}

bool menu_check(const char *label, uint8_t *field, bool inverted)
{
    // With inverted set, a stored 1 shows as unchecked. Checking the box then stores on !=
    // inverted, which is 0.
    bool on = (*field != 0) != inverted;
    if (!ImGui::Checkbox(label, &on)) return false;
    *field = (uint8_t)(on != inverted);
    return true;
}

// A copy of only the fields that a preset controls, plus cutscenes for the frame generation check.
// detect_custom compares two of these copies.
menu_preset_fields menu_preset_take(void)
{
    const settings_block &s = g_settings;
    menu_preset_fields f{};
    f.gpu_preset = s.gpu_preset;
    f.resolution = s.resolution;
    f.upscaler = s.upscaler;
    f.antialias = s.antialias;
    f.dynamic_min_height = s.dynamic_min_height;
    f.dynamic_max_height = s.dynamic_max_height;
    f.upscaler_auto = s.upscaler_auto;
    f.depth_of_field = s.depth_of_field;
    f.game_blur = s.game_blur;
    f.frame_gen = s.frame_gen;
    f.upscale_quality = s.upscale_quality;
    f.cutscenes = s.cutscenes;
    f.effects_off = s.effects_off;
    return f;
}

void menu_preset_apply(uint32_t preset)
{
    struct row {
        uint8_t low_memory;
        uint32_t resolution;
        uint8_t upscaler_auto;
        uint32_t min_height;
        // Row 0 leaves both heights at 0 while its resolution is SETTINGS_RES_MATCH.
        int32_t max_height;
        uint8_t effects_on; // depth of field and the game's blur
    };
    static const row kRows[] = {
        {0, SETTINGS_RES_MATCH, 1, 0, 0, 1},
        {1, SETTINGS_RES_DYNAMIC, 0, 540, 720, 0},
        {1, SETTINGS_RES_DYNAMIC, 0, 360, 540, 0},
    };
    // Only presets 0 to 2 have rows. Custom (3) and any larger value leave the settings unchanged.
    if (preset > 2) return;
    const row &r = kRows[preset];
    settings_block &s = g_settings;
    s.gpu_preset = preset;
    s.low_memory = r.low_memory;
    s.resolution = r.resolution;
    s.upscaler = SETTINGS_UPSCALER_FSR1;
    s.upscaler_auto = r.upscaler_auto;
    s.antialias = 0;
    s.dynamic_min_height = r.min_height;
    s.dynamic_max_height = r.max_height;
    // Every preset uses FSR1 at quality 1 with SMAA, frame generation and effects_off turned off.
    // Only the rows differ in memory, resolution range and effects.
    s.upscale_quality = 1;
    s.depth_of_field = r.effects_on ? 0 : 1; // stored inverted
    s.game_blur = r.effects_on;
    s.frame_gen = 0;
    s.effects_off = 0;
    // Frame generation belongs to no preset: its cutscene mode keeps 30 fps.
    if (s.cutscenes == 2) s.cutscenes = 1;
}

void options_window(void)
{
    uint8_t snapshot[SETTINGS_SNAPSHOT_BYTES];
    // The snapshot is taken before any widget runs, so footer sees every edit made this frame.
    std::memcpy(snapshot, &g_settings, sizeof snapshot);
    // The tabs receive a pointer to this copy, and footer checks against it afterwards.
    menu_preset_fields preset = menu_preset_take();
    place_window();
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    ImGui::Begin(menu_tr("Opciones  (F1 / Esc para volver al juego)"), nullptr, flags);
    // Two lines stay below the body for the footer.
    ImGui::BeginChild("options_body", ImVec2(0, -2.0f * ImGui::GetFrameHeightWithSpacing()), ImGuiChildFlags_Borders,
                      ImGuiWindowFlags_AlwaysVerticalScrollbar);
    tabs(&preset);
    ImGui::EndChild();
    footer(snapshot, preset);
    ImGui::End();
}
