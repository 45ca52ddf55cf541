/* The launcher's window: start-up, the frame with its header band,
 * navigation, page area and footer, screenshot mode, idle throttling and
 * shutdown. Everything runs on the one UI thread. */
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>

#include "launcher/launcher_capture.h"
#include "launcher/launcher_children.h"
#include "launcher/launcher_pages.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_play.h"
#include "launcher/launcher_shell.h"

namespace {

constexpr const char *kTitle = "Pellum - Launcher";
constexpr const char *kGameTitle = "Demo Game";
constexpr int kBaseWidth = 1100, kBaseHeight = 820;
// How long an idle frame may wait for an event, longer while the window is minimised.
constexpr int kIdleWaitMs = 80, kIdleWaitMinimisedMs = 250;

// Accent colour for the band's edition line and the navigation brand text.
const ImVec4 kCyan(0.3725f, 0.8314f, 0.8706f, 1.0f);
const ImVec4 kUnsaved(0.894f, 0.769f, 0.467f, 1.0f);

// Fonts of this platform standing in for Segoe UI and its semibold face.
const char *const kBodyFonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "/usr/share/fonts/TTF/DejaVuSans.ttf"};
const char *const kTitleFonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                   "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"};

// page_changed starts true so the first frame scrolls the content area to the top.
struct gui {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    ImFont *body_font = nullptr;
    ImFont *title_font = nullptr;
    float body_size = 17.0f;
    bool page_changed = true;
};
gui g_gui;

// Descriptor of the log file the crash handler writes to; -1 when there is no log.
int g_crash_fd = -1;

