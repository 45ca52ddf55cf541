// Predicate and condition-code instructions, the special-register read, the
// one-thread vote, and the video (byte and half-word) multiply-add and
// compare.
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// The destination register is in the low 8 bits.
uint32_t dst(uint64_t w) { return mx_bits(w, 0, 8); }

// "(A op B)" of the predicates at bits 12-14 (negated by 15) and 29-31
// (negated by 32), combined by bits 24-25.
std::string pred_pair(maxwell_state *st, uint64_t w)
{
    std::string a = mx_pred_text(st, mx_bits(w, 12, 3), mx_bit(w, 15));
    std::string b = mx_pred_text(st, mx_bits(w, 29, 3), mx_bit(w, 32));
    return mx_fmt("(%s %s %s)", a.c_str(), mx_combine(mx_bits(w, 24, 2)), b.c_str());
}

void emit_pset(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string ab = pred_pair(st, w);
    std::string c = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    std::string cond = mx_fmt("((%s) %s %s)", ab.c_str(), mx_combine(mx_bits(w, 45, 2)), c.c_str());
    // The combined test is joined with a third predicate. Bit 44 picks the bits of 1.0f over all
    // ones as the true result.
    mx_assign(st, dst(w), mx_fmt(mx_bit(w, 44) ? "(%s ? 0x3f800000u : 0u)" : "(%s ? 0xFFFFFFFFu : 0u)", cond.c_str()));
}

void emit_psetp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    mx_setp_block(st, w, "v", pred_pair(st, w));
}

void emit_csetp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    static const char *const kTest[16] = {"false",  "ccs",         "ccz",  "(ccz || ccs)", "(!ccz && !ccs)", "!ccz",
                                          "!ccs",   nullptr,       nullptr, "ccs",         "ccz",            "(ccz || ccs)",
                                          "(!ccz && !ccs)", "!ccz", "!ccs", "true"};
    // Five bits are read, so values 16-31 and the null codes 7 and 8 are rejected.
    uint32_t test = mx_bits(w, 8, 5);
    if (test >= 16 || !kTest[test]) {
        maxwell_error(st, "csetp test %d", (int)test);
        return;
    }
    // Marks the condition code as used so its variables are declared.
    mx_use_cc(st);
    mx_setp_block(st, w, "cmp", kTest[test]);
}

void emit_cset(maxwell_state *st, uint64_t, uint32_t, const mx_row &) { maxwell_error(st, "cset"); }

void emit_p2r(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    std::string a = mx_src(st, mx_bits(w, 8, 8)), mask = mx_b(st, w, row.form, false);
    // Bits 41-42 choose the byte the predicates go to: shifts of 0, 8, 16 or 24.
    uint32_t sh = 8u * mx_bits(w, 41, 2);
    maxwell_text *t = &st->body;
    // With bit 40, the packed bits are ccz as bit 0, ccs as bit 1 and cc bit 0 as bit 2, limited
    // by a 4-bit mask. Otherwise p0-p6 fill bits 0-6 under a 7-bit mask.
    if (mx_bit(w, 40)) {
        mx_use_cc(st);
        text_append_str(t, "    { uint pr = (ccz ? 1u : 0u) | (ccs ? 2u : 0u) | ((cc & 1u) << 2);\n");
        text_append(t, "      uint m = (%s & 0xFu) << %uu;\n", mask.c_str(), sh);
    } else {
        text_append_str(t, "    { uint pr = 0u;\n");
        for (uint32_t p = 0; p < 7; p++) {
            mx_mark_pred(st, p);
            text_append(t, "      pr |= (p%u ? 1u : 0u) << %uu;\n", p, p);
        }
        text_append(t, "      uint m = (%s & 0x7Fu) << %uu;\n", mask.c_str(), sh);
    }
    // Bits of a outside the shifted mask are kept. With sh 8 and mask 0x7F, only bits 8-14 are
    // replaced.
    if (mx_dst(st, dst(w))) text_append(t, "      r%u = (%s & ~m) | ((pr << %uu) & m);\n", dst(w), a.c_str(), sh);
    text_append_str(t, "    }\n");
}

void emit_r2p(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    if (mx_bit(w, 40)) {
        maxwell_error(st, "r2p cc");
        return;
    }
    std::string a = mx_src(st, mx_bits(w, 8, 8)), mask = mx_b(st, w, row.form, false);
    uint32_t sh = 8u * mx_bits(w, 41, 2);
    // Predicate i changes only when mask bit i is set, and then takes bit sh+i of a. The GLSL form
    // compares with 0u because GLSL requires a bool condition.
    const char *f = st->glsl ? "    if (((%s >> %uu) & 1u) != 0u) p%u = ((%s >> %uu) & 1u) != 0u;\n"
                             : "    if ((%s >> %uu) & 1u) p%u = ((%s >> %uu) & 1u) != 0u;\n";
    for (uint32_t i = 0; i < 7; i++) {
        mx_mark_pred(st, i);
        text_append(&st->body, f, mask.c_str(), i, i, a.c_str(), sh + i);
    }
}

