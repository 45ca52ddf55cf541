/* Render passes with dynamic rendering: begin for the targets exec_state
 * holds, the barrier that separates a pass from the work before it, and
 * the end. The barrier epochs let most pass breaks go without a full
 * pipeline barrier: a target's stamps prove whether it was sampled or
 * rendered since the last barrier that covered it. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" {
// Bumped once per pass begin by pass_barrier, according to the barrier kind chosen; stat_bar_why
// is indexed by the BAR_WHY_* reason that vk_pass_barrier_choice returns with a full barrier.
uint64_t stat_bar_full;
uint64_t stat_bar_why[BAR_WHY_COUNT];
uint64_t stat_bar_gfx;
uint64_t stat_bar_mem;
uint64_t stat_bar_att;
uint64_t stat_bar_none;
VkPipeline g_exec_bound_pipeline;
}

// Scales of 1 with zero offsets make vk_scissor_map return the scissor unchanged, only clamped to
// the limits.
vk_pass_vars g_pass = [] {
    vk_pass_vars v{};
    v.samples = 1;
    v.barrier_epoch = 1;
    v.attachment_epoch = 1;
    v.scale[0] = v.scale[1] = 1.0f;
    v.scale_copy[0] = v.scale_copy[1] = 1.0f;
    return v;
}();

namespace {

// Site under which pass_entry closes a pass that is being restarted; it is counted in g_site_ends
// like any other site.
constexpr int kRestartSite = 1784;
// Bounds g_site_ends: vk_pass_finish ignores sites below 0 or at or above this while profiling.
constexpr int kSites = 8192;

bool g_profiling;
VkQueryPool g_timing_pool;
uint64_t g_site_ends[kSites];

// A slot whose count is 0 is free; a slot never goes back to free, so the filled slots always come
// before the free ones.
struct skip_site {
    int site;
    int count;
};
skip_site g_skips[64];

// One global memory barrier in the current command buffer; it has no image barriers, so it changes
// no layouts.
void barrier2(VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
              VkAccessFlags2 dst_access)
{
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = src;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    q_vkCmdPipelineBarrier2(vk_cmd(), &di);
}

constexpr VkPipelineStageFlags2 kGfxShaders = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                              VK_PIPELINE_STAGE_2_GEOMETRY_SHADER_BIT |
                                              VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags2 kAttStages = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT |
                                             VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                             VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkPipelineStageFlags2 kInputStages = VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT |
                                               VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT |
                                               VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT;
constexpr VkAccessFlags2 kAttWrite =
    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags2 kAttReadWrite = kAttWrite | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;

// why must be a BAR_WHY_* index below BAR_WHY_COUNT; vk_pass_barrier_choice sets one for each full
// barrier.
void record_full(int why)
{
    vk_full_barrier(vk_cmd());
    stat_bar_full++;
    stat_bar_why[why]++;
}

// The source side covers the pending storage-write stages and their readers as well as every
// graphics shader and attachment stage. Memory access bits are added only when storage writes are
// pending. pass_barrier then starts new epochs and clears both pending masks.
void record_gfx()
{
    vk_pass_vars &p = g_pass;
    const bool storage = p.pending_src != 0;
    VkAccessFlags2 src_access = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | kAttWrite;
    VkAccessFlags2 dst_access = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                                VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_SHADER_READ_BIT | kAttReadWrite;
    if (storage) {
        src_access |= VK_ACCESS_2_MEMORY_WRITE_BIT;
        dst_access |= VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    }
    barrier2(p.pending_src | p.pending_dst | kGfxShaders | kAttStages, src_access,
             kInputStages | kGfxShaders | kAttStages, dst_access);
    stat_bar_gfx++;
}

// Narrowest barrier. Example: pending_src 0 and pending_read FRAGMENT give source TOP_OF_PIPE and
// destination FRAGMENT with no access bits, a pure execution dependency. Storage writes add memory
// write to read/write visibility toward the input and shader stages.
void record_mem(bool with_att)
{
    vk_pass_vars &p = g_pass;
    const bool storage = p.pending_src != 0;
    VkPipelineStageFlags2 src = p.pending_src | (p.pending_read ? p.pending_dst : 0);
    VkPipelineStageFlags2 dst = p.pending_read | (storage ? kInputStages | kGfxShaders : 0);
    VkAccessFlags2 src_access = storage ? VK_ACCESS_2_MEMORY_WRITE_BIT : 0;
    VkAccessFlags2 dst_access = storage ? VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT : 0;
    VkMemoryBarrier2 mb[2]{};
    mb[0].sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    // A barrier needs at least one stage on each side.
    mb[0].srcStageMask = src ? src : VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
    mb[0].srcAccessMask = src_access;
    mb[0].dstStageMask = dst ? dst : VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT;
    mb[0].dstAccessMask = dst_access;
    mb[1].sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb[1].srcStageMask = kAttStages;
    mb[1].srcAccessMask = kAttWrite;
    mb[1].dstStageMask = kAttStages;
    mb[1].dstAccessMask = kAttReadWrite;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = with_att ? 2 : 1;
    di.pMemoryBarriers = mb;
    q_vkCmdPipelineBarrier2(vk_cmd(), &di);
    // pending_dst is cleared only when a read made this barrier carry those stages; pending_src is
    // always cleared, because its writes are now made visible.
    if (p.pending_read) p.pending_dst = 0;
    p.pending_src = 0;
    stat_bar_mem++;
    if (with_att) {
        stat_bar_att++;
        // A new attachment epoch makes targets rendered before this barrier read as not rewritten
        // at the next pass begin.
        p.attachment_epoch++;
    }
}

// Advances only the attachment epoch, so a target sampled earlier in this barrier epoch still
// reads as sampled.
void record_att()
{
    barrier2(kAttStages, kAttWrite, kAttStages, kAttReadWrite);
    stat_bar_att++;
    g_pass.attachment_epoch++;
}

/* Pass barrier: the cheapest one the epochs allow. */
void pass_barrier(bool was_open, const vk_pass_stamps &stamps)
{
    // Read once per process; the value "full" makes every pass begin take a full barrier.
    static const bool forced = [] {
        const char *v = std::getenv("TOLVENAR_VK_PASS_BARRIER");
        return v && std::strcmp(v, "full") == 0;
    }();
    // Off only when the variable starts with '0'; then the sampled-target and hazard cases fall
    // back to a full barrier.
    static const bool gfx_on = [] {
        const char *v = std::getenv("TAVO_GFX_BARRIER");
        return !(v && v[0] == '0');
    }();
    // Of these bits only the value 4 is tested: when it is set, a pending read no longer forces a
    // full barrier.
    static const long mem_bits = vkx::env_number("TAVO_MEM_BARRIER", 7);
    vk_pass_vars &p = g_pass;
    vk_bar_inputs in{};
    in.aliases = vk_alias_count() > 0;
    in.forced = forced;
    in.valid = p.barrier_valid;
    in.was_open = was_open;
    in.pass_ended = g_exec_vars.pass_ended;
    in.hazard = p.hazard;
    in.gfx_on = gfx_on;
    in.mem_bits = (uint8_t)mem_bits;
    in.read = stamps.read;
    in.rewritten = stamps.rewritten;
    in.pending_src = p.pending_src;
    in.pending_read = p.pending_read;
    const vk_bar_choice c = vk_pass_barrier_choice(&in);
    switch (c.kind) {
    case VK_BAR_FULL: record_full(c.why); break;
    case VK_BAR_GFX: record_gfx(); break;
    case VK_BAR_MEM: record_mem(c.with_att); break;
    case VK_BAR_ATT: record_att(); break;
    case VK_BAR_NONE: stat_bar_none++; break;
    }
    // Full and graphics barriers cover all prior work, so both epochs advance, the barrier becomes
    // valid and nothing stays pending.
    if (c.kind == VK_BAR_FULL || c.kind == VK_BAR_GFX) {
        p.barrier_epoch++;
        p.attachment_epoch++;
        p.barrier_valid = 1;
        p.pending_src = 0;
        p.pending_dst = 0;
    }
    // Each kind leaves no pending read: NONE and ATT are chosen only when none was pending, and
    // MEM and the broader kinds cover it.
    p.pending_read = 0;
    p.hazard = 0;
    g_exec_vars.pass_ended = 1;
}

