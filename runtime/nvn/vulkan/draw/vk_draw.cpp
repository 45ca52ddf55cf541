/* The draw: one NVN draw record into Vulkan commands. A fixed sequence of
 * steps finds the program and the pipeline (waiting for their builds),
 * opens the pass, records the dynamic state through a filter that drops
 * unchanged values, binds the stages' descriptor sets, feeds vertex and
 * index data and records the draw. A draw that cannot be executed
 * correctly is skipped whole at a numbered site and never half recorded. */
#include <SDL3/SDL_timer.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_cliff.h"
#include "runtime/nvn/vulkan/draw/vk_draw_switches.h"
#include "runtime/nvn/vulkan/draw/vk_draw_trace.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"
#include "runtime/nvn/vulkan/draw/vk_thumbs.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_draw_temporal.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/draw/vk_gmem.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Site codes handed to vk_draw_skip, naming the step at which a draw stopped. kInputRefused serves
// both a refused input plan and a descriptor set that could not be built.
enum skip_site {
    kNoProgram = 6018,
    kProgramNotReady = 6070,
    kModeUnsupported = 6244,
    kPipelineNotReady = 6339,
    kInputRefused = 6340,
};
// Passed to vk_pass_finish when a transform-feedback capture ends the pass.
constexpr int kCaptureEnd = 6771; /* pass end after a capturing draw */

// Scale and size are kept for at most 64 fragment slots. Slots beyond that still get a descriptor,
// but place() sees only the first 64.
constexpr int kMaxSlots = 64;
// Storage and capture addresses are made heap-relative by subtracting this before
// vk_gpu_writes_mark. Addresses below it are never marked by mark_storage_writes.
constexpr uint64_t kHeapBase = 0x7240000000ull;

// `total` counts full and like draws alike. `skipped` counts skip() calls only, so returns for
// TAVO_SKIP_PROG, vertex-only drops or a missing program... none of the first two add to it.
struct draw_counts {
    uint64_t total, skipped, program_waits_reported, pipeline_not_ready;
    vk_draw_stats stats;
    // Compared by pointer only, to count runs of the same program and pipeline.
    const vk_program *last_program;
    const vk_pipeline *last_pipeline;
} g_counts;

/* The draw's parts timed while profiling: each lap adds the time since the
 * last one to its part. */
struct part_clock {
    // Fixed when the clock is made, which happens once per full draw. A change in profiling
    // therefore takes effect at the next draw.
    bool on = vk_exec_profiling() != 0;
    uint64_t at = on ? plat_now_ns() : 0;
    void lap(int part)
    {
        if (!on) return;
        const uint64_t now = plat_now_ns();
        // A part that is lapped several times in one draw (VK_DRAW_NS_DYN is lapped three times)
        // sums all of its spans.
        g_counts.stats.ns[part] += now - at;
        at = now;
    }
};

/* A recorded draw's counts: its program and pipeline against the previous
 * draw's, and a cliff batch's instanced draw with the draws it merged. */
void count_drawn(const vk_program *p, const vk_pipeline *pl)
{
    vk_draw_stats &st = g_counts.stats;
    g_counts.total++;
    st.same_program += p == g_counts.last_program;
    st.same_pipeline += pl == g_counts.last_pipeline;
    g_counts.last_program = p;
    g_counts.last_pipeline = pl;
    // draw() resets run_length to 1 and batch() may raise it. A cliff run of 5 counts as one
    // instanced draw that merged 4 others.
    const uint32_t run = g_exec_vars.run_length;
    if (run > 1) {
        st.cliff_instanced++;
        st.cliff_merged += run - 1;
    }
}

/* The state filter: one valid bit and the last value per state. */
struct state_filter {
    // While false, every changed() call reports a change and stores the new value. A draw after a
    // reset therefore records all of its state and refills the filter.
    bool valid;
    VkPipeline pipeline;
    vk_dyn_values dyn;
    VkViewport viewport;
    VkRect2D scissor;
    VkBuffer index_buffer;
    uint64_t index_offset;
    VkIndexType index_type;
    VkBuffer vb[VK_INPUT_STREAMS];
    uint64_t vb_offset[VK_INPUT_STREAMS], vb_size[VK_INPUT_STREAMS];
    uint32_t vb_valid;
    VkPipelineLayout set_layout;
    VkDescriptorSet sets[3];
} g_filter;

/* Draw arguments of the two record kinds. */
struct draw_args {
    uint32_t mode;
    uint8_t indexed;
    uint32_t index_type;
    uint32_t count;
    uint64_t index_address;
    int32_t base_vertex;
    uint32_t first_vertex;
    uint32_t first_instance;
    uint32_t instances;
};

draw_args args_of(const nvn_command_record *r, int indexed)
{
    draw_args a{};
    a.mode = (uint32_t)r->x[0];
    a.indexed = indexed != 0;
    a.count = (uint32_t)r->x[2];
    if (indexed) {
        a.index_type = (uint32_t)r->x[1];
        a.index_address = r->x[3];
        a.base_vertex = (int32_t)r->x[4];
        a.first_instance = (uint32_t)r->x[5];
        a.instances = (uint32_t)r->x[6];
    } else {
        a.first_vertex = (uint32_t)r->x[1];
        a.first_instance = (uint32_t)r->x[3];
        a.instances = (uint32_t)r->x[4];
    }
    if (!a.instances) a.instances = 1;
    return a;
}

