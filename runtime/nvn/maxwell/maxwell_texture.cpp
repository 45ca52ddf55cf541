// Texture instructions: the slot table, sampling (TEX, TEXS), texel fetches
// (TLDS), gathers (TLD4, TLD4S) and size queries (TXQ). Surface loads,
// stores and atomics are in maxwell_surface.cpp.
//
// Expressions are built in owned strings: no formatting buffer is shared
// between calls, so nothing is cut short or reused while still referenced.
//
// glslang 12 has no GL_EXT_texture_shadow_lod, so shadow lookups of
// 2D-array, cube and cube-array samplers with a level or bias take the core
// form that reads the same texels: textureGrad with gradients of the level's
// footprint (zero gradients for level 0); a bias without a core form is
// dropped; a level without one fails the stage.
#include "runtime/nvn/maxwell/maxwell_texture_internal.h"

namespace {

// The numeric values matter: emit_tex indexes kTypes with them, tex_slot stores them in a uint8_t,
// and the surface instructions pass 1 for T2D.
enum tex_type : uint8_t { T1D = 0, T2D, T3D, TCUBE, T2DA, TCUBEA, T1DA };

// Coordinate count: 1 for T1D and T1DA, 2 for T2D and T2DA, 3 for T3D, TCUBE and TCUBEA.
int dims(int type) { return type == T1D || type == T1DA ? 1 : type == T2D || type == T2DA ? 2 : 3; }
bool layered(int type) { return type == T2DA || type == TCUBEA || type == T1DA; }

enum lod_mode { LOD_IMPLICIT, LOD_ZERO, LOD_LEVEL, LOD_BIAS };

// Operands decoded by emit_tex or emit_texs, which glsl_lookup turns into one call; coords holds
// dims(type) entries.
struct lookup {
    uint32_t slot = 0;
    int type = T2D;
    bool shadow = false;
    std::string layer;                 // uint expression, "" when none
    std::vector<std::string> coords;   // float expressions
    lod_mode lod = LOD_IMPLICIT;
    std::string lod_value;             // float expression
    std::string offset;                // ivec2 expression, "" when none
    std::string ref;                   // float expression, "" when none
};

// Register r + k, except that RZ stays RZ, so operands after RZ read RZ too.
uint32_t plus(uint32_t r, uint32_t k) { return r == MX_RZ ? MX_RZ : r + k; }

std::string freg(maxwell_state *st, uint32_t r) { return "as_type<float>(" + mx_src(st, r) + ")"; }

// Sign-extends two 4-bit fields, bits 0-3 as x and bits 4-7 as y, by shifting left and then
// arithmetically right: a register holding 0xF1 gives int2(1, -1).
std::string offset_of(maxwell_state *st, uint32_t r)
{
    std::string s = mx_src(st, r);
    return mx_fmt("int2(int(%s << 28) >> 28, int(%s << 24) >> 28)", s.c_str(), s.c_str());
}

// Shadow lookups with a level or bias on the samplers whose core GLSL has no
// such form.
std::string shadow_lod_call(maxwell_state *st, const lookup &l, const std::string &t, const std::string &vec,
                            const std::string &extra, lod_mode mode, const std::string &lv)
{
    // Only the literal "0.0f" that glsl_lookup puts in for LOD_ZERO and for implicit lookups
    // outside the fragment stage counts as zero; a level read from a register counts as nonzero
    // whatever it holds.
    bool zero = lv == "0.0f";
    // 2D array: a bias is dropped, level 0 uses zero gradients, and level L uses gradients of
    // exp2(L) texels, so L = 2 on a 256-wide texture gives an x gradient of 4/256.
    if (l.type == T2DA) {
        if (mode == LOD_BIAS) return mx_fmt("texture(%s, %s)", t.c_str(), vec.c_str());
        if (zero) return mx_fmt("textureGrad(%s, %s, vec2(0.0f), vec2(0.0f))", t.c_str(), vec.c_str());
        return mx_fmt("textureGrad(%s, %s, vec2(exp2(%s) / float(tsize%u(0).x), 0.0f), vec2(0.0f, exp2(%s) / "
                      "float(tsize%u(0).y)))",
                      t.c_str(), vec.c_str(), lv.c_str(), l.slot, lv.c_str(), l.slot);
    }
    // Cube: a bias keeps its core form and level 0 uses zero gradients; any other level fails the
    // stage.
    if (l.type == TCUBE) {
        if (mode == LOD_BIAS) return mx_fmt("texture(%s, %s, %s)", t.c_str(), vec.c_str(), lv.c_str());
        if (zero) return mx_fmt("textureGrad(%s, %s, vec3(0.0f), vec3(0.0f))", t.c_str(), vec.c_str());
        maxwell_error(st, "shadow lookup of a cube texture at a level other than 0");
        return "0.0f";
    }
    // Cube array: outside the fragment stage an implicit lookup reads level 0.
    if (mode == LOD_BIAS || (zero && st->stage != MAXWELL_STAGE_FRAGMENT))
        return mx_fmt("texture(%s, %s%s)", t.c_str(), vec.c_str(), extra.c_str());
    // Reached for any level in the fragment stage and for any level but the literal 0 elsewhere; a
    // bias took the texture form above without its value.
    maxwell_error(st, "shadow lookup of a cube array texture with a level");
    return "0.0f";
}

// The GLSL lookup expression (a vec4) of TEX and TEXS.
std::string glsl_lookup(maxwell_state *st, const lookup &l)
{
    // Both refusals report an error and still return a vec4 expression for the caller to use.
    if (l.type == T3D && l.shadow) {
        maxwell_error(st, "3d shadow texture");
        return "vec4(0.0f)";
    }
    if (!l.layer.empty() && !layered(l.type)) {
        maxwell_error(st, "array lookup on a 3d texture");
        return "vec4(0.0f)";
    }
    bool frag = st->stage == MAXWELL_STAGE_FRAGMENT;
    // GLSL defines implicit-derivative lookups only in fragment shaders, so elsewhere an implicit
    // lookup becomes level 0 and a bias value is used as the level: in a vertex shader a bias of
    // 1.5 gives textureLod(..., 1.5). LOD_ZERO becomes level "0.0f" in every stage.
    lod_mode mode = l.lod;
    std::string lv = l.lod_value;
    if (mode == LOD_ZERO) mode = LOD_LEVEL, lv = "0.0f";
    if (!frag && mode == LOD_IMPLICIT) mode = LOD_LEVEL, lv = "0.0f";
    if (!frag && mode == LOD_BIAS) mode = LOD_LEVEL;
    // Level given to tsize when scaling offsets: the explicit level, otherwise 0.
    std::string size_level = mode == LOD_LEVEL ? "int(" + lv + ")" : "0";

    std::string ref = l.ref;
    // With the d16_ref switch, in fragment and compute stages, the reference is quantized to
    // 16-bit unorm whenever rscale[1+slot].z exceeds 0.5: 0.5 becomes floor(32767.5 + 0.5) / 65535
    // = 32768/65535.
    if (!ref.empty() && maxwell_switches_get()->d16_ref && (frag || st->stage == MAXWELL_STAGE_COMPUTE)) {
        st->rscale_used = 1;
        ref = mx_fmt("(rscale[%u].z > 0.5f ? floor(clamp(%s, 0.0f, 1.0f) * 65535.0f + 0.5f) / 65535.0f : (%s))",
                     1 + l.slot, ref.c_str(), ref.c_str());
    }

    const auto &c = l.coords;
    std::string co;
    const char *off = l.offset.c_str();
    // Texel offsets become normalized units by dividing by the size at size_level, so offset 1 on
    // a 64-wide level adds 1/64. Only 1D, 2D, 2D array and 3D apply offsets; cube types build
    // their coordinates without them.
    switch (dims(l.type)) {
    case 1:
        co = l.offset.empty() ? c[0]
                              : mx_fmt("(%s + float((%s).x) / float(tsize%u(%s).x))", c[0].c_str(), off, l.slot,
                                       size_level.c_str());
        break;
    case 2:
        co = l.offset.empty() ? mx_fmt("vec2(%s, %s)", c[0].c_str(), c[1].c_str())
                              : mx_fmt("(vec2(%s, %s) + vec2(%s) / vec2(tsize%u(%s).xy))", c[0].c_str(), c[1].c_str(),
                                       off, l.slot, size_level.c_str());
        // In the fragment stage, when g_wide_box_possible is set, 2D coordinates, offsets
        // included, pass through uvb with rscale entry 65+slot.
        if (frag && g_wide_box_possible) {
            st->rscale_used = 1;
            co = mx_fmt("uvb(%s, rscale[%u])", co.c_str(), 65 + l.slot);
        }
        break;
    default:
        if (l.type == T3D && !l.offset.empty())
            co = mx_fmt("vec3(vec2(%s, %s) + vec2(%s) / vec2(tsize%u(%s).xy), %s)", c[0].c_str(), c[1].c_str(), off,
                        l.slot, size_level.c_str(), c[2].c_str());
        else
            co = mx_fmt("vec3(%s, %s, %s)", c[0].c_str(), c[1].c_str(), c[2].c_str());
        break;
    }

    // GLSL shadow samplers take the reference as the last coordinate component, except cube
    // arrays, which take it as a separate argument after a vec4; 1D shadow pads the unused second
    // coordinate with 0, and layers are passed as floats. A shadow 2D array lookup becomes vec4(u,
    // v, float(layer), ref).
    std::string vec, extra;
    int n = dims(l.type);
    if (l.shadow && l.type == TCUBEA) {
        vec = mx_fmt("vec4(%s, float(%s))", co.c_str(), l.layer.empty() ? "0u" : l.layer.c_str());
        extra = ", " + ref;
    } else if (l.shadow && !l.layer.empty()) {
        vec = mx_fmt("vec%d(%s, float(%s), %s)", n + 2, co.c_str(), l.layer.c_str(), ref.c_str());
    } else if (l.shadow && l.type == T1D) {
        vec = mx_fmt("vec3(%s, 0.0f, %s)", co.c_str(), ref.c_str());
    } else if (l.shadow) {
        vec = mx_fmt("vec%d(%s, %s)", n + 1, co.c_str(), ref.c_str());
    } else if (!l.layer.empty()) {
        vec = mx_fmt("vec%d(%s, float(%s))", n + 1, co.c_str(), l.layer.c_str());
    } else {
        vec = co;
    }

    std::string t = mx_fmt("t%u", l.slot), call;
    // Shadow 2D arrays, cubes and cube arrays with a level or bias go to shadow_lod_call, except a
    // fragment cube bias, which has a core texture form with bias.
    bool core_shadow_lod = !(l.shadow && (l.type == T2DA || l.type == TCUBE || l.type == TCUBEA));
    if (mode == LOD_IMPLICIT)
        call = mx_fmt("texture(%s, %s%s)", t.c_str(), vec.c_str(), extra.c_str());
    else if (!core_shadow_lod && !(l.type == TCUBE && mode == LOD_BIAS && frag))
        call = shadow_lod_call(st, l, t, vec, extra, mode, lv);
    else if (mode == LOD_LEVEL)
        call = mx_fmt("textureLod(%s, %s%s, %s)", t.c_str(), vec.c_str(), extra.c_str(), lv.c_str());
    else
        call = mx_fmt("texture(%s, %s%s, %s)", t.c_str(), vec.c_str(), extra.c_str(), lv.c_str());
    // Shadow lookups return a float; wrapping it in vec4 gives every caller of glsl_lookup a vec4.
    return l.shadow ? "vec4(" + call + ")" : call;
}

// ---- TEX ----

void emit_tex(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Rows by the array bit (28), columns by dim (bits 29-30); a 3D array has no entry (-1).
    static const int kTypes[2][4] = {{T1D, T2D, T3D, TCUBE}, {T1DA, T2DA, -1, TCUBEA}};
    uint32_t dim = mx_bits(w, 29, 2);
    bool array = mx_bit(w, 28), dc = mx_bit(w, 50), aoffi = mx_bit(w, 54);
    uint32_t lm = mx_bits(w, 55, 3);
    // LOD field in bits 55-57: 1 is level 0, 2 and 6 a bias, 3 and 7 an explicit level, the rest
    // implicit.
    lod_mode mode = lm == 1 ? LOD_ZERO : (lm == 2 || lm == 6) ? LOD_BIAS : (lm == 3 || lm == 7) ? LOD_LEVEL : LOD_IMPLICIT;
    int type = kTypes[array][dim];
    lookup l;
    l.type = type < 0 ? T3D : type;
    l.shadow = dc;
    l.slot = tex_slot(st, mx_bits(w, 36, 13), l.type, dc, array, false);
    uint32_t a = mx_bits(w, 8, 8), b = mx_bits(w, 20, 8);
    // The layer takes the first A register, clamped to the last layer of level 0, and the
    // coordinates follow it.
    if (array) {
        l.layer = mx_fmt("min(uint(%s), uint(tsize%u(0).z) - 1u)", mx_src(st, a).c_str(), l.slot);
        a = plus(a, 1);
    }
    if (type < 0) l.layer = "0u";   // a 3D array: refused by the builder
    int n = dims(l.type);
    for (int k = 0; k < n; k++) l.coords.push_back(freg(st, plus(a, (uint32_t)k)));
    // Hands out B registers in order: level or bias, then offset, then reference. With B = r6, a
    // bias, AOFFI and depth compare read r6, r7 and r8.
    auto next_b = [&]() {
        uint32_t r = b;
        b = plus(b, 1);
        return r;
    };
    l.lod = mode;
    if (mode == LOD_BIAS || mode == LOD_LEVEL) l.lod_value = freg(st, next_b());
    if (aoffi) l.offset = offset_of(st, next_b());
    if (dc) l.ref = freg(st, next_b());
    std::string e;
    if (st->glsl) {
        e = glsl_lookup(st, l);
    } else {
        // MSL: coordinates go into a float2 or float3 (1D uses the bare value), the layer is
        // clamped by get_array_size, and level, bias, offset and compare become sample or
        // sample_compare arguments.
        std::string co;
        for (size_t k = 0; k < l.coords.size(); k++) co += (k ? ", " : "") + l.coords[k];
        const char *ct = n == 1 ? "" : n == 2 ? "float2" : "float3";
        std::string layer = array ? mx_fmt(", min(uint(%s), t%u.get_array_size() - 1u)",
                                           mx_src(st, mx_bits(w, 8, 8)).c_str(), l.slot)
                                  : "";
        std::string lod = mode == LOD_BIAS    ? ", bias(" + l.lod_value + ")"
                          : mode == LOD_LEVEL ? ", level(" + l.lod_value + ")"
                          : mode == LOD_ZERO  ? std::string(", level(0)")
                                              : std::string();
        std::string off = aoffi ? ", " + l.offset : "";
        if (dc)
            e = mx_fmt("float4(t%u.sample_compare(s%u, %s(%s)%s, %s%s%s))", l.slot, l.slot, ct, co.c_str(),
                       layer.c_str(), l.ref.c_str(), lod.c_str(), off.c_str());
        else
            e = mx_fmt("t%u.sample(s%u, %s(%s)%s%s%s%s)", l.slot, l.slot, ct, co.c_str(), layer.c_str(), lod.c_str(),
                       off.c_str(), "");
    }
    // Mask from bits 31-34 and destinations from bits 0-7 onward, with no second register and no
    // half packing.
    tex_write_back(st, l.slot, e, mx_bits(w, 31, 4), mx_bits(w, 0, 8), MX_RZ, false, false);
}

// Bindless TEX is always reported as an error.
void emit_tex_bindless(maxwell_state *st, uint64_t, uint32_t, const mx_row &) { maxwell_error(st, "bindless tex"); }

// ---- TEXS and TLDS ----

// Component masks of the compact forms by bits 50-52.
uint32_t compact_mask(uint64_t w, bool two)
{
    // Without a second destination a mask has one or two components, with one three or four; bits
    // 50-52 = 4 give 0x3 from the first table and 0xF from the second.
    static const uint8_t kOne[8] = {0x1, 0x2, 0x4, 0x8, 0x3, 0x9, 0xA, 0xC};
    static const uint8_t kTwo[8] = {0x7, 0xB, 0xD, 0xE, 0xF, 0xF, 0xF, 0xF};
    return (two ? kTwo : kOne)[mx_bits(w, 50, 3)];
}

struct texs_kind {
    int type;
    bool shadow;
    int coords;     // 1: A; 2: A, B; 3: A, A+1; 4: A, A+1, B; 5: A+1, B (layer A)
    lod_mode lod;
    int lod_reg;    // 0 none, 1 B, 2 B+1
    int ref_reg;    // 0 none, 1 B, 2 B+1
};

// Indexed by bits 53-56 of TEXS. Entry 3 is 2D at a level, with coordinates in A and A+1 and the
// level in B; entry 5 is 2D shadow at a level, with the level in B and the reference in B+1.
const texs_kind kTexs[14] = {
    {T1D, false, 1, LOD_IMPLICIT, 0, 0}, {T2D, false, 2, LOD_IMPLICIT, 0, 0}, {T2D, false, 2, LOD_ZERO, 0, 0},
    {T2D, false, 3, LOD_LEVEL, 1, 0},    {T2D, true, 3, LOD_IMPLICIT, 0, 1},  {T2D, true, 3, LOD_LEVEL, 1, 2},
    {T2D, true, 3, LOD_ZERO, 0, 1},      {T2DA, false, 5, LOD_IMPLICIT, 0, 0}, {T2DA, false, 5, LOD_ZERO, 0, 0},
    {T2DA, true, 5, LOD_ZERO, 0, 2},     {T3D, false, 4, LOD_IMPLICIT, 0, 0}, {T3D, false, 4, LOD_ZERO, 0, 0},
    {TCUBE, false, 4, LOD_IMPLICIT, 0, 0}, {TCUBE, false, 4, LOD_LEVEL, 2, 0},
};

void emit_texs(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    uint32_t kind = mx_bits(w, 53, 4);
    if (kind >= 14) return maxwell_error(st, "texs info %d", (int)kind);
    const texs_kind &k = kTexs[kind];
    uint32_t a = mx_bits(w, 8, 8), b = mx_bits(w, 20, 8);
    lookup l;
    l.type = k.type;
    l.shadow = k.shadow;
    l.slot = tex_slot(st, mx_bits(w, 36, 13), k.type, k.shadow, layered(k.type), false);
    std::vector<uint32_t> regs;
    switch (k.coords) {
    case 1: regs = {a}; break;
    case 2: regs = {a, b}; break;
    case 3: regs = {a, plus(a, 1)}; break;
    case 4: regs = {a, plus(a, 1), b}; break;
    // Code 5, used by the 2D array kinds, takes coordinates from A+1 and B with the layer in A.
    default: regs = {plus(a, 1), b}; break;
    }
    for (uint32_t r : regs) l.coords.push_back(freg(st, r));
    if (k.coords == 5)
        l.layer = mx_fmt(st->glsl ? "min(%s, uint(tsize%u(0).z) - 1u)" : "min(%s, t%u.get_array_size() - 1u)",
                         mx_src(st, a).c_str(), l.slot);
    l.lod = k.lod;
    // lod_reg and ref_reg are 1-based offsets from B, 0 meaning absent.
    if (k.lod_reg) l.lod_value = freg(st, plus(b, (uint32_t)k.lod_reg - 1));
    if (k.ref_reg) l.ref = freg(st, plus(b, (uint32_t)k.ref_reg - 1));
    std::string e;
    if (st->glsl) {
        e = glsl_lookup(st, l);
    } else {
        const auto &c = l.coords;
        uint32_t s = l.slot;
        // The MSL expression is chosen per kind; the default branch serves kind 13, a cube lookup
        // at a level.
        switch (kind) {
        case 0: e = mx_fmt("t%u.sample(s%u, %s)", s, s, c[0].c_str()); break;
        case 1: e = mx_fmt("t%u.sample(s%u, float2(%s, %s))", s, s, c[0].c_str(), c[1].c_str()); break;
        case 2: e = mx_fmt("t%u.sample(s%u, float2(%s, %s), level(0))", s, s, c[0].c_str(), c[1].c_str()); break;
        case 3:
            e = mx_fmt("t%u.sample(s%u, float2(%s, %s), level(%s))", s, s, c[0].c_str(), c[1].c_str(),
                       l.lod_value.c_str());
            break;
        case 4:
            e = mx_fmt("float4(t%u.sample_compare(s%u, float2(%s, %s), %s))", s, s, c[0].c_str(), c[1].c_str(),
                       l.ref.c_str());
            break;
        case 5:
            e = mx_fmt("float4(t%u.sample_compare(s%u, float2(%s, %s), %s, level(%s)))", s, s, c[0].c_str(),
                       c[1].c_str(), l.ref.c_str(), l.lod_value.c_str());
            break;
        case 6:
            e = mx_fmt("float4(t%u.sample_compare(s%u, float2(%s, %s), %s, level(0)))", s, s, c[0].c_str(),
                       c[1].c_str(), l.ref.c_str());
            break;
        case 7:
            e = mx_fmt("t%u.sample(s%u, float2(%s, %s), %s)", s, s, c[0].c_str(), c[1].c_str(), l.layer.c_str());
            break;
        case 8:
            e = mx_fmt("t%u.sample(s%u, float2(%s, %s), %s, level(0))", s, s, c[0].c_str(), c[1].c_str(),
                       l.layer.c_str());
            break;
        case 9:
            e = mx_fmt("float4(t%u.sample_compare(s%u, float2(%s, %s), %s, %s, level(0)))", s, s, c[0].c_str(),
                       c[1].c_str(), l.layer.c_str(), l.ref.c_str());
            break;
        case 10:
        case 12:
            e = mx_fmt("t%u.sample(s%u, float3(%s, %s, %s))", s, s, c[0].c_str(), c[1].c_str(), c[2].c_str());
            break;
        case 11:
            e = mx_fmt("t%u.sample(s%u, float3(%s, %s, %s), level(0))", s, s, c[0].c_str(), c[1].c_str(),
                       c[2].c_str());
            break;
        default:
            e = mx_fmt("t%u.sample(s%u, float3(%s, %s, %s), level(%s))", s, s, c[0].c_str(), c[1].c_str(),
                       c[2].c_str(), l.lod_value.c_str());
            break;
        }
    }
    // Bits 28-35 name the second destination, and RZ there selects the one-register mask table;
    // with bit 59 clear, results are packed as half pairs.
    uint32_t d2 = mx_bits(w, 28, 8);
    tex_write_back(st, l.slot, e, compact_mask(w, d2 != MX_RZ), mx_bits(w, 0, 8), d2, true, !mx_bit(w, 59));
}

// Integer texel coordinates at the bound texture's resolution.
std::string scaled_texel(maxwell_state *st, uint32_t slot, const std::string &c)
{
    // The vertex stage and MSL keep coordinates unchanged; otherwise rscale entry 1+slot scales
    // them, through rscf in the fragment stage with the rsc_pixel switch, else through rsc.
    if (st->stage == MAXWELL_STAGE_VERTEX || !st->glsl) return c;
    st->rscale_used = 1;
    if (st->stage == MAXWELL_STAGE_FRAGMENT && maxwell_switches_get()->rsc_pixel)
        return mx_fmt("rscf(%s, rscale[%u], rscale[0], gl_FragCoord.xy)", c.c_str(), 1 + slot);
    return mx_fmt("rsc(%s, rscale[%u])", c.c_str(), 1 + slot);
}

void emit_tlds(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    uint32_t kind = mx_bits(w, 53, 4);
    // Indexed by bits 53-56; entries of -1 and kinds of 13 or more are rejected.
    static const int kType[13] = {T1D, T1D, T2D, -1, T2D, T2D, -1, T3D, T2DA, -1, -1, -1, T2D};
    if (kind >= 13 || kType[kind] < 0) return maxwell_error(st, "tlds info %d", (int)kind);
    int type = kType[kind];
    uint32_t a = mx_bits(w, 8, 8), b = mx_bits(w, 20, 8);
    uint32_t slot = tex_slot(st, mx_bits(w, 36, 13), type, false, type == T2DA, false);
    // Register roles per kind: 0 A; 1 A with level B; 2 A, B; 4 A, A+1 with offset B; 5 A, A+1
    // with level B; 7 A, A+1, B; 8 A+1, B with layer A; 12 A, A+1 with level B and offset B+1.
    std::string ra = mx_src(st, a), ra1 = mx_src(st, plus(a, 1)), rb = mx_src(st, b), rb1 = mx_src(st, plus(b, 1));
    std::string c2;
    if (kind == 2) c2 = mx_fmt("uint2(%s, %s)", ra.c_str(), rb.c_str());
    if (kind == 5) c2 = mx_fmt("uint2(%s, %s)", ra.c_str(), ra1.c_str());
    if (kind == 4 || kind == 12) {
        const std::string &o = kind == 4 ? rb : rb1;
        // The offset is the same pair of signed 4-bit fields as in offset_of, added to the integer
        // coordinates before scaling.
        c2 = mx_fmt("uint2(int2(%s, %s) + int2(int(%s << 28) >> 28, int(%s << 24) >> 28))", ra.c_str(), ra1.c_str(),
                    o.c_str(), o.c_str());
    }
    if (kind == 8) c2 = mx_fmt("uint2(%s, %s)", ra1.c_str(), rb.c_str());
    // Only 2D coordinates are scaled; 1D and 3D fetches use their registers unchanged.
    if (!c2.empty()) c2 = scaled_texel(st, slot, c2);
    std::string e;
    if (st->glsl) {
        switch (kind) {
        case 0: e = mx_fmt("texelFetch(t%u, int(%s), 0)", slot, ra.c_str()); break;
        case 1: e = mx_fmt("texelFetch(t%u, int(%s), int(%s))", slot, ra.c_str(), rb.c_str()); break;
        case 2:
        case 4: e = mx_fmt("texelFetch(t%u, ivec2(%s), 0)", slot, c2.c_str()); break;
        case 5: e = mx_fmt("texelFetch(t%u, ivec2(%s), int(%s))", slot, c2.c_str(), rb.c_str()); break;
        case 7: e = mx_fmt("texelFetch(t%u, ivec3(%s, %s, %s), 0)", slot, ra.c_str(), ra1.c_str(), rb.c_str()); break;
        case 8: e = mx_fmt("texelFetch(t%u, ivec3(ivec2(%s), int(%s)), 0)", slot, c2.c_str(), ra.c_str()); break;
        default: e = mx_fmt("texelFetch(t%u, ivec2(%s), int(%s))", slot, c2.c_str(), rb.c_str()); break;
        }
    } else {
        switch (kind) {
        case 0: e = mx_fmt("t%u.read(uint(%s))", slot, ra.c_str()); break;
        case 1: e = mx_fmt("t%u.read(uint(%s), uint(%s))", slot, ra.c_str(), rb.c_str()); break;
        case 2:
        case 4:
        case 8: e = mx_fmt("t%u.read(%s)", slot, c2.c_str()); break;
        case 7: e = mx_fmt("t%u.read(uint3(%s, %s, %s))", slot, ra.c_str(), ra1.c_str(), rb.c_str()); break;
        default: e = mx_fmt("t%u.read(%s, uint(%s))", slot, c2.c_str(), rb.c_str()); break;
        }
    }
    uint32_t d2 = mx_bits(w, 28, 8);
    tex_write_back(st, slot, e, compact_mask(w, d2 != MX_RZ), mx_bits(w, 0, 8), d2, true, !mx_bit(w, 59));
}

// ---- gathers ----

// The gather call with the remap and scaled-gather rules.
std::string gather(maxwell_state *st, uint32_t slot, std::string co, bool has_offset, uint32_t comp,
                   const std::string &ref)
{
    // uvb wrapping comes first, as in glsl_lookup. A depth-compare gather always uses
    // textureGather with the reference; otherwise rgather with rscale entry 1+slot takes over in
    // the fragment stage when the scaled_gather switch is on and the gather has no offset and
    // reads a non-integer, non-shadow texture.
    bool frag = st->stage == MAXWELL_STAGE_FRAGMENT;
    if (frag && g_wide_box_possible) {
        st->rscale_used = 1;
        co = mx_fmt("uvb(%s, rscale[%u])", co.c_str(), 65 + slot);
    }
    const maxwell_tex_slot &t = st->res->tex[slot];
    if (!ref.empty()) return mx_fmt("vec4(textureGather(t%u, %s, %s))", slot, co.c_str(), ref.c_str());
    if (frag && !has_offset && !t.integer && !t.shadow && maxwell_switches_get()->scaled_gather) {
        st->rscale_used = 1;
        st->scaled_gather_used = 1;
        return mx_fmt("rgather(t%u, %s, rscale[%u].xy, %u)", slot, co.c_str(), 1 + slot, comp);
    }
    return mx_fmt("textureGather(t%u, %s, %u)", slot, co.c_str(), comp);
}

void emit_tld4(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Only GLSL 2D non-array gathers are translated. The offset mode in bits 54-55 sets what B
    // holds: 1 one packed offset in B, 2 per-texel offsets in B and B+1 (left out of the
    // expression), 3 rejected; the reference follows them.
    if (!st->glsl) return maxwell_error(st, "tld4 (msl)");
    uint32_t dim = mx_bits(w, 29, 2);
    bool array = mx_bit(w, 28);
    if (dim != 1 || array) return maxwell_error(st, "tld4 target %d%s", (int)dim, array ? " array" : "");
    uint32_t om = mx_bits(w, 54, 2);
    if (om == 3) return maxwell_error(st, "tld4 offset mode 3");
    bool dc = mx_bit(w, 50);
    uint32_t slot = tex_slot(st, mx_bits(w, 36, 13), T2D, dc, false, false);
    uint32_t a = mx_bits(w, 8, 8), b = mx_bits(w, 20, 8);
    std::string x = freg(st, a), y = freg(st, plus(a, 1));
    std::string co = mx_fmt("vec2(%s, %s)", x.c_str(), y.c_str());
    if (om == 1) {
        co = mx_fmt("(vec2(%s, %s) + vec2(%s) / vec2(tsize%u(0).xy))", x.c_str(), y.c_str(), offset_of(st, b).c_str(),
                    slot);
        b = plus(b, 1);
    } else if (om == 2) {
        text_append(&st->body, "    /* tld4 PTP: per-texel offsets of r%u/r%u ignored */\n", b, plus(b, 1));
        b = plus(b, 2);
    }
    std::string ref = dc ? freg(st, b) : "";
    // The gathered component comes from bits 56-57.
    std::string e = gather(st, slot, co, om == 1, mx_bits(w, 56, 2), ref);
    tex_write_back(st, slot, e, mx_bits(w, 31, 4), mx_bits(w, 0, 8), MX_RZ, false, false);
}

void emit_tld4s(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Coordinates come from A and B rather than A and A+1; all four components go to d1, d1+1, d2
    // and d2+1, or packed into d1 and d2 when bit 55 is set, the opposite sense to bit 59 of TEXS.
    if (!st->glsl) return maxwell_error(st, "tld4s (msl)");
    bool dc = mx_bit(w, 50), off = mx_bit(w, 51);
    if (dc || off) return maxwell_error(st, "tld4s %s%s", dc ? "dc " : "", off ? "aoffi" : "");
    uint32_t slot = tex_slot(st, mx_bits(w, 36, 13), T2D, false, false, false);
    std::string co =
        mx_fmt("vec2(%s, %s)", freg(st, mx_bits(w, 8, 8)).c_str(), freg(st, mx_bits(w, 20, 8)).c_str());
    std::string e = gather(st, slot, co, false, mx_bits(w, 52, 2), "");
    tex_write_back(st, slot, e, 0xF, mx_bits(w, 0, 8), mx_bits(w, 28, 8), true, mx_bit(w, 55));
}

// ---- size query ----

void emit_txq(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Only query type 1 (bits 22-27) is translated; the slot is looked up as a query, so a first
    // use here leaves it provisional.
    uint32_t qt = mx_bits(w, 22, 6);
    if (qt != 1) return maxwell_error(st, "txq type %d", (int)qt);
    uint32_t slot = tex_slot(st, mx_bits(w, 36, 13), T2D, false, false, true);
    std::string lv = mx_src(st, mx_bits(w, 8, 8));
    maxwell_text *t = &st->body;
    // q holds width, height, 1 and the level count for the level in the register at bits 8-15.
    // Outside the vertex stage width and height are divided by rscale entry 1+slot and rounded:
    // width 2048 with an x scale of 2 gives 1024.
    bool vertex = st->stage == MAXWELL_STAGE_VERTEX;
    if (st->glsl && !vertex) {
        st->rscale_used = 1;
        text_append(t,
                    "    { uint lv = %s; uvec4 q = uvec4(uint(floor(float(tsize%u(int(lv)).x) / rscale[%u].x + 0.5f)), "
                    "uint(floor(float(tsize%u(int(lv)).y) / rscale[%u].y + 0.5f)), 1u, "
                    "uint(textureQueryLevels(t%u)));\n",
                    lv.c_str(), slot, 1 + slot, slot, 1 + slot, slot);
    } else if (st->glsl) {
        text_append(t,
                    "    { uint lv = %s; uvec4 q = uvec4(uint(tsize%u(int(lv)).x), uint(tsize%u(int(lv)).y), 1u, "
                    "uint(textureQueryLevels(t%u)));\n",
                    lv.c_str(), slot, slot, slot);
    } else if (!vertex) {
        st->rscale_used = 1;
        text_append(t,
                    "    { uint lv = %s; uint4 q = uint4(uint(round(float(t%u.get_width(lv)) / rscale[%u].x)), "
                    "uint(round(float(t%u.get_height(lv)) / rscale[%u].y)), 1, t%u.get_num_mip_levels());\n",
                    lv.c_str(), slot, 1 + slot, slot, 1 + slot, slot);
    } else {
        text_append(t,
                    "    { uint lv = %s; uint4 q = uint4(t%u.get_width(lv), t%u.get_height(lv), 1, "
                    "t%u.get_num_mip_levels());\n",
                    lv.c_str(), slot, slot, slot);
    }
    // Enabled components of q go to consecutive registers from d.
    uint32_t mask = mx_bits(w, 31, 4), d = mx_bits(w, 0, 8), k = 0;
    for (uint32_t c = 0; c < 4; c++) {
        if (!(mask >> c & 1u)) continue;
        uint32_t r = plus(d, k++);
        if (mx_dst(st, r)) text_append(t, "      r%u = q[%u];\n", r, c);
    }
    text_append_str(t, "    }\n");
}

const mx_row kRows[] = {
    mx_row{0xFC38, 0xC038, MX_NONE, 0, emit_tex, "tex"},
    MX_ROW(0xDEB8, 13, MX_NONE, 0, emit_tex_bindless, "tex.b"),
    mx_row{0xF600, 0xD000, MX_NONE, 0, emit_texs, "texs"},
    mx_row{0xF600, 0xD200, MX_NONE, 0, emit_tlds, "tlds"},
    mx_row{0xFC38, 0xC838, MX_NONE, 0, emit_tld4, "tld4"},
    mx_row{0xFF40, 0xDF00, MX_NONE, 0, emit_tld4s, "tld4s"},
    MX_ROW(0xDF48, 13, MX_NONE, 0, emit_txq, "txq"),
};

}  // namespace

