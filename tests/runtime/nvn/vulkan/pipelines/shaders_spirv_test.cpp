// The compiler service without a device: built-in texts that validate,
// the vertex patch checked against the disassembly, the module checks,
// failing texts, and reflection against spirv-cross.
#include <shaderc/shaderc.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "runtime/nvn/vulkan/pipelines/spirv_words.h"
#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"

namespace {

struct SpirvCompile : testing::Test {
    shk::work_dir wd;
    // Each test compiles on the 1.3 route, and TearDown clears the override with 0.
    void SetUp() override { spirv_api_override(shk::API_1_3); }
    void TearDown() override { spirv_api_override(0); }
};

TEST_F(SpirvCompile, BuiltinTextsCompileToValidModulesOnBothRoutes)
{
    const char *names[] = {"present.vert", "present.frag",  "post.vert",     "clear.vert",
                           "clear.frag.none", "clear.frag.f0", "clear.frag.i3", "clear.frag.u7"};
    struct route {
        uint32_t api;
        uint32_t version;
        const char *env;
    } routes[] = {{shk::API_1_3, 0x10600, "vulkan1.3"}, {shk::API_1_2, 0x10500, "vulkan1.2"}};
    for (const route &r : routes) {
        spirv_api_override(r.api);
        for (const char *name : names) {
            int stage = -1;
            const char *text = nullptr;
            ASSERT_TRUE(spirv_builtin_text(name, &stage, &text)) << name;
            // Names containing ".vert" are vertex shaders and all others here are fragment
            // shaders.
            EXPECT_EQ(stage, std::strstr(name, ".vert") ? VK_STAGE_VERTEX : VK_STAGE_FRAGMENT) << name;
            std::vector<uint32_t> w = shk::compile(text, stage, name);
            // A module must be longer than the 5-word header. w[1] is the version word.
            ASSERT_GT(w.size(), 5u) << name;
            EXPECT_EQ(w[1], r.version) << name;
            EXPECT_EQ(shk::spirv_val(w, r.env), "") << name;
        }
    }
}

TEST_F(SpirvCompile, ClearFragmentNamesCarryTypeAndLocation)
{
    struct tcase {
        const char *name;
        const char *decl;
    } cases[] = {{"clear.frag.i3", "layout(location = 3) out ivec4"},
                 {"clear.frag.u0", "layout(location = 0) out uvec4"},
                 {"clear.frag.f5", "layout(location = 5) out vec4"},
                 {"clear.frag.x7", "layout(location = 7) out vec4"}};
    // The letter selects the output type (i for ivec4, u for uvec4, f for vec4) and the digit
    // selects the location. An unlisted letter such as x falls back to vec4.
    for (const tcase &c : cases) {
        int stage = -1;
        const char *text = nullptr;
        ASSERT_TRUE(spirv_builtin_text(c.name, &stage, &text)) << c.name;
        EXPECT_NE(std::strstr(text, c.decl), nullptr) << c.name << ":\n" << text;
    }
    // Rejected names: an empty suffix, a letter with no digit, location 8, trailing characters
    // after the digit, names without a text, and the empty string.
    for (const char *bad : {"clear.frag.", "clear.frag.f", "clear.frag.f8", "clear.frag.f1x", "smaa_edge.vert",
                            "tmp_srgb.frag", "present.vert2", ""}) {
        int stage = -1;
        const char *text = nullptr;
        EXPECT_FALSE(spirv_builtin_text(bad, &stage, &text)) << bad;
    }
}

// The words the program carries are the texts compiled as the runtime
// compiles them, on each route and optimisation setting (the vertex
// shaders patched); a clear fragment shader of another letter takes the
// float words, and a name without text has none.
TEST(SpirvBuiltin, CarriedWordsAreTheTextsCompiled)
{
    // One compiler serves every comparison and is released after the loop.
    shaderc_compiler_t c = shaderc_compiler_initialize();
    ASSERT_NE(c, nullptr);
    int names = 0;
    // spirv_builtin_name enumerates names until it returns null, and names counts them.
    for (int i = 0; const char *n = spirv_builtin_name(i); i++, names++) {
        const std::string name = n;
        int stage = -1;
        const char *text = nullptr;
        ASSERT_TRUE(spirv_builtin_text(name.c_str(), &stage, &text)) << name;
        for (const uint32_t api : {shk::API_1_2, shk::API_1_3}) {
            for (const bool opt : {false, true}) {
                size_t carried_n = 0, made_n = 0;
                // For each API and optimisation setting, the carried words must equal a fresh
                // compile made with the same parameters.
                const uint32_t *carried = spirv_builtin_words(name.c_str(), api, opt, &carried_n);
                std::string error;
                uint32_t *made = spirv_compile_words(c, text, stage, name.c_str(), api, opt, &made_n, &error);
                ASSERT_NE(made, nullptr) << name << ": " << error;
                ASSERT_NE(carried, nullptr) << name;
                EXPECT_TRUE(std::vector<uint32_t>(carried, carried + carried_n) ==
                            std::vector<uint32_t>(made, made + made_n))
                    << name << " api " << std::hex << api << " optimised " << opt;
                EXPECT_EQ(carried[1], api == shk::API_1_3 ? 0x10600u : 0x10500u) << name;
                // spirv_compile_words returns memory that is released with free.
                std::free(made);
            }
        }
    }
    shaderc_compiler_release(c);
    // The expected total is 8 + 24 + 5 = 37 names.
    EXPECT_EQ(names, 8 + 24 + 5) << "the fixed names, the clear letters f, i, u at 8 locations, the post shaders";
    size_t a = 0, b = 0;
    // The x letter must return the very same pointer as f, while i must return different words.
    EXPECT_EQ(spirv_builtin_words("clear.frag.x6", shk::API_1_3, false, &a),
              spirv_builtin_words("clear.frag.f6", shk::API_1_3, false, &b));
    EXPECT_NE(spirv_builtin_words("clear.frag.i6", shk::API_1_3, false, &a),
              spirv_builtin_words("clear.frag.f6", shk::API_1_3, false, &b));
    // Names that spirv_builtin_text rejects have no carried words.
    for (const char *bad : {"clear.frag.f8", "clear.frag.f1x", "smaa_edge.vert", "tmp_srgb.frag", ""})
        EXPECT_EQ(spirv_builtin_words(bad, shk::API_1_3, false, &a), nullptr) << bad;
}

TEST(SpirvBuiltin, UnknownNameIsFatal)
{
    // An unknown name must end the process with this message.
    EXPECT_DEATH(vk_builtin_shader("smaa_edge.vert"), "FATAL: no built-in shader smaa_edge.vert");
}

// Result ids of contractible arithmetic and the ids decorated NoContraction,
// read from the disassembly.
struct contraction_view {
    // Result ids of the floating-point arithmetic found in the disassembly.
    std::set<std::string> arithmetic;
    // A multiset, so that an id decorated twice shows up in the count.
    std::multiset<std::string> decorated;
};

contraction_view read_contraction(const std::string &dis)
{
    // Captures the result id of each listed floating-point operation.
    static const std::regex op(
        R"((%\d+) = (OpFNegate|OpFAdd|OpFSub|OpFMul|OpFDiv|OpVectorTimesScalar|OpMatrixTimesScalar|)"
        R"(OpVectorTimesMatrix|OpMatrixTimesVector|OpMatrixTimesMatrix|OpDot) )");
    // Also counts GLSL fma calls, which appear as an extended instruction.
    static const std::regex fma(R"((%\d+) = OpExtInst %\d+ %\d+ Fma )");
    static const std::regex deco(R"(OpDecorate (%\d+) NoContraction)");
    contraction_view v;
    std::istringstream in(dis);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // A line counts as arithmetic if either pattern matches it.
        if (std::regex_search(line, m, op) || std::regex_search(line, m, fma)) v.arithmetic.insert(m[1]);
        if (std::regex_search(line, m, deco)) v.decorated.insert(m[1]);
    }
    return v;
}

