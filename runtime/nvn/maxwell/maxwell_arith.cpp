// Integer arithmetic instructions: moves, additions with carries, scaled
// additions, multiplications, minimum and maximum, compares, logic, shifts,
// bit fields, bit counts, byte permutes, selects and the 16-bit
// multiply-add.
//
// Carries come from 64-bit sums: a 32-bit comparison of the result with one
// operand misses the carry when the other operand and the carry-in together
// wrap around (0xFFFFFFFF plus a carry of 1).
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// Operand A is always the register in bits 8..15, formatted by mx_src.
std::string a_reg(maxwell_state *st, uint64_t w) { return mx_src(st, mx_bits(w, 8, 8)); }
// The destination register index sits in bits 0..7 in every encoding handled here.
uint32_t dst(uint64_t w) { return mx_bits(w, 0, 8); }
// Returns a "-" prefix when bit b is set. It is pasted in front of an unsigned operand, so the
// generated code negates in two's complement.
const char *neg(uint64_t w, int b) { return mx_bit(w, b) ? "-" : ""; }

void emit_mov(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // mx_b decodes the source from row.form, so the same emitter serves the register,
    // constant-buffer and immediate rows.
    mx_assign(st, dst(w), mx_b(st, w, row.form, false));
}

void emit_mov32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // The 32-bit immediate occupies bits 20..51 and is printed as an unsigned hex literal.
    mx_assign(st, dst(w), mx_fmt("0x%08xu", mx_bits(w, 20, 32)));
}

// The 64-bit sum block: terms already formatted as ulong operands.
void sum_block(maxwell_state *st, uint64_t w, const std::string &terms, bool cin, bool cout)
{
    // Each term is widened to ulong, so bit 32 of the sum is the carry. For example, 0xFFFFFFFF +
    // 0 + cc 1 gives 0x100000000, so cc becomes 1 and the register gets 0.
    text_append(&st->body, "    { ulong sum = %s%s;\n", terms.c_str(), cin ? " + ulong(cc)" : "");
    if (cout) text_append_str(&st->body, "      cc = uint(sum >> 32) & 1u;\n");
    // The register store is emitted only when mx_dst accepts the destination. The carry update
    // above is emitted regardless, so a carry-only form still sets cc.
    if (mx_dst(st, dst(w))) text_append(&st->body, "      r%u = uint(sum);\n", dst(w));
    // The closing brace scopes sum, so several blocks in one body do not clash.
    text_append_str(&st->body, "    }\n");
}

void emit_iadd(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // In this encoding the carry-in is bit 43 and the carry-out is bit 47.
    bool cin = mx_bit(w, 43), cout = mx_bit(w, 47);
    if (cin || cout) mx_use_cc(st);
    // Only a carry-out needs the 64-bit block. A carry-in alone just adds cc in 32 bits, where
    // wraparound is the wanted result.
    if (cout) {
        sum_block(st, w, mx_fmt("ulong(%s%s) + ulong(%s%s)", neg(w, 49), a.c_str(), neg(w, 48), b.c_str()), cin, true);
        return;
    }
    // For example, with bit 49 and carry-in set this yields "(-rA + rB + cc)".
    mx_assign(st, dst(w), mx_fmt("(%s%s + %s%s%s)", neg(w, 49), a.c_str(), neg(w, 48), b.c_str(), cin ? " + cc" : ""));
}

void emit_iadd32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string a = a_reg(st, w);
    // The immediate form moves the carry flags: carry-in is bit 53 and carry-out is bit 52.
    // Negation of A is bit 56.
    bool cin = mx_bit(w, 53), cout = mx_bit(w, 52);
    if (cin || cout) mx_use_cc(st);
    // This form always goes through sum_block. With neither carry flag set, the block only
    // computes the sum and stores it.
    sum_block(st, w, mx_fmt("ulong(%s%s) + ulong(0x%08xu)", neg(w, 56), a.c_str(), mx_bits(w, 20, 32)), cin, cout);
}

