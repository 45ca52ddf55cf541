// The library's pure parts: the portable mixed-dot rewrite (validated by the
// SPIR-V validator), the pass-module reader on the fixture's passes and on
// broken modules, the constant blocks, tensor sizes and the variant choice.
#include <math.h>
#include <string.h>

#include <map>

#include <gtest/gtest.h>

#include "fsr4_upscaler/fsr4_internal.h"
#include "tests/support/fsr4_fixture.h"
#include "tests/support/test_util.h"

namespace {

using Words = std::vector<uint32_t>;

// An empty word vector is how the fixture assembler reports failure, so the test records the
// assembler's error text but still returns the vector; callers decide whether to ASSERT on
// emptiness or let a later check fail.
Words assemble_ok(const std::string &text)
{
    std::string err;
    Words w = fsr4_fixture::assemble(text, &err);
    EXPECT_FALSE(w.empty()) << err;
    return w;
}

// A small compute module; `extra` goes after the capabilities.
std::string plain_module(const std::string &caps, const std::string &extra_decl = "", const std::string &body = "",
                         const char *local = "4 1 1", const char *model = "GLCompute")
{
    // The caps text lands right after OpCapability Shader, so raw capability words and OpExtension
    // go before the memory model, while extra_decl follows the execution mode and suits OpName and
    // OpDecorate. Only a GLCompute model gets a LocalSize line, so passing "Fragment" yields a
    // module with no local size at all. Ids %5 to %8 are f32, f16, f16 vec2 and f32 vec2, leaving
    // %9 upward free for body.
    return "OpCapability Shader\n" + caps + "OpMemoryModel Logical GLSL450\nOpEntryPoint " + model +
           " %1 \"main\"\n" + (std::string(model) == "GLCompute" ? std::string("OpExecutionMode %1 LocalSize ") + local + "\n" : "") +
           extra_decl + "%2 = OpTypeVoid\n%3 = OpTypeFunction %2\n%5 = OpTypeFloat 32\n%6 = OpTypeFloat 16\n"
           "%7 = OpTypeVector %6 2\n%8 = OpTypeVector %5 2\n" + body +
           "%1 = OpFunction %2 None %3\n%4 = OpLabel\nOpReturn\nOpFunctionEnd\n";
}

TEST(Fsr4Rewrite, ValveModuleBecomesValidAndGrowsAsCounted)
{
    // valve_assembly(2) builds the fixture module with two instances of the vendor op, which the
    // validator must reject before the rewrite.
    Words valve = assemble_ok(fsr4_fixture::valve_assembly(2));
    ASSERT_FALSE(valve.empty());
    EXPECT_FALSE(fsr4_fixture::validate(valve).empty()) << "the vendor op should not validate here";
    Words w = valve;
    ASSERT_TRUE(fsr4::mixed_dot_rewrite(w));
    EXPECT_EQ(fsr4_fixture::validate(w), "");
    // Two ops: +2x18 -2x6 words, -10 for the extension, -2 for the capability.
    EXPECT_EQ(w.size(), valve.size() + 24 - 10 - 2);
    // Word 3 of the header is the id bound; the two rewritten ops raise it by 6 in total for the
    // ids their replacement sequences introduce.
    EXPECT_EQ(w[3], valve[3] + 6);
    // The walk starts after the five-word header and steps by the word count in each instruction's
    // high 16 bits, reading the opcode from the low 16 bits. It checks that neither the vendor op
    // nor the capability with operand 6912 nor any OpExtension survives.
    for (size_t i = 5; i < w.size(); i += w[i] >> 16) {
        EXPECT_NE(w[i] & 0xFFFF, 6916u);
        EXPECT_FALSE((w[i] & 0xFFFF) == 17 && w[i + 1] == 6912);
        EXPECT_NE(w[i] & 0xFFFF, 10u) << "the extension stays only when something of it remains";
    }
}

TEST(Fsr4Rewrite, ModulesWithoutTheOpStayByteIdentical)
{
    const std::string with_extension = "OpExtension \"SPV_VALVE_mixed_float_dot_product\"\n";
    // The three inputs are the fixture with zero ops, a plain module (substr(0, 0) gives an empty
    // declaration), and a module that declares the capability and extension but never uses the op.
    // With no op present, even the declaration must be left untouched.
    for (const std::string &text : {fsr4_fixture::valve_assembly(0), plain_module("", with_extension.substr(0, 0)),
                                    plain_module("OpCapability Float16\n" + with_extension)}) {
        Words in = assemble_ok(text);
        Words w = in;
        ASSERT_TRUE(fsr4::mixed_dot_rewrite(w));
        EXPECT_EQ(w, in);
    }
    // A module of just the five-word header has no instructions, and the rewrite accepts it
    // unchanged. By contrast, the reader calls the same words malformed.
    Words header = {fsr4::kSpirvMagic, 0x10300, 0, 10, 0};
    Words w = header;
    EXPECT_TRUE(fsr4::mixed_dot_rewrite(w));
    EXPECT_EQ(w, header);
}

TEST(Fsr4Rewrite, RefusalsTable)
{
    // The capability is written as raw words, a 2-word instruction with opcode 0x11 and operand
    // 6912, because the cases below emit the vendor ops as raw words too.
    const std::string ext = "!0x00020011 !6912\nOpExtension \"SPV_VALVE_mixed_float_dot_product\"\n";
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        // result type a 16-bit float
        {"f16 result", plain_module("OpCapability Float16\n" + ext, "",
                                    "%9 = OpConstantNull %7\n%10 = OpConstant %6 1\n!0x00061b04 !6 !11 !9 !9 !10\n")},
        // the 16-bit accumulation op of the same extension stays
        {"other op", plain_module("OpCapability Float16\n" + ext, "",
                                  "%9 = OpConstantNull %7\n%10 = OpConstant %5 1\n%12 = OpConstant %6 1\n"
                                  "!0x00061b04 !5 !11 !9 !9 !10\n!0x00061b05 !6 !13 !9 !9 !12\n")},
        {"other capability", plain_module("OpCapability Float16\n" + ext + "!0x00020011 !6913\n", "",
                                          "%9 = OpConstantNull %7\n%10 = OpConstant %5 1\n!0x00061b04 !5 !11 !9 !9 !10\n")},
        {"seven-word op", plain_module("OpCapability Float16\n" + ext, "",
                                       "%9 = OpConstantNull %7\n%10 = OpConstant %5 1\n!0x00071b04 !5 !11 !9 !9 !10 !0\n")},
    };
    // Every case should make the rewrite return false: a 16-bit result type, a second op of the
    // extension that cannot be removed, an extra capability 6913 beside the one it knows, and an
    // op whose word count is 7 instead of 6.
    for (const Case &c : cases) {
        Words w = assemble_ok(c.text);
        EXPECT_FALSE(fsr4::mixed_dot_rewrite(w)) << c.what;
    }
    // Four words are one short of a SPIR-V header, so the rewrite refuses the module rather than
    // treating it as empty.
    Words sixteen = {fsr4::kSpirvMagic, 0x10300, 0, 10};
    EXPECT_FALSE(fsr4::mixed_dot_rewrite(sixteen));
}

