/*
 * Builds synthetic FSR 4 Lite model folders for tests from GLSL text plus one hand-written SPIR-V
 * assembly module. write_lite names one folder per tier and derives its seed with seed_of.
 * write_model creates that folder and writes every pass file plus initializer.bin from
 * weights(seed). pass_module supplies each pass's words from a per-process cache and builds
 * missing ones through make_pass_module, which assembles GLSL from #define lines, the shared
 * prelude and placeholder swaps, then compiles it with compile_compute; pass2_post alone comes
 * from valve_assembly through assemble. The compiler and the cache are process-wide statics, each
 * behind its own mutex.
 */
#include "tests/support/fsr4_fixture.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include <shaderc/shaderc.hpp>
#include <spirv-tools/libspirv.h>

namespace fsr4_fixture {

// Order matters. A pass's index here becomes PASS in its shader, so pass i writes its group counts
// to record floats 2i and 2i + 1. pass2_post is 7, hence floats 14 and 15 in its assembly.
// write_model also emits the files in this order.
const char *const kLitePassNames[kLitePasses] = {"spd",   "prepass",    "pass0_post", "pass1",       "pass1_post", "pass1_postb",
                                                 "pass2", "pass2_post", "pass3",      "pass3_post", "postpass",   "rcas"};

namespace {

// Shared text of every GLSL pass: the scratch record at binding 0 and the
// group-count entry of pass PASS.
const char kPrelude[] = R"(
layout(local_size_x = LX, local_size_y = LY) in;
layout(set = 0, binding = 0, std430) buffer ScratchData { float rec[]; } ScratchBuffer;
#define REC ScratchBuffer.rec
bool first_invocation() { return gl_GlobalInvocationID == uvec3(0); }
void put_groups() {
  REC[2 * PASS] = float(gl_NumWorkGroups.x);
  REC[2 * PASS + 1] = float(gl_NumWorkGroups.y);
}
)";

// The MLSR constant block, spliced in for MLSR_BLOCK once the including pass has defined B_MLSR.
// Under std140 its eight vec2s take bytes 0..63, out_u takes 64..71 and the eight scalars take
// 72..103 with no padding. That makes 26 four-byte words, which the prepass copies in this order
// to record floats 24 to 49.
const char kMlsrBlock[] = R"(
layout(set = 0, binding = B_MLSR, std140) uniform MlsrData {
  vec2 inv_out; vec2 out_over_render; vec2 render_over_out; vec2 jitter; vec2 render_scale;
  vec2 out_f; vec2 out_f2; vec2 pad0;
  uvec2 out_u; uint reset; uint render_w; uint render_h; float pre; float prev_pre; uint sharpen;
  float sharpness; uint zero;
} MLSR_Optimized_Constants;
)";

// The caller's three images and the sampler, at bindings 2 to 5.
const char kFrameInputs[] = R"(
layout(set = 0, binding = 2) uniform texture2D r_input_color;
layout(set = 0, binding = 3) uniform texture2D r_depth;
layout(set = 0, binding = 4) uniform texture2D r_velocity;
layout(set = 0, binding = 5) uniform sampler s_point;
)";

// The accumulating picture's arithmetic, shared by the prepass and the
// postpass (after MLSR_BLOCK and FRAME_INPUTS): the render pixel whose
// jittered sample lies nearest an output pixel's centre (render pixel s
// shows the scene at s + 0.5 - jitter), and whether that sample lies inside
// the output pixel.
const char kAccumulateHelpers[] = R"(
vec2 render_size() { return vec2(MLSR_Optimized_Constants.render_w, MLSR_Optimized_Constants.render_h); }
vec2 output_size() { return vec2(MLSR_Optimized_Constants.out_u); }
ivec2 sample_pixel(uvec2 p) {
  vec2 t = (vec2(p) + 0.5) * (render_size() / output_size()) + MLSR_Optimized_Constants.jitter;
  return clamp(ivec2(floor(t)), ivec2(0), ivec2(render_size()) - 1);
}
bool sample_inside(ivec2 s, uvec2 p) {
  vec2 at = (vec2(s) + 0.5 - MLSR_Optimized_Constants.jitter) * (output_size() / render_size());
  return all(equal(ivec2(floor(at)), ivec2(p)));
}
)";