void emit_iadd3(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false), c = mx_c(st, w, row.form);
    // Bit 47 is carry-out and bit 48 is carry-in. The negations of A, B and C are bits 51, 50 and
    // 49.
    bool cout = mx_bit(w, 47), cin = mx_bit(w, 48);
    if (!cin && !cout) {
        mx_assign(st, dst(w), mx_fmt("(%s%s + %s%s + %s%s)", neg(w, 51), a.c_str(), neg(w, 50), b.c_str(), neg(w, 49),
                                     c.c_str()));
        return;
    }
    mx_use_cc(st);
    // With carry-in, sum_block appends ulong(cc), so all three operands plus the carry are summed
    // in 64 bits and the carry can reach bit 32.
    sum_block(st, w,
              mx_fmt("ulong(%s%s) + ulong(%s%s) + ulong(%s%s)", neg(w, 51), a.c_str(), neg(w, 50), b.c_str(),
                     neg(w, 49), c.c_str()),
              cin, cout);
}

void emit_iscadd(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // The shift amount is 5 bits wide (0..31) at bits 39..43.
    uint32_t sh = mx_bits(w, 39, 5);
    if (mx_bit(w, 47)) {
        mx_use_cc(st);
        // No carry-in is involved, so res < s detects the wrap exactly. For example, s =
        // 0xFFFFFFF0 and t2 = 0x20 give res = 0x10 < s, so cc = 1.
        text_append(&st->body,
                    "    { uint s = %s%s << %uu; uint t2 = %s%s; uint res = s + t2; cc = (res < s) ? 1u : 0u;\n",
                    neg(w, 49), a.c_str(), sh, neg(w, 48), b.c_str());
        if (mx_dst(st, dst(w))) text_append(&st->body, "      r%u = res;\n", dst(w));
        text_append_str(&st->body, "    }\n");
        return;
    }
    mx_assign(st, dst(w), mx_fmt("((%s%s << %uu) + %s%s)", neg(w, 49), a.c_str(), sh, neg(w, 48), b.c_str()));
}

void emit_iscadd32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // The shift amount comes from bits 53..57 and the addend from the 32-bit immediate. This form
    // has no negation and no carry.
    mx_assign(st, dst(w), mx_fmt("((%s << %uu) + 0x%08xu)", a_reg(st, w).c_str(), mx_bits(w, 53, 5), mx_bits(w, 20, 32)));
}

void emit_imul(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // With bit 39 clear the result is the low 32 bits of the product. With it set the result is
    // the high half, signed through int when bit 40 is set and unsigned otherwise.
    const char *f = !mx_bit(w, 39) ? "(%s * %s)" : mx_bit(w, 40) ? "uint(mulhi(int(%s), int(%s)))" : "mulhi(%s, %s)";
    mx_assign(st, dst(w), mx_fmt(f, a.c_str(), b.c_str()));
}

void emit_imul32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Only the low 32 bits of the product are kept.
    mx_assign(st, dst(w), mx_fmt("(%s * 0x%08xu)", a_reg(st, w).c_str(), mx_bits(w, 20, 32)));
}

void emit_imnmx(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // The predicate comes from bits 39..41 and bit 42 is passed to mx_pred_text as its inversion
    // flag. A true predicate selects min and a false one selects max.
    std::string p = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // With bit 48 the operands are compared as int, so 0xFFFFFFFF counts as -1 and becomes the
    // minimum.
    const char *f = mx_bit(w, 48) ? "uint(%s ? min(int(%s), int(%s)) : max(int(%s), int(%s)))"
                                  : "(%s ? min(%s, %s) : max(%s, %s))";
    mx_assign(st, dst(w), mx_fmt(f, p.c_str(), a.c_str(), b.c_str(), a.c_str(), b.c_str()));
}

