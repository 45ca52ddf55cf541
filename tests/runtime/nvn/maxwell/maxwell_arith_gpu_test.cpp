// Arithmetic families on lavapipe against the CPU model, bit for bit, on
// edge operands: carries (a carry-in over 0xFFFFFFFF), the 16-bit
// multiply-add modes with carries, three-input logic tables, shifts of 32
// and more, float-to-integer clamps and half pairs.
#include <gtest/gtest.h>

#include "tests/runtime/nvn/maxwell/shader_harness_check.h"

using namespace shader_harness;

namespace {

class MaxwellArithGpu : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(gpu_available(&why)) << why;
    }
};

// Loads constants into r0..rN-1, runs `body`, and compares r0..r31 with
// the model.
program with_inputs(const std::vector<uint32_t> &in, const std::vector<uint64_t> &body)
{
    program p;
    for (size_t i = 0; i < in.size(); i++) p.add(mov32i((unsigned)i, in[i]));
    for (uint64_t w : body) p.add(w);
    p.add(exit_());
    p.finish();
    return p;
}

TEST_F(MaxwellArithGpu, CarriesComeFromSixtyFourBitSums)
{
    // r0 = 1, r1 = 0xFFFFFFFF; the carry is set by 0xFFFFFFFF + 1 first.
    iadd_mods cio;
    cio.carry_in = cio.carry_out = true;
    program p = with_inputs({1, 0xFFFFFFFFu, 0x80000000u},
                            {iadd32i(RZ, 1, 1, true),                  // cc = 1
                             iadd_r(4, 0, 1, cio),                     // 1 + 0xFFFFFFFF + 1: r4 = 1, cc = 1
                             iadd32i(5, RZ, 0, false, true),           // r5 = cc
                             iadd3_r(6, 2, 2, 1, field(1, 47, 1)),     // carry out of three terms
                             iadd32i(7, RZ, 0, false, true),
                             iadd3_r(8, 1, 1, 1, field(1, 48, 1) | field(1, 47, 1)),
                             iadd32i(9, RZ, 0, false, true)});
    model m;
    expect_fragment_like_model(p, 12, &m);
    EXPECT_EQ(m.reg(4), 1u);
    EXPECT_EQ(m.reg(5), 1u);
    EXPECT_EQ(m.reg(7), 1u);
}

TEST_F(MaxwellArithGpu, SixteenBitMultiplyAddModes)
{
    const std::vector<uint32_t> in = {0x8001FFFFu, 0xFFFF8000u, 0xFFFFFFFFu, 0x00010002u};
    std::vector<uint64_t> body;
    unsigned d = 8;
    for (unsigned mode = 0; mode < 5; mode++) {
        xmad_mods x;
        x.mode = mode;
        body.push_back(xmad_r(d++, 0, 1, 2, x));
        x.a_hi = true;
        x.b_signed = true;
        x.a_signed = true;
        body.push_back(xmad_r(d++, 0, 1, 3, x));
    }
    xmad_mods c;
    c.cout = true;
    body.push_back(xmad_r(d++, 0, 0, 2, c));          // carry out of prod + 0xFFFFFFFF
    xmad_mods ci;
    ci.cin = true;
    ci.cout = true;
    body.push_back(xmad_r(d++, 0, 3, 2, ci));         // addend and carry both count
    body.push_back(iadd32i(d++, RZ, 0, false, true));
    xmad_mods pm;
    pm.psl = true;
    pm.merge = true;
    pm.b_hi = true;
    body.push_back(xmad_r(d++, 0, 3, 2, pm));
    model m;
    expect_fragment_like_model(with_inputs(in, body), 32, &m);
}

