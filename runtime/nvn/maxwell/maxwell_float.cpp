// Float arithmetic instructions: additions, multiplications, fused
// multiply-adds, minimum and maximum, the multi-function unit, compares into
// registers and predicates, compare-and-select and the fragment swizzle add.
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// Family tags stored in the fourth field of each kRows entry. The emitters here are reached
// through the row's function pointer and read row.form, not this tag.
enum kind : uint8_t { FADD, FADD32I, FMUL, FMUL32I, FFMA, FFMA32I, FMNMX, MUFU, RRO, FSET, FSETP, FCMP, FSWZADD };

// Operand A is a register, taken from bits 8-15.
std::string a_reg(maxwell_state *st, uint64_t w) { return mx_src(st, mx_bits(w, 8, 8)); }

// Operand B of a float family as a float with its modifiers.
std::string fb(maxwell_state *st, uint64_t w, mx_form form, bool abs, bool neg)
{
    return mx_fop(mx_b(st, w, form, true), abs, neg);
}

void emit_fadd(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // FADD takes A's absolute value by bit 46 and negates it by bit 48; B uses bits 49 and 45, and
    // bit 50 saturates the sum.
    std::string a = mx_fop(a_reg(st, w), mx_bit(w, 46), mx_bit(w, 48));
    std::string b = fb(st, w, row.form, mx_bit(w, 49), mx_bit(w, 45));
    mx_assign(st, mx_bits(w, 0, 8), mx_fres(mx_fmt("(%s + %s)", a.c_str(), b.c_str()), mx_bit(w, 50)));
}

void emit_fadd32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string a = mx_fop(a_reg(st, w), mx_bit(w, 54), mx_bit(w, 56));
    // The 32-bit immediate lies in bits 20-51 and is printed as a hex bit pattern. Its abs and neg
    // come from bits 57 and 53, and A's from bits 54 and 56.
    std::string b = mx_fop(mx_fmt("0x%08xu", mx_bits(w, 20, 32)), mx_bit(w, 57), mx_bit(w, 53));
    mx_assign(st, mx_bits(w, 0, 8), mx_fres(mx_fmt("(%s + %s)", a.c_str(), b.c_str()), false));
}

void emit_fmul(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // Result scale from bits 41-43. Codes 1-3 divide by 2, 4 and 8, codes 4-6 multiply by 8, 4 and
    // 2, and codes 0 and 7 leave the product unscaled. For example, code 2 gives (a * b * 0.25f).
    static const char *const kScale[8] = {"", " * 0.5f", " * 0.25f", " * 0.125f", " * 8.0f", " * 4.0f", " * 2.0f", ""};
    std::string a = mx_fop(a_reg(st, w), false, false);
    std::string b = fb(st, w, row.form, false, mx_bit(w, 48));
    mx_assign(st, mx_bits(w, 0, 8),
              mx_fres(mx_fmt("(%s * %s%s)", a.c_str(), b.c_str(), kScale[mx_bits(w, 41, 3)]), mx_bit(w, 50)));
}

void emit_fmul32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string a = mx_fop(a_reg(st, w), false, false);
    // Saturation is bit 55 in this form, not bit 50 as in the register forms.
    mx_assign(st, mx_bits(w, 0, 8),
              mx_fres(mx_fmt("(%s * as_type<float>(0x%08xu))", a.c_str(), mx_bits(w, 20, 32)), mx_bit(w, 55)));
}

void emit_ffma(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = mx_fop(a_reg(st, w), false, false);
    std::string b = fb(st, w, row.form, false, mx_bit(w, 48));
    std::string c = mx_fop(mx_c(st, w, row.form), false, mx_bit(w, 49));
    mx_assign(st, mx_bits(w, 0, 8),
              mx_fres(mx_fmt("fma(%s, %s, %s)", a.c_str(), b.c_str(), c.c_str()), mx_bit(w, 50)));
}

