/* Creation of a backend's image: shape from the NVN target, format with its
 * fallbacks (host ASTC decoding, plain RGBA8), usage, lean view-format lists,
 * the first-use barrier and clears; and the re-creation with storage usage
 * that keeps the contents. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Identifies a texture by guest address, format, width and height, so that a texture later created
// with the same description can be matched even when it is a different object.
struct storage_entry {
    uint64_t address;
    uint32_t format, width, height;
};
// At most 64 descriptions are kept; adds past that are dropped without a line.
storage_entry g_storage[64];
uint32_t g_storage_count;

// Linear search that needs all four fields to match: the same address with another size or format
// is not listed.
bool storage_listed(const nvn_texture *t)
{
    for (uint32_t i = 0; i < g_storage_count; i++) {
        const storage_entry &e = g_storage[i];
        if (e.address == t->address && e.format == t->format && e.width == t->width && e.height == t->height)
            return true;
    }
    return false;
}

// Adds only new descriptions, so repeated calls for one texture take one slot.
void storage_list_add(const nvn_texture *t)
{
    if (storage_listed(t) || g_storage_count >= 64) return;
    g_storage[g_storage_count++] = {t->address, t->format, t->width, t->height};
}

// Decided on the first call and printed once. TAVO_LEAN_FORMATS set to a non-zero number turns it
// on, while "0" or non-numeric text turns it off because atoi gives 0. When it is unset, it is on
// for every device vendor ID except 0x10DE.
bool lean_formats(void)
{
    static const bool on = [] {
        const char *e = std::getenv("TAVO_LEAN_FORMATS");
        const bool v = e ? std::atoi(e) != 0 : g_vk.props.vendorID != 0x10DE;
        std::fprintf(stderr, "[vk] lean image formats: %s\n", v ? "on" : "off");
        return v;
    }();
    return on;
}

// Only 32-bit-component formats with one, two or four channels qualify. vk_tex_image_create gives
// these storage usage outright when the device offers the storage image feature.
bool is_storage32(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return true;
    default:
        return false;
    }
}

// Image shape of an NVN target: image type, extent in layers and the default
// view type.
struct shape {
    VkImageType type;
    uint32_t height, depth, layers;
    VkImageViewType view;
};

// height is the already scaled height passed in, while depth and layer counts come unscaled from
// the texture. A zero depth field reads as 1, so a target 4 texture with depth 0 gets one layer.
// Target 3 takes its layer count from t->height, and target 9 defaults to 6 layers.
shape shape_of(const nvn_texture *t, uint32_t height)
{
    const uint32_t dfield = t->depth ? t->depth : 1;
    switch (t->target) {
    case 0:
        return {VK_IMAGE_TYPE_1D, 1, 1, 1, VK_IMAGE_VIEW_TYPE_1D};
    case 3:
        return {VK_IMAGE_TYPE_1D, 1, 1, t->height ? t->height : 1, VK_IMAGE_VIEW_TYPE_1D_ARRAY};
    case 2:
        return {VK_IMAGE_TYPE_3D, height, dfield, 1, VK_IMAGE_VIEW_TYPE_3D};
    case 4:
    case 6:
        return {VK_IMAGE_TYPE_2D, height, 1, dfield, VK_IMAGE_VIEW_TYPE_2D_ARRAY};
    case 8:
        return {VK_IMAGE_TYPE_2D, height, 1, 6, VK_IMAGE_VIEW_TYPE_CUBE};
    case 9:
        return {VK_IMAGE_TYPE_2D, height, 1, t->depth ? t->depth : 6, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY};
    default:
        return {VK_IMAGE_TYPE_2D, height, 1, 1, VK_IMAGE_VIEW_TYPE_2D};
    }
}

// Counts the halvings of the largest side down to 1, plus one. For example, 640x480x1 halves nine
// times (320 … 1), which gives 10 levels.
uint32_t max_levels(uint32_t w, uint32_t h, uint32_t d)
{
    uint32_t m = w > h ? w : h;
    if (d > m) m = d;
    uint32_t n = 1;
    while (m > 1) {
        m >>= 1;
        n++;
    }
    return n;
}

// Prints one line per distinct sample count, remembered as bits of a 64-bit mask. Counts below 2
// or above 63 never print, since their bit would fall outside the mask.
void sample_count_line(uint32_t samples, const nvn_texture *t)
{
    static uint64_t seen;
    if (samples < 2 || samples > 63 || (seen & (1ull << samples))) return;
    seen |= 1ull << samples;
    std::fprintf(stderr, "[vk] multisampled image: %u samples (%ux%u fmt 0x%x)\n", samples, t->width, t->height,
                 t->format);
}

// The image format, with the ASTC and fallback decisions on the backend.
VkFormat choose_format(const nvn_texture *t, vk_tex_backend *b)
{
    const VkFormat mapped = (VkFormat)(uint32_t)vk_format(t->format);
    const nvn_format_entry *e = nvn_format_info(t->format);
    // These fields are reset first because vk_tex_add_storage passes the same backend in again.
    // Without the reset, ASTC or fallback values from the earlier creation would persist.
    b->astc_block_w = b->astc_block_h = b->astc_srgb = 0;
    b->fallback = 0;
    if (!vk_format_copyable(t->format)) {
        // The guest rows have a texel size the mapped format cannot take: the
        // image is kept cleared rather than filled with misread rows.
        static bool seen[1024];
        // Formats below 1024 print once each; formats at or above 1024 have no slot in the table
        // and print every time.
        if (t->format >= 1024 || !seen[t->format]) {
            if (t->format < 1024) seen[t->format] = true;
            std::fprintf(stderr, "[vk] nvn format %#x: %u bytes a texel cannot be copied into format %d: cleared image\n",
                         t->format, e->bytes_per_block, (int)mapped);
        }
        b->fallback = 1;
        return VK_FORMAT_R8G8B8A8_UNORM;
    }
    // The mapped format is used as is when the device can both sample it and transfer into it.
    if (vk_format_has(mapped, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT))
        return mapped;
    // Unsupported ASTC with 16-byte blocks is decoded on the host into RGBA8. The block size is
    // recorded for the decoder, and NVN formats from NVN_FORMAT_ASTC_SRGB_FIRST on get the sRGB
    // variant.
    if (vk_format_is_astc(mapped) && e->bytes_per_block == 16) {
        b->astc_block_w = e->block_width;
        b->astc_block_h = e->block_height;
        b->astc_srgb = t->format >= NVN_FORMAT_ASTC_SRGB_FIRST;
        return b->astc_srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    }
    // Any other unsupported format prints at most 20 lines in all. Setting fallback means the
    // image is cleared and never written from guest memory.
    static int lines;
    if (lines < 20) {
        lines++;
        std::fprintf(stderr, "[vk] format %d (nvn %#x) not supported: RGBA8 instead\n", (int)mapped, t->format);
    }
    b->fallback = 1;
    return VK_FORMAT_R8G8B8A8_UNORM;
}

// What of the image the device cannot make, or null: the extents of its
// image type (the cube limit for cube-compatible images), its layers, and a
// sample count that is one the device names for such an image (several
// samples only for 2D images). The game's builder values reach here as it
// set them.
const char *beyond_device(const VkImageCreateInfo &ci, bool depth)
{
    // The extent limit depends on the image type, and cube-compatible 2D images are held to the
    // cube limit instead of the 2D one.
    const VkPhysicalDeviceLimits &l = g_vk.props.limits;
    const uint32_t side = ci.imageType == VK_IMAGE_TYPE_1D                ? l.maxImageDimension1D
                          : ci.imageType == VK_IMAGE_TYPE_3D              ? l.maxImageDimension3D
                          : (ci.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) ? l.maxImageDimensionCube
                                                                          : l.maxImageDimension2D;
    if (ci.extent.width > side || ci.extent.height > side || ci.extent.depth > side) return "extent";
    if (ci.arrayLayers > l.maxImageArrayLayers) return "layers";
    const uint32_t samples = (uint32_t)ci.samples;
    // Depth images must be allowed both as sampled and as framebuffer depth at this count. Colour
    // attachments are additionally limited to the framebuffer colour counts.
    VkSampleCountFlags named = depth ? l.sampledImageDepthSampleCounts & l.framebufferDepthSampleCounts
                                     : l.sampledImageColorSampleCounts;
    if (ci.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) named &= l.framebufferColorSampleCounts;
    // samples & (samples - 1) rejects counts that are not powers of two. For example, 3 & 2 = 2 is
    // non-zero, so 3 is refused.
    if (samples & (samples - 1) || !(named & samples)) return "sample count";
    if (samples > 1 && ci.imageType != VK_IMAGE_TYPE_2D) return "sample count";
    return nullptr;
}

// Clears every level and layer in GENERAL layout, so vk_image_init_layout must already be recorded
// on cb. Depth is cleared to 0.0 with stencil 0, and colour to all zeros. The full barrier makes
// the cleared contents visible to later commands.
void clear_new_image(VkCommandBuffer cb, vk_tex_backend *b)
{
    const VkImageSubresourceRange range{b->aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    if (b->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        vk_watch(b->image, "backend depth clear");
        const VkClearDepthStencilValue v{0.0f, 0};
        q_vkCmdClearDepthStencilImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        vk_watch(b->image, "backend fallback clear");
        const VkClearColorValue v{};
        q_vkCmdClearColorImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    vk_full_barrier(cb);
}

}  // namespace

void vk_tex_image_create(nvn_texture *texture, vk_tex_backend *b)
{
    const nvn_texture *t = texture;
    float sx, sy;
    float rx, ry;
    renderer_get_scale(&rx, &ry);
    vk_scale_for_class(b->scale_class, rx, ry, &sx, &sy);
    b->scale_x = sx;
    b->scale_y = sy;
    // Zero sizes count as 1. Scaled classes multiply and round, with a minimum of 1: 1280x720 at
    // scale 1.5 becomes 1920x1080.
    uint32_t width = t->width ? t->width : 1, height = t->height ? t->height : 1;
    if (b->scale_class != VK_SCALE_NONE) {
        const long w = std::lround((double)sx * width), h = std::lround((double)sy * height);
        width = w > 1 ? (uint32_t)w : 1;
        height = h > 1 ? (uint32_t)h : 1;
    }
    const shape s = shape_of(t, height);
    const uint32_t samples = t->samples > 1 ? t->samples : 1;
    uint32_t levels = t->levels ? t->levels : 1;
    // Levels are capped at the full chain of the scaled size. Multisampled images keep a single
    // level.
    const uint32_t cap = max_levels(width, s.height, s.depth);
    if (levels > cap) levels = cap;
    if (samples > 1) levels = 1;
    sample_count_line(samples, t);

    const VkFormat format = choose_format(t, b);
    // A depth format that fell back becomes a colour RGBA8 image, so no depth usage or aspect
    // applies to it.
    const bool depth = renderer_format_is_depth(t->format) && !b->fallback;
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageCreateFlags flags = 0;
    bool storage = false;
    const VkFormat sformat = vk_storage_format(format);
    if (depth) {
        usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else {
        if (vk_format_has(format, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (is_storage32(format) && vk_format_has(format, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) storage = true;
        // Every colour image starts mutable so that views in other formats can be made. The lean
        // list below may drop this flag again.
        flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        // A texture whose description vk_tex_add_storage listed before gets storage usage from
        // creation through its storage format. If the image format itself lacks the storage
        // feature, EXTENDED_USAGE lets the usage be checked against the view formats instead.
        if (!storage && samples == 1 && storage_listed(t) && sformat != VK_FORMAT_UNDEFINED &&
            vk_format_has(sformat, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
            storage = true;
            if (!vk_format_has(format, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) flags |= VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
        }
        if (storage) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }

    b->view_format_count = 0;
    // Under lean formats, the view formats are the format itself, its twin and the storage format.
    // When only the format itself remains, no other views are possible, so mutability is dropped.
    // The list is chained only when it holds more than one format.
    if (!depth && lean_formats()) {
        b->view_formats[b->view_format_count++] = format;
        const VkFormat twin = vk_format_twin(format);
        if (twin != VK_FORMAT_UNDEFINED) b->view_formats[b->view_format_count++] = twin;
        if (storage && sformat != VK_FORMAT_UNDEFINED && sformat != format)
            b->view_formats[b->view_format_count++] = sformat;
        if (b->view_format_count == 1) flags &= ~VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }
    // Any square, single-sampled 2D shape with at least 6 layers becomes cube compatible. This
    // includes a 2D array of 12 layers at 256x256.
    if (s.type == VK_IMAGE_TYPE_2D && s.layers >= 6 && width == s.height && samples == 1)
        flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // 3D colour targets are made 2D-array compatible, which is recorded in b->array2d below.
    if (s.type == VK_IMAGE_TYPE_3D && (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    if ((usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) && g_vk.attachment_feedback_loop)
        usage |= VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;

    VkImageFormatListCreateInfo list{};
    list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    list.viewFormatCount = b->view_format_count;
    list.pViewFormats = reinterpret_cast<const VkFormat *>(b->view_formats);
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.pNext = b->view_format_count > 1 ? &list : nullptr;
    ci.flags = flags;
    ci.imageType = s.type;
    ci.format = format;
    ci.extent = {width, s.height, s.depth};
    ci.mipLevels = levels;
    ci.arrayLayers = s.layers;
    ci.samples = (VkSampleCountFlagBits)samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Returns without setting b->image or the recorded size. A zeroed backend stays imageless, and
    // in vk_tex_add_storage the null image leads to the restore path.
    if (const char *why = beyond_device(ci, depth)) {
        // No image: views of it are null and the draws that sample it skip.
        std::fprintf(stderr, "[vk] texture %ux%ux%u layers %u samples %u (nvn fmt %#x target %u): %s beyond the "
                     "device: no image\n", width, s.height, s.depth, s.layers, samples, t->format, t->target, why);
        return;
    }
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL);
    bool is_depth = depth;
    // The single retry creates a plain RGBA8 colour image without a format list, cube or extended
    // usage, and without storage or depth. Marking it fallback makes it cleared below.
    if (r != VK_SUCCESS) {
        std::fprintf(stderr, "[vk] image creation failed (%d): nvn fmt %#x %ux%ux%u target %u\n", (int)r, t->format,
                     width, s.height, s.depth, t->target);
        ci.pNext = nullptr;
        ci.flags &= ~(VkImageCreateFlags)(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT);
        ci.format = VK_FORMAT_R8G8B8A8_UNORM;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        b->astc_block_w = b->astc_block_h = b->astc_srgb = 0;
        b->view_format_count = 0;
        b->fallback = 1;
        storage = false;
        is_depth = false;
        VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL));
    }

    // The recorded format is the created one, which is RGBA8 after a retry.
    b->format = ci.format;
    b->image_type = s.type;
    b->width = width;
    b->height = s.height;
    b->depth = s.depth;
    b->layers = s.layers;
    b->levels = levels;
    b->samples = samples;
    // Depth formats with stencil get both aspects, except NVN format 49, which gets the stencil
    // aspect only.
    b->aspect = is_depth ? (renderer_format_has_stencil(t->format)
                                ? (t->format == 49 ? VK_IMAGE_ASPECT_STENCIL_BIT
                                                   : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                                : VK_IMAGE_ASPECT_DEPTH_BIT)
                         : VK_IMAGE_ASPECT_COLOR_BIT;
    // A 2D default view becomes a 2D array for targets 4 and 6 or whenever there is more than one
    // layer, so that every layer stays reachable.
    b->view_type = (t->target == 4 || t->target == 6 || s.layers > 1) && s.view == VK_IMAGE_VIEW_TYPE_2D
                       ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                       : s.view;
    if (s.view == VK_IMAGE_VIEW_TYPE_1D && s.layers > 1) b->view_type = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    b->storage = storage;
    b->array2d = (ci.flags & VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT) != 0;
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(g_vk.vma, b->mem, &info);
    // This size is what g_tex_bytes gains here. vk_tex_add_storage subtracts the same stored value
    // when it replaces the image.
    b->alloc_size = info.size;
    g_tex_bytes += info.size;
    if (b->astc_block_w) g_tex_astc_bytes += info.size;

    // The layout barrier is recorded before the clear, because the clear expects GENERAL layout.
    VkCommandBuffer cb = vk_upload_cmd();
    vk_image_init_layout(cb, b->image, b->aspect);
    if (is_depth || b->fallback) clear_new_image(cb, b);
}

// Replaces the image with one that has storage usage, copying the levels across when the shapes
// agree. On failure it restores the old image. Either way it returns 1 only when the new image was
// kept.
extern "C" int vk_tex_add_storage(nvn_texture *texture, VkCommandBuffer cb)
{
    vk_tex_backend *b = vk_tex(texture, 0);
    // The backend is tried once: a failure or an ineligible image sets storage_tried. After a
    // success, b->storage alone stops later calls.
    if (!b || !b->image || b->storage || b->storage_tried) return 0;
    const nvn_texture *t = texture;
    const VkFormat sformat = vk_storage_format((VkFormat)b->format);
    if (b->samples == 1 && b->aspect == VK_IMAGE_ASPECT_COLOR_BIT && sformat != VK_FORMAT_UNDEFINED &&
        vk_format_has(sformat, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
        // The description is listed before re-creating, so storage_listed in vk_tex_image_create
        // grants storage usage now and for later textures with the same description.
        storage_list_add(t);
        const VkImage old_image = b->image;
        const VmaAllocation old_mem = b->mem;
        const uint64_t old_size = b->alloc_size;
        const uint32_t ow = b->width, oh = b->height, od = b->depth, ol = b->layers, olv = b->levels;
        const uint8_t astc = b->astc_block_w != 0;
        // Cached views refer to the old image, so they are dropped before it is replaced.
        vk_views_forget(b);
        b->image = VK_NULL_HANDLE;
        b->mem = VK_NULL_HANDLE;
        vk_tex_image_create(b->owner ? b->owner : texture, b);
        // The new image's size was already added inside creation, so only the old one is taken off
        // here.
        g_tex_bytes -= old_size;
        if (astc) g_tex_astc_bytes -= old_size;
        // The copy needs identical extents, layers and levels. A render scale change since the
        // first creation would make the sizes differ and lead to the restore path.
        if (b->storage && b->width == ow && b->height == oh && b->depth == od && b->layers == ol &&
            b->levels == olv) {
            // The barrier before the copy finishes earlier writes to the old image; the one after
            // makes the copied texels visible.
            vk_full_barrier(cb);
            VkImageCopy regions[16];
            // At most 16 levels are copied, each with all layers. Extents halve with a minimum of
            // 1: 100 wide at level 3 is 12.
            const uint32_t n = olv < 16 ? olv : 16;
            for (uint32_t l = 0; l < n; l++) {
                VkImageCopy &c = regions[l];
                c = {};
                c.srcSubresource = {b->aspect, l, 0, ol};
                c.dstSubresource = c.srcSubresource;
                c.extent = {ow >> l ? ow >> l : 1, oh >> l ? oh >> l : 1, od >> l ? od >> l : 1};
            }
            q_vkCmdCopyImage(cb, old_image, VK_IMAGE_LAYOUT_GENERAL, b->image, VK_IMAGE_LAYOUT_GENERAL, n, regions);
            vk_full_barrier(cb);
            // The old image is handed to deferred release rather than destroyed while recorded
            // commands still read it.
            vk_defer_image(old_image, old_mem);
            static int lines;
            if (lines < 20) {
                lines++;
                std::fprintf(stderr, "[vk] T192: %llx %ux%u fmt %d re-created with storage usage (SULD / SUST)\n",
                             (unsigned long long)t->address, t->width, t->height, (int)b->format);
            }
            return 1;
        }
        std::fprintf(stderr, "[vk] T192: storage re-creation of %llx did not take (fmt %d)\n",
                     (unsigned long long)t->address, (int)b->format);
        // On the failure path, any new image and its counted bytes are given up. The old image,
        // size, byte counts and extents are then put back.
        vk_views_forget(b);
        if (b->image) {
            g_tex_bytes -= b->alloc_size;
            if (b->astc_block_w) g_tex_astc_bytes -= b->alloc_size;
            vk_defer_image(b->image, b->mem);
        }
        b->image = old_image;
        b->mem = old_mem;
        b->alloc_size = old_size;
        g_tex_bytes += old_size;
        if (astc) g_tex_astc_bytes += old_size;
        b->width = ow;
        b->height = oh;
        b->depth = od;
        b->layers = ol;
        b->levels = olv;
        b->storage = 0;
    }
    b->storage_tried = 1;
    return 0;
}
