// Launcher pages: the CPU time of one GUI frame of Controls (35 binding
// rows), Mods (200 mods), Diagnostics (32 environment rows) and Graphics,
// each against a bare Dear ImGui frame of the same plain widgets with the
// same texts; and create_report against bsdtar run by hand on the same files.
#include <benchmark/benchmark.h>

#if TAVO_BENCH_LAUNCHER
#include <SDL3/SDL.h>
#include <imgui.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_pages.h"
#include "launcher/launcher_report.h"
#include "launcher/launcher_shell.h"
#include "shared/bind_words.h"
#include "shared/vk_probe.h"
#include "tests/support/test_util.h"

// posix_spawn in BM_BsdtarByHand passes this process's environment to bsdtar unchanged.
extern char **environ;

namespace {

// The launcher's page area in its default window (1100 x 820 at UI scale 1)
// and the font it draws with here.
constexpr float kAreaWidth = 820, kAreaHeight = 495, kFontSize = 17;
// If this file cannot be loaded, the constructor falls back to Dear ImGui's default font, which
// changes text widths and so the breaks lines_of works out.
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A GUI context without a window: frames the size of the page area are
// built to draw lists and never rasterised, so the time is the pages' own
// CPU work.
struct headless_gui {
    // Temporary package root for the launcher; mods() creates its folders here, and it lives as
    // long as the gui() singleton.
    tavo_test::TempDir root;
    headless_gui()
    {
        // The probe needs a window: SDL's offscreen driver unless one is named.
        const bool named = getenv("SDL_VIDEO_DRIVER");
        // The variable is set only when none was named and is removed again right after SDL_Init,
        // so the override lasts only for the initialisation.
        if (!named) setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
        if (!named) unsetenv("SDL_VIDEO_DRIVER");
        // The context is not given a platform or renderer backend; frame() feeds DisplaySize and
        // DeltaTime by hand instead.
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kAreaWidth, kAreaHeight);
        // Declares that a renderer manages textures, so Dear ImGui builds the font atlas itself on
        // demand; with no renderer here, nothing is ever uploaded.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        if (!io.Fonts->AddFontFromFileTTF(kFont, kFontSize)) io.Fonts->AddFontDefault();
        // Launcher globals are reset before being pointed at the temporary root and default
        // settings, so every page draws as in a fresh install.
        launcher_state_reset();
        g_launcher.package_root = root.path;
        g_launcher.settings = launcher_defaults();
        // g_gpu_probe, filled here, is what both the Graphics page and bare_diagnostics' adapter
        // list read.
        gpu_probe();  // once per process, as in the launcher
    }
    ~headless_gui()
    {
        // The context is destroyed before SDL shuts down; for the static singleton this happens at
        // process exit.
        ImGui::DestroyContext();
        SDL_Quit();
    }
    template <class F> void frame(F &&draw)
    {
        // One full Dear ImGui frame per call: a fixed 60 Hz step, one undecorated window covering
        // the page area, the callback's widgets inside it, and Render() building draw data that
        // nothing consumes.
        ImGuiIO &io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        // Launcher and bare frames share this one window name, so both draw into the same window
        // with the same stored state.
        ImGui::Begin("content", nullptr, ImGuiWindowFlags_NoDecoration);
        draw();
        ImGui::End();
        ImGui::Render();
    }
};

headless_gui &gui()
{
    // Built on the first call, which prepare() makes before any timing loop, so SDL start-up and
    // the probe are never timed.
    static headless_gui g;
    return g;
}

void mods(int count)
{
    // mkdir on a folder that already exists just fails, so calling this again adds no folders.
    mkdir(gui().root.file("mods").c_str(), 0755);
    for (int i = 0; i < count; i++) {
        // Folder names follow 1000 + i: count 200 gives mod_1000 to mod_1199, the same names
        // bare_mods lists.
        std::string dir = gui().root.file("mods/mod_" + std::to_string(1000 + i));
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/romfs").c_str(), 0755);
    }
}

void env_rows(int count)
{
    launcher_settings &s = g_launcher.settings;
    // count is stored without a check, so it must fit env_entries.
    s.env_count = count;
    for (int i = 0; i < count; i++) {
        // snprintf cuts each text to its field, so a row's name and value stay terminated.
        snprintf(s.env_entries[i].name, sizeof s.env_entries[i].name, "VAR_%d", i);
        snprintf(s.env_entries[i].value, sizeof s.env_entries[i].value, "%d", i);
    }
}

