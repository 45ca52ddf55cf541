// GLSL back end: the token rewrite of the neutral body, the prelude, the
// declarations of the shader binding scheme, the stage interface, the body
// wrapper and the stage epilogues.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "runtime/nvn/maxwell/maxwell_internal.h"

// glslang 12 refuses GL_EXT_texture_shadow_lod as "require"; lookups that
// would need it use core equivalents, so "enable" is enough.
static const char kPrelude[] =
    "#version 460\n"
    "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
    "#extension GL_KHR_shader_subgroup_basic : require\n"
    "#extension GL_KHR_shader_subgroup_shuffle : require\n"
    "#extension GL_KHR_shader_subgroup_shuffle_relative : require\n"
    "#extension GL_EXT_texture_shadow_lod : enable\n"
    "#define cbr(cb, off) cb[min(uint(off) >> 4u, uint(cb.length() - 1))][(uint(off) >> 2u) & 3u]\n"
    "uint as_u(uint x) { return x; }\n"
    "uint as_u(int x) { return uint(x); }\n"
    "uint as_u(float x) { return floatBitsToUint(x); }\n"
    "float as_f(uint x) { return uintBitsToFloat(x); }\n"
    "float as_f(int x) { return intBitsToFloat(x); }\n"
    "float as_f(float x) { return x; }\n"
    "int as_i(uint x) { return int(x); }\n"
    "int as_i(int x) { return x; }\n"
    "int as_i(float x) { return floatBitsToInt(x); }\n"
    "int sx8(uint x) { return int(x << 24u) >> 24; }\n"
    "int sx8(int x) { return (x << 24) >> 24; }\n"
    "int sx16(uint x) { return int(x << 16u) >> 16; }\n"
    "int sx16(int x) { return (x << 16) >> 16; }\n"
    "float saturate(float x) { return x > 0.0f ? min(x, 1.0f) : 0.0f; }\n"
    "vec2 saturate(vec2 v) { return vec2(saturate(v.x), saturate(v.y)); }\n"
    "float fmin(float a, float b) { return isnan(a) ? b : isnan(b) ? a : min(a, b); }\n"
    "float fmax(float a, float b) { return isnan(a) ? b : isnan(b) ? a : max(a, b); }\n"
    "uint clz(uint x) { return x == 0u ? 32u : 31u - uint(findMSB(x)); }\n"
    "uint popcount(uint x) { return uint(bitCount(x)); }\n"
    "uint mulhi(uint a, uint b) { uint hi, lo; umulExtended(a, b, hi, lo); return hi; }\n"
    "int mulhi(int a, int b) { int hi, lo; imulExtended(a, b, hi, lo); return hi; }\n"
    "uint bfe_u(uint v, uint ctl) {\n"
    "  uint pos = ctl & 0xFFu, len = (ctl >> 8u) & 0xFFu;\n"
    "  if (len == 0u || pos >= 32u) return 0u;\n"
    "  uint n = min(len, 32u - pos);\n"
    "  return n == 32u ? v : (v >> pos) & ((1u << n) - 1u);\n"
    "}\n"
    "uint bfe_s(uint v, uint ctl) {\n"
    "  uint pos = ctl & 0xFFu, len = (ctl >> 8u) & 0xFFu;\n"
    "  if (len == 0u) return 0u;\n"
    "  if (pos >= 32u) return int(v) < 0 ? 0xFFFFFFFFu : 0u;\n"
    "  uint n = min(len, 32u - pos);\n"
    "  return uint(int(v << (32u - pos - n)) >> (32u - n));\n"
    "}\n"
    "uint bfi(uint ins, uint ctl, uint base) {\n"
    "  uint pos = ctl & 0xFFu, len = (ctl >> 8u) & 0xFFu;\n"
    "  if (len == 0u || pos >= 32u) return base;\n"
    "  uint n = min(len, 32u - pos);\n"
    "  uint m = (n == 32u ? 0xFFFFFFFFu : ((1u << n) - 1u)) << pos;\n"
    "  return (base & ~m) | ((ins << pos) & m);\n"
    "}\n"
    "float fswzadd(float a, float b, uint swz, uint lane) {\n"
    "  uint m = (swz >> (2u * (lane & 3u))) & 3u;\n"
    "  float fa = m == 1u ? -1.0f : m == 3u ? 0.0f : 1.0f;\n"
    "  float fb = m == 2u ? -1.0f : 1.0f;\n"
    "  return a * fa + b * fb;\n"
    "}\n"
    "uvec2 rsc(uvec2 c, vec4 s) {\n"
    "  if (s.x == 1.0f && s.y == 1.0f) return c;\n"
    "  return uvec2(floor((vec2(c) + 0.5f) * s.xy));\n"
    "}\n"
    "uvec2 rscf(uvec2 c, vec4 s, vec4 rt, vec2 fc) {\n"
    "  if (s.xy == rt.xy && vec2(c) == floor((fc - rt.zw) / rt.xy)) return uvec2(floor(fc - rt.zw));\n"
    "  return rsc(c, s);\n"
    "}\n"
    "ivec2 isc(ivec2 c, vec4 s, vec4 rt, vec2 fc) {\n"
    "  if (s.xy == rt.xy && vec2(c) == floor((fc - rt.zw) / rt.xy)) return ivec2(floor(fc - rt.zw));\n"
    "  if (s.x == 1.0f && s.y == 1.0f) return c;\n"
    "  return ivec2(floor((vec2(c) + 0.5f) * s.xy));\n"
    "}\n"
    "vec2 uvb(vec2 uv, vec4 b) { return (b.x == 0.0f && b.y == 0.0f) ? uv : uv * b.xy + b.zw; }\n"
    "float h2f(uint h) {\n"
    "  uint e = (h >> 10u) & 31u, m = h & 1023u;\n"
    "  float v;\n"
    "  if (e == 0u) v = float(m) * 5.9604644775390625e-8f;\n"
    "  else if (e == 31u) v = uintBitsToFloat(0x7F800000u | (m << 13u));\n"
    "  else v = uintBitsToFloat(((e + 112u) << 23u) | (m << 13u));\n"
    "  return (h & 0x8000u) != 0u ? -v : v;\n"
    "}\n"
    "vec2 unpack_h2(uint v) { return vec2(h2f(v & 0xFFFFu), h2f(v >> 16u)); }\n"
    "vec2 hx(uint v, uint swz) {\n"
    "  if (swz == 1u) return vec2(uintBitsToFloat(v));\n"
    "  vec2 p = unpack_h2(v);\n"
    "  return swz == 2u ? p.xx : swz == 3u ? p.yy : p;\n"
    "}\n"
    "uint hpack(vec2 r, uint merge, uint old) {\n"
    "  if (merge == 1u) return floatBitsToUint(r.x);\n"
    "  uint p = packHalf2x16(r);\n"
    "  if (merge == 2u) return (old & 0xFFFF0000u) | (p & 0xFFFFu);\n"
    "  if (merge == 3u) return (old & 0xFFFFu) | (p & 0xFFFF0000u);\n"
    "  return p;\n"
    "}\n"
    "uint prmt(uint a, uint b, uint sel) {\n"
    "  uint r = 0u;\n"
    "  for (uint i = 0u; i < 4u; i++) {\n"
    "    uint s = (sel >> (4u * i)) & 7u;\n"
    "    uint v = s < 4u ? (a >> (8u * s)) : (b >> (8u * (s - 4u)));\n"
    "    r |= (v & 0xFFu) << (8u * i);\n"
    "  }\n"
    "  return r;\n"
    "}\n";

