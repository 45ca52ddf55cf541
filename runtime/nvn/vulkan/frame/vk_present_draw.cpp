/* The present pass: the presented image (or what the post chain made of it)
 * scaled into the placement rectangle of the open frame. One pipeline per
 * colour format; at most four are kept, since a run sees the swapchain's
 * format and the screenshot format, rarely more. */
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/exec/vk_exec_seam.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/frame/vk_present_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

constexpr int kKeptFormats = 4;

struct kept_pipeline {
    VkFormat format;
    VkPipeline pipeline;
};

struct present_family {
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    kept_pipeline kept[kKeptFormats];
    int nkept;
    uint32_t unkept_builds;
};
present_family g_family;

// What vk_present_redraw draws again.
struct last_present {
    VkImageView view;
    VkViewport viewport;
    vk_present_push push;
    bool keep; /* the view is the view cache's */
};
last_present g_last;

void make_layouts()
{
    if (g_family.layout) return;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &b;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &g_family.set_layout));
    VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(vk_present_push)};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &g_family.set_layout;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &pc;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &g_family.layout));
}

VkPipeline build(VkFormat format)
{
    make_layouts();
    return vk_fullscreen_pipeline_rgba("present.vert", "present.frag", g_family.layout, format);
}

VkFormat unorm_twin(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    default: return f;
    }
}

void set_viewport(VkCommandBuffer cb, const VkViewport &vp)
{
    q_vkCmdSetViewport(cb, 0, 1, &vp);
    const VkRect2D sc{{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    q_vkCmdSetScissor(cb, 0, 1, &sc);
}

/* Sets of the present pass kept across frames for views of the view cache:
 * a kept set names its view and sampler and is written again only once no
 * submission still to complete used it. A removal from the view cache may
 * hand a removed view's handle to a new view: every kept set is forgotten
 * then. Samplers live as long as the device. */
constexpr int kKeptSets = 4;

struct kept_set {
    VkDescriptorSet set;
    VkImageView view;
    VkSampler sampler;
    uint64_t last_seq;
};

struct set_keep {
    VkDescriptorPool pool;
    kept_set sets[kKeptSets];
    uint64_t view_gen;
} g_keep;

void make_kept_sets()
{
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kKeptSets};
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = kKeptSets;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, NULL, &g_keep.pool));
    VkDescriptorSetLayout layouts[kKeptSets];
    for (VkDescriptorSetLayout &l : layouts) l = vk_present_set_layout();
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g_keep.pool;
    ai.descriptorSetCount = kKeptSets;
    ai.pSetLayouts = layouts;
    VkDescriptorSet sets[kKeptSets];
    VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, sets));
    for (int i = 0; i < kKeptSets; i++) g_keep.sets[i] = {sets[i], VK_NULL_HANDLE, VK_NULL_HANDLE, 0};
    g_keep.view_gen = vk_view_gen;
}

void write_set(VkDescriptorSet set, VkImageView view, VkSampler sampler)
{
    VkDescriptorImageInfo ii{sampler, view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
}

/* A kept set of the view, or null when every kept set is still in use. */
VkDescriptorSet kept_set_of(VkImageView view, VkSampler sampler)
{
    if (!g_keep.pool) make_kept_sets();
    if (g_keep.view_gen != vk_view_gen) {
        for (kept_set &k : g_keep.sets) k.view = VK_NULL_HANDLE;
        g_keep.view_gen = vk_view_gen;
    }
    const uint64_t now = vk_pending_seq();
    for (kept_set &k : g_keep.sets)
        if (k.view == view && k.sampler == sampler) {
            k.last_seq = now;
            return k.set;
        }
    const uint64_t done = vk_completed_seq();
    for (kept_set &k : g_keep.sets) {
        if (k.last_seq > done) continue;
        write_set(k.set, view, sampler);
        k = {k.set, view, sampler, now};
        return k.set;
    }
    return VK_NULL_HANDLE;
}

/* The pass's set: kept across frames for a view of the view cache, else
 * one of the current ring slot. */
VkDescriptorSet present_set(VkImageView view, bool keep)
{
    const VkSampler sampler = vk_default_sampler(1);
    if (keep)
        if (const VkDescriptorSet set = kept_set_of(view, sampler)) return set;
    const VkDescriptorSet set = vk_alloc_set(vk_present_set_layout());
    write_set(set, view, sampler);
    return set;
}

void present_pass(VkCommandBuffer cb, VkImageView view, const VkViewport *placement, const vk_present_push *push,
                  bool keep)
{
    const VkDescriptorSet set = present_set(view, keep);
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vk_present_pipeline(g_vk.sc_format));
    q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_family.layout, 0, 1, &set, 0, nullptr);
    set_viewport(cb, *placement);
    q_vkCmdPushConstants(cb, g_family.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof *push, push);
    q_vkCmdDraw(cb, 3, 1, 0, 0);
    set_viewport(cb, VkViewport{0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, 0, 1});
    // The executor binds its own pipeline and sets again for its next draw.
    vk_bound_state_clear();
}

}  // namespace