void emit_isetp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // The comparison code (bits 49..51) and signedness (bit 48) build the condition. mx_setp_block
    // receives the whole word to emit the predicate writes.
    mx_setp_block(st, w, "cmp", mx_icmp(mx_bits(w, 49, 3), mx_bit(w, 48), a, b));
}

void emit_iset(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    std::string p = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    // The comparison is joined to the predicate in bits 39..41 with the operator mx_combine picks
    // from bits 45..46.
    std::string cond = mx_fmt("((%s) %s %s)", mx_icmp(mx_bits(w, 49, 3), mx_bit(w, 48), a, b).c_str(),
                              mx_combine(mx_bits(w, 45, 2)), p.c_str());
    // With bit 44 set a true result is the bit pattern of float 1.0. Otherwise it is an all-ones
    // mask.
    mx_assign(st, dst(w), mx_fmt(mx_bit(w, 44) ? "(%s ? 0x3f800000u : 0u)" : "(%s ? 0xFFFFFFFFu : 0u)", cond.c_str()));
}

void emit_icmp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false), c = mx_c(st, w, row.form);
    // Operand C is compared against zero with the encoded comparison. True selects A and false
    // selects B.
    std::string cond = mx_icmp(mx_bits(w, 49, 3), mx_bit(w, 48), c, "0u");
    mx_assign(st, dst(w), mx_fmt("(%s ? %s : %s)", cond.c_str(), a.c_str(), b.c_str()));
}

std::string logic(uint32_t op, const std::string &a, const std::string &b)
{
    // The operation field is 2 bits. Values 0..2 index this table, and 3 returns B unchanged,
    // which is why the check comes before the lookup.
    static const char *const kOp[3] = {"&", "|", "^"};
    if (op == 3) return b;
    return mx_fmt("(%s %s %s)", a.c_str(), kOp[op], b.c_str());
}

void emit_lop(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // Bits 39 and 40 complement A and B before the logic operation is applied.
    if (mx_bit(w, 39)) a = "(~" + a + ")";
    if (mx_bit(w, 40)) b = "(~" + b + ")";
    std::string e = logic(mx_bits(w, 41, 2), a, b);
    uint32_t pd = mx_bits(w, 48, 3);
    // When the predicate destination is PT, no predicate is written and the plain assignment is
    // enough.
    if (pd == MX_PT) {
        mx_assign(st, dst(w), e);
        return;
    }
    // The test in bits 44..45 selects the predicate value: constant false, constant true, result
    // zero or result nonzero.
    static const char *const kTest[4] = {"false", "true", "(res == 0u)", "(res != 0u)"};
    mx_mark_pred(st, pd);
    text_append(&st->body, "    { uint res = %s;\n", e.c_str());
    if (mx_dst(st, dst(w))) text_append(&st->body, "      r%u = res;\n", dst(w));
    text_append(&st->body, "      p%u = %s; }\n", pd, kTest[mx_bits(w, 44, 2)]);
}

void emit_lop32i(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string a = a_reg(st, w);
    if (mx_bit(w, 55)) a = "(~" + a + ")";
    // Here bit 55 complements A, bit 56 complements the immediate, and bits 53..54 choose the
    // operation.
    std::string b = mx_fmt(mx_bit(w, 56) ? "(~0x%08xu)" : "0x%08xu", mx_bits(w, 20, 32));
    mx_assign(st, dst(w), logic(mx_bits(w, 53, 2), a, b));
}