// Gather for a resolution-scaled texture. With scale 1 it calls textureGather once per literal
// component, because GLSL requires a constant component. Otherwise it finds the 2x2 footprint in
// unscaled texel space and fetches each texel at level 0 through the scale, filling x, y, z and w
// from offsets (0,1), (1,1), (1,0) and (0,0), the order textureGather uses.
static const char kRgather[] =
    "vec4 rgather(sampler2D t, vec2 uv, vec2 sc, int c) {\n"
    "  if (sc.x == 1.0f && sc.y == 1.0f) {\n"
    "    if (c == 0) return textureGather(t, uv, 0);\n"
    "    if (c == 1) return textureGather(t, uv, 1);\n"
    "    if (c == 2) return textureGather(t, uv, 2);\n"
    "    return textureGather(t, uv, 3);\n"
    "  }\n"
    "  vec2 size = vec2(textureSize(t, 0));\n"
    "  vec2 base = floor(uv * size / sc - 0.5f);\n"
    "  vec4 r;\n"
    "  r.x = textureLod(t, (floor((base + vec2(0.5f, 1.5f)) * sc) + 0.5f) / size, 0.0f)[c];\n"
    "  r.y = textureLod(t, (floor((base + vec2(1.5f, 1.5f)) * sc) + 0.5f) / size, 0.0f)[c];\n"
    "  r.z = textureLod(t, (floor((base + vec2(1.5f, 0.5f)) * sc) + 0.5f) / size, 0.0f)[c];\n"
    "  r.w = textureLod(t, (floor((base + vec2(0.5f, 0.5f)) * sc) + 0.5f) / size, 0.0f)[c];\n"
    "  return r;\n"
    "}\n";

// ---- token rewrite ----

