// The runtime's LZ4 block decoder, checked against hand-made blocks and
// against liblz4 as the reference decoder and compressor.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/loader/lz4.h"
#include "tools/nsotool/nsotool.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes b(std::initializer_list<int> v)
{
    bytes r;
    for (int x : v) r.push_back((uint8_t)x);
    return r;
}

bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes cat(bytes a, const bytes &c)
{
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// Decodes into an exact-size heap buffer (so AddressSanitizer sees any
// overrun) and also into a guarded buffer whose surroundings must stay intact.
struct decoded {
    size_t produced;
    bytes out;
};

decoded decode(const bytes &src, size_t dst_size)
{
    bytes in(src); // exact size: reads past the end are caught
    constexpr size_t guard = 64;
    bytes area(dst_size + 2 * guard, 0xA5);
    size_t n = lz4_decode_block(in.data(), in.size(), area.data() + guard, dst_size);
    for (size_t i = 0; i < guard; i++) {
        EXPECT_EQ(area[i], 0xA5) << "wrote before the output at " << i;
        EXPECT_EQ(area[guard + dst_size + i], 0xA5) << "wrote after the output at " << i;
    }
    return {n, bytes(area.begin() + guard, area.begin() + guard + (ptrdiff_t)dst_size)};
}

// The LZ4 block format at its plainest, for well-formed blocks: literals,
// then each match copied one byte at a time.
bytes naive_decode(const bytes &src)
{
    bytes out;
    size_t i = 0;
    auto length = [&](size_t n) {
        if (n == 15)
            for (uint8_t x = 255; x == 255; n += x) x = src.at(i++);
        return n;
    };
    while (i < src.size()) {
        uint8_t token = src[i++];
        size_t lit = length(token >> 4);
        out.insert(out.end(), src.begin() + (ptrdiff_t)i, src.begin() + (ptrdiff_t)(i + lit));
        i += lit;
        if (i == src.size()) break;
        size_t off = src.at(i) | (size_t)src.at(i + 1) << 8;
        i += 2;
        size_t len = length(token & 15) + 4;
        for (size_t k = 0; k < len; k++) out.push_back(out.at(out.size() - off));
    }
    return out;
}

// The output position of the first match with offset 0, for blocks that
// are well formed up to it; SIZE_MAX when there is none.
size_t zero_offset_at(const bytes &src)
{
    size_t i = 0, op = 0;
    auto length = [&](size_t n) {
        if (n == 15)
            for (uint8_t x = 255; x == 255 && i < src.size(); n += x) x = src[i++];
        return n;
    };
    while (i < src.size()) {
        uint8_t token = src[i++];
        size_t lit = length(token >> 4);
        i += lit;
        op += lit;
        if (i + 2 > src.size()) break;
        size_t off = src[i] | (size_t)src[i + 1] << 8;
        i += 2;
        if (off == 0) return op;
        op += length(token & 15) + 4;
    }
    return SIZE_MAX;
}

bytes ref_compress(const bytes &src, int level)
{
    bytes out((size_t)LZ4_compressBound((int)src.size()));
    static const char empty = 0; // liblz4 wants a valid pointer even for no bytes
    const char *in = src.empty() ? &empty : (const char *)src.data();
    int n = level == 0 ? LZ4_compress_default(in, (char *)out.data(), (int)src.size(), (int)out.size())
                       : LZ4_compress_HC(in, (char *)out.data(), (int)src.size(), (int)out.size(), level);
    EXPECT_GT(n, 0);
    out.resize((size_t)n);
    return out;
}

// Data with the shapes a module has: code-like words, text, zero runs,
// short periodic patterns and noise.
bytes corpus(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes d;
    const char *words[] = {"nn::os::", "Thread", "Event", "nvnCommandBuffer", "Draw", "\0\0\0\0", "Mutex"};
    while (d.size() < size) {
        switch (rng() % 6) {
        case 0: d.insert(d.end(), rng() % 300, 0); break;
        case 1: {
            const char *w = words[rng() % 7];
            size_t len = std::strlen(w) ? std::strlen(w) : 4;
            d.insert(d.end(), w, w + len);
            break;
        }
        case 2: {
            uint32_t insn = 0x94000000u | (rng() & 0x3ffffff);
            for (int i = 0; i < 4; i++) d.push_back((uint8_t)(insn >> (8 * i)));
            break;
        }
        case 3: {
            size_t period = 1 + rng() % 7, reps = rng() % 100;
            bytes pat;
            for (size_t i = 0; i < period; i++) pat.push_back((uint8_t)rng());
            for (size_t r = 0; r < reps; r++) d.insert(d.end(), pat.begin(), pat.end());
            break;
        }
        case 4:
            if (d.size() > 64) {
                size_t from = rng() % (d.size() - 32), len = 4 + rng() % 60;
                for (size_t i = 0; i < len; i++) d.push_back(d[from + i]);
            }
            break;
        default:
            for (int i = 0, n = (int)(rng() % 40); i < n; i++) d.push_back((uint8_t)rng());
        }
    }
    d.resize(size);
    return d;
}

struct block_case {
    const char *name;
    bytes src;
    size_t dst_size;
    bytes want; // the bytes produced
};

TEST(Lz4Decode, HandMadeBlocks)
{
    const std::vector<block_case> cases = {
        {"empty block", b({0x00}), 0, {}},
        {"literals only", cat(b({0x50}), str("hello")), 5, str("hello")},
        // "ab" then a match of 6 at offset 2: the pattern repeats.
        {"overlap period 2", cat(cat(b({0x22}), str("ab")), b({2, 0, 0x10, '!'})), 9, str("abababab!")},
        // One literal, then a run of 19 at offset 1.
        {"run at offset 1", b({0x1F, 'z', 1, 0, 0x00, 0x00}), 20, bytes(20, 'z')},
        // Period 3 through a long match: 3 literals + 15+255+1+4 = 275 bytes.
        {"overlap period 3, long", cat(cat(b({0x3F}), str("xyz")), b({3, 0, 255, 1, 0x00})), 278, {}},
        // 15 + 255 + 3 = 273 literal bytes.
        {"literal length extension", cat(b({0xF0, 255, 3}), bytes(273, 'L')), 273, bytes(273, 'L')},
        // A match at a distance of 16 with overlap: copies what it just wrote.
        {"offset 16 overlap", cat(cat(b({0xF6}), b({1})), cat(str("0123456789abcdef"), b({16, 0, 0x00}))), 26, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        decoded d = decode(c.src, c.dst_size);
        EXPECT_EQ(d.produced, c.dst_size);
        // Cases with long output take the byte-by-byte meaning of the block.
        EXPECT_EQ(d.out, c.want.empty() ? naive_decode(c.src) : c.want);
    }
}

TEST(Lz4Decode, PatternsMatchByteByByteCopy)
{
    // Every small period with every match length up to 40 and both ends of
    // the output: the fast paths must give what a byte-by-byte copy gives.
    for (size_t period = 1; period <= 20; period++) {
        for (size_t len = 4; len <= 40; len++) {
            for (size_t tail : {0, 5, 40}) {
                bytes lit;
                for (size_t i = 0; i < period; i++) lit.push_back((uint8_t)(0x41 + i));
                bytes src;
                src.push_back((uint8_t)((period >= 15 ? 15 : period) << 4 | (len - 4 >= 15 ? 15 : len - 4)));
                if (period >= 15) src.push_back((uint8_t)(period - 15));
                src.insert(src.end(), lit.begin(), lit.end());
                src.push_back((uint8_t)period);
                src.push_back(0);
                if (len - 4 >= 15) src.push_back((uint8_t)(len - 4 - 15));
                src.push_back((uint8_t)((tail >= 15 ? 15 : tail) << 4));
                if (tail >= 15) src.push_back((uint8_t)(tail - 15));
                src.insert(src.end(), tail, '.');
                bytes want = lit;
                for (size_t i = 0; i < len; i++) want.push_back(want[want.size() - period]);
                want.insert(want.end(), tail, '.');
                decoded d = decode(src, want.size());
                ASSERT_EQ(d.produced, want.size()) << "period " << period << " len " << len << " tail " << tail;
                ASSERT_EQ(d.out, want) << "period " << period << " len " << len << " tail " << tail;
            }
        }
    }
}

struct stop_case {
    const char *name;
    bytes src;
    size_t dst_size;
    size_t produced; // bytes written before the bad sequence
};

TEST(Lz4Decode, StopsAtTheFirstBadSequence)
{
    const bytes abcd = str("abcd");
    const std::vector<stop_case> cases = {
        {"literal extension byte missing", b({0xF0}), 100, 0},
        {"literal extension cut after 255", b({0xF0, 255}), 400, 0},
        {"literals past the input", cat(b({0x50}), str("abc")), 10, 0},
        {"literals past the output", cat(b({0x40}), abcd), 3, 0},
        {"offset cut to one byte", cat(cat(b({0x40}), abcd), b({4})), 8, 4},
        {"offset zero", cat(cat(b({0x40}), abcd), b({0, 0, 0x00})), 8, 4},
        {"offset before the output start", cat(cat(b({0x40}), abcd), b({5, 0, 0x00})), 8, 4},
        {"match extension missing", cat(cat(b({0x4F}), abcd), b({4, 0})), 100, 4},
        {"match extension cut after 255", cat(cat(b({0x4F}), abcd), b({4, 0, 255})), 400, 4},
        {"match past the output", cat(cat(b({0x40}), abcd), b({4, 0, 0x00})), 7, 4},
        {"second sequence bad", cat(cat(cat(b({0x40}), abcd), b({4, 0})), b({0x10, 'x', 10, 0})), 20, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        decoded d = decode(c.src, c.dst_size);
        EXPECT_EQ(d.produced, c.produced);
    }
}

TEST(Lz4Decode, MatchesLiblz4OnCompressedData)
{
    for (size_t size : {0u, 1u, 12u, 13u, 100u, 4096u, 65536u, 300000u}) {
        for (unsigned seed : {1u, 2u}) {
            bytes data = corpus(size, seed * 7919 + (unsigned)size);
            for (int level : {0, 4, 12}) {
                SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level));
                bytes packed = ref_compress(data, level);
                decoded d = decode(packed, data.size());
                EXPECT_EQ(d.produced, data.size());
                EXPECT_TRUE(d.out == data);
            }
        }
    }
}

TEST(Lz4Decode, CorruptBlocksStaySafeAndAgreeWithLiblz4)
{
    // Damaged blocks: the decoder must stay inside both buffers, and
    // wherever liblz4 decodes the whole output, so must we, byte for byte,
    // except that we refuse a match at offset 0 (which liblz4 lets through,
    // copying whatever the output held).
    std::mt19937 rng(12345);
    bytes data = corpus(20000, 99);
    bytes packed = ref_compress(data, 9);
    int agree = 0, refused = 0;
    for (int round = 0; round < 3000; round++) {
        bytes bad = packed;
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 3) {
            case 0: bad[rng() % bad.size()] = (uint8_t)rng(); break;
            case 1: bad.resize(rng() % bad.size() + 1); break;
            default: bad[rng() % bad.size()] ^= (uint8_t)(1u << (rng() % 8));
            }
        }
        size_t cap = data.size() - (rng() % 2 ? 0 : rng() % 64);
        decoded d = decode(bad, cap);
        ASSERT_LE(d.produced, cap);
        bytes ref(cap);
        int n = LZ4_decompress_safe((const char *)bad.data(), (char *)ref.data(), (int)bad.size(), (int)cap);
        if (n != (int)cap) continue;
        if (d.produced == cap) {
            agree++;
            ASSERT_TRUE(d.out == ref) << "round " << round;
        } else {
            ASSERT_EQ(d.produced, zero_offset_at(bad)) << "round " << round;
            refused++;
        }
    }
    EXPECT_GT(agree, 0);
    EXPECT_GT(refused, 0);
}

TEST(Lz4Decode, DecodesNsotoolCompressorOutput)
{
    for (size_t size : {0u, 5u, 13u, 1000u, 70000u}) {
        bytes data = corpus(size, 5);
        bytes packed = nsotool_lz4_compress(data.data(), data.size());
        decoded d = decode(packed, data.size());
        EXPECT_EQ(d.produced, data.size());
        EXPECT_TRUE(d.out == data);
    }
}

} // namespace