// One GLSL pass: its Lite name, the workgroup size handed to the text as LX and LY, and the body
// that follows the prelude. Placeholders in the body are replaced in make_pass_module.
struct PassText {
    const char *name;
    int lx, ly;
    const char *body;
};

// Every pass except pass2_post, which comes from valve_assembly. Each records its group counts
// from its first invocation. On top of that, spd adds the auto-exposure block at 50..57, prepass
// the MLSR block at 24..49, pass1 seventeen tensor sizes at 58..91, and pass3 the byte sum of the
// weights at 92. In the record picture, postpass and rcas copy floats 0..95 into row 0 pixels
// 0..23, four per pixel. The byte sum stays exact in float: at most 255 x 27392 = 6984960, below
// 2^24.
const PassText kPasses[] = {
    {"spd", 8, 8, R"(
layout(set = 0, binding = 1, std140) uniform AeData {
  uint mips; uint tiles; uvec2 pad; vec2 inv_render; float pre; uint zero;
} AutoExposureSPDConstants;
layout(set = 0, binding = 2, r32ui) uniform uimage2D rw_spd_global_atomic;
layout(set = 0, binding = 3, r32f) uniform image2D rw_auto_exposure_texture;
layout(set = 0, binding = 4, r32f) uniform image2D rw_autoexp_mip_5;
layout(set = 0, binding = 5) uniform texture2D r_auto_exposure_texture;
layout(set = 0, binding = 6) uniform sampler s_point;
void main() {
  if (!first_invocation()) return;
  put_groups();
  REC[50] = float(AutoExposureSPDConstants.mips);
  REC[51] = float(AutoExposureSPDConstants.tiles);
  REC[52] = float(AutoExposureSPDConstants.pad.x);
  REC[53] = float(AutoExposureSPDConstants.pad.y);
  REC[54] = AutoExposureSPDConstants.inv_render.x;
  REC[55] = AutoExposureSPDConstants.inv_render.y;
  REC[56] = AutoExposureSPDConstants.pre;
  REC[57] = float(AutoExposureSPDConstants.zero);
  float e = texelFetch(sampler2D(r_auto_exposure_texture, s_point), ivec2(1, 0), 0).r;
  imageStore(rw_spd_global_atomic, ivec2(0), uvec4(7u));
  imageStore(rw_auto_exposure_texture, ivec2(0), vec4(e));
  imageStore(rw_autoexp_mip_5, ivec2(0), vec4(e));
}
)"},
    {"prepass", 8, 8, R"(
#define B_MLSR 1
MLSR_BLOCK
FRAME_INPUTS
layout(set = 0, binding = 6, rgba16f) uniform image2D rw_reprojected_color;
layout(set = 0, binding = 7, rgba8) uniform image2D rw_recurrent_0;
#ifdef ACCUMULATE
layout(set = 0, binding = 8) uniform texture2D r_history_color;
ACCUMULATE_HELPERS
vec4 history_texel(ivec2 i) {
  return texelFetch(sampler2D(r_history_color, s_point), clamp(i, ivec2(0), ivec2(output_size()) - 1), 0);
}
// Bilinear, clamped to the edge, at texel coordinates (centres on integers).
vec4 history_at(vec2 t) {
  vec2 b = floor(t);
  vec2 f = t - b;
  ivec2 i = ivec2(b);
  vec4 top = history_texel(i) * (1.0 - f.x) + history_texel(i + ivec2(1, 0)) * f.x;
  vec4 bottom = history_texel(i + ivec2(0, 1)) * (1.0 - f.x) + history_texel(i + ivec2(1, 1)) * f.x;
  return top * (1.0 - f.y) + bottom * f.y;
}
// The history where the motion of the pixel's sample says it was, for
// pixels 2x2 per invocation (the prepass's 16x16 tiles).
void reproject() {
  uvec2 base = gl_WorkGroupID.xy * 16u + gl_LocalInvocationID.xy * 2u;
  for (uint j = 0u; j < 2u; j++)
    for (uint i = 0u; i < 2u; i++) {
      uvec2 p = base + uvec2(i, j);
      if (p.x >= MLSR_Optimized_Constants.out_u.x || p.y >= MLSR_Optimized_Constants.out_u.y) continue;
      vec2 mv = texelFetch(sampler2D(r_velocity, s_point), sample_pixel(p), 0).rg;
      imageStore(rw_reprojected_color, ivec2(p), history_at(vec2(p) + mv * output_size()));
    }
}
#endif
void main() {
#ifdef ACCUMULATE
  reproject();
#endif
  if (!first_invocation()) return;
  put_groups();
  REC[24] = MLSR_Optimized_Constants.inv_out.x;
  REC[25] = MLSR_Optimized_Constants.inv_out.y;
  REC[26] = MLSR_Optimized_Constants.out_over_render.x;
  REC[27] = MLSR_Optimized_Constants.out_over_render.y;
  REC[28] = MLSR_Optimized_Constants.render_over_out.x;
  REC[29] = MLSR_Optimized_Constants.render_over_out.y;
  REC[30] = MLSR_Optimized_Constants.jitter.x;
  REC[31] = MLSR_Optimized_Constants.jitter.y;
  REC[32] = MLSR_Optimized_Constants.render_scale.x;
  REC[33] = MLSR_Optimized_Constants.render_scale.y;
  REC[34] = MLSR_Optimized_Constants.out_f.x;
  REC[35] = MLSR_Optimized_Constants.out_f.y;
  REC[36] = MLSR_Optimized_Constants.out_f2.x;
  REC[37] = MLSR_Optimized_Constants.out_f2.y;
  REC[38] = MLSR_Optimized_Constants.pad0.x;
  REC[39] = MLSR_Optimized_Constants.pad0.y;
  REC[40] = float(MLSR_Optimized_Constants.out_u.x);
  REC[41] = float(MLSR_Optimized_Constants.out_u.y);
  REC[42] = float(MLSR_Optimized_Constants.reset);
  REC[43] = float(MLSR_Optimized_Constants.render_w);
  REC[44] = float(MLSR_Optimized_Constants.render_h);
  REC[45] = MLSR_Optimized_Constants.pre;
  REC[46] = MLSR_Optimized_Constants.prev_pre;
  REC[47] = float(MLSR_Optimized_Constants.sharpen);
  REC[48] = MLSR_Optimized_Constants.sharpness;
  REC[49] = float(MLSR_Optimized_Constants.zero);
#ifndef ACCUMULATE
  vec4 c = texelFetch(sampler2D(r_input_color, s_point), ivec2(0), 0);
  c.g += texelFetch(sampler2D(r_depth, s_point), ivec2(0), 0).r;
  c.b += texelFetch(sampler2D(r_velocity, s_point), ivec2(0), 0).r;
  imageStore(rw_reprojected_color, ivec2(0), c);
#endif
  imageStore(rw_recurrent_0, ivec2(0), vec4(0.5));
}
)"},
    {"pass0_post", 64, 1, "void main() { if (first_invocation()) put_groups(); }\n"},
    {"pass1", 32, 4, R"(
layout(set = 0, binding = 1, std140) uniform TensorData { uvec4 t[17]; } CsTensorSizes;
void main() {
  if (!first_invocation()) return;
  put_groups();
  for (int k = 0; k < 17; k++) {
    REC[58 + 2 * k] = float(CsTensorSizes.t[k].x);
    REC[59 + 2 * k] = float(CsTensorSizes.t[k].y);
  }
}
)"},
    {"pass1_post", 32, 1, "void main() { if (first_invocation()) put_groups(); }\n"},
    {"pass1_postb", 16, 1, "void main() { if (first_invocation()) put_groups(); }\n"},
    {"pass2", 64, 1, "void main() { if (first_invocation()) put_groups(); }\n"},
    {"pass3", 64, 1, R"(
layout(set = 0, binding = 1, std430) readonly buffer WeightData { uint w[]; } InitializerBuffer;
void main() {
  if (!first_invocation()) return;
  put_groups();
  uint s = 0u;
  for (int i = 0; i < InitializerBuffer.w.length(); i++) {
    uint v = InitializerBuffer.w[i];
    s += (v & 255u) + ((v >> 8) & 255u) + ((v >> 16) & 255u) + (v >> 24);
  }
  REC[92] = float(s);
}
)"},
    {"pass3_post", 32, 1, R"(
layout(set = 0, binding = 1) uniform texture2D r_recurrent_0;
layout(set = 0, binding = 2) uniform texture2D r_reprojected_color;
layout(set = 0, binding = 3) uniform texture2D r_history_color;
layout(set = 0, binding = 4) uniform sampler s_point;
void main() {
  if (!first_invocation()) return;
  put_groups();
  // Read but weighed by zero: the values are finite, the names are bound.
  float z = texelFetch(sampler2D(r_recurrent_0, s_point), ivec2(0), 0).r +
            texelFetch(sampler2D(r_reprojected_color, s_point), ivec2(0), 0).r +
            texelFetch(sampler2D(r_history_color, s_point), ivec2(0), 0).r;
  REC[2 * PASS] += 0.0 * z;
}
)"},
    {"postpass", 8, 8, R"(
#define B_MLSR 1
MLSR_BLOCK
FRAME_INPUTS
layout(set = 0, binding = 6, rgba16f) uniform image2D rw_history_color_1;
layout(set = 0, binding = 7) uniform writeonly image2D rw_mlsr_output_color;
#ifdef ACCUMULATE
layout(set = 0, binding = 8) uniform texture2D r_reprojected_color;
ACCUMULATE_HELPERS
// The pixel's sample alone after a reset; else the reprojected history,
// blended with the sample when it lies inside the pixel.
vec4 accumulated(uvec2 p) {
  ivec2 s = sample_pixel(p);
  vec4 c = texelFetch(sampler2D(r_input_color, s_point), s, 0);
  if (MLSR_Optimized_Constants.reset != 0u) return vec4(c.rgb, 1.0);
  vec4 h = texelFetch(sampler2D(r_reprojected_color, s_point), ivec2(p), 0);
  if (!sample_inside(s, p)) return vec4(h.rgb, 1.0);
  return vec4(h.rgb * (1.0 - ACCUMULATE_WEIGHT) + c.rgb * ACCUMULATE_WEIGHT, 1.0);
}
#endif
void main() {
  uvec2 outsz = MLSR_Optimized_Constants.out_u;
  uvec2 rs = uvec2(MLSR_Optimized_Constants.render_w, MLSR_Optimized_Constants.render_h);
  if (first_invocation()) {
    put_groups();
    REC[22] = 0.0;
    REC[23] = 0.0;
  }
  uvec2 base = gl_WorkGroupID.xy * 32u + gl_LocalInvocationID.xy * 4u;
  for (uint j = 0u; j < 4u; j++)
    for (uint i = 0u; i < 4u; i++) {
      uvec2 p = base + uvec2(i, j);
      if (p.x >= outsz.x || p.y >= outsz.y) continue;
#ifdef ACCUMULATE
      vec4 a = accumulated(p);
      imageStore(rw_history_color_1, ivec2(p), a);
      imageStore(rw_mlsr_output_color, ivec2(p), a);
      continue;
#endif
      ivec2 r = ivec2(p * rs / outsz);
      vec4 c = texelFetch(sampler2D(r_input_color, s_point), r, 0);
      float d = texelFetch(sampler2D(r_depth, s_point), r, 0).r;
      vec2 v = texelFetch(sampler2D(r_velocity, s_point), r, 0).rg;
      vec4 h = imageLoad(rw_history_color_1, ivec2(p));
      vec4 nh = h + vec4(1.0, c.r, 0.0, 0.0);
      imageStore(rw_history_color_1, ivec2(p), nh);
      vec4 o = vec4(c.r + nh.r, d, v.x + v.y, nh.g);
      if (p.y == 0u && p.x < 24u) {
        uint k = p.x * 4u;
        o = vec4(REC[k], REC[k + 1u], REC[k + 2u], REC[k + 3u]);
        if (p.x == 5u) o = vec4(float(gl_NumWorkGroups.x), float(gl_NumWorkGroups.y), 0.0, 0.0);
      }
      imageStore(rw_mlsr_output_color, ivec2(p), o);
    }
}
)"},
    {"rcas", 8, 8, R"(
layout(set = 0, binding = 1, std140) uniform RcasData {
  float strength; uint halves; uvec2 pad; float pre; uint p1; uint p2; uint zero;
} cbRCAS;
layout(set = 0, binding = 2) uniform texture2D r_rcas_input;
layout(set = 0, binding = 3) uniform sampler s_point;
layout(set = 0, binding = 4) uniform writeonly image2D rw_rcas_output;
void main() {
  uvec2 outsz = uvec2(imageSize(rw_rcas_output));
  uvec2 base = gl_WorkGroupID.xy * 16u + gl_LocalInvocationID.xy * 2u;
  for (uint j = 0u; j < 2u; j++)
    for (uint i = 0u; i < 2u; i++) {
      uvec2 p = base + uvec2(i, j);
      if (p.x >= outsz.x || p.y >= outsz.y) continue;
#ifdef ACCUMULATE
      imageStore(rw_rcas_output, ivec2(p), texelFetch(sampler2D(r_rcas_input, s_point), ivec2(p), 0));
      continue;
#endif
      vec4 o = texelFetch(sampler2D(r_rcas_input, s_point), ivec2(p), 0) * cbRCAS.strength;
      if (p.y == 0u && p.x < 24u) {
        uint k = p.x * 4u;
        o = vec4(REC[k], REC[k + 1u], REC[k + 2u], REC[k + 3u]);
        if (p.x == 5u) o = vec4(REC[20], REC[21], float(gl_NumWorkGroups.x), float(gl_NumWorkGroups.y));
      }
      if (p.y == 0u && p.x == 24u)
        o = vec4(cbRCAS.strength, float(cbRCAS.halves & 0xFFFFu), float(cbRCAS.halves >> 16), cbRCAS.pre);
      if (p.y == 0u && p.x == 25u)
        o = vec4(float(cbRCAS.pad.x), float(cbRCAS.pad.y), float(cbRCAS.p1 + cbRCAS.p2), float(cbRCAS.zero));
      imageStore(rw_rcas_output, ivec2(p), o);
    }
}
)"},
};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes past the inserted text, so a replacement that contains from is not
    // expanded again. For example, replacing "A" by "AA" in "A" gives "AA" after one step, with
    // the next search starting at 2 and finding nothing.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Returns the position of a name in kLitePassNames, or -1 for a name outside the Lite list.
