// Host input with real SDL: events go through SDL's queue into
// input_handle_event, pads are virtual joysticks of gamepad type whose rumble
// callback records what the motors were asked, and the input clock is the
// test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include <SDL3/SDL.h>

#include "runtime/core/settings.h"
#include "runtime/services/bind_internal.h"
#include "runtime/services/input_internal.h"

namespace {

// The test's clock, in milliseconds. Tests step it forward to land just before and just after each
// time limit.
uint64_t g_ms = 1000;
uint64_t clock_ms() { return g_ms; }

std::atomic<int> g_rumbles{0};
std::atomic<uint32_t> g_low{0}, g_high{0};
// Keeps the last motor pair SDL was asked for and counts the requests; returning true tells SDL
// the rumble went through.
bool record_rumble(void *, Uint16 low, Uint16 high)
{
    g_low.store(low);
    g_high.store(high);
    g_rumbles.fetch_add(1);
    return true;
}

// Bit b of the 64-bit button word returned by input_buttons_now.
constexpr uint64_t bit(int b) { return 1ull << b; }

class Input : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMEPAD)) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
    // Each test starts from the same clock and default bindings, with mouse look on, party
    // switching off, no stick dead zone and rumble on, because several tests change these globals.
    void SetUp() override
    {
        g_ms = 1000;
        input_test_clock(clock_ms);
        input_test_reset();
        std::memcpy(g_bind_key, bind_default_key, sizeof g_bind_key);
        std::memcpy(g_bind_key2, bind_default_key2, sizeof g_bind_key2);
        std::memcpy(g_bind_pad, bind_default_pad, sizeof g_bind_pad);
        g_mouse_look = 1;
        g_party_switch = 0;
        g_settings.stick_deadzone = 0;
        g_settings.rumble = 1;
        g_rumbles.store(0);
        // Drops events left in SDL's queue by an earlier test before any new one is pumped.
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        // stderr is captured from here until log() or TearDown, so tests can search what the input
        // layer printed.
        testing::internal::CaptureStderr();
        start();
    }
    void TearDown() override
    {
        // Pads are detached and their removal events pumped through while the capture is still
        // open. Then the input state is reset and the real clock restored.
        for (SDL_JoystickID id : pads) detach(id);
        pump();
        input_test_reset();
        input_test_clock(nullptr);
        log();
        g_party_switch = 0;
    }
    // The first event opens the first gamepad; start with none.
    void start()
    {
        SDL_Event e{};
        e.type = SDL_EVENT_USER;
        send(e);
    }
    std::string log()
    {
        // GetCapturedStderr ends a capture, so the flag makes any later call return empty. A test
        // that wants more output starts a new capture and sets capturing again.
        if (!capturing) return {};
        capturing = false;
        return testing::internal::GetCapturedStderr();
    }
    // Pushes the event through SDL's queue into the input layer.
    static void send(SDL_Event e)
    {
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
        pump();
    }
    // Hands every queued event to input_handle_event, including the device events SDL produces for
    // virtual pads.
    static void pump()
    {
        SDL_Event got;
        while (SDL_PollEvent(&got)) input_handle_event(&got);
    }
    static void key(SDL_Scancode sc, bool down)
    {
        SDL_Event e{};
        e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        e.key.scancode = sc;
        e.key.down = down;
        send(e);
    }
    static void mouse(uint8_t button, bool down)
    {
        SDL_Event e{};
        e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.button = button;
        e.button.down = down;
        send(e);
    }
    static void wheel(float y)
    {
        SDL_Event e{};
        e.type = SDL_EVENT_MOUSE_WHEEL;
        e.wheel.y = y;
        send(e);
    }
    // Attaches a virtual pad with every gamepad axis and button and record_rumble as its rumble
    // callback. The joystick is then opened so tests can move its controls.
    SDL_JoystickID attach(uint16_t vendor, uint16_t product)
    {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = "input test pad";
        desc.Rumble = record_rumble;
        const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
        EXPECT_NE(id, 0u) << SDL_GetError();
        SDL_Joystick *j = SDL_OpenJoystick(id);  // to move its controls
        joysticks.push_back(j);
        pads.push_back(id);
        // Triggers rest at the raw bottom of their range.
        SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
        SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768);
        // Pumping delivers the add and axis events, so the input layer has opened or ignored the
        // pad before the test goes on.
        pump();
        return id;
    }
    void detach(SDL_JoystickID id)
    {
        // The joystick is closed and removed from both lists at the same index before the device
        // goes away, which keeps pads and joysticks in step.
        for (size_t i = 0; i < pads.size(); i++)
            if (pads[i] == id) {
                SDL_CloseJoystick(joysticks[i]);
                pads.erase(pads.begin() + (long)i);
                joysticks.erase(joysticks.begin() + (long)i);
                break;
            }
        SDL_DetachVirtualJoystick(id);
        pump();
    }
    // button and axis act on joysticks[0], the first pad attached, and pump so that the input
    // layer sees the change at once.
    void button(int b, bool down)
    {
        SDL_SetJoystickVirtualButton(joysticks[0], b, down);
        pump();
    }
    void axis(int a, int16_t value)
    {
        SDL_SetJoystickVirtualAxis(joysticks[0], a, value);
        pump();
    }
    std::vector<SDL_JoystickID> pads;
    std::vector<SDL_Joystick *> joysticks;
    bool capturing = true;
};

