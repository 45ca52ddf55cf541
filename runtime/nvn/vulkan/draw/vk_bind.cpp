/* Shader resource binding. Descriptor sets and constant-buffer copies come
 * from the current ring slot (pools and transient memory), so the caches
 * below key on the submission: a set or copy never outlives the slot that
 * holds it. */
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_bind_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"
#include "runtime/nvn/vulkan/draw/vk_gmem.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"

namespace {

// Multiplier and seed for set_hash's field-by-field mixing.
constexpr uint64_t kP = 0x100000001b3ull;
constexpr uint64_t kStart = 0x14650fb0739d0383ull;
// Odd multipliers that spread a constant-buffer address and size over guest_copy's slots.
constexpr uint64_t kK1 = 0x9e3779b97f4a7c15ull, kK2 = 0xc2b2ae3d27d4eb4full;
// The most descriptor writes one set carries; bind_stage_built takes no further bindings once it
// has this many.
constexpr uint32_t kMaxWrites = 96;
// Both cache sizes are powers of two, so a hash masked with size - 1 picks a slot.
constexpr uint32_t kSetCache = 64;
constexpr uint32_t kCopyCache = 4096;
// Texture units whose scale and size feed the resolution-scale block; record_unit ignores units at
// this index and above.
constexpr uint32_t kUnitsRecorded = 64;
constexpr int kStageFragment = 1;
constexpr int kStageCompute = 5;
// Stages below this value can take a feedback substitute for a sampled texture.
constexpr int kGraphicsStages = 3; /* vertex, fragment, geometry */
/* Handle offsets of image units in the driver constant buffer. */
constexpr uint32_t kImageFirst = 281, kImageLast = 351;
// The texture format value that the depth-compare notice and the rscale d16 flag test for.
constexpr uint32_t kNvnD16 = 50;
// Upper limit for an indexed constant buffer's size, and the smallest size of the shared zero
// block.
constexpr uint64_t kIndexedMax = 65536;
// The fragment-shader fingerprint that selects the colour fix.
constexpr uint64_t kFixFingerprint = 0x69dc9c67ee198e5dull;

enum : uint32_t {
    kCombined = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
    kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    kUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
    kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
};

// Holds one descriptor write as plain integers, so arrays of records can be hashed and compared
// with memcmp. Two 32-bit fields followed by three 64-bit fields leave no padding bytes.
struct write_rec {
    uint32_t binding, type;
    uint64_t w1, w2, w3; /* {sampler, view, layout} or {buffer, offset, range} */
};

// Holds a written set together with the exact records it was built from. It is valid only in the
// submission seq1.
struct set_entry {
    uint64_t seq1;
    VkDescriptorSetLayout layout;
    VkDescriptorSet set;
    uint32_t count;
    write_rec recs[kMaxWrites];
};
// Direct-mapped by set_hash: a colliding set simply replaces the entry in that slot.
set_entry g_sets[kSetCache];

// Holds a guest-range copy: address, total size, the copied prefix length (bound), and the
// submission/generation key it belongs to.
struct cb_copy {
    uint64_t address, size, bound, key;
    vk_transient_alloc alloc;
};
cb_copy g_cb_copies[kCopyCache];

/* The last block of a kind per stage group, reused while the submission
 * and the bytes are the same. */
struct last_block {
    uint64_t seq1;
    uint32_t size;
    uint8_t bytes[VK_BIND_RSCALE_BYTES];
    vk_transient_alloc alloc;
};
// cb0 is indexed by stage_group (compute, fragment, rest); rscale by 0 for fragment and 1 for the
// other stages.
last_block g_last_cb0[3], g_last_rscale[2], g_last_tint, g_last_gmap, g_last_xfbp;

using unit_rec = vk_rscale_unit;

vk_bind_counts g_counts;

/* The submission count + 1: the submission being recorded. */
uint64_t seq1() { return vk_pending_seq(); }

/* The colour fix of the last fragment buffer 4 bound. */
bool g_colour_fixed;

uint64_t to_u64(const void *p) { return (uint64_t)(uintptr_t)p; }

// w1 is the buffer handle, w2 the offset, w3 the range.
write_rec buffer_rec(uint32_t binding, uint32_t type, VkBuffer b, uint64_t off, uint64_t range)
{
    return {binding, type, to_u64(b), off, range};
}

write_rec image_rec(uint32_t binding, uint32_t type, const vk_tex_desc &d)
{
    return {binding, type, to_u64(d.sampler), to_u64(d.view), (uint64_t)d.layout};
}

// Every uniform range written is clamped to the device's maxUniformBufferRange.
uint64_t uniform_limit() { return g_vk.props.limits.maxUniformBufferRange; }

/* Copies `bytes` of `size` into transient memory, reusing the group's last
 * copy of the same bytes in this submission. */
vk_transient_alloc block_copy(last_block &last, const void *bytes, uint32_t size)
{
    // Reuse requires the same submission, the same size and byte-equal contents. An equal block
    // therefore yields the same buffer and offset, which keeps the records equal for the set
    // cache.
    if (last.seq1 == seq1() && last.size == size && std::memcmp(last.bytes, bytes, size) == 0) return last.alloc;
    // Allocated with 256-byte alignment; the cached copy is replaced only on a miss.
    vk_transient_copy(&last.alloc, bytes, size, 256);
    last.seq1 = seq1();
    last.size = size;
    std::memcpy(last.bytes, bytes, size);
    return last.alloc;
}

// Compute (5) maps to 0, fragment (1) to 1, and every other stage to 2.
int stage_group(int stage) { return stage == kStageCompute ? 0 : stage == kStageFragment ? 1 : 2; }

// A missing result or a zero size falls back to dflt; for example, cbuf_size[2] = 0 gives 256.
uint32_t cb_size(const maxwell_result *res, int n, uint32_t dflt)
{
    const uint32_t s = res ? res->cbuf_size[n] : 0;
    return s ? s : dflt;
}

// Writes a 16-byte slot at at: an 8-byte address followed by a 4-byte size clamped to 32 bits, so
// a 2^33-byte range stores 0xffffffff.
void put_range(uint8_t *cb, uint32_t at, exec_range r)
{
    const uint32_t size = (uint32_t)std::min<uint64_t>(r.size, UINT32_MAX);
    std::memcpy(cb + at, &r.address, 8);
    std::memcpy(cb + at + 8, &size, 4);
}

/* The driver constant buffer: built fresh from the stage's bindings. */
write_rec cb0_record(const vk_bind_request *q)
{
    // Starts as zeros, so any slot with nothing bound reads zero.
    alignas(16) uint8_t cb[VK_BIND_CB0_BYTES] = {};
    const int st = q->stage;
    if (st == kStageCompute) {
        // The compute layout has the 12-byte group count at 512, sixteen uniform ranges from 528
        // (the last at 768) and the storage ranges from 784.
        if (q->groups) std::memcpy(cb + 512, q->groups, 12);
        for (int k = 0; k < 16; k++) put_range(cb, 528 + 16 * k, g_exec.uniform_buffers[st][k]);
        for (int k = 0; k < EXEC_STORAGE_BUFFERS; k++) put_range(cb, 784 + 16 * k, g_exec.storage_buffers[st][k]);
    } else {
        // Graphics stages hold only storage ranges, starting at byte 272 of a 1024-byte base that
        // is 1024 for fragment and 0 otherwise.
        const uint32_t b = st == kStageFragment ? 1024 : 0;
        for (int k = 0; k < EXEC_STORAGE_BUFFERS; k++)
            put_range(cb, b + 272 + 16 * k, g_exec.storage_buffers[st][k]);
        if (vk_bind_cb_trace() == 2 && st <= kStageFragment) vk_bind_trace_storage(st);
    }
    // The range the descriptor exposes is the shader's cbuf 0 size (256 when unknown), capped at
    // the block size. Compute never gets less than 1280, which reaches past the uniform table into
    // the storage ranges.
    uint32_t size = std::min(cb_size(q->result, 0, 256), VK_BIND_CB0_BYTES);
    if (st == kStageCompute) size = std::max(size, 1280u);
    // The whole block is always copied; only the descriptor range differs with size.
    const vk_transient_alloc a = block_copy(g_last_cb0[stage_group(st)], cb, VK_BIND_CB0_BYTES);
    return buffer_rec(0, kUniform, a.buffer, a.offset, std::min<uint64_t>(size, uniform_limit()));
}

/* The first `bound` bytes of a guest range followed by zeros up to `size`,
 * in transient memory, through the per-submission copy cache. */
vk_transient_alloc guest_copy(uint64_t address, uint64_t size, uint64_t bound)
{
    // Slot choice only. A hit still needs address, size, bound and key to match exactly.
    const uint64_t h = address * kK1 ^ size * kK2;
    cb_copy &c = g_cb_copies[(h ^ h >> 32) & (kCopyCache - 1)];
    // A copy stays valid only inside one submission and one guest-memory generation; shifting the
    // generation by 40 bits keeps it apart from the submission number.
    const uint64_t key = seq1() + (vk_gmem_generation() << 40);
    // The buffer check rejects entries that were never filled or have been zeroed by
    // vk_desc_cache_reset.
    if (c.address == address && c.size == size && c.bound == bound && c.key == key && c.alloc.buffer)
        return c.alloc;
    vk_transient(&c.alloc, size, 256);
    // Reads guest memory through the address directly; callers pass ranges that window_ok has
    // accepted.
    std::memcpy(c.alloc.mapped, reinterpret_cast<const void *>(address), bound);
    // For example, size 256 with bound 100 copies 100 bytes and zeroes the remaining 156.
    if (bound < size) std::memset(static_cast<uint8_t *>(c.alloc.mapped) + bound, 0, size - bound);
    c.address = address;
    c.size = size;
    c.bound = bound;
    c.key = key;
    g_counts.cb_copies++;
    return c.alloc;
}

/* Zeros for every stage in one submission share one block, so that like
 * bindings stay byte-equal for the set cache. */
vk_transient_alloc zero_block(uint64_t size)
{
    static vk_transient_alloc zeros;
    static uint64_t zeros_seq1, zeros_size;
    // Reused when it belongs to this submission and is at least as large as the request.
    if (zeros_seq1 == seq1() && size <= zeros_size) return zeros;
    // At least 65536 bytes, so later requests in the same submission usually hit: a 256-byte
    // request allocates 65536.
    const uint64_t n = std::max<uint64_t>(size, kIndexedMax);
    vk_transient(&zeros, n, 256);
    std::memset(zeros.mapped, 0, n);
    zeros_seq1 = seq1();
    zeros_size = n;
    return zeros;
}

// A false result propagates through cbuf_record to a null set, which means the draw is skipped;
// each refusal is counted.
bool window_ok(uint64_t address, uint64_t size)
{
    if (vk_exec_guest_range(address, size, 0)) return true;
    g_counts.cb_skips++;
    vkx::once("[vk] draw skipped: constant buffer %llx +%llu outside guest memory\n", (unsigned long long)address,
              (unsigned long long)size);
    return false;
}

struct colour_fix {
    bool on;
    float rgb[3];
};

const colour_fix &blue_fix()
{
    // TAVO_BLUE_FIX unset leaves the fix on with the built-in colour; empty or "0" turns it off; a
    // value containing a comma is parsed as three floats, and components that fail to parse keep
    // their defaults.
    static const colour_fix f = [] {
        colour_fix c{true, {0.9f, 0.8f, 0.65f}};
        const char *v = std::getenv("TAVO_BLUE_FIX");
        if (v && (!*v || std::strcmp(v, "0") == 0)) c.on = false;
        if (v && std::strchr(v, ',')) std::sscanf(v, "%f,%f,%f", &c.rgb[0], &c.rgb[1], &c.rgb[2]);
        return c;
    }();
    return f;
}

bool wants_colour_fix(const vk_bind_request *q, exec_range r)
{
    const uint64_t fp = q->fs_fingerprint;
    // A match with the dump hash qualifies even with the fix off. cbuf_record patches bytes only
    // when the fix is on, so in that case the flag is set and the data is left untouched.
    if (!fp || !((vk_bind_dump_hash() && fp == vk_bind_dump_hash()) || (blue_fix().on && fp == kFixFingerprint))) return false;
    // A size of 0 is accepted; a known size below 48 bytes is rejected.
    if (r.size != 0 && r.size < 48) return false;
    if (!vk_exec_guest_range(r.address, 48, 0)) return false;
    float f[3];
    // Reads the three floats at bytes 32 to 43 of the buffer.
    std::memcpy(f, reinterpret_cast<const void *>(r.address + 32), sizeof f);
    return f[0] == 0.0f && f[1] == 0.0f && f[2] == 1.0f;
}

/* Constant buffers 1 and up. False: an address outside the guest window. */
bool cbuf_record(const vk_bind_request *q, uint32_t n, write_rec *out)
{
    const maxwell_result *res = q->result;
    // Buffer 1 is the shader's own constants, placed right after its code: at least const_size (16
    // when zero) bytes, widened to the result's cbuf 1 size.
    if (n == 1) {
        const nvn_program_stage *c = q->code;
        const uint64_t addr = c ? c->code + c->code_size : 0;
        const uint64_t own = c ? (c->const_size ? c->const_size : 16) : 16;
        const uint64_t size = std::max<uint64_t>(own, res ? res->cbuf_size[1] : 0);
        // With no program code there is no address, and the binding reads zeros.
        if (!addr) {
            const vk_transient_alloc a = zero_block(size);
            *out = buffer_rec(n, kUniform, a.buffer, a.offset, std::min(size, uniform_limit()));
            return true;
        }
        if (!window_ok(addr, size)) return false;
        const vk_transient_alloc a = guest_copy(addr, size, size);
        *out = buffer_rec(n, kUniform, a.buffer, a.offset, std::min(size, uniform_limit()));
        return true;
    }
    // Buffer 2 always reads zeros, sized from the result (256 by default).
    if (n == 2) {
        const uint64_t size = cb_size(res, 2, 256);
        const vk_transient_alloc a = zero_block(size);
        *out = buffer_rec(n, kUniform, a.buffer, a.offset, std::min(size, uniform_limit()));
        return true;
    }
    // Other buffers come from the stage's bound uniform ranges. An index at or past
    // EXEC_UNIFORM_BUFFERS behaves as unbound.
    const exec_range r = n < EXEC_UNIFORM_BUFFERS ? g_exec.uniform_buffers[q->stage][n] : exec_range{0, 0};
    uint64_t size = cb_size(res, (int)n, 256);
    // A buffer the shader indexes dynamically takes the bound size, capped at 65536: a bound
    // 200000 gives 65536 and a bound 300 gives 300.
    if (res && ((res->cbuf_indexed_mask >> n) & 1u) && r.size) size = std::min<uint64_t>(r.size, kIndexedMax);
    const bool buffer4 = r.address && n == 4 && q->stage == kStageFragment;
    // g_colour_fixed is updated only for fragment buffer 4 while it is bound, so it keeps its
    // value across other draws.
    if (buffer4) g_colour_fixed = wants_colour_fix(q, r);
    vk_transient_alloc a;
    // Three cases: unbound reads zeros; a bound range shorter than the shader's size gives a
    // prefix copy padded with zeros; otherwise the shader's size (at least 16) is copied.
    if (!r.address) {
        a = zero_block(size);
    } else if (r.size < size) {
        // The shader may read past what the game bound: those bytes read 0.
        if (!window_ok(r.address, r.size)) return false;
        a = guest_copy(r.address, size, r.size);
    } else {
        size = std::max<uint64_t>(size, 16);
        if (!window_ok(r.address, size)) return false;
        // The patched copy goes to fresh transient memory outside g_cb_copies, so the patched
        // bytes never serve a later unpatched lookup.
        if (buffer4 && g_colour_fixed && blue_fix().on && size >= 48) {
            vk_transient_copy(&a, reinterpret_cast<const void *>(r.address), size, 256);
            // Overwrites the three floats at byte 32 with the configured colour.
            std::memcpy(static_cast<uint8_t *>(a.mapped) + 32, blue_fix().rgb, 12);
        } else {
            a = guest_copy(r.address, size, size);
        }
    }
    if (r.address) vk_bind_trace_cbuf(q->stage, n, r.address, size, a.mapped);
    if (buffer4) vk_bind_cb4_line(q, r.address, r.size, size);
    *out = buffer_rec(n, kUniform, a.buffer, a.offset, std::min(size, uniform_limit()));
    return true;
}

nvn_pool *pool_of(uint64_t object) { return reinterpret_cast<nvn_pool *>(object); }

const nvn_texture_pool_entry *texture_entry(uint64_t handle)
{
    const nvn_pool *p = pool_of(g_exec.texture_pool);
    // The low 20 bits of a handle index the texture pool. A missing pool, missing entries or an
    // index past count (negative counts count as 0) gives null.
    const uint64_t index = handle & 0xfffff;
    if (!p || !p->entries || index >= (uint64_t)std::max(p->count, 0)) return nullptr;
    return static_cast<const nvn_texture_pool_entry *>(p->entries) + index;
}

nvn_sampler_state *sampler_entry(uint64_t handle)
{
    nvn_pool *p = pool_of(g_exec.sampler_pool);
    // The bits above the low 20 index the sampler pool.
    const uint64_t index = handle >> 20;
    if (!p || !p->entries || index >= (uint64_t)std::max(p->count, 0)) return nullptr;
    return static_cast<nvn_sampler_state *>(p->entries) + index;
}

uint64_t texture_handle(int stage, uint32_t offset)
{
    // Accepts offsets 25 to 287. C++ division truncates toward zero, so offsets 25 to 39 all map
    // to unit 0, offset 40 to unit 1, and offset 287 to unit 31.
    if (offset < 25 || offset > 287 || stage < 0 || stage >= EXEC_STAGES) return 0;
    const int unit = ((int)offset - 32) / 8;
    return g_exec.texture_units[stage][unit];
}

/* Whether a Vulkan colour format holds integers (UINT or SINT). */
bool integer_format(uint32_t f)
{
    static const uint16_t kFirst[] = {13, 20, 27, 34, 41, 48, 55, 62, 68, 74, 81, 88, 95,
                                      98, 101, 104, 107, 110, 113, 116, 119};
    // Each listed value and the value one above it count as integer formats, as does
    // VK_FORMAT_S8_UINT.
    for (uint16_t a : kFirst)
        if (f == a || f == a + 1u) return true;
    return f == VK_FORMAT_S8_UINT;
}

void image_desc(const vk_bind_request *q, uint32_t k, vk_tex_desc *out)
{
    *out = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
    const maxwell_tex_slot &slot = q->result->tex[k];
    nvn_texture *t = nullptr;
    // Only handle offsets 281 to 351 resolve to a texture here; any other offset ends with the
    // dummy storage view.
    if (slot.handle_offset >= kImageFirst && slot.handle_offset <= kImageLast) {
        const nvn_texture_pool_entry *e = vk_slot_entry(q->stage, &slot);
        t = e ? reinterpret_cast<nvn_texture *>(e->texture) : nullptr;
        if (t) t = vk_alias_follow(t);
    }
    if (t) out->view = vk_storage_view(t);
    // Formatted loads and stores (a component mask) convert through the
    // format; the translation reads raw integer bits, right only for
    // integer formats.
    if (t && out->view && slot.image_components && t->backend && !integer_format(t->backend->format))
        vk_audit("SULD/SUST formatted (P) mode on non-integer image fmt %#x (vk %d): raw bits used (stage %d image %d, "
                 "vs %llx fs %llx)",
                 t->format, (int)t->backend->format, q->stage, (int)k, (unsigned long long)q->vs_code,
                 (unsigned long long)q->fs_code);
    if (!out->view) {
        vk_audit("dummy storage view: stage %d image %d fmt %#x %ux%ux%u target %u (vs %llx fs %llx)", q->stage,
                 (int)k, t ? t->format : 0, t ? t->width : 0, t ? t->height : 0, t ? t->depth : 0,
                 t ? t->target : 0, (unsigned long long)q->vs_code, (unsigned long long)q->fs_code);
        out->view = vk_dummy_storage_view();
    }
}

void record_unit(unit_rec *units, uint32_t n, const float scale[2], nvn_texture *t)
{
    if (n >= kUnitsRecorded) return;
    unit_rec &u = units[n];
    // Every unit reached gets its scale. Size, d16 and scene data stay zero when there is no
    // texture, and allocation size stays zero without a backend.
    u = {scale[0], scale[1], 0, 0, 0, 0, 0, 0};
    if (!t) return;
    u.d16 = t->format == kNvnD16;
    u.w = t->width;
    u.h = t->height;
    if (t->backend) {
        u.scene = t->backend->scene_target;
        u.aw = t->backend->width;
        u.ah = t->backend->height;
    }
}

write_rec special_record(const vk_bind_request *q, uint32_t binding, const unit_rec *units, uint32_t unit_count)
{
    vk_transient_alloc a{};
    uint32_t size = 0;
    if (binding == VK_BIND_RSCALE) {
        alignas(16) float v[VK_BIND_RSCALE_BYTES / 4];
        // The unit count is clamped to kUnitsRecorded, matching the entries record_unit filled.
        vk_rscale_fill(units, std::min<uint32_t>(unit_count, kUnitsRecorded), q->stage == kStageFragment,
                       q->rscale_correction, q->resolution, v);
        size = VK_BIND_RSCALE_BYTES;
        // Fragment and non-fragment rscale blocks are cached separately.
        a = block_copy(g_last_rscale[q->stage == kStageFragment ? 0 : 1], v, size);
    } else if (binding == VK_BIND_TINT) {
        alignas(16) uint8_t t[VK_BIND_TINT_BYTES] = {};
        if (q->tint) std::memcpy(t, q->tint, sizeof t);
        size = VK_BIND_TINT_BYTES;
        a = block_copy(g_last_tint, t, size);
    } else {
        const bool gmap = binding == VK_BIND_GMAP;
        alignas(16) uint8_t b[VK_BIND_GMAP_BYTES] = {};
        size = gmap ? VK_BIND_GMAP_BYTES : VK_BIND_XFBP_BYTES;
        const void *src = gmap ? q->gmap : q->xfbp;
        if (src) std::memcpy(b, src, size);
        a = block_copy(gmap ? g_last_gmap : g_last_xfbp, b, size);
    }
    return buffer_rec(binding, kUniform, a.buffer, a.offset, size);
}

bool is_special(uint32_t binding)
{
    return binding == VK_BIND_RSCALE || binding == VK_BIND_TINT || binding == VK_BIND_GMAP ||
           binding == VK_BIND_XFBP;
}

uint64_t set_hash(VkDescriptorSetLayout layout, const write_rec *recs, uint32_t n)
{
    // Only picks a cache slot: the layout and each record's five fields are folded in order, so
    // the same records in another order hash differently.
    uint64_t h = to_u64(layout) ^ kStart;
    for (uint32_t i = 0; i < n; i++) {
        const write_rec &r = recs[i];
        h = ((((h ^ ((uint64_t)r.binding << 32 | r.type)) * kP ^ r.w1) * kP ^ r.w2) * kP ^ r.w3) * kP;
    }
    return h;
}

VkDescriptorSet write_set(VkDescriptorSetLayout layout, const write_rec *recs, uint32_t n)
{
    // Each miss allocates a new set. The per-write info arrays share the writes' indices, so the
    // pointers stay valid until the single vkUpdateDescriptorSets call.
    VkDescriptorSet set = vk_alloc_set(layout);
    VkWriteDescriptorSet writes[kMaxWrites];
    VkDescriptorBufferInfo bufs[kMaxWrites];
    VkDescriptorImageInfo imgs[kMaxWrites];
    for (uint32_t i = 0; i < n; i++) {
        const write_rec &r = recs[i];
        VkWriteDescriptorSet &w = writes[i];
        w = {};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = r.binding;
        w.descriptorCount = 1;
        w.descriptorType = (VkDescriptorType)r.type;
        if (r.type == kUniform || r.type == kStorage) {
            bufs[i] = {(VkBuffer)(uintptr_t)r.w1, r.w2, r.w3};
            w.pBufferInfo = &bufs[i];
        } else {
            imgs[i] = {(VkSampler)(uintptr_t)r.w1, (VkImageView)(uintptr_t)r.w2, (VkImageLayout)r.w3};
            w.pImageInfo = &imgs[i];
        }
    }
    vkUpdateDescriptorSets(g_vk.dev, n, writes, 0, nullptr);
    g_counts.set_updates++;
    return set;
}

bool cache_on()
{
    // Read once. TAVO_DESCRIPTOR_CACHE defaults to 1, and 0 turns off both this cache and the
    // per-stage memo.
    static const bool on = vkx::env_number("TAVO_DESCRIPTOR_CACHE", 1) != 0;
    return on;
}

/* The last set of each stage and everything it was built from. Like
 * draws in one submission bind the same set: a stage whose request, bound
 * buffers and guest-memory generation are unchanged takes it without
 * building a single record. Stages that resolve textures or images from
 * the pools themselves, read a GMap, trace or take the colour fix always
 * build (their inputs lie in tables and guest memory outside this key);
 * with the descriptor-set cache off (TAVO_DESCRIPTOR_CACHE=0) so does
 * every stage. */
VkDescriptorSet bind_stage_built(const vk_bind_request *q)
{
    g_vk_bind_names.fp = q->fs_fingerprint;
    write_rec recs[kMaxWrites];
    uint32_t n = 0;
    unit_rec units[kUnitsRecorded];
    // Units that no texture binding fills keep scale 1 and zero sizes.
    for (unit_rec &u : units) u = {1.0f, 1.0f, 0, 0, 0, 0, 0, 0};
    g_vk_bind_names.vs = q->vs_code;
    g_vk_bind_names.fs = q->fs_code;
    const maxwell_result *res = q->result;
    // Texture slots the translated shader declares, capped at MAXWELL_MAX_TEXTURES; 0 without a
    // result.
    const int32_t slots = res ? std::min(res->tex_count, MAXWELL_MAX_TEXTURES) : 0;
    // Special blocks are built after the loop, so the rscale block sees every unit's scale
    // whatever order the bindings arrive in; at most 8 are kept.
    uint32_t specials[8];
    uint32_t special_count = 0;
    for (uint32_t i = 0; i < q->binding_count && n < kMaxWrites; i++) {
        const vk_binding_entry &b = q->bindings[i];
        // The request lists bindings of every set; only its own set's bindings are written.
        if (b.set != q->set) continue;
        if (b.type == kUniform && b.binding == 0) {
            recs[n++] = cb0_record(q);
        } else if (b.type == kUniform && b.binding <= VK_BIND_CBUF_LAST) {
            // One constant buffer outside guest memory fails the whole stage with a null set.
            if (!cbuf_record(q, b.binding, &recs[n])) return VK_NULL_HANDLE;
            n++;
        } else if (b.type == kUniform && is_special(b.binding)) {
            if (special_count < 8) specials[special_count++] = b.binding;
        } else if (b.type == kStorage) {
            // The GFAST binding takes the fast buffer; any other storage binding takes the
            // guest-memory buffer.
            const vk_buffer_range r = b.binding == VK_BIND_GFAST ? vk_gfast_buffer() : vk_gmem_bind();
            recs[n++] = buffer_rec(b.binding, kStorage, r.buffer, r.offset, r.range);
        } else if (b.type == kCombined && b.binding >= VK_BIND_TEXTURE0 && b.binding < VK_BIND_IMAGE0) {
            const uint32_t u = b.binding - VK_BIND_TEXTURE0;
            vk_tex_desc d;
            float scale[2] = {1.0f, 1.0f};
            if ((int32_t)u >= slots) {
                d = {vk_default_sampler(1), vk_dummy_view(1), VK_IMAGE_LAYOUT_GENERAL};
            } else if (q->textures) {
                d = q->textures[u];
            } else {
                uint32_t size[2];
                vk_bind_texture(q->stage, &res->tex[u], &d, scale, size);
                record_unit(units, u, scale, vk_unit_texture(q->stage, &res->tex[u]));
            }
            recs[n++] = image_rec(b.binding, kCombined, d);
        } else if (b.type == kStorageImage && b.binding >= VK_BIND_IMAGE0 && (int32_t)(b.binding - VK_BIND_IMAGE0) < slots) {
            vk_tex_desc d;
            image_desc(q, b.binding - VK_BIND_IMAGE0, &d);
            recs[n++] = image_rec(b.binding, kStorageImage, d);
        }
    }
    for (uint32_t i = 0; i < special_count && n < kMaxWrites; i++)
        recs[n++] = special_record(q, specials[i], units, (uint32_t)slots);

    const uint64_t h = set_hash(q->layout, recs, n);
    set_entry &e = g_sets[(h ^ h >> 32) & (kSetCache - 1)];
    // A hit needs the same submission, layout, count and byte-equal records; the hash alone never
    // decides.
    if (cache_on() && e.seq1 == seq1() && e.layout == q->layout && e.count == n &&
        std::memcmp(e.recs, recs, n * sizeof(write_rec)) == 0) {
        g_counts.set_hits++;
        return e.set;
    }
    VkDescriptorSet set = write_set(q->layout, recs, n);
    // With the cache off, sets are built and written every time and never stored.
    if (cache_on()) {
        e.seq1 = seq1();
        e.layout = q->layout;
        e.set = set;
        e.count = n;
        std::memcpy(e.recs, recs, n * sizeof(write_rec));
    }
    return set;
}


// Compared with memcmp, so stage_key_fill zeroes it first and padding bytes match. The bindings
// and result fields are compared as pointers, not by content.
struct stage_key {
    uint64_t seq1, gmem_gen;
    VkDescriptorSetLayout layout;
    const vk_binding_entry *bindings;
    const maxwell_result *result;
    uint32_t binding_count, set;
    uint64_t code, code_size, const_size;
    float resolution[4];
    uint8_t tint[VK_BIND_TINT_BYTES], xfbp[VK_BIND_XFBP_BYTES];
    uint32_t groups[3];
    uint32_t flags; /* bit 0 resolution, 1 tint, 2 xfbp, 3 groups, 4 code, 5 correction */
    uint32_t texture_count;
    uint64_t vs_code, fs_code, fs_fingerprint;
    exec_range uniform[EXEC_UNIFORM_BUFFERS], storage[EXEC_STORAGE_BUFFERS];
    vk_buffer_range gmem, gfast;
    uint64_t textures[MAXWELL_MAX_TEXTURES][3];
};

struct stage_memo {
    bool valid;
    stage_key key;
    VkDescriptorSet set;
} g_stage_memo[EXEC_STAGES];

/* Whether the stage's set depends only on what stage_key holds. */
bool stage_memo_usable(const vk_bind_request *q, bool *storage, bool *fast)
{
    // Gives up on the memo when a GMap, tracing, an out-of-range stage, or a fingerprint that
    // might take the colour fix or a dump is involved.
    if (!cache_on() || q->gmap || vk_bind_cb_trace() || q->stage < 0 || q->stage >= EXEC_STAGES) return false;
    const uint64_t fp = q->fs_fingerprint;
    if (fp && (fp == vk_bind_dump_hash() || (blue_fix().on && fp == kFixFingerprint))) return false;
    *storage = *fast = false;
    for (uint32_t i = 0; i < q->binding_count; i++) {
        const vk_binding_entry &b = q->bindings[i];
        if (b.set != q->set) continue;
        // Storage images and self-resolved textures read pool tables that the key does not hold.
        if (b.type == kStorageImage) return false;
        if (b.type == kCombined && !q->textures) return false;
        // Records which storage buffers are used, so stage_key_fill asks only for those.
        if (b.type == kStorage) (b.binding == VK_BIND_GFAST ? *fast : *storage) = true;
    }
    return true;
}

void stage_key_fill(const vk_bind_request *q, bool storage, bool fast, stage_key *k)
{
    std::memset(k, 0, sizeof *k);
    k->seq1 = seq1();
    k->gmem_gen = vk_gmem_generation();
    k->layout = q->layout;
    k->bindings = q->bindings;
    k->result = q->result;
    k->binding_count = q->binding_count;
    k->set = q->set;
    if (q->code) {
        k->code = q->code->code;
        k->code_size = q->code->code_size;
        k->const_size = q->code->const_size;
        // Flag bits keep an absent input apart from one whose bytes are all zero.
        k->flags |= 16;
    }
    if (q->resolution) std::memcpy(k->resolution, q->resolution, sizeof k->resolution), k->flags |= 1;
    if (q->tint) std::memcpy(k->tint, q->tint, sizeof k->tint), k->flags |= 2;
    if (q->xfbp) std::memcpy(k->xfbp, q->xfbp, sizeof k->xfbp), k->flags |= 4;
    if (q->groups) std::memcpy(k->groups, q->groups, sizeof k->groups), k->flags |= 8;
    if (q->rscale_correction) k->flags |= 32;
    k->vs_code = q->vs_code;
    k->fs_code = q->fs_code;
    k->fs_fingerprint = q->fs_fingerprint;
    // The stage's bound uniform and storage ranges go into the key, so rebinding any of them
    // misses.
    std::memcpy(k->uniform, g_exec.uniform_buffers[q->stage], sizeof k->uniform);
    std::memcpy(k->storage, g_exec.storage_buffers[q->stage], sizeof k->storage);
    // Asked every time: the staging snapshot marks itself used for the
    // write-back after the draw.
    if (storage) k->gmem = vk_gmem_bind();
    if (fast) k->gfast = vk_gfast_buffer();
    // Texture descriptors are keyed only when supplied with the request, up to the declared slot
    // count.
    if (q->textures && q->result) {
        k->texture_count = (uint32_t)std::min(q->result->tex_count, MAXWELL_MAX_TEXTURES);
        for (uint32_t i = 0; i < k->texture_count; i++) {
            const vk_tex_desc &d = q->textures[i];
            k->textures[i][0] = to_u64(d.sampler);
            k->textures[i][1] = to_u64(d.view);
            k->textures[i][2] = (uint64_t)d.layout;
        }
    }
}

}  // namespace

