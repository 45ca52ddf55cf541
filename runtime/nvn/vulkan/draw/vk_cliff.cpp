/* The cliff batch. The game draws some scenery as long runs of the same
 * indexed draw, moving stream 1 on by one 52-byte record before each;
 * recorded one by one they cost a Vulkan draw and a state check per object.
 * The run is drawn as instances of its first draw instead, whose own
 * stream-1 binding already covers every record. Everything the merged
 * draws could differ in must be the same, so the conditions are many; any
 * that fails draws the run one by one. The records ahead are read only
 * inside the draw's command block, as the interpreter's walk reads them. */
#include "runtime/nvn/vulkan/draw/vk_cliff.h"

#include <cstdlib>
#include <cstring>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr uint32_t kModeTriangles = 4;
constexpr uint32_t kDepthLessEqual = 4;
constexpr uint32_t kTargets = 5;
constexpr uint32_t kFormatFloat = 10, kFormatFloat4 = 46;
constexpr uint64_t kHeapBase = 0x7240000000ull, kHeapEnd = 0x7310000000ull;
constexpr uint64_t kMinPayload = 16; /* a stream or buffer record carries at least 16 bytes */

template <class T> T bytes_of(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const uint8_t *payload(const nvn_command_record *r) { return reinterpret_cast<const uint8_t *>(r) + NVN_RECORD_HEADER; }

bool sized(const nvn_command_record *r)
{
    return r->size >= NVN_RECORD_HEADER && r->size <= VK_CLIFF_RECORD_MAX && (r->size & 7) == 0;
}

/* One record of the walk; false ends it. */
bool walk_record(const nvn_command_record *first, const nvn_command_record *r, const uint8_t streams[16],
                 exec_range *latest, uint32_t pending[2])
{
    switch (r->op) {
    case NVN_CMD_BIND_VERTEX_STREAM_STATE:
        if (r->size < NVN_RECORD_HEADER + kMinPayload || r->x[0] != 2 || std::memcmp(payload(r), streams, 16) != 0)
            return false;
        pending[1]++;
        return true;
    case NVN_CMD_BIND_VERTEX_BUFFERS:
        if (r->size < NVN_RECORD_HEADER + kMinPayload || r->x[0] != 1 || r->x[1] != 1) return false;
        *latest = bytes_of<exec_range>(payload(r));
        pending[0]++;
        return true;
    case NVN_CMD_DRAW_ELEMENTS:
        return r->size == NVN_RECORD_HEADER && r->x[6] <= 1 && std::memcmp(r->x, first->x, 6 * sizeof r->x[0]) == 0;
    default: return false;
    }
}

/* Whether a sampled texture of a merged draw reads what the run's own
 * targets hold. */
bool touches_targets(const nvn_texture *t)
{
    const uint64_t size = tegra_total_size(&t->layout);
    if (!t->address || !size) return true;
    const nvn_texture *targets[kTargets + 1] = {g_exec.depth_target};
    for (uint32_t i = 0; i < kTargets; i++) targets[i + 1] = g_exec.color_targets[i];
    for (const nvn_texture *g : targets) {
        if (!g) continue;
        const uint64_t gsize = tegra_total_size(&g->layout);
        if (t->address == g->address) return true;
        if (t->address < g->address + gsize && g->address < t->address + size) return true;
        if (t->backend && g->backend && t->backend->image == g->backend->image) return true;
    }
    return false;
}

bool is_target(const nvn_texture *t)
{
    if (t == g_exec.depth_target) return true;
    for (uint32_t i = 0; i < kTargets; i++)
        if (g_exec.color_targets[i] == t) return true;
    return false;
}

/* Every texture slot of the vertex, then the fragment stage. */
bool textures_allow(const vk_program *p)
{
    const maxwell_result *res[2] = {p->vs, p->fs};
    for (int s = 0; s < 2; s++) {
        for (int k = 0; res[s] && k < res[s]->tex_count && k < MAXWELL_MAX_TEXTURES; k++) {
            const maxwell_tex_slot &slot = res[s]->tex[k];
            if (slot.image || slot.image_written) return false;
            const nvn_texture *t = vk_unit_texture(s, &slot);
            if (!t) continue;
            if (vk_alias_count() > 0 && vk_alias_follow(const_cast<nvn_texture *>(t)) != t) return false;
            if (is_target(t)) {
                if (!vk_feedback_snapshot_valid(s, &slot, t, p)) return false;
            } else if (touches_targets(t)) {
                return false;
            }
        }
    }
    return true;
}

bool switch_on()
{
    static const bool on = vkx::env_number("TAVO_CLIFF_BATCH", 1) != 0;
    return on;
}

/* Conditions 1 to 6: the frame, the fixed-function state, the draw and
 * the program. */
bool state_allows(const nvn_command_record *r, const vk_program *p)
{
    if (!switch_on() || !p->cliff_candidate || g_debug_frame || g_gpuprof_frame || vk_check_eq_on()) return false;
    const exec_state &s = g_exec;
    const auto st0 = bytes_of<nvn_vertex_stream_state>(s.vertex_streams[0]);
    const auto st1 = bytes_of<nvn_vertex_stream_state>(s.vertex_streams[1]);
    if (s.xfb_active || s.rasterizer_discard || s.vertex_stream_count != 2 || st0.divisor != 0 || st1.divisor != 1 ||
        st1.stride != VK_CLIFF_STRIDE || bytes_of<nvn_color_state>(s.color_state).blend_enable || s.primitive_restart)
        return false;
    if (r->x[0] != kModeTriangles || r->x[5] != 0 || r->x[6] > 1) return false;
    // The translation keeps no separate flag for global-memory atomics;
    // they write guest memory, so a writing stage refuses the batch.
    if (p->gs || (p->vs && p->vs->writes_gmem) || !p->fs || p->fs->writes_gmem || p->fs->writes_depth) return false;
    if (s.color_count != (int32_t)kTargets || !s.depth_target) return false;
    for (uint32_t i = 0; i < kTargets; i++)
        if (!s.color_targets[i]) return false;
    const auto ds = bytes_of<nvn_depth_stencil_state>(s.depth_stencil_state);
    if (!ds.depth_test || !ds.depth_write || ds.depth_func != kDepthLessEqual) return false;
    return !(p->fs->uses_tint && vk_tint_game_hooks()->glow_active());
}

/* Conditions 7 and 8: the attributes and the per-instance binding. */
bool input_allows(const vk_program *p)
{
    const exec_state &s = g_exec;
    const uint32_t reads = p->vs ? p->vs->input_mask : 0;
    bool stream1 = false;
    for (uint32_t i = 0; i < 32; i++) {
        if (!(reads >> i & 1)) continue;
        if (i >= s.vertex_attrib_count || i >= EXEC_VERTEX_ATTRIBS) return false;
        const uint32_t w = s.vertex_attribs[i];
        const uint32_t format = w & 0xff, stream = w >> 8 & 0x1f, offset = w >> 13;
        if (stream > 1) return false;
        if (stream == 0) continue;
        const uint32_t size = format == kFormatFloat ? 4 : format == kFormatFloat4 ? 16 : 0;
        if (!size || offset > VK_CLIFF_STRIDE - size) return false;
        stream1 = true;
    }
    const exec_range vb1 = s.vertex_buffers[1];
    return stream1 && vb1.address >= kHeapBase && vb1.address < kHeapEnd && vb1.size <= kHeapEnd - vb1.address;
}

}  // namespace

