/* The texture view memo: the view a texture unit got, kept for the rest of
 * the frame. A hit skips the alias lookup and vk_view (whose upload check
 * runs at most once per frame anyway); an entry is stale as soon as the
 * frame changes or any view or alias is dropped or made (the view
 * generation), since either may change which image the unit must see. */
#include "runtime/nvn/vulkan/draw/vk_bind_internal.h"

#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr uint32_t kEntries = 1024;
constexpr uint64_t kK = 0x9e3779b97f4a7c15ull, kP = 0x100000001b3ull;

struct memo_entry {
    const nvn_texture *texture;
    uint64_t view_hash, frame, gen;
    uint32_t type;
    uint8_t has_view;
    VkImageView view;
};
memo_entry g_memo[kEntries];
uint64_t g_hits;

bool memo_on()
{
    static const bool on = std::getenv("TOLVENAR_VK_NO_TEX_MEMO") == nullptr;
    return on;
}

}  // namespace

extern "C" {

uint64_t vk_view_copy_hash(const uint8_t view[28], uint8_t has_view)
{
    if (!has_view) return 0;
    uint64_t q[3];
    std::memcpy(q, view, sizeof q);
    uint64_t h = q[0] * kK;
    h = (h ^ h >> 29 ^ q[1]) * kK;
    h = (h ^ h >> 29 ^ q[2]) * kK;
    h = (h ^ h >> 29 ^ view[24]) * kP;
    for (int i = 25; i < 28; i++) h = (h ^ view[i]) * kP;
    return h ^ h >> 32;
}

VkImageView vk_view_memo(nvn_texture *texture, const nvn_texture_pool_entry *entry, uint32_t type,
                         uint8_t *mismatch)
{
    const uint64_t hash = vk_view_copy_hash(entry->view, entry->has_view);
    memo_entry &m = g_memo[((uint64_t)type * 21 ^ hash ^ (uint64_t)(uintptr_t)texture / 16) & (kEntries - 1)];
    const uint64_t frame = vk_tex_frame();
    if (memo_on() && m.view && m.texture == texture && m.view_hash == hash && m.frame == frame &&
        m.gen == vk_view_gen && m.type == type && m.has_view == entry->has_view) {
        g_hits++;
        *mismatch = 0;  // said when the entry was made
        return m.view;
    }
    nvn_texture *src = vk_alias_follow(texture);
    vk_view_mismatch = 0;
    const VkImageView view = vk_view(src, reinterpret_cast<const nvn_texture_view *>(entry->view),
                                     entry->has_view, 0, type);
    *mismatch = vk_view_mismatch;
    // The generation after the call: making this view may itself have
    // dropped others.
    m = {texture, hash, frame, vk_view_gen, type, entry->has_view, view};
    return view;
}

uint64_t vk_view_memo_hits(void) { return g_hits; }

void vk_view_memo_reset(void) { std::memset(g_memo, 0, sizeof g_memo); }

}  // extern "C"