// Mixes precise and plain arithmetic, fma, matrix products, dot, division and negation, so the
// patched vertex module has many results to decorate.
const char VERTEX_MATH[] = R"(#version 450
layout(location = 0) in vec4 pos;
layout(location = 1) in vec3 n;
layout(set = 0, binding = 0) uniform U { mat4 mvp; mat3 nm; vec4 k; } u;
layout(location = 0) out vec4 o;
void main() {
    precise float p = pos.x * u.k.x + u.k.y;
    vec3 m = u.nm * n;
    float d = dot(m, vec3(0.5)) / u.k.z - u.k.w;
    o = vec4(m * d, fma(p, u.k.x, -d));
    gl_Position = u.mvp * pos + vec4(-p);
}
)";

TEST_F(SpirvCompile, VertexResultsGetNoContractionExactlyOnce)
{
    std::vector<uint32_t> w = shk::compile(VERTEX_MATH, VK_STAGE_VERTEX, "math.vert");
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(shk::spirv_val(w), "");
    contraction_view v = read_contraction(shk::spirv_dis(w));
    // The shader must produce at least 8 arithmetic results for the comparison to mean anything.
    ASSERT_GE(v.arithmetic.size(), 8u);
    // The decorated ids must equal the arithmetic ids exactly: nothing is missed and nothing extra
    // is decorated. The next line then checks that each id is decorated only once.
    EXPECT_EQ(std::set<std::string>(v.decorated.begin(), v.decorated.end()), v.arithmetic);
    for (const std::string &id : v.arithmetic) EXPECT_EQ(v.decorated.count(id), 1u) << id;

    // The fragment stage is left as the compiler made it: only precise.
    const char *frag = "#version 450\nlayout(location = 0) in vec4 a;\nlayout(location = 0) out vec4 o;\n"
                       "void main() { precise float p = a.x * a.y + a.z; o = a * a.w + vec4(p); }\n";
    std::vector<uint32_t> f = shk::compile(frag, VK_STAGE_FRAGMENT, "math.frag");
    ASSERT_FALSE(f.empty());
    contraction_view fv = read_contraction(shk::spirv_dis(f));
    // Fragment code keeps only the decorations that precise gave, so there are fewer of them than
    // arithmetic results, but at least one.
    EXPECT_LT(fv.decorated.size(), fv.arithmetic.size());
    EXPECT_GE(fv.decorated.size(), 1u);
}

