/*
 * Checks the launcher's reading and writing of tavo.ini and tavo_env.ini against golden text,
 * per-key rules, binding tables, foreign lines, the runtime's own settings reader and writer, and
 * failed saves. Most cases make a LauncherRoot, write a file into it, load it through
 * load_env_file and load_settings_file into g_launcher.settings, then call save_settings or
 * apply_settings and read the files back. Several tests reload within one root by calling
 * launcher_state_reset and setting package_root again before load_settings_file, so the reload
 * starts from reset state rather than from the record just saved. The runtime side is reached
 * through TAVO_INI, settings_save and settings_load, with g_settings as its record.
 */
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "launcher/launcher_settings.h"
#include "runtime/core/settings.h"
#include "tests/launcher/launcher_test_util.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

// The test runner must set TAVO_LAUNCHER_TEST_DATA to the folder holding golden files such as
// tavo_defaults.ini.
std::string data_file(const char *name) { return std::string(getenv("TAVO_LAUNCHER_TEST_DATA")) + "/" + name; }

// Loads the given tavo.ini text into a fresh state.
const launcher_settings &load_text(LauncherRoot &root, const std::string &text)
{
    // Returns g_launcher.settings itself, not a copy, so a later load or reset changes what the
    // reference shows; callers that reload copy it first.
    write_file(root.file("tavo.ini"), text);
    load_env_file();
    load_settings_file();
    return g_launcher.settings;
}

TEST(LauncherSettings, DefaultsSaveToTheGoldenText)
{
    LauncherRoot root;
    load_settings_file();  // no file: defaults, binding tables included
    ASSERT_TRUE(save_settings());
    // With no file the saved tavo.ini must equal the golden file byte for byte, and tavo_env.ini
    // gets only its two header lines since there are no entries.
    EXPECT_EQ(read_file(root.file("tavo.ini")), read_file(data_file("tavo_defaults.ini")));
    EXPECT_EQ(read_file(root.file("tavo_env.ini")),
              "# Pellum environment variables (written by the launcher)\n"
              "# NAME=VALUE lines; passed to the game when it starts (Diagnostics tab)\n");
    // The golden text read back gives the defaults again.
    LauncherRoot again;
    // A fresh root loads the golden text and must compare equal to launcher_defaults, so saving
    // and reading the defaults round-trips.
    EXPECT_TRUE(load_text(again, read_file(data_file("tavo_defaults.ini"))) == launcher_defaults());
}

