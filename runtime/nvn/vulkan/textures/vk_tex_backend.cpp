/* Backend records: the live-texture list, the address buckets through which
 * textures over the same guest memory share one image, scale classes, and
 * release through the deferred list. Executing thread only, except the
 * pending host frame (upload mutex) and the byte counters. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/game/present_hooks.h"
#include "runtime/game/texpatch.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" {
// Bytes held by live texture images, lowered by alloc_size in vk_tex_image_release. The counters
// are atomic because they are the state this file shares with other threads. g_tex_astc_bytes
// counts only the part that belongs to records with a nonzero astc_block_w.
std::atomic<uint64_t> g_tex_bytes{0};
std::atomic<uint64_t> g_tex_astc_bytes{0};
}

namespace {

// Textures that own a backend record, packed with no gaps. Each owner's record keeps live_index as
// its place here plus one, so the 0 left by calloc means the record is not listed. Sharers are
// never appended here; they reach the image through the owner's record.
nvn_texture **g_live;
uint32_t g_live_count, g_live_cap;
// Singly linked chains of owner records, indexed by vk_tex_bucket_of(address) and linked through
// bucket_next. try_share then only walks records whose address hashes to the same chain.
vk_tex_backend *g_buckets[VK_TEX_BUCKETS];
// Current render scale. vk_tex_backend_get compares it with each scaled record's stored scale on
// every lookup.
float g_render_x = 1.0f, g_render_y = 1.0f;
// Number of counted level changes. It stays 0 until the first change that vk_level_change_note
// counts.
uint32_t g_level_changes;
char g_level_name[64];
// Caps the share log at 20 lines per run.
uint32_t g_share_lines;

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

void live_append(nvn_texture *t)
{
    if (g_live_count == g_live_cap) {
        // The list doubles from 1024 entries: 1024, 2048, 4096 and so on. A failed realloc is
        // fatal, so g_live is never left pointing at a freed block.
        const uint32_t cap = g_live_cap ? g_live_cap * 2 : 1024;
        auto *p = static_cast<nvn_texture **>(std::realloc(g_live, cap * sizeof(nvn_texture *)));
        if (!p) vk_fatal("FATAL: live texture list allocation failed\n");
        g_live = p;
        g_live_cap = cap;
    }
    g_live[g_live_count++] = t;
    // Stored one-based, so the first texture appended gets live_index 1.
    t->backend->live_index = (int32_t)g_live_count;
}

// Moves the last live texture into place i (0-based).
void live_remove_at(uint32_t i)
{
    // The list must not be empty. With g_live_count at 0, last would wrap around.
    const uint32_t last = g_live_count - 1;
    if (i != last) {
        g_live[i] = g_live[last];
        (g_live[i])->backend->live_index = (int32_t)(i + 1);
    }
    g_live_count = last;
}

void bucket_unlink(vk_tex_backend *b)
{
    // Walks pointer-to-pointer, so unlinking the chain head and unlinking an inner node take the
    // same path. A record that is not in its chain is left as it is.
    for (vk_tex_backend **p = &g_buckets[b->bucket]; *p; p = &(*p)->bucket_next) {
        if (*p == b) {
            *p = b->bucket_next;
            b->bucket_next = nullptr;
            return;
        }
    }
}

uint32_t aspect_of(uint32_t nvn_format)
{
    // Only formats 49 through 54 get a depth or stencil aspect here; every other value counts as
    // colour.
    if (nvn_format == 49) return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (nvn_format == 53 || nvn_format == 54) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (nvn_format >= 50 && nvn_format <= 52) return VK_IMAGE_ASPECT_DEPTH_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Another texture's backend serves this one when both describe the same
// memory the same way. Depth formats may differ, but only while the image
// has every aspect this texture reads (a depth texture never gets views of
// a stencil-only image).
bool shares_with(const nvn_texture *t, const nvn_texture *o, const vk_tex_backend *b)
{
    // Address, size, level count, sample count and target must all match exactly. A format
    // difference is the only mismatch the checks below may still allow.
    if (o->address != t->address || o->width != t->width || o->height != t->height || o->depth != t->depth ||
        o->levels != t->levels || o->samples != t->samples || o->target != t->target)
        return false;
    // The sharers array holds VK_TEX_MAX_SHARERS entries, so a full record can take no more
    // sharers.
    if (b->sharer_count >= VK_TEX_MAX_SHARERS) return false;
    if (o->format == t->format) return true;
    // Two different formats share only when both are depth formats. The image's aspect must then
    // cover every aspect that aspect_of gives for this texture.
    if (!renderer_format_is_depth(o->format) || !renderer_format_is_depth(t->format)) return false;
    const uint32_t need = aspect_of(t->format);
    return (b->aspect & need) == need;
}

vk_tex_backend *try_share(nvn_texture *texture)
{
    nvn_texture *t = texture;
    // Address 0 never shares, and neither does anything while TAVO_NO_TEX_SHARE is set; the caller
    // then makes a record of its own.
    if (t->address == 0 || env_present("TAVO_NO_TEX_SHARE")) return nullptr;
    vk_tex_backend *best = nullptr;
    for (vk_tex_backend *b = g_buckets[vk_tex_bucket_of(t->address)]; b; b = b->bucket_next) {
        // Skips records that have lost their owner, and the texture's own record, so a texture
        // never registers as a sharer of itself.
        if (!b->owner || b->owner == texture) continue;
        if (!shares_with(t, b->owner, b)) continue;
        // Among several matches, the record with the lowest live_index wins. Because removal moves
        // entries around, that is the earliest current slot, not always the oldest record.
        if (!best || b->live_index < best->live_index) best = b;
    }
    if (!best) return nullptr;
    // Only the sharer list and the texture's backend pointer change. The record's image, scale and
    // bucket stay as the owner set them up.
    best->sharers[best->sharer_count++] = texture;
    t->backend = best;
    if (g_share_lines < 20) {
        g_share_lines++;
        std::fprintf(stderr, "[vk] texture %p shares the image of %p (addr %llx, %ux%u fmt %#x / %#x)\n",
                     (void *)texture, (void *)best->owner, (unsigned long long)t->address, t->width, t->height,
                     t->format, best->owner->format);
    }
    return best;
}

}  // namespace

// Example: 1920x1080 gives r = 1.778, which is WIDE. 256x720 gives r = 0.356, which is NARROW.
// 1024x1024 gives r = 1.0, which is NONE. Both bounds are exclusive.
uint8_t vk_scale_class_for(uint32_t target, uint32_t samples, uint32_t flags, uint32_t width, uint32_t height)
{
    // Only single-sampled 2D targets that may be scaled, and not tiny ones.
    if (target != 1 || samples > 1 || !(flags & NVN_TEXTURE_FLAG_SCALABLE) || width < 32 || height < 16)
        return VK_SCALE_NONE;
    const double r = (double)width / (double)height;
    if (r > 1.74 && r < 1.81) return VK_SCALE_WIDE;
    if (r > 0.345 && r < 0.36) return VK_SCALE_NARROW;
    return VK_SCALE_NONE;
}

// A WIDE record takes both render factors as they are. A NARROW record takes one uniform factor,
// so its aspect ratio is kept. Any other class is unscaled.
void vk_scale_for_class(uint8_t scale_class, float rx, float ry, float *x, float *y)
{
    if (scale_class == VK_SCALE_WIDE) {
        *x = rx;
        *y = ry;
    } else if (scale_class == VK_SCALE_NARROW) {
        // The smaller of the pair; x when y is not smaller, y when x is NaN.
        const float m = (ry < rx || std::isnan(rx)) ? ry : rx;
        *x = *y = m;
    } else {
        *x = *y = 1.0f;
    }
}

extern "C" uint32_t vk_tex_live_count(void) { return g_live_count; }
nvn_texture *vk_tex_live_at(uint32_t i) { return i < g_live_count ? g_live[i] : nullptr; }
vk_tex_backend *vk_tex_bucket_head(uint32_t bucket) { return g_buckets[bucket & (VK_TEX_BUCKETS - 1)]; }

// Returns the texture's record, making one on first use. For a scaled record it first checks that
// the image still matches the current render scale, and rebuilds the image in place when it does
// not. Lookup order: existing record, then a share, then a fresh record.
vk_tex_backend *vk_tex_backend_get(nvn_texture *texture)
{
    nvn_texture *t = texture;
    if (vk_tex_backend *b = t->backend) {
        if (b->scale_class == VK_SCALE_NONE) return b;
        float x, y;
        vk_scale_for_class(b->scale_class, g_render_x, g_render_y, &x, &y);
        // Exact float comparison works because both values come from vk_scale_for_class with the
        // same inputs. Any change to renderer_set_scale triggers the rebuild.
        if (x == b->scale_x && y == b->scale_y) return b;
        vk_tex_image_release(b);
        // The image is rebuilt from the owner's description, so a sharer's lookup still yields the
        // owner's image. The record keeps its address, so no caller's pointer goes stale.
        vk_tex_image_create(b->owner ? b->owner : texture, b);
        return b;
    }
    if (vk_tex_backend *b = try_share(texture)) return b;

    vk_collect_dead();
    // calloc leaves live_index, sharer_count, level_changes_seen, presented and gpu_owned at 0,
    // which the functions below read as "not yet".
    auto *b = static_cast<vk_tex_backend *>(std::calloc(1, sizeof(vk_tex_backend)));
    if (!b) vk_fatal("FATAL: texture backend allocation failed\n");
    // TOLVENAR_NO_SCALE turns off scaling for records created after it is set. Existing records
    // keep their class.
    b->scale_class = env_present("TOLVENAR_NO_SCALE")
                         ? (uint8_t)VK_SCALE_NONE
                         : vk_scale_class_for(t->target, t->samples, t->flags, t->width, t->height);
    b->owner = texture;
    vk_tex_image_create(texture, b);
    t->backend = b;
    // The record is linked into the live list and its bucket only after its image exists. From
    // then on try_share can find it.
    live_append(texture);
    b->bucket = (int32_t)vk_tex_bucket_of(t->address);
    // Pushed at the chain head, so newer records are met first during the walk. try_share still
    // picks by live_index, not by chain order.
    b->bucket_next = g_buckets[b->bucket];
    g_buckets[b->bucket] = b;
    return b;
}

void vk_tex_image_release(vk_tex_backend *b)
{
    // Views are dropped before the image goes, because they refer to it.
    vk_views_forget(b);
    if (b->image) {
        g_tex_bytes -= b->alloc_size;
        if (b->astc_block_w) g_tex_astc_bytes -= b->alloc_size;
        // Image and memory go to the deferred list instead of being destroyed at once, since
        // commands already recorded may still use them.
        vk_defer_image(b->image, b->mem);
    }
    // Clearing the handles and the size makes a second release a no-op for the byte counters.
    b->image = VK_NULL_HANDLE;
    b->mem = VK_NULL_HANDLE;
    b->alloc_size = 0;
}

// Records a barrier that moves every mip level and layer of the given aspect from UNDEFINED to
// GENERAL. Uploads later copy into the image in GENERAL layout.
extern "C" void vk_image_init_layout(VkCommandBuffer cb, VkImage image, uint32_t aspect)
{
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // With no source stage and an UNDEFINED old layout, the barrier waits on nothing and the
    // earlier contents are discarded.
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    ib.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    q_vkCmdPipelineBarrier2(cb, &di);
}

// Records pick up a new scale lazily, the next time vk_tex_backend_get sees them.
extern "C" void renderer_set_scale(float x, float y)
{
    g_render_x = x;
    g_render_y = y;
}

extern "C" void renderer_get_scale(float *x, float *y)
{
    *x = g_render_x;
    *y = g_render_y;
}

extern "C" void renderer_texture_scale(nvn_texture *texture, float *x, float *y)
{
    const vk_tex_backend *b = texture ? texture->backend : nullptr;
    // A texture with no record, or with an unscaled one, reports 1.0 on both axes.
    if (b && b->scale_class != VK_SCALE_NONE) {
        *x = b->scale_x;
        *y = b->scale_y;
    } else {
        *x = *y = 1.0f;
    }
}

extern "C" uint8_t renderer_texture_first_write(nvn_texture *texture)
{
    vk_tex_backend *b = texture ? texture->backend : nullptr;
    // Reports only textures that have been presented and whose record holds unequal x and y scale
    // factors.
    if (!b || !b->presented || b->scale_x == b->scale_y) return 0;
    // mark names the frame now being built. Example: with present count 41, the first call stores
    // 42 and returns 1, and later calls in that frame return 0 until the count moves on.
    const uint64_t mark = renderer_present_count() + 1;
    if (b->first_write_frame == mark) return 0;
    b->first_write_frame = mark;
    return 1;
}

extern "C" uint8_t renderer_texture_frame_fresh(nvn_texture *texture)
{
    vk_tex_backend *b = texture ? texture->backend : nullptr;
    // Once per frame for WIDE records, using the same marking scheme as
    // renderer_texture_first_write. TOLVENAR_NO_FRAME_CLEAR makes it always return 0.
    if (!b || env_present("TOLVENAR_NO_FRAME_CLEAR") || b->scale_class != VK_SCALE_WIDE) return 0;
    const uint64_t mark = renderer_present_count() + 1;
    if (b->frame_fresh_frame == mark) return 0;
    b->frame_fresh_frame = mark;
    return 1;
}

extern "C" uint8_t renderer_texture_level_fresh(nvn_texture *texture)
{
    vk_tex_backend *b = texture ? texture->backend : nullptr;
    // Returns 0 while the record has already seen the current change count, and always while
    // TOLVENAR_KEEP_TARGETS is set.
    if (!b || env_present("TOLVENAR_KEEP_TARGETS") || b->level_changes_seen == g_level_changes) return 0;
    const uint32_t old = b->level_changes_seen;
    b->level_changes_seen = g_level_changes;
    // The record stores the new count either way. It reports only when it had seen an earlier
    // nonzero count. Example: seen 1 and count 2 reports for a WIDE record, while seen 0 and count
    // 1 only records the 1.
    return old != 0 && b->scale_class == VK_SCALE_WIDE;
}

extern "C" void renderer_texture_mark_presented(nvn_texture *texture)
{
    // Nothing in this file clears the flag; once set, it holds for the life of the record.
    if (vk_tex_backend *b = texture ? texture->backend : nullptr) b->presented = 1;
}

extern "C" uint8_t renderer_texture_presented(nvn_texture *texture)
{
    const vk_tex_backend *b = texture ? texture->backend : nullptr;
    return b ? b->presented : 0;
}

// Both calls go through vk_tex_backend_get, so they can create, share or rescale the record as a
// side effect.
extern "C" void renderer_mark_gpu_owned(nvn_texture *texture) { vk_tex_backend_get(texture)->gpu_owned = 1; }
extern "C" uint8_t renderer_is_gpu_owned(nvn_texture *texture) { return vk_tex_backend_get(texture)->gpu_owned; }

/* The level whose start clears the kept wide targets: the first 12
 * characters of its name. The game hook of this system names no level, so
 * in a run only TOLVENAR_CLEAR_ALL_LEVELS (with a hook that names levels)
 * reaches a change. */
