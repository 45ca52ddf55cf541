/* The outfit recolour: the two outfit variants differ where the outfit's
 * cloth is, so their difference (blurred) weights a hue and saturation
 * change of the base texture. Results are kept per level until the colour
 * changes. The state has no lock: uploads run patches one at a time. */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/game/texpatch_codecs.h"
#include "runtime/game/texpatch_internal.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"

namespace {

// Results are cached for at most 16 levels; deeper levels are left unpatched.
constexpr int k_levels = 16;
// Texels weighted at or below this keep the base colour, and a block with no texel above it keeps
// its base bytes exactly.
constexpr float k_min_weight = 0.002f;
constexpr int k_black = 8, k_white = 9, k_grey = 10;
/* Hue runs 0 to 256 around the circle: six sectors. */
constexpr float k_sector = 256.0f / 6.0f;

struct outfit_colour {
    int hue; /* 0 to 255; unused for black, white and grey */
    float saturation, value;
};
// Indexed by the outfit colour setting. Entry 0 is never used, because texpatch_outfit_apply
// returns for colour 0. The hue is an offset (less 100) added to each texel's hue, while
// saturation and value are multipliers.
const outfit_colour k_colours[13] = {
    {0, 1.0f, 1.0f},     {195, 1.0f, 1.1f},  {20, 1.2f, 1.75f},  {40, 1.05f, 2.15f}, {232, 0.75f, 1.5f},
    {125, 1.0f, 1.0f},   {140, 0.8f, 1.45f}, {16, 0.75f, 0.8f},  {0, 0.15f, 0.45f},  {0, 0.06f, 2.1f},
    {0, 0.0f, 1.1f},     {70, 1.0f, 1.4f},   {215, 1.0f, 1.15f},
};

// An empty results[level] means that level is not made yet or its build failed. made_for is the
// colour the results belong to; it is 0 before any build, a value no applied colour has.
struct outfit_state {
    bool seen = false;
    tegra_layout layout{};
    uint32_t made_for = 0;
    std::vector<uint8_t> results[k_levels];
};
outfit_state g_outfit;

/* Working memory of one level, kept between levels: fresh pages cost more
 * to touch than the recolour itself. */
struct outfit_scratch {
    std::vector<uint8_t> base_lin, var_lin, a, b;
    std::vector<float> weight, blur;
};
outfit_scratch g_scratch;

const texpatch_entry *first_of_kind(int kind)
{
    for (int32_t i = 0; i < g_texpatch_known_count; i++)
        if (g_texpatch_known[i].kind == kind) return &g_texpatch_known[i];
    return nullptr;
}

uint8_t cut(float v) { return (uint8_t)(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v)); }

/* One texel recoloured by the chosen colour (channels 0 to 255). */
void recolour(const uint8_t in[3], int colour, float weight, uint8_t out[3])
{
    // Hue is measured on a 0..256 circle, saturation on 0..255, and value is the largest channel;
    // pure red (255, 0, 0) gives hue 0, saturation 255 and value 255.
    const float r = in[0], g = in[1], b = in[2];
    const float mx = std::fmax(r, std::fmax(g, b)), mn = std::fmin(r, std::fmin(g, b)), d = mx - mn;
    float hue = 0.0f;
    if (d > 0.0f) {
        if (mx == r)
            hue = k_sector * std::fmod((g - b) / d + 6.0f, 6.0f);
        else if (mx == g)
            hue = k_sector * ((b - r) / d + 2.0f);
        else
            hue = k_sector * ((r - g) / d + 4.0f);
    }
    float sat = mx > 0.0f ? d / mx * 255.0f : 0.0f;
    const outfit_colour &c = k_colours[colour];
    // A chromatic colour turns the hue: hue 0 with Purple (195) becomes (0 + 195 - 100 + 256) %
    // 256 = 95.
    if (colour != k_black && colour != k_white && colour != k_grey)
        hue = (float)(((int)std::floor(hue) + c.hue - 100 + 256) % 256);
    sat = std::floor(std::fmin(sat * c.saturation, 255.0f));
    const float val = std::floor(std::fmin(mx * c.value, 255.0f));
    const float h6 = hue / k_sector, s1 = sat / 255.0f;
    // Converts back to RGB by sector: k_pick chooses val, p, q or t (indices 0 to 3) for each
    // channel, so sector 0 gives red val, green t and blue p.
    const int sector = (int)std::floor(h6) % 6;
    const float f = h6 - std::floor(h6);
    const float p = val * (1.0f - s1), q = val * (1.0f - s1 * f), t = val * (1.0f - s1 * (1.0f - f));
    static const int k_pick[6][3] = {{0, 3, 1}, {2, 0, 1}, {1, 0, 3}, {1, 2, 0}, {3, 1, 0}, {0, 1, 2}};
    const float vals[4] = {val, p, q, t};
    for (int ch = 0; ch < 3; ch++) {
        const float fresh = (float)cut(vals[k_pick[sector][ch]] + 0.5f);
        // Weight 1 takes the new colour, weight 0 keeps the input, and values between blend
        // linearly.
        out[ch] = cut(in[ch] + (fresh - in[ch]) * weight + 0.5f);
    }
}