TEST(Fsr4Rewrite, ShortInstructionsAreNeverReadPast)
{
    // Each module ends with an instruction one word shorter than its
    // operands need; the words after the end are never part of the vector.
    // Without the op the rewrite leaves a short instruction to the reader;
    // a walk that cannot go on is the rewrite's failure.
    struct Case {
        const char *what;
        Words tail;
        bool rewrite_ok;
    } cases[] = {
        {"OpTypeFloat", {2u << 16 | 22, 5}, true},
        {"OpTypeVector", {3u << 16 | 23, 8, 5}, true},
        {"OpExtension", {1u << 16 | 10}, true},
        {"OpCapability", {1u << 16 | 17}, true},
        {"runs past the end", {9u << 16 | 22, 5, 32}, false},
        {"word count 0", {0u << 16 | 22, 5, 32}, false},
    };
    // The tails in the first four cases fit within the vector but are one operand short. The
    // rewrite, finding no op, passes them through untouched. A declared word count of 9 past the
    // end, or a count of 0, would stop the walk or loop forever, so the rewrite must fail there.
    for (const Case &c : cases) {
        Words w = {fsr4::kSpirvMagic, 0x10300, 0, 10, 0};
        w.insert(w.end(), c.tail.begin(), c.tail.end());
        // The vector holds exactly these words: ASan reports any read past them.
        Words again(w), before(w);
        EXPECT_EQ(fsr4::mixed_dot_rewrite(w), c.rewrite_ok) << c.what;
        if (c.rewrite_ok) {
            EXPECT_EQ(w, before) << c.what;
        }
        fsr4::PassModule m;
        // Whatever the rewrite answered, the reader must refuse all six tails as malformed.
        EXPECT_EQ(fsr4::read_pass_module(again, &m), fsr4::ReadResult::malformed) << c.what;
    }
}