const char vk_level_clear_prefix[VK_LEVEL_PREFIX_LEN + 1] = "demo_level01";

// Counts a change only when the name differs from the last one noted. It then also needs the clear
// prefix, or TOLVENAR_CLEAR_ALL_LEVELS. A null name counts as the empty string.
void vk_level_change_note(const char *name)
{
    if (!name) name = "";
    // Compares at most 63 characters, which is what g_level_name can hold; names that differ only
    // after that count as the same.
    if (std::strncmp(name, g_level_name, sizeof g_level_name - 1) == 0) return;
    std::snprintf(g_level_name, sizeof g_level_name, "%s", name);
    if (std::strncmp(name, vk_level_clear_prefix, VK_LEVEL_PREFIX_LEN) == 0 || env_present("TOLVENAR_CLEAR_ALL_LEVELS"))
        g_level_changes++;
}

uint32_t vk_level_change_count(void) { return g_level_changes; }

extern "C" void vk_level_change_check(void) { vk_level_change_note(game_level_name()); }

extern "C" void backend_pool_written(uint64_t address, uint64_t size)
{
    (void)address;
    (void)size;
}

// Removes the texture from its record. It returns the record only when the caller must free it,
// meaning the texture owned the record and nothing shares it. Otherwise it returns nullptr and the
// record lives on.
extern "C" vk_tex_backend *vk_tex_backend_detach(nvn_texture *texture)
{
    nvn_texture *t = texture;
    vk_tex_backend *b = t->backend;
    if (!b) return nullptr;
    if (b->owner != texture) {
        for (uint32_t i = 0; i < b->sharer_count; i++) {
            if (b->sharers[i] == texture) {
                // Swap-removal: the last sharer fills the gap, so the order of sharers is not
                // kept.
                b->sharers[i] = b->sharers[--b->sharer_count];
                break;
            }
        }
        t->backend = nullptr;
        return nullptr;
    }
    if (b->sharer_count > 0) {
        // The last sharer becomes the owner and takes the owner's place.
        nvn_texture *heir = b->sharers[--b->sharer_count];
        b->owner = heir;
        // The heir takes the owner's live slot, so live_index stays right. The bucket link stays
        // right too, because shares_with required the heir to have the same address.
        g_live[b->live_index - 1] = heir;
        t->backend = nullptr;
        return nullptr;
    }
    return b;
}

