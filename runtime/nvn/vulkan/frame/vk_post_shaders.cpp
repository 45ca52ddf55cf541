/* The post passes' fragment shaders. EASU and RCAS read whole texels
 * (texelFetch, coordinates clamped to the image); the SMAA passes sample
 * at the fragment's position times a.xy with the shared linear sampler. */
#include "runtime/nvn/vulkan/frame/vk_post_shaders.h"

#include <cstring>
#include <string>

#include "runtime/nvn/vulkan/frame/output_scale.h"

namespace {

// The preamble shared by every post shader: the push block matches the pipeline layout's 32
// fragment bytes, and there is one colour output at location 0.
#define POST_HEADER                                                   \
    "#version 450\n"                                                  \
    "layout(push_constant) uniform pc_t { vec4 a; vec4 b; } pc;\n"    \
    "layout(location = 0) out vec4 color;\n"

// A cheap luminance, green plus half of red and blue: pure red (1, 0, 0) gives 0.5 and white gives
// 2. It is only compared within one shader, so its scale does not matter.
#define POST_LUMA "float luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }\n"

// a = (in/out width, in/out height, half of each minus 0.5), b = input size.
const char EASU_FRAG[] = POST_HEADER POST_LUMA
    "layout(set = 0, binding = 0) uniform sampler2D src;\n"
    "vec3 fetch(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), ivec2(pc.b.xy) - 1), 0).rgb; }\n"
    "// The direction and length of the cross around c (a above, b left, d right, e below), weighted w.\n"
    "void estimate(inout vec2 dir, inout float len, float w, float la, float lb, float lc, float ld, float le) {\n"
    "    float dx = ld - lb, dy = le - la;\n"
    "    float lx = clamp(abs(dx) / max(max(abs(ld - lc), abs(lc - lb)), 1.0 / 65536.0), 0.0, 1.0);\n"
    "    float ly = clamp(abs(dy) / max(max(abs(le - lc), abs(lc - la)), 1.0 / 65536.0), 0.0, 1.0);\n"
    "    dir += vec2(dx, dy) * w;\n"
    "    len += (lx * lx + ly * ly) * w;\n"
    "}\n"
    "void tap(inout vec3 sum, inout float wsum, vec2 off, vec2 dir, vec2 len2, float lobe, float clip, vec3 c) {\n"
    "    vec2 v = vec2(dot(off, dir), dot(off, vec2(-dir.y, dir.x))) * len2;\n"
    "    float d2 = min(dot(v, v), clip);\n"
    "    float wb = 0.4 * d2 - 1.0, wa = lobe * d2 - 1.0;\n"
    "    float w = (1.5625 * wb * wb - 0.5625) * (wa * wa);\n"
    "    sum += c * w;\n"
    "    wsum += w;\n"
    "}\n"
    "void main() {\n"
    "    vec2 p = floor(gl_FragCoord.xy) * pc.a.xy + pc.a.zw;\n"
    "    vec2 fl = floor(p), pp = p - fl;\n"
    "    ivec2 o = ivec2(fl);\n"
    "    vec3 b = fetch(o + ivec2(0, -1)), c = fetch(o + ivec2(1, -1));\n"
    "    vec3 e = fetch(o + ivec2(-1, 0)), f = fetch(o), g = fetch(o + ivec2(1, 0)), h = fetch(o + ivec2(2, 0));\n"
    "    vec3 i = fetch(o + ivec2(-1, 1)), j = fetch(o + ivec2(0, 1)), k = fetch(o + ivec2(1, 1)), l = fetch(o + ivec2(2, 1));\n"
    "    vec3 n = fetch(o + ivec2(0, 2)), q = fetch(o + ivec2(1, 2));\n"
    "    vec2 dir = vec2(0.0);\n"
    "    float len = 0.0;\n"
    "    estimate(dir, len, (1.0 - pp.x) * (1.0 - pp.y), luma(b), luma(e), luma(f), luma(g), luma(j));\n"
    "    estimate(dir, len, pp.x * (1.0 - pp.y), luma(c), luma(f), luma(g), luma(h), luma(k));\n"
    "    estimate(dir, len, (1.0 - pp.x) * pp.y, luma(f), luma(i), luma(j), luma(k), luma(n));\n"
    "    estimate(dir, len, pp.x * pp.y, luma(g), luma(j), luma(k), luma(l), luma(q));\n"
    "    float dir2 = dot(dir, dir);\n"
    "    dir = dir2 < 1.0 / 32768.0 ? vec2(1.0, 0.0) : dir * inversesqrt(dir2);\n"
    "    len *= 0.5;\n"
    "    len *= len;\n"
    "    float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));\n"
    "    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);\n"
    "    float lobe = 0.5 - 0.29 * len, clip = 1.0 / lobe;\n"
    "    vec3 sum = vec3(0.0);\n"
    "    float wsum = 0.0;\n"
    "    tap(sum, wsum, vec2(0.0, -1.0) - pp, dir, len2, lobe, clip, b);\n"
    "    tap(sum, wsum, vec2(1.0, -1.0) - pp, dir, len2, lobe, clip, c);\n"
    "    tap(sum, wsum, vec2(-1.0, 0.0) - pp, dir, len2, lobe, clip, e);\n"
    "    tap(sum, wsum, vec2(0.0, 0.0) - pp, dir, len2, lobe, clip, f);\n"
    "    tap(sum, wsum, vec2(1.0, 0.0) - pp, dir, len2, lobe, clip, g);\n"
    "    tap(sum, wsum, vec2(2.0, 0.0) - pp, dir, len2, lobe, clip, h);\n"
    "    tap(sum, wsum, vec2(-1.0, 1.0) - pp, dir, len2, lobe, clip, i);\n"
    "    tap(sum, wsum, vec2(0.0, 1.0) - pp, dir, len2, lobe, clip, j);\n"
    "    tap(sum, wsum, vec2(1.0, 1.0) - pp, dir, len2, lobe, clip, k);\n"
    "    tap(sum, wsum, vec2(2.0, 1.0) - pp, dir, len2, lobe, clip, l);\n"
    "    tap(sum, wsum, vec2(0.0, 2.0) - pp, dir, len2, lobe, clip, n);\n"
    "    tap(sum, wsum, vec2(1.0, 2.0) - pp, dir, len2, lobe, clip, q);\n"
    "    vec3 lo = min(min(f, g), min(j, k)), hi = max(max(f, g), max(j, k));\n"
    "    color = vec4(clamp(sum / wsum, lo, hi), 1.0);\n"
    "}\n";

// a.x = the sharpening amount 2^(2 L - 2), b = the image size.
const char RCAS_FRAG[] = POST_HEADER POST_LUMA
    "layout(set = 0, binding = 0) uniform sampler2D src;\n"
    "vec3 fetch(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), ivec2(pc.b.xy) - 1), 0).rgb; }\n"
    "void main() {\n"
    "    ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "    vec3 b = fetch(p + ivec2(0, -1)), d = fetch(p + ivec2(-1, 0)), e = fetch(p);\n"
    "    vec3 f = fetch(p + ivec2(1, 0)), h = fetch(p + ivec2(0, 1));\n"
    "    float bl = luma(b), dl = luma(d), el = luma(e), fl = luma(f), hl = luma(h);\n"
    "    float range = max(max(max(bl, dl), max(el, fl)), hl) - min(min(min(bl, dl), min(el, fl)), hl);\n"
    "    float nz = 1.0 - 0.5 * clamp(abs(0.25 * (bl + dl + fl + hl) - el) / max(range, 1.0 / 65536.0), 0.0, 1.0);\n"
    "    vec3 mn4 = min(min(b, d), min(f, h)), mx4 = max(max(b, d), max(f, h));\n"
    "    vec3 hit_min = min(mn4, e) / max(4.0 * mx4, vec3(1.0 / 65536.0));\n"
    "    vec3 hit_max = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0 / 65536.0));\n"
    "    vec3 lobes = max(-hit_min, hit_max);\n"
    "    float lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobes.r, max(lobes.g, lobes.b)), 0.0)) * pc.a.x * nz;\n"
    "    color = vec4((lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0), 1.0);\n"
    "}\n";

// SMAA 1x: a = (1 / width, 1 / height, width, height).
const char SMAA_HEADER[] = POST_HEADER
    "#define SMAA_RT_METRICS pc.a\n"
    "#define SMAA_GLSL_4\n"
    "#define SMAA_PRESET_HIGH\n";

// Edge pass: uv is the fragment position times (1 / width, 1 / height). Luma edge detection writes
// the two edge flags to red and green and zeros to blue and alpha.
const char SMAA_EDGE_BODY[] =
    "\nlayout(set = 0, binding = 0) uniform sampler2D color_tex;\n"
    "void main() {\n"
    "    vec2 uv = gl_FragCoord.xy * pc.a.xy;\n"
    "    vec4 offset[3];\n"
    "    SMAAEdgeDetectionVS(uv, offset);\n"
    "    color = vec4(SMAALumaEdgeDetectionPS(uv, offset, color_tex), 0.0, 0.0);\n"
    "}\n";

// Weight pass: edges, area and search are at bindings 0 to 2, matching the three bindings of the
// post set layout. The zero subsample indices are those of SMAA 1x, which has no temporal jitter.
const char SMAA_WEIGHT_BODY[] =
    "\nlayout(set = 0, binding = 0) uniform sampler2D edges_tex;\n"
    "layout(set = 0, binding = 1) uniform sampler2D area_tex;\n"
    "layout(set = 0, binding = 2) uniform sampler2D search_tex;\n"
    "void main() {\n"
    "    vec2 uv = gl_FragCoord.xy * pc.a.xy;\n"
    "    vec2 pixcoord;\n"
    "    vec4 offset[3];\n"
    "    SMAABlendingWeightCalculationVS(uv, pixcoord, offset);\n"
    "    color = SMAABlendingWeightCalculationPS(uv, pixcoord, offset, edges_tex, area_tex, search_tex, vec4(0.0));\n"
    "}\n";

// Blend pass: binding 0 is the original colour and binding 1 the weights from the previous pass;
// alpha is forced to 1 so the output is opaque.
const char SMAA_BLEND_BODY[] =
    "\nlayout(set = 0, binding = 0) uniform sampler2D color_tex;\n"
    "layout(set = 0, binding = 1) uniform sampler2D blend_tex;\n"
    "void main() {\n"
    "    vec2 uv = gl_FragCoord.xy * pc.a.xy;\n"
    "    vec4 offset;\n"
    "    SMAANeighborhoodBlendingVS(uv, offset);\n"
    "    color = vec4(SMAANeighborhoodBlendingPS(uv, offset, color_tex, blend_tex).rgb, 1.0);\n"
    "}\n";

// Each SMAA stage is the header's defines, then the library text, then the stage body. The defines
// come first so the library sees them where it tests them, and each body calls library functions
// that are defined above it.
struct smaa_texts {
    std::string edge, weight, blend;
    smaa_texts()
    {
        const std::string head = std::string(SMAA_HEADER) + smaa_hlsl_src;
        edge = head + SMAA_EDGE_BODY;
        weight = head + SMAA_WEIGHT_BODY;
        blend = head + SMAA_BLEND_BODY;
    }
};

const smaa_texts &smaa()
{
    // A function-local static is built once, on the first SMAA request; C++ makes that
    // initialisation thread-safe. It lives until exit, so the c_str pointers returned below stay
    // valid.
    static const smaa_texts texts;
    return texts;
}

/* The post shaders by name, in the order vk_post_shader_name lists them. */
struct post_text {
    // The name that vk_post_shader_text compares against.
    const char *name;
    // A function rather than a pointer, so the SMAA texts are only assembled when one of them is
    // asked for.
    const char *(*text)(void);
};
// The order of this table is the index order of vk_post_shader_name, which lists five names before
// returning null.
const post_text POST_TEXTS[] = {
    {"easu.frag", [] { return EASU_FRAG; }},
    {"rcas.frag", [] { return RCAS_FRAG; }},
    {"smaa_edge.frag", [] { return smaa().edge.c_str(); }},
    {"smaa_weight.frag", [] { return smaa().weight.c_str(); }},
    {"smaa_blend.frag", [] { return smaa().blend.c_str(); }},
};

}  // namespace

extern "C" const char *vk_post_shader_text(const char *name)
{
    // A null name returns null before strcmp could read it; any name not in the table also gives
    // null.
    if (!name) return nullptr;
    for (const post_text &p : POST_TEXTS)
        if (std::strcmp(name, p.name) == 0) return p.text();
    return nullptr;
}

extern "C" const char *vk_post_shader_name(int i)
{
    // Indexes 0 to 4 give the names in table order; a negative index or one past the end gives
    // null, which ends an enumeration loop.
    return i >= 0 && i < (int)(sizeof POST_TEXTS / sizeof POST_TEXTS[0]) ? POST_TEXTS[i].name : nullptr;
}
