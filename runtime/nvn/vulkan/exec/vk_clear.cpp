/* Clears: every clear happens inside the render pass as a clear of
 * attachments limited to scissor 0; where Vulkan's attachment clear cannot
 * express the request (a partial colour mask, a stencil clear with a partial
 * write mask) a full-screen triangle with a cached clear pipeline does it.
 * CLEAR_TEXTURE makes the texture the only target for the clear and puts the
 * bound targets back afterwards. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_clear.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// In a clear's index this bit marks a depth/stencil clear; otherwise the index names a colour
// attachment.
constexpr uint32_t kDepthStencil = 0x80000000u;
constexpr uint32_t kStencilOnly = 49; /* the NVN stencil format */
// Must stay a power of two, since slot indices are formed with & (kCacheSlots - 1).
constexpr int kCacheSlots = 256;

struct cache_slot {
    uint64_t key;
    VkPipeline pipeline;
    uint8_t used;
};
// Open addressing with linear probing. Slots are never freed, so cached pipelines live for the
// whole run.
cache_slot g_cache[kCacheSlots];

// Pipelines made while every slot was taken.
uint32_t g_overflow_builds;

// Made on first use by vk_clear_pipeline_layout and kept from then on.
VkPipelineLayout g_layout;

uint64_t fnv(uint64_t h, const void *data, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // FNV-1a: each byte is XORed in, then multiplied by the 64-bit FNV prime; pipeline_key seeds
    // it with the FNV offset basis.
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// type 1 selects a signed-integer fragment shader, 2 an unsigned one, anything else float. Only
// the low 4 bits of mask are used.
struct clear_args {
    uint32_t index;
    uint32_t type;
    const uint8_t *color; /* 16 bytes */
    uint32_t mask;
    uint8_t depth;
    float depth_value;
    uint8_t stencil;
    uint32_t stencil_value;
    uint32_t stencil_mask;
};

// The key covers what build_pipeline depends on: clear kind, index, type, mask, the depth and
// stencil flags, and the pass's formats and sample count. Clear values stay out of it, since they
// travel as push constants and dynamic state.
uint64_t pipeline_key(const clear_args &a)
{
    const vk_pass_vars &p = g_pass;
    const uint8_t ds = (a.index & kDepthStencil) ? 1 : 0;
    uint64_t h = 0xcbf29ce484222325ull;
    h = fnv(h, &a.index, 4);
    h = fnv(h, &ds, 1);
    h = fnv(h, &a.type, 4);
    h = fnv(h, &a.mask, 4);
    h = fnv(h, &a.depth, 1);
    h = fnv(h, &a.stencil, 1);
    h = fnv(h, &p.att_count, 4);
    h = fnv(h, &p.depth_format, 4);
    h = fnv(h, &p.stencil_format, 4);
    h = fnv(h, &p.samples, 4);
    // att_count formats of 4 bytes each, so passes differing only in attachment count get
    // different keys.
    h = fnv(h, p.color_formats, 4 * p.att_count);
    return h;
}

VkPipeline build_pipeline(const clear_args &a)
{
    const vk_pass_vars &p = g_pass;
    const bool ds = (a.index & kDepthStencil) != 0;
    char frag[32];
    // Depth/stencil clears use "clear.frag.none". Colour clears use one shader per type and index:
    // type 2, index 1 gives "clear.frag.u1".
    if (ds)
        std::snprintf(frag, sizeof frag, "clear.frag.none");
    else
        std::snprintf(frag, sizeof frag, "clear.frag.%c%u", a.type == 1 ? 'i' : a.type == 2 ? 'u' : 'f', a.index);
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vk_builtin_shader("clear.vert");
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = vk_builtin_shader(frag);
    stages[1].pName = "main";
    // No vertex buffers are described; clear_draw draws 3 vertices with none bound.
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = (VkSampleCountFlagBits)(p.samples ? p.samples : 1);
    // Depth and stencil state is left zero here. clear_draw sets test enables, writes, op, masks
    // and reference on the command buffer.
    VkPipelineDepthStencilStateCreateInfo dss{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState att[EXEC_COLOR_TARGETS]{};
    // Only the cleared attachment is written, through the request's mask; a depth/stencil clear
    // writes no colour at all.
    for (uint32_t i = 0; i < p.att_count; i++) att[i].colorWriteMask = (!ds && i == a.index) ? (a.mask & 15) : 0;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = p.att_count;
    cb.pAttachments = att;
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = sizeof VK_PIPELINE_DYNAMIC / sizeof VK_PIPELINE_DYNAMIC[0];
    // The draw pipelines' dynamic states, so a clear leaves the pass's dynamic
    // state as the draws expect it.
    dy.pDynamicStates = VK_PIPELINE_DYNAMIC;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = p.att_count;
    ri.pColorAttachmentFormats = p.color_formats;
    ri.depthAttachmentFormat = p.depth_format;
    ri.stencilAttachmentFormat = p.stencil_format;
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    if (g_vk.attachment_feedback_loop) ci.flags = VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &dss;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = vk_clear_pipeline_layout();
    VkPipeline pipe = VK_NULL_HANDLE;
    const char *const names[2] = {"clear.vert", frag};
    // A failed build logs and returns null. clear_pipeline stores that null in the slot, so later
    // clears with the same key are skipped without another build.
    if (vk_builtin_pipeline(&ci, names, &pipe) != VK_SUCCESS) {
        std::fprintf(stderr, "[vk] clear pipeline failed\n");
        return VK_NULL_HANDLE;
    }
    return pipe;
}

/* The cached pipeline of the key; a pipeline made while every slot is taken
 * serves this clear only and goes once its submission has completed. */
VkPipeline clear_pipeline(const clear_args &a)
{
    const uint64_t key = pipeline_key(a);
    // The key's low 8 bits pick the first slot; probing wraps around and checks at most all 256
    // slots.
    const uint32_t start = key & (kCacheSlots - 1);
    for (int i = 0; i < kCacheSlots; i++) {
        cache_slot &s = g_cache[(start + i) & (kCacheSlots - 1)];
        if (s.used && s.key == key) return s.pipeline;
        if (!s.used) {
            s.used = 1;
            s.key = key;
            s.pipeline = build_pipeline(a);
            return s.pipeline;
        }
    }
    // With every slot taken, the pipeline is built for this clear alone and handed to
    // vk_defer_pipeline.
    VkPipeline pipe = build_pipeline(a);
    if (pipe) {
        vk_defer_pipeline(pipe);
        g_overflow_builds++;
    }
    return pipe;
}

void clear_draw(const clear_args &a, const VkRect2D &rect, bool depth, bool stencil)
{
    VkPipeline pipe = clear_pipeline(a);
    if (!pipe) return;
    VkCommandBuffer cb = vk_cmd();
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    // The clear binds its own pipeline and dynamic state, so the recorded bound state is cleared
    // and the next draw rebinds its own.
    vk_bound_state_clear();
    vk_dynamic_state_reset(cb);
    if (depth) {
        q_vkCmdSetDepthTestEnable(cb, VK_TRUE);
        q_vkCmdSetDepthWriteEnable(cb, VK_TRUE);
    }
    if (stencil) {
        q_vkCmdSetStencilTestEnable(cb, VK_TRUE);
        // Every fragment passes and replaces, and the write mask limits the change to the masked
        // bits. Mask 0x0f with value 0x35 sets only the low four bits, to 5.
        q_vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE,
                            VK_STENCIL_OP_REPLACE, VK_COMPARE_OP_ALWAYS);
        q_vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, a.stencil_mask);
        q_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, a.stencil_value);
    }
    uint32_t w = 0, h = 0;
    vk_pass_target_size(&w, &h);
    // The viewport spans the target, with the pass size standing in when the target size is
    // unknown; the scissor rectangle limits what is cleared.
    if (!w || !h) {
        w = g_pass.width;
        h = g_pass.height;
    }
    const VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
    q_vkCmdSetViewport(cb, 0, 1, &vp);
    q_vkCmdSetScissor(cb, 0, 1, &rect);
    // 32 bytes, matching the layout's push range: colour in bytes 0..15, depth as a float at byte
    // 16, zeros after.
    uint8_t push[32]{};
    std::memcpy(push, a.color, 16);
    std::memcpy(push + 16, &a.depth_value, 4);
    q_vkCmdPushConstants(cb, vk_clear_pipeline_layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         32, push);
    q_vkCmdDraw(cb, 3, 1, 0, 0);
}

