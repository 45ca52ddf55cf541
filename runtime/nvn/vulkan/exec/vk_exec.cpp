/* The command-list interpreter. Records sit in memory the game can write,
 * so every read is bounded: a record must lie inside its block (the guest
 * window or a live command chunk), its size must be at least a header and a
 * multiple of 8, and every array a record carries is cut at its payload. */
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_host.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"

// The state that records write. k_tables, k_copies and k_counted address it by byte offset through
// state_bytes, so their offsets and sizes must match its layout.
exec_state g_exec;
/* The frame path raises these for debug and profiled frames. */
extern "C" {
uint8_t g_debug_frame;
uint8_t g_gpuprof_frame;
}
// pass_ended and feedback_epoch start at 1, and write_label reads "?" until a clear or copy names
// one.
exec_vars g_exec_vars = [] {
    exec_vars v{};
    v.pass_ended = 1;
    v.feedback_epoch = 1;
    v.write_label = "?";
    return v;
}();

namespace {

// CALL nesting limit: call_lists ignores a CALL made at depth 8 or more.
constexpr int kMaxDepth = 8;
// The heap window that vk_exec_guest_range checks when its `heap` argument is set.
constexpr uint64_t kHeapBase = 0x7240000000ull;
constexpr uint64_t kHeapSize = 0xd0000000ull;

// Starts at 1. It is bumped after each guest-memory write the executor makes (inline uniform
// updates, counter reports and harvests).
std::atomic<uint64_t> g_gmem_generation{1};

/* Indexed tables that a record writes from "first" on: one row per opcode. */
struct table_row {
    uint32_t op;
    size_t offset;   /* in exec_state */
    uint32_t entry;  /* bytes per entry, also the payload step */
    uint32_t len;    /* entries per stage */
    uint8_t staged;  /* x1 is the stage, x2 first, x3 count; else x1 first, x2 count */
};
// Staged rows hold EXEC_STAGES blocks of `len` entries, one block per stage. For example, with
// entry 8 and len 32, stage 1 entry 2 lies at offset + (32 + 2) × 8 = offset + 272.
const table_row k_tables[] = {
    {NVN_CMD_BIND_VERTEX_BUFFERS, offsetof(exec_state, vertex_buffers), 16, EXEC_VERTEX_BUFFERS, 0},
    {NVN_CMD_BIND_UNIFORM_BUFFERS, offsetof(exec_state, uniform_buffers), 16, EXEC_UNIFORM_BUFFERS, 1},
    {NVN_CMD_BIND_STORAGE_BUFFERS, offsetof(exec_state, storage_buffers), 16, EXEC_STORAGE_BUFFERS, 1},
    {NVN_CMD_BIND_TEXTURES, offsetof(exec_state, texture_units), 8, EXEC_TEXTURE_UNITS, 1},
    {NVN_CMD_BIND_IMAGES, offsetof(exec_state, image_units), 8, EXEC_IMAGE_UNITS, 1},
    {NVN_CMD_SET_VIEWPORTS, offsetof(exec_state, viewports), 16, EXEC_VIEWPORTS, 0},
    {NVN_CMD_SET_SCISSORS, offsetof(exec_state, scissors), 16, EXEC_VIEWPORTS, 0},
    {NVN_CMD_SET_DEPTH_RANGES, offsetof(exec_state, depth_ranges), 8, EXEC_VIEWPORTS, 0},
    {NVN_CMD_BIND_TRANSFORM_FEEDBACK_BUFFERS, offsetof(exec_state, xfb_buffers), 16, EXEC_XFB_BUFFERS, 0},
};

/* State objects copied whole from the payload's first bytes. */
struct copy_row {
    uint32_t op;
    size_t offset;
    uint32_t bytes;
};
// min_payload requires each row's `bytes`, so run_record's whole-object copy never reads past a
// record.
const copy_row k_copies[] = {
    {NVN_CMD_BIND_CHANNEL_MASK_STATE, offsetof(exec_state, channel_mask), 4},
    {NVN_CMD_BIND_COLOR_STATE, offsetof(exec_state, color_state), 4},
    {NVN_CMD_BIND_DEPTH_STENCIL_STATE, offsetof(exec_state, depth_stencil_state), 8},
    {NVN_CMD_BIND_MULTISAMPLE_STATE, offsetof(exec_state, multisample_state), 24},
    {NVN_CMD_BIND_POLYGON_STATE, offsetof(exec_state, polygon_state), 4},
    {NVN_CMD_SET_BLEND_COLOR, offsetof(exec_state, blend_color), 16},
};

/* Counted arrays: count = min(x1, table), stored beside the table. */
struct counted_row {
    uint32_t op;
    size_t offset, count_offset;
    uint32_t entry, len;
};
// The count beside each array is stored as 32 bits; entries past it keep their old contents.
const counted_row k_counted[] = {
    {NVN_CMD_BIND_VERTEX_ATTRIB_STATE, offsetof(exec_state, vertex_attribs), offsetof(exec_state, vertex_attrib_count),
     4, EXEC_VERTEX_ATTRIBS},
    {NVN_CMD_BIND_VERTEX_STREAM_STATE, offsetof(exec_state, vertex_streams), offsetof(exec_state, vertex_stream_count),
     8, EXEC_VERTEX_STREAMS},
};

/* Payload bytes a record must carry before its handler runs. */
uint32_t min_payload(uint32_t op)
{
    // 0 means no requirement. vk_exec_list skips any record whose payload is shorter, so handlers
    // may read these fixed structures directly.
    switch (op) {
    case NVN_CMD_BIND_BLEND_STATE: return 8;
    case NVN_CMD_SET_RENDER_TARGETS: return sizeof(nvn_render_targets);
    case NVN_CMD_CLEAR_COLOR: return 16;
    case NVN_CMD_CLEAR_TEXTURE: return sizeof(nvn_texture_block) + 16;
    case NVN_CMD_COPY_BUFFER_TO_TEXTURE:
    case NVN_CMD_COPY_TEXTURE_TO_BUFFER: return sizeof(nvn_texture_block);
    case NVN_CMD_COPY_TEXTURE_TO_TEXTURE:
    case NVN_CMD_DOWNSAMPLE: return 2 * sizeof(nvn_texture_block);
    default:
        for (const copy_row &c : k_copies)
            if (c.op == op) return c.bytes;
        return 0;
    }
}

// The ops TAVO_SKIP_GPU_UNTIL drops; state-setting records still run, so state stays current for
// later frames.
bool gpu_work_op(uint32_t op)
{
    switch (op) {
    case NVN_CMD_CLEAR_COLOR:
    case NVN_CMD_CLEAR_DEPTH_STENCIL:
    case NVN_CMD_CLEAR_TEXTURE:
    case NVN_CMD_DRAW_ARRAYS:
    case NVN_CMD_DRAW_ELEMENTS:
    case NVN_CMD_DISPATCH:
    case NVN_CMD_COPY_BUFFER_TO_TEXTURE:
    case NVN_CMD_COPY_TEXTURE_TO_BUFFER:
    case NVN_CMD_COPY_TEXTURE_TO_TEXTURE:
    case NVN_CMD_DOWNSAMPLE: return true;
    default: return false;
    }
}

bool skip_gpu_work()
{
    // Read once. With 100, work is skipped while fewer than 100 frames have been presented (counts
    // 0 to 99).
    static const long until = vkx::env_number("TAVO_SKIP_GPU_UNTIL", 0);
    return until > 0 && renderer_present_count() < (uint64_t)until;
}

// Table writes address g_exec as raw bytes at the rows' offsets.
uint8_t *state_bytes() { return reinterpret_cast<uint8_t *>(&g_exec); }

/* A host object a record names: records lie in memory the game can write,
 * so a pointer is taken only when it is a live host object of its kind;
 * anything else reads as none (one line per kind). */
uint64_t live_or_none(uint32_t kind, uint64_t object)
{
    // One bit per kind, so each kind logs only its first stale pointer.
    static uint32_t logged;  // executor thread only
    // A null pointer passes through unchanged and is not logged.
    if (!object || nvn_host_live(kind, object)) return object;
    if (!(logged & 1u << kind)) {
        logged |= 1u << kind;
        std::fprintf(stderr, "[vk] a command names %llx, which is no live %s: taken as none\n",
                     (unsigned long long)object, nvn_host_kind_name(kind));
    }
    return 0;
}

/* Texture blocks per opcode (the records that carry them). */
int texture_blocks(uint32_t op)
{
    switch (op) {
    case NVN_CMD_CLEAR_TEXTURE:
    case NVN_CMD_COPY_BUFFER_TO_TEXTURE:
    case NVN_CMD_COPY_TEXTURE_TO_BUFFER: return 1;
    case NVN_CMD_COPY_TEXTURE_TO_TEXTURE:
    case NVN_CMD_DOWNSAMPLE: return 2;
    default: return 0;
    }
}

/* The record with every block texture that is no live texture read as
 * none: r itself, or a copy in `copy` with those pointers cleared. */
const nvn_command_record *live_blocks(const nvn_command_record *r, uint8_t *copy, size_t copy_size)
{
    // The first 8 bytes of each texture block are its texture pointer; at most two blocks,
    // matching texture_blocks.
    const int n = texture_blocks(r->op);
    bool dropped = false;
    uint64_t textures[2] = {};
    for (int i = 0; i < n; i++) {
        std::memcpy(&textures[i], vkx::payload(r) + i * sizeof(nvn_texture_block), 8);
        const uint64_t t = live_or_none(NVN_HOST_TEXTURE, textures[i]);
        dropped |= t != textures[i];
        textures[i] = t;
    }
    if (!dropped) return r;
    // The copy holds only the header and the fixed payload, and its size is rewritten to match. It
    // returns nullptr when that does not fit `copy`, and run_record then skips the record.
    const uint32_t size = NVN_RECORD_HEADER + min_payload(r->op);
    if (size > copy_size) return nullptr;
    std::memcpy(copy, r, size);
    auto *c = reinterpret_cast<nvn_command_record *>(copy);
    c->size = size;
    for (int i = 0; i < n; i++)
        std::memcpy(copy + NVN_RECORD_HEADER + i * sizeof(nvn_texture_block), &textures[i], 8);
    return c;
}

void write_table(const table_row &t, const nvn_command_record *r)
{
    uint64_t stage = 0, first, count;
    if (t.staged) {
        stage = r->x[0];
        first = r->x[1];
        count = r->x[2];
        if (stage >= EXEC_STAGES) return;
    } else {
        first = r->x[0];
        count = r->x[1];
    }
    // `carried` is the number of whole entries the payload really holds; the game's count is cut
    // to it.
    const uint64_t carried = vkx::room(r) / t.entry;
    if (count > carried) count = carried;
    uint8_t *base = state_bytes() + t.offset + stage * t.len * t.entry;
    for (uint64_t i = 0; i < count; i++) {
        // Writing stops at the table's end. It is written as `i >= len - first` so first + i
        // cannot wrap. For example, first 30, len 32 and count 5 write entries 30 and 31 only.
        if (first >= t.len || i >= t.len - first) break;
        std::memcpy(base + (first + i) * t.entry, vkx::payload(r) + i * t.entry, t.entry);
    }
}

void write_counted(const counted_row &c, const nvn_command_record *r)
{
    // count = min(x1, table length, entries carried); entries past count are left as they were.
    uint64_t count = r->x[0] < c.len ? r->x[0] : c.len;
    const uint64_t carried = vkx::room(r) / c.entry;
    if (count > carried) count = carried;
    std::memcpy(state_bytes() + c.offset, vkx::payload(r), count * c.entry);
    const uint32_t n = (uint32_t)count;
    std::memcpy(state_bytes() + c.count_offset, &n, 4);
}

void set_render_targets(const nvn_command_record *r)
{
    // Read once; when set, every SET_RENDER_TARGETS restarts the pass, even if nothing changed.
    static const bool always = std::getenv("TOLVENAR_VK_PASS_RESTART") != nullptr;
    uint8_t kept[EXEC_RT_END - EXEC_RT_BEGIN];
    std::memcpy(kept, state_bytes() + EXEC_RT_BEGIN, sizeof kept);
    // The whole target region is zeroed first, so slots beyond the new count, and their views,
    // compare as empty.
    std::memset(state_bytes() + EXEC_RT_BEGIN, 0, sizeof kept);
    nvn_render_targets p;
    std::memcpy(&p, vkx::payload(r), sizeof p);
    const int n = r->x[0] < EXEC_COLOR_TARGETS ? (int)r->x[0] : EXEC_COLOR_TARGETS;
    g_exec.color_count = n;
    for (int i = 0; i < n; i++) {
        // Textures that are not live become null targets.
        g_exec.color_targets[i] = reinterpret_cast<nvn_texture *>(live_or_none(NVN_HOST_TEXTURE, p.color[i]));
        std::memcpy(g_exec.color_views[i], p.color_view[i], EXEC_VIEW_BYTES);
        g_exec.color_view_set[i] = p.color_has_view[i];
    }
    g_exec.depth_target = reinterpret_cast<nvn_texture *>(live_or_none(NVN_HOST_TEXTURE, p.depth));
    std::memcpy(g_exec.depth_view, p.depth_view, EXEC_VIEW_BYTES);
    g_exec.depth_view_set = p.depth_has_view;
    // The region is compared as raw bytes, so any change of target, view or count asks for a pass
    // restart.
    if (always || std::memcmp(kept, state_bytes() + EXEC_RT_BEGIN, sizeof kept) != 0) g_exec.pass_restart = 1;
}

void set_stencil(const nvn_command_record *r)
{
    const uint64_t kind = r->x[6];
    // x6 selects the value: 0 the reference, 1 the write mask, anything else the value mask. Bit 0
    // of x0 writes face 0 and bit 1 writes face 1.
    const int k = kind == 0 ? EXEC_STENCIL_REF : kind == 1 ? EXEC_STENCIL_WRITE_MASK : EXEC_STENCIL_VALUE_MASK;
    if (r->x[0] & 1) g_exec.stencil_values[k][0] = (uint32_t)r->x[1];
    if (r->x[0] & 2) g_exec.stencil_values[k][1] = (uint32_t)r->x[1];
}

/* The sequence a fence recorded now completes with: the submission that
 * will carry the work recorded so far, or the last one when nothing waits. */
void fence_sync(const nvn_command_record *r)
{
    // When TOLVENAR_FENCE_FLUSH is set, the renderer flushes before the sequence is taken, so the
    // fence's sequence belongs to a batch already submitted.
    static const bool flush = std::getenv("TOLVENAR_FENCE_FLUSH") != nullptr;
    if (flush) {
        vk_wait_reason = "flush";
        renderer_flush();
    }
    const uint64_t sync = r->x[0];
    if (!sync) return;
    if (!vk_exec_guest_range(sync, 8, 0)) {
        vkx::once("[vk] fence with a sync object outside guest memory skipped\n");
        return;
    }
    // The guest sync object completes when the renderer reaches this sequence.
    nvn_sync_set_seq(sync, renderer_fence_seq());
}

void barrier(const nvn_command_record *r)
{
    // Read once; default 7. With bit 1 set, a barrier inside a pass leaves pass_ended at 0.
    static const long mem_barrier = vkx::env_number("TAVO_MEM_BARRIER", 7);
    const uint64_t bits = r->x[0];
    if (g_debug_frame == 1)
        std::fprintf(stderr, "[barrier] (pass %d) bits %#x in_pass %d\n", vk_pass_frame_passes(), (unsigned)bits,
                     g_exec_vars.in_pass);
    // Zero bits do nothing. Any other bits advance the feedback epoch even outside a pass.
    if (!bits) return;
    g_exec_vars.feedback_epoch++;
    if (!g_exec_vars.in_pass) return;
    // A barrier inside a pass finishes that pass and requests a restart, so later draws begin a
    // new pass after it.
    vk_pass_finish(7918);
    g_exec.pass_restart = 1;
    g_exec_vars.pass_ended = (mem_barrier & 2) ? 0 : 1;
}

void inline_update(const nvn_command_record *r)
{
    // The destination is the buffer address x0 plus the offset x2; the `dst < x0` test below
    // catches a sum that wrapped.
    const uint64_t dst = r->x[0] + r->x[2];
    uint64_t size = r->x[3];
    // The copy never reads past the payload the record carries.
    if (size > vkx::room(r)) size = vkx::room(r);
    if (dst < r->x[0] || !vk_exec_guest_range(dst, size, 0)) {
        vkx::once("[vk] inline uniform update outside guest memory skipped\n");
        return;
    }
    vk_watch_mem("inline uniform update", dst, size);
    std::memcpy(reinterpret_cast<void *>(dst), vkx::payload(r), size);
    vk_gmem_generation_bump();
}

void xfb_begin(const nvn_command_record *r)
{
    exec_vars &v = g_exec_vars;
    g_exec.xfb_active = 1;
    const bool resume = r->x[1] != 0;
    // A fresh begin starts at offset 0. A resume takes the offset saved by the pause with the same
    // control value; with no match, the current offset stays.
    if (!resume) g_exec.xfb_offset = 0;
    for (uint32_t i = 0; resume && i < v.xfb_pause_count; i++)
        if (v.xfb_pause_table[i].control == r->x[0]) g_exec.xfb_offset = v.xfb_pause_table[i].offset;
    if (g_debug_frame == 1)
        std::fprintf(stderr, "[xfb] %s ctrl %llx -> offset %llu (buffer %llx)\n", resume ? "resume" : "begin",
                     (unsigned long long)r->x[0], (unsigned long long)g_exec.xfb_offset,
                     (unsigned long long)g_exec.xfb_buffers[0].address);
}

void xfb_end(const nvn_command_record *r)
{
    exec_vars &v = g_exec_vars;
    g_exec.xfb_active = 0;
    const bool pause = r->x[1] != 0;
    if (pause) {
        // A pause reuses the entry of its control value, or appends one. When the table is full,
        // xfb_pause_rotate picks an entry to overwrite in turn.
        uint32_t i = 0;
        while (i < v.xfb_pause_count && v.xfb_pause_table[i].control != r->x[0]) i++;
        if (i == v.xfb_pause_count) {
            if (v.xfb_pause_count < EXEC_XFB_PAUSES)
                v.xfb_pause_count++;
            else
                i = v.xfb_pause_rotate++ & (EXEC_XFB_PAUSES - 1);
        }
        v.xfb_pause_table[i].control = r->x[0];
        v.xfb_pause_table[i].offset = g_exec.xfb_offset;
    }
    if (g_debug_frame == 1)
        std::fprintf(stderr, "[xfb] %s ctrl %llx at offset %llu\n", pause ? "pause" : "end",
                     (unsigned long long)r->x[0], (unsigned long long)g_exec.xfb_offset);
}

/* Draw-count submission: the soft threshold asks the next pass begin to
 * submit, the hard one (4N) submits at once, inside a pass if need be. */
void count_draws(uint32_t n)
{
    // Read once; default 400. At 400 draws the next pass begin submits; at 1600 a submission
    // happens at once. A limit of 0 or below still counts draws but never submits.
    static const long limit = vkx::env_number("TAVO_SUBMIT_DRAWS", 400);
    exec_vars &v = g_exec_vars;
    v.draws_since_submit += n;
    if (limit <= 0) return;
    if (v.draws_since_submit >= 4 * (uint64_t)limit) {
        v.draws_since_submit = 0;
        v.submit_soon = 0;
        vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    } else if (v.draws_since_submit >= (uint64_t)limit) {
        v.submit_soon = 1;
    }
}

// Totals of merged indexed draws: runs, draws folded into them, and the run statistics.
struct batch_stats {
    uint64_t batches, merged, stat[2];
} g_batches;

/* Returns the record to continue at. */
uint64_t draw(const nvn_command_record *r, uint64_t next)
{
    exec_vars &v = g_exec_vars;
    const int indexed = r->op == NVN_CMD_DRAW_ELEMENTS;
    v.run_length = 0;
    vk_exec_draw(r, indexed);
    if (!indexed || v.run_length < 2) {
        count_draws(1);
        return next;
    }
    const uint32_t n = v.run_length;
    v.run_length = 0;
    g_exec.vertex_buffers[1] = v.run_saved_vb1;
    g_batches.batches++;
    g_batches.merged += n - 1;
    g_batches.stat[0] += v.run_stats[0];
    g_batches.stat[1] += v.run_stats[1];
    count_draws(n);
    return v.run_next ? v.run_next : next;
}

void unimplemented(uint32_t op)
{
    if (op >= 128) return;
    // Ops below 128 are tracked as bits in two 64-bit words; higher ops are not reported.
    uint64_t &word = g_exec_vars.unimplemented_seen[op >> 6];
    const uint64_t bit = 1ull << (op & 63);
    if (word & bit) return;
    word |= bit;
    std::fprintf(stderr, "[vk] UNIMPLEMENTED command %u (first seen; counted below)\n", op);
}

// Records the current submission may still walk: a list that calls itself
// with many handles shares one count instead of multiplying it.
uint64_t g_walk_left = VK_EXEC_RECORDS_MAX;

void call_lists(const nvn_command_record *r, int depth)
{
    // Lists called at the depth limit, and CALLs with a zero count, are ignored.
    if (depth >= kMaxDepth || r->x[0] == 0) return;
    // The payload is an array of 8-byte list addresses; at most min(x0, payload / 8) are called,
    // and the shared budget can end the loop early.
    uint64_t n = vkx::room(r) / 8;
    if (r->x[0] < n) n = r->x[0];
    for (uint64_t i = 0; i < n && g_walk_left; i++) {
        uint64_t list;
        std::memcpy(&list, vkx::payload(r) + 8 * i, 8);
        vk_exec_list(list, depth + 1);
    }
}

// A bound target the game finalised leaves its slot: later draws and clears
// see the slot empty instead of reading the freed record, and a new texture
// that takes the record's address is a change of targets.
void forget_target(const nvn_texture *texture)
{
    // Clears every color slot and the depth slot that hold this texture, with their views, and
    // asks for a pass restart only if one was bound.
    exec_state &s = g_exec;
    bool bound = false;
    for (int i = 0; i < EXEC_COLOR_TARGETS; i++) {
        if (s.color_targets[i] != texture) continue;
        s.color_targets[i] = nullptr;
        std::memset(s.color_views[i], 0, sizeof s.color_views[i]);
        s.color_view_set[i] = 0;
        bound = true;
    }
    if (s.depth_target == texture) {
        s.depth_target = nullptr;
        std::memset(s.depth_view, 0, sizeof s.depth_view);
        s.depth_view_set = 0;
        bound = true;
    }
    if (bound) s.pass_restart = 1;
}

/* One record other than END and LINK; returns the record to continue at. */
uint64_t run_record(const nvn_command_record *r, int depth, uint64_t next)
{
    const uint32_t op = r->op;
    // Draws return early; they may continue past `next` when a run was merged.
    if (op == NVN_CMD_DRAW_ARRAYS || op == NVN_CMD_DRAW_ELEMENTS) return draw(r, next);
    // Room for the header and two texture blocks, the largest fixed payload among texture-block
    // ops.
    alignas(8) uint8_t checked[NVN_RECORD_HEADER + 2 * sizeof(nvn_texture_block)];
    // Records naming textures that are not live run on a copy with those pointers cleared; if the
    // copy cannot be built, the record is skipped.
    if (texture_blocks(op) && !(r = live_blocks(r, checked, sizeof checked))) return next;
    for (const table_row &t : k_tables)
        if (t.op == op) return write_table(t, r), next;
    for (const counted_row &c : k_counted)
        if (c.op == op) return write_counted(c, r), next;
    for (const copy_row &c : k_copies)
        if (c.op == op) return std::memcpy(state_bytes() + c.offset, vkx::payload(r), c.bytes), next;
    switch (op) {
    case NVN_CMD_CALL: call_lists(r, depth); break;
    case NVN_CMD_BIND_PROGRAM:
        g_exec.bound_program = reinterpret_cast<nvn_program *>(live_or_none(NVN_HOST_PROGRAM, r->x[0]));
        break;
    // The low 3 bits of the first payload byte choose one of 8 blend slots.
    case NVN_CMD_BIND_BLEND_STATE: std::memcpy(g_exec.blend_states[vkx::payload(r)[0] & 7], vkx::payload(r), 8); break;
    case NVN_CMD_SET_TEXTURE_POOL: g_exec.texture_pool = live_or_none(NVN_HOST_TEXTURE_POOL, r->x[0]); break;
    case NVN_CMD_SET_SAMPLER_POOL: g_exec.sampler_pool = live_or_none(NVN_HOST_SAMPLER_POOL, r->x[0]); break;
    case NVN_CMD_SET_RENDER_TARGETS: set_render_targets(r); break;
    case NVN_CMD_SET_STENCIL: set_stencil(r); break;
    case NVN_CMD_SET_PRIMITIVE_RESTART:
        g_exec.primitive_restart = r->x[0] != 0;
        g_exec.primitive_restart_index = (uint32_t)r->x[1];
        break;
    case NVN_CMD_SET_ALPHA_REF: g_exec.alpha_ref = r->s[0]; break;
    case NVN_CMD_SET_POLYGON_OFFSET_CLAMP: std::memcpy(g_exec.polygon_offset, r->s, 12); break;
    case NVN_CMD_CLEAR_COLOR:
        vk_exec_write_label("clear-color");
        vk_exec_clear_color(r);
        break;
    case NVN_CMD_CLEAR_DEPTH_STENCIL:
        vk_exec_write_label("clear-depth");
        vk_exec_clear_depth_stencil(r);
        break;
    case NVN_CMD_CLEAR_TEXTURE: {
        uint64_t tex;
        std::memcpy(&tex, vkx::payload(r), 8);
        // A null texture is skipped before the label is set, so armed feedback slots stay armed.
        if (!tex) break;
        vk_exec_write_label("clear-texture");
        vk_exec_clear_texture(r);
        break;
    }
    case NVN_CMD_DISPATCH: vk_dispatch((uint32_t)r->x[0], (uint32_t)r->x[1], (uint32_t)r->x[2]); break;
    case NVN_CMD_COPY_BUFFER_TO_BUFFER: vk_exec_copy_buffer(r); break;
    case NVN_CMD_COPY_BUFFER_TO_TEXTURE:
        vk_exec_write_label("buf2tex");
        vk_exec_copy_buffer_to_texture(r);
        break;
    case NVN_CMD_COPY_TEXTURE_TO_BUFFER: vk_exec_copy_texture_to_buffer(r); break;
    // x6 carries the copy flags; DOWNSAMPLE always passes 1.
    case NVN_CMD_COPY_TEXTURE_TO_TEXTURE: vk_exec_copy_texture_records(r, r->x[6]); break;
    case NVN_CMD_DOWNSAMPLE: vk_exec_copy_texture_records(r, 1); break;
    case NVN_CMD_UPDATE_UNIFORM_BUFFER: inline_update(r); break;
    case NVN_CMD_FENCE_SYNC: fence_sync(r); break;
    case NVN_CMD_BARRIER: barrier(r); break;
    case NVN_CMD_REPORT_COUNTER: vk_exec_report_counter(r); break;
    case NVN_CMD_SET_COPY_STRIDES:
        g_exec.copy_strides[0] = r->x[0];
        g_exec.copy_strides[1] = r->x[1];
        break;
    case NVN_CMD_BEGIN_TRANSFORM_FEEDBACK: xfb_begin(r); break;
    case NVN_CMD_END_TRANSFORM_FEEDBACK: xfb_end(r); break;
    case NVN_CMD_SET_RASTERIZER_DISCARD: g_exec.rasterizer_discard = r->x[0] & 1; break;
    case NVN_CMD_RESET_COUNTER: vk_exec_reset_counter(r); break;
    default: unimplemented(op); break;
    }
    return next;
}

}  // namespace

