#pragma once
// Internal interface of the Maxwell translator: the per-call state, the text
// buffer, the encoding helpers shared by the instruction emitters and the
// entry points of the emitters and back ends.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "runtime/nvn/maxwell/maxwell.h"

// ---- growable text ----

struct maxwell_text {
    char *buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;   // an allocation failed; the text is incomplete
};

// Appends formatted text; the capacity doubles past what is needed.
void text_append(maxwell_text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void text_append_v(maxwell_text *t, const char *fmt, va_list ap);
void text_append_raw(maxwell_text *t, const char *s, size_t n);
void text_append_str(maxwell_text *t, const char *s);
// Hands the buffer to the caller (NUL-terminated; never null unless failed).
char *text_release(maxwell_text *t);
void text_free(maxwell_text *t);

// printf into a std::string (operand and expression pieces).
std::string mx_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- process-wide switches, read once ----

struct maxwell_switches {
    bool xlat_stats;      // TAVO_XLAT_STATS (presence)
    bool save_msl;        // TOLVENAR_SAVE_MSL (presence)
    bool static_stacks;   // TAVO_STATIC_STACKS (number, default on)
    bool no_discard;      // TOLVENAR_NO_DISCARD (presence)
    bool early_fs;        // TAVO_EARLY_FS (number, default 1)
    bool d16_ref;         // TAVO_D16_REF (first character, on unless "0...")
    bool rsc_pixel;       // TAVO_RSC_PIXEL (first character, on when "1...")
    bool scaled_gather;   // TAVO_SCALED_GATHER (number, default on)
};
const maxwell_switches *maxwell_switches_get();
// Reads the environment again (tests change the switches within one process).
void maxwell_switches_reload();

// ---- translation state ----

struct maxwell_state {
    int32_t stage = 0;
    const maxwell_options *opt = nullptr;
    maxwell_result *res = nullptr;
    maxwell_text body;
    uint8_t reg_used[256] = {};
    uint8_t pred_used[7] = {};
    uint8_t cc_used = 0;
    uint8_t lmem_used = 0;
    uint8_t lane_used = 0;
    uint8_t rscale_used = 0;
    uint8_t scaled_gather_used = 0;
    uint32_t flat_mask = 0;
    uint32_t rt_mask = 0;
    uint8_t depth_written = 0;
    uint8_t handle_slot[8192] = {};          // texture handle index -> slot + 1
    uint8_t tex_provisional[MAXWELL_MAX_TEXTURES] = {};
    uint8_t error = 0;
    uint8_t branchy = 0;
    int32_t interp_mode = -1;
    int32_t interp_mul_reg = 255;
    uint8_t glsl = 0;
    uint8_t gmem_written = 0;
    uint32_t cbuf_rows[MAXWELL_CBUF_COUNT] = {};   // highest static row + 1
    uint32_t gs_topology = 0;
    uint32_t gs_max_vertices = 0;
    uint32_t gs_vertex_reg = 255;
    uint8_t side_effects = 0;
    uint32_t *static_targets = nullptr;       // per word, 0 = none
    // Driver bookkeeping.
    const uint64_t *words = nullptr;          // host copy of the counted words
    uint32_t length = 0;                      // words visited by the loop
    uint64_t code_addr = 0;
};

// Records the first error of the translation; later ones are ignored.
void maxwell_error(maxwell_state *st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Translates one instruction word (predicate guard included).
void maxwell_emit(maxwell_state *st, uint64_t word, uint32_t pc);

// Control flow; false when the word is not its own.
bool maxwell_emit_control(maxwell_state *st, uint64_t word, uint32_t pc);

// ---- the decode table of the other families ----

// Operand form of a row: which field holds operand B (and C).
enum mx_form : uint8_t {
    MX_REG,    // B register bits 20-27, C register bits 39-46
    MX_CBUF,   // B constant buffer, C register bits 39-46
    MX_IMM,    // B 20-bit immediate (sign bit 56), C register bits 39-46
    MX_RC,     // B register bits 39-46, C constant buffer
    MX_I32,    // 32-bit immediate at bits 20-51
    MX_NONE,   // the family decodes its own fields
};
struct mx_row;
typedef void (*mx_emitter)(maxwell_state *st, uint64_t w, uint32_t pc, const mx_row &row);
// One opcode pattern: the word belongs to the row when its top 16 bits
// masked by `mask` equal `value`. `kind` tells emitters that serve several
// instructions which one this is.
struct mx_row {
    uint16_t mask;
    uint16_t value;
    mx_form form;
    uint8_t kind;
    mx_emitter emit;
    const char *name;
};
// Each family file lists its rows; the decoder gathers them once.
struct mx_rows {
    const mx_row *rows;
    size_t count;
};
mx_rows maxwell_rows_float();
mx_rows maxwell_rows_int();
mx_rows maxwell_rows_convert();
mx_rows maxwell_rows_predicate();
mx_rows maxwell_rows_half();
mx_rows maxwell_rows_memory();
mx_rows maxwell_rows_attr();
mx_rows maxwell_rows_texture();
mx_rows maxwell_rows_surface();
// The row that claims a word, or null.
const mx_row *maxwell_decode(uint64_t word);
// Rows of the notation op:nbits (top nbits of op) and of the immediate forms,
// where bit 56 carries the immediate's sign and is not part of the opcode.
constexpr uint16_t mx_mask_bits(int nbits) { return (uint16_t)(0xFFFFu << (16 - nbits)); }
#define MX_ROW(op, nbits, form, kind, fn, name) \
    mx_row { mx_mask_bits(nbits), (uint16_t)((op) & mx_mask_bits(nbits)), form, kind, fn, name }
#define MX_ROW_IMM(op, nbits, kind, fn, name)                                                   \
    mx_row { (uint16_t)(mx_mask_bits(nbits) & ~0x100u), (uint16_t)((op) & mx_mask_bits(nbits) & ~0x100u), \
             MX_IMM, kind, fn, name }
// The register form op, its constant-buffer twin (top nibble 4 in place of 5)
// and the immediate form.
#define MX_ROWS_RCI(reg, imm, nbits, kind, fn, name)                             \
    MX_ROW(reg, nbits, MX_REG, kind, fn, name), MX_ROW((reg) - 0x1000u, nbits, MX_CBUF, kind, fn, name), \
        MX_ROW_IMM(imm, nbits, kind, fn, name)

// Shared decisions of both back ends.
bool maxwell_probe_active(const maxwell_state *st);   // fragment debug probe on this code
bool maxwell_tint_applies(const maxwell_state *st);
// Type of render target t or vertex attribute n: 0 float, 1 int, 2 uint.
int maxwell_target_type(const maxwell_state *st, int t);
int maxwell_attr_type(const maxwell_state *st, int n);

// Back ends: wrap the body, complete the result (text null on error).
void maxwell_glsl_finish(maxwell_state *st);
void maxwell_msl_finish(maxwell_state *st);
// The token rewrite of the neutral body into GLSL; false on error.
bool maxwell_glsl_rewrite(maxwell_state *st, const char *body, size_t len, maxwell_text *out);

// ---- static stack resolution ----

enum static_stack_status {
    STATIC_STACK_RESOLVED = 0,
    STATIC_STACK_UNRESOLVED = 1,   // paths disagree or a jump cannot be followed
    STATIC_STACK_OVERFLOW = 2,     // some path pushes more than 16 entries
};
struct static_stack_report {
    int status;
    uint32_t word;      // overflow: the pushing word
    int stack;          // overflow: 0 SSY, 1 PBK, 2 PCNT
};
// Per-word jump targets for SYNC, BRK and CONT, or null when the stacks are
// not the same on every path or the switch is off. Free with free().
uint32_t *static_stack_resolve(const uint64_t *words, uint32_t count);
// The analysis itself, regardless of the switch; table_out may be null.
static_stack_report static_stack_analyze(const uint64_t *words, uint32_t count,
                                         uint32_t **table_out);

// ---- encoding helpers ----

#define MX_RZ 255u
#define MX_PT 7u

static inline uint32_t mx_bits(uint64_t w, int lo, int n)
{
    return (uint32_t)((w >> lo) & ((n >= 64) ? ~0ull : ((1ull << n) - 1ull)));
}
static inline bool mx_bit(uint64_t w, int b) { return ((w >> b) & 1u) != 0; }
// True when the top nbits of w equal the top nbits of op << 48.
static inline bool mx_op(uint64_t w, uint32_t op, int nbits)
{
    return (w >> (64 - nbits)) == (((uint64_t)op << 48) >> (64 - nbits));
}
// Immediate forms: bit 56 carries the immediate's sign, not the opcode.
static inline bool mx_op_imm(uint64_t w, uint32_t op, int nbits)
{
    return mx_op(w & ~(1ull << 56), op, nbits);
}
static inline uint32_t mx_top16(uint64_t w) { return (uint32_t)(w >> 48); }
static inline int32_t mx_sext(uint32_t v, int bits)
{
    return (int32_t)(v << (32 - bits)) >> (32 - bits);
}
// Branch target byte address of the word at index i (24-bit offset at 20).
static inline uint32_t mx_branch_target(uint64_t w, uint32_t i)
{
    uint32_t t = 8u * i + 8u + (uint32_t)mx_sext(mx_bits(w, 20, 24), 24);
    if ((t & 0x18u) == 0u) t += 8u;
    return t;
}

// Control-flow opcodes.
static inline bool mx_is_bra(uint64_t w) { return mx_op(w, 0xE240, 12); }
static inline bool mx_is_brx(uint64_t w) { return mx_op(w, 0xE250, 12); }
static inline bool mx_is_e270(uint64_t w) { return mx_op(w, 0xE270, 12); }
static inline bool mx_is_ssy(uint64_t w) { return mx_op(w, 0xE290, 12); }
static inline bool mx_is_pbk(uint64_t w) { return mx_op(w, 0xE2A0, 12); }
static inline bool mx_is_pcnt(uint64_t w) { return mx_op(w, 0xE2B0, 12); }
static inline bool mx_is_exit(uint64_t w) { return mx_op(w, 0xE300, 12); }
static inline bool mx_is_kil(uint64_t w) { return mx_op(w, 0xE330, 12); }
static inline bool mx_is_brk(uint64_t w) { return mx_op(w, 0xE340, 12); }
static inline bool mx_is_cont(uint64_t w) { return mx_op(w, 0xE350, 12); }
static inline bool mx_is_sync(uint64_t w) { return mx_op(w, 0xF0F8, 13); }
static inline bool mx_is_bar(uint64_t w) { return mx_op(w, 0xF0A8, 13); }
static inline bool mx_in_cf_range(uint64_t w)
{
    uint32_t top = mx_top16(w);
    return top >= 0xE200u && top <= 0xE3FFu;
}
// The constant-buffer forms of BRA, SSY, PBK and PCNT set bit 5.
static inline bool mx_cbuf_form(uint64_t w) { return mx_bit(w, 5); }
static inline uint32_t mx_pred(uint64_t w) { return mx_bits(w, 16, 3); }
static inline bool mx_pred_neg(uint64_t w) { return mx_bit(w, 19); }
// SSY, PBK, PCNT and 0xE270:12 are never guarded.
static inline bool mx_never_guarded(uint64_t w)
{
    return mx_is_ssy(w) || mx_is_pbk(w) || mx_is_pcnt(w) || mx_is_e270(w);
}

// ---- operand text (they mark what they use) ----

// Source register: "0u" for RZ, else "r%d".
// Register k of a group of consecutive registers from `first` (64- and
// 128-bit loads and stores, multi-word loads): a group that starts at RZ is
// RZ throughout, read as zeros and written nowhere.
inline uint32_t mx_group_reg(uint32_t first, uint32_t k) { return first == MX_RZ ? MX_RZ : first + k; }
std::string mx_src(maxwell_state *st, uint32_t reg);
// Marks a destination register written; false for RZ (no text).
bool mx_dst(maxwell_state *st, uint32_t reg);
// "    r%d = %s;\n" unless the destination is RZ.
void mx_assign(maxwell_state *st, uint32_t reg, const std::string &expr);
// Predicate operand: "true", "false" or "%sp%d".
std::string mx_pred_text(maxwell_state *st, uint32_t pred, bool neg);
void mx_mark_pred(maxwell_state *st, uint32_t pred);
// Records a static read of constant buffer buf at byte offset off.
void mx_cbuf_access(maxwell_state *st, uint32_t buf, uint32_t off);
// "cb%d[%lld][%lld]" for the word at byte offset off of buffer buf.
std::string mx_cbuf_word(maxwell_state *st, uint32_t buf, uint32_t off);
// Operand B by form: integer immediates sign-extended, float immediates the
// top 20 bits of a float.
std::string mx_b(maxwell_state *st, uint64_t w, mx_form form, bool float_imm);
// Operand C by form (the constant buffer in the RC form).
std::string mx_c(maxwell_state *st, uint64_t w, mx_form form);
// The constant-buffer operand at bits 34-38 / 20-33.
std::string mx_cbuf_operand(maxwell_state *st, uint64_t w);
// The float modifiers: "abs(%s)", "(-%s)" or "(-abs(%s))".
std::string mx_modifiers(const std::string &f, bool abs, bool neg);
// A 32-bit word as a float operand with its modifiers.
std::string mx_fop(const std::string &u32, bool abs, bool neg);
// A float result stored into a register word.
std::string mx_fres(const std::string &f, bool sat);
// Comparison codes of two operands (float: 4 bits, integer: 3 bits).
std::string mx_fcmp(uint32_t code, const std::string &a, const std::string &b);
std::string mx_icmp(uint32_t code, bool is_signed, const std::string &a, const std::string &b);
// Predicate combination op (2 bits; the undefined 3 combines as AND).
const char *mx_combine(uint32_t op);
// "    { bool cmp = ...; bool pp = ...;" and the two destination predicates
// at bits 3-5 and 0-2, combined with the predicate at bits 39-42.
void mx_setp_block(maxwell_state *st, uint64_t w, const char *var, const std::string &value);
// Marks the condition code used.
static inline void mx_use_cc(maxwell_state *st) { st->cc_used = 1; }
// Prints at most `limit` times per process (the count lives in *counter).
void mx_warn_limited(int *counter, int limit, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The unknown-instruction error.
void mx_unknown(maxwell_state *st, uint64_t w, uint32_t pc);
