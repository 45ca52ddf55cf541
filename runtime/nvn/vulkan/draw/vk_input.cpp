/* Vertex and index input. Every guest range a draw reads is checked against
 * the guest window before the host touches it, and counts are capped: a
 * garbage address or count from the game skips that one draw (said once)
 * instead of reading wild memory or asking for gigabytes. */
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"

extern "C" {
// Hits count lookups served from a cache entry in serve_entry; bypasses count entries passed over
// because their range holds GPU-written pages, so the draw reads the import buffer directly
// instead.
std::atomic<uint64_t> prof_vc_hits{0}, prof_vc_bypass{0};
}

namespace {

// Addresses below this base are never looked up in the mirrors, the cache or the import; cache
// ranges and import offsets are measured from it.
constexpr uint64_t kHeapBase = VK_GUEST_HEAP_BASE;
// Cache entries cover whole pages: for heap offset 0x1234 with size 0x100 the entry is [0x1000,
// 0x2000).
constexpr uint64_t kPage = 4096;
// cache_slot examines this many consecutive slots from the hashed one, wrapping at the end of the
// table.
constexpr uint32_t kProbe = 16;
// copy_guest picks a slot by masking with this size minus one, so the size must stay a power of
// two.
constexpr uint32_t kCopyCacheSize = 4096;
// Marks a draw without primitive restart; largest_index compares each index against it, so with
// this value no real index is ever excluded.
constexpr uint32_t kNoRestart = UINT32_MAX;
// Stream copies read this many bytes past the last needed element; the default and zero constant
// blocks are this size too.
constexpr uint64_t kStreamTail = 256;
/* Above this a single vertex or index copy is refused as garbage. */
constexpr uint64_t kCopyCap = 256ull << 20;
constexpr uint64_t kUnlimited = UINT64_MAX;
// The three modes that vk_expand_indices turns into triangle lists.
constexpr uint32_t kModeQuads = 7;
constexpr uint32_t kModeFan = 6;
constexpr uint32_t kModePolygon = 9;

/* What a cache entry keeps beside the range that vc_flush refreshes. */
struct entry_extra {
    // Pending submission number of the last serve; an entry whose value is below the pending
    // number is not used by the open submission and may be evicted.
    uint64_t last_use;
    // GPU-writes generation at which gpu_written was last computed.
    uint32_t stamp;
    VmaAllocation mem;
    uint8_t gpu_written;
    uint8_t traced;
};

// g_ranges is published through g_vk_vcache by bind_table; g_used lists the entries used by the
// pending submission, each appended at most once per submission.
vk_vcache_range g_ranges[VK_VCACHE_ENTRIES];
entry_extra g_extra[VK_VCACHE_ENTRIES];
uint32_t g_used[VK_VCACHE_ENTRIES];
// Bytes of all live entries, kept against g_budget; make_entry adds and vk_vcache_retire
// subtracts.
uint64_t g_total;
uint32_t g_entries;
// -1 until the first lookup that gets past the mirror check decides it, then 0 (cache off) or 1
// (on).
int32_t g_state = -1;
uint64_t g_budget = VK_VCACHE_BUDGET;

struct copy_entry {
    uint64_t address, size, stamp;
    VkBuffer buffer;
    uint64_t offset;
    void *mapped;
};
// A direct-mapped cache of per-submission guest copies: a colliding key overwrites the slot.
copy_entry g_copies[kCopyCacheSize];

// Grown buffer reused by vk_expand_indices; the list it returns is only good until the next
// expansion.
uint32_t *g_expand;
uint64_t g_expand_bytes;

// Multipliers mixed with start and end (or address and size) to spread keys over the slots.
const uint64_t kK1 = 0x9e3779b97f4a7c15ull, kK2 = 0xc2b2ae3d27d4eb4full;

// Points the shared table at the static arrays once; later calls leave used_count alone.
void bind_table()
{
    if (!g_vk_vcache.ranges) {
        g_vk_vcache.ranges = g_ranges;
        g_vk_vcache.used = g_used;
        g_vk_vcache.used_count = 0;
    }
}

bool copy_vertices_env()
{
    static const bool on = std::getenv("TOLVENAR_VK_COPY_VERTICES") != nullptr;
    return on;
}

// The environment variable wins; otherwise integrated GPUs get no cache and other devices get it
// except in deterministic run mode. Without page write tracking the cache is always off, since
// serve_entry relies on it.
int32_t decide_cache()
{
    const char *v = std::getenv("TOLVENAR_VK_VCACHE");
    bool on;
    if (v) {
        on = std::strtol(v, nullptr, 10) != 0;
    } else if (g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        std::fprintf(stderr, "[vk] vertex cache off: integrated GPU (TOLVENAR_VK_VCACHE=1 turns it on)\n");
        on = false;
    } else {
        on = !diag_deterministic();
    }
    if (on && !vk_page_tracking()) {
        std::fprintf(stderr, "[vk] vertex cache off: no page write tracking\n");
        on = false;
    }
    return on ? 1 : 0;
}

// Only the first byte's page is tested for GPU writes before the fetch is noted, and only while
// mirrors are on.
void direct_note(uint64_t a, uint64_t n)
{
    const uint64_t off = a - kHeapBase;
    if (vk_page_tracking() && vk_gpu_written_range(off, off + 1) && vk_mirrors_on()) vk_fetch_note(a);
    static const bool trace = std::getenv("TAVO_TRACE_DIRECT") != nullptr;
    if (trace) {
        const nvn_program *p = g_exec.bound_program;
        const unsigned long long vs = p ? p->stages[NVN_STAGE_VERTEX].code : 0;
        const unsigned long long fs = p ? p->stages[NVN_STAGE_FRAGMENT].code : 0;
        vk_audit("direct heap read: vs %llx fs %llx range %llx +%llu", vs, fs, (unsigned long long)(a & ~(kPage - 1)),
                 (unsigned long long)n);
    }
}

// With the retired list full, waits for the submission before the pending one, releases, and
// reports whether room was freed.
bool retired_room()
{
    if (vk_retired_count() < VK_RETIRED_MAX) return true;
    vk_wait_seq(vk_pending_seq() - 1);
    vk_retired_release(0);
    return vk_retired_count() < VK_RETIRED_MAX;
}

/* The entry with the oldest last use (before the pending submission), or
 * -1. */
int oldest_entry()
{
    const uint64_t pending = vk_pending_seq();
    int best = -1;
    for (uint32_t i = 0; i < VK_VCACHE_ENTRIES; i++)
        if (g_ranges[i].buffer && g_extra[i].last_use < pending &&
            (best < 0 || g_extra[i].last_use < g_extra[best].last_use))
            best = (int)i;
    return best;
}

// A failed allocation leaves the slot empty and the totals unchanged.
bool make_entry(uint32_t slot, uint64_t s, uint64_t e)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = e - s;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, nullptr) != VK_SUCCESS) {
        g_ranges[slot] = {};
        g_extra[slot] = {};
        return false;
    }
    g_ranges[slot] = {s, e, 0, buf};
    g_extra[slot] = {0, 0, mem, 0, 0};
    // One less than the current generation always differs from it, even across wrap, so the first
    // serve computes gpu_written.
    g_extra[slot].stamp = vk_gpu_writes_generation() - 1;  // forces the GPU-written test
    g_total += e - s;
    g_entries++;
    return true;
}

