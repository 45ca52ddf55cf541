// Metal back end: the neutral body kept as it is, wrapped in a Metal prelude,
// stage structures, an entry point with the resources as arguments and the
// stage epilogue.
#include <string.h>

#include "runtime/nvn/maxwell/maxwell_internal.h"

// Helpers the emitted body calls, placed ahead of every entry point. cbr reads a 32-bit word from
// a constant buffer bound as uint4 rows: off 0x24 gives row 2 (0x24 >> 4), word 1. In bfe_u, bfe_s
// and bfi, the low byte of ctl is the bit position and the next byte is the length, clipped to 32
// - pos; ctl 0x0804 takes 8 bits from bit 4. In fswzadd, two bits per lane pick the factors: 0
// gives a+b, 1 gives b-a, 2 gives a-b, 3 gives b. In prmt, each result byte takes bytes 0-3 of a
// or 4-7 of b, so sel 0x3210 returns a unchanged.
static const char kMslPrelude[] =
    "#include <metal_stdlib>\n"
    "using namespace metal;\n"
    "#define cbr(cb, off) cb[(off) >> 4][((off) >> 2) & 3]\n"
    "static inline uint bfe_u(uint v, uint ctl) {\n"
    "  uint pos = ctl & 0xFFu, len = (ctl >> 8) & 0xFFu;\n"
    "  if (len == 0u || pos >= 32u) return 0u;\n"
    "  uint n = min(len, 32u - pos);\n"
    "  return n == 32u ? v : (v >> pos) & ((1u << n) - 1u);\n"
    "}\n"
    "static inline uint bfe_s(uint v, uint ctl) {\n"
    "  uint pos = ctl & 0xFFu, len = (ctl >> 8) & 0xFFu;\n"
    "  if (len == 0u) return 0u;\n"
    "  if (pos >= 32u) return int(v) < 0 ? 0xFFFFFFFFu : 0u;\n"
    "  uint n = min(len, 32u - pos);\n"
    "  return uint(int(v << (32u - pos - n)) >> (32u - n));\n"
    "}\n"
    "static inline uint bfi(uint ins, uint ctl, uint base) {\n"
    "  uint pos = ctl & 0xFFu, len = (ctl >> 8) & 0xFFu;\n"
    "  if (len == 0u || pos >= 32u) return base;\n"
    "  uint n = min(len, 32u - pos);\n"
    "  uint m = (n == 32u ? 0xFFFFFFFFu : ((1u << n) - 1u)) << pos;\n"
    "  return (base & ~m) | ((ins << pos) & m);\n"
    "}\n"
    "static inline float fswzadd(float a, float b, uint swz, uint lane) {\n"
    "  uint m = (swz >> (2u * (lane & 3u))) & 3u;\n"
    "  float fa = m == 1u ? -1.0f : m == 3u ? 0.0f : 1.0f;\n"
    "  float fb = m == 2u ? -1.0f : 1.0f;\n"
    "  return a * fa + b * fb;\n"
    "}\n"
    "static inline uint2 rsc(uint2 c, float4 s) {\n"
    "  if (s.x == 1.0f && s.y == 1.0f) return c;\n"
    "  return uint2(floor((float2(c) + 0.5f) * s.xy));\n"
    "}\n"
    "static inline float2 hx(uint v, uint swz) {\n"
    "  if (swz == 1u) return float2(as_type<float>(v));\n"
    "  float2 p = float2(as_type<half2>(v));\n"
    "  return swz == 2u ? p.xx : swz == 3u ? p.yy : p;\n"
    "}\n"
    "static inline uint hpack(float2 r, uint merge, uint old) {\n"
    "  if (merge == 1u) return as_type<uint>(r.x);\n"
    "  uint p = as_type<uint>(half2(r));\n"
    "  if (merge == 2u) return (old & 0xFFFF0000u) | (p & 0xFFFFu);\n"
    "  if (merge == 3u) return (old & 0xFFFFu) | (p & 0xFFFF0000u);\n"
    "  return p;\n"
    "}\n"
    "static inline uint prmt(uint a, uint b, uint sel) {\n"
    "  uint r = 0u;\n"
    "  for (uint i = 0u; i < 4u; i++) {\n"
    "    uint s = (sel >> (4u * i)) & 7u;\n"
    "    uint v = s < 4u ? (a >> (8u * s)) : (b >> (8u * (s - 4u)));\n"
    "    r |= (v & 0xFFu) << (8u * i);\n"
    "  }\n"
    "  return r;\n"
    "}\n";

