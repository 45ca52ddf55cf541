/* Samplers, texture pools and sampler pools. A pool's entries are a host
 * array shared with the renderer: registrations reach it through the
 * ordered pool write, and the texture field of a texture entry is only ever
 * changed atomically (the write that installs it, the compare-and-swap that
 * clears it), so that clearing a dying texture never undoes a concurrent
 * registration of another. */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"

extern "C" {
// Registry of texture pools, exported with default visibility. A slot is only ever filled from
// null by registry_add, and is cleared only when pools_reset empties every slot at once.
__attribute__((visibility("default"))) nvn_pool *g_texture_pools[NVN_POOL_REGISTRY_SLOTS];
// Registry of sampler pools, kept the same way as the texture registry. A sampler pool that finds
// no free slot is held nowhere else in this file.
__attribute__((visibility("default"))) nvn_pool *g_sampler_pools[NVN_POOL_REGISTRY_SLOTS];
}

namespace {

/* Every texture pool ever created, registered or not: a pool beyond the 64
 * registry slots still holds entries that the renderer reads. */
std::mutex g_all_mu;
// Guarded by g_all_mu. Pools are only appended here, by pool_initialize, and
// nvn_pools_forget_texture walks the whole list.
std::vector<nvn_pool *> g_all_texture_pools;

}  // namespace