namespace {

// One replacement, matched only against a complete identifier, never inside a longer one.
struct rename_row {
    std::string_view from;
    std::string_view to;
};
// Maps neutral body names to GLSL: vector types; ulong to the 64-bit type enabled in the prelude;
// rint to roundEven so ties round to even; and inputs such as vid and lane to their gl_ built-ins.
constexpr rename_row kRenames[] = {
    {"float2", "vec2"},     {"float3", "vec3"},     {"float4", "vec4"},
    {"int2", "ivec2"},      {"int3", "ivec3"},      {"int4", "ivec4"},
    {"uint2", "uvec2"},     {"uint3", "uvec3"},     {"uint4", "uvec4"},
    {"bool2", "bvec2"},     {"ulong", "uint64_t"},  {"rsqrt", "inversesqrt"},
    {"rint", "roundEven"},  {"front_facing", "gl_FrontFacing"},
    {"point_coord", "gl_PointCoord"},               {"lane", "gl_SubgroupInvocationID"},
    {"vid", "uint(gl_VertexIndex)"},                {"iid", "uint(gl_InstanceIndex)"},
};

bool ident_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool ident_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

}  // namespace

// Copies the neutral body to GLSL one token at a time. Comments, numbers and runs of punctuation
// pass through unchanged, and each identifier is checked against the special forms below and then
// the rename table. It returns false after maxwell_error on a bad as_type or a register number of
// 256 or more, leaving out partly written.
bool maxwell_glsl_rewrite(maxwell_state *st, const char *s, size_t n, maxwell_text *out)
{
    size_t i = 0;
    while (i < n) {
        char c = s[i];
        // Comments are copied whole so identifiers inside them are never renamed; an unterminated
        // block comment runs to the end of the input.
        if (c == '/' && i + 1 < n && (s[i + 1] == '/' || s[i + 1] == '*')) {
            size_t j;
            if (s[i + 1] == '/') {
                j = i + 2;
                while (j < n && s[j] != '\n') j++;
            } else {
                j = i + 2;
                while (j + 1 < n && !(s[j] == '*' && s[j + 1] == '/')) j++;
                j = j + 1 < n ? j + 2 : n;
            }
            text_append_raw(out, s + i, j - i);
            i = j;
            continue;
        }
        // A number is taken with its letters and dots, so 0x3f800000u and 0.5f stay one token and
        // their letters are not read as identifiers. A literal like 1e-8f splits at the minus into
        // 1e, - and 8f, each copied unchanged.
        if (isdigit((unsigned char)c)) {
            size_t j = i + 1;
            while (j < n && (ident_char(s[j]) || s[j] == '.')) j++;
            text_append_raw(out, s + i, j - i);
            i = j;
            continue;
        }
        if (!ident_start(c)) {
            // Punctuation and spaces are copied as one run.
            size_t j = i + 1;
            while (j < n && !ident_start(s[j]) && !isdigit((unsigned char)s[j]) && s[j] != '/') j++;
            text_append_raw(out, s + i, j - i);
            i = j;
            continue;
        }
        size_t j = i;
        while (j < n && ident_char(s[j])) j++;
        size_t len = j - i;
        std::string_view id(s + i, len);
        // Identifiers of 64 characters or more, and members after a dot such as the x of v.x, are
        // copied as they stand.
        if (len >= 64 || (i > 0 && s[i - 1] == '.')) {
            text_append_raw(out, s + i, len);
            i = j;
            continue;
        }
        // as_type<T>(x) becomes a prelude call: as_type<float>(r3) is written as as_f(r3). The <T>
        // is dropped, and the parenthesised argument is handled by the following iterations. Only
        // int, uint, float and half2 have a replacement.
        if (id == "as_type" && j < n && s[j] == '<') {
            const char *gt = (const char *)memchr(s + j + 1, '>', n - j - 1);
            if (!gt) {
                maxwell_error(st, "glsl: bad as_type");
                return false;
            }
            std::string_view type(s + j + 1, (size_t)(gt - (s + j + 1)));
            const char *rep = type == "int"     ? "as_i"
                              : type == "uint"  ? "as_u"
                              : type == "float" ? "as_f"
                              : type == "half2" ? "unpack_h2"
                                                : nullptr;
            if (!rep) {
                maxwell_error(st, "glsl: as_type<%.*s>", (int)type.size(), type.data());
                return false;
            }
            text_append_str(out, rep);
            i = (size_t)(gt - s) + 1;
            continue;
        }
        // in.pos maps to gl_FragCoord in fragment shaders and to gl_Position elsewhere, and .psize
        // maps to gl_PointSize. Any other member drops its prefix, so out.v0 becomes v0. An empty
        // member, or one over 31 characters, falls through, and in or out is copied as an ordinary
        // identifier.
        if ((id == "in" || id == "out") && j < n && s[j] == '.') {
            size_t k = j + 1;
            while (k < n && ident_char(s[k])) k++;
            std::string_view member(s + j + 1, k - j - 1);
            if (!member.empty() && member.size() <= 31) {
                if (member == "pos")
                    text_append_str(out, st->stage == MAXWELL_STAGE_FRAGMENT ? "gl_FragCoord" : "gl_Position");
                else if (member == "psize")
                    text_append_str(out, "gl_PointSize");
                else
                    text_append_raw(out, member.data(), member.size());
                i = k;
                continue;
            }
        }
        // A char or short cast becomes the sign-extending sx8 or sx16 of the prelude, and the
        // argument is then copied as usual: char((r1 >> 8u) & 0xFF) becomes sx8((r1 >> 8u) &
        // 0xFF).
        if ((id == "char" || id == "short") && j < n && s[j] == '(') {
            text_append_str(out, id == "char" ? "sx8" : "sx16");
            i = j;
            continue;
        }
        // Thread and block ids are real only in compute shaders; other stages read them as zero
        // vectors.
        if (id == "tid" || id == "ctaid") {
            if (st->stage == MAXWELL_STAGE_COMPUTE)
                text_append_str(out, id == "tid" ? "gl_LocalInvocationID" : "gl_WorkGroupID");
            else
                text_append_str(out, "uvec3(0u)");
            i = j;
            continue;
        }
        // An r followed by one to four digits names a register. Numbers of 256 or more fail,
        // because register_declarations declares only r0 to r255. Names such as rint or rsc fail
        // the digit test and go on to the rename table.
        if (id[0] == 'r' && len >= 2 && len <= 5) {
            bool digits = true;
            for (size_t k = 1; k < len; k++) digits = digits && isdigit((unsigned char)id[k]);
            if (digits) {
                if (atoi(std::string(id.substr(1)).c_str()) >= 256) {
                    maxwell_error(st, "register %.*s out of range", (int)len, id.data());
                    return false;
                }
                text_append_raw(out, id.data(), len);
                i = j;
                continue;
            }
        }
        // Linear search of kRenames; an identifier with no match is copied unchanged.
        std::string_view to;
        for (const rename_row &r : kRenames)
            if (id == r.from) {
                to = r.to;
                break;
            }
        if (!to.empty())
            text_append_raw(out, to.data(), to.size());
        else
            text_append_raw(out, id.data(), len);
        i = j;
    }
    return true;
}

