#include "tests/runtime/game/menu_kit.h"

#include <gtest/gtest.h>

#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/imgui_item_hooks.h"

namespace menukit {
namespace {

const float kClear[4] = {kClearLevel / 255.0f, kClearLevel / 255.0f, kClearLevel / 255.0f, 1};
constexpr int kRevealTries = 60;

std::vector<widget> g_widgets;
uint64_t g_clock_ms;

void on_add(void *, ImGuiID id, const ImRect &rect, const ImRect &clip, ImGuiID seed, ImGuiItemFlags flags)
{
    widget w;
    w.id = id;
    w.rect = rect;
    w.clip = clip;
    w.seed = seed;
    w.flags = flags;
    g_widgets.push_back(w);
}

void on_info(void *, ImGuiID id, const char *label, ImGuiItemStatusFlags status)
{
    for (auto it = g_widgets.rbegin(); it != g_widgets.rend(); ++it) {
        if (it->id != id) continue;
        it->label = label ? label : "";
        it->status = status;
        return;
    }
}

bool render(const char *png)
{
    if (ImGuiContext *ctx = menu_context()) ctx->TestEngineHookItems = true;
    g_widgets.clear();
    g_imgui_item_hooks = {on_add, on_info, nullptr};
    if (!vk_frame_begin(kClear)) return false;
    vkq_drain();
    menu_render(vk_cmd(), g_vk.sc_width, g_vk.sc_height);
    vk_frame_end(png);
    return true;
}

uint64_t test_clock() { return g_clock_ms * 1000000ull; }

// The glyphs of text that draw something, in order (null when one was never
// drawn, so the text cannot have been).
bool glyphs_of(const std::string &text, std::vector<const ImFontGlyph *> *out)
{
    ImFont *font = ImGui::GetIO().Fonts->Fonts[0];
    ImFontBaked *baked = font->GetFontBaked(ImGui::GetStyle().FontSizeBase);
    const char *s = text.c_str(), *end = s + text.size();
    while (s < end) {
        unsigned int c = 0;
        s += ImTextCharFromUtf8(&c, s, end);
        if (!baked->IsGlyphLoaded((ImWchar)c)) return false;
        const ImFontGlyph *g = baked->FindGlyph((ImWchar)c);
        if (g->Visible) out->push_back(g);
    }
    return !out->empty();
}

bool quads_match(const ImDrawVert *v, int count, const std::vector<const ImFontGlyph *> &glyphs)
{
    if ((int)glyphs.size() * 4 > count) return false;
    for (size_t k = 0; k < glyphs.size(); k++) {
        const ImDrawVert *q = v + 4 * k;
        const ImFontGlyph *g = glyphs[k];
        if (q[0].uv.x != g->U0 || q[0].uv.y != g->V0 || q[2].uv.x != g->U1 || q[2].uv.y != g->V1) return false;
    }
    return true;
}

} // namespace

bool frame(const char *png)
{
    static const bool up = (vkt::device_up(), true);
    (void)up;
    const bool had_context = menu_context() != nullptr;
    if (!render(png)) return false;
    if (had_context || !menu_context()) return true;
    // The frame that made the context had no hooks yet. Every glyph the menu
    // can show is made now: a glyph new to the atlas may move it, and the
    // texts of the frame that did would no longer match their glyphs.
    ImFontBaked *baked = ImGui::GetIO().Fonts->Fonts[0]->GetFontBaked(ImGui::GetStyle().FontSizeBase);
    for (ImWchar c = 0x20; c <= 0xFF; c++) baked->FindGlyph(c);
    return render(png);
}

const std::vector<widget> &widgets() { return g_widgets; }

const widget *find(const std::string &text)
{
    const std::string hidden = "##" + text;
    for (auto it = g_widgets.rbegin(); it != g_widgets.rend(); ++it) {
        if (it->label == text || it->label == hidden) return &*it;
        if (it->label.empty() && (ImHashStr(text.c_str(), 0, it->seed) == it->id ||
                                  ImHashStr(hidden.c_str(), 0, it->seed) == it->id))
            return &*it;
    }
    return nullptr;
}

bool send(const SDL_Event &e) { return menu_handle_event(&e); }

const widget *reveal(const std::string &label)
{
    const widget *w = find(label);
    // A widget that the last frame's choice brought shows from the next.
    if (!w) {
        frame();
        w = find(label);
    }
    for (int i = 0; i < kRevealTries && w && !w->shown(); i++) {
        // A pointer that moves between wheel turns lets ImGui give the turn
        // to the window under it (it keeps sending turns to the window it
        // last scrolled while the pointer stands still).
        const ImVec2 at(w->clip.GetCenter().x, w->clip.GetCenter().y + (i % 2 ? 12.0f : -12.0f));
        const float toward = w->rect.Min.y < w->clip.Min.y ? 1.0f : -1.0f;
        send(motion(at.x, at.y));
        frame();
        send(wheel(toward));
        frame();
        w = find(label);
    }
    return w && w->shown() ? w : nullptr;
}

bool click(const std::string &label)
{
    const widget *w = reveal(label);
    if (!w) {
        ADD_FAILURE() << "no widget \"" << label << "\" in view";
        return false;
    }
    const ImVec2 c = w->rect.GetCenter();
    send(motion(c.x, c.y));
    frame();
    send(button(c.x, c.y, true));
    frame();
    send(button(c.x, c.y, false));
    frame();
    return true;
}

bool choose(const std::string &combo, const std::string &item)
{
    if (!click(combo)) return false;
    frame(); // a popup settles its place in its second frame
    return click(item);
}

void type(const char *utf8)
{
    send(text(utf8));
    frame();
}

void press(SDL_Scancode code)
{
    send(key(code, true));
    frame();
    send(key(code, false));
    frame();
}

bool shows(const std::string &text)
{
    std::vector<const ImFontGlyph *> glyphs;
    if (!glyphs_of(text, &glyphs)) return false;
    const ImDrawData *dd = ImGui::GetDrawData();
    for (int l = 0; dd && l < dd->CmdListsCount; l++) {
        const ImDrawList *list = dd->CmdLists[l];
        const int n = list->VtxBuffer.Size;
        for (int i = 0; i + 4 <= n; i++)
            if (quads_match(list->VtxBuffer.Data + i, n - i, glyphs)) return true;
    }
    return false;
}

void clock_at_ms(uint64_t ms)
{
    g_clock_ms = ms;
    menu_clock_set(ms ? test_clock : nullptr);
}

} // namespace menukit
