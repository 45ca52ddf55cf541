// Binding capture fed real SDL events: keys, mouse buttons and the wheel
// through SDL's queue, gamepad buttons and triggers from an SDL virtual
// gamepad; the exchange rule under random captures.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "launcher/launcher_capture.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

// Events are stamped as milliseconds after this base: capture_start is given kStart and offer adds
// its ms argument, so a case's at_ms is the time elapsed since the capture began.
constexpr uint64_t kStart = 100000;
// These are slots in the key tables whose defaults the expected results rely on. The swap cases
// show that slot kForward holds W, slot kLeft holds A and slot kPlus holds Escape, while slot 0
// holds F.
constexpr int kForward = 16, kLeft = 18, kPlus = 10;

// SDL is started once for the whole suite, for events and gamepads, and stopped after its last
// test. Each test holds a LauncherRoot and edits the launcher's global settings through s.
class Capture : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMEPAD)) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
    LauncherRoot root;
    // This is a reference to the global settings that the capture functions write, so comparing s
    // with a copy checks what a capture changed.
    launcher_settings &s = g_launcher.settings;

    // Through SDL's queue and out again, then to the capture at start + ms.
    static bool offer(SDL_Event ev, uint64_t ms)
    {
        // The queue is flushed first so that the poll below meets only the pushed event and
        // anything SDL adds with it. Events of any other type are skipped.
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        EXPECT_TRUE(SDL_PushEvent(&ev)) << SDL_GetError();
        SDL_Event got;
        // The first event of the pushed type is handed to the capture at kStart + ms, and the
        // capture's answer (consumed or not) is returned. If no such event comes out, a failure is
        // recorded and the event counts as not consumed.
        while (SDL_PollEvent(&got))
            if (got.type == ev.type) return capture_event_at(&got, kStart + ms);
        ADD_FAILURE() << "event " << ev.type << " did not come out of the queue";
        return false;
    }
    // A capture is running for as long as capture_state is anything other than CAPTURE_NONE.
    static bool running() { return g_launcher.capture_state != CAPTURE_NONE; }
};

// The helpers build minimal events: every field they do not set stays zero.
SDL_Event key(SDL_Scancode sc, bool down = true)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = sc;
    e.key.down = down;
    return e;
}
SDL_Event mouse(uint8_t button)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.button = button;
    e.button.down = true;
    return e;
}
SDL_Event wheel(float x, float y, bool flipped = false)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.x = x;
    e.wheel.y = y;
    // A flipped wheel reverses the meaning of y. The "flipped wheel" case expects y = 1 to bind
    // wheel down.
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}
SDL_Event motion()
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.x = 10;
    return e;
}

// Key codes are scancodes; the ones SDL cannot name bind nothing.
SDL_Scancode unnamed_scancode()
{
    // This returns the first scancode from 1 up to BIND_SCANCODE_LIMIT that SDL gives no name. If
    // every scancode has a name it returns 0, and the case that uses it then tests the same thing
    // as the "scancode 0" case.
    for (int c = 1; c < BIND_SCANCODE_LIMIT; c++) {
        const char *n = SDL_GetScancodeName((SDL_Scancode)c);
        if (!n || !*n) return (SDL_Scancode)c;
    }
    return SDL_SCANCODE_UNKNOWN;
}

