/* FSR 3 frame generation: the library's frame-generation swapchain, put in
 * place of the ordinary swapchain functions once, at the first swapchain
 * creation; the frame-generation context for the swapchain's extent; and the
 * per-frame configuration and preparation. Generated frames, queues and
 * pacing are the library's own. */
#include <cfloat>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/temporal/vk_camera_values.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"

namespace {

// The only flag for the frame-generation context.
constexpr uint32_t kFramegenFlags = 0x10;   // infinite depth
// The cutscenes setting value for "30fg", tested in `generating_now` and `tmp_frame_gen_wanted`.
constexpr int32_t kCutscenes30fg = 2;
// With `TAVO_TMP_LOG` set, `report` prints once each time `frame_id` reaches a multiple of this.
constexpr uint32_t kReportEvery = 120;
// The present chain draws into the hudless image as a colour attachment, and it is sampled as
// well.
constexpr VkImageUsageFlags kHudlessUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// `active` becomes true only after a complete install. `swapchain_ctx` owns the library's
// swapchain, `ctx` is the frame-generation context, and `create`/`destroy` are the library's
// swapchain functions reached through the wrappers.
struct fg_state {
    bool active = false;
    ffx_context swapchain_ctx = nullptr;
    ffx_context ctx = nullptr;
    uint32_t width = 0, height = 0; /* the extent ctx was made for */
    ffx_create_swapchain_fn create = nullptr;
    ffx_destroy_swapchain_fn destroy = nullptr;
    ffx_last_present_count_fn last_present_count = nullptr;
    // The hudless image is kept across frames. `hudless_prepared` is cleared at each
    // `tmp_fg_hudless_target` call and set only when a view exists, so `configure` passes only
    // this frame's image.
    tmp_image hudless{};
    bool hudless_prepared = false;
    // Advanced once per `tmp_fg_update`. `configure` and `prepare` of the same frame share one
    // value.
    uint64_t frame_id = 0;
    uint32_t configure_failures = 0, prepare_failures = 0;
    // The present and frame counts at the last report, so each report line prints differences.
    uint64_t reported_presents = 0, reported_frames = 0;
};
fg_state g_fg;

bool frame_gen_setting() { return g_settings.frame_gen != 0; }

// Frames are generated now: the setting, or a 30 fps cutscene under "30fg".
bool generating_now() { return frame_gen_setting() || (g_settings.cutscenes == kCutscenes30fg && tavo_cutscene_30()); }

// Matches `vkCreateSwapchainKHR`'s signature and adds the swapchain context, so every recreation
// goes through the same library context.
VKAPI_ATTR VkResult VKAPI_CALL create_wrapper(VkDevice device, const VkSwapchainCreateInfoKHR *ci,
                                              const VkAllocationCallbacks *allocator, VkSwapchainKHR *swapchain)
{
    return g_fg.create(device, ci, allocator, swapchain, &g_fg.swapchain_ctx);
}

VKAPI_ATTR void VKAPI_CALL destroy_wrapper(VkDevice device, VkSwapchainKHR swapchain,
                                           const VkAllocationCallbacks *allocator)
{
    g_fg.destroy(device, swapchain, allocator, &g_fg.swapchain_ctx);
}

// `user` is `&g_fg.ctx`, so the callback dispatches on whatever context is current, also after a
// rebuild. It returns 1 when the library is not loaded.
uint32_t framegen_callback(ffx_header *desc, void *user)
{
    return ffx_api() ? ffx_api()->dispatch(static_cast<ffx_context *>(user), desc) : 1;
}

// Entry `i` of the reserved queues: below, 0 presents, 1 acquires and 2 runs async compute, each
// at index 0.
ffx_queue_vk queue_of(int i)
{
    return {g_vk.fg_queue[i], (uint32_t)g_vk.fg_family[i], 0};
}

// The library's swapchain context in place of the swapchain just made.
bool create_swapchain_context(const ffx_entries &api, VkSwapchainKHR *swapchain, const VkSwapchainCreateInfoKHR *ci)
{
    ffx_create_swapchain_vk d{};
    d.header.type = FFX_CREATE_SWAPCHAIN_FRAMEGEN_VK;
    d.physical_device = g_vk.phys;
    d.device = g_vk.dev;
    // The library works on the caller's handle through this pointer; on success the handle names
    // the library's swapchain.
    d.swapchain = swapchain;
    d.create_info = *ci;
    d.create_info.oldSwapchain = VK_NULL_HANDLE;
    d.game_queue = {g_vk.queue, g_vk.queue_family, 0};
    d.async_compute_queue = queue_of(2);
    d.present_queue = queue_of(0);
    d.image_acquire_queue = queue_of(1);
    // This lookup routes the swapchain and device-wait names to the DLSS bridge first.
    ffx_backend_vk backend = ffx_backend(ffx_swapchain_lookup);
    d.header.next = &backend.header;
    const uint32_t r = api.create(&g_fg.swapchain_ctx, &d.header, nullptr);
    if (r == 0) return true;
    std::fprintf(stderr, "[tmp] frame generation swapchain failed: %u\n", r);
    g_fg.swapchain_ctx = nullptr;
    return false;
}

// The context for the swapchain's extent, made again after a device wait when
// the extent changed.
bool framegen_context(const ffx_entries &api)
{
    // The extent comes from the current swapchain, so a swapchain recreated at a new size rebuilds
    // the context at the next update.
    if (g_fg.ctx && g_fg.width == g_vk.sc_width && g_fg.height == g_vk.sc_height) return true;
    if (g_fg.ctx) {
        // The device goes idle before the old context is destroyed.
        vk_device_wait();
        api.destroy(&g_fg.ctx, nullptr);
        g_fg.ctx = nullptr;
    }
    ffx_create_framegen c{};
    c.header.type = FFX_CREATE_FRAMEGEN;
    c.flags = kFramegenFlags;
    // Display size and maximum render size are both the swapchain extent.
    c.display_size = c.max_render_size = {g_vk.sc_width, g_vk.sc_height};
    c.back_buffer_format = FFX_FORMAT_B8G8R8A8_UNORM;
    ffx_backend_vk backend = ffx_backend(ffx_device_lookup);
    c.header.next = &backend.header;
    const uint32_t r = api.create(&g_fg.ctx, &c.header, nullptr);
    // Not final: `ctx` stays null, so the next update tries again.
    if (r != 0) {
        std::fprintf(stderr, "[tmp] frame generation context failed: %u\n", r);
        g_fg.ctx = nullptr;
        return false;
    }
    g_fg.width = g_vk.sc_width;
    g_fg.height = g_vk.sc_height;
    std::fprintf(stderr, "[tmp] frame generation %ux%u\n", g_fg.width, g_fg.height);
    return true;
}

void configure(const ffx_entries &api, bool enabled)
{
    ffx_configure_framegen c{};
    c.header.type = FFX_CONFIGURE_FRAMEGEN;
    c.swapchain = g_vk.swapchain;
    c.framegen_callback = framegen_callback;
    c.framegen_user = &g_fg.ctx;
    // A disabled configuration is still sent, so a frame without inputs turns generation off for
    // that frame.
    c.enabled = enabled;
    const vk_tex_backend &h = g_fg.hudless.b;
    // The hudless image is passed only when prepared this frame and sized to the current extent,
    // for example not after a resize that came after it was prepared.
    if (g_fg.hudless_prepared && h.image && h.width == g_vk.sc_width && h.height == g_vk.sc_height)
        c.hudless_color = ffx_texture(&h, FFX_FORMAT_B8G8R8A8_UNORM, h.width, h.height, 0);
    c.generation_rect = {0, 0, (int32_t)g_vk.sc_width, (int32_t)g_vk.sc_height};
    c.frame_id = g_fg.frame_id;
    const uint32_t r = api.configure(&g_fg.ctx, &c.header);
    // A failed configuration is logged at most five times and does not stop the preparation or the
    // frame count.
    if (r != 0 && ffx_first_five(&g_fg.configure_failures))
        std::fprintf(stderr, "[tmp] frame generation configure failed: %u\n", r);
}

void prepare(const ffx_entries &api, const tmp_ffx_frame &f)
{
    ffx_dispatch_framegen_prepare p;
    fsr3_fill_prepare(f, g_fg.frame_id, &p);
    const uint32_t r = api.dispatch(&g_fg.ctx, &p.header);
    if (r != 0 && ffx_first_five(&g_fg.prepare_failures))
        std::fprintf(stderr, "[tmp] frame generation prepare failed: %u\n", r);
}

void report()
{
    // `frame_id` is incremented before this call, so the first report comes at frame 120. For
    // example, 480 presents at frame 240 after a report at 120 with 240 presents prints "240
    // presents for 120 frames".
    if (!tmp_env_nonzero("TAVO_TMP_LOG") || g_fg.frame_id % kReportEvery != 0 || !g_fg.last_present_count) return;
    const uint64_t presents = g_fg.last_present_count(g_vk.swapchain);
    std::fprintf(stderr, "[tmp] frame generation: %llu presents for %llu frames\n",
                 (unsigned long long)(presents - g_fg.reported_presents),
                 (unsigned long long)(g_fg.frame_id - g_fg.reported_frames));
    g_fg.reported_presents = presents;
    g_fg.reported_frames = g_fg.frame_id;
}

}  // namespace

