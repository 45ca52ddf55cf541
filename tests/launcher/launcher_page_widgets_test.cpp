// The pages' own widgets clicked in frames of a real Dear ImGui context
// (no window: frames are built and never drawn), found by their labels
// through ImGui's item hooks: the Controls page's two Reset buttons, and the
// Graphics page turning its preset to Custom in the very frame a preset's
// setting is changed by its own control.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_pages.h"
#include "shared/vk_probe.h"
#include "tests/launcher/launcher_test_util.h"
#include "tests/support/imgui_item_hooks.h"

namespace {

struct item {
    ImGuiID id = 0, seed = 0;
    ImRect rect;
    std::string label;
};

// A page drawn frame by frame over the launcher's settings, as the shell's
// page area draws it, with the mouse moved and pressed between frames.
struct PageFrames : LauncherRoot {
    void (*page)(void);
    std::vector<item> items;

    explicit PageFrames(void (*p)(void)) : page(p)
    {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1100, 2000);
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.Fonts->AddFontDefault();
        ImGui::GetCurrentContext()->TestEngineHookItems = true;
        g_imgui_item_hooks = {on_add, on_info, this};
        // No adapters: the page's rules do not depend on them here.
        gpu_probe_clear();
        g_gpu_probe.probed = 1;
        frame();
    }
    ~PageFrames()
    {
        g_imgui_item_hooks = {};
        ImGui::DestroyContext();
        gpu_probe_clear();
    }
    static void on_add(void *self, ImGuiID id, const ImRect &rect, const ImRect &, ImGuiID seed, ImGuiItemFlags)
    {
        item i;
        i.id = id, i.rect = rect, i.seed = seed;
        static_cast<PageFrames *>(self)->items.push_back(i);
    }
    static void on_info(void *self, ImGuiID id, const char *label, ImGuiItemStatusFlags)
    {
        auto &items = static_cast<PageFrames *>(self)->items;
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->id == id) {
                it->label = label ? label : "";
                return;
            }
    }
    void frame()
    {
        items.clear();
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("content", nullptr, ImGuiWindowFlags_NoDecoration);
        page();
        ImGui::End();
        ImGui::Render();
    }
    // The last widget of the last frame with this label (combos report none:
    // found by the id their label gives).
    const item *find(const std::string &label) const
    {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->label == label || (it->label.empty() && ImHashStr(label.c_str(), 0, it->seed) == it->id))
                return &*it;
        return nullptr;
    }
    // Moves to the widget, presses and releases, a frame after each step.
    bool click(const std::string &label)
    {
        const item *i = find(label);
        EXPECT_NE(i, nullptr) << label;
        if (!i) return false;
        ImGuiIO &io = ImGui::GetIO();
        io.AddMousePosEvent(i->rect.GetCenter().x, i->rect.GetCenter().y);
        frame();
        io.AddMouseButtonEvent(0, true);
        frame();
        io.AddMouseButtonEvent(0, false);
        frame();
        return true;
    }
    // Opens a combo, lets its list take its place (a list lays itself out in
    // the frame after it opens) and clicks one of its entries.
    bool choose(const std::string &combo, const std::string &entry)
    {
        if (!click(combo)) return false;
        frame();
        return click(entry);
    }
};

TEST(LauncherPageWidgets, ResetButtonsRestoreTheirOwnColumns)
{
    PageFrames f(controls_page);
    launcher_settings &s = g_launcher.settings;
    for (int i = 0; i < LAUNCHER_ACTIONS; i++) s.bind_key[i] = s.bind_key2[i] = 4 + i % 20;
    for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) s.bind_pad[i] = 20;
    const launcher_settings bound = s;
    const launcher_settings defaults = launcher_defaults();

    ASSERT_TRUE(f.click("Reset keyboard"));
    for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
        EXPECT_EQ(s.bind_key[i], defaults.bind_key[i]) << i;
        EXPECT_EQ(s.bind_key2[i], defaults.bind_key2[i]) << i;
    }
    for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) EXPECT_EQ(s.bind_pad[i], bound.bind_pad[i]) << i;

    for (int i = 0; i < LAUNCHER_ACTIONS; i++) s.bind_key[i] = s.bind_key2[i] = 4 + i % 20;
    ASSERT_TRUE(f.click("Reset controller"));
    for (int i = 0; i < LAUNCHER_PAD_SLOTS; i++) EXPECT_EQ(s.bind_pad[i], defaults.bind_pad[i]) << i;
    for (int i = 0; i < LAUNCHER_ACTIONS; i++) {
        EXPECT_EQ(s.bind_key[i], bound.bind_key[i]) << i;
        EXPECT_EQ(s.bind_key2[i], bound.bind_key2[i]) << i;
    }
}

// A setting a preset decides, changed by its own control while the preset is
// Balanced, turns the preset to Custom by the end of that same frame; other
// settings leave it Balanced.
TEST(LauncherPageWidgets, GraphicsEditTurnsThePresetCustomInItsFrame)
{
    const struct {
        const char *combo;   // null: a check box
        const char *entry;
        bool custom;
    } cases[] = {
        {"Internal resolution", "2x - 1440p", true},
        {"Upscaling / anti-aliasing", "Bilinear (soft)", true},
        {nullptr, "SMAA anti-aliasing", true},
        {nullptr, "Depth of field (the game's blur)", true},
        {nullptr, "V-Sync (at 30 / 60 FPS)", false},
        {"Grass distance", "Ultra (3x)", false},
        {"Shadows", "Off", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        PageFrames f(graphics_page);
        launcher_settings &s = g_launcher.settings;
        ASSERT_EQ(s.gpu_preset, 0u);
        const launcher_settings before = s;
        // The frame of the release is the frame of the change.
        ASSERT_TRUE(c.combo ? f.choose(c.combo, c.entry) : f.click(c.entry));
        EXPECT_NE(memcmp(&s, &before, sizeof s), 0) << "nothing changed";
        EXPECT_EQ(s.gpu_preset, c.custom ? (uint32_t)GRAPHICS_PRESET_CUSTOM : 0u);
    }
}

} // namespace
