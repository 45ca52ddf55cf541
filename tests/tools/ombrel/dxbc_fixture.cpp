// DXBC container and checksum for the test fixtures. The checksum is MD5's
// block function over the container from byte 20, with the bit length placed
// at the start of the last block and (bits >> 2) | 1 at its end in place of
// MD5's usual length padding.
#include "tests/tools/ombrel/dxbc_fixture.h"

#include <cstring>

namespace {

uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void md5_block(uint32_t s[4], const uint8_t *p)
{
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    memcpy(m, p, 64);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + m[g], R[i]);
        a = t;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

void fixture_dxbc_checksum(const uint8_t *blob, size_t size, uint32_t out[4])
{
    const uint8_t *p = blob + 20;
    size_t n = size - 20;
    uint32_t s[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    size_t full = n - n % 64;
    for (size_t i = 0; i < full; i += 64)
        md5_block(s, p + i);
    size_t left = n - full;
    uint32_t bits = uint32_t(n * 8);
    uint32_t tail = (bits >> 2) | 1;
    uint8_t block[64] = {};
    if (left >= 56) {
        memcpy(block, p + full, left);
        block[left] = 0x80;
        md5_block(s, block);
        memset(block, 0, 64);
        memcpy(block, &bits, 4);
        memcpy(block + 60, &tail, 4);
        md5_block(s, block);
    } else {
        memcpy(block, &bits, 4);
        memcpy(block + 4, p + full, left);
        block[4 + left] = 0x80;
        memcpy(block + 60, &tail, 4);
        md5_block(s, block);
    }
    memcpy(out, s, 16);
}

std::vector<uint8_t> fixture_dxbc_pattern_shader()
{
    // Tokens as the shader model 5 bytecode encodes them: opcode tokens carry
    // the instruction length in bits 24-30; operand tokens the component
    // selection, register type and index dimension.
    const uint32_t code[] = {
        0x00050050, 0,                                   // cs_5_0, length
        0x0100086a,                                      // dcl_globalFlags refactoringAllowed
        0x04000059, 0x00208e46, 0, 1,                    // dcl_constantbuffer cb0[1]
        0x0400189c, 0x0011e000, 0, 0x5555,               // dcl_uav_typed_texture2d (float x4) u0
        0x0200005f, 0x00020032,                          // dcl_input vThreadID.xy
        0x02000068, 1,                                   // dcl_temps 1
        0x0400009b, 8, 8, 1,                             // dcl_thread_group 8, 8, 1
        0x04000056, 0x00100032, 0, 0x00020046,           // utof r0.xy, vThreadID.xyxx
        0x06000056, 0x001000c2, 0, 0x00208406, 0, 0,     // utof r0.zw, cb0[0].xxxy
        0x060000a4, 0x0011e0f2, 0, 0x00020546, 0x00100e46, 0,   // store_uav_typed u0, vThreadID.xyyy, r0
        0x0100003e,                                      // ret
    };
    std::vector<uint32_t> shex(code, code + sizeof code / 4);
    shex[1] = uint32_t(shex.size());

    const uint32_t chunk_count = 3;
    std::vector<uint8_t> v;
    v.resize(20, 0);   // magic, then the checksum filled last
    memcpy(v.data(), "DXBC", 4);   // checksum, filled last
    put32(v, 1);
    put32(v, 0);       // total size, filled last
    put32(v, chunk_count);
    size_t offsets_at = v.size();
    v.resize(v.size() + 4 * chunk_count, 0);
    auto begin_chunk = [&](int k, const char *fourcc, uint32_t size) {
        uint32_t at = uint32_t(v.size());
        memcpy(&v[offsets_at + 4 * k], &at, 4);
        for (int i = 0; i < 4; i++)
            v.push_back(uint8_t(fourcc[i]));
        put32(v, size);
    };
    // Empty input and output signatures: no elements, elements begin at 8.
    begin_chunk(0, "ISGN", 8);
    put32(v, 0);
    put32(v, 8);
    begin_chunk(1, "OSGN", 8);
    put32(v, 0);
    put32(v, 8);
    begin_chunk(2, "SHEX", uint32_t(shex.size() * 4));
    for (uint32_t t : shex)
        put32(v, t);
    uint32_t total = uint32_t(v.size());
    memcpy(&v[24], &total, 4);
    uint32_t sum[4];
    fixture_dxbc_checksum(v.data(), v.size(), sum);
    memcpy(&v[4], sum, 16);
    return v;
}
