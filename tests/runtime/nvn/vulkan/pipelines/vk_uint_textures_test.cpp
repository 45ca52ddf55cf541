// Which texture units sample unsigned integers, from the bound texture pool:
// the texture's format or its view's, stencil-index reads of depth-stencil
// textures (the view's mode over the texture's), and units that name
// nothing usable (no handle, an index past the pool, an empty entry, no pool).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

namespace {

constexpr uint32_t kRGBA8 = 37, kRGBA8UI = 39, kR32UI = 11, kD32FS8 = 54;

struct pool_kit {
    std::vector<nvn_texture> textures = std::vector<nvn_texture>(8);
    std::vector<nvn_texture_pool_entry> entries = std::vector<nvn_texture_pool_entry>(8);
    nvn_pool pool{};
    pool_kit()
    {
        pool.count = (int32_t)entries.size();
        pool.entries = entries.data();
    }
    // Entry i names texture i of the format; an optional view sets its
    // format and depth-stencil mode.
    void entry(int i, uint32_t format, uint32_t ds_mode = 0, const nvn_texture_view *view = nullptr)
    {
        std::memset(&textures[i], 0, sizeof textures[i]);
        textures[i].format = format;
        textures[i].depth_stencil_mode = ds_mode;
        entries[i] = {};
        entries[i].texture = (uint64_t)&textures[i];
        if (view) {
            std::memcpy(entries[i].view, view, sizeof entries[i].view);
            entries[i].has_view = 1;
        }
    }
};

nvn_texture_view view_of(uint32_t set_mask, uint32_t format, uint32_t ds_mode)
{
    nvn_texture_view v{};
    v.set_mask = set_mask;
    v.format = format;
    v.depth_stencil_mode = ds_mode;
    return v;
}

}  // namespace

TEST(VkUintTextureMask, FormatsViewsAndStencilIndex)
{
    pool_kit k;
    const nvn_texture_view as_uint = view_of(NVN_VIEW_SET_FORMAT, kRGBA8UI, 0);
    const nvn_texture_view as_float = view_of(NVN_VIEW_SET_FORMAT, kRGBA8, 0);
    const nvn_texture_view unset_format = view_of(0, kRGBA8UI, 0);
    const nvn_texture_view depth_mode = view_of(NVN_VIEW_SET_DEPTH_STENCIL, 0, 0);
    const nvn_texture_view stencil_mode = view_of(NVN_VIEW_SET_DEPTH_STENCIL, 0, 1);
    k.entry(0, kRGBA8UI);
    k.entry(1, kRGBA8);
    k.entry(2, kRGBA8, 0, &as_uint);
    k.entry(3, kRGBA8UI, 0, &as_float);
    k.entry(4, kRGBA8, 0, &unset_format);
    k.entry(5, kD32FS8, 1, &depth_mode);
    k.entry(6, kD32FS8, 0, &stencil_mode);
    k.entry(7, kR32UI, 0);
    struct row {
        uint64_t handle;
        bool uint;
    } units[] = {  // unit u names entry u - 1
        {0, false},                 // no handle
        {0 | 5u << 20, true},       // pool entry 0 with a sampler index
        {1, false},
        {2, true},                  // the view's own format
        {3, false},
        {4, false},                 // a view that does not set its format
        {5, false},                 // the view sets depth mode over the texture's stencil index
        {6, true},                  // the view's stencil index
        {7, true},
        {8, false},                 // past the pool
    };
    vk_exec_defaults();
    g_exec.texture_pool = (uint64_t)&k.pool;
    uint32_t want = 0;
    for (int u = 0; u < (int)(sizeof units / sizeof units[0]); u++) {
        g_exec.texture_units[1][u] = units[u].handle;
        if (units[u].uint) want |= 1u << u;
    }
    EXPECT_EQ(vk_uint_texture_mask(1), want);
    EXPECT_EQ(vk_uint_texture_mask(0), 0u) << "the vertex stage binds nothing";
    k.entries[7].texture = 0;
    EXPECT_EQ(vk_uint_texture_mask(1), want & ~(1u << 8)) << "an empty entry";
    k.entry(5, kD32FS8, 1);
    EXPECT_EQ(vk_uint_texture_mask(1) >> 6 & 1, 1u) << "without a view the texture's own stencil index counts";
    g_exec.texture_pool = 0;
    EXPECT_EQ(vk_uint_texture_mask(1), 0u);
    vk_exec_defaults();
}