namespace {

using namespace nvn;

/* Registers p in the first free slot; false when all are taken. */
bool registry_add(nvn_pool **registry, nvn_pool *p)
{
    // Each slot is tried with a compare-and-swap from null, so two pools created at once can never
    // take the same slot. The release order publishes the pool's fields before a reader can find
    // its pointer.
    for (int i = 0; i < NVN_POOL_REGISTRY_SLOTS; i++) {
        nvn_pool *expected = nullptr;
        if (__atomic_compare_exchange_n(&registry[i], &expected, p, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return true;
    }
    // pool_initialize ignores this result, so a texture pool past the last slot is reachable only
    // through g_all_texture_pools.
    return false;
}

// Clears every entry of pool p whose texture field still equals texture. The compare-and-swap
// fails on an entry that now holds a different texture, so a registration racing with the clear
// survives. A pool with null entries skips the loop.
void forget_in(nvn_pool *p, uint64_t texture)
{
    auto *e = static_cast<nvn_texture_pool_entry *>(p->entries);
    for (int32_t i = 0; e && i < p->count; i++) {
        uint64_t expected = texture;
        __atomic_compare_exchange_n(&e[i].texture, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

// Empties every slot of both registries. It frees no pool and leaves g_all_texture_pools as it is.
// TAVO_RST_ROW below registers it.
void pools_reset()
{
    for (int i = 0; i < NVN_POOL_REGISTRY_SLOTS; i++) {
        __atomic_store_n(&g_texture_pools[i], nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&g_sampler_pools[i], nullptr, __ATOMIC_RELEASE);
    }
}

/* ---- samplers ---- */

/* Where a sampler state lies: in the builder after its device word, or
 * in the sampler's host object. */
struct in_builder {
    // The builder is the guest object in x0, and its sampler state starts at the state member.
    static uint64_t at(const guest_cpu *c) { return c->x[0] + offsetof(nvn_sampler_builder, state); }
};

// SetDefaults copies these bytes verbatim over the builder's state, leaving the device word in
// front of it untouched.
const nvn_sampler_state k_default_state = {
    0, 0, 1, 1, 1, 0, 4, 0, 0.0f, 1000.0f, 0.0f, 1.0f, {0, 0, 0, 0}, 0,
};

void builder_defaults(guest_cpu *c)
{
    memcpy(reinterpret_cast<void *>(in_builder::at(c)), &k_default_state, sizeof k_default_state);
}
void builder_lod_clamp(guest_cpu *c)
{
    // The two arguments are stored as raw 32-bit words, so no float conversion takes place here.
    store<uint32_t>(in_builder::at(c) + offsetof(nvn_sampler_state, min_lod), sbits(c, 0));
    store<uint32_t>(in_builder::at(c) + offsetof(nvn_sampler_state, max_lod), sbits(c, 1));
}
void builder_border(guest_cpu *c)
{
    // A null or out-of-range source leaves the colour as it was. The float, signed and unsigned
    // variants all copy the same 16 bytes, so each getter returns exactly what any setter stored.
    if (!c->x[1] || !guest_range(c->x[1], 16)) return;
    memcpy(reinterpret_cast<void *>(in_builder::at(c) + offsetof(nvn_sampler_state, border_color)),
           reinterpret_cast<const void *>(c->x[1]), 16);
}
template <class Base> void border_get(guest_cpu *c)
{
    const uint64_t b = Base::at(c);
    // For a host-backed Base, a sampler with no host state yields 0, and nothing is written back.
    if (!b || !c->x[1] || !guest_range(c->x[1], 16)) return;
    memcpy(reinterpret_cast<void *>(c->x[1]),
           reinterpret_cast<const void *>(b + offsetof(nvn_sampler_state, border_color)), 16);
}

// x0 is the guest sampler and x1 its builder. The builder's state is copied into a fresh host
// allocation, whose pointer goes into the sampler's first word. It is also added to the host
// table, which the host<> lookups used elsewhere in this file read. An allocation failure is
// fatal.
void sampler_initialize(guest_cpu *c)
{
    auto *s = static_cast<nvn_sampler_state *>(malloc(sizeof(nvn_sampler_state)));
    if (!s) rt_fatal("FATAL: [nvn] cannot allocate sampler\n");
    memcpy(s, reinterpret_cast<const void *>(c->x[1] + offsetof(nvn_sampler_builder, state)), sizeof *s);
    st64(c->x[0], reinterpret_cast<uint64_t>(s));
    nvn_host_add(NVN_HOST_SAMPLER, s);
    ret(c, 1);
}
void sampler_finalize(guest_cpu *c)
{
    // The state is removed from the host table before it is freed. Once freed, the table no longer
    // holds it.
    if (nvn_sampler_state *s = host<nvn_sampler_state>(c->x[0])) {
        nvn_host_remove(NVN_HOST_SAMPLER, s);
        free(s);
    }
    // The guest word is zeroed even when no host state was found.
    if (guest_range(c->x[0], 8)) st64(c->x[0], 0);
}
void sampler_compare(guest_cpu *c)
{
    const nvn_sampler_state *a = host<nvn_sampler_state>(c->x[0]);
    const nvn_sampler_state *b = host<nvn_sampler_state>(c->x[1]);
    // Missing state on either side compares unequal. The comparison is bytewise, so floats such as
    // 0.0 and -0.0 count as different.
    ret(c, a && b && memcmp(a, b, sizeof *a) == 0);
}

/* ---- pools ---- */

template <class Entry> nvn_pool **registry_of();
template <> nvn_pool **registry_of<nvn_texture_pool_entry>() { return g_texture_pools; }
template <> nvn_pool **registry_of<nvn_sampler_state>() { return g_sampler_pools; }
template <class Entry>
constexpr uint32_t pool_kind =
    std::is_same_v<Entry, nvn_texture_pool_entry> ? NVN_HOST_TEXTURE_POOL : NVN_HOST_SAMPLER_POOL;

// x0 is the guest pool object, x1 the memory pool, x2 the offset and x3 the entry count. For
// example, x3 = 0xffffffff reads as -1 and sizes 0 entries. The guest object still records -1, so
// GetSize returns the game's own value. calloc zeroes the entries, so every texture field starts
// at 0.
template <class Entry> void pool_initialize(guest_cpu *c)
{
    const uint64_t memory_pool = c->x[1], offset = c->x[2];
    // The count is the game's signed word: a negative one sizes nothing.
    int32_t count = (int32_t)c->x[3] < 0 ? 0 : (int32_t)c->x[3];
    auto *p = static_cast<nvn_pool *>(calloc(1, sizeof(nvn_pool)));
    if (!p) rt_fatal("FATAL: [nvn] cannot allocate pool\n");
    p->base = nvn_pool_storage(memory_pool) + offset;
    p->entries = count ? calloc((size_t)count, sizeof(Entry)) : nullptr;
    if (count && !p->entries) {
        fprintf(stderr, "[nvn] pool of %d entries cannot be allocated: it stays empty\n", count);
        count = 0;
    }
    p->count = count;
    nvn_pool_object o{};
    o.pool = reinterpret_cast<uint64_t>(p);
    o.memory_pool = memory_pool;
    o.offset = offset;
    o.count = (int32_t)c->x[3];
    // Only the first 28 bytes of the pool object are written into the game's memory.
    memcpy(reinterpret_cast<void *>(c->x[0]), &o, 28);
    nvn_host_add(pool_kind<Entry>, p);
    if constexpr (std::is_same_v<Entry, nvn_texture_pool_entry>) {
        std::lock_guard<std::mutex> lock(g_all_mu);
        // The pool joins this list before registry_add publishes it, so any pool the renderer can
        // find through a registry is already covered by nvn_pools_forget_texture.
        g_all_texture_pools.push_back(p);
    }
    registry_add(registry_of<Entry>(), p);
    ret(c, 1);
}

/* The entry at index x1 of the pool, or null when the index is outside. */
template <class Entry> Entry *entry_at(const guest_cpu *c)
{
    const nvn_pool *p = host<nvn_pool, pool_kind<Entry>>(c->x[0]);
    const int32_t index = (int32_t)c->x[1];
    // With count 4, indices 4 and 0x80000000 both return null. The latter reads as negative
    // through the int32_t cast.
    if (!p || index < 0 || index >= p->count) return nullptr;
    return static_cast<Entry *>(p->entries) + (index & 0x7fffffff);
}

// x2 is the texture and x3 an optional view. The entry is assembled on the stack and then written
// in one ordered pool write, so a reader never sees it half-built. It stamps the renderer's
// present count at registration. RegisterImage shares this path.
void register_texture(guest_cpu *c)
{
    nvn_texture_pool_entry *dst = entry_at<nvn_texture_pool_entry>(c);
    if (!dst) return;
    nvn_texture_pool_entry e{};
    e.texture = reinterpret_cast<uint64_t>(host<nvn_texture>(c->x[2]));
    if (c->x[3] && guest_range(c->x[3], sizeof e.view)) {
        memcpy(e.view, reinterpret_cast<const void *>(c->x[3]), sizeof e.view);
        e.has_view = 1;
    }
    e.present_count = (uint32_t)renderer_present_count();
    backend_pool_write(reinterpret_cast<uint64_t>(dst), &e, sizeof e, 1);
}
template <bool FromBuilder> void register_sampler(guest_cpu *c)
{
    nvn_sampler_state *dst = entry_at<nvn_sampler_state>(c);
    if (!dst) return;
    nvn_sampler_state s{};
    // With FromBuilder, x2 is a guest builder whose state is range-checked. Otherwise x2 names a
    // sampler whose host state is copied. With no source, an all-zero state is written.
    const uint64_t src = FromBuilder ? (c->x[2] ? c->x[2] + offsetof(nvn_sampler_builder, state) : 0)
                                     : reinterpret_cast<uint64_t>(host<nvn_sampler_state>(c->x[2]));
    if (src && (!FromBuilder || guest_range(src, sizeof s))) memcpy(&s, reinterpret_cast<const void *>(src), sizeof s);
    backend_pool_write(reinterpret_cast<uint64_t>(dst), &s, sizeof s, 0);
}

#define SS_(f) offsetof(nvn_sampler_state, f)
#define SB_(f) NVN_FIELD(nvn_sampler_state, f), in_builder
#define SH_(f) NVN_FIELD(nvn_sampler_state, f), in_host<nvn_sampler_state>
#define PO_(f) NVN_FIELD(nvn_pool_object, f)
// The builder setters in the table address fields relative to x0, so each one adds this offset to
// reach the state.
constexpr uint64_t k_state = offsetof(nvn_sampler_builder, state);

/* The getters shared by the builder and the sampler, over a state Base. */
#define NVN_SAMPLER_GETTERS(prefix, Base)                                                                      \
    NVN_ROW(prefix, GetMinMagFilter, (get_outs<uint32_t, Base, SS_(min_filter), SS_(mag_filter)>)),            \
        NVN_ROW(prefix, GetWrapMode, (get_outs<uint32_t, Base, SS_(wrap_s), SS_(wrap_t), SS_(wrap_r)>)),        \
        NVN_ROW(prefix, GetLodClamp, (get_outs<uint32_t, Base, SS_(min_lod), SS_(max_lod)>)),                   \
        NVN_ROW(prefix, GetCompare, (get_outs<uint32_t, Base, SS_(compare_mode), SS_(compare_func)>)),          \
        NVN_ROW(prefix, GetBorderColor, border_get<Base>), NVN_ROW(prefix, GetBorderColori, border_get<Base>),  \
        NVN_ROW(prefix, GetBorderColorui, border_get<Base>),                                                    \
        NVN_ROW(prefix, GetLodBias, (get_float<SS_(lod_bias), Base>)),                                          \
        NVN_ROW(prefix, GetMaxAnisotropy, (get_float<SS_(max_anisotropy), Base>)),                              \
        NVN_ROW(prefix, GetReductionFilter, (get_field<NVN_FIELD(nvn_sampler_state, reduction_filter), Base>))

/* The entry points shared by the two pool kinds. */
#define NVN_POOL_ROWS(prefix, Entry)                                                                           \
    NVN_ROW(prefix, Initialize, pool_initialize<Entry>), NVN_ROW(prefix, Finalize, no_effect),                 \
        NVN_ROW(prefix, SetDebugLabel, no_effect), NVN_ROW(prefix, GetMemoryPool, get_field<PO_(memory_pool)>), \
        NVN_ROW(prefix, GetMemoryOffset, get_field<PO_(offset)>), NVN_ROW(prefix, GetSize, get_field<PO_(count)>)

}  // namespace

// The three border-colour setters share builder_border. SetLodSnap is accepted without effect, and
// GetLodSnap reads zero.
NVN_HLE_TABLE(g_sampler_rows) = {
    NVN_ACCESSORS(SamplerBuilder, Device, NVN_FIELD(nvn_sampler_builder, device)),
    NVN_ROW(SamplerBuilder, SetDefaults, builder_defaults),
    NVN_ROW(SamplerBuilder, SetMinMagFilter, (set_fields<uint32_t, k_state + SS_(min_filter), k_state + SS_(mag_filter)>)),
    NVN_ROW(SamplerBuilder, SetWrapMode,
            (set_fields<uint32_t, k_state + SS_(wrap_s), k_state + SS_(wrap_t), k_state + SS_(wrap_r)>)),
    NVN_ROW(SamplerBuilder, SetLodClamp, builder_lod_clamp),
    NVN_ROW(SamplerBuilder, SetLodBias, (set_float<k_state + SS_(lod_bias), 0>)),
    NVN_ROW(SamplerBuilder, SetCompare,
            (set_fields<uint32_t, k_state + SS_(compare_mode), k_state + SS_(compare_func)>)),
    NVN_ROW(SamplerBuilder, SetBorderColor, builder_border),
    NVN_ROW(SamplerBuilder, SetBorderColori, builder_border),
    NVN_ROW(SamplerBuilder, SetBorderColorui, builder_border),
    NVN_ROW(SamplerBuilder, SetMaxAnisotropy, (set_float<k_state + SS_(max_anisotropy), 0>)),
    NVN_ROW(SamplerBuilder, SetReductionFilter, (set_field<k_state + SS_(reduction_filter), uint32_t>)),
    NVN_ROW(SamplerBuilder, SetLodSnap, no_effect),
    NVN_ROW(SamplerBuilder, GetLodSnap, zero_v0),
    NVN_SAMPLER_GETTERS(SamplerBuilder, in_builder),

    NVN_ROW(Sampler, Initialize, sampler_initialize),
    NVN_ROW(Sampler, Finalize, sampler_finalize),
    NVN_ROW(Sampler, SetDebugLabel, no_effect),
    NVN_ROW(Sampler, GetDebugID, no_effect),
    NVN_ROW(Sampler, Compare, sampler_compare),
    NVN_SAMPLER_GETTERS(Sampler, in_host<nvn_sampler_state>),

    NVN_POOL_ROWS(TexturePool, nvn_texture_pool_entry),
    NVN_ROW(TexturePool, RegisterTexture, register_texture),
    NVN_ROW(TexturePool, RegisterImage, register_texture),
    NVN_POOL_ROWS(SamplerPool, nvn_sampler_state),
    NVN_ROW(SamplerPool, RegisterSampler, register_sampler<false>),
    NVN_ROW(SamplerPool, RegisterSamplerBuilder, register_sampler<true>),
};

TAVO_RST_ROW(pools_reset);

extern "C" {

void nvn_pools_forget_texture(uint64_t texture)
{
    // Zero names no texture, so the call returns before taking the lock.
    if (!texture) return;
    std::lock_guard<std::mutex> lock(g_all_mu);
    // The lock is held for the whole walk. That covers pools that never got a registry slot as
    // well as registered ones.
    for (nvn_pool *p : g_all_texture_pools) forget_in(p, texture);
}

// The first argument is unused. The word at the start of the guest object is returned only when it
// is a live pool of either kind; otherwise the result is 0.
uint64_t nvn_find_pool(uint64_t ignored, uint64_t pool_object)
{
    (void)ignored;
    if (!pool_object || !nvn::guest_range(pool_object, 8)) return 0;
    const uint64_t p = nvn::ld64(pool_object);
    return nvn_host_live(NVN_HOST_TEXTURE_POOL, p) || nvn_host_live(NVN_HOST_SAMPLER_POOL, p) ? p : 0;
}

}
