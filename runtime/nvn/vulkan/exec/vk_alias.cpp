/* The copy-alias table. An entry is valid while both textures' backends
 * still hold the two images it names; an invalid entry is dropped wherever
 * it is met. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

constexpr int kAliases = 8;
constexpr uint32_t kDepthStencil = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;

// The two textures, and the images their backends held when the alias was made; valid() compares
// against these.
struct alias {
    nvn_texture *src, *dst;
    VkImage src_image, dst_image;
};

struct alias_table {
    alias entries[kAliases];
    int count;
    // Counters since the last vk_alias_stats; count is the number of live entries.
    uint64_t made, renamed, stencil_only, copied_later;
} g_alias;

bool valid(const alias &a)
{
    const vk_tex_backend *s = a.src->backend, *d = a.dst->backend;
    // An alias dies as soon as either backend is gone or holds a different image, as after a
    // rename.
    return s && d && s->image == a.src_image && d->image == a.dst_image;
}

void drop(int i)
{
    // Later entries move down one place, so callers walking by index must allow for the shift.
    std::memmove(&g_alias.entries[i], &g_alias.entries[i + 1], sizeof(alias) * (g_alias.count - i - 1));
    g_alias.count--;
    // Bumped so views resolved through the alias are rebuilt.
    vk_view_gen++;
}

/* The late copy of the aspects the write does not cover. */
void late_copy(const alias &a, uint32_t aspects, const char *reason)
{
    vk_tex_backend *s = a.src->backend, *d = a.dst->backend;
    // Aspects the destination lacks are dropped. With none left, no copy is made and the pass
    // stays open.
    aspects &= d->aspect;
    if (!aspects) return;
    // The image copy is recorded outside a render pass, and the next draw restarts one.
    vk_pass_finish(4116);
    g_exec.pass_restart = 1;
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    // A subset of the destination's aspects, such as stencil only of a depth-stencil image, is
    // counted as stencil_only.
    const bool part = aspects != d->aspect;
    vk_gpuprof_mark(cb, "copy texture (deferred, %s%s) %ux%u", reason, part ? ", stencil only" : "", d->width,
                    d->height);
    VkImageCopy c{};
    c.srcSubresource = {aspects, 0, 0, 1};
    c.dstSubresource = {aspects, 0, 0, 1};
    // Copies level 0 at the full destination size; vk_alias_try required equal sizes.
    c.extent = {d->width, d->height, 1};
    vk_watch(d->image, "exec:1814 vkCmdCopyImage");
    q_vkCmdCopyImage(cb, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    if (part)
        g_alias.stencil_only++;
    else
        g_alias.copied_later++;
    if (vk_copy_trace_on())
        std::fprintf(stderr, "[ct] alias copy %p -> %p aspects %#x (%s)\n", (void *)a.src, (void *)a.dst, aspects,
                     reason);
}

/* The destination takes the source's image: its content is the copy, and
 * the source's old content is about to be overwritten anyway. */
void rename(const alias &a, const char *reason)
{
    vk_pass_finish(4152);
    g_exec.pass_restart = 1;
    vk_tex_backend *s = a.src->backend, *d = a.dst->backend;
    // The backends exchange image and memory. The destination now owns the source's image and
    // content; the source gets the destination's old image, which the coming write covers
    // completely.
    VkImage image = s->image;
    VmaAllocation mem = s->mem;
    s->image = d->image;
    s->mem = d->mem;
    d->image = image;
    d->mem = mem;
    // Views of both textures point at the old images, so they are forgotten.
    vk_views_forget(s);
    vk_views_forget(d);
    g_alias.renamed++;
    if (vk_copy_trace_on())
        std::fprintf(stderr, "[ct] alias rename %p -> %p (%s)\n", (void *)a.src, (void *)a.dst, reason);
}

bool single_depth_image(const vk_tex_backend *b)
{
    return b && b->image && b->levels == 1 && b->layers == 1 && b->samples <= 1 && (b->aspect & kDepthStencil) &&
           !(b->aspect & VK_IMAGE_ASPECT_COLOR_BIT);
}

}  // namespace