// make_pass_module uses it both as its unknown-name test and as the PASS value.
int pass_index(const std::string &name)
{
    for (int i = 0; i < kLitePasses; i++)
        if (name == kLitePassNames[i]) return i;
    return -1;
}

// Creates each prefix of path that ends before a '/', then the whole path. A directory that
// already exists is not an error.
bool make_dirs(const std::string &path)
{
    // Searching from 1 skips a leading '/', so "/tmp/m" tries "/tmp" and then "/tmp/m", never the
    // empty string. The final round takes substr(0, npos), which is the whole path.
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        // npos is tested after the mkdir so that the last component is created too.
        if (at == std::string::npos) return true;
    }
}

}  // namespace

// Compiles or assembles one pass (pass_module caches it).
std::vector<uint32_t> make_pass_module(const std::string &name, std::string *err, Picture picture);

// Layout: bytes 0..39 hold the ten dot floats, and each later byte is one step of a xorshift
// generator started from the scaled seed. Equal seeds therefore give equal files.
std::vector<uint8_t> weights(uint32_t seed)
{
    std::vector<uint8_t> w(kLiteWeightBytes);
    // Small dyadic inputs: every product and sum is exact in float.
    const float dots[kDotInputs] = {1.5f, -0.25f, 2.0f, 0.75f, 10.0f, -3.0f, 0.5f, 0.125f, 4.0f, -1.0f};
    // These are host-order floats. pass2_post reads them as floats through binding 1, and pass3
    // sums them as bytes packed in uints.
    memcpy(w.data(), dots, sizeof dots);
    // The added offset keeps seed 0 from starting the generator at state 0, which xorshift never
    // leaves.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = sizeof dots; i < w.size(); i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Only the low byte of each state is kept.
        w[i] = (uint8_t)x;
    }
    return w;
}

