#pragma once
// Shared by the GPU runner's units: the one Vulkan context of the harness,
// the objects of one run and their helpers.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "tests/runtime/nvn/maxwell/shader_harness_gpu.h"

namespace shader_harness {
namespace gpu_detail {

struct context {
    bool ready = false;
    std::string why;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties mem{};
    std::vector<std::string> *sink = nullptr;   // messages of the current run
    std::mutex lock;
};

// The harness's context, created on first use.
context &ctx();

// Objects of one run, destroyed in reverse order of creation.
struct run_scope {
    context &c;
    std::vector<std::function<void()>> undo;
    explicit run_scope(context &cc) : c(cc) {}
    ~run_scope()
    {
        vkDeviceWaitIdle(c.device);
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }
};

struct buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void *map = nullptr;
    VkDeviceSize size = 0;
};

bool memory_type(const context &c, uint32_t bits, VkMemoryPropertyFlags flags, uint32_t *out);
// A host-visible, mapped and zeroed buffer, destroyed with the run.
bool make_buffer(run_scope &s, VkDeviceSize size, VkBufferUsageFlags usage, buffer *b, std::string *err);

struct image_binding {
    uint32_t binding;
    VkImageView view;
    VkSampler sampler;   // null for a storage image
};

struct binding_plan {
    std::vector<VkDescriptorSetLayoutBinding> bindings;  // buffers first, then images
    std::vector<std::pair<uint32_t, buffer>> buffers;    // binding -> buffer
    std::vector<image_binding> images;
};

struct image {
    VkImage img = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0, texel_bytes = 16;
    bool storage = false;
};

// Runs `record` in a command buffer of its own and waits for it.
bool one_shot(context &c, const std::function<void(VkCommandBuffer)> &record);
// A full memory barrier between everything before and after.
void barrier_all(VkCommandBuffer cmd);
// One image per texture slot of the result, uploaded, with its bindings
// added to the plan.
bool make_images(run_scope &s, const maxwell_result *res, const gpu_inputs &in, VkShaderStageFlags stage_bit,
                 binding_plan *plan, std::vector<image> *images, std::string *err);

}  // namespace gpu_detail
}  // namespace shader_harness