// The shader runs as one thread: every vote sees only its own predicate.
void emit_vote(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string vp = mx_pred_text(st, mx_bits(w, 39, 3), mx_bit(w, 42));
    text_append(&st->body, "    { bool vp = %s;\n", vp.c_str());
    // The destination gets 1 when the predicate holds and 0 otherwise.
    if (mx_dst(st, dst(w))) text_append(&st->body, "      r%u = vp ? 1u : 0u;\n", dst(w));
    uint32_t pd = mx_bits(w, 45, 3);
    if (pd != MX_PT) {
        mx_mark_pred(st, pd);
        // Mode 2 in bits 48-49 always sets true, and every other mode copies the thread's own
        // predicate.
        text_append(&st->body, "      p%u = %s;\n", pd, mx_bits(w, 48, 2) == 2 ? "true" : "vp");
    }
    text_append_str(&st->body, "    }\n");
}

void emit_s2r(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    static const char *const kIds[7] = {"tid.x", "tid.y", "tid.z", nullptr, "ctaid.x", "ctaid.y", "ctaid.z"};
    uint32_t sr = mx_bits(w, 20, 8);
    std::string v;
    // Register 0 and unlisted registers read zero, the latter keeping the number in a comment.
    // Numbers 33-39 map to the thread and block ids except 36, which has no entry.
    if (sr == 0) {
        v = "0u";
    } else if (sr == 18) {
        v = "0xbf800000u";   // the Y direction, -1.0
    } else if (sr == 29) {
        // The input primitive of a geometry shader; nothing elsewhere.
        int cls = st->opt ? st->opt->prim_class : 0;
        // Prim classes 3 and 2 choose their own constant, and any other value chooses 0x10000.
        uint32_t prim = cls == 3 ? 0x30000u : cls == 2 ? 0x20000u : 0x10000u;
        v = st->stage == MAXWELL_STAGE_GEOMETRY ? mx_fmt("0x%08xu", prim) : std::string("0u");
    } else if (sr >= 33 && sr <= 39 && kIds[sr - 33]) {
        v = kIds[sr - 33];
    } else {
        v = mx_fmt("0u /* sr %#x */", sr);
    }
    mx_assign(st, dst(w), v);
}

// A byte, half-word or word of a video operand by its 3-bit selector.
std::string video_part(const std::string &r, uint32_t sel, bool sg)
{
    // Selectors 0-3 pick a byte, 4-5 a half-word and 6-7 the whole word. sg wraps the shifted word
    // in sx8 or sx16 instead of masking it.
    if (sel < 4) return mx_fmt(sg ? "uint(sx8(%s >> %uu))" : "((%s >> %uu) & 0xFFu)", r.c_str(), 8u * sel);
    if (sel < 6) return mx_fmt(sg ? "uint(sx16(%s >> %uu))" : "((%s >> %uu) & 0xFFFFu)", r.c_str(), 16u * (sel - 4));
    return r;
}

std::string video_b(maxwell_state *st, uint64_t w)
{
    // Bit 50 selects a register B, and otherwise B is the 16-bit immediate at bit 20.
    if (mx_bit(w, 50)) return mx_src(st, mx_bits(w, 20, 8));
    return mx_fmt("0x%xu", mx_bits(w, 20, 16));
}

void emit_vmad(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    if (mx_bits(w, 51, 2) != 0) {
        maxwell_error(st, "vmad with a result shift");
        return;
    }
    bool as = mx_bit(w, 48), bs = mx_bit(w, 49);
    std::string a = video_part(mx_src(st, mx_bits(w, 8, 8)), mx_bits(w, 36, 3), as);
    std::string b = video_part(video_b(st, w), mx_bits(w, 28, 3), bs);
    std::string c = mx_src(st, mx_bits(w, 39, 8));
    std::string e = mx_fmt("((%s * %s) + %s)", a.c_str(), b.c_str(), c.c_str());
    // With bit 55 set and a signed operand, the sum is clamped to the non-negative int range, so
    // -5 becomes 0.
    if (mx_bit(w, 55) && (as || bs)) e = mx_fmt("uint(clamp(int(%s), 0, 0x7fffffff))", e.c_str());
    mx_assign(st, dst(w), e);
}

void emit_vsetp(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    bool as = mx_bit(w, 48), bs = mx_bit(w, 49);
    std::string a = video_part(mx_src(st, mx_bits(w, 8, 8)), mx_bits(w, 36, 3), as);
    std::string b = video_part(video_b(st, w), mx_bits(w, 28, 3), bs);
    // The compare is signed when either operand is signed, with its code in the 3 bits at bit 43.
    mx_setp_block(st, w, "cmp", mx_icmp(mx_bits(w, 43, 3), as || bs, a, b));
}

const mx_row kRows[] = {
    MX_ROW(0x5088, 13, MX_NONE, 0, emit_pset, "pset"),
    MX_ROW(0x5090, 13, MX_NONE, 0, emit_psetp, "psetp"),
    MX_ROW(0x50A0, 13, MX_NONE, 0, emit_csetp, "csetp"),
    MX_ROW(0x5098, 13, MX_NONE, 0, emit_cset, "cset"),
    MX_ROWS_RCI(0x5CE8, 0x38E8, 13, 0, emit_p2r, "p2r"),
    MX_ROWS_RCI(0x5CF0, 0x38F0, 13, 0, emit_r2p, "r2p"),
    MX_ROW(0x50D8, 13, MX_NONE, 0, emit_vote, "vote"),
    MX_ROW(0xF0C8, 13, MX_NONE, 0, emit_s2r, "s2r"),
    MX_ROW(0x5F00, 8, MX_NONE, 0, emit_vmad, "vmad"),
    MX_ROW(0x50F0, 13, MX_NONE, 0, emit_vsetp, "vsetp"),
};

}  // namespace

// Returns this table and its length for the instruction dispatcher.
mx_rows maxwell_rows_predicate() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