// A module the reader refuses for a short operand of what it records reads
// "malformed SPIR-V" whether or not the device runs the vendor op, with the
// op in the module or without it.
TEST(Fsr4Rewrite, ShortOperandsReadMalformedOnEveryDevice)
{
    const std::string ext = "!0x00020011 !6912\nOpExtension \"SPV_VALVE_mixed_float_dot_product\"\n";
    const std::string with_op = plain_module("OpCapability Float16\n" + ext, "",
                                             "%9 = OpConstantNull %7\n%10 = OpConstant %5 1\n"
                                             "!0x00061b04 !5 !11 !9 !9 !10\n");
    struct Case {
        const char *what;
        Words tail;
    } cases[] = {
        {"OpEntryPoint", {3u << 16 | 15, 5, 1}},
        {"OpTypeImage", {8u << 16 | 25, 1, 2, 1, 0, 0, 0, 2}},
        {"OpTypePointer", {3u << 16 | 32, 1, 0}},
        {"OpVariable", {3u << 16 | 59, 1, 2}},
    };
    // Every tail is tried both on a module without the op and on one containing it. Each of these
    // is parsed as if the device lacks the op (portable true, so the rewrite runs first) and as if
    // it has it. The error text must be the same in all four combinations.
    for (const std::string &text : {plain_module(""), with_op})
        for (const Case &c : cases) {
            Words w = assemble_ok(text);
            w.insert(w.end(), c.tail.begin(), c.tail.end());
            for (bool portable : {false, true}) {
                Words words = w;
                fsr4::PassModule m;
                EXPECT_EQ(fsr4::parse_pass("p.spv", words, portable, &m), "p.spv: malformed SPIR-V")
                    << c.what << (portable ? " on a device without the op" : " on a device with it")
                    << (text == with_op ? ", the op in the module" : "");
            }
        }
}

TEST(Fsr4Reader, FixturePassesGiveTheirResources)
{
    // pass_module loads the named pass of the fixture as SPIR-V words, empty on failure with the
    // reason in err.
    std::string err;
    Words post = fsr4_fixture::pass_module("postpass", &err);
    ASSERT_FALSE(post.empty()) << err;
    fsr4::PassModule m;
    ASSERT_EQ(fsr4::read_pass_module(post, &m), fsr4::ReadResult::ok);
    EXPECT_EQ(m.entry, "main");
    EXPECT_EQ(m.local[0], 8u);
    EXPECT_EQ(m.local[1], 8u);
    EXPECT_FALSE(m.coop_matrix);
    // Keying by binding makes the comparison independent of declaration order. Because duplicate
    // bindings would collapse in the map, the size check after it confirms there is exactly one
    // resource per binding.
    std::map<uint32_t, std::pair<uint32_t, std::string>> got;
    for (auto &r : m.resources) got[r.binding] = {r.type, r.name};
    std::map<uint32_t, std::pair<uint32_t, std::string>> want = {
        {0, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, "ScratchBuffer"}},
        {1, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, "MLSR_Optimized_Constants"}},
        {2, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_input_color"}},
        {3, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_depth"}},
        {4, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "r_velocity"}},
        {5, {VK_DESCRIPTOR_TYPE_SAMPLER, "s_point"}},
        {6, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "rw_history_color"}},   // rw_history_color_1 in the shader
        {7, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, "rw_mlsr_output_color"}},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(m.resources.size(), want.size());
}

