// Operand text shared by the instruction emitters: registers, predicates,
// constant-buffer words, operand B and C by form, float modifiers, compare
// codes and the two-predicate compare block.
#include <stdio.h>

#include "runtime/nvn/maxwell/maxwell_internal.h"

// Keeps register numbers inside the 256-entry reg_used table and the declared names r0-r255.
static bool reg_in_range(maxwell_state *st, uint32_t reg)
{
    if (reg < 256) return true;
    // Consecutive-register forms can step past r254; the name would not be
    // declared and the used table has no entry for it.
    maxwell_error(st, "register r%u out of range", reg);
    return false;
}

// RZ and out-of-range registers read as the constant 0u. Any other source is marked used so that
// maxwell_msl_finish declares it.
std::string mx_src(maxwell_state *st, uint32_t reg)
{
    if (reg == MX_RZ) return "0u";
    if (!reg_in_range(st, reg)) return "0u";
    st->reg_used[reg] = 1;
    return mx_fmt("r%u", reg);
}

// Returns false for RZ and out-of-range registers, so callers drop writes to them.
bool mx_dst(maxwell_state *st, uint32_t reg)
{
    if (reg == MX_RZ) return false;
    if (!reg_in_range(st, reg)) return false;
    st->reg_used[reg] = 1;
    return true;
}

void mx_assign(maxwell_state *st, uint32_t reg, const std::string &expr)
{
    if (!mx_dst(st, reg)) return;
    text_append(&st->body, "    r%u = %s;\n", reg, expr.c_str());
}

void mx_mark_pred(maxwell_state *st, uint32_t pred)
{
    // PT is a constant and is never declared, so it is not recorded.
    if (pred < MX_PT) st->pred_used[pred] = 1;
}

std::string mx_pred_text(maxwell_state *st, uint32_t pred, bool neg)
{
    if (pred == MX_PT) return neg ? "false" : "true";
    mx_mark_pred(st, pred);
    return mx_fmt("%sp%u", neg ? "!" : "", pred);
}

void mx_cbuf_access(maxwell_state *st, uint32_t buf, uint32_t off)
{
    // cbuf_mask covers buffers 0-31, and resource_args reads it to declare the bindings.
    if (buf < 32) st->res->cbuf_mask |= 1u << buf;
    // Buffers 18 and above fail the stage in the back end; they have no size
    // entry to update.
    if (buf >= MAXWELL_CBUF_COUNT) return;
    uint32_t &size = st->res->cbuf_size[buf];
    // The size grows to cover off + 16, rounded up to 256 bytes and capped at 65536. Offset 0x1F0
    // gives (496 + 271) & ~255 = 512, and offset 0 gives 256.
    if (size < 65536u && (uint64_t)size < (uint64_t)off + 16u) {
        uint64_t s = ((uint64_t)off + 271u) & ~255ull;
        size = s > 65536u ? 65536u : (uint32_t)s;
    }
    // cbuf_rows holds one more than the highest 16-byte row read.
    uint32_t row = off >> 4;
    if (row + 1 > st->cbuf_rows[buf]) st->cbuf_rows[buf] = row + 1;
}

std::string mx_cbuf_word(maxwell_state *st, uint32_t buf, uint32_t off)
{
    mx_cbuf_access(st, buf, off);
    // Uses the same row and word split as the prelude's cbr macro.
    return mx_fmt("cb%u[%lld][%lld]", buf, (long long)(off >> 4), (long long)((off >> 2) & 3));
}

std::string mx_cbuf_operand(maxwell_state *st, uint64_t w)
{
    // Takes the buffer index from 5 bits at bit 34 and a word index from 14 bits at bit 20, which
    // is scaled to bytes.
    return mx_cbuf_word(st, mx_bits(w, 34, 5), mx_bits(w, 20, 14) * 4u);
}

std::string mx_b(maxwell_state *st, uint64_t w, mx_form form, bool float_imm)
{
    switch (form) {
    case MX_REG: return mx_src(st, mx_bits(w, 20, 8));
    case MX_CBUF: return mx_cbuf_operand(st, w);
    case MX_RC: return mx_src(st, mx_bits(w, 39, 8));
    case MX_I32: return mx_fmt("0x%08xu", mx_bits(w, 20, 32));
    case MX_IMM: {
        // Bit 56 becomes bit 19 of the 20-bit value. Float immediates fill the top 20 bits, so
        // 0x3F800 gives 0x3F800000 (1.0). Integer immediates are sign-extended from 20 bits, so
        // 0xFFFFF gives 0xFFFFFFFF.
        uint32_t v = mx_bits(w, 20, 19) | (mx_bit(w, 56) ? 1u << 19 : 0u);
        return mx_fmt("0x%08xu", float_imm ? v << 12 : (uint32_t)mx_sext(v, 20));
    }
    default: return "0u";
    }
}