extern "C" {

VkPipeline vk_present_pipeline(VkFormat format)
{
    for (int i = 0; i < g_family.nkept; i++)
        if (g_family.kept[i].format == format) return g_family.kept[i].pipeline;
    VkPipeline p = build(format);
    if (g_family.nkept < kKeptFormats) {
        g_family.kept[g_family.nkept++] = {format, p};
    } else {
        // A format beyond the kept ones: built for this use only.
        vk_defer_pipeline(p);
        g_family.unkept_builds++;
    }
    return p;
}

VkPipelineLayout vk_present_layout(void)
{
    make_layouts();
    return g_family.layout;
}

VkDescriptorSetLayout vk_present_set_layout(void)
{
    make_layouts();
    return g_family.set_layout;
}

uint32_t vk_present_unkept_builds(void) { return g_family.unkept_builds; }

VkImageView vk_present_source_view(struct vk_tex_backend *texture)
{
    if (!texture || !texture->image || texture->aspect != VK_IMAGE_ASPECT_COLOR_BIT) return VK_NULL_HANDLE;
    static const uint32_t identity[4] = {0, 0, 0, 0};
    return vk_image_view(texture, VK_IMAGE_VIEW_TYPE_2D, unorm_twin((VkFormat)texture->format), 0, 1, 0, 1, identity,
                         VK_IMAGE_ASPECT_COLOR_BIT);
}

void vk_present_pass(VkCommandBuffer cb, VkImageView view, const VkViewport *placement, const vk_present_push *push)
{
    present_pass(cb, view, placement, push, false);
}

void vk_present_draw(VkCommandBuffer cb, struct vk_tex_backend *texture, float x, float y, float w, float h,
                     const vk_present_push *push)
{
    const VkImageView source = vk_present_source_view(texture);
    if (!source) return;
    const VkImageView result = vk_post_chain(cb, texture, source, w, h, push);
    const VkViewport placement{x, y, w, h, 0, 1};
    const VkImageView hudless = tmp_fg_hudless_target();
    if (hudless) {
        const VkImageView pre_hud = vk_post_prehud_view();
        vk_frame_suspend();
        VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca.imageView = hudless;
        ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        std::memcpy(ca.clearValue.color.float32, vk_frame_clear, sizeof vk_frame_clear);
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        q_vkCmdBeginRendering(cb, &ri);
        present_pass(cb, pre_hud ? pre_hud : result, &placement, push, !pre_hud && result == source);
        q_vkCmdEndRendering(cb);
        vk_full_barrier(cb);
        vk_frame_resume();
    }
    const bool keep = result == source;
    present_pass(cb, result, &placement, push, keep);
    g_last = {result, placement, *push, keep};
}

void vk_present_redraw(VkCommandBuffer cb)
{
    if (!g_last.view) return;
    present_pass(cb, g_last.view, &g_last.viewport, &g_last.push, g_last.keep);
}

}  // extern "C"