// ---- assembly ----

namespace {

// Indexed by the type code from maxwell_attr_type and maxwell_target_type: 0 float, 1 int, 2 uint.
const char *const kVec4[3] = {"vec4", "ivec4", "uvec4"};
const char *const kScalar[3] = {"float", "int", "uint"};

// Fragment and geometry shaders have their own descriptor set; every other stage, compute
// included, uses the vertex set.
int set_of(int stage)
{
    return stage == MAXWELL_STAGE_FRAGMENT   ? MAXWELL_SET_FRAGMENT
           : stage == MAXWELL_STAGE_GEOMETRY ? MAXWELL_SET_GEOMETRY
                                             : MAXWELL_SET_VERTEX;
}

// For each slot below MAXWELL_MAX_TEXTURES, declares sampler t<n> at binding
// MAXWELL_BINDING_TEXTURE + n, an optional image i<n>, and a tsize<n>(lod) helper that returns the
// texture's size as an ivec3.
void declare_textures(maxwell_state *st, maxwell_text *o, int set)
{
    static const char *const kFloat[7] = {"sampler1D",      "sampler2D",        "sampler3D",     "samplerCube",
                                          "sampler2DArray", "samplerCubeArray", "sampler1DArray"};
    // GLSL has no 3D shadow sampler, so index 2 holds sampler3D; maxwell_glsl_finish rejects a 3D
    // shadow texture before this runs.
    static const char *const kShadow[7] = {"sampler1DShadow",      "sampler2DShadow",       "sampler3D",
                                           "samplerCubeShadow",    "sampler2DArrayShadow", "samplerCubeArrayShadow",
                                           "sampler1DArrayShadow"};
    static const char *const kUint[7] = {"usampler1D",      "usampler2D",        "usampler3D",     "usamplerCube",
                                         "usampler2DArray", "usamplerCubeArray", "usampler1DArray"};
    maxwell_result *res = st->res;
    for (int n = 0; n < res->tex_count && n < MAXWELL_MAX_TEXTURES; n++) {
        const maxwell_tex_slot &t = res->tex[n];
        // Type codes follow the order of these tables, from 0 (1D) to 6 (1D array); any code of 7
        // or more is declared as 2D.
        int type = t.type >= 7 ? 1 : t.type;
        // A shadow texture takes a shadow sampler even when it is also marked integer.
        const char *sampler = t.shadow ? kShadow[type] : t.integer ? kUint[type] : kFloat[type];
        text_append(o, "layout(set = %d, binding = %d) uniform %s t%d;\n", set, MAXWELL_BINDING_TEXTURE + n,
                    sampler, n);
        // Images are always uimage2D. Only atomic ones get the r32ui format; the rest are
        // unformatted, which is why finish adds GL_EXT_shader_image_load_formatted when any image
        // exists.
        if (t.image)
            text_append(o, "layout(set = %d, binding = %d%s) uniform uimage2D i%d;\n", set,
                        MAXWELL_BINDING_IMAGE + n, t.image_atomic ? ", r32ui" : "", n);
        // textureSize returns one to three components depending on type, and tsize pads with 1 so
        // callers always get three. A 1D array of width 64 with 8 layers gives ivec3(64, 1, 8).
        switch (type) {
        case 0:
            text_append(o, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1, 1); }\n", n, n);
            break;
        case 6:
            text_append(o, "ivec3 tsize%d(int l) { ivec2 s = textureSize(t%d, l); return ivec3(s.x, 1, s.y); }\n",
                        n, n);
            break;
        case 1:
        case 3:
            text_append(o, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1); }\n", n, n);
            break;
        default:
            text_append(o, "ivec3 tsize%d(int l) { return textureSize(t%d, l); }\n", n, n);
            break;
        }
    }
}

