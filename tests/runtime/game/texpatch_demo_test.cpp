// The texture patches end to end on the demo game: the runtime reads the
// placeholder game files from the RomFS folder, recognises the texture the
// game uploads and patches it before the GPU sees it; the window shows the
// patched texels (texture row 0 at the bottom).
#include <gtest/gtest.h>

#include "demo/gamelib/scenarios/texpatch_pictures.h"
#include "runtime/core/settings.h"
#include "runtime/game/texpatch_internal.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

// One run of the demo: its name, the picture passed to the scenario, the window's side in pixels,
// and extra environment laid over the defaults in shots.
struct run_case {
    const char *name;
    const char *picture; /* TAVO_DEMO_TEXPATCH */
    int size;
    std::map<std::string, std::string> env;
};

std::vector<uint8_t> load_shot(const std::string &path, int size)
{
    int w = 0, h = 0, n = 0;
    // Forces four channels. An empty result means the image is missing or not size x size.
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 4);
    std::vector<uint8_t> out;
    if (px && w == size && h == size) {
        // Back to texture row order.
        out.resize((size_t)w * h * 4);
        // PNG rows run top-down while texture row 0 is at the bottom of the window, so texture row
        // y takes file row h-1-y.
        for (int y = 0; y < h; y++) std::memcpy(&out[(size_t)y * w * 4], px + (size_t)(h - 1 - y) * w * 4, w * 4);
    }
    stbi_image_free(px);
    return out;
}

/* Runs the scenario; the shots (TAVO_SHOTS, "5:shot.png" unless the case
 * names others) come back in texture row order. */
std::vector<std::vector<uint8_t>> shots(const run_case &c, std::string *log)
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay=0\nupscaler=off\nantialias=off\n");
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "texture-patches"},
                   {"TAVO_DEMO_TEXPATCH", c.picture},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", std::to_string(c.size) + "x" + std::to_string(c.size)},
                   {"TAVO_SHOTS", "5:shot.png"},
                   {"TAVO_EXIT_AFTER_SHOTS", "1"}};
    // Case entries are written after the defaults and replace any of the same name, such as
    // TAVO_SHOTS.
    for (const auto &kv : c.env) opt.set_env[kv.first] = kv.second;
    // These variables are dropped from the inherited environment, so values from the caller's
    // shell cannot change the run.
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_PROMPTS", "TOLVENAR_HIDE_HERO", "TOLVENAR_COSMETICS", "TOLVENAR_PAD_TYPE"};
    const tavo_test::RunResult r =
        tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    *log = r.err;
    std::vector<std::vector<uint8_t>> out;
    // Only these two names are collected, in this order. A missing file is skipped, so the
    // vector's size shows which shots were written.
    for (const char *name : {"shot.png", "later.png"})
        if (tavo_test::file_exists(dir.file(name))) out.push_back(load_shot(dir.file(name), c.size));
    return out;
}

std::vector<uint8_t> shot(const run_case &c, std::string *log)
{
    const std::vector<std::vector<uint8_t>> s = shots(c, log);
    // An empty vector when no shot was written.
    return s.empty() ? std::vector<uint8_t>() : s[0];
}

/* Red, green and blue only: the window shows every texel opaque. */
std::vector<uint8_t> rgb(const std::vector<uint8_t> &rgba)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < rgba.size(); i++)
        if (i % 4 != 3) out.push_back(rgba[i]);
    return out;
}

std::vector<uint8_t> button_texels()
{
    std::vector<uint8_t> img(64 * 64 * 4);
    for (uint32_t y = 0; y < 64; y++)
        for (uint32_t x = 0; x < 64; x++) tpd_button_texel(x, y, &img[(y * 64 + x) * 4]);
    return img;
}

/* The button as the texture patches give it in one style, from the demo's
 * own game file. */
std::vector<uint8_t> patched_button(uint32_t style)
{
    bool ok = false;
    const std::string ui = tavo_test::read_file(tavo_test::package_dir() + "/targets/romfs/texpatch/ui0.sarc", &ok);
    EXPECT_TRUE(ok);
    // The known table is global; resetting before and after keeps only this archive's entries
    // during the call and leaves none behind.
    texpatch_test_reset();
    texpatch_read_archive(reinterpret_cast<const uint8_t *>(ui.data()), ui.size());
    std::vector<uint8_t> img = button_texels();
    // The style is a global setting, so it is set only around texpatch_apply and then put back to
    // 0.
    g_settings.prompt_style = style;
    texpatch_apply(0, 0, img.data(), 64, 64, 256);
    g_settings.prompt_style = 0;
    texpatch_test_reset();
    return img;
}