TEST(Fsr4Reader, NamesBindingsAndTexelBuffers)
{
    // The expectations show the shader's "_1" suffix being dropped from rw_history_color_1 while
    // x_1_1 stays whole, and a bare "_1" leaves an empty name.
    EXPECT_EQ(fsr4::resource_name("rw_history_color_1"), "rw_history_color");
    EXPECT_EQ(fsr4::resource_name("x_1_1"), "x_1_1");
    EXPECT_EQ(fsr4::resource_name("r_depth"), "r_depth");
    EXPECT_EQ(fsr4::resource_name("_1"), "");

    // Two variables on binding 3 (only the first counts), a storage texel
    // buffer, an array of images (left out), and a variable without a name.
    std::string decl =
        "OpName %20 \"first\"\nOpName %21 \"second\"\nOpName %22 \"texels\"\nOpName %23 \"arr\"\n"
        "OpDecorate %20 DescriptorSet 0\nOpDecorate %20 Binding 3\nOpDecorate %21 Binding 3\n"
        "OpDecorate %22 Binding 4\nOpDecorate %23 Binding 5\nOpDecorate %24 Binding 6\n";
    std::string body =
        "%30 = OpTypeImage %5 2D 0 0 0 1 Unknown\n%31 = OpTypePointer UniformConstant %30\n"
        "%20 = OpVariable %31 UniformConstant\n%21 = OpVariable %31 UniformConstant\n"
        "%32 = OpTypeImage %5 Buffer 0 0 0 2 R32f\n%33 = OpTypePointer UniformConstant %32\n"
        "%22 = OpVariable %33 UniformConstant\n%34 = OpTypeInt 32 0\n%35 = OpConstant %34 2\n"
        "%36 = OpTypeArray %30 %35\n%37 = OpTypePointer UniformConstant %36\n%23 = OpVariable %37 UniformConstant\n"
        "%38 = OpTypeSampler\n%39 = OpTypePointer UniformConstant %38\n%24 = OpVariable %39 UniformConstant\n";
    // Of the six variables, the reader should keep three: first on binding 3 (second, also on 3,
    // is dropped), texels as a storage texel buffer, and the nameless sampler on binding 6. The
    // image array on binding 5 is skipped.
    Words w = assemble_ok(plain_module("", decl, body));
    fsr4::PassModule m;
    ASSERT_EQ(fsr4::read_pass_module(w, &m), fsr4::ReadResult::ok);
    ASSERT_EQ(m.resources.size(), 3u);
    EXPECT_EQ(m.resources[0].name, "first");
    // Sampled operand 1 on a 2D image gives a sampled image. Sampled 2 on a Buffer-dimension image
    // gives a storage texel buffer.
    EXPECT_EQ(m.resources[0].type, (uint32_t)VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    EXPECT_EQ(m.resources[1].name, "texels");
    EXPECT_EQ(m.resources[1].type, (uint32_t)VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER);
    EXPECT_EQ(m.resources[2].name, "");
    EXPECT_EQ(m.resources[2].type, (uint32_t)VK_DESCRIPTOR_TYPE_SAMPLER);
}

TEST(Fsr4Reader, ModulesNoComputePipelineCouldRun)
{
    struct Case {
        const char *what;
        Words words;
        fsr4::ReadResult want;
    } cases[] = {
        {"header only", {fsr4::kSpirvMagic, 0x10300, 0, 10, 0}, fsr4::ReadResult::malformed},
        {"four words", {fsr4::kSpirvMagic, 0x10300, 0, 10}, fsr4::ReadResult::not_spirv},
        {"wrong magic", {0x03022307, 0x10300, 0, 10, 0}, fsr4::ReadResult::not_spirv},
        {"local size 0", assemble_ok(plain_module("", "", "", "0 1 1")), fsr4::ReadResult::malformed},
        {"no local size", assemble_ok(plain_module("", "", "", "", "Fragment")), fsr4::ReadResult::malformed},
        {"fine", assemble_ok(plain_module("")), fsr4::ReadResult::ok},
    };
    for (const Case &c : cases) {
        fsr4::PassModule m;
        EXPECT_EQ(fsr4::read_pass_module(c.words, &m), c.want) << c.what;
    }
    // Short operands of recorded instructions, as the last instruction.
    for (Words tail : {Words{2u << 16 | 15, 5}, Words{3u << 16 | 15, 5, 1}, Words{8u << 16 | 25, 1, 2, 1, 0, 0, 0, 2},
                       Words{3u << 16 | 32, 1, 0}, Words{3u << 16 | 59, 1, 2}, Words{2u << 16 | 71, 1},
                       Words{2u << 16 | 16, 1}, Words{2u << 16 | 5, 1}}) {
        Words w = assemble_ok(plain_module(""));
        w.insert(w.end(), tail.begin(), tail.end());
        fsr4::PassModule m;
        EXPECT_EQ(fsr4::read_pass_module(w, &m), fsr4::ReadResult::malformed) << (tail[0] & 0xFFFF);
    }
}

TEST(Fsr4Reader, ErrorTextsOfParse)
{
    Words sixteen = {fsr4::kSpirvMagic, 0x10300, 0, 10};
    fsr4::PassModule m;
    Words a = sixteen, b = sixteen;
    // The same four words give different messages. Without the portable path the reader reports
    // them as not SPIR-V. With it, the rewrite runs first and fails, and its message wins. The
    // header-only module passes the rewrite and then fails in the reader.
    EXPECT_EQ(fsr4::parse_pass("p.spv", a, false, &m), "p.spv: not SPIR-V");
    EXPECT_EQ(fsr4::parse_pass("p.spv", b, true, &m), "p.spv: portable mixed-dot conversion failed");
    Words header = {fsr4::kSpirvMagic, 0x10300, 0, 10, 0};
    EXPECT_EQ(fsr4::parse_pass("p.spv", header, true, &m), "p.spv: malformed SPIR-V");
}

// The table covers the edges of IEEE half precision. 65504 is the largest finite half, and 65520
// rounds up to infinity. 1e-8 underflows to zero, keeping its sign. 2^-14 (6.103515625e-05) is the
// smallest normal value, 0x0400.
TEST(Fsr4Frame, HalfConversion)
{
    struct Case {
        float f;
        uint16_t h;
    } cases[] = {
        {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3C00}, {0.25f, 0x3400}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00}, {1e-8f, 0x0000}, {-1e-8f, 0x8000}, {6.103515625e-05f, 0x0400},
        // 1 + 2^-11 is half-way: ties to even (down); 1 + 3*2^-11 ties up.
        {1.00048828125f, 0x3C00}, {1.00146484375f, 0x3C02}, {1.00049f, 0x3C01}, {INFINITY, 0x7C00},
    };
    for (const Case &c : cases) EXPECT_EQ(fsr4::half_from_float(c.f), c.h) << c.f;
}