TEST(LauncherSettings, EachKeyReadsByItsRuleAndWritesItsWord)
{
    using S = launcher_settings;
    // Each case names input lines, a check on the loaded record and one line the save must hold.
    // The table pins these rules: a later unrecognised value keeps an earlier valid one (window
    // 1600x900 then 1000x1000 stays index 1), a later valid one replaces it (cutscenes 30fg then
    // 60 gives same); numbers are held to their range (gpu_index 999 to 255, -7 to -1, effects_off
    // 255 to 31, stick_deadzone 45 to 30); sharpness above 1 becomes 1.0, while negative, nan or
    // inf become -1, written as default.
    struct Case {
        const char *lines;  // read after the defaults (bind_layout 2 keeps the key tables)
        std::function<bool(const S &)> read;
        const char *written; // a line the save must hold ("" when not checked)
    } cases[] = {
        {"fullscreen = 1", [](const S &s) { return s.fullscreen == 1; }, "fullscreen = 1"},
        {"vsync = 0", [](const S &s) { return s.vsync == 0; }, "vsync = 0"},
        {"vsync = yes", [](const S &s) { return s.vsync == 0; }, "vsync = 0"},
        {"mouse_invert = 7", [](const S &s) { return s.mouse_invert == 1; }, "mouse_invert = 1"},
        {"aspect = original", [](const S &s) { return s.aspect == 1; }, "aspect = original"},
        {"aspect = stretch", [](const S &s) { return s.aspect == 0; }, "aspect = auto"},
        {"window = 2560x1440", [](const S &s) { return s.window == 3; }, "window = 2560x1440"},
        {"window = 1600x900\nwindow = 1000x1000", [](const S &s) { return s.window == 1; }, "window = 1600x900"},
        {"resolution = 1.5", [](const S &s) { return s.resolution == 2; }, "resolution = 1.5"},
        {"resolution = 50%\nresolution = 25%", [](const S &s) { return s.resolution == 6; }, "resolution = 50%"},
        {"upscaler = bilinear", [](const S &s) { return s.upscaler == 0 && !s.upscaler_auto; }, "upscaler = bilinear"},
        {"upscaler = auto", [](const S &s) { return s.upscaler == 1 && s.upscaler_auto; }, "upscaler = auto"},
        {"upscaler = fsr4lite", [](const S &s) { return s.upscaler == 4 && !s.upscaler_auto; }, "upscaler = fsr4lite"},
        {"upscaler = xess", [](const S &s) { return s.upscaler == 0 && !s.upscaler_auto; }, "upscaler = bilinear"},
        {"upscale_quality = ultra", [](const S &s) { return s.upscale_quality == 4; }, "upscale_quality = ultra"},
        {"upscale_quality = best", [](const S &s) { return s.upscale_quality == 1; }, "upscale_quality = quality"},
        {"upscale_sharpness = 1.5", [](const S &s) { return s.upscale_sharpness == 1.0f; }, "upscale_sharpness = 1.000"},
        {"upscale_sharpness = 0.25", [](const S &s) { return s.upscale_sharpness == 0.25f; }, "upscale_sharpness = 0.250"},
        {"upscale_sharpness = -3", [](const S &s) { return s.upscale_sharpness == -1.0f; }, "upscale_sharpness = default"},
        {"upscale_sharpness = nan", [](const S &s) { return s.upscale_sharpness == -1.0f; }, "upscale_sharpness = default"},
        {"upscale_sharpness = inf", [](const S &s) { return s.upscale_sharpness == -1.0f; }, "upscale_sharpness = default"},
        {"antialias = smaa", [](const S &s) { return s.antialias == 1; }, "antialias = smaa"},
        {"cutscenes = 30fg", [](const S &s) { return s.cutscenes_30 && s.cutscenes_fg; }, "cutscenes = 30fg"},
        {"cutscenes = 30", [](const S &s) { return s.cutscenes_30 && !s.cutscenes_fg; }, "cutscenes = 30"},
        {"cutscenes = 30fg\ncutscenes = 60", [](const S &s) { return !s.cutscenes_30 && !s.cutscenes_fg; }, "cutscenes = same"},
        {"vulkan_api = 1.3", [](const S &s) { return s.vulkan_api == 13; }, "vulkan_api = 1.3"},
        {"vulkan_api = 2.0", [](const S &s) { return s.vulkan_api == 0; }, "vulkan_api = auto"},
        {"gpu_uuid = 0123456789abcdef0123456789abcdefXYZ",
         [](const S &s) { return !strcmp(s.gpu_uuid, "0123456789abcdef0123456789abcdef"); },
         "gpu_uuid = 0123456789abcdef0123456789abcdef"},
        {"gpu_index = 999", [](const S &s) { return s.gpu_index == 255; }, "gpu_index = 255"},
        {"gpu_index = -7", [](const S &s) { return s.gpu_index == -1; }, "gpu_index = -1"},
        {"gpu_profile = compatibility", [](const S &s) { return s.gpu_profile == 1; }, "gpu_profile = compatibility"},
        {"gpu_gpl = on", [](const S &s) { return s.gpu_gpl == 1; }, "gpu_gpl = on"},
        {"occlusion = off", [](const S &s) { return s.occlusion == 0; }, "occlusion = off"},
        {"amd_fix = maybe", [](const S &s) { return s.amd_fix == -1; }, "amd_fix = auto"},
        {"session_fix = on", [](const S &s) { return s.session_fix == 1; }, "session_fix = on"},
        {"grass_lod = extreme", [](const S &s) { return s.grass_lod == 4; }, "grass_lod = ultra"},
        {"grass_lod = lush", [](const S &s) { return s.grass_lod == 2; }, "grass_lod = high"},
        {"shadows = off", [](const S &s) { return s.graphics_effects[0] == 1; }, "shadows = off"},
        {"shadow_map_resolution = 4096", [](const S &s) { return s.graphics_effects[12] == 1; },
         "shadow_map_resolution = 2048"},
        {"texture_filtering = 16x", [](const S &s) { return s.graphics_effects[11] == 4; }, "texture_filtering = 16x"},
        {"prop_lod = ultra", [](const S &s) { return s.graphics_effects[13] == 3; }, "prop_lod = ultra"},
        {"gpu_preset = potato\nlow_memory = 0", [](const S &s) { return s.gpu_preset == 2 && !s.low_memory; },
         "low_memory = 0"},
        {"low_memory = 0\ngpu_preset = potato", [](const S &s) { return s.gpu_preset == 2 && s.low_memory; },
         "low_memory = 1"},
        {"gpu_preset = custom", [](const S &s) { return s.gpu_preset == 3 && !s.low_memory; }, "gpu_preset = custom"},
        {"dynamic_min_height = -5\ndynamic_max_height = 9000",
         [](const S &s) { return s.dynamic_min_height == 0 && s.dynamic_max_height == 4320; },
         "dynamic_max_height = 4320"},
        {"effects_off = 255", [](const S &s) { return s.effects_off == 31; }, "effects_off = 31"},
        {"fps = 144", [](const S &s) { return s.fps == 3; }, "fps = 144"},
        {"fps = 0", [](const S &s) { return s.fps == 5; }, "fps = unlimited"},
        {"fps = unl\xc3\xadmited", [](const S &s) { return s.fps == 5; }, "fps = unlimited"},
        {"fps = 75", [](const S &s) { return s.fps == 0; }, "fps = 30"},
        {"volume = 250", [](const S &s) { return s.volume == 250; }, "volume = 250"},
        {"language = zh-Hant", [](const S &s) { return s.language == 9; }, "language = zh-Hant"},
        {"language = ja\nlanguage = nl", [](const S &s) { return s.language == 6; }, "language = ja"},
        {"mouse_look = 9", [](const S &s) { return s.mouse_look == 2; }, "mouse_look = 2"},
        {"mouse_sens = 0", [](const S &s) { return s.mouse_sens == 1; }, "mouse_sens = 1"},
        {"stick_deadzone = 45", [](const S &s) { return s.stick_deadzone == 30; }, "stick_deadzone = 30"},
        {"launcher_lang = es", [](const S &s) { return s.launcher_lang == 0; }, "launcher_lang = es"},
        {"launcher_lang = fr", [](const S &s) { return s.launcher_lang == 1; }, "launcher_lang = en"},
        {"button_icons = playstation", [](const S &s) { return s.button_icons == 3; }, "mod_icons_playstation = 1"},
        {"button_icons = sega", [](const S &s) { return s.button_icons == 0; }, "button_icons = auto"},
        {"bind_pad_a = rtrigger\nbind_pad_q = south\nbind_pad_b = nothing",
         [](const S &s) { return s.bind_pad[0] == 27 && s.bind_pad[1] == 0; }, "bind_pad_a = rtrigger"},
        {"bind_key_talent = Wheel Down\nbind_key2_a = Keypad 7",
         [](const S &s) { return s.bind_key[32] == BIND_CODE_WHEEL_DOWN && s.bind_key2[0] == SDL_SCANCODE_KP_7; },
         "bind_key_talent = Wheel Down"},
        {"bind_key_a = NoSuchKey", [](const S &s) { return s.bind_key[0] == 0; }, "bind_key_a = none"},
        {"  \xef\xbb\xbf" "fps = 60", [](const S &s) { return s.fps == 0; }, ""},
        {"\xef\xbb\xbf" "fps = 60", [](const S &s) { return s.fps == 1; }, "fps = 60"},
        {"#fps = 60\nFPS = 60", [](const S &s) { return s.fps == 0; }, "fps = 30"},
        {"\t fps\t = \t120 \r", [](const S &s) { return s.fps == 2; }, "fps = 120"},
    };
    // Order matters for gpu_preset and low_memory: potato after low_memory = 0 sets low_memory to
    // 1, while low_memory = 0 after potato keeps it 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        LauncherRoot root;
        // The prefix puts every case's lines from the file's second line on, so the BOM cases show
        // a BOM accepted at the start of a later line but not after leading blanks, and a
        // commented or upper-case key is ignored.
        const S &s = load_text(root, std::string("bind_layout = 2\n") + c.lines + "\n");
        EXPECT_TRUE(c.read(s));
        ASSERT_TRUE(save_settings());
        std::string saved = read_file(root.file("tavo.ini"));
        // A line is matched with a newline on both sides so a longer key or value containing the
        // same text cannot satisfy it.
        if (*c.written) { EXPECT_NE(saved.find(std::string("\n") + c.written + "\n"), std::string::npos) << saved; }
        // Reading the saved file again gives the same record.
        launcher_settings first = s;
        launcher_state_reset();
        g_launcher.package_root = root.dir.path;
        load_settings_file();
        // The record read from the saved text must equal the one the input produced, so every
        // written word reads back to the same value.
        EXPECT_TRUE(g_launcher.settings == first);
    }
}

