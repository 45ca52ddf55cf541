/* What a draw derives from the NVN state before it records anything: the
 * two stages' translation options, the pipeline key, and the dynamic state
 * values that the state filter records only when they change. */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

namespace {

constexpr uint32_t kDefaultStream = 16;

template <class T> T bytes_as(const uint8_t *b)
{
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

uint64_t env_hex(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 16) : 0;
}

}  // namespace

extern "C" {

// Works on the float's bit pattern. For 1.0f, x = 0x3f800000, exp 127 and man 0 give e = 15 and h
// = 15 << 10 = 0x3c00. The 13 dropped mantissa bits round to nearest even against 0x1000.
uint16_t vk_half_of(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t exp = (x >> 23) & 0xffu, man = x & 0x7fffffu;
    // Infinity stays infinity. Any NaN becomes a quiet half NaN (0x200 set), and its payload is
    // dropped.
    if (exp == 0xff) return (uint16_t)(sign | 0x7c00u | (man ? 0x200u : 0));
    const int e = (int)exp - 127 + 15;
    // Too large for a half goes straight to signed infinity, not to the largest finite half.
    if (e >= 31) return (uint16_t)(sign | 0x7c00u);
    // Subnormal result. The implicit bit is restored and shifted by 14 - e, so 2^-15 (e = 0) gives
    // 0x800000 >> 14 = 0x200. Below e = -10 even rounding cannot reach the smallest subnormal, so
    // the result is signed zero.
    if (e <= 0) {
        if (e < -10) return (uint16_t)sign;
        const uint32_t m = man | 0x800000u;
        const int shift = 14 - e;
        uint32_t h = m >> shift;
        const uint32_t rest = m & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rest > half || (rest == half && (h & 1))) h++;
        return (uint16_t)(sign | h);
    }
    uint32_t h = ((uint32_t)e << 10) | (man >> 13);
    const uint32_t rest = man & 0x1fffu;
    // Rounding 0x3bff's mantissa up, for example, carries into the exponent and gives 0x3c00. From
    // e = 30 the carry yields 0x7c00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) h++; // a carry into the exponent is right
    return (uint16_t)(sign | h);
}

// Rows are indexed by NVN mode 0..9. Modes 2 and 8 are undrawable, and 6, 7 and 9 draw expanded
// indices as triangle lists. Only the strip modes 3 and 5 allow restart. Modes 10 and up get the
// unsupported row, never an out-of-range read.
const vk_mode_row *vk_draw_mode(uint32_t mode)
{
    static const vk_mode_row kModes[] = {
        {1, VK_PRIMITIVE_TOPOLOGY_POINT_LIST, 0, 0, 0},     {1, VK_PRIMITIVE_TOPOLOGY_LINE_LIST, 1, 0, 0},
        {0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM, 0, 0, 0},       {1, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, 1, 1, 0},
        {1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 2, 0, 0},  {1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, 2, 1, 0},
        {1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 2, 0, 1},  {1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 2, 0, 1},
        {0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM, 0, 0, 0},       {1, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, 2, 0, 1},
    };
    static const vk_mode_row kUnsupported = {0, VK_PRIMITIVE_TOPOLOGY_MAX_ENUM, 0, 0, 0};
    return mode < sizeof kModes / sizeof kModes[0] ? &kModes[mode] : &kUnsupported;
}

