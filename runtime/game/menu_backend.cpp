/* ImGui's Vulkan backend on the renderer's device: started from g_vk for
 * dynamic rendering into the swapchain's format, and textures of the
 * game-code library's own pixels. The backend keeps one vertex and index
 * buffer pair per image count and reuses them without fences, so the count
 * it is given exceeds the frames the renderer keeps in flight. */
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

constexpr uint32_t kPoolSize = 64;
constexpr uint32_t kMinImages = 2;
constexpr uint32_t kFramesInFlight = 3;

std::atomic<menu_backend_start_fn> g_start{nullptr};
bool g_running;
bool g_refusal_logged;
// The backend keeps a pointer to the format list until it stops.
VkFormat g_format;

bool start(ImGui_ImplVulkan_InitInfo *info)
{
    const menu_backend_start_fn fn = g_start.load();
    return fn ? fn(info) : ImGui_ImplVulkan_Init(info);
}

VkImageView colour_view(VkImage image)
{
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    return vkCreateImageView(g_vk.dev, &vi, nullptr, &view) == VK_SUCCESS ? view : VK_NULL_HANDLE;
}

// The image's transfer is recorded on the upload command buffer, which the
// submission runs (and ends with a full barrier) before the frame samples it.
void upload(VkImage image, const void *pixels, uint32_t width, uint32_t height)
{
    VkCommandBuffer cb = vk_upload_cmd();
    vk_image_init_layout(cb, image, VK_IMAGE_ASPECT_COLOR_BIT);
    vk_transient_alloc staging{};
    vk_transient_copy(&staging, pixels, (uint64_t)width * height * 4, 16);
    VkBufferImageCopy region{};
    region.bufferOffset = staging.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    q_vkCmdCopyBufferToImage(cb, staging.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

} // namespace

void menu_backend_start_set(menu_backend_start_fn fn) { g_start.store(fn); }

bool menu_backend_running(void) { return g_running; }

extern "C" {

bool vk_imgui_backend_init(void)
{
    if (g_running) return true;
    if (!g_vk.dev || !ImGui::GetCurrentContext()) return false;
    g_format = g_vk.sc_format;
    ImGui_ImplVulkan_InitInfo info{};
    info.ApiVersion = g_vk.api;
    info.Instance = g_vk.instance;
    info.PhysicalDevice = g_vk.phys;
    info.Device = g_vk.dev;
    info.QueueFamily = g_vk.queue_family;
    info.Queue = g_vk.queue;
    info.DescriptorPoolSize = kPoolSize;
    info.MinImageCount = kMinImages;
    info.ImageCount = std::max(g_vk.sc_count, kFramesInFlight) + 1;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.PipelineCache = g_vk.pcache;
    info.UseDynamicRendering = true;
    info.PipelineRenderingCreateInfo = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    info.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
    info.PipelineRenderingCreateInfo.pColorAttachmentFormats = &g_format;
    if (!start(&info)) {
        // The overlay asks again every second; one line says it all.
        if (!g_refusal_logged) std::fputs("[vk] ImGui Vulkan backend init failed\n", stderr);
        g_refusal_logged = true;
        return false;
    }
    g_running = true;
    return true;
}

void vk_imgui_backend_shutdown(void)
{
    if (!g_running) return;
    vkq_drain();
    vk_device_wait();
    ImGui_ImplVulkan_Shutdown();
    g_running = false;
}

void *vk_imgui_texture_rgba(const void *pixels, uint32_t width, uint32_t height)
{
    if (!pixels || width == 0 || height == 0 || !g_running || !ImGui::GetCurrentContext()) return nullptr;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {width, height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation memory = VK_NULL_HANDLE;
    if (vmaCreateImage(g_vk.vma, &ci, &ai, &image, &memory, nullptr) != VK_SUCCESS) return nullptr;
    upload(image, pixels, width, height);
    const VkImageView view = colour_view(image);
    if (!view) {
        vk_defer_image(image, memory); // the upload already names it
        return nullptr;
    }
    return (void *)ImGui_ImplVulkan_AddTexture(vk_default_sampler(1), view, VK_IMAGE_LAYOUT_GENERAL);
}

} // extern "C"
