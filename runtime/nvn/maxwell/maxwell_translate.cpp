// Translator driver: input layout, program length, branch marks, the
// instruction loop and the result record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "runtime/nvn/maxwell/maxwell_internal.h"

extern "C" {
// Guest-memory window used by the load and store emitter: each emitted access subtracts
// maxwell_gmem_base and tests against maxwell_gmem_size. Both are read when each access is
// emitted, so they must be set before translation.
uint64_t maxwell_gmem_base = 0;
uint64_t maxwell_gmem_size = 0;
uint8_t g_wide_box_possible = 1;
// maxwell_dbg_code, maxwell_dbg_pc and maxwell_dbg_reg drive the probe. A fragment shader whose
// code address equals maxwell_dbg_code gets a dbgv write of register maxwell_dbg_reg after the
// word at byte offset maxwell_dbg_pc. A code of 0 turns it off.
uint64_t maxwell_dbg_code = 0;
int32_t maxwell_dbg_pc = 0;
int32_t maxwell_dbg_reg = 0;
uint64_t maxwell_dbg_vs = 0;
}

// ---- switches ----

static maxwell_switches g_switches;
// The environment is read on the first maxwell_switches_get, and later only by an explicit
// maxwell_switches_reload.
static bool g_switches_loaded = false;

static bool env_present(const char *name) { return getenv(name) != nullptr; }

// A number read as a decimal integer; absent gives def, anything that is not
// a number reads as 0.
static long env_number(const char *name, long def)
{
    const char *v = getenv(name);
    if (!v) return def;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    // Trailing text is ignored, so "12abc" reads as 12, while "" or "abc" give 0 rather than def.
    if (end == v) return 0;
    return n;
}

void maxwell_switches_reload()
{
    // Presence-only switches turn on for any value, even "0".
    g_switches.xlat_stats = env_present("TAVO_XLAT_STATS");
    g_switches.save_msl = env_present("TOLVENAR_SAVE_MSL");
    // Numeric switches default to on when absent and go off for "0" or any non-number. early_fs
    // also goes off for negative values.
    g_switches.static_stacks = env_number("TAVO_STATIC_STACKS", 1) != 0;
    g_switches.no_discard = env_present("TOLVENAR_NO_DISCARD");
    g_switches.early_fs = env_number("TAVO_EARLY_FS", 1) >= 1;
    const char *d16 = getenv("TAVO_D16_REF");
    // On unless the value starts with '0', so "no" or "" still leave it on.
    g_switches.d16_ref = !(d16 && d16[0] == '0');
    const char *rsc = getenv("TAVO_RSC_PIXEL");
    // On only when the value starts with '1', so "10" also turns it on.
    g_switches.rsc_pixel = rsc && rsc[0] == '1';
    g_switches.scaled_gather = env_number("TAVO_SCALED_GATHER", 1) != 0;
    g_switches_loaded = true;
}

const maxwell_switches *maxwell_switches_get()
{
    if (!g_switches_loaded) maxwell_switches_reload();
    return &g_switches;
}

// ---- errors ----

void maxwell_error(maxwell_state *st, const char *fmt, ...)
{
    // Only the first error is kept, so the message names the earliest failure. vsnprintf truncates
    // it to the size of res->error, and the instruction loop stops once st->error is set.
    if (st->error) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(st->res->error, sizeof st->res->error, fmt, ap);
    va_end(ap);
    st->error = 1;
}

// ---- decisions shared by the back ends ----

bool maxwell_probe_active(const maxwell_state *st)
{
    return st->stage == MAXWELL_STAGE_FRAGMENT && maxwell_dbg_code != 0 && maxwell_dbg_code == st->code_addr;
}

// Option bytes 1 and 2 are kept as they are; every other value reads as 0.
static int type_code(uint8_t v) { return v == 1 ? 1 : v == 2 ? 2 : 0; }

int maxwell_target_type(const maxwell_state *st, int t)
{
    // Missing options or an index outside 0..7 gives type 0. The attribute variant below uses
    // 0..31.
    return st->opt && t >= 0 && t < 8 ? type_code(st->opt->target_types[t]) : 0;
}

int maxwell_attr_type(const maxwell_state *st, int n)
{
    return st->opt && n >= 0 && n < 32 ? type_code(st->opt->attr_types[n]) : 0;
}