// Both option blocks are zeroed first, so every field not set here reads 0. The alpha-test switch
// is read once per process.
void vk_draw_options(const exec_state *s, maxwell_options *vs, maxwell_options *fs)
{
    static const bool alpha_test = vkx::env_number("TAVO_ALPHA_TEST", 1) != 0;
    std::memset(vs, 0, sizeof *vs);
    std::memset(fs, 0, sizeof *fs);
    vs->glsl = fs->glsl = 1;
    vs->flip_y = fs->flip_y = nvn_window_origin() == 0;
    vs->depth_remap = nvn_depth_mode() == 0;
    // Clamped so a larger attribute count never indexes past the state's attribute array.
    const uint32_t attribs = s->vertex_attrib_count < EXEC_VERTEX_ATTRIBS ? s->vertex_attrib_count : EXEC_VERTEX_ATTRIBS;
    for (uint32_t i = 0; i < attribs; i++) vs->attr_types[i] = vk_vfmt_attr_class(nvn_vertex_attrib_format(s->vertex_attribs[i]));
    for (int i = 0; i < EXEC_COLOR_TARGETS; i++)
        if (s->color_targets[i]) fs->target_types[i] = vk_target_class(s->color_targets[i]->format);
    vs->uint_textures = vk_uint_texture_mask(0);
    fs->uint_textures = vk_uint_texture_mask(1);
    const nvn_color_state cs = bytes_as<nvn_color_state>(s->color_state);
    // Alpha test is set only for functions 1..7. Any other value leaves alpha_func 0, and the
    // reference is stored as a half.
    if (alpha_test && cs.alpha_test >= 1 && cs.alpha_test <= 7) {
        fs->alpha_func = cs.alpha_test;
        fs->alpha_ref = vk_half_of(s->alpha_ref);
    }
}

// Only bytes 56 onward are cleared. The first 56 bytes keep whatever the caller wrote there.
void vk_draw_key(const exec_state *s, const vk_program *p, uint32_t mode, vk_pipeline_key *k)
{
    std::memset(reinterpret_cast<uint8_t *>(k) + 56, 0, sizeof *k - 56);
    k->program = (uint64_t)(uintptr_t)p;
    const vk_pass_vars &pass = g_pass;
    for (int i = 0; i < 8; i++) k->color_formats[i] = (uint32_t)pass.color_formats[i];
    k->depth_format = (uint32_t)pass.depth_format;
    k->stencil_format = (uint32_t)pass.stencil_format;
    k->target_count = pass.att_count;
    k->samples = pass.samples;

    // Each attribute the vertex stage reads gets an entry. With no word, no format or an
    // out-of-range stream, it reads R32G32B32A32_SFLOAT from kDefaultStream with offset 0. Either
    // way its binding's bit goes into stream_mask.
    const uint32_t reads = p->vs ? p->vs->input_mask : 0;
    for (uint32_t i = 0; i < 32; i++) {
        if (!(reads >> i & 1)) continue;
        const uint32_t w = i < s->vertex_attrib_count && i < EXEC_VERTEX_ATTRIBS ? s->vertex_attribs[i] : 0;
        const uint32_t fmt = nvn_vertex_attrib_format(w), stream = nvn_vertex_attrib_stream(w);
        if (w && fmt && stream < EXEC_VERTEX_STREAMS) {
            k->attr_formats[i] = (uint32_t)vk_vfmt_resolve(fmt);
            k->attr_offsets[i] = nvn_vertex_attrib_offset(w);
            k->attr_bindings[i] = stream;
        } else {
            k->attr_formats[i] = VK_FORMAT_R32G32B32A32_SFLOAT;
            k->attr_bindings[i] = kDefaultStream;
        }
        k->stream_mask |= 1u << k->attr_bindings[i];
    }
    k->attr_mask = reads;
    // Strides and divisors are filled only for used streams the state has. A zero stride forces
    // divisor 0. A divisor above 1 drops to 1 when g_vk.vertex_attribute_divisor is zero.
    for (uint32_t st = 0; st < EXEC_VERTEX_STREAMS; st++) {
        if (!(k->stream_mask >> st & 1) || st >= s->vertex_stream_count) continue;
        const nvn_vertex_stream_state vs = bytes_as<nvn_vertex_stream_state>(s->vertex_streams[st]);
        k->stream_strides[st] = vs.stride;
        uint32_t div = vs.stride ? vs.divisor : 0;
        if (div > 1 && !g_vk.vertex_attribute_divisor) div = 1;
        k->stream_divisors[st] = div;
    }

    const nvn_color_state cs = bytes_as<nvn_color_state>(s->color_state);
    const uint32_t outputs = p->fs ? p->fs->output_mask : 0;
    const int colors = s->color_count < 8 ? s->color_count : 8;
    // Blend state (8 bytes) is copied only for enabled, non-integer targets that the pass has a
    // format for. The write mask keeps target i's nibble only when the fragment stage writes some
    // component of output i. For example, output_mask 0xf0 keeps target 1's channels and masks
    // target 0 to 0.
    for (int i = 0; i < colors; i++) {
        if (!s->color_targets[i] || !pass.color_formats[i]) continue;
        if ((cs.blend_enable >> i & 1) && !vk_nvn_format_is_integer(s->color_targets[i]->format)) {
            std::memcpy(k->blend[i], s->blend_states[i], 8);
            k->blend_mask |= (uint8_t)(1u << i);
        }
        k->write_masks[i] = (outputs >> (4 * i) & 0xf) ? (s->channel_mask >> (4 * i) & 0xf) : 0;
    }
    k->alpha_to_coverage = bytes_as<nvn_multisample_state>(s->multisample_state).alpha_to_coverage ? 1 : 0;
    k->topology_class = vk_draw_mode(mode)->topology_class;
    // Only polygon mode 1 clears fill. Mode 0 (point) stays fill, as the audit reports.
    k->fill = bytes_as<nvn_polygon_state>(s->polygon_state).polygon_mode != 1;
    // Stored as the NVN value plus one, so 0 means off. Value 3, values of 16 and above, and a
    // device without logic-op support all leave it off.
    k->logic_op = (cs.logic_op != 3 && cs.logic_op < 16 && g_vk.logic_op) ? (uint8_t)(cs.logic_op + 1) : 0;
}