TEST(LauncherSettings, OldLayoutGetsDefaultKeysButKeepsPadBindings)
{
    // No bind_layout line, layout 1, or layout 2 overridden by a later 0 all count as an old
    // layout: the key tables revert to the defaults while bind_pad_a = north (3) survives.
    for (const char *layout : {"", "bind_layout = 1\n", "bind_layout = 2\nbind_layout = 0\n"}) {
        SCOPED_TRACE(layout);
        LauncherRoot root;
        const launcher_settings &s =
            load_text(root, std::string(layout) + "bind_pad_a = north\nbind_key_a = Z\nbind_key2_b = X\n");
        launcher_settings d = launcher_defaults();
        EXPECT_EQ(s.bind_pad[0], 3);
        EXPECT_EQ(0, memcmp(s.bind_key, d.bind_key, sizeof d.bind_key));
        EXPECT_EQ(0, memcmp(s.bind_key2, d.bind_key2, sizeof d.bind_key2));
        ASSERT_TRUE(save_settings());
        // The save writes bind_layout = 2, and a file with layout 2 keeps its key bindings, as the
        // last check shows.
        EXPECT_NE(read_file(root.file("tavo.ini")).find("\nbind_layout = 2\n"), std::string::npos);
    }
    LauncherRoot root;
    EXPECT_EQ(load_text(root, "bind_layout = 2\nbind_key_a = Z\n").bind_key[0], SDL_SCANCODE_Z);
}

