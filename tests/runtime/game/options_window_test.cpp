// The options window driven as a person drives it: SDL events through
// menu_handle_event, widgets found through ImGui's item hooks, texts through
// the glyphs drawn, on lavapipe with validation. Presets and Custom, the
// frame-rate targets, the dynamic height clamps, the grass distance with a
// free scale, frame generation with the 30 fps cutscene mode, both languages
// and the pair table, synthetic adapters and their routes, the volume, values
// outside a combo's items, Apply (foreign lines kept; a file that cannot be
// replaced keeps the old one and says so), the narrow layout, and Exit
// within and after two seconds in a process of its own.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/services/input.h"
#include "tests/runtime/game/menu_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

using menukit::choose;
using menukit::click;
using menukit::find;
using menukit::frame;
using menukit::shows;

// Fixture for the window tests. Every test starts from default settings, its own ini file, the
// clock handed back to SDL, the menu open after one frame, and the body scrolled to its top.
// TearDown closes the menu and fails the test on any validation message.
class OptionsWindow : public testing::Test {
protected:
    void SetUp() override
    {
        settings_reset_defaults();
        // Apply writes to whatever TAVO_INI names, so each test saves into a file in its own
        // temporary directory.
        setenv("TAVO_INI", ini().c_str(), 1);
        // 0 returns the menu's clock to SDL, undoing a fixed time that an earlier test (the budget
        // or Exit tests) left behind.
        menukit::clock_at_ms(0);
        menu_test_open();
        // reveal below needs the widgets of a drawn frame, so a frame that fails to begin ends
        // SetUp here.
        ASSERT_TRUE(frame());
        // The body keeps its scroll position between tests: back to the top.
        ASSERT_NE(menukit::reveal("Quality preset"), nullptr);
    }
    void TearDown() override
    {
        menu_close();
        // The result is ignored here: teardown also runs after a test whose frames failed.
        frame();
        unsetenv("TAVO_INI");
        renderer_sync();
        // Last step, after the renderer is synced, so a message from this test's frames fails this
        // test.
        vkt::expect_validation_clean();
    }
    std::string ini() const { return dir.file("tavo.ini"); }
    // The directory lives as long as the fixture, so the ini path stays valid until TearDown has
    // unset TAVO_INI.
    tavo_test::TempDir dir;
};

// What choosing one preset item should leave in the settings. max_h is signed and min_h unsigned,
// as their fields are compared.
struct preset_case {
    const char *item;
    uint32_t preset, resolution, min_h;
    int32_t max_h;
    uint8_t low_memory, upscaler_auto, effects_on;
};

