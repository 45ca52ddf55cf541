// The translator driver: input layout, program length, result record,
// errors, statistics line and debug probe.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"

using namespace shader_harness;

namespace {

// Guest-like memory whose pages after `readable` bytes cannot be read, so a
// scan past the program faults instead of passing unnoticed.
struct fenced_code {
    uint8_t *base = nullptr;
    size_t total = 0;
    // Rounds the readable length up to whole pages and maps 16 more pages after it. Only as many
    // bytes as fit in the rounded length are copied. The trailing pages are then made
    // inaccessible.
    fenced_code(const std::vector<uint8_t> &bytes, size_t readable)
    {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // For example, with 4096-byte pages and 5000 readable bytes, r is 8192 and total is 8192 +
        // 16 * 4096.
        size_t r = (readable + page - 1) / page * page;
        total = r + 16 * page;
        base = (uint8_t *)mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memcpy(base, bytes.data(), bytes.size() < r ? bytes.size() : r);
        // Any byte from base + r onward faults. Bytes between the readable length and r stay
        // readable and hold zeros.
        mprotect(base + r, total - r, PROT_NONE);
    }
    // Unmaps the whole mapping, including the fenced pages.
    ~fenced_code() { munmap(base, total); }
};

// A branch to itself after one instruction ends the program. The branch is not counted, so
// inst_count is 1.
TEST(MaxwellDriver, BranchToSelfAtWordTwoLeavesOneInstruction)
{
    program p;
    p.add(mov32i(0, 7));
    // The first instruction sits at pc 8, so this one is at 16. The offset is relative to the next
    // word: 24 - 8 = 16, which is the branch itself.
    p.add(bra(-8));
    p.add(mov32i(1, 9));   // after the end: never translated
    maxwell_options o = uint_fragment_options();
    auto r = translate_graphics(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0x1), &o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_EQ(r->inst_count, 1);
    EXPECT_TRUE(contains(r->text, "r0 = 0x00000007u;"));
    EXPECT_FALSE(contains(r->text, "0x00000009u"));
    EXPECT_EQ(r->error[0], 0);
}

// At pc 8, bra(-8) targets 16 - 8 = 8, itself. It is emitted as a jump back, and with the exit the
// count is 2.
TEST(MaxwellDriver, BranchToSelfAsFirstWordIsAnInstruction)
{
    // No word was taken yet, so it does not end the program: it is a loop.
    program p;
    p.add(bra(-8));
    p.add(exit_());
    maxwell_options o = glsl_options();
    auto r = translate_compute(p, &o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_EQ(r->inst_count, 2);
    EXPECT_TRUE(contains(r->text, "pc = 8u; continue;"));
}

// Word indices count from the start of the program, with each word 8 bytes. That is why index 3 is
// reported at 0x18 = 24.
TEST(MaxwellDriver, ZeroWordEndsTheProgramOnlyFromIndexFive)
{
    maxwell_options o = glsl_options();
    {
        program p;
        p.add(nop());
        p.add(nop());
        p.add(0);   // index 3: not the end, and no family claims it
        p.add(nop());
        auto r = translate_compute(p, &o);
        EXPECT_EQ(r->text, nullptr);
        EXPECT_STREQ(r->error, "unknown instruction 0000000000000000 at 0x18");
    }
    {
        program p;
        p.add(nop());
        p.add(nop());
        p.add(nop());
        // Indices 0 and 4 hold the words that p.add inserts itself, so the zero word lands at
        // index 5 here.
        p.add(0);   // index 5
        p.add(mov32i(0, 1));
        auto r = translate_compute(p, &o);
        ASSERT_TRUE(r->text) << r->error;
        // Only the three nops count. The mov after the zero word is never reached.
        EXPECT_EQ(r->inst_count, 3);
        EXPECT_FALSE(contains(r->text, "r0"));
    }
}

// The declared size of 65536 bytes reaches far past the readable bytes. The scan has to stop at
// the program's branch to itself, or it would fault on the fenced pages.
TEST(MaxwellDriver, ComputeOfUnknownSizeStopsAtItsBranchToSelf)
{
    program p;
    for (int i = 0; i < 5; i++) p.add(mov32i((unsigned)i, (uint32_t)i));
    p.finish();
    std::vector<uint8_t> code = p.compute_code();
    fenced_code mem(code, code.size());
    maxwell_options o = glsl_options();
    maxwell_result *r = maxwell_translate(mem.base, 65536, MAXWELL_STAGE_COMPUTE, &o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_EQ(r->inst_count, 5);
    maxwell_free(r);
}

TEST(MaxwellDriver, WordCountIsCappedAt65536)
{
    const uint32_t words = 65536;
    std::vector<uint8_t> code(128 + (size_t)words * 8);
    for (uint32_t i = 0; i < words; i++) {
        // Every index that is a multiple of 4 holds a scheduling word; the other three hold nops.
        uint64_t w = (i & 3u) ? nop() : kSched;
        memcpy(code.data() + 128 + (size_t)i * 8, &w, 8);
    }
    header h;
    h.fragment(0);
    // The 128-byte program header comes before the first word.
    memcpy(code.data(), h.bytes, 128);
    fenced_code mem(code, code.size());
    maxwell_options o = glsl_options();
    // A size claiming far more words than the cap: nothing past the cap is read.
    maxwell_result *r = maxwell_translate(mem.base, 128 + 200000u * 8u, MAXWELL_STAGE_FRAGMENT, &o);
    ASSERT_TRUE(r->text) << r->error;
    // Scheduling words are not instructions, so 65536 / 4 * 3 = 49152 nops are counted.
    EXPECT_EQ(r->inst_count, 65536 / 4 * 3);
    maxwell_free(r);
}

TEST(MaxwellDriver, RejectsInputsItCannotRead)
{
    maxwell_options o = glsl_options();
    uint8_t small[64] = {};
    struct row {
        const void *code;
        uint32_t size;
        int stage;
        const char *error;
    } rows[] = {
        {small, 64, MAXWELL_STAGE_FRAGMENT, "shader code of 64 bytes has no program header"},
        {small, 0, MAXWELL_STAGE_VERTEX, "shader code of 0 bytes has no program header"},
        {nullptr, 256, MAXWELL_STAGE_COMPUTE, "no shader code"},
        {small, 64, 3, "stage 3 not supported"},
        {small, 64, 4, "stage 4 not supported"},
    };
    for (const row &rw : rows) {
        // Even a rejected input yields a result record, with the stage copied into it.
        result_ptr r(maxwell_translate(rw.code, rw.size, rw.stage, &o));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, nullptr);
        EXPECT_STREQ(r->error, rw.error);
        EXPECT_EQ(r->stage, rw.stage);
    }
}

// With no words, only declarations are emitted and the body is the bare do/while wrapper.
TEST(MaxwellDriver, EmptyProgramGivesDeclarationsAndEmptyBody)
{
    program p;
    maxwell_options o = glsl_options();
    auto r = translate_compute(p, &o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_EQ(r->inst_count, 0);
    EXPECT_TRUE(contains(r->text, "void main() {\n  do {\n  } while (false);\n}\n"));
}

TEST(MaxwellDriver, GeometryNeedsGlsl)
{
    program p;
    p.add(exit_());
    maxwell_options metal{};
    // A zeroed options record fails the same way as null options.
    for (const maxwell_options *opt : {(const maxwell_options *)nullptr, (const maxwell_options *)&metal}) {
        auto r = translate_graphics(p, MAXWELL_STAGE_GEOMETRY, header().geometry(7, 3), opt);
        EXPECT_EQ(r->text, nullptr);
        EXPECT_STREQ(r->error, "geometry shaders: GLSL only");
        // The check happens before any instruction is counted.
        EXPECT_EQ(r->inst_count, 0);
    }
}

// Each unknown word sits second, at pc 0x10, between two movs that would translate.
TEST(MaxwellDriver, UnknownWordsFailTheStage)
{
    const uint64_t unknown[] = {
        0x0000000000000000ull | (7ull << 16),   // opcode 0
        cbuf_form(bra(0)),                      // BRA through a constant buffer
        cbuf_form(ssy(0)),
        0xE270000000000000ull,                  // 0xE270:12, never guarded
        0xE210000000070000ull,                  // other control opcodes
        0xE3F0000000070000ull,
        0xEF48000000070000ull,                  // LDS (shared memory)
    };
    maxwell_options o = glsl_options();
    for (uint64_t w : unknown) {
        program p;
        p.add(mov32i(0, 1));
        p.add(w);
        p.add(mov32i(1, 2));
        auto r = translate_compute(p, &o);
        EXPECT_EQ(r->text, nullptr) << std::hex << w;
        char want[80];
        snprintf(want, sizeof want, "unknown instruction %016llx at 0x10", (unsigned long long)w);
        EXPECT_STREQ(r->error, want);
        // The loop stops after the instruction that failed.
        EXPECT_EQ(r->inst_count, 2);
    }
}

// Only the first message is stored; later calls leave it alone. The state's error flag records
// that a failure happened.
TEST(MaxwellDriver, FirstErrorWins)
{
    maxwell_result res{};
    maxwell_state st;
    st.res = &res;
    maxwell_error(&st, "first %d", 1);
    maxwell_error(&st, "second");
    EXPECT_STREQ(res.error, "first 1");
    EXPECT_TRUE(st.error);

    // Long messages are cut at 255 characters.
    maxwell_result res2{};
    maxwell_state st2;
    st2.res = &res2;
    std::string longmsg(400, 'x');
    maxwell_error(&st2, "%s", longmsg.c_str());
    // A 400-character message comes out as exactly 255 characters.
    EXPECT_EQ(strlen(res2.error), 255u);
}

// The 128-bit load fills r254 through r257. r256 is the first register out of range, so it is the
// one named.
TEST(MaxwellDriver, RegistersOf256AndAboveFail)
{
    // A four-word load into r254 steps past r255.
    program p;
    p.add(ldg(254, RZ, 0, G_128));
    maxwell_options o = glsl_options();
    maxwell_gmem_base = 0x1000;
    maxwell_gmem_size = 0x1000;
    auto r = translate_compute(p, &o);
    EXPECT_EQ(r->text, nullptr);
    EXPECT_STREQ(r->error, "register r256 out of range");
    // The same in the Metal language, which has no rewrite to catch it.
    auto m = translate_compute(p, nullptr);
    EXPECT_EQ(m->text, nullptr);
    EXPECT_STREQ(m->error, "register r256 out of range");
}

TEST(MaxwellDriver, ConstantBufferRules)
{
    maxwell_options o = glsl_options();
    // Each row gives the buffer, the offset read, the size the buffer must report and the row
    // count declared.
    struct row {
        unsigned buf;
        uint32_t off;
        uint32_t size;
        uint32_t rows_decl;
    } rows[] = {
        {0, 0, 256, 16},  {3, 240, 256, 16},   {3, 256, 512, 32},
        {5, 4092, 4352, 272}, {17, 65532, 65536, 4096},
    };
    for (const row &rw : rows) {
        program p;
        p.add(mov_c(1, rw.buf, rw.off));
        auto r = translate_compute(p, &o);
        ASSERT_TRUE(r->text) << r->error;
        EXPECT_EQ(r->cbuf_mask, 1u << rw.buf);
        // The row count in the declaration is the size divided by 16, since a uvec4 is 16 bytes.
        // For example, 4352 / 16 = 272.
        EXPECT_EQ(r->cbuf_size[rw.buf], rw.size) << rw.off;
        char decl[128];
        snprintf(decl, sizeof decl, "uniform CB%u { uvec4 cb%u[%u]; };", rw.buf, rw.buf, rw.rows_decl);
        EXPECT_TRUE(contains(r->text, decl)) << decl;
        char use[64];
        // The row is off >> 4 and the component is (off >> 2) & 3. For example, offset 4092 reads
        // cb5[255][3].
        snprintf(use, sizeof use, "r1 = cb%u[%u][%u];", rw.buf, rw.off >> 4, (rw.off >> 2) & 3);
        EXPECT_TRUE(contains(r->text, use)) << use;
    }
    // Buffers 18 and above do not exist, in either language.
    for (unsigned buf : {18u, 20u, 31u}) {
        program p;
        p.add(mov_c(1, buf, 16));
        auto g = translate_compute(p, &o);
        EXPECT_EQ(g->text, nullptr);
        EXPECT_STREQ(g->error, "cbuf index out of range");
        auto m = translate_compute(p, nullptr);
        EXPECT_EQ(m->text, nullptr);
        EXPECT_STREQ(m->error, "cbuf index out of range");
    }
    // Buffer 17 shares its binding with guest memory.
    program p;
    p.add(mov_c(1, 17, 0));
    p.add(ldg(2, RZ, 0));
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0x100;
    auto g = translate_compute(p, &o);
    EXPECT_EQ(g->text, nullptr);
    EXPECT_STREQ(g->error, "cbuf 17 clashes with gmem");
    auto m = translate_compute(p, nullptr);
    EXPECT_STREQ(m->error, "cbuf 17 clashes with gmem");
}

TEST(MaxwellDriver, HeaderFieldsReachTheResult)
{
    program p;
    p.add(mov32i(0, 1));
    maxwell_options o = uint_fragment_options();
    // The true argument marks the header as writing depth, which shows up as writes_depth = 1.
    auto f = translate_graphics(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0x3F, true), &o);
    ASSERT_TRUE(f->text) << f->error;
    EXPECT_EQ(f->output_mask, 0x3Fu);
    EXPECT_EQ(f->writes_depth, 1);
    EXPECT_EQ(f->stage, MAXWELL_STAGE_FRAGMENT);

    maxwell_options g = glsl_options();
    // prim_class 3 selects the triangles input layout that is checked below.
    g.prim_class = 3;
    auto gs = translate_graphics(p, MAXWELL_STAGE_GEOMETRY, header().geometry(7, 0x1004), &g);
    ASSERT_TRUE(gs->text) << gs->error;
    // Only the low 12 bits carry the count.
    EXPECT_TRUE(contains(gs->text, "layout(triangle_strip, max_vertices = 4) out;"));
    EXPECT_TRUE(contains(gs->text, "layout(triangles) in;"));
}

TEST(MaxwellDriver, NeverPredicatedInstructionsCountButEmitNothing)
{
    program p;
    // The instruction is guarded by a negated always-true predicate, so it never runs. It still
    // counts toward inst_count but emits no code.
    p.add(guard(mov32i(3, 0x1234), PT, true));
    p.add(mov32i(0, 5));
    maxwell_options o = glsl_options();
    auto r = translate_compute(p, &o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_EQ(r->inst_count, 2);
    EXPECT_FALSE(contains(r->text, "0x00001234u"));
    EXPECT_FALSE(contains(r->text, "r3"));
}

// When len + 1 exceeds the capacity, the capacity becomes twice len + 1. The appends grow it to 22
// for 10 bytes, keep it for 18, and grow it to 638 for 318.
TEST(MaxwellDriver, TextGrowsToTwiceWhatItNeeds)
{
    maxwell_text t;
    text_append(&t, "%s", "abcdefghij");   // 10 bytes: capacity 2 * 11
    EXPECT_EQ(t.len, 10u);
    EXPECT_EQ(t.cap, 22u);
    text_append(&t, "%d", 12345678);      // 18 + 1 fits in 22
    EXPECT_EQ(t.cap, 22u);
    std::string big(300, 'x');
    text_append(&t, "%s", big.c_str());   // 318 + 1 does not
    EXPECT_EQ(t.cap, 2u * 319u);
    EXPECT_EQ(std::string(t.buf, t.len), "abcdefghij12345678" + big);
    text_free(&t);
}

TEST(MaxwellDriver, FreeAndDisassembleAcceptAnything)
{
    maxwell_free(nullptr);
    maxwell_disassemble();
    SUCCEED();
}

// Word-wise FNV-1a as the statistics line defines it.
uint64_t fnv_words(const std::vector<uint64_t> &w, size_t n)
{
    // Each step XORs in a whole 64-bit word and then multiplies; the product wraps modulo 2^64.
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < n; i++) {
        h ^= w[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(MaxwellDriver, StatisticsLine)
{
    // Setting the variable, even to an empty value, turns the line on. The off test unsets it
    // instead.
    scoped_env stats("TAVO_XLAT_STATS", "");
    program p;
    // add_forward keeps the index of the SSY. set_target later points it at the mov after SYNC,
    // giving the one resolved target counted.
    uint32_t s = p.add_forward(ssy(0));
    p.add(guard(mov32i(0, 1), 0));
    p.add(sync_());
    p.set_target(s, p.add(mov32i(1, 2)));
    // Bit 45 marks the FMUL as zero-preserving. Together with the marked FFMA, this makes fmz 2.
    p.add(unguarded(opcode(0x5C68, 13) | (1ull << 45)));   // FMUL marked zero-preserving
    p.add(unguarded(opcode(0x3280, 9) | (1ull << 54) | (1ull << 56)));   // FFMA immediate, marked
    p.add(bar());
    p.add(exit_());
    p.finish();
    maxwell_options o = glsl_options();
    std::vector<uint8_t> code = p.compute_code();
    testing::internal::CaptureStderr();
    maxwell_result *r = maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_COMPUTE, &o);
    std::string err = testing::internal::GetCapturedStderr();
    // FMUL and FFMA belong to the arithmetic families; the line is printed
    // before the instructions are translated.
    const size_t length = p.words().size() - 1;
    char want[256];
    snprintf(want, sizeof want,
             "[xlat-stats] %016llx stage 5 insts %zu branchy 1 ssy 1 pbk 0 brx 0 bar 1 fmz 2 shfl 0 resolved 1\n",
             (unsigned long long)fnv_words(p.words(), length), length);
    EXPECT_EQ(err, want);
    maxwell_free(r);
}

TEST(MaxwellDriver, StatisticsOffByDefault)
{
    scoped_env stats("TAVO_XLAT_STATS", nullptr);
    program p;
    p.add(exit_());
    maxwell_options o = glsl_options();
    testing::internal::CaptureStderr();
    auto r = translate_compute(p, &o);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MaxwellDriver, SaveMslAddsWordComments)
{
    // The variable adds a comment with each word's address and bits.
    scoped_env save("TOLVENAR_SAVE_MSL", "1");
    program p;
    p.add(mov32i(0, 1));
    for (const maxwell_options *opt : {(const maxwell_options *)nullptr}) {
        auto m = translate_compute(p, opt);
        ASSERT_TRUE(m->text) << m->error;
        char want[64];
        // In the Metal text the comment shows the full word in hex. The GLSL text is checked only
        // for the comment prefix.
        snprintf(want, sizeof want, "    // pc 8: %016llx\n", (unsigned long long)mov32i(0, 1));
        EXPECT_TRUE(contains(m->text, want));
    }
    maxwell_options o = glsl_options();
    auto g = translate_compute(p, &o);
    ASSERT_TRUE(g->text) << g->error;
    EXPECT_TRUE(contains(g->text, "    // pc 8: "));
}

// The probe is active only when the code address, pc and register all match. It then captures that
// register into dbgv and writes dbgv to the colour output.
TEST(MaxwellDriver, DebugProbe)
{
    program p;
    p.add(mov32i(0, 0x3f800000));
    p.add(mov32i(2, 0x3c004000));
    p.add(exit_());
    header h;
    h.fragment(0xF);
    std::vector<uint8_t> code = p.graphics_code(h.bytes);
    maxwell_options o = glsl_options();
    struct row {
        int32_t pc, reg;
        const char *glsl_line, *msl_line, *decl;
    } rows[] = {
        {8, 0, "    dbgv = as_f(r0);\n", "    dbgv = as_type<float>(r0);\n", "  float dbgv = -1.0f;\n"},
        {16, 2002, "    dbgv = unpackHalf2x16(r2)[1];\n", "    dbgv = float(as_type<half2>(r2)[1]);\n",
         "  float dbgv = -1.0f;\n"},
        {-1, 0, nullptr, nullptr, "  float dbgv = 1.0f;\n"},
    };
    for (const row &rw : rows) {
        maxwell_dbg_code = (uint64_t)(uintptr_t)code.data();
        maxwell_dbg_pc = rw.pc;
        maxwell_dbg_reg = rw.reg;
        result_ptr g(maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, &o));
        result_ptr m(maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, nullptr));
        // The globals are cleared right after translating, so no later translation picks up the
        // probe.
        maxwell_dbg_code = 0;
        maxwell_dbg_pc = 0;
        maxwell_dbg_reg = 0;
        ASSERT_TRUE(g->text) << g->error;
        ASSERT_TRUE(m->text) << m->error;
        std::string gt = g->text, mt = m->text;
        EXPECT_TRUE(contains(gt, rw.decl)) << gt;
        if (rw.glsl_line) {
            EXPECT_TRUE(contains(gt, rw.glsl_line)) << gt;
        }
        if (rw.msl_line) {
            EXPECT_TRUE(contains(mt, rw.msl_line)) << mt;
        }
        // The declaration itself contains "dbgv = ", so a capture makes two matches and no capture
        // makes one.
        EXPECT_EQ(count_of(gt, "dbgv = "), rw.glsl_line ? 2u : 1u);
        // The first three colour channels carry dbgv and alpha is fixed at 1.
        EXPECT_TRUE(contains(gt, "  c0[0] = float(dbgv);\n  c0[1] = float(dbgv);\n  c0[2] = float(dbgv);\n"
                                 "  c0[3] = float(1.0f);\n"));
        EXPECT_TRUE(contains(mt, "  o.c0[0] = dbgv;\n  o.c0[1] = dbgv;\n  o.c0[2] = dbgv;\n  o.c0[3] = 1.0f;\n"));
        EXPECT_FALSE(contains(gt, "ltint"));   // no tint under the probe
        EXPECT_EQ(g->uses_tint, 0);
    }
    // A register that does not exist turns the probe off, like a negative
    // one: 256 to 999 would reach past the register table.
    for (int32_t reg : {-5, 256, 999, 1256, 2999}) {
        maxwell_dbg_code = (uint64_t)(uintptr_t)code.data();
        maxwell_dbg_pc = 8;
        maxwell_dbg_reg = reg;
        result_ptr g(maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, &o));
        maxwell_dbg_code = 0;
        maxwell_dbg_pc = 0;
        maxwell_dbg_reg = 0;
        ASSERT_TRUE(g->text) << reg << ": " << g->error;
        EXPECT_EQ(count_of(g->text, "dbgv = "), 1u) << reg << "\n" << g->text;
    }
    // Another code address: no probe, and the tint applies.
    maxwell_dbg_code = 1;
    result_ptr g(maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, &o));
    maxwell_dbg_code = 0;
    ASSERT_TRUE(g->text);
    EXPECT_FALSE(contains(g->text, "dbgv"));
    EXPECT_EQ(g->uses_tint, 1);
}

}  // namespace
