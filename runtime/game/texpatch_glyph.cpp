/* Redrawing a button image: find the button's face and its old label by
 * colour, erase the label with the face colour, and draw the new glyph
 * (drawn once on the coverage canvas) scaled into the label's place in the
 * label colour. */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/game/texpatch_canvas.h"
#include "runtime/game/texpatch_internal.h"

namespace {

constexpr int k_canvas = TEXPATCH_CANVAS_SIZE;
// A region with fewer inside texels than this is left unchanged.
constexpr int k_min_inside = 30;
// The sum of absolute channel differences from the face colour at or above which a core texel
// counts as old label.
constexpr int k_label_distance = 64;
// Canvas coverage above this counts as drawn when boxing the glyph.
constexpr float k_drawn = 0.02f;

// Starts empty (x1 < x0). add grows it into an inclusive bounding box, so width and height count
// texels: x from 3 to 5 gives width 3.
struct box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    void add(int x, int y)
    {
        if (x < x0) x0 = x;
        if (y < y0) y0 = y;
        if (x > x1) x1 = x;
        if (y > y1) y1 = y;
    }
    bool empty() const { return x1 < x0; }
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

/* The region copied out of the image, with its inside map. */
struct region {
    int w = 0, h = 0;
    std::vector<uint8_t> px;     /* RGBA8 */
    std::vector<uint8_t> inside; /* 1 inside the button */
    // RGBA of texel (x, y) in row-major order, with no bounds check; in() checks bounds and tests
    // the inside map.
    const uint8_t *at(int x, int y) const { return &px[((size_t)y * w + x) * 4]; }
    bool in(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && inside[(size_t)y * w + x]; }
};

/* Texels reached from the border through the key channel below 128 are
 * background; the rest is inside. */
void find_inside(region &r, int key)
{
    // Flood fill from every border texel whose key channel is below 128. An explicit stack keeps
    // deep fills off the call stack.
    std::vector<uint8_t> bg((size_t)r.w * r.h, 0);
    std::vector<int> stack;
    auto push = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= r.w || y >= r.h) return;
        const size_t i = (size_t)y * r.w + x;
        // Marking a texel when it is pushed makes it enter the stack at most once.
        if (bg[i] || r.at(x, y)[key] >= 128) return;
        bg[i] = 1;
        stack.push_back((int)i);
    };
    for (int x = 0; x < r.w; x++) {
        push(x, 0);
        push(x, r.h - 1);
    }
    for (int y = 0; y < r.h; y++) {
        push(0, y);
        push(r.w - 1, y);
    }
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        const int x = i % r.w, y = i / r.w;
        push(x + 1, y);
        push(x - 1, y);
        push(x, y + 1);
        push(x, y - 1);
    }
    r.inside.resize(bg.size());
    // Inside is the complement of the fill, so a low-key hole enclosed by high-key texels counts
    // as inside.
    for (size_t i = 0; i < bg.size(); i++) r.inside[i] = !bg[i];
}

/* Box filters over the (2n+1)^2 neighbourhood, separable: erode keeps a
 * texel whose whole neighbourhood lies in the region and is set, dilate sets
 * one with any set texel in the part of it inside the region. */
std::vector<uint8_t> box_filter(const std::vector<uint8_t> &src, int w, int h, int n, bool erode)
{
    // A row pass then a column pass give the same result as the full square. Positions outside the
    // image make erode false, so texels within n of the edge never survive erosion.
    std::vector<uint8_t> rows(src.size()), out(src.size());
    auto pass = [&](const std::vector<uint8_t> &in, std::vector<uint8_t> &to, bool across) {
        const int len = across ? w : h, lines = across ? h : w;
        for (int l = 0; l < lines; l++)
            for (int i = 0; i < len; i++) {
                bool all = true, any = false;
                for (int d = -n; d <= n; d++) {
                    const int j = i + d;
                    if (j < 0 || j >= len) {
                        all = false;
                        continue;
                    }
                    const bool v = in[across ? (size_t)l * w + j : (size_t)j * w + l] != 0;
                    all &= v;
                    any |= v;
                }
                to[across ? (size_t)l * w + i : (size_t)i * w + l] = erode ? all : any;
            }
    };
    pass(src, rows, true);
    pass(rows, out, false);
    return out;
}