bool maxwell_tint_applies(const maxwell_state *st)
{
    // Needs all three of render targets 0 to 2 enabled: rt_mask 0xF passes, while 0x5 fails
    // because bit 1 is clear.
    if (st->stage != MAXWELL_STAGE_FRAGMENT || maxwell_probe_active(st)) return false;
    if ((st->rt_mask & 7u) != 7u) return false;
    return maxwell_target_type(st, 0) == 0;
}

// ---- the result ----

// Returned when not even a result record can be allocated; maxwell_free
// recognises it and leaves it alone.
static maxwell_result g_oom_result;

static maxwell_result *oom_result(int32_t stage)
{
    // The record is shared static storage, so it is reset on each use. A second out-of-memory
    // failure overwrites the first caller's stage.
    memset(&g_oom_result, 0, sizeof g_oom_result);
    g_oom_result.stage = stage;
    snprintf(g_oom_result.error, sizeof g_oom_result.error, "out of memory");
    return &g_oom_result;
}

extern "C" void maxwell_free(maxwell_result *result)
{
    // The shared out-of-memory record and null are both ignored. Any other result owns its text
    // and is freed with it.
    if (!result || result == &g_oom_result) return;
    free(result->text);
    free(result);
}

extern "C" void maxwell_disassemble(void) {}

// ---- scan ----

static inline uint64_t load_word(const uint8_t *p)
{
    uint64_t w;
    // memcpy avoids unaligned reads; the word is taken in host byte order.
    memcpy(&w, p, 8);
    return w;
}

static bool is_branch_to_self(uint64_t w)
{
    // 0xFFFFF8 as a 24-bit signed offset is -8. Under the target formula in mark_branches (i + 1 +
    // offset / 8) that gives i + 1 - 1 = i, the branch's own word.
    return mx_is_bra(w) && mx_bits(w, 20, 24) == 0xFFFFF8u;
}

// Number of words the loop visits (scheduling words included).
static uint32_t scan_length(const uint8_t *start, uint32_t count)
{
    // Words at indices 0, 4, 8 and so on are scheduling words and are never tested, though length
    // still covers them. The scan stops at a branch-to-self after at least one instruction, or at
    // a zero word from index 5 on. For example, nonzero words 1 to 3 and a zero word 5 give a
    // length of 4. The terminating word itself is excluded.
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; i++) {
        if ((i & 3u) == 0) continue;
        uint64_t w = load_word(start + 8ull * i);
        if (is_branch_to_self(w) && length > 0) break;
        if (w == 0 && i >= 5) break;
        length = i + 1;
    }
    return length;
}

static bool is_pushing_or_branch(uint64_t w)
{
    // Constant-buffer forms are left out because their target is not an immediate offset.
    return (mx_is_bra(w) || mx_is_ssy(w) || mx_is_pbk(w) || mx_is_pcnt(w)) && !mx_cbuf_form(w);
}

static void mark_branches(maxwell_state *st, uint8_t *marks)
{
    uint32_t n = st->length;
    // Word 1 is the first instruction after the leading scheduling word, so it always gets a case
    // label as the entry point.
    if (n > 1) marks[1] = 1;
    for (uint32_t i = 0; i < n; i++) {
        if ((i & 3u) == 0) continue;
        uint64_t w = st->words[i];
        if (is_pushing_or_branch(w)) {
            // The offset counts from the next word: word 3 with offset 0x10 targets 3 + 1 + 2 = 6.
            // A target landing on a scheduling word moves to the next word, so word 7 with offset
            // 0 gives 8, which becomes 9. Targets outside the program are dropped.
            int64_t t = (int64_t)i + 1 + mx_sext(mx_bits(w, 20, 24), 24) / 8;
            if (t >= 0 && (t & 3) == 0) t++;
            if (t >= 0 && t < (int64_t)n) marks[t] = 1;
            st->branchy = 1;
        } else if (mx_is_brx(w)) {
            // An indirect branch can land anywhere, so every word is marked; the loop still skips
            // scheduling words.
            memset(marks, 1, n);
            st->branchy = 1;
        } else if (mx_is_brk(w) || mx_is_cont(w) || mx_is_sync(w)) {
            // These only set branchy; their targets come from the stacks, not from immediates.
            st->branchy = 1;
        }
    }
}

// ---- statistics line ----