/* Entry of a pass begin; false when the open pass goes on. */
bool pass_entry(bool *was_open)
{
    // Returns false, touching nothing, when a pass is open and no restart was asked for.
    exec_vars &v = g_exec_vars;
    if (v.in_pass && !g_exec.pass_restart) return false;
    g_pass.passes_begun++;
    *was_open = v.in_pass != 0;
    // vk_pass_finish always sets pass_ended. When no pass was open the old flag is put back, so
    // closing nothing cannot by itself make the choice's "ended" test force a full barrier.
    const uint8_t ended = v.pass_ended;
    vk_pass_finish(kRestartSite);
    if (!*was_open) v.pass_ended = ended;
    // After the extra submit, was_open is false. A pass closed just above therefore has pass_ended
    // set, and the next barrier is a full one in the new command buffer.
    if (v.submit_soon) {
        v.submit_soon = 0;
        v.draws_since_submit = 0;
        vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
        *was_open = false;
    }
    // Read once; the value 2 flushes the renderer at every pass begin that goes ahead.
    static const long devlost = vkx::env_number("TOLVENAR_VK_DEVLOST_TRACE", 0);
    if (devlost == 2) {
        vk_wait_reason = "flush";
        renderer_flush();
    }
    g_exec.pass_restart = 0;
    return true;
}