// Keeps the top 4 bits of each channel and packs them into one 16-bit bin: (0xF3, 0x10, 0x8F,
// 0xFF) gives 0xF18F.
int bin_of(const uint8_t *p) { return (p[0] >> 4) << 12 | (p[1] >> 4) << 8 | (p[2] >> 4) << 4 | (p[3] >> 4); }

/* Mean colour of the listed texels in the bin that first reaches the
 * highest count. */
void leading_colour(const region &r, const std::vector<int> &texels, float out[4])
{
    // Kept between calls (patches run one at a time): fresh pages cost more
    // to touch than the counting.
    static std::vector<uint16_t> counts(65536);
    std::fill(counts.begin(), counts.end(), 0);
    int best = -1, best_count = 0;
    for (int i : texels) {
        const int b = bin_of(&r.px[(size_t)i * 4]);
        // Strictly greater, so on a tie the bin that reached the count first keeps the lead.
        if (++counts[b] > best_count) {
            best_count = counts[b];
            best = b;
        }
    }
    double sum[4] = {0, 0, 0, 0};
    int n = 0;
    for (int i : texels) {
        const uint8_t *p = &r.px[(size_t)i * 4];
        if (bin_of(p) != best) continue;
        for (int c = 0; c < 4; c++) sum[c] += p[c];
        n++;
    }
    // Averages the actual colours in the winning bin, not the bin's centre; an empty list gives
    // all zeros.
    for (int c = 0; c < 4; c++) out[c] = n ? (float)(sum[c] / n) : 0.0f;
}

// Sum of absolute RGBA differences, truncated to an int in the range 0 to 1020.
int sad(const uint8_t *p, const float *c)
{
    float d = 0;
    for (int k = 0; k < 4; k++) d += std::fabs((float)p[k] - c[k]);
    return (int)d;
}

