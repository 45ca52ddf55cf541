/* The menu host: the open flag, the event bridge from the event thread to
 * the presenting thread, the fullscreen switch, the FPS meter, and the GUI
 * frame with the options window and the overlay. Events are queued whole
 * with what only the event thread may safely read (the text SDL owns, the
 * size of the event's window) and become GUI input only when a frame is
 * built, so nothing of the GUI runs on the event thread. */
#include "runtime/game/options_menu.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/settings.h"
#include "runtime/game/menu_internal.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/services/input.h"

namespace {

constexpr uint64_t kFpsRestartNs = 2000000001ull;
constexpr uint64_t kFpsWindowNs = 500000000ull;
constexpr uint64_t kBackendRetryNs = 1000000000ull;
constexpr float kFirstStep = 1.0f / 60.0f;

// Shared between the event thread, the presenting thread and the pad poll.
std::atomic<uint8_t> g_open{0};
std::atomic<uint8_t> g_fullscreen_request{0};
std::atomic<menu_clock_fn> g_clock{nullptr};
std::atomic<menu_fullscreen_fn> g_set_fullscreen{nullptr};

struct event_queue {
    std::mutex lock;
    int count = 0;
    menu_slot slots[kMenuQueueSlots];
};
event_queue g_queue;

// Event thread only.
struct window_state {
    bool known;
    bool applied;
};
window_state g_window;

// Presenting thread only.
struct fps_meter {
    bool started;
    uint64_t last_ns, window_ns;
    uint32_t count;
    menu_fps_pair published;
};
fps_meter g_fps;

struct host_state {
    ImGuiContext *ctx;
    uint64_t last_frame_ns;
    uint64_t failed_ns; // the last failed backend start, 0 = none
    bool fed;           // the last GUI frame took events (the menu was open)
    menu_slot taken[kMenuQueueSlots];
};
host_state g_host;

// ---- events ----

const SDL_EventType kQueuedTypes[] = {
    SDL_EVENT_KEY_DOWN,          SDL_EVENT_KEY_UP,          SDL_EVENT_TEXT_INPUT,
    SDL_EVENT_MOUSE_MOTION,      SDL_EVENT_MOUSE_BUTTON_DOWN, SDL_EVENT_MOUSE_BUTTON_UP,
    SDL_EVENT_MOUSE_WHEEL,       SDL_EVENT_GAMEPAD_AXIS_MOTION, SDL_EVENT_GAMEPAD_BUTTON_DOWN,
    SDL_EVENT_GAMEPAD_BUTTON_UP,
};

bool queued_type(uint32_t type)
{
    for (SDL_EventType t : kQueuedTypes)
        if (t == type) return true;
    return false;
}

struct key_row {
    int from;
    ImGuiKey to;
};

const key_row kScancodeKeys[] = {
    {SDL_SCANCODE_RETURN, ImGuiKey_Enter},        {SDL_SCANCODE_ESCAPE, ImGuiKey_Escape},
    {SDL_SCANCODE_BACKSPACE, ImGuiKey_Backspace}, {SDL_SCANCODE_TAB, ImGuiKey_Tab},
    {SDL_SCANCODE_SPACE, ImGuiKey_Space},         {SDL_SCANCODE_RIGHT, ImGuiKey_RightArrow},
    {SDL_SCANCODE_LEFT, ImGuiKey_LeftArrow},      {SDL_SCANCODE_DOWN, ImGuiKey_DownArrow},
    {SDL_SCANCODE_UP, ImGuiKey_UpArrow},          {SDL_SCANCODE_KP_ENTER, ImGuiKey_KeypadEnter},
    {SDL_SCANCODE_LCTRL, ImGuiKey_LeftCtrl},      {SDL_SCANCODE_LSHIFT, ImGuiKey_LeftShift},
    {SDL_SCANCODE_RCTRL, ImGuiKey_RightCtrl},     {SDL_SCANCODE_RSHIFT, ImGuiKey_RightShift},
};

const key_row kButtonKeys[] = {
    {SDL_GAMEPAD_BUTTON_SOUTH, ImGuiKey_GamepadFaceDown},
    {SDL_GAMEPAD_BUTTON_EAST, ImGuiKey_GamepadFaceRight},
    {SDL_GAMEPAD_BUTTON_WEST, ImGuiKey_GamepadFaceLeft},
    {SDL_GAMEPAD_BUTTON_NORTH, ImGuiKey_GamepadFaceUp},
    {SDL_GAMEPAD_BUTTON_START, ImGuiKey_GamepadStart},
    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, ImGuiKey_GamepadL1},
    {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, ImGuiKey_GamepadR1},
    {SDL_GAMEPAD_BUTTON_DPAD_UP, ImGuiKey_GamepadDpadUp},
    {SDL_GAMEPAD_BUTTON_DPAD_DOWN, ImGuiKey_GamepadDpadDown},
    {SDL_GAMEPAD_BUTTON_DPAD_LEFT, ImGuiKey_GamepadDpadLeft},
    {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, ImGuiKey_GamepadDpadRight},
};