/* Finds or makes the entry of [s, e); -1 means read directly. */
int cache_slot(uint64_t s, uint64_t e)
{
    // Folds the 64-bit mix of start and end to 32 bits before taking the table position.
    const uint64_t x = s * kK1 ^ e * kK2;
    const uint32_t first = (uint32_t)((x >> 32) ^ (x & 0xffffffffull)) % VK_VCACHE_ENTRIES;
    const uint64_t pending = vk_pending_seq();
    int free_slot = -1, old = -1;
    for (uint32_t k = 0; k < kProbe; k++) {
        const uint32_t i = (first + k) % VK_VCACHE_ENTRIES;
        if (!g_ranges[i].buffer) {
            if (free_slot < 0) free_slot = (int)i;
            continue;
        }
        // Only an identical page range hits; an overlapping range gets an entry of its own.
        if (g_ranges[i].start == s && g_ranges[i].end == e) return (int)i;
        // Tracks the least recently used entry in the probe window among those not used by the
        // pending submission.
        if (g_extra[i].last_use < pending && (old < 0 || g_extra[i].last_use < g_extra[old].last_use)) old = (int)i;
    }
    // A full used list means every entry is already in the pending submission: read directly.
    if (g_vk_vcache.used_count >= VK_VCACHE_ENTRIES) return -1;
    if (vk_retired_count()) vk_retired_release(0);
    if (free_slot < 0) {
        // With no free slot in the window, the oldest idle entry there is retired and reused.
        if (old < 0 || !vk_vcache_retire((uint32_t)old)) return -1;
        free_slot = old;
    }
    // Retires the globally oldest idle entries until the new range fits the budget; fails when
    // none is idle or the retired list cannot make room.
    while (g_total + (e - s) > g_budget) {
        if (!retired_room()) return -1;
        const int victim = oldest_entry();
        if (victim < 0 || !vk_vcache_retire((uint32_t)victim)) return -1;
    }
    if (!make_entry((uint32_t)free_slot, s, e)) return -1;
    return free_slot;
}