template <class T> T bytes_of(const uint8_t *b)
{
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

void skip(int site)
{
    g_counts.skipped++;
    vk_draw_skip(site);
}

bool filter_on()
{
    static const bool on = vkx::env_number("TOLVENAR_VK_STATE_FILTER", 1) != 0;
    static const bool no_ss = std::getenv("TAVO_NO_SS") != nullptr;
    return on && !no_ss;
}

/* Everything recorded since the last time the executor's bound pipeline
 * was forgotten (new command buffer, a clear's pipeline, a pass begin). */
void filter_sync()
{
    // The filter trusts its values only while the executor still has a bound pipeline. Anything
    // that clears g_exec_bound_pipeline (a new command buffer, a clear, a pass begin) makes the
    // next draw start from zeros.
    if (!g_exec_bound_pipeline || !filter_on()) g_filter.valid = false;
    if (!g_filter.valid) {
        g_filter = state_filter{};
    }
}

template <class T> bool changed(T &last, const T &now)
{
    // A bytewise comparison. When the filter is not valid, the value is always copied in and
    // reported as changed.
    if (g_filter.valid && std::memcmp(&last, &now, sizeof now) == 0) return false;
    std::memcpy(&last, &now, sizeof now);
    return true;
}

void record_stencil_face(VkCommandBuffer cb, VkStencilFaceFlags face, const vk_stencil_face &f)
{
    q_vkCmdSetStencilOp(cb, face, f.fail, f.pass, f.depth_fail, f.compare);
    q_vkCmdSetStencilCompareMask(cb, face, f.compare_mask);
    q_vkCmdSetStencilWriteMask(cb, face, f.write_mask);
    q_vkCmdSetStencilReference(cb, face, f.reference);
}

void record_state(VkCommandBuffer cb, VkPipeline pipe, const vk_dyn_values &v)
{
    vk_dyn_values &d = g_filter.dyn;
    // The executor's bound pipeline is set even when the bind is skipped, so filter_sync on the
    // next draw keeps the filter.
    if (changed(g_filter.pipeline, pipe)) q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    g_exec_bound_pipeline = pipe;
    if (changed(d.depth_test, v.depth_test)) q_vkCmdSetDepthTestEnable(cb, v.depth_test);
    if (changed(d.depth_write, v.depth_write)) q_vkCmdSetDepthWriteEnable(cb, v.depth_write);
    if (changed(d.depth_compare, v.depth_compare)) q_vkCmdSetDepthCompareOp(cb, v.depth_compare);
    if (changed(d.stencil_test, v.stencil_test)) q_vkCmdSetStencilTestEnable(cb, v.stencil_test);
    // Stencil faces are compared and recorded only while the test is on. With the test off, the
    // stored faces keep the last enabled draw's values, and those are what a later enabled draw is
    // compared against.
    if (v.stencil_test) {
        if (changed(d.stencil[0], v.stencil[0])) record_stencil_face(cb, VK_STENCIL_FACE_FRONT_BIT, v.stencil[0]);
        if (changed(d.stencil[1], v.stencil[1])) record_stencil_face(cb, VK_STENCIL_FACE_BACK_BIT, v.stencil[1]);
    }
    if (changed(d.blend_constants, v.blend_constants)) q_vkCmdSetBlendConstants(cb, v.blend_constants);
    if (changed(d.cull, v.cull)) q_vkCmdSetCullMode(cb, v.cull);
    if (changed(d.front_face, v.front_face)) q_vkCmdSetFrontFace(cb, v.front_face);
    if (changed(d.topology, v.topology)) q_vkCmdSetPrimitiveTopology(cb, v.topology);
    if (changed(d.restart, v.restart)) q_vkCmdSetPrimitiveRestartEnable(cb, v.restart);
    if (changed(d.bias_enable, v.bias_enable)) q_vkCmdSetDepthBiasEnable(cb, v.bias_enable);
    // The three values are passed as Vulkan's constant factor, clamp and slope factor, in that
    // order.
    if (changed(d.bias, v.bias)) q_vkCmdSetDepthBias(cb, v.bias[0], v.bias[1], v.bias[2]);
}

void record_viewport(VkCommandBuffer cb, const VkViewport &vp, const VkRect2D &sc)
{
    if (changed(g_filter.viewport, vp)) {
        q_vkCmdSetViewport(cb, 0, 1, &vp);
        // The trace sees only viewports that were actually recorded, not the ones the filter
        // dropped.
        vk_draw_trace_viewport_set(&vp);
    }
    if (changed(g_filter.scissor, sc)) q_vkCmdSetScissor(cb, 0, 1, &sc);
}

void record_input(VkCommandBuffer cb, const vk_input_plan &plan)
{
    // A draw that binds no index buffer leaves the stored index state alone, so a later indexed
    // draw with the same buffer, offset and type still skips its bind.
    if (plan.index_bound) {
        const bool same = g_filter.valid && g_filter.index_buffer == plan.index_buffer &&
                          g_filter.index_offset == plan.index_offset && g_filter.index_type == plan.index_type;
        if (!same) q_vkCmdBindIndexBuffer(cb, plan.index_buffer, plan.index_offset, plan.index_type);
        g_filter.index_buffer = plan.index_buffer;
        g_filter.index_offset = plan.index_offset;
        g_filter.index_type = plan.index_type;
    }
    for (uint32_t s = 0; s < VK_INPUT_STREAMS; s++) {
        if (!(plan.stream_used >> s & 1)) continue;
        // vb_valid keeps one bit per stream. Its reset by filter_sync forces each stream to be
        // bound again before it is trusted.
        const bool same = g_filter.valid && (g_filter.vb_valid >> s & 1) && g_filter.vb[s] == plan.stream_buffer[s] &&
                          g_filter.vb_offset[s] == plan.stream_offset[s] && g_filter.vb_size[s] == plan.stream_size[s];
        if (same) continue;
        const VkDeviceSize off = plan.stream_offset[s], size = plan.stream_size[s];
        // One stream per call with an explicit size. The null strides leave the strides to the
        // pipeline.
        q_vkCmdBindVertexBuffers2(cb, s, 1, &plan.stream_buffer[s], &off, &size, nullptr);
        g_filter.vb[s] = plan.stream_buffer[s];
        g_filter.vb_offset[s] = off;
        g_filter.vb_size[s] = size;
        g_filter.vb_valid |= 1u << s;
    }
}

/* Waits for the program's build; prints and returns false when it is not
 * usable. */
bool program_ready(vk_program *p, const nvn_program *np)
{
    // With no program there is nothing to wait for, and the draw falls through to the report.
    if (p) {
        vk_build_wait(&p->state, p);
        vk_build_wait_note(p, nullptr, vk_build_wait_last_ns());
    }
    // The acquire load pairs with the build's publishing of its state, so seeing VK_BUILD_READY
    // means the built program can be used.
    const uint32_t state = p ? __atomic_load_n(&p->state, __ATOMIC_ACQUIRE) : 0;
    if (p && state == VK_BUILD_READY) return true;
    const uint64_t n = g_counts.program_waits_reported++;
    // Printed for failures 1, 257, 513 and so on, to keep a stalled build from flooding stderr.
    if (n % 256 == 0)
        std::fprintf(stderr, "[vk] program not ready: %s state %d fs %llx vs %llx%c", p ? "present" : "NULL",
                     p ? (int)state : -1, (unsigned long long)np->stages[NVN_STAGE_FRAGMENT].code,
                     (unsigned long long)np->stages[NVN_STAGE_VERTEX].code, '\n');
    return false;
}

void build_job(void *object) { vk_pipeline_build(static_cast<vk_pipeline *>(object)); }

void post_build(vk_pipeline *pl)
{
    // pending is raised before the job is posted. pipeline_of posts a build for a pending pipeline
    // only when pending is 0, so a queued job is never posted twice.
    __atomic_fetch_add(&pl->pending, 1u, __ATOMIC_ACQ_REL);
    vk_shader_job_post(build_job, pl);
}

/* Everything the pipeline key is filled from. A draw whose inputs equal
 * the previous draw's takes its pipeline without filling, hashing and
 * probing the 688-byte key again (the common run of like draws). */
struct key_inputs {
    const vk_program *program;
    uint32_t topology_class;
    VkFormat color_formats[EXEC_COLOR_TARGETS];
    VkFormat depth_format, stencil_format;
    uint32_t att_count, samples;
    uint32_t vertex_attribs[EXEC_VERTEX_ATTRIBS];
    uint32_t vertex_attrib_count;
    uint8_t vertex_streams[EXEC_VERTEX_STREAMS][8];
    uint32_t vertex_stream_count;
    int32_t color_count;
    uint32_t target_formats[EXEC_COLOR_TARGETS];
    uint8_t present[EXEC_COLOR_TARGETS];
    uint8_t blend_states[EXEC_COLOR_TARGETS][8];
    uint32_t channel_mask;
    uint8_t color_state[4];
    uint8_t multisample_state[24];
    uint8_t polygon_state[4];
};

struct key_memo {
    bool valid;
    key_inputs in;
    vk_pipeline *pipeline;
} g_memo;

void gather(const vk_program *p, uint32_t mode, key_inputs *k)
{
    std::memset(k, 0, sizeof *k);
    k->program = p;
    k->topology_class = vk_draw_mode(mode)->topology_class;
    std::memcpy(k->color_formats, g_pass.color_formats, sizeof k->color_formats);
    k->depth_format = g_pass.depth_format;
    k->stencil_format = g_pass.stencil_format;
    k->att_count = g_pass.att_count;
    k->samples = g_pass.samples;
    std::memcpy(k->vertex_attribs, g_exec.vertex_attribs, sizeof k->vertex_attribs);
    k->vertex_attrib_count = g_exec.vertex_attrib_count;
    std::memcpy(k->vertex_streams, g_exec.vertex_streams, sizeof k->vertex_streams);
    k->vertex_stream_count = g_exec.vertex_stream_count;
    k->color_count = g_exec.color_count;
    for (int i = 0; i < EXEC_COLOR_TARGETS; i++) {
        k->present[i] = g_exec.color_targets[i] != nullptr;
        k->target_formats[i] = g_exec.color_targets[i] ? g_exec.color_targets[i]->format : 0;
    }
    std::memcpy(k->blend_states, g_exec.blend_states, sizeof k->blend_states);
    k->channel_mask = g_exec.channel_mask;
    std::memcpy(k->color_state, g_exec.color_state, sizeof k->color_state);
    std::memcpy(k->multisample_state, g_exec.multisample_state, sizeof k->multisample_state);
    std::memcpy(k->polygon_state, g_exec.polygon_state, sizeof k->polygon_state);
}

template <class A, class B> bool same_bytes(const A &a, const B &b)
{
    static_assert(sizeof a == sizeof b, "compared fields differ in size");
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/* gather's comparison with the memo, made in place: a like draw copies
 * nothing. */
bool same_inputs(const key_inputs &m, const vk_program *p, uint32_t mode)
{
    if (m.program != p || m.topology_class != vk_draw_mode(mode)->topology_class) return false;
    if (!same_bytes(m.color_formats, g_pass.color_formats) || m.depth_format != g_pass.depth_format ||
        m.stencil_format != g_pass.stencil_format || m.att_count != g_pass.att_count || m.samples != g_pass.samples)
        return false;
    if (m.vertex_attrib_count != g_exec.vertex_attrib_count || !same_bytes(m.vertex_attribs, g_exec.vertex_attribs) ||
        m.vertex_stream_count != g_exec.vertex_stream_count || !same_bytes(m.vertex_streams, g_exec.vertex_streams))
        return false;
    if (m.color_count != g_exec.color_count || m.channel_mask != g_exec.channel_mask) return false;
    for (int i = 0; i < EXEC_COLOR_TARGETS; i++) {
        const nvn_texture *t = g_exec.color_targets[i];
        if (m.present[i] != (t != nullptr) || m.target_formats[i] != (t ? t->format : 0)) return false;
    }
    return same_bytes(m.blend_states, g_exec.blend_states) && same_bytes(m.color_state, g_exec.color_state) &&
           same_bytes(m.multisample_state, g_exec.multisample_state) &&
           same_bytes(m.polygon_state, g_exec.polygon_state);
}

/* The draw's options as passed to the program lookup, for its variant
 * record. */
struct draw_options {
    const maxwell_options *vs, *fs;
};

/* A new pipeline's variant, remembered across runs for prewarming. */
void record_variant(const nvn_program *np, const draw_options &o, const vk_pipeline_key &key)
{
    variant_record r;
    std::memset(&r, 0, sizeof r);
    const auto hash = [np](int s) { return (np->stage_mask >> s & 1) ? np->stages[s].code_hash : 0; };
    r.vs_hash = hash(NVN_STAGE_VERTEX);
    r.fs_hash = hash(NVN_STAGE_FRAGMENT);
    r.gs_hash = hash(NVN_STAGE_GEOMETRY);
    r.geometry = (np->stage_mask >> NVN_STAGE_GEOMETRY & 1) && np->stages[NVN_STAGE_GEOMETRY].code;
    r.prim_class = g_vk_prim_class;
    r.vs_opt = *o.vs;
    r.fs_opt = *o.fs;
    r.key = key;
    r.key.program = 0;
    vk_variant_append(&r);
}

/* The pipeline of the key: found, rebuilt after eviction, or new. */
vk_pipeline *pipeline_of(const vk_program *p, const nvn_program *np, uint32_t mode, const draw_options &o)
{
    vk_pipeline *pl;
    int created = 0;
    // On a hit, the key is not filled, canonicalised or probed. This relies on the key depending
    // only on what gather() copies.
    if (g_memo.valid && same_inputs(g_memo.in, p, mode)) {
        pl = g_memo.pipeline;
    } else {
        key_inputs in;
        gather(p, mode, &in);
        vk_pipeline_key key;
        vk_draw_key(&g_exec, p, mode, &key);
        vk_draw_key_audits(&g_exec, &key, np->stages[NVN_STAGE_FRAGMENT].code);
        vk_pipeline_canon(&key);
        pl = vk_pipeline_find(&key, &created);
        g_memo.valid = true;
        g_memo.in = in;
        g_memo.pipeline = pl;
    }
    // An evicted pipeline is revived and rebuilt. A pending one with no queued job and no handle
    // gets a job posted. A ready one, or one already building, is left as it is.
    const uint32_t state = __atomic_load_n(&pl->state, __ATOMIC_ACQUIRE);
    if (state == VK_BUILD_EVICTED) {
        vk_pipeline_revive(pl);
        post_build(pl);
    } else if (state == VK_BUILD_PENDING && !__atomic_load_n(&pl->pending, __ATOMIC_ACQUIRE) && !pl->handle) {
        post_build(pl);
    }
    // created is set only by vk_pipeline_find, so a variant is recorded only when the key first
    // appears, never on a memo hit.
    if (created && vk_prewarm_enabled()) record_variant(np, o, pl->key);
    return pl;
}

/* The frame's pipeline waits, against TAVO_PIPE_WAIT_MS. */
vk_pipe_wait_frame g_pipe_waits;

/* Waits for a pending pipeline unless the frame's wait budget is spent. */
void pipeline_wait(vk_pipeline *pl)
{
    // Only a pipeline still building is waited for. Ready, evicted or failed states return at
    // once.
    if (__atomic_load_n(&pl->state, __ATOMIC_ACQUIRE) != VK_BUILD_PENDING) return;
    // When the frame's wait budget is spent, the draw does not wait, and pipeline_ready then skips
    // it unless the build has just finished.
    if (!vk_pipe_wait_allowed(&g_pipe_waits, vk_pipe_wait_budget_ms(), renderer_present_count())) return;
    vk_build_wait(&pl->state, pl);
    g_pipe_waits.waited_ns += vk_build_wait_last_ns();
    vk_build_wait_note(nullptr, pl, vk_build_wait_last_ns());
}

bool pipeline_ready(vk_pipeline *pl)
{
    static const bool optimise = vkx::env_number("TAVO_GPL_OPTIMIZE", 1) != 0;
    // Stamped before any wait, so a pipeline the draw then skips still counts as used this frame.
    pl->last_use = renderer_present_count();
    pipeline_wait(pl);
    // The flag is cleared before the job is posted, so the optimised build is requested once per
    // flag set. pending is raised first for the same reason as in post_build.
    if (optimise && (pl->flags & VK_PIPELINE_OPTIMIZE_ON_DRAW)) {
        pl->flags &= (uint8_t)~VK_PIPELINE_OPTIMIZE_ON_DRAW;
        __atomic_fetch_add(&pl->pending, 1u, __ATOMIC_ACQ_REL);
        vk_pipeline_optimize_post(pl);
    }
    const uint32_t state = __atomic_load_n(&pl->state, __ATOMIC_ACQUIRE);
    if (state == VK_BUILD_READY) return true;
    // Only the first 8 refusals print. The counter keeps rising after that.
    if (g_counts.pipeline_not_ready++ < 8) std::fprintf(stderr, "[vk] pipeline not ready: state %d%c", (int)state, '\n');
    return false;
}

/* The fragment slots' textures, resolved once for the box and the set. */
struct fragment_slots {
    uint32_t count;
    vk_tex_desc desc[MAXWELL_MAX_TEXTURES];
    float scale[kMaxSlots][2];
    uint32_t size[kMaxSlots][2];
};

void resolve_fragment(const vk_program *p, fragment_slots *fs)
{
    fs->count = 0;
    if (!p->fs) return;
    // Slots past MAXWELL_MAX_TEXTURES are not resolved.
    const int n = p->fs->tex_count < MAXWELL_MAX_TEXTURES ? p->fs->tex_count : MAXWELL_MAX_TEXTURES;
    for (int i = 0; i < n; i++) {
        // The defaults stand when vk_bind_texture leaves a slot's scale or size untouched.
        float sc[2] = {1, 1};
        uint32_t sz[2] = {0, 0};
        // Stage 1 is the fragment stage.
        vk_bind_texture(1, &p->fs->tex[i], &fs->desc[i], sc, sz);
        if (i < kMaxSlots) {
            std::memcpy(fs->scale[i], sc, sizeof sc);
            std::memcpy(fs->size[i], sz, sizeof sz);
        }
    }
    fs->count = (uint32_t)n;
}

bool fade_color()
{
    const exec_range &cb = g_exec.uniform_buffers[NVN_STAGE_FRAGMENT][0];
    // The first three floats of fragment constant buffer 0 must be present and inside the guest
    // window.
    if (cb.size < 12 || !vk_exec_guest_range(cb.address, 12, 0)) return false;
    float c[3];
    std::memcpy(c, reinterpret_cast<const void *>(cb.address), sizeof c);
    // Every channel must lie below 0.01 for black, or above 0.99 for white. (0.005, 0, 0.002) is
    // black, while (1, 1, 0.98) is neither.
    const bool black = c[0] < 0.01f && c[1] < 0.01f && c[2] < 0.01f;
    const bool white = c[0] > 0.99f && c[1] > 0.99f && c[2] > 0.99f;
    return black || white;
}

/* The 16:9 box and the viewport scale of this draw; sets the pass's
 * per-draw scale and offsets, which the scissor mapping reads. */
vk_box_out place(const nvn_program *np, const draw_args &a, const fragment_slots &fs)
{
    // Read once. With TAVO_UI_STRETCH set, vk_box_decide is told that stretching is not allowed.
    static const bool stretch = std::getenv("TAVO_UI_STRETCH") != nullptr;
    // Persists across draws and frames, starting at -1. vk_box_decide reads it and may update it.
    static int64_t composite_frame = -1;
    nvn_texture *first = g_exec.color_count > 0 ? g_exec.color_targets[0] : nullptr;
    vk_box_in in{};
    in.sx = g_pass.scale[0];
    in.sy = g_pass.scale[1];
    in.stretch_ok = !stretch;
    in.has_color = first != nullptr;
    vk_box_out o{};
    // With no colour target, the result is the pass scale with zero offsets and no box.
    o.scale = {in.sx, in.sy, 0.0f, 0.0f};
    if (first) {
        in.presented = renderer_texture_presented(first);
        in.count = a.count;
        std::memcpy(in.viewport, g_exec.viewports[0], sizeof in.viewport);
        in.tw = first->width;
        in.th = first->height;
        vk_pass_target_size(&in.W, &in.H);
        in.slots = fs.count < kMaxSlots ? fs.count : kMaxSlots;
        in.slot_scale = fs.scale;
        in.slot_size = fs.size;
        // A fade is considered only for a presented target that is drawn with no fragment
        // textures.
        in.fade = in.presented && in.slots == 0 && fade_color();
        in.frame = renderer_present_count();
        o = vk_box_decide(&in, &composite_frame);
        vk_box_log(&in, &o, np->stages[NVN_STAGE_FRAGMENT].code_hash);
    }
    // Written even when no colour target is bound. The viewport built in draw() and the scissor
    // mapping read these values.
    g_pass.scale_copy[0] = o.scale.sx;
    g_pass.scale_copy[1] = o.scale.sy;
    g_pass.offset[0] = o.scale.ox;
    g_pass.offset[1] = o.scale.oy;
    return o;
}

/* One stage's set with the draw's blocks (tint and capture record may be
 * null: zeros); VK_NULL_HANDLE when its constant buffers lie outside the
 * guest window. */
VkDescriptorSet stage_set(const vk_program *p, const nvn_program *np, int s, const fragment_slots &fs,
                          const vk_box_out &box, const uint8_t *tint, const uint32_t *xfbp)
{
    // The resolution vec4 is {sx, sy, ox, oy}, and only the fragment stage receives it.
    const float resolution[4] = {box.scale.sx, box.scale.sy, box.scale.ox, box.scale.oy};
    const maxwell_result *results[3] = {p->vs, p->fs, p->gs};
    vk_bind_request rq{};
    rq.bindings = p->bindings;
    rq.binding_count = p->binding_count;
    rq.layout = p->set_layouts[s];
    rq.set = (uint32_t)s;
    rq.stage = s;
    rq.result = results[s];
    // A stage that is absent from stage_mask gets no code.
    rq.code = (np->stage_mask >> s & 1) ? &np->stages[s] : nullptr;
    rq.resolution = s == 1 ? resolution : nullptr;
    rq.textures = s == 1 && fs.count ? fs.desc : nullptr;
    rq.tint = s == 1 ? tint : nullptr;
    rq.xfbp = s == 0 ? xfbp : nullptr;
    // The RScale sampling correction is asked for only in the fragment stage of a boxed draw.
    rq.rscale_correction = s == 1 && box.boxed;
    rq.vs_code = p->vs_code;
    rq.fs_code = p->fs_code;
    rq.fs_fingerprint = g_vk_fs_fingerprint;
    return vk_bind_stage(&rq);
}

bool bind_sets(VkCommandBuffer cb, const vk_program *p, const nvn_program *np, const fragment_slots &fs,
               const vk_box_out &box, const uint32_t *xfbp)
{
    VkDescriptorSet sets[3] = {};
    // Three sets when a geometry stage exists, otherwise two. A stage without a set layout stays
    // VK_NULL_HANDLE in the array.
    const int count = p->gs ? 3 : 2;
    for (int s = 0; s < count; s++) {
        if (!p->set_layouts[s]) continue;
        sets[s] = stage_set(p, np, s, fs, box, nullptr, xfbp);
        // Any stage that cannot build its set fails the whole draw. Nothing has been recorded yet,
        // so the skip leaves the command buffer untouched.
        if (!sets[s]) return false;
    }
    // All sets are bound in one call unless the layout and every handle, nulls included, equal
    // what the filter holds.
    const bool same = g_filter.valid && g_filter.set_layout == p->layout &&
                      std::memcmp(g_filter.sets, sets, sizeof sets) == 0;
    if (!same) q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 0, (uint32_t)count, sets, 0,
                                         nullptr);
    // Stored whether bound or not, so the filter always mirrors what this draw needs.
    g_filter.set_layout = p->layout;
    std::memcpy(g_filter.sets, sets, sizeof sets);
    return true;
}

/* The draw's instance runs (the game tint split) and, where a run carries
 * a tint of its own, its fragment set. Nothing is recorded here, so a set
 * that cannot be built skips the draw before any of it is recorded. */
struct tint_plan {
    uint32_t count;
    vk_tint_run runs[VK_TINT_RUNS_MAX];
    VkDescriptorSet sets[VK_TINT_RUNS_MAX]; /* null: the set bound with the others */
};

const vk_tint_hooks *g_tint_hooks;

bool plan_runs(const vk_program *p, const nvn_program *np, const fragment_slots &fs, const vk_box_out &box,
               const draw_args &a, tint_plan *t)
{
    vk_tint_draw d{};
    d.first_instance = a.first_instance;
    d.instance_count = a.instances;
    // The tint is read only if the fragment stage uses it and has a set layout to bind it through.
    d.fs_reads_tint = p->fs && p->fs->uses_tint && p->set_layouts[1];
    const exec_range &sb0 = g_exec.storage_buffers[NVN_STAGE_VERTEX][0];
    // The records needed cover instances 0 to first+count-1. First instance 2 with 3 instances
    // needs 5 records. The storage buffer's address is passed only for at least two instances
    // whose records fit the buffer and lie in the guest window.
    const uint64_t need = ((uint64_t)a.first_instance + a.instances) * VK_TINT_INSTANCE_BYTES;
    // The hooks read the instance records: only records inside the guest window.
    if (d.instance_count >= 2 && d.fs_reads_tint && sb0.size >= need && vk_exec_guest_range(sb0.address, need, 0)) {
        d.sb0_address = sb0.address;
        d.sb0_size = sb0.size;
    }
    // Hooks installed by vk_draw_tint_hooks take precedence over the game's.
    const vk_tint_hooks *hooks = g_tint_hooks ? g_tint_hooks : vk_tint_game_hooks();
    t->count = vk_tint_split(&d, hooks, t->runs);
    for (uint32_t i = 0; i < t->count; i++) {
        t->sets[i] = VK_NULL_HANDLE;
        // A single run without a result of its own uses the fragment set already bound. Every
        // other run gets a fragment set built with its own tint record.
        if (t->count == 1 && !t->runs[i].result) continue;
        uint8_t tint[VK_TINT_RECORD_BYTES];
        vk_tint_record(hooks, t->runs[i].result, tint);
        t->sets[i] = stage_set(p, np, 1, fs, box, tint, nullptr);
        if (!t->sets[i]) return false;
    }
    return true;
}

void record_draws(VkCommandBuffer cb, const vk_program *p, const draw_args &a, const vk_input_plan &plan,
                  const tint_plan &t)
{
    for (uint32_t i = 0; i < t.count; i++) {
        const vk_tint_run &run = t.runs[i];
        // A run's set is bound only if it differs from the set-1 handle the filter holds. The
        // update keeps the next comparison true to what is recorded.
        if (t.sets[i] && !(g_filter.valid && g_filter.sets[1] == t.sets[i])) {
            q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 1, 1, &t.sets[i], 0, nullptr);
            g_filter.sets[1] = t.sets[i];
        }
        // Run starts are relative to the draw's first instance. First instance 4 with a run at 2
        // draws from instance 6.
        const uint32_t first = run.first + a.first_instance;
        // The first index is passed as 0, with vertex offset and counts taken from the input plan.
        if (plan.index_bound)
            q_vkCmdDrawIndexed(cb, plan.draw_count, run.count, 0, plan.base_vertex, first);
        else
            q_vkCmdDraw(cb, plan.draw_count, run.count, plan.first_vertex, first);
    }
}