// Rounds half up and clamps to 0..255.
uint8_t round_channel(float v)
{
    const float r = std::floor(v + 0.5f);
    return (uint8_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// Glyphs drawn as figures rather than letters: place sizes these against the button interior, and
// letters against the old label.
bool is_shape(int glyph, int style)
{
    return (glyph >= 34 && glyph <= 38) || glyph == TEXPATCH_GLYPH_PLUS || glyph == TEXPATCH_GLYPH_MINUS ||
           (style == TEXPATCH_STYLE_PLAYSTATION && glyph >= 1 && glyph <= 4);
}

// Bounding box of every canvas texel above k_drawn; it stays empty when nothing was drawn.
box canvas_box(const float *canvas)
{
    box b;
    for (int y = 0; y < k_canvas; y++)
        for (int x = 0; x < k_canvas; x++)
            if (canvas[y * k_canvas + x] > k_drawn) b.add(x, y);
    return b;
}

/* Where the glyph lands: its height M in texels and its box's centre sums. */
struct placement {
    // The glyph's height in region texels; its width follows as m * k / o.
    float m;
    // Doubled centres (x0 + x1, y0 + y1), kept as sums so odd spans stay exact.
    int cx_sum, cy_sum;
};

// Shapes take the label's larger side (plus and minus keep the label's width), capped at 62% of
// the interior's smaller side. That length then applies to the glyph's larger side, so the height
// is scaled by o / max(k, o).
placement place(bool shape, int texture_glyph, const box &label, const box &in, const box &glyph)
{
    const float k = (float)glyph.width(), o = (float)glyph.height();
    float l = (float)label.width(), hl = (float)label.height();
    float n = (float)in.width(), hi = (float)in.height();
    const bool plus_minus = texture_glyph == TEXPATCH_GLYPH_PLUS || texture_glyph == TEXPATCH_GLYPH_MINUS;
    if (shape) {
        if (!plus_minus) l = std::fmax(l, hl);
        n = 0.62f * std::fmin(n, hi);
        return {std::fmin(l, n) * o / std::fmax(k, o), in.x0 + in.x1, in.y0 + in.y1};
    }
    // Letters take the label height (for plus and minus, the smaller of the label width and 0.6 of
    // the interior height), then shrink so the width is at most 78% of the interior width. For
    // example, a label 20 high, an interior 30 wide and a glyph 200x100 give 23.4 < 40, so m =
    // 11.7.
    float m = hl;
    if (plus_minus) m = std::fmin(l, 0.6f * hi);
    if (n * 0.78f < m * k / o) m = n * 0.78f * o / k;
    return {m, label.x0 + label.x1, label.y0 + label.y1};
}

/* Coverage of the glyph at one texel: 16 samples mapped into the canvas. */
float sample(const float *canvas, const box &g, float scale, float left, float top, int x, int y)
{
    // 4x4 supersampling at quarter-texel centres, with x offsets descending and y offsets
    // ascending. Each sample maps into the glyph box by scale, samples outside the box add
    // nothing, and the result is the mean of all 16.
    static const float k_xo[4] = {0.875f, 0.625f, 0.375f, 0.125f};
    float sum = 0.0f;
    for (int ky = 0; ky < 4; ky++)
        for (int kx = 0; kx < 4; kx++) {
            const float sx = ((float)x + k_xo[kx] - left) * scale, sy = ((float)y + (ky + 0.5f) / 4.0f - top) * scale;
            if (sx < 0.0f || sy < 0.0f) continue;
            const int cx = g.x0 + (int)sx, cy = g.y0 + (int)sy;
            if (cx > g.x1 || cy > g.y1) continue;
            sum += canvas[cy * k_canvas + cx];
        }
    return sum / 16.0f;
}

// Results of analyse: the face and label colours, the boxes of the label and the interior, and a
// map of the old label texels.
struct analysis {
    float face[4], label[4];
    box label_box, inside_box;
    std::vector<uint8_t> old_label;
};

/* Face and old label of the region; false when there is nothing to redraw. */
bool analyse(const region &r, analysis &a)
{
    std::vector<int> core, label;
    int inside = 0;
    // Core is the inside eroded by 2, meaning texels whose whole 5x5 neighbourhood is inside, so
    // the button's anti-aliased edge stays out of the colour vote.
    const std::vector<uint8_t> core_map = box_filter(r.inside, r.w, r.h, 2, true);
    for (int y = 0; y < r.h; y++)
        for (int x = 0; x < r.w; x++) {
            if (!r.in(x, y)) continue;
            inside++;
            a.inside_box.add(x, y);
            if (core_map[(size_t)y * r.w + x]) core.push_back(y * r.w + x);
        }
    // A region that is too small, or too thin to have a core, is left unchanged.
    if (inside < k_min_inside || core.empty()) return false;
    leading_colour(r, core, a.face);
    a.old_label.assign((size_t)r.w * r.h, 0);
    for (int i : core)
        if (sad(&r.px[(size_t)i * 4], a.face) >= k_label_distance) {
            label.push_back(i);
            a.old_label[(size_t)i] = 1;
            a.label_box.add(i % r.w, i / r.w);
        }
    if (label.empty()) return false;
    // The label colour is the leading colour of those texels, so anti-aliased fringe texels do not
    // dilute it.
    leading_colour(r, label, a.label);
    return true;
}

// Paints the face colour over the old label grown by 2 texels, but only where the inside eroded by
// 1 is set. The label's fringe goes and the button's outline stays.
void erase_label(region &r, const analysis &a, std::vector<uint8_t> &out)
{
    out = r.px;
    const std::vector<uint8_t> near = box_filter(a.old_label, r.w, r.h, 2, false);
    const std::vector<uint8_t> solid = box_filter(r.inside, r.w, r.h, 1, true);
    for (size_t i = 0; i < near.size(); i++) {
        if (!near[i] || !solid[i]) continue;
        for (int c = 0; c < 4; c++) out[i * 4 + c] = round_channel(a.face[c]);
    }
}

void draw_label(const region &r, const analysis &a, const float *canvas, const box &g, const placement &p,
                std::vector<uint8_t> &out)
{
    const float k = (float)g.width(), o = (float)g.height();
    // Centres a box of height m and width m * k / o. (sum + 1) / 2 is the centre of an inclusive
    // span: x from 10 to 19 gives 15, midway between 10 and 20. scale maps region texels to canvas
    // texels.
    const float top = (p.cy_sum + 1) / 2.0f - p.m / 2.0f, left = (p.cx_sum + 1) / 2.0f - p.m * k / o / 2.0f;
    const float bottom = top + p.m, right = left + p.m * k / o, scale = o / p.m;
    // The loop bounds are clamped into the region; sample still drops points outside the glyph
    // box.
    const int y0 = (int)std::floor(top) < 0 ? 0 : (int)std::floor(top);
    const int x0 = (int)std::floor(left) < 0 ? 0 : (int)std::floor(left);
    const int y1 = (int)std::ceil(bottom) >= r.h ? r.h - 1 : (int)std::ceil(bottom);
    const int x1 = (int)std::ceil(right) >= r.w ? r.w - 1 : (int)std::ceil(right);
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            if (!r.in(x, y)) continue;
            const float c = sample(canvas, g, scale, left, top, x, y);
            if (c <= 0.0f) continue;
            uint8_t *t = &out[((size_t)y * r.w + x) * 4];
            // Blends every channel, alpha included, toward the label colour by coverage. Full
            // coverage gives the label colour, and partial coverage anti-aliases against the
            // erased face.
            for (int ch = 0; ch < 4; ch++) t[ch] = round_channel(t[ch] + (a.label[ch] - t[ch]) * c);
        }
}

/* Labels by style for glyphs 1 to 8; the PlayStation face buttons are
 * shapes. */
const char *const k_labels[3][8] = {
    {"A", "B", "X", "Y", "L", "R", "ZL", "ZR"},
    {"B", "A", "Y", "X", "LB", "RB", "LT", "RT"},
    {"", "", "", "", "L1", "R1", "L2", "R2"},
};

void draw_plus(float *cv, int style)
{
    if (style == TEXPATCH_STYLE_NINTENDO) {
        static const float s[] = {40, 128, 216, 128, 128, 40, 128, 216};
        texpatch_draw_capsules(cv, s, 2, 18);
        return;
    }
    static const float s[] = {48, 64, 208, 64, 48, 128, 208, 128, 48, 192, 208, 192};
    texpatch_draw_segments(cv, s, 3, 15);
}

void draw_minus(float *cv, int style)
{
    if (style == TEXPATCH_STYLE_NINTENDO) {
        static const float s[] = {40, 128, 216, 128};
        texpatch_draw_capsules(cv, s, 1, 18);
    } else if (style == TEXPATCH_STYLE_XBOX) {
        texpatch_draw_rect(cv, 92, 40, 220, 140, 22);
        // Clears canvas rows 104 to 227 and columns 24 to 163, cutting into the first rectangle
        // before the second is drawn.
        for (int y = 104; y <= 227; y++)
            for (int x = 24; x <= 163; x++) cv[y * k_canvas + x] = 0.0f;
        texpatch_draw_rect(cv, 36, 116, 152, 216, 22);
    } else {
        static const float s[] = {128, 40, 128, 140, 48, 92, 104, 164, 208, 92, 152, 164};
        static const float dot[] = {128, 206, 128, 206};
        texpatch_draw_segments(cv, s, 3, 15);
        texpatch_draw_segments(cv, dot, 1, 20);
    }
}

void draw_arrow(float *cv, int glyph)
{
    static const float k_arrows[4][12] = {
        {128, 228, 128, 40, 128, 34, 210, 116, 128, 34, 46, 116},
        {128, 28, 128, 216, 128, 222, 46, 140, 128, 222, 210, 140},
        {228, 128, 40, 128, 34, 128, 116, 210, 34, 128, 116, 46},
        {28, 128, 216, 128, 222, 128, 140, 210, 222, 128, 140, 46},
    };
    // Glyphs 34 to 37 index the four rows; texpatch_draw_glyph passes only that range.
    texpatch_draw_capsules(cv, k_arrows[glyph - 34], 3, 16);
}

void draw_playstation_face(float *cv, int glyph)
{
    static const float cross[] = {44, 44, 212, 212, 212, 44, 44, 212};
    static const float triangle[] = {128, 30, 226, 200, 226, 200, 30, 200, 30, 200, 128, 30};
    switch (glyph) {
    case 1: texpatch_draw_ring(cv, 96, 26); return;
    case 2: texpatch_draw_segments(cv, cross, 2, 14); return;
    case 3: texpatch_draw_segments(cv, triangle, 3, 13); return;
    default: texpatch_draw_rect(cv, 44, 44, 212, 212, 26); return;
    }
}

}  // namespace

