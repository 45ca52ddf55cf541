#pragma once
// Shared pieces of the Vulkan tests: the device brought up once per process
// (on lavapipe, with the offscreen SDL driver), small buffer and image
// helpers, and re-running this test binary as a child with its own
// environment (for switches that are read once per process).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "tests/support/test_util.h"

namespace vkt {

// ui_window_init once; returns what it printed on standard error the first
// time (empty later).
std::string device_up();

struct buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    void *mapped = nullptr;
    uint64_t size = 0;
};
// Host-visible, mapped, usable as transfer source and destination.
buffer make_buffer(uint64_t size);
void free_buffer(buffer &b);

struct image {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation mem = VK_NULL_HANDLE;
    uint32_t w = 0, h = 0, layers = 0, levels = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
};
image make_image(uint32_t w, uint32_t h, uint32_t layers, uint32_t levels, VkFormat format,
                 VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
void free_image(image &i);
// Records the move from the undefined to the general layout.
void image_to_general(VkCommandBuffer cb, const image &i);

// Runs this binary with a gtest filter and extra environment (in another
// working folder when cwd is given).
tavo_test::RunResult run_self(const std::string &filter, const std::map<std::string, std::string> &env,
                              int timeout_s = 240, const std::string &cwd = "");
// True inside a child started by run_self.
bool is_child();

// An Xvfb on a display it picks itself (display empty when it did not
// start); stopped at scope exit.
struct xvfb {
    pid_t pid = -1;
    std::string display;
    xvfb();
    ~xvfb();
    xvfb(const xvfb &) = delete;
    xvfb &operator=(const xvfb &) = delete;
};

// Fails the current test when validation reported anything unexpected.
void expect_validation_clean();

}  // namespace vkt