TEST(SpirvPatch, ModuleWithoutTypeDeclarationIsLeftAlone)
{
    // Header, then an OpFAdd (4 words) and no type declaration.
    const uint32_t words[] = {SPIRV_MAGIC, 0x10600, 0, 10, 0, (5u << 16) | 129, 1, 2, 3, 4};
    size_t n = 0;
    // With no type declaration the module is not patched, and null is returned.
    EXPECT_EQ(spirv_no_contraction(words, sizeof words / 4, &n), nullptr);
    // With a type declaration first (OpTypeFloat) the add is decorated.
    const uint32_t typed[] = {SPIRV_MAGIC, 0x10600, 0, 10, 0, (3u << 16) | 22, 1, 32, (5u << 16) | 129, 1, 2, 3, 4};
    // The instruction word packs 3 words and opcode 22 (OpTypeFloat) for result id 1, width 32.
    // The add that follows then has type 1 and result 2.
    uint32_t *p = spirv_no_contraction(typed, sizeof typed / 4, &n);
    ASSERT_NE(p, nullptr);
    // A 3-word OpDecorate (opcode 71) targeting id 2 with decoration 42 (NoContraction) is
    // inserted at index 5. This moves OpTypeFloat to index 8.
    ASSERT_EQ(n, sizeof typed / 4 + 3);
    EXPECT_EQ(p[5], (3u << 16) | 71);
    EXPECT_EQ(p[6], 2u);
    EXPECT_EQ(p[7], 42u);
    EXPECT_EQ(p[8], (3u << 16) | 22);
    std::free(p);
}