extern "C" void vk_tex_backend_free(nvn_texture *texture, vk_tex_backend *b)
{
    nvn_texture *t = texture;
    // Unlinks the record from its bucket and the live list before it is freed, so neither
    // try_share nor the live list can reach freed memory. Takes a record that
    // vk_tex_backend_detach returned.
    bucket_unlink(b);
    live_remove_at((uint32_t)(b->live_index - 1));
    vk_tex_image_release(b);
    {
        // host_pixels is the pending host frame, which the upload path uses under this mutex.
        // Freeing it under the lock keeps a concurrent reader from seeing it half-gone.
        std::lock_guard<std::mutex> lock(vk_upload_mutex());
        std::free(b->host_pixels);
        b->host_pixels = nullptr;
    }
    std::free(b);
    t->backend = nullptr;
}

extern "C" nvn_texture *vk_tex_live_last(void)
{
    // Returns nullptr on an empty list. Otherwise it returns the last live texture, with every
    // sharer cut loose.
    if (g_live_count == 0) return nullptr;
    nvn_texture *t = g_live[g_live_count - 1];
    vk_tex_backend *b = t->backend;
    // Sharers let go first so that the owner's release frees the record.
    while (b->sharer_count > 0) (b->sharers[--b->sharer_count])->backend = nullptr;
    return t;
}