TEST_F(OptionsWindow, PresetsSetTheirFieldsAndOnlyTheUsersEditsMakeCustom)
{
    const preset_case cases[] = {
        {"Performance", 1, SETTINGS_RES_DYNAMIC, 540, 720, 1, 0, 0},
        {"Potato", 2, SETTINGS_RES_DYNAMIC, 360, 540, 1, 0, 0},
        {"Balanced", 0, SETTINGS_RES_MATCH, 0, 0, 0, 1, 1},
    };
    // Each case first spoils five fields that every preset resets: antialias 1, quality 4,
    // frame_gen 1, effects_off 5 and cutscenes 2. Afterwards they must read 0, 1, 0, 0 and 1,
    // whichever preset was chosen.
    for (const preset_case &c : cases) {
        SCOPED_TRACE(c.item);
        settings_block &s = g_settings;
        s.cutscenes = 2;
        s.frame_gen = 1;
        s.effects_off = 5;
        s.antialias = 1;
        s.upscale_quality = 4;
        ASSERT_TRUE(choose("Quality preset", c.item));
        EXPECT_EQ(s.gpu_preset, c.preset);
        EXPECT_EQ(s.resolution, c.resolution);
        EXPECT_EQ(s.dynamic_min_height, c.min_h);
        EXPECT_EQ(s.dynamic_max_height, c.max_h);
        EXPECT_EQ(s.low_memory, c.low_memory);
        EXPECT_EQ(s.upscaler, (uint32_t)SETTINGS_UPSCALER_FSR1);
        EXPECT_EQ(s.upscaler_auto, c.upscaler_auto);
        EXPECT_EQ(s.depth_of_field, c.effects_on ? 0 : 1); // stored inverted
        EXPECT_EQ(s.game_blur, c.effects_on);
        EXPECT_EQ(s.antialias, 0);
        EXPECT_EQ(s.upscale_quality, 1u);
        EXPECT_EQ(s.frame_gen, 0);
        EXPECT_EQ(s.effects_off, 0u);
        EXPECT_EQ(s.cutscenes, 1);
        frame();
        EXPECT_EQ(s.gpu_preset, c.preset) << "the preset's own changes are no edits";
    }
    // After a save, the SMAA checkbox is an edit by the user. It moves the preset to 3 (Custom)
    // and takes down the "Saved" notice.
    ASSERT_TRUE(click("Apply"));
    EXPECT_TRUE(shows("Saved to tavo.ini"));
    ASSERT_TRUE(click("SMAA anti-aliasing"));
    EXPECT_EQ(g_settings.antialias, 1);
    EXPECT_EQ(g_settings.gpu_preset, 3u);
    EXPECT_FALSE(shows("Saved to tavo.ini"));
}

// None of these edits changes the preset, even after one more frame. Shadows Off stores 1, the
// LOD's High stores 2, and grass Ultra stores level 4 with a foliage scale of 3.0. The FPS counter
// starts on, so the click clears it.
TEST_F(OptionsWindow, GraphicsOptionsGrassAndTheCounterKeepThePreset)
{
    ASSERT_TRUE(choose("Shadows", "Off"));
    EXPECT_EQ(g_settings.graphics[SETTINGS_GFX_SHADOWS], 1u);
    ASSERT_TRUE(choose("Tree / rock LOD (restart)", "High (1.5x)"));
    EXPECT_EQ(g_settings.graphics[SETTINGS_GFX_PROP_LOD], 2u);
    ASSERT_TRUE(choose("Grass distance", "Ultra (3x)"));
    EXPECT_EQ(g_settings.grass_lod, 4u);
    EXPECT_FLOAT_EQ(tavo_foliage_requested_scale(), 3.0f);
    ASSERT_TRUE(click("On-screen FPS counter"));
    EXPECT_EQ(g_settings.fps_overlay, 0);
    frame();
    EXPECT_EQ(g_settings.gpu_preset, 0u);
}

TEST_F(OptionsWindow, FrameGenerationIsTheThirtyFgCutsceneModeAlready)
{
    // Only the cutscene mode differs. With 2 already set, enabling frame generation keeps preset
    // 0. With 1 it becomes 3, because enabling it then counts as an edit.
    const struct {
        int32_t cutscenes;
        uint32_t preset_after;
    } cases[] = {{2, 0}, {1, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cutscenes);
        g_settings.gpu_preset = 0;
        g_settings.upscaler = SETTINGS_UPSCALER_FSR3;
        g_settings.upscaler_auto = 0;
        g_settings.frame_gen = 0;
        g_settings.cutscenes = c.cutscenes;
        // The directly written fields are seen in a frame of their own, so the click is the only
        // change made through the menu.
        frame();
        ASSERT_TRUE(click("Frame generation (FSR 3; the first time it is enabled: after a restart)"));
        EXPECT_EQ(g_settings.frame_gen, 1);
        EXPECT_EQ(g_settings.gpu_preset, c.preset_after);
    }
}