// Zero and negative counts are false, so a skip count prints at 1, 2, 4, 8 and so on.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

extern "C" {

// The order of the tests sets the priority. Example: only pending_read is set, and mem_bits is 7,
// so bit 4 is set and read_pending is false. Then read and hazard are 0, which gives MEM with
// with_att equal to rewritten. With mem_bits 3 the same inputs give FULL.
vk_bar_choice vk_pass_barrier_choice(const vk_bar_inputs *in)
{
    vk_bar_choice c{VK_BAR_NONE, -1, 0};
    const bool ended = !in->was_open && in->pass_ended;
    const bool read_pending = in->pending_read && !(in->mem_bits & 4);
    if (in->aliases || in->forced || !in->valid || ended || read_pending) {
        c.kind = VK_BAR_FULL;
    } else if (in->read || in->hazard) {
        c.kind = in->gfx_on ? VK_BAR_GFX : VK_BAR_FULL;
    } else if (in->pending_src || in->pending_read) {
        c.kind = VK_BAR_MEM;
        c.with_att = in->rewritten;
    } else if (in->rewritten) {
        c.kind = VK_BAR_ATT;
    }
    if (c.kind != VK_BAR_FULL) return c;
    // In BAR_WHY_* order; the first true reason is the one reported.
    const bool reasons[BAR_WHY_COUNT] = {ended,
                                         !in->valid,
                                         (bool)in->hazard,
                                         (bool)in->aliases,
                                         in->forced || read_pending,
                                         in->read && !in->gfx_on};
    for (int i = 0; i < BAR_WHY_COUNT; i++)
        if (reasons[i]) return c.why = i, c;
    c.why = BAR_WHY_FORCED;
    return c;
}

// Example: sc {10, 20, 100, 50} with scale 1.5 and no offset gives x 15..165 and y 30..105. Limits
// of 160 x 90 then clip this to offset (15, 30) and extent (145, 60). An extent of 16384 or more
// is treated as reaching 1e9, so it is clipped to the limit.
VkRect2D vk_scissor_map(const int32_t sc[4], float sx, float sy, float ox, float oy, uint32_t limit_w,
                        uint32_t limit_h)
{
    int64_t org[2] = {sc[0], sc[1]};
    int64_t ext[2] = {sc[2], sc[3]};
    const float scale[2] = {sx, sy}, off[2] = {ox, oy};
    const uint32_t limit[2] = {limit_w, limit_h};
    if (sx != 1.0f || sy != 1.0f || ox != 0.0f || oy != 0.0f) {
        for (int a = 0; a < 2; a++) {
            const double o = std::floor((double)sc[a] * scale[a] + off[a]);
            double far = 1e9;
            if (sc[2 + a] < 16384) far = std::fmin(std::ceil(((double)sc[a] + sc[2 + a]) * scale[a] + off[a]), 1e9);
            org[a] = (int64_t)std::fmax(std::fmin(o, 1e9), -1e9);
            ext[a] = (int64_t)far - org[a];
        }
    }
    VkRect2D r{};
    for (int a = 0; a < 2; a++) {
        // A negative origin shortens the extent by the same amount. An origin at or past the limit
        // gives an empty rectangle at (0, 0).
        if (org[a] < 0) {
            ext[a] += org[a];
            org[a] = 0;
        }
        if (org[a] >= (int64_t)limit[a]) return VkRect2D{};
        if (ext[a] > (int64_t)limit[a] - org[a]) ext[a] = (int64_t)limit[a] - org[a];
        if (ext[a] < 0) ext[a] = 0;
    }
    r.offset = {(int32_t)org[0], (int32_t)org[1]};
    r.extent = {(uint32_t)ext[0], (uint32_t)ext[1]};
    return r;
}

// Without a target size this returns the whole pass size, ignoring the scissor. Otherwise it clips
// to the smaller of the target and pass sizes, using the scale copied at pass begin.
VkRect2D vk_scissor_rect(void)
{
    uint32_t tw = 0, th = 0;
    if (!vk_pass_target_size(&tw, &th)) return VkRect2D{{0, 0}, {g_pass.width, g_pass.height}};
    const uint32_t lw = tw < g_pass.width ? tw : g_pass.width;
    const uint32_t lh = th < g_pass.height ? th : g_pass.height;
    return vk_scissor_map(g_exec.scissors[0], g_pass.scale_copy[0], g_pass.scale_copy[1], g_pass.offset[0],
                          g_pass.offset[1], lw, lh);
}

// pass_entry closes any open pass, and may submit, before the stamps are read and the barrier is
// recorded. The barrier therefore lands between rendering instances, ahead of vk_pass_open.
void vk_pass_begin(void)
{
    bool was_open = false;
    if (!pass_entry(&was_open)) return;
    vk_pass_stamps stamps{};
    vk_pass_target_stamps(&stamps);
    pass_barrier(was_open, stamps);
    vk_pass_open();
}

void vk_pass_finish(int site)
{
    exec_vars &v = g_exec_vars;
    // Set even when no pass is open; pass_entry restores the flag in that case.
    v.pass_ended = 1;
    if (!v.in_pass) return;
    if (g_profiling && site >= 0 && site < kSites) g_site_ends[site]++;
    vk_pass_close();
    v.in_pass = 0;
    const uint64_t frame = renderer_present_count();
    auto *main = static_cast<vk_tex_backend *>(g_pass.main_target);
    // scene_noted_frame stores the frame plus 1, so a value of 0 never matches and no snapshot is
    // taken.
    if (main && main->scene_target && g_pass.scene_noted_frame == frame + 1 && tmp_enabled()) tmp_hud_snapshot(vk_cmd(), main);
    // The first pass end of a new presented frame restarts the count; pass_in_frame is 0-based.
    if (g_pass.frame_of_passes != frame) {
        g_pass.frame_of_passes = frame;
        g_pass.frame_passes = 0;
    }
    const int pass_in_frame = g_pass.frame_passes++;
    vk_pass_diagnostics(pass_in_frame);
    g_pass.passes_ended++;
}

int vk_pass_frame_passes(void) { return g_pass.frame_passes; }

void vk_pass_ends_take(void (*fn)(int site, uint64_t ends, void *arg), void *arg)
{
    for (int site = 0; site < kSites; site++) {
        if (!g_site_ends[site]) continue;
        fn(site, g_site_ends[site], arg);
        g_site_ends[site] = 0;
    }
}

void vk_draw_skip(int site)
{
    for (skip_site &s : g_skips) {
        // Takes the first slot that is free or already holds this site. Once all 64 slots hold
        // other sites, new sites are neither counted nor printed.
        if (s.count && s.site != site) continue;
        s.site = site;
        s.count++;
        if (power_of_two(s.count))
            std::fprintf(stderr, "[vk] draw skipped at exec:%d (%d so far)%c", site, s.count, '\n');
        return;
    }
}

void vk_bound_state_clear(void) { g_exec_bound_pipeline = VK_NULL_HANDLE; }

int vk_exec_profiling(void) { return g_profiling; }

void vk_exec_profiling_set(int on) { g_profiling = on != 0; }

VkQueryPool vk_exec_timing_pool(void) { return g_timing_pool; }

void vk_exec_init(void)
{
    // Profiling is on when either variable is set, whatever its value.
    g_profiling = std::getenv("TOLVENAR_VK_PROF") || std::getenv("TAVO_METRICS");
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &n, nullptr);
    VkQueueFamilyProperties props[16];
    // At most 16 families are read; a queue family index beyond those counts as having no
    // timestamps.
    if (n > 16) n = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &n, props);
    const bool stamps = g_vk.queue_family < n && props[g_vk.queue_family].timestampValidBits > 0;
    const char *timing = std::getenv("TAVO_GPU_TIMING");
    // A TAVO_GPU_TIMING value that atoi reads as 0 (including non-numeric text) turns timing off.
    if (stamps && !(timing && std::atoi(timing) == 0)) {
        prof_up_ns.store(0);
        VkQueryPoolCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        // Four timestamps per ring slot, which vk_timing_harvest addresses as slot index times
        // four. If creation fails the pool stays null, and vk_timing_wanted then reports 0.
        ci.queryCount = 4 * VK_RING_SLOTS;
        if (vkCreateQueryPool(g_vk.dev, &ci, nullptr, &g_timing_pool) != VK_SUCCESS) g_timing_pool = VK_NULL_HANDLE;
    }
    vk_exec_defaults();
}

}  // extern "C"
