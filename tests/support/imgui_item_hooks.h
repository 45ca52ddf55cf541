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
