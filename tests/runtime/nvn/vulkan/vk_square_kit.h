/*
 * A test holding a square_drawer gets a pipeline built at construction, calls open_pass to have
 * the executor bind a fresh target and begin its pass, then calls draw once the pass is open;
 * destruction flushes the renderer before releasing the pipeline and layout. The pipeline is made
 * outside the executor, so draw also forgets the executor's record of its bound pipeline.
 */
#pragma once
// A 10x10 white square drawn by the test itself inside the executor's
// render pass on a 64x64 RGBA8 target: a pipeline without dynamic state or
// vertex input, for the tests that count samples (occlusion runs, the
// equal-depth check).
#include <gtest/gtest.h>

#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace vdk {

class square_drawer {
public:
    static constexpr uint32_t kSize = 64;

    // make creates both objects and hands the layout back through the pointer, since it must
    // outlive the pipeline made from it.
    square_drawer() { pipe_ = make(&layout_); }
    ~square_drawer()
    {
        // draw records pipe_ into the executor's command buffer, so the renderer is flushed before
        // the pipeline and its layout are destroyed.
        renderer_flush();
        vkDestroyPipeline(g_vk.dev, pipe_, nullptr);
        vkDestroyPipelineLayout(g_vk.dev, layout_, nullptr);
    }
    square_drawer(const square_drawer &) = delete;
    square_drawer &operator=(const square_drawer &) = delete;

    // Binds a fresh 64x64 target and opens the executor's pass on it.
    bool open_pass(textures &tx)
    {
        vxt::list_writer l;
        // The target is RGBA8 at 64x64, matching the R8G8B8A8_UNORM colour format and the fixed
        // viewport the pipeline was built with.
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, targets({tx.make(kRGBA8, kSize, kSize)}, nullptr));
        l.end();
        // The list only records the target; the pass is begun explicitly afterwards, and false
        // means the executor did not enter it, in which case draw must not be called.
        vk_exec_list(l.first(), 0);
        vk_pass_begin();
        return g_exec_vars.in_pass != 0;
    }
    // 100 samples at (8, 8).
    void draw()
    {
        q_vkCmdBindPipeline(vk_cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_);
        // Clearing the executor's bound pipeline makes its next draw bind its own pipeline again
        // rather than assume it is still current.
        g_exec_bound_pipeline = VK_NULL_HANDLE;
        // Six vertices with no buffers bound: the shader takes corners from gl_VertexIndex.
        q_vkCmdDraw(vk_cmd(), 6, 1, 0, 0);
    }

private:
    static VkPipeline make(VkPipelineLayout *layout_out)
    {
        static const char *kVs = R"(#version 450
void main() {
    // A 10x10 pixel square at (8, 8) of a 64x64 target, as two triangles.
    const vec2 c[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vec2 p = (vec2(8.0) + c[gl_VertexIndex] * 10.0) / 32.0 - 1.0;
    gl_Position = vec4(p, 0.5, 1.0);
})";
        static const char *kFs = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0); })";
        VkShaderModule vs = vk_compile_glsl(kVs, VK_STAGE_VERTEX, "square.vert");
        VkShaderModule fs = vk_compile_glsl(kFs, VK_STAGE_FRAGMENT, "white.frag");
        // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
        // returning void.
        EXPECT_TRUE(vs && fs);
        // An empty layout: neither shader reads descriptors or push constants.
        VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        EXPECT_EQ(vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, layout_out), VK_SUCCESS);
        VkPipelineShaderStageCreateInfo st[2] = {};
        for (int i = 0; i < 2; i++) {
            st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            st[i].module = i ? fs : vs;
            st[i].pName = "main";
        }
        // Left empty, as positions come from the vertex index.
        VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // The viewport and scissor are baked in, with no dynamic state, so the executor's viewport
        // does not apply to this draw.
        VkViewport vp{0, 0, (float)kSize, (float)kSize, 0, 1};
        VkRect2D sc{{0, 0}, {kSize, kSize}};
        VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vps.viewportCount = 1;
        vps.pViewports = &vp;
        vps.scissorCount = 1;
        vps.pScissors = &sc;
        // Zeroed fields mean filled polygons and no culling, so triangle winding does not matter.
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState att{};
        // Blending stays off and all four channels are written.
        att.colorWriteMask = 0xf;
        VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = 1;
        cb.pAttachments = &att;
        const VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
        VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        ri.colorAttachmentCount = 1;
        ri.pColorAttachmentFormats = &fmt;
        VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        // Dynamic rendering: the attachment format must match the target the executor's pass
        // renders to.
        ci.pNext = &ri;
        ci.stageCount = 2;
        ci.pStages = st;
        ci.pVertexInputState = &vi;
        ci.pInputAssemblyState = &ia;
        ci.pViewportState = &vps;
        ci.pRasterizationState = &rs;
        ci.pMultisampleState = &ms;
        ci.pColorBlendState = &cb;
        ci.layout = *layout_out;
        VkPipeline p = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p), VK_SUCCESS);
        vkDestroyShaderModule(g_vk.dev, vs, nullptr);
        vkDestroyShaderModule(g_vk.dev, fs, nullptr);
        return p;
    }

    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipe_ = VK_NULL_HANDLE;
};

}  // namespace vdk