void emit_lop3(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // The 8-bit truth table sits in bits 28..35 for the register form and in bits 48..55 for the
    // others.
    uint32_t table = row.form == MX_REG ? mx_bits(w, 28, 8) : mx_bits(w, 48, 8);
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false), c = mx_c(st, w, row.form);
    std::string e;
    // Each set bit i of the table becomes one minterm: bit 2 of i takes A, bit 1 takes B and bit 0
    // takes C, either plain or complemented. For example, table 0x96 sets i = 1, 2, 4 and 7, which
    // is the three-way XOR.
    for (uint32_t i = 0; i < 8; i++) {
        if (!((table >> i) & 1u)) continue;
        if (!e.empty()) e += " | ";
        e += mx_fmt("(%s%s & %s%s & %s%s)", (i & 4u) ? "" : "~", a.c_str(), (i & 2u) ? "" : "~", b.c_str(),
                    (i & 1u) ? "" : "~", c.c_str());
    }
    // An empty table produces the constant 0u. Table 0xFF ORs all eight minterms, which gives all
    // ones.
    mx_assign(st, dst(w), "(" + (e.empty() ? std::string("0u") : e) + ")");
}

void emit_shl(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // Bit 39 wraps the count modulo 32. Otherwise a count of 32 or more yields 0 instead of a
    // shift the shading languages leave undefined.
    if (mx_bit(w, 39))
        mx_assign(st, dst(w), mx_fmt("(%s << (%s & 31u))", a.c_str(), b.c_str()));
    else
        mx_assign(st, dst(w), mx_fmt("((%s) >= 32u ? 0u : (%s << (%s)))", b.c_str(), a.c_str(), b.c_str()));
}

void emit_shr(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // Bit 48 selects an arithmetic shift with the count clamped to 31, so for example 0x80000000
    // shifted by 40 gives 0xFFFFFFFF. A logical shift gives 0 for counts of 32 or more.
    if (mx_bit(w, 48))
        mx_assign(st, dst(w), mx_fmt("uint(int(%s) >> min(%s, 31u))", a.c_str(), b.c_str()));
    else
        mx_assign(st, dst(w), mx_fmt("((%s) >= 32u ? 0u : (%s >> (%s)))", b.c_str(), a.c_str(), b.c_str()));
}

// The value is stored in row.kind of the shf rows, which lets one emitter handle both directions.
enum shf_kind : uint8_t { SHF_LEFT, SHF_RIGHT };

void emit_shf(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // C is always read as a register (MX_REG), even in the immediate rows, where the immediate
    // supplies only the shift amount s.
    std::string a = a_reg(st, w), s = mx_b(st, w, row.form, false), c = mx_c(st, w, MX_REG);
    // C forms the high word and A the low word of a 64-bit value. A right shift keeps the low 32
    // bits and a left shift keeps the high 32. For example, shifting left with c = 1, a =
    // 0x80000000 and s = 1 gives 3.
    const char *f = row.kind == SHF_RIGHT ? "uint((((ulong(%s) << 32) | ulong(%s)) >> (%s & 31u)))"
                                          : "uint((((ulong(%s) << 32) | ulong(%s)) << (%s & 31u)) >> 32)";
    mx_assign(st, dst(w), mx_fmt(f, c.c_str(), a.c_str(), s.c_str()));
}

// These counters are shared by all calls. mx_warn_limited receives a cap of 4 with each one.
int g_brev_warnings = 0;
int g_flo_warnings = 0;

void emit_bfe(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    // Bit 48 selects the signed helper. Operand B is passed through unchanged as the control
    // argument.
    const char *fn = mx_bit(w, 48) ? "bfe_s" : "bfe_u";
    // Bit 40 reverses the bits of A before the extraction.
    if (mx_bit(w, 40)) {
        mx_warn_limited(&g_brev_warnings, 4, "[translate] BFE.BREV in a shader\n");
        mx_assign(st, dst(w), mx_fmt("%s(bitfieldReverse(%s), %s)", fn, a.c_str(), b.c_str()));
        return;
    }
    mx_assign(st, dst(w), mx_fmt("%s(%s, %s)", fn, a.c_str(), b.c_str()));
}