void emit_ffma32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // The destination register is also the addend. Its old value is read into c before mx_assign
    // replaces it, giving d = a * imm + d.
    uint32_t d = mx_bits(w, 0, 8);
    std::string a = mx_fop(a_reg(st, w), false, mx_bit(w, 56));
    std::string c = mx_fop(mx_src(st, d), false, mx_bit(w, 57));
    mx_assign(st, d,
              mx_fres(mx_fmt("fma(%s, as_type<float>(0x%08xu), %s)", a.c_str(), mx_bits(w, 20, 32), c.c_str()),
                      mx_bit(w, 55)));
}

void emit_fmnmx(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // The predicate from bits 39-41, inverted by bit 42, selects fmin when true and fmax when
    // false. The GLSL prelude's fmin and fmax return the other operand when one is NaN.
    std::string p = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    std::string a = mx_fop(a_reg(st, w), mx_bit(w, 46), mx_bit(w, 48));
    std::string b = fb(st, w, row.form, mx_bit(w, 49), mx_bit(w, 45));
    mx_assign(st, mx_bits(w, 0, 8),
              mx_fres(mx_fmt("(%s ? fmin(%s, %s) : fmax(%s, %s))", p.c_str(), a.c_str(), b.c_str(), a.c_str(),
                             b.c_str()),
                      false));
}

void emit_mufu(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    static const char *const kFn[9] = {"cos(%s)",    "sin(%s)", "exp2(%s)", "log2(%s)", "(1.0f / %s)",
                                       "rsqrt(%s)", nullptr,   nullptr,    "sqrt(%s)"};
    uint32_t fn = mx_bits(w, 20, 4);
    // The function code is four bits wide, so codes 9-15 and the null entries 6 and 7 report an
    // error and emit no assignment.
    if (fn > 8 || !kFn[fn]) {
        maxwell_error(st, "mufu %d", (int)fn);
        return;
    }
    std::string a = mx_fop(a_reg(st, w), mx_bit(w, 46), mx_bit(w, 48));
    mx_assign(st, mx_bits(w, 0, 8), mx_fres(mx_fmt(kFn[fn], a.c_str()), mx_bit(w, 50)));
}

void emit_rro(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    mx_assign(st, mx_bits(w, 0, 8), mx_fres(fb(st, w, row.form, mx_bit(w, 49), mx_bit(w, 45)), false));
}

// "(%s ? 0x3f800000u : 0u)" (1.0) or all ones.
std::string set_result(const std::string &cond, bool one)
{
    return mx_fmt(one ? "(%s ? 0x3f800000u : 0u)" : "(%s ? 0xFFFFFFFFu : 0u)", cond.c_str());
}

void emit_fset(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = mx_fop(a_reg(st, w), mx_bit(w, 54), mx_bit(w, 43));
    std::string b = fb(st, w, row.form, mx_bit(w, 44), mx_bit(w, 53));
    std::string p = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    // The compare chosen by bits 48-51 is joined to the predicate with the operator from bits
    // 45-46. Bit 52 then picks 1.0f rather than all ones as the true value.
    std::string cond = mx_fmt("((%s) %s %s)", mx_fcmp(mx_bits(w, 48, 4), a, b).c_str(), mx_combine(mx_bits(w, 45, 2)),
                              p.c_str());
    mx_assign(st, mx_bits(w, 0, 8), set_result(cond, mx_bit(w, 52)));
}

void emit_fsetp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // FSETP takes A's abs from bit 7 and B's neg from bit 6, unlike FSET, which uses bits 54 and
    // 53.
    std::string a = mx_fop(a_reg(st, w), mx_bit(w, 7), mx_bit(w, 43));
    std::string b = fb(st, w, row.form, mx_bit(w, 44), mx_bit(w, 6));
    mx_setp_block(st, w, "cmp", mx_fcmp(mx_bits(w, 48, 4), a, b));
}

