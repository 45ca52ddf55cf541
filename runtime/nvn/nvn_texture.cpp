/* Textures and texture views. A texture's host object records what its
 * builder said and where its texels lie; the Vulkan image behind it is the
 * texture backend's, made on first use. Views and builders live in the
 * game's memory only. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

using namespace nvn;

constexpr uint32_t k_packaged_log_limit = 4000;
constexpr int k_compare_log_limit = 4;

bool trace_texinit()
{
    static const bool on = env_present("TAVO_TRACE_TEXINIT");
    return on;
}
bool log_packaged()
{
    static const bool on = env_present("TOLVENAR_LOG_PACKAGED");
    return on;
}

// Buffer textures count as linear whatever their flags say. This decides the storage alignment and
// appears in the texinit trace.
bool is_linear(const nvn_texture_builder &b)
{
    return (b.flags & NVN_TEXTURE_FLAG_LINEAR) || b.target == NVN_TARGET_BUFFER;
}

// The builder is read in place in game memory, not copied.
const nvn_texture_builder &builder_at(uint64_t a) { return *reinterpret_cast<const nvn_texture_builder *>(a); }
nvn_texture *texture_of(uint64_t obj) { return host<nvn_texture>(obj); }

// Overflow saturates to UINT64_MAX, so a size check such as storage_in_pool fails instead of
// wrapping. For example, a height of 2^32-1 times a stride of 2^33 gives UINT64_MAX, which no pool
// can hold.
uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

/* The bytes of pool memory a builder's texture takes (saturating). */
uint64_t storage_size(const nvn_texture_builder &b)
{
    // Buffer storage is width texels of one block each. For example, 256 texels of a 16-byte
    // format take 4096 bytes.
    if (b.target == NVN_TARGET_BUFFER) return (uint64_t)b.width * nvn_format_info(b.format)->bytes_per_block;
    // Linear storage is height rows of stride bytes, and width is not used. For example, 720 rows
    // of 5120 bytes take 3686400 bytes.
    if (b.flags & NVN_TEXTURE_FLAG_LINEAR) return mul_sat(b.height, b.stride);
    // Block-linear storage comes from the full layout, so levels and layers count toward the size.
    tegra_layout l;
    nvn_texture_layout_from_builder(&l, &b);
    return tegra_total_size(&l);
}

/* ---- builder ---- */

void builder_defaults(guest_cpu *c)
{
    // SetDefaults keeps the first 8 bytes (the device) and zeroes the rest, so the pool, offset,
    // stride, packaged data and packaged layout from any earlier use are cleared before the
    // non-zero defaults below are written.
    auto &b = *reinterpret_cast<nvn_texture_builder *>(c->x[0]);
    memset(reinterpret_cast<uint8_t *>(&b) + 8, 0, sizeof b - 8);
    b.target = NVN_TARGET_2D;
    b.width = b.height = b.depth = b.levels = 1;
    // The default swizzle bytes go in red, green, blue, alpha order, the order of the builder's
    // swizzle field.
    const uint8_t swizzle[4] = {2, 3, 4, 5};
    memcpy(b.swizzle, swizzle, 4);
}
// Dims picks how many arguments are read. Unused dimensions are forced to 1, so SetSize2D(640,
// 360) also resets a depth set earlier to 1.
template <int Dims> void builder_size(guest_cpu *c)
{
    auto &b = *reinterpret_cast<nvn_texture_builder *>(c->x[0]);
    b.width = (uint32_t)c->x[1];
    b.height = Dims >= 2 ? (uint32_t)c->x[2] : 1;
    b.depth = Dims >= 3 ? (uint32_t)c->x[3] : 1;
}
// Stores the first 8 bytes of the packaged-layout object, or 0 for a null pointer.
// nvn_texture_layout_from_builder treats 0 as no override.
void builder_packaged_layout(guest_cpu *c)
{
    st64(c->x[0] + offsetof(nvn_texture_builder, packaged_layout), c->x[1] ? ld64(c->x[1]) : 0);
}
void builder_storage_size(guest_cpu *c) { ret(c, storage_size(builder_at(c->x[0]))); }
// Linear and buffer textures need 32-byte alignment; block-linear textures need 512.
void builder_storage_alignment(guest_cpu *c) { ret(c, is_linear(builder_at(c->x[0])) ? 32 : 512); }