// Indexed by the 0/1/2 type codes that maxwell_target_type and maxwell_attr_type return.
static const char *const kMslType[3] = {"float", "int", "uint"};

// Entry-point arguments of the resources; false when a binding clashes.
static bool resource_args(maxwell_state *st, maxwell_text *o, bool tint)
{
    // Type codes 7 and above fall back to 2d, index 1.
    static const char *const kDim[7] = {"1d", "2d", "3d", "cube", "2d_array", "cube_array", "1d_array"};
    maxwell_result *res = st->res;
    // Constant buffer n is bound at Metal buffer index n, so each set bit of cbuf_mask becomes one
    // argument.
    for (int n = 0; n < 32; n++) {
        if (!(res->cbuf_mask >> n & 1u)) continue;
        // Global memory takes the binding of one constant buffer, so the two cannot both be used.
        if (n == MAXWELL_BINDING_GMEM && res->uses_gmem) {
            maxwell_error(st, "cbuf %d clashes with gmem", n);
            return false;
        }
        // Buffers past 17 would take the slots of the scale and tint blocks.
        if (n >= MAXWELL_CBUF_COUNT) {
            maxwell_error(st, "cbuf index out of range");
            return false;
        }
        text_append(o, ", constant uint4 *cb%d [[buffer(%d)]]", n, n);
    }
    if (res->uses_gmem) text_append(o, ", device uchar *gmem [[buffer(%d)]]", MAXWELL_BINDING_GMEM);
    // The scale block is bound at slot 18 and the tint block at slot 19. Setting the uses_ flags
    // tells the caller to bind these blocks.
    if (st->rscale_used && st->stage != MAXWELL_STAGE_VERTEX) {
        text_append_str(o, ", constant float4 *rscale [[buffer(18)]]");
        res->uses_rscale = 1;
    }
    if (tint) {
        text_append_str(o, ", constant float4 *ltint [[buffer(19)]]");
        res->uses_tint = 1;
    }
    // Texture n and sampler n share index n, and shadow slots are declared as depth textures.
    for (int n = 0; n < res->tex_count && n < MAXWELL_MAX_TEXTURES; n++) {
        const maxwell_tex_slot &t = res->tex[n];
        int type = t.type >= 7 ? 1 : t.type;
        text_append(o, ", %s%s<float> t%d [[texture(%d)]], sampler s%d [[sampler(%d)]]", t.shadow ? "depth" : "texture",
                    kDim[type], n, n, n, n);
    }
    return true;
}

