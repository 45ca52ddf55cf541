#pragma once
// Field access of instruction words for the harness's CPU model.
#include <stdint.h>

namespace shader_harness {
namespace word_bits {

inline uint32_t bits(uint64_t w, int lo, int n) { return (uint32_t)((w >> lo) & ((1ull << n) - 1)); }
inline bool bit(uint64_t w, int b) { return (w >> b) & 1u; }
inline int32_t sext(uint32_t v, int n) { return (int32_t)(v << (32 - n)) >> (32 - n); }
// The top n bits of w equal those of op << 48.
inline bool top(uint64_t w, uint32_t op, int n) { return (w >> (64 - n)) == (((uint64_t)op << 48) >> (64 - n)); }
inline bool top_imm(uint64_t w, uint32_t op, int n) { return top(w & ~(1ull << 56), op, n); }

}  // namespace word_bits
}  // namespace shader_harness
