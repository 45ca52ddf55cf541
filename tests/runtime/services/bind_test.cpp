// The binding tables: the exchange rule, the capture machine fed through
// SDL's event queue, reset, and the settings lines through the real settings
// file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <SDL3/SDL.h>

#include "runtime/core/settings.h"
#include "runtime/services/bind_internal.h"
#include "runtime/services/input_internal.h"
#include "tests/support/test_util.h"

namespace {

// Fake time in milliseconds. SetUp resets it to 1000 and tests move it to drive the capture's time
// limit.
uint64_t g_fake_ms = 1000;
// Handed to input_test_clock so the capture reads g_fake_ms instead of real time.
uint64_t fake_clock() { return g_fake_ms; }

// SDL is started once per suite with events and gamepads, because offer routes every event through
// SDL's queue and the label-family test attaches a virtual joystick.
class Bind : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMEPAD)) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
    // The clock is installed first, then any capture left over is cancelled, then the tables are
    // restored, so each test starts from the defaults whatever ran before.
    void SetUp() override
    {
        g_fake_ms = 1000;
        input_test_clock(fake_clock);
        bind_capture_cancel();
        restore();
    }
    // The capture is cancelled before the tables are restored, and nullptr puts the real clock
    // back for later suites.
    void TearDown() override
    {
        bind_capture_cancel();
        restore();
        input_test_clock(nullptr);
    }
    // Copies whole arrays by the size of the live tables, so each default array must be at least
    // that large. The three mouse settings return to look 1, sensitivity 50, no invert.
    static void restore()
    {
        std::memcpy(g_bind_key, bind_default_key, sizeof g_bind_key);
        std::memcpy(g_bind_key2, bind_default_key2, sizeof g_bind_key2);
        std::memcpy(g_bind_pad, bind_default_pad, sizeof g_bind_pad);
        g_mouse_look = 1;
        g_mouse_sens = 50;
        g_mouse_invert = 0;
    }
    // Pushes the event into SDL's queue, takes it out again and offers it to
    // the capture.
    static bool offer(SDL_Event ev)
    {
        // The queue is emptied first so that an old event cannot be handed to the capture. The
        // poll loop then skips any other types SDL queues itself and returns the capture's verdict
        // on the first event of the pushed type.
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        EXPECT_TRUE(SDL_PushEvent(&ev)) << SDL_GetError();
        SDL_Event got;
        while (SDL_PollEvent(&got))
            if (got.type == ev.type) return bind_capture_event(&got);
        ADD_FAILURE() << "event " << ev.type << " did not come out of the queue";
        return false;
    }
};

// Key-up events get KEY_UP as their type; repeat marks an auto-repeated press, which the cases
// expect the capture to swallow without binding.
SDL_Event key(SDL_Scancode sc, bool down = true, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = sc;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
}
// Takes an SDL button number; the cases expect 3 to bind as mouse right and 7 as X2.
SDL_Event mouse(uint8_t button)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.button = button;
    e.button.down = true;
    return e;
}
// The sign of y picks the direction, and the flipped flag inverts it. For example, y = 1 with a
// flipped wheel binds wheel down, and y = 0 binds nothing.
SDL_Event wheel(float y, bool flipped = false)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.y = y;
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}
SDL_Event pad_button(uint8_t button)
{
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    e.gbutton.button = button;
    e.gbutton.down = true;
    return e;
}
SDL_Event pad_axis(uint8_t axis, int16_t value)
{
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.axis = axis;
    e.gaxis.value = value;
    return e;
}
SDL_Event other(SDL_EventType type)
{
    SDL_Event e{};
    e.type = type;
    return e;
}

