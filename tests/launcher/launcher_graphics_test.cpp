// The Graphics page's rules without a window: view load and store, presets,
// custom detection, dynamic heights, frame-rate items, adapter and route
// choice on made-up adapter tables, the upscalers offered (the DLSS files
// and its loader's pin, AMD's library), also on the page drawn without a
// window.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_process.h"
#include "launcher/launcher_settings.h"
#include "runtime/core/settings.h"
#include "tests/launcher/launcher_test_util.h"
#include "tests/support/imgui_item_hooks.h"

namespace {

// Each test gets its own LauncherRoot, whose file() gives the paths the DLSS, FSR and page tests
// write under. s refers to the global g_launcher.settings, the record graphics_view_load reads and
// graphics_view_store writes, so setting s is how a test stands in for saved settings.
struct GraphicsTest : ::testing::Test {
    LauncherRoot root;
    launcher_settings &s = g_launcher.settings;
};

// Each row pairs a stored index with the runtime number that load gives for it. For example,
// resolution index 2 loads as 13, upscaler index 1 as 2, and fps index 4 as 165. An index past its
// table takes the last entry, so resolution 99 loads as 9 like index 7, upscaler 9 as 5 like index
// 4, and fps 99 as 0 like index 5.
TEST_F(GraphicsTest, LoadMapsSettingIndicesToRuntimeNumbers)
{
    struct row {
        uint32_t resolution, upscaler, fps;
        int want_resolution, want_upscaler, want_fps;
    } rows[] = {
        {0, 0, 0, 0, 0, 30},  {1, 1, 1, 1, 2, 60},   {2, 2, 2, 13, 3, 120}, {3, 3, 3, 2, 4, 144},
        {4, 4, 4, 3, 5, 165}, {5, 4, 5, 10, 5, 0},   {6, 9, 5, 12, 5, 0},   {7, 0, 99, 9, 0, 0},
        {99, 0, 0, 9, 0, 30}, // out of range: clamped to the last entry
    };
    for (const row &r : rows) {
        s.resolution = r.resolution;
        s.upscaler = r.upscaler;
        s.fps = r.fps;
        graphics_view v = graphics_view_load(s);
        EXPECT_EQ(v.resolution, r.want_resolution) << r.resolution;
        EXPECT_EQ(v.upscaler, r.want_upscaler) << r.upscaler;
        EXPECT_EQ(v.fps, r.want_fps) << r.fps;
        // What was loaded stores back to the clamped index.
        launcher_settings back = launcher_defaults();
        // Storing into a fresh default record and loading it again must give the same resolution
        // and fps numbers, even for rows whose index was out of range. The upscaler is not
        // compared on the way back.
        graphics_view_store_into(v, back);
        EXPECT_EQ(graphics_view_load(back).resolution, v.resolution);
        EXPECT_EQ(graphics_view_load(back).fps, v.fps);
    }
}

TEST_F(GraphicsTest, StoreWritesOnlyListedNumbers)
{
    s.resolution = 3;
    s.upscaler = 2;
    s.fps = 1;
    graphics_view v = graphics_view_load(s);
    const int bad_resolutions[] = {4, 5, 6, 7, 8, 11, 14, -1};
    for (int code : bad_resolutions) {
        v.resolution = code;
        // v keeps every bad value it is given, so later loops also store a view whose resolution
        // is -1 or whose upscaler is -1. Each loop checks only its own field.
        graphics_view_store(v);
        EXPECT_EQ(s.resolution, 3u) << code;
    }
    const int bad_upscalers[] = {1, 6, -1};
    for (int id : bad_upscalers) {
        v.upscaler = id;
        graphics_view_store(v);
        EXPECT_EQ(s.upscaler, 2u) << id;
    }
    const int bad_fps[] = {29, 61, 240, -1};
    for (int fps : bad_fps) {
        v.fps = fps;
        graphics_view_store(v);
        EXPECT_EQ(s.fps, 1u) << fps;
    }
}

// Three cutscene modes map onto two stored flags. Mode 0 sets neither, 1 sets cutscenes_30 alone,
// and 2 sets cutscenes_30 and cutscenes_fg. Loading gives the mode back, and the file names it as
// same, 30 or 30fg. dof_off is set only with mode 1, so depth_of_field is stored as 0 there and 1
// in the other rows.
TEST_F(GraphicsTest, CutsceneModeAndDepthOfFieldRoundTrip)
{
    struct row {
        int mode;
        int c30, fg;
    } rows[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const row &r : rows) {
        graphics_view v = graphics_view_load(s);
        v.cutscenes = r.mode;
        v.dof_off = r.mode == 1;
        graphics_view_store(v);
        EXPECT_EQ(s.cutscenes_30 != 0, r.c30 != 0) << r.mode;
        EXPECT_EQ(s.cutscenes_fg, r.fg) << r.mode;
        EXPECT_EQ(s.depth_of_field, r.mode == 1 ? 0 : 1);
        EXPECT_EQ(graphics_view_load(s).cutscenes, r.mode);
        const char *word = r.mode == 2 ? "cutscenes = 30fg\n" : r.mode ? "cutscenes = 30\n" : "cutscenes = same\n";
        EXPECT_NE(settings_block_text(s, {}).find(word), std::string::npos) << word;
    }
}

// The settings start far from the Performance preset (SMAA on, effects mask 5, frame generation,
// cutscenes 30fg), so each listed word must come from the preset itself. fps index 3 loads as 144
// and the preset leaves the frame rate alone, which is why fps = 144 is expected.
TEST_F(GraphicsTest, PerformancePresetGivesItsWordsInTheFile)
{
    s.cutscenes_30 = 1;
    s.cutscenes_fg = 1;
    s.antialias = 1;
    s.effects_off = 5;
    s.upscale_quality = 3;
    s.frame_gen = 1;
    s.fps = 3;
    graphics_view v = graphics_view_load(s);
    // Preset 1 is the one whose table row gives dynamic resolution between heights 540 and 720,
    // with low memory on and no blur.
    graphics_apply_preset(v, 1);
    graphics_view_store(v);
    const std::string text = settings_block_text(s, {});
    const char *const want[] = {"resolution = dynamic\n", "dynamic_min_height = 540\n", "dynamic_max_height = 720\n",
                                "upscaler = fsr\n",       "antialias = off\n",          "depth_of_field = 0\n",
                                "game_blur = 0\n",        "low_memory = 1\n",           "upscale_quality = quality\n",
                                "frame_gen = 0\n",        "effects_off = 0\n",          "cutscenes = 30\n",
                                "gpu_preset = performance\n", "fps = 144\n"};
    for (const char *line : want) EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// What the page stores and Apply writes, the runtime reads as the same view.
TEST_F(GraphicsTest, RuntimeReadsTheViewTheLauncherWrote)
{
    // Each row sets every view field the runtime reads. Some fields are tied to others (frame
    // generation when cutscenes is 1, low memory with antialias, game blur opposite dof_off), so
    // rows differ without extra columns. Preset and upscale_quality are cutscenes plus 1 and plus
    // 2; for example, cutscenes 2 gives preset 3 and quality 4.
    struct row {
        int resolution, upscaler, fps, cutscenes, min_h, max_h;
        uint32_t effects;
        bool automatic, antialias, dof_off;
    } rows[] = {
        {0, 0, 30, 0, 0, 0, 0, false, false, false},     {1, 2, 60, 1, 0, 720, 1, true, true, true},
        {13, 3, 120, 2, 360, 540, 31, false, false, true}, {2, 4, 144, 0, 540, 720, 4, false, true, false},
        {3, 5, 165, 2, 0, 4320, 16, false, false, false},  {10, 5, 0, 1, 900, 1080, 0, false, true, true},
        {12, 2, 30, 0, 0, 0, 2, false, false, false},      {9, 3, 60, 2, 540, 720, 8, false, false, true},
    };
    // TAVO_INI names the fixture's tavo.ini for the runtime's settings_load. At the end it is
    // unset and the runtime settings are reset, so later tests start from defaults.
    setenv("TAVO_INI", root.file("tavo.ini").c_str(), 1);
    for (const row &r : rows) {
        graphics_view v = graphics_view_load(s);
        v.resolution = r.resolution;
        v.upscaler = r.upscaler;
        v.fps = r.fps;
        v.cutscenes = r.cutscenes;
        v.dynamic_min_height = r.min_h;
        v.dynamic_max_height = r.max_h;
        v.effects_off = r.effects;
        v.upscaler_auto = r.automatic;
        v.antialias = r.antialias;
        v.dof_off = r.dof_off;
        v.game_blur = !r.dof_off;
        v.frame_gen = r.cutscenes == 1;
        v.low_memory = r.antialias;
        v.preset = r.cutscenes + 1;
        v.upscale_quality = r.cutscenes + 2;
        graphics_view_store(v);
        ASSERT_TRUE(save_settings());
        // Resetting before each load stops a value left by the previous row from passing a check
        // that the file itself did not satisfy.
        settings_reset_defaults();
        settings_load();
        const settings_block &g = g_settings;
        EXPECT_EQ((int)g.resolution, r.resolution);
        // With automatic on, the upscaler number is not compared, only the automatic flag.
        if (!r.automatic) {
            EXPECT_EQ((int)g.upscaler, r.upscaler);
        }
        EXPECT_EQ(g.upscaler_auto != 0, r.automatic);
        EXPECT_EQ((int)g.fps, r.fps);
        EXPECT_EQ(g.cutscenes, r.cutscenes);
        EXPECT_EQ((int)g.dynamic_min_height, r.min_h);
        EXPECT_EQ(g.dynamic_max_height, r.max_h);
        EXPECT_EQ(g.effects_off, r.effects);
        EXPECT_EQ(g.antialias != 0, r.antialias);
        EXPECT_EQ(g.depth_of_field != 0, r.dof_off);
        EXPECT_EQ(g.game_blur != 0, !r.dof_off);
        EXPECT_EQ(g.frame_gen != 0, r.cutscenes == 1);
        EXPECT_EQ(g.low_memory != 0, r.antialias);
        EXPECT_EQ((int)g.gpu_preset, r.cutscenes + 1);
        EXPECT_EQ((int)g.upscale_quality, r.cutscenes + 2);
    }
    unsetenv("TAVO_INI");
    settings_reset_defaults();
}

// Presets 0 to 2 differ only in low memory, resolution, dynamic heights, automatic upscaler and
// blur. Each of them also sets upscaler 2, antialias off, quality 1, no frame generation, effects
// 0 and cutscenes 1, and keeps the frame rate.
TEST_F(GraphicsTest, PresetTable)
{
    struct row {
        int preset;
        bool low_memory;
        int resolution, min_h, max_h;
        bool automatic, blur;
    } rows[] = {
        {0, false, 0, 0, 0, true, true},
        {1, true, 9, 540, 720, false, false},
        {2, true, 9, 360, 540, false, false},
    };
    for (const row &r : rows) {
        // v starts from graphics_view's own defaults. Every field a preset writes is then set away
        // from all presets' values, so a passing check shows the preset wrote it; fps 144 is there
        // to show it is kept.
        graphics_view v;
        v.fps = 144;
        v.cutscenes = 2;
        v.frame_gen = true;
        v.antialias = 1;
        v.upscaler = 5;
        v.effects_off = 31;
        v.upscale_quality = 4;
        graphics_apply_preset(v, r.preset);
        EXPECT_EQ(v.preset, r.preset);
        EXPECT_EQ(v.low_memory, r.low_memory);
        EXPECT_EQ(v.resolution, r.resolution);
        EXPECT_EQ(v.dynamic_min_height, r.min_h);
        EXPECT_EQ(v.dynamic_max_height, r.max_h);
        EXPECT_EQ(v.upscaler_auto, r.automatic);
        EXPECT_EQ(v.dof_off, !r.blur);
        EXPECT_EQ(v.game_blur, r.blur);
        EXPECT_EQ(v.upscaler, 2);
        EXPECT_EQ(v.antialias, 0);
        EXPECT_EQ(v.upscale_quality, 1);
        EXPECT_FALSE(v.frame_gen);
        EXPECT_EQ(v.effects_off, 0u);
        EXPECT_EQ(v.cutscenes, 1);
        EXPECT_EQ(v.fps, 144);
    }
    // Preset 3 only records the choice: resolution 13 survives it unchanged.
    graphics_view custom;
    custom.resolution = 13;
    graphics_apply_preset(custom, 3);
    EXPECT_EQ(custom.preset, 3);
    EXPECT_EQ(custom.resolution, 13);
}

// Restore resets only the fields the view covers; fps, vsync, grass, effects, adapter, Vulkan
// route, fullscreen and window must come through unchanged. For example, resolution index 7
// becomes 0, and upscaler index 4 becomes 1, which loads as runtime upscaler 2, the one every
// preset picks.
TEST_F(GraphicsTest, RestoreGraphicsKeepsEverythingOutsideTheView)
{
    s.fps = 4;
    s.vsync = 0;
    s.grass_lod = 4;
    s.graphics_effects[0] = 1;
    s.gpu_index = 1;
    s.vulkan_api = 13;
    s.fullscreen = 1;
    s.window = 3;
    s.resolution = 7;
    s.upscaler = 4;
    s.upscaler_auto = 0;
    s.depth_of_field = 0;
    s.cutscenes_fg = 1;
    s.cutscenes_30 = 1;
    s.gpu_preset = 2;
    launcher_settings expect = s;
    expect.resolution = 0;
    expect.upscaler = 1;
    expect.upscaler_auto = 1;
    expect.depth_of_field = 1;
    expect.cutscenes_fg = 0;
    expect.gpu_preset = 0;
    expect.low_memory = 0;
    expect.dynamic_min_height = expect.dynamic_max_height = 0;
    graphics_view v = graphics_view_load(s);
    graphics_restore(v);
    graphics_view_store(v);
    // The whole record is compared, so any other field touched on the restore path fails here.
    // cutscenes_30 stays 1 while cutscenes_fg is cleared, the flag pair of cutscene mode 1, the
    // mode the presets set.
    EXPECT_TRUE(s == expect);
    EXPECT_EQ(s.cutscenes_30, 1);
}

// Edits to the fields a preset sets make the view custom, while frame rate, low memory and
// cutscene mode 1 do not. Low memory is written by presets yet not compared. Cutscene mode 2
// counts, which the check after the table ties to frame generation.
TEST_F(GraphicsTest, CustomDetectionFields)
{
    const graphics_view base = graphics_view_load(s);
    struct row {
        const char *what;
        void (*edit)(graphics_view &);
        bool custom;
    } rows[] = {
        {"resolution", [](graphics_view &v) { v.resolution = 10; }, true},
        {"upscaler", [](graphics_view &v) { v.upscaler = 3; }, true},
        {"antialias", [](graphics_view &v) { v.antialias = 1; }, true},
        {"min height", [](graphics_view &v) { v.dynamic_min_height = 360; }, true},
        {"max height", [](graphics_view &v) { v.dynamic_max_height = 720; }, true},
        {"effects", [](graphics_view &v) { v.effects_off = 2; }, true},
        {"quality", [](graphics_view &v) { v.upscale_quality = 0; }, true},
        {"automatic", [](graphics_view &v) { v.upscaler_auto = !v.upscaler_auto; }, true},
        {"depth of field", [](graphics_view &v) { v.dof_off = true; }, true},
        {"game blur", [](graphics_view &v) { v.game_blur = false; }, true},
        {"frame generation", [](graphics_view &v) { v.frame_gen = true; }, true},
        {"cutscene generation", [](graphics_view &v) { v.cutscenes = 2; }, true},
        {"steady cutscenes", [](graphics_view &v) { v.cutscenes = 1; }, false},
        {"frame rate", [](graphics_view &v) { v.fps = 60; }, false},
        {"low memory", [](graphics_view &v) { v.low_memory = true; }, false},
    };
    for (const row &r : rows) {
        graphics_view after = base;
        r.edit(after);
        EXPECT_EQ(graphics_view_customised(base, after), r.custom) << r.what;
    }
    // Frame generation in either form counts the same.
    graphics_view a = base, b = base;
    // a has frame generation for play and b has it for cutscenes. They differ in both fields, yet
    // customised reports no change between them.
    a.frame_gen = true;
    b.cutscenes = 2;
    EXPECT_FALSE(graphics_view_customised(a, b));
}

// Edited heights are clamped to 0 through 4320, and a minimum above a nonzero maximum is lowered
// to that maximum. For example, 900 with max 720 becomes 720 and 720, and 540 with max 5000 keeps
// 540 but gets max 4320. Likewise -5 becomes 0, and 6000 with max 0 becomes 4320 while max stays
// 0. Every edit moves the preset to 3.
TEST_F(GraphicsTest, DynamicHeightLimits)
{
    struct row {
        int min_in, max_in, min_out, max_out;
    } rows[] = {
        {540, 5000, 540, 4320}, {900, 720, 720, 720}, {900, 0, 900, 0}, {-5, 720, 0, 720}, {6000, 0, 4320, 0},
    };
    for (const row &r : rows) {
        graphics_view v;
        v.preset = 1;
        v.dynamic_min_height = r.min_in;
        v.dynamic_max_height = r.max_in;
        graphics_dynamic_heights_edited(v);
        EXPECT_EQ(v.dynamic_min_height, r.min_out) << r.min_in << " " << r.max_in;
        EXPECT_EQ(v.dynamic_max_height, r.max_out) << r.min_in << " " << r.max_in;
        EXPECT_EQ(v.preset, 3);
    }
}

// The main frame-rate combo has four items: 30, 60, 0, and a last item shared by 120, 144 and 165,
// which the advanced combo numbers 0 to 2. Choosing an item gives its rate, except that the shared
// item keeps a current rate that belongs to it. From 144 it stays 144; from 60, 30 or 0 it becomes
// 120.
TEST_F(GraphicsTest, FrameRateItems)
{
    struct row {
        int fps, item, advanced;
    } rows[] = {{30, 0, 0}, {60, 1, 0}, {0, 2, 0}, {120, 3, 0}, {144, 3, 1}, {165, 3, 2}};
    for (const row &r : rows) {
        EXPECT_EQ(graphics_fps_item(r.fps), r.item) << r.fps;
        EXPECT_EQ(graphics_advanced_fps_item(r.fps), r.advanced) << r.fps;
    }
    struct choice {
        int item, current, want;
    } choices[] = {{3, 60, 120}, {3, 30, 120}, {3, 0, 120}, {3, 144, 144}, {0, 165, 30}, {1, 30, 60}, {2, 60, 0}};
    for (const choice &c : choices) EXPECT_EQ(graphics_fps_for_item(c.item, c.current), c.want) << c.item << c.current;
}

// Grass levels 0 to 4 pass unchanged and 5 falls to 4, while 6, 9 and the largest uint32_t all
// become 2.
TEST_F(GraphicsTest, GrassLevelIntoRange)
{
    const uint32_t in[] = {0, 1, 2, 3, 4, 5, 6, 9, 0xffffffffu};
    const uint32_t out[] = {0, 1, 2, 3, 4, 4, 2, 2, 2};
    for (size_t i = 0; i < sizeof in / sizeof *in; i++) EXPECT_EQ(graphics_grass_level(in[i]), out[i]) << in[i];
}

// ---- adapters, routes and DLSS on made-up tables ----

vk_adapter_info adapter(uint32_t index, uint32_t type, uint32_t vendor, uint32_t routes, bool usable, const char *uuid,
                        const char *name)
{
    // Zero-initialised, so fields the helper does not set are 0. The strings are copied with
    // snprintf so they end within their arrays, and status reads ok only for a usable adapter.
    vk_adapter_info a{};
    a.index = index;
    a.type = type;
    a.vendor = vendor;
    a.routes = routes;
    a.usable = usable;
    snprintf(a.uuid, sizeof a.uuid, "%s", uuid);
    snprintf(a.name, sizeof a.name, "%s", name);
    snprintf(a.status, sizeof a.status, "%s", usable ? "ok" : "no dynamic rendering");
    return a;
}

// probe() hands out list.data() and its size, so it must be called after the last push_back.
// Elements changed in place afterwards, as the all-unusable check does, are seen by a probe taken
// after the change.
struct AdapterTest : GraphicsTest {
    std::vector<vk_adapter_info> list;
    gpu_probe_state probe() { return gpu_probe_state{list.data(), (uint32_t)list.size(), "", 1, 0}; }
    // The integrated adapter is listed first, so the automatic choice must pass over it to reach
    // the dedicated one.
    void add_integrated_then_discrete()
    {
        list.push_back(adapter(0, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0x8086, 7, true, "aa", "Intel iGPU"));
        list.push_back(adapter(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x10DE, 7, true, "bb", "NVIDIA RTX"));
    }
};

// With no UUID and index -1, the dedicated adapter wins, and an index picks by position. A UUID
// wins over an index, and a choice that names an unusable or unknown adapter falls back to the
// automatic one. When no adapter is usable the result is null.
TEST_F(AdapterTest, EffectiveAdapterFollowsTheRuntimesChoice)
{
    add_integrated_then_discrete();
    list.push_back(adapter(2, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x1002, 7, false, "cc", "Old Radeon"));
    const gpu_probe_state p = probe();
    struct row {
        const char *uuid;
        int32_t index;
        const char *want;   // name, or null for none
    } rows[] = {
        {"", -1, "NVIDIA RTX"}, {"", 0, "Intel iGPU"}, {"", 1, "NVIDIA RTX"},
        {"aa", -1, "Intel iGPU"}, {"aa", 1, "Intel iGPU"},     // a UUID wins over an index
        {"cc", -1, "NVIDIA RTX"}, {"", 2, "NVIDIA RTX"},        // unusable: automatic choice
        {"dead", -1, "NVIDIA RTX"},                             // a UUID of no adapter
    };
    for (const row &r : rows) {
        snprintf(s.gpu_uuid, sizeof s.gpu_uuid, "%s", r.uuid);
        s.gpu_index = r.index;
        const vk_adapter_info *a = effective_adapter(p, s);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->name, r.want) << r.uuid << " " << r.index;
    }
    list[0].usable = list[1].usable = 0;
    const gpu_probe_state none = probe();
    EXPECT_EQ(effective_adapter(none, s), nullptr);
}

// With no dedicated adapter, integrated is chosen over the CPU one even though the CPU adapter is
// listed first.
TEST_F(AdapterTest, IntegratedIsPreferredOverOtherKinds)
{
    list.push_back(adapter(0, VK_PHYSICAL_DEVICE_TYPE_CPU, 0x10005, 3, true, "aa", "llvmpipe"));
    list.push_back(adapter(1, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0x8086, 3, true, "bb", "Intel iGPU"));
    EXPECT_STREQ(effective_adapter(probe(), s)->name, "Intel iGPU");
}

// The preview names a chosen adapter even when it cannot be used (cc is llvmpipe) and says
// Automatic when nothing is chosen. It shows Unavailable adapter for a UUID not in the list and
// Legacy GPU index for an index past its end.
TEST_F(AdapterTest, PreviewAndLabels)
{
    add_integrated_then_discrete();
    list.push_back(adapter(2, VK_PHYSICAL_DEVICE_TYPE_CPU, 0x10005, 0, false, "cc", "llvmpipe"));
    const gpu_probe_state p = probe();
    struct row {
        const char *uuid;
        int32_t index;
        const char *want;
    } rows[] = {
        {"", -1, "Automatic"}, {"bb", -1, "NVIDIA RTX"}, {"cc", -1, "llvmpipe"}, {"", 2, "llvmpipe"},
        {"dead", -1, "Unavailable adapter"}, {"", 7, "Legacy GPU index"},
    };
    for (const row &r : rows) {
        snprintf(s.gpu_uuid, sizeof s.gpu_uuid, "%s", r.uuid);
        s.gpu_index = r.index;
        EXPECT_EQ(graphics_adapter_preview(p, s), r.want) << r.uuid << " " << r.index;
    }
    // Labels add the adapter's kind and, for an unusable one, [incompatible]. launcher_lang 0
    // switches the words to Spanish.
    EXPECT_EQ(graphics_adapter_label(list[0]), "Intel iGPU (integrated)");
    EXPECT_EQ(graphics_adapter_label(list[1]), "NVIDIA RTX (dedicated)");
    EXPECT_EQ(graphics_adapter_label(list[2]), "llvmpipe (Vulkan) [incompatible]");
    s.launcher_lang = 0;
    EXPECT_EQ(graphics_adapter_label(list[1]), "NVIDIA RTX (dedicada)");
}

// The rows read the route mask as bit 0 for 12, bit 1 for 13 and bit 2 for 14, capped by the
// instance version. Asking 0 takes the highest allowed route, and an allowed lower route is kept.
// A route that is not allowed falls to the highest allowed one: mask 3 under 1.4 asking 14 gives
// 13. No allowed route, as with mask 6 under 1.2 or anything under 1.0, gives 0.
TEST_F(AdapterTest, RouteChoiceAndItems)
{
    const uint32_t v14 = VK_MAKE_API_VERSION(0, 1, 4, 0), v13 = VK_MAKE_API_VERSION(0, 1, 3, 0),
                   v12 = VK_MAKE_API_VERSION(0, 1, 2, 0), v10 = VK_MAKE_API_VERSION(0, 1, 0, 0);
    vk_adapter_info a = adapter(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x1002, 3, true, "aa", "GPU");
    struct row {
        uint32_t instance, routes, asked, want;
    } rows[] = {
        {v14, 3, 14, 13}, {v14, 7, 0, 14}, {v14, 7, 12, 12}, {v13, 7, 14, 13}, {v13, 1, 13, 12},
        {v12, 7, 0, 12},  {v12, 6, 0, 0},  {v10, 7, 12, 0},  {v14, 0, 0, 0},
    };
    for (const row &r : rows) {
        a.routes = r.routes;
        EXPECT_EQ(effective_route(r.instance, &a, r.asked), r.want) << r.instance << " " << r.routes << " " << r.asked;
    }
    EXPECT_EQ(effective_route(v14, nullptr, 13), 0u);
    a.routes = 3;
    // An allowed route must be in both the mask and the instance version, on a usable, non-null
    // adapter.
    EXPECT_TRUE(graphics_route_allowed(v14, &a, 13));
    EXPECT_FALSE(graphics_route_allowed(v14, &a, 14));
    a.routes = 7;
    EXPECT_FALSE(graphics_route_allowed(v13, &a, 14));
    EXPECT_TRUE(graphics_route_allowed(v13, &a, 12));
    a.usable = 0;
    EXPECT_FALSE(graphics_route_allowed(v14, &a, 12));
    EXPECT_FALSE(graphics_route_allowed(v14, nullptr, 12));
}

// dlss_files_present stays false until all four files exist, checked after each write.
// dlss_offered then needs the files, a PIN_TRUSTED verdict, an NVIDIA (0x10DE) adapter and a
// suitable route. Route 14 is accepted and route 12 is not.
TEST_F(AdapterTest, DlssNeedsFilesAPinnedLoaderNvidiaAndRoute13)
{
    const char *const files[] = {"build/sl.interposer.so", "build/sl.common.so", "build/sl.dlss.so",
                                 "build/nvngx_dlss.so"};
    EXPECT_FALSE(dlss_files_present());
    ASSERT_EQ(mkdir(root.file("build").c_str(), 0755), 0);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_FALSE(dlss_files_present()) << i;
        ASSERT_TRUE(tavo_test::write_file(root.file(files[i]), "x"));
    }
    EXPECT_TRUE(dlss_files_present());
    vk_adapter_info nv = adapter(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x10DE, 7, true, "aa", "RTX");
    vk_adapter_info amd = adapter(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x1002, 7, true, "bb", "Radeon");
    const uint32_t v14 = VK_MAKE_API_VERSION(0, 1, 4, 0);
    EXPECT_TRUE(dlss_offered(true, PIN_TRUSTED, &nv, effective_route(v14, &nv, 0)));
    EXPECT_FALSE(dlss_offered(true, PIN_TRUSTED, &nv, effective_route(v14, &nv, 12)));
    EXPECT_FALSE(dlss_offered(false, PIN_TRUSTED, &nv, 14));
    EXPECT_FALSE(dlss_offered(true, PIN_TRUSTED, &amd, 14));
    EXPECT_FALSE(dlss_offered(true, PIN_TRUSTED, nullptr, 14));
    for (pin_verdict v : {PIN_NO_LIBRARY, PIN_LIBRARY_UNSAFE, PIN_NO_PIN_FILE, PIN_PIN_FILE_UNSAFE, PIN_NOT_LISTED})
        EXPECT_FALSE(dlss_offered(true, v, &nv, 14)) << v;
}