// Builds the finished Metal source in res->text. The order is the prelude, the stage structures
// and entry signature, the register declarations, the body and then the stage epilogue. On a
// binding clash it returns early and leaves res->text unset.
void maxwell_msl_finish(maxwell_state *st)
{
    maxwell_result *res = st->res;
    const maxwell_options *opt = st->opt;
    bool probe = maxwell_probe_active(st);
    bool tint = maxwell_tint_applies(st);
    // Debug output is enabled only when the global debug address is nonzero and equals this
    // shader's code address.
    bool dbg_vs = st->stage == MAXWELL_STAGE_VERTEX && maxwell_dbg_vs != 0 && maxwell_dbg_vs == st->code_addr;

    maxwell_text o;
    text_append_str(&o, kMslPrelude);

    maxwell_text args;
    bool ok = resource_args(st, &args, tint);
    if (!ok) {
        text_free(&args);
        text_free(&o);
        return;
    }
    // args.buf is null when no resource was appended, so an empty string is passed to %s instead.
    const char *resources = args.buf ? args.buf : "";

    switch (st->stage) {
    case MAXWELL_STAGE_FRAGMENT:
        // Each bit of input_mask becomes one float4 varying, and bits of flat_mask turn off
        // interpolation.
        text_append_str(&o, "struct FIn {\n  float4 pos [[position]];\n");
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u)
                text_append(&o, "  float4 v%d [[user(locn%d)]]%s;\n", n, n, (st->flat_mask >> n & 1u) ? " [[flat]]" : "");
        text_append_str(&o, "};\nstruct FOut {\n");
        // rt_mask holds four component bits per render target. Any set bit declares the whole
        // four-wide target with that target's type.
        for (int t = 0; t < 8; t++)
            if ((st->rt_mask >> (4 * t)) & 0xFu)
                text_append(&o, "  %s4 c%d [[color(%d)]];\n", kMslType[maxwell_target_type(st, t)], t, t);
        if (st->depth_written) text_append_str(&o, "  float depth [[depth(any)]];\n");
        text_append_str(&o, "};\n");
        // The lane index is added only when the body used it, as fswzadd needs it.
        text_append(&o, "fragment FOut main0(FIn in [[stage_in]], bool front_facing [[front_facing]]%s%s) {\n",
                    resources, st->lane_used ? ", uint lane [[thread_index_in_simdgroup]]" : "");
        break;
    case MAXWELL_STAGE_VERTEX:
        text_append_str(&o, "struct VIn {\n");
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u)
                text_append(&o, "  %s4 a%d [[attribute(%d)]];\n", kMslType[maxwell_attr_type(st, n)], n, n);
        text_append_str(&o, "};\nstruct VOut {\n  float4 pos [[position, invariant]];\n");
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) text_append(&o, "  float4 v%d [[user(locn%d)]];\n", n, n);
        if (res->writes_point_size) text_append_str(&o, "  float psize [[point_size]];\n");
        text_append_str(&o, "};\n");
        text_append(&o, "vertex VOut main0(VIn in [[stage_in]], uint vid [[vertex_id]], uint iid [[instance_id]]%s%s) {\n",
                    resources, dbg_vs ? ", device float4 *dbgout [[buffer(29)]]" : "");
        // Every declared output starts at (0,0,0,1), so outputs the body never writes still return
        // defined values.
        text_append_str(&o, "  VOut out = {};\n  out.pos = float4(0, 0, 0, 1);\n");
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) text_append(&o, "  out.v%d = float4(0, 0, 0, 1);\n", n);
        break;
    default:
        // tid and ctaid are the names that s2r emits for thread and block ids.
        text_append(&o,
                    "kernel void main0(uint3 tid [[thread_position_in_threadgroup]], uint3 ctaid "
                    "[[threadgroup_position_in_grid]]%s) {\n",
                    resources);
        break;
    }
    // resources points into args, so args is freed only after its last use in the switch above.
    text_free(&args);

    // Only registers marked in reg_used are declared, each starting at zero.
    for (int r = 0; r < 256; r++)
        if (st->reg_used[r]) text_append(&o, "  uint r%d = 0;\n", r);
    // Only p0-p6 are declared, because the always-true predicate is emitted as a constant.
    for (int p = 0; p < 7; p++)
        if (st->pred_used[p]) text_append(&o, "  bool p%d = false;\n", p);
    if (st->cc_used) text_append_str(&o, "  uint cc = 0; bool ccz = false, ccs = false;\n");
    if (st->lmem_used) text_append(&o, "  uint lmem[%d] = {};\n", 256);
    // The probe value starts at 1.0 when maxwell_dbg_pc is -1 and at -1.0 otherwise.
    if (probe) text_append_str(&o, maxwell_dbg_pc == -1 ? "  float dbgv = 1.0f;\n" : "  float dbgv = -1.0f;\n");

    const char *body = st->body.buf ? st->body.buf : "";
    // A branching body is a set of switch cases keyed by pc, starting at 8, with 16-entry ssy, pbk
    // and pcnt stacks. The guard ends the loop after 100000 dispatches even if the body never
    // exits.
    if (st->branchy) {
        text_append_str(&o,
                        "  uint pc = 8; uint ssy[16]; uint ssy_n = 0; uint pbk[16]; uint pbk_n = 0; uint pcnt[16]; "
                        "uint pcnt_n = 0;\n");
        text_append_str(&o, "  bool exit_now = false;\n");
        text_append_str(&o, "  for (uint guard = 0; guard < 100000; guard++) {\n  switch (pc) {\n");
        text_append_raw(&o, body, st->body.len);
        // Falling out of the last case or reaching an unknown pc sets exit_now, which leaves the
        // loop.
        text_append_str(&o,
                        "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) "
                        "break;\n  }\n");
    } else {
        // The one-pass loop lets the body leave early with break.
        text_append_str(&o, "  do {\n");
        text_append_raw(&o, body, st->body.len);
        text_append_str(&o, "  } while (false);\n");
    }

    switch (st->stage) {
    case MAXWELL_STAGE_FRAGMENT: {
        text_append_str(&o, "  FOut o;\n");
        // Colour components are read from consecutive registers from r0 upward, in target and
        // component order. With rt_mask 0x13, target 0 x and y come from r0 and r1, and target 1 x
        // comes from r2.
        int k = 0;
        for (int t = 0; t < 8; t++) {
            int type = maxwell_target_type(st, t);
            for (int c = 0; c < 4; c++) {
                if (!((st->rt_mask >> (4 * t + c)) & 1u)) continue;
                int reg = k++;
                // The probe replaces the colour: rgb gets dbgv and alpha gets 1.
                if (probe)
                    text_append(&o, c < 3 ? "  o.c%d[%d] = dbgv;\n" : "  o.c%d[%d] = 1.0f;\n", t, c);
                else if (!st->reg_used[reg])
                    text_append(&o, "  o.c%d[%d] = 0;\n", t, c);
                else if (type == 0)
                    text_append(&o, "  o.c%d[%d] = as_type<float>(r%d);\n", t, c, reg);
                else
                    text_append(&o, "  o.c%d[%d] = r%d;\n", t, c, reg);
            }
        }
        // The tint affects target 0 only, blending by ltint[0].w toward ltint[0].rgb * pow(l,
        // ltint[1].w) + ltint[1].rgb * l, where l is the luminance.
        if (tint)
            text_append_str(&o,
                            "  if (ltint[0].w > 0.0f) { float3 g = o.c0.rgb; float l = dot(g, float3(0.299f, 0.587f, "
                            "0.114f));\n    o.c0.rgb = mix(g, ltint[0].rgb * pow(l, ltint[1].w) + ltint[1].rgb * l, "
                            "ltint[0].w); }\n");
        if (st->depth_written) {
            // Depth is read from k + 1, one register past the one after the last colour: with four
            // colour components it comes from r5. If that register was never written, the
            // fragment's own z is used.
            int reg = k + 1;
            if (reg < 256 && st->reg_used[reg])
                text_append(&o, "  o.depth = as_type<float>(r%d);\n", reg);
            else
                text_append_str(&o, "  o.depth = in.pos.z;\n");
        }
        text_append_str(&o, "  return o;\n}\n");
        // For fragments, output_mask is replaced by the per-component render-target mask.
        res->output_mask = st->rt_mask;
        res->writes_depth = st->depth_written;
        break;
    }
    case MAXWELL_STAGE_VERTEX:
        // Each adjustment applies only when its option is exactly 1. The depth remap turns z = -w
        // into 0 and z = w into w.
        if (opt && opt->flip_y == 1) text_append_str(&o, "  out.pos.y = -out.pos.y;\n");
        if (opt && opt->flip_x == 1) text_append_str(&o, "  out.pos.x = -out.pos.x;\n");
        if (opt && opt->depth_remap == 1) text_append_str(&o, "  out.pos.z = (out.pos.z + out.pos.w) * 0.5f;\n");
        // Records out.pos for the first 64 instances times 8 vertices at iid*8+vid, and v1 (or
        // zero when v1 is not output) 512 entries later.
        if (dbg_vs)
            text_append(&o,
                        "  if (iid < 64u && vid < 8u) { dbgout[iid * 8u + vid] = out.pos; dbgout[512u + iid * 8u + "
                        "vid] = %s; }\n",
                        (res->output_mask & 2u) ? "out.v1" : "float4(0)");
        text_append_str(&o, "  return out;\n}\n");
        break;
    default:
        text_append_str(&o, "  return;\n}\n");
        break;
    }
    // A null result from text_release means the buffer could not be allocated.
    res->text = text_release(&o);
    if (!res->text) maxwell_error(st, "out of memory");
}