// Unlike the upscale dispatch, the near plane here has no 0.1 fallback, and no colour or reactive
// input is passed.
void fsr3_fill_prepare(const tmp_ffx_frame &f, uint64_t frame_id, ffx_dispatch_framegen_prepare *out)
{
    *out = {};
    out->header.type = FFX_DISPATCH_FRAMEGEN_PREPARE;
    out->frame_id = frame_id;
    out->command_list = (void *)f.cb;
    out->render_size = {f.render_w, f.render_h};
    out->jitter_x = f.jitter[0];
    out->jitter_y = f.jitter[1];
    out->motion_scale_x = (float)f.render_w;
    out->motion_scale_y = (float)f.render_h;
    out->frame_time_ms = f.frame_ms;
    out->reset = f.reset != 0;
    float p[16] = {};
    if (f.camera) tmp_camera_projection(f.camera, p);
    out->camera_near = tmp_camera_near(p);
    out->camera_far = FLT_MAX;
    out->fov_y = tmp_camera_fov(p);
    out->view_to_meters = 1.0f;
    out->depth = ffx_texture(f.depth, FFX_FORMAT_R32_FLOAT, f.render_w, f.render_h, 0);
    out->motion = ffx_texture(f.motion, FFX_FORMAT_R16G16_FLOAT, f.render_w, f.render_h, 0);
}