static bool is_fmz(uint64_t w)
{
    bool fmul = mx_op(w, 0x5C68, 13) || mx_op(w, 0x4C68, 13) || mx_op_imm(w, 0x3868, 13);
    if (fmul) return mx_bit(w, 45);
    bool ffma = mx_op(w, 0x5980, 9) || mx_op(w, 0x5180, 9) || mx_op(w, 0x4980, 9) ||
                mx_op_imm(w, 0x3280, 9);
    return ffma && mx_bit(w, 54);
}

static void print_stats(const maxwell_state *st, bool resolved)
{
    // Every word, scheduling words included, is mixed in before they are skipped, so the key
    // covers the whole scanned program.
    uint64_t h = 0x14650fb0739d0383ull;
    unsigned ssy = 0, pbk = 0, brx = 0, bar = 0, fmz = 0, shfl = 0;
    for (uint32_t i = 0; i < st->length; i++) {
        uint64_t w = st->words[i];
        h ^= w;
        h *= 0x100000001b3ull;
        if ((i & 3u) == 0) continue;
        if (mx_is_ssy(w) && !mx_cbuf_form(w)) ssy++;
        if (mx_is_pbk(w) && !mx_cbuf_form(w)) pbk++;
        if (mx_is_brx(w)) brx++;
        if (mx_is_bar(w)) bar++;
        if (mx_op(w, 0xEF10, 13)) shfl++;
        if (is_fmz(w)) fmz++;
    }
    fprintf(stderr,
            "[xlat-stats] %016llx stage %d insts %zu branchy %d ssy %d pbk %d brx %d bar %d fmz %d shfl %d "
            "resolved %d\n",
            (unsigned long long)h, st->stage, (size_t)st->length, st->branchy, ssy, pbk, brx, bar, fmz,
            shfl, resolved ? 1 : 0);
}

// ---- entry ----

static void debug_probe(maxwell_state *st, uint32_t pc)
{
    if (st->stage != MAXWELL_STAGE_FRAGMENT || maxwell_dbg_code == 0 ||
        maxwell_dbg_code != st->code_addr || (int64_t)pc != (int64_t)maxwell_dbg_pc)
        return;
    int32_t v = maxwell_dbg_reg;
    // The value packs a register and a component: 5 reads r5 as a float, while 2005 reads half 1
    // (c - 1) of r5. Negative registers such as -5 leave the probe off.
    int32_t r = v % 1000, c = v / 1000;
    // Not a register: the probe stays off.
    if (r < 0 || r >= (int32_t)(sizeof st->reg_used / sizeof st->reg_used[0])) return;
    st->reg_used[r] = 1;
    if (v >= -999 && v <= 999)
        text_append(&st->body, "    dbgv = as_type<float>(r%d);\n", r);
    else if (st->glsl)
        text_append(&st->body, "    dbgv = unpackHalf2x16(r%d)[%d];\n", r, c - 1);
    else
        text_append(&st->body, "    dbgv = float(as_type<half2>(r%d)[%d]);\n", r, c - 1);
}