// Checks in this order: the shape style's face buttons, plus, minus, arrows 34 to 37, letters 1 to
// 8 from the style's k_labels row, then 32 and 33 as stick labels. Any other glyph gets a disc
// with a ring. Only the text cases can fail, when no font loads.
bool texpatch_draw_glyph(float *canvas, int glyph, int style)
{
    if (style == TEXPATCH_STYLE_PLAYSTATION && glyph >= 1 && glyph <= 4) {
        draw_playstation_face(canvas, glyph);
    } else if (glyph == TEXPATCH_GLYPH_PLUS) {
        draw_plus(canvas, style);
    } else if (glyph == TEXPATCH_GLYPH_MINUS) {
        draw_minus(canvas, style);
    } else if (glyph >= 34 && glyph <= 37) {
        draw_arrow(canvas, glyph);
    } else if (glyph >= 1 && glyph <= 8) {
        return texpatch_draw_text(canvas, k_labels[style][glyph - 1]);
    } else if (glyph == 32 || glyph == 33) {
        const bool ps = style == TEXPATCH_STYLE_PLAYSTATION;
        return texpatch_draw_text(canvas, glyph == 32 ? (ps ? "L3" : "LS") : (ps ? "R3" : "RS"));
    } else {
        texpatch_draw_disc_ring(canvas, 40, 40);
    }
    return true;
}