/* Separable 7-tap blur, edges repeated. */
void blur(std::vector<float> &w, uint32_t width, uint32_t height)
{
    static const float k_taps[7] = {0.043936945f, 0.24935222f, 0.7066483f, 1.0f,
                                    0.7066483f,   0.24935222f, 0.043936945f};
    // k_sum is the sum of the seven taps, so a constant weight field stays constant after
    // blurring.
    constexpr float k_sum = 2.9998748f;
    std::vector<float> &tmp = g_scratch.blur;
    tmp.resize(w.size());
    // Each pass reads w, writes tmp, then swaps them, so the column pass reads the row pass's
    // output and w ends up holding the result.
    auto pass = [&](bool rows) {
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++) {
                float s = 0.0f;
                for (int k = -3; k <= 3; k++) {
                    int64_t sx = rows ? (int64_t)x + k : x, sy = rows ? y : (int64_t)y + k;
                    sx = sx < 0 ? 0 : (sx >= width ? width - 1 : sx);
                    sy = sy < 0 ? 0 : (sy >= height ? height - 1 : sy);
                    s += w[(size_t)sy * width + sx] * k_taps[k + 3];
                }
                tmp[(size_t)y * width + x] = s / k_sum;
            }
        w.swap(tmp);
    };
    pass(true);
    pass(false);
}