template <size_t N>
ImGuiKey key_in(const key_row (&rows)[N], int from)
{
    for (const key_row &r : rows)
        if (r.from == from) return r.to;
    return ImGuiKey_None;
}

bool is_mouse(uint32_t type)
{
    return type == SDL_EVENT_MOUSE_MOTION || type == SDL_EVENT_MOUSE_BUTTON_DOWN ||
           type == SDL_EVENT_MOUSE_BUTTON_UP;
}

// Event thread: one slot's worth of the event.
void queue_event(const SDL_Event &e)
{
    int32_t w = 0, h = 0;
    if (is_mouse(e.type)) {
        SDL_Window *window = SDL_GetWindowFromID(e.window.windowID);
        if (window && !SDL_GetWindowSize(window, &w, &h)) w = h = 0;
    }
    std::lock_guard<std::mutex> hold(g_queue.lock);
    // Closed meanwhile: the close has emptied the queue and this event
    // belongs to no opening. A full queue drops the event too; both are
    // still consumed.
    if (!g_open.load(std::memory_order_relaxed) || g_queue.count >= kMenuQueueSlots) return;
    menu_slot &s = g_queue.slots[g_queue.count++];
    s.event = e;
    s.window_w = w;
    s.window_h = h;
    s.text[0] = '\0';
    if (e.type != SDL_EVENT_TEXT_INPUT) return;
    const size_t n = menu_utf8_fit(e.text.text, sizeof s.text);
    if (n) std::memcpy(s.text, e.text.text, n);
    s.text[n] = '\0';
    s.event.text.text = nullptr; // only the copy above stays valid
}

// Presenting thread: one queued event as GUI input.
void translate(ImGuiIO &io, const menu_slot &s, uint32_t width, uint32_t height)
{
    const SDL_Event &e = s.event;
    const float sx = s.window_w > 0 && s.window_h > 0 ? (float)width / (float)s.window_w : 1.0f;
    const float sy = s.window_w > 0 && s.window_h > 0 ? (float)height / (float)s.window_h : 1.0f;
    switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        if (ImGuiKey k = menu_key_for_scancode(e.key.scancode); k != ImGuiKey_None)
            io.AddKeyEvent(k, e.type == SDL_EVENT_KEY_DOWN);
        break;
    case SDL_EVENT_TEXT_INPUT:
        io.AddInputCharactersUTF8(s.text);
        break;
    case SDL_EVENT_MOUSE_MOTION:
        io.AddMousePosEvent(e.motion.x * sx, e.motion.y * sy);
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
        io.AddMousePosEvent(e.button.x * sx, e.button.y * sy);
        io.AddMouseButtonEvent(e.button.button == 1 ? 0 : e.button.button == 3 ? 1 : 2,
                               e.type == SDL_EVENT_MOUSE_BUTTON_DOWN);
        break;
    case SDL_EVENT_MOUSE_WHEEL:
        io.AddMouseWheelEvent(e.wheel.x, e.wheel.y);
        break;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP: {
        const bool down = e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
        if (ImGuiKey k = menu_key_for_button(e.gbutton.button); k != ImGuiKey_None) io.AddKeyEvent(k, down);
        // The game's input stays as it is: it never saw the press.
        if (down && e.gbutton.button == SDL_GAMEPAD_BUTTON_EAST) menu_close();
        break;
    }
    default:
        break;
    }
}

