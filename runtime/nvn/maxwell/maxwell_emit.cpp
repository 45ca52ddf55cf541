// One instruction word: the predicate guard around it and the family that
// translates it. The families' opcode rows are gathered into one table
// indexed by the top 16 bits of the word, built once; where two patterns
// overlap the one with more fixed bits wins.
#include <algorithm>
#include <vector>

#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

struct decode_table {
    std::vector<mx_row> rows;
    uint16_t index[65536];   // row + 1, 0 when no family claims the pattern

    decode_table()
    {
        for (mx_rows (*get)() : {maxwell_rows_float, maxwell_rows_int, maxwell_rows_convert, maxwell_rows_predicate,
                                 maxwell_rows_half, maxwell_rows_memory, maxwell_rows_attr, maxwell_rows_texture,
                                 maxwell_rows_surface}) {
            mx_rows r = get();
            rows.insert(rows.end(), r.rows, r.rows + r.count);
        }
        std::stable_sort(rows.begin(), rows.end(), [](const mx_row &a, const mx_row &b) {
            return __builtin_popcount(a.mask) > __builtin_popcount(b.mask);
        });
        std::fill(index, index + 65536, 0);
        for (size_t i = 0; i < rows.size(); i++) {
            uint32_t free_bits = (uint16_t)~rows[i].mask;
            // Every value of the free bits, the all-zero one last.
            for (uint32_t s = free_bits;; s = (s - 1) & free_bits) {
                uint32_t v = rows[i].value | s;
                if (!index[v]) index[v] = (uint16_t)(i + 1);
                if (s == 0) break;
            }
        }
    }
};

const decode_table &table()
{
    static const decode_table t;
    return t;
}

}  // namespace

const mx_row *maxwell_decode(uint64_t w)
{
    const decode_table &t = table();
    uint16_t i = t.index[mx_top16(w)];
    return i ? &t.rows[i - 1u] : nullptr;
}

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
    if (!maxwell_emit_control(st, w, pc)) {
        const mx_row *row = maxwell_decode(w);
        if (row)
            row->emit(st, w, pc, *row);
        else
            mx_unknown(st, w, pc);
    }
    if (wrap) text_append(&st->body, "  }\n");
}