// Runs the system sha256sum and keeps the first 64 characters, the hex digest that comes before
// the file name. The pin files below are written as that digest and a newline.
std::string sha256sum(const std::string &path)
{
    const tavo_test::RunResult r = tavo_test::run({"/usr/bin/sha256sum", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, 64);
}

// The loader in the package's build folder as the runtime would judge it,
// asked again as the files change, and the line that says why.
TEST_F(GraphicsTest, DlssLoaderAsTheRuntimeJudgesIt)
{
    ASSERT_EQ(mkdir(root.file("build").c_str(), 0755), 0);
    const std::string loader = root.file("build/sl.interposer.so"), pins = root.file("build/sl.interposer.pins");
    // Steps run in order, each building on the files the earlier ones left. The sequence is no
    // loader, a loader without pins, its digest pinned, the loader rewritten so the digest no
    // longer matches, pinned again, then the pin file made writable by group and others.
    struct Step {
        const char *what;
        std::function<void()> change;
        pin_verdict want;
        const char *note;
    } steps[] = {
        {"no loader", [] {}, PIN_NO_LIBRARY, "DLSS: official NVIDIA runtime not installed."},
        {"no pin file", [&] { ASSERT_TRUE(tavo_test::write_file(loader, "a loader")); }, PIN_NO_PIN_FILE,
         "DLSS: no pin file (build/sl.interposer.pins) vouches for the NVIDIA runtime."},
        {"pinned", [&] { ASSERT_TRUE(tavo_test::write_file(pins, sha256sum(loader) + "\n")); }, PIN_TRUSTED, nullptr},
        {"the loader replaced", [&] { ASSERT_TRUE(tavo_test::write_file(loader, "another loader")); }, PIN_NOT_LISTED,
         "DLSS: build/sl.interposer.so is not the runtime pinned in build/sl.interposer.pins."},
        {"pinned again", [&] { ASSERT_TRUE(tavo_test::write_file(pins, sha256sum(loader) + "\n")); }, PIN_TRUSTED,
         nullptr},
        {"a pin file others may write", [&] { ASSERT_EQ(chmod(pins.c_str(), 0666), 0); }, PIN_PIN_FILE_UNSAFE,
         "DLSS: build/sl.interposer.so and build/sl.interposer.pins must be regular files only their owner may "
         "write."},
    };
    for (const Step &st : steps) {
        // Names the step in any failure, since all steps share the same checks.
        SCOPED_TRACE(st.what);
        st.change();
        const pin_verdict v = dlss_loader_verdict();
        EXPECT_EQ(v, st.want);
        // A trusted verdict gives no note (null); each other verdict here gives its own sentence.
        const char *note = dlss_files_note(true, v);
        EXPECT_EQ(note ? std::string(note) : "<none>", st.note ? st.note : "<none>");
    }
    // With the files absent, the note says the runtime is not installed even for a trusted
    // verdict. With launcher_lang 0 the notes are in Spanish.
    EXPECT_STREQ(dlss_files_note(false, PIN_TRUSTED), "DLSS: official NVIDIA runtime not installed.");
    s.launcher_lang = 0;
    EXPECT_STREQ(dlss_files_note(true, PIN_NOT_LISTED),
                 "DLSS: build/sl.interposer.so no es el runtime fijado en build/sl.interposer.pins.");
}

TEST_F(GraphicsTest, Fsr3WhereTheRuntimeFindsItsLibrary)
{
    tavo_test::TempDir elsewhere, empty;
    auto library_path = [](const char *value) {
        // Every entry starting LD_LIBRARY_PATH= is erased first (rfind at 0 is a prefix test).
        // launcher_env_set then leaves exactly one such entry, or none when value is null.
        std::erase_if(g_launcher.start_env, [](const std::string &e) { return e.rfind("LD_LIBRARY_PATH=", 0) == 0; });
        if (value) launcher_env_set(g_launcher.start_env, "LD_LIBRARY_PATH", value);
    };
    library_path(nullptr);
    EXPECT_FALSE(ffx_library_present());
    ASSERT_EQ(mkdir(root.file("build").c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(root.file("build/amd_fidelityfx_vk.so"), "x"));
    EXPECT_TRUE(ffx_library_present()) << "beside the runtime";
    ASSERT_EQ(unlink(root.file("build/amd_fidelityfx_vk.so").c_str()), 0);
    ASSERT_TRUE(tavo_test::write_file(elsewhere.file("amd_fidelityfx_vk.so"), "x"));
    EXPECT_FALSE(ffx_library_present());
    library_path(elsewhere.path.c_str());
    EXPECT_TRUE(ffx_library_present()) << "on the library path";
    // The path the runtime is given: a row of tavo_env.ini over the
    // launcher's environment.
    ASSERT_TRUE(tavo_test::write_file(root.file("tavo_env.ini"), "LD_LIBRARY_PATH = " + empty.path + "\n"));
    load_env_file();
    // start_env still names elsewhere here, yet the row naming an empty folder decides, so the
    // library is not found.
    EXPECT_FALSE(ffx_library_present()) << "a row naming another folder";
    library_path(nullptr);
    ASSERT_TRUE(tavo_test::write_file(root.file("tavo_env.ini"), "LD_LIBRARY_PATH = " + elsewhere.path + "\n"));
    load_env_file();
    EXPECT_TRUE(ffx_library_present()) << "on the library path of a row";
}

// ---- the page drawn without a window ----

struct item {
    // One widget as ImGui's item hooks report it: id, rect, flags and id seed from on_add, and the
    // label from on_info when the widget gives one.
    ImGuiID id = 0, seed = 0;
    ImRect rect;
    ImGuiItemFlags flags = 0;
    std::string label;
};

// The Graphics page in an ImGui context of its own, its widgets seen
// through ImGui's item hooks, with a made-up adapter list in place of the
// probe.
struct PageTest : AdapterTest {
    // A member, so each test has a context of its own, set up by the constructor for frames with
    // no window behind them.
    ImGuiContext *ctx = ImGui::CreateContext();
    std::vector<item> items;
    PageTest()
    {
        ImGuiIO &io = ImGui::GetIO();
        // The display is 4000 high, and frame() sizes the window to it, which gives the whole page
        // room. click_at near its bottom-right corner lands away from every widget.
        io.DisplaySize = ImVec2(1280, 4000);
        io.IniFilename = nullptr;
        unsigned char *pixels;
        int w, h;
        // Building the font atlas is what this call is for; NewFrame needs the atlas built. The
        // pixels are never used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // With TestEngineHookItems set, ImGui reports each item through the hooks, which
        // g_imgui_item_hooks routes to on_add and on_info with this fixture as user.
        ctx->TestEngineHookItems = true;
        g_imgui_item_hooks = {on_add, on_info, this};
        add_integrated_then_discrete();
        // The page reads adapters from g_gpu_probe, pointed here into list. The destructor resets
        // it, so no later test sees a pointer into this fixture's freed vector.
        g_gpu_probe.list = list.data();
        g_gpu_probe.count = (uint32_t)list.size();
        g_gpu_probe.probed = 1;
        EXPECT_EQ(mkdir(root.file("build").c_str(), 0755), 0);
        // Removed from the process environment, so no inherited library folder reaches the cases
        // below.
        unsetenv("LD_LIBRARY_PATH");
    }
    ~PageTest() override
    {
        // Hooks are cleared before the context goes, so nothing reports into a fixture being
        // destroyed.
        g_imgui_item_hooks = {};
        ImGui::DestroyContext(ctx);
        g_gpu_probe = gpu_probe_state{};
    }
    static void on_add(void *user, ImGuiID id, const ImRect &rect, const ImRect &, ImGuiID seed, ImGuiItemFlags flags)
    {
        item it;
        it.id = id, it.seed = seed, it.rect = rect, it.flags = flags;
        static_cast<PageTest *>(user)->items.push_back(it);
    }
    static void on_info(void *user, ImGuiID id, const char *label, ImGuiItemStatusFlags)
    {
        std::vector<item> &all = static_cast<PageTest *>(user)->items;
        // Searched from the newest item, so the label reaches the widget just added with that id.
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->id == id) {
                it->label = label ? label : "";
                return;
            }
    }
    void frame()
    {
        // Items are cleared so that find sees only this frame's widgets. The page is drawn in one
        // window at the origin that fills the display.
        items.clear();
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("page");
        graphics_page();
        ImGui::End();
        ImGui::Render();
    }
    // By its label, or by its id where the widget reports none (combos).
    const item *find(const std::string &label)
    {
        // Combos give no label, so a label also matches an item when hashing it with the item's
        // seed gives the item's id, the way ImGui derives ids.
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->label == label || (it->label.empty() && ImHashStr(label.c_str(), 0, it->seed) == it->id)) return &*it;
        return nullptr;
    }
    void click(const std::string &label)
    {
        const item *it = find(label);
        ASSERT_NE(it, nullptr) << label;
        click_at(it->rect.GetCenter());
    }
    void click_at(ImVec2 c)
    {
        // Move, press and release each get their own frame, so each is seen by a frame in turn.
        ImGuiIO &io = ImGui::GetIO();
        io.AddMousePosEvent(c.x, c.y);
        frame();
        io.AddMouseButtonEvent(0, true);
        frame();
        io.AddMouseButtonEvent(0, false);
        frame();
        frame();   // a popup settles its place in its second frame
    }
    // Whether each widget is enabled, in the order asked; absent ones fail.
    std::vector<bool> enabled(const std::vector<std::string> &labels)
    {
        std::vector<bool> out;
        for (const std::string &l : labels) {
            const item *it = find(l);
            EXPECT_NE(it, nullptr) << l;
            // A missing widget counts as not enabled, as well as failing the check above.
            out.push_back(it && !(it->flags & ImGuiItemFlags_Disabled));
        }
        return out;
    }
};