void stage_interface(maxwell_state *st, maxwell_text *o)
{
    maxwell_result *res = st->res;
    const maxwell_options *opt = st->opt;
    switch (st->stage) {
    case MAXWELL_STAGE_VERTEX:
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u)
                text_append(o, "layout(location = %d) in %s a%d;\n", n, kVec4[maxwell_attr_type(st, n)], n);
        // invariant and precise make gl_Position's computation consistent across shaders that
        // compute it with the same expression from the same inputs.
        text_append_str(o, "invariant gl_Position;\nprecise gl_Position;\n");
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) text_append(o, "layout(location = %d) out vec4 v%d;\n", n, n);
        break;
    case MAXWELL_STAGE_FRAGMENT: {
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u)
                text_append(o, "layout(location = %d) %sin vec4 v%d;\n", n, (st->flat_mask >> n & 1u) ? "flat " : "",
                            n);
        // rt_mask holds four component bits per render target. A target is declared when any of
        // its bits is set, typed by maxwell_target_type.
        for (int t = 0; t < 8; t++)
            if ((st->rt_mask >> (4 * t)) & 0xFu)
                text_append(o, "layout(location = %d) out %s c%d;\n", t, kVec4[maxwell_target_type(st, t)], t);
        // alpha_ok holds only for alpha_func 0 or 8, the values for which fragment_epilogue emits
        // no alpha discard. Early tests also need the switch on and side effects, with no depth
        // write and no discard.
        bool alpha_ok = !opt || (opt->alpha_func & ~8u) == 0;
        if (maxwell_switches_get()->early_fs && st->side_effects && !st->depth_written && !res->uses_discard &&
            alpha_ok)
            text_append_str(o, "layout(early_fragment_tests) in;\n");
        break;
    }
    case MAXWELL_STAGE_GEOMETRY: {
        // Without options the input primitive is points; prim_class 3 gives triangles and 2 gives
        // lines.
        int prim = opt ? opt->prim_class : 0;
        text_append(o, "layout(%s) in;\n", prim == 3 ? "triangles" : prim == 2 ? "lines" : "points");
        const char *top = st->gs_topology == 7 ? "triangle_strip" : st->gs_topology == 6 ? "line_strip" : "points";
        // Any max_vertices below 2 is declared as 1.
        text_append(o, "layout(%s, max_vertices = %d) out;\n", top,
                    st->gs_max_vertices < 2 ? 1 : (int)st->gs_max_vertices);
        // Geometry inputs are per-vertex arrays named vin<n>; outputs use the same v<n> names as
        // the vertex stage.
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u) text_append(o, "layout(location = %d) in vec4 vin%d[];\n", n, n);
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) text_append(o, "layout(location = %d) out vec4 v%d;\n", n, n);
        break;
    }
    default:
        // The compute workgroup size comes from specialization constants 0, 1 and 2.
        text_append_str(o, "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n");
        break;
    }
}

void register_declarations(maxwell_state *st, maxwell_text *o)
{
    // Only the registers and predicates the body used are declared, each zeroed: p0 to p6, 256
    // zeroed words of local memory, and the condition codes as one uint and two flags.
    for (int r = 0; r < 256; r++)
        if (st->reg_used[r]) text_append(o, "  uint r%d = 0u;\n", r);
    for (int p = 0; p < 7; p++)
        if (st->pred_used[p]) text_append(o, "  bool p%d = false;\n", p);
    if (st->cc_used) text_append_str(o, "  uint cc = 0u; bool ccz = false, ccs = false;\n");
    if (st->lmem_used) text_append(o, "  uint lmem[%d]; for (int li_ = 0; li_ < %d; li_++) lmem[li_] = 0u;\n", 256, 256);
    // The probe value starts at 1.0f when maxwell_dbg_pc is -1 and at -1.0f otherwise;
    // fragment_epilogue writes it to the RGB of every colour output.
    if (maxwell_probe_active(st))
        text_append_str(o, maxwell_dbg_pc == -1 ? "  float dbgv = 1.0f;\n" : "  float dbgv = -1.0f;\n");
}

