// Attribute instructions: stage inputs (attribute loads, fragment
// interpolation), stage outputs, geometry emission and the geometry stage's
// vertex reads.
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// These are attribute byte addresses, 4 bytes per component and 16 bytes per vector. Position
// covers 0x70..0x7C, and the generic range holds vectors 0..31.
constexpr uint32_t kPosX = 0x070, kPointSize = 0x06C, kGenericFirst = 0x080, kGenericLast = 0x27C;
constexpr uint32_t kPointCoordX = 0x2E0, kPointCoordY = 0x2E4, kInstanceId = 0x2F8, kVertexId = 0x2FC;
constexpr uint32_t kFrontFacing = 0x3FC;

bool is_pos(uint32_t a) { return a >= kPosX && a <= kPosX + 12; }
bool is_generic(uint32_t a) { return a >= kGenericFirst && a <= kGenericLast; }
// For example, address 0x094 gives generic 1 (0x14 / 16) and component 1 (37 & 3).
uint32_t generic_n(uint32_t a) { return (a - kGenericFirst) / 16u; }
uint32_t comp(uint32_t a) { return (a / 4u) & 3u; }

// Whether the previous stage writes varying n (no options: assume it does).
bool prev_writes(const maxwell_state *st, uint32_t n)
{
    // Without options every varying is assumed written.
    if (!st->opt) return true;
    if (st->opt->prev_outputs >> n & 1u) return true;
    // A set bit in prev_outputs settles it. Otherwise, for non-GLSL output an all-zero mask is
    // treated as unknown and the varying counts as written.
    return !st->glsl && st->opt->prev_outputs == 0;
}

// An unwritten w component reads as float 1.0 and every other component reads as 0.
std::string not_written(uint32_t a) { return comp(a) == 3 ? "0x3f800000u" : "0u"; }

std::string read_fragment(maxwell_state *st, uint32_t a)
{
    if (is_pos(a)) {
        uint32_t c = comp(a);
        // z and w are read directly. x and y are mapped back through rscale as (pos -
        // rscale[0][c+2]) / rscale[0][c], with x mirrored through rscale[65][0] when flip_x is 1.
        if (c >= 2) return mx_fmt("as_type<uint>(in.pos[%u])", c);
        st->rscale_used = 1;
        if (c == 0 && st->opt && st->opt->flip_x == 1)
            return "as_type<uint>(rscale[65][0] - (in.pos[0] - rscale[0][2]) / rscale[0][0])";
        return mx_fmt("as_type<uint>((in.pos[%u] - rscale[0][%u]) / rscale[0][%u])", c, c + 2, c);
    }
    if (is_generic(a)) {
        uint32_t n = generic_n(a), c = comp(a);
        if (!prev_writes(st, n)) return not_written(a);
        st->res->input_mask |= 1u << n;
        // interp_mode is set only while emit_ipa runs. Mode 0 multiplies by pos.w, mode 1 with a
        // multiplier register also multiplies by that register as a float, and every other value,
        // including the -1 used by plain loads, reads the varying raw.
        if (st->interp_mode == 0) return mx_fmt("as_type<uint>(in.v%u[%u] * in.pos.w)", n, c);
        if (st->interp_mode == 1 && st->interp_mul_reg != (int32_t)MX_RZ)
            return mx_fmt("as_type<uint>(in.v%u[%u] * in.pos.w * as_type<float>(%s))", n, c,
                          mx_src(st, (uint32_t)st->interp_mul_reg).c_str());
        return mx_fmt("as_type<uint>(in.v%u[%u])", n, c);
    }
    if (a == kFrontFacing) return "(front_facing ? 0xFFFFFFFFu : 0u)";
    if (a == kPointCoordX || a == kPointCoordY) return mx_fmt("as_type<uint>(point_coord[%u])", (a - kPointCoordX) / 4u);
    return mx_fmt("0u /* attr %#x */", a);
}