// Every close empties the queue with the flag (under its lock): what was
// queued for this opening never reaches the next one.
void close_menu()
{
    std::lock_guard<std::mutex> hold(g_queue.lock);
    g_open.store(0, std::memory_order_relaxed);
    g_queue.count = 0;
}

void toggle_menu()
{
    std::lock_guard<std::mutex> hold(g_queue.lock);
    if (g_open.fetch_xor(1, std::memory_order_relaxed)) g_queue.count = 0;
}

void feed_events(ImGuiIO &io, uint32_t width, uint32_t height)
{
    // The releases of keys and buttons held when the menu last closed went
    // to the game or were dropped: a new opening starts with none held.
    if (!g_host.fed) {
        io.ClearInputKeys();
        io.ClearInputMouse();
    }
    int n;
    {
        std::lock_guard<std::mutex> hold(g_queue.lock);
        n = g_queue.count;
        std::memcpy(g_host.taken, g_queue.slots, sizeof(menu_slot) * (size_t)n);
        g_queue.count = 0;
    }
    for (int i = 0; i < n; i++) translate(io, g_host.taken[i], width, height);
}

// ---- the context ----

// Windows font files the menu names and the files that stand in for them
// here, in order of preference.
struct font_path {
    const char *windows;
    const char *here;
};
const font_path kFontPaths[] = {
    {"C:/Windows/Fonts/segoeui.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"C:/Windows/Fonts/segoeui.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf"},
    {"C:/Windows/Fonts/segoeui.ttf", "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"},
};

const char *font_file(const char *windows)
{
    for (const font_path &p : kFontPaths) {
        if (std::strcmp(p.windows, windows) != 0) continue;
        if (FILE *f = std::fopen(p.here, "rbe")) {
            std::fclose(f);
            return p.here;
        }
    }
    return nullptr;
}

struct colour_row {
    ImGuiCol col;
    float r, g, b, a;
};
const colour_row kColours[] = {
    {ImGuiCol_Text, 0.91f, 0.94f, 0.96f, 1},
    {ImGuiCol_TextDisabled, 0.52f, 0.62f, 0.69f, 1},
    {ImGuiCol_WindowBg, 0.035f, 0.05f, 0.07f, 1},
    {ImGuiCol_ChildBg, 0.06f, 0.08f, 0.105f, 1},
    {ImGuiCol_PopupBg, 0.075f, 0.095f, 0.12f, 1},
    {ImGuiCol_Border, 0.18f, 0.24f, 0.29f, 0.6f},
    {ImGuiCol_FrameBg, 0.1f, 0.14f, 0.18f, 1},
    {ImGuiCol_FrameBgHovered, 0.15f, 0.22f, 0.27f, 1},
    {ImGuiCol_FrameBgActive, 0.19f, 0.28f, 0.33f, 1},
    {ImGuiCol_TitleBg, 0.13f, 0.08f, 0.11f, 1},
    {ImGuiCol_TitleBgActive, 0.13f, 0.08f, 0.11f, 1},
    {ImGuiCol_CheckMark, 0.31f, 0.83f, 0.89f, 1},
    {ImGuiCol_SliderGrab, 0.31f, 0.83f, 0.89f, 1},
    {ImGuiCol_TabSelectedOverline, 0.31f, 0.83f, 0.89f, 1},
    {ImGuiCol_SliderGrabActive, 0.63f, 0.96f, 1, 1},
    {ImGuiCol_NavCursor, 0.63f, 0.96f, 1, 1},
    {ImGuiCol_Button, 0.13f, 0.19f, 0.23f, 1},
    {ImGuiCol_Header, 0.13f, 0.19f, 0.23f, 1},
    {ImGuiCol_ButtonHovered, 0.2f, 0.29f, 0.34f, 1},
    {ImGuiCol_HeaderHovered, 0.2f, 0.29f, 0.34f, 1},
    {ImGuiCol_ButtonActive, 0.26f, 0.36f, 0.4f, 1},
    {ImGuiCol_HeaderActive, 0.26f, 0.36f, 0.4f, 1},
    {ImGuiCol_Separator, 0.17f, 0.25f, 0.29f, 1},
    {ImGuiCol_Tab, 0.1f, 0.15f, 0.19f, 1},
    {ImGuiCol_TabHovered, 0.65f, 0.18f, 0.24f, 1},
    {ImGuiCol_TabSelected, 0.5f, 0.13f, 0.19f, 1},
    {ImGuiCol_PlotHistogram, 0.28f, 0.78f, 0.84f, 1},
    {ImGuiCol_TextSelectedBg, 0.31f, 0.83f, 0.89f, 0.35f},
};

void apply_style(float font_size)
{
    ImGuiStyle &st = ImGui::GetStyle();
    ImGui::StyleColorsDark(&st);
    st.WindowPadding = ImVec2(22, 18);
    st.WindowRounding = 0;
    st.WindowBorderSize = 0;
    st.ChildRounding = 10;
    st.ChildBorderSize = 0;
    st.PopupRounding = 8;
    st.FramePadding = ImVec2(12, 7);
    st.FrameRounding = 6;
    st.FrameBorderSize = 0;
    st.ItemSpacing = ImVec2(12, 10);
    st.ItemInnerSpacing = ImVec2(8, 6);
    st.ScrollbarRounding = 8;
    st.GrabRounding = 4;
    st.TabRounding = 6;
    for (const colour_row &c : kColours) st.Colors[c.col] = ImVec4(c.r, c.g, c.b, c.a);
    const float scale = font_size / 16.0f;
    st.ScaleAllSizes(scale > 0 ? scale : 1.0f);
    st.WindowRounding = font_size * 12.0f / 16.0f;
    st.WindowBorderSize = 1;
    st.FontSizeBase = font_size;
}

void load_font(float font_size)
{
    static const ImWchar kLatin1[] = {0x0020, 0x00FF, 0};
    ImGuiIO &io = ImGui::GetIO();
    const char *path = font_file("C:/Windows/Fonts/segoeui.ttf");
    ImFont *font = path ? io.Fonts->AddFontFromFileTTF(path, font_size, nullptr, kLatin1) : nullptr;
    if (!font) io.Fonts->AddFontDefault();
}

// The context on the first frame that has something to draw; false (no
// context, the menu closed) when the backend does not start. A refused start
// is tried again at most once a second: the overlay asks every frame.
bool start_context(uint32_t height)
{
    const uint64_t now = menu_now_ns();
    if (g_host.failed_ns && now - g_host.failed_ns < kBackendRetryNs) {
        close_menu();
        return false;
    }
    g_host.ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(g_host.ctx);
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    const float font_size = std::max(16.0f, (float)height / 1080.0f * 22.0f);
    load_font(font_size);
    apply_style(font_size);
    if (vk_imgui_backend_init()) {
        g_host.failed_ns = 0;
        return true;
    }
    ImGui::DestroyContext(g_host.ctx);
    g_host.ctx = nullptr;
    g_host.last_frame_ns = 0;
    close_menu();
    g_host.failed_ns = now ? now : 1;
    return false;
}

void draw_overlay()
{
    ImGui::SetNextWindowPos(ImVec2(12, 12), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowBgAlpha(0.65f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs;
    if (ImGui::Begin("##native-fps", nullptr, flags)) {
        char line[64];
        menu_fps_text(g_fps.published, line, sizeof line);
        ImGui::TextUnformatted(line);
    }
    ImGui::End();
}

float frame_step(uint64_t now)
{
    const double step = g_host.last_frame_ns ? (double)(int64_t)(now - g_host.last_frame_ns) / 1e9 : 0.0;
    g_host.last_frame_ns = now;
    return step > 0 ? (float)step : kFirstStep;
}

} // namespace

void menu_close(void) { close_menu(); }

void menu_request_fullscreen(void) { g_fullscreen_request.store(1, std::memory_order_relaxed); }

size_t menu_utf8_fit(const char *text, size_t room)
{
    if (!text || room == 0) return 0;
    size_t n = strnlen(text, room);
    if (n < room) return n;
    n = room - 1;
    // Back off continuation bytes to the start of the character that does
    // not fit whole.
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
}

ImGuiKey menu_key_for_scancode(int scancode) { return key_in(kScancodeKeys, scancode); }
ImGuiKey menu_key_for_button(int button) { return key_in(kButtonKeys, button); }

menu_fps_pair menu_fps_published(void) { return g_fps.published; }

void menu_fps_text(const menu_fps_pair &pair, char *out, size_t size)
{
    if (pair.fps > 0)
        std::snprintf(out, size, "FPS: %.1f  |  %.2f ms", pair.fps, pair.ms);
    else
        std::snprintf(out, size, "FPS: --");
}

void menu_clock_set(menu_clock_fn fn) { g_clock.store(fn); }

uint64_t menu_now_ns(void)
{
    const menu_clock_fn fn = g_clock.load(std::memory_order_relaxed);
    return fn ? fn() : SDL_GetTicksNS();
}

void menu_fullscreen_set_fn(menu_fullscreen_fn fn) { g_set_fullscreen.store(fn); }

ImGuiContext *menu_context(void) { return g_host.ctx; }

extern "C" {

void menu_open_request(void)
{
    g_open.store(1, std::memory_order_relaxed);
    input_reset();
}

bool menu_handle_event(const SDL_Event *event)
{
    if (!event) return false;
    const SDL_Event &e = *event;
    if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat) {
        if (e.key.scancode == SDL_SCANCODE_F1) {
            toggle_menu();
            input_reset();
            return true;
        }
        if (e.key.scancode == SDL_SCANCODE_ESCAPE && g_open.load(std::memory_order_relaxed)) {
            close_menu();
            input_reset();
            return true;
        }
    }
    if (!g_open.load(std::memory_order_relaxed) || !queued_type(e.type)) return false;
    queue_event(e);
    return true;
}

bool menu_apply_window_requests(SDL_Window *window)
{
    // The options window writes the setting on the presenting thread.
    const bool want = __atomic_load_n(&g_settings.fullscreen, __ATOMIC_RELAXED) != 0;
    if (!g_window.known) {
        g_window.known = true;
        g_window.applied = want;
    }
    if (!window) return g_fullscreen_request.load(std::memory_order_relaxed) != 0;
    if (!g_fullscreen_request.exchange(0, std::memory_order_relaxed)) return false;
    if (want != g_window.applied) {
        const menu_fullscreen_fn set = g_set_fullscreen.load();
        if (set)
            set(window, want);
        else
            SDL_SetWindowFullscreen(window, want);
        g_window.applied = want;
    }
    return true;
}

bool menu_is_open(void) { return g_open.load(std::memory_order_relaxed) != 0; }

void menu_test_open(void) { g_open.store(1, std::memory_order_relaxed); }

void menu_test_close(void) { menu_close(); }

void menu_fps_tick(uint64_t now_ns)
{
    fps_meter &m = g_fps;
    if (!m.started || now_ns < m.last_ns || now_ns - m.last_ns >= kFpsRestartNs) {
        // A pause (or a clock that went back) starts the measurement again;
        // the overlay shows "--" until the next half second is measured.
        m = fps_meter{};
        m.started = true;
        m.last_ns = m.window_ns = now_ns;
        return;
    }
    if (now_ns == m.last_ns) return;
    m.last_ns = now_ns;
    m.count++;
    const uint64_t elapsed = now_ns - m.window_ns;
    if (elapsed < kFpsWindowNs) return;
    m.published.fps = (double)m.count * 1e9 / (double)elapsed;
    m.published.ms = (double)elapsed / (double)m.count / 1e6;
    m.window_ns = now_ns;
    m.count = 0;
}

void menu_render(VkCommandBuffer cb, uint32_t width, uint32_t height)
{
    const bool overlay = g_settings.fps_overlay == 1 && !diag_deterministic();
    if (!g_open.load(std::memory_order_relaxed) && !overlay) return;
    if (!g_host.ctx && !start_context(height)) return;
    ImGui::SetCurrentContext(g_host.ctx);
    // Someone stopped the backend since (the game-code library may).
    if (!menu_backend_running() && !vk_imgui_backend_init()) return;
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)width, (float)height);
    io.DeltaTime = frame_step(menu_now_ns());
    const bool open = g_open.load(std::memory_order_relaxed);
    if (open) feed_events(io, width, height);
    g_host.fed = open;

    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    if (g_open.load(std::memory_order_relaxed)) options_window();
    if (overlay) draw_overlay();
    ImGui::Render();
    // The backend submits and waits on the queue itself when a texture
    // changes (the font atlas grows on demand). Its pipeline and dynamic
    // state are left bound: only the frame's end follows in this command
    // buffer, and the next one starts with the renderer's state forgotten.
    vk_queue_guard hold;
    ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), cb);
}

} // extern "C"
