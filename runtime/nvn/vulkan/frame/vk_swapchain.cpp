/* The swapchain and the frame path around it. */
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"

extern "C" {
// The clear colour of the open frame, copied from vk_frame_begin's argument and used by
// begin_rendering when it clears.
__attribute__((visibility("default"))) float vk_frame_clear[4];
extern std::atomic<const char *> g_rq_where;
}

namespace {

// Acquire semaphores rotate over three slots. Each slot remembers the pending sequence of the
// submission that waits on its semaphore, so a slot is reused only after that work finished.
constexpr int kFrameSlots = 3;


// slot is the slot used last and image the acquired swapchain index. present holds one semaphore
// per swapchain image. open_acquire is the semaphore the frame's submission waits on. fg_installed
// makes frame generation be tried only once. vsync comes from the mode pick, and mode_logged keeps
// the mode line to one print.
struct frame_state {
    int slot;
    VkSemaphore acquire[kFrameSlots];
    uint64_t slot_seq[kFrameSlots];
    VkSemaphore present[VK_MAX_SWAPCHAIN_IMAGES];
    uint32_t image;
    VkSemaphore open_acquire;
    bool fg_installed;
    uint8_t vsync;
    bool mode_logged;
};
frame_state g_frame;
// Set by vk_request_swapchain_recreate and consumed with exchange in vk_frame_begin, so each
// request causes one recreation.
std::atomic<uint8_t> g_recreate{0};
// The whole image by default. vk_shot_crop hands out this array, so callers change it in place.
float g_shot_crop[4] = {0, 0, 1, 1};

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

bool trace_on()
{
    static const bool on = env_present("TOLVENAR_VK_TRACE");
    return on;
}

VkSemaphore make_semaphore()
{
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &s));
    return s;
}

// The render worker's activity label while a call may block.
struct worker_label {
    const char *prev = nullptr;
    explicit worker_label(const char *label)
    {
        if (!vk_is_render_worker) return;
        prev = g_rq_where.load(std::memory_order_relaxed);
        vk_rq_at(label);
    }
    ~worker_label()
    {
        if (vk_is_render_worker) vk_rq_at(prev);
    }
};

// A full barrier over all stages and memory access for mip 0, layer 0 of a colour image.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    q_vkCmdPipelineBarrier2(cb, &di);
}