namespace vkx {

// Unset or empty returns `absent`; text that does not parse reads as 0.
long env_number(const char *name, long absent)
{
    const char *v = std::getenv(name);
    if (!v || !*v) return absent;
    return std::strtol(v, nullptr, 10);
}

// Lines are cut to 511 characters and deduplicated by text. Once 1024 distinct lines have been
// printed, nothing more is printed.
void once(const char *fmt, ...)
{
    static std::mutex mu;
    static std::unordered_set<std::string> seen;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(mu);
    if (seen.count(line) || seen.size() >= 1024) return;
    seen.insert(line);
    std::fputs(line, stderr);
}

}  // namespace vkx

extern "C" {

void vk_exec_list(uint64_t list, int depth)
{
    nvn_list_cursor cur;
    // state_generation also advances for every non-draw record, so anything keyed on it sees state
    // changes.
    g_exec_vars.state_generation++;
    if (!nvn_cursor_start(&cur, list)) return;
    uint64_t at = list;
    // Only the top-level call refills the budget; nested CALLs share what is left.
    if (depth == 0) g_walk_left = VK_EXEC_RECORDS_MAX;
    while (g_walk_left) {
        g_walk_left--;  // first: a CALL's lists count their own records
        // When `at` leaves the current block, the cursor restarts there; an address outside any
        // block ends the walk.
        if ((at < cur.lo || at >= cur.hi) && !nvn_cursor_start(&cur, at)) return;
        // The record must be 8-aligned and its header must fit in the block before any field is
        // read.
        if ((at & 7) || cur.hi - at < NVN_RECORD_HEADER) {
            vkx::once("[vk] command list walk stopped: a record leaves its block\n");
            return;
        }
        const auto *r = reinterpret_cast<const nvn_command_record *>(at);
        const uint32_t op = r->op;
        // Counts include END and LINK and records rejected further down.
        if (op < EXEC_OPCODES) g_exec_vars.command_counts[op]++;
        if (op == NVN_CMD_END) return;
        if (op == NVN_CMD_LINK) {
            // LINK jumps to x0; a target outside any block ends the walk.
            at = r->x[0];
            if (!nvn_cursor_start(&cur, at)) return;
            continue;
        }
        // The size must cover a header, be a multiple of 8 and fit the block, or the walk ends
        // here.
        if (r->size < NVN_RECORD_HEADER || (r->size & 7) || cur.hi - at < r->size) {
            std::fprintf(stderr, "[vk] command list ended at %llx: record %u has size %u\n", (unsigned long long)at,
                         op, r->size);
            return;
        }
        const uint64_t next = at + r->size;
        if (op != NVN_CMD_DRAW_ARRAYS && op != NVN_CMD_DRAW_ELEMENTS) g_exec_vars.state_generation++;
        // Ops at or above EXEC_OPCODES skip this check and reach `unimplemented` through
        // run_record.
        if (op < EXEC_OPCODES && vkx::room(r) < min_payload(op)) {
            vkx::once("[vk] command %u with a short payload (%llu bytes) skipped\n", op,
                      (unsigned long long)vkx::room(r));
            at = next;
            continue;
        }
        if (gpu_work_op(op) && skip_gpu_work()) {
            at = next;
            continue;
        }
        // Usually `next`, but a merged draw run continues after its last draw.
        at = run_record(r, depth, next);
    }
}

// Resets only the draw count; a pending submit_soon stays set.
void vk_exec_draws_reset(void) { g_exec_vars.draws_since_submit = 0; }

void vk_exec_defaults(void)
{
    exec_state &s = g_exec;
    // Zeroing first, so every field not set below starts at 0.
    std::memset(&s, 0, sizeof s);
    g_exec_vars.state_generation++;
    for (int i = 0; i < EXEC_VIEWPORTS; i++) {
        // Default viewports are 1280×720; scissors are 16384 wide and high, and depth ranges run
        // from 0 to 1.
        s.viewports[i][2] = 1280.0f;
        s.viewports[i][3] = 720.0f;
        s.scissors[i][2] = 16384;
        s.scissors[i][3] = 16384;
        s.depth_ranges[i][1] = 1.0f;
    }
    s.channel_mask = 0xffffffffu;
    for (int face = 0; face < 2; face++) {
        s.stencil_values[EXEC_STENCIL_WRITE_MASK][face] = 0xff;
        s.stencil_values[EXEC_STENCIL_VALUE_MASK][face] = 0xff;
    }
    s.depth_stencil_state[1] = 1;
    s.depth_stencil_state[2] = 2;
    s.polygon_state[1] = 1;
    s.polygon_state[2] = 2;
    // What nvnBlendStateSetDefaults writes: factors ONE, ZERO, ONE, ZERO;
    // equations ADD.
    static const uint8_t blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
    for (auto &b : s.blend_states) std::memcpy(b, blend, 8);
}

void vk_exec_write_label(const char *label)
{
    exec_vars &v = g_exec_vars;
    // Every armed feedback slot takes this label and is disarmed, and the epoch advances for each
    // write.
    v.feedback_epoch++;
    v.write_label = label;
    for (exec_feedback_slot &f : v.feedback_slots) {
        if (!f.armed) continue;
        f.label = label;
        f.armed = 0;
    }
}

void vk_texture_gone(struct nvn_texture *texture)
{
    exec_vars &v = g_exec_vars;
    for (exec_feedback_slot &f : v.feedback_slots) {
        if (f.texture != texture) continue;
        // A dying texture counts as written: its snapshots end here.
        if (f.armed) f.label = v.write_label;
        f.texture = nullptr;
        f.armed = 0;
    }
    vk_feedback_snapshots_forget(texture);
    forget_target(texture);
}

// Acquire pairs with the bump's acq_rel, so a reader that sees a new generation also sees the
// guest writes made before it.
uint64_t vk_gmem_generation(void) { return g_gmem_generation.load(std::memory_order_acquire); }
void vk_gmem_generation_bump(void) { g_gmem_generation.fetch_add(1, std::memory_order_acq_rel); }

int vk_exec_guest_range(uint64_t address, uint64_t size, int heap)
{
    const uint64_t lo = heap ? kHeapBase : PLAT_GUEST_LOW;
    const uint64_t hi = heap ? kHeapBase + kHeapSize : PLAT_GUEST_HIGH;
    // The range is inclusive at `hi`. Testing size against hi - address avoids address + size
    // wrapping; for example, address == hi passes only with size 0.
    return address >= lo && address <= hi && size <= hi - address;
}

void vk_watch_mem(const char *label, uint64_t address, uint64_t size)
{
    struct range {
        uint64_t at, size;
        bool on;
    };
    static const range watched = [] {
        range w{0, 0, false};
        const char *v = std::getenv("TAVO_WATCH_MEM");
        unsigned long long a = 0, s = 0;
        // The format is hex "address:size"; a zero size, or text that does not parse, leaves
        // watching off.
        if (v && std::sscanf(v, "%llx:%llx", &a, &s) == 2 && s) w = {a, s, true};
        return w;
    }();
    if (!watched.on || !size) return;
    // Ends that wrap are clamped to ~0; the overlap test treats both ranges as half-open.
    const uint64_t end = address + size < address ? ~0ull : address + size;
    const uint64_t wend = watched.at + watched.size < watched.at ? ~0ull : watched.at + watched.size;
    if (address >= wend || watched.at >= end) return;
    std::fprintf(stderr, "[watchmem] frame %llu: %s writes %llx +%llx%c", (unsigned long long)vk_frame_counter(), label,
                 (unsigned long long)address, (unsigned long long)size, '\n');
}

// Ops outside the table report 0.
uint64_t vk_exec_command_count(uint32_t op) { return op < EXEC_OPCODES ? g_exec_vars.command_counts[op] : 0; }

void vk_exec_print_command_counts(void)
{
    std::fprintf(stderr, "[vk] command counts:");
    // Only ops with nonzero counts are printed, as op:count pairs on one line.
    for (int op = 0; op < EXEC_OPCODES; op++)
        if (g_exec_vars.command_counts[op])
            std::fprintf(stderr, " %d:%llu", op, (unsigned long long)g_exec_vars.command_counts[op]);
    std::fputc('\n', stderr);
}

}  // extern "C"
