// The GPU runner's images: one 2D image per texture slot with its texels
// uploaded, its sampler and, for storage use, its storage binding.
#include <string.h>

#include <algorithm>

#include "tests/runtime/nvn/maxwell/shader_harness_gpu_internal.h"

namespace shader_harness {
namespace gpu_detail {

namespace {

// Bytes per texel for the staging size: 4 for the single 32-bit formats, 2 for 16-bit depth, and
// 16 (four words) for any other format, as for the RGBA32 float default of gpu_texture.
uint32_t texel_bytes(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT: return 4;
    case VK_FORMAT_D16_UNORM: return 2;
    default: return 16;
    }
}

// Picks the depth aspect for the view, the upload barrier and the copy; any other format is taken
// as color.
bool is_depth(VkFormat f) { return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D32_SFLOAT; }

}  // namespace

// Records into a fresh primary buffer, submits without a fence and waits for the queue to go idle,
// so the work is done on return; false when allocation, submission or the wait fails.
bool one_shot(context &c, const std::function<void(VkCommandBuffer)> &record)
{
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = c.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    if (vkAllocateCommandBuffers(c.device, &cai, &cmd) != VK_SUCCESS) return false;
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    cbi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &cbi);
    record(cmd);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    bool ok = vkQueueSubmit(c.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS && vkQueueWaitIdle(c.queue) == VK_SUCCESS;
    vkFreeCommandBuffers(c.device, c.pool, 1, &cmd);
    return ok;
}

// Every earlier write, at any stage, becomes visible to every later read and write on the queue.
void barrier_all(VkCommandBuffer cmd)
{
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
}

// In the general layout; a combined sampler at 32 + n and, when the slot is
// also a storage image, the storage binding at 100 + n.
bool make_images(run_scope &s, const maxwell_result *res, const gpu_inputs &in, VkShaderStageFlags stage_bit,
                 binding_plan *plan, std::vector<image> *images, std::string *err)
{
    context &c = s.c;
    // A shorter texture list fails before anything is created; extra entries are ignored.
    if (in.textures.size() < (size_t)res->tex_count) return *err = "a texture slot has no texture given", false;
    for (int n = 0; n < res->tex_count; n++) {
        const gpu_texture &t = in.textures[(size_t)n];
        const maxwell_tex_slot &slot = res->tex[n];
        // Any other slot type fails the run, leaving images already made to the run scope.
        if (slot.type != 1) return *err = "the runner binds 2D textures only", false;
        VkFormat fmt = (VkFormat)t.format;
        image im;
        im.width = t.width;
        im.height = t.height;
        im.texel_bytes = texel_bytes(fmt);
        // A storage slot gets storage usage here and a second binding below, on the same image and
        // view.
        im.storage = slot.image;
        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = fmt;
        ii.extent = {t.width, t.height, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                   (slot.image ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
        if (vkCreateImage(c.device, &ii, nullptr, &im.img) != VK_SUCCESS) return *err = "vkCreateImage failed", false;
        VkImage img = im.img;
        // Each destroy call is queued right after creation, so an early return still frees the
        // object when the run scope ends, in reverse order.
        s.undo.push_back([&c, img] { vkDestroyImage(c.device, img, nullptr); });
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(c.device, img, &req);
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        // No property flags are needed: the image is filled by a copy, never mapped.
        if (!memory_type(c, req.memoryTypeBits, 0, &ai.memoryTypeIndex)) return *err = "no image memory", false;
        VkDeviceMemory m;
        if (vkAllocateMemory(c.device, &ai, nullptr, &m) != VK_SUCCESS) return *err = "vkAllocateMemory failed", false;
        s.undo.push_back([&c, m] { vkFreeMemory(c.device, m, nullptr); });
        vkBindImageMemory(c.device, img, m, 0);
        VkImageAspectFlags aspect = is_depth(fmt) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt;
        vi.subresourceRange = {aspect, 0, 1, 0, 1};
        VkImageView view;
        if (vkCreateImageView(c.device, &vi, nullptr, &view) != VK_SUCCESS)
            return *err = "vkCreateImageView failed", false;
        s.undo.push_back([&c, view] { vkDestroyImageView(c.device, view, nullptr); });
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        // Clamp to edge keeps edge samples from wrapping; maxLod 0 matches the one mip level.
        si.magFilter = si.minFilter = t.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // A negative compare_op turns comparison off; ALWAYS then only fills the disabled field.
        si.compareEnable = t.compare_op >= 0;
        si.compareOp = t.compare_op >= 0 ? (VkCompareOp)t.compare_op : VK_COMPARE_OP_ALWAYS;
        si.maxLod = 0.0f;
        VkSampler sampler;
        if (vkCreateSampler(c.device, &si, nullptr, &sampler) != VK_SUCCESS)
            return *err = "vkCreateSampler failed", false;
        s.undo.push_back([&c, sampler] { vkDestroySampler(c.device, sampler, nullptr); });

        // Upload through a staging buffer, ending in the general layout.
        VkDeviceSize bytes = (VkDeviceSize)t.width * t.height * im.texel_bytes;
        buffer staging;
        if (!make_buffer(s, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging, err)) return false;
        // Copies the smaller of image size and texels given: a 2x2 RGBA32 texture (64 bytes) with
        // 8 words copies 32 bytes, and the other two texels stay zero from make_buffer.
        memcpy(staging.map, t.texels.data(), std::min<size_t>(bytes, t.texels.size() * 4));
        // Capturing staging, vi and img by reference holds because one_shot waits before
        // returning.
        bool ok = one_shot(c, [&](VkCommandBuffer cmd) {
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = img;
            b.subresourceRange = vi.subresourceRange;
            // The image is new, so UNDEFINED loses nothing; it then stays in GENERAL for sampling
            // and storage, with no later transition.
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                 0, nullptr, 1, &b);
            VkBufferImageCopy region{};
            region.imageSubresource = {aspect, 0, 0, 1};
            region.imageExtent = {t.width, t.height, 1};
            vkCmdCopyBufferToImage(cmd, staging.buf, img, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
            // Makes the copied texels visible to later submissions.
            barrier_all(cmd);
        });
        if (!ok) return *err = "the texture upload failed", false;

        VkDescriptorSetLayoutBinding lb{};
        lb.binding = MAXWELL_BINDING_TEXTURE + (uint32_t)n;
        lb.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        lb.descriptorCount = 1;
        lb.stageFlags = stage_bit;
        plan->bindings.push_back(lb);
        plan->images.push_back({lb.binding, view, sampler});
        if (slot.image) {
            // The storage entry reuses lb, keeping its stage flags and count, and shares the view
            // with a null sampler.
            lb.binding = MAXWELL_BINDING_IMAGE + (uint32_t)n;
            lb.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            plan->bindings.push_back(lb);
            plan->images.push_back({lb.binding, view, VK_NULL_HANDLE});
        }
        // Appended in slot order, so images[n] is slot n's image.
        images->push_back(im);
    }
    return true;
}

}  // namespace gpu_detail
}  // namespace shader_harness