// Offered only what the runtime would load: DLSS with its four files and
// its loader pinned (on the NVIDIA adapter), FSR 3.1 and frame generation
// with AMD's library beside the runtime.
TEST_F(PageTest, UpscalersOfferedWhereTheRuntimeLoadsThem)
{
    // Upscaler index 2 with automatic off is a fixed choice (runtime 3). Cases are cumulative:
    // nothing, then AMD's library, then the four DLSS files, then the loader pinned. The files
    // alone leave DLSS off because the loader has no pin file; the digest enables it on the NVIDIA
    // adapter, the automatic choice.
    s.upscaler = 2;
    s.upscaler_auto = 0;
    const std::vector<std::string> labels = {"AMD FSR 3.1 (temporal, any GPU)", "NVIDIA DLSS (temporal, RTX GPU)",
                                             "Frame generation (FSR 3)", "Frame generation in cutscenes only"};
    const std::string loader = root.file("build/sl.interposer.so");
    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<bool> want;
    } cases[] = {
        {"nothing installed", [] {}, {false, false, false, false}},
        {"AMD's library", [&] { ASSERT_TRUE(tavo_test::write_file(root.file("build/amd_fidelityfx_vk.so"), "x")); },
         {true, false, true, true}},
        {"the DLSS files without a pin",
         [&] {
             // Each of the four DLSS files holds "x", so the later pin is the digest of that
             // content.
             for (const char *f : {"build/sl.interposer.so", "build/sl.common.so", "build/sl.dlss.so",
                                   "build/nvngx_dlss.so"})
                 ASSERT_TRUE(tavo_test::write_file(root.file(f), "x"));
         },
         {true, false, true, true}},
        {"the loader pinned",
         [&] { ASSERT_TRUE(tavo_test::write_file(root.file("build/sl.interposer.pins"), sha256sum(loader) + "\n")); },
         {true, true, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // A frame is drawn first so the combo exists for find. The combo is then opened, its
        // entries read, and the far corner clicked to close it before the next case.
        frame();
        click("Upscaling / anti-aliasing");
        EXPECT_EQ(enabled(labels), c.want);
        click_at(ImVec2(1270, 3990));   // away from the list: it closes
    }
}

} // namespace