// The documented exchanges.
TEST_F(Bind, ExchangeRule)
{
    testing::internal::CaptureStderr();
    // In the default tables slot 0 ("a") holds F and slot 1 ("b") holds Space, so the swap gives
    // "a" the old key of "b" and records slot 1 with other slot 0.
    bind_assign(BIND_TABLE_KEY, 1, SDL_SCANCODE_F);  // F to "b" while "a" holds it
    EXPECT_EQ(g_bind_key[1], SDL_SCANCODE_F);
    EXPECT_EQ(g_bind_key[0], SDL_SCANCODE_SPACE);
    int table, slot, other_slot;
    EXPECT_EQ(bind_last_result(&table, &slot, &other_slot, nullptr), BIND_RESULT_SWAPPED);
    EXPECT_EQ(table, BIND_TABLE_KEY);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(other_slot, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[input] keyboard B -> F (swapped with A)\n[input]   A -> Space\n"), std::string::npos) << err;

    restore();
    // The default second key of slot 0 is Return, so binding it as the first key of the same slot
    // moves F into the second table. This is reported as BOUND with other slot -1 because no other
    // slot changed.
    bind_assign(BIND_TABLE_KEY, 0, SDL_SCANCODE_RETURN);  // Return, the second key of "a", as its first
    EXPECT_EQ(g_bind_key[0], SDL_SCANCODE_RETURN);
    EXPECT_EQ(g_bind_key2[0], SDL_SCANCODE_F);
    EXPECT_EQ(bind_last_result(nullptr, nullptr, &other_slot, nullptr), BIND_RESULT_BOUND);
    EXPECT_EQ(other_slot, -1);

    restore();
    // The second table is empty at slot 2 by default, so slot 6 receives that empty entry (0) in
    // exchange for Q.
    bind_assign(BIND_TABLE_KEY2, 2, SDL_SCANCODE_Q);  // Q (first key of "l") as the second key of "x"
    EXPECT_EQ(g_bind_key2[2], SDL_SCANCODE_Q);
    EXPECT_EQ(g_bind_key[6], 0);  // "l" receives the old (empty) second key of "x"
    EXPECT_EQ(bind_last_result(nullptr, nullptr, &other_slot, nullptr), BIND_RESULT_SWAPPED);
    EXPECT_EQ(other_slot, 6);

    restore();
    // The pad defaults have slot 0 at 1 and slot 1 at 0, so the pad table swaps the same way the
    // key tables do.
    bind_assign(BIND_TABLE_PAD, 0, 0);  // "south" to "a" while "b" holds it
    EXPECT_EQ(g_bind_pad[0], 0);
    EXPECT_EQ(g_bind_pad[1], 1);
    EXPECT_EQ(bind_last_result(nullptr, nullptr, &other_slot, nullptr), BIND_RESULT_SWAPPED);
    EXPECT_EQ(other_slot, 1);
    EXPECT_EQ(g_bind_key[0], SDL_SCANCODE_F) << "a pad assignment leaves the key tables";
}

// One capture scenario: the table and slot to capture, the event offered, whether offer reports it
// consumed, the expected result, and the slot's entry afterwards.
struct capture_case {
    const char *what;
    int table, slot;
    SDL_Event event;
    bool consumed;
    int result;        // BIND_RESULT_NONE: the capture still runs
    uint16_t bound;    // entry of the slot afterwards (for results 1 and 2)
};

TEST_F(Bind, CaptureByEvent)
{
    // Ignored cases keep the capture running: repeats, F1, F11, scancode 512, key-up, a level
    // wheel, guide, and input from the other device kind. Triggers bind at 20000 but not at 16000,
    // so the threshold lies between those values. Their SWAPPED result means another default pad
    // slot already holds each trigger. The window event is the only one not consumed.
    const capture_case cases[] = {
        {"key", BIND_TABLE_KEY, 3, key(SDL_SCANCODE_K), true, BIND_RESULT_BOUND, SDL_SCANCODE_K},
        {"key repeat", BIND_TABLE_KEY, 3, key(SDL_SCANCODE_K, true, true), true, BIND_RESULT_NONE, 0},
        {"escape", BIND_TABLE_KEY, 3, key(SDL_SCANCODE_ESCAPE), true, BIND_RESULT_CANCELLED, 0},
        {"F1", BIND_TABLE_KEY, 3, key(SDL_SCANCODE_F1), true, BIND_RESULT_NONE, 0},
        {"F11", BIND_TABLE_KEY2, 3, key(SDL_SCANCODE_F11), true, BIND_RESULT_NONE, 0},
        {"scancode 512", BIND_TABLE_KEY, 3, key((SDL_Scancode)512), true, BIND_RESULT_NONE, 0},
        {"key up", BIND_TABLE_KEY, 3, key(SDL_SCANCODE_K, false), true, BIND_RESULT_NONE, 0},
        {"mouse right", BIND_TABLE_KEY2, 20, mouse(3), true, BIND_RESULT_BOUND, BIND_CODE_MOUSE_RIGHT},
        {"mouse 7", BIND_TABLE_KEY, 20, mouse(7), true, BIND_RESULT_BOUND, BIND_CODE_MOUSE_X2},
        {"wheel up", BIND_TABLE_KEY, 20, wheel(1), true, BIND_RESULT_BOUND, BIND_CODE_WHEEL_UP},
        {"wheel down", BIND_TABLE_KEY, 20, wheel(-2), true, BIND_RESULT_BOUND, BIND_CODE_WHEEL_DOWN},
        {"flipped wheel", BIND_TABLE_KEY, 20, wheel(1, true), true, BIND_RESULT_BOUND, BIND_CODE_WHEEL_DOWN},
        {"level wheel", BIND_TABLE_KEY, 20, wheel(0), true, BIND_RESULT_NONE, 0},
        {"pad button in a key capture", BIND_TABLE_KEY, 3, pad_button(3), true, BIND_RESULT_NONE, 0},
        {"window event", BIND_TABLE_KEY, 3, other(SDL_EVENT_WINDOW_EXPOSED), false, BIND_RESULT_NONE, 0},
        {"pad button", BIND_TABLE_PAD, 6, pad_button(SDL_GAMEPAD_BUTTON_MISC1), true, BIND_RESULT_BOUND, 15},
        {"guide", BIND_TABLE_PAD, 6, pad_button(SDL_GAMEPAD_BUTTON_GUIDE), true, BIND_RESULT_NONE, 0},
        {"key in a pad capture", BIND_TABLE_PAD, 6, key(SDL_SCANCODE_K), true, BIND_RESULT_NONE, 0},
        {"mouse in a pad capture", BIND_TABLE_PAD, 6, mouse(1), true, BIND_RESULT_NONE, 0},
        {"escape in a pad capture", BIND_TABLE_PAD, 6, key(SDL_SCANCODE_ESCAPE), true, BIND_RESULT_CANCELLED, 0},
        {"left trigger", BIND_TABLE_PAD, 6, pad_axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 20000), true, BIND_RESULT_SWAPPED,
         BIND_PAD_LTRIGGER},
        {"right trigger", BIND_TABLE_PAD, 6, pad_axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767), true, BIND_RESULT_SWAPPED,
         BIND_PAD_RTRIGGER},
        {"trigger at 16000", BIND_TABLE_PAD, 6, pad_axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16000), true, BIND_RESULT_NONE, 0},
        {"stick axis", BIND_TABLE_PAD, 6, pad_axis(SDL_GAMEPAD_AXIS_LEFTX, 32767), true, BIND_RESULT_NONE, 0},
        {"trigger in a key capture", BIND_TABLE_KEY, 6, pad_axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767), true,
         BIND_RESULT_NONE, 0},
    };
    // The sequence number is read before each begin, so an ended capture must bump it by exactly
    // one and an ignored event must leave it unchanged.
    testing::internal::CaptureStderr();
    for (const capture_case &c : cases) {
        restore();
        uint32_t seq0 = 0;
        bind_last_result(nullptr, nullptr, nullptr, &seq0);
        bind_capture_begin(c.table, c.slot);
        ASSERT_TRUE(bind_capture_active(nullptr, nullptr, nullptr)) << c.what;
        EXPECT_EQ(offer(c.event), c.consumed) << c.what;
        uint32_t seq = 0;
        int table = -2, slot = -2;
        const int code = bind_last_result(&table, &slot, nullptr, &seq);
        if (c.result == BIND_RESULT_NONE) {
            EXPECT_EQ(seq, seq0) << c.what;
            EXPECT_TRUE(bind_capture_active(nullptr, nullptr, nullptr)) << c.what;
            EXPECT_TRUE(bind_is_default(true) && bind_is_default(false)) << c.what;
            // An ignored case cancels by hand so that the next case can begin a new capture.
            bind_capture_cancel();
            continue;
        }
        EXPECT_EQ(seq, seq0 + 1) << c.what;
        EXPECT_EQ(code, c.result) << c.what;
        EXPECT_EQ(table, c.table) << c.what;
        EXPECT_EQ(slot, c.slot) << c.what;
        EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr)) << c.what;
        if (c.result == BIND_RESULT_BOUND || c.result == BIND_RESULT_SWAPPED)
            EXPECT_EQ(bind_table(c.table).entries[c.slot], c.bound) << c.what;
        else
            EXPECT_TRUE(bind_is_default(true) && bind_is_default(false)) << c.what;
    }
    // The logs from binding are thrown away; only the results matter here.
    testing::internal::GetCapturedStderr();
    // A null event is refused, and once no capture runs, a key event is not consumed.
    EXPECT_FALSE(bind_capture_event(nullptr));
    EXPECT_FALSE(offer(key(SDL_SCANCODE_K))) << "no capture runs";
}