// Logs NVN state that the pipeline key does not carry. Advanced blend is reported only for targets
// the key actually blends.
void vk_draw_key_audits(const exec_state *s, const vk_pipeline_key *k, uint64_t fs_code)
{
    const unsigned long long fs = (unsigned long long)fs_code;
    for (uint32_t i = 0; i < 8; i++) {
        const uint8_t mode = bytes_as<nvn_blend_state>(s->blend_states[i]).advanced_mode;
        if ((k->blend_mask >> i & 1) && mode) vk_audit("advanced blend mode %u on target %u ignored (fs %llx)", mode, i, fs);
    }
    const nvn_multisample_state ms = bytes_as<nvn_multisample_state>(s->multisample_state);
    if (ms.raster_samples >= 2) vk_audit("multisample raster samples %u ignored (fs %llx)", ms.raster_samples, fs);
    if (ms.coverage_to_color) vk_audit("coverage to color ignored (fs %llx)", fs);
    if (ms.coverage_modulation) vk_audit("coverage modulation %u ignored (fs %llx)", ms.coverage_modulation, fs);
    const nvn_polygon_state ps = bytes_as<nvn_polygon_state>(s->polygon_state);
    if (ps.polygon_mode == 0) vk_audit("polygon mode POINT drawn as fill (fs %llx)", fs);
    if (ps.offset_enables & 3) vk_audit("polygon offset for point/line modes %#x ignored", ps.offset_enables);
}