/* Storage buffers a stage writes: their heap pages are GPU-written now. */
void mark_storage_writes(const vk_program *p)
{
    // Only the vertex and fragment stages are checked here.
    const maxwell_result *results[2] = {p->vs, p->fs};
    for (int s = 0; s < 2; s++) {
        if (!results[s] || !results[s]->writes_gmem) continue;
        // A buffer is marked only when it lies at or above kHeapBase and passes the guest-range
        // check with the write flag set.
        for (const exec_range &b : g_exec.storage_buffers[s])
            if (b.address >= kHeapBase && vk_exec_guest_range(b.address, b.size, 1))
                vk_gpu_writes_mark(b.address - kHeapBase, b.address - kHeapBase + b.size);
    }
}

/* Lines that a draw could print every time, printed once per text. */
void once(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void once(const char *fmt, ...)
{
    // Up to 32 distinct texts of at most 159 characters. Longer texts are cut, and the cut text is
    // what is compared.
    static char seen[32][160];
    static int count;
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    for (int i = 0; i < count; i++)
        if (std::strcmp(seen[i], text) == 0) return;
    // Once 32 texts are stored, any new text is dropped without printing.
    if (count == 32) return;
    std::memcpy(seen[count++], text, sizeof text);
    std::fputs(text, stderr);
}

/* Whether the draw captures transform feedback; fills the vertex options'
 * capture layout when it does. */
bool capture_layout(const nvn_program *np, const draw_args &a, maxwell_options *vs)
{
    // With no active feedback, the vertex options are left untouched.
    if (!g_exec.xfb_active) return false;
    const nvn_program_stage &v = np->stages[NVN_STAGE_VERTEX];
    vk_xfb_in in{};
    in.active = 1;
    in.buffer = g_exec.xfb_buffers[0].address;
    in.geometry = (np->stage_mask >> NVN_STAGE_GEOMETRY) & 1;
    in.indexed = a.indexed;
    in.mode = a.mode;
    const uint64_t at = v.control + VK_XFB_CONTROL_AT;
    // The layout pointer is set only when the control address is non-zero and the control bytes
    // lie in the guest window. Otherwise it stays null.
    if (v.control && vk_exec_guest_range(at, VK_XFB_CONTROL_BYTES, 0))
        in.layout = reinterpret_cast<const uint8_t *>(at);
    switch (vk_xfb_layout(&in, vs)) {
    case VK_XFB_CAPTURE: return true;
    case VK_XFB_BAD_LAYOUT: {
        uint32_t head[2];
        std::memcpy(head, in.layout, sizeof head);
        once("[xfb] unsupported capture layout: %u varyings, stride %u (vs %llx)\n", head[0], head[1],
             (unsigned long long)v.code);
        return false;
    }
    case VK_XFB_NOT_EMULATED:
        once("[xfb] capture of an %s draw, mode %u: not emulated\n", a.indexed ? "indexed" : "array", a.mode);
        return false;
    default: return false;
    }
}

/* The capture record of this draw, and the debug-frame line. */
void capture_begin(const nvn_program *np, const draw_args &a, const vk_input_plan &plan, uint32_t stride,
                   vk_xfb_capture *cap)
{
    const exec_range &buf = g_exec.xfb_buffers[0];
    // The capture covers buffer 0 from the current feedback offset, for the plan's vertex range
    // and the draw's instances at the given stride.
    vk_xfb_capture_of(buf.address, buf.size, g_exec.xfb_offset, plan.first_vertex, plan.draw_count, a.first_instance,
                      a.instances, stride, vk_gmem_bind().range, cap);
    if (g_debug_frame)
        std::fprintf(stderr, "[xfb] vs %llx -> %llx (+%llu bytes, %u x %u, stride %u)\n",
                     (unsigned long long)np->stages[NVN_STAGE_VERTEX].code,
                     (unsigned long long)(buf.address + g_exec.xfb_offset), (unsigned long long)cap->bytes,
                     plan.draw_count, a.instances, stride);
}

/* After a capturing draw: the offset moves on, the written pages are the
 * GPU's, and later draws read the captured vertices from a device copy,
 * made outside the pass. */
void capture_end(const vk_xfb_capture &cap)
{
    // The offset advances by the bytes written, so the next capture appends after this one.
    g_exec.xfb_offset += cap.bytes;
    if (cap.size) vk_gpu_writes_mark(cap.address - kHeapBase, cap.address - kHeapBase + cap.size);
    // The pass is finished and marked for restart before the mirror store, which records its copy
    // outside the pass.
    vk_pass_finish(kCaptureEnd);
    g_exec.pass_restart = 1;
    if (cap.size) vk_mirror_store(cap.address, cap.size, cap.address, cap.size);
}

/* The fragment fingerprint where a switch of the draw needs it, and the
 * depth target it names for the image watch. */
uint64_t watched_fs()
{
    // Parsed as hexadecimal once. 0 turns the watch off.
    static const uint64_t watch_fs = [] {
        const char *v = std::getenv("TAVO_WATCH_FS");
        return v ? std::strtoull(v, nullptr, 16) : 0ull;
    }();
    return watch_fs;
}

bool fs_dumped()
{
    static const bool dump_fs = std::getenv("TAVO_DUMP_FS_HASH") != nullptr;
    return dump_fs;
}

uint64_t fragment_step(const nvn_program *np)
{
    const uint64_t watch_fs = watched_fs();
    // With no watch, dump or copy trace, the current cached fingerprint is returned and nothing is
    // recomputed.
    if (!watch_fs && !fs_dumped() && !vk_copy_trace_on()) return vk_draw_fingerprint_current();
    const uint64_t fp = vk_draw_fingerprint(np);
    const nvn_texture *depth = g_exec.depth_target;
    // The depth target's image is watched only when the fingerprint matches and the target has a
    // backend.
    if (watch_fs && fp == watch_fs && depth && depth->backend) vk_watch_image_set(depth->backend->image);
    return fp;
}

vk_draw_desc describe(const nvn_program *np, const vk_program *p, const draw_args &a, uint64_t fp)
{
    vk_draw_desc d{};
    d.np = np;
    d.p = p;
    d.indexed = a.indexed;
    d.mode = a.mode;
    d.count = a.count;
    d.instances = a.instances;
    d.first_instance = a.first_instance;
    d.first_vertex = a.first_vertex;
    d.base_vertex = a.base_vertex;
    d.fingerprint = fp;
    return d;
}

/* The cliff batch of an indexed draw: published for the interpreter, and
 * the merged count becomes the draw's instance count. */
void batch(const nvn_command_record *r, const vk_program *p, draw_args *a)
{
    // Only indexed draws of candidate programs are batched. Every other draw keeps the run_length
    // of 1 that draw() set.
    if (!a->indexed || !p->cliff_candidate) return;
    vk_cliff_run run;
    vk_cliff_batch(&run, r, p);
    exec_vars &v = g_exec_vars;
    // Published even for a count of 1. The interpreter then continues at the record after the
    // draw.
    v.run_length = run.count;
    v.run_next = run.next;
    v.run_saved_vb1 = run.vb1;
    v.run_stats[0] = run.buffer_records;
    v.run_stats[1] = run.stream_records;
    // The merged count replaces the instance count, so the one instanced draw covers every
    // absorbed draw.
    if (run.count > 1) a->instances = run.count;
}

void layout_dump(const vk_pipeline *pl, uint64_t fp)
{
    // Parsed the same way as vk_bind_dump_hash, but held in its own static.
    static const uint64_t dump_fs = [] {
        const char *v = std::getenv("TAVO_DUMP_FS_HASH");
        return v ? std::strtoull(v, nullptr, 16) : 0ull;
    }();
    if (dump_fs && fp == dump_fs) vk_pipeline_layout_dump(&pl->key, fp);
}

/* Whether a recorded draw may be repeated as a like draw: its steps are
 * the inert ones and no switch traces or dumps it. */
bool like_repeatable(const vk_program *p, const tint_plan &runs)
{
    // Only a draw with one run and no set of its own, no cliff batch and the state filter on can
    // be repeated.
    if (runs.count != 1 || runs.sets[0] || g_exec_vars.run_length != 1 || !filter_on()) return false;
    // Any watch, dump, copy trace or set fragment fingerprint needs every draw to take the full
    // path.
    if (watched_fs() || fs_dumped() || vk_copy_trace_on() || g_vk_fs_fingerprint) return false;
    return vk_like_program(p) != 0;
}

void remember(const nvn_command_record *r, const nvn_program *np, vk_program *p, vk_pipeline *pl,
              const vk_input_plan &plan, const tint_plan &runs, uint32_t first_instance)
{
    vk_like_draw d{};
    d.indexed = r->op == NVN_CMD_DRAW_ELEMENTS;
    d.np = np;
    d.p = p;
    d.pl = pl;
    d.handle = g_filter.pipeline;
    // The vertex and fragment set layouts count when present. The geometry layout counts only with
    // a geometry stage.
    d.sets = (uint32_t)(p->set_layouts[0] != VK_NULL_HANDLE) + (p->set_layouts[1] != VK_NULL_HANDLE) +
             (p->gs && p->set_layouts[2] != VK_NULL_HANDLE);
    d.index_bound = plan.index_bound;
    d.draw_count = plan.draw_count;
    // like_repeatable allows a single run only, so runs[0] is the whole draw.
    d.instances = runs.runs[0].count;
    d.first_vertex = plan.first_vertex;
    d.first_instance = runs.runs[0].first + first_instance;
    d.base_vertex = plan.base_vertex;
    vk_like_remember(r, &d);
}

/* A like draw: the remembered draw command again, with the per-draw notes
 * the full path leaves (the draw count, set hits, the temporal pass count).
 * The other steps would find what the remembered draw left: nothing since
 * armed a feedback slot (only a full draw does), the pass's input-reader
 * mark stays until the next pass barrier, and a program without textures
 * or writes has no storage hazard, stamp or jitter to take. */
bool like_draw(const nvn_command_record *r, int indexed)
{
    // Debug and profiled frames and the equal-depth check see every draw.
    if (g_debug_frame || g_gpuprof_frame || vk_check_eq_on()) return false;
    const vk_like_draw *d = vk_like_match(r, indexed);
    // A remembered draw is replayed only while the filter is valid and both the filter and the
    // executor still hold its pipeline. A pass begin or a new command buffer ends that.
    if (!d || !g_filter.valid || g_filter.pipeline != d->handle || g_exec_bound_pipeline != d->handle) return false;
    VkCommandBuffer cb = vk_cmd();
    // The same per-draw notes the full path leaves, recorded before the draw command.
    vk_draw_temporal_after();
    vk_feedback_table_clear();
    vk_bind_hits_note(d->sets);
    if (d->index_bound)
        q_vkCmdDrawIndexed(cb, d->draw_count, d->instances, 0, d->base_vertex, d->first_instance);
    else
        q_vkCmdDraw(cb, d->draw_count, d->instances, d->first_vertex, d->first_instance);
    count_drawn(d->p, d->pl);
    // A repeatable draw never writes, hence the 0.
    vk_gmem_writeback(0);
    return true;
}

void draw(const nvn_command_record *r, int indexed)
{
    // Parsed as hexadecimal once. A draw whose fragment code equals it returns without recording,
    // and it is not counted as skipped.
    static const uint64_t skip_prog = [] {
        const char *v = std::getenv("TAVO_SKIP_PROG");
        return v ? std::strtoull(v, nullptr, 16) : 0ull;
    }();
    // Reset first, so neither a like draw nor an early return leaves an earlier run length for the
    // interpreter.
    g_exec_vars.run_length = 1;
    // A like draw leaves the build upkeep to the next full draw.
    if (like_draw(r, indexed)) return;
    part_clock clock;
    // Any remembered draw is dropped. Only a full draw that reaches the end remembers one again.
    vk_like_forget();
    vk_build_maintain();
    const nvn_program *np = g_exec.bound_program;
    if (!np) return skip(kNoProgram);
    if (skip_prog && np->stages[NVN_STAGE_FRAGMENT].code == skip_prog) return;
    if (vk_draw_only_vs_drops(np->stages[NVN_STAGE_VERTEX].code)) return;
    draw_args a = args_of(r, indexed);

    maxwell_options vs_opt, fs_opt;
    vk_draw_options(&g_exec, &vs_opt, &fs_opt);
    // Capture must be decided before the lookup, because it fills the vertex options' capture
    // layout and the program is looked up by those options.
    const bool captures = capture_layout(np, a, &vs_opt);
    // Set before the lookup. record_variant reads it when a new pipeline appears.
    g_vk_prim_class = vk_prim_class_of_mode(a.mode);
    vk_program *p = vk_program_lookup(np, &vs_opt, &fs_opt);
    if (!program_ready(p, np)) return skip(kProgramNotReady);
    // A non-zero return is the site at which the fragment step refused the draw.
    if (const int site = vk_draw_fs_step(np)) return skip(site);

    const vk_draw_desc desc = describe(np, p, a, fragment_step(np));
    vk_draw_trace_before(&desc);
    vk_storage_images_step(p);
    vk_feedback_step(p);
    vk_feedback_write_notes(p);
    const uint32_t writes = vk_stage_write_flags(p->vs && p->vs->writes_gmem, p->gs && p->gs->writes_gmem,
                                                 p->fs && p->fs->writes_gmem, captures);
    vk_storage_hazards(p, writes, captures);
    float jitter[2];
    vk_draw_temporal_before(np, vs_opt.depth_remap, jitter);
    // The pass opens only after the hazard checks and the temporal step, and before anything is
    // recorded into it.
    vk_pass_begin();
    vk_draw_temporal_after();
    vk_storage_stamp(p);
    vk_draw_profile_mark(vk_cmd(), np->stages[NVN_STAGE_VERTEX].code, a.instances, a.count);
    const vk_mode_row *mode = vk_draw_mode(a.mode);
    // This check comes after the pass has begun, so a skip here leaves the pass open.
    if (!mode->supported) return skip(kModeUnsupported);
    clock.lap(VK_DRAW_NS_PRE);

    vk_pipeline *pl = pipeline_of(p, np, a.mode, {&vs_opt, &fs_opt});
    layout_dump(pl, desc.fingerprint);
    if (!pipeline_ready(pl)) return skip(kPipelineNotReady);
    // Batched only once the pipeline is ready, and before the input plan, so the plan is prepared
    // for the merged instance count.
    batch(r, p, &a);
    clock.lap(VK_DRAW_NS_KEY);

    vk_input_draw in{};
    in.mode = a.mode;
    in.indexed = a.indexed;
    in.index_type = a.index_type;
    in.count = a.count;
    in.index_address = a.index_address;
    in.base_vertex = a.base_vertex;
    in.first_vertex = a.first_vertex;
    in.first_instance = a.first_instance;
    in.instance_count = a.instances;
    // The stream layout comes from the pipeline's key, so the fetched data matches the pipeline
    // being bound.
    in.stream_mask = pl->key.stream_mask;
    in.stream_strides = pl->key.stream_strides;
    in.stream_divisors = pl->key.stream_divisors;
    vk_input_plan plan;
    if (!vk_input_prepare(&in, &plan)) return skip(kInputRefused);
    clock.lap(VK_DRAW_NS_VTX);

    VkCommandBuffer cb = vk_cmd();
    vk_dyn_inputs di{};
    // Depth and stencil state follow from which formats the pass has.
    di.has_depth = g_pass.depth_format != VK_FORMAT_UNDEFINED;
    di.has_stencil = g_pass.stencil_format != VK_FORMAT_UNDEFINED;
    di.flip_y = vs_opt.flip_y;
    di.mode = a.mode;
    di.fs_code = np->stages[NVN_STAGE_FRAGMENT].code;
    vk_dyn_values dyn;
    vk_draw_dynamic(&g_exec, &di, &dyn);
    clock.lap(VK_DRAW_NS_DYN);

    fragment_slots fs;
    // Named before the fragment textures are resolved, so trace lines printed during resolution
    // name this program.
    vk_bind_names(p->vs_code, p->fs_code, g_vk_fs_fingerprint);
    resolve_fragment(p, &fs);
    clock.lap(VK_DRAW_NS_TEX);
    const vk_box_out box = place(np, a, fs);
    VkViewport vp = vk_viewport_of(g_exec.viewports[0], g_exec.depth_ranges[0],
                                   {g_pass.scale_copy[0], g_pass.scale_copy[1], g_pass.offset[0], g_pass.offset[1]},
                                   jitter[0], jitter[1]);
    // With rasterizer discard on, the scissor is an empty rectangle.
    const VkRect2D sc = g_exec.rasterizer_discard ? VkRect2D{} : vk_scissor_rect();
    if (g_debug_frame) vk_draw_trace_viewport(&vp, &sc, np->stages[NVN_STAGE_FRAGMENT].code_hash);

    vk_xfb_capture cap{};
    // Begun after the input plan, whose first vertex and draw count it takes.
    if (captures) capture_begin(np, a, plan, vs_opt.xfb_stride, &cap);
    clock.lap(VK_DRAW_NS_DYN);

    // Synced immediately before the first recording. Both the set comparison and the state
    // comparison depend on its valid bit.
    filter_sync();
    tint_plan runs;
    // Every descriptor set is built, and the runs planned, before any state is recorded, so a
    // failure skips a draw of which nothing is in the command buffer.
    if (!bind_sets(cb, p, np, fs, box, captures ? cap.record : nullptr) || !plan_runs(p, np, fs, box, a, &runs))
        return skip(kInputRefused);
    clock.lap(VK_DRAW_NS_SETS);
    record_state(cb, vk_pipeline_handle(pl), dyn);
    record_viewport(cb, vp, sc);
    clock.lap(VK_DRAW_NS_DYN);
    record_input(cb, plan);
    clock.lap(VK_DRAW_NS_VTX);
    mark_storage_writes(p);
    // The equal-depth check's query encloses the draw commands only.
    const int eq_query = vk_draw_check_eq_begin(cb, np);
    record_draws(cb, p, a, plan, runs);
    vk_draw_check_eq_end(cb, eq_query);
    vk_draw_split_after();
    // From here on, changed() trusts the stored values, but only while the filter switch is on.
    g_filter.valid = filter_on();
    count_drawn(p, pl);
    vk_draw_profile_count(np, r);
    if (captures) capture_end(cap);
    vk_storage_after(p, writes, captures);
    vk_gmem_writeback(writes != 0);
    vk_draw_trace_after(&desc, cap.address, cap.size);
    vk_feedback_table_clear();
    // Only draws with no capture, no writes and no jitter are remembered for replay.
    if (!captures && !writes && jitter[0] == 0.0f && jitter[1] == 0.0f && like_repeatable(p, runs))
        remember(r, np, p, pl, plan, runs, a.first_instance);
}

}  // namespace