static maxwell_result *fail_early(maxwell_result *res, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static maxwell_result *fail_early(maxwell_result *res, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(res->error, sizeof res->error, fmt, ap);
    va_end(ap);
    return res;
}

static const char *stack_name(int s) { return s == 0 ? "ssy" : s == 1 ? "pbk" : "pcnt"; }

extern "C" maxwell_result *maxwell_translate(const void *code, uint32_t size, int32_t stage,
                                             const maxwell_options *options)
{
    maxwell_result *res = (maxwell_result *)calloc(1, sizeof *res);
    // If even the record cannot be allocated, the shared static record is returned; maxwell_free
    // ignores it.
    if (!res) return oom_result(stage);
    res->stage = stage;

    if (stage != MAXWELL_STAGE_VERTEX && stage != MAXWELL_STAGE_FRAGMENT &&
        stage != MAXWELL_STAGE_GEOMETRY && stage != MAXWELL_STAGE_COMPUTE)
        return fail_early(res, "stage %d not supported", stage);
    if (!code) return fail_early(res, "no shader code");
    bool graphics = stage != MAXWELL_STAGE_COMPUTE;
    // The header is read by offset; a graphics stage smaller than it would be
    // read past its end.
    if (graphics && size < MAXWELL_HEADER_SIZE)
        return fail_early(res, "shader code of %u bytes has no program header", size);

    // The state is freed on every return path by unique_ptr. Each fail_early return leaves
    // res->text null.
    std::unique_ptr<maxwell_state> holder(new (std::nothrow) maxwell_state());
    if (!holder) return fail_early(res, "out of memory");
    maxwell_state *st = holder.get();
    st->stage = stage;
    st->opt = options;
    st->res = res;
    st->glsl = options && options->glsl ? 1 : 0;
    st->code_addr = (uint64_t)(uintptr_t)code;

    const uint8_t *base = (const uint8_t *)code;
    if (stage == MAXWELL_STAGE_FRAGMENT) {
        uint32_t w120, w124;
        memcpy(&w120, base + 120, 4);
        memcpy(&w124, base + 124, 4);
        st->rt_mask = w120;
        st->depth_written = (w124 >> 1) & 1u;
    } else if (stage == MAXWELL_STAGE_GEOMETRY) {
        uint32_t w64;
        memcpy(&w64, base + 64, 4);
        st->gs_topology = base[63] & 0xFu;
        st->gs_max_vertices = w64 & 0xFFFu;
        // A geometry shader is rejected for Metal only after its header fields have been read.
        if (!st->glsl) return fail_early(res, "geometry shaders: GLSL only");
    }

    const uint8_t *start = graphics ? base + MAXWELL_HEADER_SIZE : base;
    // Compute code has no header. A trailing partial word is dropped, and the count is capped
    // before the scan.
    uint32_t count = graphics ? (size - MAXWELL_HEADER_SIZE) / 8u : size / 8u;
    if (count > MAXWELL_MAX_WORDS) count = MAXWELL_MAX_WORDS;

    st->length = scan_length(start, count);
    std::vector<uint64_t> words;
    std::vector<uint8_t> marks;
    try {
        // vector reports allocation failure by throwing, so it is caught here and turned into an
        // error result.
        words.resize(st->length);
        marks.assign(st->length, 0);
    } catch (const std::bad_alloc &) {
        return fail_early(res, "out of memory");
    }
    if (st->length) memcpy(words.data(), start, 8ull * st->length);
    // st->words borrows the vector's storage, which is valid only until this function returns.
    st->words = words.data();

    mark_branches(st, marks.data());

    const maxwell_switches *sw = maxwell_switches_get();
    bool resolved = false;
    if (st->branchy) {
        uint32_t *table = nullptr;
        // The analysis allocates the table. st takes ownership only when the table is used, and
        // frees it after the loop; otherwise it is freed right away.
        static_stack_report rep = static_stack_analyze(st->words, st->length, &table);
        resolved = rep.status == STATIC_STACK_RESOLVED;
        if (rep.status == STATIC_STACK_OVERFLOW) {
            // The run-time stacks hold 16 entries; deeper nesting cannot be
            // followed faithfully.
            maxwell_error(st, "%s stack overflow at %#x", stack_name(rep.stack), 8u * rep.word);
        }
        if (resolved && sw->static_stacks && st->length > 1)
            st->static_targets = table;
        else
            free(table);
    }
    if (sw->xlat_stats) print_stats(st, resolved);

    // pc is the byte offset from the start of the code after the header. In branchy programs the
    // case label precedes the word, so jumps land before its guard.
    for (uint32_t i = 0; i < st->length && !st->error; i++) {
        if ((i & 3u) == 0) continue;
        uint32_t pc = 8u * i;
        uint64_t w = st->words[i];
        if (st->branchy && marks[i]) text_append(&st->body, "  case %uu:\n", pc);
        if (sw->save_msl)
            text_append(&st->body, "    // pc %x: %016llx\n", pc, (unsigned long long)w);
        maxwell_emit(st, w, pc);
        // The probe follows the instruction, so dbgv holds the register's value after that word
        // runs.
        debug_probe(st, pc);
        res->inst_count++;
    }
    free(st->static_targets);
    st->static_targets = nullptr;

    // A failed text buffer is reported only when no earlier error was recorded.
    if (!st->error && st->body.failed) maxwell_error(st, "out of memory");
    if (!st->error) {
        if (st->glsl)
            maxwell_glsl_finish(st);
        else
            maxwell_msl_finish(st);
    }
    // On error the partial text is discarded, but the record is still returned with its message
    // and must be passed to maxwell_free.
    if (st->error) {
        free(res->text);
        res->text = nullptr;
    }
    text_free(&st->body);
    return res;
}
