// Integer arithmetic instructions: moves, additions and integer compares
// into predicates.
#include "runtime/nvn/maxwell_internal.h"

// Indexed by the 3-bit compare code. Codes 0 and 7 have no operator; int_compare turns them into
// constant false and true before indexing.
static const char *const kCmpOps[8] = {nullptr, "<", "==", "<=", ">", "!=", ">=", nullptr};
// Indexed by the 2-bit combine field. On bools "!=" acts as exclusive or, and code 3 repeats "&&".
static const char *const kCombine[4] = {"&&", "||", "!=", "&&"};

// Integer comparison code (3 bits) of two operands.
static std::string int_compare(uint32_t code, bool is_signed, const std::string &a, const std::string &b)
{
    if (code == 0) return "false";
    if (code == 7) return "true";
    // The signed form casts both operands to int; the unsigned form compares them as they are.
    if (is_signed) return mx_fmt("(int(%s) %s int(%s))", a.c_str(), kCmpOps[code], b.c_str());
    return mx_fmt("(%s %s %s)", a.c_str(), kCmpOps[code], b.c_str());
}

// The two-predicate result block of the compare-and-set families.
static void setp_block(maxwell_state *st, uint64_t w, const std::string &cmp)
{
    // pp is the source predicate from bits 39 to 41, negated when bit 42 is set.
    std::string pp = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    const char *op = kCombine[mx_bits(w, 45, 2)];
    uint32_t d0 = mx_bits(w, 3, 3), d1 = mx_bits(w, 0, 3);
    text_append(&st->body, "    { bool cmp = %s; bool pp = %s;\n", cmp.c_str(), pp.c_str());
    // A PT destination drops that result. d0 receives the compare combined with pp, and d1
    // receives its negation combined with pp.
    if (d0 != MX_PT) {
        mx_mark_pred(st, d0);
        text_append(&st->body, "      p%u = cmp %s pp;\n", d0, op);
    }
    if (d1 != MX_PT) {
        mx_mark_pred(st, d1);
        text_append(&st->body, "      p%u = !cmp %s pp;\n", d1, op);
    }
    text_append_str(&st->body, "    }\n");
}

static bool reg_cbuf_imm(uint64_t w, uint32_t reg_op, uint32_t imm_op, int nbits)
{
    // Matches the register opcode, the opcode 0x1000 below it, and the immediate form.
    return mx_op(w, reg_op, nbits) || mx_op(w, reg_op - 0x1000u, nbits) || mx_op_imm(w, imm_op, nbits);
}

bool maxwell_emit_arith(maxwell_state *st, uint64_t w, uint32_t pc)
{
    uint32_t dst = mx_bits(w, 0, 8);
    if (reg_cbuf_imm(w, 0x5C98, 0x3898, 13)) {   // MOV
        mx_assign(st, dst, mx_int_b(st, w));
        return true;
    }
    if (mx_op(w, 0x0100, 12)) {   // MOV32I
        mx_assign(st, dst, mx_fmt("0x%08xu", mx_bits(w, 20, 32)));
        return true;
    }
    if (reg_cbuf_imm(w, 0x5C10, 0x3810, 13)) {   // IADD
        std::string a = mx_src(st, mx_bits(w, 8, 8));
        std::string b = mx_int_b(st, w);
        const char *na = mx_bit(w, 49) ? "-" : "";
        const char *nb = mx_bit(w, 48) ? "-" : "";
        if (mx_bit(w, 43)) st->cc_used = 1;
        // The carry-out form works in a block so that cc can be taken from the wrapped sum: s =
        // 0xFFFFFFFF and t2 = 1 give res = 0 and cc = 1.
        if (mx_bit(w, 47)) {
            st->cc_used = 1;
            // An unwritable destination becomes RZ, so only cc is updated.
            if (!mx_dst(st, dst)) dst = MX_RZ;
            text_append(&st->body,
                        "    { uint s = %s%s; uint t2 = %s%s; uint res = s + t2%s; cc = (res < s) ? 1u : 0u;\n",
                        na, a.c_str(), nb, b.c_str(), mx_bit(w, 43) ? " + cc" : "");
            if (dst != MX_RZ) text_append(&st->body, "      r%u = res;\n", dst);
            text_append_str(&st->body, "    }\n");
        } else {
            mx_assign(st, dst,
                      mx_fmt("(%s%s + %s%s%s)", na, a.c_str(), nb, b.c_str(), mx_bit(w, 43) ? " + cc" : ""));
        }
        return true;
    }
    if (mx_op(w, 0x1C00, 7)) {   // IADD32I
        std::string a = mx_src(st, mx_bits(w, 8, 8));
        bool cin = mx_bit(w, 53), cout = mx_bit(w, 52);
        if (cin || cout) st->cc_used = 1;
        // The sum is computed in 64 bits, so the carry is bit 32: 0xFFFFFFFF + 1 gives
        // 0x100000000, cc = 1 and a register value of 0.
        text_append(&st->body, "    { ulong sum = ulong(%s%s) + ulong(0x%08xu)%s;%s\n", mx_bit(w, 56) ? "-" : "",
                    a.c_str(), mx_bits(w, 20, 32), cin ? " + ulong(cc)" : "",
                    cout ? " cc = uint(sum >> 32) & 1u;" : "");
        if (mx_dst(st, dst)) text_append(&st->body, "      r%u = uint(sum);\n", dst);
        text_append_str(&st->body, "    }\n");
        return true;
    }
    if (reg_cbuf_imm(w, 0x5B60, 0x3660, 12)) {   // ISETP
        std::string a = mx_src(st, mx_bits(w, 8, 8));
        std::string b = mx_int_b(st, w);
        // Bits 49 to 51 hold the compare code, and bit 48 selects a signed compare.
        setp_block(st, w, int_compare(mx_bits(w, 49, 3), mx_bit(w, 48), a, b));
        return true;
    }
    (void)pc;
    return false;
}
