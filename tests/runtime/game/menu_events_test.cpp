// The menu host's event side, without a GPU: which events the window loop's
// filter takes from the game and what happens to the open flag and to the
// game's held input, the bound of the queue, a fullscreen request made
// before the window exists, the FPS meter on given times, and where queued
// text is cut. Real SDL (offscreen driver) and the real input layer.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/services/input.h"
#include "tests/runtime/game/sdl_event_kit.h"

namespace {

using menukit::key;
using menukit::of_type;

// The default binding of the console's A button (slot 0) is the F key.
constexpr SDL_Scancode kHeldKey = SDL_SCANCODE_F;
// The mask bit of slot 0 in input_buttons_now(); the tests read it to see whether the input layer
// still holds kHeldKey.
constexpr uint64_t kHeldBit = 1;

class MenuEvents : public testing::Test {
protected:
    // Runs once for the whole suite; the fullscreen case creates a real window, so video is
    // initialised along with events.
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << SDL_GetError(); }
    void SetUp() override
    {
        // Each test starts with default settings, the menu closed and no key held, whatever the
        // previous test left.
        settings_reset_defaults();
        menu_close();
        input_reset();
    }
    void TearDown() override
    {
        menu_close();
        input_reset();
    }
    // The game holds a key, as the input layer sees it.
    static void hold_key()
    {
        const SDL_Event e = key(kHeldKey, true);
        input_handle_event(&e);
        // A failing ASSERT here returns only from this helper, and the calling test goes on.
        ASSERT_EQ(input_buttons_now() & kHeldBit, kHeldBit);
    }
};

// One row of the filter table: the menu's state before, the event, whether menu_handle_event keeps
// it from the game, the state after, and whether the held key's bit is cleared.
struct filter_case {
    const char *name;
    bool open_before;
    SDL_Event event;
    bool consumed;
    bool open_after;
    bool releases_input;
};

TEST_F(MenuEvents, FilterTakesWhatTheMenuUses)
{
    // Rows whose key() call has a third argument of true are the held presses: they never toggle
    // the menu, but while it is open they are still taken. While open, every key, text, mouse and
    // pad event is taken, while window resizes and text editing pass. While closed, only F1 is
    // taken. Only a toggle clears the game's held input.
    const filter_case cases[] = {
        {"F1 opens", false, key(SDL_SCANCODE_F1, true), true, true, true},
        {"F1 closes", true, key(SDL_SCANCODE_F1, true), true, false, true},
        {"held F1 does not open", false, key(SDL_SCANCODE_F1, true, true), false, false, false},
        {"held F1 does not close", true, key(SDL_SCANCODE_F1, true, true), true, true, false},
        {"Esc goes to the game while closed", false, key(SDL_SCANCODE_ESCAPE, true), false, false, false},
        {"Esc closes", true, key(SDL_SCANCODE_ESCAPE, true), true, false, true},
        {"held Esc does not close", true, key(SDL_SCANCODE_ESCAPE, true, true), true, true, false},
        {"a key while open", true, key(SDL_SCANCODE_A, true), true, true, false},
        {"a key's release while open", true, key(SDL_SCANCODE_A, false), true, true, false},
        {"text while open", true, of_type(SDL_EVENT_TEXT_INPUT), true, true, false},
        {"mouse motion while open", true, of_type(SDL_EVENT_MOUSE_MOTION), true, true, false},
        {"mouse press while open", true, of_type(SDL_EVENT_MOUSE_BUTTON_DOWN), true, true, false},
        {"mouse release while open", true, of_type(SDL_EVENT_MOUSE_BUTTON_UP), true, true, false},
        {"wheel while open", true, of_type(SDL_EVENT_MOUSE_WHEEL), true, true, false},
        {"stick while open", true, of_type(SDL_EVENT_GAMEPAD_AXIS_MOTION), true, true, false},
        {"pad press while open", true, of_type(SDL_EVENT_GAMEPAD_BUTTON_DOWN), true, true, false},
        {"pad release while open", true, of_type(SDL_EVENT_GAMEPAD_BUTTON_UP), true, true, false},
        {"window events pass while open", true, of_type(SDL_EVENT_WINDOW_RESIZED), false, true, false},
        {"text editing passes while open", true, of_type(SDL_EVENT_TEXT_EDITING), false, true, false},
        {"a key goes to the game while closed", false, key(SDL_SCANCODE_A, true), false, false, false},
        {"mouse goes to the game while closed", false, of_type(SDL_EVENT_MOUSE_MOTION), false, false, false},
        {"pad goes to the game while closed", false, of_type(SDL_EVENT_GAMEPAD_BUTTON_DOWN), false, false, false},
    };
    for (const filter_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a freshly held key, so releases_input reflects this row's event
        // alone.
        input_reset();
        hold_key();
        // menu_test_open leaves the input as it is (checked in the next test), so any release seen
        // comes from the event.
        if (c.open_before)
            menu_test_open();
        else
            menu_close();
        EXPECT_EQ(menu_handle_event(&c.event), c.consumed);
        EXPECT_EQ(menu_is_open(), c.open_after);
        EXPECT_EQ((input_buttons_now() & kHeldBit) == 0, c.releases_input);
    }
}

