/* Image views: the cache keyed by record and view description, the
 * translation of an NVN texture view into the view a shader expects (with the
 * mismatches between image and shader reconciled), dummy images, and the 2D
 * copy of a 3D texture's first slice. Executing thread only. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" {
// Creates and caches the Vulkan image views that shaders bind, and turns an NVN texture with its
// optional view into the view type, range, aspect and swizzle a shader slot asks for.
// vk_image_view clamps the ranges and packs the description into two words. It keys them by record
// address into an open-addressed table of 16384 slots, probing 16 of them. vk_view reads the
// texture through vk_tex and handles single-level 2D write views, depth or stencil aspects and
// swizzles. It reconciles the image's own view type with the wanted one, falling back to a dummy
// view when they cannot be reconciled. Dummy images are made on first use per kind, and slice_of
// keeps up to 16 2D copies of a volume's first slice, refreshed at most once a frame. vk_view_gen
// grows whenever cached views are dropped.
uint64_t vk_view_gen;
// Set to 1 when vk_view meets a type pairing it cannot serve. Nothing in this code clears it.
uint8_t vk_view_mismatch;
}

namespace {

// The size is a power of two, so `& (CACHE_SIZE - 1)` wraps slot indices.
constexpr uint32_t CACHE_SIZE = 16384;
constexpr uint32_t PROBE = 16;

// `key` is the record address and `a` and `b` are the packed description. A null `view` marks an
// empty slot.
struct view_entry {
    uint64_t key, a, b;
    VkImageView view;
};
view_entry g_views[CACHE_SIZE];

struct format_pair {
    uint32_t view, image;
};
// Each distinct pair of view and image format is logged once, up to 256 pairs.
format_pair g_pairs[256];
uint32_t g_pair_count;
int g_lean_lines, g_fail_lines, g_mismatch_lines;

constexpr uint32_t IDENTITY[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                  VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

bool in_list(const vk_tex_backend *r, uint32_t format)
{
    for (uint32_t i = 0; i < r->view_format_count; i++)
        if (r->view_formats[i] == format) return true;
    return false;
}

void pair_line(uint32_t view, uint32_t image)
{
    for (uint32_t i = 0; i < g_pair_count; i++)
        if (g_pairs[i].view == view && g_pairs[i].image == image) return;
    if (g_pair_count >= 256) return;
    g_pairs[g_pair_count++] = {view, image};
    std::fprintf(stderr, "[vk] view format %d of an image in format %d\n", (int)view, (int)image);
}

}  // namespace

extern "C" VkImageView vk_image_view(vk_tex_backend *r, uint32_t type, uint32_t format, uint32_t base_level,
                                     uint32_t level_count, uint32_t base_layer, uint32_t layer_count,
                                     const uint32_t swizzle[4], uint32_t aspect)
{
    if (!r || !r->image) return VK_NULL_HANDLE;
    // Ranges past the image are clamped rather than refused.
    if (base_level >= r->levels) base_level = r->levels - 1;
    if (level_count == 0 || level_count > r->levels - base_level) level_count = r->levels - base_level;
    // A 3D image has one array layer.
    const uint32_t layers = r->image_type == VK_IMAGE_TYPE_3D ? 1 : r->layers;
    // For a 2D view of a 3D image the layer values are left as given, because they name a depth
    // slice that vk_view has already clamped.
    if (type != VK_IMAGE_VIEW_TYPE_2D || r->image_type != VK_IMAGE_TYPE_3D) {
        if (base_layer >= layers) base_layer = layers - 1;
        if (layer_count == 0 || layer_count > layers - base_layer) layer_count = layers - base_layer;
    }
    const uint64_t key = (uint64_t)(uintptr_t)r;
    // Bits 0-7 hold the type, 8-39 the format, 40-47 the base level, 48-55 the level count and
    // 56-63 the aspect.
    const uint64_t a = (uint64_t)type | (uint64_t)format << 8 | (uint64_t)base_level << 40 |
                       (uint64_t)level_count << 48 | (uint64_t)aspect << 56;
    // Bits 0-15 hold the base layer and 16-31 the layer count, with the low 8 bits of each swizzle
    // in the top four bytes.
    const uint64_t b = (uint64_t)base_layer | (uint64_t)layer_count << 16 | (uint64_t)(swizzle[0] & 0xff) << 32 |
                       (uint64_t)(swizzle[1] & 0xff) << 40 | (uint64_t)(swizzle[2] & 0xff) << 48 |
                       (uint64_t)(swizzle[3] & 0xff) << 56;
    const uint64_t h = key * 0x9E3779B97F4A7C15ull ^ a * 0xC2B2AE3D27D4EB4Full ^ b * 0x165667B19E3779F9ull;
    const uint32_t slot = (uint32_t)((h >> 32) ^ h) & (CACHE_SIZE - 1);
    uint32_t at = (slot + PROBE) & (CACHE_SIZE - 1);
    for (uint32_t i = 0; i < PROBE; i++) {
        const view_entry &e = g_views[(slot + i) & (CACHE_SIZE - 1)];
        if (e.key == key && e.a == a && e.b == b) return e.view;
        // The first empty slot ends the search and becomes the place for a new view.
        if (!e.view) {
            at = (slot + i) & (CACHE_SIZE - 1);
            break;
        }
    }

    prof_views_created++;
    // When the record lists view formats, an unlisted format is replaced by the image's own
    // format. Without a list, a differing format is only logged.
    if (r->view_format_count > 0) {
        if (format != r->format && !in_list(r, format)) {
            if (g_lean_lines < 20) {
                g_lean_lines++;
                std::fprintf(stderr,
                             "[vk] lean formats: view format %d of an image in format %d not listed - own format "
                             "used\n",
                             (int)format, (int)r->format);
            }
            format = r->format;
        }
    } else if (format != r->format) {
        pair_line(format, r->format);
    }
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = r->image;
    vi.viewType = (VkImageViewType)type;
    vi.format = (VkFormat)format;
    vi.components = {(VkComponentSwizzle)swizzle[0], (VkComponentSwizzle)swizzle[1], (VkComponentSwizzle)swizzle[2],
                     (VkComponentSwizzle)swizzle[3]};
    vi.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
    VkImageView view = VK_NULL_HANDLE;
    // On failure nothing is cached, so the same request tries creation again on the next call.
    if (vkCreateImageView(g_vk.dev, &vi, nullptr, &view) != VK_SUCCESS) {
        if (g_fail_lines < 20) {
            g_fail_lines++;
            std::fprintf(stderr, "[vk] view failed: type %d fmt %d (image fmt %d) levels %u+%u layers %u+%u\n",
                         (int)type, (int)format, (int)r->format, base_level, level_count, base_layer, layer_count);
        }
        return VK_NULL_HANDLE;
    }
    view_entry &e = g_views[at];
    // A view already in the chosen slot is handed to vk_defer_view, and vk_view_gen is bumped.
    if (e.view) {
        vk_defer_view(e.view);
        vk_view_gen++;
    }
    e = {key, a, b, view};
    return view;
}

// Drops every cached view of the record. Call it before the record's image is released or
// replaced, as slice_of does.
extern "C" void vk_views_forget(vk_tex_backend *r)
{
    vk_view_gen++;
    const uint64_t key = (uint64_t)(uintptr_t)r;
    for (view_entry &e : g_views) {
        if (e.key != key) continue;
        if (e.view) vk_defer_view(e.view);
        e = {};
    }
}

/* ---- dummy images ---- */