/* Swizzle getters: the four bytes as u32 values to x1..x4. */
template <class Base, uint64_t Off> void swizzle_get(guest_cpu *c)
{
    get_outs<uint8_t, Base, Off, Off + 1, Off + 2, Off + 3>(c);
}

/* ---- live textures ---- */

/* Game texture objects and their host textures from Initialize to Finalize:
 * host code handed a texture by the game (the movie decoder's texture
 * output) checks it here and holds the lock while it uses it. */
struct live_textures {
    // The mutex guards the map, which is keyed by the game object's address and holds the host
    // texture created for it.
    std::mutex lock;
    std::unordered_map<uint64_t, nvn_texture *> by_object;
};
// A function-local static, built on first use, so every caller shares one registry.
live_textures &live()
{
    static live_textures l;
    return l;
}
// A second Initialize on the same object without a Finalize replaces the earlier entry.
void live_add(uint64_t object, nvn_texture *t)
{
    std::lock_guard<std::mutex> g(live().lock);
    live().by_object[object] = t;
}
// The entry is erased only while it still names this texture, so finalising an older texture never
// removes a newer one at the same object address.
void live_remove(uint64_t object, const nvn_texture *t)
{
    std::lock_guard<std::mutex> g(live().lock);
    auto it = live().by_object.find(object);
    if (it != live().by_object.end() && it->second == t) live().by_object.erase(it);
}

/* ---- texture ---- */

void trace_created(const nvn_texture *t, const nvn_texture_builder &b)
{
    // The texinit trace covers only 640x360 and 1280x720 textures, and only when its environment
    // switch is present. Video textures are logged every time.
    const bool traced = (t->width == 640 && t->height == 360) || (t->width == 1280 && t->height == 720);
    if (traced && trace_texinit())
        fprintf(stderr, "[nvn] texinit %p %ux%u fmt %#x flags %#x target %u addr %llx stride %llu linear %d\n",
                (const void *)t, t->width, t->height, t->format, t->flags, t->target,
                (unsigned long long)t->address, (unsigned long long)t->stride, is_linear(b) ? 1 : 0);
    if (t->flags & NVN_TEXTURE_FLAG_VIDEO)
        fprintf(stderr, "[nvn] video texture %p: %ux%u fmt %#x flags %#x target %u addr %llx stride %llu\n",
                (const void *)t, t->width, t->height, t->format, t->flags, t->target,
                (unsigned long long)t->address, (unsigned long long)t->stride);
}

/* A texture whose storage runs past its pool would have its texels read
 * and written in memory that is not the pool's. */
bool storage_in_pool(const nvn_texture_builder &b, const nvn_memory_pool *p)
{
    const uint64_t size = storage_size(b);
    // Written as offset <= size and storage <= size - offset so the sum cannot overflow. For
    // example, in a 0x100000-byte pool at offset 0xFFF00, only 0x100 bytes remain, so 0x200 bytes
    // fail. A saturated size always fails.
    if (b.offset <= p->size && size <= p->size - b.offset) return true;
    fprintf(stderr,
            "[nvn] texture %ux%ux%u fmt %#x needs %llu bytes at offset %llu of a %llu-byte pool: not initialised\n",
            b.width, b.height, b.depth, b.format, (unsigned long long)size, (unsigned long long)b.offset,
            (unsigned long long)p->size);
    return false;
}