TEST(TexpatchDemo, WindowShowsTheButtonPatchedByStyle)
{
    std::string log;
    const std::vector<uint8_t> nintendo = shot({"nintendo", "button", 64, {{"TOLVENAR_PROMPTS", "nintendo"}}}, &log);
    EXPECT_NE(log.find("[texpatch] 4 known textures (button glyphs, hideable icon, outfit)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[texpatch] btn_a (64x64 fmt 0x25) uploaded\n"), std::string::npos) << log;
    EXPECT_EQ(rgb(nintendo), rgb(button_texels())) << "default bindings keep the texture";
    const std::vector<uint8_t> xbox = shot({"xbox", "button", 64, {{"TOLVENAR_PROMPTS", "xbox"}}}, &log);
    EXPECT_NE(rgb(xbox), rgb(button_texels()));
    // The window must show exactly what texpatch_apply gives with style 2 on the same game file.
    EXPECT_EQ(rgb(xbox), rgb(patched_button(2)));
    const std::vector<uint8_t> ps = shot({"ps", "button", 64, {{"TOLVENAR_PROMPTS", "playstation"}}}, &log);
    EXPECT_EQ(rgb(ps), rgb(patched_button(3)));
}

TEST(TexpatchDemo, PromptsVariableEndsAtItsFrameAndTheButtonIsUploadedAgain)
{
    std::string log;
    const std::vector<std::vector<uint8_t>> s = shots(
        {"until", "button", 64,
         {{"TOLVENAR_PROMPTS", "xbox"}, {"TOLVENAR_PROMPTS_UNTIL", "20"}, {"TAVO_SHOTS", "5:shot.png,40:later.png"}}},
        &log);
    // TAVO_SHOTS is replaced to capture frames 5 and 40, on either side of frame 20.
    ASSERT_EQ(s.size(), 2u) << log;
    EXPECT_EQ(rgb(s[0]), rgb(patched_button(2))) << "the variable's style before frame 20";
    EXPECT_EQ(rgb(s[1]), rgb(button_texels())) << "the settings' style (automatic: Nintendo) after it";
}

TEST(TexpatchDemo, HiddenIconAndRecolouredOutfit)
{
    std::string log;
    const std::vector<uint8_t> icon = shot({"icon", "icon", 32, {}}, &log);
    const std::vector<uint8_t> hidden = shot({"hidden", "icon", 32, {{"TOLVENAR_HIDE_HERO", "1"}}}, &log);
    ASSERT_EQ(hidden.size(), 32u * 32 * 4);
    EXPECT_NE(icon, hidden);
    for (size_t i = 0; i < hidden.size(); i++)
        if (i % 4 != 3) {
            // Hiding the icon leaves every colour byte zero; alpha is not checked.
            ASSERT_EQ(hidden[i], 0) << "texel " << i / 4;
        }
    const std::vector<uint8_t> outfit = shot({"outfit", "outfit", 64, {}}, &log);
    const std::vector<uint8_t> purple =
        shot({"purple", "outfit", 64, {{"TOLVENAR_COSMETICS", "0:Purple:Blue"}}}, &log);
    EXPECT_NE(log.find("[cosmetics] test: tunic Purple, hearts Blue\n"), std::string::npos) << log;
    ASSERT_EQ(purple.size(), outfit.size());
    // The right side, where both variants agree, keeps its colours.
    int changed_left = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            const size_t i = ((size_t)y * 64 + x) * 4;
            const bool differs = std::memcmp(&purple[i], &outfit[i], 3) != 0;
            // Columns from 40 up must be unchanged. Columns below 24 count the texels that
            // changed, and more than half of that 24x64 strip (768 of 1536) must differ.
            if (x >= 40) {
                ASSERT_FALSE(differs) << x << "," << y;
            }
            if (x < 24) changed_left += differs;
        }
    EXPECT_GT(changed_left, 24 * 64 / 2);
}

}  // namespace
