#pragma once
// ImGui's item hooks in test builds: ImGui is compiled with
// IMGUI_ENABLE_TEST_ENGINE there and calls these for every widget with an
// id (its rectangle with the clip rectangle of its window, the id its label
// was hashed under and its item flags; then, for most kinds, its label and
// status) while its context's TestEngineHookItems is set. A test puts its recorder in; with none, the hooks do nothing.
#include <imgui.h>
#include <imgui_internal.h>

struct imgui_item_hooks {
    void (*item_add)(void *user, ImGuiID id, const ImRect &rect, const ImRect &clip, ImGuiID seed,
                     ImGuiItemFlags flags);
    void (*item_info)(void *user, ImGuiID id, const char *label, ImGuiItemStatusFlags status);
    void *user;
};
extern imgui_item_hooks g_imgui_item_hooks;

#include <string>
#include <vector>

// One widget of a frame as the hooks saw it.
struct imgui_item {
    ImGuiID id = 0, seed = 0;
    ImRect rect;
    ImGuiItemFlags flags = 0;
    std::string label;
};

// A recorder of each frame's widgets for the current context, in from
// start() until stop().
struct imgui_item_recorder {
    std::vector<imgui_item> items;

    void start()
    {
        ImGui::GetCurrentContext()->TestEngineHookItems = true;
        g_imgui_item_hooks = {on_add, on_info, this};
    }
    void stop() { g_imgui_item_hooks = {}; }
    // One frame of the page in a window filling the display, its widgets
    // recorded afresh.
    void record_frame(void (*page)(void), const char *window, ImGuiWindowFlags flags)
    {
        items.clear();
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin(window, nullptr, flags);
        page();
        ImGui::End();
        ImGui::Render();
    }
    // The last widget of the last frame with this label (combos report none:
    // found by the id their label gives).
    const imgui_item *find(const std::string &label) const
    {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->label == label || (it->label.empty() && ImHashStr(label.c_str(), 0, it->seed) == it->id))
                return &*it;
        return nullptr;
    }

    static void on_add(void *user, ImGuiID id, const ImRect &rect, const ImRect &, ImGuiID seed, ImGuiItemFlags flags)
    {
        imgui_item it;
        it.id = id, it.seed = seed, it.rect = rect, it.flags = flags;
        static_cast<imgui_item_recorder *>(user)->items.push_back(it);
    }
    static void on_info(void *user, ImGuiID id, const char *label, ImGuiItemStatusFlags)
    {
        std::vector<imgui_item> &all = static_cast<imgui_item_recorder *>(user)->items;
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->id == id) {
                it->label = label ? label : "";
                return;
            }
    }
};