void transform_feedback(maxwell_state *st, maxwell_text *o)
{
    const maxwell_options *opt = st->opt;
    // The stride is given in bytes and used in 32-bit words; at most 16 entries of at most 4
    // components each are written.
    uint32_t stride = opt->xfb_stride / 4u;
    int entries = opt->xfb_count > 16 ? 16 : opt->xfb_count;
    uint32_t total = 0;
    for (int e = 0; e < entries; e++) total += opt->xfb_components[e] > 4 ? 4 : opt->xfb_components[e];
    // The bound covers every word written, also when the entries hold more
    // words than the stride says.
    uint32_t span = total > stride ? total : stride;
    // This vertex's word index is xfbp[0].x plus ((instance index - xfbp[0].y) * xfbp[0].z +
    // vertex index - xfbp[0].w) times the stride. With a 16-byte stride and two 4-component
    // entries, the stride is 4 words, total is 8 and span is 8.
    text_append(o,
                "  { uint xw = xfbp[0].x + ((uint(gl_InstanceIndex) - xfbp[0].y) * xfbp[0].z + "
                "(uint(gl_VertexIndex) - xfbp[0].w)) * %uu;\n",
                stride);
    // A vertex whose span would pass xfbp[1].x words writes nothing.
    text_append(o, "    if (xw + %uu <= xfbp[1].x) {\n", span);
    uint32_t w = 0;
    for (int e = 0; e < entries; e++) {
        int comps = opt->xfb_components[e] > 4 ? 4 : opt->xfb_components[e];
        int code = opt->xfb_varyings[e];
        for (int c = 0; c < comps; c++, w++) {
            // Codes 32-63 read output v<code - 32> when it is declared, and code 7 reads
            // gl_Position. Any other entry writes zeros, so later entries keep their word offsets.
            if (code >= 32 && code <= 63 && (st->res->output_mask >> (code - 32) & 1u))
                text_append(o, "      gmem_.w[xw + %uu] = floatBitsToUint(v%d[%d]);\n", w, code - 32, c);
            else if (code == 7)
                text_append(o, "      gmem_.w[xw + %uu] = floatBitsToUint(gl_Position[%d]);\n", w, c);
            else
                text_append(o, "      gmem_.w[xw + %uu] = 0u;\n", w);
        }
    }
    text_append_str(o, "    }\n  }\n");
}

// Colour outputs read registers in order, with k counting enabled components across targets. For
// example, rt_mask 0x3F gives c0 from r0-r3 and c1.xy from r4 and r5.
void fragment_epilogue(maxwell_state *st, maxwell_text *o, bool tint)
{
    const maxwell_options *opt = st->opt;
    bool probe = maxwell_probe_active(st);
    int k = 0;
    for (int t = 0; t < 8; t++) {
        int type = maxwell_target_type(st, t);
        for (int c = 0; c < 4; c++) {
            if (!((st->rt_mask >> (4 * t + c)) & 1u)) continue;
            int reg = k++;
            // With the probe active, registers are ignored: RGB gets dbgv and alpha gets 1.
            if (probe)
                text_append(o, c < 3 ? "  c%d[%d] = %s(dbgv);\n" : "  c%d[%d] = %s(1.0f);\n", t, c, kScalar[type]);
            else if (!st->reg_used[reg])
                text_append(o, "  c%d[%d] = 0;\n", t, c);
            else if (type == 0)
                text_append(o, "  c%d[%d] = as_f(r%d);\n", t, c, reg);
            else
                text_append(o, "  c%d[%d] = %s(r%d);\n", t, c, kScalar[type], reg);
        }
    }
    // The alpha test runs only when target 0 is float and its alpha is written. Function 1 always
    // discards. Functions 2-7 keep the fragment when c0.a compares true against alpha_ref read as
    // a half, so function 5 keeps it when alpha is greater.
    if (opt && (st->rt_mask & 8u) && maxwell_target_type(st, 0) == 0) {
        static const char *const kAlpha[6] = {"<", "==", "<=", ">", "!=", ">="};
        int f = opt->alpha_func;
        if (f == 1)
            text_append_str(o, "  discard;\n");
        else if (f >= 2 && f <= 7)
            text_append(o, "  if (!(c0[3] %s unpackHalf2x16(0x%04xu).x)) discard;\n", kAlpha[f - 2], opt->alpha_ref);
    }
    // When ltint[0].w is above zero, the colour is mixed by that weight toward a tint built from
    // its luma, using the common 0.299, 0.587 and 0.114 weights.
    if (tint)
        text_append_str(o,
                        "  if (ltint[0].w > 0.0f) { vec3 g = c0.rgb; float l = dot(g, vec3(0.299f, 0.587f, 0.114f));\n"
                        "    c0.rgb = mix(g, ltint[0].rgb * pow(l, ltint[1].w) + ltint[1].rgb * l, ltint[0].w); }\n");
    if (st->depth_written) {
        // Depth comes from register k + 1: four colour components give r5. If that register is
        // unused or out of range, the fixed depth gl_FragCoord.z is written.
        int reg = k + 1;
        if (reg < 256 && st->reg_used[reg])
            text_append(o, "  gl_FragDepth = as_f(r%d);\n", reg);
        else
            text_append_str(o, "  gl_FragDepth = gl_FragCoord.z;\n");
    }
}

}  // namespace

