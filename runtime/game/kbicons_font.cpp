/* The keyboard icons' font: a bold sans-serif system font, the first of a
 * short list that loads, kept for the whole run. stb_truetype is compiled
 * here privately (static functions), so other users of it cannot clash. */
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

#include <cstdlib>

#include "runtime/game/kbicons_internal.h"

namespace {

// Bold where the game asks for a bold face; the plain face last.
const char *const k_font_paths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

struct font_state {
    const char *const *paths = k_font_paths;
    size_t count = sizeof k_font_paths / sizeof k_font_paths[0];
    bool tried = false;
    uint8_t *file = nullptr;
    stbtt_fontinfo info{};
};
font_state g_font;

bool load(const char *path)
{
    size_t size = 0;
    uint8_t *data = kbicons_read_file(path, &size);
    if (!data) return false;
    if (stbtt_GetFontOffsetForIndex(data, 0) != 0 || !stbtt_InitFont(&g_font.info, data, 0)) {
        std::free(data);
        return false;
    }
    g_font.file = data;
    return true;
}

}  // namespace

void kbicons_font_candidates(const char *const *paths, size_t count)
{
    std::free(g_font.file);
    g_font = font_state{};
    if (paths) {
        g_font.paths = paths;
        g_font.count = count;
    }
}

bool kbicons_font_ready(void)
{
    if (!g_font.tried) {
        g_font.tried = true;
        for (size_t i = 0; i < g_font.count && !g_font.file; i++) load(g_font.paths[i]);
    }
    return g_font.file != nullptr;
}

void kbicons_font_vmetrics(int *ascent, int *descent)
{
    // hhea's ascent and descent, as stb_truetype reads them.
    int gap = 0;
    *ascent = *descent = 0;
    if (!g_font.file) return;
    stbtt_GetFontVMetrics(&g_font.info, ascent, descent, &gap);
}

int kbicons_font_advance(uint32_t codepoint)
{
    int advance = 0, bearing = 0;
    if (!g_font.file) return 0;
    stbtt_GetGlyphHMetrics(&g_font.info, stbtt_FindGlyphIndex(&g_font.info, (int)codepoint), &advance, &bearing);
    return advance;
}

int kbicons_font_kern(uint32_t first, uint32_t second)
{
    if (!g_font.file) return 0;
    return stbtt_GetCodepointKernAdvance(&g_font.info, (int)first, (int)second);
}

uint8_t *kbicons_font_bitmap(uint32_t codepoint, float scale, float shift_x, int *x0, int *y0, int *w, int *h)
{
    *x0 = *y0 = *w = *h = 0;
    if (!g_font.file) return nullptr;
    const int glyph = stbtt_FindGlyphIndex(&g_font.info, (int)codepoint);
    int x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&g_font.info, glyph, scale, scale, shift_x, 0.0f, x0, y0, &x1, &y1);
    *w = x1 - *x0;
    *h = y1 - *y0;
    if (*w <= 0 || *h <= 0) return nullptr;
    uint8_t *bits = (uint8_t *)std::calloc((size_t)*w * (size_t)*h, 1);
    // stb_truetype rasterises with a flatness of 0.35 pixels.
    if (bits) stbtt_MakeGlyphBitmapSubpixel(&g_font.info, bits, *w, *h, *w, scale, scale, shift_x, 0.0f, glyph);
    return bits;
}
