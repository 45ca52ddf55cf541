// Surface instructions: storage-image loads, stores and atomics on 2D
// images named by a handle in the instruction (GLSL only).
#include "runtime/nvn/maxwell/maxwell_texture_internal.h"

namespace {

// The values index kName and arrive as row.kind from the row table below.
enum kind : uint8_t { SULD, SUST, SUATOM };
const char *const kName[3] = {"suld", "sust", "suatom"};

// The checks every surface instruction shares; false when it failed.
bool surface_ok(maxwell_state *st, uint64_t w, uint8_t k)
{
    const char *n = kName[k];
    // Each refusal reports through maxwell_error and yields false by the comma operator; bit 28
    // marks bindless, and only image type 3 in bits 33-35 passes.
    if (!st->glsl) return maxwell_error(st, "%s (msl)", n), false;
    if (mx_bit(w, 28)) return maxwell_error(st, "%s bindless", n), false;
    uint32_t it = mx_bits(w, 33, 3);
    if (it != 3) return maxwell_error(st, "%s image type %d", n, (int)it), false;
    return true;
}

// Integer coordinates from the register in bits 8-15 and the next one, RZ staying RZ. The vertex
// stage uses them unchanged; other stages set rscale_used and go through isc (fragment, with
// gl_FragCoord) or rsc with rscale entry 1+slot, so slot 2 reads rscale[3].
std::string coords(maxwell_state *st, uint64_t w, uint32_t slot)
{
    uint32_t a = mx_bits(w, 8, 8);
    std::string x = mx_src(st, a), y = mx_src(st, a == MX_RZ ? MX_RZ : a + 1);
    if (st->stage == MAXWELL_STAGE_VERTEX) return mx_fmt("ivec2(int(%s), int(%s))", x.c_str(), y.c_str());
    st->rscale_used = 1;
    if (st->stage == MAXWELL_STAGE_FRAGMENT)
        return mx_fmt("isc(ivec2(int(%s), int(%s)), rscale[%u], rscale[0], gl_FragCoord.xy)", x.c_str(), y.c_str(),
                      1 + slot);
    return mx_fmt("ivec2(rsc(uvec2(%s, %s), rscale[%u]))", x.c_str(), y.c_str(), 1 + slot);
}

void emit_surface(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    if (!surface_ok(st, w, row.kind)) return;
    const char *n = kName[row.kind];
    uint32_t mask;
    bool sized = mx_bit(w, 52);
    // With bit 52 set, size 4 takes one component (0x1), 5 two (0x3) and 6 four (0xF); otherwise
    // bits 20-23 are the mask itself.
    if (sized) {
        uint32_t size = mx_bits(w, 20, 3);
        if (size < 4 || size > 6) return maxwell_error(st, "%s size %d", n, (int)size);
        mask = size == 4 ? 0x1u : size == 5 ? 0x3u : 0xFu;
    } else {
        mask = mx_bits(w, 20, 4);
        if (mask == 0) return maxwell_error(st, "%s empty component mask", n);
    }
    // Type 1 is T2D in the tex_type numbering of maxwell_texture.cpp.
    uint32_t slot = tex_slot(st, mx_bits(w, 36, 13), 1, false, false, false);
    maxwell_tex_slot &t = st->res->tex[slot];
    t.image = 1;
    if (!sized) t.image_components = 1;
    std::string c = coords(st, w, slot);
    // Data registers count only enabled components: a store with mask 0x5 and d = r4 takes
    // components 0 and 2 from r4 and r5 and writes 0u for 1 and 3; d = RZ makes every enabled
    // component read RZ.
    uint32_t d = mx_bits(w, 0, 8);
    if (row.kind == SUST) {
        t.image_written = 1;
        st->side_effects = 1;
        std::string v[4];
        uint32_t k = 0;
        for (uint32_t i = 0; i < 4; i++)
            v[i] = (mask >> i & 1u) ? mx_src(st, d == MX_RZ ? MX_RZ : d + k++) : "0u";
        text_append(&st->body, "    imageStore(i%u, %s, uvec4(%s, %s, %s, %s));\n", slot, c.c_str(), v[0].c_str(),
                    v[1].c_str(), v[2].c_str(), v[3].c_str());
        return;
    }
    // Loads fill consecutive registers from d the same way; a register refused by mx_dst is
    // skipped but still uses up its index.
    text_append(&st->body, "    { uvec4 t = imageLoad(i%u, %s);\n", slot, c.c_str());
    uint32_t k = 0;
    for (uint32_t i = 0; i < 4; i++) {
        if (!(mask >> i & 1u)) continue;
        uint32_t r = d == MX_RZ ? MX_RZ : d + k++;
        if (mx_dst(st, r)) text_append(&st->body, "      r%u = t[%u];\n", r, i);
    }
    text_append_str(&st->body, "    }\n");
}

void emit_suatom(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    if (!surface_ok(st, w, SUATOM)) return;
    // Indexed by the op field in bits 29-32; ops 3 and 4 have no entry and are rejected.
    static const char *const kOps[9] = {"imageAtomicAdd", "imageAtomicMin", "imageAtomicMax", nullptr,
                                        nullptr,          "imageAtomicAnd", "imageAtomicOr",  "imageAtomicXor",
                                        "imageAtomicExchange"};
    uint32_t type = mx_bits(w, 51, 3), op = mx_bits(w, 29, 4);
    // The type field (bits 51-53) may only be 0 or 1, and type 1 allows neither min nor max.
    if (type > 1 || op > 8 || !kOps[op] || (type == 1 && (op == 1 || op == 2)))
        return maxwell_error(st, "suatom op %d type %d", (int)op, (int)type);
    uint32_t slot = tex_slot(st, mx_bits(w, 36, 13), 1, false, false, false);
    maxwell_tex_slot &t = st->res->tex[slot];
    t.image = t.image_written = t.image_atomic = 1;
    st->side_effects = 1;
    std::string c = coords(st, w, slot);
    // The operand comes from the register in bits 20-27.
    std::string e = mx_fmt("%s(i%u, %s, %s)", kOps[op], slot, c.c_str(), mx_src(st, mx_bits(w, 20, 8)).c_str());
    uint32_t d = mx_bits(w, 0, 8);
    // Without a destination the call is still emitted, since the atomic itself is the effect.
    if (mx_dst(st, d))
        text_append(&st->body, "    r%u = %s;\n", d, e.c_str());
    else
        text_append(&st->body, "    %s;\n", e.c_str());
}

// SULD and SUST share emit_surface, which tells them apart by the kind given here.
const mx_row kRows[] = {
    MX_ROW(0xEB00, 11, MX_NONE, SULD, emit_surface, "suld"),
    MX_ROW(0xEB20, 11, MX_NONE, SUST, emit_surface, "sust"),
    MX_ROW(0xEA00, 10, MX_NONE, SUATOM, emit_suatom, "suatom"),
};

}  // namespace

mx_rows maxwell_rows_surface() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
