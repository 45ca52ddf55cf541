// The hooks ImGui calls when it is built with IMGUI_ENABLE_TEST_ENGINE,
// forwarded to the recorder of the running test (none outside tests).
#include "tests/support/imgui_item_hooks.h"

imgui_item_hooks g_imgui_item_hooks;

void ImGuiTestEngineHook_ItemAdd(ImGuiContext *ctx, ImGuiID id, const ImRect &bb, const ImGuiLastItemData *item)
{
    if (!g_imgui_item_hooks.item_add) return;
    const ImGuiWindow *w = ctx->CurrentWindow;
    const ImRect clip = w ? w->ClipRect : bb;
    const ImGuiID seed = w && !w->IDStack.empty() ? w->IDStack.back() : 0;
    g_imgui_item_hooks.item_add(g_imgui_item_hooks.user, id, bb, clip, seed, item ? item->ItemFlags : 0);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext *, ImGuiID id, const char *label, ImGuiItemStatusFlags flags)
{
    if (g_imgui_item_hooks.item_info) g_imgui_item_hooks.item_info(g_imgui_item_hooks.user, id, label, flags);
}

void ImGuiTestEngineHook_Log(ImGuiContext *, const char *, ...) {}

const char *ImGuiTestEngine_FindItemDebugLabel(ImGuiContext *, ImGuiID) { return nullptr; }
