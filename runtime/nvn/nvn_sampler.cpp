/* Samplers, texture pools and sampler pools. A pool's entries are a host
 * array shared with the renderer: registrations reach it through the
 * ordered pool write, and the texture field of a texture entry is only ever
 * changed atomically (the write that installs it, the compare-and-swap that
 * clears it), so that clearing a dying texture never undoes a concurrent
 * registration of another. */
#include <mutex>
#include <vector>

#include "runtime/core/dispatch/hle.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_pools.h"

extern "C" {
__attribute__((visibility("default"))) nvn_pool *g_texture_pools[NVN_POOL_REGISTRY_SLOTS];
__attribute__((visibility("default"))) nvn_pool *g_sampler_pools[NVN_POOL_REGISTRY_SLOTS];
}

namespace {

/* Every texture pool ever created, registered or not: a pool beyond the 64
 * registry slots still holds entries that the renderer reads. */
std::mutex g_all_mu;
std::vector<nvn_pool *> g_all_texture_pools;

}  // namespace

namespace nvn::pools {

/* Registers p in the first free slot; false when all are taken. */
bool registry_add(nvn_pool **registry, nvn_pool *p)
{
    for (int i = 0; i < NVN_POOL_REGISTRY_SLOTS; i++) {
        nvn_pool *expected = nullptr;
        if (__atomic_compare_exchange_n(&registry[i], &expected, p, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

void texture_pool_created(nvn_pool *p)
{
    std::lock_guard<std::mutex> lock(g_all_mu);
    g_all_texture_pools.push_back(p);
}

}  // namespace nvn::pools

namespace {

void forget_in(nvn_pool *p, uint64_t texture)
{
    auto *e = static_cast<nvn_texture_pool_entry *>(p->entries);
    for (int32_t i = 0; e && i < p->count; i++) {
        uint64_t expected = texture;
        __atomic_compare_exchange_n(&e[i].texture, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

void pools_reset()
{
    for (int i = 0; i < NVN_POOL_REGISTRY_SLOTS; i++) {
        __atomic_store_n(&g_texture_pools[i], nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&g_sampler_pools[i], nullptr, __ATOMIC_RELEASE);
    }
}

}  // namespace

TAVO_RST_ROW(pools_reset);

extern "C" {

void nvn_pools_forget_texture(uint64_t texture)
{
    if (!texture) return;
    std::lock_guard<std::mutex> lock(g_all_mu);
    for (nvn_pool *p : g_all_texture_pools) forget_in(p, texture);
}

uint64_t nvn_find_pool(uint64_t ignored, uint64_t pool_object)
{
    (void)ignored;
    return pool_object ? nvn::ld64(pool_object) : 0;
}

}