TEST_F(MaxwellArithGpu, LogicTablesAndShifts)
{
    const std::vector<uint32_t> in = {0xF0F0F0F0u, 0xCCCCCCCCu, 0xAAAAAAAAu, 31, 32, 40, 0x80000001u, 0};
    std::vector<uint64_t> body;
    unsigned d = 8;
    for (uint8_t t : {0x00, 0xF0, 0xCC, 0xAA, 0x96, 0xE8, 0x80, 0xFE, 0x17})
        body.push_back(lop3_r(d++, 0, 1, 2, t));
    for (unsigned s : {3u, 4u, 5u, 7u}) {
        body.push_back(shl_r(d++, 6, s));
        body.push_back(shr_r(d++, 6, s));
        body.push_back(shr_r(d++, 6, s, true));
    }
    body.push_back(shl_r(d++, 6, 4, true));
    body.push_back(shf_r(d++, 6, 5, 0, true));
    body.push_back(shf_r(d++, 6, 3, 1, false));
    model m;
    expect_fragment_like_model(with_inputs(in, body), 32, &m);
    EXPECT_EQ(m.reg(9), 0xF0F0F0F0u);          // table 0xF0 is A
    EXPECT_EQ(m.reg(20), 0u);                  // SHL by 32
    EXPECT_EQ(m.reg(25), 0xFFFFFFFFu);         // SHR signed by 40 shifts by 31
}

TEST_F(MaxwellArithGpu, FloatToIntegerClamps)
{
    const std::vector<uint32_t> in = {0x4F800000u /* 4294967296 */, 0x4F7FFFFFu /* 4294967040 */,
                                      0xCF000000u /* -2147483648 */, 0x4F000000u /* 2147483648 */,
                                      0xBFC00000u /* -1.5 */,       0x40200000u /* 2.5 */,
                                      0x477FFF00u /* 65535 */,      0x80000000u /* -0 */};
    std::vector<uint64_t> body;
    unsigned d = 8;
    for (unsigned i = 0; i < 8 && d < 32; i++)
        for (auto [round, sg, h16] : {std::tuple{0u, false, false}, {3u, true, false}, {1u, true, true}})
            if (d < 32) body.push_back(f2i_r(d++, i, round, sg, h16));
    model m;
    expect_fragment_like_model(with_inputs(in, body), 32, &m);
    EXPECT_EQ(m.reg(8), 4294967040u);
}

TEST_F(MaxwellArithGpu, Conversions)
{
    const std::vector<uint32_t> in = {0x80FF7F81u, 0xFFFF8000u, 0x3FC00000u /* 1.5 */, 0x3C00BC00u /* halves 1, -1 */,
                                      0x00000001u, 0xFFFFFFFEu, 0x4B800001u /* 16777218 */, 0x477FE000u /* 65504 */};
    const uint64_t sat = field(1, 50, 1), neg = field(1, 45, 1), abs = field(1, 49, 1);
    std::vector<uint64_t> body = {
        conv_r(0x5CE0, 8, 0, 0, 0, true, false, 0, sat),    // signed byte 0x81 to an unsigned byte, saturated: 0
        conv_r(0x5CE0, 9, 0, 0, 0, true, false, 1, sat),    // 0x7F: 127
        conv_r(0x5CE0, 10, 0, 0, 1, false, true, 3),        // unsigned byte 0x80 to a half-word
        conv_r(0x5CE0, 11, 1, 1, 0, true, true, 0, sat),    // signed half -32768 to a signed byte: -128
        conv_r(0x5CE0, 12, 1, 1, 2, true, true, 2, abs),    // |-1|
        conv_r(0x5CE0, 13, 5, 2, 2, true, true, 0, neg),    // -(-2)
        conv_r(0x5CB8, 14, 0, 0, 2, true, false, 0),        // I2F of signed byte 0x81: -127.0
        conv_r(0x5CB8, 15, 1, 1, 2, false, false, 2),       // unsigned half 0xFFFF
        conv_r(0x5CB8, 16, 5, 2, 2, false, false),          // 4294967294 rounds to 4294967296
        conv_r(0x5CB8, 17, 5, 2, 1, true, false, 0, neg),   // -(-2) to a half
        conv_r(0x5CB8, 18, 4, 2, 2, false, false, 0, sat),  // no saturation of a 32-bit result
        conv_r(0x5CA8, 19, 3, 1, 2, false, false, 0),       // F2F of the low half: 1.0
        conv_r(0x5CA8, 20, 3, 1, 2, false, false, 1, neg),  // the high half, negated: 1.0
        conv_r(0x5CA8, 21, 2, 2, 1, false, false),          // 1.5 to a half
        conv_r(0x5CA8, 22, 7, 2, 1, false, false),          // 65504 stays the largest half
        conv_r(0x5CA8, 23, 2, 2, 2, false, false, 0, field(1, 42, 1) | field(0, 39, 2)),   // rint(1.5) = 2
        conv_r(0x5CA8, 24, 6, 2, 2, false, false, 0, field(1, 42, 1) | field(3, 39, 2)),   // trunc
        conv_r(0x5CA8, 25, 2, 2, 2, false, false, 0, sat | neg),                           // saturate(-1.5) = 0
    };
    model m;
    expect_fragment_like_model(with_inputs(in, body), 32, &m);
    EXPECT_EQ(m.reg(8), 0u);
    EXPECT_EQ(m.reg(9), 127u);
    EXPECT_EQ(m.reg(11), 0xFFFFFF80u);
    EXPECT_EQ(m.reg(21), 0x3E00u);
}