// Builds the final GLSL. It rewrites the body and checks bindings, then writes the prelude,
// resource declarations, stage interface, main with the body and the stage epilogue. An error in
// the rewrite or the checks returns before any text is stored in res->text.
void maxwell_glsl_finish(maxwell_state *st)
{
    maxwell_result *res = st->res;
    const maxwell_options *opt = st->opt;
    const int set = set_of(st->stage);

    maxwell_text body;
    // A failed rewrite has already recorded its error.
    if (!maxwell_glsl_rewrite(st, st->body.buf ? st->body.buf : "", st->body.len, &body)) {
        text_free(&body);
        return;
    }

    // Transform feedback writes guest memory; decided before the binding
    // checks so that its GMem block takes part in them.
    bool xfb = st->stage == MAXWELL_STAGE_VERTEX && opt && opt->xfb_count != 0;
    if (xfb) {
        res->uses_gmem = 1;
        st->gmem_written = 1;
        res->writes_gmem = 1;
    }
    // Only the first failing check is reported. Constant buffer 17 cannot be used together with
    // GMem, and no buffer index may reach MAXWELL_CBUF_COUNT.
    if (res->uses_gmem && (res->cbuf_mask >> 17 & 1u))
        maxwell_error(st, "cbuf %d clashes with gmem", 17);
    else if (res->cbuf_mask >> MAXWELL_CBUF_COUNT)
        maxwell_error(st, "cbuf index out of range");
    else
        for (int n = 0; n < res->tex_count && n < MAXWELL_MAX_TEXTURES; n++)
            if (res->tex[n].type == 2 && res->tex[n].shadow) {
                maxwell_error(st, "3d shadow texture");
                break;
            }
    if (st->error) {
        text_free(&body);
        return;
    }

    bool any_image = false;
    for (int n = 0; n < res->tex_count && n < MAXWELL_MAX_TEXTURES; n++) any_image = any_image || res->tex[n].image;
    bool tint = maxwell_tint_applies(st);
    bool rscale = st->rscale_used && st->stage != MAXWELL_STAGE_VERTEX;

    maxwell_text o;
    // Extension lines must follow #version, so the optional image extension is spliced in after
    // the prelude's first line.
    const char *after_version = strchr(kPrelude, '\n') + 1;
    text_append_raw(&o, kPrelude, (size_t)(after_version - kPrelude));
    if (any_image) text_append_str(&o, "#extension GL_EXT_shader_image_load_formatted : require\n");
    text_append_str(&o, after_version);

    // Each used constant buffer is declared as uvec4 rows. The count is the larger of its size in
    // 16-byte rows and the rows the body read, at least 1, and at least 4096 when indexed, for
    // cbr's clamp against length(). A 256-byte buffer read up to row 20 gets 20 rows.
    for (int n = 0; n < MAXWELL_CBUF_COUNT; n++) {
        if (!(res->cbuf_mask >> n & 1u)) continue;
        uint32_t rows = res->cbuf_size[n] / 16u;
        if (st->cbuf_rows[n] > rows) rows = st->cbuf_rows[n];
        if (rows < 1) rows = 1;
        if ((res->cbuf_indexed_mask >> n & 1u) && rows < 4096) rows = 4096;
        text_append(&o, "layout(std140, set = %d, binding = %d) uniform CB%d { uvec4 cb%d[%u]; };\n", set, n, n, n,
                    rows);
    }
    // Guest memory is declared readonly unless the shader writes it; transform feedback counts as
    // a write.
    if (res->uses_gmem)
        text_append(&o, "layout(std430, set = %d, binding = %d) %sbuffer GMem { uint w[]; } gmem_;\n", set,
                    MAXWELL_BINDING_GMEM, st->gmem_written ? "" : "readonly ");
    if (xfb)
        text_append(&o, "layout(std140, set = 0, binding = %d) uniform XfbP { uvec4 xfbp[2]; };\n",
                    MAXWELL_BINDING_XFB);
    if (res->uses_gfast) {
        // A range serves an access only when the whole access (len bytes)
        // lies inside it; one that starts inside and ends past it goes to
        // GMem, where the words after the range live.
        text_append(&o, "layout(std140, set = %d, binding = %d) uniform GMap { uvec4 gmap[%d]; };\n", set,
                    MAXWELL_BINDING_GMAP, MAXWELL_GMAP_ROWS);
        text_append(&o, "layout(std430, set = %d, binding = %d) %sbuffer GFast { uint w[]; } gfast_;\n", set,
                    MAXWELL_BINDING_GFAST, st->gmem_written ? "" : "readonly ");
        // gfind scans the first gmap[MAXWELL_GMAP_ROWS - 1].x rows, each holding a start, a length
        // in bytes and a base word. It returns a GFast word index or 0xFFFFFFFFu. For a range at
        // 0x1000 of 0x100 bytes, an 8-byte access at 0x10FC has only 4 bytes left and is not
        // served.
        text_append(&o,
                    "uint gfind(uint g, uint len) { uint n = gmap[%d].x; for (uint i = 0u; i < n; i++) { uint o "
                    "= g - gmap[i].x; if (g >= gmap[i].x && o < gmap[i].y && gmap[i].y - o >= len) return "
                    "gmap[i].z + (o >> 2); } return 0xFFFFFFFFu; }\n",
                    MAXWELL_GMAP_ROWS - 1);
    }
    // The flags set on res record that the scale and tint buffers at bindings 18 and 19 are used.
    if (rscale) {
        text_append(&o, "layout(std140, set = %d, binding = 18) uniform RScale { vec4 rscale[%d]; };\n", set,
                    MAXWELL_RSCALE_ROWS);
        res->uses_rscale = 1;
    }
    if (tint) {
        text_append(&o, "layout(std140, set = %d, binding = 19) uniform Tint { vec4 ltint[2]; };\n", set);
        res->uses_tint = 1;
    }
    declare_textures(st, &o, set);
    if (st->scaled_gather_used) text_append_str(&o, kRgather);

    stage_interface(st, &o);

    text_append_str(&o, "void main() {\n");
    // Vertex outputs start at (0,0,0,1) so unwritten ones are defined. Point size starts at 0 when
    // the shader writes it and at 1 otherwise.
    if (st->stage == MAXWELL_STAGE_VERTEX) {
        text_append_str(&o, "  gl_Position = vec4(0, 0, 0, 1);\n");
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) text_append(&o, "  v%d = vec4(0, 0, 0, 1);\n", n);
        text_append_str(&o, res->writes_point_size ? "  gl_PointSize = 0.0f;\n" : "  gl_PointSize = 1.0f;\n");
    }
    register_declarations(st, &o);

    // A branching body runs as a switch on pc inside a loop capped at 100000 turns, with 16-entry
    // stacks for ssy, pbk and pcnt. Running off the last case or reaching an unknown pc ends the
    // loop.
    if (st->branchy) {
        text_append_str(&o,
                        "  uint pc = 8u; uint ssy[16]; uint ssy_n = 0u; uint pbk[16]; uint pbk_n = 0u; uint pcnt[16]; "
                        "uint pcnt_n = 0u;\n");
        text_append_str(&o, "  bool exit_now = false;\n");
        text_append_str(&o, "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n");
        text_append_raw(&o, body.buf ? body.buf : "", body.len);
        text_append_str(&o,
                        "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) "
                        "break;\n  }\n");
    } else {
        // A straight-line body sits in a one-pass do loop, so a break in the body skips to the
        // epilogues below instead of leaving main.
        text_append_str(&o, "  do {\n");
        text_append_raw(&o, body.buf ? body.buf : "", body.len);
        text_append_str(&o, "  } while (false);\n");
    }
    text_free(&body);

    // Feedback is written after the body, so it captures the final outputs.
    if (xfb) transform_feedback(st, &o);

    if (st->stage == MAXWELL_STAGE_FRAGMENT) {
        fragment_epilogue(st, &o, tint);
    } else if (st->stage == MAXWELL_STAGE_VERTEX && opt) {
        // Each flip negates its axis. Depth remap maps clip z from [-w, w] to [0, w], so z = -w
        // becomes 0.
        if (opt->flip_y == 1) text_append_str(&o, "  gl_Position.y = -gl_Position.y;\n");
        if (opt->flip_x == 1) text_append_str(&o, "  gl_Position.x = -gl_Position.x;\n");
        if (opt->depth_remap == 1) text_append_str(&o, "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n");
    }
    text_append_str(&o, "}\n");

    // For fragment shaders the output mask is replaced by rt_mask, with four bits per target.
    if (st->stage == MAXWELL_STAGE_FRAGMENT) {
        res->output_mask = st->rt_mask;
        res->writes_depth = st->depth_written;
    }
    // The released buffer is stored in res; a null result is reported as out of memory.
    res->text = text_release(&o);
    if (!res->text) maxwell_error(st, "out of memory");
}