void texture_initialize(guest_cpu *c)
{
    const nvn_texture_builder &b = builder_at(c->x[1]);
    const nvn_memory_pool *pool = host<nvn_memory_pool>(b.memory_pool);
    // When the storage does not fit, the game object gets 0, the call returns 0, and no host
    // texture exists. A builder without a pool still makes a texture, with address 0.
    if (pool && !storage_in_pool(b, pool)) {
        st64(c->x[0], 0);
        ret(c, 0);
        return;
    }
    // Zero-filled, so the backend pointer starts null, the label empty and the address 0 unless a
    // pool sets it.
    auto *t = static_cast<nvn_texture *>(calloc(1, sizeof(nvn_texture)));
    if (!t) rt_fatal("FATAL: [nvn] cannot allocate texture\n");
    t->target = b.target;
    t->format = b.format;
    t->flags = b.flags;
    t->width = b.width;
    t->height = b.height;
    t->depth = b.depth;
    t->levels = b.levels ? b.levels : 1;
    t->samples = b.samples;
    t->depth_stencil_mode = b.depth_stencil_mode;
    memcpy(t->swizzle, b.swizzle, 4);
    t->stride = b.stride;
    t->offset = b.offset;
    if (pool) {
        // memory_pool holds the host pool, not the game's pool object. The address is the texels'
        // guest address inside the pool's storage.
        t->memory_pool = reinterpret_cast<uint64_t>(pool);
        t->address = pool->storage + b.offset;
    }
    // The layout is computed once here. Later calls read only this copy, never the builder.
    nvn_texture_layout_from_builder(&t->layout, &b);
    t->debug_id = nvn_next_debug_id();
    trace_created(t, b);
    // The handle goes into the game object before live_add, because nvn_texture_with_live requires
    // the object's first 8 bytes to name the texture it finds.
    st64(c->x[0], reinterpret_cast<uint64_t>(t));
    nvn_host_add(NVN_HOST_TEXTURE, t);
    live_add(c->x[0], t);
    ret(c, 1);
}

void texture_finalize(guest_cpu *c)
{
    nvn_texture *t = texture_of(c->x[0]);
    // An object that holds no host texture, such as one whose Initialize failed, is left
    // untouched.
    if (!t) return;
    // Removal from the live set comes first, under the lock, so a running nvn_texture_with_live
    // callback finishes before teardown and later lookups fail.
    live_remove(c->x[0], t);
    const uint64_t handle = reinterpret_cast<uint64_t>(t);
    if (backend_async()) {
        // Work already queued may still name the texture: the worker
        // forgets it, releases its backend and frees it after that work.
        backend_queue_destroy(handle);
    } else {
        // Pools and the backend drop the texture while its host object still exists, and
        // nvn_texture_release frees it last.
        nvn_pools_forget_texture(handle);
        backend_texture_destroyed(handle);
        nvn_texture_release(handle);
    }
    // Clearing the handle makes a second Finalize do nothing.
    st64(c->x[0], 0);
}

void texture_label(guest_cpu *c)
{
    nvn_texture *t = texture_of(c->x[0]);
    if (!t || !c->x[1]) return;
    // At most 63 bytes are copied and the terminator is forced, so longer labels are cut.
    strncpy(t->label, reinterpret_cast<const char *>(c->x[1]), sizeof t->label - 1);
    t->label[sizeof t->label - 1] = 0;
}

void texture_storage_size(guest_cpu *c)
{
    const nvn_texture *t = texture_of(c->x[0]);
    // Unknown textures report 0. Otherwise the size comes from the layout fixed at Initialize.
    ret(c, t ? tegra_total_size(&t->layout) : 0);
}

bool same_texture(const nvn_texture *a, const nvn_texture *b)
{
    // The label, debug id and backend are not compared, so two textures initialised from one
    // builder and pool compare equal.
    return a->target == b->target && a->format == b->format && a->flags == b->flags && a->width == b->width &&
           a->height == b->height && a->depth == b->depth && a->levels == b->levels && a->samples == b->samples &&
           a->depth_stencil_mode == b->depth_stencil_mode && memcmp(a->swizzle, b->swizzle, 4) == 0 &&
           a->stride == b->stride && a->address == b->address && a->memory_pool == b->memory_pool &&
           a->offset == b->offset && a->layout.layers == b->layout.layers &&
           a->layout.block_height_log2 == b->layout.block_height_log2 &&
           a->layout.block_depth_log2 == b->layout.block_depth_log2;
}

void texture_compare(guest_cpu *c)
{
    // The atomic counter numbers concurrent calls distinctly. Only the first four are logged, with
    // the caller's return address taken from x30.
    static std::atomic<int> calls{0};
    const int n = calls.fetch_add(1) + 1;
    if (n <= k_compare_log_limit)
        fprintf(stderr, "[nvn] TextureCompare #%d (lr %llx)\n", n, (unsigned long long)c->x[30]);
    const nvn_texture *a = texture_of(c->x[0]);
    const nvn_texture *b = texture_of(c->x[1]);
    // When both handles resolve to the same pointer, the result is true for a live texture. For
    // two texture-less objects it is true only when both arguments are the same address.
    if (a == b) {
        ret(c, a != nullptr || c->x[0] == c->x[1]);
        return;
    }
    ret(c, a && b && same_texture(a, b));
}