TEST_F(MaxwellArithGpu, HalfPairsComputedInFloatRoundedToHalf)
{
    // Pairs: (1.0, -2.0), (65504, 0.0999), (subnormal 2^-24, -0), (inf, 3).
    const std::vector<uint32_t> in = {0xC0003C00u, 0x2E667BFFu, 0x80000001u, 0x42007C00u, 0x3F800000u /* 1.0f */};
    std::vector<uint64_t> body;
    unsigned d = 8;
    body.push_back(hadd2_r(d++, 0, 1));
    body.push_back(hadd2_r(d++, 1, 1));                            // overflow to infinity
    half_mods sw;
    sw.a_swz = 2;
    sw.b_swz = 3;
    body.push_back(hadd2_r(d++, 0, 2, sw));
    half_mods neg;
    neg.a_neg = true;
    neg.b_abs = true;
    body.push_back(hadd2_r(d++, 2, 0, neg));
    body.push_back(hmul2_r(d++, 1, 2));
    half_mods f32;
    f32.b_swz = 1;
    body.push_back(hmul2_r(d++, 0, 4, f32));                       // B as one float used twice
    half_mods sat;
    sat.sat = true;
    body.push_back(hfma2_r(d++, 0, 1, 3, sat));
    half_mods cneg;
    cneg.c_neg = true;
    cneg.c_swz = 2;
    body.push_back(hfma2_r(d++, 1, 0, 0, cneg));
    for (unsigned merge = 1; merge < 4; merge++) {
        half_mods mm;
        mm.merge = merge;
        body.push_back(mov32i(d, 0x12345678u));
        body.push_back(hadd2_r(d++, 0, 0, mm));
    }
    model m;
    expect_fragment_like_model(with_inputs(in, body), 32, &m);
    EXPECT_EQ(m.reg(9) & 0xFFFFu, 0x7C00u);   // 65504 + 65504 overflows to infinity
}

}  // namespace

