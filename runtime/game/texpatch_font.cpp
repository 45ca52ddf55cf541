/* The system font of the button letters and the canvas's text operation.
 * The font is loaded at most once per process and only read afterwards. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/game/texpatch_canvas.h"
#include "runtime/game/texpatch_internal.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb_truetype.h>
#pragma GCC diagnostic pop

namespace {

/* Where the fonts of other systems' installations are found here: Arial Bold
 * is Liberation Sans Bold (metric-compatible), Segoe UI Bold DejaVu Sans
 * Bold. Paths without a row are tried as they stand. */
struct font_path_row {
    // The path a caller asked for.
    const char *asked;
    // The path read in its place.
    const char *here;
};
const font_path_row k_font_paths[] = {
    {"C:/Windows/Fonts/arialbd.ttf", "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"},
    {"C:/Windows/Fonts/segoeuib.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
};

// Tried in this order; the first file that reads and parses as a font is used.
const char *const k_font_candidates[] = {
    "/System/Library/Fonts/Supplemental/Arial Rounded Bold.ttf",
    "/System/Library/Fonts/Supplemental/Arial Bold.ttf",
    "/Library/Fonts/Arial Bold.ttf",
    "C:/Windows/Fonts/arialbd.ttf",
    "C:/Windows/Fonts/segoeuib.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans-Bold.ttf",
};

/* A font file above this is not a font of the button letters. */
constexpr uint64_t k_font_file_cap = 64ull << 20;

// Filled once inside call_once. data stays allocated for the whole process, because stb_truetype's
// info keeps pointing into it.
struct system_font {
    uint8_t *data = nullptr;
    stbtt_fontinfo info{};
    bool loaded = false;
};
system_font g_font;
std::once_flag g_font_once;

// A path that has no row is returned unchanged.
const char *platform_path(const char *asked)
{
    for (const font_path_row &r : k_font_paths)
        if (std::strcmp(r.asked, asked) == 0) return r.here;
    return asked;
}

// Uses the first font of the file (index 0). On a parse failure the buffer is freed and g_font
// stays unloaded, so the next path can be tried.
bool try_font(const char *path)
{
    uint64_t size = 0;
    uint8_t *data = texpatch_read_file(platform_path(path), k_font_file_cap, &size);
    if (!data) return false;
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset >= 0 && stbtt_InitFont(&g_font.info, data, offset)) {
        g_font.data = data;
        g_font.loaded = true;
        return true;
    }
    std::free(data);
    return false;
}

// Stops at the first path that loads. When none does, one notice is printed and loaded stays
// false.
void load(const char *const *paths, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (try_font(paths[i])) return;
    std::fprintf(stderr, "[texpatch] no system font for the button letters: Xbox letters stay Nintendo's\n");
}

// Merges the glyph into the canvas by maximum, so overlapping glyphs never add up past full
// coverage. Row 200 is the baseline, and x0 and y0 are offsets from the pen and the baseline.
void plot_glyph(float *canvas, int glyph, float scale, int pen_x)
{
    int x0, y0, x1, y1;
    stbtt_GetGlyphBitmapBox(&g_font.info, glyph, scale, scale, &x0, &y0, &x1, &y1);
    const int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0) return;
    auto *bits = static_cast<unsigned char *>(std::calloc((size_t)w * h, 1));
    if (!bits) return;
    stbtt_MakeGlyphBitmap(&g_font.info, bits, w, h, w, scale, scale, glyph);
    for (int row = 0; row < h; row++) {
        // Glyph texels outside the canvas are clipped one at a time rather than rejecting the
        // glyph.
        const int cy = 200 + y0 + row;
        if (cy < 0 || cy >= TEXPATCH_CANVAS_SIZE) continue;
        for (int col = 0; col < w; col++) {
            const int cx = pen_x + x0 + col;
            if (cx < 0 || cx >= TEXPATCH_CANVAS_SIZE) continue;
            const float c = bits[row * w + col] / 255.0f;
            float *t = canvas + cy * TEXPATCH_CANVAS_SIZE + cx;
            if (c > *t) *t = c;
        }
    }
    std::free(bits);
}

}  // namespace

bool texpatch_load_font_from(const char *const *paths, size_t count)
{
    // Only the list given to the first call is ever tried; every later call, with any list,
    // returns that first outcome.
    std::call_once(g_font_once, [&] { load(paths, count); });
    return g_font.loaded;
}

bool texpatch_load_font(void)
{
    return texpatch_load_font_from(k_font_candidates, sizeof k_font_candidates / sizeof k_font_candidates[0]);
}

// Returns false only when no font is available; null text or a font with no height draws nothing
// and still reports success.
extern "C" bool texpatch_draw_text(float *canvas, const char *text)
{
    if (!texpatch_load_font()) return false;
    if (!text) return true;
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&g_font.info, &ascent, &descent, &gap);
    if (ascent - descent <= 0) return true;
    // Scales the font so that ascent minus descent spans 200 canvas texels. For example, ascent
    // 1900 and descent -500 give 200 / 2400, about 0.083.
    const float scale = 200.0f / (float)(ascent - descent);
    // Drawing starts 8 texels from the left edge. The pen then moves by each glyph's scaled
    // advance, plus the scaled kerning against the next character.
    float pen = 8.0f;
    for (const char *p = text; *p; p++) {
        // Each byte is looked up as its own code point, so multi-byte UTF-8 sequences are not
        // combined.
        const int glyph = stbtt_FindGlyphIndex(&g_font.info, (unsigned char)*p);
        plot_glyph(canvas, glyph, scale, (int)pen);
        int advance, bearing;
        stbtt_GetGlyphHMetrics(&g_font.info, glyph, &advance, &bearing);
        pen += (float)advance * scale;
        if (p[1])
            pen += (float)stbtt_GetGlyphKernAdvance(&g_font.info, glyph,
                                                    stbtt_FindGlyphIndex(&g_font.info, (unsigned char)p[1])) *
                   scale;
    }
    return true;
}