void emit_fcmp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w);
    std::string b = mx_b(st, w, row.form == MX_RC ? MX_RC : row.form, true);
    std::string c = mx_fop(mx_c(st, w, row.form), false, false);
    // FCMP tests C against zero and selects A or B as raw register bits, so neither A nor B gets
    // float modifiers.
    std::string cond = mx_fcmp(mx_bits(w, 48, 4), c, "0.0f");
    mx_assign(st, mx_bits(w, 0, 8), mx_fmt("(%s ? %s : %s)", cond.c_str(), a.c_str(), b.c_str()));
}

void emit_fswzadd(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string a = mx_fop(a_reg(st, w), false, false);
    std::string b = mx_fop(mx_src(st, mx_bits(w, 20, 8)), false, false);
    // Only fragment shaders use the lane-dependent form. Bits 28-35 give one two-bit mode per lane
    // of a quad; in the GLSL prelude, mode 0 gives a + b, 1 gives b - a, 2 gives a - b and 3 gives
    // b. Other stages emit the plain sum.
    if (st->stage == MAXWELL_STAGE_FRAGMENT) {
        st->lane_used = 1;
        mx_assign(st, mx_bits(w, 0, 8),
                  mx_fmt("as_type<uint>(fswzadd(%s, %s, 0x%02xu, lane))", a.c_str(), b.c_str(), mx_bits(w, 28, 8)));
    } else {
        mx_assign(st, mx_bits(w, 0, 8), mx_fmt("as_type<uint>(%s + %s)", a.c_str(), b.c_str()));
    }
}

// Several rows share one emitter where a family has register, constant-buffer, register-constant
// and immediate encodings; row.form tells the emitter which operands to read.
const mx_row kRows[] = {
    MX_ROWS_RCI(0x5C58, 0x3858, 13, FADD, emit_fadd, "fadd"),
    MX_ROW(0x0800, 6, MX_I32, FADD32I, emit_fadd32i, "fadd32i"),
    MX_ROWS_RCI(0x5C68, 0x3868, 13, FMUL, emit_fmul, "fmul"),
    MX_ROW(0x1E00, 8, MX_I32, FMUL32I, emit_fmul32i, "fmul32i"),
    MX_ROW(0x5980, 9, MX_REG, FFMA, emit_ffma, "ffma"),
    MX_ROW(0x5180, 9, MX_RC, FFMA, emit_ffma, "ffma"),
    MX_ROW(0x4980, 9, MX_CBUF, FFMA, emit_ffma, "ffma"),
    MX_ROW_IMM(0x3280, 9, FFMA, emit_ffma, "ffma"),
    MX_ROW(0x0C00, 6, MX_I32, FFMA32I, emit_ffma32i, "ffma32i"),
    MX_ROWS_RCI(0x5C60, 0x3860, 13, FMNMX, emit_fmnmx, "fmnmx"),
    MX_ROW(0x5080, 13, MX_NONE, MUFU, emit_mufu, "mufu"),
    MX_ROWS_RCI(0x5C90, 0x3890, 13, RRO, emit_rro, "rro"),
    MX_ROW(0x5800, 8, MX_REG, FSET, emit_fset, "fset"),
    MX_ROW(0x4800, 7, MX_CBUF, FSET, emit_fset, "fset"),
    MX_ROW_IMM(0x3000, 7, FSET, emit_fset, "fset"),
    MX_ROWS_RCI(0x5BB0, 0x36B0, 12, FSETP, emit_fsetp, "fsetp"),
    MX_ROWS_RCI(0x5BA0, 0x36A0, 12, FCMP, emit_fcmp, "fcmp"),
    MX_ROW(0x53A0, 12, MX_RC, FCMP, emit_fcmp, "fcmp"),
    MX_ROW(0x50F8, 13, MX_NONE, FSWZADD, emit_fswzadd, "fswzadd"),
};

}  // namespace

mx_rows maxwell_rows_float() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