namespace {

// Zeros of both signs, infinities, a NaN and ordinary values through the
// float families whose text defines the result bit for bit.
TEST_F(MaxwellArithGpu, FloatEdgeOperands)
{
    const std::vector<uint32_t> in = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u,
                                      0x7FC00000u, 0x3FC00000u /* 1.5 */, 0xC0100000u /* -2.25 */};
    std::vector<uint64_t> body;
    unsigned d = 8;
    body.push_back(fadd_r(d++, 0, 1));                                  // +0 + -0
    body.push_back(fadd_r(d++, 1, 1));                                  // -0 + -0
    body.push_back(fadd_r(d++, 2, 3));                                  // inf - inf
    body.push_back(fadd_r(d++, 5, 6, field(1, 46, 1) | field(1, 48, 1)));   // -|1.5| + -2.25
    body.push_back(fadd_r(d++, 6, 5, field(1, 50, 1)));                 // saturate of a negative sum
    body.push_back(fadd_r(d++, 4, 5, field(1, 50, 1)));                 // saturate of NaN gives 0
    // lavapipe compiles products without signed-zero, infinity and NaN
    // preservation (the text declares no float controls): -0 * 1.5 and
    // inf * 0 are left out of this table.
    body.push_back(fmul_r(d++, 3, 6));                                  // -inf * -2.25
    body.push_back(fmul_r(d++, 5, 6));
    body.push_back(ffma_r(d++, 5, 6, 1, field(1, 49, 1)));              // 1.5 * -2.25 - (-0)
    body.push_back(fmnmx_r(d++, 4, 5, PT));                             // min(NaN, 1.5)
    body.push_back(fmnmx_r(d++, 6, 4, PT, true));                       // max(-2.25, NaN)
    body.push_back(fmnmx_r(d++, 0, 1, PT, true));                       // max(+0, -0)
    for (unsigned code : {1u, 2u, 5u, 7u, 8u, 10u, 13u}) body.push_back(fcmp_r(d++, 5, 6, 4 - (code & 1u) * 4, code));
    body.push_back(fsetp_r(5, 4, 4, 0, 1));                             // NaN != NaN
    body.push_back(fsetp_r(13, 4, 5, 2));                               // NaN != 1.5, unordered
    body.push_back(fsetp_r(2, 0, 1, 3));                                // +0 == -0
    for (unsigned k = 0; k < 4; k++) body.push_back(guard(mov32i(d++, 0x10u + k), k));
    model m;
    expect_fragment_like_model(with_inputs(in, body), 32, &m);
    EXPECT_EQ(m.reg(8), 0u);
    EXPECT_EQ(m.reg(9), 0x80000000u);
    EXPECT_EQ(m.reg(13), 0u);
}

// FSWZADD outside the fragment stage is a plain add.
TEST_F(MaxwellArithGpu, SwizzleAddOutsideTheFragmentStage)
{
    const uint64_t base = 0x7240000000ull;
    maxwell_gmem_base = base;
    maxwell_gmem_size = 256;
    program p;
    p.add(mov32i(2, (uint32_t)base));
    p.add(mov32i(3, (uint32_t)(base >> 32)));
    p.add(mov32i(0, 0x3FC00000u));
    p.add(mov32i(1, 0xC0100000u));
    p.add(fswzadd_r(4, 0, 1, 0x99));
    p.add(stg(4, 2, 0, G_32, true));
    p.add(exit_());
    p.finish();
    model m;
    m.gmem.assign(64, 0);
    expect_compute_like_model(p, m, base);
    m.words = p.words();
    m.gmem_base = base;
    m.run();
    EXPECT_EQ(m.gmem[0], 0xBF400000u);   // 1.5 + -2.25
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0;
}

}  // namespace

