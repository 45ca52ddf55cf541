// Which files the keyboard icons take, and the labels the bindings give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/runtime/game/kbicons_fixture.h"

namespace {

TEST(KbiconsWanted, OnlyTheLayoutNamesAfterAFolderSeparator)
{
    struct row {
        const char *path;
        bool want;
    };
    // Only the four layout names match, in exact case. xbutton and .bak fail because the name is
    // matched whole; images and xmenu fail because the folders are too. A backslash before menu
    // counts as a separator.
    const row rows[] = {
        {"/g/romfs/menu/image/button.wilay", true},
        {"menu/image/icon_button.wilay", true},
        {"C:\\game\\romfs\\menu/image/icon_button_hud.wilay", true},
        {"/g/romfs/menu/image/icon_button_deco.wilay", true},
        {"/g/romfs/menu/image/xbutton.wilay", false},
        {"/g/romfs/menu/image/button.wilay.bak", false},
        {"/g/romfs/menu/images/button.wilay", false},
        {"/g/romfs/xmenu/image/button.wilay", false},
        {"/g/romfs/menu/image/Button.wilay", false},
        {"", false},
    };
    for (const row &r : rows) EXPECT_EQ(kbicons_wanted(r.path), r.want) << r.path;
    // A null path gives false.
    EXPECT_FALSE(kbicons_wanted(nullptr));
}

class KbiconsLabels : public KbiconsTest {};

TEST_F(KbiconsLabels, KeyCodesGiveTheirLabels)
{
    struct row {
        uint16_t code;
        const char *want;
    };
    // Code 0 is unbound and gives an empty label, as do the codes 1032 and 512. 40 and 88 both
    // give ↵, and 225 and 229 both give ⇧.
    const row rows[] = {
        {0, ""},       {40, "↵"},      {88, "↵"},     {41, "ESC"},  {42, "⌫"},    {44, "␣"},     {43, "TAB"},
        {82, "↑"},     {81, "↓"},      {80, "←"},     {79, "→"},    {225, "⇧"},   {229, "⇧"},    {224, "CTRL"},
        {230, "ALT"},  {89, "N1"},     {97, "N9"},    {98, "N0"},   {1025, "LMB"}, {1027, "RMB"}, {1030, "W↑"},
        {1031, "W↓"},  {4, "A"},       {29, "Z"},     {74, "HOME"}, {70, "PRINTS"}, {58, "F1"},   {1032, ""},
        {512, ""},
    };
    for (const row &r : rows) {
        g_bind_key[0] = r.code;
        EXPECT_STREQ(kbicons_key_label(0), r.want) << r.code;
    }
    // Slot 0 is unbound in the first column, so the second column's 41 is used.
    g_bind_key[0] = 0;
    g_bind_key2[0] = 41;
    EXPECT_STREQ(kbicons_key_label(0), "ESC") << "the second column when the first is unbound";
    g_bind_key[0] = 43;
    EXPECT_STREQ(kbicons_key_label(0), "TAB") << "the first column wins";
    // Slot indexes outside 0 to BIND_SLOT_COUNT - 1 give an empty label.
    EXPECT_STREQ(kbicons_key_label(-1), "");
    EXPECT_STREQ(kbicons_key_label(BIND_SLOT_COUNT), "");
}

TEST_F(KbiconsLabels, JoinedFieldsAndTheirFallbacks)
{
    struct row {
        const char *what;
        std::vector<std::pair<int, uint16_t>> binds;
        int32_t mouse_look;
        int32_t field;
        const char *want;
        bool mouse;
    };
    // The d-pad rows bind slots 12 to 15, the stick rows 16 to 19 and the camera rows 20 to 23.
    // ESC on one stick direction, or an unbound stick, gives MOVE. The camera sets the mouse flag
    // under mouse look or when unbound.
    const row rows[] = {
        {"d-pad on the arrows", {{13, 82}, {15, 81}, {12, 80}, {14, 79}}, 0, KB_DALL, "←↑↓→", false},
        {"d-pad on WASD", {{13, 26}, {12, 4}, {15, 22}, {14, 7}}, 0, KB_DALL, "WASD", false},
        {"up and down", {{13, 26}, {15, 22}}, 0, KB_DUPDOWN, "WS", false},
        {"left and right", {{12, 80}, {14, 79}}, 0, KB_DLEFTRIGHT, "←→", false},
        {"stick on WASD", {{16, 26}, {18, 4}, {17, 22}, {19, 7}}, 0, KB_MOVE, "WASD", false},
        {"one direction with a long label", {{16, 26}, {18, 4}, {17, 22}, {19, 41}}, 0, KB_MOVE, "MOVE", false},
        {"stick unbound", {}, 0, KB_MOVE, "MOVE", false},
        {"camera keys", {{20, 12}, {22, 13}, {21, 14}, {23, 15}}, 0, KB_CAMERA, "IJKL", false},
        {"camera keys under mouse look", {{20, 12}, {22, 13}, {21, 14}, {23, 15}}, 1, KB_CAMERA, "IJKL", true},
        {"camera unbound", {}, 0, KB_CAMERA, "", true},
        {"unbound A", {}, 0, KB_A, "", false},
        {"second ZR image", {{9, 225}}, 0, KB_ZR2, "⇧", false},
    };
    for (const row &r : rows) {
        // Only the first column is reset for each row; the second stays all zero from SetUp.
        std::memset(g_bind_key, 0, sizeof(uint16_t) * BIND_SLOT_COUNT);
        for (const auto &b : r.binds) g_bind_key[b.first] = b.second;
        g_mouse_look = r.mouse_look;
        char text[32];
        // The flag starts as the opposite of the expected value, so the check shows that the call
        // wrote it.
        bool mouse = !r.mouse;
        kbicons_field_label(r.field, text, &mouse);
        EXPECT_STREQ(text, r.want) << r.what;
        EXPECT_EQ(mouse, r.mouse) << r.what;
    }
}

}  // namespace

