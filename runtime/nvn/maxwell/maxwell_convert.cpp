// Conversions between float and integer formats of different widths. Format
// fields: source bits 10-11, destination bits 8-9 (1 means 16 bits, for
// integers 0 means 8 bits); signedness bit 12 (destination) and 13
// (source); byte or half selector bits 41-42.
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// Destination register index, bits 0-7 of the word; src_fmt and dst_fmt read the two-bit format
// fields described in the header.
uint32_t dst(uint64_t w) { return mx_bits(w, 0, 8); }
uint32_t src_fmt(uint64_t w) { return mx_bits(w, 10, 2); }
uint32_t dst_fmt(uint64_t w) { return mx_bits(w, 8, 2); }

// The float source of F2F and F2I with its modifiers (abs 49, neg 45).
std::string float_source(maxwell_state *st, uint64_t w, const mx_row &row)
{
    std::string b = mx_b(st, w, row.form, true);
    std::string f;
    // A 16-bit source picks its half with bit 41. When the bit is set the shift is 16, so GLSL
    // extracts (b >> 16u) & 0xFFFFu for h2f, and the other branch reads half2 element sh / 16u =
    // 1.
    if (src_fmt(w) == 1) {
        uint32_t sh = mx_bit(w, 41) ? 16u : 0u;
        f = st->glsl ? mx_fmt("h2f((%s >> %uu) & 0xFFFFu)", b.c_str(), sh)
                     : mx_fmt("float(as_type<half2>(%s)[%u])", b.c_str(), sh / 16u);
    } else {
        f = mx_fmt("as_type<float>(%s)", b.c_str());
    }
    return mx_modifiers(f, mx_bit(w, 49), mx_bit(w, 45));
}

// A float stored into a 16-bit or 32-bit destination.
std::string store_float(maxwell_state *st, uint64_t w, std::string f)
{
    bool sat = mx_bit(w, 50);
    // For a 16-bit destination, saturation is applied to the float before it is narrowed. Both
    // branches leave the half's bits in the low 16 bits and zero in the high 16, because GLSL
    // packs 0.0f as the second half.
    if (dst_fmt(w) == 1) {
        if (sat) f = "saturate(" + f + ")";
        return st->glsl ? mx_fmt("(packHalf2x16(vec2(%s, 0.0f)))", f.c_str())
                        : mx_fmt("(uint(as_type<ushort>(half(%s))))", f.c_str());
    }
    // Any other destination format is stored as a 32-bit float, with bit 50 passed as the
    // saturation flag.
    return mx_fres(f, sat);
}

// Rounding functions indexed by bits 39-40; the GLSL rewrite turns rint into roundEven.
const char *const kRound[4] = {"rint", "floor", "ceil", "trunc"};

void emit_f2f(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string f = float_source(st, w, row);
    // F2F rounds only when bit 42 is set; otherwise the value is converted and stored unrounded.
    if (mx_bit(w, 42)) f = mx_fmt("%s(%s)", kRound[mx_bits(w, 39, 2)], f.c_str());
    mx_assign(st, dst(w), store_float(st, w, f));
}

void emit_f2i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string f = float_source(st, w, row);
    const char *r = kRound[mx_bits(w, 39, 2)];
    bool sg = mx_bit(w, 12);
    // F2I always rounds by bits 39-40 and then clamps to the destination range before converting.
    // Signed results pass through int, so -1.0f stores 0xFFFFFFFF, with the sign extended over all
    // 32 bits even for a 16-bit destination. Every format other than 1 uses the 32-bit bounds.
    const char *fmt = dst_fmt(w) == 1 ? (sg ? "uint(int(clamp(%s(%s), -32768.0f, 32767.0f)))"
                                            : "uint(clamp(%s(%s), 0.0f, 65535.0f))")
                                      : (sg ? "uint(int(clamp(%s(%s), -2147483648.0f, 2147483520.0f)))"
                                            : "uint(clamp(%s(%s), 0.0f, 4294967040.0f))");
    mx_assign(st, dst(w), mx_fmt(fmt, r, f.c_str()));
}