namespace {

// There is one record per kind 0-9. kind_view_type maps kinds 0-6, and any other kind gets 2D.
vk_tex_backend g_dummy[10];
vk_tex_backend g_dummy_storage;

VkImageViewType kind_view_type(uint32_t kind)
{
    static const VkImageViewType k[] = {VK_IMAGE_VIEW_TYPE_1D,       VK_IMAGE_VIEW_TYPE_2D,
                                        VK_IMAGE_VIEW_TYPE_3D,       VK_IMAGE_VIEW_TYPE_CUBE,
                                        VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY,
                                        VK_IMAGE_VIEW_TYPE_1D_ARRAY};
    return kind < 7 ? k[kind] : VK_IMAGE_VIEW_TYPE_2D;
}

// The colour is read once. Unset or unparsable values give all zeros, and only a value that was
// set successfully is logged.
VkClearColorValue dummy_colour(void)
{
    static const VkClearColorValue c = [] {
        VkClearColorValue v{};
        const char *e = std::getenv("TAVO_DUMMY_COLOR");
        if (!e) return v;
        float f[4] = {0, 0, 0, 0};
        bool set = true;
        if (std::strcmp(e, "white") == 0) {
            f[0] = f[1] = f[2] = f[3] = 1.0f;
        } else if (std::strcmp(e, "mid") == 0) {
            f[0] = f[1] = f[2] = 0.5f;
            f[3] = 1.0f;
        } else if (std::strcmp(e, "opaque") == 0) {
            f[3] = 1.0f;
        } else if (std::sscanf(e, "%f,%f,%f,%f", &f[0], &f[1], &f[2], &f[3]) != 4) {
            set = false;
            f[0] = f[1] = f[2] = f[3] = 0.0f;
        }
        if (set) {
            std::fprintf(stderr, "[vk] TAVO_DUMMY_COLOR: substitute texture %.2f,%.2f,%.2f,%.2f%c", f[0], f[1], f[2],
                         f[3], '\n');
        }
        std::memcpy(v.float32, f, sizeof f);
        return v;
    }();
    return c;
}

void make_dummy(vk_tex_backend *b, uint32_t kind)
{
    const VkImageViewType vt = kind_view_type(kind);
    const bool cube = vt == VK_IMAGE_VIEW_TYPE_CUBE || vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ci.imageType = vt == VK_IMAGE_VIEW_TYPE_3D                                            ? VK_IMAGE_TYPE_3D
                   : (vt == VK_IMAGE_VIEW_TYPE_1D || vt == VK_IMAGE_VIEW_TYPE_1D_ARRAY) ? VK_IMAGE_TYPE_1D
                                                                                        : VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {1, 1, 1};
    ci.mipLevels = 1;
    // A cube-compatible image needs six layers.
    ci.arrayLayers = cube ? 6 : 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL));
    b->format = ci.format;
    b->image_type = ci.imageType;
    b->width = b->height = b->depth = b->levels = b->samples = 1;
    b->layers = ci.arrayLayers;
    b->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    b->view_type = vt;
    VkCommandBuffer cb = vk_upload_cmd();
    // The layout is set up first, because the clear and later use assume GENERAL. The barrier
    // orders the clear before reads.
    vk_image_init_layout(cb, b->image, b->aspect);
    const VkClearColorValue c = dummy_colour();
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, ci.arrayLayers};
    vk_watch(b->image, "dummy clear");
    q_vkCmdClearColorImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    vk_full_barrier(cb);
}

}  // namespace

