// The menu host on lavapipe with validation (SDL's offscreen driver, and an
// Xvfb for the overlay): the FPS overlay's text and both windows' pictures
// against colours computed from the style table, SDL events reaching the
// GUI (the first 256 of a frame, text that outlives SDL's buffer and is cut
// at a character, the East button, mouse positions in output pixels, none
// of an opening's events at the next one), a
// refused backend start, game textures, and no validation message over
// opening, closing and resizing.
#include <gtest/gtest.h>

#include <imgui_impl_vulkan.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/services/input.h"
#include "tests/launcher/launcher_package.h"
#include "tests/runtime/game/menu_kit.h"
#include "tests/runtime/game/menu_style_ref.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/stb_image_static.h"

namespace {

using menukit::frame;
using menukit::send;
using menukit::shows;
using menuref::rgb;

// Opaque black clear colour for the hand-built frame of the texture test.
const float kBlack[4] = {0, 0, 0, 1};

// A loaded image as RGBA8, row-major; at() reads pixel (x, y) from offset (y*w + x)*4 and drops
// alpha.
struct picture {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    rgb at(menuref::point p) const
    {
        const unsigned char *q = &px[((size_t)p.y * w + p.x) * 4];
        return {q[0], q[1], q[2]};
    }
};

picture load(const std::string &path)
{
    picture p;
    int n = 0;
    // The last argument 4 asks stb_image for RGBA whatever the file holds; n receives the file's
    // own channel count.
    unsigned char *data = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
    // On failure w and h stay 0 and px stays empty; callers check the width.
    if (!data) return p;
    p.px.assign(data, data + (size_t)p.w * p.h * 4);
    stbi_image_free(data);
    return p;
}

std::string describe(rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

// Each argument is evaluated once into a local; on a mismatch the message prints both colours as
// r,g,b.
#define EXPECT_COLOUR(got, want)                                                                        \
    do {                                                                                                \
        const rgb got_ = (got), want_ = (want);                                                         \
        EXPECT_TRUE(menuref::near(got_, want_)) << "got " << describe(got_) << ", want " << describe(want_); \
    } while (0)

// The GUI's text events of the last frame (and any it left for later).
std::vector<unsigned> gui_chars()
{
    std::vector<unsigned> out;
    const ImGuiContext &g = *menu_context();
    // InputEventsTrail holds the events ImGui used in the last frame, and InputEventsQueue those
    // it left for later. Trail comes first, so characters keep their order.
    for (const ImVector<ImGuiInputEvent> *v : {&g.InputEventsTrail, &g.InputEventsQueue})
        for (const ImGuiInputEvent &e : *v)
            if (e.Type == ImGuiInputEventType_Text) out.push_back(e.Text.Char);
    return out;
}

// The default binding of the console's A button (slot 0) is the F key.
constexpr uint64_t kHeldBit = 1;
// Goes straight to the input layer, not through the menu's filter, so the game holds F as though
// the menu were absent.
void hold_game_key()
{
    const SDL_Event e = menukit::key(SDL_SCANCODE_F, true);
    input_handle_event(&e);
}

class MenuHost : public testing::Test {
protected:
    void SetUp() override
    {
        settings_reset_defaults();
        // In menu_kit, 0 hands the menu back its own clock instead of the test clock.
        menukit::clock_at_ms(0);
        menu_close();
    }
    void TearDown() override
    {
        menu_close();
        input_reset();
        renderer_sync();
        vkt::expect_validation_clean();
    }
    // Holds the PNG files the frames write.
    tavo_test::TempDir dir;
};

TEST_F(MenuHost, OverlayShowsDashesThenTheMeasuredRate)
{
    // kBase is far from every other tick, so the first tick starts a new measurement; 30 frames of
    // 16.666667 ms fill the half second.
    constexpr uint64_t kBase = 7000000000000ull, kFrame60 = 16666667;
    menu_fps_tick(kBase);
    ASSERT_TRUE(frame());
    // Only the Xvfb child sets VKT_X11; this makes sure it really ran on the x11 driver.
    if (std::getenv("VKT_X11")) {
        ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
    }
    EXPECT_TRUE(shows("FPS: --"));
    for (uint64_t k = 1; k <= 30; k++) menu_fps_tick(kBase + k * kFrame60);
    ASSERT_TRUE(frame());
    // The overlay fits itself to its text one frame later.
    ASSERT_TRUE(frame());
    EXPECT_TRUE(shows("FPS: 60.0  |  16.67 ms"));
    EXPECT_FALSE(shows("FPS: --"));
}

TEST_F(MenuHost, OverlayUnderXvfb)
{
    // The parent starts Xvfb and runs the overlay test again in a child pointed at it, then checks
    // for exactly one passed test.
    if (vkt::is_child()) GTEST_SKIP() << "run by the parent only";
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const auto r = vkt::run_self("MenuHost.OverlayShowsDashesThenTheMeasuredRate",
                                 {{"DISPLAY", x.display}, {"SDL_VIDEO_DRIVER", "x11"}, {"VKT_X11", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST_F(MenuHost, OverlayAndOptionsWindowPictures)
{
    const float w = 1280, h = 720;
    ASSERT_TRUE(frame());
    ASSERT_EQ(g_vk.sc_width, (uint32_t)w);
    ASSERT_TRUE(frame(dir.file("overlay.png").c_str()));
    picture p = load(dir.file("overlay.png"));
    ASSERT_EQ(p.w, (int)w);
    // The frame is cleared to this grey, so every GUI colour is checked as blended over it.
    const rgb grey{menukit::kClearLevel, menukit::kClearLevel, menukit::kClearLevel};
    // With the menu closed, the overlay's background is the window colour at the overlay's alpha,
    // while the options window's area is bare grey.
    EXPECT_COLOUR(p.at(menuref::kOverlayPoint), menuref::over(menuref::kWindowBg, menuref::kOverlayAlpha, grey));
    EXPECT_COLOUR(p.at(menuref::window_bg_point(w, h)), grey);

    menu_test_open();
    ASSERT_TRUE(frame());
    ASSERT_TRUE(frame(dir.file("menu.png").c_str()));
    p = load(dir.file("menu.png"));
    // Open, the options window is blended at its own alpha; the child area and the active title
    // bar are opaque.
    EXPECT_COLOUR(p.at(menuref::window_bg_point(w, h)), menuref::over(menuref::kWindowBg, menuref::kOptionsAlpha, grey));
    EXPECT_COLOUR(p.at(menuref::child_bg_point(w, h)), menuref::over(menuref::kChildBg, 1.0f, grey));
    EXPECT_COLOUR(p.at(menuref::title_point(w, h)), menuref::over(menuref::kTitleBgActive, 1.0f, grey));
    EXPECT_COLOUR(p.at(menuref::kOverlayPoint), menuref::over(menuref::kWindowBg, menuref::kOverlayAlpha, grey));

    // Closed with the overlay off: nothing of the GUI is drawn.
    menu_close();
    // Both GUI windows are now off, so the overlay's spot must be bare grey.
    g_settings.fps_overlay = 0;
    ASSERT_TRUE(frame(dir.file("none.png").c_str()));
    p = load(dir.file("none.png"));
    EXPECT_COLOUR(p.at(menuref::kOverlayPoint), grey);
}

TEST_F(MenuHost, TheGuiGetsTheFirst256EventsOfAFrame)
{
    menu_test_open();
    ASSERT_TRUE(frame());
    std::vector<std::string> texts;
    for (unsigned i = 0; i < 300; i++) {
        // Code points 0x100 to 0x22B each take two bytes. For example, 0x100 becomes 0xC4 0x80: a
        // 0xC0 lead with the top bits, then 0x80 with the low six.
        const unsigned c = 0x100 + i; // two bytes in UTF-8
        texts.push_back({(char)(0xC0 | (c >> 6)), (char)(0x80 | (c & 0x3F))});
    }
    // Every send is taken from the game, including the ones past the frame's first 256.
    for (const std::string &t : texts) EXPECT_TRUE(send(menukit::text(t.c_str())));
    ASSERT_TRUE(frame());
    const std::vector<unsigned> got = gui_chars();
    // gui_chars also reads ImGui's queue, so the other 44 did not reach the GUI at all. The first
    // 256 arrive in order.
    ASSERT_EQ(got.size(), 256u);
    for (unsigned i = 0; i < 256; i++) EXPECT_EQ(got[i], 0x100 + i) << i;
}

TEST_F(MenuHost, QueuedTextOutlivesSdlsBufferAndIsCutAtACharacter)
{
    menu_test_open();
    ASSERT_TRUE(frame());
    char buffer[64] = "\xC3\xB1" "A"; // "ñA"
    EXPECT_TRUE(send(menukit::text(buffer)));
    // Overwriting the buffer after sending shows that the menu copied the text when it was queued.
    std::strcpy(buffer, "zz"); // SDL reuses its text after the next poll
    ASSERT_TRUE(frame());
    EXPECT_EQ(gui_chars(), (std::vector<unsigned>{0xF1, 'A'}));

    std::string long_text;
    // The 15 é make 30 bytes; a 16th would take bytes 31 and 32, so the cut falls before it, on a
    // character boundary.
    for (int i = 0; i < 20; i++) long_text += "\xC3\xA9"; // 40 bytes of "é"
    EXPECT_TRUE(send(menukit::text(long_text.c_str())));
    ASSERT_TRUE(frame());
    EXPECT_EQ(gui_chars(), std::vector<unsigned>(15, 0xE9));
}

TEST_F(MenuHost, EastClosesAtTheNextFrameAndLeavesTheGamesInput)
{
    hold_game_key();
    menu_test_open();
    ASSERT_TRUE(frame());
    // East down and up are both taken, but the menu closes only when the next frame handles them.
    EXPECT_TRUE(send(menukit::pad(SDL_GAMEPAD_BUTTON_EAST, true)));
    EXPECT_TRUE(send(menukit::pad(SDL_GAMEPAD_BUTTON_EAST, false)));
    EXPECT_TRUE(menu_is_open());
    ASSERT_TRUE(frame());
    EXPECT_FALSE(menu_is_open());
    // Closing by East leaves the game's held F in place; only opening releases it.
    EXPECT_EQ(input_buttons_now() & kHeldBit, kHeldBit);
}

// Events queued in the frame the menu closes, by any of its closers, belong
// to that opening: the next opening's GUI never sees them, and starts with
// no key held from the last one.
TEST_F(MenuHost, EventsOfAClosedOpeningNeverReachTheNext)
{
    // Capture-less lambdas convert to the plain function pointer in this table.
    const struct {
        const char *closer;
        void (*close)();
    } cases[] = {
        {"F1", [] { EXPECT_TRUE(send(menukit::key(SDL_SCANCODE_F1, true))); }},
        {"Esc", [] { EXPECT_TRUE(send(menukit::key(SDL_SCANCODE_ESCAPE, true))); }},
        {"the options window or East", [] { menu_close(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.closer);
        menu_test_open();
        ASSERT_TRUE(frame());
        // The down arrow is pressed and never released here, so the GUI sees it held when the menu
        // closes.
        EXPECT_TRUE(send(menukit::key(SDL_SCANCODE_DOWN, true)));
        ASSERT_TRUE(frame());
        ImGui::SetCurrentContext(menu_context());
        ASSERT_TRUE(ImGui::IsKeyDown(ImGuiKey_DownArrow));
        // Text queued in the same frame as the close belongs to the opening that is closing.
        EXPECT_TRUE(send(menukit::text("stale")));
        c.close();
        ASSERT_FALSE(menu_is_open());
        // The frame after the close is where that opening's leftover events must be thrown away.
        ASSERT_TRUE(frame());
        menu_test_open();
        ASSERT_TRUE(frame());
        EXPECT_TRUE(gui_chars().empty()) << "the text of the closed opening";
        EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_DownArrow)) << "its release went to the game";
        EXPECT_TRUE(send(menukit::text("new")));
        ASSERT_TRUE(frame());
        EXPECT_EQ(gui_chars(), (std::vector<unsigned>{'n', 'e', 'w'}));
        // Each case ends closed and rendered, so the next starts from the same state.
        menu_close();
        ASSERT_TRUE(frame());
    }
}

TEST_F(MenuHost, MouseInAHalfSizeWindowReachesTheGuiInOutputPixels)
{
    // Motion is given in this 1280x720 window, while the output is 2560x1440, so the scale is 2:
    // (100, 50) becomes (200, 100).
    SDL_Window *events = SDL_CreateWindow("events", 1280, 720, SDL_WINDOW_HIDDEN);
    ASSERT_NE(events, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_SetWindowSize(ui_window(), 2560, 1440));
    SDL_SyncWindow(ui_window());
    menu_test_open();
    ASSERT_TRUE(frame());
    ASSERT_EQ(g_vk.sc_width, 2560u);
    EXPECT_TRUE(send(menukit::motion(100, 50, SDL_GetWindowID(events))));
    // The window's size is taken when the event is queued (on the event
    // thread), not when the frame is built.
    ASSERT_TRUE(SDL_SetWindowSize(events, 640, 360));
    ASSERT_TRUE(frame());
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, 200.0f);
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.y, 100.0f);
    // Without a window the position stands as it is.
    EXPECT_TRUE(send(menukit::motion(100, 50)));
    ASSERT_TRUE(frame());
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, 100.0f);
    SDL_DestroyWindow(events);
    // The UI window is put back to 1280x720 for the tests after this one.
    ASSERT_TRUE(SDL_SetWindowSize(ui_window(), 1280, 720));
    SDL_SyncWindow(ui_window());
    ASSERT_TRUE(frame());
}

// Counts start attempts; refuse reports failure to every attempt.
int g_starts;
bool refuse(ImGui_ImplVulkan_InitInfo *) { return ++g_starts, false; }

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search restarts one past each match, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// In a process of its own: the first frame of a process makes the context.
TEST_F(MenuHost, ARefusedBackendStartLogsOnceAndIsRetriedEachSecond)
{
    // The parent reruns this test alone in a child process and checks that it passed and that the
    // failure was logged exactly once over both refusals.
    if (!vkt::is_child()) {
        const auto r = vkt::run_self("MenuHost.ARefusedBackendStartLogsOnceAndIsRetriedEachSecond", {});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(count_of(r.err, "[vk] ImGui Vulkan backend init failed\n"), 1) << r.err;
        return;
    }
    menu_backend_start_set(refuse);
    // The clock is at 1000 ms for the first attempt, so the retry times below are measured from
    // it.
    menukit::clock_at_ms(1000);
    menu_test_open();
    ASSERT_TRUE(frame());
    // The refused start leaves the menu closed and no context.
    EXPECT_EQ(g_starts, 1);
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(menu_context(), nullptr);
    // The overlay asks every frame; the backend is asked again after a second.
    ASSERT_TRUE(frame());
    // At 999 ms after the refusal nothing is retried; at 1001 ms the second attempt is made.
    menukit::clock_at_ms(1999);
    ASSERT_TRUE(frame());
    EXPECT_EQ(g_starts, 1);
    menukit::clock_at_ms(2001);
    ASSERT_TRUE(frame());
    EXPECT_EQ(g_starts, 2);
    EXPECT_EQ(menu_context(), nullptr);
    // With the refusing hook removed, the start at 3002 ms succeeds, and an open request now
    // leaves the menu open.
    menu_backend_start_set(nullptr);
    menukit::clock_at_ms(3002);
    menu_test_open();
    ASSERT_TRUE(frame());
    EXPECT_NE(menu_context(), nullptr);
    EXPECT_TRUE(menu_is_open());
}

TEST_F(MenuHost, AStoppedBackendStartsAgainWithTheNextFrame)
{
    // Earlier ticks in this process lie later, so tick 0 restarts the meter, and the overlay shows
    // dashes at the end.
    menu_fps_tick(0); // a clock that went back: nothing measured
    ASSERT_TRUE(frame());
    ASSERT_TRUE(menu_backend_running());
    // Stops the backend directly; the next frame has to start it again.
    vk_imgui_backend_shutdown();
    EXPECT_FALSE(menu_backend_running());
    ASSERT_TRUE(frame());
    EXPECT_TRUE(menu_backend_running());
    EXPECT_TRUE(shows("FPS: --"));
}

TEST_F(MenuHost, AGameTextureShowsItsTexels)
{
    ASSERT_TRUE(frame());
    // An 8x8 gradient with a different colour in each texel. The largest values are R 217, G 203,
    // and B down to 53, so nothing wraps.
    constexpr uint32_t kSide = 8;
    std::vector<uint8_t> texels(kSide * kSide * 4);
    for (uint32_t y = 0; y < kSide; y++)
        for (uint32_t x = 0; x < kSide; x++) {
            uint8_t *t = &texels[(y * kSide + x) * 4];
            t[0] = (uint8_t)(x * 31);
            t[1] = (uint8_t)(y * 29);
            t[2] = (uint8_t)(200 - x * y * 3);
            t[3] = 255;
        }
    // Null data or a zero side gives no texture.
    EXPECT_EQ(vk_imgui_texture_rgba(nullptr, kSide, kSide), nullptr);
    EXPECT_EQ(vk_imgui_texture_rgba(texels.data(), 0, 0), nullptr);
    EXPECT_EQ(vk_imgui_texture_rgba(texels.data(), kSide, 0), nullptr);

    // Drawn 1:1, so every pixel samples one texel's centre.
    ASSERT_TRUE(vk_frame_begin(kBlack));
    void *id = vk_imgui_texture_rgba(texels.data(), kSide, kSide);
    ASSERT_NE(id, nullptr);
    vkq_drain();
    ImGui::SetCurrentContext(menu_context());
    ImGuiIO &io = ImGui::GetIO();
    // This frame bypasses menu_render, so the display size is set here by hand from the swapchain.
    io.DisplaySize = ImVec2((float)g_vk.sc_width, (float)g_vk.sc_height);
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    // The image is 8x8 pixels at (100, 100), so each texel maps to one output pixel.
    ImGui::GetForegroundDrawList()->AddImage((ImTextureID)(uintptr_t)id, ImVec2(100, 100),
                                             ImVec2(100 + kSide, 100 + kSide));
    ImGui::Render();
    {
        vk_queue_guard hold;
        ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), vk_cmd());
    }
    vk_external_state_changed();
    vk_frame_end(dir.file("texture.png").c_str());
    const picture p = load(dir.file("texture.png"));
    ASSERT_GT(p.w, 0);
    for (int y = 0; y < (int)kSide; y++)
        for (int x = 0; x < (int)kSide; x++) {
            const uint8_t *t = &texels[(y * kSide + x) * 4];
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            // Each output pixel must match its texel's colour within menuref::near.
            EXPECT_COLOUR(p.at({100 + x, 100 + y}), (rgb{t[0], t[1], t[2]}));
        }
}

TEST_F(MenuHost, NoValidationMessageOverOpeningClosingAndResizing)
{
    // i / 25 runs from 0 to 3, so each size is set at i = 0, 25, 50 and 75.
    const int sizes[][2] = {{1280, 720}, {800, 600}, {1920, 1080}, {640, 360}};
    for (int i = 0; i < 100; i++) {
        // F1 comes at i = 5, 15, ... 95: ten toggles, so the menu ends closed.
        if (i % 10 == 5) send(menukit::key(SDL_SCANCODE_F1, true));
        if (i % 25 == 0) {
            ASSERT_TRUE(SDL_SetWindowSize(ui_window(), sizes[i / 25][0], sizes[i / 25][1]));
            SDL_SyncWindow(ui_window());
        }
        // Mouse motion at scattered positions every seventh frame, while open or closed.
        if (i % 7 == 3) send(menukit::motion((float)(i * 11), (float)(i * 5)));
        ASSERT_TRUE(frame());
    }
    // Restores the default size for the tests after this one.
    ASSERT_TRUE(SDL_SetWindowSize(ui_window(), 1280, 720));
    SDL_SyncWindow(ui_window());
    ASSERT_TRUE(frame());
}

} // namespace