// Returns false when the level's block-linear extent lies outside the base data, or when its block
// counts are not those of 4x4 BC1 blocks for the level size; result then stays empty. The variant
// is read at the base's offsets.
bool make_level(uint32_t level, int colour, const texpatch_entry *base, const texpatch_entry *var,
                std::vector<uint8_t> &result)
{
    tegra_level_desc ld;
    tegra_level(&ld, &g_outfit.layout, level);
    const uint64_t bl = tegra_block_linear_size(ld.width_blocks, ld.height_blocks, 1, 8, ld.block_height_log2, 0);
    if (bl == 0 || ld.offset > base->size || bl > base->size - ld.offset) return false;
    const uint32_t w = ld.width, h = ld.height, bw = ld.width_blocks, bh = ld.height_blocks;
    if (bw != (w + 3) / 4 || bh != (h + 3) / 4) return false;
    outfit_scratch &s = g_scratch;
    std::vector<uint8_t> &base_lin = s.base_lin, &var_lin = s.var_lin, &a = s.a, &b = s.b;
    std::vector<float> &weight = s.weight;
    base_lin.resize((size_t)bw * bh * 8);
    var_lin.resize(base_lin.size());
    tegra_deswizzle(base->data + ld.offset, base_lin.data(), bw, bh, 1, 8, ld.block_height_log2, 0);
    tegra_deswizzle(var->data + ld.offset, var_lin.data(), bw, bh, 1, 8, ld.block_height_log2, 0);
    a.resize((size_t)w * h * 3);
    b.resize(a.size());
    texpatch_bc1_decode(base_lin.data(), w, h, a.data());
    texpatch_bc1_decode(var_lin.data(), w, h, b.data());
    weight.resize((size_t)w * h);
    for (size_t i = 0; i < weight.size(); i++) {
        // Channel differences are weighted by 299, 587 and 114 per thousand, and a weighted
        // difference below 12 gives no weight. A difference of 20 in every channel gives d =
        // 20000, v = 6 * (20 - 12) = 48, and a weight of 48 / 255, about 0.19.
        const int d = 299 * std::abs(a[i * 3] - b[i * 3]) + 587 * std::abs(a[i * 3 + 1] - b[i * 3 + 1]) +
                      114 * std::abs(a[i * 3 + 2] - b[i * 3 + 2]);
        const float v = 6.0f * ((float)d / 1000.0f - 12.0f);
        weight[i] = (v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v)) / 255.0f;
    }
    blur(weight, w, h);
    // Starting from the base's linear blocks keeps every block that is not re-encoded byte for
    // byte.
    result = base_lin;
    for (uint32_t by = 0; by < bh; by++)
        for (uint32_t bx = 0; bx < bw; bx++) {
            uint8_t texels[64];
            bool any = false;
            for (int k = 0; k < 16; k++) {
                const uint32_t x = std::min(bx * 4 + (k & 3), w - 1), y = std::min(by * 4 + (k >> 2), h - 1);
                const size_t i = (size_t)y * w + x;
                uint8_t *t = texels + 4 * k;
                std::memcpy(t, &a[i * 3], 3);
                t[3] = 255;
                if (weight[i] <= k_min_weight) continue;
                recolour(&a[i * 3], colour, weight[i], t);
                any = true;
            }
            if (any) texpatch_bc1_encode(texels, &result[((size_t)by * bw + bx) * 8]);
        }
    return true;
}

}  // namespace

void texpatch_outfit_remember(const tegra_layout *layout)
{
    g_outfit.layout = *layout;
    g_outfit.seen = true;
}

// The colour setting is read on each upload; a new colour frees every cached level before any
// level is rebuilt.
void texpatch_outfit_apply(uint32_t level, uint8_t *data, uint32_t width, uint32_t height, uint32_t pitch)
{
    const uint32_t colour = g_settings.outfit_colour;
    if (colour < 1 || colour > 12 || !g_outfit.seen) return;
    if (colour != g_outfit.made_for) {
        for (auto &r : g_outfit.results) std::vector<uint8_t>().swap(r);
        g_outfit.made_for = colour;
    }
    const texpatch_entry *base = first_of_kind(TEXPATCH_KIND_OUTFIT_BASE);
    const texpatch_entry *var = first_of_kind(TEXPATCH_KIND_OUTFIT_VAR1);
    // Base and variant 1 must be the same size, because both are read at the remembered layout's
    // offsets.
    if (!base || !var || base->size != var->size) return;
    if (level >= k_levels || level >= g_outfit.layout.levels) return;
    std::vector<uint8_t> &result = g_outfit.results[level];
    // A failed build leaves the slot empty, so later uploads try again.
    if (result.empty() && !make_level(level, (int)colour, base, var, result)) return;
    // Copies the cached BC1 rows into the pitched destination at 8 bytes per block: width 30 gives
    // 8 blocks and 64 bytes per row. Nothing is written if the cache is smaller than the level
    // asks for.
    const uint64_t row = (uint64_t)(width + 3) / 4 * 8, rows = (height + 3) / 4;
    if (pitch < row || row * rows > result.size()) return;
    for (uint64_t y = 0; y < rows; y++) std::memcpy(data + y * pitch, &result[y * row], row);
}

void texpatch_outfit_reset(void) { g_outfit = outfit_state{}; }