// Works on a copy of the w x h region at (x, y), read bottom-up when upside_down. Only texels that
// changed are written back, and each one flags its 4x4 block in mask, which texpatch_apply_glyphs
// hands to texpatch_encode.
void texpatch_redraw_glyph(uint8_t *rgba, uint32_t image_width, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                           int key_channel, bool upside_down, int texture_glyph, int style, uint8_t *mask,
                           uint32_t blocks_per_row)
{
    region r;
    r.w = (int)w;
    r.h = (int)h;
    r.px.resize((size_t)w * h * 4);
    // Maps a region row to an image row: with h 64 and upside_down, region row 0 is image row y +
    // 63.
    auto image_row = [&](int ry) { return (size_t)(y + (upside_down ? h - 1 - ry : ry)); };
    for (int ry = 0; ry < r.h; ry++)
        std::memcpy(&r.px[(size_t)ry * w * 4], rgba + (image_row(ry) * image_width + x) * 4, (size_t)w * 4);
    find_inside(r, key_channel);
    analysis a;
    if (!analyse(r, a)) return;
    const int drawn = texture_glyph >= 1 && texture_glyph <= 10
                          ? texpatch_host_glyph(texpatch_glyph_host(texture_glyph))
                          : texture_glyph;
    // One canvas reused across calls and cleared each time, which relies on patches running one at
    // a time, as leading_colour's counts do.
    static std::vector<float> canvas((size_t)k_canvas * k_canvas);
    std::fill(canvas.begin(), canvas.end(), 0.0f);
    if (!texpatch_draw_glyph(canvas.data(), drawn, style)) return;
    const box g = canvas_box(canvas.data());
    if (g.empty()) return;
    std::vector<uint8_t> out;
    erase_label(r, a, out);
    // Whether plus or minus sizing applies follows the texture's own glyph, while shape or letter
    // sizing follows the glyph actually drawn.
    const placement p = place(is_shape(drawn, style), texture_glyph, a.label_box, a.inside_box, g);
    if (p.m > 0.0f) draw_label(r, a, canvas.data(), g, p, out);
    for (int ry = 0; ry < r.h; ry++)
        for (int rx = 0; rx < r.w; rx++) {
            const size_t i = ((size_t)ry * w + rx) * 4;
            if (std::memcmp(&out[i], &r.px[i], 4) == 0) continue;
            const size_t iy = image_row(ry), ix = x + (size_t)rx;
            std::memcpy(rgba + (iy * image_width + ix) * 4, &out[i], 4);
            mask[(iy / 4) * blocks_per_row + ix / 4] = 1;
        }
}