// ---- the bare peers: the same plain widgets, drawn straight ----
// Each peer draws what its page shows with the default settings (English,
// no gamepad, this machine's adapters), widget for widget and text for text,
// with plain Dear ImGui calls and nothing else: no settings, no translation,
// no layout rules. A text the page wraps is drawn as the plain lines it
// shows, broken once at the area's width.

enum plain_kind { TEXT, DISABLED, HEADING, BUTTON, SAME_LINE_BUTTON, CHECK, SAME_LINE_CHECK, COMBO, SLIDER, HEADER };

// One entry of a peer's widget list; kind selects the Dear ImGui call in draw_plain.
struct plain_widget {
    plain_kind kind;
    const char *label;
    const char *preview = nullptr;   // a combo's shown item
    float width = 0;                 // 0: the default item width
};

// text with a line break where ImGui wraps it at the window's width, worked
// out on its first use.
const char *lines_of(const char *text)
{
    // Keyed by the pointer, not the text: each label is broken once, using the font and width of
    // the frame it is first drawn in. The keys are string literals, so the pointers stay valid.
    static std::unordered_map<const char *, std::string> broken;
    auto it = broken.find(text);
    if (it != broken.end()) return it->second.c_str();
    ImFont *font = ImGui::GetFont();
    // The width is what remains at the cursor in the content window, which is fixed because the
    // display size never changes.
    const float size = ImGui::GetFontSize(), width = ImGui::GetContentRegionAvail().x;
    std::string out;
    for (const char *s = text, *end = text + strlen(text); s < end;) {
        // Gives the point where the line starting at s must end so that it fits in width.
        const char *eol = font->CalcWordWrapPosition(size, s, end, width);
        // If not even one character fits, one is taken anyway, so the loop always advances.
        if (eol <= s) eol = s + 1;
        out.append(s, eol);
        // Blanks at a break are dropped so the next line does not start with them. A newline is
        // added only while text remains, so the result has no trailing newline.
        for (s = eol; s < end && *s == ' '; s++) {}
        if (s < end) out += '\n';
    }
    return broken.emplace(text, out).first->second.c_str();
}

void draw_plain(const std::vector<plain_widget> &widgets)
{
    static const ImVec4 kCyan(0.3725f, 0.8314f, 0.8706f, 1.0f);
    // One dummy state shared by every checkbox and slider, reset on each call, so each frame draws
    // the same values.
    bool on = false;
    int value = 50;
    for (const plain_widget &w : widgets) {
        // SameLine comes before SetNextItemWidth, so the width still applies to the item that
        // follows.
        if (w.kind == SAME_LINE_BUTTON || w.kind == SAME_LINE_CHECK) ImGui::SameLine();
        if (w.width > 0) ImGui::SetNextItemWidth(w.width);
        switch (w.kind) {
        case TEXT: ImGui::TextUnformatted(lines_of(w.label)); break;
        case DISABLED: ImGui::TextDisabled("%s", lines_of(w.label)); break;
        case HEADING:
            ImGui::Spacing();
            ImGui::TextColored(kCyan, "%s", w.label);
            ImGui::Separator();
            break;
        case BUTTON:
        case SAME_LINE_BUTTON: ImGui::Button(w.label); break;
        case CHECK:
        case SAME_LINE_CHECK: ImGui::Checkbox(w.label, &on); break;
        case COMBO:
            // BeginCombo is true only while the popup is open; EndCombo must be called only in
            // that case.
            if (ImGui::BeginCombo(w.label, w.preview)) ImGui::EndCombo();
            break;
        case SLIDER: ImGui::SliderInt(w.label, &value, 0, 100, "%d"); break;
        // The return value is ignored, so the header's contents are never drawn.
        case HEADER: ImGui::CollapsingHeader(w.label); break;
        }
    }
}