extern "C" VkImageView vk_dummy_view(uint32_t kind)
{
    // Out-of-range kinds use kind 1, which is 2D.
    if (kind > 9) kind = 1;
    vk_tex_backend *b = &g_dummy[kind];
    if (!b->image) make_dummy(b, kind);
    return vk_image_view(b, b->view_type, b->format, 0, 1, 0, b->layers, IDENTITY, VK_IMAGE_ASPECT_COLOR_BIT);
}

// The storage dummy only gets its layout set and is never cleared.
extern "C" VkImageView vk_dummy_storage_view(void)
{
    vk_tex_backend &dummy = g_dummy_storage;
    if (!dummy.image) {
        VkImageCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = VK_FORMAT_R32G32B32A32_UINT;
        ci.extent = {1, 1, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &dummy.image, &dummy.mem, NULL));
        dummy.format = ci.format;
        dummy.image_type = VK_IMAGE_TYPE_2D;
        dummy.width = dummy.height = dummy.depth = dummy.layers = dummy.levels = dummy.samples = 1;
        dummy.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        dummy.view_type = VK_IMAGE_VIEW_TYPE_2D;
        vk_image_init_layout(vk_upload_cmd(), dummy.image, dummy.aspect);
    }
    return vk_image_view(&dummy, VK_IMAGE_VIEW_TYPE_2D, dummy.format, 0, 1, 0, 1, IDENTITY,
                         VK_IMAGE_ASPECT_COLOR_BIT);
}