// Maps a handle to a slot, allocating one on first sight; handle_slot stores slot+1, so 0 means
// unseen. A slot first made by a size query is provisional, a non-shadow, non-array T2D, until the
// first sampling use sets type, shadow and array; after that GLSL reports any use with another
// type or shadow setting. Handles of 8192 or more and a full table give slot 0.
uint32_t tex_slot(maxwell_state *st, uint32_t handle, int type, bool shadow, bool array, bool query)
{
    if (handle >= 8192) return 0;
    maxwell_result *res = st->res;
    uint8_t known = st->handle_slot[handle];
    if (known) {
        uint32_t s = known - 1u;
        maxwell_tex_slot &t = res->tex[s];
        // Queries take the slot as it is, without changing or checking its type.
        if (query) return s;
        if (st->tex_provisional[s]) {
            t.type = (uint8_t)type;
            t.shadow = shadow;
            t.array = array;
            st->tex_provisional[s] = 0;
        } else if (st->glsl && (t.type != type || t.shadow != shadow)) {
            maxwell_error(st, "texture %u used as two types", handle);
        }
        return s;
    }
    if (res->tex_count >= MAXWELL_MAX_TEXTURES) {
        maxwell_error(st, "too many textures");
        return 0;
    }
    uint32_t s = (uint32_t)res->tex_count++;
    maxwell_tex_slot &t = res->tex[s];
    t = maxwell_tex_slot{};
    t.handle_offset = 4u * handle;
    t.type = (uint8_t)(query ? T2D : type);
    t.shadow = query ? 0 : shadow;
    t.array = query ? 0 : array;
    st->tex_provisional[s] = query;
    // Handles 7 to 71 read bit (4*handle - 32) / 8 of uint_textures, with division truncating
    // toward zero: handles 7, 8 and 9 read bit 0, handle 10 bit 1, handle 71 bit 31.
    if (st->glsl && st->opt && handle >= 7 && handle <= 71) {
        int u = ((int)(4 * handle) - 32) / 8;
        t.integer = (st->opt->uint_textures >> u) & 1u;
    }
    st->handle_slot[handle] = (uint8_t)(s + 1);
    return s;
}