/* The region of a texel write: x, y, z offsets, then width, height, depth. */
struct copy_region {
    // Six 32-bit values in the order the game passes them, copied whole from the region pointer.
    int32_t x, y, z, width, height, depth;
};

void texture_write_texels(guest_cpu *c)
{
    const nvn_texture *t = texture_of(c->x[0]);
    const uint64_t region_at = c->x[2], data = c->x[3];
    copy_region r{};
    if (region_at) memcpy(&r, reinterpret_cast<const void *>(region_at), sizeof r);
    // Only whole-level writes starting at x and y of 0 are accepted. The region's z is not
    // checked, and its depth is clamped below.
    if (!t || !region_at || r.x != 0 || r.y != 0 || (uint32_t)r.width != t->width ||
        (uint32_t)r.height != t->height) {
        fprintf(stderr, "[nvn] partial WriteTexels not implemented\n");
        return;
    }
    static std::atomic<bool> logged_address{false}, logged_depth{false}, logged_range{false};
    if (!t->address || !data) {
        // A texture without a pool has no texels to write.
        if (!logged_address.exchange(true))
            fprintf(stderr, "[nvn] WriteTexels to a texture without storage (%p) ignored\n", (const void *)t);
        return;
    }
    // The level-0 descriptor supplies the level's offset in the storage and its size in blocks.
    tegra_level_desc l0;
    tegra_level(&l0, &t->layout, 0);
    // The region's depth may not reach past what level 0 holds: its
    // depth, or the layer count of an array.
    const uint32_t room = l0.depth > 1 ? l0.depth : (t->layout.layers ? t->layout.layers : 1);
    // For example, a 2D array of 6 layers has room 6, and a 3D texture of depth 8 has room 8. A
    // depth of 1, 0 or below writes one slice.
    uint32_t depth = r.depth < 2 ? 1 : (uint32_t)r.depth;
    if (depth > room) {
        if (!logged_depth.exchange(true))
            fprintf(stderr, "[nvn] WriteTexels depth %u cut to %u\n", depth, room);
        depth = room;
    }
    const nvn_format_entry *f = t->layout.format ? t->layout.format : nvn_format_info(t->format);
    // Both sides stay in guest memory and the texels stay in the storage.
    const uint64_t storage = tegra_total_size(&t->layout);
    const uint64_t written = tegra_block_linear_size(l0.width_blocks, l0.height_blocks, depth, f->bytes_per_block,
                                                     l0.block_height_log2, l0.block_depth_log2);
    const uint64_t read = mul_sat(mul_sat((uint64_t)l0.width_blocks * l0.height_blocks, depth), f->bytes_per_block);
    // The level must fit inside the storage, and both the whole storage and the source must be
    // guest memory. If any check fails, nothing is written.
    if (l0.offset > storage || written > storage - l0.offset || !guest_range(t->address, storage) ||
        !guest_range(data, read)) {
        if (!logged_range.exchange(true))
            fprintf(stderr, "[nvn] WriteTexels outside the texture's storage or guest memory (%p) ignored\n",
                    (const void *)t);
        return;
    }
    // The packed source is swizzled into the block-linear level at address + level offset.
    tegra_swizzle(reinterpret_cast<const void *>(data), reinterpret_cast<void *>(t->address + l0.offset),
                  l0.width_blocks, l0.height_blocks, depth, f->bytes_per_block, l0.block_height_log2,
                  l0.block_depth_log2);
    // The whole storage range is reported as written, not just the bytes level 0 touched.
    backend_pool_written(t->address, storage);
}

// These two only log; no texels move.
void write_texels_strided(guest_cpu *) { fprintf(stderr, "[nvn] WriteTexelsStrided not implemented\n"); }
void read_texels(guest_cpu *) { fprintf(stderr, "[nvn] ReadTexels not implemented\n"); }

/* ---- views ---- */

void view_defaults(guest_cpu *c) { memset(reinterpret_cast<void *>(c->x[0]), 0, sizeof(nvn_texture_view)); }
nvn_texture_view &view_at(uint64_t a) { return *reinterpret_cast<nvn_texture_view *>(a); }