std::string mx_c(maxwell_state *st, uint64_t w, mx_form form)
{
    // In the RC form the constant-buffer word is operand C, and operand B comes from the register
    // at bit 39 (see mx_b).
    if (form == MX_RC) return mx_cbuf_operand(st, w);
    return mx_src(st, mx_bits(w, 39, 8));
}

std::string mx_modifiers(const std::string &f, bool abs, bool neg)
{
    if (abs && neg) return "(-abs(" + f + "))";
    if (abs) return "abs(" + f + ")";
    if (neg) return "(-" + f + ")";
    return f;
}

std::string mx_fop(const std::string &u32, bool abs, bool neg)
{
    return mx_modifiers("as_type<float>(" + u32 + ")", abs, neg);
}

std::string mx_fres(const std::string &f, bool sat)
{
    // saturate clamps the float to [0, 1] before its bits are taken back as a uint.
    return sat ? "as_type<uint>(saturate(" + f + "))" : "as_type<uint>(" + f + ")";
}

// Codes 1-6 name the ordered comparisons. The null entries at 0 and 7 are never read, because the
// callers handle those codes first.
static const char *const kCmpOps[8] = {nullptr, "<", "==", "<=", ">", "!=", ">=", nullptr};

// Codes 1-6 compare normally and are false when either side is NaN. Codes 9-14 are the same tests
// but also true on NaN: code 10 gives (a == b) or a NaN. Code 7 tests that neither is NaN, code 8
// that one is, and 0 and 15 are constants.
std::string mx_fcmp(uint32_t code, const std::string &a, const std::string &b)
{
    code &= 15u;
    if (code == 0) return "false";
    if (code == 15) return "true";
    if (code == 7) return mx_fmt("(!isnan(%s) && !isnan(%s))", a.c_str(), b.c_str());
    if (code == 8) return mx_fmt("(isnan(%s) || isnan(%s))", a.c_str(), b.c_str());
    if (code < 7) return mx_fmt("(%s %s %s)", a.c_str(), kCmpOps[code], b.c_str());
    return mx_fmt("((%s %s %s) || isnan(%s) || isnan(%s))", a.c_str(), kCmpOps[code - 8], b.c_str(), a.c_str(),
                  b.c_str());
}

std::string mx_icmp(uint32_t code, bool is_signed, const std::string &a, const std::string &b)
{
    code &= 7u;
    if (code == 0) return "false";
    if (code == 7) return "true";
    if (is_signed) return mx_fmt("(int(%s) %s int(%s))", a.c_str(), kCmpOps[code], b.c_str());
    return mx_fmt("(%s %s %s)", a.c_str(), kCmpOps[code], b.c_str());
}

const char *mx_combine(uint32_t op)
{
    // The op 2 entry, != between two bools, gives exclusive or, and op 3 repeats and.
    static const char *const k[4] = {"&&", "||", "!=", "&&"};
    return k[op & 3u];
}

// The first destination gets value op pp and the second gets !value op pp. A destination of PT is
// skipped.
void mx_setp_block(maxwell_state *st, uint64_t w, const char *var, const std::string &value)
{
    std::string pp = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    const char *op = mx_combine(mx_bits(w, 45, 2));
    uint32_t d0 = mx_bits(w, 3, 3), d1 = mx_bits(w, 0, 3);
    text_append(&st->body, "    { bool %s = %s; bool pp = %s;\n", var, value.c_str(), pp.c_str());
    if (d0 != MX_PT) {
        mx_mark_pred(st, d0);
        text_append(&st->body, "      p%u = %s %s pp;\n", d0, var, op);
    }
    if (d1 != MX_PT) {
        mx_mark_pred(st, d1);
        text_append(&st->body, "      p%u = !%s %s pp;\n", d1, var, op);
    }
    text_append_str(&st->body, "    }\n");
}

void mx_warn_limited(int *counter, int limit, const char *fmt, ...)
{
    // Once counter reaches limit, later warnings through this counter are dropped.
    if (*counter >= limit) return;
    (*counter)++;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void mx_unknown(maxwell_state *st, uint64_t w, uint32_t pc)
{
    maxwell_error(st, "unknown instruction %016llx at %#x", (unsigned long long)w, pc);
}
