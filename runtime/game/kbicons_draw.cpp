/* Drawing of the keyboard icons: a key image is analysed once (its face
 * colour, the old label erased, the label colour), then every key is that
 * cleaned image with a new label blended in through a coverage mask, so the
 * border and shading of the game's own key stay as they were. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/game/kbicons_internal.h"

namespace {

constexpr int k_face_alpha = 239;       // above: counted for the face colour
constexpr int k_face_like_alpha = 230;  // at least: may be face-like
constexpr int k_face_distance = 59;
constexpr int k_glow_alpha = 199;

uint32_t g_histogram[32 * 32 * 32];

int distance(const uint8_t *t, const uint8_t *face)
{
    return std::abs(t[0] - face[0]) + std::abs(t[1] - face[1]) + std::abs(t[2] - face[2]);
}

bool face_colour(const kbicons_template *k, uint8_t *face)
{
    std::memset(g_histogram, 0, sizeof g_histogram);
    const int n = k->width * k->height;
    int lead = -1;
    for (int i = 0; i < n; i++) {
        const uint8_t *t = k->texels + 4 * i;
        if (t[3] <= k_face_alpha) continue;
        const int bin = (t[0] >> 3) << 10 | (t[1] >> 3) << 5 | t[2] >> 3;
        if (lead < 0) lead = bin;
        if (++g_histogram[bin] > g_histogram[lead]) lead = bin;
    }
    if (lead < 0) return false;
    uint64_t sum[3] = {}, count = 0;
    for (int i = 0; i < n; i++) {
        const uint8_t *t = k->texels + 4 * i;
        if (t[3] <= k_face_alpha || ((t[0] >> 3) << 10 | (t[1] >> 3) << 5 | t[2] >> 3) != lead) continue;
        for (int c = 0; c < 3; c++) sum[c] += t[c];
        count++;
    }
    for (int c = 0; c < 3; c++) face[c] = (uint8_t)(sum[c] / count);
    face[3] = 255;
    return true;
}

// 1 where the texel is a non-face texel reached from the border.
std::vector<uint8_t> outside_of(const kbicons_template *k, const std::vector<uint8_t> &face_like)
{
    const int w = k->width, h = k->height;
    std::vector<uint8_t> outside((size_t)w * h, 0);
    std::vector<int> stack;
    auto push = [&](int x, int y) {
        const int i = y * w + x;
        if (face_like[i] || outside[i]) return;
        outside[i] = 1;
        stack.push_back(i);
    };
    for (int x = 0; x < w; x++) push(x, 0), push(x, h - 1);
    for (int y = 0; y < h; y++) push(0, y), push(w - 1, y);
    while (!stack.empty()) {
        const int i = stack.back(), x = i % w, y = i / w;
        stack.pop_back();
        if (x > 0) push(x - 1, y);
        if (x + 1 < w) push(x + 1, y);
        if (y > 0) push(x, y - 1);
        if (y + 1 < h) push(x, y + 1);
    }
    return outside;
}

// Paints the texels that pick accepts with the face colour; the label
// colour is the one most unlike the face (missing alpha counted twice when
// alpha_weight is 2); false when none is accepted.
template <class Pick>
bool take_label(kbicons_template *k, int alpha_weight, Pick pick)
{
    int best = -1, best_score = -1;
    for (int i = 0; i < k->width * k->height; i++) {
        if (!pick(i)) continue;
        const uint8_t *t = k->texels + 4 * i;
        const int score = distance(t, k->face) + alpha_weight * (255 - t[3]);
        if (score > best_score) best = i, best_score = score;
    }
    if (best < 0) return false;
    std::memcpy(k->label, k->texels + 4 * best, 4);
    for (int i = 0; i < k->width * k->height; i++)
        if (pick(i)) std::memcpy(k->texels + 4 * i, k->face, 4);
    return true;
}

void set_box(kbicons_template *k, const std::vector<uint8_t> &outside)
{
    int *b = k->box;
    b[0] = k->width, b[1] = k->height, b[2] = -1, b[3] = -1;
    for (int y = 0; y < k->height; y++)
        for (int x = 0; x < k->width; x++) {
            if (outside[(size_t)y * k->width + x]) continue;
            b[0] = x < b[0] ? x : b[0], b[1] = y < b[1] ? y : b[1];
            b[2] = x > b[2] ? x : b[2], b[3] = y > b[3] ? y : b[3];
        }
}

bool analyse(kbicons_template *k)
{
    if (!face_colour(k, k->face)) return false;
    const size_t n = (size_t)k->width * k->height;
    std::vector<uint8_t> face_like(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *t = k->texels + 4 * i;
        face_like[i] = t[3] >= k_face_like_alpha && distance(t, k->face) <= k_face_distance;
    }
    const std::vector<uint8_t> outside = outside_of(k, face_like);
    set_box(k, outside);
    const int w = k->width, h = k->height;
    // Without an enclosed old label, the label is the strongly coloured
    // texels in the middle of the key (a label drawn without an outline).
    auto middle = [&](int i) {
        const int x = i % w, y = i / w;
        return outside[i] && k->texels[4 * i + 3] > k_glow_alpha && x >= w / 4 && x < w - w / 4 && y >= h / 5 &&
               y < h - h / 5;
    };
    if (!take_label(k, 2, [&](int i) { return !face_like[i] && !outside[i]; }) && !take_label(k, 0, middle))
        return false;
    for (size_t i = 0; i < n; i++) {
        uint8_t *t = k->texels + 4 * i;
        if (t[3] >= k_face_like_alpha && distance(t, k->face) <= k_face_distance) std::memcpy(t, k->face, 4);
    }
    return true;
}

}  // namespace

bool kbicons_key_template(const kbicons_canvas *canvas, int32_t x, int32_t y, int32_t w, int32_t h,
                          kbicons_template *out)
{
    if (w <= 0 || h <= 0 || w * h > k_kbicons_template_texels) return false;
    if (x < 0 || y < 0 || x + w > canvas->width || y + h > canvas->height) return false;
    out->width = w;
    out->height = h;
    for (int row = 0; row < h; row++)
        std::memcpy(out->texels + (size_t)row * w * 4, canvas->texels + ((size_t)(y + row) * canvas->width + x) * 4,
                    (size_t)w * 4);
    return analyse(out);
}

bool kbicons_draw_atlas(kbicons_canvas *canvas, int32_t cell_size, const kbicons_cell_map *map)
{
    static kbicons_template tmpl;  // 64 KiB: scratch of the building thread
    const int32_t t = map->cell[KB_TEMPLATE];
    if (!kbicons_key_template(canvas, t % 8 * cell_size, t / 8 * cell_size, cell_size, cell_size, &tmpl)) {
        std::fprintf(stderr, "[kbicons] no key template\n");
        return false;
    }
    static const int32_t k_order[] = {KB_MINUS, KB_PLUS,  KB_X,     KB_Y,      KB_A,     KB_B,      KB_LSTICK, KB_RSTICK,
                                      KB_L,     KB_R,     KB_ZL,    KB_ZR,     KB_ZL2,   KB_ZR2,    KB_DUP,    KB_DDOWN,
                                      KB_DLEFT, KB_DRIGHT, KB_DUPDOWN, KB_DLEFTRIGHT, KB_DALL, KB_MOVE, KB_CAMERA};
    for (int32_t field : k_order) {
        const int32_t cell = map->cell[field];
        if (cell < 0) continue;
        char text[32];
        bool mouse = false;
        kbicons_field_label(field, text, &mouse);
        kbicons_draw_label(canvas, &tmpl, cell % 8 * cell_size, cell / 8 * cell_size, text, mouse);
    }
    return true;
}
