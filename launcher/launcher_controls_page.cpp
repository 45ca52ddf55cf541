/* Controls: the 35 actions' two key columns and the console buttons' pad
 * column, changed by capture (launcher_capture.h), and the other input
 * settings of tavo.ini. */
#include <SDL3/SDL.h>
#include <stdio.h>
#include <sys/stat.h>

#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "launcher/launcher_capture.h"
#include "launcher/launcher_pages.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"

namespace {

// One row per binding slot. The array index is the slot used by bind_key and bind_key2, and by
// bind_pad for slots below LAUNCHER_PAD_SLOTS.
struct action_row {
    const char *label;       /* Spanish; shown through tr */
    const char *controller;  /* slots 16..34: the fixed text of the controller column */
};

// Slot order of the binding tables.
const action_row kActions[LAUNCHER_ACTIONS] = {
    {"A (acci\xc3\xb3n, usar arte, aceptar)", nullptr},
    {"B (saltar, atr\xc3\xa1s)", nullptr},
    {"X (men\xc3\xba principal)", nullptr},
    {"Y (mapa)", nullptr},
    {"Pulsar stick izq.", nullptr},
    {"Pulsar stick der.", nullptr},
    {"L (objetivo anterior)", nullptr},
    {"R (objetivo siguiente)", nullptr},
    {"ZL (c\xc3\xa1mara)", nullptr},
    {"ZR (comandos de combate)", nullptr},
    {"+ (men\xc3\xba del sistema)", nullptr},
    {"- (Minus)", nullptr},
    {"Cruceta izquierda (arte)", nullptr},
    {"Cruceta arriba", nullptr},
    {"Cruceta derecha (arte)", nullptr},
    {"Cruceta abajo", nullptr},
    {"Avanzar", "(stick del mando)"},
    {"Retroceder", "(stick del mando)"},
    {"Izquierda", "(stick del mando)"},
    {"Derecha", "(stick del mando)"},
    {"C\xc3\xa1mara arriba", "(stick del mando)"},
    {"C\xc3\xa1mara abajo", "(stick del mando)"},
    {"C\xc3\xa1mara izquierda", "(stick del mando)"},
    {"C\xc3\xa1mara derecha", "(stick del mando)"},
    {"Arte 1 (izquierda)", "(cruceta + A)"},
    {"Arte 2", "(cruceta + A)"},
    {"Arte 3", "(cruceta + A)"},
    {"Arte 4 (junto al centro)", "(cruceta + A)"},
    {"Arte 5 (junto al centro)", "(cruceta + A)"},
    {"Arte 6", "(cruceta + A)"},
    {"Arte 7", "(cruceta + A)"},
    {"Arte 8 (derecha)", "(cruceta + A)"},
    {"Arte de talento (centro)", "(cruceta + A)"},
    {"Personaje de arriba", "(L2 + L1)"},
    {"Personaje de abajo", "(L2 + R1)"},
};

// Pad codes 0..27 (Spanish; shown through tr).
const char *const kPadLabels[BIND_PAD_CODE_COUNT] = {
    "Abajo (Xbox A / PS Cruz / Switch B)",
    "Derecha (Xbox B / PS C\xc3\xadrculo / Switch A)",
    "Izquierda (Xbox X / PS Cuadrado / Switch Y)",
    "Arriba (Xbox Y / PS Tri\xc3\xa1ngulo / Switch X)",
    "Back / View / Share",
    "Guide / Home",
    "Start / Menu / Options",
    "Pulsar stick izq.",
    "Pulsar stick der.",
    "LB / L1 / L",
    "RB / R1 / R",
    "Cruceta arriba",
    "Cruceta abajo",
    "Cruceta izquierda",
    "Cruceta derecha",
    "Misc 1",
    "Paleta der. 1",
    "Paleta izq. 1",
    "Paleta der. 2",
    "Paleta izq. 2",
    "Touchpad",
    "Misc 2",
    "Misc 3",
    "Misc 4",
    "Misc 5",
    "Misc 6",
    "LT / L2 / ZL",
    "RT / R2 / ZR",
};

// Mouse codes 1025..1031 (Spanish; shown through tr).
const char *const kMouseLabels[] = {
    "Rat\xc3\xb3n izq.",       "Rat\xc3\xb3n central",    "Rat\xc3\xb3n der.", "Rat\xc3\xb3n lateral 1",
    "Rat\xc3\xb3n lateral 2", "Rueda arriba",             "Rueda abajo",
};

// Indexed by settings.button_icons through the combo. Entry 0 leaves the set to the connected
// gamepad (see icon_pack_warning), and 1..4 are taken as the set itself; kIconPacks covers 2 and
// 3.
const char *const kIconSets[] = {
    "Autom\xc3\xa1tico (el mando conectado; sin mando, teclado)", "Switch", "Xbox", "PlayStation",
    "Teclado (las teclas asignadas)",
};
// Indexed by settings.mouse_look. Index 0 disables the sensitivity and invert widgets in
// option_widgets.
const char *const kMouseLook[] = {"No", "Manteniendo el bot\xc3\xb3n derecho", "Siempre"};

// The icon packs the game needs for the Xbox and PlayStation sets.
struct icon_pack {
    // The button_icons value whose icons come from this pack.
    int set;
    // Folder under <root>/mods/ that must hold a romfs folder for the pack to count as installed.
    const char *folder;
    // Name quoted in the warning for the user to look for.
    const char *download;
};
const icon_pack kIconPacks[] = {
    {2, "icons_xbox", "Xbox control layout"},
    {3, "icons_playstation", "PS5 DualSense control layout"},
};

// The gamepad list is queried at most once per this many milliseconds. Between queries the page
// reads the cached name, presence and type from g_launcher.
constexpr uint64_t kGamepadRefreshMs = 500;

// Once a check has been made, calls within kGamepadRefreshMs of it return at once. Otherwise the
// cache is rebuilt from the first gamepad SDL lists; any others are ignored.
void refresh_gamepad_name(uint64_t now)
{
    LauncherState &st = g_launcher;
    if (st.gamepad_checked && now - st.gamepad_checked_at < kGamepadRefreshMs) return;
    st.gamepad_checked = true;
    st.gamepad_checked_at = now;
    // Cleared before the query, so a missing subsystem or an empty list leaves the cache at no
    // gamepad. gamepad_type keeps its last value in that case.
    st.gamepad_name.clear();
    st.gamepad_present = false;
    if (!SDL_WasInit(SDL_INIT_GAMEPAD)) return;
    int count = 0;
    SDL_JoystickID *pads = SDL_GetGamepads(&count);
    if (pads && count > 0) {
        const char *name = SDL_GetGamepadNameForID(pads[0]);
        st.gamepad_name = name ? name : "";
        st.gamepad_present = true;
        st.gamepad_type = SDL_GetGamepadTypeForID(pads[0]);
    }
    // Reached on every path past the init check, including a null or empty list.
    SDL_free(pads);
}

// Mouse codes map to kMouseLabels in order, so BIND_CODE_MOUSE_LEFT gives index 0. Positive codes
// below BIND_SCANCODE_LIMIT use SDL's scancode name. Anything else, 0 included, shows the
// "(ninguna)" text.
std::string key_label(int32_t code)
{
    if (code >= BIND_CODE_MOUSE_LEFT && code <= BIND_CODE_WHEEL_DOWN) return tr(kMouseLabels[code - BIND_CODE_MOUSE_LEFT]);
    // A scancode for which SDL returns an empty name also falls through to "(ninguna)".
    if (code > 0 && code < BIND_SCANCODE_LIMIT) {
        const char *name = SDL_GetScancodeName((SDL_Scancode)code);
        if (name && *name) return name;
    }
    return tr("(ninguna)");
}

const char *pad_label(int32_t code)
{
    return code >= 0 && code < BIND_PAD_CODE_COUNT ? tr(kPadLabels[code]) : tr("(ninguna)");
}

// True only for the one cell waiting for input: capture_state holds the column (CAPTURE_KEY,
// CAPTURE_KEY2 or CAPTURE_PAD) and capture_action holds its slot.
bool capturing(int column, int slot)
{
    return g_launcher.capture_state == column && g_launcher.capture_action == slot;
}

void capture_line(uint64_t now)
{
    LauncherState &st = g_launcher;
    // Expiry runs first so that a capture whose time ran out shows the idle hint in this same
    // frame, not a last countdown.
    capture_expire(now);
    if (st.capture_state == CAPTURE_NONE) {
        launcher_ui::wrapped_disabled(tr("Haz clic en una asignaci\xc3\xb3n y pulsa la tecla, bot\xc3\xb3n del "
                                         "rat\xc3\xb3n o del mando nuevo. Si ya estaba en uso, se intercambian."));
        return;
    }
    const char *what = st.capture_state == CAPTURE_PAD ? tr("un bot\xc3\xb3n del mando")
                                                        : tr("una tecla o un bot\xc3\xb3n del rat\xc3\xb3n");
    // snprintf truncates at 512 bytes should a translated line be longer.
    char line[512];
    snprintf(line, sizeof line, tr("Pulsa %s para \"%s\"... (%d s, Supr = ninguna)"), what,
             tr(kActions[st.capture_action].label), capture_seconds_left(now));
    launcher_ui::wrapped_colored(launcher_ui::kCapture, line);
}

// Takes effect on the click without confirmation. The keyboard button restores both key columns of
// every slot; the gamepad button restores only the first LAUNCHER_PAD_SLOTS pad bindings.
void reset_buttons()
{
    launcher_settings &s = g_launcher.settings;
    if (ImGui::Button(tr("Restaurar teclado"))) {
        for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
            s.bind_key[i] = bind_default_key[i];
            s.bind_key2[i] = bind_default_key2[i];
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Restaurar mando")))
        for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) s.bind_pad[i] = bind_default_pad[i];
}

// A connected pad that reports no name has an empty gamepad_name, so it also shows the "no gamepad
// detected" text.
void gamepad_line(uint64_t now)
{
    refresh_gamepad_name(now);
    const std::string &name = g_launcher.gamepad_name;
    if (!name.empty()) ImGui::Text(tr("   Mando conectado: %s"), name.c_str());
    else ImGui::TextDisabled("%s", tr("   (ning\xc3\xban mando detectado)"));
}

// Bridges the settings' uint8_t flags to ImGui's bool checkbox. The flag is written only on a
// click, as 0 or 1, so any other non-zero value stays until toggled.
void check(const char *label, uint8_t *value)
{
    bool on = *value != 0;
    if (ImGui::Checkbox(label, &on)) *value = on;
}

// A file named romfs does not count; the path must exist and be a folder.
bool mod_folder_has_romfs(const char *folder)
{
    struct stat st;
    std::string path = root_path((std::string("mods/") + folder + "/romfs").c_str());
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void icon_pack_warning()
{
    // The gamepad as of the last refresh: no device query per frame.
    const LauncherState &st = g_launcher;
    // button_icons 1..4 is the set itself; 0 or an out-of-range value asks icon_set_for_gamepad
    // for the set of the cached pad. For example, 3 checks mods/icons_playstation, while 1 matches
    // no pack and warns nothing.
    int set = st.settings.button_icons >= 1 && st.settings.button_icons <= 4
                  ? st.settings.button_icons
                  : icon_set_for_gamepad(st.gamepad_present, st.gamepad_type);
    // Each matching pack without a romfs folder gets its own warning line.
    for (const icon_pack &p : kIconPacks) {
        if (p.set != set || mod_folder_has_romfs(p.folder)) continue;
        char text[512];
        snprintf(text, sizeof text,
                 tr("Falta el paquete de iconos: descarga \"%s\" y pon su carpeta romfs en mods/%s/"), p.download,
                 p.folder);
        launcher_ui::wrapped_colored(launcher_ui::kWarning, text);
    }
}

// Widgets write straight into g_launcher.settings. The combos and sliders work on int copies of
// the uint32_t fields and write back only when the value changes.
void option_widgets()
{
    using namespace launcher_ui;
    launcher_settings &s = g_launcher.settings;
    check(tr("Cambiar de personaje: L2 + L1/R1 en el mando, F2 en el teclado (como en la entrega anterior)"),
          &s.party_switch);
    tooltip(tr("Pasa el control al siguiente miembro del grupo, en el campo y en combate. Cada uno se queda\ndonde "
               "est\xc3\xa1 y conserva sus recargas de artes; el anterior pasa a la IA. No funciona en men\xc3\xba"
               "s ni\nescenas, y en combate salta a los miembros ca\xc3\xad" "dos."));
    check(tr("Vibraci\xc3\xb3n del mando"), &s.rumble);
    tooltip(tr("Activa el motor del mando cuando el juego manda vibraci\xc3\xb3n (por ejemplo en combate).\nTambi"
               "\xc3\xa9n se puede cambiar dentro del juego, en el men\xc3\xba, pesta\xc3\xb1" "a Controles."));
    combo(tr("Iconos de botones"), 340.0f, &s.button_icons, kIconSets, 5);
    tooltip(tr("Los iconos de Xbox y PlayStation vienen de paquetes de iconos descargables. Con el teclado, el "
               "juego dibuja\nen cada icono la tecla (o el bot\xc3\xb3n del rat\xc3\xb3n) asignada. Se aplica al "
               "iniciar el juego."));
    icon_pack_warning();
    int look = (int)s.mouse_look;
    if (combo(tr("C\xc3\xa1mara con el rat\xc3\xb3n"), 260.0f, &look, kMouseLook, 3)) s.mouse_look = (uint32_t)look;
    tooltip(tr("Siempre: el rat\xc3\xb3n mueve la c\xc3\xa1mara directamente y el cursor queda oculto dentro del "
               "juego.\nF1 (men\xc3\xba) o Alt+Tab lo liberan; al mover el rat\xc3\xb3n sobre el juego vuelve a "
               "capturarse."));
    // Sensitivity and Y inversion can be edited only while mouse_look is not 0. Their stored
    // values are kept while disabled.
    ImGui::BeginDisabled(s.mouse_look == 0);
    int sens = (int)s.mouse_sens;
    ImGui::SetNextItemWidth(140.0f * scale());
    if (ImGui::SliderInt(tr("Sensibilidad"), &sens, 1, 100, "%d")) s.mouse_sens = (uint32_t)sens;
    ImGui::SameLine();
    check(tr("Invertir eje Y"), &s.mouse_invert);
    ImGui::EndDisabled();
    int dead = (int)s.stick_deadzone;
    ImGui::SetNextItemWidth(140.0f * scale());
    if (ImGui::SliderInt(tr("Zona muerta de los sticks (%)"), &dead, 0, 30, "%d")) s.stick_deadzone = (uint32_t)dead;
    tooltip(tr("Para un mando con drift (el personaje o la c\xc3\xa1mara se mueven solos): esa parte del recorrido\n"
               "del stick cuenta como centrada. 0 = sin cambios (el juego ya tiene la suya)."));
    ImGui::TextDisabled("%s", tr("Artes 1-8 y talento: en combate seleccionan el arte de ese hueco de la paleta y "
                                 "lo usan."));
}

// The controller column: its labels are broken into lines to fit its
// buttons, and every row is as tall as the tallest label needs (the list
// clipper counts on rows of one height).
struct pad_column {
    // Width a pad label may use inside its button: the column's work width minus the left frame
    // padding, at least 1.
    float text_width;
    float row_height;   /* 0: one line */
};

// Reads column 3 of the current table, so it must run between BeginTable and EndTable, after the
// columns are set up. Every pad slot's current label is laid out at text_width and the tallest is
// kept. For example, a label wrapped onto two lines of a 16 px font is taller than 16, so every
// row gets that height plus FramePadding.y above and below.
pad_column pad_column_layout()
{
    const ImGuiStyle &style = ImGui::GetStyle();
    const ImGuiTableColumn &c = ImGui::GetCurrentTable()->Columns[3];
    // A button's label starts after its padding and shows up to its edge.
    pad_column p{std::max(c.WorkMaxX - c.WorkMinX - style.FramePadding.x, 1.0f), 0.0f};
    float tallest = 0;
    for (int slot = 0; slot < LAUNCHER_PAD_SLOTS; slot++) {
        const char *label = pad_label(g_launcher.settings.bind_pad[slot]);
        tallest = std::max(tallest, launcher_ui::lay_out(label, p.text_width).size.y);
    }
    // With row_height 0 the buttons take ImGui's default frame height, so single-line labels keep
    // standard rows.
    if (tallest > ImGui::GetFontSize()) p.row_height = tallest + 2.0f * style.FramePadding.y;
    return p;
}

// PushID(column) keeps the two key buttons of one row apart under the row's PushID(slot). While
// this cell is capturing it shows "..." in place of the key, and a click starts capture for this
// column and slot.
void key_cell(int column, int slot, int32_t code, float height, uint64_t now)
{
    ImGui::PushID(column);
    std::string label = capturing(column, slot) ? std::string("...") : key_label(code);
    // 120 scaled px wide inside a 130 px column. The height follows the pad column, so every cell
    // of a row matches.
    if (ImGui::Button(label.c_str(), ImVec2(120.0f * launcher_ui::scale(), height))) capture_start(column, slot, now);
    ImGui::PopID();
}

// Slots below LAUNCHER_PAD_SLOTS get a pad binding button. Later slots show kActions' fixed
// controller text instead, since their pad input is not rebindable here.
void binding_row(int slot, const pad_column &pad, uint64_t now)
{
    const launcher_settings &s = g_launcher.settings;
    ImGui::PushID(slot);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + launcher_ui::kGlyphIndent * launcher_ui::scale());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(kActions[slot].label));
    ImGui::TableSetColumnIndex(1);
    key_cell(CAPTURE_KEY, slot, s.bind_key[slot], pad.row_height, now);
    ImGui::TableSetColumnIndex(2);
    key_cell(CAPTURE_KEY2, slot, s.bind_key2[slot], pad.row_height, now);
    ImGui::TableSetColumnIndex(3);
    if (slot < LAUNCHER_PAD_SLOTS) {
        const char *label = capturing(CAPTURE_PAD, slot)
                                ? "..."
                                : launcher_ui::lay_out(pad_label(s.bind_pad[slot]), pad.text_width).lines.c_str();
        // -FLT_MIN stretches the button to the column's right edge, the width pad_column_layout
        // measured against.
        if (ImGui::Button(label, ImVec2(-FLT_MIN, pad.row_height))) capture_start(CAPTURE_PAD, slot, now);
    } else {
        ImGui::AlignTextToFramePadding();
        ImGui::TextDisabled("%s", tr(kActions[slot].controller));
    }
    ImGui::PopID();
}

