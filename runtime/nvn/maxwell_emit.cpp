// One instruction word: the predicate guard around it and the family that
// translates it.
#include "runtime/nvn/maxwell_internal.h"

void maxwell_emit(maxwell_state *st, uint64_t w, uint32_t pc)
{
    bool guardable = !mx_never_guarded(w);
    uint32_t p = mx_pred(w);
    bool neg = mx_pred_neg(w);
    if (guardable && p == MX_PT && neg) return;   // never runs
    bool wrap = guardable && p != MX_PT;
    if (wrap) {
        mx_mark_pred(st, p);
        text_append(&st->body, "  if (%sp%u) {\n", neg ? "!" : "", p);
    }
    if (!maxwell_emit_control(st, w, pc) && !maxwell_emit_arith(st, w, pc) &&
        !maxwell_emit_memory(st, w, pc))
        maxwell_error(st, "unknown instruction %016llx at %#x", (unsigned long long)w, pc);
    if (wrap) text_append(&st->body, "  }\n");
}