TEST_F(Bind, CaptureTimesOutAfterFiveSeconds)
{
    // Begun at time 1000, the capture lasts 5000 ms. At 5999 there is 1 ms left, and at 6000 the
    // check itself ends it.
    bind_capture_begin(BIND_TABLE_KEY2, 34);
    int table, slot;
    uint64_t left;
    g_fake_ms = 5999;
    ASSERT_TRUE(bind_capture_active(&table, &slot, &left));
    EXPECT_EQ(table, BIND_TABLE_KEY2);
    EXPECT_EQ(slot, 34);
    EXPECT_EQ(left, 1u);
    uint32_t seq0;
    bind_last_result(nullptr, nullptr, nullptr, &seq0);
    g_fake_ms = 6000;
    // An expired capture reports table and slot -1 and 0 ms left, and records TIMED_OUT with the
    // captured table and slot.
    EXPECT_FALSE(bind_capture_active(&table, &slot, &left));
    EXPECT_EQ(table, -1);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(left, 0u);
    uint32_t seq;
    int rtable, rslot, rother;
    EXPECT_EQ(bind_last_result(&rtable, &rslot, &rother, &seq), BIND_RESULT_TIMED_OUT);
    EXPECT_EQ(seq, seq0 + 1);
    EXPECT_EQ(rtable, BIND_TABLE_KEY2);
    EXPECT_EQ(rslot, 34);
    EXPECT_EQ(rother, -1);
    // Cancel returns the captured table, or -1 when no capture runs.
    EXPECT_EQ(bind_capture_cancel(), -1) << "nothing left to cancel";

    // A late event ends it too, without binding.
    g_fake_ms = 1000;
    // The clock jumps to 7000 before any activity check, so the key offered next finds the capture
    // expired. The key is not consumed and slot 0 keeps its default F.
    bind_capture_begin(BIND_TABLE_KEY, 0);
    g_fake_ms = 7000;
    EXPECT_FALSE(offer(key(SDL_SCANCODE_K)));
    EXPECT_EQ(bind_last_result(nullptr, nullptr, nullptr, nullptr), BIND_RESULT_TIMED_OUT);
    EXPECT_EQ(g_bind_key[0], SDL_SCANCODE_F);
}

