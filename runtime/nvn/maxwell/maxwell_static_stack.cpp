// Static stack resolution: where the SSY, PBK and PCNT stacks hold the same
// entries on every path to a SYNC, BRK or CONT, that instruction jumps to a
// fixed address and the run-time stacks are not needed.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// Entries per stack; a push onto a full stack stops the analysis with STATIC_STACK_OVERFLOW and
// reports the word and stack index.
constexpr int kDepth = 16;

// Stack contents on entry to one word, compared byte for byte by propagate. Four depth bytes put t
// at offset 4 with no padding bytes for memcmp to read, and clearing popped slots lets paths that
// differ only in stale entries compare equal.
struct stack_state {
    uint8_t depth[4];          // SSY, PBK, PCNT; the fourth byte stays 0
    // t[stack][level] holds pushed targets as byte addresses from mx_branch_target; level 0 is the
    // bottom.
    uint32_t t[3][kDepth];     // popped entries are reset to 0
};

// state[w] is the entry state of word w, fixed on the first arrival and marked in visited;
// table[w] receives the target of each pop word; failed ends the walk.
struct analysis {
    const uint64_t *words;
    uint32_t count;
    std::vector<stack_state> state;
    std::vector<uint8_t> visited;
    std::vector<uint32_t> work;
    uint32_t *table;
    bool failed = false;

    // Words past the end are ignored. A later arrival must bring an identical state or the
    // analysis fails; a first arrival records the state and queues the word once.
    void propagate(uint32_t w, const stack_state &s)
    {
        if (w >= count) return;
        if (visited[w]) {
            if (memcmp(&state[w], &s, sizeof s) != 0) failed = true;
            return;
        }
        visited[w] = 1;
        state[w] = s;
        work.push_back(w);
    }
    // Byte address to word; addresses off the word grid lead nowhere.
    void propagate_addr(uint32_t addr, const stack_state &s)
    {
        // For example address 0x28 reaches word 5, while 0x2C is dropped.
        if (addr & 7u) return;
        propagate(addr / 8u, s);
    }
};

}  // namespace

// Walks every path from word 1. When resolved, the calloc'd table maps each SYNC, BRK or CONT word
// to its target byte address (0 elsewhere) and the caller frees it. Any failure other than
// overflow gives UNRESOLVED with word and stack 0 and no table.
static_stack_report static_stack_analyze(const uint64_t *words, uint32_t count, uint32_t **table_out)
{
    static_stack_report rep = {STATIC_STACK_UNRESOLVED, 0, 0};
    if (table_out) *table_out = nullptr;
    // The walk starts at word 1, so with fewer than two words there is nothing to analyze.
    if (count <= 1) return rep;
    analysis a;
    a.words = words;
    a.count = count;
    try {
        a.state.assign(count, stack_state{});
        a.visited.assign(count, 0);
        a.work.reserve(64);
    } catch (...) {
        return rep;
    }
    // Zero-filled so 0 means no target recorded yet, which the conflict check on pops relies on.
    a.table = (uint32_t *)calloc(count, sizeof(uint32_t));
    if (!a.table) return rep;

    a.visited[1] = 1;
    a.work.push_back(1);
    while (!a.work.empty() && !a.failed) {
        uint32_t d = a.work.back();
        a.work.pop_back();
        stack_state cur = a.state[d];
        uint32_t next = d + 1;
        // Fall-through skips every word whose index is a multiple of 4: word 3 continues at word
        // 5.
        if ((next & 3u) == 0) next++;
        uint64_t w = words[d];
        // With a predicate other than PT the instruction may not run, so its fall-through is
        // followed too.
        bool guarded = mx_pred(w) != MX_PT;

        // Both use the order of depth and t: 0 SSY/SYNC, 1 PBK/BRK, 2 PCNT/CONT.
        int push = mx_is_ssy(w) ? 0 : mx_is_pbk(w) ? 1 : mx_is_pcnt(w) ? 2 : -1;
        int pop = mx_is_sync(w) ? 0 : mx_is_brk(w) ? 1 : mx_is_cont(w) ? 2 : -1;
        if (push >= 0 && !mx_cbuf_form(w)) {
            if (cur.depth[push] >= kDepth) {
                rep.status = STATIC_STACK_OVERFLOW;
                rep.word = d;
                rep.stack = push;
                free(a.table);
                return rep;
            }
            cur.t[push][cur.depth[push]++] = mx_branch_target(w, d);
            a.propagate(next, cur);
        } else if (mx_pred(w) == MX_PT && mx_pred_neg(w)) {
            a.propagate(next, cur);
        } else if (mx_is_bra(w) && !mx_cbuf_form(w)) {
            // The target gets the entry state, equal to cur since nothing was pushed; an unguarded
            // BRA has no fall-through.
            a.propagate_addr(mx_branch_target(w, d), a.state[d]);
            if (guarded) a.propagate(next, cur);
        } else if (pop >= 0) {
            // The target is the top entry of the popped stack; an empty stack fails.
            uint8_t depth = cur.depth[pop];
            if (depth == 0) {
                a.failed = true;
                break;
            }
            uint32_t t = cur.t[pop][depth - 1];
            // Every path reaching one pop must agree on its target.
            if (a.table[d] && a.table[d] != t) {
                a.failed = true;
                break;
            }
            a.table[d] = t;
            stack_state after = cur;
            // CONT keeps its PCNT entry for later iterations; SYNC and BRK remove theirs. With
            // depth 1 and target 0x100, CONT jumps to 0x100 still at depth 1, BRK at depth 0.
            if (pop != 2) {
                after.depth[pop]--;
                after.t[pop][depth - 1] = 0;
            }
            a.propagate_addr(t, after);
            // A guarded pop may not run, so the next word gets the state without the pop.
            if (guarded) a.propagate(next, cur);
        } else if (mx_is_exit(w)) {
            if (guarded) a.propagate(next, cur);
        } else if (mx_is_kil(w) || !mx_in_cf_range(w)) {
            a.propagate(next, cur);
        } else {
            a.failed = true;   // BRX, calls, returns and the rest
        }
    }
    if (a.failed) {
        free(a.table);
        return rep;
    }
    rep.status = STATIC_STACK_RESOLVED;
    if (table_out)
        *table_out = a.table;
    else
        free(a.table);
    return rep;
}

// Returns a table only when the static_stacks switch is on and the analysis resolves; overflow and
// every other outcome give null.
uint32_t *static_stack_resolve(const uint64_t *words, uint32_t count)
{
    if (!maxwell_switches_get()->static_stacks || count <= 1) return nullptr;
    uint32_t *table = nullptr;
    static_stack_report rep = static_stack_analyze(words, count, &table);
    if (rep.status != STATIC_STACK_RESOLVED) {
        free(table);
        return nullptr;
    }
    return table;
}