namespace {

// The constant-buffer, register/constant-buffer and immediate forms of the
// half pairs compute what the register form does with the same operands in
// registers (the register forms are checked against the model above): with
// operand B negated (bit 56 in these forms), and HFMA2 with bits 57-58 set.
TEST_F(MaxwellArithGpu, HalfFormsOtherThanRegisterMatchTheRegisterForm)
{
    const uint32_t a = 0xC0003C00u, b = 0x42003800u, c = 0x3E003400u;   // (1, -2), (0.5, 3), (0.25, 1.5)
    auto top = [](uint32_t op, int nbits, uint64_t fields) { return unguarded(opcode(op, nbits) | fields); };
    auto cb = [](unsigned word) { return field(word, 20, 14); };   // bank 0
    const uint64_t neg_b = field(1, 56, 1), bits57 = field(3, 57, 2), pt_pp = field(PT, 39, 3);
    // b's halves as the 20-bit immediate carries them (bits 20-29 and 30-38).
    const uint64_t imm_b = field((b & 0xFFFFu) >> 6, 20, 10) | field(b >> 22, 30, 9);
    half_mods bn;
    bn.b_neg = true;
    const uint64_t ge_join = field(6, 35, 4) | field(1, 49, 1);
    struct pair {
        const char *what;
        uint64_t form, reg;   // destinations: r8 + n and r16 + n (predicates p0, p1 and p2, p3)
    } pairs[] = {
        {"HADD2 cbuf, -B", top(0x7A80, 9, neg_b | cb(0) | field(0, 8, 8) | field(8, 0, 8)), hadd2_r(16, 0, 1, bn)},
        {"HFMA2 cbuf, -B", top(0x7080, 9, neg_b | field(2, 39, 8) | cb(0) | field(9, 0, 8)), hfma2_r(17, 0, 1, 2, bn)},
        {"HFMA2 reg/cbuf, -B", top(0x6080, 9, neg_b | field(1, 39, 8) | cb(1) | field(10, 0, 8)),
         hfma2_r(18, 0, 1, 2, bn)},
        {"HFMA2 cbuf, bits 57-58", top(0x7080, 9, bits57 | field(2, 39, 8) | cb(0) | field(11, 0, 8)),
         hfma2_r(19, 0, 1, 2)},
        {"HFMA2 reg/cbuf, bits 57-58", top(0x6080, 9, bits57 | field(1, 39, 8) | cb(1) | field(12, 0, 8)),
         hfma2_r(20, 0, 1, 2)},
        {"HFMA2 imm, bits 57-58", top(0x7000, 7, bits57 | imm_b | field(2, 39, 8) | field(13, 0, 8)),
         hfma2_r(21, 0, 1, 2)},
        {"HSET2 cbuf, -B", top(0x7C80, 9, neg_b | field(6, 49, 4) | field(1, 53, 1) | pt_pp | cb(0) | field(14, 0, 8)),
         rrr(0x5D18, 13, 22, 0, 1, PT, ge_join | field(1, 31, 1))},
        {"HSETP2 cbuf, -B", top(0x7E80, 9, neg_b | field(4, 49, 4) | pt_pp | cb(0) | field(0, 3, 3) | field(1, 0, 3)),
         rrr(0x5D20, 13, 0, 0, 1, PT, field(4, 35, 4) | field(1, 31, 1)) | field(2, 3, 3) | field(3, 0, 3)},
    };
    program p;
    p.add(mov32i(0, a));
    p.add(mov32i(1, b));
    p.add(mov32i(2, c));
    for (const pair &pr : pairs) {
        p.add(pr.form);
        p.add(pr.reg);
    }
    // The two predicate pairs of HSETP2 as 0 or 1 in r24..r27.
    for (unsigned k = 0; k < 4; k++) {
        p.add(mov32i(24 + k, 0));
        p.add(guard(mov32i(24 + k, 1), k));
    }
    p.add(exit_());
    p.finish();

    maxwell_options o = uint_fragment_options();
    std::vector<uint32_t> spirv;
    result_ptr r = translate_checked(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0xFFFFFFFFu), o, &spirv);
    ASSERT_TRUE(r->text);
    gpu_inputs in;
    in.cbuf = {{b, c, 0, 0}};
    in.width = in.height = 1;
    gpu_output g = gpu_run(r.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    auto reg = [&](unsigned k) { return g.at((int)k / 4, 0, 0, (int)k % 4); };
    for (unsigned n = 0; n < 7; n++) EXPECT_EQ(reg(8 + n), reg(16 + n)) << pairs[n].what;
    EXPECT_EQ(reg(8), 0xC5003800u) << "(1, -2) - (0.5, 3) = (0.5, -5)";
    EXPECT_EQ(reg(24), reg(26)) << pairs[7].what;
    EXPECT_EQ(reg(25), reg(27)) << pairs[7].what;
}

}  // namespace