TEST_F(Bind, CaptureBeginChecksTableAndSlot)
{
    // Slot 15 of the pad table and slot 34 of the key tables are accepted elsewhere in this file,
    // so 16 and 35 are one past the end. Tables 3 and -1 do not exist, and none of these pairs
    // starts a capture.
    const int bad[][2] = {{BIND_TABLE_PAD, 16}, {BIND_TABLE_KEY, 35}, {BIND_TABLE_KEY2, -1}, {3, 0}, {-1, 0}};
    for (const auto &b : bad) {
        bind_capture_begin(b[0], b[1]);
        EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr)) << b[0] << " " << b[1];
    }
    bind_capture_begin(BIND_TABLE_PAD, 15);
    int table;
    EXPECT_TRUE(bind_capture_active(&table, nullptr, nullptr));
    EXPECT_EQ(bind_capture_cancel(), BIND_TABLE_PAD);
    EXPECT_EQ(bind_last_result(nullptr, nullptr, nullptr, nullptr), BIND_RESULT_CANCELLED);
}

TEST_F(Bind, ResetAndDefaults)
{
    // One entry is changed in each table so that each default check has something to find.
    g_bind_key[4] = SDL_SCANCODE_P;
    g_bind_key2[30] = SDL_SCANCODE_O;
    g_bind_pad[2] = 40;
    EXPECT_FALSE(bind_is_default(true));
    EXPECT_FALSE(bind_is_default(false));
    EXPECT_FALSE(bind_is_default_slot(BIND_TABLE_KEY, 4));
    EXPECT_FALSE(bind_is_default_slot(7, 4)) << "any other table value means the primary keys";
    EXPECT_TRUE(bind_is_default_slot(BIND_TABLE_KEY2, 4));
    EXPECT_FALSE(bind_is_default_slot(BIND_TABLE_KEY2, 30));
    EXPECT_FALSE(bind_is_default_slot(BIND_TABLE_PAD, 2));
    EXPECT_FALSE(bind_is_default_slot(BIND_TABLE_PAD, 16));
    // bind_prompt_host returns the pad entry for slots 0 to 15 and -1 outside that range. The
    // 0xFFFF case shows that the entry is read as signed.
    EXPECT_EQ(bind_prompt_host(2), 40);
    EXPECT_EQ(bind_prompt_host(16), -1);
    EXPECT_EQ(bind_prompt_host(-1), -1);
    g_bind_pad[3] = 0xFFFF;
    EXPECT_EQ(bind_prompt_host(3), -1) << "the entry reads as a signed value";

    testing::internal::CaptureStderr();
    // bind_reset(false) resets only the pad table. The result's table field reads 0 for the pad
    // reset and 1 for the keyboard reset, and the log lines appear in call order.
    bind_reset(false);
    EXPECT_TRUE(bind_is_default(false));
    EXPECT_FALSE(bind_is_default(true));
    int table, slot, other_slot;
    EXPECT_EQ(bind_last_result(&table, &slot, &other_slot, nullptr), BIND_RESULT_RESET);
    EXPECT_EQ(table, 0);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(other_slot, -1);
    bind_reset(true);
    EXPECT_TRUE(bind_is_default(true));
    EXPECT_EQ(bind_last_result(&table, nullptr, nullptr, nullptr), BIND_RESULT_RESET);
    EXPECT_EQ(table, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[input] controller bindings reset to the defaults\n[input] keyboard bindings reset to the defaults\n"),
              std::string::npos)
        << err;
}

