// Control-flow instructions: branches, the reconvergence, break and continue
// stacks, indirect branches, exit, discard and barriers.
//
// The run-time stacks hold 16 entries. Their indexes are taken modulo 16 so
// that nesting deeper than that (or a pop of an empty stack) stays inside the
// arrays on the device; the static analysis reports such nesting as an error
// where it can see it.
#include "runtime/nvn/maxwell/maxwell_internal.h"

// Targets are indexed per 8-byte instruction. A zero entry, or no table at all, means the target
// is taken from the run-time stack.
static uint32_t static_target(const maxwell_state *st, uint32_t pc)
{
    return st->static_targets ? st->static_targets[pc / 8u] : 0u;
}

static void jump(maxwell_state *st, uint32_t target)
{
    // Setting pc and continuing returns control to the generated dispatch loop at the target.
    text_append(&st->body, "    pc = %uu; continue;\n", target);
}

static bool unknown(maxwell_state *st, uint64_t w, uint32_t pc)
{
    // Returns true so the caller treats the word as handled, with the error recorded in st.
    maxwell_error(st, "unknown instruction %016llx at %#x", (unsigned long long)w, pc);
    return true;
}

// Returns true when the word is a control instruction it handled or rejected, and false otherwise,
// so the caller can try other emitters.
bool maxwell_emit_control(maxwell_state *st, uint64_t w, uint32_t pc)
{
    uint32_t i = pc / 8u;
    if (mx_in_cf_range(w)) {
        if (mx_is_bra(w)) {
            if (mx_cbuf_form(w)) return unknown(st, w, pc);
            jump(st, mx_branch_target(w, i));
        } else if (mx_is_ssy(w) || mx_is_pbk(w) || mx_is_pcnt(w)) {
            if (mx_cbuf_form(w)) return unknown(st, w, pc);
            // With static targets, brk, cont and sync jump directly, so no push is emitted.
            if (!st->static_targets) {
                const char *s = mx_is_ssy(w) ? "ssy" : mx_is_pbk(w) ? "pbk" : "pcnt";
                text_append(&st->body, "    %s[%s_n++ & 15u] = %uu;\n", s, s, mx_branch_target(w, i));
            }
        } else if (mx_is_brk(w)) {
            uint32_t t = static_target(st, pc);
            if (t)
                jump(st, t);
            else
                text_append(&st->body, "    pc = pbk[--pbk_n & 15u]; continue;\n");
        } else if (mx_is_cont(w)) {
            uint32_t t = static_target(st, pc);
            if (t)
                jump(st, t);
            else
                text_append(&st->body, "    pc = pcnt[(pcnt_n - 1u) & 15u]; continue;\n");
        } else if (mx_is_brx(w)) {
            std::string r = mx_src(st, mx_bits(w, 8, 8));
            // The target is pc + 8 plus the register plus the sign-extended 24-bit offset. A
            // target whose bits 3..4 are zero moves forward 8 bytes, so 0x40 becomes 0x48.
            text_append(&st->body,
                        "    { uint t = %uu + %s + 0x%08xu; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; "
                        "continue; }\n",
                        pc + 8u, r.c_str(), (uint32_t)mx_sext(mx_bits(w, 20, 24), 24));
        } else if (mx_is_exit(w)) {
            // When branchy is set, exit_now is set before leaving the loop.
            text_append_str(&st->body, st->branchy ? "    exit_now = true; break;\n" : "    break;\n");
        } else if (mx_is_kil(w)) {
            st->res->uses_discard = 1;
            // The no_discard switch suppresses the discard text, but uses_discard is still
            // recorded.
            if (!maxwell_switches_get()->no_discard) {
                if (!st->glsl)
                    text_append_str(&st->body, "    discard_fragment();\n");
                else if (st->stage == MAXWELL_STAGE_FRAGMENT)
                    text_append_str(&st->body, "    discard;\n");
                else
                    text_append_str(&st->body, "    /* kil */\n");
            }
        } else {
            return unknown(st, w, pc);
        }
        return true;
    }
    if (mx_is_sync(w)) {
        uint32_t t = static_target(st, pc);
        if (t)
            jump(st, t);
        else
            text_append(&st->body, "    pc = ssy[--ssy_n & 15u]; continue;\n");
        return true;
    }
    if (mx_is_bar(w)) {
        if (!st->glsl)
            text_append_str(&st->body, "    threadgroup_barrier(mem_flags::mem_threadgroup);\n");
        else if (st->stage == MAXWELL_STAGE_COMPUTE)
            text_append_str(&st->body, "    barrier();\n");
        else
            text_append_str(&st->body, "    /* bar */\n");
        return true;
    }
    // MEMBAR, DEPBAR, NOP: nothing to do.
    if (mx_op(w, 0xEF98, 13) || mx_op(w, 0xF0F0, 13) || mx_op(w, 0x50B0, 13)) return true;
    // Words outside these groups are not control flow.
    return false;
}