/* ---- slice images ---- */

namespace {

// copied_frame stores frame + 1, so 0 means not copied yet.
struct slice_place {
    vk_tex_backend *source;
    vk_tex_backend image;
    uint64_t copied_frame; /* frame + 1 of the last copy */
};
slice_place g_slices[16];
uint32_t g_slice_next;

// Finds the place for `src`. A new source takes places round-robin over 16, evicting the oldest. A
// place whose image no longer matches the source in format, size or levels gets a new image.
vk_tex_backend *slice_of(vk_tex_backend *src)
{
    slice_place *p = nullptr;
    for (slice_place &s : g_slices)
        if (s.source == src) p = &s;
    if (!p) {
        p = &g_slices[g_slice_next++ % 16];
        p->source = src;
        p->copied_frame = 0;
    }
    vk_tex_backend &im = p->image;
    if (!im.image || im.format != src->format || im.width != src->width || im.height != src->height ||
        im.levels != src->levels) {
        // Views of the old image are forgotten before the image itself is deferred.
        vk_views_forget(&im);
        if (im.image) vk_defer_image(im.image, im.mem);
        VkImageCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = (VkFormat)src->format;
        ci.extent = {src->width, src->height, 1};
        ci.mipLevels = src->levels ? src->levels : 1;
        ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &im.image, &im.mem, NULL));
        im.format = src->format;
        im.image_type = VK_IMAGE_TYPE_2D;
        im.width = src->width;
        im.height = src->height;
        im.depth = im.layers = im.samples = 1;
        im.levels = ci.mipLevels;
        im.aspect = src->aspect;
        im.view_type = VK_IMAGE_VIEW_TYPE_2D;
        vk_image_init_layout(vk_upload_cmd(), im.image, im.aspect);
        p->copied_frame = 0;
    }
    const uint64_t frame = vk_frame_counter() + 1;
    // The copy happens at most once per frame, so writes to the volume made later in the same
    // frame show up on the next frame.
    if (p->copied_frame != frame) {
        p->copied_frame = frame;
        VkCommandBuffer cb = vk_upload_cmd();
        vk_full_barrier(cb);
        VkImageCopy regions[16];
        // At most 16 levels are copied, which is the size of `regions`.
        const uint32_t n = im.levels < 16 ? im.levels : 16;
        for (uint32_t l = 0; l < n; l++) {
            VkImageCopy &c = regions[l];
            c = {};
            c.srcSubresource = {src->aspect, l, 0, 1};
            c.dstSubresource = {im.aspect, l, 0, 1};
            // Each level halves its size, with a floor of 1. For example, a width of 100 at level
            // 3 gives 12.
            c.extent = {src->width >> l ? src->width >> l : 1, src->height >> l ? src->height >> l : 1, 1};
        }
        q_vkCmdCopyImage(cb, src->image, VK_IMAGE_LAYOUT_GENERAL, im.image, VK_IMAGE_LAYOUT_GENERAL, n, regions);
        vk_full_barrier(cb);
    }
    return &im;
}