extern "C" {

void vk_cliff_scan(vk_cliff_run *out, uint64_t draw, uint64_t block_end, exec_range vb1, const uint8_t streams[16])
{
    const auto *first = reinterpret_cast<const nvn_command_record *>(draw);
    *out = {draw + first->size, vb1, 1, 0, 0};
    const auto s1 = bytes_of<nvn_vertex_stream_state>(streams + 8);
    if (first->op != NVN_CMD_DRAW_ELEMENTS || first->size != NVN_RECORD_HEADER || first->x[5] != 0 ||
        first->x[6] > 1 || s1.stride == 0 || s1.divisor != 1)
        return;
    exec_range latest = vb1;
    uint32_t pending[2] = {0, 0};
    uint64_t at = out->next;
    for (uint32_t records = 0; records < VK_CLIFF_MAX_RECORDS && out->count < VK_CLIFF_MAX_DRAWS; records++) {
        if (at > block_end || block_end - at < NVN_RECORD_HEADER) break;
        const auto *r = reinterpret_cast<const nvn_command_record *>(at);
        if (!sized(r) || r->size > block_end - at) break;
        if (!walk_record(first, r, streams, &latest, pending)) break;
        at += r->size;
        if (r->op != NVN_CMD_DRAW_ELEMENTS) continue;
        const uint64_t step = (uint64_t)out->count * VK_CLIFF_STRIDE;
        if (vb1.address + step < vb1.address || latest.address != vb1.address + step || latest.size < VK_CLIFF_STRIDE ||
            out->count >= vb1.size / VK_CLIFF_STRIDE)
            break;
        out->count++;
        out->next = at;
        out->vb1 = latest;
        out->buffer_records += pending[0];
        out->stream_records += pending[1];
        pending[0] = pending[1] = 0;
    }
}

void vk_cliff_batch(vk_cliff_run *out, const nvn_command_record *draw, const vk_program *p)
{
    const uint64_t at = reinterpret_cast<uint64_t>(draw);
    *out = {at + draw->size, g_exec.vertex_buffers[1], 1, 0, 0};
    if (!state_allows(draw, p) || !input_allows(p)) return;
    nvn_list_cursor cur;
    if (!nvn_cursor_start(&cur, at) || at < cur.lo || at >= cur.hi) return;
    uint8_t streams[16];
    std::memcpy(streams, g_exec.vertex_streams, sizeof streams);
    vk_cliff_run run;
    vk_cliff_scan(&run, at, cur.hi, g_exec.vertex_buffers[1], streams);
    if (run.count > 1 && textures_allow(p)) *out = run;
}

}  // extern "C"