// Widgets above the bindings table, in the order the peer draws them.
const std::vector<plain_widget> kControlsTop = {
    {DISABLED, "Click a binding and press the new key, mouse button or controller button. If it was in use, they swap."},
    {BUTTON, "Reset keyboard"},
    {SAME_LINE_BUTTON, "Reset controller"},
    {DISABLED, "   (no controller detected)"},
    {CHECK, "Party switch: L2 + L1/R1 on the controller, F2 on the keyboard (as in the previous game)"},
    {CHECK, "Gamepad vibration"},
    {COMBO, "Button icons", "Automatic (the connected controller; without one, keyboard)", 340},
    {COMBO, "Mouse camera", "Holding the right button", 260},
    {SLIDER, "Sensitivity", nullptr, 140},
    {SAME_LINE_CHECK, "Invert Y axis"},
    {SLIDER, "Stick dead zone (%)", nullptr, 140},
    {DISABLED, "Arts 1-8 and talent: in battle they select the art in that palette slot and use it."},
};

// Row labels of the bindings table, indexed by binding slot.
const char *const kActionLabels[BIND_SLOT_COUNT] = {
    "A (action, use art, confirm)", "B (jump, back)", "X (main menu)", "Y (map)", "Left stick press",
    "Right stick press", "L (previous target)", "R (next target)", "ZL (camera)", "ZR (battle commands)",
    "+ (system menu)", "- (Minus)", "D-pad left (art)", "D-pad up", "D-pad right (art)", "D-pad down", "Forward",
    "Back", "Left", "Right", "Camera up", "Camera down", "Camera left", "Camera right", "Art 1 (left)", "Art 2",
    "Art 3", "Art 4 (next to centre)", "Art 5 (next to centre)", "Art 6", "Art 7", "Art 8 (right)",
    "Talent art (centre)", "Character above", "Character below",
};

// The controller column of the console buttons' default pad codes.
const char *const kPadLabels[BIND_PAD_SLOT_COUNT] = {
    "Right (Xbox B / PS Circle / Switch A)", "Bottom (Xbox A / PS Cross / Switch B)",
    "Top (Xbox Y / PS Triangle / Switch X)", "Left (Xbox X / PS Square / Switch Y)", "Left stick press",
    "Right stick press", "LB / L1 / L", "RB / R1 / R", "LT / L2 / ZL", "RT / R2 / ZR", "Start / Menu / Options",
    "Back / View / Share", "D-pad left", "D-pad up", "D-pad right", "D-pad down",
};

// The key columns' default names, as SDL names them ("(none)" for none).
struct key_names {
    // Default key names of the two key columns, worked out once when the object is constructed.
    std::string first[BIND_SLOT_COUNT], second[BIND_SLOT_COUNT];
    key_names()
    {
        for (int i = 0; i < BIND_SLOT_COUNT; i++) {
            first[i] = name(bind_default_key[i]);
            second[i] = name(bind_default_key2[i]);
        }
    }
    // Mouse middle is named by hand. Code 0, and any scancode SDL gives no name, shows "(none)".
    static std::string name(int code)
    {
        if (code == BIND_CODE_MOUSE_MIDDLE) return "Mouse middle";
        const char *n = code ? SDL_GetScancodeName((SDL_Scancode)code) : "";
        return n && *n ? n : "(none)";
    }
};

const char *controller_text(int slot)
{
    // Reached only for slots at or past BIND_PAD_SLOT_COUNT. By the labels above, slots 16 to 23
    // (movement and camera) get the stick text, 24 to 32 (arts 1 to 8 and talent) get "(d-pad +
    // A)", and 33 and 34 get the two L2 chords.
    return slot < 24 ? "(controller stick)" : slot < 33 ? "(d-pad + A)" : slot == 33 ? "(L2 + L1)" : "(L2 + R1)";
}