TEST_F(Input, KeysDriveButtonsAndSticks)
{
    key(SDL_SCANCODE_F, true);       // "a"
    key(SDL_SCANCODE_W, true);       // left stick up
    key(SDL_SCANCODE_KP_4, true);    // right stick left
    // F, W and keypad 4 together give only button 0. The two direction keys go to the key stick
    // words, at full 32767 up and -32767 left.
    EXPECT_EQ(input_buttons_now(), bit(0));
    EXPECT_EQ(g_input.key_ly.load(), 32767);
    EXPECT_EQ(g_input.key_rx.load(), -32767);
    key(SDL_SCANCODE_S, true);
    EXPECT_EQ(g_input.key_ly.load(), 0) << "opposite directions cancel";
    // Both keys of the "a" binding hold bit 0, so it stays on after F is released and clears only
    // when Return is let go as well.
    key(SDL_SCANCODE_RETURN, true);  // the second key of "a"
    key(SDL_SCANCODE_F, false);
    EXPECT_EQ(input_buttons_now(), bit(0));
    key(SDL_SCANCODE_RETURN, false);
    EXPECT_EQ(input_buttons_now(), 0u);
    key((SDL_Scancode)600, true);  // beyond the key table: ignored
    mouse(9, true);                // beyond the button table: ignored
    EXPECT_EQ(input_buttons_now(), 0u);
    input_reset();
    EXPECT_EQ(g_input.key_rx.load(), 0) << "reset releases every key";
}

TEST_F(Input, Hotkeys)
{
    g_debug_frame_request = g_hunt_reset = g_hunt_step = g_hunt_save = 0;
    // Each key is pressed and released once. F9 asks for a debug frame, F5 resets, each F7 steps
    // +1 so two make 2, and F8 saves.
    for (SDL_Scancode sc : {SDL_SCANCODE_F9, SDL_SCANCODE_F5, SDL_SCANCODE_F7, SDL_SCANCODE_F7, SDL_SCANCODE_F8}) {
        key(sc, true);
        key(sc, false);
    }
    EXPECT_EQ(g_debug_frame_request, 1);
    EXPECT_EQ(g_hunt_reset, 1);
    EXPECT_EQ(g_hunt_step, 2);
    EXPECT_EQ(g_hunt_save, 1);
    key(SDL_SCANCODE_LSHIFT, true);
    // F6 with Shift held steps down by ten, taking the step from 2 to -8.
    key(SDL_SCANCODE_F6, true);
    EXPECT_EQ(g_hunt_step, -8) << "Shift steps by 10";
    SDL_Event repeat{};
    repeat.type = SDL_EVENT_KEY_DOWN;
    repeat.key.scancode = SDL_SCANCODE_F6;
    repeat.key.repeat = true;
    repeat.key.down = true;
    send(repeat);
    EXPECT_EQ(g_hunt_step, -8) << "a repeat is no new press";
}