/* A depth clear value Vulkan accepts: [0, 1], NaN read as 0. */
float unit_depth(float d) { return d > 0.0f ? (d < 1.0f ? d : 1.0f) : 0.0f; }

void clear_attachments(const VkClearAttachment &ca, const VkRect2D &rect)
{
    // One rectangle, starting at layer 0, covering one layer.
    VkClearRect cr{rect, 0, 1};
    q_vkCmdClearAttachments(vk_cmd(), 1, &ca, 1, &cr);
}

void run_clear(const clear_args &a)
{
    // The pass is begun first, so the clear is recorded inside it.
    vk_pass_begin();
    vk_pass_vars &p = g_pass;
    // The pass scale is copied into scale_copy and the offset zeroed before the scissor rectangle
    // is read.
    p.scale_copy[0] = p.scale[0];
    p.scale_copy[1] = p.scale[1];
    p.offset[0] = p.offset[1] = 0.0f;
    const VkRect2D rect = vk_scissor_rect();
    // An empty scissor clears nothing.
    if (!rect.extent.width || !rect.extent.height) return;
    if (!(a.index & kDepthStencil)) {
        // An index past the pass's attachments, or one naming an attachment with no format, is
        // ignored.
        if (a.index >= p.att_count || !p.color_formats[a.index]) return;
        // Attachment clears write all four channels, so any partial colour mask goes through the
        // draw.
        if ((a.mask & 15) != 15) return clear_draw(a, rect, false, false);
        VkClearAttachment ca{};
        ca.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        ca.colorAttachment = a.index;
        std::memcpy(&ca.clearValue.color, a.color, 16);
        return clear_attachments(ca, rect);
    }
    // Each aspect is cleared only when it is requested and the pass has that format.
    const bool depth = a.depth && p.depth_format;
    const bool stencil = a.stencil && p.stencil_format;
    // A stencil write mask short of 0xff, such as 0x0f, needs the draw, which then also clears
    // depth when requested.
    if (stencil && (a.stencil_mask & 0xff) != 0xff) return clear_draw(a, rect, depth, true);
    VkClearAttachment ca{};
    ca.aspectMask = (depth ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | (stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    if (!ca.aspectMask) return;
    // unit_depth turns a NaN depth value into 0 and clamps the others.
    ca.clearValue.depthStencil = {unit_depth(a.depth_value), a.stencil_value};
    clear_attachments(ca, rect);
}

void trace_sc(char *out, size_t n)
{
    const int32_t *s = g_exec.scissors[0];
    std::snprintf(out, n, "%d %d %d %d", s[0], s[1], s[2], s[3]);
}

nvn_texture_view depth_view()
{
    nvn_texture_view v{};
    std::memcpy(&v, g_exec.depth_view, EXEC_VIEW_BYTES);
    return v;
}

/* Whether a depth clear reaches the whole target: scissor 0 covers it,
 * level 0 and layer 0, no smaller colour target limiting the area. */
bool whole_target(const nvn_texture *t)
{
    const int32_t *s = g_exec.scissors[0];
    const nvn_texture_view v = depth_view();
    // The scissor is x, y, width, height, summed in 64 bits so large widths cannot overflow. The
    // default (0, 0, 16384, 16384) covers a 1280 x 720 target.
    bool whole = s[0] <= 0 && s[1] <= 0 && (int64_t)s[0] + s[2] >= (int64_t)t->width &&
                 (int64_t)s[1] + s[3] >= (int64_t)t->height;
    // A depth view starting past level 0 or layer 0 does not reach the whole target.
    if (g_exec.depth_view_set && (v.set_mask & NVN_VIEW_SET_LEVELS) && v.base_level != 0) whole = false;
    if (g_exec.depth_view_set && (v.set_mask & NVN_VIEW_SET_LAYERS) && v.base_layer != 0) whole = false;
    for (int i = 0; i < g_exec.color_count; i++) {
        const nvn_texture *c = g_exec.color_targets[i];
        if (c && (c->width < t->width || c->height < t->height)) whole = false;
    }
    return whole;
}

/* Aspects a depth clear overwrites completely. */
uint32_t covered_aspects(const nvn_command_record *r, nvn_texture *t)
{
    if (!whole_target(t)) return 0;
    const bool has_stencil = renderer_format_has_stencil(t->format) != 0;
    uint32_t covered = 0;
    // x[0] is the depth flag and x[2] the stencil write mask. A depth-stencil format cleared with
    // mask 0x0f counts as depth only, so a live alias still gets its stencil copied late.
    if (r->x[0]) covered |= VK_IMAGE_ASPECT_DEPTH_BIT;
    // A format without stencil has its stencil aspect count as covered.
    if (!has_stencil || (r->x[2] & 0xff) == 0xff) covered |= VK_IMAGE_ASPECT_STENCIL_BIT;
    return covered;
}

/* Colour component i of a clear as a float: its bits for a float clear,
 * its integer converted for a signed (1) or unsigned (2) one. */
float component(const uint8_t *colour, int i, uint64_t kind, uint32_t *bits)
{
    std::memcpy(bits, colour + 4 * i, 4);
    // kind 1 reads the bits as signed and kind 2 as unsigned; in every case bits receives the raw
    // 32 bits.
    if (kind == 1) return (float)(int32_t)*bits;
    if (kind == 2) return (float)*bits;
    float f;
    std::memcpy(&f, bits, 4);
    return f;
}

/* A depth, stencil or depth-stencil texture takes CLEAR_TEXTURE as the
 * depth target: its channels in order (depth, then stencil; stencil alone
 * for a stencil format) each take the colour component and mask bit of
 * their position. Depth reads the component as a float (ClearTexture) or
 * converts its integer (ClearTexturei/ui), clamped to [0, 1]; stencil takes
 * the integer's low 8 bits, or the float rounded into 0..255. */
void clear_depth_texture(const nvn_texture *t, uint64_t kind, const uint8_t *colour, uint32_t mask)
{
    const bool has_depth = t->format != kStencilOnly;
    const bool has_stencil = renderer_format_has_stencil(t->format) != 0;
    // The stencil component sits at position 1 after depth, or at 0 for the stencil-only format.
    const int stencil_at = has_depth ? 1 : 0;
    uint32_t bits;
    const float d = component(colour, 0, kind, &bits);
    // Integer kinds are converted first, so an unsigned 5 becomes depth 1.0 after clamping.
    const float depth = unit_depth(d);
    const float s = component(colour, stencil_at, kind, &bits);
    // Integer clears keep the low 8 bits, so 300 gives 44. Float clears clamp and round: 300.0
    // gives 255, 0.6 gives 1, and negative or NaN values give 0.
    const uint32_t stencil = kind == 1 || kind == 2 ? (bits & 0xff)
                             : s > 0.0f             ? (uint32_t)std::lround(s < 255.0f ? s : 255.0f)
                                                    : 0;
    uint32_t depth_bits;
    std::memcpy(&depth_bits, &depth, 4);
    // Passing the full stencil mask 0xff keeps vk_clear on the attachment-clear path; each aspect
    // also needs its own bit set in mask.
    vk_clear(kDepthStencil, 0, nullptr, 0, has_depth && (mask & 1), depth_bits, has_stencil && (mask >> stencil_at & 1),
             stencil, 0xff);
}

}  // namespace

extern "C" {

VkPipelineLayout vk_clear_pipeline_layout(void)
{
    if (g_layout) return g_layout;
    // One 32-byte range for both stages, matching clear_draw's push. A failed creation is fatal.
    VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &pc;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VkResult res = vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l);
    if (res != VK_SUCCESS) vk_fatal_call("vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l)", res, __FILE__, __LINE__);
    g_layout = l;
    return g_layout;
}

void vk_clear_cache_counts(uint32_t *used, uint32_t *overflow_builds)
{
    uint32_t n = 0;
    for (const cache_slot &s : g_cache) n += s.used;
    *used = n;
    *overflow_builds = g_overflow_builds;
}

void vk_clear(uint32_t index, uint32_t type, const void *color, uint32_t mask, uint8_t depth, uint32_t depth_bits,
              uint8_t stencil, uint32_t stencil_value, uint32_t stencil_mask)
{
    static const uint8_t zero[16] = {};
    clear_args a{};
    a.index = index;
    a.type = type;
    // A null colour clears with 16 zero bytes.
    a.color = color ? static_cast<const uint8_t *>(color) : zero;
    a.mask = mask;
    a.depth = depth;
    // The depth value arrives as raw bits and is reinterpreted as a float.
    std::memcpy(&a.depth_value, &depth_bits, 4);
    a.stencil = stencil;
    a.stencil_value = stencil_value;
    a.stencil_mask = stencil_mask;
    run_clear(a);
}

void vk_exec_clear_color(const nvn_command_record *r)
{
    static const bool log = std::getenv("TOLVENAR_LOG_CLEARS") != nullptr;
    const uint64_t index = r->x[0];
    // x[0] names the colour target. An index at or beyond color_count leaves t null, so nothing is
    // cleared.
    nvn_texture *t = index < (uint64_t)g_exec.color_count ? g_exec.color_targets[index] : nullptr;
    char sc[64];
    trace_sc(sc, sizeof sc);
    if (log && t) {
        const vk_tex_backend *b = t->backend;
        std::fprintf(stderr, "[cclear] frame %llu idx %d %ux%u f%#x mask %#x @%llx obj %p img %p sc %s\n",
                     (unsigned long long)vk_frame_counter(), (int)index, t->width, t->height, t->format,
                     (unsigned)r->x[2], (unsigned long long)t->address, (void *)t,
                     b ? (void *)b->image : nullptr, sc);
    }
    if (vk_copy_trace_on())
        std::fprintf(stderr, "[ct] clear-color %p mask %#x sc %s\n", (void *)t, (unsigned)r->x[2], sc);
    if (!t) return;
    // Settled as a write covering no aspect, so every alias involving the target is resolved by
    // copying before the clear.
    vk_alias_resolve(t, 0, "clear");
    // x[5] is the clear type and x[2] the colour mask; the colour is in the record's payload.
    vk_clear((uint32_t)index, (uint32_t)r->x[5], vkx::payload(r), (uint32_t)r->x[2], 0, 0, 0, 0, 0);
}

void vk_exec_clear_depth_stencil(const nvn_command_record *r)
{
    nvn_texture *t = g_exec.depth_target;
    const bool trace = vk_copy_trace_on() != 0;
    if (trace) {
        char sc[64];
        trace_sc(sc, sizeof sc);
        std::fprintf(stderr, "[ct] clear-depth %p d%d s%d sc %s\n", (void *)t, (int)r->x[0], (int)r->x[2], sc);
    }
    if (!t) return;
    // Coverage is worked out only while aliases are live.
    if (vk_alias_count()) {
        const uint32_t covered = covered_aspects(r, t);
        if (trace)
            std::fprintf(stderr,
                         "[ct] alias clear %p full %#x (whole %d, x0 %llu x1 %#llx x2 %#llx, dview %d/%#x, ncolor %d)\n",
                         (void *)t, covered, whole_target(t) ? 1 : 0, (unsigned long long)r->x[0],
                         (unsigned long long)r->x[1], (unsigned long long)r->x[2], g_exec.depth_view_set,
                         depth_view().set_mask, g_exec.color_count);
        vk_alias_resolve(t, covered, "clear");
    }
    uint32_t depth_bits;
    // The depth clear value is the raw bits of r->s[0]; x[1] is the stencil value and x[2] the
    // stencil mask.
    std::memcpy(&depth_bits, &r->s[0], 4);
    // Stencil is cleared only with a nonzero mask, on a format that has stencil.
    const uint8_t stencil = r->x[2] != 0 && renderer_format_has_stencil(t->format);
    vk_clear(kDepthStencil, 0, nullptr, 0, r->x[0] != 0, depth_bits, stencil, (uint32_t)r->x[1],
             (uint32_t)r->x[2]);
}

void vk_exec_clear_texture(const nvn_command_record *r)
{
    nvn_texture_block blk;
    // The payload starts with the texture block, and the clear colour follows it.
    std::memcpy(&blk, vkx::payload(r), sizeof blk);
    nvn_texture *t = reinterpret_cast<nvn_texture *>(blk.texture);
    if (g_debug_frame == 1)
        std::fprintf(stderr, "[clear-tex] (pass %d) %llx %ux%u f%#x view %d region %d %d %d %d mask %#x\n",
                     vk_pass_frame_passes(), (unsigned long long)blk.texture, t->width, t->height, t->format,
                     blk.has_view, blk.region[0], blk.region[1], blk.region[3], blk.region[4], (unsigned)r->x[4]);
    // Settled as a write covering nothing, so aliases involving t get full copies first.
    vk_alias_resolve(t, 0, "clear");
    uint8_t saved_rt[EXEC_RT_END - EXEC_RT_BEGIN];
    uint8_t *state = reinterpret_cast<uint8_t *>(&g_exec);
    // The render-target part of g_exec and scissor 0 are saved, the open pass finished, and the
    // target state zeroed so that t becomes the only target.
    std::memcpy(saved_rt, state + EXEC_RT_BEGIN, sizeof saved_rt);
    int32_t saved_scissor[4];
    std::memcpy(saved_scissor, g_exec.scissors[0], sizeof saved_scissor);
    vk_pass_finish(7950);
    std::memset(state + EXEC_RT_BEGIN, 0, sizeof saved_rt);
    // A depth or stencil format cannot be a colour attachment.
    const bool depth_texture = renderer_format_is_depth(t->format) != 0;
    // Depth textures go in as the depth target, with the block's view when it has one; other
    // textures go in as colour target 0.
    if (depth_texture) {
        g_exec.depth_target = t;
        if (blk.has_view) {
            std::memcpy(g_exec.depth_view, blk.view, EXEC_VIEW_BYTES);
            g_exec.depth_view_set = 1;
        }
    } else {
        g_exec.color_targets[0] = t;
        g_exec.color_count = 1;
        if (blk.has_view) {
            std::memcpy(g_exec.color_views[0], blk.view, EXEC_VIEW_BYTES);
            g_exec.color_view_set[0] = 1;
        }
    }
    g_exec.pass_restart = 1;
    const int32_t *rg = blk.region;
    const int32_t full[4] = {0, 0, 16384, 16384};
    const int32_t region[4] = {rg[0], rg[1], rg[3], rg[4]};
    // Region elements 0, 1, 3 and 4 give x, y, width and height, so a region with x 8, y 4, width
    // 64, height 32 gives scissor (8, 4, 64, 32). A width or height below 1 means the whole
    // texture, as a 16384-square scissor.
    std::memcpy(g_exec.scissors[0], (rg[3] < 1 || rg[4] < 1) ? full : region, sizeof region);
    // A zero mask means all four channels.
    const uint32_t mask = r->x[4] ? (uint32_t)r->x[4] : 15;
    if (depth_texture)
        clear_depth_texture(t, r->x[6], vkx::payload(r) + sizeof blk, mask);
    else
        vk_clear(0, (uint32_t)r->x[6], vkx::payload(r) + sizeof blk, mask, 0, 0, 0, 0, 0);
    // The pass is finished again so the clear is recorded against the temporary targets. Then the
    // saved targets and scissor come back, and the next draw restarts the pass.
    vk_pass_finish(7960);
    std::memcpy(state + EXEC_RT_BEGIN, saved_rt, sizeof saved_rt);
    std::memcpy(g_exec.scissors[0], saved_scissor, sizeof saved_scissor);
    g_exec.pass_restart = 1;
}

}  // extern "C"