// Decodes the whole texture to RGBA8, redraws each wanted button, and re-encodes with the mask of
// changed blocks. It also returns early, before decoding, for one style when bindings are default.
void texpatch_apply_glyphs(const texpatch_entry *e, uint8_t *data, uint32_t width, uint32_t height, uint32_t pitch)
{
    // BC1 blocks are 8 bytes: the 16-byte block road would run past them.
    if (e->format_class == TEXPATCH_CLASS_BC1) return;
    const int style = texpatch_prompt_style();
    if (style == TEXPATCH_STYLE_NINTENDO && texpatch_default_bindings()) return;
    texpatch_load_font();
    const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    std::vector<uint8_t> rgba((size_t)width * height * 4, 0), mask((size_t)bw * bh, 0);
    texpatch_decode(e, data, width, height, pitch, rgba.data());
    // The flood-fill key is the second channel of two-channel textures and alpha for every other
    // class.
    const int key = e->format_class == TEXPATCH_CLASS_TWO_CHANNEL ? 1 : 3;
    if (e->kind != TEXPATCH_KIND_PICTOGRAM) {
        if (texpatch_glyph_wanted(e->kind, style))
            texpatch_redraw_glyph(rgba.data(), width, 0, 0, width, height, key, false, e->kind, style, mask.data(), bw);
    } else {
        static const struct {
            int cell, glyph;
        } k_cells[] = {{0, 9}, {1, 10}, {2, 1},  {3, 2},  {6, 5},  {8, 6},
                       {10, 3}, {11, 4}, {12, 7}, {13, 5}, {15, 6}, {17, 8}};
        for (const auto &c : k_cells) {
            // Pictogram cells are 64-texel squares, four per row, counted from the image's bottom.
            // Cell 13 is column 1, row 3, so x is 64 and y is height - 256. A cell beyond the
            // image is skipped.
            const int64_t cx = (c.cell % 4) * 64, cy = (int64_t)height - 64 - (c.cell / 4) * 64;
            if (cx + 64 > (int64_t)width || cy < 0 || !texpatch_glyph_wanted(c.glyph, style)) continue;
            texpatch_redraw_glyph(rgba.data(), width, (uint32_t)cx, (uint32_t)cy, 64, 64, key, true, c.glyph, style,
                                  mask.data(), bw);
        }
    }
    texpatch_encode(e, rgba.data(), width, height, mask.data(), data, pitch);
}
