/* The Graphics page: every graphics setting of tavo.ini the launcher knows,
 * drawn straight over the settings block. Only what can work is offered:
 * adapters and routes come from the probe (run on the page's first frame
 * and after "Refresh adapters"), DLSS from its files, its loader's pin and
 * the adapter, FSR 3.1 and frame generation from AMD's library, each where
 * the runtime would load it. */
#include <SDL3/SDL.h>
#include <stdio.h>
#include <string.h>

#include <imgui.h>

#include <string>

#include "launcher/launcher_fsr4prep.h"
#include "launcher/launcher_graphics.h"
#include "launcher/launcher_graphics_internal.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"

namespace {

// The colour of every section heading drawn by section(); its alpha of 1 makes it opaque.
const ImVec4 kSection(0.3725f, 0.8314f, 0.8706f, 1.0f);

// Widths in unscaled pixels.
constexpr float kWideCombo = 360.0f, kScalingCombo = 320.0f, kNarrowCombo = 260.0f;

// What the page knows in this frame, gathered once in graphics_page before any control is drawn,
// so every control of the frame decides from the same answers. adapter may be null when no adapter
// is usable, and dlss is dlss_offered's verdict over the files, the loader's pin, the adapter and
// the effective route.
struct page_facts {
    uint32_t instance;
    const vk_adapter_info *adapter;
    bool dlss_files, dlss;
    pin_verdict dlss_loader;
    bool ffx;   /* FSR 3.1 and frame generation can run */
};

// What is installed where the runtime loads it. Finding AMD's library looks
// in a dozen folders, most of a frame's work when asked every frame: the
// answers are taken again after half a second, and in any frame with a
// click, so what the user chooses from is never older than the click.
struct installed_files {
    // installed() fills these before it first returns (taken starts false), so these defaults are
    // never handed to a caller.
    bool dlss_files = false;
    pin_verdict dlss_loader = PIN_NO_LIBRARY;
    bool ffx = false;
};

// With the strict comparison below, answers taken at 1000 ms are taken again at 1501 ms, not at
// 1500.
constexpr uint64_t kInstalledRefreshMs = 500;

// The answers live in function statics across frames, and the returned reference stays valid until
// a later call overwrites them. They are taken again on the first call, in any frame with a left
// or right click anywhere in the window, once more than kInstalledRefreshMs has passed, or when
// g_launcher.package_root no longer matches the root they were taken for.
const installed_files &installed(uint64_t now)
{
    static installed_files files;
    static std::string root;
    static uint64_t taken_at = 0;
    static bool taken = false;
    const bool click = ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    // Comparing the root makes a switch of package show its own files in the same frame, without
    // waiting for the half second.
    if (!taken || click || now - taken_at > kInstalledRefreshMs || root != g_launcher.package_root) {
        files.dlss_files = dlss_files_present();
        // The loader's pin is only asked about when the DLSS files are there; without them the
        // verdict is PIN_NO_LIBRARY.
        files.dlss_loader = files.dlss_files ? dlss_loader_verdict() : PIN_NO_LIBRARY;
        files.ffx = ffx_library_present();
        root = g_launcher.package_root;
        taken_at = now;
        taken = true;
    }
    return files;
}

// A section heading in the launcher's language: spacing, the coloured title, then a separator
// line.
void section(const char *en, const char *es)
{
    ImGui::Spacing();
    ImGui::TextColored(kSection, "%s", pick(en, es));
    ImGui::Separator();
}

// A uint8_t flag shown as a checkbox, where any non-zero value counts as on. The flag is written
// (as 0 or 1) only in the frame the box is clicked, so another stored non-zero value stays as it
// is until then. The tooltip goes on the checkbox and only when an English tip is given.
bool check(const char *en, const char *es, uint8_t *value, const char *tip_en = nullptr, const char *tip_es = nullptr)
{
    bool on = *value != 0;
    bool changed = ImGui::Checkbox(pick(en, es), &on);
    if (changed) *value = on;
    if (tip_en) graphics_tooltip(pick(tip_en, tip_es));
    return changed;
}

// Bridges any integer-like setting to graphics_combo's int index; the setting is written back,
// cast to T, only when an item is chosen.
template <typename T> void combo_on(const char *label, T *setting, const char *const *items, int count, float width)
{
    int index = (int)*setting;
    if (graphics_combo(label, &index, items, count, width)) *setting = (T)index;
}

// ---- GPU / Vulkan ----

void adapter_combo(launcher_settings &s)
{
    // g_gpu_probe is read but not probed here; graphics_page calls gpu_probe() before any control
    // is drawn.
    const gpu_probe_state &probe = g_gpu_probe;
    const std::string preview = graphics_adapter_preview(probe, s);
    // narrow_rule false keeps the label beside the control at any width; width 0 keeps the page's
    // item width. When the list is closed the function returns before any item is drawn.
    if (!graphics_begin_combo(pick("Graphics adapter", "Adaptador gráfico"), preview.c_str(), 0, false)) return;
    // Automatic is shown as selected only when no UUID is stored and the legacy index is negative;
    // choosing it clears both.
    if (graphics_combo_item({pick("Automatic", "Automático")}, !s.gpu_uuid[0] && s.gpu_index < 0)) {
        s.gpu_uuid[0] = '\0';
        s.gpu_index = -1;
    }
    for (uint32_t i = 0; i < probe.count; i++) {
        const vk_adapter_info &a = probe.list[i];
        // Adapters with the same label (two identical cards, for example) would share an ImGui ID;
        // pushing the loop index keeps each item distinct.
        ImGui::PushID((int)i);
        const std::string label = graphics_adapter_label(a);
        // Unusable adapters are listed but disabled. Selection is matched by UUID text, so an
        // adapter keeps its mark even if the probe lists it at a different position.
        const bool chosen = graphics_combo_item({label.c_str(), a.usable != 0}, !strcmp(a.uuid, s.gpu_uuid));
        // AllowWhenDisabled lets a disabled adapter still show its status and UUID, which is how
        // the user learns why it cannot be chosen.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s\nUUID: %s", a.status, a.uuid);
        if (chosen) {
            // The UUID is copied with truncation to the buffer's size, and the legacy index is
            // cleared, leaving the UUID as the stored choice.
            snprintf(s.gpu_uuid, sizeof s.gpu_uuid, "%s", a.uuid);
            s.gpu_index = -1;
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

void route_combo(launcher_settings &s, const page_facts &f)
{
    static const char *const kNames[] = {"Vulkan 1.2 (KHR)", "Vulkan 1.3", "Vulkan 1.4"};
    // Stored routes 12..14 map onto kNames 0..2 (for example, 13 shows "Vulkan 1.3"); 0 and any
    // other value show Automatic.
    const char *preview = s.vulkan_api >= 12 && s.vulkan_api <= 14 ? kNames[s.vulkan_api - 12] : pick("Automatic", "Automático");
    if (!graphics_begin_combo(pick("Vulkan route (restart)", "Ruta Vulkan (reiniciar)"), preview, 0, false)) return;
    if (graphics_combo_item({pick("Automatic (recommended)", "Automático (recomendado)")}, s.vulkan_api == 0))
        s.vulkan_api = 0;
    const char *tip = pick("Unavailable on the selected GPU / driver.", "No disponible en la GPU / controlador seleccionado.");
    // Each route's label comes from its number, with 13 giving "Vulkan 1.3" and 12 also getting "
    // (KHR)". A route that graphics_route_allowed refuses is disabled with the shared tip. A
    // refused route that is already stored still shows as selected and is not changed here.
    for (uint32_t route = 12; route <= 14; route++) {
        char label[32];
        snprintf(label, sizeof label, "Vulkan 1.%d%s", (int)route - 10, route == 12 ? " (KHR)" : "");
        if (graphics_combo_item({label, graphics_route_allowed(f.instance, f.adapter, route), tip}, s.vulkan_api == route))
            s.vulkan_api = route;
    }
    ImGui::EndCombo();
}

// A three-way setting reached through a member pointer into launcher_settings. Each array is
// indexed by language, with 0 for English and 1 for Spanish.
struct tristate_row {
    int32_t launcher_settings::*field;
    const char *label[2];
    const char *items[2][3];
    const char *tip[2];
};

// Each row stores -1 for Automatic, 0 for Off and 1 for On; the combo's items are listed in that
// order.
const tristate_row kTristates[] = {
    {&launcher_settings::occlusion,
     {"Occlusion culling (may help FSR 3) (restart)", "Culling por oclusión (puede ayudar a FSR 3) (al reiniciar)"},
     {{"Automatic (AMD integrated: off)", "Off", "On"}, {"Automático (AMD integrada: apagada)", "Desactivada", "Activada"}},
     {"Resolves what is seen behind the floor / the floor disappearing with FSR 3 on some GPUs.\nAutomatic: only turns "
      "it off on AMD integrated graphics where it fails.",
      "Resuelve lo que se ve tras el suelo / el suelo que desaparece con FSR 3 en algunas GPUs.\nAutomático: solo lo "
      "apaga en las gráficas integradas AMD donde falla."}},
    {&launcher_settings::amd_fix,
     {"AMD flicker fix (restart)", "Fix de parpadeo AMD (al reiniciar)"},
     {{"Automatic (RDNA 3: on)", "Off", "On"}, {"Automático (RDNA 3: activado)", "Desactivado", "Activado"}},
     {"1-2 px colour dots on AMD RDNA 3 graphics (issue #7).\nAutomatic: only enabled on RDNA 3. Turn it off if "
      "performance drops.",
      "Puntos de color de 1-2 px en gráficas AMD RDNA 3 (issue #7).\nAutomático: solo se activa en RDNA 3. Desactivado "
      "si te baja el rendimiento."}},
    {&launcher_settings::session_fix,
     {"Long-session compatibility (restart)", "Compatibilidad de sesión larga (al reiniciar)"},
     {{"Automatic (on)", "Off", "On"}, {"Automático (activado)", "Desactivado", "Activado"}},
     {"Prevents models and textures from corrupting in long sessions.\nDisables the async render thread (slightly less "
      "performance).",
      "Evita que modelos y texturas se corrompan en partidas largas.\nDesactiva el hilo de render asíncrono (algo menos "
      "de rendimiento)."}},
};

void tristate_combos(launcher_settings &s, bool en)
{
    const int lang = en ? 0 : 1;
    for (const tristate_row &row : kTristates) {
        int32_t &value = s.*row.field;
        // Maps the stored value onto an item: 0 gives item 1 (Off), 1 gives item 2 (On), and
        // anything else, -1 included, gives item 0 (Automatic). Choosing writes item - 1, so a
        // stored value outside -1..1 is only replaced once an item is picked.
        int item = value == 0 ? 1 : value == 1 ? 2 : 0;
        if (graphics_combo(row.label[lang], &item, row.items[lang], 3, 0)) value = item - 1;
        graphics_tooltip(row.tip[lang]);
    }
}

// Only drawn while the "Advanced GPU / Vulkan" header is open. Its edits go straight into the
// settings and take effect at the game's next launch.
void gpu_controls(launcher_settings &s, const page_facts &f, bool en)
{
    section("GPU / Vulkan", "GPU / Vulkan");
    adapter_combo(s);
    route_combo(s, f);
    // The probe's error text, if any, is shown wrapped so a long message stays whole.
    if (g_gpu_probe.error[0]) launcher_ui::wrapped(g_gpu_probe.error);
    // Refreshing only clears the probe; graphics_page's gpu_probe() runs it again in the next
    // frame.
    if (ImGui::Button(pick("Refresh adapters", "Actualizar adaptadores"))) graphics_refresh_adapters();
    check("Restore heavy AMD volume effects", "Restaurar efectos volumétricos pesados AMD", &s.gpu_keep_heavy);
    tristate_combos(s, en);
    ImGui::TextDisabled("%s", pick("GPU changes apply on next launch.", "Los cambios GPU se aplican al iniciar el juego."));
}

// ---- display, resolution and scaling ----

void display_controls(launcher_settings &s)
{
    check("Fullscreen", "Pantalla completa", &s.fullscreen);
    // Built every frame because pick() chooses the language; the window sizes below are the same
    // in both languages, so they sit in a static table.
    const char *aspects[] = {pick("Automatic", "Automático"), pick("Original 16:9", "16:9 original")};
    combo_on(pick("Aspect ratio", "Relación de aspecto"), &s.aspect, aspects, 2, 0);
    static const char *const kSizes[] = {"1280x720", "1600x900", "1920x1080", "2560x1440", "3840x2160"};
    combo_on(pick("Window size", "Tamaño de la ventana"), &s.window, kSizes, 5, kNarrowCombo);
}

void resolution_combo(launcher_settings &s)
{
    // s.resolution holds the item's position, 0..7, in the same order as the runtime codes listed
    // on graphics_view::resolution (0, 1, 13, 2, 3, 10, 12, 9).
    const char *items[] = {pick("Match the window (recommended)", "Igual que la ventana (recomendado)"),
                           pick("1x - 720p (like Switch)", "1x - 720p (como Switch)"), "1.5x - 1080p", "2x - 1440p",
                           "3x - 2160p (4K)", pick("75% of the window", "75% de la ventana"),
                           pick("50% of the window", "50% de la ventana"),
                           pick("Dynamic (by performance)", "Dinámica (según rendimiento)")};
    combo_on(pick("Internal resolution", "Resolución interna"), &s.resolution, items, 8, kWideCombo);
    graphics_tooltip(pick("The original game renders at 720p. More resolution = a sharper image and more GPU load.",
                          "El juego original renderiza a 720p. Más resolución = imagen más nítida y más carga para la GPU."));
}

void upscaler_combo(launcher_settings &s, const page_facts &f)
{
    // The index into names is the stored upscaler number, 0..4.
    const char *names[] = {pick("Bilinear (soft)", "Bilineal (suave)"), pick("AMD FSR 1.0 (sharp)", "AMD FSR 1.0 (nítido)"),
                           pick("AMD FSR 3.1 (temporal, any GPU)", "AMD FSR 3.1 (temporal, cualquier GPU)"),
                           pick("NVIDIA DLSS (temporal, RTX GPU)", "NVIDIA DLSS (temporal, GPU RTX)"),
                           pick("AMD FSR 4 Lite (temporal, native)", "AMD FSR 4 Lite (temporal, nativo)")};
    // Automatic shows its own text. Otherwise a stored number of 5 or more falls back to item 0's
    // text, so a stored 7, for example, previews as "Bilinear (soft)".
    const char *preview = s.upscaler_auto ? pick("Automatic (DLSS on supported RTX)", "Automático (DLSS en RTX compatible)")
                                          : names[s.upscaler < 5 ? s.upscaler : 0];
    if (!graphics_begin_combo(pick("Upscaling / anti-aliasing", "Escalado / antialiasing"), preview, kScalingCombo)) return;
    // Choosing Automatic leaves s.upscaler as it was, so the manual choice comes back if the user
    // leaves Automatic later.
    if (graphics_combo_item({pick("Automatic (recommended)", "Automático (recomendado)")}, s.upscaler_auto))
        s.upscaler_auto = 1;
    for (uint32_t i = 0; i < 5; i++) {
        const bool dlss_item = i == 3;
        // DLSS (item 3) is enabled only when f.dlss is true, and FSR 3.1 (item 2) only when AMD's
        // library was found. Bilinear, FSR 1.0 and FSR 4 Lite are always enabled.
        const bool offered = dlss_item ? f.dlss : i != 2 || f.ffx;
        // A manual item is marked only while Automatic is off, so exactly one entry looks
        // selected.
        const bool chosen = graphics_combo_item({names[i], offered}, !s.upscaler_auto && s.upscaler == i);
        if (dlss_item)
            graphics_tooltip(pick("Requires NVIDIA RTX, Vulkan 1.3+ and official DLLs. SDK confirms support at launch.",
                                  "Requiere NVIDIA RTX, Vulkan 1.3+ y DLL oficiales. El SDK confirma compatibilidad al "
                                  "iniciar."));
        // Picking any manual item turns Automatic off and stores the item's number.
        if (chosen) {
            s.upscaler_auto = 0;
            s.upscaler = i;
        }
    }
    ImGui::EndCombo();
}

void sharpening(launcher_settings &s)
{
    // A negative stored sharpness means the default, shown as 0.90 for FSR 1.0 (upscaler 1) and
    // 0.30 for anything else. Moving the slider stores the real value: from the default under FSR
    // 3.1, dragging to 0.50 stores 0.50.
    float shown = s.upscale_sharpness >= 0 ? s.upscale_sharpness : s.upscaler == 1 ? 0.90f : 0.30f;
    // The width constants are unscaled pixels, so they are multiplied by the launcher's UI scale.
    ImGui::SetNextItemWidth(kScalingCombo * g_launcher.ui_scale);
    if (ImGui::SliderFloat(pick("Sharpening (RCAS)", "Nitidez (RCAS)"), &shown, 0.0f, 1.0f, "%.2f"))
        s.upscale_sharpness = shown;
    graphics_tooltip(pick("0 = off, 1 = maximum. Default: FSR 1 0.90, FSR 3 0.30 (as before).",
                          "0 = desactivada, 1 = máxima. Predeterminada: FSR 1 0,90, FSR 3 0,30 (como antes)."));
    // The Default button appears only while an explicit value is stored; pressing it writes -1
    // back.
    if (s.upscale_sharpness < 0) return;
    ImGui::SameLine();
    if (ImGui::SmallButton(pick("Default", "Predeterminada"))) s.upscale_sharpness = -1.0f;
}

void temporal_controls(launcher_settings &s, const page_facts &f)
{
    const char *items[] = {pick("Native (anti-aliasing only: DLAA / FSR Native AA)", "Nativo (solo antialiasing: DLAA / FSR Native AA)"),
                           pick("Quality (67 %)", "Calidad (67 %)"), pick("Balanced (59 %)", "Equilibrado (59 %)"),
                           pick("Performance (50 %)", "Rendimiento (50 %)"),
                           pick("Ultra performance (33 %)", "Ultra rendimiento (33 %)")};
    combo_on(pick("Upscaling quality", "Calidad del escalado"), &s.upscale_quality, items, 5, kScalingCombo);
    graphics_tooltip(pick("With 'Internal resolution' on 'Match the window': the resolution rendered\nbefore "
                          "reconstruction (percentage of the window's side).",
                          "Con 'Resolución interna' en 'Igual que la ventana': la resolución a la que se renderiza\nantes "
                          "de reconstruir (porcentaje del lado de la ventana)."));
    // Without AMD's library both frame-generation boxes are disabled. The nested disabled blocks
    // must close in reverse order, which the two EndDisabled calls below do.
    ImGui::BeginDisabled(!f.ffx);
    check("Frame generation (FSR 3)", "Generación de frames (FSR 3)", &s.frame_gen,
          "Inserts an interpolated frame between every two of the game's, everywhere: twice the images\nper second "
          "(e.g. 30 FPS -> 60 on screen). AMD's: works with FSR 3.1 and with DLSS.\nAdds some latency. Applied when the "
          "game starts.",
          "Inserta un frame interpolado entre cada dos del juego en todo el juego: el doble de imágenes\npor segundo (p. "
          "ej. FPS 30 -> 60 en pantalla). La de AMD: funciona con FSR 3.1 y con DLSS.\nAñade algo de latencia. Se "
          "aplica al iniciar el juego.");
    // The cutscene-only option is greyed out while full frame generation is on, because full
    // generation already covers cutscenes.
    ImGui::BeginDisabled(s.frame_gen != 0);
    check("Frame generation in cutscenes only", "Generación de frames solo en cinemáticas", &s.cutscenes_fg,
          "The game runs at your FPS without frame generation; in cutscenes (where the game animates\ncharacters at "
          "30) it drops to an even 30 and generation brings them to 60 on screen.\nMeant for playing at 60 on a 60 Hz "
          "monitor. Applied when the game starts.",
          "El juego va a tus FPS sin generación de frames; en las cinemáticas (donde el juego anima a\nlos personajes a "
          "30) baja a 30 parejos y la generación las lleva a 60 en pantalla.\nPensado para jugar a 60 en un monitor de "
          "60 Hz. Se aplica al iniciar el juego.");
    ImGui::EndDisabled();
    ImGui::EndDisabled();
}

void scaling_controls(launcher_settings &s, const page_facts &f)
{
    resolution_combo(s);
    upscaler_combo(s, f);
    // The notes name files and folders: wrapped, so a long one shows whole.
    if (const char *note = dlss_files_note(f.dlss_files, f.dlss_loader)) launcher_ui::wrapped_disabled(note);
    if (!f.ffx)
        launcher_ui::wrapped_disabled(pick("FSR 3.1 and frame generation: amd_fidelityfx_vk.so not found.",
                                           "FSR 3.1 y generación de frames: no se encuentra amd_fidelityfx_vk.so."));
    // The FSR 4 Lite preparation block appears only for a manual choice of item 4; with Automatic
    // on, it is hidden even when 4 is stored.
    if (!s.upscaler_auto && s.upscaler == 4)
        fsr4_prep_block();
    else if (f.dlss)
        ImGui::TextDisabled("%s", pick("DLSS runtime installed; GPU/driver checked on launch.",
                                       "DLSS instalado; la GPU/controlador se comprueba al iniciar."));
    // The tooltip attaches to whichever item was drawn just before it: the FSR 4 block's last
    // item, the DLSS line, a note or the upscaler combo.
    graphics_tooltip(pick(
        "FSR 1.0: spatial upscaling, only when the internal resolution is below the window.\nFSR 3.1 and DLSS: temporal "
        "reconstruction - they render at a lower resolution (by quality)\nand rebuild the window's image from several "
        "frames: more FPS and smooth edges.\nThey replace the game's temporal anti-aliasing. DLSS needs an NVIDIA RTX "
        "GPU; without\none, FSR 3.1 is used.",
        "FSR 1.0: escalado espacial, solo cuando la resolución interna es menor que la ventana.\nFSR 3.1 y DLSS: "
        "reconstrucción temporal - renderizan a menos resolución (según la calidad)\ny reconstruyen la imagen de la "
        "ventana con varios frames: más FPS y bordes sin dientes.\nSustituyen al antialiasing temporal del juego. DLSS "
        "necesita una GPU NVIDIA RTX; si no\nestá disponible se usa FSR 3.1."));
    // Sharpening follows the stored number (FSR 1.0 or FSR 3.1) even while Automatic is chosen.
    if (s.upscaler == 1 || s.upscaler == 2) sharpening(s);
    // Temporal controls appear when the stored upscaler is 2 or above, or when Automatic would
    // pick DLSS. For example, Automatic with a stored 0 and no DLSS shows the note instead.
    if (s.upscaler >= 2 || (s.upscaler_auto && f.dlss))
        temporal_controls(s, f);
    else
        ImGui::TextDisabled("%s", pick("Applies when the internal resolution is below the window.",
                                       "Se aplica cuando la resolución interna es menor que la ventana."));
}

// ---- the game's image, effects and speed ----

void quality_controls(launcher_settings &s)
{
    check("SMAA anti-aliasing", "Antialiasing SMAA", &s.antialias);
    check("Depth of field (the game's blur)", "Profundidad de campo (desenfoque del juego)", &s.depth_of_field,
          "The near / far blur the game also applies on Switch.\nOff: the whole scene sharp (and a bit less GPU work).",
          "El desenfoque de lo cercano y lo lejano que el juego aplica también en Switch.\nDesactivado: toda la escena "
          "nítida (y algo menos de trabajo para la GPU).");
    check("The game's anti-aliasing and motion blur", "Antialiasing y desenfoque de movimiento del juego", &s.game_blur,
          "The temporal anti-aliasing (TMAA), motion blur and hair blur the game applies for the\nSwitch's 720p: at "
          "1080p or more they soften the whole image.\nOff: a sharp image (combine it with SMAA for the edges).",
          "El antialiasing temporal (TMAA), el desenfoque de movimiento y el del pelo que el juego\naplica para los 720p "
          "de la Switch: a 1080p o más suavizan toda la imagen.\nDesactivado: imagen nítida (combínalo con SMAA para "
          "los bordes).");
    check("The game's temporal anti-aliasing (TAA)", "Antialiasing temporal (TAA) del juego", &s.taa,
          "Only the TAA, leaving motion blur and hair blur alone.\nOff: removes the TAA smearing (combine with SMAA for "
          "the edges).",
          "Solo el TAA, sin tocar el desenfoque de movimiento ni el del pelo.\nDesactivado: quita el emborronado del TAA "
          "(combínalo con SMAA para los bordes).");
    // Brings the stored level into 0..4 every frame before the combo reads it, so the index is
    // always within the five items (a stored 5 becomes 4).
    s.grass_lod = graphics_grass_level(s.grass_lod);
    const char *grass[] = {pick("Low (0.5x)", "Baja (0.5x)"), "Original (1x)", pick("High (1.7x)", "Alta (1.7x)"),
                           pick("Very High (2.2x)", "Muy alta (2.2x)"), "Ultra (3x)"};
    combo_on(pick("Grass distance", "Distancia de la hierba"), &s.grass_lod, grass, 5, 0);
    graphics_tooltip(pick("Keeps grass visible farther away. Higher settings cost FPS. Original keeps High's nearby "
                          "detail at the original distance; Low halves reach. Also live in F1.",
                          "Mantiene la hierba visible más lejos. Los valores altos cuestan FPS. Original conserva el "
                          "detalle cercano de Alta a la distancia original; Baja reduce el alcance a la mitad. También "
                          "en vivo en F1."));
    check("On-screen FPS counter", "Contador FPS en pantalla", &s.fps_overlay);
    check("Show FPS in the title bar", "Mostrar FPS en la barra de título", &s.show_fps);
}

// A per-effect combo row. key names the entry in graphics_effects, and count (2 to 5) is how many
// of the item texts are used. A row written with an empty tip has null pointers there and gets no
// tooltip.
struct effect_row {
    const char *key;
    const char *label[2];
    int count;
    const char *items[2][5];
    const char *tip[2];
};

const effect_row kEffects[] = {
    {"shadows", {"Shadows", "Sombras"}, 2, {{"Original", "Off"}, {"Original", "Desactivado"}},
     {"Off removes dynamic shadow shading (cloud shadows too); baked shading stays.",
      "Desactivado quita el sombreado dinámico (también las sombras de nubes); el sombreado precalculado se queda."}},
    {"shadow_map_resolution", {"Shadow maps (restart)", "Mapas de sombras (al reiniciar)"}, 2,
     {{"Original (1024 px)", "High (2048 px)"}, {"Original (1024 px)", "Alta (2048 px)"}}, {}},
    {"shadow_mask", {"Shadow mask (restart)", "Máscara de sombras (al reiniciar)"}, 2,
     {{"Original", "Full resolution"}, {"Original", "Resolución completa"}}, {}},
    {"prop_lod", {"Tree / rock LOD (restart)", "LOD de árboles / rocas (al reiniciar)"}, 4,
     {{"Original (1x)", "Low (0.5x)", "High (1.5x)", "Ultra (2x)"}, {"Original (1x)", "Bajo (0,5x)", "Alto (1,5x)", "Ultra (2x)"}},
     {"Intermediate mesh-LOD transitions of recognized trees, ivy and rocks only; final distances stay.",
      "Solo las transiciones intermedias de LOD de árboles, hiedra y rocas reconocidos; las distancias finales no "
      "cambian."}},
    {"texture_filtering", {"Texture filtering", "Filtrado de texturas"}, 5,
     {{"Original", "2x", "4x", "8x", "16x"}, {"Original", "2x", "4x", "8x", "16x"}}, {}},
    {"light_shafts", {"Light shafts", "Haces de luz"}, 3, {{"Original", "Off", "On"}, {"Original", "Desactivado", "Activado"}}, {}},
    {"motion_blur", {"Motion blur", "Desenfoque de movimiento"}, 3,
     {{"Original", "Off", "On"}, {"Original", "Desactivado", "Activado"}}, {}},
    {"fur_blur", {"Fur blur", "Desenfoque del pelo"}, 3, {{"Original", "Off", "On"}, {"Original", "Desactivado", "Activado"}}, {}},
};

void effect_combos(launcher_settings &s, bool en)
{
    const int lang = en ? 0 : 1;
    for (const effect_row &row : kEffects) {
        // The slot is found by key. A key that settings_graphics_index does not know (negative
        // index) skips its row rather than writing outside graphics_effects.
        const int index = settings_graphics_index(row.key);
        if (index < 0) continue;
        combo_on(row.label[lang], &s.graphics_effects[index], row.items[lang], row.count, kNarrowCombo);
        if (row.tip[lang]) graphics_tooltip(row.tip[lang]);
    }
    ImGui::TextDisabled("%s", pick("Original keeps the game's (and mods') own values. Also in F1 (live, except \"restart\").",
                                   "Original conserva los valores del juego (y de los mods). También en F1 (en vivo, "
                                   "salvo \"al reiniciar\")."));
}

void speed_controls(launcher_settings &s)
{
    check("V-Sync (at 30 / 60 FPS)", "V-Sync (con 30 / 60 FPS)", &s.vsync,
          "Each image is shown exactly once, in sync with the display: smooth motion\n(no repeated or skipped images). "
          "Not applied above 60 FPS or unlimited.",
          "Cada imagen se muestra exactamente una vez, sincronizada con la pantalla: movimiento\nfluido (sin imágenes "
          "repetidas o saltadas). Con más de 60 FPS o sin límite no se aplica.");
    const char *items[] = {pick("Like the rest of the game", "Como el resto del juego"),
                           pick("Steady 30 (like Switch)", "30 estables (como en Switch)")};
    // Any non-zero stored value shows as "Steady 30"; choosing writes 0 or 1.
    int steady = s.cutscenes_30 ? 1 : 0;
    if (graphics_combo(pick("Cutscenes", "Cinemáticas"), &steady, items, 2, kScalingCombo)) s.cutscenes_30 = steady;
    graphics_tooltip(pick(
        "The game animates its characters in cutscenes at 30 frames per second.\nAt higher frame rates the camera moves "
        "smoothly while the characters step at 30.\n\"Steady 30\" runs cutscenes at an even 30, camera and characters "
        "together:\nwith V-Sync on a 60 Hz monitor each image lasts exactly two refreshes.\nWith \"Frame generation in "
        "cutscenes only\" they also run at 30, with generation on top.",
        "El juego anima a sus personajes en las cinemáticas a 30 imágenes por segundo.\nCon más FPS la cámara se mueve "
        "fluida mientras los personajes van a 30.\n\"30 estables\" pone las cinemáticas a 30 parejos, cámara y "
        "personajes juntos:\ncon V-Sync en un monitor de 60 Hz cada imagen dura exactamente dos refrescos.\nCon "
        "\"Generación de frames solo en cinemáticas\" también van a 30, con la generación encima."));
}

// Each of bits 0..4 in effects_off switches one effect off when set, which is why a checked box
// means disabled. Toggling sets or clears only that bit: with Bloom off (bit 2, 0b00100), checking
// Cloud shadows gives 0b10100. Any toggle marks the preset Custom.
void experimental(graphics_view &v)
{
    static const char *const kBits[5][2] = {
        {"Temporal ambient occlusion", "Oclusión ambiental temporal"},
        {"Screen-space reflections", "Reflejos de pantalla"},
        {"Bloom", "Bloom"},
        {"Light shafts", "Rayos de luz"},
        {"Cloud shadows", "Sombras de nubes"},
    };
    launcher_ui::wrapped(pick("Opt-in until visual tests pass. Checked means disabled. Original files are preserved.",
                              "Opcionales hasta completar pruebas visuales. Marcado significa desactivado. Se "
                              "conservan los archivos originales."));
    for (int bit = 0; bit < 5; bit++) {
        bool off = (v.effects_off >> bit) & 1;
        if (!ImGui::Checkbox(pick(kBits[bit][0], kBits[bit][1]), &off)) continue;
        v.effects_off = off ? v.effects_off | (1u << bit) : v.effects_off & ~(1u << bit);
        v.preset = GRAPHICS_PRESET_CUSTOM;
    }
}

} // namespace

// Clearing is enough, since graphics_page runs gpu_probe() each frame and that repeats the probe
// once it has been cleared.
void graphics_refresh_adapters(void) { gpu_probe_clear(); }

// The order matters. The preset widgets edit and store a view first, and `before` is taken only
// after that, so a preset's own changes never count as customising. The controls below then edit
// g_launcher.settings directly, and the view is loaded again to pick them up before the
// experimental section and the comparison.
void graphics_page(void)
{
    launcher_settings &s = g_launcher.settings;
    // A non-zero launcher_lang selects English.
    const bool en = s.launcher_lang != 0;
    graphics_view v = graphics_view_load(s);
    quality_preset_widgets(v, en);
    graphics_view_store(v);
    const graphics_view before = graphics_view_load(s);
    // Records the preset as the preset widgets left it, so a preset already changed in this frame
    // (to Custom by the experimental boxes, for example) is not judged again.
    const uint32_t preset_before = s.gpu_preset;

    gpu_probe();
    page_facts f;
    f.instance = vulkan_instance_version();
    f.adapter = effective_adapter(g_gpu_probe, s);
    // SDL's tick count in milliseconds is the clock for installed()'s half-second refresh.
    const installed_files &files = installed(SDL_GetTicks());
    f.dlss_files = files.dlss_files;
    f.dlss_loader = files.dlss_loader;
    // DLSS is judged against the route the game will really run on, not the stored item, so
    // Automatic counts as whichever route it resolves to.
    f.dlss = dlss_offered(f.dlss_files, f.dlss_loader, f.adapter, effective_route(f.instance, f.adapter, s.vulkan_api));
    f.ffx = files.ffx;

    if (ImGui::CollapsingHeader(pick("Advanced GPU / Vulkan (restart)", "GPU / Vulkan avanzado (reiniciar)")))
        gpu_controls(s, f, en);
    section("Display", "Pantalla");
    display_controls(s);
    section("Resolution and scaling", "Resolución y escalado");
    scaling_controls(s, f);
    section("Quality", "Calidad");
    quality_controls(s);
    section("Shadows, detail and effects", "Sombras, detalle y efectos");
    effect_combos(s, en);
    section("Speed", "Velocidad");
    speed_controls(s);

    // The controls above wrote into s directly; storing the earlier view would overwrite those
    // edits with the values from before them.
    v = graphics_view_load(s);
    if (ImGui::CollapsingHeader(pick("Experimental cosmetic reductions (restart)",
                                     "Recortes decorativos experimentales (reiniciar)")))
        experimental(v);
    graphics_view_store(v);
    // An edit of a preset's setting by its own control makes the preset Custom.
    if (s.gpu_preset == preset_before && graphics_view_customised(before, v)) s.gpu_preset = GRAPHICS_PRESET_CUSTOM;

    // Reloads first so the restore starts from this frame's edits; graphics_restore then applies
    // Balanced and keeps the frame-rate target.
    if (ImGui::Button(pick("Restore graphics", "Restaurar gráficos"))) {
        v = graphics_view_load(s);
        graphics_restore(v);
        graphics_view_store(v);
    }
}