// The overrides are read once per process. The values are zeroed first, so stencil faces stay zero
// while stencil is off.
void vk_draw_dynamic(const exec_state *s, const vk_dyn_inputs *in, vk_dyn_values *v)
{
    static const bool no_depth = env_present("TOLVENAR_NO_DEPTH_TEST");
    static const bool equal_tol = env_present("TOLVENAR_VK_EQUAL_TOL");
    static const uint64_t no_stencil_fs = env_hex("TAVO_NO_STENCIL_FS");
    static const bool cull3_none = env_present("TOLVENAR_CULL3_NONE");
    static const bool flip_winding = env_present("TOLVENAR_VK_FLIP_WINDING");
    static const bool no_bias = env_present("TOLVENAR_NO_DEPTH_BIAS");
    const nvn_depth_stencil_state ds = bytes_as<nvn_depth_stencil_state>(s->depth_stencil_state);
    const nvn_polygon_state ps = bytes_as<nvn_polygon_state>(s->polygon_state);
    std::memset(v, 0, sizeof *v);

    v->depth_test = ds.depth_test && in->has_depth && !no_depth;
    v->depth_write = v->depth_test && ds.depth_write;
    // NVN depth functions 1..7 map to VkCompareOp value minus one. 0, 8 and up, or no depth test
    // give ALWAYS.
    v->depth_compare = (!v->depth_test || ds.depth_func == 0 || ds.depth_func >= 8) ? VK_COMPARE_OP_ALWAYS
                                                                                   : (VkCompareOp)(ds.depth_func - 1);
    const bool equal = equal_tol && v->depth_compare == VK_COMPARE_OP_EQUAL;
    // With the equal tolerance on, EQUAL becomes LESS_OR_EQUAL. It is paired below with a forced
    // depth bias whose constant factor is lowered by 8.
    if (equal) v->depth_compare = VK_COMPARE_OP_LESS_OR_EQUAL;

    // A TAVO_NO_STENCIL_FS of 0 (unset or unparsable) never matches, since the comparison needs a
    // non-zero value.
    v->stencil_test = ds.stencil_test && in->has_stencil && !(no_stencil_fs && in->fs_code == no_stencil_fs);
    if (v->stencil_test) {
        const uint32_t ops = nvn_stencil_ops(&ds);
        for (int face = 0; face < 2; face++) {
            // Each face has 12 bits: fail, depth-fail and pass nibbles from low to high. NVN ops
            // 2..8 become VkStencilOp value minus one (NVN 3 gives 2), and anything else gives
            // KEEP.
            const uint32_t group = ops >> (12 * face);
            const auto op = [](uint32_t nvn) {
                return nvn >= 2 && nvn <= 8 ? (VkStencilOp)(nvn - 1) : VK_STENCIL_OP_KEEP;
            };
            vk_stencil_face &f = v->stencil[face];
            f.fail = op(group & 0xf);
            f.depth_fail = op(group >> 4 & 0xf);
            f.pass = op(group >> 8 & 0xf);
            // One nibble per face, front in the low nibble. It maps like the depth function, with
            // 0 or 8..15 giving ALWAYS.
            const uint32_t fn = ds.stencil_funcs >> (4 * face) & 0xf;
            f.compare = fn >= 1 && fn <= 7 ? (VkCompareOp)(fn - 1) : VK_COMPARE_OP_ALWAYS;
            f.compare_mask = s->stencil_values[EXEC_STENCIL_VALUE_MASK][face];
            f.write_mask = s->stencil_values[EXEC_STENCIL_WRITE_MASK][face];
            f.reference = s->stencil_values[EXEC_STENCIL_REF][face];
        }
    }
    std::memcpy(v->blend_constants, s->blend_color, sizeof v->blend_constants);
    v->cull = VK_CULL_MODE_NONE;
    // NVN values 1 and 2 are used directly as VkCullModeFlags bits. 3 becomes front-and-back
    // unless TOLVENAR_CULL3_NONE is set.
    if (ps.cull_face == 1 || ps.cull_face == 2) v->cull = ps.cull_face;
    if (ps.cull_face == 3 && !cull3_none) v->cull = VK_CULL_MODE_FRONT_AND_BACK;
    // Flipping y reverses apparent winding. Front face 1 is therefore clockwise only when flip_y
    // is set, and any other value is clockwise only when it is not.
    bool clockwise = (ps.front_face == 1) == (in->flip_y != 0);
    if (flip_winding) clockwise = !clockwise;
    v->front_face = clockwise ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    const vk_mode_row *m = vk_draw_mode(in->mode);
    v->topology = m->topology;
    // Restart is on only for strip modes and only when the state asks for it.
    v->restart = m->restart_ok && s->primitive_restart;
    v->bias_enable = ((ps.offset_enables & 4) && !no_bias) || equal;
    // polygon_offset is stored as slope, constant, clamp, while bias wants constant, clamp, slope.
    // With the equal tolerance and a constant of 0, bias[0] becomes -8.
    v->bias[0] = s->polygon_offset[1] - (equal ? 8.0f : 0.0f);
    v->bias[1] = s->polygon_offset[2];
    v->bias[2] = s->polygon_offset[0];
}

}  // extern "C"