TEST_F(Input, MiddleClickPulse)
{
    // A middle press gives bit 5 as a pulse: still on at +99 ms and off at +100.
    mouse(SDL_BUTTON_MIDDLE, true);
    EXPECT_TRUE(input_buttons_now() & bit(5));
    g_ms += 99;
    EXPECT_TRUE(input_buttons_now() & bit(5));
    g_ms += 1;
    EXPECT_FALSE(input_buttons_now() & bit(5)) << "at most 100 ms";
    mouse(SDL_BUTTON_MIDDLE, false);

    key(SDL_SCANCODE_C, true);  // ZL held: no right-stick press
    mouse(SDL_BUTTON_MIDDLE, true);
    EXPECT_FALSE(input_buttons_now() & bit(5));
    // Releasing C in the middle of the press does not start the pulse late, because the press
    // stays marked.
    key(SDL_SCANCODE_C, false);
    EXPECT_FALSE(input_buttons_now() & bit(5)) << "ZL was held during this press";
    mouse(SDL_BUTTON_MIDDLE, false);

    mouse(SDL_BUTTON_MIDDLE, true);
    g_ms += 50;
    mouse(SDL_BUTTON_MIDDLE, false);
    EXPECT_FALSE(input_buttons_now() & bit(5)) << "the release ends the pulse";
}

TEST_F(Input, WheelPulsesAndZoom)
{
    // A wheel notch up zooms +1 for 110 ms from the event, so it is still 1 at +109 and 0 at +110.
    // A notch down gives -1.
    wheel(1);
    EXPECT_EQ(input_zoom_now(g_ms), 1);
    EXPECT_EQ(input_zoom_now(g_ms + 109), 1);
    EXPECT_EQ(input_zoom_now(g_ms + 110), 0);
    wheel(-1);
    EXPECT_EQ(input_zoom_now(g_ms), -1);

    g_bind_key2[0] = BIND_CODE_WHEEL_UP;  // any wheel binding turns the zoom off
    g_ms += 1000;
    // With a wheel binding, the notch becomes a 90 ms press of button 0 instead of a zoom: on at
    // +89 and off at +90.
    wheel(1);
    EXPECT_EQ(input_zoom_now(g_ms), 0);
    EXPECT_TRUE(input_buttons_now() & bit(0));
    g_ms += 89;
    EXPECT_TRUE(input_buttons_now() & bit(0));
    g_ms += 1;
    EXPECT_FALSE(input_buttons_now() & bit(0)) << "a notch lasts 90 ms";
}

TEST_F(Input, GamepadFamilyAndSecondPad)
{
    // The test expects this vendor and product pair to be taken as a PlayStation controller, both
    // in the log and in input_pad_family.
    attach(0x054c, 0x09cc);
    std::string out = log();
    EXPECT_NE(out.find("[input] gamepad: "), std::string::npos) << out;
    EXPECT_NE(out.find("[input] button prompts: PlayStation controller\n"), std::string::npos) << out;
    EXPECT_EQ(input_pad_family(), BIND_FAMILY_PLAYSTATION);
    SDL_Gamepad *first = g_input.pad.load();
    ASSERT_NE(first, nullptr);

    testing::internal::CaptureStderr();
    capturing = true;
    // A new capture starts here, so the output of the second attach and the detach is checked
    // apart from the first.
    const SDL_JoystickID second = attach(0x045e, 0x028e);
    EXPECT_EQ(g_input.pad.load(), first) << "a second pad is ignored";
    // Detaching the open pad leaves no pad open, even though the second pad is still attached, and
    // the family falls back to 0.
    detach(pads[0]);
    EXPECT_EQ(g_input.pad.load(), nullptr);
    EXPECT_EQ(input_pad_family(), 0);
    out = log();
    EXPECT_NE(out.find("[input] button prompts: Nintendo / other controller\n"), std::string::npos) << out;
    (void)second;
}