// menu_open_request clears the game's held buttons from both states: once while the menu is
// already open, and again after it has been closed and the key held again.
TEST_F(MenuEvents, OpenRequestsOpenAndAlwaysReleaseTheInput)
{
    hold_key();
    menu_test_open();
    EXPECT_NE(input_buttons_now() & kHeldBit, 0u) << "the test switch leaves the input alone";
    menu_open_request();
    EXPECT_TRUE(menu_is_open());
    EXPECT_EQ(input_buttons_now() & kHeldBit, 0u);
    menu_close();
    hold_key();
    menu_open_request();
    EXPECT_TRUE(menu_is_open());
    EXPECT_EQ(input_buttons_now() & kHeldBit, 0u);
}

// 300 events are more than the 256 the GUI takes in a frame (see the GPU suite). Every one is
// still reported as taken, so none reaches the game.
TEST_F(MenuEvents, AFullQueueStillTakesEveryEventFromTheGame)
{
    menu_test_open();
    int consumed = 0;
    for (int i = 0; i < 300; i++) {
        const SDL_Event e = of_type(SDL_EVENT_TEXT_INPUT);
        consumed += menu_handle_event(&e) ? 1 : 0;
    }
    EXPECT_EQ(consumed, 300);
}

// A record of one call to the fullscreen hook: the window it was given and whether fullscreen was
// asked for.
struct fullscreen_call {
    SDL_Window *window;
    bool on;
};
std::vector<fullscreen_call> g_calls;
// Records the call instead of switching the window, and reports success.
bool record_fullscreen(SDL_Window *w, bool on)
{
    g_calls.push_back({w, on});
    return true;
}

// Neither the offscreen driver nor a bare X server shows fullscreen, so the
// call and its value are what is checked.
TEST_F(MenuEvents, AFullscreenRequestBeforeTheWindowWaitsForIt)
{
    menu_fullscreen_set_fn(record_fullscreen);
    SDL_Window *window = SDL_CreateWindow("menu", 320, 180, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    g_settings.fullscreen = 0;
    // Null window and fullscreen 0: nothing to apply, so false.
    EXPECT_FALSE(menu_apply_window_requests(nullptr)); // the first call learns the windowed state
    g_settings.fullscreen = 1;
    // A request made before the window exists reports true but calls nothing; it stays pending.
    menu_request_fullscreen();
    EXPECT_TRUE(menu_apply_window_requests(nullptr));
    EXPECT_TRUE(g_calls.empty());
    // Once the window is given, the pending request makes exactly one call, with on set.
    EXPECT_TRUE(menu_apply_window_requests(window));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].window, window);
    EXPECT_TRUE(g_calls[0].on);
    // Applied once; a request without a change asks nothing of the window.
    EXPECT_FALSE(menu_apply_window_requests(window));
    // A request that leaves the setting unchanged still reports true, but the hook is not called
    // again.
    menu_request_fullscreen();
    EXPECT_TRUE(menu_apply_window_requests(window));
    EXPECT_EQ(g_calls.size(), 1u);
    // Changing the setting back and requesting makes a second call, this time turning fullscreen
    // off.
    g_settings.fullscreen = 0;
    menu_request_fullscreen();
    menu_apply_window_requests(window);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_FALSE(g_calls[1].on);
    // Removes the recorder so later tests do not push into g_calls.
    menu_fullscreen_set_fn(nullptr);
    SDL_DestroyWindow(window);
}

// One FPS scenario: tick times after the first tick, and the fps and frame-time values expected to
// be published afterwards.
struct tick_case {
    const char *name;
    std::vector<uint64_t> after_start; // ns after the first tick
    double fps, ms;                    // published afterwards
};

