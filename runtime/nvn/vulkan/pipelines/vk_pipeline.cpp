/* Pipeline keys: canonical form and hash, the fixed-function state a key
 * describes, whole-pipeline creation through the driver-crash guard, the
 * NVN blend conversions and the pipeline table. */
#include <SDL3/SDL_timer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"

// Turns a pipeline key into Vulkan pipeline state and a created pipeline, and keeps the table of
// pipelines by key hash. vk_pipeline_canon first clears blend state that cannot affect output, and
// then vk_pipeline_hash reads the key's bytes. vk_pipeline_find probes the table with that hash
// and makes an entry when the slot is empty. vk_pipeline_state_fill builds create structures that
// point into the key and into the state itself. vk_pipeline_create_guarded creates the pipeline
// through plat_try_call, counting and printing any crash that call reports. When
// g_vk_create_pipelines is set, it replaces vkCreateGraphicsPipelines.
PFN_vkCreateGraphicsPipelines g_vk_create_pipelines = nullptr;
// Pipelines are keyed by their 64-bit hash, and a slot key of 0 marks an empty slot, which is why
// the hash is never 0.
vk_table g_pipeline_table = {"pipeline", nullptr, 0, 0};
vk_pipeline_totals g_pipeline_totals;

// Everything in this list is set at draw time, so the key carries none of it. The 17 must match
// the count and the copy in vk_pipeline_state_fill and the size of its dynamic array.
const VkDynamicState VK_PIPELINE_DYNAMIC[17] = {
    VK_DYNAMIC_STATE_VIEWPORT,
    VK_DYNAMIC_STATE_SCISSOR,
    VK_DYNAMIC_STATE_DEPTH_BIAS,
    VK_DYNAMIC_STATE_BLEND_CONSTANTS,
    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
    VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
    VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    VK_DYNAMIC_STATE_CULL_MODE,
    VK_DYNAMIC_STATE_FRONT_FACE,
    VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
    VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
    VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
    VK_DYNAMIC_STATE_STENCIL_OP,
    VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
    VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
};