void bare_controls()
{
    // Built on the first call; later frames only read the names.
    static const key_names keys;
    draw_plain(kControlsTop);
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_ScrollY;
    // The table takes all the height that remains, so the clipper sees only the rows that fit.
    // When BeginTable returns false, EndTable must not be called, hence the early return.
    if (!ImGui::BeginTable("binds", 4, flags, ImVec2(0, ImGui::GetContentRegionAvail().y))) return;
    // Keeps the header row in place while the rows scroll.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("Action (Switch button)", ImGuiTableColumnFlags_WidthFixed, 220.0f);
    ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthFixed, 130.0f);
    ImGui::TableSetupColumn("Key 2", ImGuiTableColumnFlags_WidthFixed, 130.0f);
    ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    ImGuiListClipper clipper;
    // The clipper submits only the visible rows of the BIND_SLOT_COUNT rows, as a scrolling list
    // does.
    clipper.Begin(BIND_SLOT_COUNT);
    while (clipper.Step())
        for (int slot = clipper.DisplayStart; slot < clipper.DisplayEnd; slot++) {
            // The row ID keeps equal labels, such as several "(none)" buttons, apart across rows.
            // The inner IDs 0 and 2 separate the two key buttons within a row, whose labels can be
            // the same.
            ImGui::PushID(slot);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(kActionLabels[slot]);
            ImGui::TableSetColumnIndex(1);
            ImGui::PushID(0);
            ImGui::Button(keys.first[slot].c_str(), ImVec2(120.0f, 0));
            ImGui::PopID();
            ImGui::TableSetColumnIndex(2);
            ImGui::PushID(2);
            ImGui::Button(keys.second[slot].c_str(), ImVec2(120.0f, 0));
            ImGui::PopID();
            ImGui::TableSetColumnIndex(3);
            // Only slots with a console button get a pad button; the others get the disabled
            // controller text.
            if (slot < BIND_PAD_SLOT_COUNT) {
                // A width of -FLT_MIN stretches the button to the column's right edge.
                ImGui::Button(kPadLabels[slot], ImVec2(-FLT_MIN, 0));
            } else {
                ImGui::AlignTextToFramePadding();
                ImGui::TextDisabled("%s", controller_text(slot));
            }
            ImGui::PopID();
        }
    ImGui::EndTable();
}

const char kModsText[] =
    "Each mod goes into a folder of its own inside mods, holding a romfs folder with the game's file layout (the "
    "same layout other console emulators use). Its files replace or add game files. Mods apply in alphabetical "
    "order; when two change the same file, the last one wins. Code mods (exefs, .pchtxt and IPS patches) do not "
    "work in this recompiled version.";

void bare_mods()
{
    // Built once, with the same names mods(200) gives the folders.
    static std::vector<std::string> names;
    if (names.empty())
        for (int i = 0; i < 200; i++) names.push_back("mod_" + std::to_string(1000 + i));
    draw_plain({{TEXT, kModsText}, {BUTTON, "Open mods folder"}, {SAME_LINE_BUTTON, "Refresh list"}});
    ImGui::Separator();
    // One checked state shared by all rows, because the peer keeps no per-mod settings.
    bool on = true;
    ImGuiListClipper clipper;
    // The clipper draws only the rows of the 200 names that fit in the remaining height.
    clipper.Begin((int)names.size());
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
            ImGui::PushID(i);
            ImGui::Checkbox(names[i].c_str(), &on);
            ImGui::PopID();
        }
}

void bare_diagnostics()
{
    draw_plain({
        {BUTTON, "Create report"},
        {TEXT, "Includes configuration and logs; excludes saves and game files."},
        {HEADING, "Environment variables"},
        {TEXT, "Passed to the game when it starts. Example: TAVO_RSC_PIXEL=1 (applied the next time you press PLAY)."},
        {DISABLED, "Saved in tavo_env.ini (you can also edit them there)."},
    });
    // Shown disabled because the list is full: the count is fixed at 32 of 32, matching
    // env_rows(32) in prepare().
    ImGui::BeginDisabled();
    ImGui::Button("Add variable");
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("%d / %d", 32, 32);
    launcher_settings &s = g_launcher.settings;
    // The two stretch columns share the width left by the fixed 88-pixel column in the ratio 0.36
    // to 0.64.
    if (ImGui::BeginTable("env_vars", 3, ImGuiTableFlags_BordersInnerH)) {
        ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch, 0.36f);
        ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthStretch, 0.64f);
        ImGui::TableSetupColumn("##remove", ImGuiTableColumnFlags_WidthFixed, 88.0f);
        ImGui::TableHeadersRow();
        ImGuiListClipper clipper;
        clipper.Begin(s.env_count);
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
                env_entry &e = s.env_entries[i];
                ImGui::PushID(i);
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::SetNextItemWidth(-FLT_MIN);
                // Edits the settings' own buffers; with no input, nothing changes.
                ImGui::InputText("##name", e.name, sizeof e.name);
                ImGui::TableSetColumnIndex(1);
                ImGui::SetNextItemWidth(-FLT_MIN);
                ImGui::InputText("##value", e.value, sizeof e.value);
                ImGui::TableSetColumnIndex(2);
                ImGui::Button("Remove");
                ImGui::PopID();
            }
        ImGui::EndTable();
    }
    draw_plain({{HEADING, "Adapter diagnostics"}});
    // One block per adapter the probe found; with none found, only the heading shows.
    for (uint32_t i = 0; i < g_gpu_probe.count; i++) {
        const vk_adapter_info &a = g_gpu_probe.list[i];
        ImGui::PushID((int)i);
        ImGui::TextUnformatted(a.name);
        ImGui::TextUnformatted(a.status);
        // The size is shown in MiB by integer division: 134217728 bytes gives 128.
        ImGui::Text("Vulkan %u.%u | driver %u | max buffer %u MiB", VK_API_VERSION_MAJOR(a.api),
                    VK_API_VERSION_MINOR(a.api), a.driver, a.max_storage_buffer_range / 1048576u);
        ImGui::Separator();
        ImGui::PopID();
    }
    draw_plain({
        {TEXT, "Gameplay compatibility is verified per GPU and driver. Capability detection alone is not "
               "certification."},
        {TEXT, "Frame metrics: start using Play Pellum (performance metrics).sh. Reports distinguish native FPS, GPU "
               "work and waits."},
    });
}

