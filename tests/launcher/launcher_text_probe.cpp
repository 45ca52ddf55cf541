// The launcher program with a record of the texts it draws (tests only).
// Every text a widget draws reaches ImDrawList::AddText from another unit of
// Dear ImGui; the link wraps that call, so the record sees each text with
// where its glyphs land and the rectangle that clips them, exactly as drawn.
//
// Environment:
//   LAUNCHER_PROBE_TEXTS   file that receives the last frame's texts at exit,
//                          one line each: "cut x0 x1 clip_x0 clip_x1 y<TAB>text"
//                          (cut: glyphs past the clip rectangle, or a text
//                          shortened for an ellipsis); control characters of
//                          the text are written as \n, \t or \xNN
//   LAUNCHER_PROBE_HEIGHT  the window's height after start-up (its width stays
//                          1100): a whole page shows without scrolling
//   LAUNCHER_PROBE_OPEN    any value: every collapsing header is drawn open
#include <SDL3/SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "launcher/launcher_shell.h"

#define ADD_TEXT _ZN10ImDrawList7AddTextEP6ImFontfRK6ImVec2jPKcS6_fPK6ImVec4
#define COLLAPSING_HEADER _ZN5ImGui16CollapsingHeaderEPKci
#define CAT(a, b) a##b
#define REAL(f) CAT(__real_, f)
#define WRAP(f) CAT(__wrap_, f)

extern "C" {
void REAL(ADD_TEXT)(ImDrawList *self, ImFont *font, float size, const ImVec2 &pos, ImU32 col, const char *begin,
                    const char *end, float wrap, const ImVec4 *fine_clip);
bool REAL(COLLAPSING_HEADER)(const char *label, ImGuiTreeNodeFlags flags);
}

namespace {

struct drawn_text {
    std::string text;
    bool cut;
    float x0, x1, clip_x0, clip_x1, y;
};

std::vector<drawn_text> g_texts;
int g_frame = -1;

// Where the wrapped text's next line starts (blanks skipped, one line break
// taken), as the font's own renderer does.
const char *next_line_start(const char *s, const char *end)
{
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    if (s < end && *s == '\n') s++;
    return s;
}

// The horizontal extent of the glyphs the font's renderer puts down for
// [begin, end) at pos, lines and wrapping included.
void ink_extent(ImFont *font, float size, ImVec2 pos, const char *begin, const char *end, float wrap, float *x0,
                float *x1)
{
    ImFontBaked *baked = font->GetFontBaked(size);
    const float scale = size / baked->Size;
    const float origin = floorf(pos.x);
    float x = origin;
    *x0 = 1e9f, *x1 = -1e9f;
    const char *eol = nullptr;
    for (const char *s = begin; s < end;) {
        if (wrap > 0) {
            if (!eol) eol = font->CalcWordWrapPosition(size, s, end, wrap - (x - origin));
            if (s >= eol) {
                x = origin;
                eol = nullptr;
                s = next_line_start(s, end);
                continue;
            }
        }
        unsigned int c = (unsigned char)*s;
        if (c < 0x80) s++;
        else s += ImTextCharFromUtf8(&c, s, end);
        if (c == '\n') x = origin;
        if (c < 32) continue;
        const ImFontGlyph *g = baked->FindGlyph((ImWchar)c);
        if (g->Visible) {
            *x0 = std::min(*x0, x + g->X0 * scale);
            *x1 = std::max(*x1, x + g->X1 * scale);
        }
        x += g->AdvanceX * scale;
    }
}

void record(ImDrawList *dl, ImFont *font, float size, const ImVec2 &pos, ImU32 col, const char *begin,
            const char *end, float wrap, const ImVec4 *fine)
{
    if (!(col & IM_COL32_A_MASK) || !begin || begin == end || !*begin) return;
    if (ImGui::GetFrameCount() != g_frame) {
        g_texts.clear();
        g_frame = ImGui::GetFrameCount();
    }
    if (!font) font = dl->_Data->Font;
    if (size == 0.0f) size = dl->_Data->FontSize;
    const char *full_end = begin + strlen(begin);
    if (!end) end = full_end;
    ImVec4 clip = dl->_CmdHeader.ClipRect;
    if (fine) {
        clip.x = std::max(clip.x, fine->x);
        clip.z = std::min(clip.z, fine->z);
    }
    drawn_text t;
    t.text.assign(begin, end);
    ink_extent(font, size, pos, begin, end, wrap, &t.x0, &t.x1);
    t.clip_x0 = clip.x, t.clip_x1 = clip.z, t.y = pos.y;
    // A text drawn short of its end was shortened for an ellipsis, unless the
    // rest is a label's hidden "##" part.
    const bool shortened = end < full_end && strncmp(end, "##", 2) != 0;
    t.cut = shortened || (t.x1 > t.x0 && (t.x0 < clip.x - 0.5f || t.x1 > clip.z + 0.5f));
    g_texts.push_back(t);
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c < 32 || c == 127) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += (char)c;
    }
    return out;
}

void write_texts(const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f) return;
    for (const drawn_text &t : g_texts)
        fprintf(f, "%d %.1f %.1f %.1f %.1f %.1f\t%s\n", t.cut ? 1 : 0, t.x0, t.x1, t.clip_x0, t.clip_x1, t.y,
                escaped(t.text).c_str());
    fclose(f);
}

} // namespace

extern "C" {

void WRAP(ADD_TEXT)(ImDrawList *self, ImFont *font, float size, const ImVec2 &pos, ImU32 col, const char *begin,
                    const char *end, float wrap, const ImVec4 *fine_clip)
{
    record(self, font, size, pos, col, begin, end, wrap, fine_clip);
    REAL(ADD_TEXT)(self, font, size, pos, col, begin, end, wrap, fine_clip);
}

bool WRAP(COLLAPSING_HEADER)(const char *label, ImGuiTreeNodeFlags flags)
{
    if (getenv("LAUNCHER_PROBE_OPEN")) ImGui::SetNextItemOpen(true);
    return REAL(COLLAPSING_HEADER)(label, flags);
}
}

int main(int argc, char **argv)
{
    if (int rc = launcher_start(argc, argv)) return rc;
    if (const char *h = getenv("LAUNCHER_PROBE_HEIGHT")) {
        int count = 0;
        SDL_Window **windows = SDL_GetWindows(&count);
        if (windows && count > 0) SDL_SetWindowSize(windows[0], 1100, atoi(h));
        SDL_free(windows);
    }
    int rc = 0;
    while (g_launcher.running && launcher_frame(&rc)) {
    }
    launcher_finish();
    if (const char *path = getenv("LAUNCHER_PROBE_TEXTS")) write_texts(path);
    return rc;
}