// Component swizzle of a sampled view from the NVN codes.
void swizzle_of(const uint8_t codes[4], bool alpha_one, uint32_t out[4])
{
    // Codes 0-5 select zero, one, R, G, B or A. Any other code keeps the component's own channel.
    static const VkComponentSwizzle map[6] = {VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE,
                                              VK_COMPONENT_SWIZZLE_R,    VK_COMPONENT_SWIZZLE_G,
                                              VK_COMPONENT_SWIZZLE_B,    VK_COMPONENT_SWIZZLE_A};
    static const VkComponentSwizzle own[4] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                                              VK_COMPONENT_SWIZZLE_A};
    // All four codes zero means identity, with alpha forced to one if the format has no alpha.
    if (codes[0] == 0 && codes[1] == 0 && codes[2] == 0 && codes[3] == 0) {
        for (int i = 0; i < 4; i++) out[i] = VK_COMPONENT_SWIZZLE_IDENTITY;
        if (alpha_one) out[3] = VK_COMPONENT_SWIZZLE_ONE;
        return;
    }
    for (int i = 0; i < 4; i++) {
        VkComponentSwizzle s = codes[i] < 6 ? map[codes[i]] : own[i];
        // For formats whose alpha reads as one, every read of A becomes ONE. For example, codes
        // {4,3,2,5} give B, G, R, ONE.
        if (alpha_one && (s == VK_COMPONENT_SWIZZLE_A || (i == 3 && codes[i] >= 6))) s = VK_COMPONENT_SWIZZLE_ONE;
        out[i] = s;
    }
}

}  // namespace

