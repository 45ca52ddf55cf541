#pragma once
// Test-only Maxwell instruction encoder and program builder. One small
// function per instruction family, from the opcode patterns and field
// positions the translator decodes. Every function returns an unguarded
// instruction (predicate PT); wrap it in guard() for a predicated one.
#include <stdint.h>
#include <string.h>

#include <vector>

namespace shader_harness {

constexpr unsigned RZ = 255;
constexpr unsigned PT = 7;

// Top nbits of the 16-bit pattern op, as the top bits of the word.
constexpr uint64_t opcode(uint32_t op, int nbits)
{
    return (((uint64_t)op << 48) >> (64 - nbits)) << (64 - nbits);
}
constexpr uint64_t field(uint64_t v, int lo, int n) { return (v & ((n >= 64) ? ~0ull : ((1ull << n) - 1))) << lo; }

// Predicate guard: bits 16-18 the predicate, bit 19 its negation.
constexpr uint64_t guard(uint64_t w, unsigned pred, bool neg = false)
{
    return (w & ~field(0xF, 16, 4)) | field(pred, 16, 3) | field(neg ? 1 : 0, 19, 1);
}
constexpr uint64_t unguarded(uint64_t w) { return guard(w, PT, false); }

// ---- control flow (branch offsets are bytes from the next instruction) ----

constexpr uint64_t branch_form(uint32_t op, int32_t offset)
{
    return unguarded(opcode(op, 12) | field((uint32_t)offset, 20, 24) | 0xF);
}
constexpr uint64_t bra(int32_t offset) { return branch_form(0xE240, offset); }
constexpr uint64_t ssy(int32_t offset) { return branch_form(0xE290, offset); }
constexpr uint64_t pbk(int32_t offset) { return branch_form(0xE2A0, offset); }
constexpr uint64_t pcnt(int32_t offset) { return branch_form(0xE2B0, offset); }
// BRX: register at bits 8-15 plus a signed offset.
constexpr uint64_t brx(unsigned reg, int32_t offset)
{
    return unguarded(opcode(0xE250, 12) | field(reg, 8, 8) | field((uint32_t)offset, 20, 24) | 0xF);
}
constexpr uint64_t sync_() { return unguarded(opcode(0xF0F8, 13) | 0xF); }
constexpr uint64_t brk() { return unguarded(opcode(0xE340, 12) | 0xF); }
constexpr uint64_t cont() { return unguarded(opcode(0xE350, 12) | 0xF); }
constexpr uint64_t exit_() { return unguarded(opcode(0xE300, 12) | 0xF); }
constexpr uint64_t kil() { return unguarded(opcode(0xE330, 12) | 0xF); }
constexpr uint64_t bar() { return unguarded(opcode(0xF0A8, 13)); }
constexpr uint64_t membar() { return unguarded(opcode(0xEF98, 13)); }
constexpr uint64_t depbar() { return unguarded(opcode(0xF0F0, 13)); }
constexpr uint64_t nop() { return unguarded(opcode(0x50B0, 13)); }
// The constant-buffer form of a branch-like instruction (bit 5).
constexpr uint64_t cbuf_form(uint64_t w) { return w | (1ull << 5); }

// ---- moves and integer additions ----

constexpr uint64_t mov32i(unsigned d, uint32_t imm)
{
    return unguarded(opcode(0x0100, 12) | field(imm, 20, 32) | field(0xF, 12, 4) | field(d, 0, 8));
}
constexpr uint64_t mov_r(unsigned d, unsigned b)
{
    return unguarded(opcode(0x5C98, 13) | field(0xF, 39, 4) | field(b, 20, 8) | field(d, 0, 8));
}
// Constant-buffer operand: buffer at bits 34-38, word offset at bits 20-33.
constexpr uint64_t mov_c(unsigned d, unsigned buf, uint32_t byte_off)
{
    return unguarded(opcode(0x4C98, 13) | field(0xF, 39, 4) | field(buf, 34, 5) | field(byte_off / 4, 20, 14) |
                     field(d, 0, 8));
}
// 20-bit signed immediate: bits 20-38 and the sign in bit 56.
constexpr uint64_t imm20(int32_t v)
{
    return field((uint32_t)v, 20, 19) | field(v < 0 ? 1 : 0, 56, 1);
}
constexpr uint64_t mov_i(unsigned d, int32_t v)
{
    return unguarded(opcode(0x3898, 13) | field(0xF, 39, 4) | imm20(v) | field(d, 0, 8));
}
struct iadd_mods {
    bool neg_a = false, neg_b = false, carry_in = false, carry_out = false;
};
constexpr uint64_t iadd_flags(iadd_mods m)
{
    return field(m.neg_a, 49, 1) | field(m.neg_b, 48, 1) | field(m.carry_in, 43, 1) | field(m.carry_out, 47, 1);
}
constexpr uint64_t iadd_r(unsigned d, unsigned a, unsigned b, iadd_mods m = {})
{
    return unguarded(opcode(0x5C10, 13) | iadd_flags(m) | field(b, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}
constexpr uint64_t iadd_i(unsigned d, unsigned a, int32_t v, iadd_mods m = {})
{
    return unguarded(opcode(0x3810, 13) | iadd_flags(m) | imm20(v) | field(a, 8, 8) | field(d, 0, 8));
}
constexpr uint64_t iadd_c(unsigned d, unsigned a, unsigned buf, uint32_t byte_off, iadd_mods m = {})
{
    return unguarded(opcode(0x4C10, 13) | iadd_flags(m) | field(buf, 34, 5) | field(byte_off / 4, 20, 14) |
                     field(a, 8, 8) | field(d, 0, 8));
}
// IADD32I: immediate at bits 20-51, negate A bit 56, carry out 52, carry in 53.
constexpr uint64_t iadd32i(unsigned d, unsigned a, uint32_t imm, bool carry_out = false, bool carry_in = false)
{
    return unguarded(opcode(0x1C00, 7) | field(imm, 20, 32) | field(carry_out, 52, 1) | field(carry_in, 53, 1) |
                     field(a, 8, 8) | field(d, 0, 8));
}

// ---- integer compare into predicates ----

enum cmp : unsigned { CMP_F = 0, CMP_LT, CMP_EQ, CMP_LE, CMP_GT, CMP_NE, CMP_GE, CMP_T };
enum combine : unsigned { COMB_AND = 0, COMB_OR, COMB_XOR };
struct setp_args {
    unsigned p0 = 0;           // first destination (bits 3-5)
    unsigned p1 = PT;          // second destination, negated compare (bits 0-2)
    unsigned pp = PT;          // combined predicate (bits 39-41), negation bit 42
    bool pp_neg = false;
    combine op = COMB_AND;
    bool is_signed = false;
};
constexpr uint64_t setp_fields(cmp c, setp_args s)
{
    return field(c, 49, 3) | field(s.is_signed, 48, 1) | field(s.op, 45, 2) | field(s.pp, 39, 3) |
           field(s.pp_neg, 42, 1) | field(s.p0, 3, 3) | field(s.p1, 0, 3);
}
constexpr uint64_t isetp_r(cmp c, unsigned a, unsigned b, setp_args s = {})
{
    return unguarded(opcode(0x5B60, 12) | setp_fields(c, s) | field(b, 20, 8) | field(a, 8, 8));
}
constexpr uint64_t isetp_i(cmp c, unsigned a, int32_t v, setp_args s = {})
{
    return unguarded(opcode(0x3660, 12) | setp_fields(c, s) | imm20(v) | field(a, 8, 8));
}

// ---- guest memory ----

enum gsize : unsigned { G_U8 = 0, G_S8, G_U16, G_S16, G_32, G_64, G_128 };
// LDG/STG: data register bits 0-7, address register bits 8-15, signed 24-bit
// offset bits 20-43, 64-bit address bit 45, size bits 48-50.
constexpr uint64_t gmem_form(uint32_t op, unsigned d, unsigned a, int32_t off, gsize s, bool wide)
{
    return unguarded(opcode(op, 13) | field(s, 48, 3) | field(wide, 45, 1) | field((uint32_t)off, 20, 24) |
                     field(a, 8, 8) | field(d, 0, 8));
}
constexpr uint64_t ldg(unsigned d, unsigned a, int32_t off, gsize s = G_32, bool wide = false)
{
    return gmem_form(0xEED0, d, a, off, s, wide);
}
constexpr uint64_t stg(unsigned d, unsigned a, int32_t off, gsize s = G_32, bool wide = false)
{
    return gmem_form(0xEED8, d, a, off, s, wide);
}

// ---- the register forms of the three-operand families ----

// Destination bits 0-7, A bits 8-15, B bits 20-27, C bits 39-46, plus the
// family's own fields.
constexpr uint64_t rrr(uint32_t op, int nbits, unsigned d, unsigned a, unsigned b, unsigned c, uint64_t fields = 0)
{
    return unguarded(opcode(op, nbits) | fields | field(c, 39, 8) | field(b, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}
// Float register forms: FADD (A abs 46, neg 48; B abs 49, neg 45; saturate
// 50), FMUL (B neg 48), FFMA (B neg 48, C neg 49), FMNMX (predicate 39-42),
// FSETP (compare 48-51; A abs 7, neg 43; B abs 44, neg 6), FCMP (compare of
// C with zero), FSWZADD (swizzle 28-35).
constexpr uint64_t fadd_r(unsigned d, unsigned a, unsigned b, uint64_t mods = 0)
{
    return rrr(0x5C58, 13, d, a, b, 0, mods);
}
constexpr uint64_t fmul_r(unsigned d, unsigned a, unsigned b, uint64_t mods = 0)
{
    return rrr(0x5C68, 13, d, a, b, 0, mods);
}
constexpr uint64_t ffma_r(unsigned d, unsigned a, unsigned b, unsigned c, uint64_t mods = 0)
{
    return rrr(0x5980, 9, d, a, b, c, mods);
}
constexpr uint64_t fmnmx_r(unsigned d, unsigned a, unsigned b, unsigned pred, bool neg = false)
{
    return rrr(0x5C60, 13, d, a, b, 0, field(pred, 39, 3) | field(neg, 42, 1));
}
constexpr uint64_t fsetp_r(unsigned code, unsigned a, unsigned b, unsigned p0, unsigned p1 = PT)
{
    return (rrr(0x5BB0, 12, 0, a, b, 0, field(code, 48, 4) | field(PT, 39, 3)) & ~field(0xFF, 0, 8)) |
           field(p0, 3, 3) | field(p1, 0, 3);
}
constexpr uint64_t fcmp_r(unsigned d, unsigned a, unsigned b, unsigned c, unsigned code)
{
    return rrr(0x5BA0, 12, d, a, b, c, field(code, 48, 4));
}
constexpr uint64_t fswzadd_r(unsigned d, unsigned a, unsigned b, uint8_t swz)
{
    return rrr(0x50F8, 13, d, a, b, 0, field(swz, 28, 8));
}

// IADD3: negate A 51, B 50, C 49; carry in 48, out 47.
constexpr uint64_t iadd3_r(unsigned d, unsigned a, unsigned b, unsigned c, uint64_t fields = 0)
{
    return rrr(0x5CC0, 12, d, a, b, c, fields);
}
// XMAD: A high 53, A signed 48, B signed 49, carry out 47, B high 35,
// product shift 36, merge 37, carry in 38, mode 50-52.
struct xmad_mods {
    bool a_hi = false, b_hi = false, a_signed = false, b_signed = false, psl = false, merge = false, cin = false,
         cout = false;
    unsigned mode = 0;
};
constexpr uint64_t xmad_r(unsigned d, unsigned a, unsigned b, unsigned c, xmad_mods m = {})
{
    return rrr(0x5B00, 10, d, a, b, c,
               field(m.a_hi, 53, 1) | field(m.a_signed, 48, 1) | field(m.b_signed, 49, 1) | field(m.cout, 47, 1) |
                   field(m.b_hi, 35, 1) | field(m.psl, 36, 1) | field(m.merge, 37, 1) | field(m.cin, 38, 1) |
                   field(m.mode, 50, 3));
}
constexpr uint64_t lop3_r(unsigned d, unsigned a, unsigned b, unsigned c, uint8_t table)
{
    return rrr(0x5BE0, 13, d, a, b, c, field(table, 28, 8));
}
constexpr uint64_t shl_r(unsigned d, unsigned a, unsigned b, bool wrap = false)
{
    return rrr(0x5C48, 13, d, a, b, 0, field(wrap, 39, 1));
}
constexpr uint64_t shr_r(unsigned d, unsigned a, unsigned b, bool is_signed = false)
{
    return rrr(0x5C28, 13, d, a, b, 0, field(is_signed, 48, 1));
}
constexpr uint64_t shf_r(unsigned d, unsigned lo, unsigned shift, unsigned hi, bool right)
{
    return rrr(right ? 0x5CF8 : 0x5BF8, 13, d, lo, shift, hi);
}
// F2I from a 32-bit float: rounding 39-40, destination 16 bits (format 1 at
// 8-9) or 32 (2), signed destination bit 12.
constexpr uint64_t f2i_r(unsigned d, unsigned b, unsigned round, bool is_signed, bool h16 = false)
{
    return unguarded(opcode(0x5CB0, 13) | field(round, 39, 2) | field(2, 10, 2) | field(h16 ? 1 : 2, 8, 2) |
                     field(is_signed, 12, 1) | field(b, 20, 8) | field(d, 0, 8));
}
// F2F, I2F, I2I register forms: source format 10-11, destination 8-9,
// signed destination 12 and source 13, selector 41-42, and the family's
// flags (abs 49, neg 45, saturate 50, rounding 39-40 with bit 42 for F2F).
constexpr uint64_t conv_r(uint32_t op, unsigned d, unsigned b, unsigned src_fmt, unsigned dst_fmt, bool src_signed,
                          bool dst_signed, unsigned sel = 0, uint64_t flags = 0)
{
    return unguarded(opcode(op, 13) | flags | field(sel, 41, 2) | field(src_signed, 13, 1) | field(dst_signed, 12, 1) |
                     field(src_fmt, 10, 2) | field(dst_fmt, 8, 2) | field(b, 20, 8) | field(d, 0, 8));
}

// Half pairs, register forms: A swizzle 47-48, B swizzle 28-29, B abs 30,
// B neg 31 (HFMA2: C neg 30), saturate 32, merge 49-50, A neg 43, A abs 44
// (HADD2), C swizzle 35-36 (HFMA2).
struct half_mods {
    unsigned a_swz = 0, b_swz = 0, c_swz = 0, merge = 0;
    bool a_neg = false, a_abs = false, b_neg = false, b_abs = false, c_neg = false, sat = false;
};
constexpr uint64_t half_fields(half_mods m)
{
    return field(m.a_swz, 47, 2) | field(m.b_swz, 28, 2) | field(m.merge, 49, 2) | field(m.sat, 32, 1) |
           field(m.b_neg, 31, 1);
}
constexpr uint64_t hadd2_r(unsigned d, unsigned a, unsigned b, half_mods m = {})
{
    return rrr(0x5D10, 13, d, a, b, 0,
               half_fields(m) | field(m.a_neg, 43, 1) | field(m.a_abs, 44, 1) | field(m.b_abs, 30, 1));
}
constexpr uint64_t hmul2_r(unsigned d, unsigned a, unsigned b, half_mods m = {})
{
    return rrr(0x5D08, 13, d, a, b, 0, half_fields(m) | field(m.b_abs, 30, 1) | field(m.a_abs, 44, 1));
}
constexpr uint64_t hfma2_r(unsigned d, unsigned a, unsigned b, unsigned c, half_mods m = {})
{
    return rrr(0x5D00, 13, d, a, b, c, half_fields(m) | field(m.c_neg, 30, 1) | field(m.c_swz, 35, 2));
}

// ---- local memory, atomics, shuffles, special registers ----

// LDL / STL: signed 24-bit offset 20-43 plus register A, size 48-50.
constexpr uint64_t ldl(unsigned d, unsigned a, int32_t off, gsize s = G_32)
{
    return unguarded(opcode(0xEF40, 13) | field(s, 48, 3) | field((uint32_t)off, 20, 24) | field(a, 8, 8) |
                     field(d, 0, 8));
}
constexpr uint64_t stl(unsigned d, unsigned a, int32_t off, gsize s = G_32)
{
    return unguarded(opcode(0xEF50, 13) | field(s, 48, 3) | field((uint32_t)off, 20, 24) | field(a, 8, 8) |
                     field(d, 0, 8));
}
// ATOM: operation 52-55, type 49-51, 64-bit address 48, signed 20-bit
// offset 28-47, value register 20-27.
constexpr uint64_t atom(unsigned d, unsigned a, int32_t off, unsigned value, unsigned op, unsigned type = 0,
                        bool wide = false)
{
    return unguarded(opcode(0xED00, 8) | field(op, 52, 4) | field(type, 49, 3) | field(wide, 48, 1) |
                     field((uint32_t)off, 28, 20) | field(value, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}
// SHFL with an immediate lane (bit 28): mode 30-31 (0 index, 1 up, 2 down,
// 3 xor).
constexpr uint64_t shfl_i(unsigned d, unsigned a, unsigned lane, unsigned mode)
{
    return unguarded(opcode(0xEF10, 13) | field(7, 48, 3) | field(mode, 30, 2) | field(1, 28, 1) |
                     field(lane, 20, 5) | field(a, 8, 8) | field(d, 0, 8));
}
// S2R: special register number 20-27 (33 to 35 the thread id).
constexpr uint64_t s2r(unsigned d, unsigned sr)
{
    return unguarded(opcode(0xF0C8, 13) | field(sr, 20, 8) | field(d, 0, 8));
}

// ---- attributes ----

// IPA: attribute address 28-37, mode 54-55 (0 pass, 1 multiply, 2 flat),
// multiplier register 20-27, saturate 51.
constexpr uint64_t ipa(unsigned d, unsigned attr, unsigned mode, unsigned mul = RZ, bool sat = false)
{
    return unguarded(opcode(0xE000, 8) | field(mode, 54, 2) | field(sat, 51, 1) | field(attr, 28, 10) |
                     field(mul, 20, 8) | field(RZ, 8, 8) | field(d, 0, 8));
}
// ALD / AST: component count - 1 at 47-48, attribute address 20-29; ALD's
// vertex register (geometry) at 39-46.
constexpr uint64_t ald(unsigned d, unsigned attr, unsigned count, unsigned vreg = RZ)
{
    return unguarded(opcode(0xEFD8, 13) | field(count - 1, 47, 2) | field(vreg, 39, 8) | field(attr, 20, 10) |
                     field(RZ, 8, 8) | field(d, 0, 8));
}
constexpr uint64_t ast(unsigned r, unsigned attr, unsigned count)
{
    return unguarded(opcode(0xEFF0, 13) | field(count - 1, 47, 2) | field(attr, 20, 10) | field(RZ, 8, 8) |
                     field(r, 0, 8));
}
// OUT: emit bit 39, cut bit 40.
constexpr uint64_t out_(bool emit, bool cut)
{
    return unguarded(opcode(0xFBE0, 13) | field(emit, 39, 1) | field(cut, 40, 1) | field(RZ, 0, 8));
}

// ---- textures and surfaces (handle index at bits 36-48) ----

// TEX: dimension 29-30 (0 1D, 1 2D, 2 3D, 3 cube), array 28, depth compare
// 50, offset 54, level mode 55-57, write mask 31-34.
struct tex_args {
    unsigned dim = 1;
    bool array = false, dc = false, aoffi = false;
    unsigned lod = 0;
    unsigned mask = 0xF;
};
constexpr uint64_t tex(unsigned d, unsigned a, unsigned b, unsigned handle, tex_args t = {})
{
    return unguarded(opcode(0xC038, 16) | field(t.lod, 55, 3) | field(t.aoffi, 54, 1) | field(t.dc, 50, 1) |
                     field(handle, 36, 13) | field(t.mask, 31, 4) | field(t.dim, 29, 2) | field(t.array, 28, 1) |
                     field(b, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}
// TEXS (tlds = false) and TLDS: kind 53-56, mask selector 50-52, second
// destination 28-35, bit 59 set for 32-bit results.
constexpr uint64_t texs(bool tlds, unsigned kind, unsigned d, unsigned d2, unsigned a, unsigned b, unsigned handle,
                        unsigned sel = 0, bool full = true)
{
    return unguarded(opcode(tlds ? 0xD200 : 0xD000, 7) | field(full, 59, 1) | field(kind, 53, 4) | field(sel, 50, 3) |
                     field(handle, 36, 13) | field(d2, 28, 8) | field(b, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}
// TLD4: 2D only; offset mode 54-55, depth compare 50, component 56-57.
constexpr uint64_t tld4(unsigned d, unsigned a, unsigned b, unsigned handle, unsigned comp, unsigned offset_mode = 0,
                        bool dc = false, unsigned dim = 1, unsigned mask = 0xF)
{
    return unguarded(opcode(0xC838, 16) | field(comp, 56, 2) | field(offset_mode, 54, 2) | field(dc, 50, 1) |
                     field(handle, 36, 13) | field(mask, 31, 4) | field(dim, 29, 2) | field(b, 20, 8) |
                     field(a, 8, 8) | field(d, 0, 8));
}
// TLD4S: component 52-53, packed halves 55, second destination 28-35.
constexpr uint64_t tld4s(unsigned d, unsigned d2, unsigned a, unsigned b, unsigned handle, unsigned comp)
{
    return unguarded(opcode(0xDF00, 10) | field(comp, 52, 2) | field(handle, 36, 13) | field(d2, 28, 8) |
                     field(b, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}
// TXQ: query type 22-27 (1 the size), level register A, write mask 31-34.
constexpr uint64_t txq(unsigned d, unsigned a, unsigned handle, unsigned mask = 0xF, unsigned type = 1)
{
    return unguarded(opcode(0xDF48, 13) | field(handle, 36, 13) | field(mask, 31, 4) | field(type, 22, 6) |
                     field(a, 8, 8) | field(d, 0, 8));
}
// SULD (0), SUST (1), SUATOM (2): image type 33-35 (3 is 2D), component mask
// 20-23 or, with bit 52, a size at 20-22; SUATOM operation 29-32, type
// 51-53, value register 20-27.
constexpr uint64_t surface(unsigned which, unsigned d, unsigned a, unsigned handle, unsigned mask_or_value,
                           bool sized = false, unsigned op = 0, unsigned type = 0)
{
    return unguarded(opcode(which == 0 ? 0xEB00 : which == 1 ? 0xEB20 : 0xEA00, which == 2 ? 10 : 11) |
                     field(sized, 52, 1) | field(type, 51, 3) | field(handle, 36, 13) | field(3, 33, 3) |
                     field(op, 29, 4) | field(mask_or_value, 20, 8) | field(a, 8, 8) | field(d, 0, 8));
}

// A scheduling word (never translated).
constexpr uint64_t kSched = 0x001F8400FC2007E0ull;

// ---- program builder ----

// Builds the word stream: index 0, 4, 8 ... are scheduling words, added
// automatically. Labels are word indexes; branches are patched when bound.
class program {
public:
    program() { words_.push_back(kSched); }

    // Index the next instruction will get.
    uint32_t next() const { return (uint32_t)((words_.size() & 3u) == 0 ? words_.size() + 1 : words_.size()); }
    uint32_t add(uint64_t insn)
    {
        if ((words_.size() & 3u) == 0) words_.push_back(kSched);
        words_.push_back(insn);
        return (uint32_t)words_.size() - 1;
    }
    // Adds a branch-like instruction whose offset points at word `target`.
    uint32_t add_to(uint64_t insn, uint32_t target)
    {
        uint32_t at = add(insn);
        set_target(at, target);
        return at;
    }
    // Forward reference: returns the index of the instruction to patch.
    uint32_t add_forward(uint64_t insn) { return add(insn); }
    void set_target(uint32_t at, uint32_t target)
    {
        int32_t off = (int32_t)(8 * target) - (int32_t)(8 * at + 8);
        words_[at] = (words_[at] & ~field(0xFFFFFF, 20, 24)) | field((uint32_t)off, 20, 24);
    }
    // Ends the program with a branch to itself (the length scan stops there).
    void finish() { add(bra(-8)); }
    // Pads with NOPs up to (not including) word index `index`.
    void pad_to(uint32_t index)
    {
        while (next() < index) add(nop());
    }

    const std::vector<uint64_t> &words() const { return words_; }
    std::vector<uint64_t> &words() { return words_; }

    // Compute code: the words alone.
    std::vector<uint8_t> compute_code() const
    {
        std::vector<uint8_t> out(words_.size() * 8);
        memcpy(out.data(), words_.data(), out.size());
        return out;
    }
    // Graphics code: the 128-byte block (magic, program header) then the words.
    std::vector<uint8_t> graphics_code(const uint8_t header[128]) const
    {
        std::vector<uint8_t> out(128 + words_.size() * 8);
        memcpy(out.data(), header, 128);
        memcpy(out.data() + 128, words_.data(), words_.size() * 8);
        return out;
    }

private:
    std::vector<uint64_t> words_;
};

// The 128-byte block before graphics code.
struct header {
    uint8_t bytes[128] = {};
    header()
    {
        uint32_t magic = 0x12345678u;
        memcpy(bytes, &magic, 4);
    }
    // Fragment: render-target component mask (4 bits per target) and depth.
    header &fragment(uint32_t rt_mask, bool depth = false)
    {
        memcpy(bytes + 120, &rt_mask, 4);
        uint32_t w = depth ? 2u : 0u;
        memcpy(bytes + 124, &w, 4);
        return *this;
    }
    // Geometry: output topology (1 points, 6 line strip, 7 triangle strip)
    // and maximum vertex count.
    header &geometry(uint8_t topology, uint32_t max_vertices)
    {
        bytes[63] = topology;
        memcpy(bytes + 64, &max_vertices, 4);
        return *this;
    }
};

}  // namespace shader_harness