extern "C" {

void vk_exec_draw(const nvn_command_record *r, int indexed)
{
    // Thumbnail draws are fingerprinted whatever the switches say: the
    // repair and the capture name their shaders by it.
    const bool profiling = vk_exec_profiling() != 0;
    // The total time includes the thumbnail hooks around the draw.
    const uint64_t start = profiling ? plat_now_ns() : 0;
    const bool thumb = vk_thumb_draw();
    // Computed whatever the switches say, so the fingerprint names the thumbnail draw's shaders.
    const uint64_t fp = thumb ? vk_draw_fingerprint(g_exec.bound_program) : 0;
    // The remembered draw is forgotten both before and after, so a thumbnail draw is never a
    // replay and never replayed.
    if (thumb) vk_thumb_before(fp), vk_like_forget();
    draw(r, indexed);
    if (thumb) vk_thumb_after(fp), vk_like_forget();
    if (profiling) g_counts.stats.ns[VK_DRAW_NS_ALL] += plat_now_ns() - start;
}

uint64_t vk_draws_total(void) { return g_counts.total; }

uint64_t vk_draws_skipped(void) { return g_counts.skipped; }

void vk_draw_stats_read(vk_draw_stats *out) { *out = g_counts.stats; }

// A null pointer makes plan_runs fall back to the game's hooks.
void vk_draw_tint_hooks(const vk_tint_hooks *hooks) { g_tint_hooks = hooks; }

}  // extern "C"
