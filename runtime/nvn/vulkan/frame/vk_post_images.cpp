/* The post chain's images: six RGBA8 intermediates re-made when their size
 * changes (the old image waits on the deferred destruction list, since the
 * frames in flight may still read it), and the two SMAA lookup images,
 * uploaded once and kept. All start in the general layout and stay there. */
#include <cstring>

#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/pipelines/smaa_data.h"
#include "runtime/nvn/vulkan/temporal/output_scale.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// The identity swizzle for all four components, handed to vk_image_view so that post views read
// each channel unchanged.
constexpr uint32_t kIdentity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
// The staging copy's offset becomes the copy's bufferOffset, and 16 is a multiple of both texel
// sizes used here (1 and 2 bytes).
constexpr uint64_t kUploadAlignment = 16;

// One image per vk_post_slot, zero-initialised, so a null image means the slot has not been made
// yet.
vk_tex_backend g_post[VK_POST_SLOTS];

// One SMAA lookup image: its format and size, the bytes per texel that size the copy, a function
// giving its data, and an optional label under which the image is watched.
struct lookup_table {
    VkFormat format;
    uint32_t width, height, texel_bytes;
    const uint8_t *(*bytes)(void);
    const char *watch_label;
};
const lookup_table kArea = {VK_FORMAT_R8G8_UNORM, SMAA_AREA_TEX_WIDTH, SMAA_AREA_TEX_HEIGHT, 2, smaa_area_tex,
                            "exec.c:3617 vkCmdCopyBufferToImage"};
const lookup_table kSearch = {VK_FORMAT_R8_UNORM, SMAA_SEARCH_TEX_WIDTH, SMAA_SEARCH_TEX_HEIGHT, 1,
                              smaa_search_tex, nullptr};
vk_tex_backend g_area, g_search;

void upload(vk_tex_backend *d, const lookup_table &t)
{
    vk_post_image_make(d, t.format, t.width, t.height, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    // The multiply is done in 64 bits so that large tables cannot wrap; for example, a 64x16 table
    // at one byte per texel gives 1024 bytes.
    const uint64_t size = (uint64_t)t.width * t.height * t.texel_bytes;
    vk_transient_alloc staging{};
    vk_transient_copy(&staging, t.bytes(), size, kUploadAlignment);
    VkCommandBuffer cb = vk_upload_cmd();
    // The layout init that vk_post_image_make recorded into this same upload buffer must finish
    // before the copy writes into the general layout.
    vk_full_barrier(cb);
    VkBufferImageCopy r{};
    r.bufferOffset = staging.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {t.width, t.height, 1};
    // Only a table with a label is watched; the area table has one and the search table has none.
    if (t.watch_label) vk_watch(d->image, t.watch_label);
    q_vkCmdCopyBufferToImage(cb, staging.buffer, d->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    // Makes the copied texels visible before any later pass samples them.
    vk_full_barrier(cb);
}

}  // namespace

extern "C" {

void vk_post_image_make(vk_tex_backend *d, VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage)
{
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // VMA creates the image and its memory together; VK_CHECK makes a failure fatal, so d is only
    // filled in on success.
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &d->image, &d->mem, NULL));
    d->format = format;
    d->image_type = VK_IMAGE_TYPE_2D;
    d->view_type = VK_IMAGE_VIEW_TYPE_2D;
    d->width = w;
    d->height = h;
    // These match the create info: one mip level, one array layer and single sampling.
    d->depth = d->layers = d->levels = d->samples = 1;
    d->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    d->gpu_owned = 1;
    // The upload buffer runs before the frame's own commands in the same
    // submission, so the image is in the general layout before any pass.
    vk_image_init_layout(vk_upload_cmd(), d->image, d->aspect);
}

vk_tex_backend *vk_post_image(int slot, uint32_t w, uint32_t h)
{
    // An out-of-range slot or a zero width or height gives null, so callers must check the result.
    if (slot < 0 || slot >= VK_POST_SLOTS || w == 0 || h == 0) return nullptr;
    vk_tex_backend *d = &g_post[slot];
    // At the same size the slot is reused as it is, still holding what the last pass wrote.
    if (d->image && d->width == w && d->height == h) return d;
    if (d->image) {
        // Cached views of the old image are dropped first so that no view outlives its image; the
        // image and its memory go to vk_defer_image, and the descriptor is then cleared so that no
        // field still describes the old image.
        vk_views_forget(d);
        vk_defer_image(d->image, d->mem);
        *d = vk_tex_backend{};
    }
    // Slot images are render targets for one pass, sampled by the next, and a source for
    // transfers.
    vk_post_image_make(d, VK_FORMAT_R8G8B8A8_UNORM, w, h,
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    return d;
}

VkImageView vk_post_view(vk_tex_backend *image)
{
    // A null image gives a null view; otherwise the view covers level 0 and layer 0.
    if (!image) return VK_NULL_HANDLE;
    return vk_image_view(image, VK_IMAGE_VIEW_TYPE_2D, image->format, 0, 1, 0, 1, kIdentity,
                         VK_IMAGE_ASPECT_COLOR_BIT);
}

vk_tex_backend *vk_smaa_area_image(void)
{
    // The upload happens only on the first call; every later call returns the same descriptor. The
    // data is ready once the upload buffer's submission has run.
    if (!g_area.image) upload(&g_area, kArea);
    return &g_area;
}

vk_tex_backend *vk_smaa_search_image(void)
{
    if (!g_search.image) upload(&g_search, kSearch);
    return &g_search;
}

}  // extern "C"
