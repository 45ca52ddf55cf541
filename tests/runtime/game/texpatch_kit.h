#pragma once
// The game-file writers, button images and texture records shared by the
// texture-patch tests and benchmarks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "demo/texpatch_files.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/texdata/tegra_layout.h"

namespace texpatch_kit {

using namespace texpatch_files;

struct rgba {
    uint8_t r, g, b, a;
};

/* A w x h RGBA8 button: transparent background, a disc of the face colour,
 * a square label of the label colour in the middle. */
inline bytes button(uint32_t w, uint32_t h, rgba face, rgba label, int label_half)
{
    bytes img((size_t)w * h * 4, 0);
    const float cx = w / 2.0f, cy = h / 2.0f, r = (w < h ? w : h) / 2.0f - 2.0f;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            if (dx * dx + dy * dy > r * r) continue;
            const bool in_label = (int)x >= (int)cx - label_half && (int)x < (int)cx + label_half &&
                                  (int)y >= (int)cy - label_half && (int)y < (int)cy + label_half;
            const rgba c = in_label ? label : face;
            uint8_t *p = &img[((size_t)y * w + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = c.a;
        }
    return img;
}

/* The record of a texture of w x h texels, one layer, in the NVN format,
 * its layout computed; no storage (address 0). */
inline nvn_texture texture_record(uint32_t format, uint32_t w, uint32_t h, uint32_t levels)
{
    nvn_texture t{};
    t.layout.width = t.width = w;
    t.layout.height = t.height = h;
    t.layout.depth = t.depth = 1;
    t.layout.layers = 1;
    t.layout.levels = t.levels = levels;
    t.layout.format = nvn_format_info(format);
    tegra_layout_init(&t.layout);
    t.format = format;
    return t;
}

}  // namespace texpatch_kit