std::vector<uint32_t> compile_compute(const std::string &glsl, std::string *err)
{
    // One compiler for the process: glslang keeps its built-in symbol tables
    // only while a compiler lives, and building them dominates a compile.
    static shaderc::Compiler compiler;
    // The static compiler is used only under this lock, so concurrent callers compile one at a
    // time.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    shaderc::CompileOptions opt;
    // Targets Vulkan 1.1, the same environment that assemble and validate use.
    opt.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    auto res = compiler.CompileGlslToSpv(glsl, shaderc_compute_shader, "pass.comp", opt);
    if (res.GetCompilationStatus() != shaderc_compilation_status_success) {
        if (err) *err = res.GetErrorMessage();
        // Failure returns an empty vector, which pass_module and write_model treat as the sign of
        // an error.
        return {};
    }
    return std::vector<uint32_t>(res.cbegin(), res.cend());
}

std::vector<uint32_t> assemble(const std::string &text, std::string *err)
{
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_binary bin = nullptr;
    spv_diagnostic diag = nullptr;
    std::vector<uint32_t> out;
    // Preserving numeric ids makes %90, %92 and every other id written in valve_assembly the exact
    // result ids in the binary.
    if (spvTextToBinaryWithOptions(ctx, text.data(), text.size(), SPV_TEXT_TO_BINARY_OPTION_PRESERVE_NUMERIC_IDS, &bin,
                                   &diag) == SPV_SUCCESS)
        out.assign(bin->code, bin->code + bin->wordCount);
    else if (err)
        *err = diag ? diag->error : "assembly failed";
    // Cleanup runs on both paths, after out has already copied the words.
    spvBinaryDestroy(bin);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

// Returns the empty string for a module that is valid under Vulkan 1.1 rules, so callers test the
// result with empty().
std::string validate(const std::vector<uint32_t> &words)
{
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    // words.size() counts 32-bit words, the unit that spv_const_binary_t expects.
    spv_const_binary_t bin = {words.data(), words.size()};
    spv_diagnostic diag = nullptr;
    std::string out;
    if (spvValidate(ctx, &bin, &diag) != SPV_SUCCESS) out = diag ? diag->error : "invalid";
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

// Builds the assembly text of pass2_post. Only zero versus nonzero dots matters. Nonzero emits the
// mixed-dot capability, the extension and two raw-word instructions. Zero emits the same
// computation in standard instructions.
std::string valve_assembly(int dots)
{
    // pass2_post: records its group counts (pass 7) and two mixed dots of
    // the weights' first ten floats at kRecDot. %90 and %92 are the dots.
    std::string dot_ops;
    // Appends one dot of two half2 values plus a float accumulator, with the result in id %result.
    // The standard form uses ids result+100 to result+102 for the two widenings to float2 and the
    // OpDot, then adds acc. For example, dot(90, 81, 83, 74) yields %190, %191, %192 and then %90
    // = %192 + %74. These ids stay clear of the loads at %70..%79 and %110..%119.
    auto dot = [&](int result, int a, int b, int acc) {
        char buf[160];
        if (dots)
            snprintf(buf, sizeof buf, "!0x00061b04 !32 !%d !%d !%d !%d\n", result, a, b, acc);
        else   // the same arithmetic in standard instructions
            snprintf(buf, sizeof buf, "%%%d = OpFConvert %%34 %%%d\n%%%d = OpFConvert %%34 %%%d\n%%%d = OpDot %%32 %%%d %%%d\n"
                                      "%%%d = OpFAdd %%32 %%%d %%%d\n",
                     result + 100, a, result + 101, b, result + 102, result + 100, result + 101, result, result + 102, acc);
        dot_ops += buf;
    };
    std::string text = R"(
OpCapability Shader
OpCapability Float16
)";
    // The capability travels as raw words, like the instruction itself.
    if (dots) text += "!0x00020011 !6912\nOpExtension \"SPV_VALVE_mixed_float_dot_product\"\n";
    // One entry point, 64 wide. Scratch at binding 0 and weights at binding 1 share the float
    // runtime-array block type %21, with the weights marked NonWritable. Only invocations whose
    // global x id is 0 branch to %60, which stores the group counts at floats 14 and 15.
    text += R"(OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %2 "main" %3 %4
OpExecutionMode %2 LocalSize 64 1 1
OpName %2 "main"
OpName %10 "ScratchBuffer"
OpName %11 "InitializerBuffer"
OpDecorate %3 BuiltIn NumWorkgroups
OpDecorate %4 BuiltIn GlobalInvocationId
OpDecorate %20 ArrayStride 4
OpMemberDecorate %21 0 Offset 0
OpDecorate %21 Block
OpDecorate %10 DescriptorSet 0
OpDecorate %10 Binding 0
OpDecorate %11 DescriptorSet 0
OpDecorate %11 Binding 1
OpDecorate %11 NonWritable
%30 = OpTypeVoid
%31 = OpTypeFunction %30
%32 = OpTypeFloat 32
%33 = OpTypeFloat 16
%34 = OpTypeVector %32 2
%35 = OpTypeVector %33 2
%36 = OpTypeInt 32 0
%37 = OpTypeVector %36 3
%38 = OpTypePointer Input %37
%3 = OpVariable %38 Input
%4 = OpVariable %38 Input
%20 = OpTypeRuntimeArray %32
%21 = OpTypeStruct %20
%22 = OpTypePointer StorageBuffer %21
%10 = OpVariable %22 StorageBuffer
%11 = OpVariable %22 StorageBuffer
%23 = OpTypePointer StorageBuffer %32
%24 = OpTypeBool
%40 = OpConstant %36 0
%41 = OpConstant %36 1
%42 = OpConstant %36 2
%43 = OpConstant %36 3
%44 = OpConstant %36 4
%45 = OpConstant %36 5
%46 = OpConstant %36 6
%47 = OpConstant %36 7
%48 = OpConstant %36 8
%49 = OpConstant %36 9
%56 = OpConstant %36 14
%57 = OpConstant %36 15
%58 = OpConstant %36 93
%59 = OpConstant %36 94
%2 = OpFunction %30 None %31
%50 = OpLabel
%51 = OpLoad %37 %4
%52 = OpCompositeExtract %36 %51 0
%53 = OpIEqual %24 %52 %40
OpSelectionMerge %61 None
OpBranchConditional %53 %60 %61
%60 = OpLabel
%62 = OpLoad %37 %3
%63 = OpCompositeExtract %36 %62 0
%64 = OpCompositeExtract %36 %62 1
%65 = OpConvertUToF %32 %63
%66 = OpConvertUToF %32 %64
%67 = OpAccessChain %23 %10 %40 %56
OpStore %67 %65
%68 = OpAccessChain %23 %10 %40 %57
OpStore %68 %66
)";
    // Loads of the ten inputs: %70 + i.
    for (int i = 0; i < 10; i++) {
        char buf[120];
        // Float i of the weights: an access chain %110+i through constant %40+i (constants 0..9
        // are %40..%49), loaded into %70+i.
        snprintf(buf, sizeof buf, "%%%d = OpAccessChain %%23 %%11 %%40 %%%d\n%%%d = OpLoad %%32 %%%d\n", 110 + i, 40 + i,
                 70 + i, 110 + i);
        text += buf;
    }
    // Packs {a0, a1} and {b0, b1} of each five-float group into float2 and narrows each to half2;
    // the accumulators %74 and %79 stay 32-bit. The inputs that weights writes are exact in half,
    // so the narrowing loses nothing.
    text += R"(%80 = OpCompositeConstruct %34 %70 %71
%81 = OpFConvert %35 %80
%82 = OpCompositeConstruct %34 %72 %73
%83 = OpFConvert %35 %82
%84 = OpCompositeConstruct %34 %75 %76
%85 = OpFConvert %35 %84
%86 = OpCompositeConstruct %34 %77 %78
%87 = OpFConvert %35 %86
)";
    // With the inputs from weights this is 1.5 x 2.0 + (-0.25) x 0.75 + 10.0 = 12.8125, stored in
    // %90.
    dot(90, 81, 83, 74);
    // With the inputs from weights this is (-3.0) x 0.125 + 0.5 x 4.0 + (-1.0) = 0.625, stored in
    // %92.
    dot(92, 85, 87, 79);
    text += dot_ops;
    // Stores the two dots at floats 93 and 94 (kRecDot), still inside the first-invocation branch.
    text += R"(%91 = OpAccessChain %23 %10 %40 %58
