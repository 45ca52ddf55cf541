#pragma once
// Synthetic button layouts for the keyboard-icon tests and benchmarks: a
// key-cap atlas drawn on a 4-texel grid (every 4x4 block one colour, so the
// BC7 writer below needs only one-colour blocks), its texture in the GOB
// layout as RGBA8, BC3 or BC7, and the layout file around it, plain or in
// an xbc1 container. No test framework here.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "runtime/game/kbicons_codec.h"

namespace kbkit {

constexpr uint8_t kClear[4] = {0, 0, 0, 0};
// Each colour's channels share their lowest bit (see bc7_solid).
constexpr uint8_t kBorder[4] = {61, 61, 65, 255};
constexpr uint8_t kFace[4] = {201, 201, 209, 255};
constexpr uint8_t kOldLabel[4] = {25, 25, 25, 255};

// Offsets of the layout file the kit writes.
constexpr uint32_t kSection = 0x80, kEntries = 0x10, kDataAt = 0x1000;
constexpr uint32_t kKeptWord = 0x12345678, kOldWord = 0xabcd;

inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// One key cap per cell: a border ring, the face (the key's most frequent
// colour) and a square old label, each on the 4-texel grid.
inline void fill_rect(std::vector<uint8_t> &img, int width, int x0, int y0, int x1, int y1, const uint8_t *c)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) std::memcpy(&img[((size_t)y * width + x) * 4], c, 4);
}
inline void draw_key(std::vector<uint8_t> &img, int width, int cx, int cy, int cell)
{
    fill_rect(img, width, cx, cy, cx + cell, cy + cell, kBorder);
    fill_rect(img, width, cx + 4, cy + 4, cx + cell - 4, cy + cell - 4, kFace);
    fill_rect(img, width, cx + cell / 2 - 4, cy + cell / 2 - 4, cx + cell / 2 + 4, cy + cell / 2 + 4, kOldLabel);
}
inline std::vector<uint8_t> key_atlas(int width)
{
    const int height = width / 2, cell = width / 8;
    std::vector<uint8_t> img((size_t)width * height * 4, 0);
    for (int n = 0; n < 32; n++) draw_key(img, width, n % 8 * cell, n / 8 * cell, cell);
    return img;
}

// One 4x4 block of one colour as BC7 mode 6: 7-bit endpoints with a p-bit
// give every 8-bit value exactly; all indices 0.
inline void bc7_solid(const uint8_t *c, uint8_t *block)
{
    std::memset(block, 0, 16);
    uint32_t at = 0;
    auto put = [&](uint32_t v, uint32_t bits) {
        for (uint32_t i = 0; i < bits; i++, at++) block[at >> 3] |= (uint8_t)(((v >> i) & 1) << (at & 7));
    };
    put(1u << 6, 7);
    for (int ch = 0; ch < 4; ch++) put(c[ch] >> 1, 7), put(c[ch] >> 1, 7);
    put(c[0] & 1, 1), put(c[0] & 1, 1);  // one p-bit per endpoint, for all four channels
}

// The texture's texel data in the GOB layout.
inline std::vector<uint8_t> gob_texels(const std::vector<uint8_t> &rgba, int w, int h, uint32_t format)
{
    if (format == KBICONS_FORMAT_BC3) {
        size_t size = 0;
        uint8_t *p = kbicons_encode_bc3(rgba.data(), w, h, &size);
        std::vector<uint8_t> out(p, p + size);
        free(p);
        return out;
    }
    const bool bc7 = format == KBICONS_FORMAT_BC7;
    const uint32_t row_bytes = bc7 ? 16 * ((w + 3) / 4) : 4 * w, rows = bc7 ? (h + 3) / 4 : h;
    std::vector<uint8_t> out(kbicons_gob_size(row_bytes, rows), 0);
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t x = 0; x < row_bytes; x += 16) {
            uint8_t *dst = &out[kbicons_gob_address(x, y, row_bytes, rows)];
            if (bc7)
                bc7_solid(&rgba[((size_t)y * 4 * w + x / 4) * 4], dst);
            else
                std::memcpy(dst, &rgba[(size_t)y * row_bytes + x], 16);
        }
    return out;
}

struct texture {
    std::vector<uint8_t> texels;  // GOB layout
    int32_t width;
    int32_t height;
    uint32_t format;
};

// A layout file: header, texture section, entries, then each texture's data
// with its footer, 4 KiB aligned.
inline std::vector<uint8_t> layout(const std::vector<texture> &textures, const char *magic = "LAGP")
{
    std::vector<uint8_t> file(kDataAt, 0);
    std::memcpy(file.data(), magic, 4);
    put32(&file[36], kSection);
    put32(&file[kSection], kEntries);
    put32(&file[kSection + 4], (uint32_t)textures.size());
    for (size_t i = 0; i < textures.size(); i++) {
        const texture &t = textures[i];
        const size_t at = file.size();
        const uint32_t size = (uint32_t)t.texels.size() + 40;
        file.resize(at + size);
        std::memcpy(&file[at], t.texels.data(), t.texels.size());
        uint8_t *end = &file[at + size];
        const uint32_t footer[10] = {(uint32_t)t.texels.size(), kKeptWord, (uint32_t)t.width, (uint32_t)t.height, 1, 1,
                                     t.format, 1, kOldWord, 0};
        for (int k = 0; k < 9; k++) put32(end - 40 + 4 * k, footer[k]);
        std::memcpy(end - 4, "LBIM", 4);
        uint8_t *entry = &file[kSection + kEntries + 12 * i];
        put32(entry + 4, (uint32_t)(at - kSection));
        put32(entry + 8, size);
        file.resize((file.size() + 4095) / 4096 * 4096);
    }
    // The last texture's data ends the file, as the game's atlases do.
    if (!textures.empty()) file.resize(kSection + get32(&file[kSection + kEntries + 12 * (textures.size() - 1) + 4]) +
                                       get32(&file[kSection + kEntries + 12 * (textures.size() - 1) + 8]));
    return file;
}

inline std::vector<uint8_t> atlas_file(int width, uint32_t format)
{
    return layout({{gob_texels(key_atlas(width), width, width / 2, format), width, width / 2, format}});
}

inline std::vector<uint8_t> xbc1(const std::vector<uint8_t> &raw)
{
    uLongf packed = compressBound(raw.size());
    std::vector<uint8_t> out(48 + packed, 0);
    compress2(&out[48], &packed, raw.data(), raw.size(), 6);
    out.resize(48 + packed);
    std::memcpy(out.data(), "xbc1", 4);
    put32(&out[8], (uint32_t)raw.size());
    put32(&out[12], (uint32_t)packed);
    return out;
}

}  // namespace kbkit