std::string read_geometry(maxwell_state *st, uint32_t a)
{
    std::string vi = "0";
    // The vertex index comes from the register emit_ald records, clamped to 2, 1 or 0 according to
    // prim_class 3, 2 or anything else.
    if (st->gs_vertex_reg != MX_RZ) {
        int cls = st->opt ? st->opt->prim_class : 0;
        vi = mx_fmt("int(min(%s, %uu))", mx_src(st, st->gs_vertex_reg).c_str(), cls == 3 ? 2u : cls == 2 ? 1u : 0u);
    }
    if (is_pos(a)) return mx_fmt("as_type<uint>(gl_in[%s].gl_Position[%u])", vi.c_str(), comp(a));
    // Point size is read as the constant float 1.0.
    if (a == kPointSize) return "0x3f800000u";
    if (is_generic(a)) {
        uint32_t n = generic_n(a);
        // Unlike prev_writes, an all-zero mask here really means the varying is not written. Only
        // a missing options struct assumes it is.
        if (st->opt && !(st->opt->prev_outputs >> n & 1u)) return not_written(a);
        st->res->input_mask |= 1u << n;
        return mx_fmt("as_type<uint>(vin%u[%s][%u])", n, vi.c_str(), comp(a));
    }
    return mx_fmt("0u /* gs attr %#x */", a);
}

std::string read_attr(maxwell_state *st, uint32_t a)
{
    switch (st->stage) {
    case MAXWELL_STAGE_VERTEX:
        if (is_generic(a)) {
            st->res->input_mask |= 1u << generic_n(a);
            return mx_fmt("as_type<uint>(in.a%u[%u])", generic_n(a), comp(a));
        }
        // vid and iid are the vertex and instance id names the generated code uses.
        if (a == kVertexId) return "vid";
        if (a == kInstanceId) return "iid";
        return mx_fmt("0u /* attr %#x */", a);
    case MAXWELL_STAGE_FRAGMENT: return read_fragment(st, a);
    case MAXWELL_STAGE_GEOMETRY: return read_geometry(st, a);
    default: return mx_fmt("0u /* attr %#x */", a);
    }
}

void emit_ipa(maxwell_state *st, uint64_t w, uint32_t pc, const mx_row &)
{
    // Bit 38 is rejected as an error, and a non-RZ register in bits 8..15 is reported as unknown.
    if (mx_bit(w, 38)) return maxwell_error(st, "ipa idx");
    if (mx_bits(w, 8, 8) != MX_RZ) return mx_unknown(st, w, pc);
    uint32_t a = mx_bits(w, 28, 10), d = mx_bits(w, 0, 8);
    int mode = (int)mx_bits(w, 54, 2);
    // Mode 2 marks the generic varying as flat.
    if (mode == 2 && is_generic(a)) st->flat_mask |= 1u << generic_n(a);
    // The interpolation state is set only for the read_attr call and reset afterwards, so later
    // attribute loads read raw values.
    st->interp_mode = mode;
    st->interp_mul_reg = (int32_t)mx_bits(w, 20, 8);
    std::string v = read_attr(st, a);
    st->interp_mode = -1;
    st->interp_mul_reg = (int32_t)MX_RZ;
    mx_assign(st, d, v);
    // Bit 51 clamps the result to [0, 1] as a float.
    if (mx_bit(w, 51) && mx_dst(st, d))
        text_append(&st->body, "    r%u = as_type<uint>(saturate(as_type<float>(r%u)));\n", d, d);
}

void emit_ald(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    if (mx_bits(w, 8, 8) != MX_RZ) return maxwell_error(st, "indexed ld a[]");
    // The 2-bit field gives 1..4 consecutive components. For example, 3 reads a, a+4, a+8 and a+12
    // into d..d+3, while an RZ destination stays RZ for every component.
    uint32_t n = mx_bits(w, 47, 2) + 1, a = mx_bits(w, 20, 10), d = mx_bits(w, 0, 8);
    // For geometry shaders bits 39..46 name the vertex-index register read_geometry uses. It is
    // reset to RZ once the loop ends.
    if (st->stage == MAXWELL_STAGE_GEOMETRY) st->gs_vertex_reg = mx_bits(w, 39, 8);
    for (uint32_t k = 0; k < n && !st->error; k++) {
        std::string v = read_attr(st, a + 4 * k);
        mx_assign(st, d == MX_RZ ? MX_RZ : d + k, v);
    }
    st->gs_vertex_reg = MX_RZ;
}