void emit_bfi(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string ins = a_reg(st, w);
    // The RC form reads the control word from the constant buffer and the
    // base from the register.
    std::string ctl = row.form == MX_RC ? mx_cbuf_operand(st, w) : mx_b(st, w, row.form, false);
    // The base register is always bits 39..46, whatever the form.
    std::string base = mx_src(st, mx_bits(w, 39, 8));
    mx_assign(st, dst(w), mx_fmt("bfi(%s, %s, %s)", ins.c_str(), ctl.c_str(), base.c_str()));
}

void emit_flo(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string b = mx_b(st, w, row.form, false);
    // Bit 40 complements the input, bit 41 counts the position from the top, and bit 48 makes the
    // search signed.
    bool inv = mx_bit(w, 40), sh = mx_bit(w, 41), sg = mx_bit(w, 48);
    std::string v = mx_fmt(inv ? "(~%s)" : "(%s)", b.c_str());
    // For a zero input findMSB returns -1, which becomes 0xFFFFFFFF after the uint conversion.
    std::string e = mx_fmt(sg ? "uint(findMSB(int%s))" : "uint(findMSB(uint%s))", v.c_str());
    // The shift-amount form turns the bit position into a distance from bit 31, so position 4
    // becomes 27. The "not found" value 0xFFFFFFFF is kept unchanged.
    if (sh) e = mx_fmt("(%s == 0xFFFFFFFFu ? 0xFFFFFFFFu : (31u - %s))", e.c_str(), e.c_str());
    if (inv || sh)
        mx_warn_limited(&g_flo_warnings, 4, "[translate] FLO%s%s%s in a shader\n", sg ? ".S32" : "", sh ? ".SH" : "",
                        inv ? ".INV" : "");
    mx_assign(st, dst(w), e);
}

void emit_popc(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string b = mx_b(st, w, row.form, false);
    // Bit 40 makes this count the zero bits instead of the one bits.
    mx_assign(st, dst(w), mx_fmt(mx_bit(w, 40) ? "popcount(~%s)" : "popcount(%s)", b.c_str()));
}

void emit_prmt(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // Only mode 0 (bits 48..51 all zero) is translated. Any other mode records an error and emits
    // nothing.
    if (mx_bits(w, 48, 4) != 0) {
        maxwell_error(st, "prmt mode");
        return;
    }
    std::string a = a_reg(st, w), sel = mx_b(st, w, row.form, false), c = mx_c(st, w, row.form);
    // The selector from operand B is passed last, after A and C.
    mx_assign(st, dst(w), mx_fmt("prmt(%s, %s, %s)", a.c_str(), c.c_str(), sel.c_str()));
}

void emit_sel(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // A true predicate selects A and a false one selects B.
    std::string p = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    std::string a = a_reg(st, w), b = mx_b(st, w, row.form, false);
    mx_assign(st, dst(w), mx_fmt("(%s ? %s : %s)", p.c_str(), a.c_str(), b.c_str()));
}

