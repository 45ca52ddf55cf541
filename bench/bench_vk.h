#pragma once
// What the renderer's benchmarks share: ending a measured step the way a
// frame's end does, a barrier between recorded runs, and the plain Vulkan
// objects their bare peers make on the runtime's device (bench_vk.cpp).
#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

#include "runtime/nvn/vulkan/device/vk_submit.h"

// Submits what was recorded and waits for it, as the executor's flush does.
inline void bench_flush()
{
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    vk_wait_reason = "flush";
    renderer_flush();
}

// Every write before it done and visible to every read and write after it.
inline void bench_full_barrier(VkCommandBuffer cb, PFN_vkCmdPipelineBarrier2 barrier2)
{
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    barrier2(cb, &di);
}

// A graphics pipeline as a bare program makes one: the two stages' "main",
// triangle lists, a dynamic viewport and scissor, fill without culling, one
// sample, no blending, dynamic rendering into one colour target of the
// format (and a depth-stencil target when depth is not UNDEFINED, tested
// LESS and written when depth_test). With a vertex stride, one vertex
// stream of `attributes` four-float attributes 16 bytes apart.
struct bench_pipeline_desc {
    VkShaderModule vs, fs;
    VkPipelineLayout layout;
    VkFormat colour, depth;
    uint32_t vertex_stride, attributes;
    bool depth_test;
};
VkPipeline bench_graphics_pipeline(const bench_pipeline_desc &d);

// A persistently mapped buffer for sequential host writes.
struct bench_host_buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    uint8_t *mapped = nullptr;
};
bench_host_buffer bench_mapped_buffer(uint64_t size, VkBufferUsageFlags usage);