void emit_ast(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    uint32_t n = mx_bits(w, 47, 2) + 1, a0 = mx_bits(w, 20, 10), r0 = mx_bits(w, 0, 8);
    // GLSL fragment and compute stages have no outputs of this kind.
    bool text = !(st->glsl && (st->stage == MAXWELL_STAGE_FRAGMENT || st->stage == MAXWELL_STAGE_COMPUTE));
    for (uint32_t k = 0; k < n && !st->error; k++) {
        uint32_t a = a0 + 4 * k;
        std::string v = mx_src(st, r0 == MX_RZ ? MX_RZ : r0 + k);
        bool known = is_pos(a) || is_generic(a) || a == kPointSize;
        if (is_generic(a)) st->res->output_mask |= 1u << generic_n(a);
        if (a == kPointSize) st->res->writes_point_size = 1;
        if (!text || !known)
            text_append(&st->body, "    /* store attr %#x */\n", a);
        else if (is_pos(a))
            text_append(&st->body, "    out.pos[%u] = as_type<float>(%s);\n", comp(a), v.c_str());
        else if (is_generic(a))
            text_append(&st->body, "    out.v%u[%u] = as_type<float>(%s);\n", generic_n(a), comp(a), v.c_str());
        else
            text_append(&st->body, "    out.psize = as_type<float>(%s);\n", v.c_str());
    }
}

bool geometry_glsl(const maxwell_state *st) { return st->glsl && st->stage == MAXWELL_STAGE_GEOMETRY; }

void emit_out(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Bit 39 emits a vertex and bit 40 ends the primitive. The destination register is then set to
    // 0.
    if (!geometry_glsl(st)) return maxwell_error(st, "out outside a geometry shader");
    if (mx_bit(w, 39)) {
        const maxwell_options *o = st->opt;
        // The flips and the depth remap (z + w) / 2, which maps [-w, w] to [0, w], are applied to
        // gl_Position before each EmitVertex.
        if (o && o->flip_y == 1) text_append_str(&st->body, "    gl_Position.y = -gl_Position.y;\n");
        if (o && o->flip_x == 1) text_append_str(&st->body, "    gl_Position.x = -gl_Position.x;\n");
        if (o && o->depth_remap == 1)
            text_append_str(&st->body, "    gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n");
        text_append_str(&st->body, "    EmitVertex();\n");
    }
    if (mx_bit(w, 40)) text_append_str(&st->body, "    EndPrimitive();\n");
    mx_assign(st, mx_bits(w, 0, 8), "0u");
}

void emit_isberd(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    if (!geometry_glsl(st)) return maxwell_error(st, "isberd outside a geometry shader");
    // The register in bits 8..15 is copied unchanged into the destination.
    mx_assign(st, mx_bits(w, 0, 8), mx_src(st, mx_bits(w, 8, 8)));
}

// The three out entries are different encodings that all lead to emit_out.
const mx_row kRows[] = {
    mx_row{0xFF00, 0xE000, MX_NONE, 0, emit_ipa, "ipa"},
    MX_ROW(0xEFD8, 13, MX_NONE, 0, emit_ald, "ald"),
    MX_ROW(0xEFF0, 13, MX_NONE, 0, emit_ast, "ast"),
    MX_ROW(0xFBE0, 13, MX_NONE, 0, emit_out, "out"),
    MX_ROW(0xF6E0, 13, MX_NONE, 0, emit_out, "out"),
    MX_ROW(0xEBE0, 13, MX_NONE, 0, emit_out, "out"),
    MX_ROW(0xEFD0, 13, MX_NONE, 0, emit_isberd, "isberd"),
};

}  // namespace

mx_rows maxwell_rows_attr() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