/* A cache hit or a new entry: 1 when served from the cache. */
bool serve_entry(uint32_t i, uint64_t a, VkBuffer *buffer, uint64_t *offset)
{
    entry_extra &x = g_extra[i];
    const uint32_t gen = vk_gpu_writes_generation();
    // The written test runs again only when the GPU-writes generation moved since this entry last
    // looked.
    if (x.stamp != gen) {
        x.gpu_written = (uint8_t)vk_gpu_written_range(g_ranges[i].start, g_ranges[i].end);
        x.stamp = gen;
    }
    if (x.gpu_written) {
        prof_vc_bypass.fetch_add(1, std::memory_order_relaxed);
        static const bool trace = std::getenv("TAVO_TRACE_VC") != nullptr;
        static int lines;
        if (trace && !x.traced && lines < 40) {
            x.traced = 1;
            lines++;
            std::fprintf(stderr, "[vc] bypass %llx..%llx (GPU-written pages)\n",
                         (unsigned long long)(kHeapBase + g_ranges[i].start),
                         (unsigned long long)(kHeapBase + g_ranges[i].end));
        }
        return false;
    }
    const uint64_t pending = vk_pending_seq();
    // The entry joins g_used once per submission, which also marks it busy so eviction skips it.
    if (x.last_use != pending) {
        x.last_use = pending;
        g_used[g_vk_vcache.used_count++] = i;
    }
    prof_vc_hits.fetch_add(1, std::memory_order_relaxed);
    *buffer = g_ranges[i].buffer;
    *offset = a & (kPage - 1);
    return true;
}

bool guest_ok(uint64_t address, uint64_t size)
{
    // The size cap is checked before the range test, so huge garbage sizes are refused without
    // touching the guest window.
    return size <= kCopyCap && vk_exec_guest_range(address, size, 0);
}

void refuse(const char *what, uint64_t address, uint64_t size)
{
    // Reported once only; later refusals skip their draws silently.
    vkx::once("[vk] draw skipped: %s %llx +%llu outside guest memory or too large\n", what,
              (unsigned long long)address, (unsigned long long)size);
}

/* The source index i of an index array of `type`. */
uint32_t index_at(const uint8_t *p, uint32_t type, uint32_t i)
{
    // Type 0 is one byte per index, 1 two bytes, anything else four; memcpy keeps unaligned guest
    // arrays readable.
    if (type == 0) return p[i];
    if (type == 1) {
        uint16_t v;
        std::memcpy(&v, p + 2 * (uint64_t)i, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p + 4 * (uint64_t)i, 4);
    return v;
}

// Restart indices are ignored; an empty array yields 0.
uint32_t largest_index(const uint8_t *p, uint32_t type, uint32_t count, uint32_t restart)
{
    uint32_t m = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t v = index_at(p, type, i);
        if (v != restart && v > m) m = v;
    }
    return m;
}

uint32_t index_bytes(uint32_t type) { return type == 0 ? 1u : type == 1 ? 2u : 4u; }

/* A per-submission copy of guest bytes; the entry expires with the
 * submission and with every guest-memory generation. */
