#pragma once
// Builds the font files the shared-font tests need from the host's own fonts.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace font_fixtures {

inline uint32_t be32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
}
inline uint16_t be16(const std::string &s, size_t at) { return (uint16_t)((uint8_t)s[at] << 8 | (uint8_t)s[at + 1]); }
inline void put_be32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (24 - 8 * i));
}
inline void put_le32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (8 * i));
}

// A .bfttf as the console stores it: header word, size and every payload
// word XORed with the key (little-endian).
inline std::string scramble(const std::string &font, uint32_t key)
{
    std::string out(8 + font.size(), 0);
    put_le32(out, 0, 0x18029a7f);
    put_le32(out, 4, (uint32_t)font.size() ^ key);
    std::memcpy(&out[8], font.data(), font.size());
    for (size_t i = 8; i + 4 <= out.size(); i += 4) {
        uint32_t w = (uint32_t)(uint8_t)out[i] | (uint32_t)(uint8_t)out[i + 1] << 8 |
                     (uint32_t)(uint8_t)out[i + 2] << 16 | (uint32_t)(uint8_t)out[i + 3] << 24;
        put_le32(out, i, w ^ key);
    }
    return out;
}

// A collection of the given fonts: each font's directory copied behind the
// header with its table offsets moved by where the font's data now lies.
inline std::string make_collection(const std::vector<std::string> &fonts)
{
    std::string out = "ttcf";
    out += std::string("\x00\x01\x00\x00", 4);
    out += std::string(4 + 4 * fonts.size(), 0);
    put_be32(out, 8, (uint32_t)fonts.size());
    std::vector<size_t> dir_at;
    for (const std::string &f : fonts) {
        dir_at.push_back(out.size());
        out += f.substr(0, 12 + 16 * be16(f, 4));
    }
    for (size_t i = 0; i < fonts.size(); i++) {
        put_be32(out, 12 + 4 * i, (uint32_t)dir_at[i]);
        size_t data_at = out.size();
        out += fonts[i];
        uint16_t n = be16(fonts[i], 4);
        for (uint16_t t = 0; t < n; t++) {
            size_t rec = dir_at[i] + 12 + 16 * t;
            put_be32(out, rec + 8, be32(out, rec + 8) + (uint32_t)data_at);
        }
    }
    return out;
}

}  // namespace font_fixtures