// Async-signal-safe: formats by hand and writes with write(2).
void crash_handler(int sig, siginfo_t *info, void *)
{
    if (g_crash_fd >= 0) {
        char line[96] = "CRASH: signal ";
        size_t n = strlen(line);
        char digits[24];
        int d = 0;
        for (int v = sig; v > 0 || d == 0; v /= 10) digits[d++] = (char)('0' + v % 10);
        while (d) line[n++] = digits[--d];
        memcpy(line + n, " at 0x", 6);
        n += 6;
        uintptr_t a = (uintptr_t)info->si_addr;
        bool started = false;
        for (int shift = (int)sizeof a * 8 - 4; shift >= 0; shift -= 4) {
            int nib = (int)((a >> shift) & 15);
            if (!nib && !started && shift) continue;
            started = true;
            line[n++] = "0123456789abcdef"[nib];
        }
        line[n++] = '\n';
        ssize_t w = write(g_crash_fd, line, n);
        (void)w;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// SA_SIGINFO supplies the fault address, and SA_RESETHAND runs the handler at most once per
// signal. Without a log the handler writes nothing but still re-raises.
void install_crash_filter(FILE *log)
{
    g_crash_fd = log ? fileno(log) : -1;
    struct sigaction sa = {};
    sa.sa_sigaction = crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

// A display a person looks at: neither the offscreen nor the dummy driver.
bool display_present()
{
    // A null driver name also counts as no display.
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver && strcmp(driver, "offscreen") && strcmp(driver, "dummy");
}

// Logs to the file and stderr and returns 1 for callers to pass up as the exit code. The box has
// no parent when the window was never made.
int fatal(const char *message)
{
    const char *err = SDL_GetError();
    launcher_log("ERROR: %s: %s", message, err);
    fprintf(stderr, "tavo_launcher: %s: %s\n", message, err);
    // No box where nobody can close it: screenshot runs and machines without a display.
    if (!g_launcher.screenshot.on && display_present()) {
        char text[1024];
        snprintf(text, sizeof text, "%s\n\n%s\n\n(build/launcher.log)", message, err);
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kTitle, text, g_gui.window);
    }
    return 1;
}

// Returns the first path the process may read, or null.
const char *first_existing(const char *const *paths, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (access(paths[i], R_OK) == 0) return paths[i];
    return nullptr;
}

} // namespace

FILE *launcher_log_file(void);

// The body font comes from the first existing file at 17, else the built-in font at 13. The title
// font falls back to the body file, then to the body font itself. Clearing the atlas first allows
// this to run again when the scale changes.
void launcher_load_fonts(float scale, float density)
{
    ImGuiIO &io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    cfg.RasterizerDensity = density;
    const char *body = first_existing(kBodyFonts, sizeof kBodyFonts / sizeof *kBodyFonts);
    g_gui.body_font = body ? io.Fonts->AddFontFromFileTTF(body, 17.0f, &cfg) : nullptr;
    g_gui.body_size = 17.0f;
    if (!g_gui.body_font) {
        g_gui.body_font = io.Fonts->AddFontDefault();
        g_gui.body_size = 13.0f;
    }
    const char *title = first_existing(kTitleFonts, sizeof kTitleFonts / sizeof *kTitleFonts);
    if (!title) title = body;
    g_gui.title_font = title ? io.Fonts->AddFontFromFileTTF(title, 34.0f, &cfg) : nullptr;
    if (!g_gui.title_font) g_gui.title_font = g_gui.body_font;
    // Sizes are logical; the scale is applied as the style's font size.
    ImGui::GetStyle().FontSizeBase = g_gui.body_size * scale;
    io.FontDefault = g_gui.body_font;
}

namespace {

// Sizes are written in unscaled units and then scaled once. track_scale later rescales by the
// ratio of old to new scale.
void apply_style(float scale)
{
    ImGuiStyle &st = ImGui::GetStyle();
    ImGui::StyleColorsDark(&st);
    st.WindowPadding = ImVec2(22, 18);
    st.FramePadding = ImVec2(12, 7);
    st.ItemSpacing = ImVec2(12, 10);
    st.ItemInnerSpacing = ImVec2(8, 6);
    st.WindowRounding = 0;
    st.WindowBorderSize = 0;
    st.ChildRounding = 10;
    st.ChildBorderSize = 0;
    st.PopupRounding = 8;
    st.FrameRounding = 6;
    st.FrameBorderSize = 0;
    st.ScrollbarRounding = 8;
    st.GrabRounding = 4;
    st.TabRounding = 6;
    static const struct {
        ImGuiCol slot;
        ImVec4 colour;
    } colours[] = {
        {ImGuiCol_Text, {0.91f, 0.94f, 0.96f, 1}},
        {ImGuiCol_TextDisabled, {0.52f, 0.62f, 0.69f, 1}},
        {ImGuiCol_WindowBg, {0.035f, 0.05f, 0.07f, 1}},
        {ImGuiCol_ChildBg, {0.06f, 0.08f, 0.105f, 1}},
        {ImGuiCol_PopupBg, {0.075f, 0.095f, 0.12f, 1}},
        {ImGuiCol_Border, {0.18f, 0.24f, 0.29f, 0.6f}},
        {ImGuiCol_FrameBg, {0.10f, 0.14f, 0.18f, 1}},
        {ImGuiCol_FrameBgHovered, {0.15f, 0.22f, 0.27f, 1}},
        {ImGuiCol_FrameBgActive, {0.19f, 0.28f, 0.33f, 1}},
        {ImGuiCol_TitleBg, {0.13f, 0.08f, 0.11f, 1}},
        {ImGuiCol_TitleBgActive, {0.13f, 0.08f, 0.11f, 1}},
        {ImGuiCol_CheckMark, {0.31f, 0.83f, 0.89f, 1}},
        {ImGuiCol_SliderGrab, {0.31f, 0.83f, 0.89f, 1}},
        {ImGuiCol_SliderGrabActive, {0.63f, 0.96f, 1.0f, 1}},
        {ImGuiCol_Button, {0.13f, 0.19f, 0.23f, 1}},
        {ImGuiCol_ButtonHovered, {0.20f, 0.29f, 0.34f, 1}},
        {ImGuiCol_ButtonActive, {0.26f, 0.36f, 0.40f, 1}},
        {ImGuiCol_Header, {0.13f, 0.19f, 0.23f, 1}},
        {ImGuiCol_HeaderHovered, {0.20f, 0.29f, 0.34f, 1}},
        {ImGuiCol_HeaderActive, {0.26f, 0.36f, 0.40f, 1}},
        {ImGuiCol_Separator, {0.17f, 0.25f, 0.29f, 1}},
        {ImGuiCol_TabHovered, {0.65f, 0.18f, 0.24f, 1}},
        {ImGuiCol_Tab, {0.10f, 0.15f, 0.19f, 1}},
        {ImGuiCol_TabSelected, {0.50f, 0.13f, 0.19f, 1}},
        {ImGuiCol_TabSelectedOverline, {0.31f, 0.83f, 0.89f, 1}},
        {ImGuiCol_PlotHistogram, {0.28f, 0.78f, 0.84f, 1}},
        {ImGuiCol_TextSelectedBg, {0.31f, 0.83f, 0.89f, 0.35f}},
        {ImGuiCol_NavCursor, {0.63f, 0.96f, 1.0f, 1}},
    };
    for (const auto &c : colours) st.Colors[c.slot] = c.colour;
    st.ScaleAllSizes(scale);
}

ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }

// The band is 132*s high. Two layered polygons differ only in their middle peak: 0.38 of the
// height for the front layer and 0.52 for the back. Each point is a fraction of the band's width
// and height, offset to its top-left. The cursor ends 14*s below the band.
void draw_header_band(float s)
{
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = ImGui::GetContentRegionAvail().x, h = 132.0f * s;
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + w, p.y + h), rgb(25, 39, 52), rgb(25, 55, 66), rgb(9, 19, 27),
                                rgb(14, 22, 33));
    for (int layer = 0; layer < 2; layer++) {
        float y3 = layer == 0 ? 0.38f : 0.52f;
        ImVec2 pts[7] = {{0.54f * w, h},    {0.62f * w, 0.67f * h}, {0.70f * w, 0.80f * h}, {0.77f * w, y3 * h},
                         {0.87f * w, 0.68f * h}, {w, 0.53f * h},    {w, h}};
        for (ImVec2 &q : pts) q = ImVec2(p.x + q.x, p.y + q.y);
        dl->AddConcavePolyFilled(pts, 7, layer == 0 ? rgb(37, 66, 75) : rgb(16, 30, 38));
    }
    ImVec2 c(p.x + w - 100.0f * s, p.y + 0.43f * h);
    ImU32 red = rgb(219, 48, 76);
    dl->AddCircle(c, 29 * s, red, 48, 9 * s);
    dl->AddLine(ImVec2(c.x + 18 * s, c.y - 24 * s), ImVec2(c.x + 39 * s, c.y - 57 * s), red, 10 * s);
    dl->AddLine(ImVec2(c.x - 16 * s, c.y + 25 * s), ImVec2(c.x - 36 * s, c.y + 59 * s), red, 6 * s);
    dl->AddCircle(c, 15 * s, rgb(95, 221, 230), 48, 2 * s);

    ImGui::SetCursorScreenPos(ImVec2(p.x + 22 * s, p.y + 19 * s));
    ImGui::TextColored(kCyan, "%s", pick("NATIVE PC EDITION", "EDICIÓN NATIVA PARA PC"));
    ImGui::SetCursorScreenPos(ImVec2(p.x + 22 * s, ImGui::GetCursorScreenPos().y));
    ImGui::PushFont(g_gui.title_font, 34.0f * s);
    ImGui::TextUnformatted("PELLUM");
    ImGui::PopFont();
    ImGui::SetCursorScreenPos(ImVec2(p.x + 22 * s, ImGui::GetCursorScreenPos().y));
    ImGui::TextDisabled("%s", kGameTitle);
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h + 14.0f * s));
}