OpStore %91 %90
%93 = OpAccessChain %23 %10 %40 %59
OpStore %93 %92
OpBranch %61
%61 = OpLabel
OpReturn
OpFunctionEnd
)";
    return text;
}

// Returns a copy of the cached words for (picture, name). The lock is held across
// make_pass_module, so two threads asking for the same missing module build it only once.
std::vector<uint32_t> pass_module(const std::string &name, std::string *err, Picture picture)
{
    // Compiled once per process: tests write many model folders.
    static std::mutex lock;
    static std::map<std::pair<Picture, std::string>, std::vector<uint32_t>> made;
    std::lock_guard<std::mutex> g(lock);
    auto it = made.find({picture, name});
    if (it != made.end()) return it->second;
    std::vector<uint32_t> words = make_pass_module(name, err, picture);
    // Only successes are cached. A failure is rebuilt on the next call and sets *err again.
    if (!words.empty()) made[{picture, name}] = words;
    return words;
}

std::vector<uint32_t> make_pass_module(const std::string &name, std::string *err, Picture picture)
{
    int index = pass_index(name);
    if (index < 0) {
        if (err) *err = "no fixture pass " + name;
        return {};
    }
    // pass2_post is assembled with the default dots and is the same in both pictures.
    if (name == "pass2_post") return assemble(valve_assembly(), err);
    for (const PassText &p : kPasses) {
        if (name != p.name) continue;
        // The defines come before the prelude so that LX, LY and PASS are known where it declares
        // the workgroup size and put_groups.
        std::string text = "#version 450\n#define PASS " + std::to_string(index) + "\n#define LX " + std::to_string(p.lx) +
                           "\n#define LY " + std::to_string(p.ly) + "\n";
        if (picture == Picture::accumulate) {
            char weight[64];
            // %.9g prints enough digits for the float to read back as the same value; 0.3f prints
            // as 0.300000012.
            snprintf(weight, sizeof weight, "#define ACCUMULATE_WEIGHT %.9g\n", kAccumulateWeight);
            text += std::string("#define ACCUMULATE\n") + weight;
        }
        // Placeholders are plain text swaps done after concatenation. In the record picture the
        // helpers are still inserted, but they sit inside #ifdef ACCUMULATE and the preprocessor
        // drops them.
        text = replace_all(text + kPrelude + p.body, "ACCUMULATE_HELPERS", kAccumulateHelpers);
        text = replace_all(text, "FRAME_INPUTS", kFrameInputs);
        return compile_compute(replace_all(text, "MLSR_BLOCK", kMlsrBlock), err);
    }
    // Reached only for a listed name that has no kPasses entry, other than pass2_post.
    if (err) *err = "no text for " + name;
    return {};
}