/* A view setter stores x1.. (type T) at the offsets and sets its bit. */
template <uint32_t Bit, class T, uint64_t... Offs> void view_set(guest_cpu *c)
{
    // The values go in first and the set bit after. Getters report whether that bit is set.
    set_fields<T, Offs...>(c);
    view_at(c->x[0]).set_mask |= Bit;
}
/* A view getter writes the stored values and returns whether they were set. */
template <uint32_t Bit, class T, uint64_t... Offs> void view_get(guest_cpu *c)
{
    // The stored values, zero after SetDefaults, are written out even when unset. Only the return
    // value says whether the game set them.
    get_outs<T, in_object, Offs...>(c);
    ret(c, (view_at(c->x[0]).set_mask & Bit) ? 1 : 0);
}
void view_compare(guest_cpu *c)
{
    // The first 28 bytes are compared, set mask included, so a field set explicitly to zero
    // differs from one never set. The last 12 bytes are ignored.
    ret(c, memcmp(reinterpret_cast<const void *>(c->x[0]), reinterpret_cast<const void *>(c->x[1]),
                  NVN_VIEW_BYTES) == 0);
}

// TX_ adds in_host so getters read the host texture, not the game object.
#define TB_(f) NVN_FIELD(nvn_texture_builder, f)
#define TX_(f) NVN_FIELD(nvn_texture, f), in_host<nvn_texture>
#define V_(f) offsetof(nvn_texture_view, f)
constexpr uint64_t k_view_swizzle = offsetof(nvn_texture_view, swizzle);

}  // namespace

