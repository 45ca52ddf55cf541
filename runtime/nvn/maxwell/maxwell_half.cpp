// Half-precision pair instructions: one register holds two 16-bit floats,
// low half first. The register forms and the constant-buffer, 20-bit and
// 32-bit immediate forms place their modifiers differently (the compare
// code and the join bit of HSET2 and HSETP2 move too); each form is one row
// of field positions below, -1 where the form has no such field.
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

enum fam : uint8_t { HADD2, HMUL2, HFMA2, HSET2, HSETP2 };

struct half_fields {
    int8_t a_swz, a_neg, a_abs;
    int8_t b_swz, b_neg, b_abs;
    int8_t c_swz, c_neg;
    int8_t sat, merge, cmp, join;
};

// Field positions by family and form (MX_REG, MX_CBUF, MX_IMM, MX_RC, MX_I32).
const half_fields kFields[5][5] = {
    // HADD2
    {{47, 43, 44, 28, 31, 30, -1, -1, 32, 49, -1, -1},
     {47, 43, 44, -1, 56, 54, -1, -1, 52, 49, -1, -1},
     {47, 43, 44, -1, -1, -1, -1, -1, 52, 49, -1, -1},
     {},
     {53, 56, -1, -1, -1, -1, -1, -1, 52, -1, -1, -1}},
    // HMUL2 (the constant-buffer form negates the product at bit 43)
    {{47, -1, 44, 28, 31, 30, -1, -1, 32, 49, -1, -1},
     {47, 43, 44, -1, -1, 54, -1, -1, 52, 49, -1, -1},
     {47, 43, 44, -1, -1, -1, -1, -1, 52, 49, -1, -1},
     {},
     {53, -1, -1, -1, -1, -1, -1, -1, 52, -1, -1, -1}},
    // HFMA2
    {{47, -1, -1, 28, 31, -1, 35, 30, 32, 49, -1, -1},
     {47, -1, -1, -1, 56, -1, 53, 51, 52, 49, -1, -1},
     {47, -1, -1, -1, -1, -1, 53, 51, 52, 49, -1, -1},
     {47, -1, -1, 53, 56, -1, -1, 51, 52, 49, -1, -1},
     {53, -1, -1, -1, -1, -1, -1, 52, -1, -1, -1, -1}},
    // HSET2
    {{47, 43, 44, 28, 31, 30, -1, -1, -1, -1, 35, 49},
     {47, 43, 44, -1, 56, -1, -1, -1, -1, -1, 49, 53},
     {47, 43, 44, -1, -1, -1, -1, -1, -1, -1, 49, 53},
     {},
     {}},
    // HSETP2
    {{47, 43, 44, 28, 31, 30, -1, -1, -1, -1, 35, 49},
     {47, 43, 44, -1, 56, 54, -1, -1, -1, -1, 49, 53},
     {47, 43, 44, -1, -1, -1, -1, -1, -1, -1, 49, 53},
     {},
     {}},
};

bool on(uint64_t w, int bit) { return bit >= 0 && mx_bit(w, bit); }
uint32_t swz(uint64_t w, int bit) { return bit >= 0 ? mx_bits(w, bit, 2) : 0u; }

std::string operand(const std::string &v, uint32_t s, bool abs, bool neg)
{
    return mx_modifiers(mx_fmt("hx(%s, %uu)", v.c_str(), s), abs, neg);
}

// The 20-bit immediate: the upper bits of both halves, the high half's sign
// in bit 56.
std::string imm20_pair(uint64_t w)
{
    uint32_t lo = mx_bits(w, 20, 10) << 6;
    uint32_t hi = (mx_bits(w, 30, 9) << 22) | (mx_bit(w, 56) ? 0x80000000u : 0u);
    return mx_fmt("0x%08xu", hi | lo);
}

std::string b_value(maxwell_state *st, uint64_t w, mx_form form)
{
    switch (form) {
    case MX_REG: return mx_src(st, mx_bits(w, 20, 8));
    case MX_CBUF: return mx_cbuf_operand(st, w);
    case MX_IMM: return imm20_pair(w);
    case MX_RC: return mx_src(st, mx_bits(w, 39, 8));
    default: return mx_fmt("0x%08xu", mx_bits(w, 20, 32));
    }
}

