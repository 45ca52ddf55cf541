#pragma once
// The FSR 4 library's GPU tests: a lavapipe instance and device of their own
// (validation and synchronization validation on, push descriptors, 16-bit
// floats, storage writes without a format), the library loaded with dlopen
// from the package folder, small images and buffers, one-shot submissions.
#include <functional>
#include <string>
#include <vector>

#include "fsr4_upscaler/pellum_fsr4.h"

namespace fsr4_kit {

struct Gpu {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties mem{};
    const Fsr4Api *api = nullptr;
    std::string why;   // empty when everything above is ready
};

// Brought up once per process.
Gpu &gpu();
// A second device on the same adapter, with or without push descriptors.
VkDevice make_device(bool push_descriptor);

// Validation messages since the last call (newer-than-layer ids left out).
std::vector<std::string> take_messages();

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint32_t w = 0, h = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
};
Image make_image(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage);
void free_image(Image &i);

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *map = nullptr;
    VkDeviceSize size = 0;
};
Buffer make_buffer(VkDeviceSize size, VkBufferUsageFlags usage);
void free_buffer(Buffer &b);

// Records fn into a fresh command buffer, submits it and waits.
void submit(const std::function<void(VkCommandBuffer)> &fn);

// Runs fn with standard error going to a file; returns what was written.
std::string capture_stderr(const std::function<void()> &fn);
std::string capture_stdout(const std::function<void()> &fn);

}  // namespace fsr4_kit
