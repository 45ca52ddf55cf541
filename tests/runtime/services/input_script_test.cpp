// Scripted input, with the switches the test's CTest entry sets:
//   TOLVENAR_HOST_INPUT = 10:key:W:30,12:lstick:100/-200:3,15:pad:south:2,16:pad:nosuch:3,
//                         20:sdlkey:K:5,30:shot:frame30,31:shot:<300 characters>,40:type:aB{Return}
//   TOLVENAR_BIND_TEST  = 5:reset:key,50:key:b:G,150:pad:a:rtrigger
//   TOLVENAR_INPUT      = 100:STICK_90,200:A:2,200:RSTICK_LEFT,300:BANANA
//   TOLVENAR_PAD_TYPE   = ps
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <SDL3/SDL.h>

#include "runtime/nvn/vulkan/frame/vk_window.h"
#include "runtime/services/bind_internal.h"
#include "runtime/services/input_internal.h"

namespace {

// Only the events subsystem is started. These tests run without a gamepad, so scripted pad state
// stands in for one.
class Script : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
};

// The events a frame pushed, with the ones a scripted run lets through.
std::vector<SDL_Event> drain()
{
    // Empties SDL's queue after each frame so that each frame's events are checked on their own.
    std::vector<SDL_Event> out;
    SDL_Event e;
    while (SDL_PollEvent(&e)) out.push_back(e);
    return out;
}

TEST_F(Script, FramesDriveTheScriptedState)
{
    testing::internal::CaptureStderr();
    // The bind script resets keyboard bindings at frame 5, and this change to P lets the reset be
    // seen from frame 6.
    g_bind_key[1] = SDL_SCANCODE_P;  // the reset at frame 5 restores it
    std::vector<std::string> typed;
    for (uint64_t f = 0; f < 320; f++) {
        // input_frame(f) plays whatever the scripts hold for frame f, so every check below runs
        // after that frame's step.
        input_frame(f);
        const bool w = g_input.script_keys[SDL_SCANCODE_W].load();
        // key:W:30 from frame 10 holds W for frames 10 through 39.
        ASSERT_EQ(w, f >= 10 && f < 40) << f;
        if (f == 10) {
            EXPECT_EQ(g_input.key_ly.load(), 32767) << "the key word follows the scripted keys";
        }
        // lstick 100/-200 starts at frame 12 and lasts 3 frames, so frame 13 falls in the middle
        // of it.
        if (f == 13) {
            EXPECT_EQ(g_input.script_pad_x.load(), 100);
            EXPECT_EQ(g_input.script_pad_y.load(), -200);
            EXPECT_EQ(g_input.pad_lx.load(), 100) << "without a gamepad the scripted pad stick is the pad stick";
        }
        // pad:south at 15 for 2 frames covers frames 15 and 16, and 17 is the first frame without
        // it. The unknown name at 16 adds no bit.
        if (f == 15) {
            EXPECT_EQ(g_input.script_pad_bits.load(), 1u) << "\"south\" held; an unknown name holds nothing";
            EXPECT_EQ(g_input.pad_word.load(), 1ull << 1);
        }
        if (f == 17) {
            EXPECT_EQ(g_input.script_pad_bits.load(), 0u);
        }
        if (f == 6) {
            EXPECT_EQ(g_bind_key[1], bind_default_key[1]);
        }
        const std::vector<SDL_Event> events = drain();
        for (const SDL_Event &e : events) {
            EXPECT_FALSE(input_user_blocked(&e)) << "frame " << f << " type " << e.type;
            if (e.type == SDL_EVENT_TEXT_INPUT) typed.push_back(e.text.text);
            // sdlkey:K:5 pushes one key-down at frame 20 and one key-up at frame 25, each as the
            // only event of its frame.
            if (e.type == SDL_EVENT_KEY_DOWN && f == 20) {
                EXPECT_EQ(e.key.scancode, SDL_SCANCODE_K);
            }
            if (e.type == SDL_EVENT_KEY_UP && f == 25) {
                EXPECT_EQ(e.key.scancode, SDL_SCANCODE_K);
            }
        }
        if (f == 20 || f == 25) {
            EXPECT_EQ(events.size(), 1u) << f;
        }
        if (f == 30) {
            EXPECT_STREQ(g_window_shot_request, "build/frame30.png");
        }
        // Frame 31 asks for a 300-character name. The request keeps the frame 30 name, and the log
        // reports the refusal.
        if (f == 31) {
            EXPECT_STREQ(g_window_shot_request, "build/frame30.png") << "a name that does not fit is refused";
        }
        // Typing aB{Return} at frame 40 pushes eight events; two of them are text input, and those
        // are checked after the loop.
        if (f == 40) {
            EXPECT_EQ(events.size(), 8u) << "a, B (with Shift) and Return";
        }
        // From the TOLVENAR_INPUT script: STICK_90 at 100 holds the left stick up for frames
        // 100..109, and A:2 at 200 sets the button word for frames 200 and 201. RSTICK_LEFT pushes
        // the right stick left for 200..209, and the unknown BANANA at 300 changes nothing.
        const bool stick = f >= 100 && f < 110;
        ASSERT_EQ(g_input.script_lx.load(), 0) << f;
        ASSERT_EQ(g_input.script_ly.load(), stick ? 32767 : 0) << f;
        ASSERT_EQ(g_input.script_word.load(), f >= 200 && f < 202 ? 1u : 0u) << f;
        ASSERT_EQ(g_input.script_rx.load(), f >= 200 && f < 210 ? -32767 : 0) << f;
    }
    EXPECT_EQ(typed, (std::vector<std::string>{"a", "B"}));
    EXPECT_EQ(g_bind_key[1], SDL_SCANCODE_G) << "the capture at frame 50 bound G at frame 140";
    EXPECT_EQ(g_bind_pad[0], BIND_PAD_RTRIGGER) << "the pad capture took the right trigger";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[input] test: typing \"aB{Return}\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[input] test: capture key b\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[input] keyboard bindings reset to the defaults\n"), std::string::npos) << err;
    EXPECT_NE(err.find("screenshot name too long"), std::string::npos) << err;
}

