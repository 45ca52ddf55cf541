#pragma once
// What the renderer's benchmarks share: ending a measured step the way a
// frame's end does, and a barrier between recorded runs.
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