TEST_F(MenuEvents, FpsMeterOnGivenTimes)
{
    // One 60 Hz frame in nanoseconds, about 16.667 ms.
    constexpr uint64_t kFrame60 = 16666667;
    std::vector<uint64_t> sixty, sixty_twice, short_run;
    // 30 frames end exactly 500 ms after the start, which publishes 60 fps and 16.667 ms.
    for (uint64_t k = 1; k <= 30; k++) sixty.push_back(k * kFrame60);
    // Each time stamp appears twice; the repeats must not add frames.
    for (uint64_t t : sixty) sixty_twice.insert(sixty_twice.end(), {t, t});
    // 29 frames end at 483 ms, short of half a second, so nothing is published.
    for (uint64_t k = 1; k <= 29; k++) short_run.push_back(k * kFrame60);
    std::vector<uint64_t> paused = sixty, paused_two = sixty, went_back = sixty, slow;
    // After the 500 ms publish, a gap of 2 s plus 1 ns restarts the meter, and the published value
    // goes back to 0.
    paused.push_back(sixty.back() + 2000000001ull);
    // A gap of exactly 2 s is kept as one frame of 2000 ms, so 1 frame over 2 s publishes 0.5 fps.
    paused_two.push_back(sixty.back() + 2000000000ull);
    // A tick 1 ns before the previous one restarts the meter, and its published value drops to 0.
    went_back.push_back(sixty.back() - 1);
    // Ticks 40 ms apart pass 500 ms at the 13th (520 ms): 13 frames over 0.52 s gives 25 fps and
    // 40 ms.
    for (uint64_t k = 1; k <= 13; k++) slow.push_back(k * 40000000ull);
    const tick_case cases[] = {
        {"half a second at 60 Hz", sixty, 60.0, 16.667},
        {"the same time twice counts once", sixty_twice, 60.0, 16.667},
        {"less than half a second publishes nothing", short_run, 0, 0},
        {"25 frames a second", slow, 25.0, 40.0},
        {"a pause of more than 2 s starts again", paused, 0, 0},
        {"a pause of exactly 2 s counts as one long frame", paused_two, 0.5, 2000.0},
        {"a clock that goes back starts again", went_back, 0, 0},
    };
    uint64_t base = 0;
    for (const tick_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Far from the previous case: its first tick starts a new measurement.
        base += 1000000000000ull;
        menu_fps_tick(base);
        // A restart clears the published value, so the previous case's reading is gone.
        EXPECT_EQ(menu_fps_published().fps, 0.0);
        for (uint64_t t : c.after_start) menu_fps_tick(base + t);
        EXPECT_NEAR(menu_fps_published().fps, c.fps, 0.01);
        EXPECT_NEAR(menu_fps_published().ms, c.ms, 0.001);
    }
}

TEST_F(MenuEvents, OverlayLineShowsDashesUntilMeasured)
{
    char line[64];
    // A zero reading shows dashes instead of numbers.
    menu_fps_text({0, 0}, line, sizeof line);
    EXPECT_STREQ(line, "FPS: --");
    // The rate is rounded to one decimal (59.96 to 60.0) and the time to two (16.678 to 16.68).
    menu_fps_text({59.96, 16.678}, line, sizeof line);
    EXPECT_STREQ(line, "FPS: 60.0  |  16.68 ms");
}

// Text, the room given, and the number of bytes expected to fit.
struct fit_case {
    std::string text;
    size_t room;
    size_t fits;
};

// One byte of the room is left over, so room 32 fits at most 31 bytes. With 30 'a' plus é (32
// bytes), the é would end past 31, so the cut is at 30. With 29 'a' plus the 4-byte clef (33
// bytes), it is 29. With 27 'a' plus the clef, exactly 31 bytes fit. Room 1 fits nothing.
TEST_F(MenuEvents, QueuedTextIsCutAtACharacterBoundary)
{
    const std::string e_acute = "\xC3\xA9";           // 2 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";      // 4 bytes
    const fit_case cases[] = {
        {"abc", 32, 3},
        {std::string(31, 'a'), 32, 31},
        {std::string(31, 'a') + "b", 32, 31},
        {std::string(31, 'a') + e_acute, 32, 31},
        {std::string(30, 'a') + e_acute + "x", 32, 30},
        {std::string(29, 'a') + clef, 32, 29},
        {std::string(27, 'a') + clef, 32, 31},
        {"", 32, 0},
        {"abc", 1, 0},
    };
    for (const fit_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(menu_utf8_fit(c.text.c_str(), c.room), c.fits);
    }
}

} // namespace