void full_viewport(VkCommandBuffer cb)
{
    VkViewport vp{0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, 0, 1};
    VkRect2D sc{{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    q_vkCmdSetViewport(cb, 0, 1, &vp);
    q_vkCmdSetScissor(cb, 0, 1, &sc);
}

// vk_frame_begin clears, while vk_frame_resume loads so that what was already drawn is kept.
// Viewport and scissor are set to the whole swapchain each time.
void begin_rendering(VkCommandBuffer cb, bool clear)
{
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = g_vk.sc_views[g_frame.image];
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    std::memcpy(ca.clearValue.color.float32, vk_frame_clear, sizeof vk_frame_clear);
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {g_vk.sc_width, g_vk.sc_height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    q_vkCmdBeginRendering(cb, &ri);
    full_viewport(cb);
}

VkPresentModeKHR mode_of(const char *name)
{
    // Any other name gives FIFO.
    if (std::strcmp(name, "mailbox") == 0) return VK_PRESENT_MODE_MAILBOX_KHR;
    if (std::strcmp(name, "immediate") == 0) return VK_PRESENT_MODE_IMMEDIATE_KHR;
    return VK_PRESENT_MODE_FIFO_KHR;
}

void recreate()
{
    vk_swapchain_create();
}

}  // namespace

extern "C" {

uint32_t vk_sc_image_count(uint32_t min_count, uint32_t max_count)
{
    // One image above the minimum. A max_count of 0 means the surface has no maximum. Example: min
    // 2 and max 0 gives 3, while min 3 and max 3 gives 3. The result never exceeds
    // VK_MAX_SWAPCHAIN_IMAGES.
    uint32_t n = min_count + 1;
    if (max_count != 0 && max_count <= n) n = max_count;
    return n > VK_MAX_SWAPCHAIN_IMAGES ? VK_MAX_SWAPCHAIN_IMAGES : n;
}

vk_present_choice vk_present_mode_pick(const vk_present_inputs *in, const VkPresentModeKHR *offered,
                                       uint32_t offered_count)
{
    // Mailbox is the default. The environment name wins and is printed as given, even when mode_of
    // maps it to FIFO. Otherwise the V-Sync option chooses FIFO with vsync 1 only under all the
    // conditions below.
    vk_present_choice c{VK_PRESENT_MODE_MAILBOX_KHR, 0, "mailbox", ""};
    if (in->env_present) {
        c.mode = mode_of(in->env_present);
        c.name = in->env_present;
    } else if (in->vsync_setting && in->fps >= 1 && in->fps <= 60 && !in->period_scale &&
               (!in->hidden || in->vsync_test) && !in->deterministic) {
        c.mode = VK_PRESENT_MODE_FIFO_KHR;
        c.vsync = 1;
        c.name = "fifo";
        c.suffix = " (V-Sync option)";
    }
    bool found = false;
    for (uint32_t i = 0; i < offered_count; i++) found = found || offered[i] == c.mode;
    // When the chosen mode is not offered, FIFO is used, which every Vulkan surface supports. The
    // name and vsync are kept, so an unoffered mailbox reads "mailbox" with vsync 0.
    if (!found) c.mode = VK_PRESENT_MODE_FIFO_KHR;
    return c;
}

uint8_t vk_wide_box_for(uint32_t width, uint32_t height)
{
    if (height == 0) return 1;
    // The deviation is absolute, not relative. Example: 1366x768 gives 1.7786, within 0.02 of
    // 1.7778, so the result is 0. 2560x1080 gives 1. A zero height gives 1.
    return std::fabs((double)width / (double)height - 16.0 / 9.0) > 0.02 ? 1 : 0;
}

void vk_readback_fix(uint8_t *pixels, uint64_t count, VkFormat format)
{
    // count is in pixels of 4 bytes each. For BGRA formats bytes 0 and 2 are swapped to give RGBA
    // order, and alpha is always set opaque.
    const bool swap = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    for (uint64_t i = 0; i < count; i++) {
        uint8_t *p = pixels + i * 4;
        if (swap) {
            const uint8_t t = p[0];
            p[0] = p[2];
            p[2] = t;
        }
        p[3] = 255;
    }
}

uint8_t vk_vsync_flag(void) { return g_frame.vsync; }
uint32_t vk_frame_image_index(void) { return g_frame.image; }

void vk_swapchain_create(void)
{
    // The swapchain is replaced only after the queue is drained and the device idles, because the
    // old images may still be in use.
    if (g_vk.swapchain) {
        // The old images may still be in use by work in flight.
        vkq_drain();
        vk_device_wait();
    }
    VkSurfaceCapabilitiesKHR caps{};
    VK_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.phys, g_vk.surface, &caps));
    VkExtent2D extent = caps.currentExtent;
    // A current extent of 0xFFFFFFFF means the swapchain decides the size. The window's pixel size
    // is then used, clamped to the surface limits.
    if (extent.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(ui_window(), &w, &h);
        extent.width = (uint32_t)(w < 0 ? 0 : w);
        extent.height = (uint32_t)(h < 0 ? 0 : h);
        if (extent.width && extent.height) {
            extent.width = SDL_clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
            extent.height = SDL_clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
        }
    }
    // A zero extent, as in a minimised window, returns with the old swapchain, if any, left in
    // place.
    if (extent.width == 0 || extent.height == 0) return;

    VkSurfaceFormatKHR formats[64];
    uint32_t nformats = 64;
    VkResult fr = vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nformats, formats);
    // VK_INCOMPLETE is accepted, and only the first 64 formats are looked at.
    if (fr != VK_SUCCESS && fr != VK_INCOMPLETE) vk_fatal_call("vkGetPhysicalDeviceSurfaceFormatsKHR", fr, __FILE__, __LINE__);
    if (nformats == 0) vk_fatal("FATAL: [vk] the surface offers no formats\n");
    VkSurfaceFormatKHR format = formats[0];
    // B8G8R8A8_UNORM with sRGB nonlinear colour space is preferred. Otherwise the first format
    // offered is used.
    for (uint32_t i = 0; i < nformats; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            format = formats[i];

    VkPresentModeKHR modes[16];
    uint32_t nmodes = 16;
    VkResult mr = vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &nmodes, modes);
    // A failed query leaves no modes offered, so the pick falls back to FIFO.
    if (mr != VK_SUCCESS && mr != VK_INCOMPLETE) nmodes = 0;
    vk_present_inputs in{};
    in.env_present = std::getenv("TOLVENAR_VK_PRESENT");
    in.vsync_setting = g_settings.vsync;
    in.fps = (int)g_settings.fps;
    in.period_scale = env_present("TAVO_FPS_PERIOD_SCALE");
    in.hidden = env_present("TOLVENAR_HIDDEN");
    in.vsync_test = env_present("TAVO_VSYNC_TEST");
    in.deterministic = diag_deterministic();
    const vk_present_choice choice = vk_present_mode_pick(&in, modes, nmodes);
    g_frame.vsync = choice.vsync;
    if (!g_frame.mode_logged) {
        g_frame.mode_logged = true;
        std::fprintf(stderr, "[vk] present mode %s%s\n", choice.name, choice.suffix);
    }

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = g_vk.surface;
    ci.minImageCount = vk_sc_image_count(caps.minImageCount, caps.maxImageCount);
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = choice.mode;
    ci.clipped = VK_TRUE;
    // The old swapchain is handed over at creation. Its image views and then the swapchain itself
    // are destroyed only after the new one exists.
    ci.oldSwapchain = g_vk.swapchain;
    VkSwapchainKHR created = VK_NULL_HANDLE;
    VK_CHECK(g_vk_sc.sc_create(g_vk.dev, &ci, NULL, &created));

    for (uint32_t i = 0; i < VK_MAX_SWAPCHAIN_IMAGES; i++) {
        if (g_vk.sc_views[i]) vkDestroyImageView(g_vk.dev, g_vk.sc_views[i], nullptr);
        g_vk.sc_views[i] = VK_NULL_HANDLE;
    }
    if (g_vk.swapchain) g_vk_sc.sc_destroy(g_vk.dev, g_vk.swapchain, nullptr);
    g_vk.swapchain = created;
    // Frame generation is offered the swapchain once, at the first creation. The function pointers
    // are passed by address, so it may replace the ones used for every later create, acquire and
    // present.
    if (!g_frame.fg_installed) {
        g_frame.fg_installed = true;
        const bool installed = tmp_fg_install(&g_vk.swapchain, &ci, &g_vk_sc.sc_create, &g_vk_sc.sc_destroy,
                                              &g_vk_sc.sc_get_images, &g_vk_sc.sc_acquire, &g_vk_sc.sc_present);
        // Frame generation took the swapchain and then refused it: the
        // handle left is not one the ordinary functions may use.
        if (!installed && g_vk.swapchain != created) {
            ci.oldSwapchain = VK_NULL_HANDLE;
            VK_CHECK(g_vk_sc.sc_create(g_vk.dev, &ci, NULL, &g_vk.swapchain));
        }
    }

    g_vk.sc_format = format.format;
    g_vk.sc_width = extent.width;
    g_vk.sc_height = extent.height;
    // The wide-box remap follows the new extent on every creation.
    g_wide_box_possible = vk_wide_box_for(extent.width, extent.height);
    std::fprintf(stderr, "[vk] wide box remap: %s (window %ux%u)\n", g_wide_box_possible ? "on" : "off", extent.width,
                 extent.height);

    // Images are zeroed first and the count is capped at VK_MAX_SWAPCHAIN_IMAGES. A view is made
    // for each image returned.
    std::memset(g_vk.sc_images, 0, sizeof g_vk.sc_images);
    uint32_t count = VK_MAX_SWAPCHAIN_IMAGES;
    VkResult ir = g_vk_sc.sc_get_images(g_vk.dev, g_vk.swapchain, &count, g_vk.sc_images);
    if (ir != VK_SUCCESS && ir != VK_INCOMPLETE) vk_fatal_call("sc_get_images", ir, __FILE__, __LINE__);
    g_vk.sc_count = count;
    if (env_present("TAVO_TMP_LOG"))
        std::fprintf(stderr, "[vk] swapchain %p: %u images (%d)%c", (void *)g_vk.swapchain, count, (int)ir, '\n');
    for (uint32_t i = 0; i < count; i++) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = g_vk.sc_images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &g_vk.sc_views[i]));
    }
}

