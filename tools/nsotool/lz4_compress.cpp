/* LZ4 block compressor: greedy matching with one hash probe per position.
 * It keeps the format's end rules (a match starts at least 12 bytes before
 * the end and the last 5 bytes are literals) so that every standard
 * decoder accepts its output. */
#include <cstring>

#include "tools/nsotool/nsotool.h"

namespace {

constexpr size_t k_min_match = 4;
constexpr size_t k_last_literals = 5;
constexpr size_t k_match_limit = 12; /* no match starts within this many bytes of the end */
constexpr size_t k_max_offset = 65535;
constexpr unsigned k_hash_bits = 16;

uint32_t read32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t hash4(uint32_t v) { return (v * 2654435761u) >> (32 - k_hash_bits); }

void put_length(std::vector<uint8_t> &out, size_t n)
{
    while (n >= 255) {
        out.push_back(255);
        n -= 255;
    }
    out.push_back((uint8_t)n);
}

void put_sequence(std::vector<uint8_t> &out, const uint8_t *lit, size_t lit_len, size_t offset, size_t match_len)
{
    const size_t m = match_len ? match_len - k_min_match : 0;
    uint8_t token = (uint8_t)((lit_len >= 15 ? 15 : lit_len) << 4);
    if (match_len) token |= (uint8_t)(m >= 15 ? 15 : m);
    out.push_back(token);
    if (lit_len >= 15) put_length(out, lit_len - 15);
    out.insert(out.end(), lit, lit + lit_len);
    if (!match_len) return;
    out.push_back((uint8_t)(offset & 0xFF));
    out.push_back((uint8_t)(offset >> 8));
    if (m >= 15) put_length(out, m - 15);
}

}  // namespace

std::vector<uint8_t> nsotool_lz4_compress(const uint8_t *src, size_t n)
{
    std::vector<uint8_t> out;
    out.reserve(n + n / 255 + 16);
    std::vector<int64_t> table(size_t(1) << k_hash_bits, -1);
    size_t anchor = 0, pos = 0;
    while (n > k_match_limit && pos < n - k_match_limit) {
        const uint32_t v = read32(src + pos);
        const uint32_t h = hash4(v);
        const int64_t cand = table[h];
        table[h] = (int64_t)pos;
        if (cand < 0 || pos - (size_t)cand > k_max_offset || read32(src + cand) != v) {
            pos++;
            continue;
        }
        size_t len = k_min_match;
        const size_t limit = n - k_last_literals;
        while (pos + len < limit && src[cand + len] == src[pos + len]) len++;
        put_sequence(out, src + anchor, pos - anchor, pos - (size_t)cand, len);
        pos += len;
        anchor = pos;
        /* Remember a position inside the match too: repeats that start
         * there are common in code and tables. */
        if (pos >= 2 && pos - 2 + 4 <= n) table[hash4(read32(src + pos - 2))] = (int64_t)(pos - 2);
    }
    put_sequence(out, src + anchor, n - anchor, 0, 0);
    return out;
}