TEST_F(Capture, KeyColumnEvents)
{
    using S = launcher_settings;
    // For each case the settings are reset to the defaults, a capture starts at kStart, and the
    // event is offered at_ms later. Example: Escape at 699 ms cancels the capture but at 700 ms
    // binds, and a left click at 250 ms goes to the GUI but at 251 ms binds.
    const launcher_settings d = launcher_defaults();
    struct Case {
        const char *what;
        int column, slot;
        SDL_Event ev;
        uint64_t at_ms;
        bool consumed, still_running;
        std::function<void(S &)> expect;  // the defaults changed as the case should change them
    } cases[] = {
        {"W to Forward keeps it", CAPTURE_KEY, kForward, key(SDL_SCANCODE_W), 300, true, false, [](S &) {}},
        {"W to Left swaps with Forward", CAPTURE_KEY, kLeft, key(SDL_SCANCODE_W), 300, true, false,
         [](S &x) { x.bind_key[kLeft] = SDL_SCANCODE_W, x.bind_key[kForward] = SDL_SCANCODE_A; }},
        {"second column takes a first-column key", CAPTURE_KEY2, 1, key(SDL_SCANCODE_I), 300, true, false,
         [](S &x) { x.bind_key2[1] = SDL_SCANCODE_I, x.bind_key[2] = SDL_SCANCODE_BACKSPACE; }},
        {"first column takes a second-column key", CAPTURE_KEY, 2, key(SDL_SCANCODE_RETURN), 300, true, false,
         [](S &x) { x.bind_key[2] = SDL_SCANCODE_RETURN, x.bind_key2[0] = SDL_SCANCODE_I; }},
        {"Delete clears that binding only", CAPTURE_KEY2, 0, key(SDL_SCANCODE_DELETE), 300, true, false,
         [](S &x) { x.bind_key2[0] = 0; }},
        {"Escape within 0.7 s cancels", CAPTURE_KEY, 0, key(SDL_SCANCODE_ESCAPE), 699, true, false, [](S &) {}},
        {"Escape after 0.7 s binds it", CAPTURE_KEY, 0, key(SDL_SCANCODE_ESCAPE), 700, true, false,
         [](S &x) { x.bind_key[0] = SDL_SCANCODE_ESCAPE, x.bind_key[kPlus] = SDL_SCANCODE_F; }},
        {"a key SDL cannot name binds nothing", CAPTURE_KEY, 0, key(unnamed_scancode()), 300, true, true,
         [](S &) {}},
        {"scancode 0 binds nothing", CAPTURE_KEY, 0, key(SDL_SCANCODE_UNKNOWN), 300, true, true, [](S &) {}},
        {"a key release is eaten", CAPTURE_KEY, 0, key(SDL_SCANCODE_K, false), 300, true, true, [](S &) {}},
        {"the opening click goes to the GUI", CAPTURE_KEY, 0, mouse(SDL_BUTTON_LEFT), 250, false, true, [](S &) {}},
        {"a later click binds the left button", CAPTURE_KEY, 0, mouse(SDL_BUTTON_LEFT), 251, true, false,
         [](S &x) { x.bind_key[0] = BIND_CODE_MOUSE_LEFT; }},
        {"side button 2", CAPTURE_KEY2, 3, mouse(SDL_BUTTON_X2), 400, true, false,
         [](S &x) { x.bind_key2[3] = BIND_CODE_MOUSE_X2; }},
        {"a higher button counts as side 2", CAPTURE_KEY, 3, mouse(9), 400, true, false,
         [](S &x) { x.bind_key[3] = BIND_CODE_MOUSE_X2; }},
        {"middle button taken from right stick press", CAPTURE_KEY, 0, mouse(SDL_BUTTON_MIDDLE), 400, true, false,
         [](S &x) { x.bind_key[0] = BIND_CODE_MOUSE_MIDDLE, x.bind_key[5] = SDL_SCANCODE_F; }},
        {"wheel up", CAPTURE_KEY, 4, wheel(0, 1), 10, true, false, [](S &x) { x.bind_key[4] = BIND_CODE_WHEEL_UP; }},
        {"wheel down", CAPTURE_KEY2, 4, wheel(0, -2), 10, true, false,
         [](S &x) { x.bind_key2[4] = BIND_CODE_WHEEL_DOWN; }},
        {"flipped wheel", CAPTURE_KEY, 4, wheel(0, 1, true), 10, true, false,
         [](S &x) { x.bind_key[4] = BIND_CODE_WHEEL_DOWN; }},
        {"sideways wheel passes", CAPTURE_KEY, 4, wheel(1, 0), 10, false, true, [](S &) {}},
        {"motion passes", CAPTURE_KEY, 4, motion(), 10, false, true, [](S &) {}},
        {"Delete during a pad capture is ignored", CAPTURE_PAD, 0, key(SDL_SCANCODE_DELETE), 300, true, true,
         [](S &) {}},
        {"a key during a pad capture is ignored", CAPTURE_PAD, 0, key(SDL_SCANCODE_K), 3000, true, true, [](S &) {}},
        {"Escape cancels a pad capture", CAPTURE_PAD, 0, key(SDL_SCANCODE_ESCAPE), 3000, true, false, [](S &) {}},
        {"a click during a pad capture passes", CAPTURE_PAD, 0, mouse(SDL_BUTTON_LEFT), 3000, false, true,
         [](S &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s = d;
        capture_start(c.column, c.slot, kStart);
        EXPECT_EQ(offer(c.ev, c.at_ms), c.consumed);
        EXPECT_EQ(running(), c.still_running);
        launcher_settings want = d;
        c.expect(want);
        // The comparison of the whole settings is the actual check. The loop below only names
        // which slot differs when the comparison fails.
        EXPECT_TRUE(s == want);
        for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
            EXPECT_EQ(s.bind_key[i], want.bind_key[i]) << "key " << i;
            EXPECT_EQ(s.bind_key2[i], want.bind_key2[i]) << "key2 " << i;
        }
        // The capture is cleared so that a case expecting the capture to keep running does not
        // leave it running into the next case.
        g_launcher.capture_state = CAPTURE_NONE;
    }
}

TEST_F(Capture, NothingIsTakenWithoutACaptureOrOutsideTheTables)
{
    // With no capture started, a key is not consumed.
    EXPECT_FALSE(offer(key(SDL_SCANCODE_K), 300));
    // Slot numbers just past the end of a table, and the column number 3, start no capture. The
    // settings stay at their defaults.
    capture_start(CAPTURE_PAD, LAUNCHER_PAD_SLOTS, kStart);  // action 16 has no pad binding
    EXPECT_FALSE(running());
    capture_start(CAPTURE_KEY, LAUNCHER_ACTIONS, kStart);
    EXPECT_FALSE(running());
    capture_start(3, 0, kStart);
    EXPECT_FALSE(running());
    EXPECT_TRUE(s == launcher_defaults());
}

TEST_F(Capture, DeadlineAndCountdown)
{
    // The capture ends 5000 ms after it starts. The countdown is the remaining time rounded up to
    // whole seconds: at 1000 ms 4000 ms remain, giving 4; at 3999 ms 1001 ms remain, giving 2; at
    // 4999 ms 1 ms remains, giving 1.
    capture_start(CAPTURE_KEY, 0, kStart);
    EXPECT_EQ(g_launcher.capture_deadline, kStart + 5000);
    const struct {
        uint64_t at;
        int seconds;
    } counts[] = {{0, 5}, {1, 5}, {999, 5}, {1000, 4}, {3999, 2}, {4000, 1}, {4999, 1}};
    for (const auto &c : counts) EXPECT_EQ(capture_seconds_left(kStart + c.at), c.seconds) << c.at;
    // Expiring exactly at the deadline keeps the capture alive; expiring one millisecond later
    // ends it.
    capture_expire(kStart + 5000);
    EXPECT_TRUE(running()) << "the deadline itself is still inside the capture";
    capture_expire(kStart + 5001);
    EXPECT_FALSE(running());
    EXPECT_FALSE(offer(key(SDL_SCANCODE_K), 5002)) << "an ended capture takes nothing";
    EXPECT_TRUE(s == launcher_defaults());
}

// Random captures over both key columns: a key is never bound twice and an
// exchange loses none (only the captured slot's old key goes, and only when
// the new one was free).
TEST_F(Capture, RandomCapturesKeepEachKeyOnce)
{
    // A fixed seed makes the 200 captures the same on every run. Delete and Escape are left out of
    // the key pool because they clear and cancel a capture instead of binding.
    std::mt19937 rng(49);
    std::vector<SDL_Scancode> keys;
    for (int c = 4; c < 100; c++)
        if (c != SDL_SCANCODE_DELETE && c != SDL_SCANCODE_ESCAPE) keys.push_back((SDL_Scancode)c);
    // This counts how often each non-zero code appears across both key columns.
    auto bound = [&] {
        std::map<int32_t, int> count;
        for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
            if (s.bind_key[i]) count[s.bind_key[i]]++;
            if (s.bind_key2[i]) count[s.bind_key2[i]]++;
        }
        return count;
    };
    for (int n = 0; n < 200; n++) {
        const int column = rng() % 2 ? CAPTURE_KEY : CAPTURE_KEY2, slot = (int)(rng() % LAUNCHER_ACTIONS);
        const SDL_Scancode sc = keys[rng() % keys.size()];
        std::map<int32_t, int> before = bound();
        const int32_t old = column == CAPTURE_KEY ? s.bind_key[slot] : s.bind_key2[slot];
        capture_start(column, slot, kStart);
        ASSERT_TRUE(offer(key(sc), 300));
        std::map<int32_t, int> after = bound();
        // After every capture, each bound code appears exactly once.
        for (const auto &[code, times] : after) ASSERT_EQ(times, 1) << "code " << code << " after capture " << n;
        // This is the model of the exchange. A key that was free replaces the slot's old key,
        // which drops out. A key already bound elsewhere swaps places with that old key, so the
        // set of codes stays the same.
        if (!before.count(sc) && old) before.erase(old);
        before[sc] = 1;
        ASSERT_EQ(after, before) << "capture " << n;
        ASSERT_EQ(column == CAPTURE_KEY ? s.bind_key[slot] : s.bind_key2[slot], sc);
    }
}