// Raw offsets 40-43 are the builder's swizzle, and 56 and 64 are its pool and offset, as the
// header's static_asserts fix them. Many getters answer 0, and flush and invalidate do nothing.
NVN_HLE_TABLE(g_texture_rows) = {
    NVN_ACCESSORS(TextureBuilder, Device, TB_(device)),
    NVN_ROW(TextureBuilder, SetDefaults, builder_defaults),
    NVN_ACCESSORS(TextureBuilder, Flags, TB_(flags)),
    NVN_ACCESSORS(TextureBuilder, Target, TB_(target)),
    NVN_ACCESSORS(TextureBuilder, Width, TB_(width)),
    NVN_ACCESSORS(TextureBuilder, Height, TB_(height)),
    NVN_ACCESSORS(TextureBuilder, Depth, TB_(depth)),
    NVN_ROW(TextureBuilder, SetSize1D, builder_size<1>),
    NVN_ROW(TextureBuilder, SetSize2D, builder_size<2>),
    NVN_ROW(TextureBuilder, SetSize3D, builder_size<3>),
    NVN_ACCESSORS(TextureBuilder, Levels, TB_(levels)),
    NVN_ACCESSORS(TextureBuilder, Format, TB_(format)),
    NVN_ACCESSORS(TextureBuilder, Samples, TB_(samples)),
    NVN_ROW(TextureBuilder, SetSwizzle, (set_fields<uint8_t, 40, 41, 42, 43>)),
    NVN_ACCESSORS(TextureBuilder, DepthStencilMode, TB_(depth_stencil_mode)),
    NVN_ACCESSORS(TextureBuilder, Stride, TB_(stride)),
    NVN_ROW(TextureBuilder, SetStorage, (set_fields<uint64_t, 56, 64>)),
    NVN_ACCESSORS(TextureBuilder, PackagedTextureData, TB_(packaged_data)),
    NVN_ROW(TextureBuilder, SetPackagedTextureLayout, builder_packaged_layout),
    NVN_ACCESSORS(TextureBuilder, GLTextureName, TB_(gl_name)),
    NVN_ROW(TextureBuilder, GetSwizzle, (swizzle_get<in_object, 40>)),
    NVN_ROW(TextureBuilder, GetMemoryPool, get_field<TB_(memory_pool)>),
    NVN_ROW(TextureBuilder, GetMemoryOffset, get_field<TB_(offset)>),
    NVN_ROW(TextureBuilder, GetPackagedTextureLayout, return_zero),
    NVN_ROW(TextureBuilder, GetSparseTileLayout, return_zero),
    NVN_ROW(TextureBuilder, GetZCullStorageSize, return_zero),
    NVN_ROW(TextureBuilder, GetStorageClass, return_zero),
    NVN_ROW(TextureBuilder, GetRawStorageClass, return_zero),
    NVN_ROW(TextureBuilder, GetStorageSize, builder_storage_size),
    NVN_ROW(TextureBuilder, GetStorageAlignment, builder_storage_alignment),

    NVN_ROW(Texture, Initialize, texture_initialize),
    NVN_ROW(Texture, Finalize, texture_finalize),
    NVN_ROW(Texture, SetDebugLabel, texture_label),
    NVN_ROW(Texture, GetFlags, get_field<TX_(flags)>),
    NVN_ROW(Texture, GetTarget, get_field<TX_(target)>),
    NVN_ROW(Texture, GetWidth, get_field<TX_(width)>),
    NVN_ROW(Texture, GetHeight, get_field<TX_(height)>),
    NVN_ROW(Texture, GetDepth, get_field<TX_(depth)>),
    NVN_ROW(Texture, GetLevels, get_field<TX_(levels)>),
    NVN_ROW(Texture, GetFormat, get_field<TX_(format)>),
    NVN_ROW(Texture, GetSamples, get_field<TX_(samples)>),
    NVN_ROW(Texture, GetDepthStencilMode, get_field<TX_(depth_stencil_mode)>),
    NVN_ROW(Texture, GetStride, get_field<TX_(stride)>),
    NVN_ROW(Texture, GetTextureAddress, get_field<TX_(address)>),
    NVN_ROW(Texture, GetMemoryOffset, get_field<TX_(offset)>),
    NVN_ROW(Texture, GetDebugID, get_field<TX_(debug_id)>),
    NVN_ROW(Texture, GetSwizzle, (swizzle_get<in_host<nvn_texture>, offsetof(nvn_texture, swizzle)>)),
    NVN_ROW(Texture, GetStorageSize, texture_storage_size),
    NVN_ROW(Texture, GetMemoryPool, return_zero),
    NVN_ROW(Texture, GetViewOffset, return_zero),
    NVN_ROW(Texture, GetStorageClass, return_zero),
    NVN_ROW(Texture, GetRawStorageClass, return_zero),
    NVN_ROW(Texture, GetSparseTileLayout, return_zero),
    NVN_ROW(Texture, GetZCullStorageSize, return_zero),
    NVN_ROW(Texture, FlushTexels, no_effect),
    NVN_ROW(Texture, InvalidateTexels, no_effect),
    NVN_ROW(Texture, ReadTexelsStrided, no_effect),
    NVN_ROW(Texture, Compare, texture_compare),
    NVN_ROW(Texture, WriteTexels, texture_write_texels),
    NVN_ROW(Texture, WriteTexelsStrided, write_texels_strided),
    NVN_ROW(Texture, ReadTexels, read_texels),

    NVN_ROW(TextureView, SetDefaults, view_defaults),
    NVN_ROW(TextureView, SetLevels, (view_set<NVN_VIEW_SET_LEVELS, uint16_t, V_(base_level), V_(level_count)>)),
    NVN_ROW(TextureView, SetLayers, (view_set<NVN_VIEW_SET_LAYERS, uint16_t, V_(base_layer), V_(layer_count)>)),
    NVN_ROW(TextureView, SetFormat, (view_set<NVN_VIEW_SET_FORMAT, uint32_t, V_(format)>)),
    NVN_ROW(TextureView, SetSwizzle, (view_set<NVN_VIEW_SET_SWIZZLE, uint8_t, k_view_swizzle, k_view_swizzle + 1,
                                               k_view_swizzle + 2, k_view_swizzle + 3>)),
    NVN_ROW(TextureView, SetDepthStencilMode,
            (view_set<NVN_VIEW_SET_DEPTH_STENCIL, uint32_t, V_(depth_stencil_mode)>)),
    NVN_ROW(TextureView, SetTarget, (view_set<NVN_VIEW_SET_TARGET, uint32_t, V_(target)>)),
    NVN_ROW(TextureView, GetLevels, (view_get<NVN_VIEW_SET_LEVELS, uint16_t, V_(base_level), V_(level_count)>)),
    NVN_ROW(TextureView, GetLayers, (view_get<NVN_VIEW_SET_LAYERS, uint16_t, V_(base_layer), V_(layer_count)>)),
    NVN_ROW(TextureView, GetFormat, (view_get<NVN_VIEW_SET_FORMAT, uint32_t, V_(format)>)),
    NVN_ROW(TextureView, GetSwizzle, (view_get<NVN_VIEW_SET_SWIZZLE, uint8_t, k_view_swizzle, k_view_swizzle + 1,
                                               k_view_swizzle + 2, k_view_swizzle + 3>)),
    NVN_ROW(TextureView, GetDepthStencilMode,
            (view_get<NVN_VIEW_SET_DEPTH_STENCIL, uint32_t, V_(depth_stencil_mode)>)),
    NVN_ROW(TextureView, GetTarget, (view_get<NVN_VIEW_SET_TARGET, uint32_t, V_(target)>)),
    NVN_ROW(TextureView, Compare, view_compare),
};