// Only the key and gamepad button rows set their which field; the other rows are judged by type
// alone. Key and gamepad button events pass only when marked INPUT_SYNTHETIC, while focus and quit
// events pass unmarked.
TEST_F(Script, RealEventsAreBlockedSyntheticOnesPass)
{
    struct row {
        SDL_EventType type;
        uint32_t which;
        bool blocked;
    } rows[] = {{SDL_EVENT_KEY_DOWN, 0, true},
                {SDL_EVENT_KEY_UP, INPUT_SYNTHETIC, false},
                {SDL_EVENT_GAMEPAD_BUTTON_DOWN, 3, true},
                {SDL_EVENT_GAMEPAD_BUTTON_UP, INPUT_SYNTHETIC, false},
                {SDL_EVENT_MOUSE_MOTION, INPUT_SYNTHETIC, true},
                {SDL_EVENT_MOUSE_WHEEL, 0, true},
                {SDL_EVENT_GAMEPAD_AXIS_MOTION, INPUT_SYNTHETIC, true},
                {SDL_EVENT_JOYSTICK_ADDED, 0, true},
                {SDL_EVENT_WINDOW_FOCUS_LOST, 0, false},
                {SDL_EVENT_QUIT, 0, false}};
    for (const row &r : rows) {
        SDL_Event e{};
        e.type = r.type;
        if (r.type == SDL_EVENT_KEY_DOWN || r.type == SDL_EVENT_KEY_UP) e.key.which = r.which;
        if (r.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || r.type == SDL_EVENT_GAMEPAD_BUTTON_UP) e.gbutton.which = r.which;
        EXPECT_EQ(input_user_blocked(&e), r.blocked) << r.type;
    }
    // Text input carries the synthetic mark in windowID instead of which.
    SDL_Event text{};
    text.type = SDL_EVENT_TEXT_INPUT;
    EXPECT_TRUE(input_user_blocked(&text));
    text.text.windowID = INPUT_SYNTHETIC;
    EXPECT_FALSE(input_user_blocked(&text));
}

// The variable names the prompt family whatever pad is open.
TEST_F(Script, PadTypeVariable)
{
    // TOLVENAR_PAD_TYPE=ps selects the PlayStation family for both input and labels, with no pad
    // attached.
    EXPECT_EQ(input_pad_family(), BIND_FAMILY_PLAYSTATION);
    EXPECT_EQ(bind_label_family(), BIND_FAMILY_PLAYSTATION);
}

}  // namespace
