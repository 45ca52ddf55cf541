// The CPU model of the arithmetic, conversion and half-precision families,
// written from the instruction semantics (not from the translator's text):
// 64-bit carries, the 16-bit multiply-add modes, three-input logic tables,
// shifts of 32 and more, float-to-integer clamps, and half pairs computed
// in float and rounded to half.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "tests/runtime/nvn/maxwell/shader_harness_model.h"
#include "tests/runtime/nvn/maxwell/shader_harness_bits.h"

namespace shader_harness {

namespace {

using namespace word_bits;

// Reinterprets a register's 32 bits as a float; memcpy copies the bytes, so NaN payloads and the
// sign of zero reach the arithmetic as they are.
float f(uint32_t u)
{
    float x;
    memcpy(&x, &u, 4);
    return x;
}
uint32_t u(float x)
{
    uint32_t v;
    memcpy(&v, &x, 4);
    return v;
}

}  // namespace

float half_to_float(uint16_t h)
{
    // The 5-bit exponent and 10-bit mantissa are read apart from the sign, which is applied once
    // at the end for all three cases.
    uint32_t e = (h >> 10) & 31u, m = h & 1023u;
    float v;
    // Exponent 0 is zero or subnormal: the mantissa times 2^-24 (m = 1 gives 2^-24). Exponent 31
    // is infinity for m = 0, otherwise a NaN with the mantissa in the float's top bits. Normal
    // values are rebiased by 112 (127 - 15): 0x3C00 has e = 15, which becomes 127, giving 1.0f.
    if (e == 0)
        v = (float)m * 5.9604644775390625e-8f;
    else if (e == 31)
        v = f(0x7F800000u | (m << 13));
    else
        v = f(((e + 112u) << 23) | (m << 13));
    return (h & 0x8000u) ? -v : v;
}

// Round to nearest even, as the GPU's float-to-half conversion does.
uint16_t float_to_half(float x)
{
    uint32_t b = u(x);
    uint32_t sign = (b >> 16) & 0x8000u;
    uint32_t e = (b >> 23) & 255u, m = b & 0x7FFFFFu;
    // For a float NaN, 0x200 is set beside the top ten mantissa bits, so a NaN whose payload sits
    // only in the low bits still stays a NaN and does not become infinity.
    if (e == 255) return (uint16_t)(sign | 0x7C00u | (m ? 0x200u | (m >> 13) : 0u));
    // The half exponent is the float exponent minus 112; 1.0f (e = 127) gives 15. Float subnormals
    // (e = 0) give -112 and end as signed zero below.
    int ex = (int)e - 127 + 15;
    // A round-up in the normal path can also reach infinity: 65520 has ex = 30, hm = 0x3FF and rem
    // exactly halfway with hm odd, so r++ carries into 0x7C00.
    if (ex >= 31) return (uint16_t)(sign | 0x7C00u);
    // Subnormal result: with the implicit one restored, the half mantissa is the float's 24-bit
    // mantissa shifted by 14 - ex, which is 14 for ex = 0 and 24 for ex = -10.
    if (ex <= 0) {
        // Below ex = -10 the value is under half the smallest subnormal (2^-25), so it rounds to a
        // signed zero.
        if (ex < -10) return (uint16_t)sign;
        m |= 0x800000u;
        uint32_t shift = (uint32_t)(14 - ex);
        uint32_t hm = m >> shift, rem = m & ((1u << shift) - 1), halfway = 1u << (shift - 1);
        // Round to nearest even: bits above halfway round up, and exactly halfway rounds up only
        // when hm is odd. A round-up from 0x3FF gives 0x400, which is the smallest normal's
        // encoding.
        if (rem > halfway || (rem == halfway && (hm & 1u))) hm++;
        return (uint16_t)(sign | hm);
    }
    // Thirteen mantissa bits are dropped and 0x1000 is halfway: 1 + 2^-11 is exactly halfway with
    // hm = 0 even, so it stays 0x3C00.
    uint32_t hm = m >> 13, rem = m & 0x1FFFu;
    uint32_t r = ((uint32_t)ex << 10) | hm;
    if (rem > 0x1000u || (rem == 0x1000u && (hm & 1u))) r++;
    return (uint16_t)(sign | r);
}

// Returns true when the word was executed here; on false nothing has been changed, so the caller
// can try other decoders.
bool model::alu(uint64_t w)
{
    const uint32_t d = bits(w, 0, 8);
    // Writes to register 255 are dropped, and reg() reads it as 0, so RZ behaves as a constant
    // zero.
    auto set = [&](unsigned n, uint32_t v) {
        if (n != 255) r[n] = v;
    };
    const uint32_t a = reg(bits(w, 8, 8));
    const uint32_t b = reg(bits(w, 20, 8));
    const uint32_t c = reg(bits(w, 39, 8));
    if (top(w, 0x5CC0, 12)) {   // IADD3, register form
        uint32_t x = bit(w, 51) ? 0u - a : a, y = bit(w, 50) ? 0u - b : b, z = bit(w, 49) ? 0u - c : c;
        // Negation is two's complement, and the carry-out is bit 32 of the 64-bit sum. Three
        // 0xFFFFFFFF operands sum to 0x2FFFFFFFD, so bit 32 is 0 and cc becomes 0.
        uint64_t sum = (uint64_t)x + y + z + (bit(w, 48) ? cc : 0u);
        if (bit(w, 47)) cc = (uint32_t)(sum >> 32) & 1u;
        set(d, (uint32_t)sum);
        return true;
    }
    if (top(w, 0x5B00, 10)) {   // XMAD, register form
        // Bits 53 and 35 pick the high or low 16 bits of A and B, and bits 48 and 49 sign-extend
        // them; the product wraps at 32 bits, and bit 36 shifts it up by 16.
        uint32_t xa = (a >> (bit(w, 53) ? 16 : 0)) & 0xFFFFu, xb = (b >> (bit(w, 35) ? 16 : 0)) & 0xFFFFu;
        if (bit(w, 48)) xa = (uint32_t)(int32_t)(int16_t)xa;
        if (bit(w, 49)) xb = (uint32_t)(int32_t)(int16_t)xb;
        uint32_t prod = xa * xb;
        if (bit(w, 36)) prod <<= 16;
        uint32_t add;
        switch (bits(w, 50, 3)) {
        case 1: add = c & 0xFFFFu; break;
        case 2: add = c >> 16; break;
        // Mode 3 subtracts 0x10000 for each operand that is negative after sign extension: xa =
        // 0xFFFF sign-extended with xb positive gives c - 0x10000.
        case 3: add = c - (((xa >> 31) << 16) + ((xb >> 31) << 16)); break;
        case 4: add = c + (b << 16); break;
        default: add = c; break;
        }
        uint64_t sum = (uint64_t)prod + add + (bit(w, 38) ? (cc & 1u) : 0u);
        uint32_t res = (uint32_t)sum;
        if (bit(w, 47)) cc = (uint32_t)(sum >> 32) & 1u;
        // Bit 37 keeps the low half of the sum and puts B's low half on top. The carry-out is
        // taken from the full sum before this merge.
        if (bit(w, 37)) res = (res & 0xFFFFu) | (b << 16);
        set(d, res);
        return true;
    }
    if (top(w, 0x5BE0, 13)) {   // LOP3, register form
        uint32_t table = bits(w, 28, 8), res = 0;
        // Each result bit looks up the table at index (a << 2 | b << 1 | c), so the table 0xF0
        // yields A, 0xCC yields B and 0xAA yields C.
        for (int k = 0; k < 32; k++) {
            uint32_t i = ((a >> k) & 1u) << 2 | ((b >> k) & 1u) << 1 | ((c >> k) & 1u);
            res |= ((table >> i) & 1u) << k;
        }
        set(d, res);
        return true;
    }
    // Bit 39 wraps the count modulo 32; otherwise counts of 32 or more give 0, and a C++ shift by
    // 32 or more is never evaluated.
    if (top(w, 0x5C48, 13)) {   // SHL
        set(d, bit(w, 39) ? a << (b & 31u) : b >= 32 ? 0u : a << b);
        return true;
    }
    // The arithmetic shift clamps the count at 31, so a large count fills every bit with the sign;
    // the logical shift gives 0 from 32 on.
    if (top(w, 0x5C28, 13)) {   // SHR
        set(d, bit(w, 48) ? (uint32_t)((int32_t)a >> (b < 31 ? b : 31)) : b >= 32 ? 0u : a >> b);
        return true;
    }
    // C is the high word and A the low word of a 64-bit value, and the count is taken modulo 32.
    // Right shift with A = 0x80000000, C = 1 and B = 1 gives 0xC0000000.
    if (top(w, 0x5CF8, 13) || top(w, 0x5BF8, 13)) {   // SHF right, left
        uint64_t v = (uint64_t)c << 32 | a;
        set(d, top(w, 0x5CF8, 13) ? (uint32_t)(v >> (b & 31u)) : (uint32_t)((v << (b & 31u)) >> 32));
        return true;
    }
    if (top(w, 0x5CB0, 13)) {   // F2I, register form, 32-bit float source
        float x = f(b);
        if (bit(w, 49)) x = fabsf(x);
        if (bit(w, 45)) x = -x;
        switch (bits(w, 39, 2)) {
        // nearbyintf rounds to nearest even in the default rounding mode.
        case 0: x = nearbyintf(x); break;
        case 1: x = floorf(x); break;
        case 2: x = ceilf(x); break;
        default: x = truncf(x); break;
        }
        bool sg = bit(w, 12), h16 = bits(w, 8, 2) == 1;
        float lo = sg ? (h16 ? -32768.0f : -2147483648.0f) : 0.0f;
        // The 32-bit limits are the largest floats below 2^31 and 2^32 (2^31 - 128 and 2^32 -
        // 256), because 2147483647 is not a float; the clamped value then converts without
        // overflow. Bits 8-9 equal to 1 select the 16-bit ranges.
        float hi = h16 ? (sg ? 32767.0f : 65535.0f) : (sg ? 2147483520.0f : 4294967040.0f);
        x = x < lo ? lo : x > hi ? hi : x;
        set(d, sg ? (uint32_t)(int32_t)x : (uint32_t)x);
        return true;
    }
    // Float families, register forms. Modifiers: abs then negation.
    auto fmod = [](float x, bool abs, bool neg) {
        if (abs) x = fabsf(x);
        return neg ? -x : x;
    };
    auto fres = [&](float x, bool sat) {
        if (sat) x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;   // NaN gives 0
        set(d, u(x));
    };
    auto fcmp = [](uint32_t code, float x, float y) {
        bool nan = isnan(x) || isnan(y);
        // Codes 0, 7, 8 and 15 are false, ordered, unordered and true. Codes 1-6 compare as <, ==,
        // <=, >, != and >=, and codes 9-14 use the same order and are also true when either side
        // is NaN. For example, 10 is equal-or-unordered.
        switch (code & 15u) {
        case 0: return false;
        case 7: return !nan;
        case 8: return nan;
        case 15: return true;
        default: break;
        }
        uint32_t op = (code & 7u);
        bool r = op == 1 ? x < y : op == 2 ? x == y : op == 3 ? x <= y : op == 4 ? x > y : op == 5 ? x != y : x >= y;
        return code >= 9 ? (r || nan) : r;
    };
    // Predicate 7 is PT, always true; the negation bit inverts whichever predicate is read.
    auto pred = [&](unsigned n, bool neg) { return (n == 7 ? true : p[n]) != neg; };
    if (top(w, 0x5C58, 13)) {   // FADD
        fres(fmod(f(a), bit(w, 46), bit(w, 48)) + fmod(f(b), bit(w, 49), bit(w, 45)), bit(w, 50));
        return true;
    }
    if (top(w, 0x5C68, 13)) {   // FMUL (no scale)
        fres(f(a) * fmod(f(b), false, bit(w, 48)), bit(w, 50));
        return true;
    }
    if (top(w, 0x5980, 9)) {   // FFMA
        // fmaf rounds the product and the sum once.
        fres(fmaf(f(a), fmod(f(b), false, bit(w, 48)), fmod(f(c), false, bit(w, 49))), bit(w, 50));
        return true;
    }
    if (top(w, 0x5C60, 13)) {   // FMNMX: the other operand when one is NaN
        float x = fmod(f(a), bit(w, 46), bit(w, 48)), y = fmod(f(b), bit(w, 49), bit(w, 45));
        bool mn = pred(bits(w, 39, 3), bit(w, 42));
        // Equal operands return x, so for min(+0, -0) the sign comes from A.
        float r = isnan(x) ? y : isnan(y) ? x : mn ? (y < x ? y : x) : (y > x ? y : x);
        set(d, u(r));
        return true;
    }
    if (top(w, 0x5BB0, 12)) {   // FSETP
        float x = fmod(f(a), bit(w, 7), bit(w, 43)), y = fmod(f(b), bit(w, 44), bit(w, 6));
        bool cmp = fcmp(bits(w, 48, 4), x, y), pp = pred(bits(w, 39, 3), bit(w, 42));
        // The comparison is joined to the source predicate by OR for 1, XOR for 2 and AND
        // otherwise. The first destination takes the comparison, the second its inverse, and a
        // destination of 7 is not written.
        auto comb = [&](bool v) { return bits(w, 45, 2) == 1 ? v || pp : bits(w, 45, 2) == 2 ? v != pp : v && pp; };
        unsigned d0 = bits(w, 3, 3), d1 = bits(w, 0, 3);
        bool v0 = comb(cmp), v1 = comb(!cmp);
        if (d0 != 7) p[d0] = v0;
        if (d1 != 7) p[d1] = v1;
        return true;
    }
    if (top(w, 0x5BA0, 12)) {   // FCMP: C against zero selects A or B
        set(d, fcmp(bits(w, 48, 4), f(c), 0.0f) ? a : b);
        return true;
    }
    if (top(w, 0x50F8, 13)) {   // FSWZADD outside the fragment stage: a plain add
        set(d, u(f(a) + f(b)));
        return true;
    }
    if (top(w, 0xEF40, 13) || top(w, 0xEF50, 13)) {   // LDL, STL: 256 words, index modulo 256
        bool store = top(w, 0xEF50, 13);
        // The address is A plus a sign-extended 24-bit offset. Sizes 4, 5 and 6-7 move 1, 2 and 4
        // words through consecutive registers, and the word index wraps modulo 256, so any address
        // lands inside lmem.
        uint32_t la = a + (uint32_t)sext(bits(w, 20, 24), 24), size = bits(w, 48, 3);
        if (size >= 4) {
            uint32_t nw = size == 4 ? 1 : size == 5 ? 2 : 4;
            for (uint32_t k = 0; k < nw; k++) {
                uint32_t &m = lmem[((la >> 2) + k) & 255u];
                if (store)
                    m = reg(group_reg(d, k));
                else
                    set(group_reg(d, k), m);
            }
        } else {
            // Sizes 0-3 are u8, s8, u16 and s16 at byte offset la & 3: a halfword at la = 6 is the
            // top half of word 1.
            uint32_t sh = (la & 3u) * 8u, mask = size < 2 ? 0xFFu : 0xFFFFu;
            uint32_t &m = lmem[(la >> 2) & 255u];
            if (store) {
                m = (m & ~(mask << sh)) | ((reg(d) & mask) << sh);
            } else {
                uint32_t v = (m >> sh) & mask;
                if (size == 1) v = (uint32_t)(int32_t)(int8_t)v;
                if (size == 3) v = (uint32_t)(int32_t)(int16_t)v;
                set(d, v);
            }
        }
        return true;
    }
    if (top(w, 0xED00, 8)) {   // ATOM on the window: aligned words only
        uint64_t addr = (uint64_t)(int64_t)sext(bits(w, 28, 20), 20);
        unsigned ar = bits(w, 8, 8);
        // With bit 48 the register pair (low in ar, high in ar + 1) forms a 64-bit address; RZ
        // leaves only the offset.
        if (ar != 255) addr += bit(w, 48) ? ((uint64_t)reg(ar + 1) << 32 | reg(ar)) : (uint64_t)reg(ar);
        uint64_t ga = addr - gmem_base;
        uint32_t v = reg(bits(w, 20, 8)), old = 0;
        // The subtraction is unsigned, so an address below gmem_base wraps high and fails the
        // bounds test. Such an access, and a misaligned one, changes nothing and returns 0.
        if (ga < (uint64_t)gmem.size() * 4 && (ga & 3u) == 0) {
            uint32_t &m = gmem[ga >> 2];
            old = m;
            bool sg = bits(w, 49, 3) == 1;
            // The ops are add, min, max, and, or and xor; every other code is an exchange, and min
            // and max are signed when bits 49-51 equal 1.
            switch (bits(w, 52, 4)) {
            case 0: m += v; break;
            case 1: m = sg ? (uint32_t)std::min((int32_t)m, (int32_t)v) : std::min(m, v); break;
            case 2: m = sg ? (uint32_t)std::max((int32_t)m, (int32_t)v) : std::max(m, v); break;
            case 5: m &= v; break;
            case 6: m |= v; break;
            case 7: m ^= v; break;
            default: m = v; break;
            }
        }
        set(d, old);
        return true;
    }
    // Conversions, register forms: source format 10-11, destination 8-9
    // (1: 16 bits; integers 0: 8 bits), signed destination 12, signed
    // source 13, byte or half selector 41-42, abs 49, neg 45, saturate 50.
    bool f2f = top(w, 0x5CA8, 13), i2f = top(w, 0x5CB8, 13), i2i = top(w, 0x5CE0, 13);
    if (f2f || i2f || i2i) {
        // The selector times 8 is the bit offset of the source byte or half: 2 picks bits 16-23 of
        // a byte source.
        uint32_t sf = bits(w, 10, 2), df = bits(w, 8, 2), sh = 8u * bits(w, 41, 2);
        bool ssg = bit(w, 13), dsg = bit(w, 12), sat = bit(w, 50);
        auto int_source = [&]() -> int64_t {
            if (sf == 0) return ssg ? (int64_t)(int8_t)(b >> sh) : (int64_t)((b >> sh) & 0xFFu);
            if (sf == 1) return ssg ? (int64_t)(int16_t)(b >> sh) : (int64_t)((b >> sh) & 0xFFFFu);
            return i2i || ssg ? (int64_t)(int32_t)b : (int64_t)b;
        };
        auto store_half = [&](float x) {
            if (sat) x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
            set(d, float_to_half(x));
        };
        if (i2i) {
            // Negation is done in 64 bits and then wrapped, so the abs of INT_MIN (2^31) returns
            // to INT_MIN. Without saturation the result is truncated to 8 or 16 bits; with it, the
            // result is clamped to the destination's signed or unsigned range.
            int64_t v = (int32_t)int_source();
            if (bit(w, 49)) v = v < 0 ? -v : v;
            if (bit(w, 45)) v = -v;
            int32_t x = (int32_t)v;
            uint32_t r;
            if (df == 0)
                r = !sat ? (uint32_t)x & 0xFFu : (uint32_t)(dsg ? std::clamp(x, -128, 127) : std::clamp(x, 0, 255));
            else if (df == 1)
                r = !sat ? (uint32_t)x & 0xFFFFu
                         : (uint32_t)(dsg ? std::clamp(x, -32768, 32767) : std::clamp(x, 0, 65535));
            else
                r = (uint32_t)x;
            set(d, r);
            return true;
        }
        float x;
        if (i2f) {
            int64_t v = int_source();
            // Unsigned 32-bit sources are converted as unsigned, so 0xFFFFFFFF gives about 4.29e9
            // rather than -1.
            x = (sf >= 2 && !ssg) ? (float)(uint32_t)v : (float)v;
            x = fmod(x, bit(w, 49), bit(w, 45));
            if (df == 1)
                store_half(x);
            else
                set(d, u(x));
            return true;
        }
        // F2F reads a half source from the half selected by bit 41 alone, and it rounds to an
        // integer only when bit 42 is set.
        x = sf == 1 ? half_to_float((uint16_t)(b >> (bit(w, 41) ? 16 : 0))) : f(b);
        x = fmod(x, bit(w, 49), bit(w, 45));
        if (bit(w, 42)) {
            switch (bits(w, 39, 2)) {
            case 0: x = nearbyintf(x); break;
            case 1: x = floorf(x); break;
            case 2: x = ceilf(x); break;
            default: x = truncf(x); break;
            }
        }
        if (df == 1)
            store_half(x);
        else
            fres(x, sat);
        return true;
    }
    bool hadd = top(w, 0x5D10, 13), hmul = top(w, 0x5D08, 13), hfma = top(w, 0x5D00, 13);
    if (hadd || hmul || hfma) {   // half pairs, register forms
        auto operand = [&](uint32_t v, uint32_t swz, bool abs, bool neg, float out[2]) {
            // Swizzle 1 broadcasts the register as a single float to both lanes, 2 takes the low
            // half for both lanes, 3 the high half for both, and 0 keeps low and high.
            if (swz == 1) {
                out[0] = out[1] = f(v);
            } else {
                float lo = half_to_float((uint16_t)v), hi = half_to_float((uint16_t)(v >> 16));
                out[0] = swz == 3 ? hi : lo;
                out[1] = swz == 2 ? lo : hi;
            }
            for (int k = 0; k < 2; k++) {
                if (abs) out[k] = fabsf(out[k]);
                if (neg) out[k] = -out[k];
            }
        };
        float x[2], y[2], z[2], res[2];
        operand(a, bits(w, 47, 2), !hfma && bit(w, 44), hadd && bit(w, 43), x);
        operand(b, bits(w, 28, 2), !hfma && bit(w, 30), bit(w, 31), y);
        if (hfma) operand(c, bits(w, 35, 2), false, bit(w, 30), z);
        for (int k = 0; k < 2; k++) {
            res[k] = hadd ? x[k] + y[k] : hmul ? x[k] * y[k] : fmaf(x[k], y[k], z[k]);
            if (bit(w, 32)) res[k] = res[k] > 0.0f ? (res[k] < 1.0f ? res[k] : 1.0f) : 0.0f;
        }
        // The old value is read before any write, so modes 2 and 3 can keep the other half of the
        // destination.
        uint32_t old = reg(d), p = float_to_half(res[0]) | (uint32_t)float_to_half(res[1]) << 16;
        switch (bits(w, 49, 2)) {
        // Mode 1 writes lane 0 as a 32-bit float and discards lane 1.
        case 1: set(d, u(res[0])); break;
        case 2: set(d, (old & 0xFFFF0000u) | (p & 0xFFFFu)); break;
        case 3: set(d, (old & 0xFFFFu) | (p & 0xFFFF0000u)); break;
        default: set(d, p); break;
        }
        return true;
    }
    // The word is not in any of these families.
    return false;
}

}  // namespace shader_harness