TEST(LauncherSettings, BindingsRoundTripForEveryScancodeNameAndMouseWord)
{
    // Only scancodes whose SDL name maps back to the same code are collected; the four punctuation
    // keys below must be among them, and more than 200 codes must be found.
    std::vector<int32_t> codes;
    for (int sc = 1; sc < SDL_SCANCODE_COUNT; sc++) {
        const char *name = SDL_GetScancodeName((SDL_Scancode)sc);
        // Only names SDL maps back to this scancode can be stored by name.
        if (name && *name && SDL_GetScancodeFromName(name) == sc) codes.push_back(sc);
    }
    // The mouse words are taken as the whole range from BIND_CODE_MOUSE_LEFT to
    // BIND_CODE_WHEEL_DOWN, each added once.
    for (int32_t m = BIND_CODE_MOUSE_LEFT; m <= BIND_CODE_WHEEL_DOWN; m++) codes.push_back(m);
    for (SDL_Scancode must : {SDL_SCANCODE_EQUALS, SDL_SCANCODE_NONUSHASH, SDL_SCANCODE_SEMICOLON, SDL_SCANCODE_BACKSLASH})
        EXPECT_NE(std::find(codes.begin(), codes.end(), must), codes.end()) << SDL_GetScancodeName(must);
    ASSERT_GT(codes.size(), 200u);

    // Spread the codes over both columns of every action, several rounds.
    for (size_t base = 0; base < codes.size(); base += 2 * LAUNCHER_ACTIONS) {
        // With A actions and n codes, each round fills both columns from 2A consecutive codes
        // starting at base, wrapping modulo n; rounds start at 0, 2A, 4A and so on until base
        // reaches n, so every code is written at least once, the last round reusing the first
        // codes.
        LauncherRoot root;
        launcher_settings &s = g_launcher.settings;
        for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
            s.bind_key[i] = codes[(base + i) % codes.size()];
            s.bind_key2[i] = codes[(base + LAUNCHER_ACTIONS + i) % codes.size()];
        }
        // The written record is kept so the reload is compared against exactly what was saved,
        // since the reload replaces g_launcher.settings.
        launcher_settings written = s;
        ASSERT_TRUE(save_settings());
        launcher_state_reset();
        g_launcher.package_root = root.dir.path;
        load_settings_file();
        for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
            EXPECT_EQ(g_launcher.settings.bind_key[i], written.bind_key[i]) << key_code_name(written.bind_key[i]);
            EXPECT_EQ(g_launcher.settings.bind_key2[i], written.bind_key2[i]) << key_code_name(written.bind_key2[i]);
        }
    }
    // The word none reads as code 0, and both 0 and 1024 print as none, so such a code is written
    // as none.
    EXPECT_EQ(parse_mouse_bind("none"), 0);
    EXPECT_EQ(key_code_name(0), "none");
    EXPECT_EQ(key_code_name(1024), "none");
}

TEST(LauncherSettings, ForeignLinesSurviveAndOwnLinesAreReplaced)
{
    LauncherRoot root;
    // The file mixes a comment, a blank line, a section header, two future keys (one whose value
    // holds another '='), a mod line and fps twice.
    write_file(root.file("tavo.ini"), "# comment\n\n[section]\nfuture_key = 7\nfps = 60\n"
                                      "mod_x = 0\nfuture_two=a=b\nfps = 120\n");
    load_settings_file();
    ASSERT_TRUE(save_settings());
    std::string text = read_file(root.file("tavo.ini"));
    // Comments and section headers are not kept across a launcher save.
    EXPECT_EQ(text.find("# comment"), std::string::npos);
    EXPECT_EQ(text.find("[section]"), std::string::npos);
    // The last "\nfps = " is also the first "\nfps = 120\n", so fps appears once and holds the
    // later value.
    EXPECT_EQ(text.rfind("\nfps = "), text.find("\nfps = 120\n"));
    size_t own_end = text.find("launcher_lang = en\n");
    ASSERT_NE(own_end, std::string::npos);
    // Foreign keys keep their order and come after the launcher's own block, whose last line is
    // taken to be launcher_lang = en.
    EXPECT_GT(text.find("future_key = 7\nfuture_two=a=b\n"), own_end);
    EXPECT_NE(text.find("\nmod_x = 0\n"), std::string::npos);
    // mod_x appears exactly once, with its value 0.
    EXPECT_EQ(text.find("mod_x", text.find("mod_x") + 1), std::string::npos);
}

