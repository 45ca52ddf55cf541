// The bare peers' plain Vulkan objects (bench_vk.h).
#include "bench/bench_vk.h"

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"

namespace {

// The size of the va array; a larger d.attributes is clamped to this many.
constexpr uint32_t kMaxAttributes = 4;

}  // namespace

// Each create-info starts zeroed apart from sType, so anything unset takes Vulkan's zero value:
// the rasterizer fills polygons with cull mode NONE and counter-clockwise front faces, and the
// blend attachment has blending off.
VkPipeline bench_graphics_pipeline(const bench_pipeline_desc &d)
{
    VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = d.vs;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = d.fs;
    st[1].pName = "main";
    const VkVertexInputBindingDescription vb{0, d.vertex_stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription va[kMaxAttributes];
    const uint32_t attributes = d.attributes < kMaxAttributes ? d.attributes : kMaxAttributes;
    // Attribute i is at location i in binding 0, offset 16 * i: with 3 attributes the offsets are
    // 0, 16 and 32.
    for (uint32_t i = 0; i < attributes; i++) va[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i};
    VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // With a zero stride, no binding or attribute is declared, so the vertex shader gets no vertex
    // inputs.
    if (d.vertex_stride) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &vb;
        vin.vertexAttributeDescriptionCount = attributes;
        vin.pVertexAttributeDescriptions = va;
    }
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are still required; the viewports and scissors themselves come from the dynamic
    // state, so their pointers stay null.
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Without depth_test, both the depth test and depth writes are off.
    ds.depthTestEnable = ds.depthWriteEnable = d.depth_test ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = VK_COMPARE_OP_LESS;
    VkPipelineColorBlendAttachmentState att{};
    // Writes all four colour components.
    att.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &d.colour;
    ri.depthAttachmentFormat = d.depth;
    ri.stencilAttachmentFormat = d.depth;
    VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gi.pNext = &ri;
    gi.stageCount = 2;
    gi.pStages = st;
    gi.pVertexInputState = &vin;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    // Without a depth target, no depth-stencil state is passed, which Vulkan allows for dynamic
    // rendering with no depth or stencil format.
    gi.pDepthStencilState = d.depth != VK_FORMAT_UNDEFINED ? &ds : nullptr;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = d.layout;
    VkPipeline p = VK_NULL_HANDLE;
    // The pipeline is created without a pipeline cache; on success the caller owns it and destroys
    // it on g_vk.dev.
    VK_CHECK(vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, &gi, nullptr, &p));
    return p;
}

// The buffer comes from the runtime's VMA allocator, so it is freed with vmaDestroyBuffer on
// g_vk.vma with both handles.
bench_host_buffer bench_mapped_buffer(uint64_t size, VkBufferUsageFlags usage)
{
    bench_host_buffer b;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // AUTO with sequential-write host access lets VMA choose host-visible memory; fill it in order
    // and avoid reading it back, since such memory may be slow to read. MAPPED keeps it mapped for
    // its whole life.
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &b.buffer, &b.mem, &info));
    // Set because of the MAPPED flag, and valid until the buffer is destroyed.
    b.mapped = static_cast<uint8_t *>(info.pMappedData);
    return b;
}
