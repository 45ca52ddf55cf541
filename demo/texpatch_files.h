#pragma once
// Writers of the game files the texture patches read, in their published
// layouts: texture bundles (BNTX), archives (SARC) and model files with an
// embedded bundle. The demo build writes its placeholder files with them;
// the texture-patch tests build their fixtures with them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace texpatch_files {

using bytes = std::vector<uint8_t>;

inline void put(bytes &b, size_t at, uint64_t v, int n)
{
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
inline void put_text(bytes &b, size_t at, const char *s)
{
    const size_t n = std::strlen(s);
    if (b.size() < at + n) b.resize(at + n);
    std::memcpy(&b[at], s, n);
}
inline size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

struct texture {
    std::string name;
    uint32_t format; /* type << 8 | variant */
    uint32_t width, height;
    bytes data;
    uint16_t info = 0;
};

/* Format words by class. */
constexpr uint32_t k_rgba8 = 0x0B01, k_rgba8_srgb = 0x0B06, k_bc1 = 0x1A01, k_bc3 = 0x1C01, k_two = 0x1E01,
                   k_astc = 0x2D01;

/* A bundle: header, table of info offsets, the 144-byte info records, then
 * each texture's name, level table and data. */
inline bytes bntx(const std::vector<texture> &textures)
{
    bytes b(64, 0);
    put_text(b, 0, "BNTX");
    put_text(b, 32, "NX  ");
    put(b, 36, textures.size(), 4);
    put(b, 40, 64, 8);
    size_t at = 64 + 8 * textures.size();
    for (size_t i = 0; i < textures.size(); i++) {
        const texture &t = textures[i];
        const size_t info = align(at, 8);
        put(b, 64 + 8 * i, info, 8);
        b.resize(info + 144, 0);
        put_text(b, info, "BRTI");
        put(b, info + 22, t.info, 2);
        put(b, info + 28, t.format, 4);
        put(b, info + 36, t.width, 4);
        put(b, info + 40, t.height, 4);
        put(b, info + 80, t.data.size(), 4);
        const size_t name = info + 144;
        put(b, info + 96, name, 8);
        put(b, name, t.name.size(), 2);
        put_text(b, name + 2, t.name.c_str());
        const size_t levels = align(name + 2 + t.name.size(), 8);
        put(b, info + 112, levels, 8);
        const size_t data = align(levels + 8, 16);
        put(b, levels, data, 8);
        b.resize(data + t.data.size());
        std::memcpy(&b[data], t.data.data(), t.data.size());
        at = b.size();
    }
    return b;
}

struct file {
    std::string name;
    bytes data;
};

/* An archive: the SARC header, the SFAT entries, the 8-byte SFNT header,
 * names on 4-byte steps, then the files' data. */
inline bytes sarc(const std::vector<file> &files)
{
    bytes b(32, 0);
    put_text(b, 0, "SARC");
    put(b, 4, 0x14, 2);
    put(b, 6, 0xFEFF, 2);
    put_text(b, 20, "SFAT");
    put(b, 24, 12, 2);
    put(b, 26, files.size(), 2);
    put(b, 28, 0x65, 4);
    const size_t sfnt = 32 + 16 * files.size();
    b.resize(sfnt + 8, 0);
    put_text(b, sfnt, "SFNT");
    put(b, sfnt + 4, 8, 2);
    std::vector<size_t> name_at;
    size_t at = sfnt + 8;
    for (const file &f : files) {
        name_at.push_back(at - (sfnt + 8));
        b.resize(align(at + f.name.size() + 1, 4), 0);
        put_text(b, at, f.name.c_str());
        at = b.size();
    }
    const size_t data = align(at, 128);
    put(b, 12, data, 4);
    size_t rel = 0;
    for (size_t i = 0; i < files.size(); i++) {
        put(b, 32 + 16 * i + 4, 0x01000000u | (uint32_t)(name_at[i] / 4), 4);
        put(b, 32 + 16 * i + 8, rel, 4);
        put(b, 32 + 16 * i + 12, rel + files[i].data.size(), 4);
        b.resize(data + rel + files[i].data.size(), 0);
        std::memcpy(&b[data + rel], files[i].data.data(), files[i].data.size());
        rel = align(rel + files[i].data.size(), 8);
    }
    put(b, 8, b.size(), 4);
    return b;
}

/* A model file: some leading bytes, then the bundle on a 4-byte step. */
inline bytes model(const bytes &bundle)
{
    bytes b(36 + bundle.size(), 0x5A);
    std::memcpy(&b[36], bundle.data(), bundle.size());
    return b;
}

}  // namespace texpatch_files
