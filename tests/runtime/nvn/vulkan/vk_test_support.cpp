/*
 * Helpers for the Vulkan tests: one-time device bring-up that echoes and returns its log,
 * VMA-backed buffers and images with matching free functions that reset the handle structs, a
 * layout barrier, re-running this binary as a marked child, and an Xvfb server whose display
 * number is read back over a pipe. Buffers and images come from g_vk.vma, so the device must be up
 * first.
 */
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace vkt {

std::string device_up()
{
    // A function-local flag, so every call after the first returns an empty string without
    // initialising again.
    static bool done = false;
    if (done) return "";
    done = true;
    testing::internal::CaptureStderr();
    ui_window_init();
    // The captured text is written back to stderr so it still appears in the test output.
    std::string log = testing::internal::GetCapturedStderr();
    std::fputs(log.c_str(), stderr);
    return log;
}

buffer make_buffer(uint64_t size)
{
    buffer b;
    b.size = size;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &b.buf, &b.mem, &info));
    b.mapped = info.pMappedData;
    return b;
}

void free_buffer(buffer &b)
{
    // A buffer that is already freed or never made is skipped; resetting to defaults makes a
    // second call do nothing.
    if (b.buf) vmaDestroyBuffer(g_vk.vma, b.buf, b.mem);
    b = {};
}

image make_image(uint32_t w, uint32_t h, uint32_t layers, uint32_t levels, VkFormat format, VkImageUsageFlags usage)
{
    image i;
    i.w = w;
    i.h = h;
    i.layers = layers;
    i.levels = levels;
    i.format = format;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = levels;
    ci.arrayLayers = layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // No mapping is requested; optimal-tiling images are reached through transfers.
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &i.img, &i.mem, nullptr));
    return i;
}

void free_image(image &i)
{
    if (i.img) vmaDestroyImage(g_vk.vma, i.img, i.mem);
    i = {};
}

void image_to_general(VkCommandBuffer cb, const image &i)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // Undefined as the old layout lets the driver discard earlier contents; the range covers every
    // level and layer of the colour aspect.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = i.img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, i.levels, 0, i.layers};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    q_vkCmdPipelineBarrier2(cb, &di);
}

tavo_test::RunResult run_self(const std::string &filter, const std::map<std::string, std::string> &env, int timeout_s,
                              const std::string &cwd)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate the string, hence the byte kept spare; on failure n is -1 and
    // the path is left empty.
    self[n > 0 ? n : 0] = '\0';
    tavo_test::RunOptions opt;
    opt.set_env = env;
    // The marker that is_child looks for.
    opt.set_env["VKT_CHILD"] = "1";
    opt.timeout_s = timeout_s;
    opt.cwd = cwd;
    return tavo_test::run({self, "--gtest_filter=" + filter}, opt);
}

bool is_child() { return std::getenv("VKT_CHILD") != nullptr; }

xvfb::xvfb()
{
    int fds[2];
    // If pipe fails, pid stays -1 and display empty, so the destructor does nothing.
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              (char *)nullptr);
        // Reached only if exec failed; _exit skips the parent's atexit handlers in the forked
        // copy.
        _exit(127);
    }
    // Closing the parent's write end lets read see end of file if the child exits without writing.
    close(fds[1]);
    char buf[32] = {};
    size_t n = 0;
    while (n < sizeof buf - 1 && read(fds[0], buf + n, 1) == 1 && buf[n] != '\n') n++;
    close(fds[0]);
    buf[n] = 0;
    if (n) display = std::string(":") + buf;
}

xvfb::~xvfb()
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    // Waiting reaps the child so no zombie is left.
    waitpid(pid, &status, 0);
}

void expect_validation_clean()
{
    EXPECT_EQ(vk_validation_unexpected(), 0u) << "validation reported API misuse (see [validation] lines)";
}

}  // namespace vkt