TEST(Fsr4Frame, RcasStrengthAndBlock)
{
    // The expected values fit 2^(-2(1-s)) with s clamped to [0, 1]. For example, 0.3 gives 2^-1.4,
    // anything at or above 1 gives 1, and anything at or below 0 gives 2^-2 = 0.25.
    EXPECT_FLOAT_EQ(fsr4::rcas_strength(0.3f), powf(2.0f, -1.4f));
    EXPECT_EQ(fsr4::rcas_strength(2.0f), 1.0f);
    EXPECT_EQ(fsr4::rcas_strength(1.0f), 1.0f);
    EXPECT_EQ(fsr4::rcas_strength(0.0f), 0.25f);
    EXPECT_EQ(fsr4::rcas_strength(-1.0f), 0.25f);
    DispatchDesc d{};
    d.sharpness = 2.0f;
    d.render_width = d.render_height = d.output_width = d.output_height = 8;
    uint8_t block[fsr4::kRcasBytes];
    fsr4::rcas_constants(fsr4::frame_inputs(d), block);
    uint32_t halves;
    // Bytes 4 to 7 of the block hold the strength packed twice as halves; sharpness 2 clamps to
    // 1.0, which is 0x3C00 in each half.
    memcpy(&halves, block + 4, 4);
    EXPECT_EQ(halves, 0x3C003C00u);
}

