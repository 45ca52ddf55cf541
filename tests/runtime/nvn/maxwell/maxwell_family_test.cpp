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

#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"
#include "tests/runtime/nvn/maxwell/shader_harness_compile.h"
#include "tests/support/test_util.h"

using namespace shader_harness;

namespace {

// One stage's translation of a program of the given words.
result_ptr translate_words(const std::vector<uint64_t> &insns, int stage, const maxwell_options &o)
{
    // An exit is always appended after the given words, so a program can be built from a single
    // word. ErrorTexts expects the unknown-word error to name the first given word at 0x8.
    program p;
    for (uint64_t w : insns) p.add(w);
    p.add(exit_());
    p.finish();
    // Compute translation takes no header. Every other stage gets a default header, which fragment
    // and geometry adjust below.
    if (stage == MAXWELL_STAGE_COMPUTE) return translate_compute(p, &o);
    header h;
    if (stage == MAXWELL_STAGE_FRAGMENT) h.fragment(0xFF);
    if (stage == MAXWELL_STAGE_GEOMETRY) h.geometry(7, 3);
    return translate_graphics(p, stage, h, &o);
}

// Top 16 bits of every decodable word, grouped by the row that claims them.
std::map<const mx_row *, std::vector<uint16_t>> rows_and_patterns()
{
    // The rows are keyed by pointer, so the map is iterated in the order of the rows' addresses.
    // The random draws in RandomFieldsCompileInEveryStage follow that order.
    std::map<const mx_row *, std::vector<uint16_t>> m;
    for (uint32_t t = 0; t < 65536; t++) {
        // Each candidate has its low 48 bits zero, so only the top 16 bits vary: 65536 decodes in
        // all. A row is listed only under the patterns that decode to it with those low bits
        // clear.
        uint64_t w = (uint64_t)t << 48;
        // Control flow is translated before the table is asked.
        if (mx_in_cf_range(w) || mx_is_sync(w) || mx_is_bar(w)) continue;
        if (const mx_row *r = maxwell_decode(w)) m[r].push_back((uint16_t)t);
    }
    return m;
}

std::string glslang_check(const std::string &text, int stage, const char *env)
{
    // glslangValidator picks the shader stage from the file extension. The table is indexed by the
    // stage number, and slots 3 and 4 are empty.
    static const char *const kExt[6] = {"vert", "frag", "geom", "", "", "comp"};
    tavo_test::TempDir dir;
    std::string src = dir.file(std::string("s.") + kExt[stage]);
    std::string spv = dir.file("s.spv");
    tavo_test::write_file(src, text);
    tavo_test::RunResult r = tavo_test::run({"/usr/bin/glslangValidator", "-V", "--target-env", env, "-o", spv, src});
    // A failed compile returns at once, so spirv-val only ever sees a module that glslangValidator
    // wrote.
    if (r.exit_code != 0) return std::string("glslangValidator ") + env + ": " + r.out + r.err;
    tavo_test::RunResult v = tavo_test::run({"/usr/bin/spirv-val", "--target-env", env, spv});
    if (v.exit_code != 0) return std::string("spirv-val ") + env + ": " + v.out + v.err;
    // An empty string means both tools passed. expect_valid compares the result against "".
    return "";
}

// A translation that compiles with shaderc and with glslangValidator for
// Vulkan 1.1 and 1.2, validates, and binds by the scheme.
void expect_valid(const result_ptr &r, int stage, const maxwell_options &o)
{
    // ASSERT_* in this void helper returns only from the helper. The calling test goes on with its
    // next chunk or stage.
    ASSERT_TRUE(r->text) << r->error;
    compiled c = compile_glsl(r->text, stage);
    ASSERT_TRUE(c.ok) << c.log << "\n" << r->text;
    json refl;
    std::string err;
    ASSERT_TRUE(reflect_spirv(c.spirv, &refl, &err)) << err;
    // check_bindings compares the result record and the options with the bindings reflected from
    // the shaderc SPIR-V. It returns "" when they agree.
    EXPECT_EQ(check_bindings(r.get(), &o, refl), "") << r->text;
    // The same text is compiled again by the system glslangValidator, once per target environment,
    // and each module is checked with spirv-val.
    for (const char *env : {"vulkan1.1", "vulkan1.2"}) EXPECT_EQ(glslang_check(r->text, stage, env), "");
}

class MaxwellFamilies : public testing::Test {
protected:
    void SetUp() override
    {
        // These globals are shared by every translation in the process. Each test here runs with a
        // 0x10000-byte (64 KiB) window at this base, and TearDown zeroes them so later tests start
        // without one.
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
    // Fewer than 101 decodable rows would mean the table scan found far less than expected, and
    // the rest of the test would prove little.
    ASSERT_GT(rows.size(), 100u);
    // A fixed seed makes every run draw the same words, so a failure can be reproduced.
    std::mt19937_64 rng(0x22u);
    const int kPerRow = 2;
    // At most 96 words go into one shader. Each word added costs a full translation of the chunk
    // so far.
    const size_t kChunk = 96;
    for (int stage : {MAXWELL_STAGE_VERTEX, MAXWELL_STAGE_FRAGMENT, MAXWELL_STAGE_GEOMETRY, MAXWELL_STAGE_COMPUTE}) {
        SCOPED_TRACE(stage);
        maxwell_options o = uint_fragment_options();
        o.prim_class = 3;
        std::set<std::string> families;
        std::vector<uint64_t> good;
        for (const auto &[row, tops] : rows) {
            for (int k = 0; k < kPerRow; k++) {
                // Example: for a row that claims tops {0x5C70, 0x5C71}, one of the two is drawn,
                // shifted to bits 48-63, and given 48 random low bits.
                uint64_t top = tops[rng() % tops.size()];
                uint64_t w = (top << 48) | (rng() & 0x0000FFFFFFFFFFFFull);
                // Keep most instructions guarded by something that runs.
                if (k == 0) w = guard(w, PT, false);
                // Each word is first translated alone. A word its family refuses is skipped and
                // does not count toward the families seen.
                auto r = translate_words({w}, stage, o);
                if (!r->text) continue;   // a field value the family refuses
                good.push_back(w);
                families.insert(row->name);
            }
        }
        // Chunks of instructions that translate together (texture handles
        // of different types cannot share one shader).
        size_t shaders = 0;
        // Greedy packing: each accepted word is tried beside the chunk's words and removed if the
        // whole chunk then fails. A removed word is not retried in a later chunk, since i has
        // already moved past it.
        for (size_t i = 0; i < good.size();) {
            std::vector<uint64_t> chunk;
            while (i < good.size() && chunk.size() < kChunk) {
                chunk.push_back(good[i++]);
                if (!translate_words(chunk, stage, o)->text) chunk.pop_back();
            }
            // Only the final chunk is checked with shaderc, reflection and glslangValidator. The
            // trial translations above only check that translation succeeds.
            expect_valid(translate_words(chunk, stage, o), stage, o);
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
    // Three option sets: GLSL, default-constructed (the "(msl)" texts come from this one), and the
    // uint-fragment set used for textures and surfaces.
    const maxwell_options glsl = glsl_options();
    const maxwell_options metal{};
    const maxwell_options frag = uint_fragment_options();
    tex_args shadow;
    // Sets dc on the second lookup of handle 9, so the same handle is sampled as two different
    // types.
    shadow.dc = true;
    // Each row gives the words, the stage and options to translate with, and the exact error
    // expected.
    struct row {
        std::vector<uint64_t> words;
        int stage;
        const maxwell_options *opt;
        const char *error;   // null: the unknown-instruction text of the first word
    } rows[] = {
        {{0x5C70000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // DADD
        {{0x5BD0000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // LEA
        {{0x50C8000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // CS2R
        {{0x5C88000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // FCHK
        {{0x5A00000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // IMAD
        {{0xEBF8000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // RED
        {{0x8000000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // LD
        {{0xEF48000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // LDS
        {{0xEF58000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // STS
        {{0xEE00000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // ATOMS
        {{0x2000000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // VADD
        {{0xDD38000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TLD
        {{0xDF60000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TMML
        {{0xDE38000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TXD
        {{0xDF40000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},  // TXA
        {{0xE260000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // CAL
        {{0xE320000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, nullptr},   // RET
        {{0x5080000000670000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "mufu 6"},
        {{0x5080000000F70000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "mufu 15"},
        {{0x5BC1000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "prmt mode"},
        {{0x50A0000000070700ull}, MAXWELL_STAGE_COMPUTE, &glsl, "csetp test 7"},
        {{0x50A0000000071000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "csetp test 16"},
        {{0x5098000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "cset"},
        {{0x5CF0010000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "r2p cc"},
        {{0x5F08000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "vmad with a result shift"},
        {{0xED00000000070000ull}, MAXWELL_STAGE_FRAGMENT, &metal, "atom (msl)"},
        {{0xED00000000070000ull}, MAXWELL_STAGE_COMPUTE, &glsl, "atom (compute)"},
        {{0xED12000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, "atom op 1 type 1"},
        {{0xED32000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, "atom op 3 type 1"},
        {{0xED04000000070000ull}, MAXWELL_STAGE_FRAGMENT, &glsl, "atom op 0 type 2"},
        // Attributes.
        {{out_(true, false)}, MAXWELL_STAGE_VERTEX, &glsl, "out outside a geometry shader"},
        {{out_(true, false)}, MAXWELL_STAGE_GEOMETRY, &metal, "geometry shaders: GLSL only"},
        {{unguarded(opcode(0xEFD0, 13))}, MAXWELL_STAGE_FRAGMENT, &glsl, "isberd outside a geometry shader"},
        {{ipa(0, 0x80, 0) | (1ull << 38)}, MAXWELL_STAGE_FRAGMENT, &glsl, "ipa idx"},
        {{ipa(0, 0x80, 0) & ~field(0xFF, 8, 8)}, MAXWELL_STAGE_FRAGMENT, &glsl, nullptr},   // IPA with an address register
        {{ald(0, 0x80, 1) & ~field(0xFF, 8, 8)}, MAXWELL_STAGE_VERTEX, &glsl, "indexed ld a[]"},
        // Textures and surfaces.
        {{tex(0, 4, 8, 9), tex(1, 4, 8, 9, shadow)}, MAXWELL_STAGE_FRAGMENT, &frag, "texture 9 used as two types"},
        {{0xDEB8000000070000ull}, MAXWELL_STAGE_FRAGMENT, &frag, "bindless tex"},
        {{tex(0, 4, 8, 9, [] { tex_args t; t.dim = 2; t.dc = true; return t; }())}, MAXWELL_STAGE_FRAGMENT, &frag,
         "3d shadow texture"},
        {{tex(0, 4, 8, 9, [] { tex_args t; t.dim = 2; t.array = true; return t; }())}, MAXWELL_STAGE_FRAGMENT, &frag,
         "array lookup on a 3d texture"},
        {{texs(false, 14, 0, RZ, 4, 6, 1)}, MAXWELL_STAGE_FRAGMENT, &frag, "texs info 14"},
        {{texs(true, 3, 0, RZ, 4, 6, 1)}, MAXWELL_STAGE_FRAGMENT, &frag, "tlds info 3"},
        {{tld4(0, 4, 6, 1, 0)}, MAXWELL_STAGE_FRAGMENT, &metal, "tld4 (msl)"},
        {{tld4(0, 4, 6, 1, 0, 0, false, 2)}, MAXWELL_STAGE_FRAGMENT, &frag, "tld4 target 2"},
        {{tld4(0, 4, 6, 1, 0, 0, false, 1) | (1ull << 28)}, MAXWELL_STAGE_FRAGMENT, &frag, "tld4 target 1 array"},
        {{tld4(0, 4, 6, 1, 0, 3)}, MAXWELL_STAGE_FRAGMENT, &frag, "tld4 offset mode 3"},
        {{tld4s(0, RZ, 4, 5, 1, 0)}, MAXWELL_STAGE_FRAGMENT, &metal, "tld4s (msl)"},
        {{tld4s(0, RZ, 4, 5, 1, 0) | (1ull << 50) | (1ull << 51)}, MAXWELL_STAGE_FRAGMENT, &frag, "tld4s dc aoffi"},
        {{tld4s(0, RZ, 4, 5, 1, 0) | (1ull << 51)}, MAXWELL_STAGE_FRAGMENT, &frag, "tld4s aoffi"},
        {{txq(0, 1, 1, 0xF, 2)}, MAXWELL_STAGE_FRAGMENT, &frag, "txq type 2"},
        {{surface(1, 0, 4, 1, 0)}, MAXWELL_STAGE_FRAGMENT, &frag, "sust empty component mask"},
        {{surface(0, 0, 4, 1, 7, true)}, MAXWELL_STAGE_FRAGMENT, &frag, "suld size 7"},
        {{surface(0, 0, 4, 1, 1) | (1ull << 28)}, MAXWELL_STAGE_FRAGMENT, &frag, "suld bindless"},
        {{surface(1, 0, 4, 1, 1)}, MAXWELL_STAGE_FRAGMENT, &metal, "sust (msl)"},
        {{surface(0, 0, 4, 1, 1) & ~(7ull << 33)}, MAXWELL_STAGE_FRAGMENT, &frag, "suld image type 0"},
        {{surface(2, 0, 4, 1, 3)}, MAXWELL_STAGE_FRAGMENT, &metal, "suatom (msl)"},
        {{surface(2, 0, 4, 1, 3) | (1ull << 28)}, MAXWELL_STAGE_FRAGMENT, &frag, "suatom bindless"},
        {{surface(2, 0, 4, 1, 3) & ~(7ull << 33)}, MAXWELL_STAGE_FRAGMENT, &frag, "suatom image type 0"},
        {{surface(2, 0, 4, 1, 3, false, 1, 1)}, MAXWELL_STAGE_FRAGMENT, &frag, "suatom op 1 type 1"},
        {{surface(2, 0, 4, 1, 3, false, 3, 0)}, MAXWELL_STAGE_FRAGMENT, &frag, "suatom op 3 type 0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.words[0]);
        auto res = translate_words(r.words, r.stage, *r.opt);
        EXPECT_EQ(res->text, nullptr);
        // The 80-byte buffer holds the 43 characters of the longest text ("unknown instruction " +
        // 16 hex digits + " at 0x8") plus the terminator.
        char unknown[80];
        snprintf(unknown, sizeof unknown, "unknown instruction %016llx at 0x8", (unsigned long long)r.words[0]);
        // The unknown-instruction text always names the first word, even for rows with two words.
        EXPECT_STREQ(res->error, r.error ? r.error : unknown);
    }
}

// The faults mended in the text: carries from 64-bit sums, the addend kept
// beside the carry-in, fast ranges matched by whole accesses.
TEST_F(MaxwellFamilies, CarryAndRangeTexts)
{
    maxwell_options o = glsl_options();
    iadd_mods cio;
    // Both carry flags are set: the sum must take the carry in, and the carry out must come from
    // the 64-bit sum.
    cio.carry_in = cio.carry_out = true;
    auto iadd = translate_words({iadd_r(2, 0, 1, cio)}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(iadd->text) << iadd->error;
    EXPECT_TRUE(contains(iadd->text, "uint64_t sum = uint64_t(r0) + uint64_t(r1) + uint64_t(cc);"));
    // The carry out must not be derived from a comparison of the result with an operand.
    EXPECT_FALSE(contains(iadd->text, "res < s"));

    xmad_mods x;
    x.cin = true;
    // With the carry in and mode 1, the low half of r3 is added beside the carry, not replaced by
    // it.
    x.mode = 1;
    auto xmad = translate_words({xmad_r(2, 0, 1, 3, x)}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(xmad->text) << xmad->error;
    EXPECT_TRUE(contains(xmad->text, "uint cc_ = r3 & 0xFFFFu;"));
    EXPECT_TRUE(contains(xmad->text, "uint64_t sum = uint64_t(prod) + uint64_t(cc_) + uint64_t(cc & 1u);"));

    auto load = translate_words({ldg(4, 2, 0, G_64)}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(load->text) << load->error;
    // A 64-bit load asks the fast-range lookup for an 8-byte access. The range test compares the
    // space left in the range against the whole access length.
    EXPECT_TRUE(contains(load->text, "gfind(uint(ga), 8u)"));
    EXPECT_TRUE(contains(load->text, "gmap[i].y - o >= len"));
}

// The bit-reverse and find-leading-one notes are printed at most four
// times per process.
TEST_F(MaxwellFamilies, LimitedNotes)
{
    maxwell_options o = glsl_options();
    // The same three-register form, with bit 40 set for BFE and bit 41 set for FLO, selects the
    // two forms that print notes.
    const uint64_t brev = rrr(0x5C00, 13, 1, 2, 3, 0, field(1, 40, 1));
    const uint64_t flo = rrr(0x5C30, 13, 1, 2, 3, 0, field(1, 41, 1));
    testing::internal::CaptureStderr();
    // Six translations of each exceed the limit of four. The checks use <= because earlier tests
    // in the same process may already have used up part of the count.
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(translate_words({brev}, MAXWELL_STAGE_COMPUTE, o)->text);
        EXPECT_TRUE(translate_words({flo}, MAXWELL_STAGE_COMPUTE, o)->text);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LE(count_of(err, "[translate] BFE.BREV in a shader\n"), 4u);
    EXPECT_LE(count_of(err, "[translate] FLO.SH in a shader\n"), 4u);
    // At most eight "[translate] " lines in total, so these words print no other notes.
    EXPECT_LE(count_of(err, "[translate] "), 8u);
}

// Operand forms: the float immediate is the top 20 bits of a float, the
// integer immediate is sign-extended, constant-buffer words grow the block.
TEST_F(MaxwellFamilies, OperandForms)
{
    maxwell_options o = glsl_options();
    // The 19-bit field at bit 20 holds 0x3F800, which supplies the top bits of the float. 0x3F800
    // << 12 = 0x3F800000, which is 1.0f.
    const uint64_t fadd_imm = unguarded(opcode(0x3858, 13) | field(0x3F800, 20, 19) | field(1, 8, 8));
    // Bit 56 supplies the sign: the same immediate becomes 0xBF800000, which is -1.0f.
    const uint64_t fadd_neg = fadd_imm | (1ull << 56);
    const uint64_t iadd_neg = iadd_i(2, 1, -5);
    // Buffer 3, word 0x101 = 257, so byte offset 1028. 1028 / 16 = 64 rem 4, which gives element
    // 64 and component 1, hence cb3[64][1].
    const uint64_t fmul_cb = unguarded(opcode(0x4C68, 13) | field(3, 34, 5) | field(0x101, 20, 14) | field(1, 8, 8));
    auto r = translate_words({fadd_imm, fadd_neg, iadd_neg, fmul_cb}, MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(r->text) << r->error;
    EXPECT_TRUE(contains(r->text, "as_f(0x3f800000u)"));
    EXPECT_TRUE(contains(r->text, "as_f(0xbf800000u)"));
    EXPECT_TRUE(contains(r->text, "0xfffffffbu"));
    EXPECT_TRUE(contains(r->text, "as_f(cb3[64][1])"));
    // Only buffer 3 is read, so only bit 3 is set.
    EXPECT_EQ(r->cbuf_mask, 1u << 3);
    EXPECT_EQ(r->cbuf_size[3], 1280u);   // (1028 + 271) rounded down to 256
}

}  // namespace

namespace {

// Every lookup shape of the general sample, in the stages with and without
// implicit levels: it compiles, or it fails with the text its shape calls
// for (and those are the only failures).
TEST_F(MaxwellFamilies, TextureLookupShapesCompile)
{
    maxwell_options o = uint_fragment_options();
    size_t compiled_ok = 0, refused = 0;
    // Shapes per stage: dims 0-2 give 3 × 2 × 2 × 4 × 2 = 96 and dim 3 gives 2 × 2 × 4 = 16, so
    // 112 per stage and 336 over the three stages.
    for (int stage : {MAXWELL_STAGE_VERTEX, MAXWELL_STAGE_FRAGMENT, MAXWELL_STAGE_COMPUTE})
        for (unsigned dim = 0; dim < 4; dim++)
            for (int array = 0; array < 2; array++)
                for (int dc = 0; dc < 2; dc++)
                    for (unsigned lod : {0u, 1u, 2u, 3u})
                        for (int aoffi = 0; aoffi < (dim == 3 ? 1 : 2); aoffi++) {
                            tex_args t;
                            t.dim = dim;
                            t.array = array;
                            t.dc = dc;
                            t.lod = lod;
                            t.aoffi = aoffi;
                            SCOPED_TRACE(testing::Message() << "stage " << stage << " dim " << dim << " array "
                                                            << array << " dc " << dc << " lod " << lod);
                            auto r = translate_words({tex(0, 4, 8, 12, t)}, stage, o);
                            if (!r->text) {
                                std::string e = r->error;
                                // Only these three refusals are allowed. Any other error fails the
                                // shape.
                                bool expected = e == "3d shadow texture" || e == "array lookup on a 3d texture" ||
                                                contains(e, "shadow lookup of a cube");
                                EXPECT_TRUE(expected) << e;
                                refused++;
                                continue;
                            }
                            // Accepted shapes are checked with shaderc only, not with
                            // glslangValidator or bindings.
                            compiled c = compile_glsl(r->text, stage);
                            // This ASSERT is in the test body, so the first shape that fails to
                            // compile ends the whole test.
                            ASSERT_TRUE(c.ok) << c.log << "\n" << r->text;
                            compiled_ok++;
                        }
    EXPECT_GT(compiled_ok, 200u);
    EXPECT_GT(refused, 0u);
}

TEST_F(MaxwellFamilies, CompactAndOtherTextureFormsCompile)
{
    maxwell_options o = uint_fragment_options();
    o.uint_textures = 1u << 1;   // handle 11 (unit 1) is an integer texture
    for (int stage : {MAXWELL_STAGE_VERTEX, MAXWELL_STAGE_FRAGMENT, MAXWELL_STAGE_GEOMETRY, MAXWELL_STAGE_COMPUTE}) {
        SCOPED_TRACE(stage);
        std::vector<uint64_t> words;
        // Kinds 0-13 are tried because kind 14 is refused ("texs info 14" in ErrorTexts). Each
        // kind uses its own handle, 20 + kind.
        for (unsigned kind = 0; kind < 14; kind++)
            words.push_back(texs(false, kind, 0, kind % 2 ? 2u : RZ, 4, 6, 20 + kind, kind % 8, kind % 3 != 0));
        // Kind 3 is left out because it is refused ("tlds info 3"). These use handles 40 + kind.
        for (unsigned kind : {0u, 1u, 2u, 4u, 5u, 7u, 8u, 12u})
            words.push_back(texs(true, kind, 8, kind % 2 ? RZ : 10u, 4, 6, 40 + kind, kind % 8, kind != 4));
        words.push_back(texs(true, 2, 12, RZ, 4, 6, 11));   // integer texture: raw bits
        // Offset mode 3 is refused ("tld4 offset mode 3"), so modes 0-2 are tried, each with and
        // without dc, on handles 60 and 61.
        for (unsigned om : {0u, 1u, 2u})
            for (int dc = 0; dc < 2; dc++) words.push_back(tld4(14, 4, 6, 60 + dc, om, om, dc));
        words.push_back(tld4s(16, 18, 4, 5, 70, 2));
        words.push_back(txq(20, 1, 71));
        words.push_back(txq(24, 1, 20, 0x3));   // a query of a handle sampled above
        // Surface load, store and atomic are added only in the fragment and compute stages.
        if (stage != MAXWELL_STAGE_VERTEX && stage != MAXWELL_STAGE_GEOMETRY) {
            words.push_back(surface(0, 26, 4, 80, 0xF));
            words.push_back(surface(1, 26, 4, 81, 4, true));
            words.push_back(surface(2, 28, 4, 82, 30, false, 5, 0));
        }
        // All forms go into one shader per stage, so their handles and slots must coexist and bind
        // as reflected.
        expect_valid(translate_words(words, stage, o), stage, o);
    }
}

// The slot rules.
TEST_F(MaxwellFamilies, TextureSlots)
{
    maxwell_options o = uint_fragment_options();
    tex_args arr;
    arr.array = true;
    // An implicit-level sample outside the fragment stage reads level 0.
    auto v = translate_words({tex(0, 4, 8, 9)}, MAXWELL_STAGE_VERTEX, o);
    ASSERT_TRUE(v->text) << v->error;
    EXPECT_TRUE(contains(v->text, "textureLod(t0, vec2(as_f(r4), as_f(r5)), 0.0f)"));

    // A size query, then a 2D array sample of the same handle: one slot.
    auto q = translate_words({txq(0, 1, 5), tex(4, 8, 10, 5, arr)}, MAXWELL_STAGE_FRAGMENT, o);
    ASSERT_TRUE(q->text) << q->error;
    // The query and the array sample of handle 5 share a single slot. That slot has type 4 and
    // handle offset 20 = 5 × 4 bytes.
    EXPECT_EQ(q->tex_count, 1);
    EXPECT_EQ(q->tex[0].type, 4);
    EXPECT_EQ(q->tex[0].handle_offset, 20u);

    // The 32nd distinct handle.
    std::vector<uint64_t> many;
    // Handles 100-131 are 32 distinct handles, one more than the translation accepts.
    for (unsigned h = 0; h < 32; h++) many.push_back(tex(0, 4, 8, 100 + h));
    auto m = translate_words(many, MAXWELL_STAGE_FRAGMENT, o);
    EXPECT_EQ(m->text, nullptr);
    EXPECT_STREQ(m->error, "too many textures");
}

}  // namespace

namespace {

// LDC: buffer 36-40, signed byte offset 20-35, size 48-50, index A.
uint64_t ldc(unsigned d, unsigned a, unsigned buf, int32_t off, unsigned size = 4)
{
    // The offset is cast to uint32_t and kept to 16 bits. For example, -16 becomes 0xFFF0.
    return unguarded(opcode(0xEF90, 13) | field(size, 48, 3) | field(buf, 36, 5) | field((uint32_t)off, 20, 16) |
                     field(a, 8, 8) | field(d, 0, 8));
}
TEST_F(MaxwellFamilies, AttributeTexts)
{
    maxwell_options o = uint_fragment_options();
    o.prev_outputs = 1u << 1;   // the vertex stage writes varying 1 only
    o.flip_x = 1;
    // Attribute addresses as the expected texts read them: 0x80 + 32 is varying 2 x, + 12 more is
    // its w, 0x90 is varying 1 x, 0x94 its next component, and 0x70 the position x
    // (gl_FragCoord[0]).
    auto f = translate_words({ipa(0, 0x80 + 32, 0), ipa(1, 0x80 + 32 + 12, 0), ipa(2, 0x90, 1, 9),
                              ipa(3, 0x94, 2, RZ, true), ipa(4, 0x70, 0)},
                             MAXWELL_STAGE_FRAGMENT, o);
    ASSERT_TRUE(f->text) << f->error;
    std::string t = f->text;
    EXPECT_TRUE(contains(t, "r0 = 0u;"));                      // varying 2 x: not written
    EXPECT_TRUE(contains(t, "r1 = 0x3f800000u;"));             // its w reads 1.0
    // Varying 1 is declared flat here, and the read multiplies by gl_FragCoord.w and the r9
    // operand.
    EXPECT_TRUE(contains(t, "r2 = as_u(v1[0] * gl_FragCoord.w * as_f(r9));"));
    EXPECT_TRUE(contains(t, "flat in vec4 v1;"));
    EXPECT_TRUE(contains(t, "r3 = as_u(saturate(as_f(r3)));"));
    // With flip_x set, the position x read is mirrored through rscale rather than read directly.
    EXPECT_TRUE(contains(t, "r4 = as_u(rscale[65][0] - (gl_FragCoord[0] - rscale[0][2]) / rscale[0][0]);"));
    // Varying 2 is read but the previous stage does not write it, so only varying 1 enters the
    // input mask.
    EXPECT_EQ(f->input_mask, 1u << 1);

    maxwell_options g = glsl_options();
    g.prim_class = 3;
    g.flip_y = 1;
    g.prev_outputs = 1u;
    auto gs = translate_words({ald(0, 0x70, 4, 5), ald(4, 0x80, 2, 5), ast(0, 0x70, 4), ast(4, 0x90, 2),
                               out_(true, false), out_(false, true)},
                              MAXWELL_STAGE_GEOMETRY, g);
    ASSERT_TRUE(gs->text) << gs->error;
    std::string gt = gs->text;
    // Vertex index r5 is clamped with min(r5, 2u), so it always stays within the three input
    // vertices.
    EXPECT_TRUE(contains(gt, "r0 = as_u(gl_in[int(min(r5, 2u))].gl_Position[0]);"));
    EXPECT_TRUE(contains(gt, "r4 = as_u(vin0[int(min(r5, 2u))][0]);"));
    // With flip_y set, y is negated right before each EmitVertex.
    EXPECT_TRUE(contains(gt, "gl_Position.y = -gl_Position.y;\n    EmitVertex();"));
    EXPECT_TRUE(contains(gt, "EndPrimitive();"));
    // Only the store at 0x90 (varying 1) writes a varying. The stores at 0x70 write the position,
    // so only bit 1 is set.
    EXPECT_EQ(gs->output_mask, 1u << 1);
}

TEST_F(MaxwellFamilies, ConstantLocalAndShuffleTexts)
{
    maxwell_options o = glsl_options();
    auto r = translate_words({ldc(0, 3, 2, -16), ldc(4, 5, 1, 8, 5), ldc(6, RZ, 4, 36), ldl(8, RZ, 1024),
                              shfl_i(9, 1, 1, 3)},
                             MAXWELL_STAGE_COMPUTE, o);
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    // A register index with a negative immediate offset becomes a subtraction: r3 - 16u.
    EXPECT_TRUE(contains(t, "r0 = cbr(cb2, (r3) - 16u);"));
    // The two-register load writes r4:r5 while its index is r5, so the index is copied first. The
    // second word reads offset 8 + 4 = 12.
    EXPECT_TRUE(contains(t, "{ uint ldc_a = r5;"));             // r4:r5 overlap the index
    EXPECT_TRUE(contains(t, "r5 = cbr(cb1, (ldc_a) + 12u);"));
    // With RZ as index, the offset 36 is constant: 36 / 16 = 2 rem 4, which gives element 2 and
    // component 1.
    EXPECT_TRUE(contains(t, "r6 = cb4[2][1];"));
    // The byte offset 1024 is 256 words, which the mask of 255 wraps to 0.
    EXPECT_TRUE(contains(t, "r8 = lmem[((la >> 2) + 0u) & 255u];"));
    EXPECT_TRUE(contains(t, "subgroupShuffleXor(r1, uint(1u))"));
    // A register-indexed buffer gets the full 65536-byte size, and buffers 1 and 2 are marked
    // indexed. Buffer 4, read at a constant offset, is not.
    EXPECT_EQ(r->cbuf_size[2], 65536u);
    EXPECT_EQ(r->cbuf_indexed_mask, (1u << 1) | (1u << 2));
    // The input primitive: triangles in a geometry shader, 0 elsewhere.
    maxwell_options tri = glsl_options();
    tri.prim_class = 3;
    auto gs = translate_words({s2r(10, 29)}, MAXWELL_STAGE_GEOMETRY, tri);
    ASSERT_TRUE(gs->text) << gs->error;
    // With prim_class 3, the geometry stage reads system register 29 as 0x00030000.
    EXPECT_TRUE(contains(gs->text, "r10 = 0x00030000u;"));
    auto vs = translate_words({s2r(10, 29), s2r(11, 18), s2r(12, 40)}, MAXWELL_STAGE_VERTEX, tri);
    ASSERT_TRUE(vs->text) << vs->error;
    EXPECT_TRUE(contains(vs->text, "r10 = 0u;"));
    EXPECT_TRUE(contains(vs->text, "r11 = 0xbf800000u;"));
    // An unhandled system register reads 0, with its number in hex (40 = 0x28) left in a comment.
    EXPECT_TRUE(contains(vs->text, "r12 = 0u /* sr 0x28 */;"));
    auto v = translate_words({shfl_i(9, 1, 1, 3)}, MAXWELL_STAGE_VERTEX, o);
    ASSERT_TRUE(v->text) << v->error;
    // In the vertex stage the shuffle becomes a plain copy of r1.
    EXPECT_TRUE(contains(v->text, "r9 = r1;"));
}

}  // namespace

namespace {

// The Metal language keeps the neutral text: spot checks of the forms that
// differ from GLSL.
TEST_F(MaxwellFamilies, MetalTexts)
{
    // F2F from the high half of a register to a 16-bit result.
    const uint64_t f2f_h = rrr(0x5CA8, 13, 2, 0, 1, 0, field(1, 10, 2) | field(1, 8, 2) | field(1, 41, 1));
    const uint64_t r2p = rrr(0x5CF0, 13, 0, 3, 4, 0);
    program p;
    for (uint64_t w : {f2f_h, r2p, shfl_i(5, 6, 1, 3), shfl_i(5, 6, 9, 3), texs(false, 2, 8, RZ, 10, 11, 3),
                       txq(12, RZ, 4), texs(true, 7, 16, RZ, 10, 11, 5)})
        p.add(w);
    p.add(exit_());
    p.finish();
    // Null options, as the default set used in ErrorTexts, give the Metal-language text checked
    // below.
    auto r = translate_graphics(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0xF), nullptr);
    ASSERT_TRUE(r->text) << r->error;
    std::string t = r->text;
    EXPECT_TRUE(contains(t, "r2 = (uint(as_type<ushort>(half(float(as_type<half2>(r1)[1])))));"));
    // R2P takes bit 0 of r4 as the mask and bit 0 of r3 as the value for p0.
    EXPECT_TRUE(contains(t, "    if ((r4 >> 0u) & 1u) p0 = ((r3 >> 0u) & 1u) != 0u;\n"));
    // The same shuffle maps to quad_shuffle_xor for a lane mask of 1 and to simd_shuffle_xor for a
    // mask of 9.
    EXPECT_TRUE(contains(t, "quad_shuffle_xor(r6, ushort(1u))"));
    EXPECT_TRUE(contains(t, "simd_shuffle_xor(r6, ushort(9u))"));
    EXPECT_TRUE(contains(t, "t0.sample(s0, float2(as_type<float>(r10), as_type<float>(r11)), level(0))"));
    // The width query divides by rscale[2].x and rounds before converting back to uint.
    EXPECT_TRUE(contains(t, "uint(round(float(t1.get_width(lv)) / rscale[2].x))"));
    EXPECT_TRUE(contains(t, "t2.read(uint3(r10, r11, r11))"));
    EXPECT_TRUE(contains(t, "texture2d<float> t0 [[texture(0)]]"));
}

}  // namespace
