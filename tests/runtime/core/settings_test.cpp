/*
 * Exercises the settings module. Loading parses a key = value file named by TAVO_INI into the
 * global g_settings block, the separate g_party_switch and a list of mod switches, and saving
 * writes them back. All of this state is global, so the fixture points TAVO_INI at a fresh
 * temporary file and resets defaults around every test. Loads are checked by comparing whole
 * blocks against defaults() edited per case. Saves are checked for their exact text, round trip,
 * carried-over foreign lines, refused values, and that a failed or killed save leaves the previous
 * file intact.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/settings.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;

namespace {

class Settings : public testing::Test {
protected:
    void SetUp() override
    {
        // Clears variables that redirect or stop loading, so the outer environment cannot change a
        // test's result.
        for (const char *v : {"TAVO_INI", "TOLVENAR_HIDDEN", "TAVO_DETERMINISTIC", "TAVO_INPUT_REPLAY"}) unsetenv(v);
        path = dir.file("tavo.ini");
        setenv("TAVO_INI", path.c_str(), 1);
        settings_reset_defaults();
    }
    void TearDown() override
    {
        unsetenv("TAVO_INI");
        // Resets again so that globals changed by a test do not carry into later tests in the same
        // process.
        settings_reset_defaults();
    }
    void load_text(const std::string &text)
    {
        ASSERT_TRUE(tavo_test::write_file(path, text));
        // load_text does not reset first, so a load applies on top of whatever the block already
        // holds.
        settings_load();
    }
    static settings_block defaults()
    {
        // Gets the default block by resetting and then restoring g_settings and g_party_switch, so
        // the caller's current state is left as it was.
        settings_block saved = g_settings;
        uint8_t party = g_party_switch;
        settings_reset_defaults();
        settings_block d = g_settings;
        g_settings = saved;
        g_party_switch = party;
        return d;
    }
    TempDir dir;
    std::string path;
};

// Compares two blocks field by field so that a failure names the field.
void expect_blocks_equal(const settings_block &got, const settings_block &want, const std::string &what)
{
// The # operator turns the field name into text, so a failing check names the field.
#define F(x) EXPECT_EQ(got.x, want.x) << what << ": " #x
    F(aspect); F(fullscreen); F(resolution); F(upscaler); F(antialias); F(volume); F(reverb);
    F(movie_audio); F(show_fps); F(fps_overlay); F(upscaler_auto); F(vulkan_api); F(fps); F(dpad_stick);
    F(language); F(depth_of_field); F(vsync); F(game_blur); F(upscale_quality); F(frame_gen);
    F(upscale_sharpness); F(launcher_lang); F(stick_deadzone); F(cutscenes); F(gpu_index); F(low_memory);
    F(gpu_preset); F(dynamic_min_height); F(dynamic_max_height); F(effects_off); F(gpu_keep_heavy);
    F(gpu_profile); F(gpu_gpl); F(occlusion); F(amd_fix); F(session_fix); F(grass_lod);
    F(gpu_memory_budget); F(rumble); F(taa); F(window_w); F(window_h); F(prompt_style); F(hide_icon);
    F(outfit_colour); F(heart_colour);
#undef F
    for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++) EXPECT_EQ(got.graphics[i], want.graphics[i]) << what << ": graphics " << i;
    EXPECT_STREQ(got.gpu_uuid, want.gpu_uuid) << what;
    EXPECT_STREQ(got.button_icons, want.button_icons) << what;
    // The memcmp also covers padding and any field not listed above, so a new field that load or
    // reset sets differently fails here even before it is added to the list.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << what << ": padding or unnamed bytes differ";
}

TEST_F(Settings, DefaultsOfTheBlock)
{
    const settings_block &s = g_settings;
    EXPECT_EQ(s.aspect, 0u);
    EXPECT_EQ(s.upscaler, 2u);
    EXPECT_EQ(s.upscaler_auto, 1);
    EXPECT_EQ(s.volume, 1.0f);
    EXPECT_EQ(s.movie_audio, 1);
    EXPECT_EQ(s.fps_overlay, 1);
    EXPECT_EQ(s.fps, 30u);
    EXPECT_EQ(s.depth_of_field, 0);
    EXPECT_EQ(s.vsync, 1);
    EXPECT_EQ(s.game_blur, 1);
    EXPECT_EQ(s.upscale_quality, 1u);
    EXPECT_EQ(s.upscale_sharpness, -1.0f);
    EXPECT_EQ(s.launcher_lang, 1);
    // -1 is the default of gpu_index and of the four gpu_gpl to session_fix fields; save writes
    // them as -1 and auto.
    EXPECT_EQ(s.gpu_index, -1);
    EXPECT_EQ(s.gpu_gpl, -1);
    EXPECT_EQ(s.occlusion, -1);
    EXPECT_EQ(s.amd_fix, -1);
    EXPECT_EQ(s.session_fix, -1);
    EXPECT_EQ(s.grass_lod, 2u);
    EXPECT_EQ(s.gpu_memory_budget, 1);
    EXPECT_EQ(s.rumble, 1);
    EXPECT_EQ(s.taa, 0);
    EXPECT_EQ(s.window_w, 1280);
    EXPECT_EQ(s.window_h, 720);
    EXPECT_STREQ(s.button_icons, "auto");
    EXPECT_EQ(g_party_switch, 0);
    EXPECT_EQ(settings_mod_count(), 0);
}

TEST_F(Settings, WindowNamesAreTheBlockFields)
{
    // Looks up the exported symbols by name to check that g_window_w and g_window_h are not
    // separate variables but alias the window fields of g_settings, so a load updates them too.
    auto *w = static_cast<int32_t *>(dlsym(RTLD_DEFAULT, "g_window_w"));
    auto *h = static_cast<int32_t *>(dlsym(RTLD_DEFAULT, "g_window_h"));
    auto *block = dlsym(RTLD_DEFAULT, "g_settings");
    ASSERT_NE(w, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(block, static_cast<void *>(&g_settings));
    EXPECT_EQ(w, &g_settings.window_w);
    EXPECT_EQ(h, &g_settings.window_h);
    load_text("window = 1920x1080\n");
    EXPECT_EQ(*w, 1920);
    EXPECT_EQ(*h, 1080);
}

// One load scenario: the file text, a function that edits a default block into the expected
// result, and the expected g_party_switch, which lives outside the block.
struct LoadCase {
    const char *name;
    std::string text;
    std::function<void(settings_block &)> expect;
    uint8_t party = 0;
};

TEST_F(Settings, LoadTable)
{
    // Each expect lambda lists only the fields that differ from defaults, and an empty one means
    // the file changes nothing. Worked rules from the table: a window below the minimum becomes
    // 320x180. depth_of_field and taa store the inverse of the written value. volume is a
    // percentage clamped to 0 to 200, so 85 gives 0.85 and 500 gives 2.0. A value like 0,7 or an
    // out-of-range resolution 9 keeps the earlier valid value. A negative gpu_index or sharpness
    // returns the default instead.
    std::vector<LoadCase> cases = {
        {"flags", "fullscreen = 1\nframe_gen = 7\nfps_overlay = 0\nlow_memory = -1\ngpu_keep_heavy = 1\n"
                  "gpu_memory_budget = 0\nrumble = 0\ngame_blur = 0\nvsync = 0\nmovie_audio = 0\nshow_fps = 1\n",
         [](settings_block &s) {
             // The file wrote frame_gen = 7 and low_memory = -1, and both are stored as 1, so an
             // integer other than 0 turns a flag on. The bad-values case shows that words, empty
             // values and 0.5 leave the field unchanged.
             s.fullscreen = 1; s.frame_gen = 1; s.fps_overlay = 0; s.low_memory = 1; s.gpu_keep_heavy = 1;
             s.gpu_memory_budget = 0; s.rumble = 0; s.game_blur = 0; s.vsync = 0; s.movie_audio = 0;
             s.show_fps = 1;
         }},
        {"party switch", "party_switch = 1\n", [](settings_block &) {}, 1},
        {"bad flag values keep the field", "fullscreen = yes\nvsync = \nrumble = 0.5\n", [](settings_block &) {}},
        {"inverted flags", "depth_of_field = 0\ntaa = 0\n",
         [](settings_block &s) { s.depth_of_field = 1; s.taa = 1; }},
        {"inverted flags on", "depth_of_field = 5\ntaa = 1\n", [](settings_block &) {}},
        {"aspect", "aspect = original\n", [](settings_block &s) { s.aspect = 1; }},
        {"aspect other word", "aspect = original\naspect = wide\n", [](settings_block &) {}},
        {"window", "window = 2560x1440\n", [](settings_block &s) { s.window_w = 2560; s.window_h = 1440; }},
        {"window too small", "window = 100x100\n", [](settings_block &s) { s.window_w = 320; s.window_h = 180; }},
        {"window negative", "window = -5x-9\n", [](settings_block &s) { s.window_w = 320; s.window_h = 180; }},
        {"window bad forms", "window = 1920\nwindow = x1080\nwindow = 1920x\nwindow = axb\nwindow = 1920x1080p\n",
         [](settings_block &) {}},
        {"resolution words", "resolution = 75%\n", [](settings_block &s) { s.resolution = 10; }},
        {"resolution 25", "resolution = 25%\n", [](settings_block &s) { s.resolution = 11; }},
        {"resolution 50", "resolution = 50%\n", [](settings_block &s) { s.resolution = 12; }},
        {"resolution 1.5", "resolution = 1.5\n", [](settings_block &s) { s.resolution = 13; }},
        {"resolution dynamic", "resolution = dynamic\n", [](settings_block &s) { s.resolution = 9; }},
        {"resolution integer", "resolution = 8\n", [](settings_block &s) { s.resolution = 8; }},
        {"resolution out of range keeps", "resolution = 3\nresolution = 9\nresolution = 0\nresolution = huge\n",
         [](settings_block &s) { s.resolution = 3; }},
        {"upscaler words", "upscaler = fsr3\n", [](settings_block &s) { s.upscaler = 3; s.upscaler_auto = 0; }},
        {"upscaler fsr4lite", "upscaler = fsr4lite\n", [](settings_block &s) { s.upscaler = 5; s.upscaler_auto = 0; }},
        {"upscaler dlss", "upscaler = dlss\n", [](settings_block &s) { s.upscaler = 4; s.upscaler_auto = 0; }},
        {"upscaler bilinear", "upscaler = bilinear\n", [](settings_block &s) { s.upscaler = 0; s.upscaler_auto = 0; }},
        {"upscaler unknown word", "upscaler = magic\n", [](settings_block &s) { s.upscaler = 0; s.upscaler_auto = 0; }},
        {"upscaler auto again", "upscaler = bilinear\nupscaler = auto\n", [](settings_block &) {}},
        {"upscaler fsr", "upscaler = fsr\n", [](settings_block &s) { s.upscaler_auto = 0; }},
        {"quality", "upscale_quality = performance\n", [](settings_block &s) { s.upscale_quality = 3; }},
        {"quality unknown keeps", "upscale_quality = native\nupscale_quality = best\n",
         [](settings_block &s) { s.upscale_quality = 0; }},
        {"sharpness", "upscale_sharpness = 0.25\n", [](settings_block &s) { s.upscale_sharpness = 0.25f; }},
        {"sharpness above 1", "upscale_sharpness = 1.5\n", [](settings_block &s) { s.upscale_sharpness = 1.0f; }},
        {"sharpness negative", "upscale_sharpness = 0.5\nupscale_sharpness = -0.1\n", [](settings_block &) {}},
        {"sharpness default", "upscale_sharpness = 0.5\nupscale_sharpness = default\n", [](settings_block &) {}},
        {"sharpness comma keeps", "upscale_sharpness = 0.5\nupscale_sharpness = 0,7\n",
         [](settings_block &s) { s.upscale_sharpness = 0.5f; }},
        {"cutscenes", "cutscenes = 30fg\n", [](settings_block &s) { s.cutscenes = 2; }},
        {"cutscenes other", "cutscenes = 30\ncutscenes = 60\n", [](settings_block &) {}},
        {"gpu index", "gpu_index = 3\n", [](settings_block &s) { s.gpu_index = 3; }},
        {"gpu index capped", "gpu_index = 9999\n", [](settings_block &s) { s.gpu_index = 255; }},
        {"gpu index negative", "gpu_index = 4\ngpu_index = -7\n", [](settings_block &) {}},
        {"gpu uuid cut", "gpu_uuid = 0123456789abcdef0123456789abcdef-extra\n",
         [](settings_block &s) { std::strcpy(s.gpu_uuid, "0123456789abcdef0123456789abcdef"); }},
        {"vulkan api", "vulkan_api = 1.3\n", [](settings_block &s) { s.vulkan_api = 13; }},
        {"vulkan api other", "vulkan_api = 1.4\nvulkan_api = 2.0\n", [](settings_block &) {}},
        {"preset potato", "gpu_preset = potato\n", [](settings_block &s) { s.gpu_preset = 2; s.low_memory = 1; }},
        {"preset then low_memory", "gpu_preset = potato\nlow_memory = 0\n", [](settings_block &s) { s.gpu_preset = 2; }},
        {"low_memory then preset", "low_memory = 1\ngpu_preset = custom\n", [](settings_block &s) { s.gpu_preset = 3; }},
        {"dynamic heights", "dynamic_min_height = 540\ndynamic_max_height = 1080\n",
         [](settings_block &s) { s.dynamic_min_height = 540; s.dynamic_max_height = 1080; }},
        {"dynamic min above max", "dynamic_min_height = 2000\ndynamic_max_height = 1080\n",
         [](settings_block &s) { s.dynamic_min_height = 1080; s.dynamic_max_height = 1080; }},
        {"dynamic out of range", "dynamic_min_height = -5\ndynamic_max_height = 99999\n",
         [](settings_block &s) { s.dynamic_max_height = 4320; }},
        {"dynamic min with automatic max", "dynamic_min_height = 2000\n",
         [](settings_block &s) { s.dynamic_min_height = 2000; }},
        {"effects mask", "effects_off = 255\n", [](settings_block &s) { s.effects_off = 31; }},
        {"effects negative keeps", "effects_off = 3\neffects_off = -1\n", [](settings_block &s) { s.effects_off = 3; }},
        {"gpu profile", "gpu_profile = compatibility\n", [](settings_block &s) { s.gpu_profile = 1; }},
        {"tristates", "gpu_gpl = on\nocclusion = off\namd_fix = on\nsession_fix = maybe\n",
         [](settings_block &s) { s.gpu_gpl = 1; s.occlusion = 0; s.amd_fix = 1; }},
        {"grass", "grass_lod = extreme\n", [](settings_block &s) { s.grass_lod = 4; }},
        {"grass unknown", "grass_lod = low\ngrass_lod = far\n", [](settings_block &) {}},
        {"graphics", "shadows = off\nprop_lod = high\ntexture_filtering = 8x\nbloom = on\n",
         [](settings_block &s) { s.graphics[0] = 1; s.graphics[13] = 2; s.graphics[11] = 3; s.graphics[6] = 2; }},
        {"graphics unknown word resets", "bloom = on\nbloom = loud\n", [](settings_block &) {}},
        {"antialias", "antialias = smaa\n", [](settings_block &s) { s.antialias = 1; }},
        {"launcher lang", "launcher_lang = es\n", [](settings_block &s) { s.launcher_lang = 0; }},
        {"launcher lang other", "launcher_lang = es\nlauncher_lang = fr\n", [](settings_block &) {}},
        {"deadzone", "stick_deadzone = 12\n", [](settings_block &s) { s.stick_deadzone = 12; }},
        {"deadzone clamped", "stick_deadzone = 99\n", [](settings_block &s) { s.stick_deadzone = 30; }},
        {"deadzone negative", "stick_deadzone = 5\nstick_deadzone = -3\n", [](settings_block &) {}},
        {"volume", "volume = 85\n", [](settings_block &s) { s.volume = 0.85f; }},
        {"volume fraction", "volume = 12.5\n", [](settings_block &s) { s.volume = 0.125f; }},
        {"volume clamped", "volume = 500\n", [](settings_block &s) { s.volume = 2.0f; }},
        {"volume negative", "volume = -20\n", [](settings_block &s) { s.volume = 0.0f; }},
        {"volume not a number", "volume = loud\nvolume = 1,5\n", [](settings_block &) {}},
        {"fps", "fps = 144\n", [](settings_block &s) { s.fps = 144; }},
        {"fps unlimited", "fps = unlimited\n", [](settings_block &s) { s.fps = 0; }},
        {"fps spanish", "fps = ilimitado\n", [](settings_block &s) { s.fps = 0; }},
        {"fps accented", "fps = unl\xC3\xADmited\n", [](settings_block &s) { s.fps = 0; }},
        {"fps zero", "fps = 0\n", [](settings_block &s) { s.fps = 0; }},
        {"fps 90 is 30", "fps = 60\nfps = 90\n", [](settings_block &) {}},
        {"language", "language = zh-Hant\n", [](settings_block &s) { s.language = 13; }},
        {"language unknown", "language = de\nlanguage = klingon\n", [](settings_block &) {}},
        {"button icons cut", "button_icons = playstation_extended\n",
         [](settings_block &s) { std::strcpy(s.button_icons, "playstation_ext"); }},
        {"BOM and blanks", "\xEF\xBB\xBF  fps = 60  \n\t vsync\t=\t0\t\n",
         [](settings_block &s) { s.fps = 60; s.vsync = 0; }},
        {"CRLF", "fps = 120\r\nlanguage = ja\r\nwindow = 1600x900\r\n",
         [](settings_block &s) { s.fps = 120; s.language = 1; s.window_w = 1600; s.window_h = 900; }},
        {"duplicates take the last", "fps = 60\nfps = 165\nantialias = smaa\nantialias = off\n",
         [](settings_block &s) { s.fps = 165; }},
        {"comments, sections and junk", "# fps = 60\n; fps = 60\n[video]\nfps 60\n=60\nunknown_key = 1\n\n",
         [](settings_block &) {}},
        {"overlong line ignored whole", "fps = 60\nbutton_icons = " + std::string(600, 'z') + "\nvsync = 0\n",
         [](settings_block &s) { s.fps = 60; s.vsync = 0; }},
        {"keys are case sensitive", "FPS = 60\nVsync = 0\n", [](settings_block &) {}},
    };
    for (const LoadCase &c : cases) {
        // Each case starts from defaults because load_text does not reset, so cases cannot leak
        // into one another.
        settings_reset_defaults();
        load_text(c.text);
        // want comes from defaults() rather than a copy of g_settings, which now holds the loaded
        // values.
        settings_block want = defaults();
        c.expect(want);
        expect_blocks_equal(g_settings, want, c.name);
        EXPECT_EQ(g_party_switch, c.party) << c.name;
    }
}

TEST_F(Settings, LoadOnlyChangesKeysPresent)
{
    load_text("fps = 60\nupscaler = bilinear\n");
    // A second load touching only vsync keeps the fps and upscaler values from the first.
    load_text("vsync = 0\n");
    EXPECT_EQ(g_settings.fps, 60u);
    EXPECT_EQ(g_settings.upscaler, 0u);
    EXPECT_EQ(g_settings.upscaler_auto, 0);
    EXPECT_EQ(g_settings.vsync, 0);
    // upscaler = auto restores upscaler 2 and sets upscaler_auto again, the same pair the defaults
    // hold.
    load_text("upscaler = auto\n");
    EXPECT_EQ(g_settings.upscaler, 2u);
    EXPECT_EQ(g_settings.upscaler_auto, 1);
}

TEST_F(Settings, MissingFileAndSwitchesChangeNothing)
{
    g_settings.fps = 60;
    settings_block before = g_settings;
    // With the file gone, load leaves every field as it was, including fps set by hand.
    unlink(path.c_str());
    settings_load();
    expect_blocks_equal(g_settings, before, "missing file");

    // Without TAVO_INI the presence switches stop the load, whatever their value.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Moving into the temporary directory lets the final load, with no TAVO_INI and no switches,
    // read fps = 144 from tavo.ini there.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_TRUE(tavo_test::write_file(dir.file("tavo.ini"), "fps = 144\n"));
    unsetenv("TAVO_INI");
    for (const char *sw : {"TOLVENAR_HIDDEN", "TAVO_DETERMINISTIC", "TAVO_INPUT_REPLAY"}) {
        // Setting a switch to 0 still stops the load, so only whether the variable exists counts.
        setenv(sw, "0", 1);
        settings_load();
        EXPECT_EQ(g_settings.fps, 60u) << sw;
        unsetenv(sw);
    }
    settings_load();
    EXPECT_EQ(g_settings.fps, 144u);
    // With TAVO_INI set the switches do not matter.
    setenv("TAVO_INI", path.c_str(), 1);
    setenv("TOLVENAR_HIDDEN", "1", 1);
    load_text("fps = 165\n");
    unsetenv("TOLVENAR_HIDDEN");
    EXPECT_EQ(g_settings.fps, 165u);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Settings, ModSwitches)
{
    // Before any load, hd_textures reads as enabled and icons_xbox as disabled, so an unlisted
    // mod's default differs by name.
    EXPECT_TRUE(settings_mod_enabled("hd_textures"));
    EXPECT_FALSE(settings_mod_enabled("icons_xbox"));
    // Worked: mod_hd_textures = 0 and then = 2 ends enabled, so the last line wins and a nonzero
    // value is on. mod_bad = yes is not stored, so bad keeps its default. mod_ with an empty name
    // and the 96-character name are rejected, leaving three entries in first-seen order.
    load_text("mod_hd_textures = 0\nmod_icons_xbox = 1\nmod_other = 1\nmod_hd_textures = 2\nmod_bad = yes\nmod_ = 1\n"
              "mod_" + std::string(96, 'n') + " = 1\n");
    EXPECT_TRUE(settings_mod_enabled("hd_textures"));
    EXPECT_TRUE(settings_mod_enabled("icons_xbox"));
    EXPECT_FALSE(settings_mod_enabled("icons_playstation"));
    EXPECT_TRUE(settings_mod_enabled("bad"));
    ASSERT_EQ(settings_mod_count(), 3);
    EXPECT_STREQ(settings_mod_at(0)->name, "hd_textures");
    EXPECT_STREQ(settings_mod_at(1)->name, "icons_xbox");
    EXPECT_STREQ(settings_mod_at(2)->name, "other");
    // Indexing one past the end gives nullptr.
    EXPECT_EQ(settings_mod_at(3), nullptr);

    std::string many;
    // 140 distinct disabled mods exceed the list's size. The list fills to SETTINGS_MOD_MAX, m124
    // is still inside it, and m125 is dropped, so it reads as enabled by default.
    for (int i = 0; i < 140; i++) many += "mod_m" + std::to_string(i) + " = 0\n";
    load_text(many);
    EXPECT_EQ(settings_mod_count(), SETTINGS_MOD_MAX);
    EXPECT_FALSE(settings_mod_enabled("m124"));
    EXPECT_TRUE(settings_mod_enabled("m125"));
}

TEST_F(Settings, Language)
{
    EXPECT_STREQ(settings_language(), "en-US");
    EXPECT_STREQ(settings_language_name(), "English");
    load_text("language = zh-Hans\n");
    EXPECT_STREQ(settings_language(), "zh-Hans");
    EXPECT_STREQ(settings_language_name(), "Chinese (Simplified)");
    load_text("language = ja\n");
    EXPECT_STREQ(settings_language_name(), "Japanese");
    // An index beyond the tables falls back to en-US.
    g_settings.language = 40;
    EXPECT_STREQ(settings_language(), "en-US");
    // Entry 0 pairs an empty code with the name Auto, while the first checks show that the default
    // setting yields en-US from settings_language().
    EXPECT_STREQ(g_language_codes[0], "");
    EXPECT_STREQ(g_language_names[0], "Auto");
}

TEST_F(Settings, SaveWritesEveryKeyInOrder)
{
    ASSERT_TRUE(settings_save());
    std::string text = tavo_test::read_file(path);
    // The binding lines follow; their own tests check them.
    const size_t binds = text.find("bind_pad_a = east\n");
    ASSERT_NE(binds, std::string::npos) << text;
    text.resize(binds);
    // Defaults in written form: upscale_quality index 1 is written as quality, sharpness -1 as
    // default, and volume 1.0 as 100. The stored 0 of depth_of_field and taa is written as 1, the
    // inverse. An empty gpu_uuid still writes its key with a blank value.
    EXPECT_EQ(text,
              "# Pellum settings (the launcher writes this file)\n"
              "fullscreen = 0\nwindow = 1280x720\naspect = auto\nresolution = match\nupscaler = auto\n"
              "antialias = off\nupscale_sharpness = default\nupscale_quality = quality\nframe_gen = 0\n"
              "depth_of_field = 1\ngame_blur = 1\ntaa = 1\nvsync = 1\nstick_deadzone = 0\nlauncher_lang = en\n"
              "cutscenes = same\ngpu_index = -1\ngpu_profile = auto\ngpu_gpl = auto\nocclusion = auto\n"
              "amd_fix = auto\nsession_fix = auto\ngpu_memory_budget = 1\nrumble = 1\ngrass_lod = high\n"
              "shadows = original\nshadow_mask = original\neffects_resolution = original\n"
              "cloud_shadows = original\nambient_occlusion = original\nreflections = original\n"
              "bloom = original\ngodrays = original\nlight_shafts = original\nmotion_blur = original\n"
              "fur_blur = original\ntexture_filtering = original\nshadow_map_resolution = original\n"
              "prop_lod = original\nparty_switch = 0\nvulkan_api = auto\nfps_overlay = 1\ngpu_uuid = \n"
              "gpu_preset = balanced\ngpu_keep_heavy = 0\nlow_memory = 0\ndynamic_min_height = 0\n"
              "dynamic_max_height = 0\neffects_off = 0\nvolume = 100\nmovie_audio = 1\nshow_fps = 0\n"
              "fps = 30\nlanguage = auto\nbutton_icons = auto\n");
}

TEST_F(Settings, SaveWordsForOddValues)
{
    settings_block &s = g_settings;
    // Values outside each word table are written as a fallback word: resolution 14 as match,
    // upscaler 9 as bilinear, quality 7 as quality, preset 8 as balanced and language 14 as auto.
    // grass_lod 5 gives ultra, volume 0.856 rounds to 86, and shadow_map_resolution 2 gives 2048.
    s.resolution = 14;
    s.upscaler_auto = 0;
    s.upscaler = 9;
    s.upscale_quality = 7;
    s.upscale_sharpness = 0.5f;
    s.gpu_preset = 8;
    s.grass_lod = 5;
    s.language = 14;
    s.fps = 0;
    s.volume = 0.856f;
    s.graphics[SETTINGS_GFX_SHADOW_MAP_RESOLUTION] = 2;
    s.graphics[SETTINGS_GFX_EFFECTS_RESOLUTION] = 1;
    s.graphics[SETTINGS_GFX_BLOOM] = 3;
    s.cutscenes = 2;
    s.launcher_lang = 0;
    ASSERT_TRUE(settings_save());
    std::string text = tavo_test::read_file(path);
    for (const char *line : {"resolution = match\n", "upscaler = bilinear\n", "upscale_quality = quality\n",
                             "upscale_sharpness = 0.500\n", "gpu_preset = balanced\n", "grass_lod = ultra\n",
                             "language = auto\n", "fps = unlimited\n", "volume = 86\n",
                             "shadow_map_resolution = 2048\n", "effects_resolution = original\n",
                             "bloom = original\n", "cutscenes = 30fg\n", "launcher_lang = es\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Settings, SaveAndLoadRoundTrip)
{
    settings_block &s = g_settings;
    s.aspect = 1; s.fullscreen = 1; s.resolution = 13; s.upscaler = 5; s.upscaler_auto = 0; s.antialias = 1;
    s.volume = 1.5f; s.movie_audio = 0; s.show_fps = 1; s.fps_overlay = 0; s.vulkan_api = 12; s.fps = 165;
    s.language = 12; s.depth_of_field = 1; s.vsync = 0; s.game_blur = 0; s.upscale_quality = 4;
    s.frame_gen = 1; s.upscale_sharpness = 0.75f; s.launcher_lang = 0; s.stick_deadzone = 17; s.cutscenes = 1;
    s.gpu_index = 2; std::strcpy(s.gpu_uuid, "00112233445566778899aabbccddeeff"); s.low_memory = 1;
    s.gpu_preset = 3; s.dynamic_min_height = 360; s.dynamic_max_height = 2160; s.effects_off = 21;
    s.gpu_keep_heavy = 1; s.gpu_profile = 1; s.gpu_gpl = 0; s.occlusion = 1; s.amd_fix = 0; s.session_fix = 1;
    s.grass_lod = 0; s.gpu_memory_budget = 0; s.rumble = 0; s.taa = 1; s.window_w = 3840; s.window_h = 2160;
    std::strcpy(s.button_icons, "xbox");
    uint32_t gfx[SETTINGS_GRAPHICS_COUNT] = {1, 1, 0, 2, 1, 2, 1, 2, 1, 2, 1, 4, 1, 3};
    std::memcpy(s.graphics, gfx, sizeof gfx);
    g_party_switch = 1;
    // load_text writes and loads only mod lines. Load changes only keys present, so the hand-set
    // block survives and want captures it with the mods added.
    load_text("mod_a = 1\nmod_icons_keyboard = 1\nmod_b = 0\n");
    settings_block want = g_settings;
    ASSERT_TRUE(settings_save());
    std::string first = tavo_test::read_file(path);

    settings_reset_defaults();
    // Reset and then load must rebuild the same block and party switch from the file alone.
    settings_load();
    expect_blocks_equal(g_settings, want, "round trip");
    EXPECT_EQ(g_party_switch, 1);
    ASSERT_EQ(settings_mod_count(), 3);
    EXPECT_FALSE(settings_mod_enabled("b"));
    EXPECT_TRUE(settings_mod_enabled("icons_keyboard"));
    // Saving what was loaded gives the same bytes.
    ASSERT_TRUE(settings_save());
    EXPECT_EQ(tavo_test::read_file(path), first);
}

TEST_F(Settings, SaveKeepsForeignLinesOnly)
{
    // The mod line with a 100-character name is not accepted as a mod, so it is carried over like
    // any unknown key.
    std::string foreign = "launcher_only = F\r\n"
                          "  future_key = some value \n"
                          "mod_" + std::string(100, 'm') + " = 1\n";
    // The file begins with a BOM and a header comment and repeats fps. Known keys are rewritten
    // from the block, and the foreign lines must follow them.
    load_text("\xEF\xBB\xBF# Pellum settings\n[display]\nfps = 60\n" + foreign +
              "; old comment\nfps = 60\nlast = no newline");
    ASSERT_TRUE(settings_save());
    std::string text = tavo_test::read_file(path);
    // The foreign lines keep their CRLF and spaces, and the last line, which has no newline in the
    // file, gains one. Sections, comments and the old header are dropped, and fps appears only
    // once.
    std::string tail = foreign + "last = no newline\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find("[display]"), std::string::npos);
    EXPECT_EQ(text.find("; old comment"), std::string::npos);
    EXPECT_EQ(text.find("fps = 60\n"), text.rfind("fps = 60\n"));
    EXPECT_EQ(text.rfind("# ", 0), 0u);
    EXPECT_EQ(text.find("# Pellum settings\n"), std::string::npos);
}

TEST_F(Settings, RefusesTextThatWouldBreakTheFile)
{
    // A control byte in a mod name, a newline in gpu_uuid and a leading space in button_icons are
    // each refused on save and reported on stderr, with the control byte shown as ?.
    load_text("mod_good = 1\nmod_bad\x01name = 1\n");
    std::strcpy(g_settings.gpu_uuid, "abc\ndef = 1");
    std::strcpy(g_settings.button_icons, " spaced");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(settings_save());
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = tavo_test::read_file(path);
    EXPECT_NE(err.find("mod \"bad?name\" not written"), std::string::npos) << err;
    EXPECT_NE(err.find("gpu_uuid not written"), std::string::npos) << err;
    EXPECT_NE(err.find("button_icons not written"), std::string::npos) << err;
    EXPECT_NE(text.find("mod_good = 1\n"), std::string::npos);
    EXPECT_EQ(text.find("def = 1"), std::string::npos);
    EXPECT_EQ(text.find("gpu_uuid"), std::string::npos);
    EXPECT_EQ(text.find(" spaced"), std::string::npos);
    // The old line of the refused mod is carried over unchanged, not rewritten.
    EXPECT_NE(text.find("mod_bad\x01name = 1\n"), std::string::npos);
}

// Lists a directory's entries other than . and .., or nothing if it cannot be opened. The tests
// use it to check that no temporary file is left behind.
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
}

TEST_F(Settings, FailedSaveKeepsTheOldFile)
{
    // The test expects the 5000-character foreign line to make the save fail, after which the old
    // file must be unchanged byte for byte.
    std::string old = "fps = 60\nhuge = " + std::string(5000, 'h') + "\n";
    load_text(old);
    g_settings.fps = 120;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(settings_save());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[settings] save failed; previous configuration kept\n"), std::string::npos) << err;
    EXPECT_EQ(tavo_test::read_file(path), old);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"tavo.ini"});
}

TEST_F(Settings, ReadOnlyFolderLoadsAndRefusesToSave)
{
    std::string old = "fps = 144\nforeign = 1\n";
    ASSERT_TRUE(tavo_test::write_file(path, old));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // The folder is made read-only but the file stays writable, and the test expects save to fail
    // and leave the file as it was.
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Permission bits do not stop root, so a child running as root first switches to another
        // user and group id. Exit codes 90 to 92 tell which step failed, and 0 means the file
        // loaded and the save was refused.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        settings_load();
        if (g_settings.fps != 144) _exit(91);
        g_settings.fps = 60;
        _exit(settings_save() ? 92 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Write permission is restored before the assertions, so the temporary directory can still be
    // removed if one of them fails.
    chmod(dir.path.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tavo_test::read_file(path), old);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"tavo.ini"});
}

// A save killed at any moment leaves either the old or the new file.
TEST_F(Settings, SaveKilledLeavesOldOrNew)
{
    std::string foreign = "foreign_key = value kept\n";
    load_text("fps = 60\n" + foreign);
    // a and b are the two complete files a save can produce: fps 60 or fps 120, each with the
    // foreign line kept.
    ASSERT_TRUE(settings_save());
    std::string a = tavo_test::read_file(path);
    g_settings.fps = 120;
    ASSERT_TRUE(settings_save());
    std::string b = tavo_test::read_file(path);
    ASSERT_NE(a, b);

    std::mt19937 rng(1234);
    int saw_a = 0, saw_b = 0, interrupted = 0;
    for (int round = 0; round < 100; round++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        // The child saves forever, alternating fps 120 and 60, and writes one byte to the pipe
        // after each completed save.
        if (pid == 0) {
            close(fds[0]);
            for (uint32_t i = 0;; i++) {
                g_settings.fps = (i & 1) ? 60 : 120;
                settings_save();
                char done = 1;
                (void)!write(fds[1], &done, 1);
            }
        }
        close(fds[1]);
        // Let a few saves complete, then kill somewhere inside the next ones.
        int wait_saves = 1 + (int)(rng() % 4);
        char buf[8];
        for (int got = 0; got < wait_saves;) {
            // read may return fewer bytes than asked for, so the loop counts what actually
            // arrived.
            ssize_t n = read(fds[0], buf, (size_t)(wait_saves - got));
            ASSERT_GT(n, 0);
            got += (int)n;
        }
        struct timespec ts = {0, (long)(rng() % 1000000)};
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        close(fds[0]);
        std::string now = tavo_test::read_file(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": mixed file:\n" << now;
        saw_a += now == a;
        saw_b += now == b;
        // A temporary file left behind shows the kill landed inside a save.
        for (const std::string &name : list_dir(dir.path)) {
            if (name == "tavo.ini") continue;
            interrupted++;
            unlink(dir.file(name).c_str());
        }
    }
    // At least one kill must have landed mid-save and both complete versions must have been seen,
    // or the rounds tested nothing.
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(saw_a, 0);
    EXPECT_GT(saw_b, 0);
}

}  // namespace
