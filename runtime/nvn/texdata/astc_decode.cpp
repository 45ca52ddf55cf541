/*
 * Decodes two-dimensional LDR ASTC blocks into 8-bit RGBA texels. Tables built at compile time
 * cover block modes, trit and quint unpacking, and colour and weight unquantisation; decode_block
 * only looks values up in them. A block's path runs from the mode and partition fields, through
 * the endpoint modes and the integer-sequence decoding of colour values, to the endpoints. Weights
 * are then read from the bit-reversed top of the block, infilled to the footprint, and the texel's
 * partition is chosen before interpolation. A block that cannot be decoded is filled with the
 * error colour and yields 0. astc_decode_ldr walks an image block by block into a row-major
 * buffer, cropping edge blocks through a scratch tile.
 */
#include "runtime/nvn/texdata/astc_decode.h"

#include <array>
#include <cstring>

#include <smmintrin.h>

// Decoding follows Khronos' definition of ASTC (two-dimensional blocks, LDR
// profile). HDR endpoint modes are not decoded: their partition gets the error
// colour. Interpolated 16-bit values are cut to their top 8 bits.

namespace {

// The error colour in RGBA order: used for undecodable blocks, and as both endpoints of HDR
// partitions.
constexpr uint8_t k_error_rgba[4] = {255, 0, 255, 255};

// ---- integer sequence encoding ----

enum : uint8_t { ISE_BITS, ISE_TRITS, ISE_QUINTS };

struct quant_mode {
    // One of ISE_BITS, ISE_TRITS or ISE_QUINTS.
    uint8_t kind;
    uint8_t bits; // plain bits per value beside its trit or quint
};

// The 21 ranges, smallest first: 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40,
// 48, 64, 80, 96, 128, 160, 192 and 256 levels. Weights use the first 12.
constexpr quant_mode k_quant[21] = {
    {ISE_BITS, 1},   {ISE_TRITS, 0},  {ISE_BITS, 2},   {ISE_QUINTS, 0}, {ISE_TRITS, 1},
    {ISE_BITS, 3},   {ISE_QUINTS, 1}, {ISE_TRITS, 2},  {ISE_BITS, 4},   {ISE_QUINTS, 2},
    {ISE_TRITS, 3},  {ISE_BITS, 5},   {ISE_QUINTS, 3}, {ISE_TRITS, 4},  {ISE_BITS, 6},
    {ISE_QUINTS, 4}, {ISE_TRITS, 5},  {ISE_BITS, 7},   {ISE_QUINTS, 5}, {ISE_TRITS, 6},
    {ISE_BITS, 8},
};
// decode_block lowers color_quant from 20 and stops here; if even this range does not fit, the
// block gets the error colour.
constexpr int k_color_quant_min = 4; // 0..5: colour values never use a smaller range

// Counts the plain bits per value, plus trits at 8 bits per 5 values and quints at 7 bits per 3,
// rounded so a partial group counts only the bits it uses. For example, 10 values of range 4 (a
// trit plus 1 bit) take 10 + (80 + 4) / 5 = 26 bits.
constexpr unsigned ise_bit_count(unsigned count, unsigned q)
{
    const quant_mode m = k_quant[q];
    unsigned bits = count * m.bits;
    if (m.kind == ISE_TRITS)
        bits += (8 * count + 4) / 5;
    else if (m.kind == ISE_QUINTS)
        bits += (7 * count + 2) / 3;
    return bits;
}

constexpr unsigned bit(unsigned v, unsigned i) { return (v >> i) & 1; }

// Five trits packed in 8 bits, unpacked as the ASTC format defines.
constexpr std::array<std::array<uint8_t, 5>, 256> make_trit_table()
{
    // Indexed by the 8 packed bits; each entry lists the five trits, each 0 to 2, in value order.
    std::array<std::array<uint8_t, 5>, 256> t{};
    for (unsigned T = 0; T < 256; T++) {
        unsigned c, t0, t1, t2, t3, t4;
        if (((T >> 2) & 7) == 7) {
            c = ((T >> 5) << 2) | (T & 3);
            t4 = t3 = 2;
        } else {
            c = T & 0x1F;
            if (((T >> 5) & 3) == 3) {
                t4 = 2;
                t3 = bit(T, 7);
            } else {
                t4 = bit(T, 7);
                t3 = (T >> 5) & 3;
            }
        }
        if ((c & 3) == 3) {
            t2 = 2;
            t1 = bit(c, 4);
            t0 = (bit(c, 3) << 1) | (bit(c, 2) & ~bit(c, 3) & 1);
        } else if (((c >> 2) & 3) == 3) {
            t2 = 2;
            t1 = 2;
            t0 = c & 3;
        } else {
            t2 = bit(c, 4);
            t1 = (c >> 2) & 3;
            t0 = (bit(c, 1) << 1) | (bit(c, 0) & ~bit(c, 1) & 1);
        }
        t[T] = {uint8_t(t0), uint8_t(t1), uint8_t(t2), uint8_t(t3), uint8_t(t4)};
    }
    return t;
}

// Three quints packed in 7 bits.
constexpr std::array<std::array<uint8_t, 3>, 128> make_quint_table()
{
    // Indexed by the 7 packed bits; each entry lists the three quints, each 0 to 4, in value
    // order.
    std::array<std::array<uint8_t, 3>, 128> t{};
    for (unsigned Q = 0; Q < 128; Q++) {
        unsigned q0, q1, q2;
        if (((Q >> 1) & 3) == 3 && ((Q >> 5) & 3) == 0) {
            q2 = (bit(Q, 0) << 2) | ((bit(Q, 4) & ~bit(Q, 0) & 1) << 1) | (bit(Q, 3) & ~bit(Q, 0) & 1);
            q1 = q0 = 4;
        } else {
            unsigned c;
            if (((Q >> 1) & 3) == 3) {
                q2 = 4;
                c = (((Q >> 3) & 3) << 3) | ((~(Q >> 5) & 3) << 1) | bit(Q, 0);
            } else {
                q2 = (Q >> 5) & 3;
                c = Q & 0x1F;
            }
            if ((c & 7) == 5) {
                q1 = 4;
                q0 = (c >> 3) & 3;
            } else {
                q1 = (c >> 3) & 3;
                q0 = c & 7;
            }
        }
        t[Q] = {uint8_t(q0), uint8_t(q1), uint8_t(q2)};
    }
    return t;
}

// Built at compile time, so decoding does only lookups into them.
constexpr auto k_trits = make_trit_table();
constexpr auto k_quints = make_quint_table();

// Repeats the from_bits pattern downward until to_bits are filled: the top copy is left-aligned
// and the last copy is cut. For example, v = 5 (101) from 3 to 8 bits uses shifts 5, 2 and -1,
// giving 160 | 20 | 2 = 182.
constexpr unsigned replicate(unsigned v, unsigned from_bits, unsigned to_bits)
{
    unsigned r = 0;
    int shift = int(to_bits) - int(from_bits);
    for (; shift > -int(from_bits); shift -= int(from_bits))
        r |= shift >= 0 ? v << shift : v >> -shift;
    return r & ((1u << to_bits) - 1);
}

// Colour values: encoded value (trit or quint above the plain bits) to 0..255.
constexpr std::array<std::array<uint8_t, 256>, 21> make_color_unquant()
{
    // Rows are indexed by range and columns by encoded value. Columns past a range's level count
    // stay 0; 256 columns fit the largest range, plain 8 bits.
    std::array<std::array<uint8_t, 256>, 21> t{};
    for (unsigned q = 0; q < 21; q++) {
        const quant_mode m = k_quant[q];
        const unsigned n = m.bits;
        if (m.kind == ISE_BITS) {
            // Plain ranges replicate to 8 bits, so the top value maps to 255 and 0 maps to 0.
            for (unsigned v = 0; v < (1u << n); v++)
                t[q][v] = uint8_t(replicate(v, n, 8));
            continue;
        }
        if (n == 0)
            continue; // 0..2 and 0..4 are too small for colour values
        // For example, trits with 2 plain bits give 12 levels.
        const unsigned levels = (m.kind == ISE_TRITS ? 3u : 5u) << n;
        for (unsigned v = 0; v < levels; v++) {
            // d is the trit or quint digit and low holds the plain bits. The value mixes d * C +
            // B, inverts everything under a mask set by the lowest plain bit, and keeps that
            // mask's bit 7 as the top bit of the result.
            const unsigned d = v >> n, low = v & ((1u << n) - 1);
            const unsigned a = bit(low, 0) ? 0x1FF : 0;
            const unsigned b1 = bit(low, 1), b2 = bit(low, 2), b3 = bit(low, 3), b4 = bit(low, 4),
                           b5 = bit(low, 5);
            unsigned B = 0, C = 0;
            if (m.kind == ISE_TRITS) {
                switch (n) {
                case 1: C = 204; break;
                case 2: B = (b1 << 8) | (b1 << 4) | (b1 << 2) | (b1 << 1); C = 93; break;
                case 3: B = (b2 << 8) | (b1 << 7) | (b2 << 3) | (b1 << 2) | (b2 << 1) | b1; C = 44; break;
                case 4: B = (b3 << 8) | (b2 << 7) | (b1 << 6) | (b3 << 2) | (b2 << 1) | b1; C = 22; break;
                case 5: B = (b4 << 8) | (b3 << 7) | (b2 << 6) | (b1 << 5) | (b4 << 1) | b3; C = 11; break;
                case 6: B = (b5 << 8) | (b4 << 7) | (b3 << 6) | (b2 << 5) | (b1 << 4) | b5; C = 5; break;
                }
            } else {
                switch (n) {
                case 1: C = 113; break;
                case 2: B = (b1 << 8) | (b1 << 3) | (b1 << 2); C = 54; break;
                case 3: B = (b2 << 8) | (b1 << 7) | (b2 << 2) | (b1 << 1) | b2; C = 26; break;
                case 4: B = (b3 << 8) | (b2 << 7) | (b1 << 6) | (b3 << 1) | b2; C = 13; break;
                case 5: B = (b4 << 8) | (b3 << 7) | (b2 << 6) | (b1 << 5) | b4; C = 6; break;
                }
            }
            unsigned T = d * C + B;
            T ^= a;
            T = (a & 0x80) | (T >> 2);
            t[q][v] = uint8_t(T);
        }
    }
    return t;
}

// Weights: encoded value to 0..64.
constexpr std::array<std::array<uint8_t, 32>, 12> make_weight_unquant()
{
    // Ranges 0 to 11 have at most 32 levels, hence 32 columns.
    std::array<std::array<uint8_t, 32>, 12> t{};
    for (unsigned q = 0; q < 12; q++) {
        const quant_mode m = k_quant[q];
        const unsigned n = m.bits;
        const unsigned levels = m.kind == ISE_BITS ? 1u << n : (m.kind == ISE_TRITS ? 3u : 5u) << n;
        for (unsigned v = 0; v < levels; v++) {
            unsigned T;
            if (m.kind == ISE_BITS) {
                // Plain weight ranges replicate to 6 bits, giving 0 to 63.
                T = replicate(v, n, 6);
            } else if (n == 0) {
                // Digit-only ranges have no plain bits, so each digit maps straight to a 0 to 63
                // value.
                constexpr unsigned trit_only[3] = {0, 32, 63};
                constexpr unsigned quint_only[5] = {0, 16, 32, 47, 63};
                T = m.kind == ISE_TRITS ? trit_only[v] : quint_only[v];
            } else {
                const unsigned d = v >> n, low = v & ((1u << n) - 1);
                const unsigned a = bit(low, 0) ? 0x7F : 0;
                const unsigned b1 = bit(low, 1), b2 = bit(low, 2);
                unsigned B = 0, C = 0;
                if (m.kind == ISE_TRITS) {
                    switch (n) {
                    case 1: C = 50; break;
                    case 2: B = (b1 << 6) | (b1 << 2) | b1; C = 23; break;
                    case 3: B = (b2 << 6) | (b1 << 5) | (b2 << 1) | b1; C = 11; break;
                    }
                } else {
                    switch (n) {
                    case 1: C = 28; break;
                    case 2: B = (b1 << 6) | (b1 << 1); C = 13; break;
                    }
                }
                T = d * C + B;
                T ^= a;
                T = (a & 0x20) | (T >> 2);
            }
            // Lifting values above 32 by one stretches 0 to 63 onto 0 to 64: 63 becomes 64 while
            // 32 stays 32. That lets interpolation use 64 - w as the other factor.
            if (T > 32)
                T++;
            t[q][v] = uint8_t(T);
        }
    }
    return t;
}

constexpr auto k_color_unquant = make_color_unquant();
constexpr auto k_weight_unquant = make_weight_unquant();

// ---- block modes ----

struct block_mode {
    // 0 marks reserved or over-limit modes; decode_block fills the error colour for them.
    uint8_t valid;
    uint8_t grid_w, grid_h;
    // 1 when a second weight plane is stored, interleaved value by value with the first.
    uint8_t dual;
    uint8_t quant;       // weight range, index into k_quant
    uint8_t weight_bits; // 24..96
};

// The two low bits choose one of two layouts for grid size and range bits. For example, m = 0x13
// gives a 4 x 2 grid of 8 weights in range 5 (3 plain bits), 24 bits in all.
constexpr block_mode decode_block_mode(unsigned m)
{
    block_mode r{};
    unsigned rng, high = bit(m, 9), dual = bit(m, 10), w = 0, h = 0;
    const unsigned a = (m >> 5) & 3;
    if (m & 3) {
        // In both layouts rng is 2 to 7; together with bit 9, quant below covers ranges 0 to 11.
        rng = bit(m, 4) | ((m & 3) << 1);
        unsigned b = (m >> 7) & 3;
        switch ((m >> 2) & 3) {
        case 0: w = b + 4; h = a + 2; break;
        case 1: w = b + 8; h = a + 2; break;
        case 2: w = a + 2; h = b + 8; break;
        default:
            b &= 1;
            if (bit(m, 8)) {
                w = b + 2;
                h = a + 2;
            } else {
                w = a + 2;
                h = b + 6;
            }
            break;
        }
    } else {
        if (((m >> 2) & 3) == 0)
            return r; // reserved
        rng = bit(m, 4) | (((m >> 2) & 3) << 1);
        const unsigned b = (m >> 9) & 3;
        switch ((m >> 7) & 3) {
        case 0: w = 12; h = a + 2; break;
        case 1: w = a + 2; h = 12; break;
        case 2:
            // This layout takes its height from bits 9 and 10, so dual planes and the high range
            // bit are forced off.
            w = a + 6;
            h = b + 6;
            dual = 0;
            high = 0;
            break;
        default:
            if (bit(m, 6))
                return r; // reserved (or void extent, handled before)
            w = bit(m, 5) ? 10 : 6;
            h = bit(m, 5) ? 6 : 10;
            break;
        }
    }
    const unsigned quant = rng - 2 + 6 * high;
    const unsigned count = w * h * (dual + 1);
    // More than 64 weights, counting both planes, makes the mode invalid.
    if (count > 64)
        return r;
    const unsigned wbits = ise_bit_count(count, quant);
    // The weight area must hold between 24 and 96 bits, or the mode is invalid.
    if (wbits < 24 || wbits > 96)
        return r;
    r.valid = 1;
    r.grid_w = uint8_t(w);
    r.grid_h = uint8_t(h);
    r.dual = uint8_t(dual);
    r.quant = uint8_t(quant);
    r.weight_bits = uint8_t(wbits);
    return r;
}

constexpr std::array<block_mode, 2048> make_block_modes()
{
    // One entry for every 11-bit mode value.
    std::array<block_mode, 2048> t{};
    for (unsigned m = 0; m < 2048; m++)
        t[m] = decode_block_mode(m);
    return t;
}

constexpr auto k_block_modes = make_block_modes();

// ---- bits ----

struct bits128 {
    // The 16 block bytes copied into two 64-bit halves: on this x86 target, bit i of the block is
    // bit i % 64 of lo or hi.
    uint64_t lo, hi;
};

inline uint64_t bit_reverse64(uint64_t x)
{
    // Swaps adjacent bits, then pairs, then nibbles; the byte swap completes the reversal.
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    return __builtin_bswap64(x);
}

// count <= 32; bits at 128 and above read as zero.
inline uint32_t read_bits(const bits128 &b, unsigned start, unsigned count)
{
    uint64_t v;
    if (start >= 128)
        return 0;
    // Starts of 64 and above, and start 0, are separate cases because shifting a 64-bit value by
    // 64 is undefined.
    if (start >= 64)
        v = b.hi >> (start - 64);
    else if (start == 0)
        v = b.lo;
    else
        v = (b.lo >> start) | (b.hi << (64 - start));
    return uint32_t(v & ((1ull << count) - 1));
}

// Clears every bit from `end` upwards: integer sequences read zeros past their end.
inline bits128 keep_below(bits128 b, unsigned end)
{
    if (end >= 128)
        return b;
    if (end >= 64) {
        // The end values 64 and 0 are special-cased so no mask shifts by 64.
        b.hi &= end == 64 ? 0 : ~0ull >> (128 - end);
    } else {
        b.lo &= end == 0 ? 0 : ~0ull >> (64 - end);
        b.hi = 0;
    }
    return b;
}

// Decodes `count` values of range q starting at bit `start` into encoded
// values (trit or quint above the plain bits).
void ise_decode(const bits128 &b, unsigned start, unsigned count, unsigned q, uint8_t *out)
{
    const quant_mode m = k_quant[q];
    const unsigned n = m.bits;
    unsigned pos = start;
    // take reads upward from pos and advances it, so fields come out in stream order.
    auto take = [&](unsigned c) {
        const uint32_t v = read_bits(b, pos, c);
        pos += c;
        return v;
    };
    if (m.kind == ISE_BITS) {
        for (unsigned i = 0; i < count; i++)
            out[i] = uint8_t(take(n));
    } else if (m.kind == ISE_TRITS) {
        // Each group of five values interleaves their plain bits with the 8 trit bits, split 2, 2,
        // 1, 2, 1. A short last group still reads every field; past the masked end those fields
        // read as zero.
        for (unsigned i = 0; i < count; i += 5) {
            unsigned low[5], T;
            low[0] = take(n);
            T = take(2);
            low[1] = take(n);
            T |= take(2) << 2;
            low[2] = take(n);
            T |= take(1) << 4;
            low[3] = take(n);
            T |= take(2) << 5;
            low[4] = take(n);
            T |= take(1) << 7;
            for (unsigned k = 0; k < 5 && i + k < count; k++)
                out[i + k] = uint8_t((k_trits[T][k] << n) | low[k]);
        }
    } else {
        // Quint groups of three split their 7 bits 3, 2, 2 between the values.
        for (unsigned i = 0; i < count; i += 3) {
            unsigned low[3], Q;
            low[0] = take(n);
            Q = take(3);
            low[1] = take(n);
            Q |= take(2) << 3;
            low[2] = take(n);
            Q |= take(2) << 5;
            for (unsigned k = 0; k < 3 && i + k < count; k++)
                out[i + k] = uint8_t((k_quints[Q][k] << n) | low[k]);
        }
    }
}

// ---- colour endpoints ----

struct rgba_i {
    int c[4];
};

// Moves a's top bit into b's top bit and turns a's bits 1 to 6 into a signed offset from -32 to
// 31. For example, a = 0xC2 and b = 0x10 give b = 0x88 and a = 33 - 64 = -31.
inline void bit_transfer_signed(int &a, int &b)
{
    b >>= 1;
    b |= a & 0x80;
    a >>= 1;
    a &= 0x3F;
    if (a & 0x20)
        a -= 0x40;
}

// Averages red and green with blue and leaves blue and alpha as they are.
inline rgba_i blue_contract(int r, int g, int b, int a) { return {{(r + b) >> 1, (g + b) >> 1, b, a}}; }

inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

inline void clamp_unorm8(rgba_i &e)
{
    for (int &c : e.c)
        c = clamp255(c);
}

// Decodes the endpoints of one LDR mode; false for an HDR mode.
bool decode_endpoints(unsigned mode, const uint8_t *vv, rgba_i &e0, rgba_i &e1)
{
    // vv holds 8 unquantised values, zero past those the mode uses.
    int v[8];
    for (int i = 0; i < 8; i++)
        v[i] = vv[i];
    switch (mode) {
    case 0:
        e0 = {{v[0], v[0], v[0], 255}};
        e1 = {{v[1], v[1], v[1], 255}};
        return true;
    case 1: {
        // l0 takes v0's top six bits and v1's top two; l1 adds v1's low six bits, capped at 255.
        // For example, v0 = 0x80 and v1 = 0x45 give l0 = 96 and l1 = 101.
        const int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        int l1 = l0 + (v[1] & 0x3F);
        if (l1 > 255)
            l1 = 255;
        e0 = {{l0, l0, l0, 255}};
        e1 = {{l1, l1, l1, 255}};
        return true;
    }
    case 4:
        e0 = {{v[0], v[0], v[0], v[2]}};
        e1 = {{v[1], v[1], v[1], v[3]}};
        return true;
    case 5:
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        e0 = {{v[0], v[0], v[0], v[2]}};
        // Base plus signed offset, clamped to 0 to 255 afterwards.
        e1 = {{v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]}};
        clamp_unorm8(e0);
        clamp_unorm8(e1);
        return true;
    case 6:
        // e0 is e1 scaled by v3 / 256.
        e0 = {{(v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255}};
        e1 = {{v[0], v[1], v[2], 255}};
        return true;
    case 8:
    case 12: {
        const int a0 = mode == 12 ? v[6] : 255, a1 = mode == 12 ? v[7] : 255;
        // When the second endpoint's sum is lower, the endpoints are swapped and both are
        // blue-contracted.
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            e0 = {{v[0], v[2], v[4], a0}};
            e1 = {{v[1], v[3], v[5], a1}};
        } else {
            e0 = blue_contract(v[1], v[3], v[5], a1);
            e1 = blue_contract(v[0], v[2], v[4], a0);
        }
        return true;
    }
    case 9:
    case 13: {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        int a0 = 255, a1 = 255;
        if (mode == 13) {
            bit_transfer_signed(v[7], v[6]);
            a0 = v[6];
            a1 = v[6] + v[7];
        }
        // A negative offset sum swaps the endpoints and blue-contracts both, as in modes 8 and 12.
        if (v[1] + v[3] + v[5] >= 0) {
            e0 = {{v[0], v[2], v[4], a0}};
            e1 = {{v[0] + v[1], v[2] + v[3], v[4] + v[5], a1}};
        } else {
            e0 = blue_contract(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
            e1 = blue_contract(v[0], v[2], v[4], a0);
        }
        clamp_unorm8(e0);
        clamp_unorm8(e1);
        return true;
    }
    case 10:
        // As mode 6, with alphas from v4 and v5.
        e0 = {{(v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]}};
        e1 = {{v[0], v[1], v[2], v[5]}};
        return true;
    default:
        return false; // HDR modes 2, 3, 7, 11, 14, 15
    }
}

// ---- partitions ----

inline uint32_t hash52(uint32_t p)
{
    // Scrambles the seed into 32 bits; partition_map takes eight 4-bit slices and three shifted
    // offsets from the result.
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

// The partition of every texel of a two-dimensional block.
void partition_map(unsigned seed, unsigned partitions, unsigned bw, unsigned bh, uint8_t *out)
{
    // Blocks under 31 texels double their coordinates, so the pattern spreads over the smaller
    // area.
    const bool small_block = bw * bh < 31;
    // Adding an offset per partition count makes the same 10-bit index give different layouts for
    // 2, 3 and 4 partitions.
    seed += (partitions - 1) * 1024;
    const uint32_t rnum = hash52(seed);
    unsigned s[8];
    for (int i = 0; i < 8; i++) {
        const unsigned v = (rnum >> (4 * i)) & 0xF;
        // Each slice is squared, then shifted down by sh1 or sh2 in turn.
        s[i] = v * v;
    }
    int sh1, sh2;
    if (seed & 1) {
        sh1 = seed & 2 ? 4 : 5;
        sh2 = partitions == 3 ? 6 : 5;
    } else {
        sh1 = partitions == 3 ? 6 : 5;
        sh2 = seed & 2 ? 4 : 5;
    }
    for (int i = 0; i < 8; i++)
        s[i] >>= (i & 1) ? sh2 : sh1;
    for (unsigned y = 0; y < bh; y++) {
        for (unsigned x = 0; x < bw; x++) {
            const unsigned px = small_block ? x << 1 : x, py = small_block ? y << 1 : y;
            const unsigned a = (s[0] * px + s[1] * py + (rnum >> 14)) & 0x3F;
            const unsigned b = (s[2] * px + s[3] * py + (rnum >> 10)) & 0x3F;
            unsigned c = (s[4] * px + s[5] * py + (rnum >> 6)) & 0x3F;
            unsigned d = (s[6] * px + s[7] * py + (rnum >> 2)) & 0x3F;
            // Zeroing the unused lines means 2 partitions yield only 0 or 1, and 3 partitions
            // never yield 3.
            if (partitions < 4)
                d = 0;
            if (partitions < 3)
                c = 0;
            uint8_t p;
            // Ties go to the lower partition.
            if (a >= b && a >= c && a >= d)
                p = 0;
            else if (b >= c && b >= d)
                p = 1;
            else if (c >= d)
                p = 2;
            else
                p = 3;
            out[y * bw + x] = p;
        }
    }
}

// ---- weights ----

// True when the infill of a grid as wide as the footprint picks every stored
// weight unchanged (all footprints but 11).
constexpr bool infill_is_identity(unsigned b)
{
    // Checks that texel s lands exactly on stored weight s, that is 16 * s in sixteenths with no
    // fraction. For example, b = 4 gives d = 342, and s = 1 gives (1026 + 32) >> 6 = 16.
    const unsigned d = (1024 + b / 2) / (b - 1);
    for (unsigned s = 0; s < b; s++)
        if (((d * s * (b - 1) + 32) >> 6) != 16 * s)
            return false;
    return true;
}

constexpr std::array<bool, 13> make_identity_table()
{
    // Entries 0 and 1 stay false.
    std::array<bool, 13> t{};
    for (unsigned b = 2; b < 13; b++)
        t[b] = infill_is_identity(b);
    return t;
}

constexpr auto k_infill_identity = make_identity_table();

// Bilinear infill of one plane from a gw x gh grid to the bw x bh texels.
// `grid` is padded so that the neighbours read with a zero factor stay inside.
void infill(const uint8_t *grid, unsigned gw, unsigned gh, unsigned bw, unsigned bh, uint8_t *out)
{
    if (gw == bw && gh == bh && k_infill_identity[bw] && k_infill_identity[bh]) {
        std::memcpy(out, grid, bw * bh);
        return;
    }
    // gs and gt are grid positions in sixteenths of a weight step. For example, bw = 8 and gw = 5
    // give ds = 146; s = 7 lands at 64, which is js = 4 with fs = 0, the last weight. s = 3 lands
    // at 27, which is js = 1 with fs = 11.
    const unsigned ds = (1024 + bw / 2) / (bw - 1);
    const unsigned dt = (1024 + bh / 2) / (bh - 1);
    for (unsigned t = 0; t < bh; t++) {
        const unsigned gt = (dt * t * (gh - 1) + 32) >> 6;
        const unsigned jt = gt >> 4, ft = gt & 0xF;
        for (unsigned s = 0; s < bw; s++) {
            const unsigned gs = (ds * s * (gw - 1) + 32) >> 6;
            const unsigned js = gs >> 4, fs = gs & 0xF;
            const unsigned v0 = js + jt * gw;
            // The four factors always sum to 16; the corner factor is the product of the
            // fractions, rounded.
            const unsigned w11 = (fs * ft + 8) >> 4;
            const unsigned w10 = ft - w11;
            const unsigned w01 = fs - w11;
            const unsigned w00 = 16 - fs - ft + w11;
            out[t * bw + s] = uint8_t((grid[v0] * w00 + grid[v0 + 1] * w01 + grid[v0 + gw] * w10 +
                                       grid[v0 + gw + 1] * w11 + 8) >> 4);
        }
    }
}

void fill_error(uint8_t *out, unsigned texels)
{
    for (unsigned i = 0; i < texels; i++)
        std::memcpy(out + 4 * i, k_error_rgba, 4);
}

// A void-extent block paints one colour over every texel. Each 16-bit channel sits in hi, and its
// top byte is taken. All-ones extent coordinates are accepted; otherwise each minimum must be
// below its maximum. Returns 1, or 0 after filling the error colour.
int decode_void_extent(const bits128 &b, unsigned texels, uint8_t *out)
{
    // LDR only: the HDR flag clear and both reserved bits set.
    if (bit(uint32_t(b.lo), 9) || ((b.lo >> 10) & 3) != 3) {
        fill_error(out, texels);
        return 0;
    }
    // Four 13-bit coordinates at bits 12, 25, 38 and 51.
    const unsigned s0 = read_bits(b, 12, 13), s1 = read_bits(b, 25, 13);
    const unsigned t0 = read_bits(b, 38, 13), t1 = read_bits(b, 51, 13);
    const bool all_ones = s0 == 0x1FFF && s1 == 0x1FFF && t0 == 0x1FFF && t1 == 0x1FFF;
    if (!all_ones && (s0 >= s1 || t0 >= t1)) {
        fill_error(out, texels);
        return 0;
    }
    const uint8_t rgba[4] = {uint8_t(b.hi >> 8), uint8_t(b.hi >> 24), uint8_t(b.hi >> 40),
                             uint8_t(b.hi >> 56)};
    for (unsigned i = 0; i < texels; i++)
        std::memcpy(out + 4 * i, rgba, 4);
    return 1;
}

// out receives bw * bh RGBA texels, row after row. Returns 1, or 0 after filling the error colour.
int decode_block(const uint8_t *src, unsigned bw, unsigned bh, bool srgb, uint8_t *out)
{
    const unsigned texels = bw * bh;
    bits128 b;
    std::memcpy(&b.lo, src, 8);
    std::memcpy(&b.hi, src + 8, 8);

    const unsigned mode_bits = unsigned(b.lo & 0x7FF);
    // The void-extent marker lies in the low 9 bits.
    if ((mode_bits & 0x1FF) == 0x1FC)
        return decode_void_extent(b, texels, out);
    const block_mode bm = k_block_modes[mode_bits];
    const unsigned partitions = unsigned((b.lo >> 11) & 3) + 1;
    // A weight grid larger than the footprint, or dual planes with four partitions, gives the
    // error colour.
    if (!bm.valid || bm.grid_w > bw || bm.grid_h > bh || (bm.dual && partitions == 4)) {
        fill_error(out, texels);
        return 0;
    }

    // Colour endpoint modes.
    unsigned cem[4];
    // below_weights starts at the first weight bit; any extra mode bits and the plane selector are
    // taken from just below it.
    unsigned config_bits, below_weights = 128 - bm.weight_bits;
    if (partitions == 1) {
        cem[0] = unsigned(b.lo >> 13) & 0xF;
        config_bits = 17;
    } else {
        const unsigned field = unsigned(b.lo >> 23) & 0x3F;
        const unsigned selector = field & 3;
        // Selector 0 gives every partition the same mode, taken from the field's upper 4 bits.
        if (selector == 0) {
            for (unsigned p = 0; p < partitions; p++)
                cem[p] = field >> 2;
            config_bits = 29;
        } else {
            // Otherwise the 6 field bits plus 3 * partitions - 4 bits below the weights give each
            // partition a class bit and two mode bits. The class is selector - 1 or selector; for
            // example, 2 partitions take 2 extra bits.
            const unsigned extra_bits = 3 * partitions - 4;
            below_weights -= extra_bits;
            const unsigned full = field | (read_bits(b, below_weights, extra_bits) << 6);
            const unsigned base_class = selector - 1;
            for (unsigned p = 0; p < partitions; p++) {
                const unsigned cls = base_class + bit(full, 2 + p);
                const unsigned low = (full >> (2 + partitions + 2 * p)) & 3;
                cem[p] = (cls << 2) | low;
            }
            config_bits = 25 + 3 * partitions;
        }
    }
    unsigned ccs = 0;
    if (bm.dual) {
        // The two plane-selector bits sit just below any extra mode bits.
        ccs = read_bits(b, below_weights - 2, 2);
        config_bits += 2;
    }
    unsigned value_count = 0;
    for (unsigned p = 0; p < partitions; p++)
        value_count += 2 * ((cem[p] >> 2) + 1);
    const int remaining = 128 - int(config_bits) - int(bm.weight_bits);
    // More than 18 colour values, or no bits left for them, gives the error colour.
    if (value_count > 18 || remaining <= 0) {
        fill_error(out, texels);
        return 0;
    }
    int color_quant = 20;
    // Picks the largest colour range whose encoding fits the bits left over. For example, 4 values
    // in 60 bits: range 20 needs 32 bits, so 256 levels are used.
    while (color_quant >= k_color_quant_min && ise_bit_count(value_count, unsigned(color_quant)) > unsigned(remaining))
        color_quant--;
    if (color_quant < k_color_quant_min) {
        fill_error(out, texels);
        return 0;
    }

    // Endpoints, expanded to 16 bits.
    const unsigned color_start = partitions == 1 ? 17 : 29;
    uint8_t values[18 + 4] = {};
    const bits128 color_data =
        keep_below(b, color_start + ise_bit_count(value_count, unsigned(color_quant)));
    ise_decode(color_data, color_start, value_count, unsigned(color_quant), values);
    for (unsigned i = 0; i < value_count; i++)
        values[i] = k_color_unquant[color_quant][values[i]];
    // Indexed by partition, endpoint and channel. Each inner row is 16 bytes and aligned, as
    // _mm_load_si128 needs.
    alignas(16) int32_t ep[4][2][4];
    const uint8_t *vp = values;
    for (unsigned p = 0; p < partitions; p++) {
        rgba_i e0, e1;
        uint8_t v8[8] = {};
        const unsigned n = 2 * ((cem[p] >> 2) + 1);
        // v8 was zero-filled, so a mode using fewer than 8 values sees zeros after them.
        std::memcpy(v8, vp, n);
        vp += n;
        if (!decode_endpoints(cem[p], v8, e0, e1)) {
            // An HDR mode makes both endpoints the error colour, so its whole partition shows it.
            for (int c = 0; c < 4; c++)
                e0.c[c] = e1.c[c] = k_error_rgba[c];
        }
        for (int c = 0; c < 4; c++) {
            // sRGB places the byte in the top 8 bits plus 128; linear multiplies by 257, so 255
            // becomes 65535. After the final >> 14, both 255 endpoints still give 255.
            ep[p][0][c] = srgb ? e0.c[c] * 256 + 128 : e0.c[c] * 257;
            ep[p][1][c] = srgb ? e1.c[c] * 256 + 128 : e1.c[c] * 257;
        }
    }

    // Weights: read from the top of the block downwards.
    const unsigned grid_count = bm.grid_w * bm.grid_h;
    const unsigned weight_count = grid_count * (bm.dual + 1u);
    // Weights are stored downward from bit 127. Reversing and swapping both halves lets them be
    // read upward from bit 0, and masking to weight_bits keeps colour and configuration bits out
    // of a short last group.
    const bits128 rev = keep_below(bits128{bit_reverse64(b.hi), bit_reverse64(b.lo)}, bm.weight_bits);
    uint8_t raw[64];
    // With dual planes, raw alternates between plane 0 and plane 1, one value each.
    ise_decode(rev, 0, weight_count, bm.quant, raw);
    // The 16 spare bytes are the padding that infill's zero-factor neighbour reads land in.
    uint8_t grid[2][64 + 16] = {};
    for (unsigned i = 0; i < grid_count; i++) {
        if (bm.dual) {
            grid[0][i] = k_weight_unquant[bm.quant][raw[2 * i]];
            grid[1][i] = k_weight_unquant[bm.quant][raw[2 * i + 1]];
        } else {
            grid[0][i] = k_weight_unquant[bm.quant][raw[i]];
        }
    }
    uint8_t weights[2][144];
    infill(grid[0], bm.grid_w, bm.grid_h, bw, bh, weights[0]);
    if (bm.dual)
        infill(grid[1], bm.grid_w, bm.grid_h, bw, bh, weights[1]);

    uint8_t part[144];
    if (partitions > 1)
        partition_map(unsigned(b.lo >> 13) & 0x3FF, partitions, bw, bh, part);
    else
        std::memset(part, 0, texels);

    // out = ((64 - w) * e0 + w * e1 + 32) >> 14, four components at a time.
    const __m128i plane_mask = bm.dual ? _mm_setr_epi32(ccs == 0 ? -1 : 0, ccs == 1 ? -1 : 0,
                                                        ccs == 2 ? -1 : 0, ccs == 3 ? -1 : 0)
                                       : _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(32);
    const __m128i sixty_four = _mm_set1_epi32(64);
    for (unsigned i = 0; i < texels; i++) {
        const __m128i e0 = _mm_load_si128(reinterpret_cast<const __m128i *>(ep[part[i]][0]));
        const __m128i e1 = _mm_load_si128(reinterpret_cast<const __m128i *>(ep[part[i]][1]));
        const __m128i w0 = _mm_set1_epi32(weights[0][i]);
        const __m128i w1 = bm.dual ? _mm_set1_epi32(weights[1][i]) : w0;
        const __m128i w = _mm_blendv_epi8(w0, w1, plane_mask);
        __m128i v = _mm_add_epi32(_mm_mullo_epi32(_mm_sub_epi32(sixty_four, w), e0),
                                  _mm_add_epi32(_mm_mullo_epi32(w, e1), round));
        v = _mm_srli_epi32(v, 14);
        // Saturating packs narrow the values to 16 and then 8 bits; the low 4 bytes hold R, G, B
        // and A.
        v = _mm_packus_epi32(v, v);
        v = _mm_packus_epi16(v, v);
        const uint32_t px = uint32_t(_mm_cvtsi128_si32(v));
        std::memcpy(out + 4 * i, &px, 4);
    }
    return 1;
}

bool footprint_ok(uint32_t bw, uint32_t bh)
{
    return bw >= ASTC_FOOTPRINT_MIN && bw <= ASTC_FOOTPRINT_MAX && bh >= ASTC_FOOTPRINT_MIN &&
           bh <= ASTC_FOOTPRINT_MAX;
}

}  // namespace

extern "C" {

int astc_decode_block(const uint8_t *block, uint32_t block_width, uint32_t block_height, int srgb,
                      uint8_t *out)
{
    // A bad footprint or a null pointer returns 0 and writes nothing.
    if (!footprint_ok(block_width, block_height) || !block || !out)
        return 0;
    return decode_block(block, block_width, block_height, srgb != 0, out);
}

void astc_decode_ldr(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t block_width,
                     uint32_t block_height, int srgb, uint8_t *out)
{
    if (!footprint_ok(block_width, block_height) || !blocks || !out)
        return;
    // Block counts round up, computed in 64 bits; for example, width 30 with 8-wide blocks gives 4
    // blocks.
    const uint32_t blocks_x = uint32_t((uint64_t(width) + block_width - 1) / block_width);
    const uint32_t blocks_y = uint32_t((uint64_t(height) + block_height - 1) / block_height);
    // The output is packed, 4 bytes per pixel with no row padding.
    const size_t row_bytes = size_t(width) * 4;
    uint8_t tmp[ASTC_FOOTPRINT_MAX * ASTC_FOOTPRINT_MAX * 4];
    for (uint32_t by = 0; by < blocks_y; by++) {
        const uint64_t y0 = uint64_t(by) * block_height;
        // Edge blocks are cropped; for example, height 30 with 8-high blocks leaves 6 rows in the
        // last block row.
        const uint32_t rows = uint32_t(height - y0 < block_height ? height - y0 : block_height);
        for (uint32_t bx = 0; bx < blocks_x; bx++) {
            const uint64_t x0 = uint64_t(bx) * block_width;
            const uint32_t cols = uint32_t(width - x0 < block_width ? width - x0 : block_width);
            // Source blocks are stored row-major, ASTC_BLOCK_BYTES each.
            const uint8_t *src = blocks + (size_t(by) * blocks_x + bx) * ASTC_BLOCK_BYTES;
            uint8_t *dst = out + y0 * row_bytes + x0 * 4;
            // decode_block writes its texels back to back, which matches the output rows only when
            // the image is exactly one block wide.
            if (cols == block_width && rows == block_height && width == block_width) {
                decode_block(src, block_width, block_height, srgb != 0, dst);
                continue;
            }
            // A failing block still leaves the error colour in its area, since decode_block fills
            // it before returning 0.
            decode_block(src, block_width, block_height, srgb != 0, tmp);
            for (uint32_t r = 0; r < rows; r++)
                std::memcpy(dst + r * row_bytes, tmp + r * block_width * 4, size_t(cols) * 4);
        }
    }
}

}  // extern "C"
