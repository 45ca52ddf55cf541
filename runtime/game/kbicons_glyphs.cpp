/* A key's label as coverage over the cleaned key image: font glyphs for
 * text, and the arrows, shift, backspace, return, space and mouse drawn as
 * shapes, so a label made of them needs no glyph the font may lack. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/game/kbicons_internal.h"

namespace {

enum shape_kind { SHAPE_NONE, SHAPE_RIGHT, SHAPE_LEFT, SHAPE_DOWN, SHAPE_UP, SHAPE_SHIFT, SHAPE_BACK, SHAPE_RETURN,
                  SHAPE_SPACE };

// One drawn symbol: advance is the pen step and radius the half-size of the square that draw_shape
// fills, both multiplied by h in draw_text.
struct shape_row {
    uint32_t codepoint;
    shape_kind kind;
    float advance;  // times the font pixel height
    float radius;   // times the font pixel height
};

// Codepoints drawn as shapes instead of font glyphs. The arrows share a smaller radius, the others
// use 0.8, and the last two are wider.
const shape_row k_shapes[] = {
    {0x2192, SHAPE_RIGHT, 0.62f, 0.52f}, {0x2190, SHAPE_LEFT, 0.62f, 0.52f}, {0x2193, SHAPE_DOWN, 0.62f, 0.52f},
    {0x2191, SHAPE_UP, 0.62f, 0.52f},    {0x21e7, SHAPE_SHIFT, 0.62f, 0.8f}, {0x232b, SHAPE_BACK, 0.62f, 0.8f},
    {0x21b5, SHAPE_RETURN, 0.9f, 0.8f},  {0x2423, SHAPE_SPACE, 0.9f, 0.8f},
};

// Linear search; null means the character comes from the font.
const shape_row *shape_of(uint32_t codepoint)
{
    for (const shape_row &s : k_shapes)
        if (s.codepoint == codepoint) return &s;
    return nullptr;
}

// One character of one to three bytes; 0 at the end (or a cut sequence).
uint32_t next_char(const char *text, size_t *at)
{
    const uint8_t *p = (const uint8_t *)text + *at;
    if (!p[0]) return 0;
    // The lead byte gives the length: below 0xc0 one byte, below 0xe0 two, otherwise three.
    // Example: 0xc3 0xa9 gives 3 << 6 | 0x29 = 0xe9.
    const int extra = p[0] < 0xc0 ? 0 : p[0] < 0xe0 ? 1 : 2;
    // A NUL inside the sequence returns 0 without moving at, so the callers' loops stop there.
    for (int i = 1; i <= extra; i++)
        if (!p[i]) return 0;
    *at += (size_t)extra + 1;
    if (extra == 0) return p[0];
    if (extra == 1) return (uint32_t)(p[0] & 0x1f) << 6 | (p[1] & 0x3f);
    return (uint32_t)(p[0] & 0x0f) << 12 | (uint32_t)(p[1] & 0x3f) << 6 | (p[2] & 0x3f);
}

// The kerning partner: the next character when it is a one-byte one.
uint32_t kern_partner(const char *text, size_t at)
{
    // A multi-byte follower or the end of the text gives 0, so no kerning is applied.
    const uint8_t next = (uint8_t)text[at];
    return next && next < 0xc0 ? next : 0;
}

// u and v are offsets from the shape's centre in units of half the radius, with v growing
// downward.
bool inside_shape(shape_kind kind, float u, float v)
{
    float a = 0, p = 0;
    switch (kind) {
    // All four arrows share one triangle: a runs along the arrow's direction and p across it.
    case SHAPE_RIGHT: a = u, p = v; break;
    case SHAPE_LEFT: a = -u, p = v; break;
    case SHAPE_DOWN: a = v, p = u; break;
    case SHAPE_UP: a = -v, p = u; break;
    case SHAPE_SHIFT:
        // A head with its point at v -0.9, widening to its base at v 0.05, then a stem of
        // half-width 0.38 down to 0.85.
        return (v >= -0.9f && v <= 0.05f && std::fabs(u) <= (v + 0.9f) * 0.95f) ||
               (v > 0.05f && v <= 0.85f && std::fabs(u) <= 0.38f);
    case SHAPE_BACK:
        // The same head turned to point left, with the stem running to the right.
        return (u >= -0.9f && u <= -0.05f && std::fabs(v) <= (u + 0.9f) * 0.95f) ||
               (u > -0.05f && u <= 0.9f && std::fabs(v) <= 0.38f);
    case SHAPE_RETURN:
        // A right-hand upright, a bottom bar, and a left-pointing head centred on the bar's middle
        // at v 0.275.
        return (u >= 0.5f && u <= 0.85f && v >= -0.85f && v <= 0.45f) ||
               (u >= -0.45f && u <= 0.85f && v >= 0.1f && v <= 0.45f) ||
               (u >= -0.95f && u < -0.45f && std::fabs(v - 0.275f) <= (u + 0.95f) * 1.3f);
    case SHAPE_SPACE:
        // A bottom bar with an upright at each end.
        return (std::fabs(u) <= 0.95f && v >= 0.35f && v <= 0.7f) ||
               (std::fabs(u) >= 0.65f && std::fabs(u) <= 0.95f && v >= -0.2f && v <= 0.7f);
    default: return false;
    }
    // The half-width shrinks from 1.02 at a = -0.8 to 0 at the tip, a = 0.9.
    return a >= -0.8f && a <= 0.9f && std::fabs(p) <= (0.9f - a) * 0.6f;
}

struct coverage {
    std::vector<uint8_t> bytes;
    int width;
    int height;

    void add(int x, int y, int amount)
    {
        // Positions off the template are dropped, so shapes and glyphs may spill over its edge.
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t &c = bytes[(size_t)y * width + x];
        // Saturates at 255 where parts overlap.
        c = (uint8_t)(c + amount > 255 ? 255 : c + amount);
    }
};

void draw_shape(coverage *cov, shape_kind kind, float cx, float cy, float r)
{
    // Scans the square of side 2r around the centre, where u and v reach about plus or minus 2.
    for (int y = (int)(cy - r); y <= (int)(cy + r); y++)
        for (int x = (int)(cx - r); x <= (int)(cx + r); x++) {
            int inside = 0;
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                    const float u = (x + (i + 0.5f) / 4 - cx) / (r / 2), v = (y + (j + 0.5f) / 4 - cy) / (r / 2);
                    inside += inside_shape(kind, u, v);
                }
            // There are 16 samples per texel: 8 inside gives 8 * 255 / 16 = 127.
            cov->add(x, y, inside * 255 / 16);
        }
}

void draw_mouse(coverage *cov, float left, float top, float bw, float bh)
{
    // The ellipse is sized by the box height only; bw just centres it.
    const float h = bh, cx = left + bw / 2, cy = top + bh / 2, rx = 0.22f * h, ry = 0.33f * h;
    for (int y = 0; y < cov->height; y++)
        for (int x = 0; x < cov->width; x++) {
            float sum = 0;
            for (float oy : {0.25f, 0.75f})
                for (float ox : {0.25f, 0.75f}) {
                    const float dx = x + ox - cx, dy = y + oy - cy;
                    const float e = std::sqrt(dx * dx / (rx * rx) + dy * dy / (ry * ry));
                    // The ring is 0.07h thick, turned into ellipse units by dividing by rx.
                    const bool outline = e >= 1 - 0.07f * h / rx;
                    const bool bar = -(0.12f * ry + 0.07f * h) < dy && dy < -0.05f * ry;
                    const bool divider = dy < 0 && std::fabs(dx) < 0.035f * h;
                    // Each of the 2x2 samples that falls inside the ellipse and on the ring, the
                    // bar or the top-half divider adds a quarter.
                    if (e <= 1 && (outline || bar || divider)) sum += 0.25f;
                }
            cov->add(x, y, (int)(sum * 255));
        }
}

void draw_glyph(coverage *cov, uint32_t c, float pen, int baseline, float scale)
{
    int x0 = 0, y0 = 0, w = 0, h = 0;
    // The pen's fraction becomes the rasteriser's subpixel shift and its integer part the
    // position, so glyphs keep fractional advances.
    uint8_t *bits = kbicons_font_bitmap(c, scale, pen - std::floor(pen), &x0, &y0, &w, &h);
    if (!bits) return;
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++) cov->add((int)pen + x0 + col, baseline + y0 + row, bits[row * w + col]);
    std::free(bits);
}

// Whether the text needs glyphs of the font (anything but the shapes).
bool needs_font(const char *text)
{
    size_t at = 0;
    // An empty text needs no font.
    while (uint32_t c = next_char(text, &at))
        if (!shape_of(c)) return true;
    return false;
}

struct text_box {
    float left, top, width, height;
};

void draw_text(coverage *cov, const text_box &box, const char *text)
{
    int ascent = 0, descent = 0;
    // Without font text the metrics stay 0 and s becomes 0, so glyph widths vanish and only
    // shapes, sized by h, take space.
    if (needs_font(text)) kbicons_font_vmetrics(&ascent, &descent);
    float h = 0.92f * box.height;
    float s = ascent - descent != 0 ? h / (float)(ascent - descent) : 0.0f;
    float w = kbicons_label_width(text, s, h);
    // If the text is too wide for 92% of the box, s and h shrink alike; for example, a width of
    // 120 in a box 100 wide shrinks by 92 / 120. The width is then measured again.
    if (w > 0.92f * box.width) {
        const float shrink = 0.92f * box.width / w;
        s *= shrink;
        h *= shrink;
        w = kbicons_label_width(text, s, h);
    }
    const float cy = box.top + box.height / 2;
    // The baseline sits 0.36 of the scaled ascent below the box centre; with ascent * s at 20,
    // that is about 7 texels below.
    const int baseline = (int)(ascent * s * 0.36f + cy);
    // Starts so that the measured width is centred.
    float pen = box.left + (box.width - w) / 2;
    size_t at = 0;
    while (uint32_t c = next_char(text, &at)) {
        if (const shape_row *shape = shape_of(c)) {
            const float advance = shape->advance * h;
            draw_shape(cov, shape->kind, pen + advance / 2, cy, shape->radius * h);
            pen += advance;
            continue;
        }
        draw_glyph(cov, c, pen, baseline, s);
        pen += kbicons_font_advance(c) * s;
        // Kerns the same way as kbicons_label_width, so the drawn width matches the centring.
        if (uint32_t next = kern_partner(text, at)) pen += kbicons_font_kern(c, next) * s;
    }
}

void composite(kbicons_canvas *canvas, const kbicons_template *k, const coverage &cov, int32_t x, int32_t y)
{
    for (int row = 0; row < k->height; row++)
        for (int col = 0; col < k->width; col++) {
            const int cx = x + col, cy = y + row;
            if (cx < 0 || cy < 0 || cx >= canvas->width || cy >= canvas->height) continue;
            const uint8_t *t = k->texels + ((size_t)row * k->width + col) * 4;
            // Only texels still exactly the face colour take the label; border and shading keep a
            // = 0 and are copied unchanged.
            const float a = std::memcmp(t, k->face, 4) == 0 ? cov.bytes[(size_t)row * k->width + col] / 255.0f : 0.0f;
            uint8_t *out = canvas->texels + ((size_t)cy * canvas->width + cx) * 4;
            // Rounded blend: 200 and 40 at a = 0.5 give 120.
            for (int c = 0; c < 4; c++) out[c] = (uint8_t)(int)(t[c] * (1 - a) + k->label[c] * a + 0.5f);
        }
}

}  // namespace

// Uses the same advances and kerning as draw_text, counting each shape as its advance times
// pixel_height.
float kbicons_label_width(const char *text, float scale, float pixel_height)
{
    float w = 0;
    size_t at = 0;
    while (uint32_t c = next_char(text, &at)) {
        if (const shape_row *shape = shape_of(c)) {
            w += shape->advance * pixel_height;
            continue;
        }
        w += kbicons_font_advance(c) * scale;
        if (uint32_t next = kern_partner(text, at)) w += kbicons_font_kern(c, next) * scale;
    }
    return w;
}

bool kbicons_draw_label(kbicons_canvas *canvas, const kbicons_template *tmpl, int32_t x, int32_t y,
                        const char *text, bool mouse)
{
    // Fails only when font text is asked for and no font loads; the mouse ignores text.
    if (!mouse && needs_font(text) && !kbicons_font_ready()) return false;
    const int32_t *b = tmpl->box;
    // The template's box is its inclusive bounds (min x, min y, max x, max y), so each size is max
    // - min + 1.
    const float bw = (float)(b[2] - b[0] + 1), bh = (float)(b[3] - b[1] + 1);
    // The label area is that box inset by 7% on each side and 10% at top and bottom.
    const text_box box{b[0] + 0.07f * bw, b[1] + 0.1f * bh, 0.86f * bw, 0.8f * bh};
    // Zeroed coverage the size of the template; empty text leaves it zero, and the cell gets the
    // cleaned template.
    coverage cov{std::vector<uint8_t>((size_t)tmpl->width * tmpl->height, 0), tmpl->width, tmpl->height};
    if (mouse)
        draw_mouse(&cov, box.left, box.top, box.width, box.height);
    else if (text[0])
        draw_text(&cov, box, text);
    composite(canvas, tmpl, cov, x, y);
    // When the dump variable is set, logs each key's box, coverage sum, face and label colours to
    // stderr.
    if (std::getenv("TAVO_KBICONS_DUMP")) {
        long sum = 0;
        for (uint8_t c : cov.bytes) sum += c;
        const uint8_t *f = tmpl->face, *l = tmpl->label;
        std::fprintf(stderr,
                     "[kbicons] key at %d,%d \"%s\" box %.0f,%.0f %.0fx%.0f coverage %ld face %02x%02x%02x%02x label "
                     "%02x%02x%02x%02x\n",
                     x, y, mouse ? "" : text, box.left, box.top, box.width, box.height, sum, f[0], f[1], f[2], f[3],
                     l[0], l[1], l[2], l[3]);
    }
    return true;
}