TEST_F(Capture, PadExchangeKeepsEveryButton)
{
    const launcher_settings d = launcher_defaults();
    // Called directly, giving slot 0 the button of slot 3 swaps the two buttons and leaves every
    // other pad slot unchanged.
    capture_assign_pad(s, 0, d.bind_pad[3]);
    EXPECT_EQ(s.bind_pad[0], d.bind_pad[3]);
    EXPECT_EQ(s.bind_pad[3], d.bind_pad[0]);
    for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) {
        if (i != 0 && i != 3) { EXPECT_EQ(s.bind_pad[i], d.bind_pad[i]) << i; }
    }
}

// A virtual gamepad: its buttons and triggers come through SDL's gamepad
// events, and its type picks the automatic icon set.
class VirtualPad : public Capture {
protected:
    // These handles let TearDown close the gamepad and detach the device. A test that tears down
    // early must zero them itself.
    SDL_JoystickID id = 0;
    SDL_Gamepad *pad = nullptr;
    // This attaches a virtual gamepad with every standard button and axis and the given vendor and
    // product ids, then pumps so that SDL sees the device.
    void attach(uint16_t vendor, uint16_t product)
    {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.button_mask = (1u << SDL_GAMEPAD_BUTTON_COUNT) - 1;
        desc.axis_mask = (1u << SDL_GAMEPAD_AXIS_COUNT) - 1;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = "launcher test pad";
        id = SDL_AttachVirtualJoystick(&desc);
        ASSERT_NE(id, 0u) << SDL_GetError();
        pad = SDL_OpenGamepad(id);
        ASSERT_NE(pad, nullptr) << SDL_GetError();
        pump();
    }
    void TearDown() override
    {
        if (pad) SDL_CloseGamepad(pad);
        if (id) SDL_DetachVirtualJoystick(id);
    }
    static void pump()
    {
        // Updating the joysticks and then pumping turns changes made to the virtual device into
        // queued events.
        SDL_UpdateJoysticks();
        SDL_PumpEvents();
    }
    // The next gamepad event of a type (of an axis) after a change of the
    // virtual device; changes start from an empty queue.
    static bool next(SDL_EventType type, SDL_Event *out, int axis = -1)
    {
        pump();
        while (SDL_PollEvent(out))
            if (out->type == type && (axis < 0 || out->gaxis.axis == axis)) return true;
        return false;
    }
    // The queue is flushed before the press so that next sees only its events. The release is
    // pumped and flushed so that it cannot reach a later step.
    bool press(int button, SDL_Event *ev)
    {
        SDL_Joystick *j = SDL_GetGamepadJoystick(pad);
        pump();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        SDL_SetJoystickVirtualButton(j, button, true);
        bool got = next(SDL_EVENT_GAMEPAD_BUTTON_DOWN, ev);
        SDL_SetJoystickVirtualButton(j, button, false);
        pump();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        return got;
    }
    // The axis stays at the value it was given; nothing returns it to rest.
    bool pull(int axis, int16_t value, SDL_Event *ev)
    {
        pump();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        SDL_SetJoystickVirtualAxis(SDL_GetGamepadJoystick(pad), axis, value);
        return next(SDL_EVENT_GAMEPAD_AXIS_MOTION, ev, axis);
    }
};