TEST_F(Input, PadButtonsThroughTheBindings)
{
    attach(0x045e, 0x028e);
    // Under the default pad bindings, south drives bit 1.
    button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    EXPECT_EQ(input_buttons_now(), bit(1)) << "south drives B";
    // Changing a binding alone does not rebuild the pad word. The axis event makes the input layer
    // read the pad again, so south now sets slot 9 too.
    g_bind_pad[9] = SDL_GAMEPAD_BUTTON_SOUTH;
    axis(SDL_GAMEPAD_AXIS_LEFTX, 100);  // any event refreshes the pad word
    EXPECT_EQ(input_buttons_now(), bit(1) | bit(9));
    button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    // Slot 9 now listens to south, so a full right trigger sets nothing.
    axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    EXPECT_EQ(input_buttons_now(), 0u) << "the right trigger's slot now holds south";
    g_bind_pad[9] = BIND_PAD_RTRIGGER;
    // 32766 differs from the last value, so SDL sends an axis event and the word is rebuilt with
    // the trigger back in slot 9.
    axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32766);
    EXPECT_EQ(input_buttons_now(), bit(9));
}

TEST_F(Input, StartAndSelectOpenTheQuickMenuOnce)
{
    attach(0x045e, 0x028e);
    log();
    testing::internal::CaptureStderr();
    capturing = true;
    // Start alone reaches the game as bit 10. Pressing Back while Start is held takes both away
    // from the game and opens the quick menu.
    button(SDL_GAMEPAD_BUTTON_START, true);
    EXPECT_EQ(input_buttons_now(), bit(10));
    button(SDL_GAMEPAD_BUTTON_BACK, true);
    EXPECT_EQ(input_buttons_now(), 0u) << "neither reaches the game";
    axis(SDL_GAMEPAD_AXIS_LEFTX, 100);
    // Releasing and pressing Back again with Start still held counts as a second press of the
    // pair, so the log line appears twice.
    button(SDL_GAMEPAD_BUTTON_BACK, false);
    button(SDL_GAMEPAD_BUTTON_BACK, true);
    const std::string out = log();
    size_t n = 0;
    // Counts every occurrence of the quick menu line in the captured log.
    for (size_t at = out.find("[input] Start + Select: quick menu\n"); at != std::string::npos;
         at = out.find("[input] Start + Select: quick menu\n", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << "once per press of the pair:\n" << out;
}

// With party switching on the left trigger waits: a tap arrives after the
// release, a hold from the 300 ms mark, ZL + L switches and never arrives.
TEST_F(Input, DeferredZl)
{
    attach(0x045e, 0x028e);
    g_party_switch = 1;
    // The ZL press is held back, so bit 8 stays off while the trigger is down.
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    EXPECT_FALSE(input_buttons_now() & bit(8));
    g_ms += 200;
    // The release comes after 200 ms, under the 300 ms hold mark, so it is a tap, delivered for 80
    // ms from the release.
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    EXPECT_TRUE(input_buttons_now() & bit(8)) << "a tap reaches the game after the release";
    g_ms += 79;
    EXPECT_TRUE(input_buttons_now() & bit(8));
    g_ms += 1;
    EXPECT_FALSE(input_buttons_now() & bit(8)) << "for 80 ms";

    g_ms += 1000;
    // After 299 ms held there is nothing. At 300 ms bit 8 turns on and stays on until the release,
    // with no tap afterwards.
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    g_ms += 299;
    EXPECT_FALSE(input_buttons_now() & bit(8));
    g_ms += 1;
    EXPECT_TRUE(input_buttons_now() & bit(8)) << "a hold from the 300 ms mark";
    g_ms += 100;
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    EXPECT_FALSE(input_buttons_now() & bit(8)) << "a long hold leaves no tap";

    g_ms += 1000;
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    g_ms += 100;
    // L pressed 100 ms into the ZL press sets zl_combo and hides both buttons from the game.
    button(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true);
    EXPECT_TRUE(g_input.zl_combo.load()) << "ZL + L switches the leader";
    EXPECT_FALSE(input_buttons_now() & (bit(8) | bit(6))) << "neither ZL nor L reaches the game";
    g_ms += 400;
    // 32766 sends a fresh axis event while ZL is still down, 500 ms in; the combination keeps bit
    // 8 off past the hold mark.
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32766);
    EXPECT_FALSE(input_buttons_now() & bit(8));
    button(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, false);
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    EXPECT_FALSE(input_buttons_now() & bit(8)) << "no tap after a combination";

    g_party_switch = 0;  // the trigger passes through like any button
    axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    EXPECT_TRUE(input_buttons_now() & bit(8));
}

TEST_F(Input, RadialDeadZone)
{
    attach(0x045e, 0x028e);
    // A 10 % radial dead zone is 3276.7 out of 32767. Inside it the stick reads 0; outside it the
    // remaining length is stretched back to the full range.
    g_settings.stick_deadzone = 10;
    struct row {
        int16_t x, y;
        int32_t lx, ly;
    } rows[] = {
        {3276, 0, 0, 0},                // 10 %: inside the dead zone
        {32767, 0, 32767, 0},           // full: unchanged
        {0, -32768, 0, 32767},          // up, cut to the range
        {16384, 0, 14564, 0},           // half: (16384 - 3276.7) x 32767 / 29490.3
        {-23170, 23170, -23170, -23170},  // full diagonal keeps its direction
    };
    // x and y are set one after the other, each with its own pump, and only the state after both
    // is checked.
    for (const row &r : rows) {
        axis(SDL_GAMEPAD_AXIS_LEFTX, r.x);
        axis(SDL_GAMEPAD_AXIS_LEFTY, r.y);
        // y comes out with its sign flipped, so raw up at -32768 reads as +32767.
        EXPECT_EQ(g_input.pad_lx.load(), r.lx) << r.x << "," << r.y;
        EXPECT_EQ(g_input.pad_ly.load(), r.ly) << r.x << "," << r.y;
    }
    // With the setting at 0 the raw value passes through, even inside what was the dead zone.
    g_settings.stick_deadzone = 0;
    axis(SDL_GAMEPAD_AXIS_RIGHTX, 3276);
    EXPECT_EQ(g_input.pad_rx.load(), 3276) << "no dead zone of our own at 0";
}

TEST_F(Input, RumbleReachesTheMotors)
{
    attach(0x045e, 0x028e);
    // An offer is only stored until input_rumble_apply sends it: 0.5 becomes 32768 and 1.0 becomes
    // 65535.
    input_rumble_offer(0.5f, 1.0f);
    input_rumble_apply();
    ASSERT_EQ(g_rumbles.load(), 1);
    EXPECT_EQ(g_low.load(), 32768u);
    EXPECT_EQ(g_high.load(), 65535u);

    input_rumble_offer(0.2f, 0.2f);
    // Two offers before one apply make a single request with the last pair, which clamps to 0 and
    // 65535.
    input_rumble_offer(-1.0f, 7.0f);  // clamped
    input_rumble_apply();
    ASSERT_EQ(g_rumbles.load(), 2) << "one request per batch";
    EXPECT_EQ(g_low.load(), 0u);
    EXPECT_EQ(g_high.load(), 65535u);

    input_rumble_offer(0.5f, 0.5f);
    g_ms += 101;
    input_rumble_apply();
    EXPECT_EQ(g_rumbles.load(), 2) << "an offer older than 100 ms is not sent";

    // Channel 0 sets only the low motor, where 0.25 gives 16384. The high motor's last offer was
    // made 101 ms earlier, so it goes out as 0.
    input_rumble_offer_channel(0, 0.25f);
    input_rumble_apply();
    ASSERT_EQ(g_rumbles.load(), 3);
    EXPECT_EQ(g_low.load(), 16384u);
    EXPECT_EQ(g_high.load(), 0u) << "the other motor's offer is stale";

    g_settings.rumble = 0;
    input_rumble_offer(1.0f, 1.0f);
    input_rumble_apply();
    EXPECT_EQ(g_rumbles.load(), 3) << "the rumble setting is off";
}

}  // namespace