TEST_F(OptionsWindow, FrameRateTargets)
{
    // 90 is not one of the combo's targets, so the combo shows Advanced and the Advanced FPS combo
    // appears. The value itself is untouched until the user picks something.
    g_settings.fps = 90;
    frame();
    ASSERT_NE(find("Advanced FPS (restart)"), nullptr) << "90 is shown as Advanced";
    EXPECT_TRUE(shows("120"));
    frame();
    EXPECT_EQ(g_settings.fps, 90u) << "kept until an item is chosen";
    g_settings.fps = 144;
    // Choosing Advanced keeps a value that is already advanced (144), but turns a listed one (60)
    // into 120.
    ASSERT_TRUE(choose("Frame rate target", "Advanced"));
    EXPECT_EQ(g_settings.fps, 144u);
    g_settings.fps = 60;
    ASSERT_TRUE(choose("Frame rate target", "Advanced"));
    EXPECT_EQ(g_settings.fps, 120u);
    // The item's label carries a leading space, so the exact text is looked up.
    ASSERT_TRUE(choose("Advanced FPS (restart)", " 165"));
    EXPECT_EQ(g_settings.fps, 165u);
    // Maximum stores 0 (uncapped) and removes the Advanced FPS combo.
    ASSERT_TRUE(choose("Frame rate target", "Maximum - uncapped, may fluctuate"));
    EXPECT_EQ(g_settings.fps, 0u);
    EXPECT_EQ(find("Advanced FPS (restart)"), nullptr);
}

TEST_F(OptionsWindow, DynamicHeightsAreClampedAndMakeTheSettingsCustom)
{
    ASSERT_TRUE(choose("Internal resolution", "Dynamic (follows FPS target)"));
    EXPECT_EQ(g_settings.resolution, (uint32_t)SETTINGS_RES_DYNAMIC);
    ASSERT_TRUE(click("Dynamic resolution limits"));
    // The maximum is written directly, so the first case can show the minimum clamped to it.
    g_settings.dynamic_max_height = 540;
    // Traced: typing 600 as the minimum with a maximum of 540 stores 540. Typing 5000 as the
    // maximum stores 4320 and leaves the minimum at 540. Typing -5 as the minimum stores 0. Each
    // edit moves the preset from 0 to 3.
    const struct {
        const char *field, *typed;
        uint32_t min_h;
        int32_t max_h;
    } cases[] = {
        {"Minimum height (0: auto)", "600", 540, 540},
        {"Maximum height (0: output)", "5000", 540, 4320},
        {"Minimum height (0: auto)", "-5", 0, 4320},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // Reset before each case, so each typed value proves on its own that it makes the settings
        // Custom.
        g_settings.gpu_preset = 0;
        frame();
        ASSERT_TRUE(click(c.field));
        menukit::type(c.typed);
        menukit::press(SDL_SCANCODE_RETURN);
        EXPECT_EQ(g_settings.dynamic_min_height, c.min_h);
        EXPECT_EQ(g_settings.dynamic_max_height, c.max_h);
        EXPECT_EQ(g_settings.gpu_preset, 3u);
    }
    // The range line reflects the final 0 and 4320.
    EXPECT_TRUE(shows("Internal range: 0-4320p (capped by output)"));
}

