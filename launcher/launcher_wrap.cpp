/* Wrapped texts laid out once. ImGui's own wrapped text finds its line
 * breaks twice every frame (to size the item, then to draw it); the pages
 * show the same few dozen texts frame after frame, so each text's breaks are
 * kept per width and font and the text is drawn as plain lines. A text is
 * found by its address and width and checked against its bytes, so a buffer
 * whose contents change is laid out again. */
#include <stdint.h>
#include <string.h>

#include <imgui_internal.h>

#include <string>
#include <unordered_map>

#include "launcher/launcher_pages_internal.h"

namespace launcher_ui {
namespace {

// A text at one width: a text measured whole (a combo's label) and wrapped
// (the same label above its box) keeps both.
struct layout_key {
    const char *text;
    float width;
    bool operator==(const layout_key &o) const { return text == o.text && width == o.width; }
};

// Cheap: the pages look texts up a few hundred times a frame.
struct layout_key_hash {
    size_t operator()(const layout_key &k) const
    {
        uint32_t w;
        memcpy(&w, &k.width, sizeof w);
        return (size_t)(((uintptr_t)k.text ^ ((uint64_t)w << 32)) * 0x9e3779b97f4a7c15ull >> 16);
    }
};

struct cached_layout {
    std::string source;
    ImFont *font = nullptr;
    float font_size = 0;
    text_layout layout;
};

// The texts of the pages and their tooltips number a few hundred; formatted
// texts and window widths could add more, so the cache starts over past this
// many.
constexpr size_t kMaxLayouts = 1024;

std::unordered_map<layout_key, cached_layout, layout_key_hash> &layouts()
{
    static std::unordered_map<layout_key, cached_layout, layout_key_hash> map;
    return map;
}

// Where the next line starts after a wrap: blanks skipped, then one line
// break, as the font's renderer does.
const char *next_line_start(const char *s, const char *end)
{
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    if (s < end && *s == '\n') s++;
    return s;
}

// The text with a line break at each point where the font's renderer wraps
// it at width: drawn without wrapping, its glyphs land where the wrapped
// text's would.
std::string break_lines(ImFont *font, float size, const char *begin, const char *end, float width)
{
    std::string out;
    out.reserve((size_t)(end - begin) + 16);
    const char *eol = nullptr;
    for (const char *s = begin; s < end;) {
        if (!eol) {
            eol = font->CalcWordWrapPosition(size, s, end, width);
            if (eol <= s) eol = s + 1;   // never stand still
        }
        if (s >= eol) {
            out += '\n';
            eol = nullptr;
            s = next_line_start(s, end);
            continue;
        }
        const char *next = s + 1;
        if ((unsigned char)*s >= 0x80) {
            unsigned int c = 0;
            next = s + ImTextCharFromUtf8(&c, s, end);
        }
        if (*s != '\r') out.append(s, next);
        s = next;
    }
    return out;
}

} // namespace

const text_layout &lay_out(const char *text, float width)
{
    ImFont *font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    auto &map = layouts();
    const layout_key key{text, width};
    auto it = map.find(key);
    if (it != map.end() && it->second.font == font && it->second.font_size == size && it->second.source == text)
        return it->second.layout;
    if (it == map.end()) {
        if (map.size() >= kMaxLayouts) map.clear();
        it = map.emplace(key, cached_layout{}).first;
    }
    cached_layout &c = it->second;
    c.source = text;
    c.font = font;
    c.font_size = size;
    const char *end = text + c.source.size();
    c.layout.lines = break_lines(font, size, text, end, width);
    const std::string &l = c.layout.lines;
    ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, l.data(), l.data() + l.size());
    extent.x = IM_TRUNC(extent.x + 0.99999f);
    if (l.empty()) extent = ImVec2(0.0f, size);
    c.layout.size = extent;
    return c.layout;
}

void wrapped(const char *text)
{
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    if (window->SkipItems || !text) return;
    const ImVec2 at = window->DC.CursorPos;
    const text_layout &l = lay_out(text, ImGui::CalcWrapWidthForPos(at, 0.0f));
    const ImVec2 pos(at.x, at.y + window->DC.CurrLineTextBaseOffset);
    ImGui::ItemSize(l.size, 0.0f);
    if (!ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + l.size.x, pos.y + l.size.y)), 0)) return;
    ImGui::RenderText(pos, l.lines.data(), l.lines.data() + l.lines.size(), false);
}

void wrapped_colored(const ImVec4 &colour, const char *text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    wrapped(text);
    ImGui::PopStyleColor();
}

void wrapped_disabled(const char *text) { wrapped_colored(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), text); }

} // namespace launcher_ui