// The label and combo are right-aligned, but when there is not room for both the cursor stays
// where it is. Stored language 0 is Spanish; any other value shows and saves as English.
void draw_language_selector(float s)
{
    const char *label = tr("Idioma del launcher");
    ImGuiStyle &st = ImGui::GetStyle();
    float combo_w = 150.0f * s;
    float total = ImGui::CalcTextSize(label).x + st.ItemSpacing.x + combo_w;
    float x = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - total;
    if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(combo_w);
    const char *names[] = {"Español", "English"};
    int lang = g_launcher.settings.launcher_lang == 0 ? 0 : 1;
    if (ImGui::Combo("##launcher_lang", &lang, names, 2)) g_launcher.settings.launcher_lang = lang;
}

// A child area whose lines start launcher_ui::kGlyphIndent in; ended by end_area.
void begin_area(const char *name, float width, float height, float s)
{
    ImGui::BeginChild(name, ImVec2(width, height));
    ImGui::Indent(launcher_ui::kGlyphIndent * s);
}

void end_area(float s)
{
    ImGui::Unindent(launcher_ui::kGlyphIndent * s);
    ImGui::EndChild();
}

// Only the first clicked entry counts. page_changed is raised only for a real change of page.
void draw_navigation(float s, float height)
{
    LauncherState &st = g_launcher;
    begin_area("navigation", 224.0f * s, height, s);
    ImGui::TextDisabled("%s", pick("CONFIGURATION", "CONFIGURACIÓN"));
    ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0.50f, 0.13f, 0.19f, 1));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0.65f, 0.18f, 0.24f, 1));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImVec4(0.75f, 0.20f, 0.26f, 1));
    int clicked = -1;
    for (int page = 0; page < PAGE_COUNT; page++) {
        if (ImGui::Selectable(launcher_page_name(page), st.current_page == page, 0, ImVec2(0, 38.0f * s)) &&
            clicked < 0)
            clicked = page;
    }
    ImGui::PopStyleColor(3);
    if (clicked >= 0 && clicked != st.current_page) {
        st.current_page = clicked;
        g_gui.page_changed = true;
    }
    ImGui::Separator();
    ImGui::TextColored(kCyan, "PELLUM");
    launcher_ui::wrapped(pick("Your world. Your setup.", "Tu mundo. Tu configuración."));
    end_area(s);
}