// The family comes from the first connected gamepad's SDL type.
TEST_F(Bind, LabelFamilyFollowsTheGamepad)
{
    // With the variable unset and no gamepad attached, the family is 0. Attaching a virtual pad
    // with this vendor and product changes it, and detaching the pad brings it back to 0.
    unsetenv("TOLVENAR_PAD_TYPE");
    EXPECT_EQ(bind_label_family(), 0);
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.vendor_id = 0x054c;
    desc.product_id = 0x09cc;
    desc.name = "bind test pad";
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id, 0u) << SDL_GetError();
    EXPECT_EQ(bind_label_family(), BIND_FAMILY_PLAYSTATION);
    SDL_DetachVirtualJoystick(id);
    EXPECT_EQ(bind_label_family(), 0);
}

// Each test gets a settings file in its own temp folder, named through TAVO_INI.
class BindSettings : public Bind {
protected:
    void SetUp() override
    {
        Bind::SetUp();
        // These variables are cleared so that values set outside the test run do not reach
        // settings.
        for (const char *v : {"TOLVENAR_HIDDEN", "TAVO_DETERMINISTIC", "TAVO_INPUT_REPLAY"}) unsetenv(v);
        path = dir.file("tavo.ini");
        setenv("TAVO_INI", path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TAVO_INI");
        // Settings are reset before Bind::TearDown restores the binding tables.
        settings_reset_defaults();
        Bind::TearDown();
    }
    tavo_test::TempDir dir;
    std::string path;
};

// Every named scancode, saved and read back, names the same key.
TEST_F(BindSettings, SaveThenLoadKeepsEveryKeyName)
{
    // Collects every scancode that has a label, the whole mouse and wheel range, and 0 for no key.
    std::vector<int> codes;
    for (int c = 1; c < BIND_SCANCODE_LIMIT; c++)
        if (std::strcmp(bind_key_label(c), "(unnamed key)") != 0) codes.push_back(c);
    for (int c = BIND_CODE_MOUSE_LEFT; c <= BIND_CODE_WHEEL_DOWN; c++) codes.push_back(c);
    codes.push_back(0);
    // Each round fills both key tables from the list, so with 35 slots each round saves and
    // reloads 70 codes, with unused places left at 0. Keys are compared by word, so codes that
    // share a name still pass.
    for (size_t first = 0; first < codes.size(); first += 2 * BIND_SLOT_COUNT) {
        std::vector<uint16_t> want(2 * BIND_SLOT_COUNT, 0);
        for (size_t i = 0; i < want.size() && first + i < codes.size(); i++) want[i] = (uint16_t)codes[first + i];
        std::memcpy(g_bind_key, want.data(), sizeof g_bind_key);
        std::memcpy(g_bind_key2, want.data() + BIND_SLOT_COUNT, sizeof g_bind_key2);
        ASSERT_TRUE(settings_save());
        restore();
        settings_load();
        for (int i = 0; i < BIND_SLOT_COUNT; i++) {
            EXPECT_STREQ(bind_key_word(g_bind_key[i]), bind_key_word(want[i])) << "code " << want[i];
            EXPECT_STREQ(bind_key_word(g_bind_key2[i]), bind_key_word(want[BIND_SLOT_COUNT + i]))
                << "code " << want[BIND_SLOT_COUNT + i];
        }
    }
}

TEST_F(BindSettings, PadAndMouseLinesRoundTrip)
{
    // The entries count down from 27. Slot 5 gets 28, which names nothing, so no line is written
    // for it and loading leaves the entry at its default.
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++) g_bind_pad[i] = (uint16_t)(27 - i);
    g_bind_pad[5] = 28;  // bound to nothing: no line, so reading leaves the entry
    g_mouse_look = 2;
    g_mouse_sens = 73;
    g_mouse_invert = 1;
    ASSERT_TRUE(settings_save());
    // The key lines checked here come from the default tables that SetUp restored.
    const std::string text = tavo_test::read_file(path);
    EXPECT_EQ(text.find("bind_pad_rstick"), std::string::npos) << text;
    EXPECT_NE(text.find("bind_pad_a = rtrigger\n"), std::string::npos);
    EXPECT_NE(text.find("bind_layout = 2\n"), std::string::npos);
    EXPECT_NE(text.find("bind_key_rstick = Mouse Middle\nbind_key2_rstick = Keypad 0\n"), std::string::npos);
    EXPECT_NE(text.find("bind_key2_x = none\n"), std::string::npos);
    EXPECT_NE(text.find("mouse_look = 2\nmouse_sens = 73\nmouse_invert = 1\n"), std::string::npos);
    restore();
    settings_load();
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++)
        EXPECT_EQ(g_bind_pad[i], i == 5 ? bind_default_pad[5] : 27 - i) << i;
    EXPECT_EQ(g_mouse_look, 2);
    EXPECT_EQ(g_mouse_sens, 73);
    EXPECT_EQ(g_mouse_invert, 1);
}

