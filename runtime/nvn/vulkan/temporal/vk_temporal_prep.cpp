/* The prep pass: one full-screen draw that fills the four render-size
 * inputs of the upscalers (colour, motion vectors, depth, reactive mask)
 * from the game's colour (or HUD snapshot), its depth target, the camera
 * reprojection and, where bound, the game's own velocity. Its set layout,
 * pipeline layout and pipeline are made on first use and kept. */
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"

namespace {

// One combined image sampler per binding, 0 to 3, in the order input_set writes them.
constexpr uint32_t kInputs = 4;
constexpr uint32_t kTargets = 4;
// 28 floats of 4 bytes, the block tmp_prep_constants fills: M, then jitter and render size, then
// four flags.
constexpr uint32_t kPushBytes = 112;
constexpr uint32_t kIdentity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
constexpr VkColorComponentFlags R = VK_COLOR_COMPONENT_R_BIT, G = VK_COLOR_COMPONENT_G_BIT,
                                B = VK_COLOR_COMPONENT_B_BIT, A = VK_COLOR_COMPONENT_A_BIT;

/* The four targets: format and channels written. */
struct target_row {
    VkFormat format;
    VkColorComponentFlags mask;
};
// Row order is the attachment order in begin: colour, motion, depth, reactive; make_pipeline
// builds its formats and write masks from these rows.
constexpr target_row kTargetRows[kTargets] = {
    {VK_FORMAT_R8G8B8A8_UNORM, R | G | B | A},
    {VK_FORMAT_R16G16_SFLOAT, R | G},
    {VK_FORMAT_R32_SFLOAT, R},
    {VK_FORMAT_R8_UNORM, R},
};

// Made on first use by tmp_prep_record and kept for the process; a null handle is what triggers
// creation.
VkDescriptorSetLayout prep_set_layout = VK_NULL_HANDLE;
VkPipelineLayout prep_layout = VK_NULL_HANDLE;
VkPipeline prep_pipe = VK_NULL_HANDLE;

void make_layouts()
{
    VkDescriptorSetLayoutBinding b[kInputs]{};
    for (uint32_t i = 0; i < kInputs; i++)
        b[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = kInputs;
    li.pBindings = b;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &prep_set_layout));
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushBytes};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &prep_set_layout;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &prep_layout));
}

// Uses prep_layout, so make_layouts must have run first.
void make_pipeline()
{
    VkFormat formats[kTargets];
    VkColorComponentFlags masks[kTargets];
    for (uint32_t i = 0; i < kTargets; i++) {
        formats[i] = kTargetRows[i].format;
        masks[i] = kTargetRows[i].mask;
    }
    prep_pipe = vk_fullscreen_pipeline("post.vert", "tmp_prep.frag", prep_layout, kTargets, formats, masks);
}

void begin(VkCommandBuffer cb, uint32_t w, uint32_t h)
{
    tmp_images *t = tmp_images_get();
    const VkImageView views[kTargets] = {t->color.view, t->motion.view, t->depth.view, t->reactive.view};
    VkRenderingAttachmentInfo ca[kTargets]{};
    for (uint32_t i = 0; i < kTargets; i++) {
        ca[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca[i].imageView = views[i];
        ca[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Previous contents are discarded because the draw covers the whole render area set below.
        ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = kTargets;
    ri.pColorAttachments = ca;
    q_vkCmdBeginRendering(cb, &ri);
}

VkDescriptorSet input_set(const tmp_prep_in *in)
{
    // A new depth-aspect view of the game's depth target is requested on each call.
    const VkImageView depth = vk_image_view(in->depth, VK_IMAGE_VIEW_TYPE_2D, in->depth->format, 0, 1, 0, 1,
                                            kIdentity, VK_IMAGE_ASPECT_DEPTH_BIT);
    // Bindings 0 and 2 both sample the colour; without a game velocity, binding 3 also gets the
    // colour so that it always holds a valid view, and the third flag of the push constants tells
    // the shader which case applies.
    const VkImageView views[kInputs] = {in->color, depth, in->color, in->velocity ? in->velocity : in->color};
    // A fresh set is allocated and written for every pass.
    const VkDescriptorSet set = vk_alloc_set(prep_set_layout);
    const VkSampler sampler = vk_default_sampler(0);
    VkDescriptorImageInfo ii[kInputs]{};
    VkWriteDescriptorSet w[kInputs]{};
    for (uint32_t i = 0; i < kInputs; i++) {
        ii[i] = {sampler, views[i], VK_IMAGE_LAYOUT_GENERAL};
        w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    vkUpdateDescriptorSets(g_vk.dev, kInputs, w, 0, nullptr);
    return set;
}

}  // namespace

extern "C" {

void tmp_prep_constants(const tmp_prep_in *in, float out[28])
{
    std::memset(out, 0, 28 * sizeof(float));
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++) out[col * 4 + row] = (float)in->m[row * 4 + col];
    const float a[4] = {in->jitter[0], in->jitter[1], (float)in->render_w, (float)in->render_h};
    // Flags are 1.0 or 0.0: depth from -1 to 1, M valid, velocity bound, precise velocity switch.
    const float b[4] = {in->depth_range ? 1.0f : 0.0f, in->m_valid ? 1.0f : 0.0f, in->velocity ? 1.0f : 0.0f,
                        tmp_switches_get()->vel_precise ? 1.0f : 0.0f};
    std::memcpy(out + 16, a, sizeof a);
    std::memcpy(out + 20, b, sizeof b);
}

void tmp_prep_record(VkCommandBuffer cb, const tmp_prep_in *in)
{
    // The layouts must exist before the pipeline, which is built against prep_layout.
    if (!prep_layout) make_layouts();
    if (!prep_pipe) make_pipeline();
    float push[28];
    tmp_prep_constants(in, push);
    // Barriers on both sides separate the pass from earlier writes to its images and from the
    // upscaler's reads of its targets afterwards.
    vk_full_barrier(cb);
    begin(cb, in->render_w, in->render_h);
    const VkDescriptorSet set = input_set(in);
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, prep_pipe);
    q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, prep_layout, 0, 1, &set, 0, nullptr);
    const VkViewport vp{0.0f, 0.0f, (float)in->render_w, (float)in->render_h, 0.0f, 1.0f};
    const VkRect2D sc{{0, 0}, {in->render_w, in->render_h}};
    q_vkCmdSetViewport(cb, 0, 1, &vp);
    q_vkCmdSetScissor(cb, 0, 1, &sc);
    q_vkCmdPushConstants(cb, prep_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushBytes, push);
    // Three vertices, one instance and no vertex buffer: the positions come from post.vert.
    q_vkCmdDraw(cb, 3, 1, 0, 0);
    q_vkCmdEndRendering(cb);
    vk_full_barrier(cb);
    // The draw execution binds its pipeline and sets again after ours.
    vk_external_state_changed();
}

}  // extern "C"