TEST(Fsr4Frame, TensorSizesOfLiteAt1080p)
{
    uint8_t t[fsr4::kTensorBufferBytes];
    // The buffer is 32 slots of four 32-bit words. The first nine slots hold each tensor's width
    // and height, and the third and fourth words of every slot, plus all of the unused slots, stay
    // zero.
    fsr4::tensor_sizes(fsr4::kVariants[fsr4::kInt8Lite], 1920, 1080, t);
    const uint32_t want[9][2] = {{960, 540},   {1920, 1080}, {960, 540},   {480, 270}, {480, 270},
                                 {960, 540},   {1920, 1080}, {1920, 1080}, {1920, 1080}};
    uint32_t words[128];
    memcpy(words, t, sizeof words);
    for (int k = 0; k < 32; k++) {
        uint32_t ew = k < 9 ? want[k][0] : 0, eh = k < 9 ? want[k][1] : 0;
        EXPECT_EQ(words[4 * k], ew) << k;
        EXPECT_EQ(words[4 * k + 1], eh) << k;
        EXPECT_EQ(words[4 * k + 2], 0u);
        EXPECT_EQ(words[4 * k + 3], 0u);
    }
    // W8 and H8: 1917 x 1075 rounds up to 1920 x 1080.
    uint8_t u[fsr4::kTensorBufferBytes];
    // Rounding 1917 and 1075 up to multiples of 8 gives 1920 and 1080, so the whole buffer must
    // match the 1080p one byte for byte.
    fsr4::tensor_sizes(fsr4::kVariants[fsr4::kInt8Lite], 1917, 1075, u);
    EXPECT_EQ(memcmp(t, u, sizeof t), 0);
}

TEST(Fsr4Frame, AutoExposureOfTinyAndLargeRenders)
{
    struct Case {
        uint32_t w, h, mips, tiles;
    } cases[] = {{1, 1, 0, 1}, {2, 1, 1, 1}, {64, 65, 6, 2}, {1280, 720, 10, 20 * 12}, {8192, 16, 12, 128}};
    for (const Case &c : cases) {
        DispatchDesc d{};
        d.render_width = c.w, d.render_height = c.h;
        uint8_t block[fsr4::kAutoExposureBytes];
        fsr4::auto_exposure_constants(fsr4::frame_inputs(d), block);
        uint32_t mips, tiles;
        memcpy(&mips, block, 4);
        memcpy(&tiles, block + 4, 4);
        EXPECT_EQ(mips, c.mips) << c.w << "x" << c.h;
        EXPECT_EQ(tiles, c.tiles) << c.w << "x" << c.h;
    }
}

TEST(Fsr4Frame, Tiers)
{
    // Anything above 1920 in width or 1080 in height moves to the 2160 tier, and the boolean picks
    // the m0 or m1 suffix.
    EXPECT_EQ(fsr4::tier_name(1920, 1080, false), "t1080_m0");
    EXPECT_EQ(fsr4::tier_name(1921, 1080, false), "t2160_m0");
    EXPECT_EQ(fsr4::tier_name(1920, 1081, true), "t2160_m1");
    EXPECT_EQ(fsr4::tier_name(3840, 2160, true), "t2160_m1");
}