TEST_F(SpirvCompile, CachedModuleChecksRejectTornAndForeignWords)
{
    // Stage 0 is the vertex stage. The module must pass with a maximum version of 0x10600.
    const std::vector<uint32_t> good = shk::compile("#version 450\nvoid main() { gl_Position = vec4(1.0); }\n", 0);
    ASSERT_GT(good.size(), 20u);
    ASSERT_TRUE(spirv_accept(good.data(), good.size() * 4, 0x10600));
    // The first instruction after the header, found by walking.
    size_t second = 5 + (good[5] >> 16);
    struct tcase {
        const char *what;
        std::function<void(std::vector<uint32_t> &, size_t &)> spoil;
        uint32_t max_version;
    } cases[] = {
        {"untouched", [](std::vector<uint32_t> &, size_t &) {}, 0x10600},
        {"version above the route", [](std::vector<uint32_t> &, size_t &) {}, 0x10500},
        {"odd length", [](std::vector<uint32_t> &, size_t &b) { b -= 2; }, 0x10600},
        {"shorter than a header", [](std::vector<uint32_t> &, size_t &b) { b = 16; }, 0x10600},
        {"magic", [](std::vector<uint32_t> &w, size_t &) { w[0] ^= 1; }, 0x10600},
        {"version word too small", [](std::vector<uint32_t> &w, size_t &) { w[1] = 0xffff; }, 0x10600},
        {"id bound 0", [](std::vector<uint32_t> &w, size_t &) { w[3] = 0; }, 0x10600},
        {"schema", [](std::vector<uint32_t> &w, size_t &) { w[4] = 1; }, 0x10600},
        {"word count 0", [second](std::vector<uint32_t> &w, size_t &) { w[second] &= 0xffff; }, 0x10600},
        {"instruction past the end", [second](std::vector<uint32_t> &w, size_t &) { w[second] |= 0xffffu << 16; }, 0x10600},
        {"id bound below the ids", [](std::vector<uint32_t> &w, size_t &) { w[3] = 2; }, 0x10600},
        {"id bound equal to the largest id", [](std::vector<uint32_t> &w, size_t &) { w[3] -= 1; }, 0x10600},
    };
    // Only the untouched copy may pass. The "version above the route" case rejects a 1.6 module
    // under a 1.5 limit, and "odd length" cuts 2 bytes so the length is no longer whole words.
    for (const tcase &c : cases) {
        std::vector<uint32_t> w = good;
        size_t bytes = w.size() * 4;
        c.spoil(w, bytes);
        EXPECT_EQ(spirv_accept(w.data(), bytes, c.max_version), std::string(c.what) == "untouched") << c.what;
    }
}

TEST_F(SpirvCompile, FailingTextReturnsNothingAndShowsItsLines)
{
    const char *bad = "#version 450\nvoid main() {\n  gl_Position = vec4(undefined_thing);\n}\n";
    testing::internal::CaptureStderr();
    // n starts nonzero to show that a failed compile resets it to 0.
    size_t n = 123;
    uint32_t *w = vk_glsl_to_spirv(bad, VK_STAGE_VERTEX, "broken.vert", &n);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(err.find("[shader] compilation failure: GPU="), std::string::npos) << err;
    // Stage 0 is the vertex stage, and target 1.3 comes from the fixture's override.
    EXPECT_NE(err.find("target=1.3 stage=0 name=broken.vert"), std::string::npos) << err;
    EXPECT_NE(err.find("[shader] broken.vert: GLSL compile failed:\n"), std::string::npos) << err;
    EXPECT_NE(err.find("broken.vert:3: "), std::string::npos) << err;
    EXPECT_NE(err.find("undefined_thing"), std::string::npos) << err;
    // Nothing was stored for it.
    EXPECT_FALSE(vk_spirv_cached(bad, VK_STAGE_VERTEX));
}

// spirv-cross --reflect, as (type, set, binding) triples.
std::set<std::tuple<uint32_t, uint32_t, uint32_t>> cross_reflect(const std::vector<uint32_t> &w)
{
    // Runs spirv-cross's JSON reflection. A short Python step then maps each resource category to
    // a type code, using set 0 when none is given.
    tavo_test::TempDir d;
    const std::string spv = shk::write_words(d.file("m.spv"), w);
    tavo_test::RunResult json = tavo_test::run({"/usr/bin/spirv-cross", spv, "--reflect"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    tavo_test::write_file(d.file("r.json"), json.out);
    const char *py = "import json,sys\n"
                     "kinds={'separate_samplers':0,'textures':1,'separate_images':2,'images':3,'ubos':6,'ssbos':7}\n"
                     "r=json.load(open(sys.argv[1]))\n"
                     "for k,t in kinds.items():\n"
                     "  for e in r.get(k,[]): print(t,e.get('set',0),e['binding'])\n";
    tavo_test::RunResult lines = tavo_test::run({"/usr/bin/python3", "-c", py, d.file("r.json")});
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> out;
    std::istringstream in(lines.out);
    for (uint32_t t, s, b; in >> t >> s >> b;) out.insert({t, s, b});
    return out;
}

std::set<std::tuple<uint32_t, uint32_t, uint32_t>> ours(const std::vector<uint32_t> &w)
{
    vk_binding_entry e[96];
    const uint32_t n = vk_reflect(w.data(), w.size(), e, 96);
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < n; i++) out.insert({e[i].type, e[i].set, e[i].binding});
    // Duplicate entries collapse in the set, so a size smaller than n shows that some entry
    // repeated.
    EXPECT_EQ(out.size(), n) << "an entry came twice";
    return out;
}

// Eight resource bindings in all. u2 has no set, so it lands in set 0, and the four-element
// sampler array occupies a single binding.
const char REFLECT_FRAG[] = R"(#version 450
layout(set = 1, binding = 0) uniform U { vec4 a; } u;
layout(set = 1, binding = 1, std430) buffer S { vec4 b[]; } s;
layout(set = 1, binding = 2) uniform sampler2D tex;
layout(set = 1, binding = 3, rgba8) uniform writeonly image2D img;
layout(set = 1, binding = 4) uniform sampler smp;
layout(set = 1, binding = 5) uniform texture2D sep;
layout(set = 0, binding = 7) uniform sampler2D arr[4];
layout(binding = 9) uniform U2 { vec4 c; } u2;
layout(location = 0) out vec4 o;
void main() {
    o = u.a + s.b[0] + texture(tex, vec2(0.5)) + texture(sampler2D(sep, smp), vec2(0.5)) + texture(arr[1], vec2(0.0)) + u2.c;
    imageStore(img, ivec2(0), o);
}
)";

