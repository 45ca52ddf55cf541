// ThreadSanitizer's view of the bridge between the threads: the event thread
// offers a storm of events (F1 and Esc, keys, text, mouse, pad; nothing that
// activates the focused widget, which could be Exit) and asks for window
// changes while the presenting thread counts and builds frames on lavapipe,
// and a guest thread polling the pad asks for the menu.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <thread>

#include "runtime/core/settings.h"
#include "runtime/game/options_menu.h"
#include "tests/runtime/game/menu_kit.h"
#include "tests/support/test_util.h"

namespace {

TEST(MenuStorm, EventsAndOpenRequestsAgainstFrames)
{
    // Clicks land where the storm scrolled to: whatever they change is
    // written to a file of the test's own.
    tavo_test::TempDir dir;
    setenv("TAVO_INI", dir.file("tavo.ini").c_str(), 1);
    ASSERT_TRUE(menukit::frame());
    const SDL_Event storm[] = {
        menukit::key(SDL_SCANCODE_F1, true), menukit::key(SDL_SCANCODE_DOWN, true),
        menukit::key(SDL_SCANCODE_DOWN, false), menukit::text("x"),
        menukit::motion(300, 200), menukit::button(300, 200, true),
        menukit::button(300, 200, false), menukit::wheel(-1),
        menukit::pad(SDL_GAMEPAD_BUTTON_DPAD_DOWN, true), menukit::pad(SDL_GAMEPAD_BUTTON_EAST, true),
        menukit::key(SDL_SCANCODE_ESCAPE, true), menukit::key(SDL_SCANCODE_F1, true),
    };
    std::atomic<bool> stop{false};
    std::atomic<long> offered{0};
    std::thread events([&] {
        for (long i = 0; !stop.load(); i++) {
            menu_handle_event(&storm[i % (sizeof storm / sizeof *storm)]);
            if (i % 64 == 0) menu_apply_window_requests(nullptr);
            offered.fetch_add(1);
        }
    });
    std::thread pad([&] {
        while (!stop.load()) {
            menu_open_request();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int f = 0; f < 40; f++) {
        menu_fps_tick(SDL_GetTicksNS());
        ASSERT_TRUE(menukit::frame());
    }
    stop.store(true);
    events.join();
    pad.join();
    unsetenv("TAVO_INI");
    EXPECT_GT(offered.load(), 0);
}

} // namespace
