/* The post pipeline family: one set layout with three sampled images, one
 * pipeline layout with 32 bytes of fragment push constants, and a pipeline
 * per fragment shader. A name beyond the kept ones still gets a pipeline;
 * it lives until the submission that used it has completed. */
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"

namespace {

// Three combined-image-sampler bindings, which is the most any post pass reads: the SMAA weight
// pass samples edges, area and search.
constexpr uint32_t kPostBindings = 3;
// 32 bytes are the two vec4s, a and b, of the shaders' push block.
constexpr uint32_t kPushBytes = 32;
// A name is kept only when it is shorter than this, which leaves room for the terminating zero.
constexpr size_t kNameChars = 32;

struct kept_pipeline {
    char name[kNameChars];
    VkPipeline pipeline;
};

VkDescriptorSetLayout post_set_layout = VK_NULL_HANDLE;
VkPipelineLayout post_layout = VK_NULL_HANDLE;
// The first VK_POST_KEPT_PIPELINES names that fit, in the order they were first asked for; nothing
// is ever removed.
kept_pipeline g_kept[VK_POST_KEPT_PIPELINES];
uint32_t g_kept_count = 0;
// Counts every creation, both kept and deferred.
uint32_t g_built = 0;

}  // namespace

extern "C" {

VkDescriptorSetLayout vk_post_set_layout(void)
{
    // Created once on first call and then returned from the cached handle.
    if (post_set_layout) return post_set_layout;
    VkDescriptorSetLayoutBinding b[kPostBindings]{};
    for (uint32_t i = 0; i < kPostBindings; i++)
        b[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = kPostBindings;
    li.pBindings = b;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &post_set_layout));
    return post_set_layout;
}

VkPipelineLayout vk_post_layout(void)
{
    if (post_layout) return post_layout;
    // Building the pipeline layout forces the set layout to exist first.
    VkDescriptorSetLayout set = vk_post_set_layout();
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushBytes};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &set;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &post_layout));
    return post_layout;
}

VkPipeline vk_fullscreen_pipeline_rgba(const char *vert, const char *frag, VkPipelineLayout layout, VkFormat format)
{
    const VkColorComponentFlags all =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    return vk_fullscreen_pipeline(vert, frag, layout, 1, &format, &all);
}

VkPipeline vk_post_pipeline(const char *frag)
{
    // Only kept names are searched, so a name that was not kept builds a new pipeline on every
    // call.
    for (uint32_t i = 0; i < g_kept_count; i++)
        if (std::strcmp(g_kept[i].name, frag) == 0) return g_kept[i].pipeline;
    VkPipeline p = vk_fullscreen_pipeline_rgba("post.vert", frag, vk_post_layout(), VK_FORMAT_R8G8B8A8_UNORM);
    g_built++;
    const bool fits = std::strlen(frag) < kNameChars;
    if (g_kept_count < VK_POST_KEPT_PIPELINES && fits) {
        kept_pipeline &k = g_kept[g_kept_count++];
        // strcpy cannot overflow here because the length check above leaves room for the
        // terminator.
        std::strcpy(k.name, frag);
        k.pipeline = p;
    } else {
        // A pipeline that is not kept is handed to deferred destruction, so the returned handle is
        // only good for the current submission.
        vk_defer_pipeline(p);
    }
    return p;
}

uint32_t vk_post_pipelines_built(void) { return g_built; }

}  // extern "C"