vk_transient_alloc copy_guest(uint64_t address, uint64_t size)
{
    // The stamp puts the guest-memory generation above bit 40 and the pending submission below, so
    // a change of either makes the old copy miss.
    const uint64_t k = address * kK1 ^ size * kK2;
    copy_entry &c = g_copies[((k >> 32) ^ k) & (kCopyCacheSize - 1)];
    const uint64_t stamp = vk_pending_seq() + (vk_gmem_generation() << 40);
    if (c.address == address && c.size == size && c.stamp == stamp && c.buffer) return {c.buffer, c.offset, c.mapped};
    vk_transient_alloc t;
    // Copies start on 256-byte boundaries.
    vk_transient(&t, size, 256);
    std::memcpy(t.mapped, reinterpret_cast<const void *>(address), size);
    c = {address, size, stamp, t.buffer, t.offset, t.mapped};
    return t;
}

struct index_state {
    uint32_t restart;
    // Set when the indices stay in guest memory; vertices_needed scans them only if a stream needs
    // the vertex count.
    bool open;        /* bound straight from the guest: largest index not yet known */
    uint32_t largest;
    uint64_t vertices;
};

bool indexed_input(const vk_input_draw *d, vk_input_plan *plan, index_state *st)
{
    // Index types above 2 are read as 4-byte indices.
    const uint32_t type = d->index_type > 2 ? 2 : d->index_type;
    const uint32_t size = index_bytes(type);
    const uint64_t bytes = (uint64_t)d->count * size;
    if (!guest_ok(d->index_address, bytes)) {
        refuse("indices", d->index_address, bytes);
        return false;
    }
    const auto *src = reinterpret_cast<const uint8_t *>(d->index_address);
    plan->index_bound = 1;
    plan->draw_count = d->count;
    plan->base_vertex = d->base_vertex;
    vk_transient_alloc t;
    if (vk_input_expanded_mode(d->mode)) {
        uint32_t n = 0;
        // Expanded lists are 4-byte indices without restart; the extra 4 bytes copied carry the
        // terminator that vk_expand_indices writes.
        const uint32_t *list = vk_expand_indices(d->mode, d->count, src, type, 0, &n);
        st->largest = largest_index(reinterpret_cast<const uint8_t *>(list), 2, n, kNoRestart);
        vk_transient_copy(&t, list, (uint64_t)n * 4 + 4, 4);
        plan->index_type = VK_INDEX_TYPE_UINT32;
        plan->draw_count = n;
    } else if (type == 0) {
        // 8-bit indices are widened to 16 bits, since core Vulkan has no 8-bit index type; a 0xff
        // restart becomes 0xffff.
        vk_transient(&t, (uint64_t)d->count * 2 + 4, 4);
        auto *out = static_cast<uint16_t *>(t.mapped);
        uint32_t m = 0;
        const bool restart = st->restart != kNoRestart;
        for (uint32_t i = 0; i < d->count; i++) {
            const uint8_t v = src[i];
            if (restart && v == 0xff) {
                out[i] = 0xffff;
                continue;
            }
            out[i] = v;
            m = std::max<uint32_t>(m, v);
        }
        st->largest = m;
        plan->index_type = VK_INDEX_TYPE_UINT16;
    } else {
        plan->index_type = type == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
        uint64_t left = 0;
        // Guest indices are bound in place only when aligned to their own size; the largest index
        // is then left open.
        if (d->index_address % size == 0 &&
            vk_vcache_lookup(d->index_address, bytes, &plan->index_buffer, &plan->index_offset, &left)) {
            st->open = true;
            return true;
        }
        // Copied with 4 spare bytes; the largest index is taken from the guest array before the
        // draw.
        vk_transient_copy(&t, src, bytes + 4, 4);
        st->largest = largest_index(src, type, d->count, st->restart);
    }
    plan->index_buffer = t.buffer;
    plan->index_offset = t.offset;
    return true;
}

void array_input(const vk_input_draw *d, vk_input_plan *plan, index_state *st)
{
    plan->draw_count = d->count;
    plan->first_vertex = d->first_vertex;
    // A plain array draw reads vertices up to first_vertex + count.
    st->vertices = (uint64_t)d->first_vertex + d->count;
    if (!vk_input_expanded_mode(d->mode)) return;
    uint32_t n = 0;
    // Without an index array the expansion writes absolute vertex numbers (first + i), which is
    // why base and first vertex are reset to 0 below.
    const uint32_t *list = vk_expand_indices(d->mode, d->count, nullptr, 2, d->first_vertex, &n);
    vk_transient_alloc t;
    vk_transient_copy(&t, list, (uint64_t)n * 4 + 4, 4);
    plan->index_bound = 1;
    plan->index_buffer = t.buffer;
    plan->index_offset = t.offset;
    plan->index_type = VK_INDEX_TYPE_UINT32;
    plan->draw_count = n;
    plan->base_vertex = 0;
    plan->first_vertex = 0;
}

