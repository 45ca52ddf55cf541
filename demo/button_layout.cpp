// Writes the demo game's button atlas layout, menu/image/button.wilay: a
// "LAGP" layout holding one 256x128 RGBA8 texture (in the GPU's GOB layout)
// of 8 by 4 key caps, each with an old label (a round button mark), the way
// the game's button atlases are built. Usage: demo_button_layout <file>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/game/kbicons_codec.h"

namespace {

constexpr int kWidth = 256, kHeight = 128, kCell = 32;
constexpr uint32_t kSection = 0x80, kEntries = 0x10, kDataAt = 0x1000;
constexpr uint8_t kBorder[4] = {58, 62, 70, 255}, kFace[4] = {226, 228, 232, 255}, kMark[4] = {40, 44, 52, 255};

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// The colour of texel (x, y) of a cell: a key cap with cut corners, its
// border two texels wide, and a round mark in the middle.
const uint8_t *cell_texel(int x, int y)
{
    static const uint8_t clear[4] = {0, 0, 0, 0};
    const int ex = std::min(x - 2, kCell - 3 - x), ey = std::min(y - 2, kCell - 3 - y);
    if (ex < 0 || ey < 0 || ex + ey < 3) return clear;
    if (ex < 2 || ey < 2 || ex + ey < 5) return kBorder;
    const float dx = x + 0.5f - kCell / 2.0f, dy = y + 0.5f - kCell / 2.0f;
    return dx * dx + dy * dy <= 6.5f * 6.5f ? kMark : kFace;
}

std::vector<uint8_t> texels()
{
    std::vector<uint8_t> rgba((size_t)kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) std::memcpy(&rgba[((size_t)y * kWidth + x) * 4], cell_texel(x % kCell, y % kCell), 4);
    const uint32_t row_bytes = kWidth * 4;
    std::vector<uint8_t> gob(kbicons_gob_size(row_bytes, kHeight), 0);
    for (uint32_t y = 0; y < (uint32_t)kHeight; y++)
        for (uint32_t x = 0; x < row_bytes; x += 16)
            std::memcpy(&gob[kbicons_gob_address(x, y, row_bytes, kHeight)], &rgba[y * row_bytes + x], 16);
    return gob;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_button_layout <file>\n");
        return 2;
    }
    const std::vector<uint8_t> gob = texels();
    const uint32_t size = (uint32_t)gob.size() + 40;
    std::vector<uint8_t> file(kDataAt + size, 0);
    std::memcpy(file.data(), "LAGP", 4);
    put32(&file[36], kSection);
    put32(&file[kSection], kEntries);
    put32(&file[kSection + 4], 1);
    put32(&file[kSection + kEntries + 4], kDataAt - kSection);
    put32(&file[kSection + kEntries + 8], size);
    std::memcpy(&file[kDataAt], gob.data(), gob.size());
    uint8_t *end = file.data() + file.size();
    const uint32_t footer[9] = {(uint32_t)gob.size(), 0, kWidth, kHeight, 1, 1, KBICONS_FORMAT_RGBA8, 1, 0};
    for (int i = 0; i < 9; i++) put32(end - 40 + 4 * i, footer[i]);
    std::memcpy(end - 4, "LBIM", 4);
    FILE *f = std::fopen(argv[1], "wb");
    const bool ok = f && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (f && std::fclose(f) != 0) return 1;
    return ok ? 0 : 1;
}