extern "C" VkImageView vk_view(nvn_texture *texture, const nvn_texture_view *view_in, uint8_t use_view, uint8_t write,
                               uint32_t kind)
{
    // A write marks the record GPU-owned through vk_tex, so guest uploads stop overwriting it.
    vk_tex_backend *b = vk_tex(texture, write);
    if (!b || !b->image) return VK_NULL_HANDLE;
    const nvn_texture *t = texture;
    const nvn_texture_view *v = use_view ? view_in : nullptr;
    uint32_t format = b->format;
    uint32_t nvn_format = t->format;
    const bool depthy = (b->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) != 0;
    uint32_t base_level = 0, levels = b->levels, base_layer = 0, layers = b->layers;
    if (v) {
        // The view format is honoured only for colour images whose format equals the map of the
        // texture format, which excludes host-decoded ASTC.
        if ((v->set_mask & 4) && !depthy && b->format == (uint32_t)vk_format(t->format)) {
            format = (uint32_t)vk_format(v->format);
            nvn_format = v->format;
        }
        if (v->set_mask & 1) {
            base_level = v->base_level;
            levels = v->level_count;
        }
        if (v->set_mask & 2) {
            base_layer = v->base_layer;
            layers = v->layer_count;
        }
    }
    if (base_level >= b->levels) base_level = b->levels - 1;
    if (levels == 0 || levels > b->levels - base_level) levels = b->levels - base_level;
    if (base_layer >= b->layers) base_layer = b->layers - 1;
    if (layers == 0 || layers > b->layers - base_layer) layers = b->layers - base_layer;

    if (write) {
        if (b->image_type == VK_IMAGE_TYPE_3D) {
            // A 2D view of a volume needs the image made 2D-array compatible.
            if (!b->array2d) return VK_NULL_HANDLE;
            // The slice is clamped to the depth at this level. For example, depth 32 at level 2
            // gives 8, so slice 10 becomes 7.
            const uint32_t d = b->depth >> base_level ? b->depth >> base_level : 1;
            uint32_t slice = (v && (v->set_mask & 2)) ? v->base_layer : 0;
            if (slice > d - 1) slice = d - 1;
            return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, format, base_level, 1, slice, 1, IDENTITY, b->aspect);
        }
        return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, format, base_level, 1, base_layer, 1, IDENTITY, b->aspect);
    }

    // Depth is preferred. A combined depth-stencil image samples stencil only when the mode is 1.
    uint32_t aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? (uint32_t)VK_IMAGE_ASPECT_DEPTH_BIT : b->aspect;
    if ((b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) {
        const uint32_t mode = (v && (v->set_mask & 16)) ? v->depth_stencil_mode : t->depth_stencil_mode;
        aspect = mode == 1 ? VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
    }
    uint32_t swz[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    if (!depthy && b->samples <= 1)
        swizzle_of((v && (v->set_mask & 8)) ? v->swizzle : t->swizzle, vk_format_alpha_one(nvn_format) != 0, swz);

    // Multisampled images are never sampled directly and get the dummy view instead.
    if (b->samples > 1) return vk_dummy_view(kind);
    const uint32_t want = kind_view_type(kind);
    const uint32_t have = b->view_type;
    vk_tex_backend *rec = b;
    uint32_t type = want;
    if (want == have) {
        if (want == VK_IMAGE_VIEW_TYPE_CUBE) {
            // A cube needs six layers from the base. For example, with 8 layers and base 4 only
            // four remain, so the base resets to 0.
            if (b->layers - base_layer < 6) base_layer = 0;
            layers = 6;
        } else if (want == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
            // Rounds down to whole cubes: 14 layers give 12. If no whole cube remains, the image's
            // full count is used from layer 0.
            layers = layers / 6 * 6;
            if (layers == 0) {
                base_layer = 0;
                layers = b->layers / 6 * 6;
            }
        }
    } else if (want == VK_IMAGE_VIEW_TYPE_2D && have == VK_IMAGE_VIEW_TYPE_3D && !std::getenv("TAVO_NO_SLICE0")) {
        rec = slice_of(b);
        base_layer = 0;
        layers = 1;
    } else if (want == VK_IMAGE_VIEW_TYPE_2D &&
               (have == VK_IMAGE_VIEW_TYPE_CUBE || have == VK_IMAGE_VIEW_TYPE_2D_ARRAY)) {
        // A cube or array sampled as 2D uses the single layer at base_layer.
        layers = 1;
    } else if (want == VK_IMAGE_VIEW_TYPE_CUBE && have == VK_IMAGE_VIEW_TYPE_2D_ARRAY && b->layers >= 6 &&
               b->width == b->height) {
        if (b->layers - base_layer < 6) base_layer = 0;
        layers = 6;
    } else if (want == VK_IMAGE_VIEW_TYPE_1D_ARRAY && have == VK_IMAGE_VIEW_TYPE_1D) {
        // as asked
    } else if (want == VK_IMAGE_VIEW_TYPE_2D_ARRAY &&
               (have == VK_IMAGE_VIEW_TYPE_2D || have == VK_IMAGE_VIEW_TYPE_CUBE)) {
        // as asked
    } else {
        vk_view_mismatch = 1;
        if (g_mismatch_lines < 30) {
            g_mismatch_lines++;
            std::fprintf(stderr, "[tex] type mismatch: want %d have %d (%ux%ux%u target %u fmt %#x layers %u)\n",
                         (int)want, (int)have, b->width, b->height, b->depth, t->target, t->format, b->layers);
        }
        return vk_dummy_view(kind);
    }
    return vk_image_view(rec, type, format, base_level, levels, base_layer, layers, swz, aspect);
}

extern "C" VkImageView vk_storage_view(nvn_texture *texture)
{
    // vk_view runs first so that the record exists and any host frame or guest upload has landed.
    // Because write is 0, the record is not marked GPU-owned.
    vk_view(texture, nullptr, 0, 0, 1);
    vk_tex_backend *b = texture->backend;
    if (!b || !b->image) return VK_NULL_HANDLE;
    const VkFormat s = vk_storage_format((VkFormat)b->format);
    // Only 2D images with a storage-capable format get a storage view.
    if (s == VK_FORMAT_UNDEFINED || b->view_type != VK_IMAGE_VIEW_TYPE_2D) return VK_NULL_HANDLE;
    return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, s, 0, 1, 0, 1, IDENTITY, VK_IMAGE_ASPECT_COLOR_BIT);
}
