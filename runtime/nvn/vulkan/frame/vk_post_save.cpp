/* Screenshots of any texture: the texture is drawn with the RGBA8 present
 * pipeline into a temporary image (so every format, sRGB included, reaches
 * the file as its stored bytes and the crop and flip of the window apply),
 * read back and written as a PNG, or hashed for a "#name". */
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/frame/vk_post.h"

#include <cstdio>
#include <cstring>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/frame/vk_present_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Passed to vk_pass_finish as this caller's site.
constexpr int kSiteSaveTexture = 7600;
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

void skipped(const char *path, const char *why)
{
    std::fprintf(stderr, "[vk] screenshot %s skipped: %s\n", path ? path : "(null)", why);
}

// FNV-1a over the read-back bytes: each byte is XORed in and then multiplied by the prime, so
// identical pixels give identical hashes for "#name" requests.
uint64_t fnv1a(const uint8_t *p, uint64_t n)
{
    uint64_t h = kFnvBasis;
    for (uint64_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

// The temporary image and its own view, which are destroyed directly at the end of the save rather
// than through the view cache.
struct temp_target {
    vk_tex_backend image{};
    VkImageView tv = VK_NULL_HANDLE;
};

temp_target make_target(uint32_t w, uint32_t h)
{
    temp_target t;
    // The image is a colour attachment for the present draw and a transfer source for the
    // readback; vk_post_image_make puts it into the general layout through the upload buffer.
    vk_post_image_make(&t.image, VK_FORMAT_R8G8B8A8_UNORM, w, h,
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = t.image.image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = VK_FORMAT_R8G8B8A8_UNORM;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView tv = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImageView(g_vk.dev, &vci, NULL, &tv));
    t.tv = tv;
    return t;
}

}  // namespace

extern "C" void renderer_save_texture_tex(vk_tex_backend *texture, const char *path)
{
    // A null path returns silently; every later early return logs why the shot was skipped.
    if (!path) return;
    if (!texture) return skipped(path, "no texture");
    if (!texture->image) return skipped(path, "no image");
    if (!(texture->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) return skipped(path, "not a color image");
    const VkImageView source = vk_present_source_view(texture);
    if (!source) return skipped(path, "no view");

    static const float k_whole[4] = {0, 0, 1, 1};
    // Paths containing "frame_" use the window's current crop, copied in by place_frame, so the
    // file matches what the window showed; all other paths take the whole texture.
    const float *crop = std::strstr(path, "frame_") ? vk_shot_crop() : k_whole;
    // The size is the crop fraction of the texture, truncated; for example, a 0.5 crop of a
    // 1280-wide texture gives 640. A zero size returns without a log line.
    const uint32_t w = (uint32_t)(crop[2] * (float)texture->width);
    const uint32_t h = (uint32_t)(crop[3] * (float)texture->height);
    if (w == 0 || h == 0) return;

    // Closes the open pass, since vk_post_present_into needs no rendering open on the command
    // buffer.
    vk_pass_finish(kSiteSaveTexture);
    VkCommandBuffer cb = vk_cmd();
    const temp_target t = make_target(w, h);
    // Orders the draw after the earlier writes to the source texture.
    vk_full_barrier(cb);
    vk_present_push push{};
    // NVN's origin mode 0 is lower-left: such images are stored upside down;
    // window shots come from the swapchain, which is already upright.
    push.a[0] = nvn_window_origin() == 0 && !std::strstr(path, "window") ? 1.0f : 0.0f;
    std::memcpy(push.crop, crop, sizeof push.crop);
    vk_post_present_into(cb, source, t.tv, w, h, vk_default_sampler(1), &push);
    // Makes the rendered pixels visible to the copy into the readback buffer.
    vk_full_barrier(cb);

    // RGBA8 is 4 bytes per texel, for example 640x360x4 = 921600 bytes.
    const uint64_t size = (uint64_t)w * h * 4;
    vk_transient_alloc rb{};
    vk_readback(&rb, size);
    VkBufferImageCopy region{};
    region.bufferOffset = rb.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    q_vkCmdCopyImageToBuffer(cb, t.image.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
    // The mapped pixels are read straight after this call, so the readback relies on it having
    // completed the copy.
    renderer_flush();

    const uint8_t *pixels = static_cast<const uint8_t *>(rb.mapped) + rb.offset;
    // A path starting with '#' logs the hash under the rest of the name and writes no file.
    if (path[0] == '#')
        std::fprintf(stderr, "[passhash] %s %016llx\n", path + 1, (unsigned long long)fnv1a(pixels, size));
    else
        vk_save_png(path, pixels, w, h);
    vkDestroyImageView(g_vk.dev, t.tv, nullptr);
    vmaDestroyImage(g_vk.vma, t.image.image, t.image.mem);
}

// Uses the present pipeline, set layout and layout for the RGBA8 format. The target is not cleared
// because the three-vertex triangle covers all of it, and the push record goes to the vertex
// stage.
extern "C" void vk_post_present_into(VkCommandBuffer cb, VkImageView source, VkImageView target, uint32_t w,
                                     uint32_t h, VkSampler sampler, const vk_present_push *push)
{
    const VkPipelineLayout layout = vk_present_layout();
    vk_post_begin(cb, target, w, h, 0);
    const VkDescriptorSet set = vk_post_sampled_set(vk_present_set_layout(), &source, 1, sampler);
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vk_present_pipeline(VK_FORMAT_R8G8B8A8_UNORM));
    q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    q_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof *push, push);
    q_vkCmdDraw(cb, 3, 1, 0, 0);
    q_vkCmdEndRendering(cb);
    // The executor binds its own pipeline again for its next draw.
    vk_bound_state_clear();
}