// Writes the words in host byte order. Returns true only when every word was written and the close
// succeeded, and the file is closed either way.
bool write_words(const std::string &path, const std::vector<uint32_t> &words)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(words.data(), 4, words.size(), f) == words.size();
    return fclose(f) == 0 && ok;
}

// Stops at the first failure and leaves any files already written in place. Returns "" once all
// twelve .spv files and initializer.bin exist.
std::string write_model(const std::string &folder, uint32_t seed, Picture picture)
{
    if (!make_dirs(folder)) return "cannot make " + folder;
    for (const char *name : kLitePassNames) {
        std::string err;
        // Each pass comes from the cache, so every folder after the first costs only file writes.
        std::vector<uint32_t> words = pass_module(name, &err, picture);
        if (words.empty()) return std::string(name) + ": " + err;
        if (!write_words(folder + "/" + name + ".spv", words)) return "cannot write " + folder + "/" + name + ".spv";
    }
    std::vector<uint8_t> w = weights(seed);
    FILE *f = fopen((folder + "/initializer.bin").c_str(), "wb");
    if (!f) return "cannot write initializer.bin";
    bool ok = fwrite(w.data(), 1, w.size(), f) == w.size();
    if (fclose(f) != 0 || !ok) return "cannot write initializer.bin";
    return "";
}

// For each byte, xors it into the hash and then multiplies, modulo 2^32. An empty tier gives the
// starting value 2166136261.
uint32_t seed_of(const std::string &tier)
{
    uint32_t h = 2166136261u;
    for (char c : tier) h = (h ^ (uint8_t)c) * 16777619u;
    return h;
}

// Each tier's folder is root/lite/<tier>, seeded from its name, so a tier gets the same weights in
// every run. The first error ends the loop.
std::string write_lite(const std::string &root, const std::vector<std::string> &tiers, Picture picture)
{
    for (const std::string &t : tiers) {
        std::string err = write_model(root + "/lite/" + t, seed_of(t), picture);
        if (!err.empty()) return err;
    }
    return "";
}

}  // namespace fsr4_fixture