extern "C" {

bool nvn_texture_with_live(uint64_t object, void (*fn)(nvn_texture *texture, void *ctx), void *ctx)
{
    std::lock_guard<std::mutex> g(live().lock);
    auto it = live().by_object.find(object);
    // Besides being registered, the object must still hold this texture in its first 8 bytes. fn
    // runs with the lock held, so it must not initialise or finalise a texture.
    if (it == live().by_object.end() || ld64(object) != reinterpret_cast<uint64_t>(it->second)) return false;
    fn(it->second, ctx);
    return true;
}

void nvn_texture_release(uint64_t texture)
{
    // The host registry drops the texture before its memory is freed.
    nvn_host_remove(NVN_HOST_TEXTURE, reinterpret_cast<const void *>(texture));
    free(reinterpret_cast<void *>(texture));
}

uint32_t nvn_texture_target(uint64_t texture)
{
    // A null handle gives 0, the same code as NVN_TARGET_1D.
    return texture ? reinterpret_cast<const nvn_texture *>(texture)->target : 0;
}

void nvn_texture_layout_from_builder(tegra_layout *out, const nvn_texture_builder *b)
{
    memset(out, 0, sizeof *out);
    out->format = nvn_format_info(b->format);
    out->width = b->width;
    // 1D targets have height 1, and a 1D array uses the builder's height as its layer count.
    const bool one_dimensional = b->target == NVN_TARGET_1D || b->target == NVN_TARGET_1D_ARRAY;
    out->height = one_dimensional ? 1 : b->height;
    out->depth = 1;
    uint32_t layers = 1;
    // For example, a cubemap gets 6 layers, a 2D array of depth 4 gets 4 layers with depth 1, and
    // a 3D texture keeps depth as depth with 1 layer.
    switch (b->target) {
    case NVN_TARGET_3D: out->depth = b->depth; break;
    case NVN_TARGET_1D_ARRAY: layers = b->height; break;
    case NVN_TARGET_2D_ARRAY:
    case NVN_TARGET_2D_MULTISAMPLE_ARRAY:
    case NVN_TARGET_CUBEMAP_ARRAY: layers = b->depth; break;
    case NVN_TARGET_CUBEMAP: layers = 6; break;
    default: break;
    }
    // Zero layers or zero levels become 1.
    out->layers = layers ? layers : 1;
    out->levels = b->levels ? b->levels : 1;
    // This runs after every field it reads is set, and before the override below, so the override
    // replaces its block height.
    tegra_layout_init(out);

    const uint64_t v = b->packaged_layout;
    if (!v) return;
    // Only the low 32 bits count. A value of 3 sets block_height_log2 to 3, while 6 or more keeps
    // the computed value.
    if ((uint32_t)v < 6) out->block_height_log2 = (int32_t)(uint32_t)v;
    // The atomic counter caps the packaged-layout log at k_packaged_log_limit lines across all
    // threads.
    static std::atomic<uint32_t> lines{0};
    if (log_packaged() && lines.fetch_add(1) < k_packaged_log_limit)
        fprintf(stderr, "[nvn] packaged layout %016llx fmt %#x %ux%u lv %u -> default bh %u\n",
                (unsigned long long)v, b->format, b->width, b->height, out->levels,
                (unsigned)out->block_height_log2);
}

}
