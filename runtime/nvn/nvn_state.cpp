/* Fixed-function state objects: setters and getters over the game's bytes,
 * which the bind records carry as they are. Colour-target arguments of 8
 * and above name no target: they change nothing and read as off. */
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_state.h"

namespace {

using namespace nvn;

// Targets 0 to 7. Eight 4-bit channel groups fill one 32-bit mask, and eight blend-enable bits
// fill one byte.
constexpr uint64_t k_targets = 8;

/* SetDefaults of each kind: its default bytes over the first Size bytes
 * (Size may stop short of the object: a byte the kind never writes). */
template <size_t Size, const auto &Bytes> void defaults(guest_cpu *c)
{
    // The default array must cover Size bytes. VertexAttribState writes just 4 of k_zero8's 8
    // bytes.
    static_assert(sizeof(Bytes) >= Size, "default bytes");
    memcpy(reinterpret_cast<void *>(c->x[0]), Bytes, Size);
}
constexpr uint8_t k_blend_defaults[8] = {0, 2, 1, 2, 1, 1, 1, 0};
constexpr uint8_t k_channel_defaults[4] = {0xff, 0xff, 0xff, 0xff};
constexpr uint8_t k_color_defaults[3] = {0, 3, 8};
constexpr uint8_t k_depth_defaults[8] = {0, 1, 2, 0, 0x88, 0x11, 0x11, 0x11};
// The elements left out of the initialiser are zero, so bytes 14 to 23 are written as zero.
constexpr uint8_t k_multisample_defaults[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t k_polygon_defaults[4] = {0, 1, 2, 0};
// Shared by VertexAttribState with Size 4 and VertexStreamState with Size 8.
constexpr uint8_t k_zero8[8] = {};

/* Channel masks: four bits per target, on when the register is non-zero. */
void channel_set(guest_cpu *c)
{
    const uint64_t target = c->x[1];
    if (target >= k_targets) return;
    uint32_t bits = 0;
    // For example, target 2 with arguments 1, 0, 1, 1 gives bits 0xd and shift 8. Bits 8 to 11 are
    // cleared, then 0xd00 is or-ed in, and the other targets keep their bits.
    for (int i = 0; i < 4; i++) bits |= (c->x[2 + i] != 0 ? 1u : 0u) << i;
    const uint32_t shift = 4 * (uint32_t)target;
    const uint32_t mask = (load<uint32_t>(c->x[0]) & ~(0xfu << shift)) | (bits << shift);
    store<uint32_t>(c->x[0], mask);
}
void channel_get(guest_cpu *c)
{
    const uint64_t target = c->x[1];
    const uint32_t bits = target < k_targets ? (load<uint32_t>(c->x[0]) >> (4 * (uint32_t)target)) & 0xf : 0;
    // Each of the four outputs gets a byte that is 0 or 1.
    for (int i = 0; i < 4; i++) out<uint8_t>(c->x[2 + i], (bits >> i) & 1);
}

void blend_enable_set(guest_cpu *c)
{
    const uint64_t target = c->x[1];
    if (target >= k_targets) return;
    uint8_t b = load<uint8_t>(c->x[0]);
    // Only the low byte of x2 decides, so x2 = 0x100 disables the target.
    b = (uint8_t)((b & ~(1u << target)) | (((c->x[2] & 0xff) != 0 ? 1u : 0u) << target));
    store<uint8_t>(c->x[0], b);
}
void blend_enable_get(guest_cpu *c)
{
    const uint64_t target = c->x[1];
    ret(c, target < k_targets ? (load<uint8_t>(c->x[0]) >> target) & 1 : 0);
}

/* Stencil functions (byte 4) and operations (24 bits from byte 5): front
 * in the low group, back in the high one; faces bit 0 front, bit 1 back. */
constexpr uint64_t k_stencil_funcs = offsetof(nvn_depth_stencil_state, stencil_funcs);
constexpr uint64_t k_stencil_ops = offsetof(nvn_depth_stencil_state, stencil_ops);
uint32_t ops_load(uint64_t o)
{
    const auto *p = reinterpret_cast<const uint8_t *>(o + k_stencil_ops);
    // The three bytes are assembled one by one, low byte first, so no alignment is needed and the
    // byte order in memory is fixed.
    return p[0] | (p[1] << 8) | (p[2] << 16);
}
void ops_store(uint64_t o, uint32_t v)
{
    auto *p = reinterpret_cast<uint8_t *>(o + k_stencil_ops);
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
}
void stencil_func_set(guest_cpu *c)
{
    const uint64_t o = c->x[0];
    const uint32_t f = c->x[2] & 0xf;
    uint8_t b = load<uint8_t>(o + k_stencil_funcs);
    if (c->x[1] & 1) b = (uint8_t)((b & 0xf0) | f);
    if (c->x[1] & 2) b = (uint8_t)((b & 0x0f) | (f << 4));
    store<uint8_t>(o + k_stencil_funcs, b);
}
void stencil_func_get(guest_cpu *c)
{
    const uint8_t b = load<uint8_t>(c->x[0] + k_stencil_funcs);
    ret(c, (c->x[1] & 2) ? b >> 4 : b & 0xf);
}
void stencil_op_set(guest_cpu *c)
{
    const uint64_t o = c->x[0];
    // Each argument keeps only 4 bits. For example, 1, 2, 3 gives group 0x321, and back faces then
    // store 0x321000 over the high 12 bits.
    const uint32_t group = (c->x[2] & 0xf) | ((c->x[3] & 0xf) << 4) | ((c->x[4] & 0xf) << 8);
    uint32_t v = ops_load(o);
    if (c->x[1] & 1) v = (v & 0xfff000) | group;
    if (c->x[1] & 2) v = (v & 0x000fff) | (group << 12);
    ops_store(o, v);
}
void stencil_op_get(guest_cpu *c)
{
    const uint32_t v = ops_load(c->x[0]);
    const uint32_t group = (c->x[1] & 2) ? v >> 12 : v & 0xfff;
    for (int i = 0; i < 3; i++) out<uint32_t>(c->x[2 + i], (group >> (4 * i)) & 0xf);
}

/* Vertex attribute word: format bits 0-7, stream 8-12, offset 13-31. */
constexpr uint32_t k_stream_bits = 0x1f00;
void attrib_format_set(guest_cpu *c)
{
    const uint32_t w = load<uint32_t>(c->x[0]);
    // The stream bits are kept. x1 supplies the low 8 format bits and x2 is shifted up by 13, so
    // an offset of 4 becomes 0x8000 and offset bits above bit 18 are lost.
    store<uint32_t>(c->x[0], (w & k_stream_bits) | (uint32_t)(c->x[1] & 0xff) | (uint32_t)(c->x[2] << 13));
}
void attrib_stream_set(guest_cpu *c)
{
    const uint32_t w = load<uint32_t>(c->x[0]);
    // The stream index keeps 5 bits, so 33 is stored as 1.
    store<uint32_t>(c->x[0], (w & ~k_stream_bits) | (uint32_t)((c->x[1] & 0x1f) << 8));
}
void attrib_format_get(guest_cpu *c)
{
    const uint32_t w = load<uint32_t>(c->x[0]);
    out<uint32_t>(c->x[1], nvn_vertex_attrib_format(w));
    // The offset is written to a 64-bit output and the format to a 32-bit one.
    out<uint64_t>(c->x[2], nvn_vertex_attrib_offset(w));
}
void attrib_stream_get(guest_cpu *c) { ret(c, nvn_vertex_attrib_stream(load<uint32_t>(c->x[0]))); }

#define B_(f) NVN_FIELD(nvn_blend_state, f)
#define D_(f) NVN_FIELD(nvn_depth_stencil_state, f)
#define M_(f) NVN_FIELD(nvn_multisample_state, f)
#define P_(f) NVN_FIELD(nvn_polygon_state, f)
#define C_(f) NVN_FIELD(nvn_color_state, f)
#define S_(f) NVN_FIELD(nvn_vertex_stream_state, f)

}  // namespace

// BlendState writes its functions at bytes 1 to 4 and equations at 5 to 6, and its getters read
// the same offsets. The advanced blend flags and sample locations are not stored. Their getters
// return fixed values.
NVN_HLE_TABLE(g_state_rows) = {
    NVN_ROW(BlendState, SetDefaults, (defaults<8, k_blend_defaults>)),
    NVN_ACCESSORS(BlendState, BlendTarget, B_(target)),
    NVN_ROW(BlendState, SetBlendFunc, (set_fields<uint8_t, 1, 2, 3, 4>)),
    NVN_ROW(BlendState, SetBlendEquation, (set_fields<uint8_t, 5, 6>)),
    NVN_ACCESSORS(BlendState, AdvancedMode, B_(advanced_mode)),
    NVN_ROW(BlendState, SetAdvancedOverlap, no_effect),
    NVN_ROW(BlendState, SetAdvancedPremultipliedSrc, no_effect),
    NVN_ROW(BlendState, SetAdvancedNormalizedDst, no_effect),
    NVN_ROW(BlendState, GetBlendFunc, (get_outs<uint8_t, in_object, 1, 2, 3, 4>)),
    NVN_ROW(BlendState, GetBlendEquation, (get_outs<uint8_t, in_object, 5, 6>)),
    NVN_ROW(BlendState, GetAdvancedOverlap, return_zero),
    NVN_ROW(BlendState, GetAdvancedPremultipliedSrc, return_one),
    NVN_ROW(BlendState, GetAdvancedNormalizedDst, return_one),

    NVN_ROW(ChannelMaskState, SetDefaults, (defaults<4, k_channel_defaults>)),
    NVN_ROW(ChannelMaskState, SetChannelMask, channel_set),
    NVN_ROW(ChannelMaskState, GetChannelMask, channel_get),

    NVN_ROW(ColorState, SetDefaults, (defaults<3, k_color_defaults>)),
    NVN_ROW(ColorState, SetBlendEnable, blend_enable_set),
    NVN_ACCESSORS(ColorState, LogicOp, C_(logic_op)),
    NVN_ACCESSORS(ColorState, AlphaTest, C_(alpha_test)),
    NVN_ROW(ColorState, GetBlendEnable, blend_enable_get),

    NVN_ROW(DepthStencilState, SetDefaults, (defaults<8, k_depth_defaults>)),
    NVN_ACCESSORS(DepthStencilState, DepthTestEnable, D_(depth_test)),
    NVN_ACCESSORS(DepthStencilState, DepthWriteEnable, D_(depth_write)),
    NVN_ACCESSORS(DepthStencilState, DepthFunc, D_(depth_func)),
    NVN_ACCESSORS(DepthStencilState, StencilTestEnable, D_(stencil_test)),
    NVN_ROW(DepthStencilState, SetStencilFunc, stencil_func_set),
    NVN_ROW(DepthStencilState, SetStencilOp, stencil_op_set),
    NVN_ROW(DepthStencilState, GetStencilFunc, stencil_func_get),
    NVN_ROW(DepthStencilState, GetStencilOp, stencil_op_get),

    NVN_ROW(MultisampleState, SetDefaults, (defaults<24, k_multisample_defaults>)),
    NVN_ACCESSORS(MultisampleState, MultisampleEnable, M_(enable)),
    NVN_ACCESSORS(MultisampleState, Samples, M_(samples)),
    NVN_ACCESSORS(MultisampleState, RasterSamples, M_(raster_samples)),
    NVN_ACCESSORS(MultisampleState, AlphaToCoverageEnable, M_(alpha_to_coverage)),
    NVN_ACCESSORS(MultisampleState, AlphaToCoverageDither, M_(alpha_to_coverage_dither)),
    NVN_ACCESSORS(MultisampleState, CoverageToColorEnable, M_(coverage_to_color)),
    NVN_ACCESSORS(MultisampleState, CoverageToColorOutput, M_(coverage_to_color_output)),
    NVN_ACCESSORS(MultisampleState, CoverageModulationMode, M_(coverage_modulation)),
    NVN_ROW(MultisampleState, SetSampleLocations, no_effect),
    NVN_ROW(MultisampleState, SetSampleLocationsEnable, no_effect),
    NVN_ROW(MultisampleState, SetSampleLocationsGridEnable, no_effect),
    NVN_ROW(MultisampleState, GetSampleLocationsEnable, return_zero),
    NVN_ROW(MultisampleState, GetSampleLocationsGridEnable, return_zero),
    NVN_ROW(MultisampleState, GetSampleLocationsGrid, no_effect),

    NVN_ROW(PolygonState, SetDefaults, (defaults<4, k_polygon_defaults>)),
    NVN_ACCESSORS(PolygonState, CullFace, P_(cull_face)),
    NVN_ACCESSORS(PolygonState, FrontFace, P_(front_face)),
    NVN_ACCESSORS(PolygonState, PolygonMode, P_(polygon_mode)),
    NVN_ACCESSORS(PolygonState, PolygonOffsetEnables, P_(offset_enables)),

    NVN_ROW(VertexAttribState, SetDefaults, (defaults<4, k_zero8>)),
    NVN_ROW(VertexAttribState, SetFormat, attrib_format_set),
    NVN_ROW(VertexAttribState, SetStreamIndex, attrib_stream_set),
    NVN_ROW(VertexAttribState, GetFormat, attrib_format_get),
    NVN_ROW(VertexAttribState, GetStreamIndex, attrib_stream_get),

    NVN_ROW(VertexStreamState, SetDefaults, (defaults<8, k_zero8>)),
    NVN_ACCESSORS(VertexStreamState, Stride, S_(stride)),
    NVN_ACCESSORS(VertexStreamState, Divisor, S_(divisor)),
};
