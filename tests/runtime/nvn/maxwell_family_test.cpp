// Every instruction family and operand form with random field values
// (registers including RZ, predicates including PT and never, every
// modifier and comparison code): translated for every stage, compiled with
// shaderc and with Debian's glslangValidator for Vulkan 1.1 and 1.2,
// validated with spirv-val, and its reflected bindings checked against the
// result record.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tests/runtime/nvn/maxwell_test_util.h"
#include "tests/runtime/nvn/shader_harness_compile.h"
#include "tests/support/test_util.h"

using namespace shader_harness;

namespace {

// One stage's translation of a program of the given words.
result_ptr translate_words(const std::vector<uint64_t> &insns, int stage, const maxwell_options &o)
{
    program p;
    for (uint64_t w : insns) p.add(w);
    p.add(exit_());
    p.finish();
    if (stage == MAXWELL_STAGE_COMPUTE) return translate_compute(p, &o);
    header h;
    if (stage == MAXWELL_STAGE_FRAGMENT) h.fragment(0xFF);
    if (stage == MAXWELL_STAGE_GEOMETRY) h.geometry(7, 3);
    return translate_graphics(p, stage, h, &o);
}

// Top 16 bits of every decodable word, grouped by the row that claims them.
std::map<const mx_row *, std::vector<uint16_t>> rows_and_patterns()
{
    std::map<const mx_row *, std::vector<uint16_t>> m;
    for (uint32_t t = 0; t < 65536; t++) {
        uint64_t w = (uint64_t)t << 48;
        // Control flow is translated before the table is asked.
        if (mx_in_cf_range(w) || mx_is_sync(w) || mx_is_bar(w)) continue;
        if (const mx_row *r = maxwell_decode(w)) m[r].push_back((uint16_t)t);
    }
    return m;
}

std::string glslang_check(const std::string &text, int stage, const char *env)
{
    static const char *const kExt[6] = {"vert", "frag", "geom", "", "", "comp"};
    tavo_test::TempDir dir;
    std::string src = dir.file(std::string("s.") + kExt[stage]);
    std::string spv = dir.file("s.spv");
    tavo_test::write_file(src, text);
    tavo_test::RunResult r = tavo_test::run({"/usr/bin/glslangValidator", "-V", "--target-env", env, "-o", spv, src});
    if (r.exit_code != 0) return std::string("glslangValidator ") + env + ": " + r.out + r.err;
    tavo_test::RunResult v = tavo_test::run({"/usr/bin/spirv-val", "--target-env", env, spv});
    if (v.exit_code != 0) return std::string("spirv-val ") + env + ": " + v.out + v.err;
    return "";
}

class MaxwellFamilies : public testing::Test {
protected:
    void SetUp() override
    {
        maxwell_gmem_base = 0x7240000000ull;
        maxwell_gmem_size = 0x10000;
    }
    void TearDown() override
    {
        maxwell_gmem_base = 0;
        maxwell_gmem_size = 0;
    }
};

TEST_F(MaxwellFamilies, RandomFieldsCompileInEveryStage)
{
    auto rows = rows_and_patterns();
    ASSERT_GT(rows.size(), 100u);
    std::mt19937_64 rng(0x22u);
    const int kPerRow = 2;
    const size_t kChunk = 64;
    for (int stage : {MAXWELL_STAGE_VERTEX, MAXWELL_STAGE_FRAGMENT, MAXWELL_STAGE_GEOMETRY, MAXWELL_STAGE_COMPUTE}) {
        SCOPED_TRACE(stage);
        maxwell_options o = uint_fragment_options();
        o.prim_class = 3;
        std::set<std::string> families;
        std::vector<uint64_t> good;
        for (const auto &[row, tops] : rows) {
            for (int k = 0; k < kPerRow; k++) {
                uint64_t top = tops[rng() % tops.size()];
                uint64_t w = (top << 48) | (rng() & 0x0000FFFFFFFFFFFFull);
                // Keep most instructions guarded by something that runs.
                if (k == 0) w = guard(w, PT, false);
                auto r = translate_words({w}, stage, o);
                if (!r->text) continue;   // a field value the family refuses
                good.push_back(w);
                families.insert(row->name);
            }
        }
        // Chunks of instructions that translate together (texture handles
        // of different types cannot share one shader).
        size_t shaders = 0;
        for (size_t i = 0; i < good.size();) {
            std::vector<uint64_t> chunk;
            while (i < good.size() && chunk.size() < kChunk) {
                chunk.push_back(good[i++]);
                if (!translate_words(chunk, stage, o)->text) chunk.pop_back();
            }
            auto r = translate_words(chunk, stage, o);
            ASSERT_TRUE(r->text) << r->error;
            compiled c = compile_glsl(r->text, stage);
            ASSERT_TRUE(c.ok) << c.log << "\n" << r->text;
            json refl;
            std::string err;
            ASSERT_TRUE(reflect_spirv(c.spirv, &refl, &err)) << err;
            EXPECT_EQ(check_bindings(r.get(), &o, refl), "") << r->text;
            for (const char *env : {"vulkan1.1", "vulkan1.2"}) EXPECT_EQ(glslang_check(r->text, stage, env), "");
            shaders++;
        }
        EXPECT_GT(shaders, 0u);
        // Every family translates in some form in every stage but those
        // that belong to one stage.
        EXPECT_GT(families.size(), 60u);
    }
}

// Instructions no family translates end the stage with the unknown-word
// error; the families' own errors are raised where their fields say.
TEST_F(MaxwellFamilies, ErrorTexts)
{
    const maxwell_options glsl = glsl_options();
    const maxwell_options metal{};
    struct row {
        uint64_t word;
        int stage;
        const maxwell_options *opt;
        const char *error;   // null: the unknown-instruction text
    } rows[] = {
        {0x5C70000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // DADD
        {0x5BD0000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // LEA
        {0x50C8000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // CS2R
        {0x5C88000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // FCHK
        {0x5A00000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // IMAD
        {0xEBF8000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // RED
        {0x8000000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // LD
        {0xEF48000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // LDS
        {0xEF58000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // STS
        {0xEE00000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // ATOMS
        {0x2000000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // VADD
        {0xDD38000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TLD
        {0xDF60000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TMML
        {0xDE38000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TXD
        {0xDF40000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TXA
        {0xE260000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // CAL
        {0xE320000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // RET
        {0x5080000000670000ull, MAXWELL_STAGE_COMPUTE, &glsl, "mufu 6"},
        {0x5080000000F70000ull, MAXWELL_STAGE_COMPUTE, &glsl, "mufu 15"},
        {0x5BC1000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, "prmt mode"},
        {0x50A0000000070700ull, MAXWELL_STAGE_COMPUTE, &glsl, "csetp test 7"},
        {0x50A0000000071000ull, MAXWELL_STAGE_COMPUTE, &glsl, "csetp test 16"},
        {0x5098000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, "cset"},
        {0x5CF0010000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, "r2p cc"},
        {0x5F08000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, "vmad with a result shift"},
        {0xED00000000070000ull, MAXWELL_STAGE_FRAGMENT, &metal, "atom (msl)"},
        {0xED00000000070000ull, MAXWELL_STAGE_COMPUTE, &glsl, "atom (compute)"},
        {0xED12000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, "atom op 1 type 1"},
        {0xED32000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, "atom op 3 type 1"},
        {0xED04000000070000ull, MAXWELL_STAGE_FRAGMENT, &glsl, "atom op 0 type 2"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.word);
        auto res = translate_words({r.word}, r.stage, *r.opt);
        EXPECT_EQ(res->text, nullptr);
        char unknown[80];
        snprintf(unknown, sizeof unknown, "unknown instruction %016llx at 0x8", (unsigned long long)r.word);
        EXPECT_STREQ(res->error, r.error ? r.error : unknown);
    }
}

// The faults mended in the text: carries from 64-bit sums, the addend kept
// beside the carry-in, fast ranges matched by whole accesses.
TEST_F(MaxwellFamilies, CarryAndRangeTexts)
{
    maxwell_options o = glsl_options();
    iadd_mods cio;
    cio.carry_in = cio.carry_out = true;
    auto iadd = translate_words({iadd_r(2, 0, 1, cio)}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(iadd->text) << iadd->error;
    EXPECT_TRUE(contains(iadd->text, "uint64_t sum = uint64_t(r0) + uint64_t(r1) + uint64_t(cc);"));
    EXPECT_FALSE(contains(iadd->text, "res < s"));

    xmad_mods x;
    x.cin = true;
    x.mode = 1;
    auto xmad = translate_words({xmad_r(2, 0, 1, 3, x)}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(xmad->text) << xmad->error;
    EXPECT_TRUE(contains(xmad->text, "uint cc_ = r3 & 0xFFFFu;"));
    EXPECT_TRUE(contains(xmad->text, "uint64_t sum = uint64_t(prod) + uint64_t(cc_) + uint64_t(cc & 1u);"));

    auto load = translate_words({ldg(4, 2, 0, G_64)}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(load->text) << load->error;
    EXPECT_TRUE(contains(load->text, "gfind(uint(ga), 8u)"));
    EXPECT_TRUE(contains(load->text, "gmap[i].y - o >= len"));
}

// The bit-reverse and find-leading-one notes are printed at most four
// times per process.
TEST_F(MaxwellFamilies, LimitedNotes)
{
    maxwell_options o = glsl_options();
    const uint64_t brev = rrr(0x5C00, 13, 1, 2, 3, 0, field(1, 40, 1));
    const uint64_t flo = rrr(0x5C30, 13, 1, 2, 3, 0, field(1, 41, 1));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(translate_words({brev}, MAXWELL_STAGE_COMPUTE, o)->text);
        EXPECT_TRUE(translate_words({flo}, MAXWELL_STAGE_COMPUTE, o)->text);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LE(count_of(err, "[translate] BFE.BREV in a shader\n"), 4u);
    EXPECT_LE(count_of(err, "[translate] FLO.SH in a shader\n"), 4u);
    EXPECT_LE(count_of(err, "[translate] "), 8u);
}

// Operand forms: the float immediate is the top 20 bits of a float, the
// integer immediate is sign-extended, constant-buffer words grow the block.
TEST_F(MaxwellFamilies, OperandForms)
{
    maxwell_options o = glsl_options();
    const uint64_t fadd_imm = unguarded(opcode(0x3858, 13) | field(0x3F800, 20, 19) | field(1, 8, 8));
    const uint64_t fadd_neg = fadd_imm | (1ull << 56);
    const uint64_t iadd_neg = iadd_i(2, 1, -5);
    const uint64_t fmul_cb = unguarded(opcode(0x4C68, 13) | field(3, 34, 5) | field(0x101, 20, 14) | field(1, 8, 8));
    auto r = translate_words({fadd_imm, fadd_neg, iadd_neg, fmul_cb}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_TRUE(contains(r->text, "as_f(0x3f800000u)"));
    EXPECT_TRUE(contains(r->text, "as_f(0xbf800000u)"));
    EXPECT_TRUE(contains(r->text, "0xfffffffbu"));
    EXPECT_TRUE(contains(r->text, "as_f(cb3[64][1])"));
    EXPECT_EQ(r->cbuf_mask, 1u << 3);
    EXPECT_EQ(r->cbuf_size[3], 1280u);   // (1028 + 271) rounded down to 256
}

}  // namespace