TEST(LauncherSettings, RuntimeSavedFileKeepsItsForeignKeysAfterALauncherSave)
{
    LauncherRoot root;
    std::string ini = root.file("tavo.ini");
    // TAVO_INI makes settings_save and settings_load use this root's tavo.ini, the same file
    // load_settings_file reads.
    setenv("TAVO_INI", ini.c_str(), 1);
    settings_reset_defaults();
    g_settings.window_w = 1920;
    g_settings.window_h = 1080;
    ASSERT_TRUE(settings_save());
    std::string runtime_text = read_file(ini);
    write_file(ini, runtime_text + "runtime_only_key = 5\n");
    load_settings_file();
    // The runtime's 1920x1080 window is read by the launcher as window index 2.
    EXPECT_EQ(g_launcher.settings.window, 2);
    ASSERT_TRUE(save_settings());
    std::string text = read_file(ini);
    EXPECT_NE(text.find("\nruntime_only_key = 5\n"), std::string::npos);
    // Every key the runtime wrote is still there exactly once.
    std::string launcher_block = settings_block_text(g_launcher.settings, g_launcher.mods);
    size_t pos = 0;
    // Each key is the text from a line's start to " ="; the scan starts after the first newline,
    // so the file's first line is never checked, and it stops before any text after the last
    // newline.
    while ((pos = runtime_text.find('\n', pos)) != std::string::npos && ++pos < runtime_text.size()) {
        std::string key = runtime_text.substr(pos, runtime_text.find(" =", pos) - pos);
        // Blank lines and comments give no key and are skipped.
        if (key.empty() || key[0] == '#') continue;
        size_t first = text.find("\n" + key + " =");
        EXPECT_NE(first, std::string::npos) << key;
        EXPECT_EQ(text.find("\n" + key + " =", first + 1), std::string::npos) << key;
    }
    unsetenv("TAVO_INI");
}