TEST_F(BindSettings, ValuesThatNameNothingLeaveTheEntry)
{
    // Unknown names leave the entry as it was: (none), (unnamed key), Banana, L2, and a pad slot
    // named ls_up. "none" clears the entry to 0, and "=" names the equals key. The file accepts
    // guide even though capture ignores it. Mouse look 9 clamps to 2, invert 4 clamps to 1, and
    // sensitivity 1 is kept.
    ASSERT_TRUE(tavo_test::write_file(path, "bind_key_a = (none)\n"
                                            "bind_key_b = (unnamed key)\n"
                                            "bind_key2_a = Banana\n"
                                            "bind_key_x = none\n"
                                            "bind_key_y = =\n"
                                            "bind_key2_y = Wheel Up\n"
                                            "bind_pad_a = L2\n"
                                            "bind_pad_b = guide\n"
                                            "bind_pad_ls_up = south\n"
                                            "bind_layout = 7\n"
                                            "mouse_sens = 1\n"
                                            "mouse_look = 9\n"
                                            "mouse_invert = 4\n"));
    settings_load();
    EXPECT_EQ(g_bind_key[0], bind_default_key[0]);
    EXPECT_EQ(g_bind_key[1], bind_default_key[1]);
    EXPECT_EQ(g_bind_key2[0], bind_default_key2[0]);
    EXPECT_EQ(g_bind_key[2], 0);
    EXPECT_EQ(g_bind_key[3], SDL_SCANCODE_EQUALS);
    EXPECT_EQ(g_bind_key2[3], BIND_CODE_WHEEL_UP);
    EXPECT_EQ(g_bind_pad[0], bind_default_pad[0]);
    EXPECT_EQ(g_bind_pad[1], SDL_GAMEPAD_BUTTON_GUIDE);
    EXPECT_EQ(g_mouse_sens, 1);
    EXPECT_EQ(g_mouse_look, 2);
    EXPECT_EQ(g_mouse_invert, 1);

    // bind_settings_load reports whether it claims a key. The mouse keys are claimed even when
    // their value is refused, while unknown bind keys and keys from other groups are not claimed.
    const struct {
        const char *key, *value;
        bool handled;
    } keys[] = {{"mouse_sens", "0", true},     {"mouse_sens", "x", true},   {"bind_layout", "2", true},
                {"bind_pad_ls_up", "south", false}, {"bind_key_zz", "A", false}, {"mod_x", "1", false}};
    for (const auto &k : keys) EXPECT_EQ(bind_settings_load(k.key, k.value), k.handled) << k.key;
    EXPECT_EQ(g_mouse_sens, 1) << "0 clamps to 1, a word changes nothing";
}

}  // namespace