// The Graphics page's widgets, top to bottom, as draw_plain renders them.
const std::vector<plain_widget> kGraphics = {
    {COMBO, "Quality preset", "Balanced"},
    {COMBO, "Frame rate target", "30 FPS - steady target"},
    {TEXT, "Targets depend on hardware. Frame rate changes require restarting the game."},
    {HEADER, "Advanced GPU / Vulkan (restart)"},
    {HEADING, "Display"},
    {CHECK, "Fullscreen"},
    {COMBO, "Aspect ratio", "Automatic"},
    {COMBO, "Window size", "1280x720", 260},
    {HEADING, "Resolution and scaling"},
    {COMBO, "Internal resolution", "Match the window (recommended)", 360},
    {COMBO, "Upscaling / anti-aliasing", "Automatic (DLSS on supported RTX)", 320},
    {DISABLED, "DLSS: official NVIDIA runtime not installed."},
    {DISABLED, "FSR 3.1 and frame generation: amd_fidelityfx_vk.so not found."},
    {SLIDER, "Sharpening (RCAS)", nullptr, 320},
    {DISABLED, "Applies when the internal resolution is below the window."},
    {HEADING, "Quality"},
    {CHECK, "SMAA anti-aliasing"},
    {CHECK, "Depth of field (the game's blur)"},
    {CHECK, "The game's anti-aliasing and motion blur"},
    {CHECK, "The game's temporal anti-aliasing (TAA)"},
    {COMBO, "Grass distance", "High (1.7x)"},
    {CHECK, "On-screen FPS counter"},
    {CHECK, "Show FPS in the title bar"},
    {HEADING, "Shadows, detail and effects"},
    {COMBO, "Shadows", "Original", 260},
    {COMBO, "Shadow maps (restart)", "Original (1024 px)", 260},
    {COMBO, "Shadow mask (restart)", "Original", 260},
    {COMBO, "Tree / rock LOD (restart)", "Original (1x)", 260},
    {COMBO, "Texture filtering", "Original", 260},
    {COMBO, "Light shafts", "Original", 260},
    {COMBO, "Motion blur", "Original", 260},
    {COMBO, "Fur blur", "Original", 260},
    {DISABLED, "Original keeps the game's (and mods') own values. Also in F1 (live, except \"restart\")."},
    {HEADING, "Speed"},
    {CHECK, "V-Sync (at 30 / 60 FPS)"},
    {COMBO, "Cutscenes", "Like the rest of the game", 320},
    {HEADER, "Experimental cosmetic reductions (restart)"},
    {BUTTON, "Restore graphics"},
};

void bare_graphics() { draw_plain(kGraphics); }

// The pages of the pairs (launcher_shell.h numbers) with their peers.
const struct {
    // Page number in launcher_shell.h; the table index is the benchmarks' range argument, 0 to 3.
    int page;
    void (*bare)();
} kPages[] = {{PAGE_CONTROLS, bare_controls},
              {PAGE_MODS, bare_mods},
              {PAGE_DIAGNOSTICS, bare_diagnostics},
              {PAGE_GRAPHICS, bare_graphics}};