// The scroll reset runs once per page change. Items take 340*s or 60% of the width, whichever is
// smaller.
void draw_content(float s, float height)
{
    begin_area("content", 0.0f, height, s);
    if (g_gui.page_changed) ImGui::SetScrollY(0);
    g_gui.page_changed = false;
    float avail = ImGui::GetContentRegionAvail().x;
    ImGui::PushItemWidth(std::min(340.0f * s, 0.6f * avail));
    launcher_draw_page(g_launcher.current_page);
    ImGui::PopItemWidth();
    end_area(s);
}

// Children are supervised once per frame with the frame's time, between the status line and the
// play buttons.
void draw_footer(uint64_t now)
{
    LauncherState &st = g_launcher;
    ImGui::Separator();
    draw_status_line();
    supervise_children(now, st.screenshot.on);
    draw_play_buttons();
    ImGui::SameLine();
    if (ImGui::Button(pick("Apply", "Aplicar"))) apply_settings();
    ImGui::SameLine();
    if (ImGui::Button(tr("Salir"))) st.running = false;
    if (settings_unsaved()) {
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(kUnsaved, "%s", pick("Unsaved", "Sin guardar"));
    }
}

// A negative child height leaves that much room below for the footer: 2.2 frame rows, or 3.3 while
// a precompile process runs and the footer grows.
void draw_frame(uint64_t now)
{
    LauncherState &st = g_launcher;
    float s = st.ui_scale;
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    draw_header_band(s);
    draw_language_selector(s);
    ImGuiStyle &style = ImGui::GetStyle();
    float rows = st.precompile_process ? 3.3f : 2.2f;
    float height = -(rows * ImGui::GetFrameHeightWithSpacing() + style.ItemSpacing.y);
    draw_navigation(s, height);
    ImGui::SameLine();
    draw_content(s, height);
    draw_footer(now);
    ImGui::End();
}

// The renderer's pixels as a BMP file; false (with a log line) on failure.
bool write_shot(const std::string &path)
{
    SDL_Surface *surface = SDL_RenderReadPixels(g_gui.renderer, nullptr);
    if (!surface) {
        launcher_log("ERROR: %s: %s", "reading the screenshot back failed", SDL_GetError());
        return false;
    }
    bool ok = SDL_SaveBMP(surface, path.c_str());
    if (!ok) launcher_log("ERROR: %s: %s", "writing the screenshot failed", SDL_GetError());
    SDL_DestroySurface(surface);
    return ok;
}

// The UI scale is the display's content scale divided by the pixel density. Example: a display
// scale of 2.0 with density 2.0 gives UI scale 1.0, because the high-density framebuffer already
// doubles the pixels. Changes of 0.01 or less are ignored. The style is rescaled by new/old
// because it already holds the old scale.
void track_scale()
{
    LauncherState &st = g_launcher;
    float density = SDL_GetWindowPixelDensity(g_gui.window);
    if (!(density > 0)) density = 1.0f;
    float display = SDL_GetDisplayContentScale(SDL_GetDisplayForWindow(g_gui.window));
    if (!(display > 0)) display = 1.0f;
    float scale = display / density;
    if (std::abs(density - st.pixel_density) <= 0.01f && std::abs(scale - st.ui_scale) <= 0.01f) return;
    launcher_load_fonts(scale, density);
    ImGui::GetStyle().ScaleAllSizes(scale / st.ui_scale);
    st.pixel_density = density;
    st.ui_scale = scale;
}