TEST_F(VirtualPad, ButtonsAndTriggersBindThePadColumn)
{
    attach(0x045e, 0x028e);
    SDL_Event ev;
    // The left shoulder belonged to slot 6 by default, so slot 6 receives slot 2's old button in
    // exchange.
    capture_start(CAPTURE_PAD, 2, kStart);
    ASSERT_TRUE(press(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, &ev));
    EXPECT_TRUE(capture_event_at(&ev, kStart + 10));
    EXPECT_FALSE(running());
    EXPECT_EQ(s.bind_pad[2], SDL_GAMEPAD_BUTTON_LEFT_SHOULDER);
    EXPECT_EQ(s.bind_pad[6], launcher_defaults().bind_pad[2]) << "L's old button went to the slot it was taken from";

    capture_start(CAPTURE_PAD, 0, kStart);
    // The assertions pin the event's value above 16000 but no higher than CAPTURE_TRIGGER_BIND. A
    // pull that reaches no further than that is not consumed, and the capture keeps running.
    ASSERT_TRUE(pull(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 2000, &ev));  // about half of the trigger's travel
    ASSERT_LE(ev.gaxis.value, CAPTURE_TRIGGER_BIND);
    EXPECT_GT(ev.gaxis.value, 16000);
    EXPECT_FALSE(capture_event_at(&ev, kStart + 10));
    EXPECT_TRUE(running());
    // Even at full deflection, a stick axis is refused.
    ASSERT_TRUE(pull(SDL_GAMEPAD_AXIS_RIGHTY, 32767, &ev));
    EXPECT_FALSE(capture_event_at(&ev, kStart + 10)) << "a stick is no binding";
    // A full pull of the trigger binds it to slot 0. Slot 9, which held the trigger by default,
    // takes slot 0's old button.
    ASSERT_TRUE(pull(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767, &ev));
    EXPECT_TRUE(capture_event_at(&ev, kStart + 10));
    EXPECT_EQ(s.bind_pad[0], BIND_PAD_RTRIGGER);
    EXPECT_EQ(s.bind_pad[9], launcher_defaults().bind_pad[0]) << "ZR's trigger moved to A's old button";

    // A pad button during a key capture is no key.
    capture_start(CAPTURE_KEY, 0, kStart);
    // A pad button offered during a key capture is not consumed, and the capture goes on.
    ASSERT_TRUE(press(SDL_GAMEPAD_BUTTON_SOUTH, &ev));
    EXPECT_FALSE(capture_event_at(&ev, kStart + 10));
    EXPECT_TRUE(running());
}

TEST_F(VirtualPad, AutomaticIconSetFollowsTheGamepadType)
{
    // Zero selects the automatic set. With no gamepad attached, the set comes out as 4.
    s.button_icons = 0;
    EXPECT_EQ(effective_icon_set(s), 4) << "no gamepad: keyboard";
    const struct {
        uint16_t vendor, product;
        int set;
    } pads[] = {{0x045e, 0x028e, 2}, {0x054c, 0x09cc, 3}, {0x057e, 0x2009, 1}, {0x1234, 0x0001, 1}};
    for (const auto &p : pads) {
        attach(p.vendor, p.product);
        EXPECT_EQ(effective_icon_set(s), p.set) << std::hex << p.vendor << ":" << p.product;
        // Each pad is detached before the next one is attached, so that only one pad is present at
        // a time. Zeroing the handles stops the fixture's own TearDown from closing the same pad
        // again.
        TearDown();
        pad = nullptr;
        id = 0;
    }
    // A non-zero choice is returned as it stands.
    s.button_icons = 3;
    EXPECT_EQ(effective_icon_set(s), 3) << "a chosen set stays";
}

} // namespace
