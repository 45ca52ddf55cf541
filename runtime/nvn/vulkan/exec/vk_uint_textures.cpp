/* Which texture units of a stage sample unsigned integers: the shader must
 * declare those samplers as usampler, or the read is undefined. Stencil
 * read through a depth-stencil texture in stencil-index mode is one of them. */
#include <cstdio>
#include <cstdlib>

#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// The depth_stencil_mode value compared against the view's or the texture's mode.
constexpr uint32_t kStencilIndex = 1;
// The low 20 bits of a texture handle index the texture pool.
constexpr uint32_t kIndexMask = 0xfffff;

/* R8, R8G8, R8G8B8A8, A2B10G10R10, R16, R16G16, R16G16B16A16, R32, R32G32
 * and R32G32B32A32, all UINT. */
bool uint_format(uint32_t vk)
{
    static const uint32_t kUint[] = {13, 20, 41, 68, 74, 81, 95, 98, 101, 107};
    for (uint32_t f : kUint)
        if (vk == f) return true;
    return false;
}

// Under TAVO_TRACE_DS, prints each distinct pair of mode and format once, at most 8 pairs per
// process.
void trace_ds(int stage, int unit, const nvn_texture *t, const nvn_texture_view *v, uint32_t mode)
{
    static const bool on = std::getenv("TAVO_TRACE_DS") != nullptr;
    static uint64_t seen[8];
    static int count;
    if (!on) return;
    // Mode in the high 32 bits, format in the low 32.
    const uint64_t pair = (uint64_t)mode << 32 | t->format;
    for (int i = 0; i < count; i++)
        if (seen[i] == pair) return;
    if (count == 8) return;
    seen[count++] = pair;
    std::fprintf(stderr, "[ds] stage %d unit %d fmt %#x view %d mode %u (texture %u)\n", stage, unit, t->format,
                 v ? (int)v->depth_stencil_mode : -1, mode, t->depth_stencil_mode);
}

// The view's format is used when its mask sets one, else the texture's. A uint format qualifies at
// once; otherwise only a stencil format qualifies, in stencil-index mode taken from the view when
// set, else from the texture.
bool unit_is_uint(int stage, int unit, const nvn_texture_pool_entry &e)
{
    const auto *t = reinterpret_cast<const nvn_texture *>(e.texture);
    const auto *v = e.has_view ? reinterpret_cast<const nvn_texture_view *>(e.view) : nullptr;
    const uint32_t format = v && (v->set_mask & NVN_VIEW_SET_FORMAT) ? v->format : t->format;
    if (uint_format((uint32_t)vk_format(format))) return true;
    if (!renderer_format_has_stencil(t->format)) return false;
    const uint32_t mode =
        v && (v->set_mask & NVN_VIEW_SET_DEPTH_STENCIL) ? v->depth_stencil_mode : t->depth_stencil_mode;
    trace_ds(stage, unit, t, v, mode);
    return mode == kStencilIndex;
}

}  // namespace

extern "C" uint32_t vk_uint_texture_mask(int stage)
{
    const auto *pool = reinterpret_cast<const nvn_pool *>(g_exec.texture_pool);
    // No pool, an empty pool or a stage out of range gives 0.
    if (!pool || !pool->entries || pool->count <= 0 || stage < 0 || stage >= EXEC_STAGES) return 0;
    const auto *entries = static_cast<const nvn_texture_pool_entry *>(pool->entries);
    uint32_t mask = 0;
    for (int unit = 0; unit < EXEC_TEXTURE_UNITS; unit++) {
        const uint64_t handle = g_exec.texture_units[stage][unit];
        const uint64_t index = handle & kIndexMask;
        // Zero handles, indices past the pool count and empty entries are skipped. Unit n sets bit
        // n, so uint textures on units 0 and 3 give mask 9.
        if (!handle || index >= (uint64_t)pool->count || !entries[index].texture) continue;
        if (unit_is_uint(stage, unit, entries[index])) mask |= 1u << unit;
    }
    return mask;
}