// Events that capture_event takes are kept from ImGui. Every event restarts the idle clock, and
// added gamepads are opened so their input arrives.
bool handle_events()
{
    LauncherState &st = g_launcher;
    bool any = false;
    SDL_Event ev;
    // A capture left running on another page ends on time there too.
    capture_expire(SDL_GetTicks());
    while (SDL_PollEvent(&ev)) {
        any = true;
        st.last_event_ms = SDL_GetTicks();
        if (!capture_event(&ev)) ImGui_ImplSDL3_ProcessEvent(&ev);
        if (ev.type == SDL_EVENT_GAMEPAD_ADDED) SDL_OpenGamepad(ev.gdevice.which);
        if (ev.type == SDL_EVENT_QUIT || ev.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) st.running = false;
    }
    return any;
}

// One frame; false when the loop ends (quit asked, screenshot taken). *result
// becomes 1 when a screenshot was asked for and not written.
bool frame_once(int *result)
{
    LauncherState &st = g_launcher;
    bool had_event = handle_events();
    if (!st.screenshot.on) track_scale();
    ImGui_ImplSDLRenderer3_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    draw_frame(SDL_GetTicks());
    ImGui::Render();
    ImGuiIO &io = ImGui::GetIO();
    // Scales drawing to the framebuffer so high-density displays get full-resolution output.
    SDL_SetRenderScale(g_gui.renderer, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
    SDL_SetRenderDrawColor(g_gui.renderer, 9, 13, 18, 255);
    SDL_RenderClear(g_gui.renderer);
    ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), g_gui.renderer);
    if (st.screenshot.on && ++st.screenshot.frames_rendered >= st.screenshot.frames_to_render) {
        if (!write_shot(st.screenshot.path)) *result = 1;
        SDL_RenderPresent(g_gui.renderer);
        return false;
    }
    SDL_RenderPresent(g_gui.renderer);
    if (!st.screenshot.on && !st.precompile_process && !had_event &&
        SDL_GetTicks() - st.last_event_ms >= st.idle_after_ms) {
        bool minimised = SDL_GetWindowFlags(g_gui.window) & SDL_WINDOW_MINIMIZED;
        // The event stays queued for the next frame.
        SDL_WaitEventTimeout(nullptr, minimised ? kIdleWaitMinimisedMs : kIdleWaitMs);
    }
    return st.running;
}

// Falls back to video alone if gamepads cannot start, and to the software renderer if the default
// renderer fails. The window starts hidden; size_window shows it.
int start_sdl()
{
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
        launcher_log("SDL_Init with gamepads failed (%s): video only", SDL_GetError());
        if (!SDL_Init(SDL_INIT_VIDEO)) return fatal("Could not start SDL (video).");
    }
    // A screenshot's size is known now, and the window is made at it: not
    // every renderer follows a later resize (under the offscreen driver the
    // OpenGL renderer's EGL surface keeps the size the window was made with,
    // and a shot of another size came out white outside that corner).
    int w = kBaseWidth, h = kBaseHeight;
    const screenshot_request &shot = g_launcher.screenshot;
    if (shot.on && shot.height > 0) launcher_shot_size(shot.height, &w, &h);
    g_gui.window =
        SDL_CreateWindow(kTitle, w, h, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
    if (!g_gui.window) return fatal("Could not create the launcher window.");
    g_gui.renderer = SDL_CreateRenderer(g_gui.window, nullptr);
    if (!g_gui.renderer) {
        launcher_log("GPU renderer failed (%s): software renderer", SDL_GetError());
        g_gui.renderer = SDL_CreateRenderer(g_gui.window, "software");
    }
    if (!g_gui.renderer) return fatal("Could not create a renderer for the launcher window (graphics driver?).");
    launcher_log("renderer %s", SDL_GetRendererName(g_gui.renderer));
    SDL_SetRenderVSync(g_gui.renderer, 1);
    return 0;
}