// Which variant construction picks, for every folder layout and request.
TEST(Fsr4Variants, ChoiceTable)
{
    enum Layout { root, lite, both, none };
    const char *requests[] = {nullptr, "", "int8", "int8_lite", "navi2", "bogus", "int8_rdna2", "lite"};
    // Expected name per layout and request (same order).
    const char *want[4][8] = {
        {"INT8", "INT8", "INT8", "INT8", "INT8", "INT8", "INT8", "INT8"},
        {"INT8 Lite", "INT8 Lite", "INT8 Lite", "INT8 Lite", "INT8 Lite", "INT8 Lite", "INT8 Lite", "INT8 Lite"},
        {"INT8 Lite", "INT8 Lite", "INT8", "INT8 Lite", "INT8", "INT8", "INT8", "INT8 Lite"},
        {"INT8", "INT8", "INT8", "INT8", "INT8", "INT8", "INT8", "INT8"},
    };
    for (int layout : {root, lite, both, none}) {
        tavo_test::TempDir dir;
        std::vector<std::string> folders;
        // A variant counts as present when its t1080_m0 folder holds an initializer.bin. The root
        // folder stands for INT8 and the lite folder for INT8 Lite, and mkdir -p creates the
        // nested lite path in one step.
        if (layout == root || layout == both) folders.push_back(dir.path + "/t1080_m0");
        if (layout == lite || layout == both) folders.push_back(dir.path + "/lite/t1080_m0");
        for (auto &f : folders) {
            ASSERT_EQ(system(("mkdir -p '" + f + "'").c_str()), 0);
            ASSERT_TRUE(tavo_test::write_file(f + "/initializer.bin", "x"));
        }
        // variants_on_disk returns a bit mask of the variants found, and choose_variant is given
        // that mask.
        unsigned disk = fsr4::variants_on_disk(dir.path);
        for (int r = 0; r < 8; r++) {
            fsr4::ContextOptions opt;
            // As construction does: an unset or empty variable gives the options' name.
            const char *req = requests[r] && *requests[r] ? requests[r] : opt.variant;
            // With only one folder present, every request gets that variant, and with none it
            // falls back to INT8. With both present, an unset or empty request takes the options'
            // default and yields INT8 Lite, as do int8_lite and lite, while other names get INT8.
            EXPECT_STREQ(fsr4::choose_variant(disk, opt, req)->name, want[layout][r])
                << "layout " << layout << " request " << (requests[r] ? requests[r] : "(unset)");
        }
    }
    // FP8 rows only under their options.
    fsr4::ContextOptions fp8;
    fp8.fp8_hardware = true;
    // Setting one bit per table row marks every variant as on disk, so only the options and the
    // request decide.
    unsigned all = (1u << fsr4::kVariantCount) - 1;
    // The hardware flag makes even an unknown request give FP8. Without either FP8 option, "fp8"
    // falls back to INT8.
    EXPECT_STREQ(fsr4::choose_variant(all, fp8, "bogus")->name, "FP8");
    EXPECT_STREQ(fsr4::choose_variant(all, fsr4::ContextOptions{}, "fp8")->name, "INT8");
    fsr4::ContextOptions emu;
    emu.fp8_emulation = true;
    EXPECT_STREQ(fsr4::choose_variant(all, emu, "fp8")->name, "FP8 (emulated)");
    EXPECT_STREQ(fsr4::choose_variant(all, emu, "fp8emu")->name, "FP8 (emulated)");
}

TEST(Fsr4Variants, TableRows)
{
    const fsr4::ModelVariant &lite = fsr4::kVariants[fsr4::kInt8Lite];
    EXPECT_EQ(lite.pass_count, 12u);
    for (int i = 0; i < fsr4_fixture::kLitePasses; i++) EXPECT_STREQ(lite.passes[i].name, fsr4_fixture::kLitePassNames[i]);
    EXPECT_EQ(lite.initializer_bytes, fsr4_fixture::kLiteWeightBytes);
    // Lists B and C differ only in pass11's tile; A and B share names, kinds, levels.
    const fsr4::ModelVariant &a = fsr4::kVariants[fsr4::kFp8], &b = fsr4::kVariants[fsr4::kInt8],
                             &c = fsr4::kVariants[fsr4::kInt8Rdna2];
    // The loop compares 29 passes across the three lists. List C matches list B's tiles everywhere
    // except pass11. List A shares B's names and kinds, and C's levels.
    for (int i = 0; i < 29; i++) {
        EXPECT_STREQ(a.passes[i].name, b.passes[i].name);
        EXPECT_EQ(a.passes[i].kind, b.passes[i].kind);
        EXPECT_EQ(a.passes[i].level, c.passes[i].level);
        bool same = b.passes[i].tile_x == c.passes[i].tile_x && b.passes[i].tile_y == c.passes[i].tile_y;
        EXPECT_EQ(same, strcmp(b.passes[i].name, "pass11") != 0) << i;
    }
    // Indices 25 and 27 are positions in list A's pass array, with the tile sizes that list gives
    // them.
    EXPECT_EQ(a.passes[25].tile_x, 16u);   // pass12 16 x 8 in list A
    EXPECT_EQ(a.passes[25].tile_y, 8u);
    EXPECT_EQ(a.passes[27].tile_x, 64u);
}

}  // namespace