// What the runtime makes of a launcher-written value, per shared key.
TEST(LauncherSettings, RuntimeReadsTheLauncherFileTheSameWay)
{
    using L = launcher_settings;
    using R = settings_block;
    // Each case sets launcher fields, saves with save_settings and checks what settings_load makes
    // of the file. Worked mappings: window index 4 reads as 3840x2160, volume 150 as 1.5, fps
    // index 4 as 165 and 5 as 0, resolution index 4 as 3; depth_of_field and taa at 0 read as 1 on
    // the runtime side; upscaler_auto with upscaler 3 reads as FSR1 with auto set; effects all at
    // 1 read as 1 except SETTINGS_GFX_EFFECTS_RESOLUTION, which reads 0.
    struct Case {
        const char *name;
        std::function<void(L &)> set;
        std::function<bool(const R &)> runtime;
    } cases[] = {
        {"fullscreen", [](L &s) { s.fullscreen = 1; }, [](const R &r) { return r.fullscreen == 1; }},
        {"window", [](L &s) { s.window = 4; }, [](const R &r) { return r.window_w == 3840 && r.window_h == 2160; }},
        {"resolution 1.5", [](L &s) { s.resolution = 2; }, [](const R &r) { return r.resolution == SETTINGS_RES_1_5; }},
        {"resolution 3", [](L &s) { s.resolution = 4; }, [](const R &r) { return r.resolution == 3; }},
        {"resolution 75%", [](L &s) { s.resolution = 5; }, [](const R &r) { return r.resolution == SETTINGS_RES_75; }},
        {"resolution dynamic", [](L &s) { s.resolution = 7; }, [](const R &r) { return r.resolution == SETTINGS_RES_DYNAMIC; }},
        {"upscaler bilinear", [](L &s) { s.upscaler_auto = 0; s.upscaler = 0; },
         [](const R &r) { return r.upscaler == SETTINGS_UPSCALER_BILINEAR && !r.upscaler_auto; }},
        {"upscaler dlss", [](L &s) { s.upscaler_auto = 0; s.upscaler = 3; },
         [](const R &r) { return r.upscaler == SETTINGS_UPSCALER_DLSS; }},
        {"upscaler fsr4lite", [](L &s) { s.upscaler_auto = 0; s.upscaler = 4; },
         [](const R &r) { return r.upscaler == SETTINGS_UPSCALER_FSR4_LITE; }},
        {"upscaler auto", [](L &s) { s.upscaler_auto = 1; s.upscaler = 3; },
         [](const R &r) { return r.upscaler == SETTINGS_UPSCALER_FSR1 && r.upscaler_auto; }},
        {"antialias", [](L &s) { s.antialias = 1; }, [](const R &r) { return r.antialias == 1; }},
        {"volume", [](L &s) { s.volume = 150; }, [](const R &r) { return r.volume == 1.5f; }},
        {"movie_audio", [](L &s) { s.movie_audio = 0; }, [](const R &r) { return r.movie_audio == 0; }},
        {"show_fps", [](L &s) { s.show_fps = 1; }, [](const R &r) { return r.show_fps == 1; }},
        {"fps_overlay", [](L &s) { s.fps_overlay = 0; }, [](const R &r) { return r.fps_overlay == 0; }},
        {"vulkan_api", [](L &s) { s.vulkan_api = 14; }, [](const R &r) { return r.vulkan_api == 14; }},
        {"fps 165", [](L &s) { s.fps = 4; }, [](const R &r) { return r.fps == 165; }},
        {"fps unlimited", [](L &s) { s.fps = 5; }, [](const R &r) { return r.fps == 0; }},
        {"depth_of_field off", [](L &s) { s.depth_of_field = 0; }, [](const R &r) { return r.depth_of_field == 1; }},
        {"taa off", [](L &s) { s.taa = 0; }, [](const R &r) { return r.taa == 1; }},
        {"vsync", [](L &s) { s.vsync = 0; }, [](const R &r) { return r.vsync == 0; }},
        {"game_blur", [](L &s) { s.game_blur = 0; }, [](const R &r) { return r.game_blur == 0; }},
        {"frame_gen", [](L &s) { s.frame_gen = 1; }, [](const R &r) { return r.frame_gen == 1; }},
        {"gpu_keep_heavy", [](L &s) { s.gpu_keep_heavy = 1; }, [](const R &r) { return r.gpu_keep_heavy == 1; }},
        {"gpu_memory_budget", [](L &s) { s.gpu_memory_budget = 0; }, [](const R &r) { return r.gpu_memory_budget == 0; }},
        {"rumble", [](L &s) { s.rumble = 0; }, [](const R &r) { return r.rumble == 0; }},
        {"low_memory", [](L &s) { s.low_memory = 1; }, [](const R &r) { return r.low_memory == 1; }},
        {"upscale_quality", [](L &s) { s.upscale_quality = 3; }, [](const R &r) { return r.upscale_quality == 3; }},
        {"upscale_sharpness", [](L &s) { s.upscale_sharpness = 0.625f; },
         [](const R &r) { return r.upscale_sharpness == 0.625f; }},
        {"launcher_lang", [](L &s) { s.launcher_lang = 0; }, [](const R &r) { return r.launcher_lang == 0; }},
        {"cutscenes 30", [](L &s) { s.cutscenes_30 = 1; }, [](const R &r) { return r.cutscenes == 1; }},
        {"cutscenes 30fg", [](L &s) { s.cutscenes_30 = 1; s.cutscenes_fg = 1; }, [](const R &r) { return r.cutscenes == 2; }},
        {"gpu_index", [](L &s) { s.gpu_index = 3; }, [](const R &r) { return r.gpu_index == 3; }},
        {"gpu_uuid", [](L &s) { strcpy(s.gpu_uuid, "00112233445566778899aabbccddeeff"); },
         [](const R &r) { return !strcmp(r.gpu_uuid, "00112233445566778899aabbccddeeff"); }},
        {"gpu_preset", [](L &s) { s.gpu_preset = 2; }, [](const R &r) { return r.gpu_preset == 2; }},
        {"dynamic heights", [](L &s) { s.dynamic_min_height = 480; s.dynamic_max_height = 2160; },
         [](const R &r) { return r.dynamic_min_height == 480 && r.dynamic_max_height == 2160; }},
        {"effects_off", [](L &s) { s.effects_off = 21; }, [](const R &r) { return r.effects_off == 21; }},
        {"gpu_profile", [](L &s) { s.gpu_profile = 1; }, [](const R &r) { return r.gpu_profile == 1; }},
        {"gpu_gpl", [](L &s) { s.gpu_gpl = 0; }, [](const R &r) { return r.gpu_gpl == 0; }},
        {"occlusion", [](L &s) { s.occlusion = 1; }, [](const R &r) { return r.occlusion == 1; }},
        {"amd_fix", [](L &s) { s.amd_fix = 1; }, [](const R &r) { return r.amd_fix == 1; }},
        {"session_fix", [](L &s) { s.session_fix = 0; }, [](const R &r) { return r.session_fix == 0; }},
        {"grass_lod", [](L &s) { s.grass_lod = 3; }, [](const R &r) { return r.grass_lod == 3; }},
        {"graphics", [](L &s) { for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++) s.graphics_effects[i] = 1; },
         [](const R &r) {
             for (int i = 0; i < SETTINGS_GRAPHICS_COUNT; i++)
                 if (r.graphics[i] != (i == SETTINGS_GFX_EFFECTS_RESOLUTION ? 0u : 1u)) return false;
             return true;
         }},
        {"stick_deadzone", [](L &s) { s.stick_deadzone = 12; }, [](const R &r) { return r.stick_deadzone == 12; }},
        {"aspect", [](L &s) { s.aspect = 1; }, [](const R &r) { return r.aspect == 1; }},
        {"language es", [](L &s) { s.language = 2; }, [](const R &r) { return !strcmp(g_language_codes[r.language], "es"); }},
        {"language zh-Hans", [](L &s) { s.language = 8; },
         [](const R &r) { return !strcmp(g_language_codes[r.language], "zh-Hans"); }},
        {"button_icons", [](L &s) { s.button_icons = 2; }, [](const R &r) { return !strcmp(r.button_icons, "xbox"); }},
        {"party_switch", [](L &s) { s.party_switch = 1; }, [](const R &) { return g_party_switch == 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LauncherRoot root;
        // Each case starts from the default binding tables, then applies its change.
        launcher_bind_defaults(g_launcher.settings);
        c.set(g_launcher.settings);
        ASSERT_TRUE(save_settings());
        setenv("TAVO_INI", root.file("tavo.ini").c_str(), 1);
        settings_reset_defaults();
        // g_party_switch is a separate global that the case expects settings_load to set, so it is
        // zeroed first and a value left by an earlier case cannot pass the check.
        g_party_switch = 0;
        settings_load();
        unsetenv("TAVO_INI");
        EXPECT_TRUE(c.runtime(g_settings)) << read_file(root.file("tavo.ini"));
    }
}

TEST(LauncherSettings, IconPackLinesFollowTheEffectiveSet)
{
    // Without a gamepad the set is 4 whatever the type; Xbox 360 and One give 2, PS3 and PS4 give
    // 3, and Switch Pro and unknown types give 1.
    EXPECT_EQ(icon_set_for_gamepad(false, SDL_GAMEPAD_TYPE_PS5), 4);
    EXPECT_EQ(icon_set_for_gamepad(true, SDL_GAMEPAD_TYPE_XBOX360), 2);
    EXPECT_EQ(icon_set_for_gamepad(true, SDL_GAMEPAD_TYPE_XBOXONE), 2);
    EXPECT_EQ(icon_set_for_gamepad(true, SDL_GAMEPAD_TYPE_PS3), 3);
    EXPECT_EQ(icon_set_for_gamepad(true, SDL_GAMEPAD_TYPE_PS4), 3);
    EXPECT_EQ(icon_set_for_gamepad(true, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO), 1);
    EXPECT_EQ(icon_set_for_gamepad(true, SDL_GAMEPAD_TYPE_UNKNOWN), 1);

    LauncherRoot root;
    // icons_xbox is listed with both flags set, yet with button_icons 3 its line says 0: the icon
    // lines follow the effective set, writing mod_icons_playstation = 1 and the other icon packs
    // 0.
    g_launcher.mods = {{"icons_xbox", true, true}, {"hd pack", false, true}, {"bad=name", true, true}};
    g_launcher.settings.button_icons = 3;
    std::string text = settings_block_text(g_launcher.settings, g_launcher.mods);
    // Ordinary mod lines come before button_icons and the icon lines after it; a name with a blank
    // is written as it stands.
    EXPECT_NE(text.find("\nmod_hd pack = 0\nbutton_icons = playstation\nmod_icons_xbox = 0\n"
                        "mod_icons_playstation = 1\nmod_icons_keyboard = 0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("mod_icons_xbox = 1"), std::string::npos);
    // "auto" with SDL's gamepads not started: no gamepad, keyboard icons.
    g_launcher.settings.button_icons = 0;
    EXPECT_NE(settings_block_text(g_launcher.settings, {}).find("mod_icons_keyboard = 1\n"), std::string::npos);
}

TEST(LauncherSettings, EnvironmentFile)
{
    LauncherRoot root;
    // A BOM, '#' and ';' comments and a blank line come before 40 entries whose names and values
    // are padded with blanks, tabs and a CR.
    std::string text = "\xef\xbb\xbf# comment\n; other\n  \n";
    for (int i = 0; i < 40; i++) text += "VAR_" + std::to_string(i) + " \t= \t value " + std::to_string(i) + "  \r\n";
    write_file(root.file("tavo_env.ini"), text);
    load_env_file();
    const launcher_settings &s = g_launcher.settings;
    // Only the first 32 entries are kept, trimmed, so VAR_32 to VAR_39 are dropped.
    ASSERT_EQ(s.env_count, 32);
    EXPECT_STREQ(s.env_entries[0].name, "VAR_0");
    EXPECT_STREQ(s.env_entries[0].value, "value 0");
    EXPECT_STREQ(s.env_entries[31].name, "VAR_31");

    LauncherRoot other;
    std::string name95(95, 'N'), name96(96, 'N');
    std::string long_line = "HEAD=" + std::string(1100, 'h') + "TAIL=1";
    // Rejected: a name starting with a digit, one with '-', a line without '=', and a 96-character
    // name; kept: _ok9 with a value holding '=', the 95-character name, BIG cut to 511 characters,
    // HEAD, and LAST even though the file ends without a newline.
    write_file(other.file("tavo_env.ini"),
               "1BAD=x\nBAD-NAME=x\nNOEQUALS\n_ok9=a=b\n" + name96 + "=x\n" + name95 + "=y\nBIG=" +
                   std::string(600, 'v') + "\n" + long_line + "\nLAST=z");
    load_env_file();
    const launcher_settings &t = g_launcher.settings;
    ASSERT_EQ(t.env_count, 5);
    EXPECT_STREQ(t.env_entries[0].name, "_ok9");
    EXPECT_STREQ(t.env_entries[0].value, "a=b");
    EXPECT_EQ(std::string(t.env_entries[1].name), name95);
    EXPECT_EQ(strlen(t.env_entries[2].value), 511u);
    // The head of the overlong line is an entry; its tail is not a line of its own.
    EXPECT_STREQ(t.env_entries[3].name, "HEAD");
    EXPECT_STREQ(t.env_entries[4].name, "LAST");

    // Empty rows go at the next save; rows with an invalid name stay but are not written.
    g_launcher.settings.env_entries[1].name[0] = 0;
    // The row whose name is emptied is dropped at the save, moving later rows up, while the
    // renamed 9X row keeps its place as row 3 but is not written; the cleared row was the
    // 95-character one, so that name is gone from the file too.
    snprintf(g_launcher.settings.env_entries[4].name, sizeof g_launcher.settings.env_entries[4].name, "9X");
    ASSERT_TRUE(save_settings());
    EXPECT_EQ(g_launcher.settings.env_count, 4);
    EXPECT_STREQ(g_launcher.settings.env_entries[3].name, "9X");
    std::string written = read_file(other.file("tavo_env.ini"));
    EXPECT_NE(written.find("\n_ok9=a=b\nBIG="), std::string::npos);
    EXPECT_EQ(written.find("9X"), std::string::npos);
    EXPECT_EQ(written.find(name95), std::string::npos);
}

TEST(LauncherSettings, FailedSaveKeepsBothFiles)
{
    LauncherRoot root;
    std::string old_ini = "fps = 60\nforeign = " + std::string(5000, 'x') + "\n";
    std::string old_env = "# mine\nA=1\n";
    write_file(root.file("tavo.ini"), old_ini);
    write_file(root.file("tavo_env.ini"), old_env);
    load_env_file();
    load_settings_file();
    take_settings_snapshot();
    g_launcher.settings.fps = 2;
    EXPECT_TRUE(settings_unsaved());
    // A failed save must leave both files exactly as they were and keep the change counted as
    // unsaved.
    EXPECT_FALSE(apply_settings());
    EXPECT_EQ(g_launcher.status_text, "Could not save the settings");
    EXPECT_TRUE(settings_unsaved());
    EXPECT_EQ(read_file(root.file("tavo.ini")), old_ini);
    EXPECT_EQ(read_file(root.file("tavo_env.ini")), old_env);
    // No temporary file is left behind.
    tavo_test::RunResult ls = tavo_test::run({"/bin/ls", "-a", root.dir.path});
    // ls -a lists every name, dot files included, so this exact output shows no temporary file in
    // the root.
    EXPECT_EQ(ls.out, ".\n..\ntavo.ini\ntavo_env.ini\n");

    // launcher_lang 0 switches only the message language; the save still fails.
    g_launcher.settings.launcher_lang = 0;
    EXPECT_FALSE(apply_settings());
    EXPECT_EQ(g_launcher.status_text, "No se pudieron guardar los ajustes");
}

TEST(LauncherSettings, UnsavedComparesEveryField)
{
    LauncherRoot root;
    // nan is read as -1 by the sharpness rule, so a snapshot taken right after compares equal and
    // nothing is unsaved.
    load_text(root, "upscale_sharpness = nan\n");
    take_settings_snapshot();
    EXPECT_FALSE(settings_unsaved());
    // A single entry deep in the second key column is enough to count as unsaved, and putting it
    // back clears that.
    g_launcher.settings.bind_key2[34] = 5;
    EXPECT_TRUE(settings_unsaved());
    g_launcher.settings.bind_key2[34] = g_launcher.settings_snapshot.bind_key2[34];
    // A row beyond env_count counts too.
    g_launcher.settings.env_entries[31].value[0] = 'x';
    // The comparison covers every env row, not only the first env_count.
    EXPECT_TRUE(settings_unsaved());
    g_launcher.settings.env_entries[31].value[0] = 0;
    EXPECT_FALSE(settings_unsaved());
    // mods_dirty counts as unsaved even when every field matches the snapshot.
    g_launcher.mods_dirty = true;
    EXPECT_TRUE(settings_unsaved());
    g_launcher.settings.volume = 90;
    // After a successful apply_settings, neither the volume change nor mods_dirty counts as
    // unsaved.
    ASSERT_TRUE(apply_settings());
    EXPECT_FALSE(settings_unsaved());
    EXPECT_EQ(g_launcher.status_text, "Settings saved to tavo.ini");
}

} // namespace