void emit_half(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    const half_fields &f = kFields[row.kind][row.form];
    uint32_t d = mx_bits(w, 0, 8);
    std::string a = operand(mx_src(st, mx_bits(w, 8, 8)), swz(w, f.a_swz), on(w, f.a_abs), on(w, f.a_neg));
    std::string b = operand(b_value(st, w, row.form), swz(w, f.b_swz), on(w, f.b_abs), on(w, f.b_neg));

    if (row.kind == HSET2 || row.kind == HSETP2) {
        std::string pp = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
        const char *op = mx_combine(mx_bits(w, 45, 2));
        uint32_t cmp = mx_bits(w, f.cmp, 4);
        maxwell_text *t = &st->body;
        text_append(t, "    { float2 hx_ = %s, hy_ = %s; bool pp = %s;\n", a.c_str(), b.c_str(), pp.c_str());
        text_append(t, "      bool l = %s, h = %s;\n", mx_fcmp(cmp, "hx_.x", "hy_.x").c_str(),
                    mx_fcmp(cmp, "hx_.y", "hy_.y").c_str());
        bool join = mx_bit(w, f.join);
        if (row.kind == HSETP2) {
            if (join) text_append_str(t, "      l = l && h; h = !l;\n");
            uint32_t d0 = mx_bits(w, 3, 3), d1 = mx_bits(w, 0, 3);
            if (d0 != MX_PT) {
                mx_mark_pred(st, d0);
                text_append(t, "      p%u = l %s pp;\n", d0, op);
            }
            if (d1 != MX_PT) {
                mx_mark_pred(st, d1);
                text_append(t, "      p%u = h %s pp;\n", d1, op);
            }
        } else if (mx_dst(st, d)) {
            text_append(t, "      l = l %s pp; h = h %s pp;\n", op, op);
            text_append(t, join ? "      r%u = (l ? 0x3c00u : 0u) | (h ? 0x3c000000u : 0u);\n"
                                : "      r%u = (l ? 0xFFFFu : 0u) | (h ? 0xFFFF0000u : 0u);\n",
                        d);
        }
        text_append_str(t, "    }\n");
        return;
    }

    std::string e;
    if (row.kind == HFMA2) {
        // The 32-bit immediate form adds the destination register.
        std::string cv = row.form == MX_I32 ? mx_src(st, d) : mx_c(st, w, row.form);
        std::string c = operand(cv, swz(w, f.c_swz), false, on(w, f.c_neg));
        e = mx_fmt("fma(%s, %s, %s)", a.c_str(), b.c_str(), c.c_str());
    } else {
        e = mx_fmt(row.kind == HADD2 ? "(%s + %s)" : "(%s * %s)", a.c_str(), b.c_str());
    }
    if (on(w, f.sat)) e = "saturate(" + e + ")";
    if (!mx_dst(st, d)) return;
    text_append(&st->body, "    r%u = hpack(%s, %uu, r%u);\n", d, e.c_str(), f.merge >= 0 ? mx_bits(w, f.merge, 2) : 0u,
                d);
}

#define HALF_ROW(mask, value, form, kind, name) mx_row{mask, value, form, kind, emit_half, name}

// The opcode bits of the forms other than the register forms: 63-57 and 55
// (bit 55 tells the constant-buffer form from the immediate one). Bit 56 is
// B's negation (the immediate's high sign) and stays out of the pattern;
// HFMA2 names its family with bit 59 alone, so its bits 58-57 stay out too.
constexpr uint16_t kOpBits = 0xFE80, kFmaOpBits = 0xF880;

const mx_row kRows[] = {
    MX_ROW(0x5D10, 13, MX_REG, HADD2, emit_half, "hadd2"),
    HALF_ROW(kOpBits, 0x7A80, MX_CBUF, HADD2, "hadd2"),
    HALF_ROW(kOpBits, 0x7A00, MX_IMM, HADD2, "hadd2"),
    MX_ROW(0x2C00, 7, MX_I32, HADD2, emit_half, "hadd2_32i"),
    MX_ROW(0x5D08, 13, MX_REG, HMUL2, emit_half, "hmul2"),
    MX_ROW(0x7880, 9, MX_CBUF, HMUL2, emit_half, "hmul2"),
    HALF_ROW(kOpBits, 0x7800, MX_IMM, HMUL2, "hmul2"),
    MX_ROW(0x2A00, 7, MX_I32, HMUL2, emit_half, "hmul2_32i"),
    MX_ROW(0x5D00, 13, MX_REG, HFMA2, emit_half, "hfma2"),
    HALF_ROW(kFmaOpBits, 0x7080, MX_CBUF, HFMA2, "hfma2"),
    HALF_ROW(kFmaOpBits, 0x6080, MX_RC, HFMA2, "hfma2"),
    HALF_ROW(kFmaOpBits, 0x7000, MX_IMM, HFMA2, "hfma2"),
    MX_ROW(0x2800, 7, MX_I32, HFMA2, emit_half, "hfma2_32i"),
    MX_ROW(0x5D18, 13, MX_REG, HSET2, emit_half, "hset2"),
    HALF_ROW(kOpBits, 0x7C80, MX_CBUF, HSET2, "hset2"),
    HALF_ROW(kOpBits, 0x7C00, MX_IMM, HSET2, "hset2"),
    MX_ROW(0x5D20, 13, MX_REG, HSETP2, emit_half, "hsetp2"),
    HALF_ROW(kOpBits, 0x7E80, MX_CBUF, HSETP2, "hsetp2"),
    HALF_ROW(kOpBits, 0x7E00, MX_IMM, HSETP2, "hsetp2"),
};

}  // namespace

mx_rows maxwell_rows_half() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