// A screenshot's scale overrides the display's. Example: UI scale 1.5 gives 1650x1230 before
// centring. Only interactive windows get a minimum size and are shown.
void size_window()
{
    LauncherState &st = g_launcher;
    float density = SDL_GetWindowPixelDensity(g_gui.window);
    st.pixel_density = density > 0 ? density : 1.0f;
    if (st.screenshot.on && st.screenshot.scale > 0) {
        st.ui_scale = st.screenshot.scale;
    } else {
        float display = SDL_GetDisplayContentScale(SDL_GetDisplayForWindow(g_gui.window));
        st.ui_scale = display > 0 ? display / st.pixel_density : 1.0f;
        if (!(st.ui_scale > 0)) st.ui_scale = 1.0f;
    }
    int w = (int)(kBaseWidth * st.ui_scale), h = (int)(kBaseHeight * st.ui_scale);
    // A screenshot's height may lie below the minimum a person can drag to.
    if (st.screenshot.on && st.screenshot.height > 0) launcher_shot_size(st.screenshot.height, &w, &h);
    else SDL_SetWindowMinimumSize(g_gui.window, 820, 620);
    SDL_SetWindowSize(g_gui.window, w, h);
    SDL_SetWindowPosition(g_gui.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    if (!st.screenshot.on) SDL_ShowWindow(g_gui.window);
}

// The ImGui backends shut down before the context, and the renderer is destroyed before its
// window.
void shutdown_gui()
{
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    if (g_gui.renderer) SDL_DestroyRenderer(g_gui.renderer);
    if (g_gui.window) SDL_DestroyWindow(g_gui.window);
    SDL_Quit();
}

} // namespace

// Out-of-range pages get an empty name.
const char *launcher_page_name(int page)
{
    static const char *const names[PAGE_COUNT][2] = {
        {"Home", "Inicio"},       {"Graphics", "Gráficos"}, {"Controls", "Controles"},
        {"Audio & language", "Audio e idioma"}, {"Mods", "Mods"}, {"Diagnostics", "Diagnóstico"},
    };
    return page >= 0 && page < PAGE_COUNT ? pick(names[page][0], names[page][1]) : "";
}

// The crash filter is installed after the log opens so it has a descriptor. On SDL failure the
// teardown is done here, because ImGui does not exist yet. size_window runs before fonts and style
// because both need the UI scale. The settings snapshot is taken after loading, and after a
// Spanish screenshot forces language 0, so "Unsaved" compares against these values. The idle clock
// starts at start-up.
int launcher_start(int argc, char **argv)
{
    launcher_state_reset();
    LauncherState &st = g_launcher;
    st.package_root = launcher_package_root(SDL_GetBasePath());
    launcher_parse_shot(argc, argv, &st.screenshot);
    launcher_log_open();
    install_crash_filter(launcher_log_file());
    launcher_log("launcher start, root %s", st.package_root.c_str());

    if (int rc = start_sdl()) {
        if (g_gui.window) SDL_DestroyWindow(g_gui.window);
        g_gui.window = nullptr;
        g_gui.renderer = nullptr;
        SDL_Quit();
        launcher_log_close();
        return rc;
    }
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    size_window();
    launcher_load_fonts(st.ui_scale, st.pixel_density);
    apply_style(st.ui_scale);
    ImGui_ImplSDL3_InitForSDLRenderer(g_gui.window, g_gui.renderer);
    ImGui_ImplSDLRenderer3_Init(g_gui.renderer);

    load_env_file();
    load_settings_file();
    if (st.screenshot.on && st.screenshot.spanish) st.settings.launcher_lang = 0;
    check_package_files();
    take_settings_snapshot();
    st.current_page = st.screenshot.on ? launcher_shot_page(st.screenshot.page_arg) : PAGE_HOME;
    if (st.screenshot.on && st.screenshot.precompile) start_precompile(false);
    st.last_event_ms = SDL_GetTicks();
    return 0;
}

// Returns false when the loop should end; *rc becomes 1 if a requested screenshot was not written.
bool launcher_frame(int *rc) { return frame_once(rc); }

// Children are stopped before the GUI goes. g_gui is reset so a later start begins with a fresh
// state and page_changed set.
void launcher_finish(void)
{
    stop_children();
    shutdown_gui();
    g_gui = gui{};
    launcher_log_close();
}

// The loop ends when running is cleared or a frame says stop. rc stays 0 unless a screenshot
// failed.
int launcher_main(int argc, char **argv)
{
    if (int rc = launcher_start(argc, argv)) return rc;
    int rc = 0;
    while (g_launcher.running && launcher_frame(&rc)) {
    }
    launcher_finish();
    return rc;
}