// A free grass scale comes from the environment, read when the settings are.
TEST_F(OptionsWindow, AFreeGrassScaleShowsAsCustomUntilALevelIsChosen)
{
    // The parent reruns only this test in a child process with TAVO_GRASS_DISTANCE set to 2.5. It
    // passes only when the child exits with 0 and gtest reports one test passed. The lines below
    // run in the child.
    if (!vkt::is_child()) {
        const auto r = vkt::run_self("OptionsWindow.AFreeGrassScaleShowsAsCustomUntilALevelIsChosen",
                                     {{"TAVO_GRASS_DISTANCE", "2.5"}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        return;
    }
    tavo_foliage_configure(g_settings.grass_lod);
    ASSERT_NE(menukit::reveal("Grass distance"), nullptr);
    EXPECT_TRUE(shows("Custom (2.50x)"));
    g_settings.launcher_lang = 0; // a window of its own (its title differs)
    ASSERT_NE(menukit::reveal("Distancia de la hierba"), nullptr);
    EXPECT_TRUE(shows("Personalizada (2.50x)"));
    g_settings.launcher_lang = 1;
    frame();
    // Choosing a level replaces the free scale: High stores level 2 and a requested scale of 1.7.
    ASSERT_TRUE(choose("Grass distance", "High (1.7x)"));
    EXPECT_EQ(g_settings.grass_lod, 2u);
    EXPECT_FLOAT_EQ(tavo_foliage_requested_scale(), 1.7f);
    frame(); // the preview stood before the choice in the frame that made it
    EXPECT_FALSE(shows("Custom (2.50x)"));
    EXPECT_TRUE(shows("High (1.7x)"));
}

TEST_F(OptionsWindow, LanguagesAndThePairTable)
{
    // Inline texts follow "not 0 is English"; looked-up texts change only
    // for 1 (English) and keep their Spanish text without a partner.
    const struct {
        int32_t lang;
        const char *inline_text, *looked_up, *apply, *back;
    } cases[] = {
        {0, "Perfil de calidad", "Pantalla completa", "Aplicar", "Volver al juego"},
        {1, "Quality preset", "Fullscreen", "Apply", "Back to the game"},
        {2, "Quality preset", "Pantalla completa", "Apply", "Volver al juego"},
    };
    // Two frames per language before looking up the four texts. The inline label, the looked-up
    // label, Apply and the back button each check one path of the rule above.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lang);
        g_settings.launcher_lang = c.lang;
        frame();
        frame(); // the title names the window: a new one settles
        EXPECT_NE(find(c.inline_text), nullptr);
        EXPECT_NE(find(c.looked_up), nullptr);
        EXPECT_NE(find(c.apply), nullptr);
        EXPECT_NE(find(c.back), nullptr);
    }
    g_settings.launcher_lang = 1;
    // A paired string is translated for language 1. The heap line has no partner, so even in
    // English it comes back unchanged.
    EXPECT_STREQ(menu_tr("Guardado en tavo.ini"), "Saved to tavo.ini");
    EXPECT_STREQ(menu_tr("Heap %u: presupuesto no disponible | Pellum: %.0f MiB"),
                 "Heap %u: presupuesto no disponible | Pellum: %.0f MiB");
    g_settings.launcher_lang = 0;
    // With language 0, the Spanish source is returned as it is.
    EXPECT_STREQ(menu_tr("Guardado en tavo.ini"), "Guardado en tavo.ini");
}

// Builds a fake adapter. Its uuid is 32 copies of one character, so a test can name it by that
// string. Its status text depends on whether it is usable. snprintf cuts an over-long name to the
// field's size.
vk_adapter_info adapter(uint32_t index, const char *name, uint32_t type, uint32_t routes, bool usable, char uuid_digit)
{
    vk_adapter_info a{};
    std::memset(a.uuid, uuid_digit, 32);
    std::snprintf(a.name, sizeof a.name, "%s", name);
    std::snprintf(a.status, sizeof a.status, "%s", usable ? "Vulkan 1.3 core" : "Vulkan 1.2 or newer required");
    a.index = index;
    a.type = type;
    a.routes = routes;
    a.usable = usable;
    return a;
}

// Swaps the global adapter list for three fakes and opens the GPU tab. g_vk_adapters points into
// the fake member's storage, so TearDown puts the saved list back before the fixture and its
// vector are destroyed.
class OptionsGpuTab : public OptionsWindow {
protected:
    void SetUp() override
    {
        OptionsWindow::SetUp();
        // The real list and count are saved here, before the fakes replace them.
        saved_list = g_vk_adapters;
        saved_count = g_vk_adapter_count;
        fake = {adapter(0, "Fake iGPU", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_ROUTE_BIT_12 | VK_ROUTE_BIT_13, true, 'a'),
                adapter(1, "Fake dGPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_ROUTE_BIT_12, true, 'b'),
                adapter(2, "Old GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0, false, 'c')};
        g_vk_adapters = fake.data();
        g_vk_adapter_count = (uint32_t)fake.size();
        ASSERT_TRUE(click("GPU / Vulkan"));
    }
    void TearDown() override
    {
        // Returns the body to the Graphics tab, where the next test's SetUp looks for Quality
        // preset.
        click("Graphics");
        g_vk_adapters = saved_list;
        g_vk_adapter_count = saved_count;
        OptionsWindow::TearDown();
    }
    // Opens the route combo and answers which entries are enabled.
    std::vector<bool> routes_enabled()
    {
        std::vector<bool> out;
        // Empty when the route combo cannot be clicked, so the comparison against three values
        // fails visibly.
        if (!click("Vulkan route (restart)")) return out;
        // One more frame so the open popup's entries are among the recorded widgets.
        frame();
        for (const char *e : {"Vulkan 1.2 (KHR)", "Vulkan 1.3", "Vulkan 1.4"}) {
            const menukit::widget *w = find(e);
            // A missing entry counts as disabled, the same as one drawn disabled.
            out.push_back(w && !w->disabled());
        }
        return out;
    }
    std::vector<vk_adapter_info> fake;
    vk_adapter_info *saved_list = nullptr;
    uint32_t saved_count = 0;
};

TEST_F(OptionsGpuTab, TheActiveAdapterItsMemoryAndTheDlssStatus)
{
    EXPECT_TRUE(shows("Unknown | vendor 0x10005"));
    EXPECT_TRUE(shows((std::string("DLSS: ") + dlss_status()).c_str()));
    // lavapipe's one heap is device-local but host-visible: shared memory.
    ASSERT_EQ(g_vk.mem_props.memoryHeapCount, 1u);
    char line[128];
    std::snprintf(line, sizeof line, "Shared / non-local memory: %.0f MiB",
                  (double)g_vk.mem_props.memoryHeaps[0].size / 1048576.0);
    EXPECT_TRUE(shows(line)) << line;
    EXPECT_TRUE(shows("Reported local memory: 0 MiB"));
}

// The line the budget section shows for heap 0 with the allocator's figures now.
std::string budget_line()
{
    // Gives the same text as the budget section for heap 0. It uses the allocator's current usage,
    // budget and block bytes, each divided by 1048576 into MiB.
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(g_vk.vma, b);
    char line[160];
    std::snprintf(line, sizeof line, "Heap 0 (local): %.0f / %.0f MiB | Pellum: %.0f MiB", b[0].usage / 1048576.0,
                  b[0].budget / 1048576.0, b[0].statistics.blockBytes / 1048576.0);
    return line;
}

TEST_F(OptionsGpuTab, TheAllocatorsBudgetsAreAskedForAtMostEveryHalfSecond)
{
    // At a fixed 100000 ms, the two frames make the menu query the budgets and show them.
    menukit::clock_at_ms(100000);
    frame();
    frame();
    const std::string before = budget_line();
    EXPECT_TRUE(shows(before)) << before;
    // Large enough for a block of its own (the line counts the blocks).
    vkt::buffer extra = vkt::make_buffer(160u << 20);
    const std::string after = budget_line();
    ASSERT_NE(after, before);
    // 499 ms after the query the old line still shows. At exactly 500 ms the new figures appear,
    // so the half-second bound includes its end.
    menukit::clock_at_ms(100499);
    frame();
    EXPECT_TRUE(shows(before)) << "asked again within half a second";
    menukit::clock_at_ms(100500);
    frame();
    EXPECT_TRUE(shows(after)) << after;
    // The buffer is released here, after the last frame that reads the budgets.
    vkt::free_buffer(extra);
}

TEST_F(OptionsGpuTab, RouteEntriesFollowTheAdapterTheNextStartTakes)
{
    // Automatic: the discrete adapter, which has the 1.2 route only (and the
    // instance here is 1.3, so 1.4 is never open).
    EXPECT_EQ(routes_enabled(), (std::vector<bool>{true, false, false}));
    // click succeeds because the entry exists. The value staying 0 shows the disabled entry did
    // nothing.
    ASSERT_TRUE(click("Vulkan 1.3")); // disabled: nothing happens
    EXPECT_EQ(g_settings.vulkan_api, 0u);
    ASSERT_TRUE(click("Vulkan 1.2 (KHR)"));
    EXPECT_EQ(g_settings.vulkan_api, 12u);

    // Choosing by name stores that adapter's uuid (32 'a') and clears the legacy index to -1. That
    // adapter offers routes 1.2 and 1.3.
    ASSERT_TRUE(choose("Graphics adapter", "Fake iGPU (integrated)"));
    EXPECT_STREQ(g_settings.gpu_uuid, std::string(32, 'a').c_str());
    EXPECT_EQ(g_settings.gpu_index, -1);
    EXPECT_EQ(routes_enabled(), (std::vector<bool>{true, true, false}));
    ASSERT_TRUE(click("Vulkan 1.3"));
    EXPECT_EQ(g_settings.vulkan_api, 13u);

    ASSERT_TRUE(click("Graphics adapter"));
    frame();
    // An unusable adapter is listed with "[incompatible]" and cannot be chosen.
    const menukit::widget *old = find("Old GPU (dedicated) [incompatible]");
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->disabled());
    // Automatic clears the stored uuid.
    ASSERT_TRUE(click("Automatic"));
    EXPECT_EQ(g_settings.gpu_uuid[0], '\0');

    // With no adapters at all, every route entry is disabled. Automatic (recommended) still sets
    // the route back to 0.
    g_vk_adapter_count = 0;
    EXPECT_EQ(routes_enabled(), (std::vector<bool>{false, false, false}));
    ASSERT_TRUE(click("Automatic (recommended)"));
    EXPECT_EQ(g_settings.vulkan_api, 0u);
}

TEST_F(OptionsGpuTab, AdapterPreviews)
{
    const struct {
        const char *uuid;
        int32_t index;
        const char *preview;
    } cases[] = {
        {"", -1, "Automatic"},
        {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", -1, "Fake dGPU"},
        {"ffffffffffffffffffffffffffffffff", -1, "Unavailable adapter"},
        {"", 0, "Fake iGPU"},
        {"", 7, "Legacy GPU index"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preview);
        // snprintf keeps the copy within gpu_uuid's size and always ends it with a terminator.
        std::snprintf(g_settings.gpu_uuid, sizeof g_settings.gpu_uuid, "%s", c.uuid);
        g_settings.gpu_index = c.index;
        frame();
        EXPECT_TRUE(shows(c.preview));
    }
}

TEST_F(OptionsWindow, DlssCannotBeChosenAndItsEntryTellsWhy)
{
    ASSERT_TRUE(click("Upscaling / anti-aliasing"));
    frame();
    const menukit::widget *dlss = find("NVIDIA DLSS (temporal, RTX)");
    ASSERT_NE(dlss, nullptr);
    EXPECT_TRUE(dlss->disabled());
    // Hovering the disabled entry brings up a tooltip that carries dlss_status's text.
    const ImVec2 c = dlss->rect.GetCenter();
    menukit::send(menukit::motion(c.x, c.y));
    frame();
    frame(); // a tooltip measures itself in its first frame
    EXPECT_TRUE(shows(dlss_status()));
    // The click finds the disabled entry but leaves the upscaler unchanged. FSR 3.1 is then stored
    // and clears the automatic choice.
    ASSERT_TRUE(click("NVIDIA DLSS (temporal, RTX)"));
    EXPECT_NE(g_settings.upscaler, (uint32_t)SETTINGS_UPSCALER_DLSS);
    ASSERT_TRUE(click("AMD FSR 3.1 (temporal)"));
    EXPECT_EQ(g_settings.upscaler, (uint32_t)SETTINGS_UPSCALER_FSR3);
    EXPECT_EQ(g_settings.upscaler_auto, 0);
}

TEST_F(OptionsWindow, VolumeSliderStoresHundredths)
{
    ASSERT_TRUE(click("Audio"));
    const menukit::widget *w = find("Volume");
    ASSERT_NE(w, nullptr);
    // Where ImGui's integer slider puts 150 of 0 to 200.
    const ImGuiStyle &st = ImGui::GetStyle();
    // The slider runs 0 to 200, so 201 steps share the span inside a 2-pixel pad. The grab is
    // span/201 wide, but no smaller than GrabMinSize and no wider than the span. 150 sits at 0.75
    // of the travel (span - grab), measured from the grab's centre.
    const float pad = 2.0f, span = w->rect.GetWidth() - 2 * pad;
    const float grab = std::min(std::max(span / 201.0f, st.GrabMinSize), span);
    const float x = w->rect.Min.x + pad + grab / 2 + 0.75f * (span - grab), y = w->rect.GetCenter().y;
    menukit::send(menukit::motion(x, y));
    frame();
    menukit::send(menukit::button(x, y, true));
    frame();
    menukit::send(menukit::button(x, y, false));
    frame();
    // 150 on the slider is stored as 1.5 and drawn as "150 %".
    EXPECT_EQ(g_settings.volume, 1.5f);
    EXPECT_TRUE(shows("150 %"));
    // The video sound checkbox starts on, so one click clears it.
    ASSERT_TRUE(click("Video sound (after a restart)"));
    EXPECT_EQ(g_settings.movie_audio, 0);
    // Back to Graphics for the next test's SetUp.
    click("Graphics");
}

TEST_F(OptionsWindow, ValuesOutsideTheItemsShowTheTablesItemAndStay)
{
    settings_block &s = g_settings;
    // Values no combo lists: each preview shows a table item (Balanced, Match, Bilinear, Native
    // for quality 9 under FSR 3). The stored numbers stay as they were.
    s.gpu_preset = 9;
    s.resolution = 5;
    s.upscaler = 7;
    s.upscaler_auto = 0;
    frame();
    frame();
    EXPECT_TRUE(shows("Balanced"));
    EXPECT_TRUE(shows("Match the window (recommended)"));
    EXPECT_TRUE(shows("Bilinear (soft)"));
    s.upscaler = SETTINGS_UPSCALER_FSR3;
    s.upscale_quality = 9;
    frame();
    EXPECT_TRUE(shows("Native (anti-aliasing only)"));
    EXPECT_EQ(s.gpu_preset, 9u);
    EXPECT_EQ(s.resolution, 5u);
    EXPECT_EQ(s.upscale_quality, 9u);
}

TEST_F(OptionsWindow, ApplyKeepsForeignLinesAndAFailedWriteKeepsTheOldFile)
{
    // Apply must keep a key the settings do not know and replace the fps line with the new value.
    ASSERT_TRUE(tavo_test::write_file(ini(), "foreign_key = 42\nfps = 60\n"));
    g_settings.fps = 144;
    ASSERT_TRUE(click("Apply"));
    std::string text = tavo_test::read_file(ini());
    EXPECT_NE(text.find("foreign_key = 42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("fps = 144\n"), std::string::npos) << text;
    EXPECT_TRUE(shows("Saved to tavo.ini"));

    // A file in a folder that cannot be written (also for root: the file
    // system checks are made as nobody on this thread).
    g_settings.fps = 165;
    // The file is read-only, the folder is not writable, and the file-system uid is nobody's. So
    // the replacement fails even when the test runs as root.
    ASSERT_EQ(chmod(ini().c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    const uid_t was = setfsuid(65534);
    testing::internal::CaptureStderr();
    const bool clicked = click("Apply");
    const std::string err = testing::internal::GetCapturedStderr();
    // The uid and the folder's mode are restored before any assertion. A failed assertion then
    // cannot leave the directory undeletable for TempDir.
    setfsuid(was);
    chmod(dir.path.c_str(), 0755);
    ASSERT_TRUE(clicked);
    EXPECT_NE(err.find("[settings] save failed; previous configuration kept\n"), std::string::npos) << err;
    // The file still holds exactly the text of the first save.
    EXPECT_EQ(tavo_test::read_file(ini()), text);
    EXPECT_FALSE(shows("Saved to tavo.ini"));
    EXPECT_TRUE(shows("Could not write tavo.ini; the previous file stays."));
}

TEST_F(OptionsWindow, BackToTheGameClosesAndReleasesTheGamesInput)
{
    // F holds bit 0 of the game's buttons. Going back must release it, so the game does not see a
    // button still held.
    const SDL_Event e = menukit::key(SDL_SCANCODE_F, true); // the A button by default
    input_handle_event(&e);
    ASSERT_NE(input_buttons_now() & 1, 0u);
    ASSERT_TRUE(click("Back to the game"));
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(input_buttons_now() & 1, 0u);
}

TEST_F(OptionsWindow, ANarrowWindowPutsComboLabelsAbove)
{
    // At 600x600 the layout is narrow. The combo's id is hashed from "##Quality preset" on its
    // seed, and its label is drawn as separate text above it.
    ASSERT_TRUE(SDL_SetWindowSize(ui_window(), 600, 600));
    SDL_SyncWindow(ui_window());
    frame();
    frame();
    const menukit::widget *combo = find("Quality preset");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->id, ImHashStr("##Quality preset", 0, combo->seed));
    EXPECT_TRUE(shows("Quality preset"));
    const menukit::widget *check = find("Fullscreen");
    ASSERT_NE(check, nullptr) << "checkboxes keep their label";
    // The control takes the full width: it ends where the checkbox row may.
    EXPECT_GE(combo->rect.GetWidth(), combo->clip.GetWidth() - 2.0f);
    // Back at 1280x720 the id comes from the plain label again.
    ASSERT_TRUE(SDL_SetWindowSize(ui_window(), 1280, 720));
    SDL_SyncWindow(ui_window());
    frame();
    frame();
    EXPECT_EQ(find("Quality preset")->id, ImHashStr("Quality preset", 0, find("Quality preset")->seed));
}

// The confirmed exit ends the process: in a process of its own.
TEST_F(OptionsWindow, ExitWithinTwoSecondsSavesAndEnds)
{
    // The parent reruns only this test in a child, passing its ini path. It checks four things:
    // the child exits with 0, the marker of the second arming is present, the line after the final
    // press is absent, and fps 144 was saved.
    if (!vkt::is_child()) {
        const auto r = vkt::run_self("OptionsWindow.ExitWithinTwoSecondsSavesAndEnds", {{"MENU_TEST_INI", ini()}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("[test] a press 2500 ms after the first only armed again\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[test] still running"), std::string::npos) << r.err;
        EXPECT_NE(tavo_test::read_file(ini()).find("fps = 144\n"), std::string::npos);
        return;
    }
    // The child's own fixture pointed TAVO_INI at the child's temporary directory. This points it
    // at the parent's file instead, so the parent can read what the exit saved.
    setenv("TAVO_INI", std::getenv("MENU_TEST_INI"), 1);
    g_settings.fps = 144;
    menukit::clock_at_ms(1000);
    ASSERT_TRUE(click("Exit the game"));
    EXPECT_TRUE(shows("Sure? press again."));
    // 2500 ms after the first press the prompt has expired. The next press only arms it again.
    menukit::clock_at_ms(3500);
    frame();
    EXPECT_FALSE(shows("Sure? press again."));
    ASSERT_TRUE(click("Exit the game"));
    EXPECT_TRUE(shows("Sure? press again."));
    std::fputs("[test] a press 2500 ms after the first only armed again\n", stderr);
    // 100 ms after arming, the press ends the process. The line below is reached only if it did
    // not.
    menukit::clock_at_ms(3600);
    click("Exit the game");
    std::fputs("[test] still running\n", stderr);
}

} // namespace