TEST_F(SpirvCompile, ReflectionMatchesSpirvCross)
{
    std::vector<uint32_t> w = shk::compile(REFLECT_FRAG, VK_STAGE_FRAGMENT, "reflect.frag");
    ASSERT_FALSE(w.empty());
    auto expect = cross_reflect(w);
    // Requires one entry per binding, so reflection must match spirv-cross on all eight.
    ASSERT_EQ(expect.size(), 8u);
    EXPECT_EQ(ours(w), expect);

    // A storage buffer as BufferBlock in the Uniform class (SPIR-V 1.0).
    const char *bb = "#version 450\nlayout(set=0,binding=3,std430) buffer S { uint v[]; } s;\n"
                     "layout(set=0,binding=4) uniform U { uint k; } u;\n"
                     "void main() { s.v[0] = u.k; gl_Position = vec4(0.0); }\n";
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    // Targeting Vulkan 1.0 makes the storage buffer a BufferBlock-decorated struct in the Uniform
    // storage class, which the disassembly check confirms.
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_0);
    shaderc_compilation_result_t r = shaderc_compile_into_spv(c, bb, std::strlen(bb), shaderc_vertex_shader, "bb", "main", o);
    ASSERT_EQ(shaderc_result_get_compilation_status(r), shaderc_compilation_status_success);
    const uint32_t *bw = reinterpret_cast<const uint32_t *>(shaderc_result_get_bytes(r));
    std::vector<uint32_t> old(bw, bw + shaderc_result_get_length(r) / 4);
    shaderc_result_release(r);
    shaderc_compile_options_release(o);
    shaderc_compiler_release(c);
    ASSERT_NE(shk::spirv_dis(old).find("BufferBlock"), std::string::npos);
    auto expect_old = cross_reflect(old);
    // Both blocks are in the Uniform class, and reflection must classify the BufferBlock one the
    // same way spirv-cross does.
    ASSERT_EQ(expect_old.size(), 2u);
    EXPECT_EQ(ours(old), expect_old);
}

TEST_F(SpirvCompile, ReflectionBoundsEveryId)
{
    std::vector<uint32_t> w = shk::compile(REFLECT_FRAG, VK_STAGE_FRAGMENT, "reflect.frag");
    ASSERT_FALSE(w.empty());
    vk_binding_entry e[96];
    // A bound below the ids in use: nothing indexes past it.
    std::vector<uint32_t> low = w;
    // A bound of 5 lies below ids the module uses. Reflection must still return no more entries
    // than the 96-entry capacity.
    low[3] = 5;
    EXPECT_LE(vk_reflect(low.data(), low.size(), e, 96), 96u);
    // An absurd bound is refused rather than allocated.
    std::vector<uint32_t> huge = w;
    // A bound of 0xffffffff makes reflection give no entries at all.
    huge[3] = 0xffffffffu;
    EXPECT_EQ(vk_reflect(huge.data(), huge.size(), e, 96), 0u);
    // Too short, wrong magic, capacity honoured.
    EXPECT_EQ(vk_reflect(w.data(), 4, e, 96), 0u);
    std::vector<uint32_t> foreign = w;
    // A changed magic word also gives no entries.
    foreign[0] = 0x03022307;
    EXPECT_EQ(vk_reflect(foreign.data(), foreign.size(), e, 96), 0u);
    // With capacity 3 and eight resources, reflection fills and returns exactly 3.
    EXPECT_EQ(vk_reflect(w.data(), w.size(), e, 3), 3u);
}

}  // namespace