extern "C" {

__attribute__((visibility("default"))) bool tmp_frame_gen_wanted(void)
{
    // Frame generation needs a device API of at least 1.3 and a `gpu_profile` other than 1.
    if (g_settings.gpu_profile == 1 || g_vk.api < VK_API_VERSION_1_3) return false;
    if (!frame_gen_setting() && g_settings.cutscenes != kCutscenes30fg) return false;
    if (g_settings.upscaler != SETTINGS_UPSCALER_FSR3 && g_settings.upscaler != SETTINGS_UPSCALER_DLSS) return false;
    if (diag_deterministic() || tmp_env_nonzero("TAVO_TMP_OFF")) return false;
    // Returns false after the upscale context failed, because `tmp_ffx_load` reports that failure
    // too.
    return tmp_ffx_load();
}

__attribute__((visibility("default"))) bool tmp_fg_install(VkSwapchainKHR *swapchain, const VkSwapchainCreateInfoKHR *ci,
                                                           PFN_vkCreateSwapchainKHR *create,
                                                           PFN_vkDestroySwapchainKHR *destroy,
                                                           PFN_vkGetSwapchainImagesKHR *get_images,
                                                           PFN_vkAcquireNextImageKHR *acquire,
                                                           PFN_vkQueuePresentKHR *present)
{
    // A negative family for the first frame-generation queue means the queues were not reserved.
    if (!swapchain || !ci || !tmp_frame_gen_wanted() || g_vk.fg_family[0] < 0) return false;
    const ffx_entries &api = *ffx_api();
    if (!create_swapchain_context(api, swapchain, ci)) return false;
    ffx_query_swapchain_functions_vk q{};
    q.header.type = FFX_QUERY_SWAPCHAIN_FUNCTIONS_VK;
    // The query's result is not checked; the null checks below catch any function it did not
    // supply.
    api.query(&g_fg.swapchain_ctx, &q.header);
    // The destroy wrapper runs at every recreation: without it the first
    // recreation would call through a null pointer.
    if (!q.create_swapchain || !q.destroy_swapchain || !q.get_swapchain_images || !q.acquire_next_image ||
        !q.queue_present) {
        std::fprintf(stderr, "[tmp] frame generation swapchain: replacement functions missing\n");
        // The library holds the swapchain it made; let it go, and tell the
        // caller that the handle is no longer one to keep.
        vk_device_wait();
        api.destroy(&g_fg.swapchain_ctx, nullptr);
        g_fg.swapchain_ctx = nullptr;
        *swapchain = VK_NULL_HANDLE;
        return false;
    }
    // `create` and `destroy` are stored for the wrappers that add `swapchain_ctx`; the other three
    // go to the caller unchanged. The present-count function may be null, and `report` then skips.
    g_fg.create = q.create_swapchain;
    g_fg.destroy = q.destroy_swapchain;
    g_fg.last_present_count = q.get_last_present_count;
    *create = create_wrapper;
    *destroy = destroy_wrapper;
    *get_images = q.get_swapchain_images;
    *acquire = q.acquire_next_image;
    *present = q.queue_present;
    // Set only after the caller's five functions were replaced.
    g_fg.active = true;
    std::fprintf(stderr, "[tmp] FSR 3 frame generation swapchain (queues: present %u.%u, acquire %u.%u, compute %u.%u)\n",
                 (unsigned)g_vk.fg_family[0], g_vk.fg_index[0], (unsigned)g_vk.fg_family[1], g_vk.fg_index[1],
                 (unsigned)g_vk.fg_family[2], g_vk.fg_index[2]);
    return true;
}

__attribute__((visibility("default"))) bool tmp_fg_active(void) { return g_fg.active; }

__attribute__((visibility("default"))) VkImageView tmp_fg_hudless_target(void)
{
    // Cleared first so that a frame returning null cannot leave an earlier frame's image marked
    // for `configure`.
    g_fg.hudless_prepared = false;
    if (!g_fg.active || !generating_now() || tmp_env_nonzero("TAVO_FG_NO_HUDLESS")) return VK_NULL_HANDLE;
    // Keeps the image at the swapchain's current format and extent.
    tmp_image_keep(&g_fg.hudless, g_vk.sc_format, g_vk.sc_width, g_vk.sc_height, kHudlessUsage);
    if (!g_fg.hudless.view) return VK_NULL_HANDLE;
    g_fg.hudless_prepared = true;
    return g_fg.hudless.view;
}

__attribute__((visibility("default"))) void tmp_fg_update(const tmp_ffx_frame *frame, bool upscaled)
{
    // Nothing happens until a successful install, so the normal swapchain path does no
    // frame-generation work.
    if (!g_fg.active) return;
    const ffx_entries *api = ffx_api();
    if (!api || !framegen_context(*api)) return;
    // Generation needs an upscaled frame with inputs, and the setting or a 30 fps cutscene under
    // "30fg".
    const bool enabled = upscaled && frame && generating_now();
    configure(*api, enabled);
    if (enabled) prepare(*api, *frame);
    // Counted every update, also for disabled frames, so ids keep rising.
    g_fg.frame_id++;
    report();
}

__attribute__((visibility("default"))) void tmp_fg_idle(VkCommandBuffer cb)
{
    (void)cb;
    vkq_drain();
    tmp_fg_update(nullptr, false);
}

}  // extern "C"