uint64_t vertices_needed(const vk_input_draw *d, index_state *st)
{
    // For indexed draws: largest index plus the non-negative base vertex plus one, e.g. largest 99
    // and base 10 give 110 vertices.
    if (!d->indexed) return st->vertices;
    if (st->open) {
        st->largest = largest_index(reinterpret_cast<const uint8_t *>(d->index_address), d->index_type, d->count,
                                    st->restart);
        st->open = false;
    }
    return (uint64_t)st->largest + (uint64_t)std::max(d->base_vertex, 0) + 1;
}

/* The default stream's (0, 0, 0, 1) and an unbound stream's 256 zero
 * bytes: one copy each per submission, so like draws bind the same range. */
vk_transient_alloc constant_stream(bool zeros)
{
    // Each block is rebuilt once per pending submission and shared by all draws of it.
    static vk_transient_alloc blocks[2];
    static uint64_t seqs[2];
    const int i = zeros ? 1 : 0;
    if (seqs[i] != vk_pending_seq() || !blocks[i].buffer) {
        vk_transient(&blocks[i], kStreamTail, 256);
        std::memset(blocks[i].mapped, 0, kStreamTail);
        // The default block holds the floats (0, 0, 0, 1) followed by zeros; the zero block is all
        // zeros.
        if (!zeros) {
            const float v[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            std::memcpy(blocks[i].mapped, v, sizeof v);
        }
        seqs[i] = vk_pending_seq();
    }
    return blocks[i];
}

bool stream_input(const vk_input_draw *d, vk_input_plan *plan, index_state *st, uint32_t s)
{
    // Binding sizes are narrowed only with robustness2 on; otherwise every stream keeps
    // VK_WHOLE_SIZE.
    const bool robust = g_vk.robustness2 != 0;
    plan->stream_used |= 1u << s;
    plan->stream_size[s] = VK_WHOLE_SIZE;
    vk_transient_alloc t;
    // Stream 16 always binds the default block, 16 bytes wide under robustness2.
    if (s == 16) {
        t = constant_stream(false);
        plan->stream_buffer[s] = t.buffer;
        plan->stream_offset[s] = t.offset;
        if (robust) plan->stream_size[s] = 16;
        return true;
    }
    const exec_range vb = g_exec.vertex_buffers[s];
    // Mirror or cache path: a mirror's remaining length bounds the binding below the stream's
    // size.
    if (vb.address && vb.size) {
        uint64_t left = kUnlimited;
        if (vk_vcache_lookup(vb.address, vb.size, &plan->stream_buffer[s], &plan->stream_offset[s], &left)) {
            if (left != kUnlimited)
                plan->stream_size[s] = std::min(vb.size, left);
            else if (robust)
                plan->stream_size[s] = vb.size;
            return true;
        }
    }
    // An unbound stream reads the zero block.
    if (!vb.address) {
        t = constant_stream(true);
        plan->stream_buffer[s] = t.buffer;
        plan->stream_offset[s] = t.offset;
        if (robust) plan->stream_size[s] = kStreamTail;
        return true;
    }
    // E.g. stride 32 with 100 vertices needs 32*100+256 = 3456 bytes; per-instance with divisor 2
    // and instances 0..4 needs 32*3+256 = 352; stride 0 needs just the 256-byte tail.
    const uint64_t stride = d->stream_strides ? d->stream_strides[s] : 0;
    const uint64_t div = d->stream_divisors ? d->stream_divisors[s] : 0;
    uint64_t need;
    if (stride == 0)
        need = kStreamTail;
    else if (div == 0)
        need = stride * vertices_needed(d, st) + kStreamTail;
    else
        need = stride * (((uint64_t)d->first_instance + d->instance_count + div - 1) / div) + kStreamTail;
    // The guest size caps the copy when known; a stream without a size is copied to the full
    // estimate.
    if (vb.size) need = std::min(need, vb.size);
    if (need == 0) need = 16;
    if (!guest_ok(vb.address, need)) {
        refuse("vertex stream", vb.address, need);
        return false;
    }
    // Like draws in one submission reuse the same copy through copy_guest.
    t = copy_guest(vb.address, need);
    plan->stream_buffer[s] = t.buffer;
    plan->stream_offset[s] = t.offset;
    if (robust) plan->stream_size[s] = need;
    return true;
}

// Prints at most the first six indices, and only on debug frames.
void trace_indices(const vk_input_draw *d, bool native)
{
    static const bool on = std::getenv("TAVO_TRACE_IDX") != nullptr;
    if (!on || !g_debug_frame) return;
    std::fprintf(stderr, "[idx] itype %d count %u base_vertex %d native %d :", (int)d->index_type, d->count,
                 d->base_vertex, native ? 1 : 0);
    const auto *p = reinterpret_cast<const uint8_t *>(d->index_address);
    const uint32_t type = d->index_type > 2 ? 2 : d->index_type;
    for (uint32_t i = 0; i < 6 && i < d->count; i++) std::fprintf(stderr, " %u", index_at(p, type, i));
    std::fputc('\n', stderr);
}

}  // namespace

