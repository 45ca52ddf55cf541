/*
 * Interprets a program of 64-bit words on the CPU, one instruction at a time. Words whose index is
 * a multiple of four never run: the program counter is a byte offset that steps over them, and any
 * branch target landing on one moves a word on. run() keeps registers, predicates, a carry and
 * three target stacks on the model, and loads and stores through the guest-memory window or, in
 * compute, the fast buffer. It stops on an exit or kill word, an error, the program's end or
 * 100000 taken jumps.
 */
#include "tests/runtime/nvn/maxwell/shader_harness_model.h"

#include <stdio.h>

#include "tests/runtime/nvn/maxwell/shader_harness_bits.h"

namespace shader_harness {

namespace {

using namespace word_bits;

// The word after pc plus a signed 24-bit byte offset, moved one word on if its index is a multiple
// of four: pc 0x18 with offset 0 gives 0x20 (index 4), so 0x28.
uint32_t target_of(uint64_t w, uint32_t pc)
{
    uint32_t t = pc + 8u + (uint32_t)sext(bits(w, 20, 24), 24);
    if ((t & 0x18u) == 0) t += 8;
    return t;
}

// Stops at a branch of offset -8, which targets its own address, once some instruction precedes
// it, or at a zero word from index 5 on; the stopping word is not counted.
uint32_t program_length(const std::vector<uint64_t> &words)
{
    uint32_t length = 0;
    for (uint32_t i = 0; i < words.size(); i++) {
        if ((i & 3u) == 0) continue;
        uint64_t w = words[i];
        if (top(w, 0xE240, 12) && bits(w, 20, 24) == 0xFFFFF8u && length > 0) break;
        if (w == 0 && i >= 5) break;
        length = i + 1;
    }
    return length;
}

}  // namespace

void model::run()
{
    const uint32_t length = program_length(words);
    // The top four bits pick the operand: 5 a register, 4 a constant-buffer word (0 when out of
    // range), anything else a 20-bit immediate with bit 56 as its sign.
    auto b_operand = [&](uint64_t w) -> uint32_t {
        switch (w >> 60) {
        case 5: return reg(bits(w, 20, 8));
        case 4: {
            uint32_t buf = bits(w, 34, 5), word = bits(w, 20, 14);
            if (buf < cbuf.size() && word < cbuf[buf].size()) return cbuf[buf][word];
            return 0;
        }
        default: return (uint32_t)sext(bits(w, 20, 19) | (bit(w, 56) ? 1u << 19 : 0u), 20);
        }
    };
    // Predicate 7 always reads true; register 255 drops every write.
    auto pred = [&](unsigned n, bool neg) { return (n == 7 ? true : p[n]) != neg; };
    auto set = [&](unsigned d, uint32_t v) {
        if (d != 255) r[d] = v;
    };

    uint32_t pc = 8;
    for (;;) {
        uint32_t i = pc / 8;
        if ((pc & 7u) || i >= length || (i & 3u) == 0) return;   // no instruction: the shader ends
        uint64_t w = words[i];
        uint32_t next = pc + 8;
        // From index 3 (pc 0x18) the next pc is 0x28, not 0x20.
        if (((next / 8) & 3u) == 0) next += 8;

        // Stack pushes and the 0xE270 word run whatever their guard says; other words are skipped
        // when the guard reads false.
        bool stack_push = top(w, 0xE290, 12) || top(w, 0xE2A0, 12) || top(w, 0xE2B0, 12);
        bool runs = stack_push || top(w, 0xE270, 12) || pred(bits(w, 16, 3), bit(w, 19));
        bool jumped = false;
        uint32_t to = 0;
        if (!runs) {
            pc = next;
            continue;
        }
        uint32_t d = bits(w, 0, 8);
        if (top(w, 0xE240, 12)) {   // BRA
            jumped = true;
            to = target_of(w, pc);
        } else if (top(w, 0xE290, 12)) {
            ssy.push_back(target_of(w, pc));
        } else if (top(w, 0xE2A0, 12)) {
            pbk.push_back(target_of(w, pc));
        } else if (top(w, 0xE2B0, 12)) {
            pcnt.push_back(target_of(w, pc));
        } else if (top(w, 0xF0F8, 13)) {   // SYNC
            if (ssy.empty()) return void(error = "sync on an empty stack");
            jumped = true;
            to = ssy.back();
            ssy.pop_back();
        } else if (top(w, 0xE340, 12)) {   // BRK
            if (pbk.empty()) return void(error = "brk on an empty stack");
            jumped = true;
            to = pbk.back();
            pbk.pop_back();
        } else if (top(w, 0xE350, 12)) {   // CONT keeps its entry
            if (pcnt.empty()) return void(error = "cont on an empty stack");
            jumped = true;
            to = pcnt.back();
        } else if (top(w, 0xE250, 12)) {   // BRX
            jumped = true;
            // The register adds a run-time byte offset; the skip rule of target_of then applies.
            to = pc + 8 + reg(bits(w, 8, 8)) + (uint32_t)sext(bits(w, 20, 24), 24);
            if (((to >> 3) & 3u) == 0) to += 8;
        } else if (top(w, 0xE300, 12)) {
            exited = true;
            return;
        } else if (top(w, 0xE330, 12)) {
            killed = true;
            return;
        } else if (top(w, 0xF0A8, 13) || top(w, 0xEF98, 13) || top(w, 0xF0F0, 13) || top(w, 0x50B0, 13)) {
            // barriers and no-ops
        } else if (top(w, 0x5C98, 13) || top(w, 0x4C98, 13) || top_imm(w, 0x3898, 13)) {   // MOV
            set(d, b_operand(w));
        } else if (top(w, 0x0100, 12)) {   // MOV32I
            set(d, bits(w, 20, 32));
        } else if (top(w, 0x5C10, 13) || top(w, 0x4C10, 13) || top_imm(w, 0x3810, 13)) {   // IADD
            uint32_t s = reg(bits(w, 8, 8)), t = b_operand(w);
            // Bits 49 and 48 negate the two operands; the 64-bit sum's bit 32 is the carry, added
            // under bit 43 and saved to cc under bit 47: 0xFFFFFFFF + 1 stores 0 and sets cc.
            if (bit(w, 49)) s = 0u - s;
            if (bit(w, 48)) t = 0u - t;
            uint64_t sum = (uint64_t)s + t + (bit(w, 43) ? cc : 0u);
            if (bit(w, 47)) cc = (uint32_t)(sum >> 32) & 1u;
            set(d, (uint32_t)sum);
        } else if (top(w, 0x1C00, 7)) {   // IADD32I
            uint32_t a = reg(bits(w, 8, 8));
            if (bit(w, 56)) a = 0u - a;
            // Same carry rule with bits 53 and 52; bit 56 negates, and the immediate is the full
            // 32 bits.
            uint64_t sum = (uint64_t)a + bits(w, 20, 32) + (bit(w, 53) ? cc : 0u);
            if (bit(w, 52)) cc = (uint32_t)(sum >> 32) & 1u;
            set(d, (uint32_t)sum);
        } else if (top(w, 0x5B60, 12) || top(w, 0x4B60, 12) || top_imm(w, 0x3660, 12)) {   // ISETP
            uint32_t a = reg(bits(w, 8, 8)), b = b_operand(w);
            bool sg = bit(w, 48);
            bool c;
            // Mode 0 never holds and 7 always; the ordering modes are signed under bit 48.
            switch (bits(w, 49, 3)) {
            case 0: c = false; break;
            case 1: c = sg ? (int32_t)a < (int32_t)b : a < b; break;
            case 2: c = a == b; break;
            case 3: c = sg ? (int32_t)a <= (int32_t)b : a <= b; break;
            case 4: c = sg ? (int32_t)a > (int32_t)b : a > b; break;
            case 5: c = a != b; break;
            case 6: c = sg ? (int32_t)a >= (int32_t)b : a >= b; break;
            default: c = true; break;
            }
            bool pp = pred(bits(w, 39, 3), bit(w, 42));
            auto comb = [&](bool x) {
                switch (bits(w, 45, 2)) {
                case 1: return x || pp;
                case 2: return x != pp;
                default: return x && pp;
                }
            };
            unsigned d0 = bits(w, 3, 3), d1 = bits(w, 0, 3);
            // The result and its inverse are each combined with a second predicate by and, or or
            // xor: 1 < 2 with and against true gives true and false. Destination 7 is not written.
            bool v0 = comb(c), v1 = comb(!c);
            if (d0 != 7) p[d0] = v0;
            if (d1 != 7) p[d1] = v1;
        } else if (top(w, 0xEED0, 13) || top(w, 0xEED8, 13)) {   // LDG, STG
            bool store = top(w, 0xEED8, 13);
            unsigned a = bits(w, 8, 8), size = bits(w, 48, 3);
            // A signed 24-bit offset plus a register, or a register pair under bit 45; register
            // 255 adds nothing. Addresses below gmem_base wrap to a huge ga and fail the bounds
            // test.
            uint64_t addr = (uint64_t)(int64_t)sext(bits(w, 20, 24), 24);
            if (a != 255) addr += bit(w, 45) ? ((uint64_t)reg(a + 1) << 32 | reg(a)) : (uint64_t)reg(a);
            uint64_t ga = addr - gmem_base;
            uint32_t nw = size == 4 ? 1 : size == 5 ? 2 : 4;
            uint64_t limit = (uint64_t)gmem.size() * 4;
            uint64_t span = size >= 4 ? 4ull * (nw - 1) : 0;
            // The whole vector must fit: with 16 bytes of gmem and a 4-word access the span is 12,
            // so only ga below 4 passes.
            limit = limit > span ? limit - span : 0;
            bool ok = ga < limit;
            // Fast ranges (compute): the whole access must lie in the range.
            uint32_t *fast = nullptr;
            uint64_t bytes = size < 2 ? 1 : size < 4 ? 2 : 4ull * nw;
            if (compute && ok)
                for (const fast_range &fr : ranges)
                    if (ga >= fr.offset && ga - fr.offset < fr.length && fr.length - (ga - fr.offset) >= bytes) {
                        uint32_t fw = fr.first_word + (uint32_t)((ga - fr.offset) >> 2);
                        fast = fw < gfast.size() ? &gfast[fw] : nullptr;
                        break;
                    }
            uint32_t *slow = ok ? &gmem[ga >> 2] : nullptr;
            uint32_t *base = fast ? fast : slow;
            // Out-of-range loads give 0 and out-of-range stores are dropped.
            if (size >= 4) {
                for (uint32_t k = 0; k < nw; k++) {
                    if (store) {
                        if (base) base[k] = reg(group_reg(d, k));
                    } else {
                        set(group_reg(d, k), base ? base[k] : 0u);
                    }
                }
            } else {
                bool byte = size < 2;
                // A 16-bit access at ga 6 uses bits 16..31 of gmem[1]; sizes 1 and 3 sign-extend
                // the loaded value.
                uint32_t sh = (uint32_t)(ga & (byte ? 3u : 2u)) * 8u;
                uint32_t mask = byte ? 0xFFu : 0xFFFFu;
                if (store) {
                    if (base) *base = (*base & ~(mask << sh)) | ((reg(d) & mask) << sh);
                } else {
                    uint32_t v = base ? (*base >> sh) & mask : 0u;
                    if (base && size == 1) v = (uint32_t)(int32_t)(int8_t)v;
                    if (base && size == 3) v = (uint32_t)(int32_t)(int16_t)v;
                    set(d, v);
                }
            }
        } else if (alu(w)) {
            // arithmetic families
        } else {
            // Stops with the word and its pc in error.
            char msg[64];
            snprintf(msg, sizeof msg, "unknown word %016llx at %#x", (unsigned long long)w, pc);
            error = msg;
            return;
        }
        if (jumped) {
            // Only taken jumps count, so a looping program ends with guard_hit instead of hanging.
            if (++jumps >= 100000) {
                guard_hit = true;
                return;
            }
            pc = to;
        } else {
            pc = next;
        }
    }
}

}  // namespace shader_harness