int vk_frame_begin(const float *clear)
{
    // The open flag is cleared first, so any early return leaves no frame open. The result is 1
    // only when rendering has begun on an acquired image.
    vk_frame_open_set(0);
    // A pending request recreates only an existing swapchain. A missing one is created by the size
    // check below.
    if (g_recreate.exchange(0) && g_vk.swapchain) recreate();
    int w = 0, h = 0;
    if (!ui_window() || !SDL_GetWindowSizeInPixels(ui_window(), &w, &h) || w <= 0 || h <= 0) return 0;
    if (!g_vk.swapchain || (uint32_t)w != g_vk.sc_width || (uint32_t)h != g_vk.sc_height) recreate();
    // Recreation can leave no swapchain when the extent was zero, so this is checked again.
    if (!g_vk.swapchain) return 0;
    if (trace_on())
        std::fprintf(stderr, "[vk] frame begin %dx%d (swapchain %ux%u)\n", w, h, g_vk.sc_width, g_vk.sc_height);

    // Slots go 0, 1, 2, 0. Waiting on the slot's sequence makes sure the submission that last
    // waited on this semaphore has finished before it is signalled again.
    const int slot = g_frame.slot = (g_frame.slot + 1) % kFrameSlots;
    if (!g_frame.acquire[slot]) g_frame.acquire[slot] = make_semaphore();
    vk_wait_reason = "frame slot";
    vk_wait_seq(g_frame.slot_seq[slot]);

    uint32_t index = 0;
    VkResult r;
    {
        worker_label label("acquiring a swapchain image");
        // There is no timeout. An out-of-date swapchain is recreated and the acquire is retried
        // once. A suboptimal result is accepted here and handled after present.
        r = g_vk_sc.sc_acquire(g_vk.dev, g_vk.swapchain, UINT64_MAX, g_frame.acquire[slot], VK_NULL_HANDLE, &index);
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            recreate();
            r = g_vk_sc.sc_acquire(g_vk.dev, g_vk.swapchain, UINT64_MAX, g_frame.acquire[slot], VK_NULL_HANDLE, &index);
        }
    }
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        std::fprintf(stderr, "[vk] acquire failed: %d\n", (int)r);
        return 0;
    }
    g_frame.image = index;
    g_frame.open_acquire = g_frame.acquire[slot];
    // The sequence of the submission that will wait on this acquire semaphore, which is checked
    // when the slot comes round again.
    g_frame.slot_seq[slot] = vk_pending_seq();
    std::memcpy(vk_frame_clear, clear, sizeof vk_frame_clear);

    VkCommandBuffer cb = vk_cmd();
    // The undefined old layout drops the image's earlier contents, which is fine because
    // begin_rendering clears it.
    image_barrier(cb, g_vk.sc_images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    begin_rendering(cb, true);
    vk_frame_open_set(1);
    return 1;
}