extern "C" {

// Acquire load pairs with the release store made when the cache decision is taken.
int32_t vk_vcache_state(void) { return __atomic_load_n(&g_state, __ATOMIC_ACQUIRE); }

int vk_input_expanded_mode(uint32_t mode) { return mode == kModeFan || mode == kModeQuads || mode == kModePolygon; }

uint32_t *vk_expand_indices(uint32_t mode, uint32_t count, const void *indices, uint32_t type, uint32_t first,
                            uint32_t *written)
{
    const bool quads = mode == kModeQuads;
    // Quads need floor(count/4) * 24 bytes (six 4-byte indices each) and fans count-2 triangles of
    // 12 bytes, plus 4 for the terminator; e.g. 10 quad vertices give 52 bytes.
    const uint64_t need = quads ? (uint64_t)((count >> 1) & ~1u) * 12 + 4 : count < 2 ? 4 : (uint64_t)(count - 2) * 12 + 4;
    if (need > g_expand_bytes) {
        // The buffer only grows; failing to grow it is fatal.
        auto *grown = static_cast<uint32_t *>(std::realloc(g_expand, need));
        if (!grown) vk_fatal("FATAL: [vk] cannot expand %u primitive indices\n", count);
        g_expand = grown;
        g_expand_bytes = need;
    }
    const auto *p = static_cast<const uint8_t *>(indices);
    auto src = [&](uint32_t i) { return p ? index_at(p, type, i) : first + i; };
    uint32_t n = 0;
    if (quads) {
        // Each quad a,b,c,d becomes triangles a,b,c and a,c,d; fewer than four leftover vertices
        // are dropped.
        for (uint32_t q = 0; q + 4 <= count; q += 4) {
            const uint32_t a = src(q), b = src(q + 1), c = src(q + 2), d = src(q + 3);
            const uint32_t six[6] = {a, b, c, a, c, d};
            std::memcpy(g_expand + n, six, sizeof six);
            n += 6;
        }
    } else if (count >= 3) {
        // Fans and polygons pivot on the first vertex: 5 vertices give (0,1,2), (0,2,3), (0,3,4).
        const uint32_t pivot = src(0);
        for (uint32_t k = 0; k + 3 <= count; k++) {
            g_expand[n++] = pivot;
            g_expand[n++] = src(k + 1);
            g_expand[n++] = src(k + 2);
        }
    }
    // Zero terminator after the list, covered by the +4 in the size.
    g_expand[n] = 0;
    *written = n;
    return g_expand;
}

int vk_vcache_lookup(uint64_t address, uint64_t size, VkBuffer *buffer, uint64_t *offset, uint64_t *mirror_left)
{
    *mirror_left = kUnlimited;
    // A return of 0 tells the caller to copy: forced copying, addresses below the heap, or ranges
    // outside the import.
    if (copy_vertices_env() || address < kHeapBase) return 0;
    if (!vk_gmem_import_covers(address, size)) return 0;
    // A mirror is preferred to both the cache and the import buffer.
    if (vk_mirror_find(address, buffer, offset, mirror_left)) return 1;
    if (g_state < 0) __atomic_store_n(&g_state, decide_cache(), __ATOMIC_RELEASE);
    const uint64_t off = address - kHeapBase;
    // Entries are made only for ranges up to the entry size limit whose page-rounded end lies
    // inside the imported size.
    if (g_state == 1 && size <= VK_VCACHE_ENTRY_MAX) {
        const uint64_t s = off / kPage * kPage, e = (off + size + kPage - 1) / kPage * kPage;
        if (e <= vk_gmem_imported_size()) {
            bind_table();
            const int slot = cache_slot(s, e);
            if (slot >= 0 && serve_entry((uint32_t)slot, address, buffer, offset)) return 1;
        }
    }
    // Anything not served from a mirror or the cache is bound straight from the import buffer at
    // its heap offset, with no mirror bound.
    direct_note(address, size);
    *buffer = vk_gmem_import_buffer();
    *offset = off;
    return 1;
}

int vk_vcache_retire(uint32_t entry)
{
    // Fails for an empty or out-of-range slot, or when the retired list stays full; the buffer and
    // memory go to the retired list with the entry's last use.
    if (entry >= VK_VCACHE_ENTRIES || !g_ranges[entry].buffer) return 0;
    if (!retired_room()) return 0;
    vk_retired_add(g_ranges[entry].buffer, g_extra[entry].mem, g_extra[entry].last_use);
    g_total -= g_ranges[entry].end - g_ranges[entry].start;
    g_entries--;
    g_ranges[entry] = {};
    g_extra[entry] = {};
    return 1;
}

uint64_t vk_vcache_total(void) { return g_total; }
// Zero restores the default budget; a smaller budget takes effect as cache_slot evicts.
void vk_vcache_budget_set(uint64_t bytes) { g_budget = bytes ? bytes : VK_VCACHE_BUDGET; }
uint32_t vk_vcache_entries(void) { return g_entries; }

// Destroys entry buffers at once rather than through the retired list, and forgets all guest
// copies; the on/off decision stays.
void vk_vcache_reset(void)
{
    for (uint32_t i = 0; i < VK_VCACHE_ENTRIES; i++)
        if (g_ranges[i].buffer) vmaDestroyBuffer(g_vk.vma, g_ranges[i].buffer, g_extra[i].mem);
    std::memset(g_ranges, 0, sizeof g_ranges);
    std::memset(g_extra, 0, sizeof g_extra);
    std::memset(g_copies, 0, sizeof g_copies);
    g_vk_vcache.used_count = 0;
    g_total = 0;
    g_entries = 0;
}

int vk_input_prepare(const vk_input_draw *draw, vk_input_plan *plan)
{
    // The stream arrays are written for the streams in stream_used alone:
    // clearing all 17 of each cost more than the rest of a like draw's
    // input.
    plan->index_bound = 0;
    plan->index_buffer = VK_NULL_HANDLE;
    plan->index_offset = 0;
    plan->index_type = VK_INDEX_TYPE_UINT16;
    plan->draw_count = 0;
    plan->base_vertex = 0;
    plan->first_vertex = 0;
    plan->stream_used = 0;
    // Counts above the cap skip the draw before any guest memory is read.
    if (draw->count > VK_INPUT_COUNT_CAP || draw->instance_count > VK_INPUT_COUNT_CAP) {
        vkx::once("[vk] draw skipped: %u %s, %u instances above the cap\n", draw->count,
                  draw->indexed ? "indices" : "vertices", draw->instance_count);
        return 0;
    }
    // Restart state comes from the executor only when restart is enabled.
    index_state st{g_exec.primitive_restart ? g_exec.primitive_restart_index : kNoRestart, false, 0, 0};
    if (draw->indexed) {
        if (!indexed_input(draw, plan, &st)) return 0;
        trace_indices(draw, !vk_input_expanded_mode(draw->mode));
    } else {
        array_input(draw, plan, &st);
    }
    // Any stream that fails skips the whole draw.
    for (uint32_t s = 0; s < VK_INPUT_STREAMS; s++)
        if ((draw->stream_mask >> s) & 1)
            if (!stream_input(draw, plan, &st, s)) return 0;
    return 1;
}

}  // extern "C"