void prepare(int page)
{
    headless_gui &g = gui();
    // Folders are created only while the launcher has not scanned for mods yet, so its scan finds
    // 200 of them.
    if (page == PAGE_MODS && !g_launcher.mods_scanned) mods(200);
    // Environment rows are refilled on every call, so each run of the Diagnostics pair starts with
    // 32.
    if (page == PAGE_DIAGNOSTICS) env_rows(32);
    // Both benchmarks of a pair call this before timing, so the launcher page's first visit is
    // never timed and the peer runs in the same state.
    g.frame([&] { launcher_draw_page(page); });  // the first visit's one-time work
}

void BM_LauncherPageFrame(benchmark::State &state)
{
    const int page = kPages[state.range(0)].page;
    prepare(page);
    // Each iteration is one complete frame through frame(), so Dear ImGui's per-frame work is part
    // of every figure.
    for (auto _ : state) gui().frame([&] { launcher_draw_page(page); });
    state.SetLabel(launcher_page_name(page));
}
// With repetitions, the fastest repetition as well: on a busy machine it is
// the figure other work disturbs least.
double fastest(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// DenseRange runs one benchmark for each kPages entry.
BENCHMARK(BM_LauncherPageFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_BarePageFrame(benchmark::State &state)
{
    const auto &pair = kPages[state.range(0)];
    prepare(pair.page);
    // The peer's function pointer is passed to frame() as the callback.
    for (auto _ : state) gui().frame(pair.bare);
    state.SetLabel(std::string("bare ") + launcher_page_name(pair.page));
}
BENCHMARK(BM_BarePageFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// A package root with a report's worth of files and bsdtar alone on PATH.
struct report_root {
    // dir is the package root; bin holds only the bsdtar link; files lists the report's paths
    // relative to dir.
    tavo_test::TempDir dir, bin;
    std::vector<std::string> files;
    report_root()
    {
        mkdir(dir.file("build").c_str(), 0755);
        mkdir(dir.file("crash").c_str(), 0755);
        // Every file gets 256 KiB of one byte, so the six files hold 1.5 MiB.
        const std::string log(256 * 1024, 'l');
        files = {"build/last_game.log", "build/launcher.log", "build/kestorn.log", "tavo.ini",
                 "crash/crash_20250101_000000.txt", "crash/crash_20250101_000000.dmp"};
        for (const std::string &f : files) tavo_test::write_file(dir.file(f), log);
        // bin later replaces PATH for the launcher, so bsdtar is the only program create_report
        // can find there.
        symlink("/usr/bin/bsdtar", bin.file("bsdtar").c_str());
    }
};

void BM_CreateReport(benchmark::State &state)
{
    report_root r;
    launcher_state_reset();
    g_launcher.package_root = r.dir.path;
    // PATH in the launcher's start environment points only at the folder holding bsdtar.
    launcher_env_set(g_launcher.start_env, "PATH", r.bin.path);
    for (auto _ : state) {
        create_report();
        state.PauseTiming();
        // A failed run reports the launcher's own status text as the error.
        if (g_launcher.status_text.rfind("Report created", 0) != 0) state.SkipWithError(g_launcher.status_text.c_str());
        // The reports folder is removed between iterations, untimed, so each run starts with no
        // earlier archives.
        tavo_test::remove_tree(r.dir.file("reports"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BsdtarByHand(benchmark::State &state)
{
    report_root r;
    const std::string archive = r.dir.file("by_hand.zip");
    // -a chooses the archive format from the .zip suffix; -c creates the archive and -f names it.
    std::vector<std::string> args = {"/usr/bin/bsdtar", "-a", "-c", "-f", archive};
    args.insert(args.end(), r.files.begin(), r.files.end());
    std::vector<char *> argv;
    // argv points into the strings in args, so args must outlive the spawns.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child changes to the package root, so the relative paths in files resolve there.
    posix_spawn_file_actions_addchdir_np(&fa, r.dir.path.c_str());
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // posix_spawn takes argv[0] as a full path with no PATH search. A status other than 0 also
        // covers a child ended by a signal.
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
            status != 0) {
            state.SkipWithError("bsdtar failed");
            break;
        }
        state.PauseTiming();
        // The archive is deleted untimed, so each iteration creates a new one.
        unlink(archive.c_str());
        state.ResumeTiming();
    }
    posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_BsdtarByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
#endif