extern "C" {

int vk_alias_count(void) { return g_alias.count; }

void vk_alias_resolve(nvn_texture *t, uint32_t covered, const char *reason)
{
    if (!t || g_alias.count == 0) return;
    const int opt = vk_copy_opt();
    // Walking downward lets drop() shift entries without skipping any, and every entry is visited,
    // so all left afterwards are valid. A destination with depth and stencil and covered depth
    // gets only stencil copied; opt 2 copies every aspect.
    for (int i = g_alias.count - 1; i >= 0; i--) {
        const alias a = g_alias.entries[i];
        if (!valid(a)) {
            drop(i);
            continue;
        }
        if (a.dst != t) continue;
        late_copy(a, opt == 2 ? a.dst->backend->aspect : a.dst->backend->aspect & ~covered, reason);
        drop(i);
    }
    int chosen = -1;
    const vk_tex_backend *tb = t->backend;
    // When the write covers all of t's aspects, the first alias with t as source is kept for a
    // rename instead of a copy.
    if (tb && (covered & tb->aspect) == tb->aspect)
        for (int i = 0; i < g_alias.count && chosen < 0; i++)
            if (g_alias.entries[i].src == t) chosen = i;
    for (int i = g_alias.count - 1; i >= 0; i--) {
        if (i == chosen || g_alias.entries[i].src != t) continue;
        // Every other alias with t as source gets a full copy before t is overwritten.
        late_copy(g_alias.entries[i], g_alias.entries[i].dst->backend->aspect, reason);
        drop(i);
        // drop(i) shifted the entries above i down, the chosen one included.
        if (i < chosen) chosen--;
    }
    if (chosen >= 0) {
        rename(g_alias.entries[chosen], reason);
        drop(chosen);
    }
}

nvn_texture *vk_alias_follow(nvn_texture *t)
{
    for (int i = 0; i < g_alias.count; i++) {
        if (g_alias.entries[i].dst != t) continue;
        if (valid(g_alias.entries[i])) return g_alias.entries[i].src;
        // An invalid entry is dropped and the index stepped back to look at the entry that moved
        // into its place.
        drop(i--);
    }
    return t;
}

int vk_alias_try(nvn_texture *src, nvn_texture *dst)
{
    vk_tex_backend *db = dst->backend;
    if (!db) return 0;
    // The copy overwrites every aspect of dst, so dst's aliases are settled as a full write first.
    vk_alias_resolve(dst, db->aspect, "copy dst");
    // Following the source points the new alias at the texture that really holds the content, so
    // aliases never chain.
    src = vk_alias_follow(src);
    const vk_tex_backend *sb = src->backend;
    if (!single_depth_image(sb) || !single_depth_image(db) || sb->format != db->format ||
        sb->width != db->width || sb->height != db->height || sb->aspect != db->aspect ||
        g_alias.count >= kAliases || src == dst)
        return 0;
    // This is the only path that returns 1; any failed check leaves the copy to the caller.
    g_alias.entries[g_alias.count++] = {src, dst, sb->image, db->image};
    g_alias.made++;
    vk_view_gen++;  // units sampling the destination now see the source's image
    return 1;
}

void vk_alias_texture_destroyed(nvn_texture *texture)
{
    // With covered 0 no rename is chosen: each alias with the texture as source fills its
    // destination by a late copy first.
    if (g_alias.count) vk_alias_resolve(texture, 0, "freed");
}

// Forgets entries without making copies, and leaves the counters and vk_view_gen unchanged.
void vk_alias_reset(void) { g_alias.count = 0; }

void vk_alias_stats(void)
{
    std::fprintf(stderr, "[vk] copy alias: %llu made, %llu renamed, %llu stencil-only, %llu copied later (live %d)\n",
                 (unsigned long long)g_alias.made, (unsigned long long)g_alias.renamed,
                 (unsigned long long)g_alias.stencil_only, (unsigned long long)g_alias.copied_later, g_alias.count);
    g_alias.made = g_alias.renamed = g_alias.stencil_only = g_alias.copied_later = 0;
}

uint64_t vk_alias_made(void) { return g_alias.made; }

int vk_copy_opt(void)
{
    static const int opt = [] {
        const char *v = std::getenv("TOLVENAR_VK_COPY_OPT");
        // Read once. An unset or empty variable gives 1, and a non-numeric value gives 0 through
        // atoi.
        return v && *v ? std::atoi(v) : 1;
    }();
    return opt;
}

}  // extern "C"