// The integer source of I2F: byte, half-word or word, signed by bit 13.
std::string int_source_i2f(maxwell_state *st, uint64_t w, const mx_row &row)
{
    std::string b = mx_b(st, w, row.form, false);
    bool sg = mx_bit(w, 13);
    // Selector bits 41-42 count bytes: selector 3 gives shift 24 for the top byte, and selector 2
    // gives shift 16 for the high half-word.
    uint32_t sh = 8u * mx_bits(w, 41, 2);
    switch (src_fmt(w)) {
    // Signed narrow sources use char or short casts, which the GLSL rewrite turns into sx8 and
    // sx16; byte 0xF0 gives -16 signed and 240 unsigned.
    case 0: return mx_fmt(sg ? "int(char((%s >> %u) & 0xFF))" : "((%s >> %u) & 0xFFu)", b.c_str(), sh);
    case 1: return mx_fmt(sg ? "int(short((%s >> %u) & 0xFFFF))" : "((%s >> %u) & 0xFFFFu)", b.c_str(), sh);
    default: return sg ? mx_fmt("int(%s)", b.c_str()) : b;
    }
}

void emit_i2f(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string f = mx_fmt("float(%s)", int_source_i2f(st, w, row).c_str());
    f = mx_modifiers(f, mx_bit(w, 49), mx_bit(w, 45));
    // A 32-bit result has no saturation; a 16-bit one is stored as F2F does.
    mx_assign(st, dst(w), dst_fmt(w) == 1 ? store_float(st, w, f) : mx_fres(f, false));
}

void emit_i2i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string b = mx_b(st, w, row.form, false);
    bool sg = mx_bit(w, 13), dsg = mx_bit(w, 12), sat = mx_bit(w, 50);
    uint32_t sh = 8u * mx_bits(w, 41, 2);
    std::string v;
    switch (src_fmt(w)) {
    case 0: v = mx_fmt(sg ? "int(char((%s >> %u) & 0xFFu))" : "int((%s >> %u) & 0xFFu)", b.c_str(), sh); break;
    case 1: v = mx_fmt(sg ? "int(short((%s >> %u) & 0xFFFFu))" : "int((%s >> %u) & 0xFFFFu)", b.c_str(), sh); break;
    default: v = mx_fmt("int(%s)", b.c_str()); break;
    }
    if (mx_bit(w, 49)) v = "abs(" + v + ")";
    if (mx_bit(w, 45)) v = "(-" + v + ")";
    std::string e;
    switch (dst_fmt(w)) {
    case 0:
        // Without saturation the int wraps to the destination width, so -1 stores 0xFF. With
        // saturation it is clamped to the signed or unsigned range, and a signed result keeps its
        // sign across the register, so -200 stores 0xFFFFFF80.
        e = !sat ? mx_fmt("(uint(%s) & 0xFFu)", v.c_str())
                 : mx_fmt(dsg ? "uint(clamp(%s, -128, 127))" : "uint(clamp(%s, 0, 255))", v.c_str());
        break;
    case 1:
        e = !sat ? mx_fmt("(uint(%s) & 0xFFFFu)", v.c_str())
                 : mx_fmt(dsg ? "uint(clamp(%s, -32768, 32767))" : "uint(clamp(%s, 0, 65535))", v.c_str());
        break;
    default: e = mx_fmt("uint(%s)", v.c_str()); break;
    }
    mx_assign(st, dst(w), e);
    if (mx_bit(w, 47)) {
        mx_use_cc(st);
        // With MX_RZ as the destination no register holds the result, so the zero and sign flags
        // are computed from the expression itself.
        std::string r = dst(w) == MX_RZ ? e : mx_fmt("r%u", dst(w));
        text_append(&st->body, "    { uint ccv = %s; ccz = ccv == 0u; ccs = int(ccv) < 0; }\n", r.c_str());
    }
}

const mx_row kRows[] = {
    MX_ROWS_RCI(0x5CA8, 0x38A8, 13, 0, emit_f2f, "f2f"),
    MX_ROWS_RCI(0x5CB0, 0x38B0, 13, 0, emit_f2i, "f2i"),
    MX_ROWS_RCI(0x5CB8, 0x38B8, 13, 0, emit_i2f, "i2f"),
    MX_ROWS_RCI(0x5CE0, 0x38E0, 13, 0, emit_i2i, "i2i"),
};

}  // namespace

mx_rows maxwell_rows_convert() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