// Emits a block that evaluates expr once into t and copies the enabled components to registers.
void tex_write_back(maxwell_state *st, uint32_t slot, const std::string &expr, uint32_t mask, uint32_t d1, uint32_t d2,
                    bool two, bool packed)
{
    const maxwell_tex_slot &t = st->res->tex[slot];
    maxwell_text *b = &st->body;
    // For GLSL integer non-shadow textures the expression is wrapped in uintBitsToFloat so its
    // bits pass through t unchanged and come back out through as_type<uint>.
    bool raw = st->glsl && t.integer && !t.shadow;
    text_append(b, "    { float4 t = %s;\n", raw ? ("uintBitsToFloat(" + expr + ")").c_str() : expr.c_str());
    uint32_t comps[4], n = 0;
    for (uint32_t c = 0; c < 4; c++)
        if (mask >> c & 1u) comps[n++] = c;
    // Packed: components pair up in mask order into half2 values, the first pair to d1 and the
    // second to d2, an odd last one paired with 0. Mask 0x7 gives d1 = (t[0], t[1]) and d2 =
    // (t[2], 0).
    if (packed) {
        for (uint32_t p = 0; p * 2 < n; p++) {
            uint32_t r = p == 0 ? d1 : d2;
            std::string x = mx_fmt("t[%u]", comps[2 * p]);
            std::string y = 2 * p + 1 < n ? mx_fmt("t[%u]", comps[2 * p + 1]) : "0.0f";
            if (!mx_dst(st, r)) continue;
            text_append(b,
                        st->glsl ? "      r%u = packHalf2x16(vec2(%s, %s));\n"
                                 : "      r%u = as_type<uint>(half2(half(%s), half(%s)));\n",
                        r, x.c_str(), y.c_str());
        }
    } else {
        // Unpacked: without two, components go to d1, d1+1 and so on; with two, the first two go
        // to d1 and d1+1 and the rest to d2 and d2+1. Mask 0xB with two sends t[0], t[1] and t[3]
        // to d1, d1+1 and d2.
        for (uint32_t k = 0; k < n; k++) {
            uint32_t r = !two ? plus(d1, k) : k < 2 ? plus(d1, k) : plus(d2, k - 2);
            if (mx_dst(st, r)) text_append(b, "      r%u = as_type<uint>(t[%u]);\n", r, comps[k]);
        }
    }
    text_append_str(b, "    }\n");
}

mx_rows maxwell_rows_texture() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