extern "C" {

void vk_audit(const char *fmt, ...)
{
    char text[400];
    va_list ap;
    va_start(ap, fmt);
    // Output longer than 399 characters is truncated by vsnprintf.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vkx::once("[audit] %s\n", text);
}

struct nvn_texture *vk_unit_texture(int stage, const maxwell_tex_slot *slot)
{
    if (!slot) return nullptr;
    const nvn_texture_pool_entry *e = texture_entry(texture_handle(stage, slot->handle_offset));
    return e ? reinterpret_cast<nvn_texture *>(e->texture) : nullptr;
}

const nvn_texture_pool_entry *vk_slot_entry(int stage, const maxwell_tex_slot *slot)
{
    // Handle offsets 281 to 351 index the image units with (offset - 288) / 8, which by truncation
    // maps 281 to 287 to unit 0 and 351 to unit 7; other offsets go through the texture units.
    if (!slot || stage < 0 || stage >= EXEC_STAGES) return nullptr;
    if (slot->handle_offset < kImageFirst || slot->handle_offset > kImageLast)
        return texture_entry(texture_handle(stage, slot->handle_offset));
    const int unit = ((int)slot->handle_offset - 288) / 8;
    return texture_entry(g_exec.image_units[stage][unit]);
}

void vk_bind_texture(int stage, const maxwell_tex_slot *slot, vk_tex_desc *out, float scale[2], uint32_t size[2])
{
    *out = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
    // On every path the outputs end with a view and a sampler; without a texture, the scale stays
    // 1 and the size 0.
    scale[0] = scale[1] = 1.0f;
    size[0] = size[1] = 0;
    const uint64_t handle = texture_handle(stage, slot->handle_offset);
    const nvn_texture_pool_entry *e = texture_entry(handle);
    nvn_texture *t = e ? reinterpret_cast<nvn_texture *>(e->texture) : nullptr;
    const int unit = ((int)slot->handle_offset - 32) / 8;
    const uint32_t pool_slot = (uint32_t)(handle & 0xfffff);
    // A pool entry with no texture behind it is logged.
    if (e && !t) vk_bind_empty_slot_lines(stage, unit, pool_slot, slot->type);
    if (t) {
        uint8_t mismatch = 0;
        // A view of a type that does not match the shader's type is logged as a dummy-texture
        // case.
        out->view = vk_view_memo(t, e, slot->type, &mismatch);
        if (mismatch) {
            vk_bind_mismatch_line(stage, unit, pool_slot, slot->type, t, e);
            vk_bind_tex_fix("tipo incompatible (textura dummy)", stage, unit, pool_slot, slot->type, t);
        }
        renderer_texture_scale(t, &scale[0], &scale[1]);
        vk_bind_wide_sample_line(stage, unit, t, scale);
        size[0] = t->width;
        size[1] = t->height;
        // A depth compare on a D16 texture is logged at most 10 times per process.
        if (slot->shadow && t->format == kNvnD16) {
            static int lines;
            if (lines < 10) {
                lines++;
                std::fprintf(stderr, "[vk] depth compare on a D16 texture %ux%u (fs %llx)\n", t->width, t->height,
                             (unsigned long long)g_vk_bind_names.fs);
            }
        }
        // The sampler comes from the same handle's upper bits.
        if (nvn_sampler_state *s = sampler_entry(handle)) out->sampler = vk_sampler(s);
        VkImageView fed = out->view;
        // Graphics stages may swap in a feedback view, and with it a different layout.
        if (stage < kGraphicsStages && vk_feedback_substitute(t, &fed, &out->layout)) out->view = fed;
        if (!out->view)
            vk_audit("dummy texture view: stage %d unit %d shader type %d / texture target %u fmt %#x %ux%ux%u "
                     "levels %u (vs %llx fs %llx)",
                     stage, ((int)slot->handle_offset - 32) / 8, slot->type, t->target, t->format, t->width,
                     t->height, t->depth, t->levels, (unsigned long long)g_vk_bind_names.vs, (unsigned long long)g_vk_bind_names.fs);
    }
    // A missing view falls back to the dummy of the shader's type; a missing sampler to the
    // default.
    if (!out->view) out->view = vk_dummy_view(slot->type);
    if (!out->sampler) out->sampler = vk_default_sampler(1);
}

VkDescriptorSet vk_bind_stage(const vk_bind_request *q)
{
    bool storage = false, fast = false;
    stage_key key;
    // When usable, an identical key within the same submission and generation returns the
    // remembered set without building any records.
    const bool memo = stage_memo_usable(q, &storage, &fast);
    if (memo) {
        stage_key_fill(q, storage, fast, &key);
        const stage_memo &m = g_stage_memo[q->stage];
        if (m.valid && std::memcmp(&m.key, &key, sizeof key) == 0) {
            // Names are set as bind_stage_built would set them, so later audit lines name the
            // right shaders.
            g_vk_bind_names.fp = q->fs_fingerprint;
            g_vk_bind_names.vs = q->vs_code;
            g_vk_bind_names.fs = q->fs_code;
            g_counts.set_hits++;
            return m.set;
        }
    }
    const VkDescriptorSet set = bind_stage_built(q);
    // Only non-null sets are remembered, so a stage that failed is retried on the next call.
    if (memo && set) g_stage_memo[q->stage] = {true, key, set};
    return set;
}


void vk_rscale_fill(const vk_rscale_unit *units, uint32_t count, int fragment, int correction,
                    const float *resolution, float out[516])
{
    std::memset(out, 0, VK_BIND_RSCALE_BYTES);
    const float dflt[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    // Row 0 is the resolution, or (1, 1, 0, 0) when there is none.
    std::memcpy(out, resolution ? resolution : dflt, 16);
    for (uint32_t n = 0; n < count && n < VK_RSCALE_UNITS; n++) {
        const vk_rscale_unit &u = units[n];
        // Row 1 + n holds unit n's x and y scale and a D16 flag.
        float *row = out + 4 * (1 + n);
        row[0] = u.sx;
        row[1] = u.sy;
        row[2] = u.d16 ? 1.0f : 0.0f;
        // A correction applies only to fragment scene targets with unequal scales and a known
        // allocation size; otherwise row 65 + n stays zero.
        if (!fragment || !correction || !u.scene || u.sx == u.sy || !u.aw || !u.ah) continue;
        // The part of the allocation that content scaled uniformly by the
        // smaller scale covers, and half of the rest as an offset.
        const float m = std::min(u.sx, u.sy), aw = (float)u.aw, ah = (float)u.ah;
        // For example, w=1280, h=720, sx=1.5, sy=2, aw=2560, ah=1440 gives m=1.5 and a row of
        // (0.75, 0.75, 0.125, 0.125).
        float *c = out + 4 * (65 + n);
        c[0] = (float)u.w * m / aw;
        c[1] = (float)u.h * m / ah;
        c[2] = (aw - (float)u.w * m) / (2.0f * aw);
        c[3] = (ah - (float)u.h * m) / (2.0f * ah);
    }
}

// A snapshot copy; counters keep running afterward.
void vk_bind_counters(vk_bind_counts *out) { *out = g_counts; }

void vk_bind_names(uint64_t vs_code, uint64_t fs_code, uint64_t fs_fingerprint)
{
    g_vk_bind_names.vs = vs_code;
    g_vk_bind_names.fs = fs_code;
    g_vk_bind_names.fp = fs_fingerprint;
}

int vk_bind_colour_fixed(void) { return g_colour_fixed; }

// Lets cached binds made elsewhere add to the hit count.
void vk_bind_hits_note(uint32_t sets) { g_counts.set_hits += sets; }

void vk_desc_cache_reset(void)
{
    // The pending submission number is the count + 1, so it is never 0, and a zeroed entry can
    // never match.
    std::memset(g_sets, 0, sizeof g_sets);
    std::memset(g_cb_copies, 0, sizeof g_cb_copies);
    std::memset(g_stage_memo, 0, sizeof g_stage_memo);
    vk_view_memo_reset();
}

}  // extern "C"
