// The binding words both programs read and write: every table walks both
// ways, the defaults name the keys they are meant to, and every SDL scancode
// name comes back as a code with the same name.
#include <gtest/gtest.h>

#include <string>

#include "shared/bind_words.h"

namespace {

// Every slot index below BIND_SLOT_COUNT must have a word that parses back to that same index. The
// table then spot-checks words and labels spread across the range.
TEST(BindWords, SlotWordsAndLabelsWalkBothWays)
{
    for (int i = 0; i < BIND_SLOT_COUNT; i++) {
        ASSERT_NE(bind_slot_word(i), nullptr) << i;
        EXPECT_EQ(bind_slot_from_name(bind_slot_word(i)), i);
    }
    struct row {
        int slot;
        const char *word, *label;
    } rows[] = {{0, "a", "A"},          {4, "lstick", "Left stick press"}, {12, "left", "D-pad Left"},
                {16, "ls_up", "Left stick Up"}, {24, "art1", "Art 1"},      {31, "art8", "Art 8"},
                {32, "talent", "Talent art"},   {34, "party_down", "Party member below"}};
    for (const row &r : rows) {
        EXPECT_STREQ(bind_slot_word(r.slot), r.word);
        EXPECT_STREQ(bind_input_name(r.slot), r.label);
    }
    // Slot words are matched exactly and case-sensitively. "A" fails although "a" is slot 0, and a
    // trailing space, a bare prefix like "party", or a word past the table all return -1.
    for (const char *bad : {"A", "", "art9", "party", "a "}) EXPECT_EQ(bind_slot_from_name(bad), -1) << bad;
    EXPECT_EQ(bind_slot_from_name(nullptr), -1);
    // Out-of-range labels come back as "?" rather than null, while bind_slot_word returns nullptr.
    // Slot 34 is the last, so 35 is past the end.
    EXPECT_STREQ(bind_input_name(-1), "?");
    EXPECT_STREQ(bind_input_name(35), "?");
    EXPECT_EQ(bind_slot_word(35), nullptr);
}

// Pad codes round-trip through their words. Labels are picked by family index 0, 1 or 2.
TEST(BindWords, PadWordsAndFamilyLabels)
{
    for (int i = 0; i < BIND_PAD_CODE_COUNT; i++) EXPECT_EQ(bind_pad_from_name(bind_pad_word(i)), i);
    struct row {
        int code;
        const char *word, *nintendo, *xbox, *ps;
    } rows[] = {{0, "south", "B", "A", "Cross"},         {5, "guide", "Home", "Xbox", "PS"},
                {15, "misc1", "Capture", "Share", "Mute"}, {17, "lpaddle1", "Left paddle 1", "Paddle P3", "Left back button"},
                {23, "misc4", "Misc 4", "Misc 4", "Misc 4"}, {26, "ltrigger", "ZL", "LT", "L2"},
                {27, "rtrigger", "ZR", "RT", "R2"}};
    for (const row &r : rows) {
        EXPECT_STREQ(bind_pad_word(r.code), r.word);
        EXPECT_STREQ(bind_pad_label(r.code, 0), r.nintendo);
        EXPECT_STREQ(bind_pad_label(r.code, 1), r.xbox);
        EXPECT_STREQ(bind_pad_label(r.code, 2), r.ps);
        EXPECT_STREQ(bind_pad_label(r.code, 7), r.nintendo) << "an unknown family shows the Nintendo label";
    }
    // Code 28 is one past the last code checked. Labels for it and for -1 read "(none)", and the
    // word is nullptr.
    EXPECT_STREQ(bind_pad_label(28, 1), "(none)");
    EXPECT_STREQ(bind_pad_label(-1, 0), "(none)");
    // Only the pad words parse. A family label such as "L2" is not accepted as a name.
    EXPECT_EQ(bind_pad_from_name("L2"), -1);
    EXPECT_EQ(bind_pad_word(28), nullptr);
}

// The defaults, by the key names the user sees.
TEST(BindWords, DefaultsNameTheirKeys)
{
    // One label per slot in slot order, so element i is the first default key of slot i. The table
    // holds 35 names, matching slots 0 to 34.
    const char *first[BIND_SLOT_COUNT] = {
        "F",        "Space",    "I",        "M",        "Left Shift", "Mouse Middle", "Q", "E", "C", "V", "Escape", "J",
        "Left",     "Up",       "Right",    "Down",     "W",          "S",            "A", "D", "Keypad 8",
        "Keypad 5", "Keypad 4", "Keypad 6", "1",        "2",          "3",            "4", "5", "6", "7", "8",
        "T",        "Z",        "X"};
    for (int i = 0; i < BIND_SLOT_COUNT; i++) EXPECT_STREQ(bind_key_label(bind_default_key[i]), first[i]) << i;
    struct second {
        int slot;
        const char *name;
    } seconds[] = {{0, "Return"}, {1, "Backspace"}, {5, "Keypad 0"}, {7, "Tab"}, {13, "R"}, {15, "G"}};
    // A second key of 0 means none, which bind_key_label shows as "(none)". Counting the nonzero
    // entries proves that only these six slots have a second default.
    int named = 0;
    for (const second &s : seconds) EXPECT_STREQ(bind_key_label(bind_default_key2[s.slot]), s.name);
    for (int i = 0; i < BIND_SLOT_COUNT; i++) named += bind_default_key2[i] != 0;
    EXPECT_EQ(named, 6);
    // The pad defaults table has BIND_PAD_SLOT_COUNT entries, one per pad slot in slot order, each
    // named by its pad word.
    const char *pads[BIND_PAD_SLOT_COUNT] = {"east",      "south",     "north",    "west",    "lstick",   "rstick",
                                             "lshoulder", "rshoulder", "ltrigger", "rtrigger", "start",   "back",
                                             "dpad_left", "dpad_up",   "dpad_right", "dpad_down"};
    for (int i = 0; i < BIND_PAD_SLOT_COUNT; i++) EXPECT_STREQ(bind_pad_word(bind_default_pad[i]), pads[i]) << i;
}

// Code 0 is the only no-key code with a word that parses ("none"). Unnamed codes, negatives
// included, give "(none)" for both label and word, and that string does not parse back.
TEST(BindWords, KeyWordsAndLabels)
{
    struct row {
        int code;
        const char *label, *word;
    } rows[] = {{0, "(none)", "none"},
                {BIND_CODE_MOUSE_LEFT, "Mouse Left", "Mouse Left"},
                {1028, "Mouse X1", "Mouse X1"},
                {BIND_CODE_WHEEL_DOWN, "Wheel Down", "Wheel Down"},
                {1024, "(none)", "(none)"},
                {1032, "(none)", "(none)"},
                {512, "(none)", "(none)"},
                {-3, "(none)", "(none)"},
                {4, "A", "A"}};
    for (const row &r : rows) {
        EXPECT_STREQ(bind_key_label(r.code), r.label) << r.code;
        EXPECT_STREQ(bind_key_word(r.code), r.word) << r.code;
    }
    EXPECT_EQ(bind_key_from_word("none"), 0);
    EXPECT_EQ(bind_key_from_word("Wheel Up"), BIND_CODE_WHEEL_UP);
    // Key words are matched exactly: "wheel up" fails on case and "Mouse Left " fails on its
    // trailing space. The display texts "(none)" and "(unnamed key)" are rejected too.
    for (const char *bad : {"(none)", "(unnamed key)", "", "Mouse Left ", "Banana", "wheel up"})
        EXPECT_EQ(bind_key_from_word(bad), -1) << bad;
    EXPECT_EQ(bind_key_from_word(nullptr), -1);
}

// Whatever SDL calls a scancode reads back as a scancode of that name
// ("=", "#", ";" and "\" included), so a saved binding never changes keys.
TEST(BindWords, EveryScancodeNameReadsBack)
{
    int named = 0;
    // Codes that SDL leaves unnamed are written as "(unnamed key)" and skipped. For every other
    // code, the parsed code must carry the same word. It need not be the same code, since two
    // scancodes may share a name. The count of over 200 guards against a table that is nearly
    // empty.
    for (int code = 1; code < BIND_SCANCODE_LIMIT; code++) {
        const std::string word = bind_key_word(code);
        if (word == "(unnamed key)") continue;
        named++;
        const int back = bind_key_from_word(word.c_str());
        ASSERT_GT(back, 0) << code << " " << word;
        EXPECT_EQ(std::string(bind_key_word(back)), word) << code;
    }
    EXPECT_GT(named, 200);
    for (const char *word : {"=", "#", ";", "\\"}) EXPECT_GT(bind_key_from_word(word), 0) << word;
}

// Settings keys are "bind_pad_<word>" for pad slots 0 to 15, and "bind_key_<word>" or
// "bind_key2_<word>" for any slot. "bind_layout" has no slot. slot starts at 99, so the expected
// -1 shows the parser writes -1 whenever no slot applies.
TEST(BindWords, SettingsKeys)
{
    struct row {
        const char *key;
        bind_key_kind kind;
        int slot;
    } rows[] = {{"bind_pad_a", BIND_KEY_PAD, 0},
                {"bind_pad_down", BIND_KEY_PAD, 15},
                {"bind_pad_ls_up", BIND_KEY_OTHER, -1},  // the pad table has the console's buttons only
                {"bind_key_party_down", BIND_KEY_PRIMARY, 34},
                {"bind_key2_up", BIND_KEY_SECONDARY, 13},
                {"bind_layout", BIND_KEY_LAYOUT, -1},
                {"bind_key_", BIND_KEY_OTHER, -1},
                {"bind_key3_a", BIND_KEY_OTHER, -1},
                {"bind_key_A", BIND_KEY_OTHER, -1},
                {"mouse_look", BIND_KEY_OTHER, -1}};
    for (const row &r : rows) {
        int slot = 99;
        EXPECT_EQ(bind_parse_key(r.key, &slot), r.kind) << r.key;
        EXPECT_EQ(slot, r.slot) << r.key;
        // Each kind that carries a slot must format back into the exact key it was parsed from.
        if (r.kind == BIND_KEY_PAD || r.kind == BIND_KEY_PRIMARY || r.kind == BIND_KEY_SECONDARY) {
            char buf[40];
            ASSERT_TRUE(bind_format_key(r.kind, r.slot, buf, sizeof buf));
            EXPECT_STREQ(buf, r.key);
        }
    }
    char small[8];
    // The 8-byte buffer cannot hold even the 9-character "bind_pad_" prefix, and each call must
    // report failure. Pad slot 16 is also past the 16 pad slots, and the layout kind is not
    // formatted through this call.
    EXPECT_FALSE(bind_format_key(BIND_KEY_PRIMARY, 34, small, sizeof small));
    EXPECT_FALSE(bind_format_key(BIND_KEY_PAD, 16, small, sizeof small));
    EXPECT_FALSE(bind_format_key(BIND_KEY_LAYOUT, 0, small, sizeof small));
}

}  // namespace