// XMAD: 16 x 16-bit multiply with an addend chosen by mode. With a carry-in
// the sum of product, addend and carry is taken in 64 bits, so that neither
// the addend nor the carry-out is lost.
void emit_xmad(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // The constant-buffer forms (MX_CBUF and MX_RC) place the XMAD flags at different bits from
    // the register and immediate forms.
    bool cb = row.form == MX_CBUF || row.form == MX_RC;
    bool a_hi = mx_bit(w, 53), a_s = mx_bit(w, 48), b_s = mx_bit(w, 49), cout = mx_bit(w, 47);
    // The immediate is 16 bits wide; its top bit shares bit 35 with the
    // high-half selector of the register form, which cannot apply to it.
    bool b_hi = row.form == MX_IMM ? false : cb ? mx_bit(w, 52) : mx_bit(w, 35);
    bool cin = cb ? mx_bit(w, 54) : mx_bit(w, 38);
    // The mode is 3 bits in the register and immediate forms, so mode 4 can only be reached there.
    // Values 5..7 fall through to the default plain addend.
    uint32_t mode = cb ? mx_bits(w, 50, 2) : mx_bits(w, 50, 3);
    // The MX_RC form has no product shift and no merge, so both stay false for it.
    bool psl = row.form == MX_CBUF ? mx_bit(w, 55) : row.form == MX_RC ? false : mx_bit(w, 36);
    bool merge = row.form == MX_CBUF ? mx_bit(w, 56) : row.form == MX_RC ? false : mx_bit(w, 37);

    std::string a = a_reg(st, w);
    // The immediate is the 16 bits at 20..35, so no half selection applies to it.
    std::string b = row.form == MX_IMM ? mx_fmt("0x%xu", mx_bits(w, 20, 16)) : mx_b(st, w, row.form, false);
    std::string c = mx_c(st, w, row.form);
    maxwell_text *t = &st->body;
    // xbu keeps all of B, unmasked, for mode 4 and for the merge step.
    text_append(t, "    { uint xa = (%s >> %d) & 0xFFFFu; uint xb = (%s >> %d) & 0xFFFFu; uint xbu = %s;\n", a.c_str(),
                a_hi ? 16 : 0, b.c_str(), b_hi ? 16 : 0, b.c_str());
    // Bits 48 and 49 sign-extend the selected 16-bit halves before the multiply.
    if (a_s) text_append_str(t, "      xa = uint(int(short(xa)));\n");
    if (b_s) text_append_str(t, "      xb = uint(int(short(xb)));\n");
    // The product of the two 16-bit halves fits in 32 bits. The psl flag shifts it up by 16.
    text_append(t, "      uint prod = xa * xb;%s\n", psl ? " prod <<= 16;" : "");
    switch (mode) {
    case 1: text_append(t, "      uint cc_ = %s & 0xFFFFu;\n", c.c_str()); break;
    case 2: text_append(t, "      uint cc_ = %s >> 16;\n", c.c_str()); break;
    // (xa >> 31) is 1 only for a negative sign-extended half. Each negative factor therefore takes
    // 0x10000 off the addend, so xa = -1 with a positive xb subtracts 0x10000 from C.
    case 3: text_append(t, "      uint cc_ = %s - (((xa >> 31) << 16) + ((xb >> 31) << 16));\n", c.c_str()); break;
    case 4: text_append(t, "      uint cc_ = %s + (xbu << 16);\n", c.c_str()); break;
    default: text_append(t, "      uint cc_ = %s;\n", c.c_str()); break;
    }
    if (cin || cout) mx_use_cc(st);
    if (cin) {
        // The 64-bit sum keeps both the addend and the carry-in, as the note above the function
        // explains.
        text_append_str(t, "      ulong sum = ulong(prod) + ulong(cc_) + ulong(cc & 1u);\n      uint res = uint(sum);\n");
        if (cout) text_append_str(t, "      cc = uint(sum >> 32) & 1u;\n");
    } else {
        text_append_str(t, "      uint res = prod + cc_;\n");
        // Without a carry-in, only two values are added, so res < prod detects the wrap exactly.
        if (cout) text_append_str(t, "      cc = (res < prod) ? 1u : 0u;\n");
    }
    // The shift by 16 keeps only B's low half. For example, res = 0x12345678 with B = 0xABCD
    // becomes 0xABCD5678.
    if (merge) text_append_str(t, "      res = (res & 0xFFFFu) | (xbu << 16);\n");
    if (mx_dst(st, dst(w))) text_append(t, "      r%u = res;\n", dst(w));
    text_append_str(t, "    }\n");
}