void vk_frame_suspend(void)
{
    if (vk_frame_open()) q_vkCmdEndRendering(vk_cmd());
}

void vk_frame_resume(void)
{
    if (vk_frame_open()) begin_rendering(vk_cmd(), false);
}

uint64_t vk_frame_extent(void) { return (uint64_t)g_vk.sc_width | ((uint64_t)g_vk.sc_height << 32); }

VkCommandBuffer vk_frame_cmd(void) { return vk_cmd(); }

void vk_frame_end(const char *png_path)
{
    if (!vk_frame_open()) return;
    VkCommandBuffer cb = vk_cmd();
    q_vkCmdEndRendering(cb);
    const VkImage image = g_vk.sc_images[g_frame.image];
    const uint32_t w = g_vk.sc_width, h = g_vk.sc_height;
    const bool hash = diag_hash_wanted() != 0, flicker = diag_flicker_wanted() != 0;
    // A read-back is needed for a PNG, a frame hash or a flicker check.
    const bool readback = png_path || hash || flicker;
    vk_transient_alloc rb{};
    if (readback) {
        vk_readback(&rb, (uint64_t)w * h * 4);
        // The copy is recorded after rendering ends and before the present transition, so it sees
        // the finished frame.
        image_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.bufferOffset = rb.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        q_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &region);
        image_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    image_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);

    // One present semaphore per swapchain image, made on the image's first present.
    VkSemaphore &ps = g_frame.present[g_frame.image];
    if (!ps) ps = make_semaphore();
    // Noted before the submit, and waited on after present, so the pixels are read only once that
    // work finished.
    const uint64_t noted = vk_pending_seq();
    vk_submit_extra(g_frame.open_acquire, ps);

    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &ps;
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_vk.swapchain;
    pi.pImageIndices = &g_frame.image;
    VkResult r;
    {
        worker_label label("vkQueuePresentKHR");
        // The queue guard serialises this present with other uses of the queue.
        vk_queue_guard guard;
        r = g_vk_sc.sc_present(g_vk.queue, &pi);
    }
    // A suboptimal or out-of-date present recreates the swapchain at once, and the frame is closed
    // either way.
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) recreate();
    vk_frame_open_set(0);

    if (!readback) return;
    vk_wait_reason = "frame read-back";
    vk_wait_seq(noted);
    uint8_t *pixels = static_cast<uint8_t *>(rb.mapped) + rb.offset;
    vk_readback_fix(pixels, (uint64_t)w * h, g_vk.sc_format);
    // Hash, flicker and PNG see the same fixed RGBA pixels, numbered as the frame after
    // diag_frame().
    const uint64_t frame = diag_frame() + 1;
    if (hash) diag_frame_hash(frame, pixels, w, h);
    if (flicker) diag_flicker_check(frame, pixels, w, h, vk_save_png);
    if (png_path) vk_save_png(png_path, pixels, w, h);
}

void vk_request_swapchain_recreate(void) { g_recreate.store(1); }

float *vk_shot_crop(void) { return g_shot_crop; }

void backend_clear_window(void)
{
    // Presents one black frame. It does nothing without a device or when no frame can begin.
    static const float black[4] = {0, 0, 0, 1};
    if (!g_vk.dev) return;
    if (vk_frame_begin(black)) vk_frame_end(nullptr);
}

}  // extern "C"
