// Operand text shared by the instruction emitters: registers, predicates,
// constant-buffer words and the integer operand B forms.
#include "runtime/nvn/maxwell_internal.h"

static bool reg_in_range(maxwell_state *st, uint32_t reg)
{
    if (reg < 256) return true;
    // Consecutive-register forms can step past r254; the name would not be
    // declared and the used table has no entry for it.
    maxwell_error(st, "register r%u out of range", reg);
    return false;
}

std::string mx_src(maxwell_state *st, uint32_t reg)
{
    if (reg == MX_RZ) return "0u";
    if (!reg_in_range(st, reg)) return "0u";
    st->reg_used[reg] = 1;
    return mx_fmt("r%u", reg);
}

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
    if (buf < 32) st->res->cbuf_mask |= 1u << buf;
    // Buffers 18 and above fail the stage in the back end; they have no size
    // entry to update.
    if (buf >= MAXWELL_CBUF_COUNT) return;
    uint32_t &size = st->res->cbuf_size[buf];
    if (size < 65536u && (uint64_t)size < (uint64_t)off + 16u) {
        uint64_t s = ((uint64_t)off + 271u) & ~255ull;
        size = s > 65536u ? 65536u : (uint32_t)s;
    }
    uint32_t row = off >> 4;
    if (row + 1 > st->cbuf_rows[buf]) st->cbuf_rows[buf] = row + 1;
}

std::string mx_cbuf_word(maxwell_state *st, uint32_t buf, uint32_t off)
{
    mx_cbuf_access(st, buf, off);
    return mx_fmt("cb%u[%lld][%lld]", buf, (long long)(off >> 4), (long long)((off >> 2) & 3));
}

std::string mx_int_b(maxwell_state *st, uint64_t w)
{
    switch (w >> 60) {
    case 5:
        return mx_src(st, mx_bits(w, 20, 8));
    case 4:
        return mx_cbuf_word(st, mx_bits(w, 34, 5), mx_bits(w, 20, 14) * 4u);
    default: {
        uint32_t v = mx_bits(w, 20, 19) | (mx_bit(w, 56) ? 1u << 19 : 0u);
        return mx_fmt("0x%08xu", (uint32_t)mx_sext(v, 20));
    }
    }
}