// The table takes the page's remaining height and scrolls by itself, with the header row frozen.
// The pad layout is measured once per frame before the clipper, so every row has one height;
// ImGuiListClipper needs that to work out the visible slots from the scroll offset.
void bindings_table(uint64_t now)
{
    const float s = launcher_ui::scale();
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_ScrollY;
    // When BeginTable returns false nothing is submitted and EndTable must not be called.
    if (!ImGui::BeginTable("binds", 4, flags, ImVec2(0, ImGui::GetContentRegionAvail().y))) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn(tr("Acci\xc3\xb3n (bot\xc3\xb3n de Switch)"), ImGuiTableColumnFlags_WidthFixed, 220.0f * s);
    ImGui::TableSetupColumn(tr("Tecla"), ImGuiTableColumnFlags_WidthFixed, 130.0f * s);
    ImGui::TableSetupColumn(tr("Tecla 2"), ImGuiTableColumnFlags_WidthFixed, 130.0f * s);
    ImGui::TableSetupColumn(tr("Mando"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    const pad_column pad = pad_column_layout();
    ImGuiListClipper clipper;
    clipper.Begin(LAUNCHER_ACTIONS);
    while (clipper.Step())
        for (int slot = clipper.DisplayStart; slot < clipper.DisplayEnd; slot++) binding_row(slot, pad, now);
    ImGui::EndTable();
}

} // namespace

// Runs each frame. One SDL_GetTicks value is shared by capture expiry, the gamepad refresh and
// capture starts, so they agree within a frame. The table comes last because it takes all the
// height left.
void controls_page(void)
{
    const uint64_t now = SDL_GetTicks();
    capture_line(now);
    reset_buttons();
    gamepad_line(now);
    option_widgets();
    bindings_table(now);
}