namespace {

// Multiplier of the hash's mixing step.
constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
// Only the first 40 crashes print a line, though every one is counted.
constexpr int CRASH_LINES = 40;
// Bits of a Vulkan color write mask: 8 is alpha, and 7 covers red, green and blue.
constexpr uint8_t ALPHA_BIT = 8, COLOR_BITS = 7;
/* NVN numbering of blend factors and equations. */
constexpr uint8_t NVN_ZERO = 1, NVN_ONE = 2, NVN_ADD = 1;

std::mutex g_unknown_lock;
// Unknown blend factors seen so far, so that each one prints once.
std::set<uint32_t> g_unknown_factors;

// NVN equation 1 and any unknown value map to add.
VkBlendOp blend_op(uint8_t nvn)
{
    switch (nvn) {
    case 2: return VK_BLEND_OP_SUBTRACT;
    case 3: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case 4: return VK_BLEND_OP_MIN;
    case 5: return VK_BLEND_OP_MAX;
    default: return VK_BLEND_OP_ADD;
    }
}

// Only the class is kept, since the exact topology is dynamic: 0 is points, 1 is lines and
// anything else is triangles.
VkPrimitiveTopology topology(uint8_t cls)
{
    return cls == 0 ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                    : cls == 1 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Keys carry the program as an integer; null means no program.
const vk_program *program_of(const vk_pipeline_key *k)
{
    return reinterpret_cast<const vk_program *>((uintptr_t)k->program);
}

struct create_call {
    const VkGraphicsPipelineCreateInfo *ci;
    VkPipeline *out;
    VkResult result;
};

// Runs inside plat_try_call. The result is written only if the call returns, so a crash leaves the
// preset failure code.
void create_in_guard(void *arg)
{
    create_call *c = static_cast<create_call *>(arg);
    PFN_vkCreateGraphicsPipelines fn = g_vk_create_pipelines ? g_vk_create_pipelines : vkCreateGraphicsPipelines;
    c->result = fn(g_vk.dev, g_vk.pcache, 1, c->ci, nullptr, c->out);
}

// Builds the whole report in one 4096-byte line. put appends only while there is room, and because
// snprintf returns the full length it wanted, the first append that does not fit moves at past the
// end and the rest are skipped.
void print_crash(uint64_t n, const vk_pipeline_key *k)
{
    const vk_program *p = program_of(k);
    char line[4096];
    size_t at = (size_t)std::snprintf(line, sizeof line,
                                      "[vk] DRIVER CRASH #%d (divide by zero) in a pipeline: vs %llx fs %llx gs %d | "
                                      "ncolor %u color",
                                      (int)n, (unsigned long long)(p ? p->vs_code : 0),
                                      (unsigned long long)(p ? p->fs_code : 0), p && p->gs_module ? 1 : 0,
                                      k->target_count);
    auto put = [&](const char *fmt, auto... args) {
        if (at < sizeof line) at += (size_t)std::snprintf(line + at, sizeof line - at, fmt, args...);
    };
    // At most eight targets are listed, whatever target_count says.
    for (uint32_t i = 0; i < k->target_count && i < 8; i++)
        put(" %d(mask %x blend %d)", (int)k->color_formats[i], k->write_masks[i], (k->blend_mask >> i) & 1);
    put(" | depth %d stencil %d | samples %u a2c %d | topo %d fill %d logic %d | no_fs %d | attrs %x streams %x |",
        (int)k->depth_format, (int)k->stencil_format, k->samples, k->alpha_to_coverage, k->topology_class, k->fill,
        k->logic_op, p ? p->no_fs : 0, k->attr_mask, k->stream_mask);
    for (int s = 0; s < 17; s++)
        if (k->stream_mask >> s & 1) put(" s%d(stride %u div %u)", s, k->stream_strides[s], k->stream_divisors[s]);
    put(" | fmt");
    for (int a = 0; a < 32; a++)
        if (k->attr_mask >> a & 1)
            put(" a%d:%u@%u/b%u", a, k->attr_formats[a], k->attr_offsets[a], k->attr_bindings[a]);
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace

void vk_pipeline_state_fill(vk_pipeline_state *s, const vk_pipeline_key *k)
{
    // Zeroing first leaves every field not set here at 0; the depth-stencil state gets only its
    // sType because its tests and ops are dynamic.
    std::memset(s, 0, sizeof *s);
    const vk_program *p = program_of(k);
    const bool no_fs = p && p->no_fs;

    uint32_t nb = 0, na = 0, nd = 0;
    // Attributes and bindings are listed in index order from the key's masks. A stream divisor of
    // 0 is per-vertex and any other is per-instance.
    for (uint32_t a = 0; a < 32; a++)
        if (k->attr_mask >> a & 1)
            s->attrs[na++] = {a, k->attr_bindings[a], (VkFormat)k->attr_formats[a], k->attr_offsets[a]};
    for (uint32_t b = 0; b < 17; b++) {
        if (!(k->stream_mask >> b & 1)) continue;
        const uint32_t div = k->stream_divisors[b];
        s->bindings[nb++] = {b, k->stream_strides[b], div ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
        // Divisor 1 is the plain instance rate, so only larger divisors need the extension record,
        // and only when the device has it.
        if (div > 1 && g_vk.vertex_attribute_divisor) s->divisors[nd++] = {b, div};
    }
    s->vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    s->vertex_input.vertexBindingDescriptionCount = nb;
    s->vertex_input.pVertexBindingDescriptions = s->bindings;
    s->vertex_input.vertexAttributeDescriptionCount = na;
    s->vertex_input.pVertexAttributeDescriptions = s->attrs;
    if (nd) {
        s->divisor_info.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT;
        s->divisor_info.vertexBindingDivisorCount = nd;
        s->divisor_info.pVertexBindingDivisors = s->divisors;
        s->vertex_input.pNext = &s->divisor_info;
    }
    s->input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    s->input_assembly.topology = topology(k->topology_class);

    s->viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    s->viewport.viewportCount = 1;
    s->viewport.scissorCount = 1;

    s->raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // A fill of 1 is solid; any other value draws lines.
    s->raster.polygonMode = k->fill == 1 ? VK_POLYGON_MODE_FILL : VK_POLYGON_MODE_LINE;
    s->raster.lineWidth = 1.0f;

    s->multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // A sample count of 0 means one sample.
    s->multisample.rasterizationSamples = k->samples ? (VkSampleCountFlagBits)k->samples : VK_SAMPLE_COUNT_1_BIT;
    s->multisample.alphaToCoverageEnable = k->alpha_to_coverage ? VK_TRUE : VK_FALSE;

    s->depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;

    // There are at most eight color targets, and with no fragment shader every write mask is 0.
    const uint32_t targets = k->target_count < 8 ? k->target_count : 8;
    for (uint32_t i = 0; i < targets; i++) {
        VkPipelineColorBlendAttachmentState &a = s->attachments[i];
        a.colorWriteMask = no_fs ? 0 : k->write_masks[i];
        if (k->blend_mask >> i & 1) {
            // Blend bytes 1 to 4 are the color and alpha source and destination factors; bytes 5
            // and 6 are the color and alpha equations.
            const uint8_t *b = k->blend[i];
            a.blendEnable = VK_TRUE;
            a.srcColorBlendFactor = vk_blend_factor(b[1]);
            a.dstColorBlendFactor = vk_blend_factor(b[2]);
            a.srcAlphaBlendFactor = vk_blend_factor(b[3]);
            a.dstAlphaBlendFactor = vk_blend_factor(b[4]);
            a.colorBlendOp = blend_op(b[5]);
            a.alphaBlendOp = blend_op(b[6]);
        }
    }
    s->blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    s->blend.logicOpEnable = k->logic_op ? VK_TRUE : VK_FALSE;
    // logic_op is stored one above the VkLogicOp value, which leaves 0 for off.
    s->blend.logicOp = k->logic_op ? (VkLogicOp)(k->logic_op - 1) : VK_LOGIC_OP_COPY;
    s->blend.attachmentCount = targets;
    s->blend.pAttachments = s->attachments;

    std::memcpy(s->dynamic, VK_PIPELINE_DYNAMIC, sizeof s->dynamic);
    s->dynamic_info.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    s->dynamic_info.dynamicStateCount = 17;
    s->dynamic_info.pDynamicStates = s->dynamic;

    s->rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    s->rendering.colorAttachmentCount = targets;
    // The formats point into the key, so the key must outlive any use of this state.
    s->rendering.pColorAttachmentFormats = reinterpret_cast<const VkFormat *>(k->color_formats);
    s->rendering.depthAttachmentFormat = (VkFormat)k->depth_format;
    s->rendering.stencilAttachmentFormat = (VkFormat)k->stencil_format;

    if (p) {
        const VkShaderModule mods[3] = {p->vs_module, p->fs_module, p->gs_module};
        const VkShaderStageFlagBits bits[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                               VK_SHADER_STAGE_GEOMETRY_BIT};
        // Stages come in vertex, fragment, geometry order, and null modules are skipped.
        for (int i = 0; i < 3; i++) {
            if (!mods[i]) continue;
            VkPipelineShaderStageCreateInfo &st = s->stages[s->stage_count++];
            st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st.stage = bits[i];
            st.module = mods[i];
            st.pName = "main";
        }
    }
}

// crashed tells a caught crash apart from an ordinary failure. On a crash *out is null and the
// result is VK_ERROR_INITIALIZATION_FAILED.
VkResult vk_pipeline_create_raw(const VkGraphicsPipelineCreateInfo *ci, VkPipeline *out, bool *crashed)
{
    create_call c{ci, out, VK_ERROR_INITIALIZATION_FAILED};
    *out = VK_NULL_HANDLE;
    *crashed = !plat_try_call(create_in_guard, &c);
    if (*crashed) {
        *out = VK_NULL_HANDLE;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    return c.result;
}

extern "C" {

void vk_pipeline_canon(vk_pipeline_key *k)
{
    // Read once. When unset, canonical form is on; any value that atoi reads as 0, including plain
    // text, turns it off.
    static const bool on = [] {
        const char *v = std::getenv("TAVO_CANON");
        return !v || std::atoi(v) != 0;
    }();
    if (!on) return;
    const vk_program *p = program_of(k);
    for (int i = 0; i < 8; i++) {
        // Without a fragment shader no target writes, so its blend is cleared below.
        if (p && p->no_fs) k->write_masks[i] = 0;
        uint8_t *b = k->blend[i];
        // A blending target that writes keeps its blend with byte 7 zeroed. Channels it does not
        // write get one, zero and add, so keys that differ only there become equal. A target that
        // does not blend or does not write loses its blend bit and all eight bytes.
        if ((k->blend_mask >> i & 1) && k->write_masks[i]) {
            b[7] = 0;
            if (!(k->write_masks[i] & ALPHA_BIT)) b[3] = NVN_ONE, b[4] = NVN_ZERO, b[6] = NVN_ADD;
            if (!(k->write_masks[i] & COLOR_BITS)) b[1] = NVN_ONE, b[2] = NVN_ZERO, b[5] = NVN_ADD;
        } else {
            k->blend_mask &= (uint8_t)~(1u << i);
            std::memset(b, 0, 8);
        }
    }
}

uint64_t vk_pipeline_hash(const vk_pipeline_key *k)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(k);
    // Only whole 8-byte words of the key are read, so bytes past the last full word do not count.
    // Any difference in the bytes that are read, including those between fields, gives a different
    // hash.
    for (size_t i = 0; i < sizeof *k / 8; i++) {
        uint64_t w;
        std::memcpy(&w, bytes + 8 * i, 8);
        h ^= w;
        h *= G;
        h ^= h >> 29;
    }
    h ^= h >> 32;
    // 0 is mapped to 1 because a slot key of 0 means empty.
    return h ? h : 1;
}

// An acquire load that pairs with the release store clearing the handle on eviction.
VkPipeline vk_pipeline_handle(const vk_pipeline *p) { return __atomic_load_n(&p->handle, __ATOMIC_ACQUIRE); }

// Values use NVN's numbering; an unknown one maps to one and prints once per value.
VkBlendFactor vk_blend_factor(uint32_t nvn)
{
    switch (nvn) {
    case 1: return VK_BLEND_FACTOR_ZERO;
    case 2: return VK_BLEND_FACTOR_ONE;
    case 3: return VK_BLEND_FACTOR_SRC_COLOR;
    case 4: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 5: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 6: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 7: return VK_BLEND_FACTOR_DST_ALPHA;
    case 8: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 9: return VK_BLEND_FACTOR_DST_COLOR;
    case 10: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 11: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 16: return VK_BLEND_FACTOR_SRC1_COLOR;
    case 17: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case 18: return VK_BLEND_FACTOR_SRC1_ALPHA;
    case 19: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    case 97: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 98: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 99: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case 100: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    default: break;
    }
    std::lock_guard<std::mutex> lk(g_unknown_lock);
    if (g_unknown_factors.insert(nvn).second) std::fprintf(stderr, "[vk] unknown blend factor %#x\n", nvn);
    return VK_BLEND_FACTOR_ONE;
}

VkResult vk_pipeline_create_guarded(const vk_pipeline_key *key, VkPipelineCreateFlags flags, VkPipeline *out)
{
    vk_pipeline_state s;
    vk_pipeline_state_fill(&s, key);
    // The chain ends at the rendering record; the divisor record hangs off the vertex input state
    // instead.
    s.rendering.pNext = nullptr;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &s.rendering;
    // The feedback-loop flag is added to every pipeline when the device enables it.
    ci.flags = flags | (g_vk.attachment_feedback_loop ? VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT : 0);
    ci.stageCount = s.stage_count;
    ci.pStages = s.stages;
    ci.pVertexInputState = &s.vertex_input;
    ci.pInputAssemblyState = &s.input_assembly;
    ci.pViewportState = &s.viewport;
    ci.pRasterizationState = &s.raster;
    ci.pMultisampleState = &s.multisample;
    ci.pDepthStencilState = &s.depth_stencil;
    ci.pColorBlendState = &s.blend;
    ci.pDynamicState = &s.dynamic_info;
    const vk_program *p = program_of(key);
    // With no program the layout is null.
    ci.layout = p ? p->layout : VK_NULL_HANDLE;
    bool crashed = false;
    const VkResult r = vk_pipeline_create_raw(&ci, out, &crashed);
    if (crashed) {
        const uint64_t n = g_pipeline_totals.crashes.fetch_add(1) + 1;
        if (n <= CRASH_LINES) print_crash(n, key);
    }
    return r;
}

vk_pipeline *vk_pipeline_lookup(const vk_pipeline_key *key)
{
    // Same as vk_pipeline_find, making the entry when it is absent, but the created flag is
    // dropped.
    int created = 0;
    return vk_pipeline_find(key, &created);
}

vk_pipeline *vk_pipeline_find(const vk_pipeline_key *key, int *created)
{
    const uint64_t h = vk_pipeline_hash(key);
    // The table is keyed by hash alone; a filled slot returns its pipeline as it stands.
    vk_table_slot *slot = vk_table_probe(&g_pipeline_table, h);
    *created = !slot->key;
    if (slot->key) return static_cast<vk_pipeline *>(slot->obj);
    vk_pipeline *p = new (std::nothrow) vk_pipeline();
    if (!p) rt_fatal("FATAL: [vk] cannot allocate a pipeline\n");
    p->key = *key;
    // The creation time is the start of the queue span in the build-wait report.
    p->t_created = SDL_GetTicksNS();
    slot->key = h;
    slot->obj = p;
    g_pipeline_table.count++;
    return p;
}

void vk_pipeline_table_reset(void) { vk_table_clear(&g_pipeline_table); }

// Each counter is loaded on its own, so the time and count of a kind are not one snapshot.
void vk_pipeline_kind_totals(uint64_t ns[4], uint64_t count[4])
{
    for (int k = 0; k < 4; k++) {
        ns[k] = g_pipeline_totals.kind_ns[k].load();
        count[k] = g_pipeline_totals.kind_count[k].load();
    }
}

uint32_t vk_pipeline_table_count(void) { return (uint32_t)g_pipeline_table.count; }

// Each counter is loaded separately; the set is not taken at one instant.
void vk_pipeline_counters(vk_pipeline_counts *out)
{
    out->built = g_pipeline_totals.built.load();
    out->cached = g_pipeline_totals.cached.load();
    out->linked = g_pipeline_totals.linked.load();
    out->libraries = g_pipeline_totals.libraries.load();
    out->libraries_live = g_pipeline_totals.libraries_live.load();
    out->optimised = g_pipeline_totals.optimised.load();
    out->crashes = g_pipeline_totals.crashes.load();
    out->prewarmed_programs = g_pipeline_totals.prewarmed_programs.load();
    out->prewarmed_pipelines = g_pipeline_totals.prewarmed_pipelines.load();
}

}  // extern "C"