namespace {

class KbiconsDrawing : public KbiconsTest {
protected:
    std::vector<uint8_t> key = std::vector<uint8_t>(32 * 32 * 4, 0);
    // The texels pointer stays null until SetUp points it at key after drawing.
    kbicons_canvas canvas{nullptr, 32, 32};
    kbicons_template tmpl;
    void SetUp() override
    {
        KbiconsTest::SetUp();
        kbkit::draw_key(key, 32, 0, 0, 32);
        canvas.texels = key.data();
        // The template comes from the whole 32x32 key; drawn_columns compares the canvas against
        // its texels.
        ASSERT_TRUE(kbicons_key_template(&canvas, 0, 0, 32, 32, &tmpl));
    }
    // The columns of texels the label changed, from the cleaned key.
    std::pair<int, int> drawn_columns()
    {
        // lo 32 and hi -1 remain if no texel changed, which fails the lo <= hi check below.
        int lo = 32, hi = -1;
        for (int i = 0; i < 32 * 32; i++)
            if (std::memcmp(&key[4 * i], &tmpl.texels[4 * i], 4) != 0) lo = std::min(lo, i % 32), hi = std::max(hi, i % 32);
        return {lo, hi};
    }
};

TEST_F(KbiconsDrawing, ShapesNeedNoFontAndWideTextIsShrunkIntoTheBox)
{
    // The box spans the face: draw_key fills it from x 4 up to, but not including, 28, so its last
    // column is 27.
    EXPECT_EQ(tmpl.box[0], 4);
    EXPECT_EQ(tmpl.box[2], 27);
    static const char *const none[] = {"/nonexistent.ttf"};
    kbicons_font_candidates(none, 1);
    // The arrow shapes draw with no font; ESC needs one and fails.
    EXPECT_TRUE(kbicons_draw_label(&canvas, &tmpl, 0, 0, "←↑↓→", false));
    EXPECT_FALSE(kbicons_draw_label(&canvas, &tmpl, 0, 0, "ESC", false));

    kbicons_font_candidates(nullptr, 0);
    ASSERT_TRUE(kbicons_font_ready()) << "a system font of the list";
    // Inner box: from 4 + 0.07 * 24 = 5.68, 0.86 * 24 = 20.64 wide.
    for (const char *text : {"W", "PRINTS", "CTRL⇧"}) {
        const float natural = kbicons_label_width(text, 1.0f, 1.0f);
        EXPECT_GT(natural, 0.0f) << text;
        ASSERT_TRUE(kbicons_draw_label(&canvas, &tmpl, 0, 0, text, false)) << text;
        const std::pair<int, int> cols = drawn_columns();
        // 5.68 rounds down to column 5, and 5.68 + 20.64 = 26.32 rounds down to column 26.
        EXPECT_GE(cols.first, 5) << text;
        EXPECT_LE(cols.second, 26) << text;
        EXPECT_LE(cols.first, cols.second) << text << " drew nothing";
    }
}

}  // namespace