// Each entry binds opcode parameters to an emitter, a form and a kind. Several entries share an
// emitter, which decodes its operands from row.form, and shf also reads row.kind.
const mx_row kRows[] = {
    MX_ROWS_RCI(0x5C98, 0x3898, 13, 0, emit_mov, "mov"),
    MX_ROW(0x0100, 12, MX_I32, 0, emit_mov32i, "mov32i"),
    MX_ROWS_RCI(0x5C10, 0x3810, 13, 0, emit_iadd, "iadd"),
    MX_ROW(0x1C00, 7, MX_I32, 0, emit_iadd32i, "iadd32i"),
    MX_ROWS_RCI(0x5CC0, 0x38C0, 12, 0, emit_iadd3, "iadd3"),
    MX_ROWS_RCI(0x5C18, 0x3818, 13, 0, emit_iscadd, "iscadd"),
    MX_ROW(0x1400, 6, MX_I32, 0, emit_iscadd32i, "iscadd32i"),
    MX_ROWS_RCI(0x5C38, 0x3838, 13, 0, emit_imul, "imul"),
    MX_ROW(0x1F00, 8, MX_I32, 0, emit_imul32i, "imul32i"),
    MX_ROWS_RCI(0x5C20, 0x3820, 13, 0, emit_imnmx, "imnmx"),
    MX_ROWS_RCI(0x5B60, 0x3660, 12, 0, emit_isetp, "isetp"),
    MX_ROWS_RCI(0x5B50, 0x3650, 12, 0, emit_iset, "iset"),
    MX_ROWS_RCI(0x5B40, 0x3640, 12, 0, emit_icmp, "icmp"),
    MX_ROW(0x5340, 12, MX_RC, 0, emit_icmp, "icmp"),
    MX_ROWS_RCI(0x5C40, 0x3840, 13, 0, emit_lop, "lop"),
    MX_ROW(0x0400, 6, MX_I32, 0, emit_lop32i, "lop32i"),
    MX_ROW(0x5BE0, 13, MX_REG, 0, emit_lop3, "lop3"),
    MX_ROW_IMM(0x3C00, 6, 0, emit_lop3, "lop3"),
    MX_ROW(0x0200, 7, MX_CBUF, 0, emit_lop3, "lop3"),
    MX_ROWS_RCI(0x5C48, 0x3848, 13, 0, emit_shl, "shl"),
    MX_ROWS_RCI(0x5C28, 0x3828, 13, 0, emit_shr, "shr"),
    MX_ROW(0x5BF8, 13, MX_REG, SHF_LEFT, emit_shf, "shf.l"),
    MX_ROW_IMM(0x36F8, 13, SHF_LEFT, emit_shf, "shf.l"),
    MX_ROW(0x5CF8, 13, MX_REG, SHF_RIGHT, emit_shf, "shf.r"),
    MX_ROW_IMM(0x38F8, 13, SHF_RIGHT, emit_shf, "shf.r"),
    MX_ROWS_RCI(0x5C00, 0x3800, 13, 0, emit_bfe, "bfe"),
    MX_ROWS_RCI(0x5BF0, 0x36F0, 13, 0, emit_bfi, "bfi"),
    MX_ROW(0x53F0, 13, MX_RC, 0, emit_bfi, "bfi"),
    MX_ROWS_RCI(0x5C30, 0x3830, 13, 0, emit_flo, "flo"),
    MX_ROWS_RCI(0x5C08, 0x3808, 13, 0, emit_popc, "popc"),
    MX_ROWS_RCI(0x5BC0, 0x36C0, 12, 0, emit_prmt, "prmt"),
    MX_ROW(0x53C0, 12, MX_RC, 0, emit_prmt, "prmt"),
    MX_ROWS_RCI(0x5CA0, 0x38A0, 13, 0, emit_sel, "sel"),
    MX_ROW(0x5B00, 10, MX_REG, 0, emit_xmad, "xmad"),
    MX_ROW_IMM(0x3600, 10, 0, emit_xmad, "xmad"),
    MX_ROW(0x5100, 9, MX_RC, 0, emit_xmad, "xmad"),
    MX_ROW(0x4E00, 7, MX_CBUF, 0, emit_xmad, "xmad"),
};

}  // namespace

// Returns the table together with its element count, computed at compile time from its size.
mx_rows maxwell_rows_int() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
